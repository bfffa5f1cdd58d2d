import { backendService } from '../../ctrls/backend_service.js';
import { HintDialog } from '../../ctrls/hint_dialog.js';
import { SegmentedControl } from '../../ctrls/segmentedctrl.js';
import { escapeHtml, injectStyle } from '../../common/html.js';
import {
  findApplication, injectSharedStyles, loadApplicationsFromBackend, loadErrorBox, showDialog, toRecord,
} from './application_store.js';
import { ApplicationDetailHandlers } from './application_detail_handlers.js';
import { ApplicationDetailInternalFlows } from './application_detail_internal_flows.js';
import { ApplicationDetailInfo } from './application_detail_info.js';
import { ApplicationDetailComponents } from './application_detail_components.js';
import { ApplicationInfoEdit } from './application_info_edit.js';

const CSS = `
.apd-page{max-width:1100px}
.apd-bar{display:flex;align-items:center;gap:12px;margin-bottom:14px}
.apd-slot{margin-left:auto;display:flex;gap:8px}
`;

const PANELS = [
  { value: 'handlers', label: '接口管理' },
  { value: 'internal', label: '内部流程' },
  { value: 'info', label: '详情' },
  { value: 'components', label: '组件管理' },
];

// One application in four panels: endpoints, internal flows, details, components.
export class ApplicationDetailPage {
  constructor(options = {}) {
    this.navigate = options.navigate;
    this.onHandlerClick = options.onHandlerClick;
    this.onHeaderChange = options.onHeaderChange;
    this.applicationId = null;
    this.editable = true;
    this.panel = 'handlers';
    this.container = null;
    this.hint = new HintDialog();
    this.form = new ApplicationInfoEdit();
    const click = (...args) => this.onHandlerClick?.(...args);
    this.panels = {
      handlers: new ApplicationDetailHandlers({ onHandlerClick: click }),
      internal: new ApplicationDetailInternalFlows({ onHandlerClick: click }),
      info: new ApplicationDetailInfo(),
      components: new ApplicationDetailComponents(),
    };
  }

  getTitle() { return '应用信息'; }
  getBreadcrumb() {
    const app = findApplication(this.applicationId);
    return `<span data-nav="applications">应用管理</span> / ${escapeHtml(app?.name ?? '')}`;
  }
  showBack() { return true; }
  showRefresh() { return false; }
  showAdd() { return false; }
  onRefresh() {}
  onAdd() {}

  mount(container) {
    injectStyle('application-detail-styles', CSS);
    injectSharedStyles(container);
    this.container = container;
  }

  unmount() {
    this._unmountPanels();
    if (this.container) this.container.replaceChildren();
    this.container = null;
  }

  async onRoute(route) {
    const params = route?.params || {};
    this.applicationId = params.applicationId ?? null;
    this.editable = params.editable !== false;
    if (!this.applicationId) return;
    const id = this.applicationId;
    let detail = null;
    try {
      detail = await backendService.getApplicationDetail(id);
    } catch (err) {
      if (id !== this.applicationId || !this.container) return;
      // The page shows why, and the way back stays in the header.
      this._unmountPanels();
      this.container.replaceChildren(loadErrorBox('加载应用详情', err));
      return;
    }
    if (id !== this.applicationId || !this.container) return;
    // Opened from its address, the page may come before the list is loaded.
    const app = findApplication(id) || (detail && typeof detail === 'object' ? toRecord({ ...detail, id }) : null);
    if (!app) {
      this.navigate?.('applications');
      return;
    }
    // Opened from its address: a published application is only looked at.
    if (params.editable === undefined) this.editable = !(detail?.published ?? app.published);
    if (detail) {
      for (const k of ['name', 'nameEN', 'desc', 'published', 'createdAt', 'updatedAt', 'latestVersion']) {
        if (detail[k] !== undefined) app[k] = detail[k];
      }
      app.components = Array.isArray(detail.components) ? detail.components : [];
      app.handlers = Array.isArray(detail.handlers) ? detail.handlers : [];
      app.versions = Array.isArray(detail.versions) ? detail.versions : [];
    }
    this._draw(app);
  }

