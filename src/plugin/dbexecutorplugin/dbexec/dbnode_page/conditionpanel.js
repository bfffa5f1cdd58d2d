// A condition list of a database node page: the WHERE (or a querier join's ON
// conditions), with nested groups opened one level at a time. The three pages
// configure one ConditionPanel with what their kind allows (see each page's
// biz/conditionpanel.js):
//
//   name        the route prefix of UseWhere and LoadWhere ("querier", ...)
//   adds(panel) the condition types the 操作 menu adds, in menu order
//   kinds       the word of each type in the kind column ('固定' otherwise)
//   qualified   the column shows table.column (the querier reads several tables)
//   nestGroups  groups may be added inside groups
//   topAnd      the top level is joined with AND whatever the items hold
//   parentEquals a parent-field condition compares with '=' only
//   typedKeys   the DC picker offers the column's type for a new field
//   inputRoot(page) the DC path a dynamic value's field lies below
//   removeType  the remove request names the item's type too
//   setupHint(info) a text that stands instead of 创建 WHERE, or ''
//   loadLevel(panel, key) the items of the top level ('') or of a group
//               (default: /<name>/LoadWhere, a group's by GetGroupConditions)
//   pickField(panel, item) {table?, field} of a new column, or null
//               (default: a column of the primary table)
//   pickParent(panel, item) sets a parent-field condition's parent field, and
//   pickRight(panel, item)  a field comparison's right column (where the
//                           kind has such conditions)
import { CardTableCtrl } from '../../../ctrls/cardtablectrl.js';
import { ftNameToValue } from '../../../common/fieldtype.js';
import { el, escapeHtml } from '../../../common/html.js';
import { editorType, inputValue, pickOperator, pickedType } from './whereeditor.js';
import { connectors, openGroup, readLevel } from './connectors.js';
import { compatibleTypes, lastPart } from './drawer.js';

const cell = (text, click) => `<span class="fld-cell${click ? ' fld-clickable' : ''}" title="${escapeHtml(text)}">${escapeHtml(text)}</span>`;

const ADD_LABELS = {
  f2v: '添加 固定值条件 (F2V)',
  f2dv: '添加 动态值条件 (F2DV)',
  f2p: '添加 父字段条件 (F2P)',
  f2f: '添加 字段比较条件 (F2F)',
};

function valueText(item) {
  switch (item._type) {
    case 'f2dv': return item.key ? String(item.key) : 'DC字段';
    case 'f2p': return item.parentField ? String(item.parentField) : '父字段';
    case 'f2f': return item.right_field ? (item.right_table ? item.right_table + '.' : '') + item.right_field : '右字段';
    default: {
      const v = item.value;
      if (v === null || v === undefined || v === '') return '固定值';
      return typeof v === 'object' ? JSON.stringify(v) : String(v);
    }
  }
}

export class ConditionPanel {
  // `joinSeq` 0 edits the WHERE; `memory` keeps the open group path (a stack
  // of {seq, key}: the group's seq and the key that was open before it) and
  // the open key.
  constructor(spec, page, { joinSeq = 0, memory } = {}) {
    this.spec = spec;
    this.page = page;
    this.joinSeq = Number(joinSeq) || 0;
    this.memory = memory || { stack: [], key: '' };
    this.table = null;
    this.live = true;
    this.columns = [
      { key: 'conn', type: 'main-tag', width: 58, render: (v, item) => `<span class="fld-conn${item._toggle ? ' fld-clickable' : ''}" title="${escapeHtml(item._connTip)}">${escapeHtml(item._conn)}</span>` },
      { key: 'kind', type: 'main-tag', width: 52, render: (v, item) => `<span class="fld-kind">${escapeHtml(spec.kinds[item._type] || '固定')}</span>` },
      { key: 'field', type: 'title-field', render: (v, item) => cell(item._field, item._click) },
      { key: 'arrow', type: 'field', width: 12, render: () => '→' },
      { key: 'op', type: 'field', width: 36, render: (v, item) => cell(this.opText(item), item._click) },
      { key: 'value', type: 'field', flex: true, width: 1, render: (v, item) => cell(valueText(item), item._click) },
    ];
  }

  get isWhere() {
    return this.joinSeq <= 0;
  }

  // Members added to every request of this panel.
  scope(extra = {}) {
    const m = { ...extra };
    if (this.joinSeq > 0) m.joinSeq = this.joinSeq;
    if (this.memory.key) m.groupKey = this.memory.key;
    return m;
  }

