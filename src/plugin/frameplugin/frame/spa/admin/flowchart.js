import { backendService } from '../ctrls/backend_service.js';
import { HintDialog } from '../ctrls/hint_dialog.js';
import { ConfirmDialog } from '../ctrls/confirm_dialog.js';
import { Modal } from '../ctrls/modal.js';
import { Sidebar } from '../ctrls/sidebar.js';
import { SegmentedControl } from '../ctrls/segmentedctrl.js';
import { CardListCtrl } from '../ctrls/cardlistctrl.js';
import { el, escapeHtml, injectStyle } from '../common/html.js';
import { mixIn } from '../common/mixin.js';
import { chartToGraphData } from '../lf-adapter.js';
import { branchName, placeLabels, registerCustomNodes } from '../lf-nodes.js';
import { StepExecution } from './flowchart_components/step_execution.js';
import { ViewFlowchartJson } from './flowchart_components/view_flowchart_json.js';
import { PluginHostPart } from './flowchart_components/plugin_host.js';

// A branch card's key: the condition ID, "__default__" for the default
// branch. A condition ID that begins with "__default__" has it put before it
// again, so that a condition named so takes no other branch's key (the list
// refuses repeated keys and would show no branch at all).
function branchKey(conditionId) {
  if (!conditionId) return '__default__';
  return conditionId.startsWith('__default__') ? '__default__' + conditionId : conditionId;
}

const CSS = `
.flowchart-root{display:flex;flex-direction:column;height:100%;font-family:-apple-system,"Segoe UI","Noto Sans CJK SC","PingFang SC","Microsoft YaHei",sans-serif;color:#303133;background:#fff}
.flowchart-header{height:56px;flex:none;display:flex;align-items:center;gap:12px;padding:0 16px 0 20px;border-bottom:1px solid #e4e7ed;background:#fff}
.flowchart-title{font-size:15px;font-weight:600;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;min-width:0}
.flowchart-tools{margin-left:auto;display:flex;align-items:center;gap:8px;flex:none}
.flowchart-comps{display:flex;gap:6px;align-items:center}
.flowchart-comp{width:32px;height:32px;border:1px solid #e4e7ed;border-radius:6px;background:#fff;cursor:pointer;display:flex;align-items:center;justify-content:center;padding:0}
.flowchart-comp img{width:20px;height:20px}
.flowchart-comp:hover{border-color:#2196f3}
.flowchart-divider{width:1px;height:22px;background:#dcdfe6;margin:0 4px}
.flowchart-btn{width:32px;height:32px;border:1px solid #dcdfe6;border-radius:6px;background:#fff;color:#606266;cursor:pointer;font-size:15px;display:flex;align-items:center;justify-content:center;padding:0}
.flowchart-btn:hover{border-color:#2196f3;color:#2196f3;background:#f5faff}
.flowchart-canvas{flex:1;position:relative;min-height:0;background:#fafbfc}
.flowchart-error{position:absolute;inset:0;display:flex;align-items:center;justify-content:center;color:#f56c6c;font-size:14px;pointer-events:none}
.fc-hover-group .fc-btn-col{opacity:0;transition:opacity .12s}
.fc-hover-group:hover .fc-btn-col,.fc-hover-group.fc-hover-on .fc-btn-col,.lf-node:has(.lf-anchor:hover) .fc-btn-col{opacity:1}
.fc-btn,.fc-menu-item{cursor:pointer}
.fc-btn:hover rect,.fc-menu-item:hover rect{fill:#e3f2fd}
.node-action-section{margin-bottom:18px}
.node-action-subtitle{font-size:13px;font-weight:600;color:#303133;margin:0 0 10px;display:flex;align-items:center;gap:8px}
.node-action-row{display:flex;align-items:center;gap:8px;margin-bottom:10px;font-size:13px}
.node-action-label{color:#606266;flex:none;width:64px}
.node-action-input{flex:1;min-width:0;height:30px;padding:0 10px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px;outline:none}
.node-action-input:focus{border-color:#2196f3}
.node-action-text{flex:1;min-width:0;color:#303133;word-break:break-all}
.node-action-btn{height:30px;padding:0 12px;border-radius:4px;border:1px solid #dcdfe6;background:#fff;color:#606266;cursor:pointer;font-size:12px;white-space:nowrap}
.node-action-btn:hover{border-color:#2196f3;color:#2196f3}
.node-action-branch{display:flex;justify-content:space-between;padding:6px 10px;border:1px solid #ebeef5;border-radius:6px;margin-bottom:6px;font-size:13px}
.node-action-ok{color:#67c23a}
.node-action-none{color:#909399}
.node-action-placeholder{border:1px dashed #dcdfe6;border-radius:6px;color:#909399;text-align:center;padding:18px;font-size:13px}
.node-action-msg{color:#909399;font-size:13px}
.node-action-error{color:#f56c6c;font-size:13px}
.fc-exec-part{min-height:100px;position:relative}
.ccl-badge.node-action-linked{background:#f0f9eb;color:#67c23a}
.ccl-badge.node-action-unlinked{background:#f4f4f5;color:#909399}
`;

