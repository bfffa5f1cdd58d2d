// This page's copy of the console's card list: cards that open into drawers.
// Unlike the console's, expanding or collapsing draws the whole list again
// (an open drawer is filled again by the item-click handler, which runs after
// every toggle), and every card has its icon area. `itemLabel` and `itemIcon`
// are text; badges are text, cut to 8 characters with the whole as tooltip.
import { injectStyle } from '../../../common/html.js';

const CSS = `
.ccl-list{display:flex;flex-direction:column;gap:8px}
.ccl-empty{color:#909399;text-align:center;padding:28px 0;font-size:13px}
.ccl-card{border:1px solid #e4e7ed;border-radius:8px;background:#fff;transition:box-shadow .15s}
.ccl-card:hover{box-shadow:0 2px 10px rgba(0,0,0,.06)}
.ccl-card.ccl-open{border-color:#90caf9}
.ccl-head{display:flex;align-items:center;gap:10px;padding:10px 14px;min-height:24px;cursor:pointer}
.ccl-icon{display:flex;align-items:center;justify-content:center;flex:none;width:22px;color:#2196f3}
.ccl-label{flex:1;min-width:0;font-size:14px;color:#303133;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.ccl-right{display:flex;align-items:center;gap:6px;flex:none}
.ccl-badge{font-size:12px;line-height:20px;padding:0 8px;border-radius:10px;background:#ecf5ff;color:#409eff;white-space:nowrap}
.ccl-dicon{font-size:14px;color:#909399}
.ccl-action,.ccl-toggle{border:1px solid transparent;background:none;border-radius:4px;cursor:pointer;color:#909399;font-size:13px;min-width:26px;height:26px}
.ccl-action:hover{color:#f56c6c;background:#fef0f0}
.ccl-toggle:hover{color:#2196f3;background:#ecf5ff}
.ccl-open .ccl-toggle{transform:rotate(180deg)}
.ccl-drawer{border-top:1px dashed #e4e7ed;padding:16px 20px;background:#fafbfd;border-radius:0 0 8px 8px}
`;

function checkItems(items) {
  const seen = new Set();
  for (const item of items) {
    if (!item || item.id === undefined || item.id === null || item.id === '') return 'CardListCtrl: item 缺少 id 属性';
    const key = String(item.id);
    if (seen.has(key)) return `CardListCtrl: 重复的 item id: "${key}"`;
    seen.add(key);
  }
  return null;
}

export class CardListCtrl {
  constructor(options = {}) {
    this.expandable = !!options.expandable;
    this.actionButtons = Array.isArray(options.actionButtons) ? options.actionButtons : [];
    this.displayIcons = Array.isArray(options.displayIcons) ? options.displayIcons : [];
    this.onItemClick = options.onItemClick;
    this.items = Array.isArray(options.items) ? [...options.items] : [];
    this.root = null;
  }

  // Returns null, or the error text when the items are unfit.
  mount(container) {
    const err = checkItems(this.items);
    if (err) return err;
    injectStyle('ccl-styles', CSS, container.ownerDocument);
    this.root = document.createElement('div');
    this.root.className = 'ccl-list';
    this.root.addEventListener('click', (e) => this._onClick(e));
    container.replaceChildren(this.root);
    this._draw();
    return null;
  }

  unmount() {
    if (this.root) this.root.remove();
    this.root = null;
  }

  setItems(items) {
    const list = Array.isArray(items) ? [...items] : [];
    const err = checkItems(list);
    if (err) return err;
    this.items = list;
    if (this.root) this._draw();
    return null;
  }

  // The inner element of an open card's drawer, or null.
  drawerOf(id) {
    if (!this.root) return null;
    const card = [...this.root.children].find((c) => c.dataset.id === String(id));
    return card ? card.querySelector(':scope > .ccl-drawer > .ccl-drawer-inner') : null;
  }

  isOpen(id) {
    const item = this.items.find((it) => String(it.id) === String(id));
    return !!(item && item.expanded);
  }

  // Opens a card (closing the others) or closes it, draws the list again and
  // tells the item-click handler.
  toggle(id) {
    const item = this.items.find((it) => String(it.id) === String(id));
    if (!item) return;
    const open = !item.expanded;
    for (const it of this.items) it.expanded = false;
    item.expanded = open;
    this._draw();
    if (typeof this.onItemClick === 'function') this.onItemClick(item, this.drawerOf(id));
  }

  _draw() {
    if (!this.root) return;
    this.root.replaceChildren();
    if (!this.items.length) {
      const empty = document.createElement('div');
      empty.className = 'ccl-empty';
      empty.textContent = '请添加列表内容';
      this.root.appendChild(empty);
      return;
    }
    for (const item of this.items) this.root.appendChild(this._card(item));
  }

  _card(item) {
    const card = document.createElement('div');
    card.className = 'ccl-card';
    card.dataset.id = String(item.id);
    const head = document.createElement('div');
    head.className = 'ccl-head';
    const icon = document.createElement('span');
    icon.className = 'ccl-icon';
    icon.textContent = item.itemIcon ?? '';
    const label = document.createElement('span');
    label.className = 'ccl-label';
    label.textContent = item.itemLabel ?? '';
    const right = document.createElement('span');
    right.className = 'ccl-right';
    for (const badge of item.itemBadges || []) {
      const text = String(badge?.text ?? '');
      const b = document.createElement('span');
      b.className = 'ccl-badge' + (badge?.className ? ' ' + badge.className : '');
      b.textContent = [...text].length > 8 ? [...text].slice(0, 8).join('') + '...' : text;
      b.title = text;
      right.appendChild(b);
    }
    for (const d of this.displayIcons) {
      const s = document.createElement('span');
      s.className = 'ccl-dicon';
      s.textContent = d.icon ?? '';
      s.title = d.title ?? '';
      right.appendChild(s);
    }
    this.actionButtons.forEach((a, i) => {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'ccl-action' + (a.className ? ' ' + a.className : '');
      btn.dataset.action = String(i);
      btn.textContent = a.icon ?? '';
      btn.title = a.title ?? '';
      right.appendChild(btn);
    });
    if (this.expandable) {
      const t = document.createElement('button');
      t.type = 'button';
      t.className = 'ccl-toggle';
      t.textContent = '▾';
      t.title = item.expanded ? '收起' : '展开';
      right.appendChild(t);
    }
    head.append(icon, label, right);
    card.appendChild(head);
    if (this.expandable && item.expanded) {
      card.classList.add('ccl-open');
      const drawer = document.createElement('div');
      drawer.className = 'ccl-drawer';
      const inner = document.createElement('div');
      inner.className = 'ccl-drawer-inner';
      drawer.appendChild(inner);
      card.appendChild(drawer);
    }
    return card;
  }

  _onClick(e) {
    if (!this.root) return;
    const card = e.target.closest('.ccl-card');
    if (!card || !this.root.contains(card)) return;
    const item = this.items.find((it) => String(it.id) === card.dataset.id);
    if (!item) return;
    const action = e.target.closest('.ccl-action');
    if (action) {
      e.stopPropagation();
      const a = this.actionButtons[Number(action.dataset.action)];
      if (a && typeof a.onClick === 'function') a.onClick(item);
      return;
    }
    if (!e.target.closest('.ccl-head')) return;
    if (this.expandable) this.toggle(item.id);
    else if (typeof this.onItemClick === 'function') this.onItemClick(item, null);
  }
}
