// The condition node's page, used as a person uses it: branches added and
// deleted, conditions built segment by segment with fields picked through
// the console's field picker, then the published endpoint takes each branch.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { nodeButton, nodeOf, openPage, shot, takeHint, withServerAndBrowser } from './harness.mjs';

const XSS = '<img src=x onerror=alert(1)>';
const COND_API = '/frame/_plugins/conditionexecutor/api';
const COMPUTE_API = '/frame/_plugins/computeexecutor/api';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

const card = (page, label) => page.locator('.sidebar-ctrl-panel .ccl-card').filter({
  has: page.locator('.ccl-label', { hasText: new RegExp(`^${label}$`) }),
});

async function openConditionPanel(page, appId, hid) {
  await page.goto(`${server.base}/frame/?applicationId=${appId}&handlerId=${hid}`);
  const node = nodeOf(page, 'Condition');
  await node.waitFor();
  await nodeButton(page, node, 'edit');
  await page.waitForSelector('.sidebar-ctrl-panel .cep-toolbar');
  await page.waitForSelector('.sidebar-ctrl-panel .ccl-card');
}

// Adds an f2v segment to the open drawer and returns its row.
async function addSegment(page, drawer) {
  const before = await drawer.locator('.cep-row').count();
  await drawer.locator('.cep-add').click();
  await page.click('.cep-menu-item:has-text("F2V 条件对比")');
  await page.waitForFunction((n) => document.querySelectorAll('.ccl-open .cep-row').length === n + 1, before);
  return drawer.locator('.cep-row').nth(before);
}

async function createField(page, row, name, typeLabel) {
  await row.locator('.cep-field').click();
  await page.click('.fpk-btn:has-text("+ 新建字段")');
  await page.locator('.fpk-form input').nth(1).fill(name);
  await page.locator('.fpk-form select').selectOption({ label: typeLabel });
  await page.click('.fpk-btn:has-text("确认新建")');
  await row.locator('.cep-field', { hasText: `data.${name}` }).waitFor();
}

async function setValue(page, row, text) {
  await row.locator('.cep-value').click();
  await page.fill('.cep-overlay .cep-input', text);
  await page.click('.cep-overlay .cep-btn:has-text("确定")');
  await row.locator('.cep-value', { hasText: text }).waitFor();
}

async function setOp(page, row, op) {
  await row.locator('.cep-op').click();
  await page.click(`.cep-overlay .cep-op[data-op="${op}"]`);
  await page.click('.cep-overlay .cep-btn:has-text("确定")');
  await row.locator('.cep-op', { hasText: op }).waitFor();
}

// A compute node on the branch that writes `tier` into data.
async function tierNode(hid, condId, branch, tier) {
  const { nodeId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: condId, nodeKind: 'Process', conditionId: branch });
  await server.api('/node/connect', { handlerID: hid, sourceNodeId: nodeId, targetNodeId: '__end__' });
  await server.api('/node/create-executor', { handlerID: hid, nodeId, pluginName: 'computeexecutor' });
  const base = { handlerID: hid, nodeId };
  const { tasks } = await server.plugin(COMPUTE_API, '/Tasks', base);
  const taskId = tasks[0].id;
  await server.plugin(COMPUTE_API, '/SetOutput', { ...base, taskId, containerPath: 'data', field: 'tier', fieldType: 'int' });
  const { task } = await server.plugin(COMPUTE_API, '/TaskSpec', { ...base, taskId });
  const groupKey = task.formula.key;
  await server.plugin(COMPUTE_API, '/AddOperand', { ...base, groupKey, index: -1, kind: 'const', op: '+' });
  await server.plugin(COMPUTE_API, '/SetOperandConst', { ...base, groupKey, index: 0, value: tier });
}