  // A parent-field condition may match the parent rows' values one by one
  // (an IN over them): then equality is what runs, whatever is stored.
  opText(item) {
    if (item._type === 'f2p' && this.spec.parentEquals) return item.op ? '=' : '操作符';
    return item.op || '操作符';
  }

  fieldText(item) {
    if (item._type === 'group') {
      const n = Number(item.condition_count) || 0;
      return n ? n + ' 个条件' : '空条件组';
    }
    if (item._type === 'f2f') {
      if (!item.left_field) return '表字段';
      return item.left_table ? item.left_table + '.' + item.left_field : String(item.left_field);
    }
    if (!item.field) return '表字段';
    return this.spec.qualified && item.table ? item.table + '.' + item.field : String(item.field);
  }

  mount(area, slot) {
    this.area = area;
    this.slot = slot;
    this.render();
  }

  render() {
    const page = this.page;
    const c = page.kind.css;
    const info = page.info || {};
    this.area.replaceChildren();
    if (this.slot) this.slot.replaceChildren();
    const wherePending = this.isWhere && !info.has_where;
    if (page.readonly) {
      if (!wherePending) this.load(this.addList());
      return;
    }
    if (wherePending) {
      const setup = this.spec.setupHint?.(info) || '';
      if (setup) {
        this.area.appendChild(el('div', `${c}-empty`, setup));
        return;
      }
      const box = el('div', `${c}-empty`);
      box.appendChild(el('div', '', 'WHERE 条件尚未创建'));
      const b = el('button', `${c}-btn ${c}-primary`, '创建 WHERE');
      b.type = 'button';
      b.addEventListener('click', () => page.edit(`/${this.spec.name}/UseWhere`));
      box.appendChild(b);
      this.area.appendChild(box);
      return;
    }
    const buttons = el('span', 'fld-cond-btns');
    if (this.memory.key) {
      const up = el('button', `${c}-btn`, '↥ 上一级');
      up.type = 'button';
      up.addEventListener('click', () => {
        const entry = this.memory.stack.pop();
        this.memory.key = entry ? entry.key : '';
        page.refresh();
      });
      buttons.appendChild(up);
    }
    const entries = this.spec.adds(this).map((type) => ({ label: ADD_LABELS[type], onClick: () => this.add(type) }));
    if (this.spec.nestGroups) {
      entries.push({ label: '添加 条件组', onClick: () => page.edit('/condition/LazyAddGroup', this.scope()) });
    } else if (!this.memory.key) {
      entries.push({ label: '添加 条件组', onClick: () => page.edit('/condition/LazyAddGroup') });
    }
    if (this.isWhere && !this.memory.key) {
      entries.push({ label: '丢弃条件设置', onClick: () => page.edit('/condition/DropWhere') });
    }
    entries.push('divider', { label: '清空全部', onClick: () => page.edit('/condition/ClearConditions', this.scope()) });
    page.dropdown(buttons, '操作 ▾', entries);
    const box = this.addList();
    (this.slot || this.bar).appendChild(buttons);
    this.load(box);
  }

  // The title bar and the box the list goes in.
  addList() {
    this.bar = el('div', 'fld-cond-bar');
    this.bar.appendChild(el('span', 'fld-cond-title', this.memory.key ? '子条件列表' : (this.isWhere ? '条件列表' : 'ON 条件')));
    const box = el('div', 'fld-cond-list');
    this.area.append(this.bar, box);
    return box;
  }

  loadLevel(key) {
    return key
      ? this.page.request('/condition/GetGroupConditions', { groupKey: key })
      : this.page.request(`/${this.spec.name}/LoadWhere`);
  }

  async pickField() {
    const field = await this.page.pickColumn();
    return field ? { field } : null;
  }

  async add(type) {
    await this.page.edit('/condition/AddCondition', this.scope({ type }));
  }

