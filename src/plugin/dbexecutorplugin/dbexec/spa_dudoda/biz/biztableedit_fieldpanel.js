// The columns of one table as cards (each opening its editor or its delete
// confirmation in a drawer) and its foreign keys as tags.
import { injectStyle, escapeHtml } from '../../../common/html.js';
import { FT_LABELS } from '../../../common/fieldtype.js';
import { ConfirmDialog } from '../../../ctrls/confirm_dialog.js';
import { TagContainerCtrl } from '../../../ctrls/tagcontainerctrl.js';
import { CardListCtrl } from '../ctrls/cardlistctrl.js';
import { FieldEditPanel } from './biztableedit_fieldpanel_fieldedit.js';
import { FieldDeletePanel } from './biztableedit_fieldpanel_fielddelete.js';
import { request, showError, listOf } from './request.js';

const CSS = `
.fp-root{display:flex;flex-direction:column;gap:16px}
.fp-fields{min-height:40px}
.fp-fks{position:relative;padding:12px 14px;border:1px solid #e4e7ed;border-radius:8px;background:#fff}
.fk-detail{display:flex;flex-direction:column;gap:8px;font-size:13px;color:#303133}
.fk-row{display:flex;gap:10px;align-items:flex-start}
.fk-key{color:#909399;width:64px;flex:none}
.fk-val{flex:1;min-width:0;word-break:break-all}
.fk-pair{display:flex;gap:6px;align-items:center}
.fk-sign{color:#2196f3}
.fk-form{display:flex;flex-direction:column;gap:10px;font-size:13px}
.fk-input,.fk-select{height:28px;padding:0 6px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;background:#fff;outline:none;min-width:0}
.fk-input{flex:1}
.fk-select{flex:1;max-width:220px}
.fk-input:focus,.fk-select:focus{border-color:#2196f3}
.fk-pairs{display:flex;flex-direction:column;gap:6px;flex:1}
.fk-pairrow{display:flex;gap:6px;align-items:center}
.fk-btn{height:28px;padding:0 12px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;color:#606266;font-size:13px;cursor:pointer;flex:none}
.fk-btn:hover{border-color:#2196f3;color:#2196f3}
.fk-ok{background:#2196f3;border-color:#2196f3;color:#fff}
.fk-ok:hover{background:#1e88e5;color:#fff}
.fk-addpair{border-style:dashed;color:#2196f3;align-self:flex-start}
.fk-delpair{min-width:28px;padding:0}
.fk-foot{display:flex;justify-content:flex-end;gap:8px}
`;

function typeIcon(code) {
  if (code === 7) return '🕐';
  if (code === 6) return '∿';
  if (code >= 3 && code <= 5) return '#';
  return '𝐓';
}

function isProtected(f) {
  return f.primary_key === true || f.name === 'id';
}

function randomSuffix() {
  const chars = '0123456789abcdefghijklmnopqrstuvwxyz';
  let out = '';
  const bytes = new Uint8Array(6);
  crypto.getRandomValues(bytes);
  for (const b of bytes) out += chars[b % chars.length];
  return out;
}

function fkLabel(fk) {
  if (fk.name) return String(fk.name);
  const cols = (Array.isArray(fk.fields) ? fk.fields : []).join(',');
  return `${cols || '?'}→${fk.ref_table || '?'}`;
}

export class FieldPanel {
  constructor(options = {}) {
    this.apiBase = options.apiBase || '';
    this.readonly = options.readonly === true;
    this.tableName = options.tableName;
    this.onChanged = options.onChanged;
    this.fields = [];
    this.fks = [];
    // The column whose drawer opens on its delete confirmation, not its editor.
    this.deleting = null;
    this.drawerView = null;
  }

