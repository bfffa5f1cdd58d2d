// The internal-call node's page, used as a person uses it: a call added,
// its input mapped field by field, its result mounted in the caller's
// contract, then the published endpoint runs it.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { nodeButton, nodeOf, openPage, settled, shot, takeHint, withServerAndBrowser } from './harness.mjs';

const XSS = '<img src=x onerror=alert(1)>';
const CALL_API = '/frame/_plugins/callsubflowexecutorplugin/api';
const COMPUTE_API = '/frame/_plugins/computeexecutor/api';
const END_API = '/frame/_plugins/webapiendexecutorplugin/api';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});


// A compute node after `source` writing data.<field> = data.<input> * factor.
async function computeNode(hid, source, input, field, factor) {
  const { nodeId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: source, nodeKind: 'Process' });
  await server.api('/node/connect', { handlerID: hid, sourceNodeId: nodeId, targetNodeId: '__end__' });
  await server.api('/node/create-executor', { handlerID: hid, nodeId, pluginName: 'computeexecutor' });
  const base = { handlerID: hid, nodeId };
  const { tasks } = await server.plugin(COMPUTE_API, '/Tasks', base);
  const taskId = tasks[0].id;
  const [container, name] = field.split(/\.(?=[^.]+$)/);
  await server.plugin(COMPUTE_API, '/SetOutput', { ...base, taskId, containerPath: container, field: name, fieldType: 'int' });
  const { task } = await server.plugin(COMPUTE_API, '/TaskSpec', { ...base, taskId });
  const groupKey = task.formula.key;
  await server.plugin(COMPUTE_API, '/AddOperand', { ...base, groupKey, index: -1, kind: 'field', op: '+' });
  await server.plugin(COMPUTE_API, '/SetOperandField', { ...base, groupKey, index: 0, fieldPath: input });
  await server.plugin(COMPUTE_API, '/AddOperand', { ...base, groupKey, index: -1, kind: 'const', op: '*' });
  await server.plugin(COMPUTE_API, '/SetOperandConst', { ...base, groupKey, index: 1, value: factor });
  return nodeId;
}

// An internal flow that doubles data.qty into data.out.total and returns data.out.
async function doublingFlow(appId) {
  await server.api('/handler/create', { applicationID: appId, nameCN: XSS, handlerEN: 'double', description: '', isInternal: true });
  const hid = (await server.api('/handler/list', { applicationID: appId })).find((h) => h.path === 'double').id;
  await server.api('/dc/add-field', { handlerID: hid, parentPath: 'data', fieldName: 'qty', fieldType: 3 });
  await server.api('/dc/add-subdefinor', {
    handlerID: hid, parentPath: 'data', name: 'out', definorType: 'object', executorID: 'setup', dcfieldholderKey: 'out', inputType: 2,
  });
  await computeNode(hid, '__start__', 'data.qty', 'data.out.total', 2);
  await server.plugin(END_API, '/end/setoutput', { handlerID: hid, nodeId: '__end__', path: 'data.out' });
  return hid;
}

// An internal flow "echo" (start -> end) that returns its whole contract root.
async function echoFlow(appId) {
  await server.api('/handler/create', { applicationID: appId, nameCN: '回显', handlerEN: 'echo', description: '', isInternal: true });
  const echoId = (await server.api('/handler/list', { applicationID: appId })).find((h) => h.path === 'echo').id;
  await server.api('/node/connect', { handlerID: echoId, sourceNodeId: '__start__', targetNodeId: '__end__' });
  return echoId;
}

// Opens the editor on the handler and the panel of its internal-call node.
async function openCallPanel(page, appId, handlerId) {
  await page.goto(`${server.base}/frame/?applicationId=${appId}&handlerId=${handlerId}`);
  const node = nodeOf(page, 'InternalCall');
  await node.waitFor();
  await nodeButton(page, node, 'edit');
  await page.waitForSelector('.sidebar-ctrl-panel .icp-add');
}

