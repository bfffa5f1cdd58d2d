import { injectStyle } from '../common/html.js';

const CSS = `
.modal-ctrl-mask{position:fixed;inset:0;background:rgba(0,0,0,.45);z-index:9999;display:flex;align-items:center;justify-content:center}
.modal-ctrl-box{width:70vw;height:70vh;background:#fff;border-radius:8px;box-shadow:0 12px 36px rgba(0,0,0,.25);display:flex;flex-direction:column;overflow:hidden}
.modal-ctrl-head{display:flex;align-items:center;gap:12px;height:48px;padding:0 12px 0 20px;border-bottom:1px solid #ebeef5;flex:none}
.modal-ctrl-title{font-size:15px;font-weight:600;color:#303133;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.modal-ctrl-extra{margin-left:auto;display:flex;align-items:center}
.modal-ctrl-close{border:none;background:none;font-size:22px;line-height:1;color:#909399;cursor:pointer;padding:4px 8px;border-radius:4px}
.modal-ctrl-close:hover{background:#f2f6fc;color:#303133}
.modal-ctrl-body{flex:1;overflow:auto;padding:16px 20px;position:relative}
`;

// A page-level dialog. Only its close button closes it.
export class Modal {
  constructor(options = {}) {
    this.title = options.title ?? '';
    this.onClose = options.onClose;
    this._mask = null;
    this._body = null;
    this._extra = null;
  }

  open(content) {
    if (this._mask) this.close();
    const doc = (content && content.ownerDocument) || document;
    injectStyle('modal-ctrl-styles', CSS, doc);
    const mask = doc.createElement('div');
    mask.className = 'modal-ctrl-mask';
    mask.innerHTML = '<div class="modal-ctrl-box" role="dialog"><div class="modal-ctrl-head">'
      + '<div class="modal-ctrl-title"></div><div class="modal-ctrl-extra"></div>'
      + '<button type="button" class="modal-ctrl-close" title="关闭">×</button></div>'
      + '<div class="modal-ctrl-body"></div></div>';
    mask.querySelector('.modal-ctrl-title').textContent = this.title;
    this._body = mask.querySelector('.modal-ctrl-body');
    this._extra = mask.querySelector('.modal-ctrl-extra');
    if (typeof content === 'string') this._body.innerHTML = content;
    else if (content) this._body.appendChild(content);
    mask.querySelector('.modal-ctrl-close').addEventListener('click', () => this.close());
    doc.body.appendChild(mask);
    this._mask = mask;
  }

  close() {
    if (!this._mask) return;
    this._mask.remove();
    this._mask = null;
    this._body = null;
    this._extra = null;
    if (typeof this.onClose === 'function') this.onClose();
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
