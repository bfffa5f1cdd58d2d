// The page of a function catalogue component: a heading, then the table of
// the functions its "/Funcs" route lists (name, input, →, output, note).
// `page` gives what differs: {styleId, styleUrl: the page's style sheet,
// header(): the heading element, inputHead: the input column's title,
// inputCell(fn): that column's cell}.
import { el } from './html.js';
import { jsonOf, postJson } from './request.js';

function ensureStyle(id, href) {
  if (document.getElementById(id)) return;
  const link = document.createElement('link');
  link.id = id;
  link.rel = 'stylesheet';
  link.href = href;
  document.head.appendChild(link);
}

function table(funcs, page) {
  const t = el('table', 'cat-table');
  const head = el('tr');
  for (const [text, cls] of [['函数名'], [page.inputHead], ['', 'cat-arrow'], ['输出类型'], ['说明']]) head.appendChild(el('th', cls || '', text));
  const thead = el('thead');
  thead.appendChild(head);
  const body = el('tbody');
  for (const f of funcs) {
    const fn = f && typeof f === 'object' ? f : {};
    const row = el('tr');
    row.append(
      el('td', 'cat-name', fn.name ?? ''),
      page.inputCell(fn),
      el('td', 'cat-arrow', '→'),
      el('td', '', fn.outputLabel || fn.output || ''),
      el('td', '', fn.desc ?? ''),
    );
    body.appendChild(row);
  }
  t.append(thead, body);
  return t;
}

export function mountCatalogue(container, context, page) {
  ensureStyle(page.styleId, page.styleUrl);
  const apiBase = (context && context.apiBase) || './api';
  const root = el('div', 'cat-page');
  const area = el('div', 'cat-area');
  root.append(page.header(), area);
  container.replaceChildren(root);
  let seq = 0;

  async function refresh() {
    const mine = ++seq;
    area.replaceChildren(el('div', 'cat-msg', '正在加载函数目录…'));
    let data;
    try {
      const reply = await postJson(`${apiBase}/Funcs`, {});
      if (reply.status === 0) throw new TypeError(reply.message);
      data = jsonOf(reply);
      if (data && typeof data === 'object' && 'error' in data) throw new Error(String(data.error));
    } catch (err) {
      if (mine === seq) area.replaceChildren(el('div', 'cat-error', `加载函数目录失败：${err && err.message ? err.message : err}`));
      return;
    }
    if (mine !== seq) return;
    area.replaceChildren(table(data && Array.isArray(data.funcs) ? data.funcs : [], page));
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
