// Configuration page of the compute node: its task list, each task's formula
// layers, outputs, array tasks with their steps and aggregations. Every edit is
// sent at once to the plug-in's API; the page redraws from the server after
// each successful change and keeps no configuration of its own.
import { CardListCtrl } from '../../ctrls/cardlistctrl.js';
import { TagContainerCtrl } from '../../ctrls/tagcontainerctrl.js';
import { ConfirmDialog } from '../../ctrls/confirm_dialog.js';
import { HintDialog } from '../../ctrls/hint_dialog.js';
import { el as node, escapeHtml } from '../../common/html.js';
import { postJson } from '../../common/request.js';
import { OUT_TYPE_LABEL, NUM_FIELD_TYPES, OP_SYMBOL, NUMERIC, button, sentence, lastSeg, opsOf, numText, cssId } from './biz/shared.js';
import { mixIn } from '../../common/mixin.js';
import { ArrayTaskPart } from './biz/arraytask.js';
import { OperandPart } from './biz/operands.js';

class ComputePage {
  constructor(container, options = {}) {
    this.container = container;
    this.apiBase = options.apiBase || './api';
    this.handlerId = options.handlerId || '';
    this.nodeId = options.nodeId || '';
    this.readonly = !!options.readonly;
    this.host = options.host || null;
    this.tasks = [];
    this.openCardId = '';
    this.taskId = '';
    this.task = null;
    this.groupKey = '';
    this.path = [];
    this.layerIsStr = false;
    this.view = 'formula';
    this.arrayId = '';
    this.arrayStepId = '';
    this.arrayTask = null;
    this.convFuncs = [];
    this.strFuncs = [];
    this.aggFuncs = [];
    this.convByName = {};
    this.strByName = {};
    this.aggByName = {};
    this.tags = null;
    this.cards = null;
    this.drawerErr = '';
    this.hint = new HintDialog();
  }

  // ---- frame -----------------------------------------------------------------

  drawFrame() {
    this.root = node('div', 'ce-root');
    const bar = node('div', 'ce-toolbar');
    bar.appendChild(node('span', 'ce-title', '值处理'));
    bar.appendChild(button('校验', 'ce-btn-validate', () => this.validate()));
    const banner = node('div', 'ce-banner');
    banner.appendChild(node('span', 'ce-banner-title', '任务列表'));
    this.addBox = node('span', 'ce-add-buttons');
    banner.appendChild(this.addBox);
    this.listBox = node('div', 'ce-cards');
    // The view switch inside a card label must not toggle the card.
    this.listBox.addEventListener('click', (e) => {
      const sw = e.target.closest('.ce-switch');
      if (!sw || !this.listBox.contains(sw)) return;
      e.stopPropagation();
      this.toggleView(sw.dataset.task);
    }, true);
    this.msgBox = node('div', 'ce-messages');
    this.root.append(bar, banner, this.listBox, this.msgBox);
    this.container.replaceChildren(this.root);
    const actions = this.readonly ? [] : [
      { icon: '▲', title: '上移', onClick: (item) => this.moveTask(item.id, -1) },
      { icon: '▼', title: '下移', onClick: (item) => this.moveTask(item.id, 1) },
      { icon: '✕', title: '删除任务', onClick: (item) => this.removeTask(item.id) },
    ];
    this.cards = new CardListCtrl({
      expandable: true,
      actionButtons: actions,
      items: [],
      onItemClick: (item) => this.openCard(item.id),
    });
    this.cards.mount(this.listBox);
  }

  showMessages(lines) {
    this.msgBox.replaceChildren();
    for (const l of lines) this.msgBox.appendChild(node('div', 'ce-message', '• ' + l));
  }

  showHint(text) {
    this.hint.show(escapeHtml(text).replace(/\n/g, '<br>'));
  }

  // ---- API ---------------------------------------------------------------------

  async post(route, keys = {}) {
    const reply = await postJson(this.apiBase + route, { handlerID: this.handlerId, nodeId: this.nodeId, ...keys });
    if (reply.status === 0) return { error: `网络请求失败：${reply.message}` };
    const value = reply.data;
    if (!value || typeof value !== 'object') return { error: sentence(reply.text, reply.status) };
    if (value.error !== undefined) value.error = sentence(value.error, reply.status);
    return value;
  }

  async postSet(route, keys) {
    const r = await this.post(route, keys);
    return r.error ? r.error : '';
  }

  // ---- start -------------------------------------------------------------------

