// The deleter node's configuration page in the editor: an order deleter that
// reads back what it deletes, with a sub-deleter for the order's lines, all set
// up through the page; a step run then deletes exactly one order and its lines.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, shot, takeHint, withServerAndBrowser } from './harness.mjs';
import {
  chooseColumn, chooseTable, createField, createPath, handlerWithNode, makeTablesInPage, openNodePage, pickCurrentPath,
  nodePage, rows, sql, stepRun,
} from './dbnode_helpers.mjs';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

const { panel, setRow, card, slot, condRow, cell, menu, openCard } = nodePage('del');

// Each named row of a designed deleter's settings: no edit sign, and a click
// says that the deleter is designed and sends nothing.
async function designedSettings(page, requests, labels, shotName) {
  assert.deepEqual(await panel(page).locator('.del-set-label').allInnerTexts(), labels);
  assert.equal(await panel(page).locator('.del-set-edit').count(), 0);
  for (const label of labels) {
    const sent = requests.length;
    await setRow(page, label).click();
    if (label === labels[0]) await shot(page, shotName);
    assert.equal(await takeHint(page), '删除器已进行设计，不能更改');
    assert.deepEqual(requests.slice(sent), [], label);
  }
}

test('a deleter with a sub-deleter deletes exactly one order and its lines', async () => {
  const ids = await handlerWithNode(server, 'zedu.deleter', 'shopd');
  const requests = [];
  const p = await openPage(chrome.context);
  const { page } = p;
  page.on('request', (r) => { if (r.url().includes('/zedu.deleter/api/')) requests.push(new URL(r.url()).pathname.split('/api')[1]); });
  try {
    await makeTablesInPage(page, server, {
      orders: [['code', 2]],
      order_line: [['order_id', 1], ['item', 2]],
    });
    await openNodePage(page, server, ids, '.del-root');
    await panel(page).locator('.del-btn:text-is("创建 WHERE")').waitFor();
    assert.equal(await panel(page).locator('.sgc-btn.sgc-active').innerText(), '关联条件');
    assert.equal(await panel(page).locator('.del-empty > div').first().innerText(), 'WHERE 条件尚未创建');
    await shot(page, 'deleter-fresh');

    // Settings: the input, the read-back space under it, the table.
    await setRow(page, '返回值字段(可选)').click();
    assert.equal(await takeHint(page), '请先设置输入字段');
    await setRow(page, '输入字段').click();
    await pickCurrentPath(page);
    await setRow(page, '输入字段').locator('.del-set-value:text-is("data")').waitFor();
    await setRow(page, '返回值字段(可选)').click();
    await createPath(page, 'deleted', 'array');
    await setRow(page, '返回值字段(可选)').locator('.del-set-value:text-is("data.deleted")').waitFor();
    await setRow(page, '主表').click();
    await chooseTable(page, 'orders');
    await setRow(page, '主表').locator('.del-set-value:text-is("orders")').waitFor();

    // WHERE id = the input's orderId, AND code ≠ a fixed value.
    await panel(page).locator('.del-btn:text-is("创建 WHERE")').click();
    await menu(page, '操作 ▾', '添加 动态值条件 (F2DV)');
    await cell(page, 0, 'field').click();
    await chooseColumn(page, 'id');
    await cell(page, 0, 'field').locator('text="id"').waitFor();
    await cell(page, 0, 'op').click();
    await page.click('.whe-btn:text-is("确定")');
    await cell(page, 0, 'op').locator('text="="').waitFor();
    await cell(page, 0, 'value').click();
    // The picker is locked to the input path.
    await page.locator('.fpk-crumb .fpk-seg.fpk-plain', { hasText: 'data' }).first().waitFor();
    await createField(page, 'orderId', 'id');
    await cell(page, 0, 'value').locator('text="orderId"').waitFor();
    await menu(page, '操作 ▾', '添加 固定值条件 (F2V)');
    await cell(page, 1, 'field').click();
    await chooseColumn(page, 'code');
    await cell(page, 1, 'field').locator('text="code"').waitFor();
    await cell(page, 1, 'op').click();
    assert.deepEqual(await page.locator('.whe-op').allInnerTexts(), ['=', '≠']);
    await page.click('.whe-op:text-is("≠")');
    await page.click('.whe-btn:text-is("确定")');
    await cell(page, 1, 'value').click();
    await page.fill('.whe-input', 'ZZZ');
    await shot(page, 'deleter-value-overlay');
    await page.click('.whe-btn:text-is("确定")');
    await cell(page, 1, 'value').locator('text="ZZZ"').waitFor();
    // The top level is joined with AND: its connectors show that and do not toggle.
    assert.deepEqual([await cell(page, 0, 'conn').innerText(), await cell(page, 1, 'conn').innerText()], ['WHERE', 'AND']);
    const sent = requests.length;
    await cell(page, 1, 'conn').click();
    await panel(page).locator('.del-dd-btn:has-text("操作 ▾")').click();
    assert.deepEqual(await page.locator('body > .del-dd-menu .del-dd-item').allInnerTexts(),
      ['添加 动态值条件 (F2DV)', '添加 固定值条件 (F2V)', '添加 条件组', '丢弃条件设置', '清空全部']);
    await shot(page, 'deleter-conditions');
    await panel(page).locator('.del-dd-btn:has-text("操作 ▾")').click();

    // Read back each deleted order's id as oid. The tab reads its fields
    // first: whatever the click on the connector sent was sent before that.
    await Promise.all([
      page.waitForRequest((r) => r.url().endsWith('/zedu.deleter/api/deleter/LoadFields')),
      panel(page).locator('.sgc-btn:text-is("返回字段")').click(),
    ]);
    assert.equal(requests.slice(sent).filter((r) => r === '/condition/SetConditionLogic').length, 0);
    await menu(page, '+ 添加 ▾', '仅回读字段');
    let drawer = await openCard(page, '新字段');
    await slot(drawer, '表字段').click();
    await chooseColumn(page, 'id');
    drawer = await openCard(page, 'id');
    await slot(drawer, 'DC 字段').click();
    await createField(page, 'oid', 'id');
    await card(page, 'oid → id').waitFor();
    assert.deepEqual(await card(page, 'oid → id').locator('.ccl-badge').allInnerTexts(), ['仅回读']);
    await shot(page, 'deleter-drawer-field');

    // Designed now: the settings show no edit sign, and each says why it
    // does not change when clicked.
    await designedSettings(page, requests, ['输入字段', '返回值字段(可选)', '主表'], 'deleter-designed');

    // A condition group left open here stays with this level: the sub-deleter
    // shows its own WHERE.
    await panel(page).locator('.sgc-btn:text-is("关联条件")').click();
    await menu(page, '操作 ▾', '添加 条件组');
    await cell(page, 2, 'field').locator('text="空条件组"').click();
    await panel(page).locator('.fld-cond-title:text-is("子条件列表")').waitFor();
    await panel(page).locator('.sgc-btn:text-is("返回字段")').click();

    // The sub-deleter: a dotted name is refused in the dialog.
    await menu(page, '+ 添加 ▾', '子删除器');
    await page.fill('.del-overlay .del-input', 'order.lines');
    await page.click('.del-overlay .del-btn:text-is("确定")');
    assert.equal(await page.locator('.del-overlay .del-dialog-hint').innerText(), '名称只能包含字母、数字、下划线（不能含点）');
    await shot(page, 'deleter-sub-dialog');
    await page.fill('.del-overlay .del-input', 'lines');
    await page.press('.del-overlay .del-input', 'Enter');
    let sub = await openCard(page, 'lines');
    assert.equal(await sub.locator('.fld-none').innerText(), '暂无注入');
    await sub.locator('.del-btn:text-is("添加父字段注入")').click();
    await page.locator('.del-overlay .del-list-row', { has: page.locator('.del-list-name:text-is("oid")') }).click();
    sub = await openCard(page, 'lines');
    await sub.locator('.fld-map-text:text-is("oid → id")').waitFor();
    await shot(page, 'deleter-drawer-sub');
    await sub.locator('.del-btn:text-is("进入子删除器")').click();

    // Inside: no input row, the way back, and the parent-field condition.
    await panel(page).locator('.del-btn:text-is("返回上一层")').waitFor({ state: 'visible' });
    assert.deepEqual(await panel(page).locator('.del-set-label').allInnerTexts(), ['返回值字段', '主表']);
    await setRow(page, '主表').click();
    await chooseTable(page, 'order_line');
    await setRow(page, '主表').locator('.del-set-value:text-is("order_line")').waitFor();
    await panel(page).locator('.sgc-btn:text-is("关联条件")').click();
    await panel(page).locator('.del-btn:text-is("创建 WHERE")').click();
    await menu(page, '操作 ▾', '添加 父字段条件 (F2P)');
    await cell(page, 0, 'field').click();
    await chooseColumn(page, 'order_id');
    await cell(page, 0, 'field').locator('text="order_id"').waitFor();
    await cell(page, 0, 'op').click();
    // It matches the parent rows' values one by one: equality is all it offers.
    assert.deepEqual(await page.locator('.whe-op').allInnerTexts(), ['=']);
    await page.click('.whe-btn:text-is("确定")');
    await cell(page, 0, 'op').locator('text="="').waitFor();
    await cell(page, 0, 'value').click();
    await page.locator('.del-overlay .del-list-title:text-is("选择父字段")').waitFor();
    await shot(page, 'deleter-parent-fields');
    await page.locator('.del-overlay .del-list-row', { has: page.locator('.del-list-name:text-is("oid")') }).click();
    await cell(page, 0, 'value').locator('text="id"').waitFor();
    await shot(page, 'deleter-sub-conditions');
    // The sub-deleter has its WHERE: its settings are designed too.
    await designedSettings(page, requests, ['返回值字段', '主表'], 'deleter-sub-designed');
    await panel(page).locator('.sgc-btn:text-is("返回字段")').click();
    await panel(page).locator('.del-dd-btn:has-text("+ 添加 ▾")').click();
    assert.deepEqual(await page.locator('body > .del-dd-menu .del-dd-item').allInnerTexts(), ['子删除器']);
    await panel(page).locator('.del-dd-btn:has-text("+ 添加 ▾")').click();
    await panel(page).locator('.sgc-btn:text-is("关联条件")').click();
    await cell(page, 0, 'value').locator('text="id"').waitFor();
    await panel(page).locator('.del-btn:text-is("返回上一层")').click();
    await panel(page).locator('.del-btn:text-is("返回上一层")').waitFor({ state: 'hidden' });
    // Back at the top, its group is still the one open; it goes again.
    await panel(page).locator('.fld-cond-title:text-is("子条件列表")').waitFor();
    await panel(page).locator('.del-btn:text-is("↥ 上一级")').click();
    await cell(page, 2, 'field').locator('text="空条件组"').waitFor();
    await condRow(page, 2).locator('.ctc-del-btn').click();
    await condRow(page, 2).waitFor({ state: 'detached' });
    await page.click('.sidebar-ctrl-close');

    // The first run brings the tables into data.db; then the rows go in.
    let run = await stepRun(page, { orderId: 'o1' });
    assert.ok(run.log.every((l) => l.startsWith('✓')), run.log.join('\n'));
    await page.click('.modal-ctrl-close');
    sql(server, `INSERT INTO orders (id, code) VALUES ('o1', 'A'), ('o2', 'B');
      INSERT INTO order_line (id, order_id, item) VALUES ('l1', 'o1', 'pen'), ('l2', 'o1', 'ink'), ('l3', 'o2', 'pad');`);
    run = await stepRun(page, { orderId: 'o1' });
    assert.ok(run.log.every((l) => l.startsWith('✓')), run.log.join('\n'));
    assert.deepEqual(run.board.deleted, [{ oid: 'o1' }]);
    await shot(page, 'deleter-step-run');
    assert.deepEqual(rows(server, 'SELECT id FROM orders ORDER BY id'), [{ id: 'o2' }]);
    assert.deepEqual(rows(server, 'SELECT id, order_id FROM order_line ORDER BY id'), [{ id: 'l3', order_id: 'o2' }]);
    await page.click('.modal-ctrl-close');

    // The same node, mounted read-only: it only reads, and still walks into the sub-deleter.
    requests.length = 0;
    await page.evaluate(async ({ handlerId, nodeId }) => {
      const mod = await import('/frame/_plugins/zedu.deleter/app.js');
      const box = document.createElement('div');
      box.id = 'ro-deleter';
      box.style.cssText = 'position:fixed;right:0;top:0;width:420px;height:100%;background:#fff;z-index:5000;overflow:auto';
      document.body.appendChild(box);
      mod.mount(box, { apiBase: '/frame/_plugins/zedu.deleter/api', handlerId, nodeId, readonly: true, host: {} });
    }, ids);
    const ro = page.locator('#ro-deleter');
    await ro.locator('.ctc-item').nth(1).waitFor();
    assert.equal(await ro.locator('.del-btn:text-is("重设执行器")').count(), 0);
    assert.equal(await ro.locator('.del-dd-btn, .ctc-btn, .del-set-row.del-clickable').count(), 0);
    await ro.locator('.ctc-item').nth(1).locator('.ctc-cell[data-key="op"]').click();
    await ro.locator('.sgc-btn:text-is("返回字段")').click();
    await ro.locator('.ccl-card', { hasText: 'lines' }).locator('.ccl-head').click();
    await ro.locator('.del-btn:text-is("进入子删除器")').click();
    await ro.locator('.del-btn:text-is("返回上一层")').waitFor({ state: 'visible' });
    await shot(page, 'deleter-readonly');
    assert.equal(await page.locator('.whe-mask').count(), 0);
    assert.deepEqual([...new Set(requests)].sort(), ['/deleter/LoadFields', '/deleter/LoadWhere', '/deleter/info']);
    assert.deepEqual(p.problems, []);
  } finally {
    await shot(page, 'deleter-last');
    await p.close();
  }
});

