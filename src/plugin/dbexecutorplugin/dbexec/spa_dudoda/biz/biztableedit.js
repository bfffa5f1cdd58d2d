// One table: its name (renamed in place), its columns and its foreign keys.
import { injectStyle } from '../../../common/html.js';
import { SegmentedControl } from '../../../ctrls/segmentedctrl.js';
import { CreateFieldForm } from '../ctrls/createform.js';
import { FieldPanel } from './biztableedit_fieldpanel.js';
import { request, showError, showInfo, listOf, otherTypeOf } from './request.js';

const CSS = `
.bte-root{display:flex;flex-direction:column;height:100%;min-height:0;padding:16px 20px 0;box-sizing:border-box;font-size:13px;color:#303133}
.bte-bar{display:flex;align-items:center;gap:12px;padding:12px 16px;background:#e3f2fd;border:1px solid #bbdefb;border-radius:8px;flex:none}
.bte-namebox{display:flex;flex-direction:column;gap:2px;flex:1;min-width:0}
.bte-label{font-size:12px;color:#909399}
.bte-name{font-size:16px;font-weight:600;outline:none;border-radius:4px;padding:2px 6px;margin-left:-6px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.bte-name[contenteditable="true"]:hover{background:rgba(255,255,255,.6)}
.bte-name[contenteditable="true"]:focus{background:#fff;box-shadow:0 0 0 1px #90caf9}
.bte-btn{height:30px;padding:0 14px;border:1px solid #dcdfe6;border-radius:6px;background:#fff;color:#606266;font-size:13px;cursor:pointer;flex:none}
.bte-btn:hover{border-color:#2196f3;color:#2196f3}
.bte-rename{background:#2196f3;border-color:#2196f3;color:#fff}
.bte-rename:hover{background:#1e88e5;color:#fff}
.bte-divider{width:1px;height:22px;background:#bbdefb;flex:none}
.bte-tabs{display:flex;align-items:center;gap:12px;padding:12px 0 0;flex:none}
.bte-tabs-seg{margin-right:auto}
.bte-add{height:30px;padding:0 12px;border:1px dashed #90caf9;border-radius:6px;background:#fff;color:#2196f3;font-size:13px;cursor:pointer}
.bte-add:hover{background:#f5faff}
.bte-form{padding:10px 0 0;flex:none}
.bte-body{flex:1;min-height:0;overflow:auto;padding:12px 0 20px}
.bte-error{flex:none;padding:16px 0;color:#f56c6c;font-size:14px;line-height:1.7;word-break:break-all}
`;

export class BizTableEdit {
  constructor(options = {}) {
    this.apiBase = options.apiBase || '';
    this.readonly = options.readonly === true;
    this.onBack = options.onBack;
    this.tableName = '';
    this.renaming = false;
    this.seq = 0;
    this.root = null;
  }