  async init() {
    await this.loadFuncs();
    this.renderAddButtons();
    await this.refreshAll();
  }

  async loadFuncs() {
    const load = async (route) => {
      const r = await this.post(route);
      return !r.error && Array.isArray(r.funcs) ? r.funcs : [];
    };
    this.convFuncs = await load('/ConvertFuncs');
    this.strFuncs = await load('/StringFuncs');
    this.aggFuncs = await load('/AggFuncs');
    const byName = (list) => Object.fromEntries(list.map((f) => [f.name, f]));
    this.convByName = byName(this.convFuncs);
    this.strByName = byName(this.strFuncs);
    this.aggByName = byName(this.aggFuncs);
  }

  renderAddButtons() {
    this.addBox.replaceChildren();
    if (this.readonly) return;
    this.addBox.append(
      button('＋数值任务', 'ce-btn-small', () => this.addTask('compute')),
      button('＋字符串任务', 'ce-btn-small', () => this.addTask('string')),
    );
    if (this.aggFuncs.length) this.addBox.appendChild(button('＋数组任务', 'ce-btn-small', () => this.addTask('array')));
  }

  async refreshAll() {
    this.drawerErr = '';
    const r = await this.post('/Tasks');
    if (r.error) {
      this.showMessages([r.error]);
      return;
    }
    this.showMessages([]);
    this.tasks = Array.isArray(r.tasks) ? r.tasks : [];
    if (!this.tasks.some((t) => t.id === this.openCardId)) {
      this.openCardId = this.tasks[0]?.id || '';
      this.leaveStep();
      this.view = 'formula';
      this.groupKey = '';
    }
    this.taskId = this.arrayStepId || this.openCardId;
    await this.loadSpec();
    this.renderCards();
  }

  leaveStep() {
    this.arrayId = '';
    this.arrayStepId = '';
    this.arrayTask = null;
  }

  async loadSpec() {
    if (this.arrayStepId) {
      const a = await this.post('/TaskSpec', { taskId: this.arrayId });
      const t = a.task;
      if (!a.error && t?.kind === 'array' && (t.steps || []).some((s) => s.id === this.arrayStepId)) {
        this.arrayTask = t;
      } else {
        this.leaveStep();
        this.taskId = this.openCardId;
        this.groupKey = '';
      }
    }
    const r = await this.post('/TaskSpec', { taskId: this.taskId });
    if (r.error || !r.task) {
      if (this.arrayStepId) {
        this.leaveStep();
        this.taskId = this.openCardId;
        this.groupKey = '';
        await this.loadSpec();
        return;
      }
      this.task = null;
      this.path = [];
      return;
    }
    this.task = r.task;
    const root = this.rootEntry();
    if (!root) {
      this.path = [];
      this.groupKey = '';
      this.layerIsStr = false;
      return;
    }
    const found = this.locate(this.groupKey) || [root];
    const last = found[found.length - 1];
    this.path = found;
    this.groupKey = last.key;
    this.layerIsStr = last.isStr;
  }

  // ---- layers ------------------------------------------------------------------

  rootEntry(task = this.task) {
    if (!task) return null;
    if (task.kind === 'string') {
      const g = task.str?.root;
      return g ? { key: g.dcfieldholderKey, label: '', group: g, isStr: true } : null;
    }
    if (task.kind === 'array') return null;
    const g = task.formula?.root;
    return g ? { key: g.dcfieldholderKey, label: '', group: g, isStr: false } : null;
  }

  paramOf(fn, j) {
    const params = this.strByName[fn]?.params || [];
    if (!params.length) return null;
    return params[j] || params[params.length - 1];
  }

  // The argument layers of a function operand, each {key, label, group, isStr, arg, param}.
  argLayers(op) {
    return (op.args || []).map((arg, j) => {
      const p = this.paramOf(op.fn, j);
      const label = `${op.fn || '函数'}·${p?.name || '参数' + (j + 1)}`;
      let group;
      let isStr;
      if (arg?.kind === 'number') {
        group = arg.num;
        isStr = false;
      } else {
        group = arg?.str || (arg && !arg.kind ? arg : null);
        if (arg?.kind === 'string') isStr = true;
        else isStr = !NUMERIC.has(p?.type);
      }
      return { key: group?.dcfieldholderKey || '', label, group, isStr, arg, param: p };
    });
  }

