import { backendService } from '../ctrls/backend_service.js';
import { injectStyle } from '../common/html.js';
import { loadApplicationsFromBackend } from './components/application_store.js';
import { ApplicationListPage } from './components/application_list.js';
import { ApplicationDetailPage } from './components/application_detail.js';
import { RunManagementPage } from './components/run_management.js';
import { SettingsPage } from './components/settings.js';
import { PluginPage } from './components/plugin_page.js';

const BASE_NAV = [
  {
    title: '核心功能',
    items: [
      { key: 'applications', label: '应用管理', icon: '🔧', type: 'builtin', order: 10 },
      { key: 'runtime', label: '运行管理', icon: '▶️', type: 'builtin', order: 30 },
    ],
  },
  {
    title: '系统',
    items: [{ key: 'settings', label: '系统信息', icon: '⚙️', type: 'builtin', order: 10 }],
  },
];

// The plug-in menu entries of the last load that succeeded: a refused load
// keeps them in the navigation.
const MENU_CACHE_KEY = 'dadared.frame.navMenu';

function cachedMenu() {
  try {
    const list = JSON.parse(window.localStorage.getItem(MENU_CACHE_KEY) || 'null');
    return Array.isArray(list) ? list : null;
  } catch {
    return null;
  }
}

function cacheMenu(list) {
  try {
    window.localStorage.setItem(MENU_CACHE_KEY, JSON.stringify(list));
  } catch {
    // Storage may be off; the menu still shows.
  }
}

const CSS = `
.app-shell{display:flex;height:100%;font-family:-apple-system,"Segoe UI","Noto Sans CJK SC","PingFang SC","Microsoft YaHei",sans-serif;color:#303133;background:#f0f2f5}
.app-nav{width:160px;flex:none;background:#1c2b45;color:#c9d4e5;display:flex;flex-direction:column;transition:width .2s}
.app-nav.app-collapsed{width:60px}
.app-logo{height:56px;display:flex;align-items:center;gap:10px;padding:0 16px;border-bottom:1px solid rgba(255,255,255,.08);flex:none;overflow:hidden}
.app-logo img{width:28px;height:28px;flex:none}
.app-logo span{font-size:16px;font-weight:700;color:#fff;white-space:nowrap;letter-spacing:.5px}
.app-collapsed .app-logo span{display:none}
.app-groups{flex:1;overflow-y:auto;padding:8px 0}
.app-group-title{font-size:12px;color:#7f8ea8;padding:14px 18px 6px;white-space:nowrap}
.app-collapsed .app-group-title{visibility:hidden;height:6px;padding:6px 0 0}
.app-item{display:flex;align-items:center;gap:10px;margin:2px 8px;padding:9px 10px;border-radius:6px;cursor:pointer;font-size:14px;white-space:nowrap;overflow:hidden}
.app-item:hover{background:rgba(255,255,255,.08);color:#fff}
.app-item.app-active{background:#2f6fd6;color:#fff}
.app-item-icon{width:20px;text-align:center;flex:none}
.app-collapsed .app-item{justify-content:center;padding:9px 0}
.app-collapsed .app-item-text{display:none}
.app-nav-error{margin:8px 12px;padding:8px 10px;border-radius:6px;background:rgba(245,108,108,.15);color:#fab6b6;font-size:12px;line-height:1.5;word-break:break-all}
.app-collapsed .app-nav-error{display:none}
.app-toggle{margin:8px;height:32px;border:none;border-radius:6px;background:rgba(255,255,255,.06);color:#c9d4e5;cursor:pointer;font-size:14px}
.app-toggle:hover{background:rgba(255,255,255,.14);color:#fff}
.app-main{flex:1;min-width:0;display:flex;flex-direction:column}
.app-header{height:56px;flex:none;display:flex;align-items:center;gap:16px;padding:0 24px;background:#fff;border-bottom:1px solid #e4e7ed}
.app-title{font-size:17px;font-weight:600;white-space:nowrap}
.app-breadcrumb{font-size:13px;color:#909399;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;min-width:0}
.app-breadcrumb [data-nav]{color:#2196f3;cursor:pointer}
.app-breadcrumb [data-nav]:hover{text-decoration:underline}
.app-actions{margin-left:auto;display:flex;gap:8px;flex:none}
.app-btn{height:32px;padding:0 14px;border-radius:4px;border:1px solid #dcdfe6;background:#fff;color:#606266;cursor:pointer;font-size:13px}
.app-btn:hover{border-color:#2196f3;color:#2196f3}
.app-btn-primary{background:#2196f3;border-color:#2196f3;color:#fff}
.app-btn-primary:hover{background:#1e88e5;color:#fff}
.app-content{flex:1;overflow:auto;padding:20px 24px;background:#f0f2f5}
`;