  async load(box) {
    const page = this.page;
    const got = await readLevel(this.memory, (key) => (this.spec.loadLevel ? this.spec.loadLevel(this, key) : this.loadLevel(key)));
    if (!this.live) return;
    if (!got) {
      page.refresh();
      return;
    }
    const { items } = got;
    if (!items.length) {
      box.replaceChildren(el('div', `${page.kind.css}-empty`, '暂无子条件'));
      return;
    }
    const links = connectors(items, {
      first: this.isWhere ? 'WHERE' : 'ON',
      inGroup: !!this.memory.key,
      logic: got.logic,
      groupMembers: openGroup(this.memory, this.joinSeq > 0 ? { joinSeq: this.joinSeq } : {}),
      topAnd: this.spec.topAnd === true,
      readonly: page.readonly,
      own: (extra) => this.scope(extra),
    });
    const rows = items.map((item, i) => ({
      ...item,
      id: String(item._type) + ':' + item.seq,
      _conn: links[i].conn,
      _connTip: links[i].tip,
      _toggle: links[i].toggle,
      _click: !page.readonly,
      _field: this.fieldText(item),
      _rowClass: item._type === 'group' ? 'ctc-item-group' : '',
    }));
    const removed = (item) => (this.spec.removeType ? { type: item._type, seq: item.seq } : { seq: item.seq });
    this.table = new CardTableCtrl({
      columns: this.columns,
      items: rows,
      actionButtons: page.readonly ? [] : [{
        icon: '✕',
        title: '删除',
        className: 'ctc-del-btn',
        onClick: (item) => page.edit('/condition/RemoveCondition', this.scope(removed(item))),
      }],
      renderRow: (item, index, ctx) => {
        if (item._type !== 'group') return null;
        const pick = ['conn', 'kind', 'field'].map((k) => ctx.columns.find((col) => col.key === k));
        return `<div class="ctc-row">${pick.map((col) => ctx.renderCell(col)).join('')}${ctx.renderActions()}</div>`;
      },
      onCellClick: (item, key) => {
        if (!page.readonly) this.cellClick(item, key);
      },
    });
    this.table.mount(box);
  }

  async cellClick(item, key) {
    const page = this.page;
    const { seq } = item;
    const type = item._type;
    if (key === 'conn') {
      if (item._toggle) await page.edit('/condition/SetConditionLogic', item._toggle);
      return;
    }
    if (type === 'group') {
      if (key !== 'field') return;
      this.memory.stack.push({ seq, key: this.memory.key });
      this.memory.key = String(item.dcfieldholder_key ?? '');
      await page.refresh();
      return;
    }
    if (key === 'field') {
      const picked = await (this.spec.pickField ? this.spec.pickField(this, item) : this.pickField());
      if (picked) await page.edit('/condition/SetConditionField', this.scope({ type, seq, ...picked }));
      return;
    }
    if (key !== 'op' && key !== 'value') return;
    const special = { f2p: this.spec.pickParent, f2f: this.spec.pickRight }[type];
    if (key === 'value' && special) {
      await special(this, item);
      return;
    }
    if (type !== 'f2f' && !item.field) {
      page.hint('请先选择数据库字段');
      return;
    }
    if (key === 'op') {
      const op = type === 'f2p' && this.spec.parentEquals
        ? await pickOperator(page.root, item.field_type, '=', ['='])
        : await pickOperator(page.root, item.field_type, item.op);
      if (op) await page.edit('/condition/SetConditionOperator', this.scope({ type, seq, operator: op }));
      return;
    }
    if (type === 'f2dv') {
      await this.pickKey(item);
      return;
    }
    const got = await inputValue(page.root, item.field_type, item.value);
    if (got) await page.edit('/condition/SetConditionValue', this.scope({ seq, value: got.value }));
  }

  // The DC field a dynamic-value condition reads, below the page's input path.
  async pickKey(item) {
    const page = this.page;
    const root = this.spec.inputRoot(page);
    const column = this.spec.typedKeys ? editorType(item.field_type) : String(item.field_type ?? '');
    const options = {
      ...page.baseDCOptions(),
      inputType: 1,
      currentVal: String(item.key ?? ''),
      allowArray: !!root,
      pickMode: 'field',
    };
    if (root) options.lockPath = root;
    if (this.spec.typedKeys && column) {
      options.addFieldType = ftNameToValue(column);
      options.fieldTypes = compatibleTypes(column);
    }
    const result = await page.pickDC(options);
    if (!result || (result.mode !== 'select' && result.mode !== 'create')) return;
    const key = result.mode === 'create' ? String(result.fieldName ?? '') : lastPart(result.path);
    if (!key) {
      page.hint('DC 字段路径无效');
      return;
    }
    const picked = pickedType(result.fieldType);
    if (picked && column && !compatibleTypes(column).includes(ftNameToValue(picked))) {
      page.hint('DC字段类型(' + picked + ')与数据库字段类型(' + column + ')不一致');
      return;
    }
    await page.edit('/condition/SetConditionKey', this.scope({ seq: item.seq, key }));
  }

  unmount() {
    this.live = false;
    if (this.table) this.table.unmount();
    this.table = null;
  }
}

// The condition panel class of one kind: new Panel(page, {joinSeq, memory}).
export function conditionPanelOf(spec) {
  return class extends ConditionPanel {
    constructor(page, options) {
      super(spec, page, options);
    }
  };
}
