import { escapeHtml, injectStyle } from '../common/html.js';

const CSS = `
.ctc-root{display:flex;flex-direction:column;gap:6px;min-width:0}
.ctc-empty{color:#909399;text-align:center;padding:24px 0;font-size:13px}
.ctc-item{border:1px solid #e4e7ed;border-radius:8px;background:#fff}
.ctc-row{display:flex;align-items:center;gap:8px;padding:8px 12px;min-height:24px}
.ctc-cell{flex:none;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap;font-size:13px;color:#606266}
.ctc-cell.ctc-title{flex:1 1 140px;font-weight:600;color:#303133}
.ctc-cell.ctc-flex{flex:1 1 auto}
.ctc-cell.ctc-tag>span,.ctc-cell.ctc-main-tag>span{display:inline-block;font-size:12px;padding:0 8px;line-height:20px;border-radius:10px;background:#ecf5ff;color:#409eff}
.ctc-hidden{display:none!important}
.ctc-item-group .ctc-cell.ctc-field{display:none}
.ctc-acts{display:flex;gap:4px;flex:none}
.ctc-btn,.ctc-more,.ctc-toggle{border:none;background:none;border-radius:4px;cursor:pointer;color:#909399;min-width:26px;height:26px;font-size:13px}
.ctc-btn:hover,.ctc-more:hover,.ctc-toggle:hover{background:#ecf5ff;color:#2196f3}
.ctc-del-btn:hover{background:#fef0f0;color:#f56c6c}
.ctc-drawer{border-top:1px dashed #e4e7ed;padding:14px 18px;background:#fafbfd;border-radius:0 0 8px 8px}
.ctc-menu{position:fixed;z-index:10000;background:#fff;border:1px solid #e4e7ed;border-radius:6px;box-shadow:0 6px 20px rgba(0,0,0,.12);padding:4px 0;min-width:120px}
.ctc-menu-item{display:flex;gap:8px;align-items:center;padding:6px 14px;font-size:13px;cursor:pointer;color:#606266}
.ctc-menu-item:hover{background:#f2f6fc;color:#2196f3}
`;

function checkItems(items) {
  const seen = new Set();
  for (const item of items) {
    if (!item || item.id === undefined || item.id === null || item.id === '') return 'CardTableCtrl: item 缺少 id 属性';
    const key = String(item.id);
    if (seen.has(key)) return `CardTableCtrl: 重复的 item id: "${key}"`;
    seen.add(key);
  }
  return null;
}

// A table of cards whose columns hide one by one as the width shrinks. A
// column's `render` and a `renderRow` return markup; plain cells are escaped.
export class CardTableCtrl {
  constructor(options = {}) {
    this.columns = (Array.isArray(options.columns) ? options.columns : []).map((c) => ({ ...c }));
    this.actionButtons = Array.isArray(options.actionButtons) ? options.actionButtons : [];
    this.expandable = !!options.expandable;
    this.batchHideFields = !!options.batchHideFields;
    this.onItemClick = options.onItemClick;
    this.onCellClick = options.onCellClick;
    this.renderRow = options.renderRow;
    this.items = Array.isArray(options.items) ? [...options.items] : [];
    this.root = null;
    this._observer = null;
    this._menu = null;
    this._collapsed = false;
    this._computePriorities();
  }

  _computePriorities() {
    let p = 0;
    const byType = (type) => this.columns.filter((c) => c.type === type).reverse();
    for (const c of byType('tag')) c._prio = ++p;
    const fields = byType('field');
    if (this.batchHideFields && fields.length) {
      p += 1;
      for (const c of fields) c._prio = p;
    } else {
      for (const c of fields) c._prio = ++p;
    }
    for (const c of byType('main-tag')) c._prio = ++p;
    for (const c of this.columns) if (c.type === 'title-field' || c._prio === undefined) c._prio = 0;
    this._topLevel = p;
    this._collapseLevel = p + 1;
    let width = 0;
    const hideable = [];
    for (const c of this.columns) {
      if (c.type === 'title-field') width += 140;
      else {
        width += c.width || 80;
        hideable.push(c.width || 80);
      }
    }
    width += 28 * this.actionButtons.length + (this.expandable ? 24 : 0) + 24;
    this._preferred = width;
    this._avgHideable = hideable.length ? hideable.reduce((a, b) => a + b, 0) / hideable.length : 80;
  }

  mount(container) {
    const err = checkItems(this.items);
    if (err) return err;
    injectStyle('ctc-styles', CSS, container.ownerDocument);
    this.root = document.createElement('div');
    this.root.className = 'ctc-root';
    this.root.addEventListener('click', (e) => this._onClick(e));
    container.replaceChildren(this.root);
    if (typeof ResizeObserver === 'function') {
      this._observer = new ResizeObserver(() => this._checkWidth());
      this._observer.observe(this.root);
    }
    this._render();
    return null;
  }

  unmount() {
    this._closeMenu();
    if (this._observer) this._observer.disconnect();
    this._observer = null;
    if (this.root) this.root.remove();
    this.root = null;
  }

  setItems(items) {
    const list = Array.isArray(items) ? [...items] : [];
    const err = checkItems(list);
    if (err) return err;
    this.items = list;
    if (this.root) this._render();
    return null;
  }

