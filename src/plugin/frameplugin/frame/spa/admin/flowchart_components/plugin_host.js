// The flowchart editor's host of plug-in pages: a node's executor page in the
// side panel or a modal (its style sheet, its module's mount with the
// handler, the node and the host's services), the services a page may call
// (the data-contract field picker, the components' capabilities, the chart's
// condition IDs and the report that a page changed the chart), and the
// component pages opened from the component bar.
// Methods of the editor (see mixIn); `this` is the editor.
import { API_BASE, backendService, PLUGINS_BASE, staticComponentPage } from '../../ctrls/backend_service.js';
import { FieldPicker } from '../../common/fieldpicker.js';
import { el } from '../../common/html.js';

export class PluginHostPart {
  _linkPluginCss(name) {
    const id = 'plugin-css-' + name;
    if (document.getElementById(id)) return;
    const link = document.createElement('link');
    link.id = id;
    link.rel = 'stylesheet';
    link.href = `${PLUGINS_BASE}/${name}/style.css`;
    document.head.appendChild(link);
  }

  async _loadPluginSPA(container, name, nodeId) {
    const handlerId = this.handlerId;
    try {
      this._linkPluginCss(name);
      const mod = await import(new URL(`../../_plugins/${encodeURIComponent(name)}/app.js`, import.meta.url).href);
      if (typeof mod.mount !== 'function') return;
      if (handlerId !== this.handlerId) return;
      const res = mod.mount(container, {
        pluginName: name,
        apiBase: `${PLUGINS_BASE}/${name}/api`,
        handlerId,
        nodeId,
        readonly: this.readonly,
        host: this._buildHost(handlerId),
      });
      if (res && typeof res.unmount === 'function') this.sideUnmount = () => res.unmount();
      if (res && typeof res.refresh === 'function') this.sideRefresh = () => res.refresh();
    } catch (err) {
      const e = el('div', 'node-action-error', `插件加载失败: ${err.message}`);
      container.replaceChildren(e);
    }
  }

  _buildHost(handlerId) {
    const components = {};
    for (const comp of this.components) {
      const caps = comp.module?.capabilities;
      if (!caps || typeof caps !== 'object' || !Object.keys(caps).length) continue;
      const member = {};
      for (const key of Object.keys(caps)) {
        member[key] = (options, container) => this._hostComponentCapability(comp, options, container);
      }
      components[comp.pluginName] = member;
    }
    return {
      dc: {
        pickField: (options = {}) => new Promise((resolve) => {
          const picker = new FieldPicker({
            container: options.container,
            apiBase: API_BASE,
            handlerId,
            executorID: options.executorID,
            dcfieldholderKey: options.dcfieldholderKey,
            inputType: options.inputType,
            initialField: options.currentVal,
            allowFolder: options.allowFolder,
            lockPath: options.lockPath,
            pickMode: options.pickMode,
            addPathType: options.addPathType,
            folderType: options.folderType,
            addFieldType: options.addFieldType,
            fieldType: options.fieldType,
            fieldTypes: options.fieldTypes,
            disableCreate: options.disableCreate,
            allowArray: options.allowArray,
            onSelect: (result) => resolve(result),
            onCancel: () => resolve(null),
          });
          picker.open();
        }),
      },
      components,
      chart: {
        // The condition IDs that the chart holds for a node (the default
        // branch's empty ID left out), read afresh from the server.
        conditionIds: async (nodeId) => {
          const chart = await backendService.loadChartData(handlerId);
          const node = (Array.isArray(chart?.nodes) ? chart.nodes : []).find((n) => n?.id === nodeId);
          return (Array.isArray(node?.nextNodes) ? node.nextNodes : []).map((b) => String(b?.conditionId || '')).filter(Boolean);
        },
        // A page that changed the chart (a branch added or removed) reports
        // it here, and the editor shows the chart again.
        changed: () => {
          if (handlerId === this.handlerId) this._loadChart();
        },
      },
    };
  }

  _hostComponentCapability(comp, options = {}, container) {
    return new Promise((resolve, reject) => {
      if (!container) {
        reject(new Error('_hostComponentCapability: container 不能为空'));
        return;
      }
      if (!comp || !comp.module || typeof comp.module.mount !== 'function') {
        reject(new Error('_hostComponentCapability: comp 无效或缺少 mount 方法'));
        return;
      }
      if (this.busyContainers.has(container)) {
        reject(new Error('容器正忙，已有其他能力操作正在进行'));
        return;
      }
      this.busyContainers.add(container);
      const oldPosition = container.style.position;
      if (!oldPosition || oldPosition === 'static') container.style.position = 'relative';
      const overlay = document.createElement('div');
      overlay.style.cssText = 'position:absolute;inset:0;background:#fff;z-index:100;overflow:auto';
      container.appendChild(overlay);
      let done = false;
      let handle = null;
      const onComplete = (result) => {
        if (done) return;
        done = true;
        try {
          if (typeof handle === 'function') handle();
          else if (handle && typeof handle.unmount === 'function') handle.unmount();
        } finally {
          overlay.remove();
          container.style.position = oldPosition;
          this.busyContainers.delete(container);
          resolve(result);
        }
      };
      try {
        handle = comp.module.mount(overlay, {
          apiBase: `${PLUGINS_BASE}/${comp.pluginName}/api`,
          readonly: this.readonly,
          onComplete,
          ...options,
        });
      } catch (err) {
        overlay.remove();
        container.style.position = oldPosition;
        this.busyContainers.delete(container);
        reject(err);
      }
    });
  }

  _openComponent(comp) {
    const opts = {
      pluginName: comp.pluginName,
      apiBase: `${PLUGINS_BASE}/${comp.pluginName}/api`,
      readonly: this.readonly,
      host: { components: this._buildHost(this.handlerId).components },
    };
    const mountInto = (box, keep) => {
      const mod = comp.module;
      if (comp.hasModule === false) {
        box.appendChild(staticComponentPage(comp));
        return;
      }
      if (!mod || typeof mod.mount !== 'function') {
        box.appendChild(el('div', 'node-action-msg', `组件 ${comp.name} 未导出 mount 函数`));
        return;
      }
      try {
        const res = mod.mount(box, opts);
        if (typeof res === 'function') keep(res);
        else if (res && typeof res.unmount === 'function') keep(() => res.unmount());
      } catch (err) {
        console.log('[flowchart] component mount error:', err);
        box.replaceChildren(el('div', 'node-action-error', `组件挂载失败: ${err.message}`));
      }
    };
    if (comp.displayMode === 'modal') {
      this._closeModal();
      const box = el('div');
      box.style.height = '100%';
      this._openModal(comp.name, box);
      mountInto(box, (fn) => { this.modalUnmount = fn; });
      return;
    }
    this._unmountSidePage();
    const box = el('div');
    this.sidebar.open(box, comp.name);
    if (!comp.hasSpa) {
      const m = el('div', 'node-action-msg', '插件无需编辑');
      m.style.color = '#909399';
      box.appendChild(m);
      return;
    }
    mountInto(box, (fn) => { this.sideUnmount = fn; });
  }
}
