import { HintDialog } from '../../ctrls/hint_dialog.js';
import { injectStyle } from '../../common/html.js';

const CSS = `
.apd-mask{position:fixed;inset:0;background:rgba(0,0,0,.4);z-index:9000;display:flex;align-items:center;justify-content:center}
.apd-box{width:400px;max-width:90vw;background:#fff;border-radius:8px;box-shadow:0 12px 36px rgba(0,0,0,.25);overflow:hidden}
.apd-head{padding:14px 20px;font-size:15px;font-weight:600;border-bottom:1px solid #ebeef5}
.apd-body{padding:20px;display:grid;grid-template-columns:max-content 1fr;gap:14px 16px;align-items:center;font-size:13px}
.apd-key{color:#606266}
.apd-ver{display:flex;align-items:center;gap:4px;color:#303133}
.apd-ver input{width:44px;height:30px;text-align:center;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;outline:none}
.apd-ver input:focus{border-color:#2196f3}
.apd-foot{display:flex;justify-content:flex-end;gap:8px;padding:12px 20px;border-top:1px solid #ebeef5}
.apd-btn{height:32px;padding:0 16px;border-radius:4px;border:1px solid #dcdfe6;background:#fff;color:#606266;cursor:pointer;font-size:13px}
.apd-btn:hover{border-color:#2196f3;color:#2196f3}
.apd-ok{background:#2196f3;border-color:#2196f3;color:#fff}
.apd-ok:hover{background:#1e88e5;color:#fff}
`;

// Splits a display version such as "v1.2.3" into its three numbers; the major
// falls back to the version, minor and patch to 0.
export function parseDisplayVersion(latestVersion, version) {
  const parts = String(latestVersion ?? '').replace(/^[vV]/, '').split('.');
  const num = (i, dflt) => {
    const n = Number.parseInt(parts[i] ?? '', 10);
    return Number.isNaN(n) ? dflt : n;
  };
  return [num(0, Number(version) || 0), num(1, 0), num(2, 0)];
}

// The version dialog shown before an application is published.
export class ApplicationListPublishDrawer {
  constructor(options = {}) {
    this.onPublish = options.onPublish;
    this._hint = new HintDialog();
  }

  showVersionDialog(application, node) {
    injectStyle('apd-styles', CSS);
    const doc = node?.ownerDocument || document;
    const [major, minor, patch] = parseDisplayVersion(application.latestVersion, application.version);
    const mask = doc.createElement('div');
    mask.className = 'apd-mask';
    mask.innerHTML = `
      <div class="apd-box" role="dialog">
        <div class="apd-head">版本设置</div>
        <div class="apd-body">
          <span class="apd-key">版本号</span><span class="apd-version"></span>
          <span class="apd-key">显示版本号</span>
          <span class="apd-ver">v.<input class="apd-major">.<input class="apd-minor">.<input class="apd-patch"></span>
        </div>
        <div class="apd-foot"><button type="button" class="apd-btn apd-cancel">取消</button><button type="button" class="apd-btn apd-ok">确定</button></div>
      </div>`;
    mask.querySelector('.apd-version').textContent = String(application.version ?? 0);
    mask.querySelector('.apd-major').value = String(major);
    mask.querySelector('.apd-minor').value = String(minor);
    mask.querySelector('.apd-patch').value = String(patch);
    mask.addEventListener('click', (e) => { if (e.target === mask) mask.remove(); });
    mask.querySelector('.apd-cancel').addEventListener('click', () => mask.remove());
    mask.querySelector('.apd-ok').addEventListener('click', () => {
      const values = ['.apd-major', '.apd-minor', '.apd-patch'].map((s) => mask.querySelector(s).value.trim());
      if (!values.every((v) => /^\d+$/.test(v))) {
        this._hint.show('显示版本号必须为非负整数');
        return;
      }
      mask.remove();
      const display = 'v' + values.map((v) => String(Number.parseInt(v, 10))).join('.');
      if (typeof this.onPublish === 'function') this.onPublish(application.id, application.version, display);
    });
    doc.body.appendChild(mask);
  }
}