const nowMs = () => Date.now();

// The flowchart editor: the server's chart is the only truth; every change is
// one call followed by a full reload and re-render.
export class Flowchart {
  constructor() {
    this.container = null;
    this.handlerId = null;
    this.service = null;
    this.readonly = false;
    this.onBack = null;
    this.lf = null;
    this.rendering = false;
    this.renderTime = 0;
    this.chartLoads = 0;
    this.chartLoading = null;
    this.connect = null;
    this.components = [];
    this.modal = null;
    this.modalUnmount = null;
    this.stepDialog = null;
    // A page in a panel may have changed the chart: closing the panel shows
    // the chart as the server now holds it.
    this.sidebar = new Sidebar({ onUserClose: () => this._loadChart() });
    this.sideUnmount = null;
    this.sideRefresh = null;
    this.cardLists = [];
    this.busyContainers = new Set();
    this.hint = new HintDialog();
    this.els = null;
  }

  mount(container, params = {}) {
    injectStyle('flowchart-styles', CSS);
    this.container = container;
    this.handlerId = params.handlerId;
    this.service = params.service || {};
    this.readonly = params.readonly === true;
    this.onBack = params.onBack;
    this._renderFrame();
    this._loadChart();
    if (!this.readonly) this._loadManifest();
    backendService.loadComponents().then((comps) => {
      if (!this.els) return;
      this.components = comps;
      this._renderToolbar();
    }).catch((err) => console.log('[flowchart] load components failed:', err));
  }

  unmount() {
    this._cancelConnect();
    this._closeModal();
    if (this.stepDialog) this.stepDialog.close();
    this.stepDialog = null;
    this._unmountSidePage();
    this.sidebar.close();
    if (this.lf) {
      try {
        this.lf.destroy();
      } catch (err) {
        console.log('[flowchart] destroy:', err);
      }
    }
    this.lf = null;
    if (this.container) this.container.replaceChildren();
    this.container = null;
    this.els = null;
    this.handlerId = null;
    this.service = null;
    this.readonly = false;
    this.onBack = null;
  }

  _hint(html) {
    this.hint.show(html);
  }

