// The pages of the three data-processing components: opened from the
// editor's component bar as a person does, and on their own; and the names
// the console gives the components where it lists them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { handlerWithNode } from './dbnode_helpers.mjs';
import { openPage, shot, withServerAndBrowser } from './harness.mjs';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

async function withPage(fn) {
  const p = await openPage(chrome.context);
  await p.page.setViewportSize({ width: 1440, height: 900 });
  try {
    await fn(p.page);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
}

const rows = (page) => page.locator('.modal-ctrl-body .cat-table tbody tr');

test('the component bar shows the three icons and opens each catalogue', async () => {
  await server.api('/application/create', { nameCN: '目录', nameEN: 'catalogue', description: '', kind: 'api' });
  const app = (await server.api('/application/list'))[0];
  await server.api('/handler/create', { applicationID: app.id, nameCN: '甲', handlerEN: 'a', description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  await withPage(async (page) => {
    await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
    const names = ['typeconvertcomponent', 'stringprocesscomponent', 'arrayprocesscomponent'];
    for (const name of names) await page.waitForSelector(`.flowchart-comp[data-plugin="${name}"] img`);
    // Each icon is an SVG that draws (a page file served in its place would not).
    await page.waitForFunction((list) => list.every((n) => {
      const img = document.querySelector(`.flowchart-comp[data-plugin="${n}"] img`);
      return img && img.complete && img.naturalWidth === 32;
    }), names);
    // Each button's whole tooltip, and the title of what it opens, is the
    // component's name; the page itself heads with what a person reads.
    assert.deepEqual(await page.locator('.flowchart-comp').evaluateAll((bs) => bs.map((b) => b.title)),
      ['demo.welcome', 'dudoda', 'typeconvertcomponent', 'stringprocesscomponent', 'arrayprocesscomponent']);

    await page.click('.flowchart-comp[data-plugin="typeconvertcomponent"]');
    await page.waitForSelector('.modal-ctrl-body .cat-table');
    assert.equal(await page.locator('.modal-ctrl-title').innerText(), 'typeconvertcomponent');
    assert.equal(await page.locator('.modal-ctrl-body h1').innerText(), '类型转换组件');
    assert.deepEqual(await page.locator('.modal-ctrl-body .cat-table th').allInnerTexts(), ['函数名', '输入类型', '', '输出类型', '说明']);
    assert.equal(await rows(page).count(), 19);
    assert.deepEqual(await rows(page).first().locator('td').allInnerTexts(), ['StringToInt', '字符串', '→', '整数', '字符串转整数（带小数四舍五入）']);
    const arrowWidth = () => page.locator('.modal-ctrl-body .cat-table th.cat-arrow').evaluate((th) => th.getBoundingClientRect().width);
    assert.ok(await arrowWidth() <= 25, `arrow column ${await arrowWidth()} px`);
    await shot(page, 'catalogue-typeconvert');
    await page.click('.modal-ctrl-close');

    await page.click('.flowchart-comp[data-plugin="stringprocesscomponent"]');
    await page.waitForSelector('.modal-ctrl-body .cat-table');
    assert.equal(await page.locator('.modal-ctrl-title').innerText(), 'stringprocesscomponent');
    assert.equal(await page.locator('.modal-ctrl-body h1').innerText(), '字符串处理组件');
    assert.deepEqual(await page.locator('.modal-ctrl-body .cat-table th').allInnerTexts(), ['函数名', '形参', '', '输出类型', '说明']);
    assert.equal(await rows(page).count(), 12);
    const concat = rows(page).filter({ has: page.locator('.cat-name', { hasText: /^Concat$/ }) });
    const chips = await concat.locator('.cat-chip').allInnerTexts();
    assert.ok(chips.length >= 1 && chips.at(-1).endsWith('…'), chips.join('|'));
    assert.ok(await arrowWidth() <= 25, `arrow column ${await arrowWidth()} px`);
    await shot(page, 'catalogue-string');
    await page.click('.modal-ctrl-close');

    // The reducers' page is static: shown framed, with no module asked for.
    await page.click('.flowchart-comp[data-plugin="arrayprocesscomponent"]');
    const frame = page.frameLocator('.modal-ctrl-body iframe.static-component-page');
    await frame.locator('h1').waitFor();
    assert.equal(await frame.locator('h1').innerText(), '数组计算组件');
    const lines = await frame.locator('.cat-list li .cat-name').allInnerTexts();
    assert.deepEqual(lines, ['Sum / Avg / Min / Max', 'Count', 'Join', 'DistinctCount']);
    await shot(page, 'catalogue-array');
    await page.click('.modal-ctrl-close');
  });
});

test('the application page names its components: 组件管理 buttons and their modal by name, labels apart, details badges kept', async () => {
  const ids = await handlerWithNode(server, 'zedu.querier', 'named');
  await server.api('/application/create', { nameCN: '无组件', nameEN: 'bare', description: '', kind: 'api' });
  const bare = (await server.api('/application/list')).find((a) => a.nameEN === 'bare');
  const detail = await server.api('/application/detail', { applicationID: ids.appId });
  assert.deepEqual(detail.components.map((c) => c.id), [2]);
  const button = (page, name) => page.locator('.adc-btn', { hasText: new RegExp(`^${name}$`) });
  const items = (page) => page.locator('.adc-item').evaluateAll((list) => list.map((item) => [
    item.querySelector('.adc-btn').textContent,
    item.querySelector('.adc-label')?.textContent ?? null,
    item.children.length,
  ]));
  await withPage(async (page) => {
    // The details panel shows the server's label of each component the
    // application uses, as a badge.
    await page.goto(`${server.base}/frame/?applicationId=${ids.appId}`);
    await page.click('.sgc-btn:text-is("详情")');
    const row = page.locator('.apd-body .ccl-card', { has: page.locator('.ccl-label:text-is("组件")') });
    await row.waitFor();
    assert.deepEqual(await row.locator('.ccl-badge').allInnerTexts(), detail.components.map((c) => c.label));

    // 组件管理 lists the one it uses: the name is the button's own text, the
    // label an element of its own; the modal it opens is titled with the name.
    await page.click('.sgc-btn:text-is("组件管理")');
    await page.waitForSelector('.adc-item');
    assert.deepEqual(await items(page), [['dudoda', '数据库管理', 2]]);
    await button(page, 'dudoda').click();
    await page.waitForSelector('.modal-ctrl-body .btm-root');
    assert.equal(await page.locator('.modal-ctrl-title').innerText(), 'dudoda');
    await page.click('.modal-ctrl-close');

    // One that uses none lists every component.
    await page.goto(`${server.base}/frame/?applicationId=${bare.id}`);
    await page.click('.sgc-btn:text-is("组件管理")');
    await page.waitForSelector('.adc-item');
    assert.deepEqual(await items(page), [
      ['demo.welcome', '演示组件', 2],
      ['dudoda', '数据库管理', 2],
      ['typeconvertcomponent', '类型转换组件', 2],
      ['stringprocesscomponent', '字符串处理组件', 2],
      ['arrayprocesscomponent', '数组计算组件', 2],
    ]);
    await page.waitForFunction(() => [...document.querySelectorAll('.adc-btn img')].every((i) => i.complete));
    await shot(page, 'detail-components');
    await button(page, 'arrayprocesscomponent').click();
    await page.frameLocator('.modal-ctrl-body iframe.static-component-page').locator('h1').waitFor();
    assert.equal(await page.locator('.modal-ctrl-title').innerText(), 'arrayprocesscomponent');
    await shot(page, 'detail-components-modal');
    await page.click('.modal-ctrl-close');
  });
});

test('a catalogue page on its own, its failure text, and missing plug-in files', async () => {
  await withPage(async (page) => {
    await page.goto(`${server.base}/frame/_plugins/stringprocesscomponent/`);
    await page.waitForSelector('.cat-table');
    assert.equal(await page.locator('.cat-table tbody tr').count(), 12);
    assert.equal(await page.title(), '字符串处理组件');

    // A failure reply's message is shown as text.
    await page.route('**/typeconvertcomponent/api/Funcs', (r) => r.fulfill({ contentType: 'application/json', body: '{"error":"<i>坏</i>"}' }));
    await page.goto(`${server.base}/frame/_plugins/typeconvertcomponent/`);
    await page.waitForSelector('.cat-error');
    assert.equal(await page.locator('.cat-error').innerText(), '加载函数目录失败：<i>坏</i>');
  });
  for (const file of ['arrayprocesscomponent/app.js', 'typeconvertcomponent/nothing.svg', 'nosuchplugin/icon.svg']) {
    const resp = await fetch(`${server.base}/frame/_plugins/${file}`);
    assert.equal(resp.status, 404, file);
    assert.ok(!(await resp.text()).includes('__FRAME_CONFIG__'), file);
  }
  const icon = await fetch(`${server.base}/frame/_plugins/arrayprocesscomponent/icon.svg`);
  assert.equal(icon.status, 200);
  assert.match(icon.headers.get('content-type'), /^image\/svg\+xml/);
});
