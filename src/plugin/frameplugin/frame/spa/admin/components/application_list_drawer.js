import { backendService } from '../../ctrls/backend_service.js';
import { injectSharedStyles, statusText } from './application_store.js';

function field(grid, key, value) {
  const k = document.createElement('span');
  k.className = 'hdlr-edit-key';
  k.textContent = key;
  const v = document.createElement('span');
  v.className = 'hdlr-edit-val';
  if (value instanceof Node) v.appendChild(value);
  else {
    v.textContent = value ?? '';
    v.title = value ?? '';
  }
  grid.append(k, v);
  return v;
}

function button(text, cls, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'svc-btn' + (cls ? ' ' + cls : '');
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

// The content of an application's card drawer on the list page.
export class ApplicationListDrawer {
  constructor(options = {}) {
    this.navigate = options.navigate;
    this.onDeleteApplication = options.onDeleteApplication;
    this.onCollapseDrawer = options.onCollapseDrawer;
    this.onToPublish = options.onToPublish;
    this.onToDesign = options.onToDesign;
    this.onDetail = options.onDetail;
  }

  async render(drawer, app) {
    injectSharedStyles(drawer);
    drawer.dataset.mode = 'info';
    drawer.replaceChildren();
    try {
      const detail = await backendService.getApplicationDetail(app.id);
      if (detail) {
        app.handlers = Array.isArray(detail.handlers) ? detail.handlers : [];
        if (Array.isArray(detail.versions)) app.versions = detail.versions;
        // The list may have been read before someone else published,
        // started, stopped or took the application back to design: the
        // state and the version it is at are taken as they are now.
        if (typeof detail.published === 'boolean') app.published = detail.published;
        if (typeof detail.isRunning === 'boolean') app.isRunning = detail.isRunning;
        if (Number.isInteger(detail.version)) app.version = detail.version;
        if (typeof detail.latestVersion === 'string') app.latestVersion = detail.latestVersion;
        this.onDetail?.(app);
      }
    } catch (err) {
      console.log('[drawer] 加载应用详情失败:', err);
    }
    if (drawer.dataset.mode !== 'info') return;
    const grid = document.createElement('div');
    grid.className = 'hdlr-edit-grid';
    field(grid, '英文名', app.nameEN);
    field(grid, '描述', app.desc);
    const count = app.handlers?.length ? app.handlers.length : app.handlerCount;
    field(grid, '接口数', `${count ?? 0} 个`);
    const icons = document.createElement('span');
    icons.className = 'hdlr-edit-icons';
    field(grid, '组件', icons);
    field(grid, '创建时间', app.createdAt);
    field(grid, '更新时间', app.updatedAt);
    const row = document.createElement('div');
    row.className = 'hdlr-edit-row';
    const label = document.createElement('span');
    label.className = 'hdlr-edit-key';
    label.textContent = '状态';
    const status = document.createElement('span');
    status.className = 'hdlr-edit-status ' + (!app.published ? 'st-design' : app.isRunning ? 'st-run' : 'st-pub');
    status.textContent = statusText(app);
    const spacer = document.createElement('span');
    spacer.style.flex = '1';
    row.append(label, status, spacer);
    if (!app.published) {
      row.append(
        button('转为发布状态', '', () => this.onToPublish?.(app)),
        button('设计', 'svc-btn-primary', () => this.navigate?.('application-detail', { applicationId: app.id, editable: true })),
      );
    } else {
      row.append(
        button('转为设计模式', '', () => this.onToDesign?.(app)),
        button('查看', 'svc-btn-primary', () => this.navigate?.('application-detail', { applicationId: app.id, editable: false })),
      );
    }
    grid.appendChild(row);
    drawer.replaceChildren(grid);
    const ids = (app.components || []).map((c) => c.id);
    if (ids.length) {
      backendService.loadComponents(ids).then((comps) => {
        for (const c of comps) {
          const img = document.createElement('img');
          if (c.iconUrl) img.src = c.iconUrl;
          img.alt = c.name;
          img.title = c.name;
          icons.appendChild(img);
        }
      }).catch(() => {});
    }
  }

  renderDeleteConfirm(drawer, app) {
    injectSharedStyles(drawer);
    drawer.dataset.mode = 'delete';
    const box = document.createElement('div');
    box.className = 'fep-confirm';
    const text = document.createElement('span');
    text.className = 'fep-confirm-text';
    text.textContent = `确定要删除应用「${app.name}」吗？`;
    box.append(
      text,
      button('取消', '', () => this.onCollapseDrawer?.(app)),
      button('确定', 'svc-btn-danger', () => this.onDeleteApplication?.(app)),
    );
    drawer.replaceChildren(box);
  }
}