  _renderFrame() {
    const handler = (this.service.handlers || []).find((h) => String(h.id) === String(this.handlerId));
    const root = document.createElement('div');
    root.className = 'flowchart-root';
    root.innerHTML = `
      <div class="flowchart-header">
        <div class="flowchart-title"></div>
        <div class="flowchart-tools">
          <div class="flowchart-comps"></div>
          <div class="flowchart-divider"></div>
          <button type="button" class="flowchart-btn" data-btn="refresh" title="刷新">⟳</button>
          <button type="button" class="flowchart-btn" data-btn="save" title="保存">💾</button>
          <button type="button" class="flowchart-btn" data-btn="view" title="查看">{ }</button>
          <button type="button" class="flowchart-btn" data-btn="check" title="检查流程图">✓</button>
          <button type="button" class="flowchart-btn" data-btn="step" title="分步执行" style="display:none">▶</button>
          <button type="button" class="flowchart-btn" data-btn="close" title="关闭">✕</button>
        </div>
      </div>
      <div class="flowchart-canvas"><div class="flowchart-lf" style="position:absolute;inset:0"></div></div>`;
    root.querySelector('.flowchart-title').textContent =
      `${this.readonly ? '流程图查看' : '流程图编辑'} - ${this.service.nameEN ?? ''} / ${handler ? handler.path : this.handlerId}`;
    const btn = (name) => root.querySelector(`[data-btn="${name}"]`);
    if (this.readonly) {
      btn('save').style.display = 'none';
      btn('check').style.display = 'none';
    }
    btn('refresh').addEventListener('click', () => this._loadChart());
    btn('save').addEventListener('click', async () => {
      try {
        await backendService.saveHandlerFlowchart(this.handlerId);
        this._hint('流程图已保存');
      } catch (err) {
        this._hint(`保存失败: ${escapeHtml(err.message)}`);
      }
    });
    btn('view').addEventListener('click', () => new ViewFlowchartJson(this.handlerId).show());
    btn('check').addEventListener('click', async () => {
      try {
        await backendService.validateFlow(this.handlerId);
        this._hint('流程图连通性检查通过');
      } catch (err) {
        this._hint(`检查发现: ${escapeHtml(err.message)}`);
      }
    });
    btn('step').addEventListener('click', () => {
      this._closeModal();
      this.stepDialog = new StepExecution(this.handlerId);
      this.stepDialog.show();
    });
    btn('close').addEventListener('click', () => this.onBack?.());
    this.container.replaceChildren(root);
    this.els = {
      root,
      comps: root.querySelector('.flowchart-comps'),
      step: btn('step'),
      canvas: root.querySelector('.flowchart-canvas'),
      lfEl: root.querySelector('.flowchart-lf'),
    };
  }

  async _loadManifest() {
    try {
      const m = await backendService.getRuntimeManifest(this.handlerId);
      if (m && m.available === true && Array.isArray(m.buttons) && m.buttons.some((b) => b && b.key === 'stepRun')) {
        if (this.els) this.els.step.style.display = '';
      }
    } catch {
      // The step-run button stays hidden.
    }
  }

  // Loads the chart and shows it. Of overlapping loads only the latest is
  // shown, and an earlier one resolves when that one is done, so that a
  // caller always reads the graph of a load it started or a later one.
  _loadChart() {
    this.chartLoading = this._loadChartOnce(++this.chartLoads);
    return this.chartLoading;
  }

  async _loadChartOnce(load) {
    const handlerId = this.handlerId;
    let chart;
    let failure = null;
    try {
      chart = await backendService.loadChartData(handlerId);
    } catch (err) {
      failure = err;
    }
    if (!this.els || handlerId !== this.handlerId) return;
    if (load !== this.chartLoads) {
      await this.chartLoading;
      return;
    }
    this.els.canvas.querySelector('.flowchart-error')?.remove();
    if (!failure) {
      this._render(chart);
      return;
    }
    const e = document.createElement('div');
    e.className = 'flowchart-error';
    e.textContent = `加载流程图失败：${failure.message}`;
    this.els.canvas.appendChild(e);
  }

  _render(chart) {
    if (!chart || !Array.isArray(chart.nodes) || !chart.nodes.length) return;
    const data = chartToGraphData(chart);
    if (!this.lf) {
      this.lf = new window.Core.LogicFlow({
        container: this.els.lfEl,
        grid: { size: 20, visible: true, type: 'dot', config: { color: '#c6cdd8', thickness: 1.5 } },
        isSilentMode: this.readonly,
        nodeTextEdit: false,
        edgeTextEdit: false,
        textEdit: false,
        adjustEdge: false,
        adjustNodePosition: !this.readonly,
        hideAnchors: this.readonly,
        keyboard: { enabled: false },
      });
      registerCustomNodes(this.lf);
      this._bindCanvas();
    }
    // The view (zoom and position) survives a render; the selected nodes that
    // are still there are selected again.
    const selected = this.lf.getSelectElements().nodes.map((n) => n.id);
    this.rendering = true;
    this.renderTime = nowMs();
    this.lf.clearData();
    this.lf.render(data);
    placeLabels(this.lf);
    selected.filter((id) => this.lf.getNodeModelById(id)).forEach((id, i) => this.lf.selectElementById(id, i > 0, false));
    requestAnimationFrame(() => { this.rendering = false; });
  }