test('a call mapped and mounted on the page runs when the endpoint is called', async () => {
  await server.api('/application/create', { nameCN: '订单', nameEN: 'orders', description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === 'orders');
  const flowId = await doublingFlow(app.id);
  const echoId = await echoFlow(app.id);
  await server.api('/handler/create', { applicationID: app.id, nameCN: '下单', handlerEN: 'place', description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id })).find((h) => h.path === 'place').id;
  // The caller copies its request's data.n into data.count before the call.
  await server.api('/dc/add-field', { handlerID: hid, parentPath: 'data', fieldName: 'n', fieldType: 3 });
  const copy = await computeNode(hid, '__start__', 'data.n', 'data.count', 1);
  const { nodeId: callId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: copy, nodeKind: 'InternalCall' });

  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  try {
    await openCallPanel(page, app.id, hid);
    assert.equal(await page.locator('.icp-empty').innerText(), '尚未配置内部流程调用。请在下方选择目标内部流程后添加。');
    await page.click('.icp-add-btn');
    assert.equal(await takeHint(page), '请先选择目标内部流程');
    const options = await page.locator('.icp-add-select option').allInnerTexts();
    assert.equal(options[0], '— 选择目标内部流程 —');
    assert.deepEqual(options.slice(1).sort(), [`${XSS}（double）`, '回显（echo）'].sort());
    await shot(page, 'call-empty');

    // Adding saves at once: the call gets its ID from the server.
    await page.locator('.icp-add-select').selectOption(flowId);
    await page.click('.icp-add-btn');
    await page.waitForSelector('.icp-card[data-index="0"]');
    // The card is drawn before the save's answer: the server is read until it has the call.
    const nodeCalls = () => server.plugin(CALL_API, '/subflow/nodecalls', { handlerID: hid, nodeId: callId });
    await settled(async () => (await nodeCalls()).map((c) => c.targetHandlerId), [flowId]);
    const card = page.locator('.icp-card[data-index="0"]');
    assert.equal(await card.locator('.icp-target').inputValue(), flowId);
    await card.locator('.icp-error', { hasText: '返回数据尚未挂载，流程图校验将失败' }).waitFor();
    // Nothing is mounted yet: the mount node shows unset, as the status does.
    const mountRow = card.locator('.icp-row:has(.icp-label:text-is("挂载节点")) .icp-value');
    assert.equal(await mountRow.innerText(), '未挂载\n选择');
    assert.ok(await card.locator('.icp-mount-node').evaluate((e) => e.classList.contains('icp-unset')));
    await shot(page, 'call-unmounted');

    // Source: the caller's root; then field mapping qty <- count.
    await card.locator('.icp-row:has-text("输入源") .icp-btn').click();
    await page.waitForSelector('.jp-layer');
    assert.equal(await page.locator('.jp-title').innerText(), '选择输入源（本节点之前已产生的数据）');
    await page.locator('.jp-row[data-path=""]').click();
    await page.click('.jp-btn:has-text("确定")');
    await card.locator('.icp-row:has-text("输入源") .icp-path', { hasText: 'data' }).waitFor();
    assert.equal(await card.locator('.icp-mode-on').innerText(), '整棵直传');
    await card.locator('.icp-mode-opt[data-mode="map"]').click();
    await card.locator('.icp-map').waitFor();
    assert.equal(await card.locator('.icp-mode-on').innerText(), '字段映射');
    assert.deepEqual(await card.locator('.icp-map-target').allInnerTexts(), ['qty']);
    await card.locator('.icp-map-src').first().click();
    await page.waitForSelector('.jp-layer');
    await shot(page, 'call-source-field');
    await page.locator('.jp-row[data-path="count"]').click();
    await card.locator('.icp-map-src', { hasText: 'count' }).waitFor();
    // Going back to the whole source asks before dropping the mapping; declining keeps it.
    await card.locator('.icp-mode-opt[data-mode="whole"]').click();
    assert.equal(await page.locator('.confirm-msg').innerText(), '切换为整棵直传将丢弃已设置的 1 条字段映射（含子路径映射），是否继续？');
    await page.click('.confirm-cancel');
    assert.equal(await card.locator('.icp-map-src').innerText(), 'count');

    // Mount the result at the caller's root: data.out.
    await card.locator('.icp-pick-mount').click();
    await page.waitForSelector('.jp-layer');
    await page.locator('.jp-row[data-path=""]').click();
    await page.click('.jp-btn:has-text("确定")');
    await card.locator('.icp-ok', { hasText: '挂载成功' }).waitFor();
    assert.equal(await card.locator('.icp-mount-node').innerText(), 'data');
    await shot(page, 'call-mapped');
    // The mounted structure is shown in the chooser's view form.
    await card.locator('.icp-row:has-text("挂载情况") .icp-btn').click();
    await page.waitForSelector('.jp-layer');
    assert.equal(await page.locator('.jp-title').innerText(), '挂载后的整体结构（调用方 data）');
    assert.deepEqual(await page.locator('.jp-row .jp-name').allInnerTexts(), ['data', 'count', 'n', 'out', 'total']);
    await shot(page, 'call-view');
    await page.click('.jp-btn:has-text("关闭")');
    await page.waitForSelector('.jp-layer', { state: 'detached' });

    // A flow that returns its whole contract root cannot be merged into the
    // caller's root, which holds the request: the chooser offers the root as
    // it offers every object, and choosing it says why it cannot take this
    // result. Nothing is mounted.
    await page.locator('.icp-add-select').selectOption(echoId);
    await page.click('.icp-add-btn');
    const echo = page.locator('.icp-card[data-index="1"]');
    await echo.waitFor();
    await echo.locator('.icp-row:has-text("返回结构") .icp-path', { hasText: 'data' }).waitFor();
    await echo.locator('.icp-note', { hasText: '返回结构的根是 data' }).waitFor();
    await shot(page, 'call-echo');
    await settled(async () => (await nodeCalls()).length, 2);
    await echo.locator('.icp-pick-mount').click();
    await page.waitForSelector('.jp-layer');
    await page.locator('.jp-row[data-path=""]:not(.jp-disabled)').click();
    await shot(page, 'call-mount-root');
    await page.click('.jp-btn:has-text("确定")');
    const refusal = '返回结构的根是 data，不能合并到调用方的数据合约根 data，请选择其下的对象节点，或新建对象并挂载';
    assert.equal(await takeHint(page), refusal);
    assert.equal(await echo.locator('.icp-row:has-text("挂载情况") .icp-error').innerText(), refusal);
    assert.equal((await nodeCalls())[1].output.containerPath, '');
    await echo.locator('.icp-icon[title="删除"]').click();
    await page.waitForFunction(() => !document.querySelector('.icp-card[data-index="1"]'));

    // The deletion is saved a moment after the card goes.
    await settled(async () => (await nodeCalls()).map((c) => ({ input: c.input, output: c.output })), [{
      input: { mode: 'map', sourcePath: 'data', fieldMap: [{ from: 'count', to: 'qty' }] },
      output: { containerPath: 'data.out' },
    }]);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }

  await server.api('/application/publish', { applicationID: app.id, version: 1, displayVersion: '1.0.0' });
  await server.api('/application/start', { applicationID: app.id });
  const resp = await fetch(`${server.base}/orders/place`, { method: 'POST', body: '{"n": 21}' });
  const text = await resp.text();
  assert.equal(resp.status, 200, text);
  assert.deepEqual(JSON.parse(text), { n: 21, count: 21, out: { total: 42 } });
});

