import { backendService } from '../../ctrls/backend_service.js';
import { HintDialog } from '../../ctrls/hint_dialog.js';
import { escapeHtml, injectStyle } from '../../common/html.js';

const CSS = `
.sie-mask{position:fixed;inset:0;background:rgba(0,0,0,.4);z-index:9000;display:flex;align-items:center;justify-content:center}
.sie-box{width:440px;max-width:90vw;background:#fff;border-radius:8px;box-shadow:0 12px 36px rgba(0,0,0,.25);overflow:hidden}
.sie-head{display:flex;align-items:center;padding:14px 14px 14px 20px;border-bottom:1px solid #ebeef5}
.sie-title{font-size:15px;font-weight:600}
.sie-close{margin-left:auto;border:none;background:none;font-size:16px;color:#909399;cursor:pointer;padding:4px 8px;border-radius:4px}
.sie-close:hover{background:#f2f6fc;color:#303133}
.sie-body{padding:18px 20px;display:flex;flex-direction:column;gap:14px}
.sie-row{display:flex;flex-direction:column;gap:6px}
.sie-row label{font-size:13px;color:#606266}
.sie-row input,.sie-row textarea{padding:7px 10px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;outline:none;font-family:inherit}
.sie-row textarea{min-height:64px;resize:vertical}
.sie-row input:focus,.sie-row textarea:focus{border-color:#2196f3}
.sie-foot{display:flex;justify-content:flex-end;gap:8px;padding:12px 20px;border-top:1px solid #ebeef5}
.sie-btn{height:32px;padding:0 16px;border-radius:4px;border:1px solid #dcdfe6;background:#fff;color:#606266;cursor:pointer;font-size:13px}
.sie-btn:hover{border-color:#2196f3;color:#2196f3}
.sie-ok{background:#2196f3;border-color:#2196f3;color:#fff}
.sie-ok:hover{background:#1e88e5;color:#fff}
`;

// The form that adds an application or changes its names and description.
export class ApplicationInfoEdit {
  constructor() {
    this._mask = null;
    this._hint = new HintDialog();
  }

  open(onConfirm, application) {
    this.close();
    injectStyle('sie-styles', CSS);
    const editing = !!application;
    const mask = document.createElement('div');
    mask.className = 'sie-mask';
    mask.innerHTML = `
      <div class="sie-box" role="dialog">
        <div class="sie-head"><span class="sie-title"></span><button type="button" class="sie-close">✕</button></div>
        <div class="sie-body">
          <div class="sie-row"><label>应用中文名</label><input class="sie-name" placeholder="如 用户服务"></div>
          <div class="sie-row"><label>应用英文名</label><input class="sie-name-en" placeholder="如 userService"></div>
          <div class="sie-row"><label>应用描述</label><textarea class="sie-desc" placeholder="应用功能描述（选填）"></textarea></div>
        </div>
        <div class="sie-foot"><button type="button" class="sie-btn sie-cancel">取消</button><button type="button" class="sie-btn sie-ok">确定</button></div>
      </div>`;
    mask.querySelector('.sie-title').textContent = editing ? '更改应用信息' : '添加应用';
    const name = mask.querySelector('.sie-name');
    const nameEN = mask.querySelector('.sie-name-en');
    const desc = mask.querySelector('.sie-desc');
    if (editing) {
      name.value = application.name ?? '';
      nameEN.value = application.nameEN ?? '';
      desc.value = application.desc ?? '';
    }
    mask.querySelector('.sie-close').addEventListener('click', () => this.close());
    mask.querySelector('.sie-cancel').addEventListener('click', () => this.close());
    const ok = mask.querySelector('.sie-ok');
    ok.addEventListener('click', async () => {
      const cn = name.value.trim();
      const en = nameEN.value.trim();
      const d = desc.value.trim();
      if (!cn || !en) {
        this._hint.show('请填写应用中文名和英文名');
        return;
      }
      ok.disabled = true;
      try {
        if (editing) await backendService.saveApplication(application.id, cn, en, d);
        else await backendService.createApplication(cn, en, d, 'api');
      } catch (err) {
        ok.disabled = false;
        this._hint.show(`${editing ? '更改失败' : '添加失败'}：${escapeHtml(err.message)}`);
        return;
      }
      this.close();
      if (typeof onConfirm === 'function') await onConfirm();
    });
    document.body.appendChild(mask);
    this._mask = mask;
    name.focus();
  }

  close() {
    if (this._mask) this._mask.remove();
    this._mask = null;
  }
}
