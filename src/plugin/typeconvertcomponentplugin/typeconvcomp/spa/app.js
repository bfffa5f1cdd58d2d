// The catalogue page of the type-conversion component: what it offers and
// the list of its conversions, read from "/Funcs".
import { el } from '../../common/html.js';
import { mountCatalogue } from '../../common/catalogue.js';

function header() {
  const head = el('div', 'cat-head');
  const intro = el('p');
  intro.append('本组件提供一组纯函数：输入一个值，返回一个数字。公式节点借助它把',
    el('b', '', '文本'), '、', el('b', '', '时间'), '和', el('b', '', '布尔'), '字段转成数字参与计算。');
  head.append(el('h1', '', '类型转换组件'), intro,
    el('p', 'cat-note', '本组件无状态、无需配置；下列函数目录由节点在配置时按需选用。'));
  return head;
}

export function mount(container, context = {}) {
  return mountCatalogue(container, context, {
    styleId: 'typeconvertcomponent-style',
    styleUrl: new URL('./style.css', import.meta.url).href,
    header,
    inputHead: '输入类型',
    inputCell: (fn) => el('td', '', fn.inputLabel || fn.input || ''),
  });
}

export function unmount(container) {
  container.replaceChildren();
}
