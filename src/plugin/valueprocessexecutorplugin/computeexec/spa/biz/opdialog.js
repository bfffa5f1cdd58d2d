// The compute page's operand forms. Each form renders into the drawer element
// the tag container gives it and hands the user's choices back through
// callbacks; the page makes the API calls. Every text is set as text.
import { SegmentedControl } from '../../../ctrls/segmentedctrl.js';
import { el as node } from '../../../common/html.js';

const OPS = [
  { value: '+', label: '＋' },
  { value: '-', label: '－' },
  { value: '*', label: '×' },
  { value: '/', label: '÷' },
  { value: '%', label: '％' },
];
const SIGNS = [
  { value: '+', label: '正 ＋' },
  { value: '-', label: '负 −' },
];

function button(text, cls, onClick) {
  const b = node('button', 'ce-btn' + (cls ? ' ' + cls : ''), text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function row(label, ...controls) {
  const r = node('div', 'ce-form-row');
  r.appendChild(node('span', 'ce-form-label', label));
  const box = node('div', 'ce-form-ctl');
  for (const c of controls) if (c) box.appendChild(c);
  r.appendChild(box);
  return r;
}

function segmented(options, value, onChange) {
  const host = node('div', 'ce-seg');
  const seg = new SegmentedControl(host, { options, default: value, compact: true, onChange });
  seg.render();
  return host;
}

function opRow(model) {
  const hint = node('span', 'ce-form-hint', '与上一操作数');
  return row('运算符', segmented(OPS, model.op || '+', (v) => { model.op = v; }), hint);
}

function signRow(model) {
  return row('符号', segmented(SIGNS, model.sign === '-' ? '-' : '+', (v) => { model.sign = v; }));
}

// The form frame: a title, the rows, an error line and the buttons.
function frame(el, title) {
  el.replaceChildren();
  const form = node('div', 'ce-form');
  if (title) form.appendChild(node('div', 'ce-form-title', title));
  const rows = node('div', 'ce-form-rows');
  const err = node('div', 'ce-form-error');
  const foot = node('div', 'ce-form-foot');
  form.append(rows, err, foot);
  el.appendChild(form);
  const showError = (text) => { err.textContent = text ? String(text) : ''; };
  // A message about what was typed goes once the user types again.
  form.addEventListener('input', () => showError(''));
  return { form, rows, err, foot, showError };
}

// Adds the cancel and confirm buttons; confirm checks first, then awaits
// onConfirm and shows a returned text.
function footer(f, confirmText, onCancel, check, onConfirm) {
  let busy = false;
  f.foot.append(
    button('取消', '', () => { if (typeof onCancel === 'function') onCancel(); }),
    button(confirmText, 'ce-btn-primary', async () => {
      if (busy) return;
      const bad = check ? check() : '';
      if (bad) {
        f.showError(bad);
        return;
      }
      f.showError('');
      busy = true;
      try {
        const res = typeof onConfirm === 'function' ? await onConfirm() : undefined;
        if (typeof res === 'string' && res) f.showError(res);
      } finally {
        busy = false;
      }
    }),
  );
}

function pathRow(label, buttonText, state, pick, showError) {
  const value = node('span', 'ce-path', state.path || '未选择');
  value.title = state.path || '';
  const btn = button(buttonText, 'ce-btn-small', async () => {
    const res = await pick();
    if (!res) return;
    if (res.error) {
      showError(res.error);
      return;
    }
    state.path = res.path;
    value.textContent = res.path;
    value.title = res.path;
    showError('');
  });
  return row(label, btn, value);
}

function funcSelect(funcs, current, labelOf) {
  const select = node('select', 'ce-select');
  const first = node('option', '', '选择函数…');
  first.value = '';
  select.appendChild(first);
  let found = false;
  for (const f of funcs || []) {
    const o = node('option', '', labelOf(f));
    o.value = f.name;
    if (f.name === current) {
      o.selected = true;
      found = true;
    }
    select.appendChild(o);
  }
  if (current && !found) {
    const o = node('option', '', current);
    o.value = current;
    o.selected = true;
    select.appendChild(o);
  }
  return select;
}

export function outputLabelOf(f) {
  return `${f.name} → ${f.outputLabel || f.output || ''}`;
}

export function renderKindMenu(el, items, onPick) {
  el.replaceChildren();
  const list = node('div', 'ce-menu');
  for (const item of items || []) {
    const entry = node('div', 'ce-menu-item' + (item.disabled ? ' ce-menu-disabled' : ''));
    entry.dataset.kind = String(item.kind ?? '');
    entry.appendChild(node('span', 'ce-menu-label', item.label));
    if (item.hint) entry.appendChild(node('span', 'ce-menu-hint', item.hint));
    if (!item.disabled) entry.addEventListener('click', () => onPick(item.kind));
    list.appendChild(entry);
  }
  el.appendChild(list);
}

const KIND_TITLES = { const: '常量', field: '字段', convert: '转换函数', group: '子算式' };

export function renderOperandForm(el, o) {
  const model = { op: '+', sign: '+', ...(o.model || {}) };
  const isNum = o.valueKind !== 'string';
  const title = (o.mode === 'edit' ? '编辑' : '添加') + (KIND_TITLES[o.kind] || '操作数');
  const f = frame(el, title);
  if (o.showOp) f.rows.appendChild(opRow(model));
  if (o.showSign) f.rows.appendChild(signRow(model));
  let input = null;
  let select = null;
  const state = { path: model.path || '' };
  if (o.kind === 'const') {
    input = node('input', 'ce-input');
    if (isNum) {
      input.type = 'number';
      input.placeholder = '数值';
      input.value = model.const === undefined || model.const === null ? '' : String(model.const);
    } else {
      input.type = 'text';
      input.placeholder = '字符串（可为空）';
      input.value = model.const === undefined || model.const === null ? '' : String(model.const);
    }
    f.rows.appendChild(row('取值', input));
  } else if (o.kind === 'convert') {
    select = funcSelect(o.funcs, model.fn, outputLabelOf);
    f.rows.appendChild(row(o.fnLabel || '函数', select));
  } else if (o.kind === 'group') {
    f.rows.appendChild(node('div', 'ce-form-note', '子算式是一对括号；确定后将进入其内部继续配置。'));
  }
  if (o.kind === 'field' || o.kind === 'convert') {
    f.rows.appendChild(pathRow('字段', '选择字段', state, () => o.pickField(select ? select.value : ''), f.showError));
  }
  const check = () => {
    if (o.kind === 'const' && isNum) {
      const text = input.value.trim();
      if (text === '' || !Number.isFinite(Number(text))) return '请输入有效的数值';
    }
    if (o.kind === 'field' && !state.path) return '请选择字段';
    if (o.kind === 'convert') {
      if (!select.value) return '请选择函数';
      if (!state.path) return '请选择字段';
    }
    return '';
  };
  footer(f, '确定', o.onCancel, check, () => {
    const values = { op: model.op, sign: model.sign, path: state.path, fn: select ? select.value : '' };
    if (o.kind === 'const') values.const = isNum ? Number(input.value.trim()) : input.value;
    return o.onConfirm(values);
  });
  if (input) input.focus();
  return f;
}

export function renderFuncArgsForm(el, o) {
  const model = { op: '+', sign: '+', ...(o.model || {}) };
  const f = frame(el, '字符串函数');
  if (o.showOp) f.rows.appendChild(opRow(model));
  if (o.showSign) f.rows.appendChild(signRow(model));
  f.rows.appendChild(row('函数', node('span', 'ce-readonly', o.fn || '（未设置）')));
  const args = o.args || [];
  const list = node('div', 'ce-args');
  if (!args.length) list.appendChild(node('div', 'ce-empty', '该函数没有可配置的实参。'));
  const act = async (fn) => {
    const res = await fn();
    if (typeof res === 'string' && res) f.showError(res);
  };
  args.forEach((a, j) => {
    const r = node('div', 'ce-arg');
    const name = node('span', 'ce-arg-name', a.label);
    r.appendChild(name);
    if (a.hint) r.appendChild(node('span', 'ce-arg-hint', a.hint));
    r.appendChild(node('span', 'ce-type-tag', a.typeLabel));
    const sum = node('span', 'ce-arg-sum', a.summary);
    sum.title = a.summary;
    r.appendChild(sum);
    r.appendChild(button('编辑', 'ce-btn-small', () => o.onEditArg(j)));
    if (o.canAddArg && j >= (o.fixedCount || 0)) {
      const del = button('✕', 'ce-btn-icon', () => act(() => o.onDelArg(j)));
      del.title = '删除该实参';
      r.appendChild(del);
    }
    list.appendChild(r);
  });
  f.rows.appendChild(node('div', 'ce-form-label ce-args-title', '实参'));
  f.rows.appendChild(list);
  if (o.canAddArg && args.length) {
    f.rows.appendChild(button('＋ 增加一项', 'ce-btn-small ce-add-arg', () => act(() => o.onAddArg())));
  }
  footer(f, '保存', o.onCancel, null, () => o.onConfirm({ op: model.op, sign: model.sign }));
  return f;
}

export function renderNumArgForm(el, o) {
  const f = frame(el, o.label || '实参');
  const state = { mode: o.mode || 'const', path: o.path || '' };
  const body = node('div', 'ce-numarg');
  const input = node('input', 'ce-input');
  input.type = 'number';
  input.value = o.value === undefined || o.value === null ? '' : String(o.value);
  const draw = () => {
    body.replaceChildren();
    if (state.mode === 'const') body.appendChild(row('取值', input));
    else if (state.mode === 'field') body.appendChild(pathRow('字段', '选择字段', state, () => o.pickField(), f.showError));
    else {
      const sum = node('span', 'ce-readonly', o.summary || '未配置');
      body.appendChild(row('算式', sum, button('展开', 'ce-btn-small', () => o.onExpand())));
    }
  };
  f.rows.appendChild(segmented(
    [{ value: 'const', label: '数值' }, { value: 'field', label: '字段' }, { value: 'formula', label: '算式' }],
    state.mode,
    (v) => { state.mode = v; f.showError(''); draw(); },
  ));
  f.rows.appendChild(body);
  draw();
  const check = () => {
    if (state.mode === 'const') {
      const text = input.value.trim();
      if (text === '' || !Number.isFinite(Number(text))) return '请输入有效的数值';
    }
    if (state.mode === 'field' && !state.path) return '请选择字段';
    return '';
  };
  footer(f, '保存', o.onCancel, check, () => o.onConfirm({
    mode: state.mode,
    value: state.mode === 'const' ? Number(input.value.trim()) : undefined,
    path: state.path,
  }));
  return f;
}

export function renderAggregateForm(el, o) {
  const model = { op: '+', sign: '+', arrayPath: '', fn: '', argValue: '', ...(o.model || {}) };
  const f = frame(el, o.mode === 'edit' ? '编辑聚合' : '添加聚合');
  if (o.showOp) f.rows.appendChild(opRow(model));
  if (o.showSign) f.rows.appendChild(signRow(model));
  const arr = { path: model.arrayPath || '' };
  const arrValue = node('span', 'ce-path', arr.path || '未选择');
  const pickBtn = button('选择数组', 'ce-btn-small', async () => {
    const res = await o.pickArray();
    if (!res) return;
    if (res.error) {
      f.showError(res.error);
      return;
    }
    arr.path = res.path;
    arrValue.textContent = res.path;
    f.showError('');
  });
  f.rows.appendChild(row('遍历数组', pickBtn, arrValue));
  const select = funcSelect(o.funcs, model.fn, outputLabelOf);
  f.rows.appendChild(row('规约函数', select));
  const extras = node('div', 'ce-agg-extras');
  f.rows.appendChild(extras);
  let inputs = [];
  const drawExtras = () => {
    extras.replaceChildren();
    inputs = [];
    const fn = (o.funcs || []).find((x) => x.name === select.value);
    if (!fn) return;
    if (fn.desc) extras.appendChild(node('div', 'ce-form-note', fn.desc));
    for (const x of fn.extra || []) {
      const input = node('input', 'ce-input');
      input.type = 'text';
      input.placeholder = x.optional ? '可空' : '必填';
      input.value = inputs.length === 0 ? (model.argValue || '') : '';
      inputs.push(input);
      extras.appendChild(row(x.name, input));
    }
  };
  select.addEventListener('change', drawExtras);
  drawExtras();
  const inner = node('span', 'ce-readonly', o.innerSummary || '（未配置）');
  f.rows.appendChild(row('按项算式', inner,
    o.allowEnterInner ? button('进入', 'ce-btn-small', () => o.onEnterInner()) : null));
  const check = () => {
    if (!arr.path) return '请选择遍历数组';
    if (!select.value) return '请选择规约函数';
    return '';
  };
  footer(f, '确定', o.onCancel, check, () => o.onConfirm({
    op: model.op,
    sign: model.sign,
    arrayPath: arr.path,
    fn: select.value,
    argValue: inputs.length ? inputs[0].value : undefined,
  }));
  return f;
}