  mount(container) {
    injectStyle('bte-styles', CSS);
    const root = document.createElement('div');
    root.className = 'bte-root';

    const bar = document.createElement('div');
    bar.className = 'bte-bar';
    const nameBox = document.createElement('div');
    nameBox.className = 'bte-namebox';
    const label = document.createElement('span');
    label.className = 'bte-label';
    label.textContent = '表名';
    const name = document.createElement('div');
    name.className = 'bte-name';
    if (!this.readonly) {
      name.contentEditable = 'true';
      name.spellcheck = false;
      name.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          this._rename();
        }
      });
    }
    nameBox.append(label, name);
    bar.appendChild(nameBox);
    if (!this.readonly) bar.appendChild(this._button('bte-btn bte-rename', '更改', () => this._rename()));
    const divider = document.createElement('span');
    divider.className = 'bte-divider';
    bar.append(divider, this._button('bte-btn bte-back', '返回', () => {
      if (typeof this.onBack === 'function') this.onBack();
    }));

    const tabs = document.createElement('div');
    tabs.className = 'bte-tabs';
    const seg = document.createElement('div');
    seg.className = 'bte-tabs-seg';
    tabs.appendChild(seg);
    this.segment = new SegmentedControl(seg, { options: [{ value: 'fields', label: '字段' }] });
    this.segment.render();
    const formSlot = document.createElement('div');
    formSlot.className = 'bte-form';
    this.form = new CreateFieldForm({
      onSubmit: async (fieldName, type) => {
        // One of another type is named and the form stays open.
        const other = otherTypeOf(this.panel.fields, fieldName, type);
        if (other) {
          showError(`字段「${fieldName}」已存在，类型为${other}`);
          return false;
        }
        const r = await request(this.apiBase, '/table/addfield',
          { table_name: this.tableName, field_name: fieldName, field_type: type, struct_name: fieldName });
        if (!r.ok) showError(r.message);
        return r.ok;
      },
      onCreated: () => {
        this.form.hide();
        this.reload();
      },
    });
    this.form.mount(formSlot);
    if (!this.readonly) tabs.appendChild(this._button('bte-add', '+ 添加字段', () => this.form.show()));

    const body = document.createElement('div');
    body.className = 'bte-body';
    this.panel = new FieldPanel({
      apiBase: this.apiBase,
      readonly: this.readonly,
      tableName: () => this.tableName,
      onChanged: () => this.reload(),
    });
    this.panel.mount(body);
    // A refused load shows the server's reason here, in place of the
    // columns: an empty list would read as a table without them.
    this.errorEl = document.createElement('div');
    this.errorEl.className = 'bte-error';
    this.errorEl.hidden = true;
    this.body = body;

    root.append(bar, tabs, formSlot, this.errorEl, body);
    container.replaceChildren(root);
    this.root = root;
    this.nameEl = name;
  }

  _button(className, text, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = className;
    b.textContent = text;
    b.addEventListener('click', onClick);
    return b;
  }

  show(tableName) {
    this.tableName = String(tableName ?? '');
    this.nameEl.textContent = this.tableName;
    this.form.hide();
    this.panel.clear();
    this.reload();
  }

  hide() {
    this.seq++;
    this.panel?.closeDrawers();
  }

  async _rename() {
    // A rename asked again before the first is answered is ignored: sent
    // twice, the one answered last is refused (the table already has the
    // new name) and its message would stand over a rename that was made.
    if (this.renaming) return;
    const typed = this.nameEl.textContent.trim();
    if (!typed) return;
    if (typed === this.tableName) {
      this.nameEl.textContent = this.tableName;
      return;
    }
    this.renaming = true;
    const r = await request(this.apiBase, '/table/rename', { table_name: this.tableName, new_name: typed });
    this.renaming = false;
    if (!this.root) return;
    if (!r.ok) {
      showError(r.message);
      return;
    }
    this.tableName = typed;
    this.nameEl.textContent = typed;
    showInfo('表名已更改');
    this.reload();
  }

  // Reads the columns and foreign keys in parallel; a load overtaken by a
  // newer one is dropped.
  async reload() {
    const seq = ++this.seq;
    const table = this.tableName;
    const [fields, fks] = await Promise.all([
      request(this.apiBase, '/table/fields', { table_name: table }),
      request(this.apiBase, '/table/foreignkeys', { table_name: table }),
    ]);
    if (seq !== this.seq || !this.root) return;
    const failed = !fields.ok ? `加载表字段失败：${fields.message}` : !fks.ok ? `加载外键失败：${fks.message}` : '';
    this.errorEl.hidden = !failed;
    this.errorEl.textContent = failed;
    this.body.hidden = !!failed;
    if (failed) return;
    this.panel.setData(listOf(fields.data, 'fields'), listOf(fks.data, 'foreign_keys'));
  }

  unmount() {
    this.seq++;
    this.panel?.unmount();
    this.segment?.destroy();
    this.root?.remove();
    this.root = null;
  }
}
