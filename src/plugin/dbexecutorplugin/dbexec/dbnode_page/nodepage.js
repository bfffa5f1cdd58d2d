// The frame the querier's, saver's and deleter's pages share: the requests
// (each names the handler, the node and the tree member on screen), the
// header with 重设执行器 and 返回上一层, the settings card, the tab bar and
// the panel area, navigation into sub-members and back, the refresh that
// shows what the server holds after every edit, taken or refused, and the
// overlays, drop-downs and choosers the panels open.
//
// `kind` names what differs: {name: "querier" (routes /querier/..., the key
// member "querierkey", "is_sub_querier"), css: the class prefix, title: the
// second header, tabs and tab: the tab bar and the first tab, panels: the
// panel class of each tab}. A page adds readInfo(reply) and renderSettings(),
// and keeps `memory`.
import { ConfirmDialog } from '../../../ctrls/confirm_dialog.js';
import { HintDialog } from '../../../ctrls/hint_dialog.js';
import { SegmentedControl } from '../../../ctrls/segmentedctrl.js';
import { CardListCtrl } from '../../../ctrls/cardlistctrl.js';
import { el, escapeHtml } from '../../../common/html.js';
import { postRoute } from './post.js';
import { injectBaseStyle } from './style.js';

export class DbNodePage {
  constructor(container, options, kind) {
    this.kind = kind;
    this.container = container;
    this.apiBase = String(options.apiBase || '');
    this.handlerId = options.handlerId || '';
    this.nodeId = options.nodeId || '';
    this.readonly = options.readonly === true;
    this.host = options.host || {};
    this.currentTab = kind.tab;
    this.currentKey = '';
    this.info = null;
    this.isSub = false;
    this.keyStack = [];
    this.memory = { fieldSeq: null };
    // The open condition group of each member (by its key): a stack of
    // {seq, key} (the group's seq and the key that was open before it) and
    // the open key, '' for the top level.
    this.wherePaths = new Map();
    this.panel = null;
    this.hintDialog = new HintDialog();
    // What unmount must free: the close of every open drop-down and overlay.
    this.openParts = new Set();
    this.alive = true;
    this._refreshSeq = 0;
    this._build();
  }

  // ---- requests --------------------------------------------------------------

  hint(text) {
    if (this.alive) this.hintDialog.show(escapeHtml(text));
  }

  // Posts to a route; a refusal is shown and yields null, as does a request
  // that never got an answer.
  post(route, body) {
    return postRoute(this.apiBase, route, body, (message) => this.hint(message));
  }

  head(extra = {}) {
    return { handlerID: this.handlerId, nodeId: this.nodeId, [`${this.kind.name}key`]: this.currentKey, ...extra };
  }

  request(route, members = {}) {
    return this.post(route, this.head(members));
  }

  // An edit: the page then shows what the server holds, whether the edit
  // was taken or refused.
  async edit(route, members = {}) {
    const reply = await this.request(route, members);
    await this.refresh();
    return reply;
  }

  // Clears the member on screen once the designer agrees.
  async resetAll() {
    const yes = await ConfirmDialog.ask('确定要重设执行器吗？<br>当前层级的全部设置都将被清除，且不能撤销。');
    if (!yes || !this.alive) return;
    const reply = await this.request(`/${this.kind.name}/Reset`);
    if (reply) this.wherePaths.delete(this.currentKey);
    await this.refresh();
  }

  // ---- layout ----------------------------------------------------------------

  _build() {
    const c = this.kind.css;
    injectBaseStyle(c);
    this.root = el('div', `${c}-root`);
    const head = el('div', `${c}-header`);
    head.appendChild(el('span', `${c}-header-title`, '基础设置'));
    const acts = el('span', `${c}-header-acts`);
    if (!this.readonly) {
      const reset = el('button', `${c}-btn`, '重设执行器');
      reset.type = 'button';
      reset.addEventListener('click', () => this.resetAll());
      acts.appendChild(reset);
    }
    this.backBtn = el('button', `${c}-btn`, '返回上一层');
    this.backBtn.type = 'button';
    this.backBtn.style.display = 'none';
    this.backBtn.addEventListener('click', () => this.goBack());
    acts.appendChild(this.backBtn);
    head.appendChild(acts);
    this.settings = el('div', `${c}-card ${c}-settings`);
    const head2 = el('div', `${c}-header`);
    head2.appendChild(el('span', `${c}-header-title`, this.kind.title));
    const toolbar = el('div', `${c}-toolbar`);
    const segHost = el('div', `${c}-seg`);
    this.slot = el('div', `${c}-slot`);
    toolbar.append(segHost, this.slot);
    this.panelArea = el('div', `${c}-panel`);
    this.root.append(head, this.settings, head2, toolbar, this.panelArea);
    this.container.appendChild(this.root);
    this.seg = new SegmentedControl(segHost, {
      options: this.kind.tabs,
      default: this.currentTab,
      onChange: (value) => {
        this.currentTab = value;
        this.rebuildPanel();
      },
    });
    this.seg.render();
  }

