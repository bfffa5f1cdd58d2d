import { backendService, PLUGINS_BASE, staticComponentPage } from '../../ctrls/backend_service.js';
import { HintDialog } from '../../ctrls/hint_dialog.js';
import { Modal } from '../../ctrls/modal.js';
import { injectStyle } from '../../common/html.js';

const CSS = `
.adc-grid{display:flex;flex-wrap:wrap;gap:12px}
.adc-btn{display:flex;align-items:center;gap:10px;min-width:180px;padding:12px 16px;border:1px solid #e4e7ed;border-radius:8px;background:#fff;cursor:pointer;font-size:14px;color:#303133}
.adc-btn:hover{border-color:#2196f3;color:#2196f3;box-shadow:0 2px 10px rgba(33,150,243,.12)}
.adc-btn img{width:24px;height:24px}
.adc-item{display:flex;flex-direction:column;gap:4px}
.adc-label{padding:0 4px;font-size:12px;color:#909399}
.adc-error{color:#f56c6c;font-size:13px}
.adc-msg{color:#909399;font-size:13px;padding:12px}
`;

// The components panel: one button per component, named by its plug-in name
// and opening its page in a modal of that title; what a person reads for the
// component stands under its button.
export class ApplicationDetailComponents {
  constructor() {
    this.hint = new HintDialog();
    this.modal = null;
    this.unmountPage = null;
    this._alive = false;
  }

  async render(body, app, editable) {
    injectStyle('adc-styles', CSS);
    this._alive = true;
    const token = {};
    this._token = token;
    const panel = document.createElement('div');
    panel.className = 'svc-panel';
    panel.textContent = '加载中...';
    body.replaceChildren(panel);
    let comps;
    try {
      comps = await backendService.loadComponents((app.components || []).map((c) => c.id));
    } catch (err) {
      if (this._token !== token) return;
      const e = document.createElement('div');
      e.className = 'adc-error';
      e.textContent = `组件加载失败: ${err.message}`;
      panel.replaceChildren(e);
      return;
    }
    if (this._token !== token) return;
    const grid = document.createElement('div');
    grid.className = 'adc-grid';
    for (const comp of comps) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'adc-btn';
      if (comp.iconUrl) {
        const img = document.createElement('img');
        img.src = comp.iconUrl;
        img.alt = '';
        b.appendChild(img);
      }
      const name = document.createElement('span');
      name.className = 'adc-name';
      name.textContent = comp.name;
      b.appendChild(name);
      b.addEventListener('click', () => {
        if (!editable) {
          this.hint.show('查看模式下不能编辑组件');
          return;
        }
        this._open(comp);
      });
      const item = document.createElement('div');
      item.className = 'adc-item';
      item.appendChild(b);
      if (comp.label && comp.label !== comp.name) {
        const label = document.createElement('div');
        label.className = 'adc-label';
        label.textContent = comp.label;
        item.appendChild(label);
      }
      grid.appendChild(item);
    }
    if (!comps.length) grid.appendChild(this._msgEl('暂无组件'));
    panel.replaceChildren(grid);
  }

  _msgEl(text) {
    const m = document.createElement('div');
    m.className = 'adc-msg';
    m.textContent = text;
    return m;
  }

  _closeModal() {
    if (this.unmountPage) {
      try {
        this.unmountPage();
      } catch (err) {
        console.log('[components] unmount error:', err);
      }
    }
    this.unmountPage = null;
    if (this.modal) this.modal.close();
    this.modal = null;
  }

  _open(comp) {
    this._closeModal();
    const modal = new Modal({ title: comp.name });
    const host = document.createElement('div');
    host.style.height = '100%';
    modal.open(host);
    this.modal = modal;
    const mod = comp.module;
    if (comp.hasSpa && comp.hasModule === false) {
      host.appendChild(staticComponentPage(comp));
      return;
    }
    if (!mod || typeof mod.mount !== 'function') {
      const m = document.createElement('div');
      m.className = 'adc-msg';
      m.textContent = `组件 ${comp.name} 未导出 mount 函数`;
      host.appendChild(m);
      return;
    }
    try {
      const res = mod.mount(host, { pluginName: comp.pluginName, apiBase: `${PLUGINS_BASE}/${comp.pluginName}/api`, readonly: false });
      if (typeof res === 'function') this.unmountPage = res;
      else if (res && typeof res.unmount === 'function') this.unmountPage = () => res.unmount();
    } catch (err) {
      console.log('[components] mount error:', err);
      const m = document.createElement('div');
      m.className = 'adc-error';
      m.textContent = `组件挂载失败: ${err.message}`;
      host.replaceChildren(m);
    }
  }

  unmount() {
    this._token = null;
    this._closeModal();
  }
}
