// A condition list: the querier's WHERE (join seq 0) or a join's ON conditions,
// with nested groups opened one level at a time.
import { CardTableCtrl } from '../../../ctrls/cardtablectrl.js';
import { ftNameToValue } from '../../../common/fieldtype.js';
import { el, escapeHtml } from '../../../common/html.js';
import { editorType, inputValue, pickOperator, pickedType } from './whereeditor.js';
import { pickTableField } from './tablefieldpicker.js';
import { connectors, openGroup, readLevel } from './connectors.js';

const KIND = { f2v: '固定', f2dv: '动态', f2p: '父字段', f2f: '字段', group: '组' };
const lastPart = (path) => String(path ?? '').split('.').pop() || '';

const COLUMNS = [
  { key: 'conn', type: 'main-tag', width: 58, render: (v, item) => `<span class="fld-conn${item._toggle ? ' fld-clickable' : ''}" title="${escapeHtml(item._connTip)}">${escapeHtml(item._conn)}</span>` },
  { key: 'kind', type: 'main-tag', width: 52, render: (v, item) => `<span class="fld-kind">${escapeHtml(KIND[item._type] || '固定')}</span>` },
  { key: 'field', type: 'title-field', render: (v, item) => `<span class="fld-cell${item._click ? ' fld-clickable' : ''}" title="${escapeHtml(item._field)}">${escapeHtml(item._field)}</span>` },
  { key: 'arrow', type: 'field', width: 12, render: () => '→' },
  { key: 'op', type: 'field', width: 36, render: (v, item) => `<span class="fld-cell${item._click ? ' fld-clickable' : ''}">${escapeHtml(item.op || '操作符')}</span>` },
  { key: 'value', type: 'field', flex: true, width: 1, render: (v, item) => `<span class="fld-cell${item._click ? ' fld-clickable' : ''}" title="${escapeHtml(item._value)}">${escapeHtml(item._value)}</span>` },
];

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

function fieldText(item) {
  if (item._type === 'group') {
    const n = Number(item.condition_count) || 0;
    return n ? n + ' 个条件' : '空条件组';
  }
  if (item._type === 'f2f') {
    if (!item.left_field) return '表字段';
    return item.left_table ? item.left_table + '.' + item.left_field : String(item.left_field);
  }
  if (!item.field) return '表字段';
  return item.table ? item.table + '.' + item.field : String(item.field);
}

