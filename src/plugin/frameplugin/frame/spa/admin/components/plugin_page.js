import { PLUGINS_BASE } from '../../ctrls/backend_service.js';

// A component's own page, shown for a plug-in item of the navigation.
export class PluginPage {
  constructor(options = {}) {
    this.pluginName = options.pluginName;
    this.label = options.label || options.pluginName;
    this.container = null;
    this.content = null;
    this._unmountPage = null;
    // Counts mount attempts: only the latest one may mount the page.
    this._attempt = 0;
  }

  getTitle() { return this.label; }
  getBreadcrumb() {
    const span = document.createElement('span');
    span.textContent = this.label;
    return span.innerHTML;
  }
  showBack() { return false; }
  showAdd() { return false; }
  onRoute() {}
  onAdd() {}

  mount(container) {
    this.container = container;
    this.content = document.createElement('div');
    this.content.style.height = '100%';
    container.replaceChildren(this.content);
    this._mountPlugin();
  }

  // Loads the module and mounts it into the current content element. A page
  // left and shown again while its module loads mounts once it has loaded.
  async _mountPlugin() {
    if (this._unmountPage) return;
    const content = this.content;
    const attempt = ++this._attempt;
    try {
      const mod = await import(`${PLUGINS_BASE}/${encodeURIComponent(this.pluginName)}/app.js`);
      if (typeof mod.mount !== 'function') throw new Error(`${this.pluginName} 组件未导出 mount 函数`);
      if (attempt !== this._attempt || this.content !== content || !content.isConnected) return;
      const res = mod.mount(content, { pluginName: this.pluginName, apiBase: `${PLUGINS_BASE}/${this.pluginName}/api`, readonly: false });
      if (typeof res === 'function') this._unmountPage = res;
      else if (res && typeof res.unmount === 'function') this._unmountPage = () => res.unmount();
      else this._unmountPage = () => {};
    } catch (err) {
      if (attempt === this._attempt && this.content === content) {
        const e = document.createElement('div');
        e.style.cssText = 'color:#f56c6c;padding:16px;font-size:13px';
        e.textContent = `${this.label}组件加载失败: ${err.message}`;
        content.replaceChildren(e);
      }
    }
  }

  onRefresh() {
    if (this._unmountPage) this._unmountPage();
    this._unmountPage = null;
    if (this.content) {
      this.content.replaceChildren();
      this._mountPlugin();
    }
  }

  unmount() {
    if (this._unmountPage) this._unmountPage();
    this._unmountPage = null;
    if (this.container) this.container.replaceChildren();
    this.content = null;
    this.container = null;
  }
}
