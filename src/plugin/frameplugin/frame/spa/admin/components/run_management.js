import { backendService } from '../../ctrls/backend_service.js';
import { CardListCtrl } from '../../ctrls/cardlistctrl.js';
import { HintDialog } from '../../ctrls/hint_dialog.js';
import { escapeHtml, injectStyle } from '../../common/html.js';
import {
  applications, applicationsLoadError, GEAR_ICON, injectSharedStyles, loadApplicationsFromBackend, loadErrorBox,
} from './application_store.js';

const CSS = `
.runtime-page{max-width:1100px}
.runtime-empty{color:#909399;font-size:14px;text-align:center;padding:40px 0}
.runtime-on{background:#f0f9eb!important;color:#67c23a!important}
.runtime-off{background:#f4f4f5!important;color:#909399!important}
.runtime-btn{margin-left:4px}
`;

// Starts and stops the published applications.
export class RunManagementPage {
  constructor() {
    this.container = null;
    this.list = null;
    this.hint = new HintDialog();
  }

  getTitle() { return '运行管理'; }
  getBreadcrumb() { return '运行管理'; }
  showBack() { return false; }
  showAdd() { return false; }
  onAdd() {}

  mount(container) {
    injectStyle('run-management-styles', CSS);
    injectSharedStyles(container);
    this.container = container;
    this.render();
  }

  unmount() {
    if (this.list) this.list.unmount();
    this.list = null;
    if (this.container) this.container.replaceChildren();
    this.container = null;
  }

  async onRoute() {
    await loadApplicationsFromBackend();
    this.render();
  }

  async onRefresh() {
    await loadApplicationsFromBackend();
    this.render();
  }

  render() {
    if (!this.container) return;
    if (this.list) this.list.unmount();
    this.list = null;
    const panel = document.createElement('div');
    panel.className = 'svc-panel runtime-page';
    this.container.replaceChildren(panel);
    if (applicationsLoadError) {
      panel.appendChild(loadErrorBox('加载应用列表', applicationsLoadError));
      return;
    }
    const published = applications.filter((a) => a.published);
    if (!published.length) {
      const empty = document.createElement('div');
      empty.className = 'runtime-empty';
      empty.textContent = '暂无已发布的应用，请先在「应用管理」中发布应用。';
      panel.appendChild(empty);
      return;
    }
    this.list = new CardListCtrl({
      expandable: false,
      items: published.map((a) => ({
        id: a.id,
        itemLabel: escapeHtml(a.name),
        itemIcon: GEAR_ICON,
        itemBadges: [
          ...(a.latestVersion ? [{ text: a.latestVersion }] : []),
          { text: a.isRunning ? '运行中' : '已停止', className: a.isRunning ? 'runtime-on' : 'runtime-off' },
        ],
      })),
    });
    this.list.mount(panel);
    for (const app of published) {
      const card = panel.querySelector(`.ccl-card[data-id="${window.CSS.escape(String(app.id))}"] .ccl-right`);
      if (!card) continue;
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'svc-btn runtime-btn ' + (app.isRunning ? 'svc-btn-danger' : 'svc-btn-primary');
      b.textContent = app.isRunning ? '停止' : '启动';
      b.addEventListener('click', async (e) => {
        e.stopPropagation();
        b.disabled = true;
        try {
          if (app.isRunning) await backendService.stopApplication(app.id);
          else await backendService.startApplication(app.id);
        } catch (err) {
          b.disabled = false;
          this.hint.show(escapeHtml(err.message));
          return;
        }
        await loadApplicationsFromBackend();
        this.render();
      });
      card.appendChild(b);
    }
  }
}
