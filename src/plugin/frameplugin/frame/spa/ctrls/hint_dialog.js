import { injectStyle } from '../common/html.js';

const CSS = `
.hint-mask{position:fixed;inset:0;background:rgba(0,0,0,.35);z-index:10001;display:flex;align-items:center;justify-content:center}
.hint-box{background:#fff;border-radius:8px;box-shadow:0 8px 28px rgba(0,0,0,.2);max-width:380px;min-width:240px;padding:22px 24px 16px;font-size:14px;color:#303133}
.hint-msg{line-height:1.7;word-break:break-word;white-space:normal}
.hint-foot{text-align:right;margin-top:18px}
.hint-ok{background:#2196f3;color:#fff;border:none;border-radius:4px;padding:6px 20px;font-size:13px;cursor:pointer}
.hint-ok:hover{background:#1e88e5}
`;

// A message box with one button. The message is markup: callers escape every
// text that comes from a server reply or from the user.
export class HintDialog {
  constructor() {
    this._mask = null;
  }

  show(message) {
    this.close();
    injectStyle('hint-dialog-styles', CSS);
    const mask = document.createElement('div');
    mask.className = 'hint-mask';
    mask.innerHTML = '<div class="hint-box" role="alertdialog"><div class="hint-msg"></div>'
      + '<div class="hint-foot"><button type="button" class="hint-ok">确认</button></div></div>';
    mask.querySelector('.hint-msg').innerHTML = String(message ?? '');
    mask.querySelector('.hint-ok').addEventListener('click', () => this.close());
    document.body.appendChild(mask);
    this._mask = mask;
  }

  close() {
    if (this._mask) {
      this._mask.remove();
      this._mask = null;
    }
  }
}
