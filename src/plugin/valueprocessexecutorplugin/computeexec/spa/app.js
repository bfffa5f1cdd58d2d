// Configuration page of the compute node: its task list, each task's formula
// layers, outputs, array tasks with their steps and aggregations. Every edit is
// sent at once to the plug-in's API; the page redraws from the server after
// each successful change and keeps no configuration of its own.
import { CardListCtrl } from '../../ctrls/cardlistctrl.js';
import { TagContainerCtrl } from '../../ctrls/tagcontainerctrl.js';
import { ConfirmDialog } from '../../ctrls/confirm_dialog.js';
import { HintDialog } from '../../ctrls/hint_dialog.js';
import { escapeHtml } from '../../common/html.js';
import {
  outputLabelOf, renderAggregateForm, renderFuncArgsForm, renderKindMenu, renderNumArgForm, renderOperandForm,
} from './biz/opdialog.js';

const OUT_TYPE_LABEL = { string: '字符串', int: '整数', long: '长整数', float: '浮点数' };
const NUM_FIELD_TYPES = ['int', 'long', 'float'];
const STR_FIELD_TYPES = ['string', 'id'];
const OP_SYMBOL = { '+': '＋', '-': '－', '*': '×', '/': '÷', '%': '％' };
const KIND_LABEL = {
  const: '常量', field: '字段', convert: '转换', group: '子算式', func: '字符串函数', stringfunc: '字符串函数', aggregate: '聚合',
};
const NUMERIC = new Set(['int', 'long', 'float']);

