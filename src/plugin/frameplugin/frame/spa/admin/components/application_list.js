import { backendService } from '../../ctrls/backend_service.js';
import { CardListCtrl } from '../../ctrls/cardlistctrl.js';
import { HintDialog } from '../../ctrls/hint_dialog.js';
import { escapeHtml, injectStyle } from '../../common/html.js';
import {
  applications, applicationsLoadError, GEAR_ICON, injectSharedStyles, loadApplicationsFromBackend, loadErrorBox, statusText,
} from './application_store.js';
import { ApplicationListDrawer } from './application_list_drawer.js';
import { ApplicationListPublishDrawer } from './application_list_publishdrawer.js';
import { ApplicationInfoEdit } from './application_info_edit.js';

const CSS = `
.apl-page{max-width:1100px}
.apl-badge-run{background:#f0f9eb!important;color:#67c23a!important}
.apl-badge-design{background:#fdf6ec!important;color:#e6a23c!important}
`;

// A card's badges: the version, the state and the installs.
function badgesOf(app) {
  return [
    ...(app.latestVersion ? [{ text: app.latestVersion }] : []),
    { text: statusText(app), className: !app.published ? 'apl-badge-design' : app.isRunning ? 'apl-badge-run' : '' },
    { text: `${app.installCount}次安装` },
  ];
}

// The application list: one card per application, opening into a drawer.
export class ApplicationListPage {
  constructor(options = {}) {
    this.navigate = options.navigate;
    this.container = null;
    this.list = null;
    this.hint = new HintDialog();
    this.form = new ApplicationInfoEdit();
    this.drawer = new ApplicationListDrawer({
      navigate: (page, params) => this.navigate?.(page, params),
      onDeleteApplication: (app) => this._delete(app),
      onCollapseDrawer: (app) => this._collapse(app),
      onToPublish: (app) => this.publisher.showVersionDialog(app, this.container),
      onToDesign: (app) => this._toDesign(app),
      // The drawer's detail is newer than the list: the card's head follows it.
      onDetail: (app) => this.list?.setBadges(app.id, badgesOf(app)),
    });
    this.publisher = new ApplicationListPublishDrawer({
      onPublish: (id, version, display) => this._publish(id, version, display),
    });
  }

  getTitle() { return '应用管理'; }
  getBreadcrumb() { return '应用管理'; }
  showBack() { return false; }
  showRefresh() { return true; }
  showAdd() { return true; }

  mount(container) {
    injectStyle('application-list-styles', CSS);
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

  onAdd() {
    this.form.open(async () => {
      await loadApplicationsFromBackend();
      this.render();
    });
  }

  render(openId) {
    if (!this.container) return;
    if (this.list) this.list.unmount();
    this.list = null;
    if (applicationsLoadError) {
      // A refused load is no empty list: the server's reason shows instead.
      const panel = document.createElement('div');
      panel.className = 'svc-panel apl-page';
      panel.appendChild(loadErrorBox('加载应用列表', applicationsLoadError));
      this.container.replaceChildren(panel);
      return;
    }
    const open = openId !== undefined ? openId : applications[0]?.id;
    const items = applications.map((app) => ({
      id: app.id,
      itemLabel: escapeHtml(app.name),
      itemIcon: GEAR_ICON,
      itemBadges: badgesOf(app),
      expanded: String(app.id) === String(open),
    }));
    this.list = new CardListCtrl({
      expandable: true,
      items,
      actionButtons: [{ icon: '✕', title: '删除', onClick: (item) => this._askDelete(item.id) }],
      onItemClick: (item, inner) => {
        if (!inner) return;
        const mode = inner.dataset.mode;
        if (mode === 'delete' || mode === 'edit') return;
        const app = applications.find((a) => String(a.id) === String(item.id));
        if (app) this.drawer.render(inner, app);
      },
    });
    const panel = document.createElement('div');
    panel.className = 'svc-panel apl-page';
    this.container.replaceChildren(panel);
    this.list.mount(panel);
    const app = applications.find((a) => String(a.id) === String(open));
    const inner = app && panel.querySelector(`#${window.CSS.escape('ccl-drawer-' + app.id)} .ccl-drawer-inner`);
    if (inner) this.drawer.render(inner, app);
  }

  _innerOf(id) {
    return this.container?.querySelector(`#${window.CSS.escape('ccl-drawer-' + id)} .ccl-drawer-inner`) || null;
  }

  _askDelete(id) {
    const app = applications.find((a) => String(a.id) === String(id));
    if (!app || !this.list) return;
    const card = this.container.querySelector(`#${window.CSS.escape('ccl-drawer-' + id)}`);
    const isOpen = card && card.style.display !== 'none';
    const show = () => {
      const inner = this._innerOf(id);
      if (inner) this.drawer.renderDeleteConfirm(inner, app);
    };
    if (isOpen) show();
    else {
      // Mark the drawer before it opens, so opening does not fill it with details.
      this.list._toggleExpand(id);
      requestAnimationFrame(show);
    }
  }

  _collapse(app) {
    const inner = this._innerOf(app.id);
    if (inner) delete inner.dataset.mode;
    this.list?._toggleExpand(app.id);
    // The next opening shows the details again.
    inner?.closest('.ccl-drawer')?.remove();
  }

  // Deleting waits for the server: a refusal is shown and the application stays.
  async _delete(app) {
    try {
      await backendService.deleteApplication(app.id);
    } catch (err) {
      this.hint.show(`删除失败: ${escapeHtml(err.message)}`);
      this._collapse(app);
      return;
    }
    await loadApplicationsFromBackend();
    this.render();
  }

  async _publish(id, version, display) {
    try {
      await backendService.publishApplication(id, version, display);
    } catch (err) {
      this.hint.show(`发布失败: ${escapeHtml(err.message)}`);
      return;
    }
    this.hint.show('已发布，请到「运行管理」中启动该应用');
    await loadApplicationsFromBackend();
    this.render(id);
  }

  async _toDesign(app) {
    try {
      await backendService.designApplication(app.id);
    } catch (err) {
      this.hint.show(`转为设计模式失败: ${escapeHtml(err.message)}`);
      return;
    }
    this.hint.show('已转为设计模式');
    await loadApplicationsFromBackend();
    this.render(app.id);
  }
}
