// The querier node's configuration page: the basic settings, the fields,
// conditions and advanced tabs, and sub-querier navigation. Everything is read
// from and written through the querier design API; the page keeps no copy.
import { el } from '../../common/html.js';
import { DbNodePage } from './dbnode/nodepage.js';
import { lastPart } from './dbnode/drawer.js';
import { FieldPanel } from './biz/fieldpanel.js';
import { ConditionPanel } from './biz/conditionpanel.js';
import { AdvancedPanel } from './biz/advancedpanel.js';

const TABS = [
  { value: 'field', label: '字段' },
  { value: 'condition', label: '条件' },
  { value: 'advanced', label: '高级' },
];

const PANELS = { field: FieldPanel, condition: ConditionPanel, advanced: AdvancedPanel };

class QuerierPage extends DbNodePage {
  constructor(container, options = {}) {
    super(container, options, { name: 'querier', css: 'qer', title: '查询设置', tabs: TABS, tab: 'field', panels: PANELS });
    this.definerPath = '';
    this.outputPath = '';
    this.memory = { fieldSeq: null, joins: new Map(), joinSeq: null };
  }

  readInfo(info) {
    this.definerPath = String(info?.definer_path ?? '');
    this.outputPath = String(info?.output_path ?? '');
  }

  forgetMemory() {
    super.forgetMemory();
    this.memory.joins = new Map();
    this.memory.joinSeq = null;
  }

  tables() {
    const list = Array.isArray(this.info?.tables) ? this.info.tables : [];
    return list.map((t) => String(t ?? '')).filter((t) => t);
  }

  designed() {
    const i = this.info || {};
    return !!(i.has_field || i.has_where || i.has_join || i.has_sub || i.has_order || i.has_limit);
  }

  // ---- settings card -----------------------------------------------------------

  _row(label, value, onClick) {
    const row = el('div', 'qer-set-row');
    row.appendChild(el('span', 'qer-set-label', label));
    const v = el('span', 'qer-set-value' + (value ? '' : ' qer-unset'), value || '未设置');
    row.appendChild(v);
    if (!this.readonly) {
      row.appendChild(el('span', 'qer-set-edit', '✎'));
      row.classList.add('qer-clickable');
      row.addEventListener('click', onClick);
    }
    return row;
  }

  renderSettings() {
    const rows = [];
    if (!this.isSub) rows.push(this._row('DC路径', this.definerPath, () => this.pickDefinerPath()));
    rows.push(this._row('主表', this.primaryTable(), () => this.pickPrimaryTable()));
    if (!this.isSub) {
      const row = el('div', 'qer-set-row qer-set-tables');
      row.appendChild(el('span', 'qer-set-label', '表列表'));
      const chips = el('span', 'qer-chips');
      const primary = this.primaryTable();
      for (const t of this.tables()) {
        const chip = el('span', 'qer-chip' + (t === primary ? ' qer-chip-primary' : ''));
        chip.appendChild(el('span', 'qer-chip-name', t));
        if (!this.readonly && t !== primary) {
          const x = el('button', 'qer-chip-x', '×');
          x.type = 'button';
          x.title = '移除';
          x.addEventListener('click', () => this.removeTable(t));
          chip.appendChild(x);
        }
        chips.appendChild(chip);
      }
      if (!this.readonly) {
        const add = el('button', 'qer-link', '+ 添加表');
        add.type = 'button';
        add.addEventListener('click', () => this.addTable());
        chips.appendChild(add);
      }
      row.appendChild(chips);
      rows.push(row);
    }
    this.settings.replaceChildren(...rows);
  }

  guardDesigned() {
    if (!this.designed()) return false;
    this.hint('查询器已进行设计，不能更改');
    return true;
  }

  // ---- setting actions --------------------------------------------------------------

  async pickDefinerPath() {
    if (this.guardDesigned()) return;
    if (typeof this.host?.dc?.pickField !== 'function') {
      this.hint('DC 字段选择器不可用');
      return;
    }
    const common = { ...this.baseDCOptions(), inputType: 2, allowFolder: true, pickMode: 'path', allowArray: true };
    const first = await this.pickDC({ ...common, currentVal: this.definerPath }, '第 1 步：选择输入定义器路径');
    if (!first || first.mode !== 'select') return;
    const input = String(first.path ?? '');
    const second = await this.pickDC({
      ...common, currentVal: '', lockPath: input, addPathType: 'array', folderType: 'array',
    }, '第 2 步：在 ' + (input || '(根)') + ' 下选择或新建输出 Array');
    if (!second || second.mode !== 'select') return;
    const output = lastPart(second.path);
    if (!output) {
      this.hint('输出路径无效');
      return;
    }
    await this.edit('/querier/SetDefinerPath', { path: input, outputFieldName: output });
  }

  async pickPrimaryTable() {
    if (this.guardDesigned()) return;
    const table = await this.pickTableName();
    if (table) await this.edit('/querier/SetPrimaryTable', { table });
  }

  async addTable() {
    if (this.guardDesigned()) return;
    const table = await this.pickTableName();
    if (!table) return;
    const list = this.tables();
    if (list.includes(table)) {
      this.hint('该表已在列表中');
      return;
    }
    await this.edit('/querier/SetTables', { tables: [...list, table].slice(1) });
  }

  async removeTable(table) {
    if (this.guardDesigned()) return;
    await this.edit('/querier/SetTables', { tables: this.tables().filter((t) => t !== table).slice(1) });
  }
}

export function mount(container, options = {}) {
  const page = new QuerierPage(container, options || {});
  page.refresh();
  return {
    unmount: () => page.unmount(),
    refresh: () => page.refresh(),
  };
}