  // Layers directly inside a layer's operands, in search order.
  innerLayers(layer, isStr) {
    const out = [];
    opsOf(layer).forEach((op, i) => {
      if (!isStr && op.kind === 'group' && op.group) {
        out.push({ key: op.group.dcfieldholderKey, label: '子算式' + (i + 1), group: op.group, isStr: false });
      } else if ((!isStr && op.kind === 'stringfunc') || (isStr && op.kind === 'func')) {
        for (const a of this.argLayers(op)) if (a.group) out.push(a);
      } else if (op.kind === 'aggregate') {
        const g = isStr ? op.str?.root : op.formula?.root;
        if (g) out.push({ key: g.dcfieldholderKey, label: `${op.fn || '聚合'}·按项`, group: g, isStr, perItem: true });
      }
    });
    return out;
  }

  locate(key) {
    const root = this.rootEntry();
    if (!root) return null;
    if (!key || key === root.key) return [root];
    const search = (entry, trail) => {
      for (const inner of this.innerLayers(entry.group, entry.isStr)) {
        const t = [...trail, inner];
        if (inner.key === key) return t;
        const r = search(inner, t);
        if (r) return r;
      }
      return null;
    };
    return search(root, [root]);
  }

  currentLayer() {
    return this.path[this.path.length - 1] || null;
  }

  rootKey() {
    return this.rootEntry()?.key || '';
  }

  // ---- summaries ---------------------------------------------------------------

  funcSummary(op) {
    const name = op.fn || '函数';
    const args = op.args || [];
    if (!args.length) return name + '(…)';
    const first = this.argLayers(op)[0];
    const ops = opsOf(first.group);
    const more = args.length > 1 ? ', …' : '';
    if (!ops.length) return `${name}(?${more})`;
    const one = first.isStr ? this.strOneLine(ops[0]) : this.numOneLine(ops[0], 0, true);
    return `${name}(${one}${ops.length > 1 || args.length > 1 ? ', …' : ''})`;
  }

  numSummary(op, oneLine) {
    switch (op.kind) {
      case 'const': return numText(op.const);
      case 'field': return op.path ? lastSeg(op.path) : (oneLine ? '?' : '未选字段');
      case 'convert':
        if (!op.fn) return oneLine ? `转换(${op.path ? lastSeg(op.path) : '?'})` : '转换';
        return `${op.fn}(${op.path ? lastSeg(op.path) : '?'})`;
      case 'stringfunc': return this.funcSummary(op);
      case 'group': return `(${opsOf(op.group).length} 项)`;
      case 'aggregate': return `${op.fn || '聚合'}(${op.arrayPath ? lastSeg(op.arrayPath) : '?'})`;
      default: return op.kind || '?';
    }
  }

  strSummary(op, oneLine) {
    switch (op.kind) {
      case 'const': return typeof op.const === 'string' ? `"${op.const}"` : '（未设置）';
      case 'field': return op.path ? lastSeg(op.path) : (oneLine ? '?' : '未选字段');
      case 'convert': return `${op.fn || '转换'}(${op.path ? lastSeg(op.path) : '?'})`;
      case 'func': return this.funcSummary(op);
      case 'aggregate': return `${op.fn || '聚合'}(${op.arrayPath ? lastSeg(op.arrayPath) : '?'})`;
      default: return op.kind || '?';
    }
  }

  numOneLine(op, i, bare) {
    let s = '';
    if (!bare && i > 0) s += OP_SYMBOL[op.op] || '＋';
    if (op.sign === '-') s += '−';
    return s + this.numSummary(op, true);
  }

  strOneLine(op) {
    return this.strSummary(op, true);
  }

  layerSummary(group, isStr) {
    const ops = opsOf(group);
    if (!ops.length) return '（未配置）';
    if (isStr) return ops.map((op) => this.strOneLine(op)).join(' + ');
    return ops.map((op, i) => this.numOneLine(op, i, false)).join('');
  }

  buildItems(layer, isStr) {
    return opsOf(layer).map((op, index) => {
      let label = '';
      let title = '';
      if (isStr) {
        if (index > 0) label += '＋';
        label += this.strSummary(op, false);
      } else {
        if (index > 0) label += OP_SYMBOL[op.op] || '';
        if (op.sign === '-') label += '−';
        label += this.numSummary(op, false);
      }
      if (op.kind === 'field' || op.kind === 'convert') title = op.path || '';
      else if (op.kind === 'group') title = '子算式（点击进入）';
      else if (op.kind === 'stringfunc' || op.kind === 'func') title = '字符串函数（点击编辑实参）';
      else if (op.kind === 'aggregate') title = op.arrayPath || '聚合操作数（点击编辑数组与规约函数）';
      return { label, title, kind: op.kind, index };
    });
  }