  mount(container) {
    injectStyle('fp-styles', CSS);
    const root = document.createElement('div');
    root.className = 'fp-root';
    const fieldsEl = document.createElement('div');
    fieldsEl.className = 'fp-fields';
    const fksEl = document.createElement('div');
    fksEl.className = 'fp-fks';
    root.append(fieldsEl, fksEl);
    this.fksEl = fksEl;
    container.replaceChildren(root);
    this.root = root;
    this.cards = new CardListCtrl({
      expandable: !this.readonly,
      actionButtons: this.readonly ? [] : [{ icon: '✕', title: '删除', onClick: (item) => this._askDelete(item) }],
      onItemClick: (item, drawer) => this._fillDrawer(item, drawer),
    });
    this._report(this.cards.mount(fieldsEl));
    this.tags = new TagContainerCtrl({
      label: '外键',
      readonly: this.readonly,
      wrap: true,
      // Answering a message about the form must not close the form.
      shouldKeepOpen: (path) => path.some((n) => n.classList && (n.classList.contains('hint-mask') || n.classList.contains('confirm-mask'))),
      onItemClick: (item, body) => this._showFk(item.fk, this._dropBelow(body)),
      onDeleteItem: (index) => this._deleteFk(index),
      onNewItem: (body) => this._newFk(this._dropBelow(body)),
    });
    this.tags.mount(fksEl);
  }

  // A foreign key's form or details open under the foreign-key box, never
  // over the columns they name.
  _dropBelow(body) {
    const drawer = body.closest('.tct-drawer');
    if (!drawer) return body;
    const box = this.fksEl.getBoundingClientRect();
    if (drawer.style.position === 'fixed') {
      drawer.style.top = `${box.bottom + 8}px`;
    } else {
      const host = drawer.offsetParent || drawer.parentElement;
      const h = host.getBoundingClientRect();
      drawer.style.top = `${box.bottom - h.top + host.scrollTop + 8}px`;
    }
    drawer.style.bottom = 'auto';
    drawer.style.maxHeight = 'none';
    return body;
  }

  _report(err) {
    if (!err) return;
    console.log('[dudoda] card list:', err);
    window.alert(err);
  }

  table() {
    return typeof this.tableName === 'function' ? this.tableName() : String(this.tableName ?? '');
  }

  clear() {
    this.setData([], []);
  }

  closeDrawers() {
    this.tags?.closeDrawer();
  }

  setData(fields, fks) {
    this._closeDrawerView();
    this.fields = fields.filter((f) => f && typeof f === 'object');
    this.fks = fks.filter((k) => k && typeof k === 'object');
    this.deleting = null;
    const items = this.fields.map((f) => {
      const code = Number(f.type) || 0;
      const badges = [];
      if (FT_LABELS[code] !== undefined && code !== 0) badges.push({ text: FT_LABELS[code] });
      if (Number(f.max_length) > 0) badges.push({ text: `长度 ${f.max_length}` });
      return { id: String(f.name ?? ''), field: f, itemIcon: typeIcon(code), itemLabel: String(f.name ?? ''), itemBadges: badges };
    });
    this._report(this.cards.setItems(items));
    this.tags.closeDrawer();
    this.tags.setItems(this.fks.map((fk) => ({ label: fkLabel(fk), fk })));
  }

  _closeDrawerView() {
    if (this.drawerView) this.drawerView.unmount();
    this.drawerView = null;
  }

  // Runs after every toggle: an open card's drawer gets its editor or its
  // delete confirmation.
  _fillDrawer(item, drawer) {
    this._closeDrawerView();
    const deleting = this.deleting === item.id;
    this.deleting = null;
    if (!drawer || !this.cards.isOpen(item.id)) return;
    const close = () => {
      if (this.cards.isOpen(item.id)) this.cards.toggle(item.id);
    };
    if (deleting) {
      this.drawerView = new FieldDeletePanel({
        name: item.field.name,
        onCancel: close,
        onConfirm: async () => {
          const r = await request(this.apiBase, '/table/removefield', { table_name: this.table(), field_name: item.field.name });
          if (!r.ok) {
            showError(r.message);
            return;
          }
          this._changed();
        },
      });
    } else {
      this.drawerView = new FieldEditPanel({
        field: item.field,
        locked: isProtected(item.field),
        onCancel: close,
        onSave: async (patch) => {
          if (!Object.keys(patch).length) {
            close();
            return;
          }
          const r = await request(this.apiBase, '/table/updatefield', { table_name: this.table(), field_name: item.field.name, ...patch });
          if (!r.ok) {
            showError(r.message);
            return;
          }
          this._changed();
        },
      });
    }
    this.drawerView.mount(drawer);
  }

