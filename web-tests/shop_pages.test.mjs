// Building a shop through the pages, at the places where a person could
// build something wrong without a word or be left without a way forward:
// a sub-saver's alias, a compute output made twice, a condition branch made
// on the node itself, refused loads and refused edits.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { nodeOf, openPage, settled, shot, takeHint, withServerAndBrowser } from './harness.mjs';
import {
  addSaverRow as addRow, chooseColumn, chooseTable, createField, createPath, handlerWithNode,
  insertSaverField as insertField, makeTablesInPage, nodePage, openNodePage, pickExisting, rows, saverOnTable, stepRun,
} from './dbnode_helpers.mjs';

const COND_API = '/frame/_plugins/conditionexecutor/api';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

// A node's buttons show while the pointer is over the node's right edge:
// hover there, select the node, then click the button.
async function nodeButton(page, kind, action, extra = '') {
  const node = nodeOf(page, kind).first();
  const shape = node.locator('.fc-node > :first-child');
  // The chart may draw the node again between the wait and the reading of
  // its box (after a panel closes, say): wait again until a box is read.
  let box = null;
  while (!box) {
    await shape.waitFor();
    box = await shape.boundingBox();
  }
  await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2);
  await shape.click();
  const button = node.locator(`[data-action="${action}"]${extra}`).first();
  await button.hover();
  await button.click();
}

