// The catalogue page of the type-conversion component: what it offers and
// the list of its conversions, read from "/Funcs".
const STYLE_ID = 'typeconvertcomponent-style';

function ensureStyle() {
  if (document.getElementById(STYLE_ID)) return;
  const link = document.createElement('link');
  link.id = STYLE_ID;
  link.rel = 'stylesheet';
  link.href = new URL('./style.css', import.meta.url).href;
  document.head.appendChild(link);
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = String(text);
  return node;
}

function header() {
  const head = el('div', 'cat-head');
  const intro = el('p');
  intro.append('本组件提供一组纯函数：输入一个值，返回一个数字。公式节点借助它把',
    el('b', '', '文本'), '、', el('b', '', '时间'), '和', el('b', '', '布尔'), '字段转成数字参与计算。');
  head.append(el('h1', '', '类型转换组件'), intro,
    el('p', 'cat-note', '本组件无状态、无需配置；下列函数目录由节点在配置时按需选用。'));
  return head;
}

function table(funcs) {
  const t = el('table', 'cat-table');
  const head = el('tr');
  for (const [text, cls] of [['函数名'], ['输入类型'], ['', 'cat-arrow'], ['输出类型'], ['说明']]) head.appendChild(el('th', cls || '', text));
  const thead = el('thead');
  thead.appendChild(head);
  const body = el('tbody');
  for (const f of funcs) {
    const fn = f && typeof f === 'object' ? f : {};
    const row = el('tr');
    row.append(
      el('td', 'cat-name', fn.name ?? ''),
      el('td', '', fn.inputLabel || fn.input || ''),
      el('td', 'cat-arrow', '→'),
      el('td', '', fn.outputLabel || fn.output || ''),
      el('td', '', fn.desc ?? ''),
    );
    body.appendChild(row);
  }
  t.append(thead, body);
  return t;
}

export function mount(container, context = {}) {
  ensureStyle();
  const apiBase = (context && context.apiBase) || './api';
  const page = el('div', 'cat-page');
  const area = el('div', 'cat-area');
  page.append(header(), area);
  container.replaceChildren(page);
  let seq = 0;

  async function refresh() {
    const mine = ++seq;
    area.replaceChildren(el('div', 'cat-msg', '正在加载函数目录…'));
    let data;
    try {
      const resp = await fetch(`${apiBase}/Funcs`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' });
      data = await resp.json();
      if (data && typeof data === 'object' && 'error' in data) throw new Error(String(data.error));
    } catch (err) {
      if (mine === seq) area.replaceChildren(el('div', 'cat-error', `加载函数目录失败：${err && err.message ? err.message : err}`));
      return;
    }
    if (mine !== seq) return;
    area.replaceChildren(table(data && Array.isArray(data.funcs) ? data.funcs : []));
  }

  refresh();
  return {
    unmount() {
      seq++;
      container.replaceChildren();
    },
    refresh,
  };
}

export function unmount(container) {
  container.replaceChildren();
}