// The console's shell: navigation bar, header and the content area in which
// page objects are swapped by route.
export class App {
  constructor(options = {}) {
    this.container = options.container || null;
    this.currentRoute = { page: 'applications', params: {} };
    this.nav = BASE_NAV.map((g) => ({ title: g.title, items: g.items.map((i) => ({ ...i })) }));
    this.pages = null;
    this.pluginPages = new Map();
    this.activePage = null;
    this.onHandlerClick = null;
    // Called with the route after the person moves to another page.
    this.onNavigate = options.onNavigate || null;
    this._menuLoaded = false;
    this._menuError = null;
    this._els = null;
    injectStyle('app-shell-styles', CSS);
  }

  async mount(container) {
    if (container) this.container = container;
    if (!this.container) throw new Error('App.mount: container is required');
    this._renderShell();
    this._bindShell();
    if (!this.pages) {
      const navigate = (page, params) => this.navigate(page, params);
      this.pages = {
        applications: new ApplicationListPage({ navigate }),
        'application-detail': new ApplicationDetailPage({
          navigate,
          // The page's application was renamed, or its detail names it
          // otherwise than the list did: the breadcrumb follows.
          onHeaderChange: (page) => {
            if (this._els && this.activePage === page) this._renderHeader(page);
          },
          onHandlerClick: (...args) => {
            if (typeof this.onHandlerClick === 'function') this.onHandlerClick(...args);
          },
        }),
        runtime: new RunManagementPage(),
        settings: new SettingsPage(),
      };
    }
    this._applyRoute(this.currentRoute);
    await this._loadPluginMenu();
    // The header may name an application of the list: it is written again
    // once the list is in. The page loads what it shows itself.
    loadApplicationsFromBackend().then(() => {
      if (this._els && this.activePage) this._renderHeader(this.activePage);
    });
  }

  unmount() {
    if (this.activePage) this.activePage.unmount();
    this.activePage = null;
    if (this.container) this.container.replaceChildren();
    this._els = null;
  }

  navigate(page, params = {}) {
    this.show({ page, params });
    if (this._menuError) {
      // The last menu load was refused: try again.
      this._menuLoaded = false;
      this._loadPluginMenu();
    }
    this.onNavigate?.(this.currentRoute);
  }

  // Shows a route without telling onNavigate (the address already names it).
  show(route) {
    this.currentRoute = { page: route.page, params: route.params || {} };
    this._applyRoute(this.currentRoute);
  }

  _renderShell() {
    const c = this.container;
    c.innerHTML = `
      <div class="app-shell">
        <nav class="app-nav">
          <div class="app-logo"><img src="favicon.png" alt="Dadared"><span>Dadared</span></div>
          <div class="app-groups"></div>
          <button type="button" class="app-toggle" title="折叠/展开">☰</button>
        </nav>
        <div class="app-main">
          <header class="app-header">
            <div class="app-title">应用管理</div>
            <div class="app-breadcrumb">应用管理</div>
            <div class="app-actions">
              <button type="button" class="app-btn app-refresh">刷新</button>
              <button type="button" class="app-btn app-btn-primary app-add">+ 添加</button>
              <button type="button" class="app-btn app-back" style="display:none">← 返回</button>
            </div>
          </header>
          <div class="app-content"></div>
        </div>
      </div>`;
    this._els = {
      nav: c.querySelector('.app-nav'),
      groups: c.querySelector('.app-groups'),
      toggle: c.querySelector('.app-toggle'),
      title: c.querySelector('.app-title'),
      breadcrumb: c.querySelector('.app-breadcrumb'),
      refresh: c.querySelector('.app-refresh'),
      add: c.querySelector('.app-add'),
      back: c.querySelector('.app-back'),
      content: c.querySelector('.app-content'),
    };
    this.activePage = null;
    this._renderNavItems();
  }