  // ---- cards -------------------------------------------------------------------

  taskLabel(t, i) {
    const kind = t.kind === 'array' ? '数组任务' : t.kind === 'string' ? '字符串任务' : '数值任务';
    return `${kind}（${i + 1}#）`;
  }

  isConfigured(target, t) {
    if (target === 'output') return !!t.output?.field;
    const spec = t.id === this.task?.id ? this.task : null;
    if (!spec) return true;
    const root = this.rootEntry(spec);
    return !!root && opsOf(root.group).length > 0;
  }

  renderCards() {
    const items = this.tasks.map((t, i) => {
      const kind = t.kind === 'array' ? '数组任务' : t.kind === 'string' ? '字符串任务' : '数值任务';
      let label = `<span class="ce-kind-tag ce-kind-${escapeHtml(t.kind)}">${escapeHtml(kind)}</span>`
        + `<span class="ce-pos">（${i + 1}#）</span>`;
      // Each card names its task and where it writes, so cards tell apart
      // while collapsed.
      if (t.name) label += `<span class="ce-card-name">${escapeHtml(t.name)}</span>`;
      if (t.kind === 'array') {
        label += `<span class="ce-card-path">${escapeHtml(t.arrayPath || '未设置输入数组')}</span>`;
      } else {
        const out = this.outPath(t.output);
        label += `<span class="ce-card-path ce-card-out">${escapeHtml(out ? `→ ${out}` : '未设置输出')}</span>`;
      }
      if (t.kind !== 'array' && !this.readonly) {
        const showingOutput = t.id === this.openCardId && this.view === 'output';
        const target = showingOutput ? (t.kind === 'string' ? '字符串' : '算式') : '输出';
        const configured = this.isConfigured(showingOutput ? 'formula' : 'output', t);
        const title = `切换 ${t.kind === 'string' ? '字符串' : '算式'} / 输出目标`;
        label += `<button type="button" class="ce-switch" data-task="${escapeHtml(t.id)}" title="${escapeHtml(title)}">`
          + `${escapeHtml('⇄ ' + target + (configured ? '' : '（未配置）'))}</button>`;
      }
      return {
        id: t.id,
        itemIcon: `<span class="ce-card-icon">${t.kind === 'array' ? 'Λ' : t.kind === 'string' ? '𝑇' : '∑'}</span>`,
        itemLabel: label,
        expanded: t.id === this.openCardId,
      };
    });
    if (this.tags) {
      this.tags.unmount();
      this.tags = null;
    }
    const err = this.cards.setItems(items);
    if (err) {
      this.showMessages([err]);
      return;
    }
    this.renderDrawer();
  }

  drawerEl() {
    if (!this.openCardId) return null;
    return this.listBox.querySelector('#ccl-drawer-' + cssId(this.openCardId) + ' .ccl-drawer-inner');
  }

  async openCard(id) {
    this.openCardId = id;
    this.view = 'formula';
    this.groupKey = '';
    this.leaveStep();
    this.taskId = id;
    this.drawerErr = '';
    await this.loadSpec();
    this.renderCards();
  }

  async toggleView(id) {
    if (this.readonly) return;
    if (id !== this.openCardId) {
      await this.openCard(id);
      this.view = 'output';
      this.renderCards();
      return;
    }
    this.view = this.view === 'output' ? 'formula' : 'output';
    this.renderCards();
  }

  async moveTask(id, delta) {
    const err = await this.postSet('/MoveTask', { taskId: id, delta });
    if (err) this.showHint(err);
    else await this.refreshAll();
  }

  async removeTask(id) {
    const i = this.tasks.findIndex((t) => t.id === id);
    const label = i < 0 ? '任务' : this.taskLabel(this.tasks[i], i);
    const ok = await ConfirmDialog.ask(escapeHtml(`确定删除「${label}」？该任务的算式与输出目标都会一起删除。`));
    if (!ok) return;
    const err = await this.postSet('/RemoveTask', { taskId: id });
    if (err) {
      this.showHint(err);
      return;
    }
    if (id === this.openCardId) this.openCardId = '';
    await this.refreshAll();
  }