  _bindCanvas() {
    const lf = this.lf;
    if (this.readonly) {
      lf.on('node:click', ({ data }) => this._openNodePanel(data.id));
      return;
    }
    lf.on('edge:add', ({ data }) => {
      if (this.rendering || nowMs() - this.renderTime < 2000) return;
      lf.deleteEdge(data.id);
    });
    lf.on('node:click', ({ data, e }) => {
      const el = e?.target?.closest?.('[data-action]');
      if (el) {
        this._runAction(el, data);
        return;
      }
      this._hideMenus();
      lf.clearSelectElements();
      if (this.connect && data.id !== this.connect.source) this._completeConnect(data.id);
    });
    lf.on('blank:click', () => {
      if (this.connect) {
        this._cancelConnect();
        this._hint('已取消连线');
      }
    });
    lf.on('node:drop', ({ data }) => {
      if (this.rendering || nowMs() - this.renderTime < 500) return;
      // A refused move (a published application's chart, say) is not kept
      // on the canvas: the node goes back to where the server has it.
      backendService.updateNodeMeta(this.handlerId, data.id, { x: data.x, y: data.y })
        .catch((err) => {
          console.warn('[flowchart] 保存节点位置失败:', err);
          if (this.lf === lf) this._loadChart();
        });
    });
  }

  _nodeModel(id) {
    return this.lf ? this.lf.getNodeModelById(id) : null;
  }

  _label(id) {
    const m = this._nodeModel(id);
    return (m && (m.properties?.label ?? m.text?.value)) || id;
  }

  _branches(id) {
    const m = this._nodeModel(id);
    return Array.isArray(m?.properties?.branches) ? m.properties.branches : [];
  }

  _isCondition(data) {
    return data?.properties?.nodeKind === 'Condition' || data?.type === 'condition-node';
  }

  // A button's action is done: its node is no longer selected, so its
  // buttons hide as soon as the pointer leaves it (a selected node keeps
  // them shown, and the new drawing would select it again).
  _doneWithNode() {
    this._hideMenus();
    this.lf?.clearSelectElements();
  }

  _hideMenus() {
    if (!this.els) return;
    for (const m of this.els.canvas.querySelectorAll('.fc-menu')) m.style.display = 'none';
  }

  _toggleMenu(button, cls) {
    const all = this.els.canvas;
    if (!cls.includes('type-menu') || cls === 'fc-top-type-menu') {
      for (const other of ['fc-top-type-menu', 'fc-branch-menu', 'fc-connect-menu', 'fc-disconnect-menu']) {
        if (other === cls) continue;
        for (const m of all.querySelectorAll('.' + other)) m.style.display = 'none';
      }
    }
    let target = null;
    for (let s = button.nextElementSibling; s; s = s.nextElementSibling) {
      if (s.classList.contains(cls)) {
        target = s;
        break;
      }
    }
    if (!target) return;
    for (const m of all.querySelectorAll('.' + cls)) if (m !== target) m.style.display = 'none';
    target.style.display = target.style.display === 'none' ? '' : 'none';
  }

