// The deleter node's configuration page: the basic settings, the condition and
// returned-field tabs, and sub-deleter navigation. Everything is read from and
// written through the deleter design API; the page keeps no copy.
import { el } from '../../common/html.js';
import { DbNodePage } from './dbnode/nodepage.js';
import { lastPart } from './dbnode/drawer.js';
import { FieldPanel } from './biz/fieldpanel.js';
import { ConditionPanel } from './biz/conditionpanel.js';

const TABS = [
  { value: 'condition', label: '关联条件' },
  { value: 'field', label: '返回字段' },
];

const PANELS = { condition: ConditionPanel, field: FieldPanel };

class DeleterPage extends DbNodePage {
  constructor(container, options = {}) {
    super(container, options, { name: 'deleter', css: 'del', title: '删除设置', tabs: TABS, tab: 'condition', panels: PANELS });
    this.inputPath = '';
    this.returningPath = '';
  }

  readInfo(info) {
    this.inputPath = String(info?.input_path ?? '');
    this.returningPath = String(info?.returning_path ?? '');
  }

  // ---- settings card -----------------------------------------------------------

  designed() {
    const i = this.info || {};
    return !!(i.has_field || i.has_where || i.has_sub);
  }

  // A settings row. It shows the edit sign only while the setting may
  // change; once the deleter is designed a click says why it may not.
  _row(label, value, onClick, { sign = true, extra = null } = {}) {
    const row = el('div', 'del-set-row');
    row.appendChild(el('span', 'del-set-label', label));
    row.appendChild(el('span', 'del-set-value' + (value ? '' : ' del-unset'), value || '未设置'));
    if (extra) row.appendChild(extra);
    if (this.readonly) return row;
    if (sign && !this.designed()) row.appendChild(el('span', 'del-set-edit', '✎'));
    row.classList.add('del-clickable');
    row.addEventListener('click', () => {
      if (this.designed()) {
        this.hint('删除器已进行设计，不能更改');
        return;
      }
      onClick();
    });
    return row;
  }

  renderSettings() {
    const rows = [];
    if (!this.isSub) rows.push(this._row('输入字段', this.inputPath, () => this.pickInputPath()));
    let clear = null;
    if (this.info?.has_returning === true && !this.designed() && !this.readonly) {
      clear = el('button', 'del-set-clear', '×');
      clear.type = 'button';
      clear.title = '清除返回值空间';
      clear.addEventListener('click', (e) => {
        e.stopPropagation();
        this.edit('/deleter/ClearReturningFieldName');
      });
    }
    rows.push(this._row(this.isSub ? '返回值字段' : '返回值字段(可选)', this.returningPath, () => this.pickReturning(),
      { sign: !!this.inputPath || this.isSub, extra: clear }));
    rows.push(this._row('主表', this.primaryTable(), () => this.pickPrimaryTable()));
    this.settings.replaceChildren(...rows);
  }

  // ---- setting actions --------------------------------------------------------------

  async pickInputPath() {
    const result = await this.pickDC({
      ...this.baseDCOptions(), inputType: 2, currentVal: this.inputPath, allowFolder: true, pickMode: 'path', allowArray: true,
    });
    if (!result || result.mode !== 'select') return;
    await this.edit('/deleter/SetInputDefinor', { path: String(result.path ?? '') });
  }

  async pickReturning() {
    let lockPath = this.inputPath;
    if (this.isSub) {
      const status = await this.request('/subdeleter/parentreturningstatus');
      if (!status) return;
      if (status.parent_has_returning !== true) {
        this.hint('父删除器未设置返回值字段名，子删除器不支持返回值字段');
        return;
      }
      lockPath = String(status.parent_returning_path ?? '');
    } else if (!this.inputPath) {
      this.hint('请先设置输入字段');
      return;
    }
    const options = {
      ...this.baseDCOptions(), currentVal: lastPart(this.returningPath), addPathType: 'array', folderType: 'array',
      allowFolder: true, pickMode: 'path', allowArray: true,
    };
    if (lockPath) options.lockPath = lockPath;
    const result = await this.pickDC(options);
    if (!result || result.mode !== 'select') return;
    const name = lastPart(result.path);
    if (!name) {
      this.hint('返回值字段名无效');
      return;
    }
    await this.edit('/deleter/SetReturningFieldName', { returningFieldName: name });
  }

  async pickPrimaryTable() {
    const table = await this.pickTableName();
    if (table) await this.edit('/deleter/SetPrimaryTable', { table });
  }
}

export function mount(container, options = {}) {
  const page = new DeleterPage(container, options || {});
  page.refresh();
  return {
    unmount: () => page.unmount(),
    refresh: () => page.refresh(),
  };
}