  _askDelete(item) {
    const f = item.field;
    if (isProtected(f)) {
      showError(`主键字段「${f.name || 'id'}」不允许删除`);
      return;
    }
    this.deleting = item.id;
    if (this.cards.isOpen(item.id)) this._fillDrawer(item, this.cards.drawerOf(item.id));
    else this.cards.toggle(item.id);
  }

  _changed() {
    if (typeof this.onChanged === 'function') this.onChanged();
  }

  // --- Foreign keys ---

  _showFk(fk, body) {
    body.replaceChildren();
    const box = document.createElement('div');
    box.className = 'fk-detail';
    const row = (key, value) => {
      const r = document.createElement('div');
      r.className = 'fk-row';
      const k = document.createElement('span');
      k.className = 'fk-key';
      k.textContent = key;
      r.appendChild(k);
      if (value instanceof Node) r.appendChild(value);
      else {
        const v = document.createElement('span');
        v.className = 'fk-val';
        v.textContent = value;
        r.appendChild(v);
      }
      return r;
    };
    const pairs = document.createElement('div');
    pairs.className = 'fk-val';
    const fields = Array.isArray(fk.fields) ? fk.fields : [];
    const refs = Array.isArray(fk.ref_fields) ? fk.ref_fields : [];
    if (!fields.length) pairs.textContent = '无字段对应';
    fields.forEach((f, i) => {
      const line = document.createElement('div');
      line.className = 'fk-pair';
      const a = document.createElement('span');
      a.textContent = String(f ?? '');
      const s = document.createElement('span');
      s.className = 'fk-sign';
      s.textContent = '→';
      const b = document.createElement('span');
      b.textContent = String(refs[i] ?? '');
      line.append(a, s, b);
      pairs.appendChild(line);
    });
    const foot = document.createElement('div');
    foot.className = 'fk-foot';
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'fk-btn';
    close.textContent = '关闭';
    close.addEventListener('click', () => this.tags.closeDrawer());
    foot.appendChild(close);
    box.append(row('外键名', fk.name ? String(fk.name) : '未命名'), row('目标表', fk.ref_table ? String(fk.ref_table) : '-'), row('字段对应', pairs), foot);
    body.appendChild(box);
  }

  async _deleteFk(index) {
    const fk = this.fks[index];
    if (!fk || !fk.name) return;
    const yes = await ConfirmDialog.ask(`确定要删除外键「${escapeHtml(fk.name)}」吗？`);
    if (!yes) return;
    const r = await request(this.apiBase, '/table/removeforeignkey', { table_name: this.table(), fk_name: fk.name });
    if (!r.ok) {
      showError(r.message);
      return;
    }
    this._changed();
  }

  _select(className, first) {
    const s = document.createElement('select');
    s.className = `fk-select ${className}`;
    if (first !== undefined) {
      const o = document.createElement('option');
      o.value = '';
      o.textContent = first;
      s.appendChild(o);
    }
    return s;
  }

  _fill(select, names, keep) {
    while (select.options.length > 1) select.remove(1);
    for (const n of names) {
      const o = document.createElement('option');
      o.value = n;
      o.textContent = n;
      select.appendChild(o);
    }
    select.value = names.includes(keep) ? keep : '';
  }

