// The editor's plug-in page host: configuration pages get `host` with the
// field picker and the components' capabilities, hosted in overlays.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { nodeButton, nodeOf, openPage, withServerAndBrowser } from './harness.mjs';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

// A component page offering one capability, and a stand-in for the end
// node's page that hands its `host` to the test.
const COMPONENT = `
export const capabilities = { pick: true };
window.__mounts = 0; window.__unmounts = 0;
export function mount(el, opts) {
  window.__mounts += 1;
  window.__lastOpts = { readonly: opts.readonly, apiBase: opts.apiBase, extra: opts.extra };
  const b = document.createElement('button');
  b.className = 'fake-done';
  b.textContent = 'done';
  b.onclick = () => { opts.onComplete && opts.onComplete('first'); opts.onComplete && opts.onComplete('second'); };
  el.appendChild(b);
  return { unmount() { window.__unmounts += 1; } };
}`;
const END_PAGE = `
export function mount(el, opts) {
  window.__host = opts.host;
  window.__endOpts = { handlerId: opts.handlerId, nodeId: opts.nodeId, readonly: opts.readonly, apiBase: opts.apiBase };
  const box = document.createElement('div');
  box.className = 'fake-end';
  box.style.height = '200px';
  el.appendChild(box);
  return { unmount() {} };
}`;

test('capabilities run in an overlay: one at a time per container, resolved once, options override', async () => {
  await server.api('/application/create', { nameCN: '宿主', nameEN: 'host', description: '', kind: 'api' });
  const app = (await server.api('/application/list'))[0];
  await server.api('/handler/create', { applicationID: app.id, nameCN: '甲', handlerEN: 'a', description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id }))[0].id;

  const p = await openPage(chrome.context);
  const { page } = p;
  try {
    await page.route('**/frame/api/chart/components', (r) => r.fulfill({
      contentType: 'application/json',
      body: JSON.stringify([
        { id: 77, pluginName: 'fakecomp', displayMode: 'modal', hasSpa: true, iconPath: '' },
        { id: 78, pluginName: 'nopage', displayMode: 'sidebar', hasSpa: false, iconPath: '' },
      ]),
    }));
    await page.route('**/frame/_plugins/fakecomp/app.js', (r) => r.fulfill({ contentType: 'text/javascript', body: COMPONENT }));
    await page.route('**/frame/_plugins/webapiendexecutorplugin/app.js', (r) => r.fulfill({ contentType: 'text/javascript', body: END_PAGE }));
    await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
    await page.waitForSelector('.flowchart-comp[data-plugin="fakecomp"]');
    await nodeOf(page, 'End').first().waitFor();

    // A component without a page says so in the side panel.
    await page.click('.flowchart-comp[data-plugin="nopage"]');
    assert.equal(await page.locator('.sidebar-ctrl-body').innerText(), '插件无需编辑');
    await page.click('.sidebar-ctrl-close');

    for (let i = 0; i < 2; i++) {
      const end = nodeOf(page, 'End');
      await nodeButton(page, end, 'edit');
      await page.waitForSelector('.sidebar-ctrl-panel .fake-end');
      if (i === 0) await page.click('.sidebar-ctrl-close');
    }
    assert.equal(await page.locator('link#plugin-css-webapiendexecutorplugin').count(), 1);
    const endOpts = await page.evaluate(() => window.__endOpts);
    assert.deepEqual(endOpts, { handlerId: hid, nodeId: '__end__', readonly: false, apiBase: '/frame/_plugins/webapiendexecutorplugin/api' });

    const state = await page.evaluate(async () => {
      const host = window.__host;
      const container = document.querySelector('.fake-end');
      const first = host.components.fakecomp.pick({ readonly: true, extra: 1 }, container);
      const second = await host.components.fakecomp.pick({}, container).then(() => 'resolved', (e) => e.message);
      const noContainer = await host.components.fakecomp.pick({}).then(() => 'resolved', (e) => e.message);
      const during = { position: container.style.position, overlays: container.children.length };
      container.querySelector('.fake-done').click();
      const result = await first;
      return {
        keys: Object.keys(host.components),
        second, noContainer, during, result,
        after: { position: container.style.position, overlays: container.children.length },
        mounts: window.__mounts, unmounts: window.__unmounts, opts: window.__lastOpts,
        picker: typeof host.dc.pickField,
      };
    });
    assert.deepEqual(state, {
      keys: ['fakecomp'],
      second: '容器正忙，已有其他能力操作正在进行',
      noContainer: '_hostComponentCapability: container 不能为空',
      during: { position: 'relative', overlays: 1 },
      result: 'first',
      after: { position: '', overlays: 0 },
      mounts: 1,
      unmounts: 1,
      opts: { readonly: true, apiBase: '/frame/_plugins/fakecomp/api', extra: 1 },
      picker: 'function',
    });

    // The field picker opened without its required options shows what is missing.
    const missing = await page.evaluate(async () => {
      const container = document.querySelector('.fake-end');
      const pending = window.__host.dc.pickField({ container });
      const text = document.querySelector('.fpk-error')?.textContent;
      [...document.querySelectorAll('.fpk-btn')].find((b) => b.textContent === '返回').click();
      return { text, result: await pending, shown: container.style.display };
    });
    assert.deepEqual(missing, { text: '缺少必要参数: executorID, dcfieldholderKey', result: null, shown: '' });
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});

test('the chart is shown again when a page reports a change, and when its side panel or modal closes', async () => {
  await server.api('/application/create', { nameCN: '改名', nameEN: 'relabel', description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === 'relabel');
  await server.api('/handler/create', { applicationID: app.id, nameCN: '乙', handlerEN: 'b', description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  // Each step renames the start node as a page might change the chart.
  const rename = (label) => server.api('/node/update-label', { handlerID: hid, nodeId: '__start__', label });
  const startShows = (page, label) => nodeOf(page, 'Start').filter({ hasText: label }).waitFor();

  const p = await openPage(chrome.context);
  const { page } = p;
  try {
    await page.route('**/frame/api/chart/components', (r) => r.fulfill({
      contentType: 'application/json',
      body: JSON.stringify([{ id: 77, pluginName: 'fakecomp', displayMode: 'modal', hasSpa: true, iconPath: '' }]),
    }));
    await page.route('**/frame/_plugins/fakecomp/app.js', (r) => r.fulfill({ contentType: 'text/javascript', body: COMPONENT }));
    await page.route('**/frame/_plugins/webapiendexecutorplugin/app.js', (r) => r.fulfill({ contentType: 'text/javascript', body: END_PAGE }));
    await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
    await page.waitForSelector('.flowchart-comp[data-plugin="fakecomp"]');
    const end = nodeOf(page, 'End');
    await end.waitFor();
    await nodeButton(page, end, 'edit');
    await page.waitForSelector('.sidebar-ctrl-panel .fake-end');

    // Reported through the page's host: shown behind the open panel.
    await rename('起点一');
    await page.evaluate(() => window.__host.chart.changed());
    await startShows(page, '起点一');
    // Not reported: shown once the side panel is closed.
    await rename('起点二');
    await page.click('.sidebar-ctrl-close');
    await startShows(page, '起点二');
    // The same for a component's modal.
    await page.click('.flowchart-comp[data-plugin="fakecomp"]');
    await page.waitForSelector('.modal-ctrl-body .fake-done');
    await rename('起点三');
    await page.click('.modal-ctrl-close');
    await startShows(page, '起点三');
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
});
