import { injectStyle } from '../common/html.js';

const CSS = `
.tct-root{display:flex;align-items:flex-start;gap:8px;min-width:0;font-size:13px}
.tct-label{flex:none;color:#606266;line-height:26px}
.tct-area{flex:1;min-width:0;display:flex;gap:6px;align-items:center;overflow:hidden}
.tct-wrap .tct-area{flex-wrap:wrap;align-content:flex-start}
.tct-tag{display:inline-flex;align-items:center;gap:4px;height:24px;padding:0 8px;border:1px solid #b3d8ff;background:#ecf5ff;color:#409eff;border-radius:12px;cursor:pointer;white-space:nowrap;flex:none;box-sizing:border-box;max-width:100%}
.tct-text{min-width:0;overflow:hidden;text-overflow:ellipsis}
.tct-del{color:#909399;font-size:11px;cursor:pointer}
.tct-del:hover{color:#f56c6c}
.tct-add,.tct-more{height:24px;min-width:28px;border:1px dashed #c0c4cc;background:#fff;color:#909399;border-radius:12px;cursor:pointer;flex:none}
.tct-add:hover,.tct-more:hover{border-color:#2196f3;color:#2196f3}
.tct-hidden{display:none!important}
.tct-menu{z-index:9999;background:#fff;border:1px solid #e4e7ed;border-radius:6px;box-shadow:0 6px 20px rgba(0,0,0,.12);min-width:160px;max-height:200px;overflow:auto;padding:4px 0}
.tct-menu-item{display:flex;justify-content:space-between;gap:10px;padding:5px 12px;cursor:pointer;color:#606266}
.tct-menu-item:hover{background:#f2f6fc}
.tct-drawer{z-index:9999;background:#fff;border:1px solid #e4e7ed;border-radius:8px;box-shadow:0 8px 24px rgba(0,0,0,.15);display:flex;flex-direction:column}
.tct-drawer-head{display:flex;justify-content:flex-end;padding:4px 6px 0}
.tct-drawer-close{border:none;background:none;cursor:pointer;color:#909399}
.tct-drawer-body{overflow:auto;padding:6px 12px 12px}
`;

function positionedAncestor(node) {
  for (let p = node.parentElement; p && p !== document.body; p = p.parentElement) {
    if (getComputedStyle(p).position !== 'static') return p;
  }
  return null;
}

// A row of tags with an add button, folding the tags that do not fit into a
// "..." menu. In the wrapping form the tags fill a few rows in their order;
// a tag wider than the row is cut short (its full label is its tooltip), and
// the add and "..." buttons always stay inside the rows, so every tag can be
// reached. Tag labels are always text.
export class TagContainerCtrl {
  constructor(options = {}) {
    this.label = options.label ?? '';
    this.items = Array.isArray(options.items) ? [...options.items] : [];
    this.wrap = !!options.wrap;
    this.wrapRows = options.wrapRows || 2;
    this.readonly = !!options.readonly;
    this.shouldKeepOpen = options.shouldKeepOpen;
    this.onNewItem = options.onNewItem;
    this.onItemClick = options.onItemClick;
    this.onDeleteItem = options.onDeleteItem;
    this.root = null;
    this._raf = 0;
    this._hidden = [];
    this._onResize = () => this._scheduleMeasure();
  }

  mount(container) {
    injectStyle('tct-styles', CSS, container.ownerDocument);
    this.root = document.createElement('div');
    this.root.className = 'tct-root' + (this.wrap ? ' tct-wrap' : '');
    container.appendChild(this.root);
    window.addEventListener('resize', this._onResize);
    this._draw();
  }

  unmount() {
    window.removeEventListener('resize', this._onResize);
    if (this._raf) cancelAnimationFrame(this._raf);
    this._raf = 0;
    this._closeMenu();
    this.closeDrawer();
    if (this.root) this.root.remove();
    this.root = null;
  }

  setItems(items) {
    this.items = Array.isArray(items) ? [...items] : [];
    if (this.root) this._draw();
  }

