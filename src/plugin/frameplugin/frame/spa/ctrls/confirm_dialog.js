import { injectStyle } from '../common/html.js';

const CSS = `
.confirm-mask{position:fixed;inset:0;background:rgba(0,0,0,.35);z-index:10002;display:flex;align-items:center;justify-content:center}
.confirm-box{background:#fff;border-radius:8px;box-shadow:0 8px 28px rgba(0,0,0,.2);max-width:380px;min-width:260px;padding:22px 24px 16px;font-size:14px;color:#303133}
.confirm-msg{line-height:1.7;word-break:break-word;overflow-wrap:anywhere}
.confirm-foot{display:flex;justify-content:flex-end;gap:10px;margin-top:18px}
.confirm-btn{border-radius:4px;padding:6px 18px;font-size:13px;cursor:pointer;border:1px solid #dcdfe6;background:#fff;color:#606266}
.confirm-btn:hover{border-color:#2196f3;color:#2196f3}
.confirm-ok{background:#2196f3;border-color:#2196f3;color:#fff}
.confirm-ok:hover{background:#1e88e5;color:#fff}
`;

// A yes/no question. The message is markup: callers escape server and user texts.
export class ConfirmDialog {
  static ask(message) {
    injectStyle('confirm-dialog-styles', CSS);
    return new Promise((resolve) => {
      const mask = document.createElement('div');
      mask.className = 'confirm-mask';
      mask.innerHTML = '<div class="confirm-box" role="dialog"><div class="confirm-msg"></div>'
        + '<div class="confirm-foot"><button type="button" class="confirm-btn confirm-cancel">取消</button>'
        + '<button type="button" class="confirm-btn confirm-ok">确认</button></div></div>';
      mask.querySelector('.confirm-msg').innerHTML = String(message ?? '');
      const done = (answer) => {
        mask.remove();
        resolve(answer);
      };
      mask.querySelector('.confirm-cancel').addEventListener('click', () => done(false));
      mask.querySelector('.confirm-ok').addEventListener('click', () => done(true));
      document.body.appendChild(mask);
    });
  }
}