  async addTask(kind) {
    const r = kind === 'array' ? await this.post('/AddArrayTask') : await this.post('/AddTask', { kind });
    if (r.error) {
      this.showHint(r.error);
      return;
    }
    this.openCardId = r.taskId;
    this.view = 'formula';
    this.groupKey = '';
    this.leaveStep();
    await this.refreshAll();
  }

  // ---- drawer ------------------------------------------------------------------

  renderDrawer() {
    const el = this.drawerEl();
    if (!el) return;
    el.replaceChildren();
    const box = node('div', 'ce-drawer');
    el.appendChild(box);
    const t = this.tasks.find((x) => x.id === this.openCardId);
    if (this.arrayStepId) this.drawStep(box);
    else if (t?.kind === 'array') this.drawArray(box);
    else if (this.view === 'output') this.drawOutput(box);
    else this.drawFormula(box);
    const err = node('div', 'ce-drawer-error', this.drawerErr);
    box.appendChild(err);
  }

  layerHead(box) {
    const cur = this.currentLayer();
    if (!cur) return;
    const head = node('div', 'ce-layer-head');
    let title;
    if (this.path.length <= 1) title = cur.isStr ? '根字符串' : '根算式';
    else title = cur.label || '子算式';
    if (this.path.length > 1) {
      const rootTitle = this.path[0].isStr ? '根字符串' : '根算式';
      const above = [rootTitle, ...this.path.slice(1, -1).map((p) => p.label || '子算式')];
      head.appendChild(node('span', 'ce-crumb', above.join(' › ') + ' ›'));
    }
    head.appendChild(node('span', 'ce-layer-title', title));
    if (this.path.length > 1) {
      head.appendChild(node('span', 'ce-spacer'));
      head.appendChild(button('返回上级', 'ce-btn-small', () => this.goLayer(this.path[this.path.length - 2].key)));
    }
    box.appendChild(head);
  }

  tagBox(box) {
    const cur = this.currentLayer();
    if (!cur) return;
    const holder = node('div', 'ce-tags');
    box.appendChild(holder);
    this.tags = new TagContainerCtrl({
      items: this.buildItems(cur.group, cur.isStr),
      readonly: this.readonly,
      wrap: true,
      wrapRows: 3,
      shouldKeepOpen: (path) => path.some((n) => n?.classList?.contains?.('ce-cover')
        || n?.classList?.contains?.('hint-mask') || n?.classList?.contains?.('confirm-mask')),
      onNewItem: (body) => {
        this.placeDrawer(body, holder);
        this.onAdd(body);
      },
      onItemClick: (item, body) => {
        this.placeDrawer(body, holder);
        this.onOpen(item, body);
      },
      onDeleteItem: (index) => this.onDelete(index),
    });
    this.tags.mount(holder);
  }

  // Tag drawers open below the tag row: above it they could reach past the
  // top of the scrolling side panel.
  placeDrawer(body, holder) {
    const d = body.closest('.tct-drawer');
    if (!d) return;
    const below = holder.getBoundingClientRect().bottom + 6;
    if (d.style.position === 'fixed') {
      d.style.top = `${below}px`;
    } else {
      const parent = d.offsetParent || d.parentElement;
      d.style.top = `${below - parent.getBoundingClientRect().top + parent.scrollTop}px`;
    }
    d.style.bottom = 'auto';
    d.style.maxHeight = 'none';
    requestAnimationFrame(() => d.scrollIntoView({ block: 'nearest' }));
  }

  drawFormula(box) {
    if (!this.task) return;
    this.layerHead(box);
    this.tagBox(box);
  }

  async goLayer(key) {
    this.tags?.closeDrawer();
    this.groupKey = key;
    await this.refreshAll();
  }

  outputBlock(box, label, out, onEdit) {
    const r = node('div', 'ce-out-row');
    r.appendChild(node('span', 'ce-out-label', label));
    const full = out?.field ? (out.containerPath ? `${out.containerPath}.${out.field}` : out.field) : '';
    const v = node('span', 'ce-path', full || '未设置');
    v.title = full;
    r.appendChild(v);
    if (out?.field) r.appendChild(node('span', 'ce-type-tag', OUT_TYPE_LABEL[out.fieldType] || out.fieldType || ''));
    if (!this.readonly) r.appendChild(button('✎ 编辑', 'ce-btn-small ce-edit-out', onEdit));
    box.appendChild(r);
  }

  drawOutput(box) {
    if (!this.task) return;
    this.outputBlock(box, '输出字段', this.task.output, () => this.doPickOutput());
  }

  // ---- outputs -----------------------------------------------------------------