  // Reloads the member's info, then the settings card and the open tab. Only
  // the latest of overlapping refreshes draws.
  async refresh() {
    const seq = ++this._refreshSeq;
    const keyName = `${this.kind.name}key`;
    const body = { handlerID: this.handlerId, nodeId: this.nodeId };
    if (this.currentKey) body[keyName] = this.currentKey;
    let refusal = '';
    const reply = await postRoute(this.apiBase, `/${this.kind.name}/info`, body, (message) => { refusal = message; });
    if (!this.alive || seq !== this._refreshSeq) return;
    if (!reply || typeof reply !== 'object') {
      // What was last read stays on screen, and the refusal shows in a box;
      // a page that never read anything shows it where the settings would
      // be, instead of an unconfigured node.
      if (!this.info) this.showLoadFailure(refusal || '服务器的回复不是执行器设置');
      else this.hint(refusal || '服务器的回复不是执行器设置');
      return;
    }
    this.info = reply;
    if (reply[keyName]) this.currentKey = String(reply[keyName]);
    this.isSub = reply[`is_sub_${this.kind.name}`] === true;
    this.readInfo(this.info);
    this.renderSettings();
    this.backBtn.style.display = this.isSub ? '' : 'none';
    this.rebuildPanel();
  }

  showLoadFailure(message) {
    const c = this.kind.css;
    const box = el('div', `${c}-empty ${c}-load-failed`);
    box.appendChild(el('div', `${c}-load-error`, `读取执行器设置失败：${message}`));
    const retry = el('button', `${c}-btn`, '重试');
    retry.type = 'button';
    retry.addEventListener('click', () => this.refresh());
    box.appendChild(retry);
    this.settings.replaceChildren(box);
    this.slot.replaceChildren();
    this.panelArea.replaceChildren();
  }

  // Replaces the open tab's panel with a new one.
  rebuildPanel() {
    if (!this.alive) return;
    if (this.panel) {
      this.panel.saveMemory?.();
      this.panel.unmount();
    }
    this.panel = null;
    this.slot.replaceChildren();
    this.panelArea.replaceChildren();
    const Panel = this.kind.panels[this.currentTab];
    this.panel = new Panel(this, { memory: this.whereMemory() });
    this.panel.mount(this.panelArea, this.slot);
  }

  // ---- sub-member navigation ---------------------------------------------------

  enterSub(key) {
    if (!key) return;
    this.keyStack.push(this.currentKey);
    this.currentKey = String(key);
    this.forgetMemory();
    this.refresh();
  }

  goBack() {
    if (!this.keyStack.length) return;
    this.currentKey = this.keyStack.pop();
    this.forgetMemory();
    this.refresh();
  }

  // What a tab remembers of the member it showed.
  forgetMemory() {
    this.memory.fieldSeq = null;
  }

  // The open condition group of the member on screen.
  whereMemory() {
    let m = this.wherePaths.get(this.currentKey);
    if (!m) {
      m = { stack: [], key: '' };
      this.wherePaths.set(this.currentKey, m);
    }
    return m;
  }

  // ---- shared pieces of the pages ----------------------------------------------

  primaryTable() {
    return String(this.info?.primary_table ?? '');
  }

