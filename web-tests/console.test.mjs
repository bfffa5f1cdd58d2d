// What a person does in the console, end to end, against the real executable.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { nodeButton, nodeOf, openPage, settled, shot, takeHint, withServerAndBrowser } from './harness.mjs';

const XSS = '<img src=x onerror=alert(1)>';

let server;
let chrome;

withServerAndBrowser((s, c) => {
  server = s;
  chrome = c;
});

async function withPage(options, fn) {
  const p = await openPage(chrome.context, options);
  try {
    await fn(p.page);
    assert.deepEqual(p.problems, []);
  } finally {
    await p.close();
  }
}


async function nodeAction(page, kind, action) {
  await nodeButton(page, nodeOf(page, kind).first(), action);
}

// Whether a card of a card list is open (its drawer may still be filling).
const isOpen = (card) => card.evaluate((n) => n.classList.contains('ccl-open'));

// The kinds of the nodes whose buttons show.
const shownButtons = (page) => page.locator('.fc-btn-col').evaluateAll((cols) => cols
  .filter((c) => getComputedStyle(c).opacity === '1').map((c) => c.closest('.fc-node').dataset.nodeKind));

async function chartOf(handlerID) {
  return server.api('/chart/chartjson', { handlerID });
}

// A new application of kind api holding one handler, which is not internal.
async function appWithHandler(nameCN, nameEN, handlerCN, handlerEN) {
  await server.api('/application/create', { nameCN, nameEN, description: '', kind: 'api' });
  const app = (await server.api('/application/list')).find((a) => a.nameEN === nameEN);
  await server.api('/handler/create', { applicationID: app.id, nameCN: handlerCN, handlerEN, description: '', isInternal: false });
  const hid = (await server.api('/handler/list', { applicationID: app.id }))[0].id;
  return { app, hid };
}

