// The step-run dialog of the editor: a step whose node fails ends the run,
// and the dialog stops offering further steps with that step's entry.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openPage, shot, withServerAndBrowser } from './harness.mjs';
import { handlerWithNode, stepRun } from './dbnode_helpers.mjs';

const DUDODA = '/frame/_plugins/dudoda/api';
const SAVER = '/frame/_plugins/zedu.saver/api';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

test('a failing step ends the step run with its own entry', async () => {
  await server.plugin(DUDODA, '/table/create', { table_name: 'people' });
  const ids = await handlerWithNode(server, 'zedu.saver', 'steps');
  const n = { handlerID: ids.handlerId, nodeId: ids.nodeId };
  await server.plugin(SAVER, '/saver/SetDefinerPath', { ...n, path: 'data' });
  await server.plugin(SAVER, '/saver/SetPrimaryTable', { ...n, table: 'people' });
  await server.plugin(SAVER, '/saver/addinsertfield', n);
  await server.plugin(SAVER, '/insertfield/setfieldname', { ...n, seq: 1, fieldName: 'id', source: 1 });
  await server.plugin(SAVER, '/insertfield/setdcfield', { ...n, seq: 1, dcField: 'id', valueType: 1, source: 1 });

  const p = await openPage(chrome.context);
  const { page } = p;
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${server.base}/frame/?applicationId=${ids.appId}&handlerId=${ids.handlerId}`);
  // No id to save: the saver's step fails.
  const { log } = await stepRun(page, { id: null });
  assert.equal(log.length, 2, log.join('\n'));
  assert.match(log[1], /没有可插入的数据/);
  assert.ok(await page.locator('.sre-next').isDisabled());
  assert.ok(await page.locator('.sre-all').isDisabled());
  await shot(page, 'step-run-failed');
  await p.close();
});

const COMPUTE = '/frame/_plugins/computeexecutor/api';

// start -> data.twice = data.qty * 2 -> data.four = data.twice * 2 -> end.
async function doublingTwice() {
  await server.api('/application/create', { nameCN: '翻倍', nameEN: 'twice', description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === 'twice');
  await server.api('/handler/create', { applicationID: app.id, nameCN: '翻倍', handlerEN: 'twice', description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  await server.api('/dc/add-field', { handlerID: hid, parentPath: 'data', fieldName: 'qty', fieldType: 3 });
  let source = '__start__';
  for (const [from, to] of [['qty', 'twice'], ['twice', 'four']]) {
    const { nodeId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: source, nodeKind: 'Process' });
    await server.api('/node/create-executor', { handlerID: hid, nodeId, pluginName: 'computeexecutor' });
    const n = { handlerID: hid, nodeId };
    const taskId = (await server.plugin(COMPUTE, '/Tasks', n)).tasks[0].id;
    await server.plugin(COMPUTE, '/SetOutput', { ...n, taskId, containerPath: 'data', field: to, fieldType: 'int' });
    const groupKey = (await server.plugin(COMPUTE, '/TaskSpec', { ...n, taskId })).task.formula.key;
    await server.plugin(COMPUTE, '/AddOperand', { ...n, groupKey, index: -1, kind: 'field', op: '+' });
    await server.plugin(COMPUTE, '/SetOperandField', { ...n, groupKey, index: 0, fieldPath: `data.${from}` });
    await server.plugin(COMPUTE, '/AddOperand', { ...n, groupKey, index: -1, kind: 'const', op: '*' });
    await server.plugin(COMPUTE, '/SetOperandConst', { ...n, groupKey, index: 1, value: 2 });
    source = nodeId;
  }
  await server.api('/node/connect', { handlerID: hid, sourceNodeId: source, targetNodeId: '__end__' });
  return { appId: app.id, hid };
}

test('a step answered after going back to the input belongs to the old run, not to the new one', async () => {
  const { appId, hid } = await doublingTwice();
  const p = await openPage(chrome.context);
  const { page } = p;
  try {
    await page.setViewportSize({ width: 1440, height: 900 });
    await page.goto(`${server.base}/frame/?applicationId=${appId}&handlerId=${hid}`);
    await page.click('[data-btn="step"]');
    await page.fill('.sre-input', '{"qty": 1}');
    await page.click('.sre-start');
    await page.waitForSelector('.sre-next');

    // The first run's step is answered only once a second run has begun.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let first = true;
    await page.route('**/runtime/step/next', async (route) => {
      if (!first) return route.continue();
      first = false;
      const reply = await route.fetch();
      await held;
      await route.fulfill({ response: reply });
    });
    await page.click('.sre-next');
    const oldLog = await page.waitForSelector('.sre-log:has(.sre-running)');
    await page.click('.sre-back');
    await page.fill('.sre-input', '{"qty": 100}');
    await page.click('.sre-start');
    await page.waitForSelector('.sre-next');
    const board = () => page.locator('.sre-board').innerText().then(JSON.parse);
    assert.deepEqual(await board(), { qty: 100 });

    // The new run steps while the old step still runs.
    await page.click('.sre-next');
    await page.waitForFunction(() => document.querySelectorAll('.sre-entry:not(.sre-running)').length === 2);
    assert.deepEqual(await board(), { qty: 100, twice: 200 });

    // The old reply lands in the old run's log only.
    release();
    await page.waitForFunction((log) => !log.querySelector('.sre-running'), oldLog);
    assert.deepEqual(await board(), { qty: 100, twice: 200 });
    assert.equal(await page.locator('.sre-output').innerText(), '（执行到结束节点后展示结果输出）');
    assert.deepEqual((await page.locator('.sre-entry').allInnerTexts()).map((t) => t.split('\n')[1]), ['#1 开始', '#2 执行']);

    await page.click('.sre-next');
    await page.waitForSelector('.sre-next:disabled');
    assert.deepEqual(await board(), { qty: 100, twice: 200, four: 400 });
    assert.deepEqual(JSON.parse(await page.locator('.sre-output').innerText()), { qty: 100, twice: 200, four: 400 });
    await shot(page, 'step-run-restarted');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});
