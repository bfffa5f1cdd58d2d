import { injectStyle } from '../common/html.js';

const CSS = `
.ccl-list{display:flex;flex-direction:column;gap:8px;overflow:auto}
.ccl-empty{color:#909399;text-align:center;padding:28px 0;font-size:13px}
.ccl-card{border:1px solid #e4e7ed;border-radius:8px;background:#fff;transition:box-shadow .15s}
.ccl-card:hover{box-shadow:0 2px 10px rgba(0,0,0,.06)}
.ccl-card.ccl-open{border-color:#90caf9}
.ccl-head{display:flex;align-items:center;gap:10px;padding:10px 14px;min-height:24px}
.ccl-clickable .ccl-head{cursor:pointer}
.ccl-icon{display:flex;align-items:center;flex:none;color:#2196f3}
.ccl-icon:empty{display:none}
.ccl-label{flex:1;min-width:0;font-size:14px;color:#303133;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.ccl-right{display:flex;align-items:center;gap:6px;flex:none}
.ccl-badge{font-size:12px;line-height:20px;padding:0 8px;border-radius:10px;background:#ecf5ff;color:#409eff;white-space:nowrap}
.ccl-dicon{font-size:14px;color:#909399}
.ccl-action,.ccl-toggle{border:1px solid transparent;background:none;border-radius:4px;cursor:pointer;color:#909399;font-size:13px;min-width:26px;height:26px}
.ccl-action:hover{color:#f56c6c;background:#fef0f0}
.ccl-toggle:hover{color:#2196f3;background:#ecf5ff}
.ccl-toggle{transition:transform .15s}
.ccl-open .ccl-toggle{transform:rotate(180deg)}
.ccl-drawer{border-top:1px dashed #e4e7ed;padding:18px 24px;background:#fafbfd;border-radius:0 0 8px 8px}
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

// The badge elements of an item, as text.
function badgeEls(badges) {
  return (badges || []).map((badge) => {
    const text = String(badge?.text ?? '');
    const b = document.createElement('span');
    b.className = 'ccl-badge' + (badge?.className ? ' ' + badge.className : '');
    // Long badges are cut to 8 characters unless the item asks for the whole text.
    b.textContent = !badge?.full && [...text].length > 8 ? [...text].slice(0, 8).join('') + '...' : text;
    b.title = text;
    return b;
  });
}

// A list of cards that open into drawers. `itemLabel` and `itemIcon` are
// markup (callers escape data); badge texts are always inserted as text.
export class CardListCtrl {
  constructor(options = {}) {
    this.expandable = !!options.expandable;
    this.height = options.height;
    this.actionButtons = Array.isArray(options.actionButtons) ? options.actionButtons : [];
    this.displayIcons = Array.isArray(options.displayIcons) ? options.displayIcons : [];
    this.onItemClick = options.onItemClick;
    this.items = Array.isArray(options.items) ? [...options.items] : [];
    this.container = null;
    this.root = null;
  }

  mount(container) {
    const err = checkItems(this.items);
    if (err) return err;
    injectStyle('ccl-styles', CSS, container.ownerDocument);
    this.container = container;
    container.replaceChildren();
    this.root = document.createElement('div');
    this.root.className = 'ccl-list' + (this.expandable ? ' ccl-clickable' : '');
    if (this.height) this.root.style.height = this.height;
    this.root.addEventListener('click', (e) => this._onClick(e));
    container.appendChild(this.root);
    this._draw();
    return null;
  }

  unmount() {
    if (this.root) this.root.remove();
    this.root = null;
    this.container = null;
  }

  setItems(items) {
    const list = Array.isArray(items) ? [...items] : [];
    const err = checkItems(list);
    if (err) return err;
    this.items = list;
    if (this.root) this._draw();
    return null;
  }

  // Shows `badges` on the card of `id` in place of its own (the item keeps
  // them for a later draw).
  setBadges(id, badges) {
    const item = this.items.find((it) => String(it.id) === String(id));
    if (!item) return;
    item.itemBadges = Array.isArray(badges) ? badges : [];
    const right = this._cardEl(id)?.querySelector(':scope > .ccl-head > .ccl-right');
    if (!right) return;
    for (const old of right.querySelectorAll(':scope > .ccl-badge')) old.remove();
    right.prepend(...badgeEls(item.itemBadges));
  }

  _draw() {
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
    icon.innerHTML = item.itemIcon ?? '';
    const label = document.createElement('span');
    label.className = 'ccl-label';
    label.innerHTML = item.itemLabel ?? '';
    const right = document.createElement('span');
    right.className = 'ccl-right';
    right.append(...badgeEls(item.itemBadges));
    for (const d of this.displayIcons) {
      const s = document.createElement('span');
      s.className = 'ccl-dicon';
      s.innerHTML = d.icon ?? '';
      s.title = d.title ?? '';
      right.appendChild(s);
    }
    this.actionButtons.forEach((a, i) => {
      const btn = document.createElement('button');
      btn.type = 'button';
      btn.className = 'ccl-action' + (a.className ? ' ' + a.className : '');
      btn.dataset.action = String(i);
      btn.innerHTML = a.icon ?? '';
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
      card.appendChild(this._drawer(item));
    }
    return card;
  }

  _drawer(item) {
    const drawer = document.createElement('div');
    drawer.className = 'ccl-drawer';
    drawer.id = 'ccl-drawer-' + item.id;
    const inner = document.createElement('div');
    inner.className = 'ccl-drawer-inner';
    drawer.appendChild(inner);
    return drawer;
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
    if (this.expandable) this._toggleExpand(item.id);
    else if (typeof this.onItemClick === 'function') this.onItemClick(item, null);
  }

  _cardEl(id) {
    if (!this.root) return null;
    return [...this.root.children].find((c) => c.dataset.id === String(id)) || null;
  }

  // Opens a closed card (closing every other) or closes an open one, keeping
  // the drawers' contents.
  _toggleExpand(id) {
    const card = this._cardEl(id);
    if (!card) return;
    const item = this.items.find((it) => String(it.id) === String(id));
    if (card.classList.contains('ccl-open')) {
      card.classList.remove('ccl-open');
      const drawer = card.querySelector(':scope > .ccl-drawer');
      if (drawer) drawer.style.display = 'none';
      card.querySelector('.ccl-toggle')?.setAttribute('title', '展开');
      if (item) item.expanded = false;
      return;
    }
    for (const other of this.root.querySelectorAll(':scope > .ccl-card.ccl-open')) {
      const oid = other.dataset.id;
      this._toggleExpand(oid);
    }
    card.classList.add('ccl-open');
    card.querySelector('.ccl-toggle')?.setAttribute('title', '收起');
    if (item) item.expanded = true;
    let drawer = card.querySelector(':scope > .ccl-drawer');
    if (drawer) {
      drawer.style.display = '';
      return;
    }
    drawer = this._drawer(item);
    card.appendChild(drawer);
    if (typeof this.onItemClick === 'function') this.onItemClick(item, drawer.firstChild);
  }
}
