// The database component's page: the table manager of data.db's table model,
// and the table and column choosers that node pages borrow.
//
// Borrowing the choosers. A page mounted by the console receives `host`; the
// choosers are capabilities of this component, called with the options and
// the element to cover while choosing:
//
//   const dudoda = host.components.dudoda;
//   const table = await dudoda.pickTable({}, container);                  // name or null
//   const column = await dudoda.pickTableField({ tableName }, container); // name or null
//   const either = await dudoda.pickField({ tableName }, container);      // as one of the two
//
// Without a `tableName` (or with "") every capability opens the table chooser.
// `readonly: true` hides creation. A chooser resolves null when closed with
// "×" or when its list cannot be loaded (the error is shown as well). A table
// created in the table chooser is not chosen; a column created in the column
// chooser is.
import { el as elem, injectStyle } from '../../common/html.js';
import { FT_LABELS } from '../../common/fieldtype.js';
import { request, showError, listOf, otherTypeOf, sameTable } from './biz/request.js';
import { BizTableManage } from './biz/biztablemanage.js';
import { BizTableEdit } from './biz/biztableedit.js';
import { CreateFieldForm, CreateTableForm } from './ctrls/createform.js';

const TP_CSS = `
.tp-panel{display:flex;flex-direction:column;height:100%;min-height:220px;background:#fff;font-size:13px;color:#303133}
.tp-head{display:flex;align-items:center;justify-content:space-between;height:44px;padding:0 12px 0 16px;background:#e3f2fd;border-bottom:1px solid #bbdefb;flex:none}
.tp-title{font-size:14px;font-weight:600}
.tp-close{border:none;background:none;font-size:20px;line-height:1;color:#909399;cursor:pointer;padding:2px 8px;border-radius:4px}
.tp-close:hover{background:#fff;color:#303133}
.tp-list{flex:1;overflow:auto;padding:8px}
.tp-item{display:flex;align-items:center;gap:8px;padding:8px 10px;border-radius:6px;cursor:pointer}
.tp-item:hover{background:#ecf5ff;color:#1e88e5}
.tp-sign{color:#2196f3;width:16px;text-align:center;flex:none}
.tp-name{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.tp-badge{font-size:12px;line-height:20px;padding:0 8px;border-radius:10px;background:#ecf5ff;color:#409eff;flex:none}
.tp-empty{color:#909399;text-align:center;padding:28px 0}
.tp-loading{color:#909399;text-align:center;padding:28px 0}
.tp-foot{padding:10px 12px;border-top:1px solid #ebeef5;flex:none}
.tp-add{width:100%;height:32px;border:1px dashed #90caf9;background:#fff;color:#2196f3;border-radius:6px;cursor:pointer;font-size:13px}
.tp-add:hover{background:#f5faff}
.tp-form{padding:10px 12px;border-top:1px solid #ebeef5;flex:none}
`;

function styleChoosers() {
  if (document.querySelector('style[data-tp-style]')) return;
  const style = document.createElement('style');
  style.setAttribute('data-tp-style', '');
  style.textContent = TP_CSS;
  document.head.appendChild(style);
}

// The frame both choosers share: title, "×", list, footer and form slot.
class Chooser {
  constructor(el, options) {
    this.el = el;
    this.apiBase = options.apiBase || '';
    this.readonly = options.readonly === true;
    this.onDone = options.onDone;
    this.done = false;
    this.alive = true;
  }

  finish(result) {
    if (this.done) return;
    this.done = true;
    if (typeof this.onDone === 'function') this.onDone(result);
  }

  frame(title) {
    styleChoosers();
    const panel = elem('div', 'tp-panel');
    const head = elem('div', 'tp-head');
    const close = elem('button', 'tp-close', '×');
    close.type = 'button';
    close.title = '关闭';
    close.addEventListener('click', () => this.finish(null));
    head.append(elem('span', 'tp-title', title), close);
    this.list = elem('div', 'tp-list');
    this.list.appendChild(elem('div', 'tp-loading', '加载中...'));
    this.foot = elem('div', 'tp-foot');
    this.formSlot = elem('div', 'tp-form');
    this.formSlot.style.display = 'none';
    panel.append(head, this.list, this.formSlot, this.foot);
    this.el.replaceChildren(panel);
  }

  row(sign, name, badge) {
    const item = elem('div', 'tp-item');
    item.append(elem('span', 'tp-sign', sign), elem('span', 'tp-name', name));
    if (badge) item.appendChild(elem('span', 'tp-badge', badge));
    item.addEventListener('click', () => this.finish(name));
    return item;
  }

  // Puts `form` in place of the footer; `form` calls back to hide itself.
  offerCreation(label, form) {
    this.foot.replaceChildren();
    if (this.readonly) {
      this.foot.style.display = 'none';
      return;
    }
    const add = elem('button', 'tp-add', label);
    add.type = 'button';
    this.foot.appendChild(add);
    form.mount(this.formSlot);
    add.addEventListener('click', () => {
      this.foot.style.display = 'none';
      this.formSlot.style.display = '';
      form.show();
    });
    this.closeForm = () => {
      form.hide();
      this.formSlot.style.display = 'none';
      this.foot.style.display = '';
    };
  }

  unmount() {
    this.alive = false;
    this.el.replaceChildren();
  }
}

