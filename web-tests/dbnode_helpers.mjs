// Shared steps of the database node page tests: a handler whose process node
// runs one of the database executors, the business tables behind it, and the
// choosers those pages open.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { nodeButton, nodeOf } from './harness.mjs';

// An application with one handler: start -> process node (with `plugin` as its
// executor) -> end. Returns the identifiers.
export async function handlerWithNode(server, plugin, nameEN) {
  await server.api('/application/create', { nameCN: nameEN, nameEN, description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === nameEN);
  await server.api('/handler/create', { applicationID: app.id, nameCN: nameEN, handlerEN: nameEN, description: '', isInternal: false });
  const handlerId = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  const chart = await server.api('/chart/chartjson', { handlerID: handlerId });
  const start = chart.nodes.find((n) => n.nodeKind === 'Start');
  const added = await server.api('/node/add', { handlerID: handlerId, sourceNodeId: start.id, nodeKind: 'Process' });
  await server.api('/node/create-executor', { handlerID: handlerId, nodeId: added.nodeId, pluginName: plugin });
  const end = chart.nodes.find((n) => n.nodeKind === 'End');
  const now = await server.api('/chart/chartjson', { handlerID: handlerId });
  if (now.nodes.find((n) => n.id === added.nodeId)?.nextNode?.targetNodeId !== end.id) {
    await server.api('/node/connect', { handlerID: handlerId, sourceNodeId: added.nodeId, targetNodeId: end.id });
  }
  return { appId: app.id, handlerId, nodeId: added.nodeId };
}

// Runs SQL on the server's business database with the sqlite3 shell.
export function sql(server, statement) {
  return execFileSync('sqlite3', ['-json', path.join(server.dir, 'data.db'), statement], { encoding: 'utf8' }).trim();
}

export function rows(server, statement) {
  const text = sql(server, statement);
  return text ? JSON.parse(text) : [];
}

// Opens the handler in the editor and the process node's configuration page.
export async function openNodePage(page, server, ids, rootSelector) {
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${server.base}/frame/?applicationId=${ids.appId}&handlerId=${ids.handlerId}`);
  const node = nodeOf(page, 'Process').first();
  await node.waitFor();
  await nodeButton(page, node, 'edit');
  await page.waitForSelector(`.sidebar-ctrl-panel ${rootSelector}`);
}

// The database component's choosers, opened by a page in its overlay.
export async function chooseTable(page, name) {
  const row = page.locator('.tp-panel .tp-item', { has: page.locator(`.tp-name:text-is("${name}")`) }).first();
  await row.waitFor();
  await row.click();
}

export const chooseColumn = chooseTable;

// Tables made in the database component's table manager, from the console's
// navigation: {name: [[column, typeCode], ...]}.
export async function makeTablesInPage(page, server, tables) {
  await page.goto(`${server.base}/frame/`);
  await page.click('.app-item:has-text("数据库管理")');
  await page.waitForSelector('.btm-root');
  for (const [table, columns] of Object.entries(tables)) {
    await page.click('.btm-new');
    await page.fill('.btm-form .ctf-input', table);
    await page.press('.btm-form .ctf-input', 'Enter');
    const tableCard = page.locator('.btm-list .ccl-card', { has: page.locator(`.ccl-label:text-is("${table}")`) });
    await tableCard.waitFor();
    await tableCard.locator('.ccl-head').click();
    await page.waitForSelector('.bte-root');
    for (const [column, type] of columns) {
      await page.click('.bte-add');
      await page.fill('.bte-form .cff-input', column);
      await page.selectOption('.bte-form .cff-type', String(type));
      await page.click('.bte-form .cff-ok');
      await page.locator('.bte-body .ccl-label', { hasText: column }).first().waitFor();
    }
    await page.click('.bte-back');
    await page.waitForSelector('.btm-root');
  }
}

// The console's field picker.
export async function pickCurrentPath(page) {
  await page.click('.fpk-btn:has-text("选择当前路径")');
}

export async function createPath(page, name, type) {
  await page.click('.fpk-btn:has-text("+ 新建路径")');
  await page.locator('.fpk-form input').nth(1).fill(name);
  if (type) await page.locator('.fpk-form select').selectOption(type);
  await page.click('.fpk-btn:has-text("确认新建")');
}

export async function createField(page, name, type) {
  await page.click('.fpk-btn:has-text("+ 新建字段")');
  await page.locator('.fpk-form input').nth(1).fill(name);
  if (type) await page.locator('.fpk-form select').selectOption(type);
  await page.click('.fpk-btn:has-text("确认新建")');
}

export async function pickExisting(page, dcPath) {
  await page.click(`.fpk-row[data-path="${dcPath}"]`);
}

// Whether a click at the middle of the element reaches it: visible, and not
// cut off or covered by anything around it.
export async function reachable(locator) {
  await locator.scrollIntoViewIfNeeded();
  return locator.evaluate((node) => {
    const r = node.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === node || node.contains(hit));
  });
}

// The locators and steps of one database node page, by its class prefix
// ("qer", "svr", "del").
export function nodePage(css) {
  const panel = (page) => page.locator(`.sidebar-ctrl-panel .${css}-root`);
  const cards = (page) => panel(page).locator(`.${css}-panel .ccl-card`);
  const card = (page, text) => cards(page).filter({ has: page.locator(`.ccl-label:text-is("${text}")`) }).first();
  const condRow = (page, i) => panel(page).locator('.ctc-item').nth(i);
  return {
    panel,
    cards,
    card,
    condRow,
    setRow: (page, label) => panel(page).locator(`.${css}-set-row`, { has: page.locator(`.${css}-set-label:text-is("${label}")`) }),
    // The value slot of a drawer's row.
    slot: (scope, label) => scope.locator('.fld-row', { has: scope.page().locator(`.fld-label:text-is("${label}")`) }).locator('.fld-slot'),
    cell: (page, i, key) => condRow(page, i).locator(`.ctc-cell[data-key="${key}"]`),
    // An entry of the page's drop-down `button`.
    async menu(page, button, entry) {
      await panel(page).locator(`.${css}-dd-btn:has-text("${button}")`).first().click();
      await page.locator(`body > .${css}-dd-menu .${css}-dd-item:text-is("${entry}")`).first().click();
    },
    async tab(page, label) {
      await panel(page).locator(`.sgc-btn:text-is("${label}")`).click();
    },
    // Opens the card with `text` unless it is open; returns its drawer.
    async openCard(page, text) {
      const c = card(page, text);
      await c.waitFor();
      if (!(await c.evaluate((n) => n.classList.contains('ccl-open')))) await c.locator('.ccl-head').click();
      return c.locator('.ccl-drawer');
    },
  };
}

// Runs the flow step by step with `input`; returns the run's log and the
// board at the end.
export async function stepRun(page, input) {
  await page.click('[data-btn="step"]');
  await page.waitForSelector('.sre-start');
  await page.fill('.sre-input', JSON.stringify(input));
  await page.click('.sre-start');
  await page.waitForSelector('.sre-next');
  for (let i = 0; i < 6 && !(await page.locator('.sre-next').isDisabled()); i++) {
    await page.click('.sre-next');
    await page.waitForFunction(() => !document.querySelector('.sre-running'));
  }
  const log = await page.locator('.sre-entry').allInnerTexts();
  const board = JSON.parse(await page.locator('.sre-board').innerText());
  return { log, board };
}

// Steps on the saver's page.
const svr = nodePage('svr');

// The saver bound to the data contract's root `data`, on `table`.
export async function saverOnTable(page, table) {
  await svr.setRow(page, 'DC路径').click();
  await pickCurrentPath(page);
  await svr.setRow(page, 'DC路径').locator('.svr-set-value:text-is("data")').waitFor();
  await svr.setRow(page, '主表').click();
  await chooseTable(page, table);
  await svr.setRow(page, '主表').locator(`.svr-set-value:text-is("${table}")`).waitFor();
}

// Adds a field of the kind `entry` and returns the drawer of the new row.
export async function addSaverRow(page, entry) {
  // The fields are counted once the tab has read them: after a settings
  // change or a move into a sub-saver the tab is drawn again, empty until then.
  await svr.panel(page).locator('.svr-panel').locator('.ccl-card, .svr-empty').first().waitFor();
  const n = await svr.cards(page).count();
  await svr.menu(page, '+ 添加 ▾', entry);
  await page.waitForFunction((k) => document.querySelectorAll('.svr-panel .ccl-card').length === k + 1, n);
  const last = svr.cards(page).last();
  await last.locator('.ccl-head').click();
  return last.locator('.ccl-drawer');
}

// An inserted field: column `column`, data-contract field `dc` created with
// `type`, the one type a new field is offered.
export async function insertSaverField(page, column, dc, type) {
  const drawer = await addSaverRow(page, '写入字段');
  await svr.slot(drawer, '表字段').click();
  await chooseColumn(page, column);
  await svr.card(page, column).waitFor();
  await svr.slot(await svr.openCard(page, column), 'DC 字段').click();
  await page.click('.fpk-btn:has-text("+ 新建字段")');
  assert.deepEqual(await page.locator('.fpk-form select option').evaluateAll((os) => os.map((o) => o.value)), [type]);
  await page.locator('.fpk-form input').nth(1).fill(dc);
  await page.click('.fpk-btn:has-text("确认新建")');
  await svr.card(page, `${dc} → ${column}`).waitFor();
}

// The saver's WHERE made with the one condition `column` = the
// data-contract field at `dcPath`.
export async function saverWhereEquals(page, column, dcPath) {
  await svr.panel(page).locator('.svr-btn:text-is("创建 WHERE")').click();
  await svr.menu(page, '操作 ▾', '添加 动态值条件 (F2DV)');
  const row = svr.panel(page).locator('.ctc-item').first();
  await row.locator('.ctc-cell[data-key="field"]').click();
  await chooseColumn(page, column);
  await row.locator(`.ctc-cell[data-key="field"]:has-text("${column}")`).waitFor();
  await row.locator('.ctc-cell[data-key="op"]').click();
  await page.click('.whe-btn:text-is("确定")');
  await row.locator('.ctc-cell[data-key="op"]:has-text("=")').waitFor();
  await row.locator('.ctc-cell[data-key="value"]').click();
  await pickExisting(page, dcPath);
  await row.locator(`.ctc-cell[data-key="value"]:has-text("${dcPath.split('.').pop()}")`).waitFor();
}
