import { backendService } from '../../ctrls/backend_service.js';
import { escapeHtml, injectStyle } from '../../common/html.js';

// The one list of application records shared by the list, detail and run
// management pages; refilled in place once a load has come, so that a page
// drawn meanwhile still finds the records it had.
export const applications = [];
export let applicationsLoadError = null;

export function toRecord(item) {
  return {
    id: item.id,
    name: item.name ?? '',
    nameEN: item.nameEN ?? '',
    desc: item.desc ?? '',
    kind: item.kind || 'api',
    published: !!item.published,
    isRunning: !!item.isRunning,
    createdAt: item.createdAt ?? '',
    updatedAt: item.updatedAt ?? '',
    version: Number(item.version) || 0,
    latestVersion: item.latestVersion ?? '',
    components: Array.isArray(item.components) ? item.components : [],
    handlerCount: Number(item.handlerCount) || 0,
    installCount: Number(item.installCount) || 0,
    handlers: [],
    versions: [],
  };
}

export function statusText(app) {
  if (!app.published) return '设计中';
  return app.isRunning ? '运行中' : '已发布';
}

export function findApplication(id) {
  return applications.find((a) => String(a.id) === String(id)) || null;
}

let loading = null;  // the load under way
let next = null;  // the one that follows it, shared by whoever asked meanwhile

// Loads the list. A caller that comes while a load is under way may have
// changed something that load has already read: it gets the next load,
// which all such callers share.
export function loadApplicationsFromBackend() {
  if (loading) {
    next ??= loading.then(() => {
      next = null;
      return loadApplicationsFromBackend();
    });
    return next;
  }
  loading = (async () => {
    try {
      const reply = await backendService.loadApplications();
      const records = Array.isArray(reply) ? reply.filter(Boolean).map(toRecord) : [];
      applications.splice(0, applications.length, ...records);
      applicationsLoadError = null;
    } catch (err) {
      applications.length = 0;
      applicationsLoadError = err;
      console.log('[application_store] 后端加载失败，applications 已置空:', err.message);
    } finally {
      loading = null;
    }
  })();
  return loading;
}

const SHARED_CSS = `
.hdlr-edit-grid{display:grid;grid-template-columns:max-content 1fr max-content 1fr;gap:12px 16px;align-items:center;font-size:13px}
.hdlr-edit-key{color:#909399;white-space:nowrap}
.hdlr-edit-val{color:#303133;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.hdlr-edit-form{display:grid;grid-template-columns:max-content 1fr;gap:10px 14px;align-items:center;font-size:13px;max-width:560px}
.hdlr-edit-form input{height:30px;padding:0 10px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;outline:none}
.hdlr-edit-form input:focus{border-color:#2196f3}
.hdlr-edit-actions{grid-column:1/-1;display:flex;gap:8px;justify-content:flex-end}
.hdlr-edit-row{grid-column:1/-1;display:flex;align-items:center;gap:10px;flex-wrap:wrap;padding-top:6px;border-top:1px solid #ebeef5}
.hdlr-edit-status{font-weight:600}
.hdlr-edit-status.st-run{color:#67c23a}.hdlr-edit-status.st-pub{color:#2196f3}.hdlr-edit-status.st-design{color:#e6a23c}
.hdlr-edit-icons{display:flex;gap:6px;align-items:center}
.hdlr-edit-icons img{width:20px;height:20px}
.svc-btn{height:30px;padding:0 14px;border-radius:4px;border:1px solid #dcdfe6;background:#fff;color:#606266;cursor:pointer;font-size:13px;white-space:nowrap}
.svc-btn:hover{border-color:#2196f3;color:#2196f3}
.svc-btn-primary{background:#2196f3;border-color:#2196f3;color:#fff}
.svc-btn-primary:hover{background:#1e88e5;color:#fff}
.svc-btn-danger{background:#f56c6c;border-color:#f56c6c;color:#fff}
.svc-btn-danger:hover{background:#f78989;color:#fff}
.fep-confirm{display:flex;align-items:center;gap:12px;flex-wrap:wrap;font-size:14px;color:#303133}
.fep-confirm-text{flex:1;min-width:200px;word-break:break-all}
.svc-modal-mask{position:fixed;inset:0;background:rgba(0,0,0,.4);z-index:9000;display:flex;align-items:center;justify-content:center}
.svc-modal{width:420px;max-width:90vw;background:#fff;border-radius:8px;box-shadow:0 12px 36px rgba(0,0,0,.25);overflow:hidden}
.svc-modal-head{padding:14px 20px;font-size:15px;font-weight:600;border-bottom:1px solid #ebeef5}
.svc-modal-body{padding:18px 20px}
.svc-modal-foot{display:flex;justify-content:flex-end;gap:8px;padding:12px 20px;border-top:1px solid #ebeef5}
.svc-form-row{display:flex;flex-direction:column;gap:6px;margin-bottom:14px}
.svc-form-row:last-child{margin-bottom:0}
.svc-form-row label{font-size:13px;color:#606266}
.svc-form-row input,.svc-form-row textarea{height:32px;padding:0 10px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;outline:none;font-family:inherit}
.svc-form-row input:focus{border-color:#2196f3}
.svc-panel{background:#fff;border-radius:8px;padding:16px;box-shadow:0 1px 4px rgba(0,0,0,.04)}
.svc-gear{width:18px;height:18px;color:#2196f3}
.svc-load-error{padding:24px 16px;color:#f56c6c;font-size:14px;line-height:1.7;white-space:pre-wrap;word-break:break-all}
`;

// What a page shows where its data would be when loading it failed: the
// server's message, as text.
export function loadErrorBox(what, err) {
  const box = document.createElement('div');
  box.className = 'svc-load-error';
  box.textContent = `${what}失败：${err?.message || err || '未知错误'}`;
  return box;
}

export function injectSharedStyles(node) {
  injectStyle('service-shared-styles', SHARED_CSS, node?.ownerDocument || document);
}

export const GEAR_ICON = '<svg class="svc-gear" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"><circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/></svg>';

// A small form dialog. `bodyHtml` is the console's own markup; "确定" calls
// onSubmit(dialog) and removes the dialog without waiting.
export function showDialog(title, bodyHtml, onSubmit, node) {
  injectSharedStyles(node);
  const doc = node?.ownerDocument || document;
  const mask = doc.createElement('div');
  mask.className = 'svc-modal-mask';
  mask.innerHTML = '<div class="svc-modal" role="dialog"><div class="svc-modal-head"></div>'
    + `<div class="svc-modal-body">${bodyHtml}</div>`
    + '<div class="svc-modal-foot"><button type="button" class="svc-btn svc-cancel">取消</button>'
    + '<button type="button" class="svc-btn svc-btn-primary svc-ok">确定</button></div></div>';
  mask.querySelector('.svc-modal-head').textContent = title;
  const dialog = mask.querySelector('.svc-modal');
  mask.addEventListener('click', (e) => { if (e.target === mask) mask.remove(); });
  mask.querySelector('.svc-cancel').addEventListener('click', () => mask.remove());
  mask.querySelector('.svc-ok').addEventListener('click', () => {
    try {
      onSubmit(dialog);
    } finally {
      mask.remove();
    }
  });
  doc.body.appendChild(mask);
  dialog.querySelector('input')?.focus();
  return dialog;
}

export { escapeHtml };
