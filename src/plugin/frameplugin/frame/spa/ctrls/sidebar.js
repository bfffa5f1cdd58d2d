import { injectStyle } from '../common/html.js';

const CSS = `
.sidebar-ctrl-mask{position:fixed;inset:0;background:rgba(0,0,0,.35);z-index:9999}
.sidebar-ctrl-panel{position:fixed;top:0;right:0;height:100vh;width:420px;max-width:90vw;background:#fff;z-index:10000;box-shadow:-6px 0 24px rgba(0,0,0,.18);display:flex;flex-direction:column;animation:sidebar-ctrl-in .2s ease-out}
@keyframes sidebar-ctrl-in{from{transform:translateX(100%)}to{transform:translateX(0)}}
.sidebar-ctrl-head{display:flex;align-items:center;gap:10px;height:52px;padding:0 10px 0 18px;border-bottom:1px solid #ebeef5;flex:none}
.sidebar-ctrl-title{font-size:15px;font-weight:600;color:#303133;white-space:nowrap}
.sidebar-ctrl-extra{margin-left:auto;display:flex;align-items:center}
.sidebar-ctrl-close{border:none;background:none;font-size:22px;line-height:1;color:#909399;cursor:pointer;padding:4px 8px;border-radius:4px}
.sidebar-ctrl-close:hover{background:#f2f6fc;color:#303133}
.sidebar-ctrl-body{flex:1;overflow:auto;padding:16px 18px;position:relative}
`;

// A panel fixed to the right edge of the window. Only its close button closes
// it for the user, and then `onUserClose` is called (not on close()).
export class Sidebar {
  constructor(options = {}) {
    this.onUserClose = options.onUserClose;
    this._mask = null;
    this._panel = null;
    this._body = null;
    this._extra = null;
  }

  open(content, title) {
    if (this._panel) this.close();
    const doc = (content && content.ownerDocument) || document;
    injectStyle('sidebar-ctrl-styles', CSS, doc);
    const mask = doc.createElement('div');
    mask.className = 'sidebar-ctrl-mask';
    const panel = doc.createElement('div');
    panel.className = 'sidebar-ctrl-panel';
    panel.innerHTML = '<div class="sidebar-ctrl-head"><div class="sidebar-ctrl-title"></div>'
      + '<div class="sidebar-ctrl-extra"></div>'
      + '<button type="button" class="sidebar-ctrl-close" title="关闭">×</button></div>'
      + '<div class="sidebar-ctrl-body"></div>';
    panel.querySelector('.sidebar-ctrl-title').textContent = title ?? '';
    this._body = panel.querySelector('.sidebar-ctrl-body');
    this._extra = panel.querySelector('.sidebar-ctrl-extra');
    if (typeof content === 'string') this._body.innerHTML = content;
    else if (content) this._body.appendChild(content);
    panel.querySelector('.sidebar-ctrl-close').addEventListener('click', () => {
      this.close();
      if (typeof this.onUserClose === 'function') this.onUserClose();
    });
    doc.body.appendChild(mask);
    doc.body.appendChild(panel);
    this._mask = mask;
    this._panel = panel;
  }

  close() {
    if (this._mask) this._mask.remove();
    if (this._panel) this._panel.remove();
    this._mask = null;
    this._panel = null;
    this._body = null;
    this._extra = null;
  }

  getBody() {
    return this._body;
  }

  setHeaderExtra(element) {
    if (!this._extra) return;
    this._extra.replaceChildren();
    if (element) this._extra.appendChild(element);
  }
}
