// What the compute page's files share: labels of types and operators, and
// small helpers.
import { el as node } from '../../../common/html.js';

export const OUT_TYPE_LABEL = { string: '字符串', int: '整数', long: '长整数', float: '浮点数' };
export const NUM_FIELD_TYPES = ['int', 'long', 'float'];
export const STR_FIELD_TYPES = ['string', 'id'];
export const OP_SYMBOL = { '+': '＋', '-': '－', '*': '×', '/': '÷', '%': '％' };
export const KIND_LABEL = {
  const: '常量', field: '字段', convert: '转换', group: '子算式', func: '字符串函数', stringfunc: '字符串函数', aggregate: '聚合',
};
export const NUMERIC = new Set(['int', 'long', 'float']);

export function button(text, cls, onClick, title) {
  const b = node('button', 'ce-btn' + (cls ? ' ' + cls : ''), text);
  b.type = 'button';
  if (title) b.title = title;
  b.addEventListener('click', onClick);
  return b;
}

// A refusal as one readable sentence: a JSON body is unwrapped to its
// "error" text, line breaks become spaces.
export function sentence(text, status) {
  let t = String(text ?? '').trim();
  for (let i = 0; i < 3 && t.startsWith('{'); i++) {
    try {
      const v = JSON.parse(t);
      if (v && typeof v.error === 'string') t = v.error.trim();
      else break;
    } catch {
      break;
    }
  }
  t = t.replace(/\s*[\r\n]+\s*/g, ' ');
  if (!t) return status ? `请求失败（HTTP ${status}）` : '请求失败';
  return t;
}

export function lastSeg(path) {
  const p = String(path || '');
  const i = p.lastIndexOf('.');
  return i < 0 ? p : p.slice(i + 1);
}

export function opsOf(layer) {
  return Array.isArray(layer?.operands) ? layer.operands : [];
}

export function numText(v) {
  return typeof v === 'number' ? String(v) : '常量';
}

export function cssId(id) {
  return String(id).replace(/([:.])/g, '\\$1');
}