  async _runAction(el, data) {
    const action = el.getAttribute('data-action');
    const conditionId = el.getAttribute('data-condition-id') || '';
    const id = data.id;
    if (action.startsWith('add-node-')) {
      const kind = action.slice('add-node-'.length);
      try {
        await backendService.addNode(this.handlerId, id, kind, conditionId);
        this._doneWithNode();
        await this._loadChart();
        this._hint('节点已添加');
      } catch (err) {
        this._hint(`添加节点失败: ${escapeHtml(err.message)}`);
      }
      return;
    }
    switch (action) {
      case 'connect-branch':
        this._hideMenus();
        this._startConnect(id, conditionId);
        return;
      case 'disconnect-branch':
        await this._disconnect(id, conditionId);
        return;
      case 'no-available-branch':
      case 'no-disconnect-branch':
        return;
      case 'edit':
        this._hideMenus();
        this._openNodePanel(id);
        return;
      case 'delete':
        this._hideMenus();
        try {
          await backendService.deleteNode(this.handlerId, id);
          this._doneWithNode();
          await this._loadChart();
          this._hint('节点已删除');
        } catch (err) {
          this._hint(`删除节点失败: ${escapeHtml(err.message)}`);
        }
        return;
      case 'add':
        this._toggleMenu(el, this._isCondition(data) ? 'fc-branch-menu' : 'fc-top-type-menu');
        return;
      case 'select-branch':
        this._toggleMenu(el, 'fc-branch-type-menu');
        return;
      case 'connect':
        if (this._isCondition(data)) this._toggleMenu(el, 'fc-connect-menu');
        else this._startConnect(id, '');
        return;
      case 'disconnect':
        if (this._isCondition(data)) this._toggleMenu(el, 'fc-disconnect-menu');
        else await this._disconnect(id, '');
        return;
      default:
    }
  }

  async _disconnect(id, conditionId) {
    try {
      await backendService.disconnectNode(this.handlerId, id, conditionId);
      this._doneWithNode();
      await this._loadChart();
      this._hint('连线已断开');
    } catch (err) {
      this._hint(`断开连线失败: ${escapeHtml(err.message)}`);
    }
  }

  // Connect mode: a dashed line follows the mouse until a target node is clicked.
  _startConnect(source, conditionId) {
    this._cancelConnect();
    const model = this._nodeModel(source);
    if (!model) return;
    const anchors = model.anchors || [];
    const anchor = anchors.find((a) => a.name === 'right' || String(a.id).endsWith('_right')) || anchors[0] || { x: model.x, y: model.y };
    const drawing = this.els.lfEl.querySelector('svg.lf-canvas-overlay > g') || this.els.lfEl.querySelector('svg g');
    const line = document.createElementNS('http://www.w3.org/2000/svg', 'line');
    line.setAttribute('x1', anchor.x);
    line.setAttribute('y1', anchor.y);
    line.setAttribute('x2', anchor.x);
    line.setAttribute('y2', anchor.y);
    line.setAttribute('stroke', '#2196f3');
    line.setAttribute('stroke-width', '2');
    line.setAttribute('stroke-dasharray', '6 4');
    line.setAttribute('class', 'fc-connect-line');
    line.style.pointerEvents = 'none';
    drawing?.appendChild(line);
    const onMove = (e) => {
      const p = this.lf?.getPointByClient(e.clientX, e.clientY)?.canvasOverlayPosition;
      if (!p) return;
      line.setAttribute('x2', p.x);
      line.setAttribute('y2', p.y);
    };
    const onKey = (e) => {
      if (e.key === 'Escape') {
        this._cancelConnect();
        this._hint('已取消连线');
      }
    };
    document.addEventListener('mousemove', onMove);
    document.addEventListener('keydown', onKey);
    this.connect = { source, conditionId, line, onMove, onKey };
  }

  _cancelConnect() {
    const c = this.connect;
    if (!c) return;
    c.line.remove();
    document.removeEventListener('mousemove', c.onMove);
    document.removeEventListener('keydown', c.onKey);
    this.connect = null;
  }

  async _completeConnect(target) {
    const { source, conditionId } = this.connect;
    this._cancelConnect();
    try {
      await backendService.connectNodes(this.handlerId, source, target, conditionId);
      this._doneWithNode();
      await this._loadChart();
      this._hint('连线成功');
    } catch (err) {
      this._hint(`连线失败: ${escapeHtml(err.message)}`);
    }
  }