  splitOutput(res, isString) {
    const type = (t) => (t && typeof t === 'string' ? t : (isString ? 'string' : 'float'));
    if (res.mode === 'create') {
      if (!res.parentPath || !res.fieldName) return { error: '无法从所选字段推导出输出位置，请换一个字段' };
      return { containerPath: res.parentPath, field: res.fieldName, fieldType: type(res.fieldType) };
    }
    if (res.isFolder) return { error: '请选择具体的字段，不能输出到目录' };
    const p = String(res.path || '');
    const i = p.lastIndexOf('.');
    if (i <= 0) return { error: '无法从所选字段推导出输出位置，请换一个字段' };
    return { containerPath: p.slice(0, i), field: p.slice(i + 1), fieldType: type(res.fieldType) };
  }

  async pickOutput({ current, isString, holderKey, allowArray, route, keys }) {
    const res = await this.pickField({
      currentVal: current,
      pickMode: 'field',
      allowFolder: false,
      allowArray: !!allowArray,
      disableCreate: false,
      fieldTypes: isString ? ['string'] : NUM_FIELD_TYPES,
      holderKey,
    });
    if (!res) return;
    const split = this.splitOutput(res, isString);
    if (split.error) {
      this.drawerErr = split.error;
      this.renderDrawer();
      return;
    }
    await this.writeDrawer(route, { ...keys, containerPath: split.containerPath, field: split.field, fieldType: split.fieldType });
  }

  async writeDrawer(route, keys) {
    const err = await this.postSet(route, keys);
    if (err) {
      this.drawerErr = err;
      this.renderDrawer();
      return;
    }
    this.drawerErr = '';
    await this.refreshAll();
  }

  outPath(out) {
    return out?.field ? (out.containerPath ? `${out.containerPath}.${out.field}` : out.field) : '';
  }

  doPickOutput() {
    const t = this.task;
    return this.pickOutput({
      current: this.outPath(t.output),
      isString: t.kind === 'string',
      holderKey: this.rootKey(),
      route: '/SetOutput',
      keys: { taskId: t.id },
    });
  }

  // ---- field picking -----------------------------------------------------------

  async pickField(o) {
    const pick = this.host?.dc?.pickField;
    if (typeof pick !== 'function') {
      this.showHint('当前环境不支持字段选择器');
      return null;
    }
    const hostEl = this.root.closest('.sidebar-ctrl-box') || this.root;
    const cover = node('div', 'ce-cover');
    const body = node('div', 'ce-cover-body');
    cover.appendChild(body);
    hostEl.appendChild(cover);
    // The open tag drawer waits under the cover, out of sight.
    this.root.classList.add('ce-picking');
    cover.scrollIntoView({ block: 'nearest' });
    try {
      return await pick({
        container: body,
        executorID: this.nodeId,
        dcfieldholderKey: o.holderKey || this.groupKey || this.rootKey(),
        inputType: 1,
        currentVal: o.currentVal || '',
        allowFolder: !!o.allowFolder,
        allowArray: !!o.allowArray,
        pickMode: o.pickMode === 'path' ? 'path' : 'field',
        fieldType: o.fieldType,
        fieldTypes: o.fieldTypes,
        disableCreate: !!o.disableCreate,
      });
    } finally {
      cover.remove();
      this.root.classList.remove('ce-picking');
    }
  }

  // ---- validation --------------------------------------------------------------

  async validate() {
    this.showMessages([]);
    const r = await this.post('/Validate');
    if (r.error) {
      this.showHint('校验失败：' + r.error);
      return;
    }
    const errors = Array.isArray(r.errors) ? r.errors : [];
    if (!errors.length) this.showHint('校验通过');
    else this.showHint(['校验未通过', ...errors.map((e) => '• ' + sentence(e))].join('\n'));
  }

  // ---- lifecycle ---------------------------------------------------------------

  unmount() {
    if (this.tags) this.tags.unmount();
    this.tags = null;
    if (this.cards) this.cards.unmount();
    this.cards = null;
    this.hint.close();
    this.container.replaceChildren();
  }
}

mixIn(ComputePage, ArrayTaskPart);
mixIn(ComputePage, OperandPart);

export function mount(container, options = {}) {
  const page = new ComputePage(container, options);
  page.drawFrame();
  page.init();
  return {
    unmount: () => page.unmount(),
    refresh: () => page.init(),
  };
}

export function unmount(container) {
  if (container) container.replaceChildren();
}
