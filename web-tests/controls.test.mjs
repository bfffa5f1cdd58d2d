// The shared controls and helpers that plug-in pages import, exercised in the
// browser on the console's own files.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, openPage, startServer } from './harness.mjs';

let server;
let chrome;
let session;

before(async () => {
  server = await startServer();
  chrome = await launchBrowser();
  session = await openPage(chrome.context);
  await session.page.goto(`${server.base}/frame/`);
  await session.page.waitForSelector('.app-item');
});

after(async () => {
  assert.deepEqual(session?.problems ?? [], []);
  await session?.close();
  await chrome?.close();
  await server?.stop();
});

const run = (fn, arg) => session.page.evaluate(fn, arg);

test('validateValue checks typed text per field type', async () => {
  const cases = [
    ['', 1, { valid: false, error: 'ID 不能为空' }],
    ['123e4567-e89b-42d3-a456-426614174000', 1, { valid: true, value: '123e4567-e89b-42d3-a456-426614174000' }],
    ['123e4567-e89b-62d3-a456-426614174000', 1, { valid: false, error: '"123e4567-e89b-62d3-a…" 不是有效的 UUID 格式' }],
    ['  hello ', 2, { valid: true, value: 'hello' }],
    ['2147483647', 3, { valid: true, value: 2147483647 }],
    ['2147483648', 3, { valid: false, error: '"2147483648" 超出 int 范围' }],
    ['12a', 3, { valid: false, error: '"12a" 不是有效的整数' }],
    ['', 3, { valid: false, error: '整数值不能为空' }],
    ['9007199254740991', 4, { valid: true, value: '9007199254740991' }],
    ['-9007199254740992', 4, { valid: false, error: '"-9007199254740992" 超出安全整数范围' }],
    ['3.5kg', 5, { valid: true, value: 3.5 }],
    ['kg', 5, { valid: false, error: '"kg" 无法解析为浮点数' }],
    ['1', 6, { valid: true, value: true }],
    ['false', 6, { valid: true, value: false }],
    ['yes', 6, { valid: false, error: '"yes" 不是有效的布尔值（接受 true/false/1/0）' }],
    [' ', 7, { valid: false, error: '时间值不能为空' }],
    ['x', 9, { valid: true, value: 'x' }],
  ];
  const got = await run(async (list) => {
    const { validateValue } = await import('/frame/common/fieldtype_validator.js');
    return list.map(([text, type]) => validateValue(text, type));
  }, cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
});

test('field type names and codes convert both ways', async () => {
  const got = await run(async () => {
    const ft = await import('/frame/common/fieldtype.js');
    return {
      options: ft.FT_OPTIONS.map((o) => o.value),
      toName: [3, '7', 0, 'x', 1].map(ft.ftValueToName),
      toValue: ['', '0', 'float', '12', 'nope', 'id'].map(ft.ftNameToValue),
    };
  });
  assert.deepEqual(got, {
    options: [2, 3, 4, 5, 6, 7, 1],
    toName: ['int', 'time', '0', 'x', 'id'],
    toValue: [0, 0, 5, 12, 0, 1],
  });
});

test('CardListCtrl refuses bad items, opens one card at a time and keeps drawer contents', async () => {
  const got = await run(async () => {
    const { CardListCtrl } = await import('/frame/ctrls/cardlistctrl.js');
    const host = document.createElement('div');
    document.body.appendChild(host);
    const dup = new CardListCtrl({ items: [{ id: 'a' }, { id: 'a' }] }).mount(host);
    const noId = new CardListCtrl({ items: [{ itemLabel: 'x' }] }).mount(host);
    const calls = [];
    const list = new CardListCtrl({
      expandable: true,
      items: [
        { id: 'a', itemLabel: 'A', itemBadges: [{ text: '一二三四五六七八九' }, { text: '<b>x</b>' }] },
        { id: 'b', itemLabel: 'B' },
      ],
      onItemClick: (item, inner) => { calls.push(item.id); inner.textContent = `filled ${item.id}`; },
    });
    list.mount(host);
    const badges = [...host.querySelectorAll('.ccl-badge')].map((b) => [b.textContent, b.title]);
    list._toggleExpand('a');
    list._toggleExpand('b');
    const openAfterB = [...host.querySelectorAll('.ccl-card.ccl-open')].map((c) => c.dataset.id);
    list._toggleExpand('a');
    const drawerA = host.querySelector('#ccl-drawer-a .ccl-drawer-inner').textContent;
    const setErr = list.setItems([{ id: 'z' }, { id: 'z' }]);
    host.remove();
    return { dup, noId, badges, openAfterB, calls, drawerA, setErr };
  });
  assert.equal(got.dup, 'CardListCtrl: 重复的 item id: "a"');
  assert.equal(got.noId, 'CardListCtrl: item 缺少 id 属性');
  assert.deepEqual(got.badges, [['一二三四五六七八...', '一二三四五六七八九'], ['<b>x</b>', '<b>x</b>']]);
  assert.deepEqual(got.openAfterB, ['b']);
  assert.deepEqual(got.calls, ['a', 'b']);
  assert.equal(got.drawerA, 'filled a');
  assert.equal(got.setErr, 'CardListCtrl: 重复的 item id: "z"');
});

test('CardTableCtrl hides tags, then fields right to left, then folds the buttons', async () => {
  const got = await run(async () => {
    const { CardTableCtrl } = await import('/frame/ctrls/cardtablectrl.js');
    const host = document.createElement('div');
    document.body.appendChild(host);
    const table = new CardTableCtrl({
      columns: [
        { type: 'title-field', key: 'name' },
        { type: 'field', key: 'left', width: 100 },
        { type: 'field', key: 'right', width: 100 },
        { type: 'tag', key: 'tag', width: 100 },
      ],
      actionButtons: [{ icon: '✕', title: '删除', className: 'ctc-del-btn', onClick: () => {} }],
      items: [{ id: 1, name: '<i>n</i>', left: 'l', right: 'r', tag: 't' }],
    });
    table.mount(host);
    const hidden = () => [...host.querySelectorAll('.ctc-cell.ctc-hidden')].map((c) => c.dataset.key).sort().join(',');
    const states = [];
    // Preferred width: 140 + 3 × 100 + 28 + 24 = 492.
    for (const w of [600, 450, 350, 250, 150]) {
      host.style.width = `${w}px`;
      table._checkWidth();
      states.push([hidden(), host.querySelector('.ctc-more').style.display !== 'none']);
    }
    const title = host.querySelector('.ctc-cell[data-key="name"]').innerHTML;
    const empty = new CardTableCtrl({ columns: [] });
    const host2 = document.createElement('div');
    empty.mount(host2);
    host.remove();
    return { states, title, empty: host2.textContent };
  });
  assert.deepEqual(got.states, [
    ['', false],
    ['tag', false],
    ['right,tag', false],
    ['left,right,tag', false],
    ['left,right,tag', true],
  ]);
  assert.equal(got.title, '&lt;i&gt;n&lt;/i&gt;');
  assert.equal(got.empty, '暂无数据');
});

test('TagContainerCtrl read-only shows no add or delete marks and a tag click opens the drawer', async () => {
  const got = await run(async () => {
    const { TagContainerCtrl } = await import('/frame/ctrls/tagcontainerctrl.js');
    const host = document.createElement('div');
    host.style.width = '400px';
    document.body.appendChild(host);
    let clicked = null;
    const tags = new TagContainerCtrl({
      label: '字段',
      readonly: true,
      items: [{ label: '<b>a</b>' }, { label: 'b' }],
      onItemClick: (item, body) => { clicked = item.label; body.textContent = 'drawer'; },
    });
    tags.mount(host);
    const add = host.querySelectorAll('.tct-add').length;
    const del = host.querySelectorAll('.tct-del').length;
    const text = host.querySelector('.tct-tag').textContent;
    host.querySelector('.tct-tag').click();
    const drawer = document.querySelector('.tct-drawer .tct-drawer-body')?.textContent;
    tags.unmount();
    const left = document.querySelectorAll('.tct-drawer').length;
    host.remove();
    return { add, del, text, clicked, drawer, left };
  });
  assert.deepEqual(got, { add: 0, del: 0, text: '<b>a</b>', clicked: '<b>a</b>', drawer: 'drawer', left: 0 });
});

test('dialogs: a hint object shows one box, a confirmation resolves once, a modal replaces its content', async () => {
  const page = session.page;
  await run(async () => {
    const { HintDialog } = await import('/frame/ctrls/hint_dialog.js');
    const { ConfirmDialog } = await import('/frame/ctrls/confirm_dialog.js');
    const { Modal } = await import('/frame/ctrls/modal.js');
    const a = new HintDialog();
    a.show('one');
    a.show('two');
    new HintDialog().show('other');
    window.__answers = [];
    ConfirmDialog.ask('sure?').then((v) => window.__answers.push(v));
    window.__closed = 0;
    const m = new Modal({ title: 'T', onClose: () => { window.__closed += 1; } });
    m.open('<p class="first">1</p>');
    m.open('<p class="second">2</p>');
    window.__modal = m;
  });
  assert.deepEqual(await page.locator('.hint-msg').allInnerTexts(), ['two', 'other']);
  await page.locator('.confirm-mask').click({ position: { x: 5, y: 5 } });
  assert.deepEqual(await run(() => window.__answers), []);
  await page.click('.confirm-ok');
  assert.deepEqual(await run(() => window.__answers), [true]);
  assert.equal(await page.locator('.modal-ctrl-body .first').count(), 0);
  assert.equal(await page.locator('.modal-ctrl-body .second').count(), 1);
  assert.equal(await run(() => window.__closed), 1);
  await page.click('.hint-ok >> nth=1');
  await page.click('.hint-ok');
  assert.equal(await page.locator('.hint-mask').count(), 0);
  await page.click('.modal-ctrl-close');
  assert.equal(await run(() => window.__closed), 2);
  assert.equal(await page.locator('.modal-ctrl-mask').count(), 0);
});

test('the version dialog reads the display version', async () => {
  const got = await run(async () => {
    const { parseDisplayVersion } = await import('/frame/admin/components/application_list_publishdrawer.js');
    return [parseDisplayVersion('v1.2.3', 4), parseDisplayVersion('', 4), parseDisplayVersion('V2.x', 1)];
  });
  assert.deepEqual(got, [[1, 2, 3], [4, 0, 0], [2, 0, 0]]);
});
