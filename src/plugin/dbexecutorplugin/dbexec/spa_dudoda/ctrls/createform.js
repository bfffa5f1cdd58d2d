// The inline forms that create a table (a name) and a column (a name and a
// type), each with "取消" and "确定". Class names take the form's prefix:
// "ctf" for a table, "cff" for a column.
import { injectStyle } from '../../../common/html.js';
import { FT_OPTIONS } from '../../../common/fieldtype.js';

const css = (p, typed) => `
.${p}-form{display:flex;align-items:center;${typed ? 'flex-wrap:wrap;' : ''}gap:8px;padding:10px 12px;border:1px dashed #90caf9;border-radius:8px;background:#f5faff;font-size:13px}
.${p}-label{color:#606266;flex:none}
.${p}-input{flex:1;min-width:120px;height:28px;padding:0 8px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;outline:none}
.${p}-input:focus${typed ? `,.${p}-type:focus` : ''}{border-color:#2196f3}
${typed ? `.${p}-type{height:28px;padding:0 6px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;background:#fff;outline:none}\n` : ''}.${p}-btn{height:28px;padding:0 14px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;color:#606266;font-size:13px;cursor:pointer;flex:none}
.${p}-btn:hover{border-color:#2196f3;color:#2196f3}
.${p}-ok{background:#2196f3;border-color:#2196f3;color:#fff}
.${p}-ok:hover{background:#1e88e5;color:#fff}
`;

function make(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// options: onSubmit(name[, type]) -> Promise<boolean> (sends the request;
// true on success), onCreated(name[, type]), onCancel().
class CreateForm {
  constructor(options, kind) {
    this.onSubmit = options.onSubmit;
    this.onCreated = options.onCreated;
    this.onCancel = options.onCancel;
    this.kind = kind;
    this.root = null;
    this.type = null;
    this.busy = false;
  }

  mount(container) {
    const { prefix: p, label, placeholder, typed } = this.kind;
    injectStyle(`${p}-styles`, css(p, typed), container.ownerDocument);
    const form = make('div', `${p}-form`);
    const input = make('input', `${p}-input`);
    input.type = 'text';
    input.placeholder = placeholder;
    input.maxLength = 64;
    form.append(make('span', `${p}-label`, label), input);
    if (typed) {
      const type = make('select', `${p}-type`);
      for (const opt of FT_OPTIONS) {
        const o = document.createElement('option');
        o.value = String(opt.value);
        o.textContent = opt.label;
        type.appendChild(o);
      }
      form.append(make('span', `${p}-label`, '类型'), type);
      this.type = type;
    }
    const cancel = make('button', `${p}-btn ${p}-cancel`, '取消');
    cancel.type = 'button';
    const ok = make('button', `${p}-btn ${p}-ok`, '确定');
    ok.type = 'button';
    form.append(cancel, ok);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') this._submit();
    });
    ok.addEventListener('click', () => this._submit());
    cancel.addEventListener('click', () => {
      this.hide();
      if (typeof this.onCancel === 'function') this.onCancel();
    });
    this.root = form;
    this.input = input;
    form.style.display = 'none';
    container.appendChild(form);
  }

  show() {
    if (!this.root) return;
    this.root.style.display = '';
    this.input.value = '';
    if (this.type) this.type.selectedIndex = 0;
    this.input.focus();
  }

  hide() {
    if (this.root) this.root.style.display = 'none';
  }

  unmount() {
    if (this.root) this.root.remove();
    this.root = null;
  }

  async _submit() {
    if (this.busy || !this.root) return;
    const name = this.input.value.trim();
    if (!name) return;
    const args = this.type ? [name, Number.parseInt(this.type.value, 10)] : [name];
    this.busy = true;
    try {
      const ok = typeof this.onSubmit === 'function' ? await this.onSubmit(...args) : false;
      if (ok && typeof this.onCreated === 'function') this.onCreated(...args);
    } finally {
      this.busy = false;
    }
  }
}

export class CreateTableForm extends CreateForm {
  constructor(options = {}) {
    super(options, { prefix: 'ctf', label: '表名', placeholder: '新表名', typed: false });
  }
}

export class CreateFieldForm extends CreateForm {
  constructor(options = {}) {
    super(options, { prefix: 'cff', label: '字段名', placeholder: '字段名', typed: true });
  }
}
