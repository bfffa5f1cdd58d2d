// The catalogue page of the string-function component: what it offers and
// the list of its functions, read from "/Funcs".
const STYLE_ID = 'stringprocesscomponent-style';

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
  intro.append('本组件提供一组纯文本函数，供值处理节点的字符串任务使用；其中 ',
    el('b', '', 'Length'), '、', el('b', '', 'Contains'), '、', el('b', '', 'StartsWith'), ' 和 ', el('b', '', 'EndsWith'),
    ' 返回整数或布尔值，也可用于数值任务。');
  head.append(el('h1', '', '字符串处理组件'), intro,
    el('p', 'cat-note', '本组件无状态、无需配置；实参要求字符串，非字符串字段请先用「类型转换」组件转成字符串。'));
  return head;
}

function params(list) {
  const cell = el('td');
  const entries = Array.isArray(list) ? list : [];
  if (!entries.length) {
    cell.textContent = '—';
    return cell;
  }
  for (const p of entries) {
    const param = p && typeof p === 'object' ? p : {};
    const chip = el('span', 'cat-chip', param.name ?? '');
    chip.appendChild(el('span', 'cat-chip-type', `${param.typeLabel || param.type || ''}${param.variadic === true ? '…' : ''}`));
    if (param.desc) chip.title = String(param.desc);
    cell.appendChild(chip);
  }
  return cell;
}

function table(funcs) {
  const t = el('table', 'cat-table');
  const head = el('tr');
  for (const [text, cls] of [['函数名'], ['形参'], ['', 'cat-arrow'], ['输出类型'], ['说明']]) head.appendChild(el('th', cls || '', text));
  const thead = el('thead');
  thead.appendChild(head);
  const body = el('tbody');
  for (const f of funcs) {
    const fn = f && typeof f === 'object' ? f : {};
    const row = el('tr');
    row.append(
      el('td', 'cat-name', fn.name ?? ''),
      params(fn.params),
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
