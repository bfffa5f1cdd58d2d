// The database component's table manager and its choosers, used in the
// console as a person uses them; every edit is checked in data.db after the
// server has started again (start-up brings the file up to the table model).
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { launchBrowser, nodeButton, nodeOf, openPage, settled, shot, takeHint } from './harness.mjs';

const EXE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../build/release/dadared');
const TABLES = '/frame/_plugins/dudoda/api';

// The executable in a folder of its own that outlives a restart.
class Server {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dadared-tables-'));
    fs.copyFileSync(EXE, path.join(this.dir, 'dadared'));
    fs.chmodSync(path.join(this.dir, 'dadared'), 0o755);
  }

  async start() {
    this.port = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.listen(0, '127.0.0.1', () => {
        const { port } = srv.address();
        srv.close(() => resolve(port));
      });
    });
    this.output = '';
    this.proc = spawn(path.join(this.dir, 'dadared'), ['-p', String(this.port)], { cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.output += d; });
    this.proc.stderr.on('data', (d) => { this.output += d; });
    this.base = `http://127.0.0.1:${this.port}`;
    const deadline = Date.now() + 20000;
    for (;;) {
      if (this.proc.exitCode !== null) throw new Error(`server exited: ${this.output}`);
      const up = await new Promise((resolve) => {
        const s = net.connect(this.port, '127.0.0.1', () => { s.end(); resolve(true); });
        s.once('error', () => resolve(false));
      });
      if (up) return;
      if (Date.now() > deadline) throw new Error(`server did not listen: ${this.output}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async stop() {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      await new Promise((r) => this.proc.once('exit', r));
    }
  }

  async post(route, body = {}) {
    const resp = await fetch(`${this.base}${route}`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const text = await resp.text();
    if (!resp.ok) throw new Error(`${route}: ${resp.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  api(route, body) {
    return this.post(`/frame/api${route}`, body);
  }

  sql(query) {
    const out = execFileSync('sqlite3', ['-json', path.join(this.dir, 'data.db'), query], { encoding: 'utf8' });
    return out.trim() ? JSON.parse(out) : [];
  }
}

let server;
let chrome;

before(async () => {
  server = new Server();
  await server.start();
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await server?.stop();
  if (server) fs.rmSync(server.dir, { recursive: true, force: true });
});

// A page whose problems fail the test; refusals of the table API that the
// test provokes on purpose are listed by route.
async function withPage(fn, refused = []) {
  const p = await openPage(chrome.context);
  await p.page.setViewportSize({ width: 1440, height: 900 });
  try {
    await fn(p.page);
    const problems = p.problems.filter((m) => !(m.includes('Failed to load resource') && refused.some((r) => m.trimEnd().endsWith(`${TABLES}${r}`))));
    assert.deepEqual(problems, []);
  } finally {
    await p.close();
  }
}

const card = (page, scope, id) => page.locator(`${scope} .ccl-card[data-id="${id}"]`);

async function createTable(page, name) {
  await page.click('.btm-new');
  await page.fill('.btm-form .ctf-input', name);
  await page.press('.btm-form .ctf-input', 'Enter');
  await card(page, '.btm-list', name).waitFor();
}

async function addColumn(page, name, type) {
  await page.click('.bte-add');
  await page.fill('.bte-form .cff-input', name);
  await page.selectOption('.bte-form .cff-type', { label: type });
  await page.click('.bte-form .cff-ok');
  await card(page, '.fp-fields', name).waitFor();
}

// A process node with a querier that reads orders.subject: the column is then in use.
async function useColumn(table, column) {
  await server.api('/application/create', { nameCN: '订单', nameEN: 'shop', description: '', kind: 'api' });
  const app = (await server.api('/application/list'))[0];
  await server.api('/handler/create', { applicationID: app.id, nameCN: '查询', handlerEN: 'query', description: '', isInternal: false });
  const handlerID = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  await server.api('/node/add', { handlerID, sourceNodeId: '__start__', nodeKind: 'Process', conditionId: '' });
  const chart = await server.api('/chart/chartjson', { handlerID });
  const nodeId = chart.nodes.find((n) => n.nodeKind === 'Process').id;
  await server.api('/node/create-executor', { handlerID, nodeId, pluginName: 'zedu.querier' });
  const design = (route, more = {}) => server.post(`/frame/_plugins/zedu.querier/api${route}`, { handlerID, nodeId, ...more });
  await design('/querier/SetDefinerPath', { path: 'data', outputFieldName: 'rows' });
  await design('/querier/SetPrimaryTable', { table });
  await design('/querier/addfield');
  await design('/selectfield/setdbfield', { seq: 1, table, fieldName: column });
}

test('tables, columns and a foreign key edited on the page reach data.db', async () => {
  const updates = [];
  await withPage(async (page) => {
    page.on('request', (req) => {
      if (req.url().endsWith(`${TABLES}/table/updatefield`)) updates.push(JSON.parse(req.postData()));
    });
    await page.goto(`${server.base}/frame/`);
    await page.click('.app-item[data-key="dudoda"]');
    await page.waitForSelector('.btm-title:has-text("表单管理")');
    assert.equal(await page.locator('.btm-list .ccl-empty').innerText(), '请添加列表内容');
    // One 刷新: the console's own.
    assert.equal(await page.locator('button:has-text("刷新")').count(), 1);

    await createTable(page, 'customers');
    await createTable(page, 'orders');
    // Names and the server's messages are shown as text.
    await page.click('.btm-new');
    await page.fill('.btm-form .ctf-input', '<i>a b</i>');
    await page.click('.btm-form .ctf-ok');
    assert.equal(await takeHint(page), '表名 "<i>a b</i>" 含非法字符');
    await page.click('.btm-form .ctf-cancel');
    // A table that exists (names compare as SQLite compares them) is named
    // and left as it is; the form stays for another name.
    await page.click('.btm-new');
    await page.fill('.btm-form .ctf-input', 'ORDERS');
    await page.click('.btm-form .ctf-ok');
    assert.equal(await takeHint(page), '表「orders」已存在');
    assert.ok(await page.locator('.btm-form .ctf-form').isVisible());
    await page.click('.btm-form .ctf-cancel');
    await createTable(page, '<b>x</b>');
    assert.equal(await card(page, '.btm-list', '<b>x</b>').locator('.ccl-label').innerText(), '<b>x</b>');
    await card(page, '.btm-list', '<b>x</b>').locator('.ccl-action[title="删除表"]').click();
    assert.equal(await page.locator('.confirm-msg').innerText(),
      '确定要删除表「<b>x</b>」吗？\n仅当表中所有字段均未被业务使用且未被其它表外键引用时才能删除。');
    await page.click('.confirm-ok');
    await card(page, '.btm-list', '<b>x</b>').waitFor({ state: 'detached' });
    assert.deepEqual(await page.locator('.btm-list .ccl-label').allInnerTexts(), ['customers', 'orders']);
    await shot(page, 'tables-list');

    await card(page, '.btm-list', 'orders').locator('.ccl-head').click();
    await page.waitForSelector('.bte-name:has-text("orders")');
    await addColumn(page, 'title', '字符串');
    await addColumn(page, 'customer_id', 'ID');
    await addColumn(page, 'note', '字符串');
    assert.deepEqual(await page.locator('.fp-fields .ccl-label').allInnerTexts(), ['id', 'title', 'customer_id', 'note']);
    assert.deepEqual(await card(page, '.fp-fields', 'customer_id').locator('.ccl-badge').allInnerTexts(), ['ID']);

    // Renamed in its editor.
    await card(page, '.fp-fields', 'title').locator('.ccl-head').click();
    await page.fill('.fep-name', 'subject');
    await page.click('.fep-ok');
    await card(page, '.fp-fields', 'subject').waitFor();
    assert.deepEqual(updates, [{ table_name: 'orders', field_name: 'title', new_name: 'subject' }]);

    // Once a flow uses the column its length can still change: only the length is sent.
    await useColumn('orders', 'subject');
    await card(page, '.fp-fields', 'subject').locator('.ccl-head').click();
    await page.fill('.fep-length', '80');
    await shot(page, 'tables-column-editor');
    await page.click('.fep-ok');
    await card(page, '.fp-fields', 'subject').locator('.ccl-badge:has-text("长度 80")').waitFor();
    assert.deepEqual(updates[1], { table_name: 'orders', field_name: 'subject', max_length: 80 });
    // Saving an editor without a change sends nothing.
    await card(page, '.fp-fields', 'subject').locator('.ccl-head').click();
    await page.click('.fep-ok');
    await page.waitForSelector('.fep-form', { state: 'detached' });
    assert.equal(updates.length, 2);

    // A foreign key to the second table.
    await page.click('.fp-fks .tct-add');
    await page.waitForSelector('.fk-form');
    // The form opens under the columns it asks about, not over them.
    const [formTop, columnsBottom] = await page.evaluate(() => [
      document.querySelector('.fk-form').closest('.tct-drawer').getBoundingClientRect().top,
      Math.max(...[...document.querySelectorAll('.fp-fields .ccl-card')].map((c) => c.getBoundingClientRect().bottom)),
    ]);
    assert.ok(formTop >= columnsBottom, `${formTop} < ${columnsBottom}`);
    assert.match(await page.inputValue('.fk-name'), /^fk_orders_[0-9a-z]{6}$/);
    await page.waitForSelector('.fk-target option[value="customers"]', { state: 'attached' });
    assert.deepEqual(await page.locator('.fk-target option').allInnerTexts(), ['-- 选择目标表 --', 'customers']);
    await page.selectOption('.fk-target', 'customers');
    await page.waitForSelector('.fk-ref option[value="id"]', { state: 'attached' });
    await page.fill('.fk-name', 'fk_orders_customer');
    await page.selectOption('.fk-own', 'customer_id');
    await page.selectOption('.fk-ref', 'id');
    await shot(page, 'tables-foreign-key-form');
    await page.click('.fk-ok');
    await page.waitForSelector('.tct-tag:has-text("fk_orders_customer")');
    await page.click('.tct-tag:has-text("fk_orders_customer")');
    assert.match(await page.locator('.fk-detail').innerText(), /外键名\s+fk_orders_customer\s+目标表\s+customers\s+字段对应\s+customer_id\s*→\s*id/);
    await page.click('.fk-detail .fk-btn:has-text("关闭")');

    // A column removed after its confirmation in the drawer.
    await card(page, '.fp-fields', 'note').locator('.ccl-action[title="删除"]').click();
    assert.equal(await page.locator('.fp-del-msg').innerText(), '确定要删除字段「note」吗？');
    await shot(page, 'tables-column-delete');
    await page.click('.fp-del-ok');
    await card(page, '.fp-fields', 'note').waitFor({ state: 'detached' });
    // The primary key cannot be removed.
    await card(page, '.fp-fields', 'id').locator('.ccl-action[title="删除"]').click();
    assert.equal(await takeHint(page), '主键字段「id」不允许删除');
    await shot(page, 'tables-edit');
  }, ['/table/create']);

  await server.stop();
  await server.start();
  const tables = server.sql("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name").map((r) => r.name);
  assert.deepEqual(tables, ['customers', 'orders']);
  const columns = server.sql('PRAGMA table_info(orders)').map((c) => [c.name, c.type]);
  assert.deepEqual(columns, [['id', 'TEXT'], ['subject', 'VARCHAR(80)'], ['customer_id', 'TEXT']]);
  const fks = server.sql('PRAGMA foreign_key_list(orders)').map((k) => [k.table, k.from, k.to]);
  assert.deepEqual(fks, [['customers', 'customer_id', 'id']]);
  // The key's column has its index.
  const indexes = server.sql("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL").map((r) => [r.name, r.tbl_name]);
  assert.deepEqual(indexes, [['zedu_fk;orders;customer_id', 'orders']]);
});

// A stand-in for the end node's configuration page that hands its `host` to the test.
const END_PAGE = `
export function mount(el, opts) {
  window.__host = opts.host;
  const box = document.createElement('div');
  box.className = 'fake-end';
  box.style.cssText = 'height:600px';
  el.appendChild(box);
  return { unmount() {} };
}`;

test('the choosers other pages borrow: choose, create, close, read-only, failure', async () => {
  await withPage(async (page) => {
    const handlerID = (await server.api('/handler/list', { applicationID: (await server.api('/application/list'))[0].id }))[0].id;
    const appId = (await server.api('/application/list'))[0].id;
    await page.route('**/frame/_plugins/webapiendexecutorplugin/app.js', (r) => r.fulfill({ contentType: 'text/javascript', body: END_PAGE }));
    await page.goto(`${server.base}/frame/?applicationId=${appId}&handlerId=${handlerID}`);
    await page.waitForSelector('.flowchart-comp[data-plugin="dudoda"]');
    const end = nodeOf(page, 'End');
    await end.waitFor();
    await nodeButton(page, end, 'edit');
    await page.waitForSelector('.fake-end');
    assert.deepEqual(await page.evaluate(() => Object.keys(window.__host.components.dudoda).sort()), ['pickField', 'pickTable', 'pickTableField']);
    const call = (name, options) => page.evaluate(([n, o]) => {
      window.__pick = window.__host.components.dudoda[n](o, document.querySelector('.fake-end'));
      window.__picked = undefined;
      window.__pick.then((v) => { window.__picked = v; });
    }, [name, options]);
    const picked = () => page.evaluate(() => window.__pick);

    // The table chooser: a created table is listed, not chosen; a click chooses.
    await call('pickTable', {});
    await page.waitForSelector('.tp-title:has-text("选择主表")');
    await page.waitForSelector('.tp-item:has-text("orders")');
    await page.click('.tp-add');
    assert.ok(!(await page.locator('.tp-foot').isVisible()));
    await page.fill('.tp-form .ctf-input', 'items');
    await page.click('.tp-form .ctf-ok');
    await page.waitForSelector('.tp-item:has-text("items")');
    assert.equal(await page.evaluate(() => window.__picked), undefined);
    assert.ok(await page.locator('.tp-foot').isVisible());
    assert.deepEqual((await page.locator('.tp-item .tp-name').allInnerTexts()).sort(), ['customers', 'items', 'orders']);
    assert.deepEqual(new Set(await page.locator('.tp-item .tp-sign').allInnerTexts()), new Set(['▤']));
    await shot(page, 'tables-chooser');
    await page.click('.tp-item:has-text("items")');
    assert.equal(await picked(), 'items');
    assert.equal(await page.locator('.tp-panel').count(), 0);

    // The column chooser: a created column is chosen at once.
    await call('pickTableField', { tableName: 'items' });
    await page.waitForSelector('.tp-title:has-text("选择表字段")');
    // The chooser's frame comes before its list.
    await settled(() => page.locator('.tp-item .tp-name').allInnerTexts(), ['id']);
    assert.deepEqual(await page.locator('.tp-item .tp-badge').allInnerTexts(), ['ID']);
    await page.click('.tp-add');
    await page.fill('.tp-form .cff-input', 'price');
    await page.selectOption('.tp-form .cff-type', { label: '浮点' });
    await page.click('.tp-form .cff-ok');
    assert.equal(await picked(), 'price');
    // A column that exists with another type is named, not chosen as if
    // it had the type picked; with its own type it is chosen.
    await call('pickTableField', { tableName: 'items' });
    await page.waitForSelector('.tp-item:has-text("price")');
    await page.click('.tp-add');
    await page.fill('.tp-form .cff-input', 'price');
    await page.selectOption('.tp-form .cff-type', { label: '整数' });
    await page.click('.tp-form .cff-ok');
    assert.equal(await takeHint(page), '字段「price」已存在，类型为浮点，请在列表中选择它');
    assert.equal(await page.evaluate(() => window.__picked), undefined);
    assert.equal(await page.inputValue('.tp-form .cff-input'), 'price');
    await page.selectOption('.tp-form .cff-type', { label: '浮点' });
    await page.click('.tp-form .cff-ok');
    assert.equal(await picked(), 'price');
    const fields = await server.post(`${TABLES}/table/fields`, { table_name: 'items' });
    assert.deepEqual(fields.fields.map((f) => [f.name, f.type]), [['id', 1], ['price', 5]]);

    // pickField with an empty table name is the table chooser; "×" gives null.
    await call('pickField', { tableName: '' });
    await page.waitForSelector('.tp-title:has-text("选择主表")');
    await page.click('.tp-close');
    assert.equal(await picked(), null);

    // Read-only: nothing to create.
    await call('pickTableField', { tableName: 'items', readonly: true });
    await page.waitForSelector('.tp-item:has-text("price")');
    assert.equal(await page.locator('.tp-add').count(), 0);
    await page.click('.tp-close');
    assert.equal(await picked(), null);

    // A list that cannot be loaded: null at once, and the server's message.
    await call('pickTableField', { tableName: 'nope' });
    assert.equal(await picked(), null);
    assert.match(await takeHint(page), /nope/);
  }, ['/table/fields']);
});

test('a plug-in menu page left and shown again while its module loads shows once loaded', async () => {
  await withPage(async (page) => {
    let release;
    const held = new Promise((r) => { release = r; });
    await page.route('**/frame/_plugins/dudoda/app.js', async (route) => {
      await held;
      await route.continue();
    });
    await page.goto(`${server.base}/frame/`);
    await page.click('.app-item[data-key="dudoda"]');
    await page.click('.app-item[data-key="applications"]');
    await page.click('.app-item[data-key="dudoda"]');
    release();
    await page.waitForSelector('.btm-title:has-text("表单管理")');
    await page.waitForSelector('.btm-list .ccl-card[data-id="orders"]');
    assert.equal(await page.locator('.btm-root').count(), 1);
  });
});

test('a column added under a name the table has with another type is refused on the page, and the typed column stays', async () => {
  const added = [];
  await withPage(async (page) => {
    page.on('request', (req) => {
      if (req.url().endsWith(`${TABLES}/table/addfield`)) added.push(JSON.parse(req.postData()).field_name);
    });
    await page.goto(`${server.base}/frame/`);
    await page.click('.app-item[data-key="dudoda"]');
    await createTable(page, 'stock');
    await card(page, '.btm-list', 'stock').locator('.ccl-head').click();
    await page.waitForSelector('.bte-name:has-text("stock")');
    await addColumn(page, 'qty', '整数');
    // The same name as 字符串: the table keeps its 整数 column, so the
    // form says the column exists and keeps what was typed.
    await page.click('.bte-add');
    await page.fill('.bte-form .cff-input', 'qty');
    await page.selectOption('.bte-form .cff-type', { label: '字符串' });
    await page.press('.bte-form .cff-input', 'Enter');
    assert.equal(await takeHint(page), '字段「qty」已存在，类型为整数');
    assert.ok(await page.locator('.bte-form .cff-form').isVisible());
    assert.equal(await page.inputValue('.bte-form .cff-input'), 'qty');
    await shot(page, 'tables-column-exists');
    await page.click('.bte-form .cff-cancel');
    assert.deepEqual(await card(page, '.fp-fields', 'qty').locator('.ccl-badge').allInnerTexts(), ['整数']);
  });
  assert.deepEqual(added, ['qty']);
  const { fields } = await server.post(`${TABLES}/table/fields`, { table_name: 'stock' });
  assert.deepEqual(fields.map((f) => [f.name, f.type]), [['id', 1], ['qty', 3]]);
  assert.deepEqual(server.sql('PRAGMA table_info(stock)').map((c) => [c.name, c.type]), [['id', 'TEXT'], ['qty', 'INTEGER']]);
});

test('a table rename asked again while the first is under way is sent once, and the page says it is done', async () => {
  await withPage(async (page) => {
    // The requests the page makes, counted as it makes them.
    await page.addInitScript(() => {
      const send = window.fetch;
      window.__renames = 0;
      window.fetch = (url, init) => {
        if (String(url).endsWith('/table/rename')) window.__renames++;
        return send(url, init);
      };
    });
    const held = [];
    await page.route(`**${TABLES}/table/rename`, (route) => { held.push(route); });
    await page.goto(`${server.base}/frame/`);
    await page.click('.app-item[data-key="dudoda"]');
    await createTable(page, 'batch');
    await card(page, '.btm-list', 'batch').locator('.ccl-head').click();
    await page.waitForSelector('.bte-name:has-text("batch")');
    await page.locator('.bte-name').fill('batches');
    await page.press('.bte-name', 'Enter');
    await page.waitForFunction(() => window.__renames === 1);
    // 更改 pressed while the rename is under way.
    await page.click('.bte-rename');
    assert.equal(await page.evaluate(() => window.__renames), 1);
    // Sent twice, the request answered last was refused (the table already
    // had the new name) and its message stood over the rename.
    await settled(() => held.length, 1);
    const reply = page.waitForResponse((r) => r.url().endsWith(`${TABLES}/table/rename`));
    await held[0].continue();
    await reply;
    await settled(() => page.locator('.hint-mask .hint-msg').innerText(), '表名已更改');
    await shot(page, 'tables-renamed-once');
    await page.click('.hint-ok');
    assert.equal(await page.locator('.bte-name').innerText(), 'batches');
  });
  const { tables } = await (await fetch(`${server.base}${TABLES}/tables`)).json();
  assert.ok(tables.includes('batches') && !tables.includes('batch'), JSON.stringify(tables));
});