// An application with one endpoint whose start leads to a condition node
// with the condition executor.
async function conditionFlow(nameCN, nameEN, handlerCN, handlerEN) {
  await server.api('/application/create', { nameCN, nameEN, description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === nameEN);
  await server.api('/handler/create', { applicationID: app.id, nameCN: handlerCN, handlerEN, description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  const { nodeId: condId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Condition' });
  await server.api('/node/create-executor', { handlerID: hid, nodeId: condId, pluginName: 'conditionexecutor' });
  return { app, hid, condId };
}

test('two branches built on the page decide which way the published endpoint goes', async () => {
  const { app, hid, condId } = await conditionFlow('分级', 'grading', '定级', 'grade');
  // A branch whose label is markup, made over the API.
  await server.plugin(COND_API, '/AddCondition', { handlerID: hid, nodeId: condId, label: XSS, root: { type: 'group', logic: 'and', children: [] } });

  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  try {
    await openConditionPanel(page, app.id, hid);
    assert.equal(await page.locator('.cep-toolbar-title').innerText(), '节点条件');
    assert.deepEqual(await page.locator('.sidebar-ctrl-panel .ccl-label').allInnerTexts(), ['默认分支', XSS]);
    // An empty group compares nothing: the branch still wants its condition.
    assert.deepEqual(await page.locator('.sidebar-ctrl-panel .ccl-badge').allInnerTexts(), ['默认', '未设置条件']);

    // The default branch has nothing to configure and cannot be deleted.
    await card(page, '默认分支').locator('.ccl-head').click();
    assert.equal(await card(page, '默认分支').locator('.ccl-drawer').innerText(), '默认分支始终为真，无需配置条件');
    await card(page, '默认分支').locator('.ccl-action[title="删除"]').click();
    assert.equal(await takeHint(page), '默认分支不能删除');

    // The markup label is deleted after a confirmation that shows it as text.
    await page.locator('.sidebar-ctrl-panel .ccl-card').nth(1).locator('.ccl-action[title="删除"]').click();
    assert.equal(await page.locator('.confirm-msg').innerText(), `确定删除分支「${XSS}」？`);
    await page.click('.confirm-ok');
    await page.waitForFunction(() => document.querySelectorAll('.sidebar-ctrl-panel .ccl-card').length === 1);

    // New labels never repeat a taken one, after a deletion too.
    for (let i = 0; i < 2; i++) {
      const n = await page.locator('.sidebar-ctrl-panel .ccl-card').count();
      await page.click('.cep-add-branch');
      await page.waitForFunction((k) => document.querySelectorAll('.sidebar-ctrl-panel .ccl-card').length === k + 1, n);
    }
    await card(page, '条件_1').locator('.ccl-action[title="删除"]').click();
    await page.click('.confirm-ok');
    await page.waitForFunction(() => document.querySelectorAll('.sidebar-ctrl-panel .ccl-card').length === 2);
    await page.click('.cep-add-branch');
    await card(page, '条件_3').waitFor();
    assert.deepEqual(await page.locator('.sidebar-ctrl-panel .ccl-label').allInnerTexts(), ['默认分支', '条件_2', '条件_3']);

    // 条件_2: amount > 100, with a new int field made in the picker.
    await card(page, '条件_2').locator('.ccl-head').click();
    let drawer = card(page, '条件_2').locator('.ccl-drawer');
    await drawer.locator('.cep-banner-title', { hasText: '条件列表' }).waitFor();
    assert.ok(!(await drawer.locator('.cep-up').isVisible()));
    let row = await addSegment(page, drawer);
    assert.deepEqual(await row.locator('.cep-cell').allInnerTexts(), ['--', '...', '=', '...', 'f2v']);
    await shot(page, 'condition-segment');
    await createField(page, row, 'amount', '整数');
    await row.locator('.cep-op').click();
    assert.deepEqual(await page.locator('.cep-overlay .cep-op').allInnerTexts(), ['>', '≥', '<', '≤', '=', '≠']);
    assert.equal(await page.locator('.cep-overlay .cep-op-on').innerText(), '=');
    await shot(page, 'condition-op');
    await page.click('.cep-overlay .cep-op[data-op=">"]');
    await page.click('.cep-overlay .cep-btn:has-text("确定")');
    await row.locator('.cep-op', { hasText: '>' }).waitFor();
    // An int takes the integer at the start of the text; no integer keeps the overlay open.
    await row.locator('.cep-value').click();
    assert.equal(await page.locator('.cep-overlay-title').innerText(), '输入值（int）');
    await page.fill('.cep-overlay .cep-input', '100.7');
    await page.click('.cep-overlay .cep-btn:has-text("确定")');
    await row.locator('.cep-value', { hasText: '100' }).waitFor();
    await shot(page, 'condition-branch1');

    // 条件_3: level = "gold" OR amount = 7; amount is picked from the fields made before.
    await card(page, '条件_3').locator('.ccl-head').click();
    drawer = card(page, '条件_3').locator('.ccl-drawer');
    await drawer.locator('.cep-banner-title', { hasText: /^条件列表$/ }).waitFor();
    row = await addSegment(page, drawer);
    await createField(page, row, 'level', '字符串');
    await row.locator('.cep-op').click();
    assert.deepEqual(await page.locator('.cep-overlay .cep-op').allInnerTexts(), ['=', '≠']);
    await page.click('.cep-overlay .cep-btn:has-text("取消")');
    await setValue(page, row, XSS);
    const second = await addSegment(page, drawer);
    await second.locator('.cep-field').click();
    await page.waitForSelector('.fpk-row[data-path="data.amount"]');
    await shot(page, 'condition-picker');
    await page.click('.fpk-row[data-path="data.amount"]');
    await second.locator('.cep-field', { hasText: 'data.amount' }).waitFor();
    await setValue(page, second, '7');
    await second.locator('.cep-conn').click();
    await second.locator('.cep-conn', { hasText: 'OR' }).waitFor();
    await row.locator('.cep-value').click();
    await page.fill('.cep-overlay .cep-input', 'gold');
    await page.click('.cep-overlay .cep-btn:has-text("确定")');
    await row.locator('.cep-value', { hasText: 'gold' }).waitFor();
    assert.deepEqual(await drawer.locator('.cep-row').nth(1).locator('.cep-cell').allInnerTexts(), ['OR', 'data.amount', '=', '7', 'f2v']);
    await shot(page, 'condition-branch2');

    // A nested group is entered from its row and left with 上一级; removing it asks first.
    await drawer.locator('.cep-add').click();
    await page.click('.cep-menu-item:has-text("条件组")');
    const group = drawer.locator('.cep-row').nth(2);
    await group.locator('.cep-field', { hasText: '空条件组' }).click();
    await drawer.locator('.cep-banner-title', { hasText: '子条件列表' }).waitFor();
    await addSegment(page, drawer);
    await drawer.locator('.cep-up').click();
    await drawer.locator('.cep-banner-title', { hasText: /^条件列表$/ }).waitFor();
    assert.deepEqual(await group.locator('.cep-cell').allInnerTexts(), ['AND', '1 个条件', '', '', 'g']);
    await group.locator('.cep-del').click();
    assert.equal(await page.locator('.confirm-msg').innerText(), '确定要删除该条件吗？');
    await page.click('.confirm-ok');
    await page.waitForFunction(() => document.querySelectorAll('.ccl-open .cep-row').length === 2);
    assert.equal(await page.locator('img[src="x"]').count(), 0);

    // The stored configuration is what the page showed.
    const branches = (await server.plugin(COND_API, '/Branches', { handlerID: hid, nodeId: condId })).branches;
    const strip = (c) => ({ conn: c.conn, field: c.field, fieldType: c.fieldType, op: c.op, value: c.value });
    assert.deepEqual(branches.map((b) => b.label), ['', '条件_2', '条件_3']);
    assert.deepEqual(branches[1].root.children.map(strip), [{ conn: 'and', field: 'data.amount', fieldType: 'int', op: '>', value: 100 }]);
    assert.deepEqual(branches[2].root.children.map(strip), [
      { conn: 'and', field: 'data.level', fieldType: 'string', op: '=', value: 'gold' },
      { conn: 'or', field: 'data.amount', fieldType: 'int', op: '=', value: 7 },
    ]);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }

  // Each condition branch leads to a node writing its tier; the default goes straight to the end.
  await tierNode(hid, condId, '条件_2', 1);
  await tierNode(hid, condId, '条件_3', 2);
  await server.api('/node/connect', { handlerID: hid, sourceNodeId: condId, targetNodeId: '__end__', conditionId: '' });
  await server.api('/application/publish', { applicationID: app.id, version: 1, displayVersion: '1.0.0' });
  await server.api('/application/start', { applicationID: app.id });
  const cases = [
    [{ amount: 150, level: 'x' }, 1],
    [{ amount: 5, level: 'gold' }, 2],
    [{ amount: 7, level: 'x' }, 2],
    [{ amount: 5, level: 'x' }, undefined],
  ];
  for (const [input, tier] of cases) {
    const resp = await fetch(`${server.base}/grading/grade`, { method: 'POST', body: JSON.stringify(input) });
    const text = await resp.text();
    assert.equal(resp.status, 200, text);
    assert.equal(JSON.parse(text).tier, tier, `${JSON.stringify(input)} -> ${text}`);
  }

  // In view mode the branch list offers no adding or deleting; the conditions still show.
  const v = await openPage(chrome.context);
  try {
    const vp = v.page;
    await vp.setViewportSize({ width: 1440, height: 900 });
    await vp.goto(`${server.base}/frame/`);
    await vp.click('.hdlr-edit-row .svc-btn:has-text("查看")');
    await vp.click('.ccl-drawer-inner .svc-btn-primary:has-text("查看流程图")');
    const node = nodeOf(vp, 'Condition');
    await node.waitFor();
    await node.locator('.fc-node > :first-child').click();
    await vp.waitForSelector('.sidebar-ctrl-panel .cep-toolbar');
    await card(vp, '条件_2').waitFor();
    assert.equal(await vp.locator('.cep-add-branch').count(), 0);
    assert.equal(await vp.locator('.sidebar-ctrl-panel .ccl-action').count(), 0);
    await card(vp, '条件_2').locator('.ccl-head').click();
    await card(vp, '条件_2').locator('.cep-field', { hasText: 'data.amount' }).waitFor();
    await shot(vp, 'condition-readonly');
    assert.deepEqual(v.problems, []);
  } finally {
    await v.close();
  }
});

test('time and int values are stored in forms the run reads; node-tab IDs are listed and not taken again', async () => {
  const { app, hid, condId } = await conditionFlow('时段', 'slots', '时段', 'slot');
  // Condition IDs added on the node's own tab, listed here without a condition.
  for (const id of ['条件_1', '条件_2']) await server.api('/condition/_test/add', { handlerID: hid, nodeId: condId, conditionId: id });

  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  try {
    await openConditionPanel(page, app.id, hid);
    await page.click('.cep-add-branch');
    await card(page, '条件_3').waitFor();
    await page.click('.cep-add-branch');
    await card(page, '条件_4').waitFor();
    assert.equal(await page.locator('.hint-mask').count(), 0);
    assert.deepEqual(await card(page, '条件_1').locator('.ccl-badge').allInnerTexts(), ['未设置条件']);

    await card(page, '条件_3').locator('.ccl-head').click();
    const drawer = card(page, '条件_3').locator('.ccl-drawer');
    await drawer.locator('.cep-banner-title', { hasText: /^条件列表$/ }).waitFor();
    const when = await addSegment(page, drawer);
    await createField(page, when, 'when', '时间');
    await setOp(page, when, '≥');
    await when.locator('.cep-value').click();
    assert.equal(await page.locator('.cep-overlay .cep-input').getAttribute('type'), 'datetime-local');
    await page.fill('.cep-overlay .cep-input', '2024-01-01T10:00');
    await page.click('.cep-overlay .cep-btn:has-text("确定")');
    await when.locator('.cep-value', { hasText: '2024-01-01T10:00:00' }).waitFor();
    // Opened again, the overlay shows the stored time.
    await when.locator('.cep-value').click();
    assert.equal(await page.inputValue('.cep-overlay .cep-input'), '2024-01-01T10:00');
    await shot(page, 'condition-time-overlay');
    await page.click('.cep-overlay .cep-btn:has-text("取消")');

    // An int value: digits (a fraction dropped) are taken; an exponent or other text keeps the overlay open.
    const n = await addSegment(page, drawer);
    await createField(page, n, 'n', '整数');
    for (const [text, shown] of [['1e3', null], ['2.7', '2'], ['-4', '-4']]) {
      await n.locator('.cep-value').click();
      await page.fill('.cep-overlay .cep-input', text);
      await page.click('.cep-overlay .cep-btn:has-text("确定")');
      if (shown === null) {
        assert.equal(await page.locator('.cep-overlay-hint').innerText(), '请输入有效的整数', text);
        await shot(page, 'condition-int-refused');
        await page.click('.cep-overlay .cep-btn:has-text("取消")');
      } else {
        await n.locator('.cep-value', { hasText: new RegExp(`^${shown}$`) }).waitFor();
      }
    }
    await setOp(page, n, '≠');
    // A long beyond what the page holds exactly is refused, not rounded to
    // another number; the largest exact one is stored as typed.
    const ref = await addSegment(page, drawer);
    await createField(page, ref, 'ref', '长整');
    await ref.locator('.cep-value').click();
    await page.fill('.cep-overlay .cep-input', '1234567890123456789');
    await page.click('.cep-overlay .cep-btn:has-text("确定")');
    assert.equal(await page.locator('.cep-overlay-hint').innerText(), '"1234567890123456789" 超出安全整数范围');
    await shot(page, 'condition-long-refused');
    await page.fill('.cep-overlay .cep-input', '9007199254740991');
    await page.click('.cep-overlay .cep-btn:has-text("确定")');
    await ref.locator('.cep-value', { hasText: /^9007199254740991$/ }).waitFor();
    await shot(page, 'condition-time');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }

  const { branches } = await server.plugin(COND_API, '/Branches', { handlerID: hid, nodeId: condId });
  const stored = branches.find((b) => b.label === '条件_3').root.children;
  assert.deepEqual(stored.map((c) => [c.field, c.fieldType, c.op, c.value]), [
    ['data.when', 'time', '≥', '2024-01-01T10:00:00'],
    ['data.n', 'int', '≠', -4],
    ['data.ref', 'long', '=', 9007199254740991],
  ]);
  await server.plugin(COND_API, '/RemoveCondition', { handlerID: hid, nodeId: condId, label: '条件_4' });
  for (const id of ['条件_1', '条件_2']) await server.api('/condition/_test/delete', { handlerID: hid, nodeId: condId, conditionId: id });
  await tierNode(hid, condId, '条件_3', 1);
  await server.api('/node/connect', { handlerID: hid, sourceNodeId: condId, targetNodeId: '__end__', conditionId: '' });
  // One application runs at a time: the one of the test before stops first.
  const grading = (await server.api('/application/list')).find((a) => a.nameEN === 'grading');
  if (grading) await server.api('/application/stop', { applicationID: grading.id }).catch(() => {});
  await server.api('/application/publish', { applicationID: app.id, version: 1, displayVersion: '1.0.0' });
  await server.api('/application/start', { applicationID: app.id });
  const cases = [
    [{ when: '2024-01-01 10:00:00', n: 1 }, 1],
    [{ when: '2024-01-01T10:00:30', n: 1 }, 1],
    [{ when: '2024-01-01 09:59:59', n: 1 }, undefined],
    [{ when: '2024-01-02', n: -4 }, undefined],
    [{ when: '2024-01-02', n: 1, ref: 9007199254740990 }, undefined],
  ];
  for (const [input, tier] of cases) {
    const resp = await fetch(`${server.base}/slots/slot`, { method: 'POST', body: JSON.stringify({ ref: 9007199254740991, ...input }) });
    const text = await resp.text();
    assert.equal(resp.status, 200, text);
    assert.equal(JSON.parse(text).tier, tier, `${JSON.stringify(input)} -> ${text}`);
  }
});

test('a branch added on the page is offered by "+" and "→" on the canvas, in the view the person left', async () => {
  const { app, hid, condId } = await conditionFlow('连线', 'wiring', '连线', 'wire');
  await server.api('/node/connect', { handlerID: hid, sourceNodeId: condId, targetNodeId: '__end__', conditionId: '' });
  // Waits until the entries of one of the condition node's menus on the
  // canvas ("→" or the branches of "+") read `want`.
  const menuIs = (page, entries, want) => page.waitForFunction(([id, e, w]) => {
    const texts = [...document.querySelectorAll(`.fc-node[data-node-id="${id}"] ${e} text`)].map((t) => t.textContent);
    return JSON.stringify(texts) === JSON.stringify(w);
  }, [condId, entries, want]);
  const CONNECT = '.fc-connect-menu .fc-menu-item';
  const BRANCHES = '.fc-branch-menu [data-action="select-branch"]';

  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  try {
    await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
    const node = nodeOf(page, 'Condition');
    const shape = node.locator('.fc-node > :first-child');
    await node.waitFor();
    // The person zooms in and moves the view first.
    const drawn = await shape.boundingBox();
    await page.mouse.move(drawn.x + drawn.width / 2, drawn.y + drawn.height / 2);
    await page.keyboard.down('Control');
    await page.mouse.wheel(0, -200);
    await page.keyboard.up('Control');
    await page.mouse.wheel(0, -150);
    await page.waitForFunction(([x, y, w]) => {
      const r = document.querySelector('.fc-node[data-node-kind="Condition"] > :first-child').getBoundingClientRect();
      return r.x !== x && r.y !== y && r.width !== w;
    }, [drawn.x, drawn.y, drawn.width]);
    const view = await shape.boundingBox();
    assert.ok(view.width > drawn.width, `zoomed: ${drawn.width} -> ${view.width}`);

    await nodeButton(page, node, 'edit');
    await page.waitForSelector('.sidebar-ctrl-panel .cep-toolbar');
    await card(page, '默认分支').waitFor();
    await menuIs(page, CONNECT, ['无可连线条件']);
    // The page reports the branch it adds: the chart behind the panel has it at once.
    await page.click('.cep-add-branch');
    await card(page, '条件_1').waitFor();
    await menuIs(page, CONNECT, ['→条件_1']);
    // A change that no page reports (a branch made over the API) shows once the panel closes.
    await server.plugin(COND_API, '/AddCondition', { handlerID: hid, nodeId: condId, label: 'vip', root: { type: 'group', logic: 'and', children: [] } });
    await page.click('.sidebar-ctrl-close');
    await menuIs(page, CONNECT, ['→条件_1', '→vip']);
    await menuIs(page, BRANCHES, ['▶ 默认', '条件_1', 'vip']);
    // The same view, the node still selected.
    assert.deepEqual(await shape.boundingBox(), view);
    assert.equal(await node.locator('.fc-hover-group.fc-hover-on').count(), 1);

    // "+" adds a node on the new branch; "→" wires the other one to the end.
    await nodeButton(page, node, 'add');
    await nodeButton(page, node, node.locator('.fc-branch-menu [data-action="select-branch"]', { hasText: '条件_1' }));
    await shot(page, 'condition-new-branch');
    await nodeButton(page, node, node.locator('[data-action="add-node-Process"][data-condition-id="条件_1"]'));
    assert.equal(await takeHint(page), '节点已添加');
    await nodeOf(page, 'Process').waitFor();
    await nodeButton(page, node, 'connect');
    await nodeButton(page, node, node.locator('[data-action="connect-branch"][data-condition-id="vip"]'));
    await page.waitForSelector('.fc-connect-line', { state: 'attached' });
    await nodeOf(page, 'End').locator('.fc-node > :first-child').click();
    assert.equal(await takeHint(page), '连线成功');
    await menuIs(page, CONNECT, ['无可连线条件']);

    const chart = await server.api('/chart/chartjson', { handlerID: hid });
    const proc = chart.nodes.find((n) => n.nodeKind === 'Process');
    const cond = chart.nodes.find((n) => n.id === condId);
    assert.deepEqual(cond.nextNodes.map((b) => [b.conditionId || '', b.targetNodeId]), [['', '__end__'], ['条件_1', proc.id], ['vip', '__end__']]);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});

test('a branch named like the default branch\'s key is listed beside it and opens its own condition', async () => {
  const { app, hid, condId } = await conditionFlow('默认名', 'defaultlabels', '判断', 'decide');
  for (const label of ['__default__', '__default____default__']) {
    await server.plugin(COND_API, '/AddCondition', { handlerID: hid, nodeId: condId, label, root: { type: 'group', logic: 'and', children: [] } });
  }
  const p = await openPage(chrome.context);
  const { page } = p;
  try {
    await openConditionPanel(page, app.id, hid);
    assert.deepEqual(await page.locator('.sidebar-ctrl-panel .ccl-label').allInnerTexts(), ['默认分支', '__default__', '__default____default__']);
    await card(page, '__default__').locator('.ccl-head').click();
    await card(page, '__default__').locator('.ccl-drawer .cep-banner-title', { hasText: /^条件列表$/ }).waitFor();
    assert.ok(!(await card(page, '默认分支').locator('.ccl-drawer').isVisible()));
    await shot(page, 'condition-default-labels');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});