  _renderNavItems() {
    if (!this._els) return;
    const groups = this._els.groups;
    groups.replaceChildren();
    for (const group of this.nav) {
      const title = document.createElement('div');
      title.className = 'app-group-title';
      title.textContent = group.title;
      groups.appendChild(title);
      const items = group.items.map((item, i) => ({ item, i }))
        .sort((a, b) => (a.item.order - b.item.order) || (a.i - b.i));
      for (const { item } of items) {
        const node = document.createElement('div');
        node.className = 'app-item';
        node.dataset.key = item.key;
        node.title = item.label;
        const icon = document.createElement('span');
        icon.className = 'app-item-icon';
        icon.textContent = item.icon;
        const text = document.createElement('span');
        text.className = 'app-item-text';
        text.textContent = item.label;
        node.append(icon, text);
        groups.appendChild(node);
      }
    }
    if (this._menuError) {
      const note = document.createElement('div');
      note.className = 'app-nav-error';
      note.textContent = `菜单加载失败：${this._menuError}`;
      note.title = note.textContent;
      groups.appendChild(note);
    }
    this._highlight(this.currentRoute);
  }

  _bindShell() {
    const els = this._els;
    els.toggle.addEventListener('click', () => els.nav.classList.toggle('app-collapsed'));
    els.groups.addEventListener('click', (e) => {
      const item = e.target.closest('.app-item');
      if (item) this.navigate(item.dataset.key);
    });
    els.refresh.addEventListener('click', () => this.activePage?.onRefresh?.());
    els.add.addEventListener('click', () => this.activePage?.onAdd?.());
    els.back.addEventListener('click', () => this.navigate('applications'));
    els.breadcrumb.addEventListener('click', (e) => {
      const link = e.target.closest('[data-nav]');
      if (link) this.navigate(link.dataset.nav);
    });
  }

  async _loadPluginMenu() {
    if (this._menuLoaded) return;
    this._menuLoaded = true;
    let reply;
    try {
      reply = await backendService.loadSidebarItems();
      this._menuError = null;
      if (Array.isArray(reply)) cacheMenu(reply);
    } catch (err) {
      // The server's reason shows in the navigation, which keeps the entries
      // it had (or those of the last load that succeeded).
      this._menuError = err?.message || String(err);
      reply = cachedMenu();
    }
    this._addMenuItems(reply);
    this._renderNavItems();
  }

  _addMenuItems(reply) {
    if (!Array.isArray(reply) || !reply.length) return;
    for (const it of reply) {
      if (!it || !it.group || !it.key) continue;
      let group = this.nav.find((g) => g.title === it.group);
      if (!group) {
        group = { title: String(it.group), items: [] };
        this.nav.push(group);
      }
      if (group.items.some((x) => x.key === it.key)) continue;
      group.items.push({
        key: String(it.key),
        label: String(it.label ?? ''),
        icon: it.icon ? String(it.icon) : '•',
        type: 'plugin',
        pluginName: it.pluginName ? String(it.pluginName) : String(it.key),
        order: typeof it.order === 'number' ? it.order : 0,
      });
    }
  }

  _pageFor(route) {
    if (this.pages[route.page]) return this.pages[route.page];
    for (const group of this.nav) {
      const item = group.items.find((i) => i.type === 'plugin' && i.key === route.page);
      if (item) {
        if (!this.pluginPages.has(item.key)) {
          this.pluginPages.set(item.key, new PluginPage({ pluginName: item.pluginName, label: item.label }));
        }
        return this.pluginPages.get(item.key);
      }
    }
    return this.pages.applications;
  }

  _highlight(route) {
    if (!this._els) return;
    for (const node of this._els.groups.querySelectorAll('.app-item')) {
      const key = node.dataset.key;
      node.classList.toggle('app-active', key === route.page || (key === 'applications' && route.page === 'application-detail'));
    }
  }

  _applyRoute(route) {
    if (!this._els || !this.pages) return;
    const page = this._pageFor(route);
    if (page !== this.activePage) {
      if (this.activePage) this.activePage.unmount();
      this._els.content.replaceChildren();
      this.activePage = page;
      page.mount(this._els.content);
    }
    page.onRoute(route);
    this._highlight(route);
    this._renderHeader(page);
  }

  _renderHeader(page) {
    this._els.title.textContent = page.getTitle();
    this._els.breadcrumb.innerHTML = page.getBreadcrumb();
    const back = !!page.showBack();
    const refresh = typeof page.showRefresh === 'function' ? page.showRefresh() : true;
    const add = typeof page.showAdd === 'function' ? page.showAdd() : true;
    this._els.back.style.display = back ? '' : 'none';
    this._els.refresh.style.display = !back && refresh ? '' : 'none';
    this._els.add.style.display = !back && add ? '' : 'none';
  }
}
