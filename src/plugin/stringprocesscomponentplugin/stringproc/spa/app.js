// The catalogue page of the string-function component: what it offers and
// the list of its functions, read from "/Funcs".
import { el } from '../../common/html.js';
import { mountCatalogue } from '../../common/catalogue.js';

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

export function mount(container, context = {}) {
  return mountCatalogue(container, context, {
    styleId: 'stringprocesscomponent-style',
    styleUrl: new URL('./style.css', import.meta.url).href,
    header,
    inputHead: '形参',
    inputCell: (fn) => params(fn.params),
  });
}

export function unmount(container) {
  container.replaceChildren();
}
