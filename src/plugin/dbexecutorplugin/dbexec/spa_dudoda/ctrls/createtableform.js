// The inline form that creates a table: a name, "取消" and "确定".
import { injectStyle } from '../../../common/html.js';

const CSS = `
.ctf-form{display:flex;align-items:center;gap:8px;padding:10px 12px;border:1px dashed #90caf9;border-radius:8px;background:#f5faff;font-size:13px}
.ctf-label{color:#606266;flex:none}
.ctf-input{flex:1;min-width:120px;height:28px;padding:0 8px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;outline:none}
.ctf-input:focus{border-color:#2196f3}
.ctf-btn{height:28px;padding:0 14px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;color:#606266;font-size:13px;cursor:pointer;flex:none}
.ctf-btn:hover{border-color:#2196f3;color:#2196f3}
.ctf-ok{background:#2196f3;border-color:#2196f3;color:#fff}
.ctf-ok:hover{background:#1e88e5;color:#fff}
`;

// options: onSubmit(name) -> Promise<boolean> (sends the request; true on
// success), onCreated(name), onCancel().
export class CreateTableForm {
  constructor(options = {}) {
    this.onSubmit = options.onSubmit;
    this.onCreated = options.onCreated;
    this.onCancel = options.onCancel;
    this.root = null;
    this.busy = false;
  }

  mount(container) {
    injectStyle('ctf-styles', CSS, container.ownerDocument);
    const form = document.createElement('div');
    form.className = 'ctf-form';
    const label = document.createElement('span');
    label.className = 'ctf-label';
    label.textContent = '表名';
    const input = document.createElement('input');
    input.className = 'ctf-input';
    input.type = 'text';
    input.placeholder = '新表名';
    input.maxLength = 64;
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'ctf-btn ctf-cancel';
    cancel.textContent = '取消';
    const ok = document.createElement('button');
    ok.type = 'button';
    ok.className = 'ctf-btn ctf-ok';
    ok.textContent = '确定';
    form.append(label, input, cancel, ok);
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
    this.busy = true;
    try {
      const ok = typeof this.onSubmit === 'function' ? await this.onSubmit(name) : false;
      if (ok && typeof this.onCreated === 'function') this.onCreated(name);
    } finally {
      this.busy = false;
    }
  }
}
