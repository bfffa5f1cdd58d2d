// The compute node's page in the flowchart editor: tasks built with the
// operand forms and the console's field picker, saved, validated, published
// and run through the endpoint.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { nodeButton, nodeOf, openPage, shot, takeHint, withServerAndBrowser } from './harness.mjs';

const XSS = '<img src=x onerror=alert(1)>';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

const FLOAT = 5;
const STRING = 2;

// An application with one endpoint Start -> compute node -> End and, unless
// `withFields` is false, the input fields of the data contract.
async function setUp(nameEN, { withFields = true } = {}) {
  await server.api('/application/create', { nameCN: nameEN, nameEN, description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === nameEN);
  await server.api('/handler/create', { applicationID: app.id, nameCN: '结算', handlerEN: 'settle', description: '', isInternal: false });
  const handlerID = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  let chart = await server.api('/chart/chartjson', { handlerID });
  const start = chart.nodes.find((n) => n.nodeKind === 'Start');
  const end = chart.nodes.find((n) => n.nodeKind === 'End');
  const { nodeId } = await server.api('/node/add', { handlerID, sourceNodeId: start.id, nodeKind: 'Process' });
  chart = await server.api('/chart/chartjson', { handlerID });
  if (chart.nodes.find((n) => n.id === nodeId).nextNode?.targetNodeId !== end.id) {
    await server.api('/node/connect', { handlerID, sourceNodeId: nodeId, targetNodeId: end.id });
  }
  await server.api('/node/create-executor', { handlerID, nodeId, pluginName: 'computeexecutor' });
  if (!withFields) return { app, handlerID, nodeId };
  const field = (parentPath, fieldName, fieldType) => server.api('/dc/add-field', { handlerID, parentPath, fieldName, fieldType });
  const folder = (parentPath, name) => server.api('/dc/add-subdefinor', {
    handlerID, parentPath, name, definorType: 'array', executorID: start.id, dcfieldholderKey: 'input', inputType: 1,
  });
  for (const f of ['a', 'b', 'c']) await field('data', f, FLOAT);
  await field('data', 'first', STRING);
  await field('data', 'last', STRING);
  await folder('data', 'lines');
  await field('data.lines', 'price', FLOAT);
  await field('data.lines', 'qty', FLOAT);
  await folder('data', 'orders');
  await folder('data.orders', 'lines');
  await field('data.orders.lines', 'amount', FLOAT);
  return { app, handlerID, nodeId };
}

const processNode = (page) => nodeOf(page, 'Process');

async function openPanel(page, base, app, handlerID) {
  await page.goto(`${base}/frame/?applicationId=${app.id}&handlerId=${handlerID}`);
  await processNode(page).waitFor();
  await nodeButton(page, processNode(page), 'edit');
  await page.waitForSelector('.sidebar-ctrl-panel .ce-root .ccl-card');
}

const tags = (page) => page.locator('.ccl-open .tct-tag').allInnerTexts()
  .then((list) => list.map((t) => t.replace(/✕$/, '').trim()));

// Opens the "+" of the shown layer and picks a kind.
async function addKind(page, label) {
  await page.click('.ccl-open .tct-add');
  await page.click(`.tct-drawer .ce-menu-item:has-text("${label}")`);
}

// Picks a field with the picker: folders first, then the leaf.
async function pickLeaf(page, ...paths) {
  for (const p of paths) await page.click(`.ce-cover .fpk-row[data-path="${p}"]`);
  await page.waitForSelector('.ce-cover', { state: 'detached' });
}

async function pickFolder(page, ...paths) {
  for (const p of paths) {
    await page.click(`.ce-cover .fpk-row[data-path="${p}"]`);
    await page.waitForSelector(`.ce-cover .fpk-crumb:has-text("${p.split('.').pop()}")`);
  }
  await page.click('.ce-cover .fpk-btn:has-text("选择当前路径")');
  await page.waitForSelector('.ce-cover', { state: 'detached' });
}

// Describes a new field in the folder the picker shows after `folders`.
async function createField(page, folders, name, type) {
  for (const p of folders) {
    await page.click(`.ce-cover .fpk-row[data-path="${p}"]`);
    await page.waitForSelector(`.ce-cover .fpk-crumb:has-text("${p.split('.').pop()}")`);
  }
  await page.click('.ce-cover .fpk-btn:has-text("+ 新建字段")');
  await page.locator('.ce-cover .fpk-form input').nth(1).fill(name);
  await page.locator('.ce-cover .fpk-form select').selectOption(type);
  await page.click('.ce-cover .fpk-btn:has-text("确认新建")');
  await page.waitForSelector('.ce-cover', { state: 'detached' });
}

async function confirmForm(page) {
  await page.click('.tct-drawer .ce-btn-primary');
  await page.waitForSelector('.tct-drawer', { state: 'detached' });
}

async function addField(page, kindLabel, path, folders = [], opLabel = '') {
  await addKind(page, kindLabel);
  if (opLabel) await page.click(`.tct-drawer .sgc-btn:has-text("${opLabel}")`);
  await page.click('.tct-drawer .ce-btn:has-text("选择字段")');
  await pickLeaf(page, ...folders, path);
  await page.waitForSelector(`.tct-drawer .ce-path:has-text("${path}")`);
  await confirmForm(page);
}

async function taskSpec(nodeId, handlerID, taskId) {
  const resp = await fetch(`${server.base}/frame/_plugins/computeexecutor/api/TaskSpec`, {
    method: 'POST', body: JSON.stringify({ handlerID, nodeId, taskId }),
  });
  return (await resp.json()).task;
}

async function tasksOf(nodeId, handlerID) {
  const resp = await fetch(`${server.base}/frame/_plugins/computeexecutor/api/Tasks`, {
    method: 'POST', body: JSON.stringify({ handlerID, nodeId }),
  });
  return (await resp.json()).tasks;
}

test('tasks built on the page run through the published endpoint', async () => {
  const { app, handlerID, nodeId } = await setUp('calc');
  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  // The refusal provoked below is the one expected failed request.
  const refused = '/_plugins/computeexecutor/api/SetOperandConst';
  try {
    await openPanel(page, server.base, app, handlerID);
    assert.deepEqual(await page.locator('.ce-add-buttons .ce-btn').allInnerTexts(), ['＋数值任务', '＋字符串任务', '＋数组任务']);
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根算式")');

    // total = a * b + c
    await addField(page, '字段', 'data.a');
    await addField(page, '字段', 'data.b', [], '×');
    await addField(page, '字段', 'data.c');
    assert.deepEqual(await tags(page), ['a', '×b', '＋c']);

    // A sub-formula: the page moves into it; its constant is edited, then
    // the whole sub-formula is deleted from the root layer.
    await addKind(page, '子算式');
    assert.match(await page.locator('.tct-drawer .ce-form-note').innerText(), /子算式是一对括号/);
    await confirmForm(page);
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("子算式4")');
    await addKind(page, '常量');
    await page.fill('.tct-drawer .ce-input', '');
    await page.click('.tct-drawer .ce-btn-primary');
    assert.equal(await page.locator('.tct-drawer .ce-form-error').innerText(), '请输入有效的数值');
    await page.fill('.tct-drawer .ce-input', '1');
    await confirmForm(page);
    assert.deepEqual(await tags(page), ['1']);
    await page.click('.ccl-open .tct-tag');
    assert.equal(await page.locator('.tct-drawer .ce-input').inputValue(), '1');
    await page.click('.tct-drawer .sgc-btn:has-text("负 −")');
    await page.fill('.tct-drawer .ce-input', '5');
    await confirmForm(page);
    assert.deepEqual(await tags(page), ['−5']);
    await shot(page, 'compute-sub-formula');
    await page.click('.ccl-open .ce-btn:has-text("返回上级")');
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根算式")');
    assert.deepEqual(await tags(page), ['a', '×b', '＋c', '＋(1 项)']);
    await page.click('.ccl-open .tct-tag:nth-child(4) .tct-del');
    assert.equal(await page.locator('.confirm-msg').innerText(), '确定删除该子算式？其内部的配置也会一起删除。');
    await page.click('.confirm-ok');
    await page.waitForFunction(() => document.querySelectorAll('.ccl-open .tct-tag').length === 3);

    // A refused write after the addition takes the new operand away again and
    // the form shows the server's message as a sentence.
    await page.route(`**${refused}`, async (route) => {
      const body = JSON.parse(route.request().postData());
      await route.continue({ postData: JSON.stringify({ ...body, index: 99 }) });
    });
    await addKind(page, '常量');
    await page.fill('.tct-drawer .ce-input', '7');
    await page.click('.tct-drawer .ce-btn-primary');
    await page.waitForSelector('.tct-drawer .ce-form-error:not(:empty)');
    assert.equal(await page.locator('.tct-drawer .ce-form-error').innerText(), '操作数索引 99 越界');
    await shot(page, 'compute-operand-dialog');
    await page.unroute(`**${refused}`);
    await page.click('.tct-drawer .ce-btn:has-text("取消")');
    const firstId = (await tasksOf(nodeId, handlerID))[0].id;
    assert.equal((await taskSpec(nodeId, handlerID, firstId)).formula.root.operands.length, 3);
    assert.deepEqual(await tags(page), ['a', '×b', '＋c']);
    await shot(page, 'compute-task-formula');

    // Its output: a new field data.total, by the switch to the output view.
    await page.click('.ccl-open .ce-switch');
    await page.waitForSelector('.ccl-open .ce-out-row');
    await page.click('.ccl-open .ce-edit-out');
    await createField(page, [], 'total', 'float');
    await page.waitForSelector('.ccl-open .ce-out-row .ce-path:has-text("data.total")');
    assert.equal(await page.locator('.ccl-open .ce-switch').innerText(), '⇄ 算式');

    // A string task: Concat(first, " ", last) into data.name.
    await page.click('.ce-add-buttons .ce-btn:has-text("＋字符串任务")');
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根字符串")');
    await addKind(page, '字符串处理函数');
    await page.click('.tct-drawer .ce-menu-item[data-kind="Concat"]');
    await page.waitForSelector('.tct-drawer', { state: 'detached' });
    assert.deepEqual(await tags(page), ['Concat(?)']);
    await page.click('.ccl-open .tct-tag');
    await page.click('.tct-drawer .ce-add-arg');
    await page.waitForFunction(() => document.querySelectorAll('.tct-drawer .ce-arg').length === 2);
    await page.click('.tct-drawer .ce-add-arg');
    await page.waitForFunction(() => document.querySelectorAll('.tct-drawer .ce-arg').length === 3);
    await shot(page, 'compute-function-dialog');
    const argParts = [['field', 'data.first'], ['const', ' '], ['field', 'data.last']];
    for (let j = 0; j < argParts.length; j++) {
      if (j > 0) await page.click('.ccl-open .tct-tag');
      await page.locator('.tct-drawer .ce-arg').nth(j).locator('.ce-btn:has-text("编辑")').click();
      await page.waitForSelector('.ccl-open .ce-layer-title:has-text("Concat·文本")');
      const [kind, value] = argParts[j];
      if (kind === 'field') {
        await addField(page, '字符串字段', value);
      } else {
        await addKind(page, '字符串常量');
        await page.fill('.tct-drawer .ce-input', value);
        await confirmForm(page);
      }
      await page.click('.ccl-open .ce-btn:has-text("返回上级")');
      await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根字符串")');
    }
    assert.deepEqual(await tags(page), ['Concat(first, …)']);
    await page.click('.ccl-open .tct-tag');
    assert.deepEqual(await page.locator('.tct-drawer .ce-arg-sum').allInnerTexts(), ['first', '" "', 'last']);
    await page.click('.tct-drawer .ce-btn:has-text("取消")');
    await page.click('.ccl-open .ce-switch');
    await page.click('.ccl-open .ce-edit-out');
    await createField(page, [], 'name', 'string');
    await page.waitForSelector('.ccl-open .ce-out-row .ce-path:has-text("data.name")');

    // A per-row task: amount = price * qty for every line.
    await page.click('.ce-add-buttons .ce-btn:has-text("＋数组任务")');
    await page.waitForSelector('.ccl-open .ce-empty');
    await page.click('.ccl-open .ce-pick-array');
    await pickFolder(page, 'data.lines');
    await page.waitForSelector('.ccl-open .ce-array-path:has-text("data.lines")');
    await page.click('.ccl-open .ce-add-step:has-text("＋数值")');
    await page.waitForSelector('.ccl-open .ce-step-head');
    await addField(page, '字段', 'data.lines.price', ['data.lines']);
    await addField(page, '字段', 'data.lines.qty', ['data.lines'], '×');
    // Aggregate operands are not offered inside a step.
    await page.click('.ccl-open .tct-add');
    assert.ok(!(await page.locator('.tct-drawer .ce-menu-item').allInnerTexts()).includes('聚合'));
    await page.click('.ccl-open .tct-add');
    await page.click('.ccl-open .ce-edit-out');
    await createField(page, ['data.lines'], 'amount', 'float');
    await page.waitForSelector('.ccl-open .ce-out-row .ce-path:has-text("data.lines.amount")');
    await page.click('.ccl-open .ce-back-array');
    await page.waitForSelector('.ccl-open .ce-step');
    assert.match(await page.locator('.ccl-open .ce-step').innerText(), /price×qty[\s\S]*data\.lines\.amount[\s\S]*无汇聚/);

    // A grouped aggregation: sum and count of each order's lines, written
    // into the order.
    await page.click('.ce-add-buttons .ce-btn:has-text("＋数组任务")');
    await page.waitForSelector('.ccl-open .ce-empty');
    await page.click('.ccl-open .ce-pick-array');
    await pickFolder(page, 'data.orders', 'data.orders.lines');
    await page.waitForSelector('.ccl-open .ce-array-path:has-text("data.orders.lines")');
    await page.click('.ccl-open .ce-add-step:has-text("＋数值")');
    await page.waitForSelector('.ccl-open .ce-step-head');
    // With an empty formula only Count is offered.
    await page.click('.ccl-open .ce-add-agg');
    assert.deepEqual(await page.locator('.ccl-open .ce-agg-menu .ce-menu-label').allInnerTexts(), ['Count → 整数', '取消']);
    await page.click('.ccl-open .ce-agg-menu .ce-menu-item:has-text("取消")');
    await addField(page, '字段', 'data.orders.lines.amount', ['data.orders', 'data.orders.lines']);
    for (const [fn, field, type] of [['Sum', 'total', 'float'], ['Count', 'count', 'int']]) {
      await page.click('.ccl-open .ce-add-agg');
      await page.click(`.ccl-open .ce-agg-menu .ce-menu-item[data-kind="${fn}"]`);
      await page.locator('.ccl-open .ce-agg').last().waitFor();
      await page.waitForFunction((n) => [...document.querySelectorAll('.ccl-open .ce-agg-fn')].map((s) => s.value).includes(n), fn);
      await page.locator('.ccl-open .ce-agg').last().locator('.ce-agg-out').click();
      await createField(page, ['data.orders'], field, type);
      await page.waitForSelector(`.ccl-open .ce-agg .ce-path:has-text("data.orders.${field}")`);
    }
    await shot(page, 'compute-array-step');
    await page.click('.ccl-open .ce-back-array');
    await page.waitForSelector('.ccl-open .ce-step:has-text("汇聚 2")');
    await shot(page, 'compute-task-list');

    // Validate, save, publish, start; the endpoint answers.
    await page.click('.ce-btn-validate');
    assert.equal(await takeHint(page), '校验通过');
    await page.click('.sidebar-ctrl-close');
    await page.click('[data-btn="save"]');
    assert.equal(await takeHint(page), '流程图已保存');
    await server.api('/application/publish', { applicationID: app.id, version: 1, displayVersion: '1.0.0' });
    await server.api('/application/start', { applicationID: app.id });
    const input = {
      a: 2, b: 3, c: 4, first: 'Ada', last: 'Lovelace',
      lines: [{ price: 2.5, qty: 4 }, { price: 1, qty: 3 }],
      orders: [{ lines: [{ amount: 3 }, { amount: 4.5 }] }, { lines: [{ amount: 10 }] }],
    };
    const resp = await fetch(`${server.base}/calc/settle`, { method: 'POST', body: JSON.stringify(input) });
    assert.equal(resp.status, 200);
    assert.deepEqual(await resp.json(), {
      ...input,
      total: 10,
      name: 'Ada Lovelace',
      lines: [{ price: 2.5, qty: 4, amount: 10 }, { price: 1, qty: 3, amount: 3 }],
      orders: [
        { lines: [{ amount: 3 }, { amount: 4.5 }], total: 7.5, count: 2 },
        { lines: [{ amount: 10 }], total: 10, count: 1 },
      ],
    });
    await server.api('/application/stop', { applicationID: app.id });

    // The published flow opens for viewing: the same views without any
    // editing control.
    await page.goto(`${server.base}/frame/`);
    await page.click('.hdlr-edit-row .svc-btn:has-text("查看")');
    await page.click('.ccl-drawer-inner .svc-btn-primary:has-text("查看流程图")');
    await processNode(page).waitFor();
    assert.ok((await page.locator('.flowchart-title').innerText()).startsWith('流程图查看'));
    await processNode(page).locator('.fc-node > :first-child').click();
    await page.waitForSelector('.sidebar-ctrl-panel .ce-root .ccl-open .tct-tag');
    assert.deepEqual(await tags(page), ['a', '×b', '＋c']);
    for (const sel of ['.ce-add-buttons .ce-btn', '.ccl-action', '.ce-switch', '.tct-add', '.tct-del']) {
      assert.equal(await page.locator(sel).count(), 0, sel);
    }
    await page.click('.ccl-card:nth-child(4) .ccl-head');
    await page.waitForSelector('.ccl-open .ce-step');
    assert.equal(await page.locator('.ccl-open .ce-step .ce-btn, .ccl-open .ce-pick-array, .ccl-open .ce-add-step').count(), 0);
    await page.click('.ccl-open .ce-step');
    await page.waitForSelector('.ccl-open .ce-aggs');
    assert.ok(await page.locator('.ccl-open .ce-agg-fn').first().isDisabled());
    assert.equal(await page.locator('.ccl-open .ce-add-agg, .ccl-open .ce-agg-out, .ccl-open .ce-edit-out').count(), 0);
    await shot(page, 'compute-read-only');
    const problems = p.problems.filter((x) => !(x.startsWith('console error: Failed to load resource') && x.endsWith(refused)));
    assert.deepEqual(problems, []);
    assert.equal(p.problems.length - problems.length, 1);
  } finally {
    await p.close();
  }
});

test('server texts stay text; refusals and validation findings read as sentences', async () => {
  const { app, handlerID, nodeId } = await setUp('texts');
  const post = (route, body) => fetch(`${server.base}/frame/_plugins/computeexecutor/api${route}`, {
    method: 'POST', body: JSON.stringify({ handlerID, nodeId, ...body }),
  }).then((r) => r.json());
  // A string task whose constant looks like markup; the first task stays
  // empty so that validation has findings.
  const { taskId } = await post('/AddTask', { kind: 'string' });
  const spec = (await post('/TaskSpec', { taskId })).task;
  await post('/AddStrOperand', { groupKey: spec.str.root.dcfieldholderKey, index: -1, kind: 'const' });
  await post('/SetStrConst', { groupKey: spec.str.root.dcfieldholderKey, index: 0, valueStr: XSS });

  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  try {
    await openPanel(page, server.base, app, handlerID);
    await page.click('.ccl-card:nth-child(2) .ccl-head');
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根字符串")');
    assert.deepEqual(await tags(page), [`"${XSS}"`]);
    await page.click('.ccl-open .tct-tag');
    assert.equal(await page.locator('.tct-drawer .ce-input').inputValue(), XSS);
    await page.click('.tct-drawer .ce-btn:has-text("取消")');

    // Deleting the last-but-one task works; deleting the only one is refused.
    await page.click('.ccl-card:nth-child(2) .ccl-action[title="删除任务"]');
    assert.equal(await page.locator('.confirm-msg').innerText(), '确定删除「字符串任务（2#）」？该任务的算式与输出目标都会一起删除。');
    await page.click('.confirm-ok');
    await page.waitForFunction(() => document.querySelectorAll('.ce-cards .ccl-card').length === 1);
    await page.click('.ccl-card .ccl-action[title="删除任务"]');
    await page.click('.confirm-ok');
    assert.equal(await takeHint(page), '至少要保留一个任务');

    // The empty task does not pass validation; each finding is one line.
    await page.click('.ce-btn-validate');
    const text = await takeHint(page);
    assert.match(text, /^校验未通过\n• \S/);
    assert.ok(!text.includes('{') && !text.includes('\\n'), text);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(p.problems.filter((x) => !x.includes('/_plugins/computeexecutor/api/RemoveTask')), []);
  } finally {
    await p.close();
  }
});

test('aggregate operands, string functions in a numeric layer and numeric arguments', async () => {
  const { app, handlerID } = await setUp('args');
  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  try {
    await openPanel(page, server.base, app, handlerID);
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根算式")');

    // score = Sum(lines: price × qty) + Length(first)
    await addKind(page, '聚合');
    await page.click('.tct-drawer .ce-btn:has-text("确定")');
    assert.equal(await page.locator('.tct-drawer .ce-form-error').innerText(), '请选择遍历数组');
    await page.click('.tct-drawer .ce-btn:has-text("选择数组")');
    await page.waitForSelector('.ce-cover .fpk-row');
    await shot(page, 'compute-field-picker');
    await pickFolder(page, 'data.lines');
    await page.locator('.tct-drawer .ce-select').selectOption('Sum');
    await shot(page, 'compute-aggregate-dialog');
    await confirmForm(page);
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("Sum·按项")');
    await addField(page, '字段', 'data.lines.price', ['data.lines']);
    await addField(page, '字段', 'data.lines.qty', ['data.lines'], '×');
    await shot(page, 'compute-per-item-layer');
    await page.click('.ccl-open .ce-btn:has-text("返回上级")');
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根算式")');
    await addKind(page, '字符串函数');
    const offered = await page.locator('.tct-drawer .ce-menu-label').allInnerTexts();
    assert.ok(offered.includes('Length → 整数') && !offered.some((t) => t.startsWith('Concat')), offered.join());
    await page.click('.tct-drawer .ce-menu-item[data-kind="Length"]');
    await page.waitForSelector('.tct-drawer', { state: 'detached' });
    await page.locator('.ccl-open .tct-tag').nth(1).click();
    assert.equal(await page.locator('.tct-drawer .ce-add-arg').count(), 0);
    await page.locator('.tct-drawer .ce-arg .ce-btn:has-text("编辑")').click();
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("Length·文本")');
    await addField(page, '字符串字段', 'data.first');
    await page.click('.ccl-open .ce-btn:has-text("返回上级")');
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根算式")');
    assert.deepEqual(await tags(page), ['Sum(lines)', '＋Length(first)']);
    await page.click('.ccl-open .ce-switch');
    await page.click('.ccl-open .ce-edit-out');
    await createField(page, [], 'score', 'float');
    await page.waitForSelector('.ccl-open .ce-out-row .ce-path:has-text("data.score")');

    // short = Substring(first, 0, 2), the numbers through the argument form.
    await page.click('.ce-add-buttons .ce-btn:has-text("＋字符串任务")');
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根字符串")');
    await addKind(page, '字符串处理函数');
    await page.click('.tct-drawer .ce-menu-item[data-kind="Substring"]');
    await page.waitForSelector('.tct-drawer', { state: 'detached' });
    for (const [j, value] of [[1, '0'], [2, '2']]) {
      await page.click('.ccl-open .tct-tag');
      await page.locator('.tct-drawer .ce-arg').nth(j).locator('.ce-btn:has-text("编辑")').click();
      await page.waitForSelector('.tct-drawer .ce-numarg');
      await page.fill('.tct-drawer .ce-numarg .ce-input', '');
      await page.click('.tct-drawer .ce-btn:has-text("保存")');
      assert.equal(await page.locator('.tct-drawer .ce-form-error').innerText(), '请输入有效的数值');
      await page.fill('.tct-drawer .ce-numarg .ce-input', value);
      if (j === 2) await shot(page, 'compute-number-argument');
      await confirmForm(page);
    }
    await page.click('.ccl-open .tct-tag');
    assert.deepEqual(await page.locator('.tct-drawer .ce-arg-sum').allInnerTexts(), ['（未配置）', '0', '2']);
    assert.deepEqual(await page.locator('.tct-drawer .ce-type-tag').allInnerTexts(), ['字符串', '数值', '数值']);
    await page.locator('.tct-drawer .ce-arg').nth(0).locator('.ce-btn:has-text("编辑")').click();
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("Substring·文本")');
    await addField(page, '字符串字段', 'data.first');
    await page.click('.ccl-open .ce-btn:has-text("返回上级")');
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根字符串")');
    await page.click('.ccl-open .ce-switch');
    await page.click('.ccl-open .ce-edit-out');
    await createField(page, [], 'short', 'string');
    await page.waitForSelector('.ccl-open .ce-out-row .ce-path:has-text("data.short")');

    await page.click('.ce-btn-validate');
    assert.equal(await takeHint(page), '校验通过');
    await page.click('.sidebar-ctrl-close');
    await page.click('[data-btn="save"]');
    assert.equal(await takeHint(page), '流程图已保存');
    await server.api('/application/publish', { applicationID: app.id, version: 1, displayVersion: '1.0.0' });
    await server.api('/application/start', { applicationID: app.id });
    const input = { first: 'Ada', lines: [{ price: 2, qty: 3 }, { price: 1, qty: 4 }] };
    const resp = await fetch(`${server.base}/args/settle`, { method: 'POST', body: JSON.stringify(input) });
    assert.equal(resp.status, 200);
    const out = await resp.json();
    assert.deepEqual({ score: out.score, short: out.short }, { score: 13, short: 'Ad' });
    await server.api('/application/stop', { applicationID: app.id });
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});

test('a crowded layer keeps every operand reachable; input fields are made in the picker; cards tell tasks apart', async () => {
  // An endpoint whose data contract starts empty.
  const { app, handlerID, nodeId } = await setUp('blank', { withFields: false });
  const api = async (route, body) => {
    const resp = await fetch(`${server.base}/frame/_plugins/computeexecutor/api${route}`, {
      method: 'POST', body: JSON.stringify({ handlerID, nodeId, ...body }),
    });
    return resp.json();
  };

  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  try {
    await openPanel(page, server.base, app, handlerID);
    await page.waitForSelector('.ccl-open .ce-layer-title:has-text("根算式")');
    // total = qty * 2, with qty made in the operand's picker: only numeric types are offered.
    await addKind(page, '字段');
    await page.click('.tct-drawer .ce-btn:has-text("选择字段")');
    assert.equal(await page.locator('.ce-cover .fpk-empty').innerText(), '当前路径下暂无类型匹配的字段，可通过下方按钮新建字段');
    await page.click('.ce-cover .fpk-btn:has-text("+ 新建字段")');
    assert.deepEqual(await page.locator('.ce-cover .fpk-form select option').allInnerTexts(), ['整数', '长整', '浮点']);
    await shot(page, 'compute-create-input');
    await page.locator('.ce-cover .fpk-form input').nth(1).fill('qty');
    await page.locator('.ce-cover .fpk-form select').selectOption('int');
    await page.click('.ce-cover .fpk-btn:has-text("确认新建")');
    await page.waitForSelector('.ce-cover', { state: 'detached' });
    await page.waitForSelector('.tct-drawer .ce-path:has-text("data.qty")');
    await confirmForm(page);
    await addKind(page, '常量');
    await page.click('.tct-drawer .sgc-btn:has-text("×")');
    await page.fill('.tct-drawer .ce-input', '2');
    await confirmForm(page);
    assert.deepEqual(await tags(page), ['qty', '×2']);
    await page.click('.ccl-open .ce-switch');
    await page.click('.ccl-open .ce-edit-out');
    await createField(page, [], 'total', 'int');
    await page.waitForSelector('.ccl-open .ce-out-row .ce-path:has-text("data.total")');

    // A per-item step reading a field made inside a new array.
    await page.click('.ce-add-buttons .ce-btn:has-text("＋数组任务")');
    await page.waitForSelector('.ccl-open .ce-empty');
    await page.click('.ccl-open .ce-pick-array');
    await page.click('.ce-cover .fpk-btn:has-text("+ 新建路径")');
    await page.locator('.ce-cover .fpk-form input').nth(1).fill('items');
    await page.locator('.ce-cover .fpk-form select').selectOption('array');
    await page.click('.ce-cover .fpk-btn:has-text("确认新建")');
    await page.waitForSelector('.ce-cover .fpk-crumb:has-text("items")');
    await page.click('.ce-cover .fpk-btn:has-text("选择当前路径")');
    await page.waitForSelector('.ccl-open .ce-array-path:has-text("data.items")');
    await page.click('.ccl-open .ce-add-step:has-text("＋数值")');
    await page.waitForSelector('.ccl-open .ce-step-head');
    await addKind(page, '字段');
    await page.click('.tct-drawer .ce-btn:has-text("选择字段")');
    await createField(page, ['data.items'], 'price', 'float');
    await page.waitForSelector('.tct-drawer .ce-path:has-text("data.items.price")');
    await confirmForm(page);
    assert.deepEqual(await tags(page), ['price']);
    const tree = (await server.api('/dc/tree', { handlerID })).tree;
    const items = tree.find((n) => n.key === 'items');
    assert.deepEqual(items.children.map((n) => [n.key, n.type]), [['price', FLOAT]]);
    assert.deepEqual(tree.filter((n) => n.isLeaf).map((n) => [n.key, n.type]).sort(), [['qty', 3], ['total', 3]]);

    // Fourteen operands behind a long first one: the tags keep their order,
    // the rest fold into "..." inside the box, and each can be opened and deleted.
    const tasks = (await api('/Tasks', {})).tasks;
    await api('/RenameTask', { taskId: tasks[0].id, name: '合计' });
    const crowded = (await api('/AddTask', { kind: 'compute' })).taskId;
    const root = (await api('/TaskSpec', { taskId: crowded })).task.formula.root.dcfieldholderKey;
    await api('/AddOperand', { groupKey: root, index: -1, kind: 'field', op: '+' });
    await api('/AddInputField', { groupKey: root, containerPath: 'data', field: 'a_rather_long_field_name_that_fills_the_whole_row_of_tags', fieldType: 'float' });
    await api('/SetOperandField', { groupKey: root, index: 0, fieldPath: 'data.a_rather_long_field_name_that_fills_the_whole_row_of_tags' });
    for (let i = 1; i <= 13; i++) {
      await api('/AddOperand', { groupKey: root, index: -1, kind: 'const', op: '+' });
      await api('/SetOperandConst', { groupKey: root, index: i, value: 1000 + i });
    }
    await page.click('.sidebar-ctrl-close');
    await openPanel(page, server.base, app, handlerID);
    const cards = page.locator('.ce-cards .ccl-card');
    await cards.nth(2).waitFor();
    assert.deepEqual(await page.locator('.ce-cards .ccl-card .ce-card-name').allInnerTexts(), ['合计', '数组任务 2', '任务 3']);
    assert.deepEqual(await page.locator('.ce-cards .ccl-card .ce-card-path').allInnerTexts(), ['→ data.total', 'data.items', '未设置输出']);
    await cards.nth(2).locator('.ce-kind-tag').click();
    await page.waitForSelector('.ccl-open .tct-tag');
    await page.waitForFunction(() => {
      const more = document.querySelector('.ccl-open .tct-more');
      return more && !more.classList.contains('tct-hidden');
    });
    const shown = await page.$$eval('.ccl-open .tct-tag:not(.tct-hidden)', (ts) => ts.map((t) => Number(t.dataset.index)));
    assert.ok(shown.length >= 1);
    assert.deepEqual(shown, shown.map((_, i) => i));
    const [area, more, first] = await Promise.all(['.ccl-open .tct-area', '.ccl-open .tct-more', '.ccl-open .tct-tag'].map((s) => page.locator(s).first().boundingBox()));
    assert.ok(more.y + more.height <= area.y + area.height + 1 && more.x + more.width <= area.x + area.width + 1, 'the "..." button lies inside the tag box');
    assert.ok(first.width <= area.width + 1, 'the long tag is cut to the row');
    assert.equal(await page.locator('.ccl-open .tct-tag').first().getAttribute('title'), 'data.a_rather_long_field_name_that_fills_the_whole_row_of_tags');
    await shot(page, 'compute-crowded-layer');
    await page.click('.ccl-open .tct-more');
    const menu = await page.locator('.tct-menu .tct-menu-item').allInnerTexts();
    assert.equal(shown.length + menu.length, 14);
    assert.equal(menu.at(-1).replace(/✕$/, '').trim(), '＋1013');
    await page.locator('.tct-menu .tct-menu-item').last().locator('span').first().click();
    assert.equal(await page.locator('.tct-drawer .ce-input').inputValue(), '1013');
    await page.click('.tct-drawer .ce-btn:has-text("取消")');
    await page.click('.ccl-open .tct-more');
    await page.locator('.tct-menu .tct-menu-item').last().locator('.tct-del').click();
    await page.waitForFunction(() => document.querySelectorAll('.ccl-open .tct-tag').length === 13);
    const left = (await api('/TaskSpec', { taskId: crowded })).task.formula.root.operands;
    assert.deepEqual(left.slice(-1).map((o) => o.const), [1012]);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});
