// The inline form that creates a column: a name, a type, "取消" and "确定".
import { injectStyle } from '../../../common/html.js';
import { FT_OPTIONS } from '../../../common/fieldtype.js';

const CSS = `
.cff-form{display:flex;align-items:center;flex-wrap:wrap;gap:8px;padding:10px 12px;border:1px dashed #90caf9;border-radius:8px;background:#f5faff;font-size:13px}
.cff-label{color:#606266;flex:none}
.cff-input{flex:1;min-width:120px;height:28px;padding:0 8px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;outline:none}
.cff-input:focus,.cff-type:focus{border-color:#2196f3}
.cff-type{height:28px;padding:0 6px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;background:#fff;outline:none}
.cff-btn{height:28px;padding:0 14px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;color:#606266;font-size:13px;cursor:pointer;flex:none}
.cff-btn:hover{border-color:#2196f3;color:#2196f3}
.cff-ok{background:#2196f3;border-color:#2196f3;color:#fff}
.cff-ok:hover{background:#1e88e5;color:#fff}
`;

// options: onSubmit(name, type) -> Promise<boolean> (sends the request; true
// on success), onCreated(name, type), onCancel().
export class CreateFieldForm {
  constructor(options = {}) {
    this.onSubmit = options.onSubmit;
    this.onCreated = options.onCreated;
    this.onCancel = options.onCancel;
    this.root = null;
    this.busy = false;
  }

  mount(container) {
    injectStyle('cff-styles', CSS, container.ownerDocument);
    const form = document.createElement('div');
    form.className = 'cff-form';
    const nameLabel = document.createElement('span');
    nameLabel.className = 'cff-label';
    nameLabel.textContent = '字段名';
    const input = document.createElement('input');
    input.className = 'cff-input';
    input.type = 'text';
    input.placeholder = '字段名';
    input.maxLength = 64;
    const typeLabel = document.createElement('span');
    typeLabel.className = 'cff-label';
    typeLabel.textContent = '类型';
    const type = document.createElement('select');
    type.className = 'cff-type';
    for (const opt of FT_OPTIONS) {
      const o = document.createElement('option');
      o.value = String(opt.value);
      o.textContent = opt.label;
      type.appendChild(o);
    }
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'cff-btn cff-cancel';
    cancel.textContent = '取消';
    const ok = document.createElement('button');
    ok.type = 'button';
    ok.className = 'cff-btn cff-ok';
    ok.textContent = '确定';
    form.append(nameLabel, input, typeLabel, type, cancel, ok);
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
    this.type = type;
    form.style.display = 'none';
    container.appendChild(form);
  }

  show() {
    if (!this.root) return;
    this.root.style.display = '';
    this.input.value = '';
    this.type.selectedIndex = 0;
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
    const type = Number.parseInt(this.type.value, 10);
    this.busy = true;
    try {
      const ok = typeof this.onSubmit === 'function' ? await this.onSubmit(name, type) : false;
      if (ok && typeof this.onCreated === 'function') this.onCreated(name, type);
    } finally {
      this.busy = false;
    }
  }
}
