#!/usr/bin/env node
// Walks the README's "first API in five minutes" in Chromium as a person does
// it in the console: the table products with name and price (数据库管理), the
// application 小商店/shop, the endpoint 新增商品/addProduct, the process node
// after 开始 joined to 结束, its 数据库保存 page (DC路径 data, 主表 products,
// 写入字段 id, name, price), 💾 and ✓, 转为发布状态 and 启动. Then it posts
// the guide's product to /shop/addProduct, checks the reply and the row in
// data.db, and posts the same id again, which must be refused. It fails at the
// first step that does not work. The walk runs against a server of its own:
// the release executable copied into a temporary folder, on a free port.
//
// The picture of the editor with the saver's page open (docs/console.png in
// the README) is written only when an output file is given:
//
//   cmake --build build/release -j3 --target dadared
//   node scripts/screenshot.mjs                    # walk and check only
//   node scripts/screenshot.mjs docs/console.png   # and write the picture
import assert from 'node:assert/strict';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, nodeButton, openPage, startServer, takeHint } from '../web-tests/harness.mjs';
import { chooseColumn, chooseTable, createField, makeTablesInPage, pickCurrentPath, rows } from '../web-tests/dbnode_helpers.mjs';

const OUT = process.argv[2] === undefined ? null : path.resolve(process.argv[2]);
const BODY = { id: 'p-1001', name: '青花瓷茶杯', price: 39.5 };

const step = (text) => console.log(`- ${text}`);
const nodeOf = (page, kind) => page.locator(`.lf-node:has(.fc-node[data-node-kind="${kind}"])`).first();

// Rests the pointer on a node's right edge, where its buttons show, then
// presses one of them (or an entry of the menu one of them opened).
const press = (page, kind, action) => nodeButton(page, nodeOf(page, kind), action);

// The saver page: "+ 添加 ▾" -> "写入字段", its table column, and a new
// data-contract field of the same name.
async function insertField(page, column, type) {
  const panel = page.locator('.sidebar-ctrl-panel .svr-root');
  const cards = panel.locator('.svr-panel .ccl-card');
  const n = await cards.count();
  await panel.locator('.svr-dd-btn:has-text("+ 添加 ▾")').first().click();
  await page.locator('body > .svr-dd-menu .svr-dd-item:text-is("写入字段")').first().click();
  await page.waitForFunction((k) => document.querySelectorAll('.svr-panel .ccl-card').length === k + 1, n);
  const slot = (scope, label) => scope.locator('.fld-row', { has: page.locator(`.fld-label:text-is("${label}")`) }).locator('.fld-slot');
  const last = cards.last();
  await last.locator('.ccl-head').click();
  await slot(last.locator('.ccl-drawer'), '表字段').click();
  await chooseColumn(page, column);
  const card = cards.filter({ has: page.locator(`.ccl-label:text-is("${column}")`) }).first();
  await card.waitFor();
  if (!(await card.evaluate((c) => c.classList.contains('ccl-open')))) await card.locator('.ccl-head').click();
  await slot(card.locator('.ccl-drawer'), 'DC 字段').click();
  await createField(page, column, type);
  await cards.filter({ has: page.locator(`.ccl-label:text-is("${column} → ${column}")`) }).first().waitFor();
}

