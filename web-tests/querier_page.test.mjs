// The querier node's configuration page in the editor: a querier over orders
// joined to their customers, filtered by an input value, ordered, with a
// sub-querier for the order lines, all set up through the page; then a step
// run shows the rows it reads.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, settled, shot, takeHint, withServerAndBrowser } from './harness.mjs';
import {
  chooseColumn, chooseTable, createField, createPath, handlerWithNode, makeTablesInPage, openNodePage, pickCurrentPath, reachable,
  nodePage, sql, stepRun,
} from './dbnode_helpers.mjs';

const XSS = '<img src=x onerror=alert(1)>';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

const { panel, setRow, card, slot, menu, tab, openCard } = nodePage('qer');

// Adds a select field: column `column` of `table`, data-contract field `dc` of `type`.
async function addField(page, table, column, dc, type) {
  // Counted once the tab has read its fields: after a settings change it is
  // drawn again, empty until then.
  await panel(page).locator('.qer-panel').locator('.ccl-card, .qer-empty').first().waitFor();
  const before = await panel(page).locator('.qer-panel .ccl-card').count();
  await menu(page, '+ 添加 ▾', '添加字段');
  await page.waitForFunction((n) => document.querySelectorAll('.qer-panel .ccl-card').length === n + 1, before);
  const drawer = await openCard(page, '新字段');
  await drawer.locator('.fld-select').selectOption(table);
  await slot(drawer, '表字段').click();
  await chooseColumn(page, column);
  await card(page, column).waitFor();
  const d2 = await openCard(page, column);
  await slot(d2, 'DC 字段').click();
  await createField(page, dc, type);
  await card(page, `${dc} ← ${column}`).waitFor();
}

// Makes a condition row compare two columns, each [table, column], with "=".
async function compareColumns(page, row, [leftTable, left], [rightTable, right]) {
  await row.locator('.ctc-cell[data-key="field"]').click();
  await page.locator('.qer-overlay .qer-list-row', { hasText: leftTable }).first().click();
  await chooseColumn(page, left);
  await row.locator(`.ctc-cell[data-key="field"]:has-text("${leftTable}.${left}")`).waitFor();
  await row.locator('.ctc-cell[data-key="op"]').click();
  await page.click('.whe-btn:text-is("确定")');
  await row.locator('.ctc-cell[data-key="value"]').click();
  await page.locator('.qer-overlay .qer-list-title:text-is("选择右字段所属表")').waitFor();
  await page.locator('.qer-overlay .qer-list-row', { hasText: rightTable }).first().click();
  await chooseColumn(page, right);
  await row.locator(`.ctc-cell[data-key="value"]:has-text("${rightTable}.${right}")`).waitFor();
}

// Sets a condition row's column, operator and value.
async function conditionRow(page, index) {
  return panel(page).locator('.qer-panel .ctc-item').nth(index);
}