  _draw() {
    this._closeMenu();
    this.root.replaceChildren();
    if (this.label) {
      const l = document.createElement('span');
      l.className = 'tct-label';
      l.textContent = this.label;
      this.root.appendChild(l);
    }
    const area = document.createElement('div');
    area.className = 'tct-area';
    this.area = area;
    this.items.forEach((item, index) => {
      const tag = document.createElement('span');
      tag.className = 'tct-tag';
      tag.dataset.index = String(index);
      const text = document.createElement('span');
      text.className = 'tct-text';
      text.textContent = item?.label ?? '';
      tag.title = String(item?.title || item?.label || '');
      tag.appendChild(text);
      if (!this.readonly) {
        const del = document.createElement('span');
        del.className = 'tct-del';
        del.textContent = '✕';
        del.addEventListener('click', (e) => {
          e.stopPropagation();
          if (typeof this.onDeleteItem === 'function') this.onDeleteItem(index);
        });
        tag.appendChild(del);
      }
      tag.addEventListener('click', () => {
        this.closeDrawer();
        if (typeof this.onItemClick === 'function') this.onItemClick(item, this._openDrawer(tag));
      });
      area.appendChild(tag);
    });
    if (!this.readonly) {
      const add = document.createElement('button');
      add.type = 'button';
      add.className = 'tct-add';
      add.textContent = '+';
      add.addEventListener('click', () => {
        if (this._drawer && this._drawerAnchor === add) {
          this.closeDrawer();
          return;
        }
        this.closeDrawer();
        const body = this._openDrawer(add);
        body.replaceChildren();
        if (typeof this.onNewItem === 'function') this.onNewItem(body);
      });
      this.addBtn = add;
      area.appendChild(add);
    } else {
      this.addBtn = null;
    }
    const more = document.createElement('button');
    more.type = 'button';
    more.className = 'tct-more tct-hidden';
    more.textContent = '...';
    more.addEventListener('click', (e) => {
      e.stopPropagation();
      if (this._menu) this._closeMenu();
      else this._openMenu(more);
    });
    this.moreBtn = more;
    area.appendChild(more);
    this.root.appendChild(area);
    if (this.wrap) {
      requestAnimationFrame(() => {
        const first = area.querySelector('.tct-tag');
        if (first) area.style.maxHeight = `${this.wrapRows * first.offsetHeight + 6 * (this.wrapRows - 1)}px`;
      });
    }
    this._scheduleMeasure();
  }

  _scheduleMeasure() {
    if (this._raf) cancelAnimationFrame(this._raf);
    this._raf = requestAnimationFrame(() => {
      this._raf = 0;
      this._measure();
    });
  }

  _measure() {
    if (!this.root) return;
    const area = this.area;
    const tags = [...area.querySelectorAll('.tct-tag')];
    tags.forEach((t) => t.classList.remove('tct-hidden'));
    this.moreBtn.classList.add('tct-hidden');
    const box = () => area.getBoundingClientRect();
    if (this.wrap) {
      // Rows fill in order: from the first tag below the last row on, all fold.
      const a = box();
      const first = tags.findIndex((t) => t.getBoundingClientRect().bottom > a.bottom + 1);
      if (first >= 0) tags.slice(first).forEach((t) => t.classList.add('tct-hidden'));
    }
    for (let round = 0; round < 200; round++) {
      const a = box();
      let changed = false;
      for (const t of tags) {
        if (t.classList.contains('tct-hidden')) continue;
        const r = t.getBoundingClientRect();
        if ((!this.wrap && r.right > a.right - 2) || r.bottom > a.bottom + 1) {
          t.classList.add('tct-hidden');
          changed = true;
        }
      }
      if (!changed) break;
    }
    const visible = () => tags.filter((t) => !t.classList.contains('tct-hidden'));
    const beyond = (node, tol) => {
      const a = box();
      const r = node.getBoundingClientRect();
      return r.right > a.right + tol || r.bottom > a.bottom + tol;
    };
    if (this.addBtn) {
      for (let i = 0; i < 200 && beyond(this.addBtn, 1) && visible().length; i++) {
        visible().pop().classList.add('tct-hidden');
      }
    }
    if (tags.some((t) => t.classList.contains('tct-hidden'))) {
      this.moreBtn.classList.remove('tct-hidden');
      const tol = this.wrap ? 1 : -1;
      for (let i = 0; i < 200 && beyond(this.moreBtn, tol) && visible().length; i++) {
        visible().pop().classList.add('tct-hidden');
      }
    }
    this._hidden = tags.filter((t) => t.classList.contains('tct-hidden'))
      .map((t) => ({ index: Number(t.dataset.index), label: this.items[Number(t.dataset.index)]?.label ?? '' }));
  }

