// The saver node's configuration page in the editor: an order saver with a
// default column and a sub-saver for its lines, all set up through the page;
// step runs then save an order with three lines and the same order changed,
// and data.db holds what they saved.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, shot, takeHint, withServerAndBrowser } from './harness.mjs';
import {
  addSaverRow as addRow, chooseColumn, chooseTable, createPath, handlerWithNode, insertSaverField as insertField,
  makeTablesInPage, openNodePage, nodePage, rows, saverOnTable, saverWhereEquals as whereEquals, stepRun,
} from './dbnode_helpers.mjs';

const XSS = '<img src=x onerror=alert(1)>';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

const { panel, setRow, cards, card, slot, menu, openCard } = nodePage('svr');

// Runs the flow step by step and closes the dialog; returns the run's log.
async function runLog(page, input) {
  const { log } = await stepRun(page, input);
  await page.click('.modal-ctrl-close');
  return log;
}

test('a saver with a sub-saver saves an order with three lines, then the same order changed', async () => {
  const ids = await handlerWithNode(server, 'zedu.saver', 'shops');
  const p = await openPage(chrome.context, { allowRefused: ['/frame/_plugins/zedu.saver/api/saver/setdefault'] });
  const { page } = p;
  try {
    await makeTablesInPage(page, server, {
      orders: [['customer', 2], ['status', 2], ['due', 7]],
      lines: [['order_id', 1], ['sku', 2], ['qty', 3]],
    });
    await openNodePage(page, server, ids, '.svr-root');
    await panel(page).locator('.svr-empty:text-is("暂无字段或子保存器")').waitFor();
    await shot(page, 'saver-fresh');

    await saverOnTable(page, 'orders');

    await insertField(page, 'id', 'id', 'id');
    await insertField(page, 'customer', 'customer', 'string');
    const standard = await openCard(page, 'customer → customer');
    assert.deepEqual(await standard.locator('.fld-toggle').allInnerTexts(), ['回读', '默认']);
    await shot(page, 'saver-drawer-inserted');
    await card(page, 'customer → customer').locator('.ccl-action[title="校验"]').click();
    assert.equal(await takeHint(page), '校验通过');

    // A default-only column: the dialog checks the value before sending it.
    let drawer = await addRow(page, '默认值字段');
    // The row's label picks as its slot does.
    await drawer.locator('.fld-label:text-is("表字段")').click();
    await chooseColumn(page, 'status');
    drawer = await openCard(page, 'status');
    await slot(drawer, '默认值').click();
    await page.locator('.svr-overlay .svr-list-title:text-is("设置默认值")').waitFor();
    await page.fill('.svr-overlay .fld-input', 'ABCDE');
    await page.press('.svr-overlay .fld-input', 'Enter');
    await card(page, 'ABC.. → status').waitFor();
    assert.deepEqual(await card(page, 'ABC.. → status').locator('.ccl-badge').allInnerTexts(), ['默认值']);
    await shot(page, 'saver-drawer-default');

    // A time constant the dialog lets through and the column cannot take:
    // the server refuses it, naming the column, and the page says so; a time
    // text is taken.
    drawer = await addRow(page, '默认值字段');
    await drawer.locator('.fld-label:text-is("表字段")').click();
    await chooseColumn(page, 'due');
    drawer = await openCard(page, 'due');
    await slot(drawer, '默认值').click();
    await page.fill('.svr-overlay .fld-input', '明天');
    await page.press('.svr-overlay .fld-input', 'Enter');
    await page.locator('.hint-mask .hint-msg').waitFor();
    await shot(page, 'saver-default-refused');
    assert.equal(await takeHint(page), '切换默认值失败：字段 due 类型为 time，值 明天 应为时间');
    drawer = await openCard(page, 'due');
    await slot(drawer, '默认值').click();
    await page.fill('.svr-overlay .fld-input', '2024-05-01');
    await page.press('.svr-overlay .fld-input', 'Enter');
    await card(page, '202.. → due').waitFor();
    await card(page, '202.. → due').locator('.ccl-action[title="删除"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.svr-panel .ccl-card').length === 3);

    // A read-back-only row, looked at and removed again.
    drawer = await addRow(page, '仅回读字段');
    assert.deepEqual(await drawer.locator('.fld-label').allInnerTexts(), ['DC 字段', '表字段']);
    await shot(page, 'saver-drawer-returning');
    await cards(page).last().locator('.ccl-action[title="删除"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.svr-panel .ccl-card').length === 3);

    await panel(page).locator('.sgc-btn:text-is("条件")').click();
    await whereEquals(page, 'id', 'data.id');
    await shot(page, 'saver-conditions');
    await panel(page).locator('.sgc-btn:text-is("字段")').click();

    // The sub-saver for the lines, with the order's id passed down as order_id.
    await menu(page, '+ 添加 ▾', '子插入器');
    await createPath(page, 'lines', 'array');
    let sub = await openCard(page, 'lines');
    assert.equal(await sub.locator('.fld-none').innerText(), '暂无映射');
    await sub.locator('.svr-btn:text-is("添加父传递字段")').click();
    await page.locator('.svr-overlay .svr-list-row', { has: page.locator('.svr-list-name:text-is("id")') }).click();
    await page.fill('.svr-overlay .svr-alias .fld-input', ' ');
    await page.click('.svr-overlay .svr-alias .svr-btn:text-is("确定")');
    assert.equal(await page.locator('.svr-overlay .svr-dialog-hint').innerText(), '别名不能为空');
    // The alias names a member of every record: a field name, not markup.
    await page.fill('.svr-overlay .svr-alias .fld-input', '<b>cust name</b>');
    await page.click('.svr-overlay .svr-alias .svr-btn:text-is("确定")');
    assert.equal(await page.locator('.svr-overlay .svr-dialog-hint').innerText(), '别名只能包含字母、数字、下划线，且不能以数字开头');
    await page.fill('.svr-overlay .svr-alias .fld-input', 'order_id');
    await shot(page, 'saver-parent-mapping');
    await page.click('.svr-overlay .svr-alias .svr-btn:text-is("确定")');
    sub = await openCard(page, 'lines');
    await sub.locator('.fld-map-text:text-is("id → order_id")').waitFor();
    // A mapping goes again with its ×, and comes back.
    await sub.locator('.fld-map .fld-clear').click();
    await (await openCard(page, 'lines')).locator('.fld-none:text-is("暂无映射")').waitFor();
    sub = await openCard(page, 'lines');
    await sub.locator('.svr-btn:text-is("添加父传递字段")').click();
    await page.locator('.svr-overlay .svr-list-row', { has: page.locator('.svr-list-name:text-is("id")') }).click();
    await page.fill('.svr-overlay .svr-alias .fld-input', 'order_id');
    await page.click('.svr-overlay .svr-alias .svr-btn:text-is("确定")');
    sub = await openCard(page, 'lines');
    await sub.locator('.fld-map-text:text-is("id → order_id")').waitFor();
    // Designed now: the settings no longer invite edits; the sub-saver row
    // checks the sub-saver.
    assert.equal(await panel(page).locator('.svr-set-row.svr-clickable, .svr-set-edit').count(), 0);
    await card(page, 'lines').locator('.ccl-action[title="校验"]').click();
    assert.doesNotMatch(await takeHint(page), /未找到序号/);
    await shot(page, 'saver-drawer-sub');
    await sub.locator('.svr-btn:text-is("进入子保存器")').click();

    await panel(page).locator('.svr-btn:text-is("返回上一层")').waitFor({ state: 'visible' });
    await setRow(page, '主表').click();
    await chooseTable(page, 'lines');
    await setRow(page, '主表').locator('.svr-set-value:text-is("lines")').waitFor();
    drawer = await addRow(page, '父传递字段');
    await slot(drawer, '父字段').click();
    await page.locator('.svr-overlay .svr-list-title:text-is("选择父传递字段")').waitFor();
    await page.locator('.svr-overlay .svr-list-row', { has: page.locator('.svr-list-name:text-is("order_id")') }).click();
    await slot(await openCard(page, 'order_id → ...'), '表字段').click();
    await chooseColumn(page, 'order_id');
    await card(page, 'order_id → order_id').waitFor();
    assert.deepEqual(await card(page, 'order_id → order_id').locator('.ccl-badge').allInnerTexts(), ['父传递']);
    await shot(page, 'saver-drawer-parent');
    await insertField(page, 'id', 'id', 'id');
    await insertField(page, 'sku', 'sku', 'string');
    await insertField(page, 'qty', 'qty', 'int');
    await panel(page).locator('.sgc-btn:text-is("条件")').click();
    await whereEquals(page, 'id', 'data.lines.id');
    await panel(page).locator('.svr-btn:text-is("返回上一层")').click();
    await panel(page).locator('.svr-btn:text-is("返回上一层")').waitFor({ state: 'hidden' });
    await page.click('.sidebar-ctrl-close');

    const order = (customer, qty) => ({
      id: 'ord-1',
      customer,
      lines: [{ id: 'l1', sku: 'x', qty: qty[0] }, { id: 'l2', sku: 'y', qty: qty[1] }, { id: 'l3', sku: 'z', qty: qty[2] }],
    });
    let log = await runLog(page, order(XSS, [1, 2, 3]));
    assert.ok(log.every((l) => l.startsWith('✓')), log.join('\n'));
    assert.deepEqual(rows(server, 'SELECT id, customer, status FROM orders'), [{ id: 'ord-1', customer: XSS, status: 'ABCDE' }]);
    assert.deepEqual(rows(server, 'SELECT id, order_id, sku, qty FROM lines ORDER BY id'), [
      { id: 'l1', order_id: 'ord-1', sku: 'x', qty: 1 },
      { id: 'l2', order_id: 'ord-1', sku: 'y', qty: 2 },
      { id: 'l3', order_id: 'ord-1', sku: 'z', qty: 3 },
    ]);
    // A fraction for the 整数 column qty is stored as it is sent.
    ({ log } = await stepRun(page, order('bob', [5, 2.5, 7])));
    await shot(page, 'saver-fraction-run');
    await page.click('.modal-ctrl-close');
    assert.ok(log.every((l) => l.startsWith('✓')), log.join('\n'));
    assert.deepEqual(rows(server, 'SELECT id, customer FROM orders'), [{ id: 'ord-1', customer: 'bob' }]);
    assert.deepEqual(rows(server, 'SELECT id, qty, typeof(qty) AS kind FROM lines ORDER BY id'), [
      { id: 'l1', qty: 5, kind: 'integer' }, { id: 'l2', qty: 2.5, kind: 'real' }, { id: 'l3', qty: 7, kind: 'integer' },
    ]);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(p.problems, []);
  } finally {
    await shot(page, 'saver-last');
    await p.close();
  }
});