// An application with one endpoint; its chart as the server holds it.
async function endpoint(nameEN) {
  await server.api('/application/create', { nameCN: nameEN, nameEN, description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === nameEN);
  await server.api('/handler/create', { applicationID: app.id, nameCN: nameEN, handlerEN: nameEN, description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  return { app, hid };
}

const svr = nodePage('svr');

// The page's problems but the refused requests to `routes`, or to any
// address without them (a refused fetch is a console error the test
// provokes on purpose).
function problemsBut(p, routes) {
  return p.problems.filter((m) => !(m.startsWith('console error: Failed to load resource') && (!routes || routes.some((r) => m.endsWith(r)))));
}

test('a sub-saver refuses an alias its own records also have, says where its parent values come from and which row writes them, and stores the order id', async () => {
  const ids = await handlerWithNode(server, 'zedu.saver', 'placeorder');
  const p = await openPage(chrome.context);
  const { page } = p;
  try {
    await makeTablesInPage(page, server, {
      sorders: [['customer', 2]],
      slines: [['order_id', 1], ['sku', 2], ['note', 2]],
    });
    await openNodePage(page, server, ids, '.svr-root');
    await saverOnTable(page, 'sorders');
    await insertField(page, 'id', 'id', 'id');
    await insertField(page, 'customer', 'customer', 'string');
    await svr.menu(page, '+ 添加 ▾', '子插入器');
    await createPath(page, 'lines', 'array');

    // In the sub-saver first: its parent-passed row has nothing to take yet,
    // and the hint says where that comes from.
    let sub = await svr.openCard(page, 'lines');
    await sub.locator('.svr-btn:text-is("进入子保存器")').click();
    await svr.panel(page).locator('.svr-btn:text-is("返回上一层")').waitFor({ state: 'visible' });
    await svr.setRow(page, '主表').click();
    await chooseTable(page, 'slines');
    await svr.setRow(page, '主表').locator('.svr-set-value:text-is("slines")').waitFor();
    let drawer = await addRow(page, '父传递字段');
    await svr.slot(drawer, '父字段').click();
    assert.equal(await takeHint(page), '没有可用的父字段：请先点「返回上一层」，在本子插入器的卡片中点「添加父传递字段」，再回来选择');
    await shot(page, 'shop-parent-field-empty');
    await svr.cards(page).last().locator('.ccl-action[title="删除"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.svr-panel .ccl-card').length === 0);
    await insertField(page, 'id', 'id', 'id');
    await insertField(page, 'sku', 'sku', 'string');
    await svr.panel(page).locator('.svr-btn:text-is("返回上一层")').click();
    await svr.panel(page).locator('.svr-btn:text-is("返回上一层")').waitFor({ state: 'hidden' });

    // The alias offered is the parent's name, which the lines have too.
    sub = await svr.openCard(page, 'lines');
    await sub.locator('.svr-btn:text-is("添加父传递字段")').click();
    await page.locator('.svr-overlay .svr-list-row', { has: page.locator('.svr-list-name:text-is("id")') }).click();
    assert.equal(await page.inputValue('.svr-overlay .svr-alias .fld-input'), 'id');
    await page.click('.svr-overlay .svr-alias .svr-btn:text-is("确定")');
    assert.equal(await takeHint(page),
      "添加父传递字段失败：别名 'id' 与子记录的字段 'data.lines.id' 同名，子记录自己的值会盖过父字段 'id' 的值，请换一个别名");
    sub = await svr.openCard(page, 'lines');
    await sub.locator('.fld-none:text-is("暂无映射")').waitFor();
    await sub.locator('.svr-btn:text-is("添加父传递字段")').click();
    await page.locator('.svr-overlay .svr-list-row', { has: page.locator('.svr-list-name:text-is("id")') }).click();
    await page.fill('.svr-overlay .svr-alias .fld-input', 'order_id');
    await page.click('.svr-overlay .svr-alias .svr-btn:text-is("确定")');
    sub = await svr.openCard(page, 'lines');
    await sub.locator('.fld-map-text:text-is("id → order_id")').waitFor();
    await shot(page, 'shop-sub-alias');

    // In the sub-saver, a written row for order_id is offered the alias among
    // the lines' fields; taking it, or making a field of that name for
    // another column, is refused with the row that writes the parent's value.
    await sub.locator('.svr-btn:text-is("进入子保存器")').click();
    await svr.panel(page).locator('.svr-btn:text-is("返回上一层")').waitFor({ state: 'visible' });
    const refusal = "设置 DC 字段名失败：字段 'order_id' 是父字段 'id' 传给子记录的别名：这个列请用「父传递字段」行写入，"
      + "父字段选 'order_id'；要写子记录自己的值，请换一个字段名";
    drawer = await addRow(page, '写入字段');
    await svr.slot(drawer, '表字段').click();
    await chooseColumn(page, 'order_id');
    await svr.slot(await svr.openCard(page, 'order_id'), 'DC 字段').click();
    await pickExisting(page, 'data.lines.order_id');
    await page.locator('.hint-mask .hint-msg').waitFor();
    await shot(page, 'shop-alias-refused');
    assert.equal(await takeHint(page), refusal);
    drawer = await addRow(page, '写入字段');
    await svr.slot(drawer, '表字段').click();
    await chooseColumn(page, 'note');
    await svr.slot(await svr.openCard(page, 'note'), 'DC 字段').click();
    await createField(page, 'order_id');
    assert.equal(await takeHint(page), refusal);
    for (const column of ['order_id', 'note']) {
      await svr.card(page, column).locator('.ccl-action[title="删除"]').click();
      await svr.card(page, column).waitFor({ state: 'detached' });
    }

    // What it says works: a parent-passed row takes the alias into the column.
    drawer = await addRow(page, '父传递字段');
    await svr.slot(drawer, '父字段').click();
    await page.locator('.svr-overlay .svr-list-row', { has: page.locator('.svr-list-name:text-is("order_id")') }).click();
    await svr.slot(await svr.openCard(page, 'order_id → ...'), '表字段').click();
    await chooseColumn(page, 'order_id');
    await svr.card(page, 'order_id → order_id').waitFor();
    await shot(page, 'shop-parent-row');
    await svr.panel(page).locator('.svr-btn:text-is("返回上一层")').click();
    await svr.panel(page).locator('.svr-btn:text-is("返回上一层")').waitFor({ state: 'hidden' });
    await page.click('.sidebar-ctrl-close');

    const { log } = await stepRun(page, { id: 'o-1', customer: 'ann', lines: [{ id: 'l-1', sku: 'x' }, { id: 'l-2', sku: 'y' }] });
    assert.ok(log.every((l) => l.startsWith('✓')), log.join('\n'));
    await page.click('.modal-ctrl-close');
    assert.deepEqual(rows(server, 'SELECT id, order_id, sku FROM slines ORDER BY id'), [
      { id: 'l-1', order_id: 'o-1', sku: 'x' },
      { id: 'l-2', order_id: 'o-1', sku: 'y' },
    ]);
    assert.deepEqual(problemsBut(p, ['/saver/addparentfieldmapping', '/insertfield/setdcfield']), []);
  } finally {
    await p.close();
  }
});

test('the compute page retypes the output only its task holds, and refuses a field another task holds with another type', async () => {
  const { app, hid } = await endpoint('totals');
  const { nodeId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Process' });
  await server.api('/node/create-executor', { handlerID: hid, nodeId, pluginName: 'computeexecutor' });
  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  const newOutput = async (name, type) => {
    await page.click('.ccl-open .ce-edit-out');
    await page.click('.ce-cover .fpk-btn:has-text("+ 新建字段")');
    await page.locator('.ce-cover .fpk-form input').nth(1).fill(name);
    await page.locator('.ce-cover .fpk-form select').selectOption(type);
    await page.click('.ce-cover .fpk-btn:has-text("确认新建")');
    await page.waitForSelector('.ce-cover', { state: 'detached' });
  };
  const compute = '/frame/_plugins/computeexecutor/api';
  const base = { handlerID: hid, nodeId };
  const output = async (taskId) => {
    const { task } = await server.plugin(compute, '/TaskSpec', { ...base, taskId });
    return task.output ? [task.output.containerPath, task.output.field, task.output.fieldType] : null;
  };
  try {
    await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
    await nodeButton(page, 'Process', 'edit');
    await page.waitForSelector('.sidebar-ctrl-panel .ce-root .ccl-card');
    await page.click('.ccl-open .ce-switch');
    await page.waitForSelector('.ccl-open .ce-out-row');
    await newOutput('total', 'float');
    await page.waitForSelector('.ccl-open .ce-out-row .ce-path:has-text("data.total")');
    const { tasks } = await server.plugin(compute, '/Tasks', base);
    await newOutput('total', 'int');
    await settled(() => output(tasks[0].id), ['data', 'total', 'int']);
    // Another task writing the field too: now it keeps its type.
    const { taskId: other } = await server.plugin(compute, '/AddTask', { ...base, kind: 'compute' });
    await server.plugin(compute, '/SetOutput', { ...base, taskId: other, containerPath: 'data', field: 'total', fieldType: 'int' });
    await newOutput('total', 'float');
    await settled(() => page.locator('.ccl-open .ce-drawer-error').innerText(),
      '登记输出字段失败：字段 data.total 已经存在，类型为 int，与要创建的类型 float 不一致，添加出错');
    await shot(page, 'shop-compute-twice');
    assert.deepEqual(await output(tasks[0].id), ['data', 'total', 'int']);
    const tree = JSON.stringify(await server.api('/dc/tree', { handlerID: hid }));
    assert.match(tree, /"key":"total","label":"total","type":3,/);  // int
    assert.deepEqual(problemsBut(p, ['/SetOutput']), []);
  } finally {
    await p.close();
  }
});

test('a condition node has one list of branches on its two tabs, and the chart check wants each branch\'s condition', async () => {
  const { app, hid } = await endpoint('grades');
  const { nodeId: condId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Condition' });
  await server.api('/node/create-executor', { handlerID: hid, nodeId: condId, pluginName: 'conditionexecutor' });
  await server.api('/node/connect', { handlerID: hid, sourceNodeId: condId, targetNodeId: '__end__', conditionId: '' });
  const p = await openPage(chrome.context, {
    onDialog: async (d) => {
      if (d.type() === 'prompt') await d.accept('vip');
      else await d.dismiss();
    },
  });
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  const execCards = (pg) => pg.locator('.sidebar-ctrl-panel .fc-exec-part .ccl-card');
  const execCard = (pg, label) => execCards(pg).filter({ has: pg.locator(`.ccl-label:text-is("${label}")`) });
  const nodeLabels = (pg) => pg.locator('.sidebar-ctrl-panel .node-action-section .ccl-label').allInnerTexts();
  const tab = (pg, label) => pg.click(`.sidebar-ctrl-extra .sgc-btn:text-is("${label}")`);
  try {
    await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
    await nodeButton(page, 'Condition', 'edit');
    await page.waitForSelector('.sidebar-ctrl-panel .cep-toolbar');
    await tab(page, '节点');
    await page.click('.node-action-btn:has-text("+ 添加条件")');
    assert.equal(await takeHint(page), '条件「vip」已添加');
    await tab(page, '执行器');
    await execCard(page, 'vip').waitFor();
    assert.deepEqual(await execCard(page, 'vip').locator('.ccl-badge').allInnerTexts(), ['未设置条件']);
    // A branch made here shows on the node's tab.
    await page.click('.cep-add-branch');
    await execCard(page, '条件_2').waitFor();
    // In the chart's order, as the node's tab lists them.
    await settled(() => execCards(page).locator('.ccl-label').allInnerTexts(), ['默认分支', 'vip', '条件_2']);
    await tab(page, '节点');
    await page.waitForFunction(() => [...document.querySelectorAll('.sidebar-ctrl-panel .node-action-section .ccl-label')]
      .some((n) => n.textContent === '条件_2'));
    assert.deepEqual((await nodeLabels(page)).filter((l) => l !== '默认'), ['vip', '条件_2']);
    await shot(page, 'shop-branches-node-tab');
    await tab(page, '执行器');
    await execCard(page, '条件_2').locator('.ccl-action[title="删除"]').click();
    await page.click('.confirm-ok');
    await execCard(page, '条件_2').waitFor({ state: 'detached' });
    await page.click('.sidebar-ctrl-close');

    // Wired to the end, the branch without a condition is named by the check.
    await nodeButton(page, 'Condition', 'connect');
    await nodeOf(page, 'Condition').locator('[data-action="connect-branch"][data-condition-id="vip"]').click();
    await page.waitForSelector('.fc-connect-line', { state: 'attached' });
    await nodeOf(page, 'End').locator('.fc-node > :first-child').click();
    assert.equal(await takeHint(page), '连线成功');
    await page.click('[data-btn="check"]');
    assert.match(await takeHint(page), /^检查发现: 条件节点 ".*" 的分支 "vip" 尚未设置条件$/);

    // Given its condition on the executor's tab, the branch passes.
    await nodeButton(page, 'Condition', 'edit');
    await execCard(page, 'vip').locator('.ccl-head').click();
    const drawer = execCard(page, 'vip').locator('.ccl-drawer');
    await drawer.locator('.cep-banner-title', { hasText: /^条件列表$/ }).waitFor();
    await drawer.locator('.cep-add').click();
    await page.click('.cep-menu-item:has-text("F2V 条件对比")');
    const row = drawer.locator('.cep-row').first();
    await row.locator('.cep-field').click();
    // A field under an array is refused in the page's own message box.
    await page.click('.fpk-btn:has-text("+ 新建路径")');
    await page.locator('.fpk-form input').nth(1).fill('lines');
    await page.locator('.fpk-form select').selectOption({ label: '数组' });
    await page.click('.fpk-btn:has-text("确认新建")');
    await page.locator('.fpk-crumb', { hasText: 'lines' }).waitFor();
    await page.click('.fpk-btn:has-text("+ 新建字段")');
    await page.locator('.fpk-form input').nth(1).fill('sku');
    await page.click('.fpk-btn:has-text("确认新建")');
    assert.equal(await takeHint(page), '父路径不能跨 array 节点');
    await page.locator('.fpk-form input').nth(0).fill('data');
    await page.locator('.fpk-form input').nth(1).fill('age');
    await page.locator('.fpk-form select').selectOption({ label: '整数' });
    await page.click('.fpk-btn:has-text("确认新建")');
    await row.locator('.cep-field', { hasText: 'data.age' }).waitFor();
    await row.locator('.cep-value').click();
    await page.fill('.cep-overlay .cep-input', '18');
    await page.click('.cep-overlay .cep-btn:has-text("确定")');
    await row.locator('.cep-value', { hasText: '18' }).waitFor();
    await execCard(page, 'vip').locator('.ccl-badge:text-is("条件")').waitFor();
    await shot(page, 'shop-branch-condition');
    await page.click('.sidebar-ctrl-close');
    await page.click('[data-btn="check"]');
    assert.equal(await takeHint(page), '流程图连通性检查通过');
    const { branches } = await server.plugin(COND_API, '/Branches', { handlerID: hid, nodeId: condId });
    assert.deepEqual(branches.map((b) => [b.label, b.root?.children?.length ?? null]), [['', 0], ['vip', 1]]);
    assert.deepEqual(problemsBut(p, ['/chart/validate-flow']), []);
  } finally {
    await p.close();
  }
});

// A reverse proxy in front of the server that passes the browser's Host on;
// while `refusing`, it drops the port from it, so that the designer's routes
// see a request whose Origin names another host and refuse it, and it
// answers the GETs of the plug-in APIs (which carry no Origin) itself with a
// refusal in plain text. With `only` set, it does so only for the addresses
// that end with one of its entries.
async function proxy(target) {
  const state = { refusing: false, only: null };
  const up = new URL(target);
  const srv = http.createServer((req, res) => {
    const headers = { ...req.headers };
    if (state.refusing && (!state.only || state.only.some((end) => req.url.endsWith(end)))) {
      headers.host = String(headers.host).replace(/:\d+$/, '');
      if (req.method === 'GET' && req.url.includes('/api/')) {
        res.writeHead(403, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('代理拒绝了这个请求\n');
        return;
      }
    }
    const out = http.request({ host: up.hostname, port: up.port, path: req.url, method: req.method, headers }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    out.on('error', () => res.destroy());
    req.pipe(out);
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    state,
    base: `http://127.0.0.1:${srv.address().port}`,
    close: () => new Promise((resolve) => srv.close(resolve)),
  };
}

// Runs `use(page, front)` on a page behind a proxy of its own; the page may
// have no problems but the refusals the test provokes.
async function behindProxy(use) {
  const front = await proxy(server.base);
  const p = await openPage(chrome.context);
  try {
    await use(p.page, front);
    assert.deepEqual(problemsBut(p), []);
  } finally {
    await p.close();
    await front.close();
  }
}

const REFUSAL = /拒绝跨站请求：Origin http:\/\/127\.0\.0\.1:\d+ 与 Host 127\.0\.0\.1 不一致/;
const refused = (what) => new RegExp(`^${what}${REFUSAL.source}$`);

test('refused loads show the server\'s message where the data would be and keep the menus', async () => {
  const { app } = await endpoint('proxied');
  await behindProxy(async (page, front) => {
    await page.goto(`${front.base}/frame/`);
    await page.locator('.app-item:has-text("数据库管理")').waitFor();
    front.state.refusing = true;
    await page.reload();
    await page.locator('.svc-load-error').waitFor();
    assert.match(await page.locator('.svc-load-error').innerText(), new RegExp(`^加载应用列表失败：${REFUSAL.source}`));
    assert.equal(await page.locator('.ccl-empty, :text("请添加列表内容")').count(), 0);
    assert.match(await page.locator('.app-nav-error').innerText(), new RegExp(`^菜单加载失败：${REFUSAL.source}`));
    assert.equal(await page.locator('.app-item:has-text("数据库管理")').count(), 1);
    await shot(page, 'shop-refused-list');

    await page.click('.app-item:has-text("运行管理")');
    assert.match(await page.locator('.svc-load-error').innerText(), /^加载应用列表失败：拒绝跨站请求/);
    await page.click('.app-item:has-text("系统信息")');
    assert.match(await page.locator('.settings-error').innerText(), /^获取系统信息失败：拒绝跨站请求/);
    await page.click('.app-item:has-text("数据库管理")');
    await page.locator('.btm-error').waitFor();
    assert.match(await page.locator('.btm-error').innerText(), /^加载表列表失败：代理拒绝了这个请求$/);
    await shot(page, 'shop-refused-tables');

    await page.goto(`${front.base}/frame/?applicationId=${app.id}`);
    await page.locator('.svc-load-error').waitFor();
    assert.match(await page.locator('.svc-load-error').innerText(), /^加载应用详情失败：拒绝跨站请求/);
    assert.ok(await page.locator('.app-back').isVisible());

    // Served again: the same address shows the application's page.
    front.state.refusing = false;
    await page.reload();
    await page.locator('.apd-seg').waitFor();
    assert.equal(await page.locator('.app-nav-error').count(), 0);
  });
});

test('a node\'s refused loads show the server\'s message where its branches, settings or output would be', async () => {
  const { app, hid } = await endpoint('refusednode');
  const { nodeId: condId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Condition' });
  await server.api('/node/create-executor', { handlerID: hid, nodeId: condId, pluginName: 'conditionexecutor' });
  await server.plugin(COND_API, '/AddCondition', { handlerID: hid, nodeId: condId, label: 'big', root: { type: 'group', logic: 'and', children: [] } });
  await behindProxy(async (page, front) => {
    await page.setViewportSize({ width: 1440, height: 900 });
    const execLabels = () => page.locator('.sidebar-ctrl-panel .fc-exec-part .ccl-label').allInnerTexts();
    const tab = (label) => page.click(`.sidebar-ctrl-extra .sgc-btn:text-is("${label}")`);
    // ✎ on a node of `kind` while the address ending in `route` is refused;
    // resolves the text of `where` in the panel once it is there.
    const editRefused = async (kind, route, where) => {
      front.state.only = [route];
      front.state.refusing = true;
      await nodeButton(page, kind, 'edit');
      const box = page.locator(`.sidebar-ctrl-panel ${where}`);
      await box.waitFor();
      return box.innerText();
    };
    await page.goto(`${front.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
    await nodeOf(page, 'Condition').waitFor();

    // The condition's branches refused: the reason, not an empty list, and
    // no branch to add while the node's own are unknown.
    assert.match(await editRefused('Condition', '/conditionexecutor/api/Branches', '.cep-load-error'), refused('加载分支失败：'));
    const error = page.locator('.sidebar-ctrl-panel .cep-load-error');
    assert.deepEqual(await execLabels(), []);
    assert.equal(await page.locator('.sidebar-ctrl-panel :text("请添加列表内容"):visible').count(), 0);
    assert.ok(await page.locator('.cep-add-branch').isDisabled());
    await shot(page, 'shop-refused-branches');
    // Served again, the tab shows them.
    front.state.refusing = false;
    await tab('节点');
    await tab('执行器');
    await settled(execLabels, ['默认分支', 'big']);
    assert.ok(await page.locator('.cep-add-branch').isEnabled());
    assert.ok(await error.isHidden());
    await page.click('.sidebar-ctrl-close');

    // ✎ on a node whose information is refused opens the panel with why.
    assert.match(await editRefused('Condition', '/frame/api/chart/getnodeinfo', '.node-action-error'), refused('查询节点信息失败：'));
    await page.locator('.sidebar-ctrl-panel').evaluate((el) => Promise.all(el.getAnimations().map((a) => a.finished)));
    await shot(page, 'shop-refused-nodeinfo');
    front.state.refusing = false;
    await page.click('.sidebar-ctrl-close');

    // The end node's output path refused: the reason, not the default path.
    assert.match(await editRefused('End', '/webapiendexecutorplugin/api/end/info', '.end-panel__error'), refused('加载输出配置失败：'));
    assert.equal(await page.locator('.end-panel__value, .end-panel__pick').count(), 0);
    front.state.refusing = false;
    await tab('节点');
    await tab('执行器');
    await page.locator('.end-panel__value:text-is("data")').waitFor();
    assert.ok(await page.locator('.end-panel__pick').isVisible());
  });
});

test('an editor opened while refused says why and leads back to its application', async () => {
  const { app, hid } = await endpoint('refusededitor');
  await behindProxy(async (page, front) => {
    front.state.refusing = true;
    await page.goto(`${front.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
    await page.locator('.entry-error').waitFor();
    assert.match(await page.locator('.entry-error').innerText(), refused('加载失败: '));
    // Nothing says the application may be gone: the server refused to say.
    assert.doesNotMatch(await page.locator('#root').innerText(), /未持久化|已被删除/);
    assert.deepEqual(await page.locator('#root a').allInnerTexts(), ['返回应用页面', '返回首页']);
    await shot(page, 'shop-refused-editor');
    front.state.refusing = false;
    await page.click('#root a:text-is("返回应用页面")');
    await page.locator('.apd-seg').waitFor();
    assert.equal(new URL(page.url()).search, `?applicationId=${app.id}`);
  });
});

test('a refused edit shows the server\'s text, not its JSON', async () => {
  const { app, hid } = await endpoint('published');
  await server.api('/node/connect', { handlerID: hid, sourceNodeId: '__start__', targetNodeId: '__end__' });
  const p = await openPage(chrome.context, { allowRefused: ['/node/add', '/node/disconnect', '/node/update-meta', '/handler/saveflowchart'] });
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  try {
    // The editor stays open in design mode while the application is published.
    await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
    await nodeOf(page, 'End').waitFor();
    const drawnAt = await page.evaluate(() => Date.now());
    await server.api('/application/publish', { applicationID: app.id, version: 1, displayVersion: '1.0.0' });
    await nodeButton(page, 'Start', 'add');
    await nodeOf(page, 'Start').locator('[data-action="add-node-Process"]').click();
    assert.equal(await takeHint(page), '添加节点失败: 应用已发布，不能修改流程图');
    await shot(page, 'shop-refused-edit');
    await page.click('[data-btn="save"]');
    assert.doesNotMatch(await takeHint(page), /[{}"]/);

    // A move the server refuses is not kept: the node goes back to where
    // the server has it. (The editor takes no drop within 500 ms of drawing.)
    const end = nodeOf(page, 'End').locator('.fc-node > :first-child');
    const before = await end.boundingBox();
    await page.waitForFunction((t) => Date.now() - t > 500, drawnAt);
    const move = page.waitForResponse((r) => r.url().endsWith('/frame/api/node/update-meta'));
    await page.mouse.move(before.x + before.width / 2, before.y + before.height / 2);
    await page.mouse.down();
    await page.mouse.move(before.x + 120, before.y + 240, { steps: 8 });
    await page.mouse.up();
    assert.equal((await move).status(), 409);
    await settled(() => end.boundingBox(), before);
    await shot(page, 'shop-refused-move');
    const stored = (await server.api('/chart/chartjson', { handlerID: hid })).nodes.find((n) => n.nodeKind === 'End');
    assert.equal(stored.meta, undefined);
    assert.deepEqual(problemsBut(p, ['/frame/api/node/add', '/frame/api/node/update-meta', '/frame/api/handler/saveflowchart']), []);
  } finally {
    await p.close();
  }
});