  _unmountPanels() {
    for (const p of Object.values(this.panels)) p.unmount();
  }

  _draw(app) {
    this._unmountPanels();
    // The record the panels show: a rename replaces it with the one the
    // list reads back.
    this.app = app;
    this.panel = 'handlers';
    const page = document.createElement('div');
    page.className = 'apd-page';
    page.innerHTML = '<div class="apd-bar"><div class="apd-seg"></div><div class="apd-slot"></div></div><div class="apd-body"></div>';
    this.container.replaceChildren(page);
    this.slot = page.querySelector('.apd-slot');
    this.body = page.querySelector('.apd-body');
    const seg = new SegmentedControl(page.querySelector('.apd-seg'), {
      options: PANELS,
      default: 'handlers',
      onChange: (value) => this._show(this.app, value),
    });
    seg.render();
    // The breadcrumb names the application, which the detail may have renamed.
    this.onHeaderChange?.(this);
    this._show(app, 'handlers');
  }

  _button(text, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'svc-btn svc-btn-primary';
    b.textContent = text;
    b.addEventListener('click', onClick);
    this.slot.appendChild(b);
  }

  async _show(app, value) {
    this._unmountPanels();
    this.panel = value;
    this.body.replaceChildren();
    this.slot.replaceChildren();
    if (value === 'handlers' || value === 'internal') {
      const internal = value === 'internal';
      if (this.editable) this._button(internal ? '+ 添加内部流程' : '+ 添加接口', () => this._addHandler(app, internal));
      const loaded = await this._reloadHandlers(app);
      if (loaded && this.panel === value && this.body) this.panels[value].render(this.body, app, this.editable);
    } else if (value === 'info') {
      if (this.editable) {
        this._button('更改', () => this.form.open(async () => {
          await loadApplicationsFromBackend();
          const fresh = findApplication(app.id);
          if (fresh) {
            fresh.handlers = app.handlers;
            fresh.versions = app.versions;
            if (this.app === app) this.app = fresh;
            app = fresh;
          }
          this.onHeaderChange?.(this);
          if (this.panel === 'info' && this.body) this.panels.info.render(this.body, app);
        }, app));
      }
      this.panels.info.render(this.body, app);
    } else {
      this.panels.components.render(this.body, app, this.editable);
    }
  }

  // Whether the list loaded; a failure is shown where the list would be.
  async _reloadHandlers(app) {
    try {
      const list = await backendService.loadHandlers(app.id);
      if (Array.isArray(list)) app.handlers = list;
      return true;
    } catch (err) {
      if (this.body) this.body.replaceChildren(loadErrorBox('加载接口列表', err));
      return false;
    }
  }

  _addHandler(app, internal) {
    const body = `
      <div class="svc-form-row"><label>中文名称</label><input class="svc-f-cn" placeholder="${internal ? '如 计算运费' : '如 用户查询'}"></div>
      <div class="svc-form-row"><label>英文名称</label><input class="svc-f-en" placeholder="${internal ? '如 calcFreight' : '如 queryUser'}"></div>
      <div class="svc-form-row"><label>描述</label><input class="svc-f-desc" placeholder="${internal ? '内部流程功能说明' : '接口功能说明'}"></div>`;
    showDialog(internal ? '添加内部流程' : '添加接口', body, async (dialog) => {
      const cn = dialog.querySelector('.svc-f-cn').value.trim();
      const en = dialog.querySelector('.svc-f-en').value.trim();
      const desc = dialog.querySelector('.svc-f-desc').value.trim();
      if (!cn || !en) {
        this.hint.show(internal ? '请填写完整的内部流程信息' : '请填写完整的接口信息');
        return;
      }
      try {
        await backendService.createHandler(app.id, cn, en, desc, internal);
      } catch (err) {
        this.hint.show(`${internal ? '添加内部流程失败' : '添加接口失败'}: ${escapeHtml(err.message)}`);
        return;
      }
      const loaded = await this._reloadHandlers(app);
      const key = internal ? 'internal' : 'handlers';
      if (loaded && this.panel === key && this.body) this.panels[key].render(this.body, app, this.editable);
    }, this.container);
  }
}