  _renderCell(col, item, index) {
    const value = item[col.key];
    const inner = typeof col.render === 'function' ? (col.render(value, item, index) ?? '') : escapeHtml(value ?? '');
    const cls = { 'title-field': 'ctc-title', field: 'ctc-field', tag: 'ctc-tag', 'main-tag': 'ctc-main-tag' }[col.type] || 'ctc-field';
    const style = col.type === 'title-field' || col.flex ? '' : ` style="width:${Number(col.width) || 80}px"`;
    const body = (col.type === 'tag' || col.type === 'main-tag') && typeof col.render !== 'function' && inner ? `<span>${inner}</span>` : inner;
    return `<div class="ctc-cell ${cls}${col.flex ? ' ctc-flex' : ''}" data-key="${escapeHtml(col.key)}" data-prio="${col._prio}"${style}>${body}</div>`;
  }

  _renderActions() {
    const btns = this.actionButtons.map((a, i) =>
      `<button type="button" class="ctc-btn${a.className ? ' ' + escapeHtml(a.className) : ''}" data-action="${i}" title="${escapeHtml(a.title ?? '')}">${a.icon ?? ''}</button>`).join('');
    return `<div class="ctc-acts">${btns}</div><button type="button" class="ctc-more" title="更多" style="display:none">⋮</button>`;
  }

  _render() {
    this._closeMenu();
    if (!this.items.length) {
      this.root.innerHTML = '<div class="ctc-empty">暂无数据</div>';
      return;
    }
    const parts = this.items.map((item, index) => {
      const ctx = {
        columns: this.columns,
        expanded: !!item.expanded,
        renderCell: (col) => this._renderCell(col, item, index),
        renderActions: () => this._renderActions(),
      };
      let row = typeof this.renderRow === 'function' ? this.renderRow(item, index, ctx) : null;
      if (!row) {
        row = `<div class="ctc-row">${this.columns.map((c) => ctx.renderCell(c)).join('')}${ctx.renderActions()}`
          + (this.expandable ? `<button type="button" class="ctc-toggle" title="${item.expanded ? '收起' : '展开'}">${item.expanded ? '▴' : '▾'}</button>` : '')
          + '</div>';
      }
      const drawer = this.expandable && item.expanded ? '<div class="ctc-drawer"><div class="ctc-drawer-inner"></div></div>' : '';
      return `<div class="ctc-item${item._rowClass ? ' ' + escapeHtml(item._rowClass) : ''}" data-index="${index}">${row}${drawer}</div>`;
    });
    this.root.innerHTML = parts.join('');
    this._checkWidth();
  }

  _checkWidth() {
    if (!this.root) return;
    const width = this.root.clientWidth;
    let level = 0;
    if (width > 0 && width < this._preferred) {
      level = Math.min(Math.ceil((this._preferred - width) / this._avgHideable), this._collapseLevel);
    }
    for (const cell of this.root.querySelectorAll('.ctc-cell[data-prio]')) {
      const p = Number(cell.dataset.prio);
      cell.classList.toggle('ctc-hidden', p >= 1 && p <= level);
    }
    this._collapsed = this.actionButtons.length > 0 && level >= this._collapseLevel;
    for (const acts of this.root.querySelectorAll('.ctc-acts')) acts.style.display = this._collapsed ? 'none' : '';
    for (const more of this.root.querySelectorAll('.ctc-more')) more.style.display = this._collapsed ? '' : 'none';
  }

  _onClick(e) {
    if (!this.root) return;
    const itemEl = e.target.closest('.ctc-item');
    if (!itemEl || !this.root.contains(itemEl)) return;
    const index = Number(itemEl.dataset.index);
    const item = this.items[index];
    const btn = e.target.closest('.ctc-btn');
    if (btn) {
      const a = this.actionButtons[Number(btn.dataset.action)];
      if (a && typeof a.onClick === 'function') a.onClick(item, index);
      return;
    }
    const more = e.target.closest('.ctc-more');
    if (more) {
      e.stopPropagation();
      this._openMenu(more, item, index);
      return;
    }
    if (e.target.closest('.ctc-toggle')) {
      const open = !item.expanded;
      for (const it of this.items) it.expanded = false;
      item.expanded = open;
      this._render();
      const inner = open ? this.root.querySelector(`.ctc-item[data-index="${index}"] .ctc-drawer-inner`) : null;
      if (typeof this.onItemClick === 'function') this.onItemClick(item, inner);
      return;
    }
    const cell = e.target.closest('.ctc-cell');
    if (cell && typeof this.onCellClick === 'function') this.onCellClick(item, cell.dataset.key, index);
  }

  _openMenu(anchor, item, index) {
    this._closeMenu();
    const menu = document.createElement('div');
    menu.className = 'ctc-menu';
    this.actionButtons.forEach((a) => {
      const entry = document.createElement('div');
      entry.className = 'ctc-menu-item';
      const icon = document.createElement('span');
      icon.innerHTML = a.icon ?? '';
      const title = document.createElement('span');
      title.textContent = a.title ?? '';
      entry.append(icon, title);
      entry.addEventListener('click', () => {
        this._closeMenu();
        if (typeof a.onClick === 'function') a.onClick(item, index);
      });
      menu.appendChild(entry);
    });
    document.body.appendChild(menu);
    const r = anchor.getBoundingClientRect();
    menu.style.top = `${r.bottom + 4}px`;
    menu.style.left = `${Math.max(8, r.right - menu.offsetWidth)}px`;
    this._menu = menu;
    this._outside = (ev) => {
      if (!menu.contains(ev.target)) this._closeMenu();
    };
    setTimeout(() => document.addEventListener('click', this._outside), 0);
  }

  _closeMenu() {
    if (this._menu) this._menu.remove();
    this._menu = null;
    if (this._outside) document.removeEventListener('click', this._outside);
    this._outside = null;
  }
}