  // ---- panels ------------------------------------------------------------

  _unmountSidePage() {
    for (const l of this.cardLists) l.unmount();
    this.cardLists = [];
    if (this.sideUnmount) {
      try {
        this.sideUnmount();
      } catch (err) {
        console.log('[flowchart] component unmount error:', err);
      }
    }
    this.sideUnmount = null;
    this.sideRefresh = null;
  }

  // A modal that reloads the chart when its own close button closes it.
  _openModal(title, content) {
    const modal = new Modal({ title, onClose: () => { if (this.modal === modal) this._loadChart(); } });
    this.modal = modal;
    modal.open(content);
  }

  _closeModal() {
    if (this.modal) {
      const modal = this.modal;
      this.modal = null;
      this._unmountSidePage();
      if (this.modalUnmount) {
        try {
          this.modalUnmount();
        } catch (err) {
          console.log('[flowchart] component unmount error:', err);
        }
      }
      this.modalUnmount = null;
      modal.close();
    }
    if (this.stepDialog) {
      this.stepDialog.close();
      this.stepDialog = null;
    }
  }

  async _openNodePanel(nodeId) {
    let info;
    try {
      info = await backendService.getNodeInfo(this.handlerId, nodeId);
    } catch (err) {
      // Refused: the panel opens with the reason where the node's settings
      // would be, so that the click is not lost without a word.
      console.log('[flowchart] 查询节点信息失败:', err);
      this._unmountSidePage();
      this.sidebar.open(el('div', 'node-action-error', `查询节点信息失败：${err.message}`), '节点信息');
      return;
    }
    const branches = this._branches(nodeId);
    if (info?.hasExecutor) {
      this._openConfigPanel(nodeId, info.pluginName, info.displayMode, info.hasSpa !== false, branches);
    } else {
      this._openExecutorSelector(nodeId, info?.nodeKind, branches);
    }
  }

