import { backendService } from '../../ctrls/backend_service.js';
import { injectStyle } from '../../common/html.js';

const CSS = `
.settings-page{max-width:900px;display:flex;flex-direction:column;gap:18px}
.settings-section{background:#fff;border-radius:8px;box-shadow:0 1px 4px rgba(0,0,0,.04);overflow:hidden}
.settings-section-title{padding:14px 20px;font-size:15px;font-weight:600;border-bottom:1px solid #ebeef5}
.settings-row{display:flex;align-items:center;gap:20px;padding:14px 20px;border-bottom:1px solid #f2f3f5}
.settings-row:last-child{border-bottom:none}
.settings-left{flex:none;width:220px}
.settings-label{font-size:14px;color:#303133}
.settings-desc{font-size:12px;color:#909399;margin-top:4px}
.settings-value{flex:1;min-width:0;text-align:right;font-size:13px;color:#606266;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.settings-value[data-key]{font-family:ui-monospace,Menlo,Consolas,monospace}
.settings-error{padding:12px 20px;border-radius:8px;background:#fef0f0;color:#f56c6c;font-size:13px;word-break:break-all}
`;

const SECTIONS = [
  { title: '应用信息', rows: [
    { label: '应用名称', desc: '当前运行的应用名称', value: '' },
    { label: '版本', desc: '您的版本', value: 'SQLite一体化版' },
    { label: '版本号', desc: '当前版本号', value: '' },
  ] },
  { title: '系统信息', rows: [
    { label: '可执行程序', desc: '可执行程序所在路径', key: 'exePath' },
    { label: '系统数据库', desc: '数据库所在路径', key: 'dbPath' },
  ] },
];

// The product's fixed labels and the paths of the executable and the platform database.
export class SettingsPage {
  constructor() {
    this.container = null;
  }

  getTitle() { return '系统信息'; }
  getBreadcrumb() { return '系统信息'; }
  showBack() { return false; }
  showRefresh() { return false; }
  showAdd() { return false; }
  onRoute() {}

  mount(container) {
    injectStyle('settings-page-styles', CSS);
    this.container = container;
    const page = document.createElement('div');
    page.className = 'settings-page';
    const values = {};
    for (const section of SECTIONS) {
      const s = document.createElement('div');
      s.className = 'settings-section';
      const t = document.createElement('div');
      t.className = 'settings-section-title';
      t.textContent = section.title;
      s.appendChild(t);
      for (const row of section.rows) {
        const r = document.createElement('div');
        r.className = 'settings-row';
        const left = document.createElement('div');
        left.className = 'settings-left';
        const l = document.createElement('div');
        l.className = 'settings-label';
        l.textContent = row.label;
        const d = document.createElement('div');
        d.className = 'settings-desc';
        d.textContent = row.desc;
        left.append(l, d);
        const v = document.createElement('div');
        v.className = 'settings-value';
        if (row.key) {
          v.dataset.key = row.key;
          v.textContent = '加载中…';
          values[row.key] = v;
        } else {
          v.textContent = row.value;
        }
        r.append(left, v);
        s.appendChild(r);
      }
      page.appendChild(s);
    }
    container.replaceChildren(page);
    backendService.getSystemInfo().then((info) => {
      for (const [key, v] of Object.entries(values)) {
        const text = info?.[key] ? String(info[key]) : '未知';
        v.textContent = text;
        v.title = text;
      }
    }).catch((err) => {
      for (const v of Object.values(values)) v.textContent = '获取失败';
      // Why, in the server's words.
      const why = document.createElement('div');
      why.className = 'settings-error';
      why.textContent = `获取系统信息失败：${err?.message || err}`;
      page.prepend(why);
    });
  }

  unmount() {
    if (this.container) this.container.replaceChildren();
    this.container = null;
  }
}