export class ConditionPanel {
  // `joinSeq` 0 edits the WHERE; `memory` keeps the open group path (a
  // stack of {seq, key} and the open key).
  constructor(page, { joinSeq = 0, memory } = {}) {
    this.page = page;
    this.joinSeq = Number(joinSeq) || 0;
    this.memory = memory || { stack: [], key: '' };
    this.table = null;
    this.live = true;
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

  // The items of a level: the top (key '') or a group's.
  loadLevel(key) {
    const group = key ? { groupKey: key } : {};
    return this.isWhere
      ? this.page.request('/querier/LoadWhere', group)
      : this.page.request('/querier/LoadJoinConditions', { joinSeq: this.joinSeq, ...group });
  }

  mount(area, slot) {
    this.area = area;
    this.slot = slot;
    this.render();
  }

  render() {
    const page = this.page;
    const info = page.info || {};
    this.area.replaceChildren();
    if (this.slot) this.slot.replaceChildren();
    if (page.readonly) {
      if (this.isWhere && !info.has_where) return;
      this.load(this.area);
      return;
    }
    if (this.isWhere && !info.has_where) {
      if (!info.primary_table || !info.definer_path) {
        this.area.appendChild(el('div', 'qer-empty', '请先完成基础设置（数据库/主表/DC路径）后再创建 WHERE 条件'));
        return;
      }
      const box = el('div', 'qer-empty');
      box.appendChild(el('div', '', 'WHERE 条件尚未创建'));
      const b = el('button', 'qer-btn qer-primary', '创建 WHERE');
      b.type = 'button';
      b.addEventListener('click', () => page.edit('/querier/UseWhere'));
      box.appendChild(b);
      this.area.appendChild(box);
      return;
    }
    const bar = el('div', 'fld-cond-bar');
    bar.appendChild(el('span', 'fld-cond-title', this.memory.key ? '子条件列表' : (this.isWhere ? '条件列表' : 'ON 条件')));
    const buttons = el('span', 'fld-cond-btns');
    if (this.memory.key) {
      const up = el('button', 'qer-btn', '↥ 上一级');
      up.type = 'button';
      up.addEventListener('click', () => {
        const entry = this.memory.stack.pop();
        this.memory.key = entry ? entry.key : '';
        page.refresh();
      });
      buttons.appendChild(up);
    }
    const entries = [
      { label: '添加 固定值条件 (F2V)', onClick: () => this.add('f2v') },
      { label: '添加 动态值条件 (F2DV)', onClick: () => this.add('f2dv') },
    ];
    if (page.isSub) entries.push({ label: '添加 父字段条件 (F2P)', onClick: () => this.add('f2p') });
    // A join's ON compares columns of the joined tables; the WHERE may too.
    if (!this.isWhere || page.tables().length >= 2) entries.push({ label: '添加 字段比较条件 (F2F)', onClick: () => this.add('f2f') });
    entries.push({ label: '添加 条件组', onClick: () => page.edit('/condition/LazyAddGroup', this.scope()) });
    if (this.isWhere && !this.memory.key) {
      entries.push({ label: '丢弃条件设置', onClick: () => page.edit('/condition/DropWhere') });
    }
    entries.push('divider', { label: '清空全部', onClick: () => page.edit('/condition/ClearConditions', this.scope()) });
    page.dropdown(buttons, '操作 ▾', entries);
    if (this.slot) this.slot.appendChild(buttons);
    else bar.appendChild(buttons);
    this.area.appendChild(bar);
    const listBox = el('div', 'fld-cond-list');
    this.area.appendChild(listBox);
    this.load(listBox);
  }

  async add(type) {
    await this.page.edit('/condition/AddCondition', this.scope({ type }));
  }

  async load(box) {
    const page = this.page;
    const got = await readLevel(this.memory, (key) => this.loadLevel(key));
    if (!this.live) return;
    if (!got) {
      page.refresh();
      return;
    }
    const { items } = got;
    if (!items.length) {
      box.replaceChildren(el('div', 'qer-empty', '暂无子条件'));
      return;
    }
    const links = connectors(items, {
      first: this.isWhere ? 'WHERE' : 'ON',
      inGroup: !!this.memory.key,
      logic: got.logic,
      groupMembers: openGroup(this.memory, this.joinSeq > 0 ? { joinSeq: this.joinSeq } : {}),
      readonly: page.readonly,
      own: (extra) => this.scope(extra),
    });
    const rows = items.map((item, i) => {
      return {
        ...item,
        id: String(item._type) + ':' + item.seq,
        _conn: links[i].conn,
        _connTip: links[i].tip,
        _toggle: links[i].toggle,
        _click: !page.readonly,
        _field: fieldText(item),
        _value: valueText(item),
        _rowClass: item._type === 'group' ? 'ctc-item-group' : '',
      };
    });
    this.table = new CardTableCtrl({
      columns: COLUMNS,
      items: rows,
      actionButtons: page.readonly ? [] : [{
        icon: '✕',
        title: '删除',
        className: 'ctc-del-btn',
        onClick: (item) => page.edit('/condition/RemoveCondition', this.scope({ type: item._type, seq: item.seq })),
      }],
      renderRow: (item, index, ctx) => {
        if (item._type !== 'group') return null;
        const pick = ['conn', 'kind', 'field'].map((k) => ctx.columns.find((c) => c.key === k));
        return `<div class="ctc-row">${pick.map((c) => ctx.renderCell(c)).join('')}${ctx.renderActions()}</div>`;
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
    const hasField = type === 'f2f' ? true : !!item.field;
    if (key === 'field') {
      const picked = await pickTableField(page, '选择条件字段所属表', page.primaryTable());
      if (picked) await page.edit('/condition/SetConditionField', this.scope({ type, seq, table: picked.table, field: picked.field }));
      return;
    }
    if (key === 'op') {
      if (!hasField) {
        page.hint('请先选择数据库字段');
        return;
      }
      const op = await pickOperator(page.root, item.field_type, item.op);
      if (op) await page.edit('/condition/SetConditionOperator', this.scope({ type, seq, operator: op }));
      return;
    }
    if (key !== 'value') return;
    if (type === 'f2dv') await this.pickKey(item);
    else if (type === 'f2p') await this.pickParent(item);
    else if (type === 'f2f') await this.pickRight(item);
    else {
      if (!item.field) {
        page.hint('请先选择数据库字段');
        return;
      }
      const got = await inputValue(page.root, item.field_type, item.value);
      if (got) await page.edit('/condition/SetConditionValue', this.scope({ seq, value: got.value }));
    }
  }

  async pickKey(item) {
    const page = this.page;
    if (!item.field) {
      page.hint('请先选择数据库字段');
      return;
    }
    const column = editorType(item.field_type);
    const options = {
      executorID: page.nodeId,
      dcfieldholderKey: page.currentKey,
      inputType: 1,
      currentVal: String(item.key ?? ''),
      allowArray: !!page.definerPath,
      pickMode: 'field',
    };
    if (page.definerPath) options.lockPath = page.definerPath;
    if (column) {
      options.addFieldType = ftNameToValue(column);
      options.fieldType = ftNameToValue(column);
    }
    const result = await page.pickDC(options);
    if (!result || (result.mode !== 'select' && result.mode !== 'create')) return;
    const key = result.mode === 'create' ? String(result.fieldName ?? '') : lastPart(result.path);
    if (!key) {
      page.hint('DC 字段路径无效');
      return;
    }
    const picked = pickedType(result.fieldType);
    if (picked && column && picked !== column) {
      page.hint('DC字段类型(' + picked + ')与数据库字段类型(' + column + ')不一致');
      return;
    }
    await page.edit('/condition/SetConditionKey', this.scope({ seq: item.seq, key }));
  }

  async pickParent(item) {
    const page = this.page;
    const reply = await page.request('/subquerier/parentfieldoptions');
    if (!reply) return;
    const fields = Array.isArray(reply.fields) ? reply.fields : [];
    if (!fields.length) {
      page.hint('父查询器中没有可用字段');
      return;
    }
    const chosen = await page.chooseFrom('选择父查询字段', fields.map((f) => ({
      label: String(f.struct_field ?? ''),
      note: String(f.table ?? ''),
      field: f,
    })));
    if (!chosen?.field) return;
    await page.edit('/condition/SetConditionParentField', this.scope({ seq: item.seq, parentField: String(chosen.field.struct_field ?? '') }));
  }

  async pickRight(item) {
    const page = this.page;
    if (!item.left_field) {
      page.hint('请先选择左字段');
      return;
    }
    const picked = await pickTableField(page, '选择右字段所属表', String(item.right_table ?? ''));
    if (picked) {
      await page.edit('/condition/SetConditionRightField', this.scope({ seq: item.seq, rightTable: picked.table, rightField: picked.field }));
    }
  }

  unmount() {
    this.live = false;
    if (this.table) this.table.unmount();
    this.table = null;
  }
}