  _btn(text, onClick) {
    const b = el('button', 'node-action-btn', text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  // The node's name and, when set, its executor with "校验" and "清除".
  _nodeArea(nodeId, pluginName) {
    const sec = el('div', 'node-action-section');
    const row = el('div', 'node-action-row');
    row.appendChild(el('span', 'node-action-label', '节点名称'));
    if (this.readonly) {
      row.appendChild(el('span', 'node-action-text', this._label(nodeId)));
    } else {
      const input = el('input', 'node-action-input');
      input.value = this._label(nodeId);
      row.append(input, this._btn('更改', () => {
        const label = input.value.trim();
        if (!label) return;
        this._nodeAction(() => backendService.updateNodeLabel(this.handlerId, nodeId, label), '节点名称已更新', '更新失败');
      }));
    }
    sec.appendChild(row);
    if (pluginName) {
      const er = el('div', 'node-action-row');
      er.append(el('span', 'node-action-label', '执行器'), el('span', 'node-action-text', pluginName));
      if (!this.readonly) {
        er.append(this._btn('校验', () => this._validateExecutor(nodeId)), this._btn('清除', () => {
          this._nodeAction(() => backendService.clearExecutor(this.handlerId, nodeId), '执行器已清除', '清除失败');
        }));
      }
      sec.appendChild(er);
    }
    return sec;
  }

  async _validateExecutor(nodeId) {
    try {
      await backendService.validateExecutor(this.handlerId, nodeId);
      this._hint('校验通过');
    } catch (err) {
      let msg = err.message;
      try {
        const parsed = JSON.parse(msg);
        if (parsed && typeof parsed.error === 'string') msg = parsed.error;
      } catch {
        // Plain text.
      }
      const lines = String(msg).split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
      this._hint(lines.length ? '校验未通过<br>' + lines.map((l) => '• ' + escapeHtml(l)).join('<br>') : '校验未通过');
    }
  }

  async _nodeAction(call, okText, failText) {
    try {
      await call();
    } catch (err) {
      this._closeModal();
      this._unmountSidePage();
      this.sidebar.close();
      this._hint(`${failText}: ${escapeHtml(err.message)}`);
      return;
    }
    await this._loadChart();
    this._closeModal();
    this._unmountSidePage();
    this.sidebar.close();
    this._hint(escapeHtml(okText));
  }

  // The branches of a condition node: read-only rows or an editable card list.
  _branchSection(nodeId, branches) {
    const sec = el('div', 'node-action-section');
    if (this.readonly) {
      sec.appendChild(el('div', 'node-action-subtitle', '分支连线'));
      for (const b of branches) {
        const row = el('div', 'node-action-branch');
        row.appendChild(el('span', '', branchName(b.conditionId)));
        row.appendChild(b.hasNode ? el('span', 'node-action-ok', this._label(b.targetNodeId)) : el('span', 'node-action-none', '未连接'));
        sec.appendChild(row);
      }
      return sec;
    }
    const head = el('div', 'node-action-subtitle', '分支连线');
    const listHost = el('div');
    head.appendChild(this._btn('+ 添加条件', async () => {
      const name = window.prompt('请输入条件名称:');
      if (!name || !name.trim()) return;
      const id = name.trim();
      try {
        await backendService.testAddCondition(this.handlerId, nodeId, id);
      } catch (err) {
        this._hint(`添加条件失败: ${escapeHtml(err.message)}`);
        return;
      }
      await this._loadChart();
      this._fillBranchList(listHost, nodeId, this._branches(nodeId));
      this._hint(`条件「${escapeHtml(id)}」已添加`);
    }));
    sec.append(head, listHost);
    this._fillBranchList(listHost, nodeId, branches);
    return sec;
  }

  _fillBranchList(host, nodeId, branches) {
    const old = host._cardList;
    if (old) {
      old.unmount();
      this.cardLists = this.cardLists.filter((l) => l !== old);
    }
    const list = new CardListCtrl({
      expandable: false,
      items: branches.map((b) => ({
        id: branchKey(b.conditionId),
        itemLabel: escapeHtml(branchName(b.conditionId)),
        itemBadges: [b.hasNode
          ? { text: this._label(b.targetNodeId), className: 'node-action-linked' }
          : { text: '未连接', className: 'node-action-unlinked' }],
        branch: b,
      })),
      actionButtons: [
        { icon: '✂', title: '断开连线', onClick: (item) => {
          if (!item.branch.hasNode) {
            this._hint('该分支未连接');
            return;
          }
          this._nodeAction(() => backendService.disconnectNode(this.handlerId, nodeId, item.branch.conditionId), '连线已断开', '断开失败');
        } },
        { icon: '✕', title: '删除条件', onClick: async (item) => {
          const b = item.branch;
          if (!b.conditionId) {
            this._hint('默认条件不能删除');
            return;
          }
          if (b.hasNode) {
            this._hint('该条件有下级节点，请先断开连线后再删除');
            return;
          }
          const label = branchName(b.conditionId);
          if (!(await ConfirmDialog.ask(`确定要删除条件「${escapeHtml(label)}」吗？`))) return;
          this._nodeAction(() => backendService.testDeleteCondition(this.handlerId, nodeId, b.conditionId), `条件「${label}」已删除`, '删除条件失败');
        } },
      ],
    });
    list.mount(host);
    host._cardList = list;
    this.cardLists.push(list);
  }

  async _openExecutorSelector(nodeId, nodeKind, branches) {
    this._unmountSidePage();
    const body = el('div', 'node-action-msg', '加载中...');
    this.sidebar.open(body, this.readonly ? '节点信息' : '选择执行器');
    let executors;
    try {
      executors = await backendService.getExecutors(this.handlerId, nodeKind);
    } catch (err) {
      body.className = 'node-action-error';
      body.textContent = `加载执行器列表失败：${err.message}`;
      return;
    }
    body.className = '';
    body.replaceChildren(this._nodeArea(nodeId, ''));
    if (branches.length) body.appendChild(this._branchSection(nodeId, branches));
    const sec = el('div', 'node-action-section');
    sec.appendChild(el('div', 'node-action-subtitle', this.readonly ? '' : '选择执行器'));
    if (this.readonly) {
      sec.appendChild(el('div', 'node-action-placeholder', '查看模式不可设置执行器'));
    } else if (!Array.isArray(executors) || !executors.length) {
      sec.appendChild(el('div', 'node-action-msg', '没有可用的执行器'));
    } else {
      const host = el('div');
      const list = new CardListCtrl({
        expandable: false,
        items: executors.map((x, i) => ({
          id: `${x.pluginName}#${i}`,
          itemLabel: escapeHtml(x.displayName ?? x.pluginName),
          itemBadges: [{ text: x.pluginName ?? '' }],
          exec: x,
        })),
        onItemClick: (item) => this._createExecutor(nodeId, item.exec, body),
      });
      list.mount(host);
      this.cardLists.push(list);
      sec.appendChild(host);
    }
    body.appendChild(sec);
  }

  async _createExecutor(nodeId, exec, body) {
    body.className = 'node-action-msg';
    body.textContent = '创建中...';
    try {
      await backendService.createExecutor(this.handlerId, nodeId, exec.pluginName);
    } catch (err) {
      this._unmountSidePage();
      this.sidebar.close();
      this._hint(`创建执行器失败: ${escapeHtml(err.message)}`);
      return;
    }
    await this._loadChart();
    this._unmountSidePage();
    this.sidebar.close();
    this._openConfigPanel(nodeId, exec.pluginName, exec.displayMode, exec.hasSpa !== false, this._branches(nodeId));
  }

  _openConfigPanel(nodeId, pluginName, displayMode, hasSpa, branches) {
    const body = el('div');
    const nodePart = el('div');
    nodePart.style.display = 'none';
    const execPart = el('div', 'fc-exec-part');
    body.append(nodePart, execPart);
    const fillNodePart = (list) => {
      nodePart.replaceChildren(this._nodeArea(nodeId, pluginName));
      if (list.length) nodePart.appendChild(this._branchSection(nodeId, list));
    };
    fillNodePart(branches);
    const segHost = el('div');
    const modalMode = displayMode === 'modal';
    const seg = new SegmentedControl(segHost, {
      options: [{ value: 'node', label: '节点' }, { value: 'exec', label: '执行器' }],
      default: 'exec',
      compact: true,
      onChange: async (value) => {
        nodePart.style.display = value === 'node' ? '' : 'none';
        execPart.style.display = value === 'exec' ? '' : 'none';
        if (modalMode) return;
        if (value === 'node') {
          await this._loadChart();
          fillNodePart(this._branches(nodeId));
        } else if (typeof this.sideRefresh === 'function') {
          this.sideRefresh();
        }
      },
    });
    if (modalMode) {
      this._closeModal();
      this._unmountSidePage();
      this.sidebar.close();
      this._openModal('节点配置', body);
      seg.render();
      this.modal.setHeaderExtra(segHost);
    } else {
      this._unmountSidePage();
      this.sidebar.open(body, '节点配置');
      seg.render();
      this.sidebar.setHeaderExtra(segHost);
    }
    if (hasSpa) {
      this._loadPluginSPA(execPart, pluginName, nodeId).catch((err) => {
        execPart.replaceChildren(el('div', 'node-action-error', `加载执行器配置失败：${err.message}`));
      });
    } else {
      execPart.replaceChildren(el('div', 'node-action-msg', '该执行器无可配置项'));
    }
  }

  _renderToolbar() {
    const host = this.els.comps;
    host.replaceChildren();
    for (const comp of this.components) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'flowchart-comp';
      b.title = comp.name;
      b.dataset.plugin = comp.pluginName;
      if (comp.iconUrl) {
        const img = document.createElement('img');
        img.src = comp.iconUrl;
        img.alt = '';
        b.appendChild(img);
      } else {
        b.textContent = [...comp.name][0] || '?';
      }
      b.addEventListener('click', () => this._openComponent(comp));
      host.appendChild(b);
    }
  }
}

mixIn(Flowchart, PluginHostPart);