  // A drop-down button in `slot`; entries are {label, onClick} or 'divider'.
  dropdown(slot, label, entries) {
    const c = this.kind.css;
    const wrap = el('span', `${c}-dd`);
    const btn = el('button', `${c}-btn ${c}-dd-btn`, label);
    btn.type = 'button';
    const menu = el('div', `${c}-dd-menu`);
    menu.style.display = 'none';
    const outside = (e) => {
      if (!wrap.contains(e.target) && !menu.contains(e.target)) close();
    };
    const close = () => {
      this.openParts.delete(close);
      menu.style.display = 'none';
      wrap.appendChild(menu);
      document.removeEventListener('click', outside, true);
      window.removeEventListener('scroll', close, true);
      window.removeEventListener('resize', close);
    };
    // While open the menu lies over the whole window (above the side panel),
    // under the button
    // (above it when there is no room below), so no box around the button
    // cuts it off.
    const place = () => {
      document.body.appendChild(menu);
      const at = btn.getBoundingClientRect();
      menu.style.position = 'fixed';
      menu.style.zIndex = '10001';
      menu.style.right = Math.max(4, window.innerWidth - at.right) + 'px';
      menu.style.left = 'auto';
      menu.style.top = at.bottom + 4 + 'px';
      menu.style.bottom = 'auto';
      const height = menu.offsetHeight;
      if (at.bottom + 4 + height > window.innerHeight && at.top - 4 - height >= 0) {
        menu.style.top = at.top - 4 - height + 'px';
      }
    };
    for (const entry of entries) {
      if (entry === 'divider') {
        menu.appendChild(el('div', `${c}-dd-divider`));
        continue;
      }
      const item = el('div', `${c}-dd-item`, entry.label);
      item.addEventListener('click', (e) => {
        e.stopPropagation();
        close();
        entry.onClick();
      });
      menu.appendChild(item);
    }
    btn.addEventListener('click', () => {
      if (menu.style.display === 'none') {
        menu.style.display = '';
        this.openParts.add(close);
        place();
        document.addEventListener('click', outside, true);
        window.addEventListener('scroll', close, true);
        window.addEventListener('resize', close);
      } else close();
    });
    wrap.append(btn, menu);
    slot.appendChild(wrap);
    return { close };
  }

  // A full-page layer over the page; `title` adds a title line. It covers at
  // least the part of the window below the page's top, so a chooser in it is
  // never cut to the height of a short page.
  overlay(title) {
    const c = this.kind.css;
    const layer = el('div', `${c}-overlay`);
    if (title) layer.appendChild(el('div', `${c}-overlay-title`, title));
    const body = el('div', `${c}-overlay-body`);
    layer.appendChild(body);
    this.root.appendChild(layer);
    const top = Math.max(0, this.root.getBoundingClientRect().top);
    layer.style.minHeight = Math.max(360, Math.floor(window.innerHeight - top - 12)) + 'px';
    this.root.scrollTop = 0;
    layer.scrollIntoView?.({ block: 'nearest' });
    const close = () => {
      this.openParts.delete(close);
      layer.remove();
    };
    this.openParts.add(close);
    return { layer, body, close };
  }

  // A list overlay with a title, a close button and clickable entries;
  // resolves with the chosen entry or null. `below` may add a part under the
  // list that settles the choice itself (it gets the entry, the part and
  // `finish`); `footer` adds a button that resolves with {footer: true}.
  chooseFrom(title, entries, { below = null, footer = null } = {}) {
    const c = this.kind.css;
    return new Promise((resolve) => {
      const ov = this.overlay();
      const finish = (value) => { ov.close(); resolve(value); };
      const head = el('div', `${c}-list-head`);
      head.appendChild(el('span', `${c}-list-title`, title));
      const x = el('button', `${c}-close`, '×');
      x.type = 'button';
      x.addEventListener('click', () => finish(null));
      head.appendChild(x);
      ov.body.appendChild(head);
      const list = el('div', `${c}-list`);
      const extra = el('div', `${c}-list-extra`);
      for (const entry of entries) {
        const row = el('div', `${c}-list-row`);
        row.appendChild(el('span', `${c}-list-name`, entry.label));
        if (entry.note !== undefined && entry.note !== '') row.appendChild(el('span', `${c}-list-note`, entry.note));
        row.addEventListener('click', () => {
          if (below) below(entry, extra, finish);
          else finish(entry);
        });
        list.appendChild(row);
      }
      ov.body.append(list, extra);
      if (footer) {
        const foot = el('div', `${c}-list-foot`);
        const b = el('button', `${c}-btn`, footer.label);
        b.type = 'button';
        b.addEventListener('click', () => finish({ footer: true }));
        foot.appendChild(b);
        ov.body.appendChild(foot);
      }
    });
  }

  // Runs a chooser in an overlay of the page (the page's overlay(title));
  // null when it fails.
  async runInOverlay(fn, title) {
    const ov = this.overlay(title);
    try {
      return await fn(ov.body);
    } catch {
      return null;
    } finally {
      ov.close();
    }
  }

  // The table manager's table chooser, or null once the reason is shown.
  tableChooser() {
    const dudoda = this.host?.components?.dudoda;
    if (!dudoda) {
      this.hint('数据库组件(zedu.db)未加载，请先引入该组件');
      return null;
    }
    if (typeof dudoda.pickTable !== 'function') {
      this.hint('表选择器不可用');
      return null;
    }
    return dudoda.pickTable;
  }