describe('console', () => {
  let appId;
  let handlerId;

  test('the shell opens with its navigation, header buttons and system information', async () => {
    await withPage({}, async (page) => {
      await page.goto(`${server.base}/frame/`);
      await page.waitForSelector('.app-item');
      // The database component's table manager joins the built-in items in its
      // menu order, once the menu has come.
      const labels = async () => (await page.locator('.app-item').allInnerTexts()).map((t) => t.trim().split(/\s+/).pop());
      await settled(labels, ['应用管理', '数据库管理', '运行管理', '系统信息']);
      assert.deepEqual(await page.locator('.app-group-title').allInnerTexts(), ['核心功能', '系统']);
      assert.equal(await page.locator('.app-item.app-active').getAttribute('data-key'), 'applications');
      assert.equal(await page.locator('.app-title').innerText(), '应用管理');
      assert.ok(await page.locator('.app-refresh').isVisible());
      assert.ok(await page.locator('.app-add').isVisible());
      assert.ok(!(await page.locator('.app-back').isVisible()));
      await shot(page, 'shell-empty');

      await page.click('.app-item[data-key="settings"]');
      const exe = page.locator('.settings-value[data-key="exePath"]');
      await page.waitForFunction(() => !document.querySelector('.settings-value[data-key="exePath"]').textContent.includes('加载中'));
      assert.equal(await exe.innerText(), `${server.dir}/dadared`);
      assert.equal(await page.locator('.settings-value[data-key="dbPath"]').innerText(), `${server.dir}/nvdata.db`);
      assert.ok(!(await page.locator('.app-refresh').isVisible()));
      assert.ok(!(await page.locator('.app-add').isVisible()));
      await shot(page, 'settings');

      await page.click('.app-item[data-key="runtime"]');
      await page.waitForSelector('.runtime-empty');
      assert.equal(await page.locator('.runtime-empty').innerText(), '暂无已发布的应用，请先在「应用管理」中发布应用。');
      assert.ok(await page.locator('.app-refresh').isVisible());
      assert.ok(!(await page.locator('.app-add').isVisible()));

      // Collapsing the bar keeps the icons.
      await page.click('.app-toggle');
      assert.ok(await page.locator('.app-nav.app-collapsed').isVisible());
    });
  });

  test('plug-in menu items join their groups in order; duplicates in a group are dropped', async () => {
    await withPage({}, async (page) => {
      await page.route('**/frame/api/nav/menu', (route) => route.fulfill({
        contentType: 'application/json',
        body: JSON.stringify([
          { key: 'dudoda', pluginName: 'dudoda', label: '数据库管理', icon: '📊', group: '核心功能', order: 20 },
          { key: 'dudoda', pluginName: 'dudoda', label: '重复', icon: '📊', group: '核心功能', order: 5 },
          { key: 'early', label: '无序号', group: '系统' },
          { key: 'dudoda', label: '另一组', group: '扩展' },
          { label: '无键', group: '系统' },
        ]),
      }));
      await page.goto(`${server.base}/frame/`);
      await page.waitForSelector('.app-item[data-key="early"]');
      const keys = await page.locator('.app-item').evaluateAll((els) => els.map((e) => e.dataset.key));
      assert.deepEqual(keys, ['applications', 'dudoda', 'runtime', 'early', 'settings', 'dudoda']);
      assert.deepEqual(await page.locator('.app-group-title').allInnerTexts(), ['核心功能', '系统', '扩展']);
      assert.equal(await page.locator('.app-item[data-key="early"] .app-item-icon').innerText(), '•');
      // An unknown page key shows the application list with nothing highlighted.
      // Added and clicked at once: the header is written again when the
      // console's list comes in.
      await page.evaluate(() => {
        document.querySelector('.app-breadcrumb').insertAdjacentHTML('beforeend', '<span data-nav="nowhere">x</span>');
        document.querySelector('[data-nav="nowhere"]').click();
      });
      assert.equal(await page.locator('.app-item.app-active').count(), 0);
      assert.equal(await page.locator('.app-title').innerText(), '应用管理');
    });
  });

  test('an application named like markup is created with the form and shown as text everywhere', async () => {
    await withPage({}, async (page) => {
      await page.goto(`${server.base}/frame/`);
      await page.waitForSelector('.ccl-empty');
      await page.click('.app-add');
      await page.click('.sie-ok');
      assert.equal(await takeHint(page), '请填写应用中文名和英文名');
      await page.fill('.sie-name', XSS);
      await page.fill('.sie-name-en', 'shop');
      await page.fill('.sie-desc', '商城接口');
      await shot(page, 'app-form');
      await page.click('.sie-ok');
      await page.waitForSelector('.ccl-card');
      assert.equal(await page.locator('.ccl-card .ccl-label').innerText(), XSS);
      assert.deepEqual(await page.locator('.ccl-card .ccl-badge').allInnerTexts(), ['v1.0.0', '设计中', '0次安装']);
      await page.waitForSelector('.hdlr-edit-grid');
      assert.ok((await page.locator('.hdlr-edit-grid').innerText()).includes('商城接口'));
      await shot(page, 'app-list');

      // A second application with the same English name is refused and the form stays.
      const refused = await openPage(chrome.context, { allowRefused: ['/application/create'] });
      try {
        const p2 = refused.page;
        await p2.goto(`${server.base}/frame/`);
        await p2.waitForSelector('.ccl-card');
        await p2.click('.app-add');
        await p2.fill('.sie-name', '另一个');
        await p2.fill('.sie-name-en', 'shop');
        await p2.click('.sie-ok');
        assert.match(await takeHint(p2), /^添加失败：.*shop/);
        assert.ok(await p2.locator('.sie-box').isVisible());
        assert.deepEqual(refused.problems, []);
      } finally {
        await refused.close();
      }

      const apps = await server.api('/application/list');
      assert.equal(apps.length, 1);
      appId = apps[0].id;
      assert.equal(apps[0].name, XSS);
      assert.equal(await page.locator('img[src="x"]').count(), 0);
    });
  });

  test('deleting an application that the server refuses shows its message and keeps it', async () => {
    await withPage({ allowRefused: ['/application/delete'] }, async (page) => {
      await page.goto(`${server.base}/frame/`);
      await page.waitForSelector('.ccl-card');
      await page.click('.ccl-card .ccl-action[title="删除"]');
      await page.waitForSelector('.fep-confirm');
      assert.equal(await page.locator('.fep-confirm-text').innerText(), `确定要删除应用「${XSS}」吗？`);
      await page.click('.fep-confirm .svc-btn-danger');
      assert.equal(await takeHint(page), '删除失败: 暂未实现');
      assert.equal(await page.locator('.ccl-card').count(), 1);
      assert.equal(await page.locator('.ccl-card .ccl-label').innerText(), XSS);
      assert.equal((await server.api('/application/list')).length, 1);
      assert.equal(await page.locator('img[src="x"]').count(), 0);
    });
  });

  test('the detail page adds an endpoint; a refused rename is shown and the names come back', async () => {
    await withPage({ allowRefused: ['/handler/save'] }, async (page) => {
      await page.goto(`${server.base}/frame/`);
      await page.waitForSelector('.hdlr-edit-row');
      await page.click('.hdlr-edit-row .svc-btn-primary:has-text("设计")');
      await page.waitForSelector('.apd-seg .sgc-btn');
      assert.equal(await page.locator('.app-title').innerText(), '应用信息');
      // The header names the application once the console's list is in.
      await settled(() => page.locator('.app-breadcrumb').innerText(), `应用管理 / ${XSS}`);
      assert.ok(await page.locator('.app-back').isVisible());
      assert.ok(!(await page.locator('.app-refresh').isVisible()));
      assert.equal(await page.locator('.app-item.app-active').getAttribute('data-key'), 'applications');
      assert.deepEqual(await page.locator('.apd-seg .sgc-btn').allInnerTexts(), ['接口管理', '内部流程', '详情', '组件管理']);

      for (const [cn, en] of [['查询订单', 'queryOrder'], ['下单', 'placeOrder']]) {
        await page.click('.apd-slot .svc-btn:has-text("+ 添加接口")');
        await page.fill('.svc-f-cn', cn);
        await page.fill('.svc-f-en', en);
        await page.click('.svc-ok');
        await page.waitForSelector(`.ccl-label:has-text("/shop/${en}")`);
      }
      assert.deepEqual((await page.locator('.ccl-card .ccl-label').allInnerTexts()).sort(), ['/shop/placeOrder', '/shop/queryOrder']);
      await page.waitForSelector('.ccl-drawer-inner .svc-btn-primary:has-text("编辑流程图")');
      await shot(page, 'detail-endpoints');

      // A rename the server refuses (an English name it does not admit) is shown
      // and the previous names stay.
      const second = page.locator('.ccl-card', { hasText: '/shop/placeOrder' });
      await second.locator('.ccl-action[title="编辑"]').click();
      await second.locator('.hdlr-edit-form input').nth(1).waitFor();
      await second.locator('.hdlr-edit-form input').nth(0).fill('改名');
      await second.locator('.hdlr-edit-form input').nth(1).fill('place order');
      await second.locator('.hdlr-edit-form input').nth(2).fill('新的描述');
      await second.locator('.hdlr-edit-actions .svc-btn-primary').click();
      const refusal = await takeHint(page);
      assert.match(refusal, /^保存失败: 英文名 "place order" 无效/);
      await second.locator('.hdlr-edit-actions .svc-btn:has-text("取消")').click();
      assert.deepEqual((await page.locator('.ccl-card .ccl-label').allInnerTexts()).sort(), ['/shop/placeOrder', '/shop/queryOrder']);
      const handlers = await server.api('/handler/list', { applicationID: appId });
      assert.deepEqual(handlers.map((h) => h.path).sort(), ['placeOrder', 'queryOrder']);
      assert.ok(handlers.every((h) => h.description === ''));
      assert.deepEqual(handlers.map((h) => h.desc).sort(), ['下单', '查询订单'].sort());

      // A rename the server accepts is shown after its reply.
      await second.locator('.ccl-action[title="编辑"]').click();
      await second.locator('.hdlr-edit-form input').nth(0).fill('');
      await second.locator('.hdlr-edit-form input').nth(1).fill('submitOrder');
      await second.locator('.hdlr-edit-actions .svc-btn-primary').click();
      await page.waitForSelector('.ccl-label:has-text("/shop/submitOrder")');
      const renamed = (await server.api('/handler/list', { applicationID: appId })).find((h) => h.path === 'submitOrder');
      assert.equal(renamed.desc, '下单');

      // Deleting it.
      const third = page.locator('.ccl-card', { hasText: '/shop/submitOrder' });
      await third.locator('.ccl-action[title="删除"]').click();
      await third.locator('.fep-confirm').waitFor();
      assert.equal(await third.locator('.fep-confirm-text').innerText(), '确定要删除接口「submitOrder」吗？');
      await third.locator('.svc-btn-danger').click();
      await page.waitForFunction(() => document.querySelectorAll('.ccl-card').length === 1);

      await page.click('.sgc-btn:has-text("详情")');
      await page.waitForSelector('.ccl-card');
      const facts = await page.locator('.ccl-card').allInnerTexts();
      assert.ok(facts.some((t) => t.includes('英文名') && t.includes('shop')));
      assert.ok(facts.some((t) => t.includes('接口数') && t.includes('1 个')));
      await shot(page, 'detail-info');
      await page.click('.sgc-btn:has-text("组件管理")');
      await page.waitForSelector('.adc-grid');

      handlerId = (await server.api('/handler/list', { applicationID: appId }))[0].id;
      assert.equal(await page.locator('img[src="x"]').count(), 0);
    });
  });

  test('the editor adds, connects and deletes a node with the hover buttons and sets the end node output', async () => {
    await withPage({}, async (page) => {
      await page.goto(`${server.base}/frame/`);
      await page.waitForSelector('.hdlr-edit-row');
      await page.click('.hdlr-edit-row .svc-btn-primary:has-text("设计")');
      await page.click('.ccl-drawer-inner .svc-btn-primary:has-text("编辑流程图")');
      await page.waitForSelector('.flowchart-title');
      assert.equal(await page.locator('.flowchart-title').innerText(), '流程图编辑 - shop / queryOrder');
      await nodeOf(page, 'End').waitFor();

      // Start -> new process node.
      await nodeAction(page, 'Start', 'add');
      await nodeAction(page, 'Start', 'add-node-Process');
      assert.equal(await takeHint(page), '节点已添加');
      await nodeOf(page, 'Process').waitFor();
      // Done with 开始, its buttons go; the new node's show anywhere along its
      // right edge, and only its own.
      await settled(() => shownButtons(page), []);
      const procBox = await nodeOf(page, 'Process').locator('.fc-node > :first-child').boundingBox();
      for (const y of [procBox.y + 3, procBox.y + procBox.height / 2, procBox.y + procBox.height - 3]) {
        await page.mouse.move(procBox.x + procBox.width - 6, y);
        await settled(() => shownButtons(page), ['Process']);
      }
      await page.mouse.move(procBox.x + procBox.width / 2, procBox.y + procBox.height / 2);
      await settled(() => shownButtons(page), []);
      let chart = await chartOf(handlerId);
      const start = chart.nodes.find((n) => n.nodeKind === 'Start');
      const proc = chart.nodes.find((n) => n.nodeKind === 'Process');
      const end = chart.nodes.find((n) => n.nodeKind === 'End');
      assert.equal(start.nextNode?.targetNodeId, proc.id);
      await shot(page, 'editor-added');

      // The process node has no executor yet: its panel offers the executors
      // and renames the node.
      await nodeAction(page, 'Process', 'edit');
      await page.waitForSelector('.sidebar-ctrl-panel .node-action-input');
      assert.equal(await page.locator('.sidebar-ctrl-title').innerText(), '选择执行器');
      await shot(page, 'editor-selector');
      await page.fill('.node-action-input', '计算运费');
      await page.click('.node-action-btn:has-text("更改")');
      assert.equal(await takeHint(page), '节点名称已更新');
      chart = await chartOf(handlerId);
      assert.equal(chart.nodes.find((n) => n.id === proc.id).label, '计算运费');
      await nodeOf(page, 'Process').filter({ hasText: '计算运费' }).waitFor();

      // Process -> End through connect mode.
      await nodeAction(page, 'Process', 'connect');
      await page.waitForSelector('.fc-connect-line', { state: 'attached' });
      await nodeOf(page, 'End').locator('.fc-node > :first-child').click();
      assert.equal(await takeHint(page), '连线成功');
      chart = await chartOf(handlerId);
      assert.equal(chart.nodes.find((n) => n.id === proc.id).nextNode?.targetNodeId, end.id);
      assert.equal(await page.locator('.lf-edge').count(), 2);

      // Escape leaves connect mode without a call.
      await nodeAction(page, 'Start', 'connect');
      await page.waitForSelector('.fc-connect-line', { state: 'attached' });
      await page.keyboard.press('Escape');
      assert.equal(await takeHint(page), '已取消连线');
      assert.equal(await page.locator('.fc-connect-line').count(), 0);

      // Delete the process node; the server relinks its neighbours.
      await nodeAction(page, 'Process', 'delete');
      assert.equal(await takeHint(page), '节点已删除');
      chart = await chartOf(handlerId);
      assert.equal(chart.nodes.length, 2);
      if (chart.nodes.find((n) => n.nodeKind === 'Start').nextNode?.targetNodeId !== end.id) {
        await nodeAction(page, 'Start', 'connect');
        await nodeOf(page, 'End').locator('.fc-node > :first-child').click();
        assert.equal(await takeHint(page), '连线成功');
      }
      chart = await chartOf(handlerId);
      assert.equal(chart.nodes.find((n) => n.nodeKind === 'Start').nextNode?.targetNodeId, end.id);

      // The end node's own page sets its output through the field picker.
      await server.api('/dc/add-subdefinor', {
        handlerID: handlerId, parentPath: 'data', name: 'result', definorType: 'object',
        executorID: end.id, dcfieldholderKey: 'output', inputType: 2,
      });
      await nodeAction(page, 'End', 'edit');
      await page.waitForSelector('.sidebar-ctrl-panel .end-panel__pick');
      assert.equal(await page.locator('.sidebar-ctrl-title').innerText(), '节点配置');
      await shot(page, 'editor-end-panel');
      await page.click('.end-panel__pick');
      await page.waitForSelector('.fpk-row[data-path="data.result"]');
      assert.equal(await page.locator('.fpk-title').innerText(), '路径选择');
      await shot(page, 'editor-picker');
      await page.click('.fpk-row[data-path="data.result"]');
      await page.waitForSelector('.fpk-crumb:has-text("result")');
      await page.click('.fpk-btn:has-text("选择当前路径")');
      await page.waitForSelector('.end-panel__value:has-text("data.result")');
      chart = await chartOf(handlerId);
      assert.equal(chart.nodes.find((n) => n.nodeKind === 'End').execConfig?.outputPath, 'data.result');
      await page.click('.sidebar-ctrl-close');

      await page.click('[data-btn="save"]');
      assert.equal(await takeHint(page), '流程图已保存');
      await page.click('[data-btn="check"]');
      assert.equal(await takeHint(page), '流程图连通性检查通过');
    });
  });

  test('the flow runs step by step to its end, and the chart JSON viewer toggles its form', async () => {
    const alerts = [];
    const onDialog = async (d) => { alerts.push(d.message()); await d.accept(); };
    await withPage({ onDialog }, async (page) => {
      await page.goto(`${server.base}/frame/?applicationId=${appId}&handlerId=${handlerId}`);
      await nodeOf(page, 'End').waitFor();
      await page.waitForSelector('[data-btn="step"]', { state: 'visible' });
      await page.click('[data-btn="step"]');
      await page.waitForSelector('.sre-start');
      await shot(page, 'step-input');
      await page.fill('.sre-input', '{"result": ');
      await page.click('.sre-start');
      await settled(() => alerts.length, 1);
      assert.match(alerts[0], /^JSON 格式错误：/);
      assert.ok(await page.locator('.sre-start').isVisible());
      await page.fill('.sre-input', '{}');
      await page.click('.sre-start');
      await page.waitForSelector('.sre-next');
      // Start -> End ends within the first step: the dialog shows the whole run.
      for (let i = 0; i < 5 && !(await page.locator('.sre-next').isDisabled()); i++) {
        await page.click('.sre-next');
        await page.waitForFunction(() => !document.querySelector('.sre-running'));
      }
      assert.ok(await page.locator('.sre-next').isDisabled());
      assert.ok(await page.locator('.sre-all').isDisabled());
      const log = await page.locator('.sre-entry').allInnerTexts();
      assert.match(log[0], /✓\s*#1 开始/);
      assert.equal(await page.locator('.sre-output').innerText(), '{}');
      JSON.parse(await page.locator('.sre-board').innerText());
      await shot(page, 'step-run');
      await page.click('.modal-ctrl-close');

      await page.click('[data-btn="view"]');
      await page.waitForSelector('.vfj-code');
      const formatted = await page.locator('.vfj-code').innerText();
      assert.equal(JSON.stringify(JSON.parse(formatted), null, 2), formatted.trim());
      await page.click('.vfj-toggle');
      assert.equal(await page.locator('.vfj-toggle').innerText(), '格式化');
      assert.ok(!(await page.locator('.vfj-code').innerText()).includes('\n'));
      await page.click('.modal-ctrl-close');

      // Closing a direct entry goes to its application's page.
      await page.click('[data-btn="close"]');
      await page.waitForSelector('.apd-seg');
      assert.equal(new URL(page.url()).search, `?${new URLSearchParams({ applicationId: appId })}`);
    });
  });

  test('publish from the list, start in run management, the endpoint answers, then stop it', async () => {
    await withPage({}, async (page) => {
      await page.goto(`${server.base}/frame/`);
      await page.waitForSelector('.hdlr-edit-row');
      await page.click('.hdlr-edit-row .svc-btn:has-text("转为发布状态")');
      await page.waitForSelector('.apd-box');
      assert.deepEqual(await page.locator('.apd-ver input').evaluateAll((els) => els.map((e) => e.value)), ['1', '0', '0']);
      await page.fill('.apd-minor', '1.5');
      await page.click('.apd-ok');
      assert.equal(await takeHint(page), '显示版本号必须为非负整数');
      await page.fill('.apd-minor', '2');
      await page.click('.apd-ok');
      assert.equal(await takeHint(page), '已发布，请到「运行管理」中启动该应用');
      await page.waitForSelector('.ccl-badge:has-text("已发布")');
      assert.deepEqual(await page.locator('.ccl-card .ccl-badge').allInnerTexts(), ['v1.2.0', '已发布', '0次安装']);
      await page.waitForSelector('.hdlr-edit-row .svc-btn:has-text("转为设计模式")');
      await shot(page, 'app-published');

      await page.click('.app-item[data-key="runtime"]');
      await page.waitForSelector('.runtime-btn');
      assert.equal(await page.locator('.ccl-card .ccl-label').innerText(), XSS);
      assert.equal(await page.locator('.runtime-btn').innerText(), '启动');
      await page.click('.runtime-btn');
      await page.waitForSelector('.runtime-btn:has-text("停止")');
      assert.deepEqual(await page.locator('.ccl-card .ccl-badge').allInnerTexts(), ['v1.2.0', '运行中']);
      await shot(page, 'runtime-running');

      const resp = await fetch(`${server.base}/shop/queryOrder`, { method: 'POST', body: '{}' });
      assert.equal(resp.status, 200);
      assert.deepEqual(await resp.json(), {});

      await page.click('.runtime-btn');
      await page.waitForSelector('.runtime-btn:has-text("启动")');
      assert.deepEqual(await page.locator('.ccl-card .ccl-badge').allInnerTexts(), ['v1.2.0', '已停止']);
      const after = await fetch(`${server.base}/shop/queryOrder`, { method: 'POST', body: '{}' });
      assert.notEqual(after.status, 200);
      assert.equal(await page.locator('img[src="x"]').count(), 0);
    });
  });

  test('view mode hides the editing controls; a reload on any console address shows the console', async () => {
    await withPage({}, async (page) => {
      await page.goto(`${server.base}/frame/some/deep/link`);
      await page.waitForSelector('.hdlr-edit-row .svc-btn:has-text("查看")');
      await page.click('.hdlr-edit-row .svc-btn:has-text("查看")');
      await page.waitForSelector('.ccl-drawer-inner .svc-btn-primary:has-text("查看流程图")');
      assert.equal(await page.locator('.apd-slot .svc-btn').count(), 0);
      assert.equal(await page.locator('.ccl-action').count(), 0);
      await page.click('.ccl-drawer-inner .svc-btn-primary:has-text("查看流程图")');
      await nodeOf(page, 'End').waitFor();
      assert.ok((await page.locator('.flowchart-title').innerText()).startsWith('流程图查看'));
      assert.equal(await page.locator('.fc-btn').count(), 0);
      assert.ok(!(await page.locator('[data-btn="save"]').isVisible()));
      assert.ok(!(await page.locator('[data-btn="check"]').isVisible()));
      await nodeOf(page, 'End').locator('.fc-node > :first-child').click();
      await page.waitForSelector('.sidebar-ctrl-panel .end-panel');
      assert.equal(await page.locator('.end-panel__pick').count(), 0);
      await page.click('.sidebar-ctrl-close');
      await page.click('[data-btn="close"]');
      await page.waitForSelector('.apd-seg');
      assert.equal(await page.locator('.app-breadcrumb').innerText(), `应用管理 / ${XSS}`);
      await page.reload();
      await page.waitForSelector('.ccl-card');
      assert.equal(await page.locator('img[src="x"]').count(), 0);
    });
  });

  test('condition branches: add and delete a condition from the node panel and add a node on a branch', async () => {
    const { app, hid } = await appWithHandler('分支', 'branches', '判断', 'decide');
    const onDialog = async (d) => {
      if (d.type() === 'prompt') await d.accept('vip');
      else await d.dismiss();
    };
    await withPage({ onDialog }, async (page) => {
      await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
      await nodeOf(page, 'Start').waitFor();
      await nodeAction(page, 'Start', 'add');
      await nodeAction(page, 'Start', 'add-node-Condition');
      assert.equal(await takeHint(page), '节点已添加');
      await nodeOf(page, 'Condition').waitFor();

      await nodeAction(page, 'Condition', 'edit');
      await page.waitForSelector('.sidebar-ctrl-panel .node-action-subtitle:has-text("分支连线")');
      await page.click('.node-action-btn:has-text("+ 添加条件")');
      assert.equal(await takeHint(page), '条件「vip」已添加');
      const labels = await page.locator('.sidebar-ctrl-panel .ccl-card .ccl-label').allInnerTexts();
      assert.ok(labels.includes('vip'), labels.join('|'));
      await shot(page, 'editor-branches');
      const chart = await chartOf(hid);
      const cond = chart.nodes.find((n) => n.nodeKind === 'Condition');
      assert.ok(cond.nextNodes.some((b) => b.conditionId === 'vip'));

      // The default branch cannot be deleted; an unconnected one can, after a confirmation.
      const def = page.locator('.sidebar-ctrl-panel .ccl-card', { hasText: '默认' });
      if (await def.count()) {
        await def.locator('.ccl-action[title="删除条件"]').click();
        assert.match(await takeHint(page), /^(默认条件不能删除|该条件有下级节点，请先断开连线后再删除)$/);
      }
      await page.locator('.sidebar-ctrl-panel .ccl-card', { hasText: 'vip' }).locator('.ccl-action[title="删除条件"]').click();
      assert.equal(await page.locator('.confirm-msg').innerText(), '确定要删除条件「vip」吗？');
      await page.click('.confirm-ok');
      assert.equal(await takeHint(page), '条件「vip」已删除');
      assert.ok(!(await chartOf(hid)).nodes.find((n) => n.nodeKind === 'Condition').nextNodes?.some((b) => b.conditionId === 'vip'));

      // The add menu of a condition node lists its branches, each with its type menu.
      await nodeAction(page, 'Condition', 'add');
      const branchMenu = nodeOf(page, 'Condition').locator('.fc-branch-menu');
      assert.ok(await branchMenu.isVisible());
      await nodeButton(page, nodeOf(page, 'Condition').first(), branchMenu.locator('[data-action="select-branch"]').first());
      await nodeButton(page, nodeOf(page, 'Condition').first(), branchMenu.locator('[data-action="add-node-Process"]').first());
      assert.equal(await takeHint(page), '节点已添加');
      await nodeOf(page, 'Process').waitFor();
    });
  });

  test('conditions named like the default branch\'s key are listed beside it and can be deleted', async () => {
    const { app, hid } = await appWithHandler('默认名', 'defaultnames', '判断', 'decide');
    const { nodeId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Condition' });
    for (const conditionId of ['__default__', '__default____default__', 'vip']) {
      await server.api('/condition/_test/add', { handlerID: hid, nodeId, conditionId });
    }
    await withPage({}, async (page) => {
      await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
      await nodeAction(page, 'Condition', 'edit');
      const labels = page.locator('.sidebar-ctrl-panel .ccl-card:has(.ccl-action[title="删除条件"]) .ccl-label');
      await settled(() => labels.allInnerTexts(), ['默认', '__default__', '__default____default__', 'vip']);
      await shot(page, 'editor-branch-default-names');
      await page.locator('.sidebar-ctrl-panel .ccl-card').filter({ has: page.locator('.ccl-label', { hasText: /^__default__$/ }) })
        .locator('.ccl-action[title="删除条件"]').click();
      assert.equal(await page.locator('.confirm-msg').innerText(), '确定要删除条件「__default__」吗？');
      await page.click('.confirm-ok');
      assert.equal(await takeHint(page), '条件「__default__」已删除');
      const ids = (await chartOf(hid)).nodes.find((n) => n.id === nodeId).nextNodes.map((b) => b.conditionId ?? '');
      assert.deepEqual(ids, ['', '__default____default__', 'vip']);
    });
  });

  test('a chart without stored positions is laid out along the flow', async () => {
    const { app, hid } = await appWithHandler('布局', 'layout', '布局', 'lay');
    // start -> condition; its default branch -> end, branch a -> p1 -> end,
    // branch b -> p2 -> p3 -> end. Nodes are added over the API, without positions.
    const { nodeId: cond } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Condition' });
    await server.api('/node/connect', { handlerID: hid, sourceNodeId: cond, targetNodeId: '__end__', conditionId: '' });
    const ids = { cond };
    for (const c of ['a', 'b']) await server.api('/condition/_test/add', { handlerID: hid, nodeId: cond, conditionId: c });
    ids.p1 = (await server.api('/node/add', { handlerID: hid, sourceNodeId: cond, nodeKind: 'Process', conditionId: 'a' })).nodeId;
    ids.p2 = (await server.api('/node/add', { handlerID: hid, sourceNodeId: cond, nodeKind: 'Process', conditionId: 'b' })).nodeId;
    ids.p3 = (await server.api('/node/add', { handlerID: hid, sourceNodeId: ids.p2, nodeKind: 'Process' })).nodeId;
    for (const n of [ids.p1, ids.p3]) await server.api('/node/connect', { handlerID: hid, sourceNodeId: n, targetNodeId: '__end__' });
    const chart = await chartOf(hid);
    assert.ok(chart.nodes.every((n) => typeof n.meta?.x !== 'number'), 'no stored positions');

    await withPage({}, async (page) => {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
      await page.waitForFunction((n) => document.querySelectorAll('.fc-node[data-node-id]').length === n, chart.nodes.length);
      const box = {};
      for (const n of chart.nodes) box[n.id] = await page.locator(`.fc-node[data-node-id="${n.id}"]`).boundingBox();
      const centre = (id) => ({ x: box[id].x + box[id].width / 2, y: box[id].y + box[id].height / 2 });
      // Every edge goes to the right.
      for (const n of chart.nodes) {
        const targets = [n.nextNode?.targetNodeId, ...(n.nextNodes || []).map((b) => b.targetNodeId)].filter(Boolean);
        for (const t of targets) assert.ok(centre(t).x > centre(n.id).x, `${n.id} -> ${t}`);
      }
      // The first way out stays on its source's row; branches lie below each other.
      assert.equal(centre(cond).y, centre('__start__').y);
      assert.ok(centre(ids.p1).y > centre(cond).y);
      assert.ok(centre(ids.p2).y > centre(ids.p1).y);
      assert.equal(centre(ids.p3).y, centre(ids.p2).y);
      await shot(page, 'editor-layout');
    });
  });

  test('a branch that leads back to an earlier node leaves the flow in order and in view', async () => {
    const { app, hid } = await appWithHandler('重试', 'retry', '重试', 'retry');
    // start -> p1 -> p2 -> condition; its default branch -> end, its branch
    // "again" -> p1.
    const { nodeId: p1 } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Process' });
    const { nodeId: p2 } = await server.api('/node/add', { handlerID: hid, sourceNodeId: p1, nodeKind: 'Process' });
    const { nodeId: cond } = await server.api('/node/add', { handlerID: hid, sourceNodeId: p2, nodeKind: 'Condition' });
    await server.api('/condition/_test/add', { handlerID: hid, nodeId: cond, conditionId: 'again' });
    await server.api('/node/connect', { handlerID: hid, sourceNodeId: cond, targetNodeId: '__end__', conditionId: '' });
    await server.api('/node/connect', { handlerID: hid, sourceNodeId: cond, targetNodeId: p1, conditionId: 'again' });
    const chart = await chartOf(hid);
    assert.deepEqual(chart.nodes.find((n) => n.id === cond).nextNodes.map((b) => b.targetNodeId).sort(), ['__end__', p1].sort());

    await withPage({}, async (page) => {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
      await page.waitForFunction(() => document.querySelectorAll('.lf-edge').length === 5);
      await shot(page, 'editor-loop-back');
      const canvas = await page.locator('.flowchart-canvas').boundingBox();
      const order = ['__start__', p1, p2, cond, '__end__'];
      const boxes = [];
      for (const id of order) boxes.push(await page.locator(`.fc-node[data-node-id="${id}"] > :first-child`).boundingBox());
      // Each node lies in view, right of the one before it, clear of it.
      boxes.forEach((b, i) => {
        assert.ok(b.x >= canvas.x && b.x + b.width <= canvas.x + canvas.width, `${order[i]} at x ${b.x}`);
        if (i) assert.ok(b.x >= boxes[i - 1].x + boxes[i - 1].width, `${order[i]} after ${order[i - 1]}`);
      });
    });
  });

  test('dragging a node moves that node only: the start stays where it was after the chart is read again', async () => {
    const { app, hid } = await appWithHandler('拖动', 'dragging', '拖动', 'drag');
    const { nodeId: proc } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Process' });
    await server.api('/node/connect', { handlerID: hid, sourceNodeId: proc, targetNodeId: '__end__' });

    await withPage({}, async (page) => {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
      await page.waitForFunction(() => document.querySelectorAll('.lf-edge').length === 2);
      const startShape = page.locator('.fc-node[data-node-id="__start__"] > :first-child');
      const startBefore = await startShape.boundingBox();
      const drawnAt = await page.evaluate(() => Date.now());
      // The process node is dragged 200 px down (the editor takes no drop
      // within 500 ms of drawing).
      await page.waitForFunction((t) => Date.now() - t > 500, drawnAt);
      const move = page.waitForResponse((r) => r.url().endsWith('/frame/api/node/update-meta'));
      const box = await page.locator(`.fc-node[data-node-id="${proc}"] > :first-child`).boundingBox();
      await page.mouse.move(box.x + 40, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + 40, box.y + box.height / 2 + 200, { steps: 10 });
      await page.mouse.up();
      assert.equal((await move).status(), 200);
      assert.equal(typeof (await chartOf(hid)).nodes.find((n) => n.id === proc).meta?.y, 'number');
      const reread = page.waitForResponse((r) => r.url().endsWith('/frame/api/chart/chartjson'));
      await page.click('[data-btn="refresh"]');
      await reread;
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      // Drawn again from the stored place (the grid may have rounded it).
      const procShape = page.locator(`.fc-node[data-node-id="${proc}"] > :first-child`);
      await settled(async () => ((await procShape.boundingBox())?.y ?? 0) > box.y + 150, true);
      await shot(page, 'editor-drag-start-stays');
      assert.deepEqual(await startShape.boundingBox(), startBefore);
    });
  });

  test('a long node name is drawn cut to its node, whole on hover and in the rename box', async () => {
    const { app, hid } = await appWithHandler('长名', 'longname', '长名', 'long');
    const { nodeId } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Process' });
    await server.api('/node/connect', { handlerID: hid, sourceNodeId: nodeId, targetNodeId: '__end__' });
    const label = '这是一个非常非常长的节点名称用来测试绘制时是否会溢出节点边界以及按钮是否依然可以点击';
    await server.api('/node/update-label', { handlerID: hid, nodeId, label });

    await withPage({}, async (page) => {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
      await page.waitForFunction(() => document.querySelectorAll('.lf-edge').length === 2);
      const node = nodeOf(page, 'Process');
      const shape = await node.locator('.fc-node > :first-child').boundingBox();
      const text = node.locator('text').filter({ hasText: '这是一个' }).first();
      const drawn = await text.boundingBox();
      assert.ok(drawn.x >= shape.x && drawn.x + drawn.width <= shape.x + shape.width, `text ${JSON.stringify(drawn)} in ${JSON.stringify(shape)}`);
      assert.match(await text.textContent(), /^这是一个.*…$/);
      assert.equal(await node.locator('.fc-node > title').textContent(), label);
      await shot(page, 'editor-long-label');

      await nodeAction(page, 'Process', 'edit');
      await page.waitForSelector('.sidebar-ctrl-panel .node-action-input');
      assert.equal(await page.inputValue('.node-action-input'), label);
    });
  });

  test('branches that lead to the same node are drawn apart, each with its name', async () => {
    const { app, hid } = await appWithHandler('并线', 'lanes', '判断', 'lanes');
    const { nodeId: cond } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Condition' });
    for (const c of ['big', 'small']) await server.api('/condition/_test/add', { handlerID: hid, nodeId: cond, conditionId: c });
    for (const c of ['', 'big', 'small']) await server.api('/node/connect', { handlerID: hid, sourceNodeId: cond, targetNodeId: '__end__', conditionId: c });

    await withPage({}, async (page) => {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
      await page.waitForFunction(() => document.querySelectorAll('.lf-edge').length === 4);
      const edges = await page.locator('.lf-edge').evaluateAll((es) => es.map((e) => ({
        points: e.querySelector('polyline').getAttribute('points'),
        text: e.textContent,
      })));
      const branches = edges.filter((e) => e.text);
      assert.deepEqual(branches.map((e) => e.text).sort(), ['big', 'small', '默认']);
      assert.equal(new Set(branches.map((e) => e.points)).size, 3, JSON.stringify(branches));
      await shot(page, 'editor-lanes');
    });
  });

  test('three branches from one node: each name is drawn clear of the nodes, nearest its own node, and every arrowhead shows', async () => {
    const { app, hid } = await appWithHandler('三路分级', 'three', '分级', 'tiers');
    // Each branch leads to a node of its own, and each of those to the end:
    // the branches leave the condition node along one trunk.
    const { nodeId: cond } = await server.api('/node/add', { handlerID: hid, sourceNodeId: '__start__', nodeKind: 'Condition' });
    for (const c of ['条件_2', '条件_3']) await server.api('/condition/_test/add', { handlerID: hid, nodeId: cond, conditionId: c });
    const target = {};
    for (const c of ['', '条件_2', '条件_3']) {
      target[c || '默认'] = (await server.api('/node/add', { handlerID: hid, sourceNodeId: cond, nodeKind: 'Process', conditionId: c })).nodeId;
      await server.api('/node/connect', { handlerID: hid, sourceNodeId: target[c || '默认'], targetNodeId: '__end__' });
    }

    await withPage({}, async (page) => {
      await page.goto(`${server.base}/frame/?applicationId=${app.id}&handlerId=${hid}`);
      await page.waitForFunction(() => document.querySelectorAll('.lf-line-text').length === 3);
      const seen = await page.evaluate(() => {
        const rect = (e) => { const r = e.getBoundingClientRect(); return { x1: r.left, y1: r.top, x2: r.right, y2: r.bottom }; };
        const nodes = [...document.querySelectorAll('.fc-node[data-node-id]')].map((n) => ({ id: n.dataset.nodeId, ...rect(n.firstElementChild) }));
        const labels = [...document.querySelectorAll('.lf-line-text')].map((g) => ({ text: g.textContent, ...rect(g.querySelector('rect')) }));
        // What a person sees just inside each arrowhead: the spot 4 px back
        // from the line's tip, along its last run.
        const arrows = [...document.querySelectorAll('.lf-edge polyline')].map((line) => {
          const pts = line.points;
          const tip = pts.getItem(pts.numberOfItems - 1);
          const ctm = line.getScreenCTM();
          const at = new DOMPoint(tip.x - 4, tip.y).matrixTransform(ctm);
          const hit = document.elementFromPoint(at.x, at.y);
          let what = String(hit?.tagName);
          if (hit?.closest('.lf-line-text')) what = 'label';
          else if (hit?.closest('.fc-node')) what = 'node';
          else if (hit?.closest('.lf-edge')) what = 'line';
          return { x: at.x, y: at.y, hit: what };
        });
        return { nodes, labels, arrows };
      });
      const overlap = (a, b) => a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;
      const centre = (b) => ({ x: (b.x1 + b.x2) / 2, y: (b.y1 + b.y2) / 2 });
      const faults = [];
      assert.deepEqual(seen.labels.map((l) => l.text).sort(), ['条件_2', '条件_3', '默认']);
      for (const l of seen.labels) {
        for (const n of seen.nodes) if (overlap(l, n)) faults.push(`${l.text} lies under node ${n.id}`);
        for (const o of seen.labels) if (o !== l && overlap(l, o)) faults.push(`${l.text} overlaps ${o.text}`);
        // Of the three branch nodes, the one a label lies nearest is its own.
        const dist = (id) => {
          const a = centre(l);
          const b = centre(seen.nodes.find((n) => n.id === id));
          return Math.hypot(a.x - b.x, a.y - b.y);
        };
        const nearest = Object.keys(target).sort((p, q) => dist(target[p]) - dist(target[q]))[0];
        if (nearest !== l.text) faults.push(`${l.text} lies nearest the node of ${nearest}`);
      }
      assert.equal(seen.arrows.length, 7);
      for (const a of seen.arrows) if (a.hit !== 'line') faults.push(`an arrowhead at ${a.x},${a.y} is under a ${a.hit}`);
      assert.deepEqual(faults, []);
      await shot(page, 'editor-three-branches');
    });
  });

  test('internal flows are added and listed in their own panel', async () => {
    const app = (await server.api('/application/list')).find((a) => a.nameEN === 'branches');
    await withPage({}, async (page) => {
      await page.goto(`${server.base}/frame/`);
      await page.waitForSelector('.ccl-card');
      const card = page.locator('.ccl-card', { hasText: '分支' });
      if (!(await isOpen(card))) await card.locator('.ccl-head').click();
      await card.locator('.svc-btn:has-text("设计")').click();
      await page.click('.sgc-btn:has-text("内部流程")');
      await page.click('.apd-slot .svc-btn:has-text("+ 添加内部流程")');
      await page.click('.svc-ok');
      assert.equal(await takeHint(page), '请填写完整的内部流程信息');
      await page.click('.apd-slot .svc-btn:has-text("+ 添加内部流程")');
      await page.fill('.svc-f-cn', '计算运费');
      await page.fill('.svc-f-en', 'calcFreight');
      await page.click('.svc-ok');
      await page.waitForSelector('.ccl-label:has-text("计算运费")');
      // Badges longer than 8 characters are cut, with the whole text as tooltip.
      assert.deepEqual(await page.locator('.ccl-card .ccl-badge').allInnerTexts(), ['calcFrei...']);
      assert.equal(await page.locator('.ccl-card .ccl-badge').getAttribute('title'), 'calcFreight');
      assert.equal(await page.locator('.ccl-card .ccl-icon').innerText(), '内部');
      await page.waitForSelector('.ccl-drawer-inner .hdlr-edit-grid');
      assert.match(await page.locator('.ccl-drawer-inner .hdlr-edit-grid').innerText(), /内部流程\s+计算运费（calcFreight）/);
      await shot(page, 'detail-internal');
      // The endpoints panel does not list it.
      await page.click('.sgc-btn:has-text("接口管理")');
      await page.waitForSelector('.ccl-label:has-text("/branches/decide")');
      assert.equal(await page.locator('.ccl-card').count(), 1);
      const handlers = await server.api('/handler/list', { applicationID: app.id });
      assert.equal(handlers.filter((h) => h.isInternal).length, 1);
    });
  });

  test('a page in use keeps its place while the list of applications is read again', async () => {
    const app = (await server.api('/application/list')).find((a) => a.nameEN === 'branches');
    await withPage({}, async (page) => {
      const held = [];
      let details = 0;
      page.on('request', (r) => { if (r.url().endsWith('/frame/api/application/detail')) details += 1; });
      await page.route('**/frame/api/application/list', (route) => { held.push(route); });
      const release = async () => { for (const r of held.splice(0)) await r.continue(); };
      const sgc = (label) => page.locator(`.sgc-btn:text-is("${label}")`);

      // Opened from its address, the application's page is drawn before the
      // list comes; the tab chosen meanwhile stays once the list is in, and
      // only the header is written again.
      await page.goto(`${server.base}/frame/?applicationId=${app.id}`);
      await page.locator('.ccl-label', { hasText: '/branches/decide' }).waitFor();
      await sgc('详情').click();
      const facts = page.locator('.apd-body .ccl-label', { hasText: '英文名' });
      await facts.waitFor();
      await settled(() => held.length, 1);
      await release();
      await settled(() => page.locator('.app-breadcrumb').innerText(), '应用管理 / 分支');
      await page.waitForLoadState('networkidle');
      assert.equal(await sgc('详情').getAttribute('class'), 'sgc-btn sgc-active');
      assert.ok(await facts.isVisible());
      assert.equal(details, 1);
      await shot(page, 'detail-tab-kept');

      // The list page keeps its records while it reads them again: a card's
      // delete asks as it does at any other time.
      await page.click('.app-item[data-key="applications"]');
      await settled(() => held.length, 1);
      await release();
      const card = page.locator('.ccl-card', { hasText: '分支' });
      await card.waitFor();
      await page.click('.app-refresh');
      await settled(() => held.length, 1);
      await card.locator('.ccl-action[title="删除"]').click();
      await page.waitForSelector('.fep-confirm');
      assert.equal(await page.locator('.fep-confirm-text').innerText(), '确定要删除应用「分支」吗？');
      await release();
      await page.unroute('**/frame/api/application/list');
    });
  });

  test('the address names the open editor and its application\'s page: reload, Back, Forward and 关闭 keep the place', async () => {
    const app = (await server.api('/application/list')).find((a) => a.nameEN === 'branches');
    const hid = (await server.api('/handler/list', { applicationID: app.id })).find((h) => h.path === 'decide').id;
    const editorAt = `?${new URLSearchParams({ applicationId: app.id, handlerId: hid })}`;
    const appAt = `?${new URLSearchParams({ applicationId: app.id })}`;
    const search = (page) => new URL(page.url()).search;
    const title = (page) => page.locator('.flowchart-title').innerText();
    // A console mounted afresh names the application once its list is in.
    const crumbIs = (page, text) => settled(() => page.locator('.app-breadcrumb').innerText(), text);
    const openFromDetail = async (page, appName, button, handler) => {
      const card = page.locator('.ccl-card', { hasText: appName });
      await card.waitFor();
      if (!(await isOpen(card))) await card.locator('.ccl-head').click();
      await card.locator(`.svc-btn:has-text("${button}")`).click();
      const endpoint = page.locator('.ccl-card', { hasText: handler });
      await endpoint.waitFor();
      if (!(await isOpen(endpoint))) await endpoint.locator('.ccl-head').click();
      await endpoint.locator('.ccl-drawer-inner .svc-btn-primary').click();
      await nodeOf(page, 'Start').waitFor();
    };
    await withPage({}, async (page) => {
      await page.goto(`${server.base}/frame/`);
      await openFromDetail(page, '分支', '设计', '/branches/decide');
      assert.equal(search(page), editorAt);
      assert.equal(await title(page), '流程图编辑 - branches / decide');
      await shot(page, 'editor-address');

      // Back returns to the application's page at its own address; Forward opens the editor again.
      await page.goBack();
      await page.waitForSelector('.apd-seg');
      assert.equal(search(page), appAt);
      await crumbIs(page, '应用管理 / 分支');
      await page.goForward();
      await nodeOf(page, 'Condition').waitFor();
      assert.equal(search(page), editorAt);
      assert.equal(await title(page), '流程图编辑 - branches / decide');
      // "关闭" does what Back does.
      await page.click('[data-btn="close"]');
      await page.waitForSelector('.apd-seg');
      assert.equal(search(page), appAt);
      await crumbIs(page, '应用管理 / 分支');

      // A reload in the editor comes back to it, editable; "关闭" and Back
      // then return to the application's page, which a reload keeps too.
      await page.click('.ccl-drawer-inner .svc-btn-primary:has-text("编辑流程图")');
      await nodeOf(page, 'Condition').waitFor();
      await page.reload();
      await nodeOf(page, 'Condition').waitFor();
      assert.equal(search(page), editorAt);
      assert.equal(await title(page), '流程图编辑 - branches / decide');
      assert.ok(await page.locator('[data-btn="save"]').isVisible());
      await page.click('[data-btn="close"]');
      await page.waitForSelector('.apd-seg');
      assert.equal(search(page), appAt);
      await crumbIs(page, '应用管理 / 分支');
      await page.goForward();
      await nodeOf(page, 'Condition').waitFor();
      assert.equal(search(page), editorAt);
      await page.reload();
      await nodeOf(page, 'Condition').waitFor();
      await page.goBack();
      await page.waitForSelector('.apd-seg');
      assert.equal(search(page), appAt);
      await page.reload();
      await page.waitForSelector('.apd-seg');
      await page.locator('.ccl-card', { hasText: '/branches/decide' }).waitFor();
      await crumbIs(page, '应用管理 / 分支');
      // Back from the application's page shows the list; the editor's
      // address typed in gets its application's page before it.
      await page.click('.app-back');
      await page.waitForSelector('.app-item.app-active[data-key="applications"]');
      assert.equal(search(page), '');
      await page.goto(`${server.base}/frame/${editorAt}`);
      await nodeOf(page, 'Condition').waitFor();
      await page.click('[data-btn="close"]');
      await page.waitForSelector('.apd-seg');
      assert.equal(search(page), appAt);
      await page.goForward();
      await nodeOf(page, 'Condition').waitFor();
      await page.goBack();
      await page.waitForSelector('.apd-seg');
      await crumbIs(page, '应用管理 / 分支');

      // A published application's flow, opened for viewing, is still for viewing after a reload.
      await page.goto(`${server.base}/frame/`);
      await openFromDetail(page, XSS, '查看', '/shop/queryOrder');
      assert.ok((await title(page)).startsWith('流程图查看'));
      await page.reload();
      await nodeOf(page, 'End').waitFor();
      assert.ok((await title(page)).startsWith('流程图查看'));
      assert.equal(await page.locator('.fc-btn').count(), 0);
      assert.ok(!(await page.locator('[data-btn="save"]').isVisible()));
    });
  });

  test('a direct entry for an unknown application shows the server text', async () => {
    await withPage({ allowRefused: ['/application/detail'] }, async (page) => {
      await page.goto(`${server.base}/frame/?applicationId=nope&handlerId=nope`);
      await page.waitForSelector('text=加载失败');
      const text = await page.locator('#root').innerText();
      assert.match(text, /加载失败: 应用不存在/);
      assert.match(text, /该服务可能已被删除或未持久化（服务器重启后内存数据会丢失）。/);
      assert.equal(await page.locator('#root a').getAttribute('href'), '/frame/');
    });
  });

  test('renaming an application on its page: the header and every panel show the new names, and a later change keeps them', async () => {
    await server.api('/application/create', { nameCN: '旧店名', nameEN: 'oldshop', description: '旧描述', kind: 'api' });
    const app = (await server.api('/application/list')).find((a) => a.nameEN === 'oldshop');
    await server.api('/handler/create', { applicationID: app.id, nameCN: '查询', handlerEN: 'query', description: '', isInternal: false });
    const stored = async () => {
      const a = (await server.api('/application/list')).find((x) => x.id === app.id);
      return [a.name, a.nameEN, a.desc];
    };
    const facts = async (page) => {
      await page.locator('.apd-body .ccl-card').first().waitFor();
      return page.locator('.apd-body .ccl-card').allInnerTexts();
    };
    await withPage({}, async (page) => {
      await page.goto(`${server.base}/frame/?applicationId=${app.id}`);
      await settled(() => page.locator('.app-breadcrumb').innerText(), '应用管理 / 旧店名');
      await page.click('.sgc-btn:has-text("详情")');
      await page.click('.apd-slot .svc-btn:has-text("更改")');
      await page.fill('.sie-name', '新店名');
      await page.fill('.sie-name-en', 'newshop');
      await page.fill('.sie-desc', '新描述');
      await page.click('.sie-ok');
      await page.locator('.sie-mask').waitFor({ state: 'detached' });
      await settled(stored, ['新店名', 'newshop', '新描述']);
      await settled(() => page.locator('.app-breadcrumb').innerText(), '应用管理 / 新店名');
      await shot(page, 'detail-renamed');

      // Another panel and back: the new names, not those the page was entered with.
      await page.click('.sgc-btn:has-text("接口管理")');
      await page.locator('.apd-body .ccl-label', { hasText: '/newshop/query' }).waitFor();
      await page.click('.sgc-btn:has-text("详情")');
      const shown = await facts(page);
      assert.ok(shown.some((t) => t.includes('英文名') && t.includes('newshop')), shown.join(' | '));
      assert.ok(shown.some((t) => t.includes('描述') && t.includes('新描述')), shown.join(' | '));

      // The form opens on the names the server holds: changing the
      // description alone keeps the new names.
      await page.click('.apd-slot .svc-btn:has-text("更改")');
      assert.deepEqual([await page.inputValue('.sie-name'), await page.inputValue('.sie-name-en'), await page.inputValue('.sie-desc')],
        ['新店名', 'newshop', '新描述']);
      await page.fill('.sie-desc', '第三版');
      await page.click('.sie-ok');
      await page.locator('.sie-mask').waitFor({ state: 'detached' });
      await settled(stored, ['新店名', 'newshop', '第三版']);

      // The link leads to the list, which names it so as well.
      await page.click('.app-breadcrumb [data-nav="applications"]');
      await page.locator('.ccl-card .ccl-label', { hasText: '新店名' }).waitFor();
    });
  });

  test('a card opened after the application was published, started or taken back to design elsewhere shows its state as it is now', async () => {
    const { app, hid } = await appWithHandler('抽屉状态', 'drawerstate', '查询', 'q');
    await server.api('/node/connect', { handlerID: hid, sourceNodeId: '__start__', targetNodeId: '__end__' });
    const id = { applicationID: app.id };

    // The list is read, then another caller changes the application before
    // its card is opened: the list still holds the state it read.
    const cases = [
      {
        name: 'published and started',
        change: async () => {
          await server.api('/application/publish', { ...id, version: 1, displayVersion: 'v1.0.0' });
          await server.api('/application/start', id);
        },
        status: '运行中',
        buttons: ['转为设计模式', '查看'],
      },
      {
        name: 'stopped and taken back to design',
        change: async () => {
          await server.api('/application/stop', id);
          await server.api('/application/design', id);
        },
        status: '设计中',
        buttons: ['转为发布状态', '设计'],
      },
    ];
    for (const c of cases) {
      await withPage({}, async (page) => {
        // Every read of the list until the card is open answers what the first one read.
        let read;
        await page.route('**/frame/api/application/list', async (route) => {
          if (!read) {
            const first = await route.fetch();
            read = { status: first.status(), contentType: first.headers()['content-type'], body: await first.text() };
            await c.change();
          }
          await route.fulfill(read);
        });
        await page.goto(`${server.base}/frame/`);
        const card = page.locator('.ccl-card', { has: page.locator('.ccl-label', { hasText: '抽屉状态' }) });
        await card.waitFor();
        if (!(await isOpen(card))) await card.locator('.ccl-label').click();
        const row = card.locator('.hdlr-edit-row');
        await row.waitFor();
        assert.equal(await row.locator('.hdlr-edit-status').innerText(), c.status, c.name);
        assert.deepEqual(await row.locator('.svc-btn').allInnerTexts(), c.buttons, c.name);
        // The card's head follows the drawer.
        const badges = await card.locator('.ccl-head .ccl-badge').allInnerTexts();
        assert.deepEqual(badges.filter((b) => ['设计中', '已发布', '运行中'].includes(b)), [c.status], c.name);
        await shot(page, `app-drawer-${c.status}`);
        await page.unroute('**/frame/api/application/list');
        if (c.status !== '设计中') return;
        // Taken back to design, the application is at version 2, v1.0.1:
        // publishing from the drawer offers those and is accepted.
        await row.locator('.svc-btn:has-text("转为发布状态")').click();
        await page.waitForSelector('.apd-box');
        assert.equal(await page.locator('.apd-version').innerText(), '2');
        assert.deepEqual(await page.locator('.apd-ver input').evaluateAll((els) => els.map((e) => e.value)), ['1', '0', '1']);
        await page.click('.apd-ok');
        assert.equal(await takeHint(page), '已发布，请到「运行管理」中启动该应用');
        await settled(() => card.locator('.hdlr-edit-status').innerText(), '已发布');
      });
    }
    const stored = (await server.api('/application/list')).find((a) => a.id === app.id);
    assert.deepEqual([stored.published, stored.isRunning, stored.latestVersion], [true, false, 'v1.0.1']);
  });
});
