// The frame the querier's, saver's and deleter's pages share: the requests
// (each names the handler, the node and the tree member on screen), the
// header with 重设执行器 and 返回上一层, the settings card, the tab bar and
// the panel area, navigation into sub-members and back, and the refresh that
// shows what the server holds after every edit, taken or refused.
//
// `kind` names what differs: {name: "querier" (routes /querier/..., the key
// member "querierkey", "is_sub_querier"), css: the class prefix, title: the
// second header, tabs and tab: the tab bar and the first tab}. A page adds
// readInfo(reply), renderSettings() and rebuildPanel(), and keeps `memory`.
import { HintDialog } from '../../../ctrls/hint_dialog.js';
import { SegmentedControl } from '../../../ctrls/segmentedctrl.js';
import { el, escapeHtml } from '../../../common/html.js';
import { postRoute } from './post.js';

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
    this.memory = { fieldSeq: null, where: { stack: [], key: '' } };
    this.panel = null;
    this.hintDialog = new HintDialog();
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

  // ---- layout ----------------------------------------------------------------

  _build() {
    const c = this.kind.css;
    this.root = el('div', `${c}-root`);
    const head = el('div', `${c}-header`);
    head.appendChild(el('span', `${c}-header-title`, '基础设置'));
    const acts = el('span', `${c}-header-acts`);
    if (!this.readonly) {
      const reset = el('button', `${c}-btn`, '重设执行器');
      reset.type = 'button';
      reset.addEventListener('click', () => this.edit(`/${this.kind.name}/Reset`));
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
    const reply = await this.post(`/${this.kind.name}/info`, body);
    if (!this.alive || seq !== this._refreshSeq) return;
    const ok = reply && typeof reply === 'object';
    this.info = ok ? reply : null;
    if (ok) {
      if (reply[keyName]) this.currentKey = String(reply[keyName]);
      this.isSub = reply[`is_sub_${this.kind.name}`] === true;
    }
    this.readInfo(this.info);
    this.renderSettings();
    this.backBtn.style.display = this.isSub ? '' : 'none';
    this.rebuildPanel();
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
      if (!wrap.contains(e.target)) close();
    };
    const close = () => {
      menu.style.display = 'none';
      document.removeEventListener('click', outside, true);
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
        document.addEventListener('click', outside, true);
      } else close();
    });
    wrap.append(btn, menu);
    slot.appendChild(wrap);
    return { close };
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

  async pickTableName() {
    const pick = this.tableChooser();
    if (!pick) return null;
    const name = await this.runInOverlay((box) => pick({}, box));
    return name ? String(name) : null;
  }

  unmount() {
    this.alive = false;
    if (this.panel) this.panel.unmount();
    this.panel = null;
    this.seg.destroy();
    this.hintDialog.close();
    this.container.replaceChildren();
  }
}
