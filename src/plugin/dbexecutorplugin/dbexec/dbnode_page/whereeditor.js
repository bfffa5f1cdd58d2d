// The operator and value overlays of a condition row, laid over the page;
// the saver's and deleter's pages use them from here too.
import { el, injectStyle } from '../../../common/html.js';

const CSS = `
.whe-mask{position:absolute;inset:0;z-index:150;background:rgba(255,255,255,.96);display:flex;align-items:flex-start;justify-content:center;padding-top:40px}
.whe-box{background:#fff;border:1px solid #e4e7ed;border-radius:8px;box-shadow:0 6px 24px rgba(0,0,0,.12);width:min(340px,92%);padding:16px 18px}
.whe-title{font-size:14px;font-weight:600;color:#303133;margin-bottom:12px}
.whe-ops{display:flex;flex-wrap:wrap;gap:8px}
.whe-op{min-width:44px;height:32px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;cursor:pointer;font-size:14px;color:#606266}
.whe-op.whe-on{border-color:#2196f3;background:#ecf5ff;color:#2196f3;font-weight:600}
.whe-input{width:100%;box-sizing:border-box;height:32px;border:1px solid #dcdfe6;border-radius:4px;padding:0 8px;font-size:13px}
.whe-hint{min-height:18px;color:#f56c6c;font-size:12px;margin-top:6px}
.whe-foot{display:flex;justify-content:flex-end;gap:8px;margin-top:14px}
.whe-btn{height:30px;padding:0 14px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;cursor:pointer;font-size:13px;color:#606266}
.whe-btn.whe-primary{background:#2196f3;border-color:#2196f3;color:#fff}
`;

const WORDS = ['id', 'string', 'int', 'long', 'float', 'bool', 'time'];
const ORDERED = ['int', 'long', 'float', 'time'];

// The editor's name of a column type as the server writes it; '' when none.
export function editorType(word) {
  const text = String(word ?? '');
  return WORDS.includes(text) ? text : '';
}

// The type name of a picker's type code or name; '' when none.
export function pickedType(value) {
  const text = String(value ?? '').trim();
  if (/^\d+$/.test(text)) return WORDS[Number(text) - 1] || '';
  return WORDS.includes(text) ? text : '';
}

export function operatorsFor(type) {
  return !type || ORDERED.includes(type) ? ['>', '≥', '<', '≤', '=', '≠'] : ['=', '≠'];
}

function frame(root, title) {
  injectStyle('whe-styles', CSS);
  const mask = el('div', 'whe-mask');
  const box = el('div', 'whe-box');
  box.appendChild(el('div', 'whe-title', title));
  const body = el('div', 'whe-body');
  const hint = el('div', 'whe-hint');
  const foot = el('div', 'whe-foot');
  const cancel = el('button', 'whe-btn', '取消');
  cancel.type = 'button';
  const ok = el('button', 'whe-btn whe-primary', '确定');
  ok.type = 'button';
  foot.append(cancel, ok);
  box.append(body, hint, foot);
  mask.appendChild(box);
  root.appendChild(mask);
  return { mask, body, hint, cancel, ok, close: () => mask.remove() };
}

// Resolves with the chosen operator, or null when cancelled; `only` narrows
// the choice to the operators a condition runs with.
export function pickOperator(root, type, current, only) {
  return new Promise((resolve) => {
    const f = frame(root, '选择操作符');
    const ops = only || operatorsFor(editorType(type));
    const wanted = String(current || '=');
    let chosen = ops.includes(wanted) ? wanted : ops[0];
    const row = el('div', 'whe-ops');
    const draw = () => {
      for (const b of row.children) b.classList.toggle('whe-on', b.dataset.op === chosen);
    };
    for (const op of ops) {
      const b = el('button', 'whe-op', op);
      b.type = 'button';
      b.dataset.op = op;
      b.addEventListener('click', () => { chosen = op; draw(); });
      row.appendChild(b);
    }
    draw();
    f.body.appendChild(row);
    f.cancel.addEventListener('click', () => { f.close(); resolve(null); });
    f.ok.addEventListener('click', () => { f.close(); resolve(chosen); });
  });
}

// Resolves with {value} for the typed value, or null when cancelled.
export function inputValue(root, typeWord, current) {
  return new Promise((resolve) => {
    const type = editorType(typeWord);
    const f = frame(root, '输入值' + (type ? ' (' + type + ')' : ''));
    let input;
    const now = current === null || current === undefined ? '' : String(current);
    if (type === 'bool') {
      input = el('select', 'whe-input');
      for (const v of ['true', 'false']) {
        const o = el('option', '', v);
        o.value = v;
        input.appendChild(o);
      }
      input.value = now === 'true' ? 'true' : 'false';
    } else {
      input = el('input', 'whe-input');
      if (type === 'int' || type === 'long') {
        input.type = 'number';
        input.step = '1';
        input.placeholder = '请输入整数';
        input.value = now;
      } else if (type === 'float') {
        input.type = 'number';
        input.step = 'any';
        input.placeholder = '请输入数字';
        input.value = now;
      } else if (type === 'time') {
        input.type = 'datetime-local';
        if (now.length >= 19) input.value = now.slice(0, 16).replace(' ', 'T');
      } else {
        input.placeholder = '请输入值';
        input.value = now;
      }
    }
    f.body.appendChild(input);
    input.focus();
    const confirm = () => {
      const text = String(input.value ?? '').trim();
      if (!text) {
        f.close();
        resolve({ value: '' });
        return;
      }
      let value = text;
      if (type === 'int' || type === 'long') {
        value = Number.parseInt(text, 10);
        if (Number.isNaN(value)) {
          f.hint.textContent = '请输入有效的整数';
          return;
        }
        // The value travels as a JSON number, which the page holds exactly
        // only up to 2^53 - 1: a larger one (a long ID) is refused rather
        // than sent rounded to another value.
        if (!Number.isSafeInteger(value)) {
          f.hint.textContent = `"${text}" 超出安全整数范围`;
          return;
        }
      } else if (type === 'float') {
        value = Number(text);
        if (!Number.isFinite(value)) {
          f.hint.textContent = '请输入有效的数字';
          return;
        }
      } else if (type === 'bool') {
        value = text === 'true';
      } else if (type === 'time' && /T\d\d:\d\d$/.test(text)) {
        // The input leaves out the seconds, without which the server reads
        // no time in the text.
        value = `${text}:00`;
      }
      f.close();
      resolve({ value });
    };
    f.cancel.addEventListener('click', () => { f.close(); resolve(null); });
    f.ok.addEventListener('click', confirm);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') confirm();
    });
  });
}
