// The confirmation, in a card's drawer, before a column is removed.
import { injectStyle } from '../../../common/html.js';

const CSS = `
.fp-del{display:flex;align-items:center;gap:12px;font-size:13px;color:#303133}
.fp-del-msg{flex:1;min-width:0;word-break:break-all}
.fp-del-btn{height:30px;padding:0 16px;border:1px solid #dcdfe6;border-radius:4px;background:#fff;color:#606266;font-size:13px;cursor:pointer;flex:none}
.fp-del-btn:hover{border-color:#2196f3;color:#2196f3}
.fp-del-ok{background:#f56c6c;border-color:#f56c6c;color:#fff}
.fp-del-ok:hover{background:#e45656;border-color:#e45656;color:#fff}
`;

export class FieldDeletePanel {
  // options: name, onConfirm(), onCancel().
  constructor(options = {}) {
    this.name = String(options.name ?? '');
    this.onConfirm = options.onConfirm;
    this.onCancel = options.onCancel;
    this.root = null;
    this.busy = false;
  }

  mount(container) {
    injectStyle('fp-del-styles', CSS);
    const box = document.createElement('div');
    box.className = 'fp-del';
    const msg = document.createElement('span');
    msg.className = 'fp-del-msg';
    msg.textContent = `确定要删除字段「${this.name}」吗？`;
    const cancel = document.createElement('button');
    cancel.type = 'button';
    cancel.className = 'fp-del-btn fp-del-cancel';
    cancel.textContent = '取消';
    cancel.addEventListener('click', () => {
      if (typeof this.onCancel === 'function') this.onCancel();
    });
    const ok = document.createElement('button');
    ok.type = 'button';
    ok.className = 'fp-del-btn fp-del-ok';
    ok.textContent = '确定';
    ok.addEventListener('click', async () => {
      if (this.busy) return;
      this.busy = true;
      try {
        if (typeof this.onConfirm === 'function') await this.onConfirm();
      } finally {
        this.busy = false;
      }
    });
    box.append(msg, cancel, ok);
    container.replaceChildren(box);
    this.root = box;
  }

  unmount() {
    this.root?.remove();
    this.root = null;
  }
}
