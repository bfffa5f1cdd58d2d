// The condition tab: the WHERE by which a record updates an existing row,
// with nested groups opened one level at a time.
import { CardTableCtrl } from '../../../ctrls/cardtablectrl.js';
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
  { key: 'op', type: 'field', width: 36, render: (v, item) => cell(item.op || '操作符', item._click) },
  { key: 'value', type: 'field', flex: true, width: 1, render: (v, item) => cell(item._value, item._click) },
];

function valueText(item) {
  if (item._type === 'f2dv') return item.key ? String(item.key) : 'DC字段';
  const v = item.value;
  if (v === null || v === undefined || v === '') return '固定值';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

function fieldText(item) {
  if (item._type === 'group') {
    const n = Number(item.condition_count) || 0;
    return n ? n + ' 个条件' : '空条件组';
  }
  return item.field ? String(item.field) : '表字段';
}

export class ConditionPanel {
  // `memory` keeps the open group path: a stack of {seq, key} and the current key.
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
      const box = el('div', 'svr-empty');
      box.appendChild(el('div', '', 'WHERE 条件尚未创建'));
      const b = el('button', 'svr-btn svr-primary', '创建 WHERE');
      b.type = 'button';
      b.addEventListener('click', () => page.edit('/saver/UseWhere'));
      box.appendChild(b);
      area.appendChild(box);
      return;
    }
    if (this.memory.key) {
      const up = el('button', 'svr-btn', '↥ 上一级');
      up.type = 'button';
      up.addEventListener('click', () => {
        const entry = this.memory.stack.pop();
        this.memory.key = entry ? entry.key : '';
        page.refresh();
      });
      slot.appendChild(up);
    }
    const entries = [
      { label: '添加 动态值条件 (F2DV)', onClick: () => page.edit('/condition/AddCondition', this.scope({ type: 'f2dv' })) },
      { label: '添加 固定值条件 (F2V)', onClick: () => page.edit('/condition/AddCondition', this.scope({ type: 'f2v' })) },
    ];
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
      : page.request('/saver/LoadWhere'));
    const got = await readLevel(this.memory, level);
    if (!this.live) return;
    if (!got) {
      page.refresh();
      return;
    }
    const { items } = got;
    if (!items.length) {
      box.replaceChildren(el('div', 'svr-empty', '暂无子条件'));
      return;
    }
    const links = connectors(items, {
      first: 'WHERE',
      inGroup: !!this.memory.key,
      logic: got.logic,
      groupMembers: openGroup(this.memory),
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
        _kind: item._type === 'group' ? '组' : (item._type === 'f2dv' ? '动态' : '固定'),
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
    if (!item.field) {
      page.hint('请先选择数据库字段');
      return;
    }
    if (key === 'op') {
      const op = await pickOperator(page.root, item.field_type, item.op);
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
      allowArray: !!page.definerPath,
      pickMode: 'field',
    };
    if (page.definerPath) options.lockPath = page.definerPath;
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

  unmount() {
    this.live = false;
    if (this.table) this.table.unmount();
    this.table = null;
  }
}