test('inside a condition group the connectors show and change the group\'s own connector', async () => {
  const ids = await handlerWithNode(server, 'zedu.deleter', 'shopg');
  const p = await openPage(chrome.context);
  const { page } = p;
  try {
    await makeTablesInPage(page, server, { tags: [['name', 2]] });
    await openNodePage(page, server, ids, '.del-root');
    await setRow(page, '主表').click();
    await chooseTable(page, 'tags');
    await setRow(page, '主表').locator('.del-set-value:text-is("tags")').waitFor();
    await setRow(page, '输入字段').click();
    await pickCurrentPath(page);
    await setRow(page, '输入字段').locator('.del-set-value:text-is("data")').waitFor();
    await panel(page).locator('.del-btn:text-is("创建 WHERE")').click();
    await menu(page, '操作 ▾', '添加 条件组');
    await cell(page, 0, 'field').locator('text="空条件组"').click();
    await panel(page).locator('.fld-cond-title:text-is("子条件列表")').waitFor();
    await menu(page, '操作 ▾', '添加 固定值条件 (F2V)');
    await menu(page, '操作 ▾', '添加 动态值条件 (F2DV)');
    await condRow(page, 1).waitFor();
    assert.deepEqual([await cell(page, 0, 'conn').innerText(), await cell(page, 1, 'conn').innerText()], ['WHERE', 'AND']);
    await cell(page, 1, 'conn').locator('.fld-clickable').click();
    await cell(page, 1, 'conn').locator('text="OR"').waitFor();
    await shot(page, 'deleter-group');
    const where = await fetch(`${server.base}/frame/_plugins/zedu.deleter/api/deleter/LoadWhere`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ handlerID: ids.handlerId, nodeId: ids.nodeId }),
    }).then((r) => r.json());
    assert.equal(where.items[0].logic_op, 'or');
    await panel(page).locator('.del-btn:text-is("↥ 上一级")').click();
    await cell(page, 0, 'field').locator('text="2 个条件"').waitFor();
    assert.deepEqual(p.problems, []);
  } finally {
    await shot(page, 'deleter-group-last');
    await p.close();
  }
});