function node(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function button(text, cls, onClick, title) {
  const b = node('button', 'ce-btn' + (cls ? ' ' + cls : ''), text);
  b.type = 'button';
  if (title) b.title = title;
  b.addEventListener('click', onClick);
  return b;
}

// A refusal as one readable sentence: a JSON body is unwrapped to its
// "error" text, line breaks become spaces.
function sentence(text, status) {
  let t = String(text ?? '').trim();
  for (let i = 0; i < 3 && t.startsWith('{'); i++) {
    try {
      const v = JSON.parse(t);
      if (v && typeof v.error === 'string') t = v.error.trim();
      else break;
    } catch {
      break;
    }
  }
  t = t.replace(/\s*[\r\n]+\s*/g, ' ');
  if (!t) return status ? `请求失败（HTTP ${status}）` : '请求失败';
  return t;
}

function lastSeg(path) {
  const p = String(path || '');
  const i = p.lastIndexOf('.');
  return i < 0 ? p : p.slice(i + 1);
}

function opsOf(layer) {
  return Array.isArray(layer?.operands) ? layer.operands : [];
}

function numText(v) {
  return typeof v === 'number' ? String(v) : '常量';
}

function cssId(id) {
  return String(id).replace(/([:.])/g, '\\$1');
}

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
    let resp;
    try {
      resp = await fetch(this.apiBase + route, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ handlerID: this.handlerId, nodeId: this.nodeId, ...keys }),
      });
    } catch (err) {
      return { error: `网络请求失败：${err.message}` };
    }
    const text = await resp.text().catch(() => '');
    let value;
    try {
      value = JSON.parse(text);
    } catch {
      return { error: sentence(text, resp.status) };
    }
    if (!value || typeof value !== 'object') return { error: sentence(text, resp.status) };
    if (value.error !== undefined) value.error = sentence(value.error, resp.status);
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

  // ---- array tasks -------------------------------------------------------------

  drawArray(box) {
    const t = this.task;
    if (!t) return;
    const head = node('div', 'ce-sec-head');
    head.appendChild(node('span', 'ce-sec-title', '输入数组'));
    if (!this.readonly) head.appendChild(button('✎ 选择', 'ce-btn-small ce-pick-array', () => this.pickArrayPath()));
    box.appendChild(head);
    box.appendChild(node('div', 'ce-path ce-array-path', t.arrayPath || '未设置'));
    const sh = node('div', 'ce-sec-head');
    sh.appendChild(node('span', 'ce-sec-title', '子任务（按序执行）'));
    if (!this.readonly) {
      sh.append(
        button('＋数值', 'ce-btn-small ce-add-step', () => this.addStep('compute')),
        button('＋字符串', 'ce-btn-small ce-add-step', () => this.addStep('string')),
      );
    }
    box.appendChild(sh);
    const steps = t.steps || [];
    if (!steps.length) {
      box.appendChild(node('div', 'ce-empty', '还没有子任务。子任务在同一遍数组遍历里按序执行，各自写自己的项内输出与汇聚结果。'));
    }
    steps.forEach((s, i) => {
      const r = node('div', 'ce-step');
      r.dataset.step = s.id;
      const main = node('div', 'ce-step-main');
      main.appendChild(node('span', 'ce-step-pos', String(i + 1)));
      main.appendChild(node('span', 'ce-kind-tag', s.kind === 'string' ? '字符串' : '数值'));
      main.appendChild(node('span', 'ce-step-name', s.name || '子任务'));
      if (!this.readonly) {
        const stop = (fn) => (e) => { e.stopPropagation(); fn(); };
        const icon = (text, title, fn) => {
          const b = node('button', 'ce-btn ce-btn-icon', text);
          b.type = 'button';
          b.title = title;
          b.addEventListener('click', stop(fn));
          return b;
        };
        main.append(
          icon('▲', '上移', () => this.moveStep(s.id, -1)),
          icon('▼', '下移', () => this.moveStep(s.id, 1)),
          icon('✕', '删除子任务', () => this.removeStep(s)),
        );
      }
      const info = node('div', 'ce-step-info');
      const root = this.rootEntry(s);
      info.appendChild(node('span', 'ce-step-sum', root ? this.layerSummary(root.group, root.isStr) : '（未配置）'));
      info.appendChild(node('span', 'ce-step-out', this.outPath(s.output) || '无项内输出'));
      info.appendChild(node('span', 'ce-step-aggs', (s.aggs || []).length ? `汇聚 ${(s.aggs || []).length}` : '无汇聚'));
      r.append(main, info);
      r.addEventListener('click', () => this.openStep(s.id));
      box.appendChild(r);
    });
  }

  async pickArrayPath() {
    const res = await this.pickField({
      holderKey: this.task.id,
      pickMode: 'path',
      allowFolder: true,
      allowArray: true,
      disableCreate: false,
      currentVal: this.task.arrayPath || '',
    });
    if (!res || res.mode !== 'select') return;
    await this.writeDrawer('/SetArrayPath', { taskId: this.task.id, arrayPath: res.path });
  }

  async addStep(kind) {
    const r = await this.post('/AddStep', { taskId: this.openCardId, stepKind: kind });
    if (r.error) {
      this.showHint(r.error);
      return;
    }
    await this.openStep(r.stepId);
  }

  async moveStep(id, delta) {
    const err = await this.postSet('/MoveStep', { taskId: this.openCardId, stepId: id, delta });
    if (err) this.showHint(err);
    else await this.refreshAll();
  }

  async removeStep(s) {
    const ok = await ConfirmDialog.ask(escapeHtml(`确定删除「${s.name || '该子任务'}」？它的算式、项内输出与汇聚结果都会一起删除。`));
    if (!ok) return;
    const err = await this.postSet('/RemoveStep', { taskId: this.openCardId, stepId: s.id });
    if (err) this.showHint(err);
    else await this.refreshAll();
  }

  async openStep(id) {
    this.arrayId = this.openCardId;
    this.arrayStepId = id;
    this.taskId = id;
    this.view = 'formula';
    this.groupKey = '';
    await this.refreshAll();
  }

  async backToArray() {
    this.leaveStep();
    this.groupKey = '';
    await this.refreshAll();
  }

  drawStep(box) {
    const s = this.task;
    if (!s) return;
    const head = node('div', 'ce-step-head');
    head.appendChild(node('span', 'ce-kind-tag', s.kind === 'string' ? '字符串子任务' : '数值子任务'));
    head.appendChild(node('span', 'ce-step-name', s.name || '子任务'));
    head.appendChild(button('返回数组任务', 'ce-btn-small ce-back-array', () => this.backToArray()));
    box.appendChild(head);
    this.layerHead(box);
    this.tagBox(box);
    this.outputBlock(box, '项内输出', s.output, () => this.pickOutput({
      current: this.outPath(s.output),
      isString: s.kind === 'string',
      holderKey: this.groupKey || this.rootKey(),
      allowArray: true,
      route: '/SetOutput',
      keys: { taskId: s.id },
    }));
    this.drawAggs(box);
  }

  aggFuncsFor(step) {
    const str = step?.kind === 'string';
    let list = this.aggFuncs.filter((f) => (str ? ['string', 'unknown'] : ['float', 'unknown']).includes(f.element));
    const root = this.rootEntry(step);
    if (!root || !opsOf(root.group).length) list = list.filter((f) => f.name === 'Count');
    return list;
  }

  drawAggs(box) {
    const s = this.task;
    const block = node('div', 'ce-aggs');
    block.appendChild(node('div', 'ce-sec-title', '汇聚结果（整个数组一个值）'));
    const offered = this.aggFuncsFor(s);
    for (const a of s.aggs || []) block.appendChild(this.aggRow(a, offered));
    const menu = node('div', 'ce-agg-menu');
    block.appendChild(menu);
    if (!this.readonly) {
      block.appendChild(button('＋汇聚结果', 'ce-btn-small ce-add-agg', () => {
        const items = offered.length
          ? offered.map((f) => ({ kind: f.name, label: outputLabelOf(f), hint: f.desc }))
          : [{ kind: '', label: '当前没有可用的规约函数（算式为空时只能统计项数 Count）', disabled: true }];
        items.push({ kind: '__cancel__', label: '取消' });
        renderKindMenu(menu, items, async (fn) => {
          menu.replaceChildren();
          if (fn === '__cancel__') return;
          const r = await this.post('/AddAgg', { taskId: this.arrayId, stepId: this.arrayStepId, fn });
          if (r.error) this.showHint(r.error);
          else await this.refreshAll();
        });
      }));
    }
    block.appendChild(node('div', 'ce-tip', '先配置上面的算式；算式为空时只能统计项数（Count）。落点必须在输入数组所在层或其上层，不能跨越上层数组。'));
    box.appendChild(block);
  }

  aggRow(a, offered) {
    const wrap = node('div', 'ce-agg');
    wrap.dataset.agg = a.id;
    const r = node('div', 'ce-agg-row');
    const select = node('select', 'ce-select ce-agg-fn');
    const first = node('option', '', '选择函数…');
    first.value = '';
    select.appendChild(first);
    for (const f of offered) {
      const o = node('option', '', outputLabelOf(f));
      o.value = f.name;
      o.selected = f.name === a.fn;
      select.appendChild(o);
    }
    if (a.fn && !offered.some((f) => f.name === a.fn)) {
      const o = node('option', '', `${a.fn}（当前不可选）`);
      o.value = a.fn;
      o.selected = true;
      select.appendChild(o);
    }
    select.disabled = this.readonly;
    const keys = { taskId: this.arrayId, stepId: this.arrayStepId, aggId: a.id };
    select.addEventListener('change', () => {
      if (this.readonly) return;
      this.writeDrawer('/SetAggFn', { ...keys, fn: select.value });
    });
    r.appendChild(select);
    const fn = this.aggByName[a.fn];
    for (const x of fn?.extra || []) {
      const input = node('input', 'ce-input ce-agg-arg');
      input.type = 'text';
      input.placeholder = x.optional ? '可空' : '必填';
      input.value = a.arg?.kind === 'const' && typeof a.arg.const === 'string' ? a.arg.const : '';
      input.readOnly = this.readonly;
      input.addEventListener('change', () => {
        if (this.readonly) return;
        this.writeDrawer('/SetAggArg', { ...keys, arg: { kind: 'const', const: input.value } });
      });
      const lab = node('label', 'ce-agg-arg-label', x.name);
      lab.appendChild(input);
      r.appendChild(lab);
    }
    const outPath = this.outPath(a.output);
    r.appendChild(node('span', 'ce-path', outPath || '未设置落点'));
    if (!this.readonly) {
      r.appendChild(button('✎', 'ce-btn-icon ce-agg-out', () => this.pickOutput({
        current: outPath,
        isString: !!fn?.outputIsString,
        holderKey: a.id,
        allowArray: true,
        route: '/SetAggOutput',
        keys,
      })));
      r.appendChild(button('✕', 'ce-btn-icon ce-agg-del', async () => {
        const err = await this.postSet('/RemoveAgg', keys);
        if (err) {
          this.drawerErr = err;
          this.renderDrawer();
        } else {
          await this.refreshAll();
        }
      }));
    }
    wrap.appendChild(r);
    if (fn?.desc) wrap.appendChild(node('div', 'ce-agg-desc', fn.desc));
    return wrap;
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

  // ---- operands ----------------------------------------------------------------

  numOutputs(f) {
    return NUMERIC.has(f.output);
  }

  convFor(isStr) {
    return this.convFuncs.filter((f) => (isStr ? f.outputIsString : !f.outputIsString));
  }

  strFuncsFor(isStr) {
    return this.strFuncs.filter((f) => (isStr ? f.outputIsString : this.numOutputs(f)));
  }

  aggFuncsForLayer(isStr) {
    return this.aggFuncs.filter((f) => (isStr ? f.outputIsString : !f.outputIsString));
  }

  kindMenuItems(isStr) {
    const items = [];
    const aggOK = !this.arrayStepId && this.aggFuncsForLayer(isStr).length > 0;
    if (isStr) {
      items.push({ kind: 'const', label: '字符串常量' }, { kind: 'field', label: '字符串字段' });
      if (this.convFor(true).length) items.push({ kind: 'convert', label: '转字符串函数' });
      if (this.strFuncsFor(true).length) items.push({ kind: 'func', label: '字符串处理函数' });
    } else {
      items.push({ kind: 'const', label: '常量' }, { kind: 'field', label: '字段' });
      if (this.convFor(false).length) items.push({ kind: 'convert', label: '转换函数' });
      items.push({ kind: 'group', label: '子算式' });
      if (this.strFuncsFor(false).length) items.push({ kind: 'stringfunc', label: '字符串函数' });
    }
    if (aggOK) items.push({ kind: 'aggregate', label: '聚合' });
    return items;
  }

  // Fields inside arrays are item fields: they belong in array steps and in
  // the per-item layers of aggregates.
  arrayFieldsAllowed() {
    return !!this.arrayStepId || this.path.some((p) => p.perItem);
  }

  makePicker(isStr, kind, holderKey) {
    return async (fn) => {
      let types = isStr ? STR_FIELD_TYPES : NUM_FIELD_TYPES;
      if (kind === 'convert') {
        const f = this.convByName[fn];
        types = f?.input ? [f.input] : types;
      }
      const key = holderKey || this.groupKey;
      const res = await this.pickField({
        pickMode: 'field',
        disableCreate: false,
        allowFolder: false,
        allowArray: this.arrayFieldsAllowed(),
        fieldTypes: types,
        holderKey: key,
      });
      return this.pickedInput(res, key);
    };
  }

  // The path of a picked input field. A field made in the picker is added to
  // the contract first, held by the layer that reads it.
  async pickedInput(res, groupKey) {
    if (!res) return null;
    if (res.mode === 'create') {
      const r = await this.post('/AddInputField', {
        groupKey, containerPath: res.parentPath, field: res.fieldName, fieldType: res.fieldType,
      });
      if (r.error) return { error: `新建字段失败：${r.error}` };
      return { path: r.path || `${res.parentPath}.${res.fieldName}` };
    }
    if (res.mode !== 'select' || !res.path) return null;
    return { path: res.path };
  }

  onAdd(body) {
    const cur = this.currentLayer();
    if (!cur) return;
    renderKindMenu(body, this.kindMenuItems(cur.isStr), (kind) => {
      if (kind === 'func' || kind === 'stringfunc') this.openFuncMenu(body, kind);
      else if (kind === 'aggregate') this.openAggregateForm(body, null);
      else this.openOperandForm(body, 'add', kind, null);
    });
  }

  openFuncMenu(body, kind) {
    const cur = this.currentLayer();
    const items = this.strFuncsFor(cur.isStr).map((f) => ({ kind: f.name, label: outputLabelOf(f), hint: f.desc }));
    renderKindMenu(body, items, (fn) => this.doAddFuncOperand(kind, fn));
  }

  async doAddFuncOperand(kind, fn) {
    const cur = this.currentLayer();
    const index = opsOf(cur.group).length;
    const groupKey = cur.key;
    const add = cur.isStr
      ? await this.post('/AddStrOperand', { groupKey, index: -1, kind })
      : await this.post('/AddOperand', { groupKey, index: -1, kind, op: '+' });
    if (add.error) {
      this.showHint(add.error);
      return;
    }
    const err = await this.postSet(cur.isStr ? '/SetStrFunc' : '/SetOperandStringFunc', { groupKey, index, fn });
    if (err) {
      await this.postSet(cur.isStr ? '/RemoveStrOperand' : '/RemoveOperand', { groupKey, index });
      this.showHint(err);
      return;
    }
    await this.refreshAll();
    this.tags?.closeDrawer();
  }

  openOperandForm(body, mode, kind, op, index) {
    const cur = this.currentLayer();
    const isStr = cur.isStr;
    const showOp = !isStr && (mode === 'add' ? opsOf(cur.group).length > 0 : index > 0);
    renderOperandForm(body, {
      mode,
      kind,
      showOp,
      showSign: !isStr,
      valueKind: isStr ? 'string' : 'number',
      model: {
        op: op?.op || '+', sign: op?.sign || '+', const: op?.const, path: op?.path || '', fn: op?.fn || '',
      },
      funcs: this.convFor(isStr),
      fnLabel: '函数',
      pickField: this.makePicker(isStr, kind, cur.key),
      onCancel: () => this.tags?.closeDrawer(),
      onConfirm: (v) => (mode === 'add' ? this.doAddOperand(cur, kind, v) : this.doEditOperand(cur, kind, index, v)),
    });
  }

  async doAddOperand(cur, kind, v) {
    const groupKey = cur.key;
    const index = opsOf(cur.group).length;
    const calls = [];
    let newGroup = '';
    if (cur.isStr) {
      const add = await this.post('/AddStrOperand', { groupKey, index: -1, kind });
      if (add.error) return add.error;
      if (kind === 'const') calls.push(['/SetStrConst', { valueStr: v.const ?? '' }]);
      else if (kind === 'field') calls.push(['/SetStrField', { fieldPath: v.path }]);
      else if (kind === 'convert') calls.push(['/SetStrConvert', { fn: v.fn, fieldPath: v.path }]);
    } else {
      const add = await this.post('/AddOperand', { groupKey, index: -1, kind, op: v.op || '+' });
      if (add.error) return add.error;
      newGroup = add.groupKey || '';
      if (kind === 'const') calls.push(['/SetOperandConst', { value: v.const }]);
      else if (kind === 'field') calls.push(['/SetOperandField', { fieldPath: v.path }]);
      else if (kind === 'convert') calls.push(['/SetOperandConvert', { fn: v.fn, fieldPath: v.path }]);
      if (v.sign === '-') calls.push(['/SetOperandSign', { sign: '-' }]);
    }
    for (const [route, keys] of calls) {
      const err = await this.postSet(route, { groupKey, index, ...keys });
      if (err) {
        await this.postSet(cur.isStr ? '/RemoveStrOperand' : '/RemoveOperand', { groupKey, index });
        return err;
      }
    }
    if (kind === 'group' && newGroup) this.groupKey = newGroup;
    await this.refreshAll();
    this.tags?.closeDrawer();
    return undefined;
  }

  async doEditOperand(cur, kind, index, v) {
    const groupKey = cur.key;
    const calls = [];
    if (cur.isStr) {
      if (kind === 'const') calls.push(['/SetStrConst', { valueStr: v.const ?? '' }]);
      else if (kind === 'field') calls.push(['/SetStrField', { fieldPath: v.path }]);
      else if (kind === 'convert') calls.push(['/SetStrConvert', { fn: v.fn, fieldPath: v.path }]);
    } else {
      if (kind === 'const') calls.push(['/SetOperandConst', { value: v.const }]);
      else if (kind === 'field') calls.push(['/SetOperandField', { fieldPath: v.path }]);
      else if (kind === 'convert') calls.push(['/SetOperandConvert', { fn: v.fn, fieldPath: v.path }]);
      calls.push(['/SetOperandSign', { sign: v.sign === '-' ? '-' : '+' }]);
      if (index > 0) calls.push(['/SetOperandOp', { op: v.op || '+' }]);
    }
    for (const [route, keys] of calls) {
      const err = await this.postSet(route, { groupKey, index, ...keys });
      if (err) return err;
    }
    await this.refreshAll();
    this.tags?.closeDrawer();
    return undefined;
  }

  onOpen(item, body) {
    const cur = this.currentLayer();
    if (!cur) return;
    const op = opsOf(cur.group)[item.index];
    if (!op) return;
    if (op.kind === 'group') {
      this.tags?.closeDrawer();
      if (op.group) this.goLayer(op.group.dcfieldholderKey);
      return;
    }
    if (this.readonly) {
      this.tags?.closeDrawer();
      return;
    }
    if (op.kind === 'aggregate') this.openAggregateForm(body, item.index);
    else if (op.kind === 'func' || op.kind === 'stringfunc') this.openFuncArgs(body, item.index);
    else this.openOperandForm(body, 'edit', op.kind, op, item.index);
  }

  async onDelete(index) {
    const cur = this.currentLayer();
    if (!cur) return;
    const op = opsOf(cur.group)[index];
    if (!op) return;
    if (['group', 'func', 'stringfunc', 'aggregate'].includes(op.kind)) {
      const name = KIND_LABEL[op.kind] || '操作数';
      const ok = await ConfirmDialog.ask(escapeHtml(`确定删除该${name}？其内部的配置也会一起删除。`));
      if (!ok) return;
    }
    const err = await this.postSet(cur.isStr ? '/RemoveStrOperand' : '/RemoveOperand', { groupKey: cur.key, index });
    if (err) {
      this.showHint(err);
      return;
    }
    await this.refreshAll();
  }

  // The operand at `index` of the shown layer, read again from the server.
  async reloadOperand(index) {
    const r = await this.post('/TaskSpec', { taskId: this.taskId });
    if (r.error) return { error: r.error };
    this.task = r.task;
    const found = this.locate(this.groupKey);
    if (!found) return { error: '当前算式层已不存在' };
    this.path = found;
    const op = opsOf(found[found.length - 1].group)[index];
    return op ? { op } : { error: '操作数已不存在' };
  }

  openFuncArgs(body, index) {
    const cur = this.currentLayer();
    const op = opsOf(cur.group)[index];
    const isStr = cur.isStr;
    const fnInfo = this.strByName[op.fn];
    const params = fnInfo?.params || [];
    const variadic = params.length > 0 && !!params[params.length - 1].variadic;
    const canAddArg = isStr && op.kind === 'func' && variadic;
    const layers = this.argLayers(op);
    const groupKey = cur.key;
    const redraw = async () => {
      const r = await this.reloadOperand(index);
      if (r.error) return r.error;
      this.openFuncArgs(body, index);
      return undefined;
    };
    renderFuncArgsForm(body, {
      fn: op.fn,
      args: layers.map((a, j) => ({
        label: a.param?.name || '参数' + (j + 1),
        hint: a.param?.variadic ? '（可多个）' : '',
        typeLabel: a.isStr ? '字符串' : '数值',
        summary: this.layerSummary(a.group, a.isStr),
      })),
      showOp: !isStr && index > 0,
      showSign: !isStr,
      model: { op: op.op || '+', sign: op.sign || '+' },
      fixedCount: params.length,
      canAddArg,
      onCancel: () => this.tags?.closeDrawer(),
      onEditArg: (j) => {
        const a = layers[j];
        if (a.isStr) {
          this.tags?.closeDrawer();
          if (a.key) this.goLayer(a.key);
        } else {
          this.openNumArgForm(body, a);
        }
      },
      onAddArg: async () => {
        const err = await this.postSet('/AddStrFuncArg', { groupKey, index, argIndex: -1 });
        return err || redraw();
      },
      onDelArg: async (j) => {
        const err = await this.postSet('/RemoveStrFuncArg', { groupKey, index, argIndex: j });
        return err || redraw();
      },
      onConfirm: async (v) => {
        if (!isStr) {
          let err = await this.postSet('/SetOperandOp', { groupKey, index, op: v.op || '+' });
          if (!err) err = await this.postSet('/SetOperandSign', { groupKey, index, sign: v.sign === '-' ? '-' : '+' });
          if (err) return err;
        }
        await this.refreshAll();
        this.tags?.closeDrawer();
        return undefined;
      },
    });
  }

  openNumArgForm(body, a) {
    const ops = opsOf(a.group);
    let mode = 'const';
    if (ops.length === 1 && ops[0].kind === 'field') mode = 'field';
    else if (ops.length === 1 && ops[0].kind === 'const') mode = 'const';
    else if (ops.length) mode = 'formula';
    const key = a.key;
    renderNumArgForm(body, {
      label: a.label,
      mode,
      value: ops.length === 1 && ops[0].kind === 'const' ? ops[0].const : '',
      path: ops.length === 1 && ops[0].kind === 'field' ? ops[0].path : '',
      summary: ops.length ? this.layerSummary(a.group, false) : '未配置',
      pickField: async () => {
        const res = await this.pickField({
          pickMode: 'field', disableCreate: false, fieldTypes: NUM_FIELD_TYPES, holderKey: key, allowArray: this.arrayFieldsAllowed(),
        });
        return this.pickedInput(res, key);
      },
      onExpand: () => {
        this.tags?.closeDrawer();
        if (key) this.goLayer(key);
      },
      onCancel: () => this.tags?.closeDrawer(),
      onConfirm: async (v) => {
        if (!key) return '该实参未就绪，请重新打开函数';
        if (v.mode === 'formula') {
          this.tags?.closeDrawer();
          return undefined;
        }
        for (let i = ops.length - 1; i >= 1; i--) {
          const err = await this.postSet('/RemoveOperand', { groupKey: key, index: i });
          if (err) return err;
        }
        if (!ops.length) {
          const add = await this.post('/AddOperand', { groupKey: key, index: -1, kind: v.mode === 'field' ? 'field' : 'const', op: '+' });
          if (add.error) return add.error;
        }
        const err = v.mode === 'field'
          ? await this.postSet('/SetOperandField', { groupKey: key, index: 0, fieldPath: v.path })
          : await this.postSet('/SetOperandConst', { groupKey: key, index: 0, value: v.value });
        if (err) return err;
        await this.refreshAll();
        this.tags?.closeDrawer();
        return undefined;
      },
    });
  }

  openAggregateForm(body, index) {
    const cur = this.currentLayer();
    const isStr = cur.isStr;
    const editing = index !== null && index !== undefined;
    const op = editing ? opsOf(cur.group)[index] : null;
    const count = opsOf(cur.group).length;
    const inner = op ? (isStr ? op.str?.root : op.formula?.root) : null;
    const groupKey = cur.key;
    renderAggregateForm(body, {
      mode: editing ? 'edit' : 'add',
      showOp: !isStr && (editing ? index > 0 : count > 0),
      showSign: !isStr,
      model: {
        op: op?.op || '+',
        sign: op?.sign || '+',
        arrayPath: op?.arrayPath || '',
        fn: op?.fn || '',
        argValue: op?.arg?.kind === 'const' && typeof op.arg.const === 'string' ? op.arg.const : '',
      },
      funcs: this.aggFuncsForLayer(isStr),
      innerSummary: inner ? this.layerSummary(inner, isStr) : '（未配置）',
      allowEnterInner: !!inner,
      pickArray: async () => {
        const res = await this.pickField({
          pickMode: 'path', allowFolder: true, allowArray: true, disableCreate: false, holderKey: groupKey,
          currentVal: op?.arrayPath || '',
        });
        if (!res || res.mode !== 'select' || !res.path) return null;
        return { path: res.path };
      },
      onEnterInner: () => {
        this.tags?.closeDrawer();
        if (inner) this.goLayer(inner.dcfieldholderKey);
      },
      onCancel: () => this.tags?.closeDrawer(),
      onConfirm: (v) => this.doSaveAggregate(cur, editing ? index : count, !editing, v),
    });
  }

  async doSaveAggregate(cur, index, adding, v) {
    const groupKey = cur.key;
    const isStr = cur.isStr;
    if (adding) {
      const add = isStr
        ? await this.post('/AddStrOperand', { groupKey, index: -1, kind: 'aggregate' })
        : await this.post('/AddOperand', { groupKey, index: -1, kind: 'aggregate', op: v.op || '+' });
      if (add.error) return add.error;
    }
    const calls = [
      [isStr ? '/SetStrAggregateArray' : '/SetOperandAggregateArray', { arrayPath: v.arrayPath }],
      [isStr ? '/SetStrAggregateFn' : '/SetOperandAggregateFn', { fn: v.fn }],
    ];
    const fn = this.aggByName[v.fn];
    if (isStr && (fn?.extra || []).length) {
      calls.push(['/SetStrAggregateArg', { arg: { kind: 'const', const: v.argValue ?? '' } }]);
    }
    if (!isStr) {
      calls.push(['/SetOperandSign', { sign: v.sign === '-' ? '-' : '+' }]);
      if (index > 0) calls.push(['/SetOperandOp', { op: v.op || '+' }]);
    }
    for (const [route, keys] of calls) {
      const err = await this.postSet(route, { groupKey, index, ...keys });
      if (err) {
        if (adding) await this.postSet(isStr ? '/RemoveStrOperand' : '/RemoveOperand', { groupKey, index });
        return err;
      }
    }
    await this.refreshAll();
    this.tags?.closeDrawer();
    if (adding) {
      const layer = this.currentLayer();
      const op = opsOf(layer?.group)[index];
      const inner = op ? (isStr ? op.str?.root : op.formula?.root) : null;
      if (inner) {
        this.groupKey = inner.dcfieldholderKey;
        await this.refreshAll();
      }
    }
    return undefined;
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
