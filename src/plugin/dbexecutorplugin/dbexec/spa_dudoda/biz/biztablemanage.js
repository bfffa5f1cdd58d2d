// The table list: every table of the model as a card; "新建" creates one,
// "✕" drops one after a confirmation, a click opens it.
import { injectStyle, escapeHtml } from '../../../common/html.js';
import { ConfirmDialog } from '../../../ctrls/confirm_dialog.js';
import { CardListCtrl } from '../ctrls/cardlistctrl.js';
import { CreateTableForm } from '../ctrls/createform.js';
import { request, showError, listOf, sameTable } from './request.js';

const CSS = `
.btm-root{display:flex;flex-direction:column;height:100%;min-height:0;padding:16px 20px;box-sizing:border-box;gap:12px;font-size:13px;color:#303133}
.btm-head{display:flex;align-items:center;gap:8px;flex:none}
.btm-title{font-size:16px;font-weight:600;margin-right:auto}
.btm-btn{display:inline-flex;align-items:center;gap:4px;height:30px;padding:0 12px;border:1px solid #dcdfe6;border-radius:6px;background:#fff;color:#606266;font-size:13px;cursor:pointer}
.btm-btn:hover{border-color:#2196f3;color:#2196f3}
.btm-new{background:#2196f3;border-color:#2196f3;color:#fff}
.btm-new:hover{background:#1e88e5;color:#fff}
.btm-form{flex:none}
.btm-list{flex:1;min-height:0;overflow:auto}
.btm-arrow{color:#c0c4cc;font-size:14px}
.btm-error{flex:none;padding:16px;color:#f56c6c;font-size:14px;line-height:1.7;word-break:break-all}
`;

export class BizTableManage {
  constructor(options = {}) {
    this.apiBase = options.apiBase || '';
    this.readonly = options.readonly === true;
    this.onOpen = options.onOpen;
    this.seq = 0;
    this.root = null;
    // The table names of the last list read.
    this.names = [];
  }

  mount(container) {
    injectStyle('btm-styles', CSS);
    const root = document.createElement('div');
    root.className = 'btm-root';
    const head = document.createElement('div');
    head.className = 'btm-head';
    const title = document.createElement('span');
    title.className = 'btm-title';
    title.textContent = '表单管理';
    head.appendChild(title);
    const formSlot = document.createElement('div');
    formSlot.className = 'btm-form';
    this.form = new CreateTableForm({
      onSubmit: async (name) => {
        // Creating a table that exists changes nothing and is answered as a
        // success: the list says so instead of closing the form.
        const existing = sameTable(this.names, name);
        if (existing !== undefined) {
          showError(`表「${existing}」已存在`);
          return false;
        }
        const r = await request(this.apiBase, '/table/create', { table_name: name });
        if (!r.ok) showError(r.message);
        return r.ok;
      },
      onCreated: () => {
        this.form.hide();
        this.load();
      },
    });
    this.form.mount(formSlot);
    if (!this.readonly) {
      head.appendChild(this._button('btm-btn btm-new', '＋', '新建', () => this.form.show()));
    }
    const listEl = document.createElement('div');
    listEl.className = 'btm-list';
    // A refused load shows the server's reason here, in place of the list.
    this.errorEl = document.createElement('div');
    this.errorEl.className = 'btm-error';
    this.errorEl.hidden = true;
    this.listEl = listEl;
    root.append(head, formSlot, this.errorEl, listEl);
    container.replaceChildren(root);
    this.root = root;
    this.cards = new CardListCtrl({
      expandable: false,
      displayIcons: [{ icon: '›', title: '' }],
      actionButtons: this.readonly ? [] : [{ icon: '✕', title: '删除表', onClick: (item) => this._drop(item.name) }],
      onItemClick: (item) => {
        if (typeof this.onOpen === 'function') this.onOpen(item.name);
      },
    });
    this._report(this.cards.mount(listEl));
  }

  _button(className, icon, text, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = className;
    const i = document.createElement('span');
    i.textContent = icon;
    const t = document.createElement('span');
    t.textContent = text;
    b.append(i, t);
    b.addEventListener('click', onClick);
    return b;
  }

  _report(err) {
    if (!err) return;
    console.log('[dudoda] card list:', err);
    window.alert(err);
  }

  show() {
    this.form?.hide();
    this.load();
  }

  async load() {
    const seq = ++this.seq;
    const r = await request(this.apiBase, '/tables');
    if (seq !== this.seq || !this.root) return;
    this.errorEl.hidden = r.ok;
    this.listEl.hidden = !r.ok;
    if (!r.ok) {
      this.errorEl.textContent = `加载表列表失败：${r.message}`;
      return;
    }
    this.names = listOf(r.data, 'tables').map(String);
    const items = this.names.map((name) => ({
      id: String(name),
      name: String(name),
      itemIcon: '▦',
      itemLabel: String(name),
    }));
    this._report(this.cards.setItems(items));
  }

  async _drop(name) {
    const yes = await ConfirmDialog.ask(`确定要删除表「${escapeHtml(name)}」吗？<br>仅当表中所有字段均未被业务使用且未被其它表外键引用时才能删除。`);
    if (!yes) return;
    const r = await request(this.apiBase, '/table/drop', { table_name: name });
    if (!r.ok) {
      showError(r.message);
      return;
    }
    this.load();
  }

  unmount() {
    this.seq++;
    this.cards?.unmount();
    this.root?.remove();
    this.root = null;
  }
}