test('a querier with a join, a WHERE on an input value, an order and a sub-querier for the lines runs in a step run', async () => {
  const ids = await handlerWithNode(server, 'zedu.querier', 'shopq');

  const p = await openPage(chrome.context);
  const { page } = p;
  try {
    await makeTablesInPage(page, server, {
      customers: [['name', 2]],
      orders: [['customer_id', 1], ['code', 2]],
      order_line: [['order_id', 1], ['item', 2], ['qty', 3]],
    });
    await openNodePage(page, server, ids, '.qer-root');
    await panel(page).locator('.qer-empty:has-text("暂无字段或子查询器")').waitFor();
    assert.equal(await setRow(page, 'DC路径').locator('.qer-set-value').innerText(), '未设置');
    await shot(page, 'querier-fresh');

    // The binding, in the picker's two steps.
    await setRow(page, 'DC路径').click();
    await page.locator('.qer-overlay-title:text-is("第 1 步：选择输入定义器路径")').waitFor();
    await shot(page, 'querier-dc-step1');
    await pickCurrentPath(page);
    await page.locator('.qer-overlay-title:text-is("第 2 步：在 data 下选择或新建输出 Array")').waitFor();
    await createPath(page, 'orders');
    await setRow(page, 'DC路径').locator('.qer-set-value:text-is("data")').waitFor();

    await setRow(page, '主表').click();
    // The chooser's overlay reaches the foot of the window: nothing cut off.
    await page.locator('.qer-overlay .tp-add').waitFor();
    const fit = await page.locator('.qer-overlay .tp-add').evaluate((b) => {
      const r = b.getBoundingClientRect();
      const o = b.closest('.qer-overlay').getBoundingClientRect();
      return r.bottom <= o.bottom && r.bottom <= window.innerHeight;
    });
    assert.ok(fit);
    await shot(page, 'querier-table-chooser');
    await chooseTable(page, 'orders');
    await setRow(page, '主表').locator('.qer-set-value:text-is("orders")').waitFor();
    await setRow(page, '表列表').locator('.qer-link:has-text("+ 添加表")').click();
    await chooseTable(page, 'customers');
    await setRow(page, '表列表').locator('.qer-chip:has-text("customers")').waitFor();
    assert.deepEqual(await setRow(page, '表列表').locator('.qer-chip-name').allInnerTexts(), ['orders', 'customers']);

    // Fields of the orders and of the joined customer.
    await addField(page, 'orders', 'id', 'orderId', 'id');
    await addField(page, 'orders', 'code', 'code', 'string');
    await addField(page, 'customers', 'name', 'cname', 'string');
    const drawer = await openCard(page, 'cname ← name');
    assert.deepEqual(await card(page, 'cname ← name').locator('.ccl-badge').evaluateAll((bs) => bs.map((b) => b.title)), ['customers', '字符串']);
    assert.equal(await slot(drawer, '类型').innerText(), '字符串');
    await shot(page, 'querier-field-drawer');

    // Once designed, the binding cannot change.
    await setRow(page, '主表').click();
    assert.equal(await takeHint(page), '查询器已进行设计，不能更改');

    // The sub-querier for the lines; a bad name is refused in the dialog.
    await menu(page, '+ 添加 ▾', '添加子查询器');
    await page.locator('.qer-overlay .qer-list-title:text-is("添加子查询器")').waitFor();
    await page.fill('.qer-overlay .qer-input', '1lines');
    await page.click('.qer-overlay .qer-btn:text-is("确定")');
    assert.equal(await page.locator('.qer-overlay .qer-dialog-hint').innerText(), '名称只能包含字母、数字、下划线（不能含点）');
    await shot(page, 'querier-sub-dialog');
    await page.fill('.qer-overlay .qer-input', 'lines');
    await page.press('.qer-overlay .qer-input', 'Enter');
    const subDrawer = await openCard(page, 'lines');
    assert.equal(await subDrawer.locator('.fld-none').innerText(), '暂无父字段映射');
    await subDrawer.locator('.qer-btn:text-is("添加父字段")').click();
    await page.locator('.qer-overlay .qer-list-title:text-is("选择父传递字段")').waitFor();
    // Each with its type as a person reads it, not its code.
    assert.deepEqual(await page.locator('.qer-overlay .qer-list-row').evaluateAll((rows) => rows.map((r) => [
      r.querySelector('.qer-list-name').textContent, r.querySelector('.qer-list-note')?.textContent])),
    [['orders.orderId', 'ID'], ['orders.code', '字符串'], ['customers.cname', '字符串']]);
    await shot(page, 'querier-parent-options');
    await page.locator('.qer-overlay .qer-list-row', { hasText: 'orders.orderId' }).click();
    await (await openCard(page, 'lines')).locator('.fld-map-text:text-is("orders.id → orderId")').waitFor();
    await shot(page, 'querier-sub-drawer');
    await (await openCard(page, 'lines')).locator('.qer-btn:text-is("进入子查询器")').click();

    // Inside the sub-querier: only the primary table, and the way back.
    await panel(page).locator('.qer-btn:text-is("返回上一层")').waitFor({ state: 'visible' });
    assert.deepEqual(await panel(page).locator('.qer-set-label').allInnerTexts(), ['主表']);
    await setRow(page, '主表').click();
    await chooseTable(page, 'order_line');
    await setRow(page, '主表').locator('.qer-set-value:text-is("order_line")').waitFor();
    for (const [column, dc, type] of [['item', 'item', 'string'], ['qty', 'qty', 'int']]) {
      await addField(page, 'order_line', column, dc, type);
    }
    await tab(page, '条件');
    await panel(page).locator('.qer-btn:text-is("创建 WHERE")').click();
    await menu(page, '操作 ▾', '添加 父字段条件 (F2P)');
    let row = await conditionRow(page, 0);
    await row.locator('.ctc-cell[data-key="field"]').click();
    await chooseColumn(page, 'order_id');
    await row.locator('.ctc-cell[data-key="field"]:has-text("order_line.order_id")').waitFor();
    await row.locator('.ctc-cell[data-key="op"]').click();
    await page.locator('.whe-title:text-is("选择操作符")').waitFor();
    await page.click('.whe-btn:text-is("确定")');
    await row.locator('.ctc-cell[data-key="op"]:has-text("=")').waitFor();
    await row.locator('.ctc-cell[data-key="value"]').click();
    await page.locator('.qer-overlay .qer-list-row', { hasText: 'orderId' }).click();
    await row.locator('.ctc-cell[data-key="value"]:has-text("orderId")').waitFor();
    await shot(page, 'querier-sub-conditions');
    await tab(page, '高级');
    await panel(page).locator('.qer-section-title:text-is("排序")').waitFor();
    assert.equal(await panel(page).locator('.qer-section-title:text-is("表连接")').count(), 0);
    await panel(page).locator('.qer-section', { hasText: '排序' }).locator('.qer-link').click();
    await panel(page).locator('.fld-order-field:text-is("(未选)")').click();
    await chooseColumn(page, 'qty');
    await panel(page).locator('.fld-order-field:text-is("order_line.qty")').waitFor();
    await panel(page).locator('.fld-order-dir:text-is("ASC")').click();
    await panel(page).locator('.fld-order-dir:text-is("DESC")').waitFor();
    await panel(page).locator('.qer-btn:text-is("返回上一层")').click();
    await panel(page).locator('.qer-btn:text-is("返回上一层")').waitFor({ state: 'hidden' });

    // The top level's join, order and WHERE.
    await panel(page).locator('.qer-section-title:text-is("表连接")').waitFor();
    await panel(page).locator('.qer-section', { hasText: '表连接' }).locator('.qer-link').click();
    const join = await openCard(page, '(未设置表) · inner');
    await join.locator('.fld-select').selectOption('customers');
    const joinDrawer = await openCard(page, 'customers · inner');
    await joinDrawer.locator('.fld-toggle:text-is("LEFT")').click();
    await (await openCard(page, 'customers · left')).locator('.fld-toggle:text-is("INNER")').click();
    const open = await openCard(page, 'customers · inner');
    assert.equal(await open.locator('.fld-toggle.fld-on').innerText(), 'INNER');
    assert.equal(await open.locator('.qer-empty').innerText(), '暂无子条件');
    // The ON compares the joined table's column with the order's; without
    // it the join would pair every order with every customer.
    await open.locator('.qer-dd-btn:has-text("操作 ▾")').click();
    await shot(page, 'querier-join-on-menu');
    // The menu opens over the window, never cut by the drawer around it.
    for (const entry of ['添加 字段比较条件 (F2F)', '添加 条件组', '清空全部']) {
      assert.ok(await reachable(page.locator(`.qer-dd-item:text-is("${entry}")`)), entry);
    }
    await page.locator('.qer-dd-item:text-is("添加 字段比较条件 (F2F)")').click();
    const onRow = open.locator('.ctc-item').first();
    await onRow.locator('.ctc-cell[data-key="conn"]:has-text("ON")').waitFor();
    await compareColumns(page, onRow, ['customers', 'id'], ['orders', 'customer_id']);
    await card(page, 'customers · inner').locator('.ccl-badge:text-is("1 条件")').waitFor();
    await shot(page, 'querier-join-drawer');
    await panel(page).locator('.qer-section', { hasText: '排序' }).locator('.qer-link').click();
    await panel(page).locator('.fld-order-field:text-is("(未选)")').click();
    await page.locator('.qer-overlay .qer-list-row', { hasText: 'orders' }).first().click();
    await chooseColumn(page, 'code');
    await panel(page).locator('.fld-order-field:text-is("orders.code")').waitFor();
    const limit = panel(page).locator('.fld-limit input');
    await limit.fill('0');
    await panel(page).locator('.fld-limit .qer-btn:text-is("确定")').click();
    assert.equal(await takeHint(page), '请输入大于 0 的整数');
    await limit.fill('5');
    await panel(page).locator('.fld-limit .qer-btn:text-is("确定")').click();
    await panel(page).locator('.fld-limit .qer-btn:text-is("清除")').waitFor();
    await shot(page, 'querier-advanced');
    // A refused edit: the message is shown as text and the page shows what the server holds.
    const refusal = `LIMIT "9" ${XSS}`;
    await page.route('**/zedu.querier/api/querier/setlimit', (r) => r.fulfill({
      status: 400, contentType: 'text/plain; charset=utf-8', body: JSON.stringify({ error: refusal }) + '\n',
    }));
    await limit.fill('9');
    await panel(page).locator('.fld-limit .qer-btn:text-is("确定")').click();
    assert.equal(await takeHint(page), refusal);
    // The refusal comes before the page has read the server again.
    await settled(() => panel(page).locator('.fld-limit input').inputValue(), '5');
    await page.unroute('**/zedu.querier/api/querier/setlimit');
    await panel(page).locator('.fld-limit .qer-btn:text-is("清除")').click();
    await panel(page).locator('.fld-limit .qer-btn:text-is("清除")').waitFor({ state: 'detached' });

    await tab(page, '条件');
    await panel(page).locator('.qer-btn:text-is("创建 WHERE")').click();
    await menu(page, '操作 ▾', '添加 动态值条件 (F2DV)');
    row = await conditionRow(page, 0);
    assert.equal(await row.locator('.ctc-cell[data-key="conn"]').innerText(), 'WHERE');
    await row.locator('.ctc-cell[data-key="field"]').click();
    await page.locator('.qer-overlay .qer-list-title:text-is("选择条件字段所属表")').waitFor();
    await page.locator('.qer-overlay .qer-list-row', { hasText: 'orders' }).first().click();
    await chooseColumn(page, 'customer_id');
    await row.locator('.ctc-cell[data-key="field"]:has-text("orders.customer_id")').waitFor();
    await row.locator('.ctc-cell[data-key="op"]').click();
    await page.click('.whe-btn:text-is("确定")');
    await row.locator('.ctc-cell[data-key="value"]').click();
    await createField(page, 'cid', 'id');
    await row.locator('.ctc-cell[data-key="value"]:has-text("cid")').waitFor();
    await menu(page, '操作 ▾', '添加 字段比较条件 (F2F)');
    row = await conditionRow(page, 1);
    await compareColumns(page, row, ['orders', 'customer_id'], ['customers', 'id']);
    // The first row's connector stays WHERE; the others toggle.
    await (await conditionRow(page, 0)).locator('.ctc-cell[data-key="conn"]').click();
    await (await conditionRow(page, 1)).locator('.ctc-cell[data-key="conn"]').click();
    await (await conditionRow(page, 1)).locator('.ctc-cell[data-key="conn"]:has-text("OR")').waitFor();
    await (await conditionRow(page, 1)).locator('.ctc-cell[data-key="conn"]').click();
    await (await conditionRow(page, 1)).locator('.ctc-cell[data-key="conn"]:has-text("AND")').waitFor();
    assert.equal(await (await conditionRow(page, 0)).locator('.ctc-cell[data-key="conn"]').innerText(), 'WHERE');
    await shot(page, 'querier-conditions');
    await panel(page).locator('.qer-dd-btn:has-text("操作 ▾")').click();
    await shot(page, 'querier-condition-menu');
    await panel(page).locator('.qer-dd-btn:has-text("操作 ▾")').click();

    // The step run reads the rows. The tables reach data.db with the first
    // run; the rows go in after it.
    await page.click('.sidebar-ctrl-close');
    assert.deepEqual((await stepRun(page, { cid: 'c1' })).board.orders, []);
    await page.click('.modal-ctrl-close');
    sql(server, `INSERT INTO customers (id, name) VALUES ('c1', '${XSS.replace(/'/g, "''")}'), ('c2', 'Bea');
      INSERT INTO orders (id, customer_id, code) VALUES ('o1', 'c1', 'B'), ('o2', 'c1', 'A'), ('o3', 'c2', 'C');
      INSERT INTO order_line (id, order_id, item, qty) VALUES ('l1', 'o1', 'pen', 2), ('l2', 'o1', 'ink', 5), ('l3', 'o3', 'pad', 1);`);
    const { board } = await stepRun(page, { cid: 'c1' });
    assert.deepEqual(board.orders, [
      { orderId: 'o2', code: 'A', cname: XSS },
      { orderId: 'o1', code: 'B', cname: XSS, lines: [{ item: 'ink', qty: 5 }, { item: 'pen', qty: 2 }] },
    ]);
    await shot(page, 'querier-step-run');
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    // The refusal above is the browser's one expected console error.
    assert.deepEqual(p.problems.filter((m) => !m.includes('/zedu.querier/api/querier/setlimit')), []);
  } finally {
    await shot(page, 'querier-last');
    await p.close();
  }
});

