// The column editor in a card's drawer. Saving sends only what the user
// changed, so that a column a flow uses can still get a new length, default
// or nullability: the server refuses a rename or a type change of such a
// column, and an unchanged value sent along would read as one.
import { injectStyle } from '../../../common/html.js';
import { FT_OPTIONS } from '../../../common/fieldtype.js';

const CSS = `
.fep-form{display:grid;grid-template-columns:1fr 1fr;gap:12px 24px;font-size:13px}
.fep-cell{display:flex;align-items:center;gap:10px;min-width:0}
.fep-label{width:48px;flex:none;color:#606266}
.fep-input,.fep-select{flex:1;min-width:0;height:30px;padding:0 8px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;background:#fff;outline:none}
.fep-input:focus,.fep-select:focus{border-color:#2196f3}
.fep-input:disabled,.fep-select:disabled{background:#f5f7fa;color:#a8abb2;cursor:not-allowed}
.fep-foot{justify-content:flex-end}
.fep-btn{height:30px;padding:0 16px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;color:#606266;font-size:13px;cursor:pointer}
.fep-btn:hover{border-color:#2196f3;color:#2196f3}
.fep-ok{background:#2196f3;border-color:#2196f3;color:#fff}
.fep-ok:hover{background:#1e88e5;color:#fff}
`;

export class FieldEditPanel {
  // options: field (the column as the server lists it), locked (a protected
  // column: only the length can change), onSave(patch), onCancel().
  constructor(options = {}) {
    this.field = options.field || {};
    this.locked = options.locked === true;
    this.onSave = options.onSave;
    this.onCancel = options.onCancel;
    this.root = null;
    this.busy = false;
  }

  mount(container) {
    injectStyle('fep-styles', CSS);
    const f = this.field;
    const form = document.createElement('div');
    form.className = 'fep-form';
    const cell = (label, control) => {
      const c = document.createElement('div');
      c.className = 'fep-cell';
      const l = document.createElement('span');
      l.className = 'fep-label';
      l.textContent = label;
      c.append(l, control);
      form.appendChild(c);
      return c;
    };
    const input = (className, placeholder, value) => {
      const i = document.createElement('input');
      i.type = 'text';
      i.className = `fep-input ${className}`;
      i.placeholder = placeholder;
      i.value = value;
      return i;
    };
    const select = (className, options, value) => {
      const s = document.createElement('select');
      s.className = `fep-select ${className}`;
      for (const [v, text] of options) {
        const o = document.createElement('option');
        o.value = String(v);
        o.textContent = text;
        s.appendChild(o);
      }
      s.value = String(value);
      return s;
    };
    const code = Number(f.type) || 0;
    const maxLength = Number(f.max_length) > 0 ? String(f.max_length) : '';
    this.initial = {
      name: String(f.name ?? ''),
      type: code === 0 ? 2 : code,
      length: Number(f.max_length) > 0 ? Number(f.max_length) : 0,
      def: String(f.default ?? ''),
      notNull: f.not_null === true,
    };
    this.name = input('fep-name', '输入字段名', this.initial.name);
    this.type = select('fep-type', FT_OPTIONS.map((o) => [o.value, o.label]), this.initial.type);
    this.length = input('fep-length', '可选', maxLength);
    this.def = input('fep-default', '可选', this.initial.def);
    this.nullable = select('fep-null', [['yes', '允许空值'], ['no', '不允许空值']], this.initial.notNull ? 'no' : 'yes');
    cell('字段名', this.name);
    cell('类型', this.type);
    cell('长度', this.length);
    cell('默认值', this.def);
    cell('可空', this.nullable);
    if (this.locked) {
      for (const c of [this.name, this.type, this.def, this.nullable]) c.disabled = true;
    }
    const foot = document.createElement('div');
    foot.className = 'fep-cell fep-foot';
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'fep-btn fep-cancel';
    cancel.textContent = '取消';
    cancel.addEventListener('click', () => {
      if (typeof this.onCancel === 'function') this.onCancel();
    });
    const ok = document.createElement('button');
    ok.type = 'button';
    ok.className = 'fep-btn fep-ok';
    ok.textContent = '确定';
    ok.addEventListener('click', () => this._save());
    foot.append(cancel, ok);
    form.appendChild(foot);
    container.replaceChildren(form);
    this.root = form;
  }

  // The members that differ from the column as it was shown.
  patch() {
    const out = {};
    const n = Number.parseInt(this.length.value.trim(), 10);
    const length = Number.isNaN(n) ? 0 : n;
    if (length !== this.initial.length) out.max_length = length;
    if (this.locked) return out;
    const name = this.name.value.trim();
    if (name && name !== this.initial.name) out.new_name = name;
    const notNull = this.nullable.value === 'no';
    if (notNull !== this.initial.notNull) out.not_null = notNull;
    const type = Number.parseInt(this.type.value, 10);
    if (type > 0 && type !== this.initial.type) out.field_type = type;
    const def = this.def.value.trim();
    if (def !== this.initial.def) out.default = def;
    return out;
  }

  async _save() {
    if (this.busy || !this.root) return;
    this.busy = true;
    try {
      if (typeof this.onSave === 'function') await this.onSave(this.patch());
    } finally {
      this.busy = false;
    }
  }

  unmount() {
    this.root?.remove();
    this.root = null;
  }
}
