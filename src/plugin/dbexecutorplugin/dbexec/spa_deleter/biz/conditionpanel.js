// The condition tab: the deleter's WHERE, with nested groups opened one level
// at a time. The deleter joins its top-level items with AND and the items of a
// group with the group's own connector, so that is what the connectors show
// and what a click on them changes.
import { CardTableCtrl } from '../../../ctrls/cardtablectrl.js';
import { FT_LABELS } from '../../../common/fieldtype.js';
import { el, escapeHtml } from '../../../common/html.js';
import { inputValue, pickOperator, pickedType } from '../../zedu.querier/biz/whereeditor.js';
import { connectors, openGroup, readLevel } from '../../zedu.querier/biz/connectors.js';

const lastPart = (path) => String(path ?? '').split('.').pop() || '';
const cell = (text, click) => `<span class="fld-cell${click ? ' fld-clickable' : ''}" title="${escapeHtml(text)}">${escapeHtml(text)}</span>`;

const COLUMNS = [
  { key: 'conn', type: 'main-tag', width: 58, render: (v, item) => `<span class="fld-conn${item._toggle ? ' fld-clickable' : ''}" title="${escapeHtml(item._connTip)}">${escapeHtml(item._conn)}</span>` },
  { key: 'kind', type: 'main-tag', width: 52, render: (v, item) => `<span class="fld-kind">${escapeHtml(item._kind)}</span>` },
  { key: 'field', type: 'title-field', render: (v, item) => cell(item._field, item._click) },
  { key: 'arrow', type: 'field', width: 12, render: () => '→' },
  { key: 'op', type: 'field', width: 36, render: (v, item) => cell(opText(item), item._click) },
  { key: 'value', type: 'field', flex: true, width: 1, render: (v, item) => cell(item._value, item._click) },
];

const KIND = { group: '组', f2dv: '动态', f2p: '父字段' };