test('a group\'s connectors show what runs; a table named in Chinese; a failed read and a reset', async () => {
  const ids = await handlerWithNode(server, 'zedu.querier', 'shopz');
  const post = async (route, body) => {
    const resp = await fetch(server.base + route, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
    });
    const text = await resp.text();
    assert.ok(resp.ok, `${route}: ${text}`);
    return text ? JSON.parse(text) : null;
  };
  const design = (route, more = {}) => post(`/frame/_plugins/zedu.querier/api${route}`, { handlerID: ids.handlerId, nodeId: ids.nodeId, ...more });
  // The table manager's names are the querier's names.
  await post('/frame/_plugins/dudoda/api/table/create', { table_name: '订单明细表' });
  await post('/frame/_plugins/dudoda/api/table/addfield', { table_name: '订单明细表', field_name: '数量', field_type: 3 });
  await design('/querier/SetDefinerPath', { path: 'data', outputFieldName: 'rows' });
  await design('/querier/SetPrimaryTable', { table: '订单明细表' });
  await design('/querier/UseWhere');
  await design('/condition/AddCondition', { type: 'f2v' });
  const { groupKey } = await design('/condition/LazyAddGroup');
  await design('/condition/AddCondition', { type: 'f2v', groupKey });
  await design('/condition/AddCondition', { type: 'f2v', groupKey });
  const groupLogic = async () => (await design('/querier/LoadWhere')).items[1].logic_op;

  const p = await openPage(chrome.context);
  const { page } = p;
  const conns = () => panel(page).locator('.qer-panel .ctc-item .ctc-cell[data-key="conn"]').allInnerTexts();
  try {
    await openNodePage(page, server, ids, '.qer-root');
    await setRow(page, '主表').locator('.qer-set-value:text-is("订单明细表")').waitFor();
    await tab(page, '条件');
    const groupRow = await conditionRow(page, 1);
    await groupRow.locator('text="空条件组"').or(groupRow.locator('text="2 个条件"')).first().waitFor();
    // The group's badge sits by its connector.
    assert.deepEqual(await groupRow.locator('.ctc-cell').evaluateAll((cs) => cs.map((c) => c.dataset.key)), ['conn', 'kind', 'field']);
    await settled(conns, ['WHERE', 'AND']);

    // Inside, every link is the group's own connector; a click flips exactly that.
    await groupRow.locator('.ctc-cell[data-key="field"] .fld-cell').click();
    await panel(page).locator('.fld-cond-title:text-is("子条件列表")').waitFor();
    await (await conditionRow(page, 1)).waitFor();
    await settled(conns, ['WHERE', 'AND']);
    await (await conditionRow(page, 1)).locator('.ctc-cell[data-key="conn"] .fld-clickable').click();
    await (await conditionRow(page, 1)).locator('.ctc-cell[data-key="conn"] .fld-conn:text-is("OR")').waitFor();
    assert.equal(await groupLogic(), 'or');
    await shot(page, 'querier-group-inside');
    // The group's own link above shows the same connector, which the
    // statement uses before the group too.
    await panel(page).locator('.qer-btn:text-is("↥ 上一级")').click();
    await (await conditionRow(page, 1)).locator('.ctc-cell[data-key="conn"] .fld-conn:text-is("OR")').waitFor();
    await settled(conns, ['WHERE', 'OR']);
    await shot(page, 'querier-group-top');

    // A read that fails leaves the page as the server last showed it.
    await groupRow.locator('.ctc-cell[data-key="field"] .fld-cell').click();
    await panel(page).locator('.fld-cond-title:text-is("子条件列表")').waitFor();
    await page.route('**/zedu.querier/api/querier/info', (route) => route.abort(), { times: 1 });
    await (await conditionRow(page, 1)).locator('.ctc-cell[data-key="conn"] .fld-clickable').click();
    assert.equal(await takeHint(page), '请求失败：无法连接服务器');
    assert.equal(await setRow(page, '主表').locator('.qer-set-value').innerText(), '订单明细表');
    await panel(page).locator('.fld-cond-title:text-is("子条件列表")').waitFor();
    assert.equal(await groupLogic(), 'and');

    // 重设执行器 asks first; after it the page is at the top of an empty querier.
    await panel(page).locator('.qer-btn:text-is("重设执行器")').click();
    await shot(page, 'querier-reset-confirm');
    await page.click('.confirm-mask .confirm-cancel');
    assert.equal((await design('/querier/LoadWhere')).items.length, 2);
    await panel(page).locator('.qer-btn:text-is("重设执行器")').click();
    await page.click('.confirm-mask .confirm-ok');
    await setRow(page, '主表').locator('.qer-set-value:text-is("未设置")').waitFor();
    await panel(page).locator('.qer-btn:text-is("创建 WHERE")').or(panel(page).locator('.qer-empty')).first().waitFor();
    assert.equal(await panel(page).locator('.fld-cond-title:text-is("子条件列表")').count(), 0);
    assert.deepEqual(p.problems.filter((m) => !m.includes('/zedu.querier/api/querier/info')), []);
  } finally {
    await shot(page, 'querier-group-last');
    await p.close();
  }
});