const server = await startServer();
const chrome = await launchBrowser();
const p = await openPage(chrome.context);
const { page } = p;
try {
  await page.setViewportSize({ width: 1440, height: 900 });

  step('数据库管理: ＋ 新建 table "products", + 添加字段 name (字符串) and price (浮点)');
  await makeTablesInPage(page, server, { products: [['name', 2], ['price', 5]] });

  step('应用管理: + 添加 application 小商店 / shop');
  await page.click('.app-item[data-key="applications"]');
  await page.waitForSelector('.app-add');
  await page.click('.app-add');
  await page.fill('.sie-name', '小商店');
  await page.fill('.sie-name-en', 'shop');
  await page.click('.sie-ok');

  step('设计 -> + 添加接口 新增商品 / addProduct -> 编辑流程图');
  await page.click('.hdlr-edit-row .svc-btn-primary:has-text("设计")');
  await page.click('.apd-slot .svc-btn:has-text("+ 添加接口")');
  await page.fill('.svc-f-cn', '新增商品');
  await page.fill('.svc-f-en', 'addProduct');
  await page.click('.svc-ok');
  await page.click('.ccl-drawer-inner .svc-btn-primary:has-text("编辑流程图")');
  await page.waitForSelector('.flowchart-title');
  await nodeOf(page, 'End').waitFor();

  step('开始: + -> 执行; the new node: → then 结束; drag 结束 to its right');
  await press(page, 'Start', 'add');
  await press(page, 'Start', 'add-node-Process');
  assert.equal(await takeHint(page), '节点已添加');
  await press(page, 'Process', 'connect');
  await page.waitForSelector('.fc-connect-line', { state: 'attached' });
  await nodeOf(page, 'End').locator('.fc-node > :first-child').click();
  assert.equal(await takeHint(page), '连线成功');
  const from = await nodeOf(page, 'End').boundingBox();
  const to = await nodeOf(page, 'Process').boundingBox();
  const moved = page.waitForResponse((r) => r.url().endsWith('/frame/api/node/update-meta') && r.ok());
  await page.waitForTimeout(600); // a drop right after a redraw is not stored
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + to.width + 160, to.y + to.height / 2, { steps: 12 });
  await page.mouse.up();
  await moved;

  step('the new node: ✎ -> 节点名称 保存商品, 更改; ✎ -> 数据库保存');
  await press(page, 'Process', 'edit');
  await page.fill('.sidebar-ctrl-panel .node-action-input', '保存商品');
  await page.click('.sidebar-ctrl-panel .node-action-btn:has-text("更改")');
  assert.equal(await takeHint(page), '节点名称已更新');
  await nodeOf(page, 'Process').filter({ hasText: '保存商品' }).waitFor();
  await press(page, 'Process', 'edit'); // the rename closed the panel
  await page.locator('.sidebar-ctrl-panel .ccl-card', { hasText: '数据库保存' }).first().click();
  await page.waitForSelector('.sidebar-ctrl-panel .svr-root');

  step('saver page: DC路径 = data, 主表 = products, 写入字段 id, name, price');
  const setRow = (label) => page.locator('.sidebar-ctrl-panel .svr-set-row', { has: page.locator(`.svr-set-label:text-is("${label}")`) });
  await setRow('DC路径').click();
  await pickCurrentPath(page);
  await setRow('DC路径').locator('.svr-set-value:text-is("data")').waitFor();
  await setRow('主表').click();
  await chooseTable(page, 'products');
  await setRow('主表').locator('.svr-set-value:text-is("products")').waitFor();
  await insertField(page, 'id', 'id');
  await insertField(page, 'name', 'string');
  await insertField(page, 'price', 'float');
  await page.mouse.move(1, 1);
  await page.waitForTimeout(300); // let the drawers finish opening before the picture
  if (OUT) {
    await page.screenshot({ path: OUT });
    step(`screenshot written to ${path.relative(process.cwd(), OUT) || OUT}`);
  }
  await page.click('.sidebar-ctrl-close');

  const app = (await server.api('/application/list')).find((a) => a.nameEN === 'shop');
  const handlerID = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  const chart = await server.api('/chart/chartjson', { handlerID });
  const proc = chart.nodes.find((n) => n.nodeKind === 'Process');
  const end = chart.nodes.find((n) => n.nodeKind === 'End');
  assert.equal(proc.nextNode?.targetNodeId, end.id, 'the new node leads to the end node');

  step('💾 保存, ✓ 检查流程图 (结束 answers with the whole data board by default)');
  await page.click('[data-btn="save"]');
  assert.equal(await takeHint(page), '流程图已保存');
  await page.click('[data-btn="check"]');
  assert.equal(await takeHint(page), '流程图连通性检查通过');

  step('应用管理: 转为发布状态 -> 确定; 运行管理: 启动');
  await page.click('[data-btn="close"]');
  await page.click('.app-item[data-key="applications"]');
  await page.click('.hdlr-edit-row .svc-btn:has-text("转为发布状态")');
  await page.click('.apd-ok');
  assert.equal(await takeHint(page), '已发布，请到「运行管理」中启动该应用');
  await page.click('.app-item[data-key="runtime"]');
  await page.click('.runtime-btn:has-text("启动")');
  await page.waitForSelector('.runtime-btn:has-text("停止")');

  const resp = await fetch(`${server.base}/shop/addProduct`, { method: 'POST', body: JSON.stringify(BODY) });
  const reply = await resp.text();
  step(`POST /shop/addProduct ${JSON.stringify(BODY)} -> ${resp.status} ${reply}`);
  assert.equal(resp.status, 200);
  assert.deepEqual(JSON.parse(reply), BODY);
  assert.deepEqual(rows(server, 'SELECT id, name, price FROM products'), [BODY]);
  step(`data.db products: ${JSON.stringify(rows(server, 'SELECT * FROM products'))}`);

  // Without a WHERE the saver only inserts: the same id again is refused.
  const again = await fetch(`${server.base}/shop/addProduct`, { method: 'POST', body: JSON.stringify({ ...BODY, price: 45 }) });
  const refusal = await again.text();
  step(`the same id again -> ${again.status} ${refusal}`);
  assert.equal(again.status, 500);
  assert.match(refusal, /^执行失败：/);
  assert.deepEqual(rows(server, 'SELECT id, name, price FROM products'), [BODY]);
  assert.deepEqual(p.problems, []);
} catch (err) {
  const failed = path.join(os.tmpdir(), 'dadared-screenshot-failed.png');
  await page.screenshot({ path: failed }).catch(() => {});
  console.error(`failed; the page as it was: ${failed}`);
  throw err;
} finally {
  await p.close();
  await chrome.close();
  await server.stop();
}