// Chooses one table of the model.
export class TablePicker extends Chooser {
  async open() {
    this.frame('选择主表');
    const form = new CreateTableForm({
      onSubmit: async (name) => {
        const existing = sameTable(this.names || [], name);
        if (existing !== undefined) {
          showError(`表「${existing}」已存在，请在列表中选择它`);
          return false;
        }
        const r = await request(this.apiBase, '/table/create', { table_name: name });
        if (!r.ok) showError(r.message);
        return r.ok;
      },
      onCreated: () => {
        this.closeForm();
        this.load();
      },
      onCancel: () => this.closeForm(),
    });
    this.offerCreation('+ 添加表', form);
    await this.load();
  }

  async load() {
    const r = await request(this.apiBase, '/tables');
    if (!this.alive || this.done) return;
    if (!r.ok) {
      this.finish(null);
      showError(r.message);
      return;
    }
    const tables = listOf(r.data, 'tables');
    this.names = tables.map(String);
    if (!tables.length) this.list.replaceChildren(elem('div', 'tp-empty', '暂无表，可点击下方按钮新建'));
    else this.list.replaceChildren(...tables.map((name) => this.row('▤', String(name))));
  }
}

// Chooses one column of `tableName`.
export class FieldPicker extends Chooser {
  constructor(el, options) {
    super(el, options);
    this.tableName = options.tableName;
  }

  async open() {
    this.frame('选择表字段');
    const form = new CreateFieldForm({
      onSubmit: async (name, type) => {
        // One of another type is named, not chosen as if it had the new one.
        const other = otherTypeOf(this.fields, name, type);
        if (other) {
          showError(`字段「${name}」已存在，类型为${other}，请在列表中选择它`);
          return false;
        }
        const r = await request(this.apiBase, '/table/addfield', { table_name: this.tableName, field_name: name, field_type: type });
        if (!r.ok) showError(r.message);
        return r.ok;
      },
      onCreated: async (name) => {
        this.closeForm();
        await this.load();
        this.finish(name);
      },
      onCancel: () => this.closeForm(),
    });
    this.offerCreation('+ 添加字段', form);
    await this.load();
  }

  async load() {
    const r = await request(this.apiBase, '/table/fields', { table_name: this.tableName });
    if (!this.alive || this.done) return;
    if (!r.ok) {
      this.finish(null);
      showError(r.message);
      return;
    }
    const fields = listOf(r.data, 'fields');
    this.fields = fields;
    if (!fields.length) {
      this.list.replaceChildren(elem('div', 'tp-empty', '暂无字段，可点击下方按钮新建'));
      return;
    }
    this.list.replaceChildren(...fields.map((f) => {
      const code = Number(f?.type) || 0;
      const badge = code !== 0 ? (FT_LABELS[code] ?? '未知') : '';
      return this.row('·', String(f?.name ?? ''), badge);
    }));
  }
}

const TM_CSS = `
.tm-root{height:100%;display:flex;flex-direction:column;min-height:0}
.tm-view{flex:1;min-height:0;display:flex;flex-direction:column}
`;

// The management mode: the table list and the table edit view, one shown at a time.
export class TableManager {
  constructor(el, options = {}) {
    this.el = el;
    this.apiBase = options.apiBase || '';
    this.readonly = options.readonly === true;
    this.current = null;
    this.list = null;
    this.edit = null;
  }

  mount() {
    injectStyle('tm-styles', TM_CSS);
    this.el.classList.add('tm-root');
    this.listEl = elem('div', 'tm-view');
    this.editEl = elem('div', 'tm-view');
    this.el.replaceChildren(this.listEl, this.editEl);
    this.list = new BizTableManage({
      apiBase: this.apiBase,
      readonly: this.readonly,
      onOpen: (name) => this.showEdit(name),
    });
    this.edit = new BizTableEdit({
      apiBase: this.apiBase,
      readonly: this.readonly,
      onBack: () => this.showList(),
    });
    this.list.mount(this.listEl);
    this.edit.mount(this.editEl);
    this.showList();
  }

  showList() {
    this.current = this.list;
    this.editEl.style.display = 'none';
    this.listEl.style.display = '';
    this.edit.hide();
    this.list.show();
  }

  showEdit(name) {
    this.current = this.edit;
    this.listEl.style.display = 'none';
    this.editEl.style.display = '';
    this.edit.show(name);
  }

  // The console's 刷新: the view on screen reads again.
  refresh() {
    if (this.current === this.list) this.list.load();
    else if (this.current === this.edit) this.edit.reload();
  }

  unmount() {
    this.list?.unmount();
    this.edit?.unmount();
    this.current = null;
  }
}

export function mount(container, options = {}) {
  const opts = options || {};
  const el = document.createElement('div');
  el.style.height = '100%';
  container.appendChild(el);
  const shared = { apiBase: opts.apiBase || '', readonly: opts.readonly === true };
  let view;
  if (typeof opts.onComplete === 'function') {
    const onDone = (result) => opts.onComplete(result);
    view = typeof opts.tableName === 'string' && opts.tableName !== ''
      ? new FieldPicker(el, { ...shared, tableName: opts.tableName, onDone })
      : new TablePicker(el, { ...shared, onDone });
    view.open();
    return {
      unmount() {
        view.unmount();
        el.remove();
      },
      refresh() {},
    };
  }
  view = new TableManager(el, shared);
  view.mount();
  return {
    unmount() {
      view.unmount();
      el.remove();
    },
    refresh() {
      view.refresh();
    },
  };
}

// The choosers other pages borrow; their meaning lies in the caller's options.
export const capabilities = { pickField: {}, pickTable: {}, pickTableField: {} };
