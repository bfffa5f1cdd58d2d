// The saver node's configuration page: the basic settings, the field mapping
// and WHERE tabs, and sub-saver navigation. Everything is read from and
// written through the saver design API; the page keeps no copy.
import { el } from '../../common/html.js';
import { DbNodePage } from './dbnode/nodepage.js';
import { FieldMapping } from './biz/fieldmapping.js';
import { ConditionPanel } from './biz/conditionpanel.js';

const TABS = [
  { value: 'field', label: '字段' },
  { value: 'condition', label: '条件' },
];

const PANELS = { field: FieldMapping, condition: ConditionPanel };

export class SaverConfigPanel extends DbNodePage {
  constructor(container, options = {}) {
    super(container, options, { name: 'saver', css: 'svr', title: '保存器设置', tabs: TABS, tab: 'field', panels: PANELS });
    this.definerPath = '';
  }

  readInfo(info) {
    this.definerPath = String(info?.definer_path ?? '');
  }

  // ---- settings card -----------------------------------------------------------

  designed() {
    const i = this.info || {};
    return !!(i.has_field || i.has_where || i.has_sub);
  }

  _row(label, value, onClick) {
    const row = el('div', 'svr-set-row');
    row.appendChild(el('span', 'svr-set-label', label));
    row.appendChild(el('span', 'svr-set-value' + (value ? '' : ' svr-unset'), value || '未设置'));
    // A row that does nothing (read-only, the binding of a sub-saver, or a
    // saver already designed on it) shows no pencil.
    if (!this.readonly && onClick && !this.designed()) {
      row.appendChild(el('span', 'svr-set-edit', '✎'));
      row.classList.add('svr-clickable');
      row.addEventListener('click', onClick);
    }
    return row;
  }

  renderSettings() {
    this.settings.replaceChildren(
      this._row('DC路径', this.definerPath, this.isSub ? null : () => this.pickDefinerPath()),
      this._row('主表', this.primaryTable(), () => this.pickPrimaryTable()),
    );
  }

  // ---- setting actions --------------------------------------------------------------

  async pickDefinerPath() {
    const result = await this.pickDC({
      ...this.baseDCOptions(), inputType: 2, currentVal: this.definerPath, allowFolder: true, pickMode: 'path', allowArray: true,
    });
    if (!result || result.mode !== 'select') return;
    await this.edit('/saver/SetDefinerPath', { path: String(result.path ?? '') });
  }

  async pickPrimaryTable() {
    const table = await this.pickTableName();
    if (table) await this.edit('/saver/SetPrimaryTable', { table });
  }
}

export function mount(container, options = {}) {
  const page = new SaverConfigPanel(container, options || {});
  page.refresh();
  return {
    unmount: () => page.unmount(),
    refresh: () => page.refresh(),
  };
}