function valueText(item) {
  if (item._type === 'f2dv') return item.key ? String(item.key) : 'DC字段';
  if (item._type === 'f2p') return item.parentField ? String(item.parentField) : '父字段';
  const v = item.value;
  if (v === null || v === undefined || v === '') return '固定值';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

// A parent-field condition matches the parent rows' values one by one (an
// IN over them): equality is what runs, whatever operator is stored.
function opText(item) {
  if (item._type === 'f2p') return item.op ? '=' : '操作符';
  return item.op || '操作符';
}

function fieldText(item) {
  if (item._type === 'group') {
    const n = Number(item.condition_count) || 0;
    return n ? n + ' 个条件' : '空条件组';
  }
  return item.field ? String(item.field) : '表字段';
}

export class ConditionPanel {
  // `memory` keeps the open group path: a stack of {seq, key} (the group's seq
  // and the key that was current before it) and the current key.
  constructor(page, memory) {
    this.page = page;
    this.memory = memory;
    this.table = null;
    this.live = true;
  }

  scope(extra = {}) {
    return this.memory.key ? { ...extra, groupKey: this.memory.key } : { ...extra };
  }

  mount(area, slot) {
    const page = this.page;
    const info = page.info || {};
    this.area = area;
    if (page.readonly) {
      if (info.has_where) this.load(this.addList());
      return;
    }
    if (!info.has_where) {
      const box = el('div', 'del-empty');
      box.appendChild(el('div', '', 'WHERE 条件尚未创建'));
      const b = el('button', 'del-btn del-primary', '创建 WHERE');
      b.type = 'button';
      b.addEventListener('click', () => page.edit('/deleter/UseWhere'));
      box.appendChild(b);
      area.appendChild(box);
      return;
    }
    if (this.memory.key) {
      const up = el('button', 'del-btn', '↥ 上一级');
      up.type = 'button';
      up.addEventListener('click', () => {
        const entry = this.memory.stack.pop();
        this.memory.key = entry ? entry.key : '';
        page.refresh();
      });
      slot.appendChild(up);
    }
    const add = (type) => page.edit('/condition/AddCondition', this.scope({ type }));
    const entries = [
      { label: '添加 动态值条件 (F2DV)', onClick: () => add('f2dv') },
      { label: '添加 固定值条件 (F2V)', onClick: () => add('f2v') },
    ];
    if (page.isSub) entries.push({ label: '添加 父字段条件 (F2P)', onClick: () => add('f2p') });
    if (!this.memory.key) {
      entries.push(
        { label: '添加 条件组', onClick: () => page.edit('/condition/LazyAddGroup') },
        { label: '丢弃条件设置', onClick: () => page.edit('/condition/DropWhere') },
      );
    }
    entries.push('divider', { label: '清空全部', onClick: () => page.edit('/condition/ClearConditions', this.scope()) });
    page.dropdown(slot, '操作 ▾', entries);
    this.load(this.addList());
  }

  addList() {
    const bar = el('div', 'fld-cond-bar');
    bar.appendChild(el('span', 'fld-cond-title', this.memory.key ? '子条件列表' : '条件列表'));
    const box = el('div', 'fld-cond-list');
    this.area.append(bar, box);
    return box;
  }

  async load(box) {
    const page = this.page;
    const level = (key) => (key
      ? page.request('/condition/GetGroupConditions', { groupKey: key })
      : page.request('/deleter/LoadWhere'));
    const got = await readLevel(this.memory, level);
    if (!this.live) return;
    if (!got) {
      page.refresh();
      return;
    }
    const { items } = got;
    if (!items.length) {
      box.replaceChildren(el('div', 'del-empty', '暂无子条件'));
      return;
    }
    const links = connectors(items, {
      first: 'WHERE',
      inGroup: !!this.memory.key,
      logic: got.logic,
      groupMembers: openGroup(this.memory),
      topAnd: true,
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
        _kind: KIND[item._type] || '固定',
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
        onClick: (item) => page.edit('/condition/RemoveCondition', this.scope({ seq: item.seq })),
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
    if (key === 'field') {
      if (!page.primaryTable()) {
        page.hint('请先选择主表');
        return;
      }
      const column = await page.pickColumn();
      if (column) await page.edit('/condition/SetConditionField', this.scope({ type, seq, field: column }));
      return;
    }
    if (key !== 'op' && key !== 'value') return;
    if (key === 'value' && type === 'f2p') {
      await this.pickParent(item);
      return;
    }
    if (!item.field) {
      page.hint('请先选择数据库字段');
      return;
    }
    if (key === 'op') {
      const op = type === 'f2p'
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

  async pickKey(item) {
    const page = this.page;
    const options = {
      ...page.baseDCOptions(),
      inputType: 1,
      currentVal: String(item.key ?? ''),
      allowArray: !!page.inputPath,
      pickMode: 'field',
    };
    if (page.inputPath) options.lockPath = page.inputPath;
    const result = await page.pickDC(options);
    if (!result || (result.mode !== 'select' && result.mode !== 'create')) return;
    const key = result.mode === 'create' ? String(result.fieldName ?? '') : lastPart(result.path);
    if (!key) {
      page.hint('DC 字段路径无效');
      return;
    }
    const picked = pickedType(result.fieldType);
    const column = String(item.field_type ?? '');
    if (picked && column && picked !== column) {
      page.hint('DC字段类型(' + picked + ')与数据库字段类型(' + column + ')不一致');
      return;
    }
    await page.edit('/condition/SetConditionKey', this.scope({ seq: item.seq, key }));
  }

  async pickParent(item) {
    const page = this.page;
    const reply = await page.request('/subdeleter/currentparentfields');
    if (!reply) return;
    const fields = Array.isArray(reply.fields) ? reply.fields : [];
    const parentTable = String(reply.parent_table ?? '');
    let name = null;
    if (!fields.length) {
      if (!parentTable) {
        page.hint('父删除器未设置返回值字段，无法选择父字段');
        return;
      }
      name = await page.pickColumnOf(parentTable);
    } else {
      const chosen = await page.chooseFrom('选择父字段', fields.map((f) => ({
        label: String(f.struct_field ?? ''),
        note: FT_LABELS[Number(f.field_type)] ?? String(f.field_type ?? ''),
        field: f,
      })), null, parentTable ? { label: '选择父表字段...' } : null);
      if (!chosen) return;
      name = chosen.footer ? await page.pickColumnOf(parentTable) : String(chosen.field.name ?? '');
    }
    if (name) await page.edit('/condition/SetConditionParentField', this.scope({ seq: item.seq, parentField: name }));
  }

  unmount() {
    this.live = false;
    if (this.table) this.table.unmount();
    this.table = null;
  }
}
