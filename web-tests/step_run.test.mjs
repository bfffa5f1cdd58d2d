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