test('a time constant typed in the value overlay is stored and deletes the rows before it', async () => {
  const ids = await handlerWithNode(server, 'zedu.deleter', 'purge');
  const p = await openPage(chrome.context);
  const { page } = p;
  try {
    await makeTablesInPage(page, server, { events: [['at', 7]] });
    await openNodePage(page, server, ids, '.del-root');
    await setRow(page, '输入字段').click();
    await pickCurrentPath(page);
    await setRow(page, '输入字段').locator('.del-set-value:text-is("data")').waitFor();
    await setRow(page, '主表').click();
    await chooseTable(page, 'events');
    await setRow(page, '主表').locator('.del-set-value:text-is("events")').waitFor();
    await panel(page).locator('.del-btn:text-is("创建 WHERE")').click();
    await menu(page, '操作 ▾', '添加 固定值条件 (F2V)');
    await cell(page, 0, 'field').click();
    await chooseColumn(page, 'at');
    await cell(page, 0, 'field').locator('text="at"').waitFor();
    await cell(page, 0, 'op').click();
    await page.click('.whe-op:text-is("<")');
    await page.click('.whe-btn:text-is("确定")');
    await cell(page, 0, 'op').locator('text="<"').waitFor();
    await cell(page, 0, 'value').click();
    assert.equal(await page.locator('.whe-title').innerText(), '输入值 (time)');
    // The date-and-time input gives hours and minutes only.
    await page.fill('.whe-input', '2024-05-01T10:30');
    await shot(page, 'deleter-time-value');
    await page.click('.whe-btn:text-is("确定")');
    await cell(page, 0, 'value').locator('text="2024-05-01T10:30:00"').waitFor();
    // Opened again, the input holds the stored time.
    await cell(page, 0, 'value').click();
    assert.equal(await page.locator('.whe-input').inputValue(), '2024-05-01T10:30');
    await page.click('.whe-btn:text-is("取消")');
    await page.click('.sidebar-ctrl-close');

    let run = await stepRun(page, {});
    assert.ok(run.log.every((l) => l.startsWith('✓')), run.log.join('\n'));
    await page.click('.modal-ctrl-close');
    sql(server, `INSERT INTO events (id, at) VALUES ('e1', '2024-05-01 10:29:59'), ('e2', '2024-05-01 10:30:00'), ('e3', '2024-06-01 08:00:00');`);
    run = await stepRun(page, {});
    assert.ok(run.log.every((l) => l.startsWith('✓')), run.log.join('\n'));
    assert.deepEqual(rows(server, 'SELECT id FROM events ORDER BY id'), [{ id: 'e2' }, { id: 'e3' }]);
    assert.deepEqual(p.problems, []);
  } finally {
    await shot(page, 'deleter-time-last');
    await p.close();
  }
});

