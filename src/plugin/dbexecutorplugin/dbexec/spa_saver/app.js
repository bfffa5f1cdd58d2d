// The saver node's configuration page: the basic settings, the field mapping
// and WHERE tabs, and sub-saver navigation. Everything is read from and
// written through the saver design API; the page keeps no copy.
import { el } from '../../common/html.js';
import { DbNodePage } from '../zedu.querier/biz/nodepage.js';
import { FieldMapping } from './biz/fieldmapping.js';
import { ConditionPanel } from './biz/conditionpanel.js';

const TABS = [
  { value: 'field', label: '字段' },
  { value: 'condition', label: '条件' },
];

export class SaverConfigPanel extends DbNodePage {
  constructor(container, options = {}) {
    super(container, options, { name: 'saver', css: 'svr', title: '保存器设置', tabs: TABS, tab: 'field' });
    this.definerPath = '';
  }

  readInfo(info) {
    this.definerPath = String(info?.definer_path ?? '');
  }

  rebuildPanel() {
    if (!this.alive) return;
    if (this.panel) {
      this.panel.saveMemory?.();
      this.panel.unmount();
    }
    this.panel = null;
    this.slot.replaceChildren();
    this.panelArea.replaceChildren();
    const Panel = this.currentTab === 'condition' ? ConditionPanel : FieldMapping;
    this.panel = new Panel(this, this.whereMemory());
    this.panel.mount(this.panelArea, this.slot);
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

  // ---- overlays and choosers -----------------------------------------------------

  // A full-page layer over the page; `title` adds a title line.
  overlay(title) {
    const layer = el('div', 'svr-overlay');
    if (title) layer.appendChild(el('div', 'svr-overlay-title', title));
    const body = el('div', 'svr-overlay-body');
    layer.appendChild(body);
    this.root.appendChild(layer);
    this.fitOverlay(layer);
    layer.scrollIntoView?.({ block: 'nearest' });
    return { layer, body, close: () => layer.remove() };
  }

  // A list overlay with a title, a close button and clickable entries;
  // resolves with the chosen entry or null. `below` may add a part under the
  // list that settles the choice itself (it gets the entry and `finish`).
  chooseFrom(title, entries, below) {
    return new Promise((resolve) => {
      const ov = this.overlay();
      const finish = (value) => { ov.close(); resolve(value); };
      const head = el('div', 'svr-list-head');
      head.appendChild(el('span', 'svr-list-title', title));
      const x = el('button', 'svr-close', '×');
      x.type = 'button';
      x.addEventListener('click', () => finish(null));
      head.appendChild(x);
      ov.body.appendChild(head);
      const list = el('div', 'svr-list');
      const extra = el('div', 'svr-list-extra');
      for (const entry of entries) {
        const row = el('div', 'svr-list-row');
        row.appendChild(el('span', 'svr-list-name', entry.label));
        if (entry.note !== undefined && entry.note !== '') row.appendChild(el('span', 'svr-list-note', entry.note));
        row.addEventListener('click', () => {
          if (below) below(entry, extra, finish);
          else finish(entry);
        });
        list.appendChild(row);
      }
      ov.body.append(list, extra);
    });
  }

  // A column of the primary table from the database component, or null.
  async pickColumn(missingText = '表字段选择器不可用') {
    const table = this.primaryTable();
    if (!table) {
      this.hint('请先选择主表');
      return null;
    }
    const pick = this.host?.components?.dudoda?.pickTableField;
    if (typeof pick !== 'function') {
      this.hint(missingText);
      return null;
    }
    const name = await this.runInOverlay((box) => pick({ tableName: table }, box));
    return name ? String(name) : null;
  }

  // The data-contract picker, or null when it is missing (said) or cancelled.
  async pickDC(options) {
    const pick = this.host?.dc?.pickField;
    if (typeof pick !== 'function') {
      this.hint('DC 字段选择器不可用');
      return null;
    }
    const result = await this.runInOverlay((box) => pick({ ...options, container: box }));
    return result && typeof result === 'object' ? result : null;
  }

  baseDCOptions() {
    return { executorID: this.nodeId, dcfieldholderKey: String(this.info?.saverkey ?? '') };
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
