// The operator and value overlays of a segment. Each one covers the branch
// drawer (or the given container outside one) until it is closed, and
// reports the user's choice through `onConfirm`.
import { el } from '../../../common/html.js';
import { OPS, opsForType } from './api.js';

function openOverlay(container, title) {
  const host = container.closest('.ccl-drawer') || container;
  const hidden = [];
  for (const child of [...host.children]) {
    if (child.style.display !== 'none') {
      hidden.push(child);
      child.style.display = 'none';
    }
  }
  const overlay = el('div', 'cep-overlay' + (host.classList.contains('ccl-drawer') ? ' cep-overlay-drawer' : ''));
  overlay.appendChild(el('div', 'cep-overlay-title', title));
  const body = el('div', 'cep-overlay-body');
  const hint = el('div', 'cep-overlay-hint');
  hint.hidden = true;
  const foot = el('div', 'cep-overlay-foot');
  overlay.append(body, hint, foot);
  host.appendChild(overlay);
  const close = () => {
    overlay.remove();
    for (const child of hidden) child.style.display = '';
  };
  const showHint = (text) => {
    hint.textContent = text;
    hint.hidden = !text;
  };
  return { overlay, body, foot, close, showHint };
}

function button(text, cls, onClick) {
  const b = el('button', 'cep-btn' + (cls ? ' ' + cls : ''), text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

// The operator overlay. `type` is the field type name, or empty when unknown.
export function openOpEditor(container, { type, current, onConfirm }) {
  const ui = openOverlay(container, '选择操作符');
  const offered = type ? opsForType(type) : OPS;
  if (!type) ui.showHint('请先选择字段以限制操作符范围');
  const wanted = current || '=';
  let chosen = offered.includes(wanted) ? wanted : offered[0];
  const list = el('div', 'cep-op-list');
  const draw = () => {
    for (const b of list.children) b.classList.toggle('cep-op-on', b.dataset.op === chosen);
  };
  for (const op of offered) {
    const b = button(op, 'cep-op', () => {
      chosen = op;
      draw();
    });
    b.dataset.op = op;
    list.appendChild(b);
  }
  draw();
  ui.body.appendChild(list);
  ui.foot.append(
    button('取消', '', () => ui.close()),
    button('确定', 'cep-btn-primary', () => {
      ui.close();
      onConfirm(chosen);
    }),
  );
}

// The value overlay: the input follows the field type. `onConfirm` gets the
// value read from the input (a number, a boolean or text).
export function openValueEditor(container, { type, current, onConfirm }) {
  const ui = openOverlay(container, type ? `输入值（${type}）` : '输入值');
  if (!type) ui.showHint('请先选择字段以确定类型');
  let input;
  let read;
  if (type === 'int' || type === 'long') {
    input = el('input', 'cep-input');
    input.type = 'number';
    input.step = '1';
    input.placeholder = '请输入整数';
    // Digits with an optional fraction, which is dropped; an exponent
    // ("1e3") would otherwise be cut to its first digits, so it is refused.
    // The value travels as a JSON number, which the page holds exactly only
    // up to 2^53 - 1: a larger one (a long ID) is refused rather than sent
    // rounded to another value.
    read = (text) => {
      const m = /^([+-]?\d+)(\.\d*)?$/.exec(text);
      if (!m) return { hint: '请输入有效的整数' };
      const n = parseInt(m[1], 10);
      return Number.isSafeInteger(n) ? { value: n } : { hint: `"${m[1]}" 超出安全整数范围` };
    };
  } else if (type === 'float') {
    input = el('input', 'cep-input');
    input.type = 'number';
    input.step = 'any';
    input.placeholder = '请输入数字';
    read = (text) => {
      const n = parseFloat(text);
      return Number.isFinite(n) ? { value: n } : { hint: '请输入有效的数字' };
    };
  } else if (type === 'bool') {
    input = el('select', 'cep-input');
    for (const v of ['true', 'false']) {
      const o = el('option', '', v);
      o.value = v;
      input.appendChild(o);
    }
    input.value = current === true || current === 'true' ? 'true' : 'false';
    read = (text) => ({ value: text === 'true' });
  } else if (type === 'time') {
    input = el('input', 'cep-input');
    input.type = 'datetime-local';
    input.step = '1';
    // The input leaves out zero seconds; the stored text always has them.
    read = (text) => ({ value: /T\d\d:\d\d$/.test(text) ? `${text}:00` : text });
  } else {
    input = el('input', 'cep-input');
    input.type = 'text';
    input.placeholder = '请输入值';
    read = (text) => ({ value: text });
  }
  if (type !== 'bool' && current !== undefined && current !== null && current !== '') {
    let text = typeof current === 'object' ? JSON.stringify(current) : String(current);
    if (type === 'time' && text.length >= 19) text = text.slice(0, 19).replace(' ', 'T');
    input.value = text;
  }
  ui.body.appendChild(input);
  const confirm = () => {
    const text = String(input.value ?? '').trim();
    if (text === '') {
      ui.close();
      onConfirm('');
      return;
    }
    const got = read(text);
    if (got.hint) {
      ui.showHint(got.hint);
      return;
    }
    ui.close();
    onConfirm(got.value);
  };
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') confirm();
  });
  ui.foot.append(button('取消', '', () => ui.close()), button('确定', 'cep-btn-primary', confirm));
  input.focus();
}
