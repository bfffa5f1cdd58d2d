import { CardListCtrl } from '../../ctrls/cardlistctrl.js';
import { injectSharedStyles } from './application_store.js';

// The details panel: one row per fact, the values as badges.
export class ApplicationDetailInfo {
  constructor() {
    this.list = null;
  }

  render(body, app) {
    injectSharedStyles(body);
    const endpoints = (app.handlers || []).filter((h) => !h.isInternal).length;
    const rows = [
      ['英文名', [app.nameEN]],
      ['描述', app.desc ? [app.desc] : []],
      ['状态', [app.published ? '已发布' : '设计中']],
      ['接口数', [`${endpoints} 个`]],
      ['组件', (app.components || []).map((c) => c.label ?? '')],
      ['创建时间', [app.createdAt]],
      ['更新时间', [app.updatedAt]],
    ];
    const items = rows.map(([label, badges], i) => ({
      id: `info-${i}`,
      itemLabel: label,
      itemBadges: badges.map((text) => ({ text: text ?? '', full: true })),
    }));
    if (this.list) this.list.unmount();
    this.list = new CardListCtrl({ expandable: false, items });
    const panel = document.createElement('div');
    panel.className = 'svc-panel';
    body.replaceChildren(panel);
    this.list.mount(panel);
  }

  unmount() {
    if (this.list) this.list.unmount();
    this.list = null;
  }
}