test('a long constant beyond what the page holds exactly is refused in the value overlay', async () => {
  const ids = await handlerWithNode(server, 'zedu.deleter', 'drop_ref');
  const p = await openPage(chrome.context);
  const { page } = p;
  try {
    await makeTablesInPage(page, server, { refs: [['ref', 4]] });
    await openNodePage(page, server, ids, '.del-root');
    await setRow(page, '输入字段').click();
    await pickCurrentPath(page);
    await setRow(page, '输入字段').locator('.del-set-value:text-is("data")').waitFor();
    await setRow(page, '主表').click();
    await chooseTable(page, 'refs');
    await setRow(page, '主表').locator('.del-set-value:text-is("refs")').waitFor();
    await panel(page).locator('.del-btn:text-is("创建 WHERE")').click();
    await menu(page, '操作 ▾', '添加 固定值条件 (F2V)');
    await cell(page, 0, 'field').click();
    await chooseColumn(page, 'ref');
    await cell(page, 0, 'field').locator('text="ref"').waitFor();
    await cell(page, 0, 'value').click();
    // Read into a JavaScript number, it would be sent as 1234567890123456800.
    await page.fill('.whe-input', '1234567890123456789');
    await page.click('.whe-btn:text-is("确定")');
    await page.locator('.whe-hint:text-is("\\"1234567890123456789\\" 超出安全整数范围")').waitFor();
    await shot(page, 'deleter-long-refused');
    await page.fill('.whe-input', '9007199254740991');
    await page.click('.whe-btn:text-is("确定")');
    await cell(page, 0, 'value').locator('text="9007199254740991"').waitFor();
    const where = await fetch(`${server.base}/frame/_plugins/zedu.deleter/api/deleter/LoadWhere`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ handlerID: ids.handlerId, nodeId: ids.nodeId }),
    }).then((r) => r.text());
    assert.match(where, /"value":9007199254740991\b/);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});