  _place(pop, anchor, preferredHeight) {
    const host = positionedAncestor(this.root);
    const r = anchor.getBoundingClientRect();
    const areaRect = this.area.getBoundingClientRect();
    const above = r.top - 8;
    const below = window.innerHeight - r.bottom - 8;
    const up = preferredHeight === undefined ? (above >= 180 || above >= below) : !(above < preferredHeight);
    const room = Math.max(40, up ? above : below);
    if (host) {
      const h = host.getBoundingClientRect();
      pop.style.position = 'absolute';
      pop.style.left = `${areaRect.left - h.left + host.scrollLeft}px`;
      if (up) pop.style.bottom = `${h.bottom - r.top + 8}px`;
      else pop.style.top = `${r.bottom - h.top + host.scrollTop + 8}px`;
      host.appendChild(pop);
    } else {
      pop.style.position = 'fixed';
      pop.style.left = `${areaRect.left}px`;
      if (up) pop.style.bottom = `${window.innerHeight - r.top + 8}px`;
      else pop.style.top = `${r.bottom + 8}px`;
      document.body.appendChild(pop);
    }
    pop.style.maxHeight = `${room}px`;
  }

  _openMenu(anchor) {
    const menu = document.createElement('div');
    menu.className = 'tct-menu';
    for (const h of this._hidden) {
      const entry = document.createElement('div');
      entry.className = 'tct-menu-item';
      const text = document.createElement('span');
      text.textContent = h.label;
      entry.appendChild(text);
      if (!this.readonly) {
        const del = document.createElement('span');
        del.className = 'tct-del';
        del.textContent = '✕';
        del.addEventListener('click', (e) => {
          e.stopPropagation();
          this._closeMenu();
          if (typeof this.onDeleteItem === 'function') this.onDeleteItem(h.index);
        });
        entry.appendChild(del);
      }
      entry.addEventListener('click', () => {
        this._closeMenu();
        if (typeof this.onItemClick === 'function') {
          this.closeDrawer();
          const tag = this.area.querySelector(`.tct-tag[data-index="${h.index}"]`);
          this.onItemClick(this.items[h.index], this._openDrawer(tag || anchor));
        }
      });
      menu.appendChild(entry);
    }
    this._place(menu, anchor, Math.min(200, 30 * this._hidden.length + 16));
    this._menu = menu;
    this._menuOutside = (e) => {
      if (!menu.contains(e.target) && e.target !== anchor) this._closeMenu();
    };
    setTimeout(() => document.addEventListener('click', this._menuOutside), 0);
  }

  _closeMenu() {
    if (this._menu) this._menu.remove();
    this._menu = null;
    if (this._menuOutside) document.removeEventListener('click', this._menuOutside);
    this._menuOutside = null;
  }

  _openDrawer(anchor) {
    const drawer = document.createElement('div');
    drawer.className = 'tct-drawer';
    drawer.style.width = `${this.area.getBoundingClientRect().width}px`;
    drawer.innerHTML = '<div class="tct-drawer-head"><button type="button" class="tct-drawer-close">✕</button></div><div class="tct-drawer-body"></div>';
    drawer.querySelector('.tct-drawer-close').addEventListener('click', () => this.closeDrawer());
    this._place(drawer, anchor);
    this._drawer = drawer;
    this._drawerAnchor = anchor;
    this._drawerOutside = (e) => {
      const path = e.composedPath();
      if (path.includes(drawer) || path.includes(anchor)) return;
      if (typeof this.shouldKeepOpen === 'function' && this.shouldKeepOpen(path)) return;
      this.closeDrawer();
    };
    setTimeout(() => document.addEventListener('click', this._drawerOutside, true), 0);
    return drawer.querySelector('.tct-drawer-body');
  }

  closeDrawer() {
    if (this._drawer) this._drawer.remove();
    this._drawer = null;
    this._drawerAnchor = null;
    if (this._drawerOutside) document.removeEventListener('click', this._drawerOutside, true);
    this._drawerOutside = null;
  }
}