  async _newFk(body) {
    const table = this.table();
    const ownColumns = this.fields.map((f) => String(f.name ?? ''));
    let refColumns = [];
    const form = document.createElement('div');
    form.className = 'fk-form';
    const line = (key, content) => {
      const r = document.createElement('div');
      r.className = 'fk-row';
      const k = document.createElement('span');
      k.className = 'fk-key';
      k.textContent = key;
      r.append(k, content);
      return r;
    };
    const name = document.createElement('input');
    name.type = 'text';
    name.className = 'fk-input fk-name';
    name.maxLength = 64;
    name.value = `fk_${table}_${randomSuffix()}`;
    const target = this._select('fk-target', '-- 选择目标表 --');
    const pairs = document.createElement('div');
    pairs.className = 'fk-pairs';
    const addPair = () => {
      const row = document.createElement('div');
      row.className = 'fk-pairrow';
      const own = this._select('fk-own');
      for (const n of ownColumns) {
        const o = document.createElement('option');
        o.value = n;
        o.textContent = n;
        own.appendChild(o);
      }
      const sign = document.createElement('span');
      sign.className = 'fk-sign';
      sign.textContent = '↔';
      const ref = this._select('fk-ref', '-- 目标字段 --');
      this._fill(ref, refColumns, '');
      const del = document.createElement('button');
      del.type = 'button';
      del.className = 'fk-btn fk-delpair';
      del.textContent = '✕';
      del.addEventListener('click', () => {
        if (pairs.children.length > 1) row.remove();
      });
      row.append(own, sign, ref, del);
      pairs.appendChild(row);
    };
    addPair();
    const morePairs = document.createElement('div');
    morePairs.className = 'fk-pairs';
    const add = document.createElement('button');
    add.type = 'button';
    add.className = 'fk-btn fk-addpair';
    add.textContent = '+ 添加一组字段';
    add.addEventListener('click', addPair);
    morePairs.append(pairs, add);
    const foot = document.createElement('div');
    foot.className = 'fk-foot';
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'fk-btn fk-cancel';
    cancel.textContent = '取消';
    cancel.addEventListener('click', () => this.tags.closeDrawer());
    const ok = document.createElement('button');
    ok.type = 'button';
    ok.className = 'fk-btn fk-ok';
    ok.textContent = '确定';
    foot.append(cancel, ok);
    form.append(line('外键名', name), line('目标表', target), line('字段对应', morePairs), foot);
    body.replaceChildren(form);

    let targetSeq = 0;
    target.addEventListener('change', async () => {
      const seq = ++targetSeq;
      const chosen = target.value;
      let names = [];
      if (chosen) {
        const r = await request(this.apiBase, '/table/fields', { table_name: chosen });
        if (seq !== targetSeq) return;
        if (!r.ok) showError(r.message);
        else names = listOf(r.data, 'fields').map((f) => String(f?.name ?? ''));
      }
      refColumns = names;
      for (const sel of pairs.querySelectorAll('.fk-ref')) this._fill(sel, refColumns, sel.value);
    });
    let busy = false;
    ok.addEventListener('click', async () => {
      if (busy) return;
      if (!target.value) {
        showError('请选择目标表');
        return;
      }
      const fields = [];
      const refFields = [];
      for (const row of pairs.children) {
        const own = row.querySelector('.fk-own').value;
        const ref = row.querySelector('.fk-ref').value;
        if (own && ref) {
          fields.push(own);
          refFields.push(ref);
        }
      }
      if (!fields.length) {
        showError('请至少选择一组字段对应');
        return;
      }
      busy = true;
      const r = await request(this.apiBase, '/table/addforeignkey', {
        table_name: table, fk_name: name.value.trim(), fields, ref_table: target.value, ref_fields: refFields,
      });
      busy = false;
      if (!r.ok) {
        showError(r.message);
        return;
      }
      this.tags.closeDrawer();
      this._changed();
    });

    const r = await request(this.apiBase, '/tables');
    if (!form.isConnected) return;
    if (!r.ok) {
      showError(r.message);
      return;
    }
    this._fill(target, listOf(r.data, 'tables').map(String).filter((t) => t !== table), '');
  }

  unmount() {
    this._closeDrawerView();
    this.tags?.unmount();
    this.cards?.unmount();
    this.root?.remove();
    this.root = null;
  }
}