  // A dialog in an overlay that asks for the name of a new sub-member (a
  // field name); resolves with the name or null.
  askName(title, text) {
    const c = this.kind.css;
    return new Promise((resolve) => {
      const ov = this.overlay();
      const box = el('div', `${c}-dialog`);
      const head = el('div', `${c}-list-head`);
      head.appendChild(el('span', `${c}-list-title`, title));
      const x = el('button', `${c}-close`, '×');
      x.type = 'button';
      head.appendChild(x);
      const input = el('input', `${c}-input`);
      input.placeholder = '如 Orders';
      const msg = el('div', `${c}-dialog-hint`);
      const foot = el('div', `${c}-dialog-foot`);
      const cancel = el('button', `${c}-btn`, '取消');
      cancel.type = 'button';
      const ok = el('button', `${c}-btn ${c}-primary`, '确定');
      ok.type = 'button';
      foot.append(cancel, ok);
      box.append(head, el('div', `${c}-dialog-text`, text), input, msg, foot);
      ov.body.appendChild(box);
      input.focus();
      const done = (value) => { ov.close(); resolve(value); };
      const confirm = () => {
        const name = input.value.trim();
        if (!name) {
          msg.textContent = '名称不能为空';
          return;
        }
        if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(name)) {
          msg.textContent = '名称只能包含字母、数字、下划线（不能含点）';
          return;
        }
        done(name);
      };
      x.addEventListener('click', () => done(null));
      cancel.addEventListener('click', () => done(null));
      ok.addEventListener('click', confirm);
      input.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') confirm();
      });
    });
  }

  // The member's items as an expandable card list that fills `area`: each
  // card carries its item as `source`, `actions` are the cards' buttons (none
  // on a read-only page) and `fill(item, drawer)` draws an open card's
  // drawer. The card that was open before the list was drawn again opens
  // with its content. Returns the list.
  showCards(area, cards, actions, fill) {
    const c = this.kind.css;
    const list = new CardListCtrl({
      expandable: true,
      items: cards,
      actionButtons: this.readonly ? [] : actions,
      onItemClick: (card, drawer) => {
        this.memory.fieldSeq = card.id;
        if (drawer) fill(card.source, drawer);
      },
    });
    const box = el('div', `${c}-list-box`);
    area.replaceChildren(box);
    const err = list.mount(box);
    if (err) {
      area.replaceChildren(el('div', `${c}-empty`, err));
      return list;
    }
    const opened = cards.find((card) => card.expanded);
    if (opened) {
      const inner = box.querySelector(`.ccl-card[data-id="${opened.id}"] .ccl-drawer-inner`);
      if (inner) fill(opened.source, inner);
    }
    return list;
  }

  // Remembers in memory[`slot`] which card of a panel's list is open, for
  // the panel that is drawn next on the same member.
  rememberOpenCard(list, slot = 'fieldSeq') {
    if (!list?.root) return;
    const open = list.root.querySelector(':scope > .ccl-card.ccl-open');
    this.memory[slot] = open ? open.dataset.id : null;
  }

  // A column of the primary table from the database component, or null.
  async pickColumn(missingText) {
    const table = this.primaryTable();
    if (!table) {
      this.hint('请先选择主表');
      return null;
    }
    return this.pickColumnOf(table, missingText);
  }

  // A column of `table` from the database component, or null.
  async pickColumnOf(table, missingText = '表字段选择器不可用') {
    const pick = this.host?.components?.dudoda?.pickTableField;
    if (typeof pick !== 'function') {
      this.hint(missingText);
      return null;
    }
    const name = await this.runInOverlay((box) => pick({ tableName: table }, box));
    return name ? String(name) : null;
  }

  // The data-contract picker, or null when it is missing (said) or cancelled.
  async pickDC(options, title) {
    const pick = this.host?.dc?.pickField;
    if (typeof pick !== 'function') {
      this.hint('DC 字段选择器不可用');
      return null;
    }
    const result = await this.runInOverlay((box) => pick({ ...options, container: box }), title);
    return result && typeof result === 'object' ? result : null;
  }

  // The picker's options that name this node and the member on screen.
  baseDCOptions() {
    return { executorID: this.nodeId, dcfieldholderKey: String(this.info?.[`${this.kind.name}key`] ?? '') };
  }

  async pickTableName() {
    const pick = this.tableChooser();
    if (!pick) return null;
    const name = await this.runInOverlay((box) => pick({}, box));
    return name ? String(name) : null;
  }

  unmount() {
    this.alive = false;
    for (const close of [...this.openParts]) close();
    if (this.panel) this.panel.unmount();
    this.panel = null;
    this.seg.destroy();
    this.hintDialog.close();
    this.container.replaceChildren();
  }
}
