// A field made twice with two types, as a person building a shop meets it: the
// compute page makes data.id as 字符串; the saver after it, on a table whose id
// column is of type ID, cannot make data.id again as ID (the page says which
// field exists with which type) but takes the existing 字符串 field for the id
// column and for its WHERE id = data.id. The published endpoint then inserts an
// order once and updates it the second time.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { nodeButton, nodeOf, openPage, shot, takeHint, withServerAndBrowser } from './harness.mjs';
import {
  addSaverRow, chooseColumn, insertSaverField, makeTablesInPage, nodePage, pickExisting, rows, saverOnTable, saverWhereEquals,
} from './dbnode_helpers.mjs';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

const { panel, card, slot, openCard } = nodePage('svr');

// start -> compute -> saver -> end.
async function shopHandler() {
  await server.api('/application/create', { nameCN: '商店', nameEN: 'shop', description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === 'shop');
  await server.api('/handler/create', { applicationID: app.id, nameCN: '下单', handlerEN: 'order', description: '', isInternal: false });
  const handlerId = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  const chart = await server.api('/chart/chartjson', { handlerID: handlerId });
  const start = chart.nodes.find((n) => n.nodeKind === 'Start');
  const end = chart.nodes.find((n) => n.nodeKind === 'End');
  const compute = (await server.api('/node/add', { handlerID: handlerId, sourceNodeId: start.id, nodeKind: 'Process' })).nodeId;
  const saver = (await server.api('/node/add', { handlerID: handlerId, sourceNodeId: compute, nodeKind: 'Process' })).nodeId;
  await server.api('/node/create-executor', { handlerID: handlerId, nodeId: compute, pluginName: 'computeexecutor' });
  await server.api('/node/create-executor', { handlerID: handlerId, nodeId: saver, pluginName: 'zedu.saver' });
  const now = await server.api('/chart/chartjson', { handlerID: handlerId });
  if (now.nodes.find((n) => n.id === saver)?.nextNode?.targetNodeId !== end.id) {
    await server.api('/node/connect', { handlerID: handlerId, sourceNodeId: saver, targetNodeId: end.id });
  }
  return { app, handlerId, compute, saver };
}

// Opens the configuration page of the process node `nodeId`.
async function openNode(page, nodeId, rootSelector) {
  const node = page.locator(`.lf-node:has(.fc-node[data-node-id="${nodeId}"])`);
  await node.waitFor();
  await nodeButton(page, node, 'edit');
  await page.waitForSelector(`.sidebar-ctrl-panel ${rootSelector}`);
}

test('an id column takes the 字符串 field the compute page made, and the order is saved once, then updated', async () => {
  const ids = await shopHandler();
  const p = await openPage(chrome.context);
  const { page } = p;
  // The refused "+ 新建字段" is the one failed request the page makes.
  const refused = '/_plugins/zedu.saver/api/insertfield/setdcfield';
  try {
    await makeTablesInPage(page, server, { orders: [['customer', 2]] });
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${server.base}/frame/?applicationId=${ids.app.id}&handlerId=${ids.handlerId}`);
    await nodeOf(page, 'Process').first().waitFor();

    // The compute page: a string task data.ref = data.id, data.id made in its
    // picker as 字符串, the first type it offers.
    await openNode(page, ids.compute, '.ce-root');
    await page.click('.ce-add-buttons .ce-btn:has-text("＋字符串任务")');
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根字符串")');
    await page.click('.ccl-open .tct-add');
    await page.click('.tct-drawer .ce-menu-item:has-text("字符串字段")');
    await page.click('.tct-drawer .ce-btn:has-text("选择字段")');
    await page.click('.ce-cover .fpk-btn:has-text("+ 新建字段")');
    assert.equal(await page.locator('.ce-cover .fpk-form select').inputValue(), 'string');
    await page.locator('.ce-cover .fpk-form input').nth(1).fill('id');
    await page.click('.ce-cover .fpk-btn:has-text("确认新建")');
    await page.waitForSelector('.ce-cover', { state: 'detached' });
    await page.waitForSelector('.tct-drawer .ce-path:has-text("data.id")');
    await page.click('.tct-drawer .ce-btn-primary');
    await page.waitForSelector('.tct-drawer', { state: 'detached' });
    await page.click('.ccl-open .ce-switch');
    await page.click('.ccl-open .ce-edit-out');
    await page.click('.ce-cover .fpk-btn:has-text("+ 新建字段")');
    await page.locator('.ce-cover .fpk-form input').nth(1).fill('ref');
    await page.locator('.ce-cover .fpk-form select').selectOption('string');
    await page.click('.ce-cover .fpk-btn:has-text("确认新建")');
    await page.waitForSelector('.ccl-open .ce-out-row .ce-path:has-text("data.ref")');
    // The empty numeric task the page starts with goes.
    await page.click('.ce-cards .ccl-card:nth-child(1) .ccl-action[title="删除任务"]');
    await page.click('.confirm-ok');
    await page.waitForFunction(() => document.querySelectorAll('.ce-cards .ccl-card').length === 1);
    await page.click('.sidebar-ctrl-close');

    // The saver on orders.
    await openNode(page, ids.saver, '.svr-root');
    await saverOnTable(page, 'orders');

    await slot(await addSaverRow(page, '写入字段'), '表字段').click();
    await chooseColumn(page, 'id');
    await card(page, 'id').waitFor();
    // "+ 新建字段" offers only ID for the id column: data.id exists as 字符串,
    // and the page says so instead of reusing it.
    await slot(await openCard(page, 'id'), 'DC 字段').click();
    await page.click('.fpk-btn:has-text("+ 新建字段")');
    assert.deepEqual(await page.locator('.fpk-form select option').evaluateAll((os) => os.map((o) => o.value)), ['id']);
    await page.locator('.fpk-form input').nth(1).fill('id');
    await page.click('.fpk-btn:has-text("确认新建")');
    await page.locator('.hint-mask .hint-msg').waitFor();
    await shot(page, 'field-types-made-twice');
    assert.match(await takeHint(page), /字段 data\.id 已经存在，类型为 string，与要创建的类型 id 不一致/);
    // The existing 字符串 field is offered for the id column and taken.
    await slot(await openCard(page, 'id'), 'DC 字段').click();
    await pickExisting(page, 'data.id');
    await card(page, 'id → id').waitFor();
    await card(page, 'id → id').locator('.ccl-action[title="校验"]').click();
    assert.equal(await takeHint(page), '校验通过');

    await insertSaverField(page, 'customer', 'customer', 'string');

    // WHERE id = data.id: the 字符串 field is accepted for the ID column.
    await panel(page).locator('.sgc-btn:text-is("条件")').click();
    await saverWhereEquals(page, 'id', 'data.id');
    await shot(page, 'field-types-where');
    await page.click('.sidebar-ctrl-close');

    // Published and started, two orders with one id leave one row, updated.
    const app = (await server.api('/application/list')).find((a) => a.id === ids.app.id);
    await server.api('/application/publish', { applicationID: app.id, version: app.version, displayVersion: app.latestVersion });
    await server.api('/application/start', { applicationID: app.id });
    const post = async (body) => {
      const resp = await fetch(`${server.base}/shop/order`, { method: 'POST', body: JSON.stringify(body) });
      return { status: resp.status, body: await resp.json() };
    };
    assert.deepEqual(await post({ id: 'o-1', customer: 'ann' }), { status: 200, body: { id: 'o-1', customer: 'ann', ref: 'o-1' } });
    assert.deepEqual(rows(server, 'SELECT id, customer FROM orders'), [{ id: 'o-1', customer: 'ann' }]);
    assert.deepEqual(await post({ id: 'o-1', customer: 'bob' }), { status: 200, body: { id: 'o-1', customer: 'bob', ref: 'o-1' } });
    assert.deepEqual(rows(server, 'SELECT id, customer FROM orders'), [{ id: 'o-1', customer: 'bob' }]);
    const problems = p.problems.filter((x) => !(x.startsWith('console error: Failed to load resource') && x.endsWith(refused)));
    assert.deepEqual(problems, []);
    assert.equal(p.problems.length, 1);
  } finally {
    await shot(page, 'field-types-last');
    await p.close();
  }
});