test('a merged result mounts in an object made in the chooser; shown source and quick edits match the server', async () => {
  await server.api('/application/create', { nameCN: '转发', nameEN: 'relay', description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === 'relay');
  const flowId = await doublingFlow(app.id);
  const echoId = await echoFlow(app.id);
  await server.api('/dc/add-field', { handlerID: echoId, parentPath: 'data', fieldName: 'note', fieldType: 2 });
  await server.api('/handler/create', { applicationID: app.id, nameCN: '转发', handlerEN: 'pass', description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id })).find((h) => h.path === 'pass').id;
  // The data available to the call are fields only: no object to mount a merged result on.
  await server.api('/dc/add-field', { handlerID: hid, parentPath: 'data', fieldName: 'n', fieldType: 3 });
  const copy = await computeNode(hid, '__start__', 'data.n', 'data.count', 1);
  const { nodeId: callId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: copy, nodeKind: 'InternalCall' });
  const nodeCalls = () => server.plugin(CALL_API, '/subflow/nodecalls', { handlerID: hid, nodeId: callId });

  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  const openPanel = () => openCallPanel(page, app.id, hid);
  try {
    await openPanel();
    await page.locator('.icp-add-select').selectOption(echoId);
    await page.click('.icp-add-btn');
    const echo = page.locator('.icp-card[data-index="0"]');
    await echo.locator('.icp-error', { hasText: '返回数据尚未挂载，流程图校验将失败' }).waitFor();
    // A result is mounted for a saved call only: the card comes before the save's answer.
    await settled(async () => (await nodeCalls()).map((c) => c.targetHandlerId), [echoId]);
    await echo.locator('.icp-pick-mount').click();
    await page.waitForSelector('.jp-layer');
    await page.waitForSelector('.jp-row[data-path="count"].jp-disabled');
    // The root is the one object there, and it cannot take this result.
    assert.deepEqual(await page.locator('.jp-row:not(.jp-disabled)').evaluateAll((rs) => rs.map((r) => r.dataset.path)), ['']);
    await page.fill('.jp-create-name', 'echoed');
    await shot(page, 'call-mount-create');
    await page.click('.jp-create-btn');
    await echo.locator('.icp-ok', { hasText: '挂载成功' }).waitFor();
    assert.equal(await echo.locator('.icp-mount-node').innerText(), 'data.echoed');
    assert.equal(await echo.locator('.icp-error').count(), 0);
    let calls = await nodeCalls();
    assert.deepEqual(calls[0].output, { containerPath: 'data.echoed', merged: true });
    const schema = (await server.plugin(CALL_API, '/subflow/dc-schema', { handlerID: hid })).schema;
    assert.deepEqual(Object.keys(schema.children.echoed.children), ['note']);

    // Map mode without a source shows it unset, as the server holds it;
    // a field picked then comes from the root, which becomes the source.
    await page.locator('.icp-add-select').selectOption(flowId);
    await page.click('.icp-add-btn');
    const dbl = page.locator('.icp-card[data-index="1"]');
    await dbl.waitFor();
    await dbl.locator('.icp-mode-opt[data-mode="map"]').click();
    await dbl.locator('.icp-map').waitFor();
    assert.equal(await dbl.locator('.icp-row:has-text("输入源") .icp-value').innerText(), '未配置\n选择');
    await dbl.locator('.icp-map-src').first().click();
    await page.waitForSelector('.jp-layer');
    assert.equal(await page.locator('.jp-title').innerText(), '选择输入源字段（当前层：data）');
    await page.locator('.jp-row[data-path="count"]').click();
    await dbl.locator('.icp-map-src', { hasText: 'count' }).waitFor();
    await dbl.locator('.icp-row:has-text("输入源") .icp-crumb', { hasText: 'data' }).waitFor();
    await shot(page, 'call-map-source');

    // An edit followed at once by a reload is still saved.
    await dbl.locator('.icp-mode-opt[data-mode="whole"]').click();
    await page.click('.confirm-ok');
    await dbl.locator('.icp-mode-on', { hasText: '整棵直传' }).waitFor();
    await page.reload();
    const deadline = Date.now() + 20000;
    for (;;) {
      calls = await nodeCalls();
      if (calls[1]?.input.mode === 'whole' || Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.deepEqual(calls[1].input, { mode: 'whole', sourcePath: 'data', fieldMap: [] });
    await openPanel();
    await page.locator('.icp-card[data-index="1"] .icp-mode-on', { hasText: '整棵直传' }).waitFor();
    // Loaded again, a mounted call shows where its result is mounted.
    assert.equal(await page.locator('.icp-card[data-index="0"] .icp-mount-node').innerText(), 'data.echoed');
    assert.equal(await page.locator('.icp-card[data-index="1"] .icp-mount-node').innerText(), '未挂载');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});

test('on an endpoint whose contract is empty the mount chooser offers the root, and a new object asks for its name', async () => {
  await server.api('/application/create', { nameCN: '空合约', nameEN: 'blank', description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === 'blank');
  const echoId = await echoFlow(app.id);
  await server.api('/handler/create', { applicationID: app.id, nameCN: '入口', handlerEN: 'entry', description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id })).find((h) => h.path === 'entry').id;
  const { nodeId: callId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'InternalCall' });
  await server.api('/node/connect', { handlerID: hid, sourceNodeId: callId, targetNodeId: '__end__' });
  const nodeCalls = () => server.plugin(CALL_API, '/subflow/nodecalls', { handlerID: hid, nodeId: callId });

  const p = await openPage(chrome.context);
  const { page } = p;
  const mounts = [];
  page.on('request', (r) => { if (r.url().endsWith('/dc/gen-from-spec')) mounts.push(r.postDataJSON().name); });
  await page.setViewportSize({ width: 1440, height: 900 });
  try {
    await openCallPanel(page, app.id, hid);
    await page.locator('.icp-add-select').selectOption(echoId);
    await page.click('.icp-add-btn');
    const card = page.locator('.icp-card[data-index="0"]');
    await card.locator('.icp-error', { hasText: '返回数据尚未挂载，流程图校验将失败' }).waitFor();
    await settled(async () => (await nodeCalls()).map((c) => c.targetHandlerId), [echoId]);

    await card.locator('.icp-pick-mount').click();
    await page.waitForSelector('.jp-layer');
    const rows = await page.locator('.jp-row').evaluateAll((rs) => rs.map((r) => ({
      path: r.dataset.path,
      name: r.querySelector('.jp-name').textContent,
      kind: r.querySelector('.jp-kind').textContent,
      choosable: !r.classList.contains('jp-disabled'),
    })));
    assert.deepEqual(rows, [{ path: '', name: 'data', kind: '对象', choosable: true }]);
    assert.equal(await page.locator('.jp-empty').count(), 0);
    assert.equal(await page.locator('.jp-chosen').innerText(), '已选：data');
    // A new object without a name: the chooser says what is missing and stays.
    await page.click('.jp-create-btn');
    assert.equal(await page.locator('.jp-create-msg').innerText(), '请输入新对象名称');
    await shot(page, 'call-mount-empty-contract');
    assert.deepEqual(mounts, []);
    await page.fill('.jp-create-name', 'echoed');
    assert.equal(await page.locator('.jp-create-msg').isVisible(), false);
    await page.click('.jp-create-btn');
    await card.locator('.icp-ok', { hasText: '挂载成功' }).waitFor();
    assert.equal(await card.locator('.icp-mount-node').innerText(), 'data.echoed');
    assert.deepEqual(mounts, ['echoed']);
    assert.deepEqual((await nodeCalls())[0].output, { containerPath: 'data.echoed', merged: true });
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});

test('an edit still waiting for its save is kept when the panel is loaded again', async () => {
  await server.api('/application/create', { nameCN: '排序', nameEN: 'reorder', description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === 'reorder');
  const flows = [await echoFlow(app.id)];
  await server.api('/handler/create', { applicationID: app.id, nameCN: '二号', handlerEN: 'second', description: '', isInternal: true });
  flows.push((await server.api('/handler/list', { applicationID: app.id })).find((h) => h.path === 'second').id);
  await server.api('/node/connect', { handlerID: flows[1], sourceNodeId: '__start__', targetNodeId: '__end__' });
  await server.api('/handler/create', { applicationID: app.id, nameCN: '入口', handlerEN: 'entry', description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id })).find((h) => h.path === 'entry').id;
  const { nodeId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'InternalCall' });
  const calls = flows.map((targetHandlerId) => ({
    targetHandlerId, input: { mode: 'whole', sourcePath: '', fieldMap: [] }, output: { containerPath: '', merged: false },
  }));
  await server.plugin(CALL_API, '/subflow/setnodecalls', { handlerID: hid, nodeId, calls });
  const stored = async () => (await server.plugin(CALL_API, '/subflow/nodecalls', { handlerID: hid, nodeId })).map((c) => c.targetHandlerId);

  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  try {
    await openCallPanel(page, app.id, hid);
    const shown = () => page.locator('.sidebar-ctrl-panel .icp-card .icp-target').evaluateAll((list) => list.map((s) => s.value));
    await settled(shown, flows);
    // A move is saved after a short delay; the panel is loaded again (its
    // tab left and taken again) before that delay is over.
    await page.locator('.icp-card[data-index="0"] .icp-icon[title="下移"]').click();
    await page.click('.sidebar-ctrl-panel .sgc-btn[data-value="node"]');
    await page.click('.sidebar-ctrl-panel .sgc-btn[data-value="exec"]');
    await page.waitForSelector('.sidebar-ctrl-panel .icp-card[data-index="1"]');
    const moved = [flows[1], flows[0]];
    await settled(stored, moved);
    assert.deepEqual(await shown(), moved);
    await shot(page, 'call-reloaded-after-move');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});
