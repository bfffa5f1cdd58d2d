// The configuration panel of an internal-call node: the node's calls in the
// order it runs them, each with its target internal flow, its input (the
// whole source, or a field mapping driven by the target's input tree) and
// the place where the returned data is mounted in the caller's contract.
// Every change is saved by itself shortly after it is made. Every server or
// user text is inserted as text.
import { HintDialog } from '../../ctrls/hint_dialog.js';
import { ConfirmDialog } from '../../ctrls/confirm_dialog.js';
import { el, escapeHtml } from '../../common/html.js';
import { postJson } from '../../common/request.js';
import { JsonPicker } from './jsonpicker.js';

const SAVE_DELAY = 400;

function btn(text, className, onClick, title) {
  const b = el('button', 'icp-btn' + (className ? ' ' + className : ''), text);
  b.type = 'button';
  if (title) b.title = title;
  b.addEventListener('click', onClick);
  return b;
}

const trim = (v) => String(v ?? '').trim();
const fullPath = (rel) => (rel ? `data.${rel}` : 'data');
const relPath = (full) => {
  const f = trim(full);
  if (f === 'data' || f === '') return '';
  return f.startsWith('data.') ? f.slice(5) : f;
};
const joinPath = (a, b) => (a && b ? `${a}.${b}` : a || b);

function nodeAt(root, rel) {
  let node = root;
  if (!node) return null;
  if (!rel) return node;
  for (const seg of rel.split('.')) {
    node = node && node.children && typeof node.children === 'object' ? node.children[seg] : null;
    if (!node) return null;
  }
  return node;
}

function sortedChildren(node) {
  const children = node && node.children && typeof node.children === 'object' ? node.children : {};
  return Object.keys(children)
    .sort()
    .map((name) => ({ name, node: children[name] || {} }));
}

function flowLabel(f) {
  if (f.nameCN) return `${f.nameCN}（${f.nameEN}）`;
  return f.nameEN || f.id;
}

export function _normalizeCall(raw) {
  const c = raw || {};
  const input = c.input || {};
  const output = c.output || {};
  const fieldMap = Array.isArray(input.fieldMap)
    ? input.fieldMap.map((m) => ({ from: String(m?.from ?? ''), to: String(m?.to ?? '') }))
    : [];
  let mode = input.mode;
  if (mode !== 'whole' && mode !== 'map') mode = fieldMap.length ? 'map' : 'whole';
  return {
    callId: String(c.callId ?? ''),
    targetHandlerId: String(c.targetHandlerId ?? ''),
    input: { mode, sourcePath: String(input.sourcePath ?? ''), fieldMap },
    output: { containerPath: String(output.containerPath ?? ''), merged: !!output.merged },
  };
}

export function _serializeCall(call) {
  const map = call.input.mode === 'map';
  return {
    callId: call.callId,
    targetHandlerId: call.targetHandlerId,
    input: {
      mode: map ? 'map' : 'whole',
      sourcePath: trim(call.input.sourcePath),
      fieldMap: map
        ? call.input.fieldMap.filter((m) => trim(m.from) && trim(m.to)).map((m) => ({ from: trim(m.from), to: trim(m.to) }))
        : [],
    },
    output: { containerPath: trim(call.output.containerPath), merged: !!call.output.merged },
  };
}

// Input fields of the target that the call's mappings leave without a value.
export function _uncoveredInputs(call, inputFields) {
  if (!Array.isArray(inputFields) || !inputFields.length) return [];
  const tos = call.input.fieldMap.map((m) => trim(m.to)).filter((t) => t);
  if (!tos.length) return [];
  const effective = tos.filter((t) => !tos.some((o) => o.startsWith(`${t}.`)));
  const targets = effective.map((t) => `data.${t}`);
  return inputFields.filter((f) => !targets.some((t) => f === t || f.startsWith(`${t}.`)));
}

// The browser caps what requests kept alive past the page may carry.
const KEEPALIVE_LIMIT = 60000;

// `keepalive` lets the request outlive the page (a save sent as it unloads).
async function request(apiBase, route, body, { keepalive = false } = {}) {
  const reply = await postJson(apiBase + route, body ?? {}, { keepalive: keepalive && JSON.stringify(body ?? {}).length <= KEEPALIVE_LIMIT });
  if (!reply.ok) throw new Error(reply.message);
  if (reply.data !== undefined) return reply.data;
  return reply.text ? reply.text : null;
}

export class InternalCallPanel {
  constructor(container, ctx) {
    this.container = container;
    this.apiBase = ctx.apiBase || './api';
    this.handlerId = ctx.handlerId || '';
    this.nodeId = ctx.nodeId || '';
    this.readonly = !!ctx.readonly;
    this.calls = [];
    this.flows = [];
    this.signatures = new Map();
    this.inputTrees = new Map();
    this.available = null;
    this.availableError = '';
    this.design = new Map();
    this.timer = null;
    this.saving = false;
    this.saveSettled = null;
    this.saveDue = false;
    this.dead = false;
    this.hint = new HintDialog();
    this.root = el('div', 'icp-panel');
    container.replaceChildren(this.root);
    // An edit still waiting for its delayed save is sent when the page is
    // hidden or left, so a quick reload or a closed tab keeps it.
    this.onHide = () => {
      if (!this.timer) return;
      if (!this.saving) {
        this._saveNow({ keepalive: true });
        return;
      }
      // A save is in flight: the one due after it could not start once the
      // page is gone, so the current calls go now.
      clearTimeout(this.timer);
      this.timer = null;
      this.saveDue = false;
      this._post('/subflow/setnodecalls', this._saveBody(), { keepalive: true }).catch(() => {});
    };
    this.onVisibility = () => {
      if (document.visibilityState === 'hidden') this.onHide();
    };
    window.addEventListener('pagehide', this.onHide);
    document.addEventListener('visibilitychange', this.onVisibility);
  }

  _post(route, body, options) {
    return request(this.apiBase, route, body, options);
  }

  _showHint(text) {
    this.hint.show(escapeHtml(text));
  }

  _key(call) {
    return call.callId || `#${this.calls.indexOf(call)}`;
  }

  _state(call) {
    const key = this._key(call);
    let s = this.design.get(key);
    if (!s) {
      // A call whose result is not mounted has no mount node yet: it is
      // shown unset until one is chosen.
      const p = trim(call.output.containerPath);
      let mount = '';
      if (p && call.output.merged) mount = p;
      else if (p) {
        const i = p.lastIndexOf('.');
        mount = i > 0 ? p.slice(0, i) : 'data';
      }
      s = { mountNode: mount, anchor: '', mountError: '' };
      this.design.set(key, s);
    }
    return s;
  }

  async load() {
    this.root.replaceChildren(el('div', 'icp-loading', '加载中...'));
    // An edit whose save is still waiting or under way reaches the server
    // before the calls are read again: read earlier, the calls would come
    // back without it, and the next save would store them so.
    if (this.timer) this._saveNow();
    while (this.saving) await this.saveSettled;
    if (this.dead) return;
    let flows;
    let calls;
    try {
      [flows, calls] = await Promise.all([
        this._post('/subflow/list', { handlerID: this.handlerId }),
        this._post('/subflow/nodecalls', { handlerID: this.handlerId, nodeId: this.nodeId }),
      ]);
    } catch (err) {
      if (!this.dead) this.root.replaceChildren(el('div', 'icp-error', `加载失败：${err.message}`));
      return;
    }
    if (this.dead) return;
    this.flows = Array.isArray(flows) ? flows : [];
    this.calls = (Array.isArray(calls) ? calls : []).map(_normalizeCall);
    this.design.clear();
    this.available = null;
    this.availableError = '';
    try {
      const reply = await this._post('/subflow/available', { handlerID: this.handlerId, nodeId: this.nodeId });
      this.available = reply && typeof reply === 'object' ? reply.schema || null : null;
    } catch (err) {
      this.availableError = err.message;
    }
    await this._loadSignatures();
    if (!this.dead) this.draw();
  }

  async _loadSignatures() {
    const targets = [...new Set(this.calls.map((c) => c.targetHandlerId).filter((t) => t))];
    await Promise.all(
      targets.map(async (target) => {
        const cached = this.signatures.get(target);
        if (cached && !cached.error) return;
        try {
          const sig = await this._post('/subflow/signature', { handlerID: target });
          let tree = null;
          try {
            tree = sig?.outputSchema ? JSON.parse(sig.outputSchema) : null;
          } catch {
            tree = null;
          }
          const input = await this._post('/subflow/input-schema', { handlerID: target });
          this.signatures.set(target, {
            tree: tree && typeof tree === 'object' ? tree : null,
            outputPath: sig?.outputPath || 'data',
            inputFields: Array.isArray(sig?.inputFields) ? sig.inputFields : [],
            error: '',
          });
          this.inputTrees.set(target, input?.schema || null);
        } catch (err) {
          this.signatures.set(target, { tree: null, outputPath: 'data', inputFields: [], error: err.message });
          this.inputTrees.delete(target);
        }
      }),
    );
  }

  _forget(target) {
    this.signatures.delete(target);
    this.inputTrees.delete(target);
  }

  // ---- drawing -------------------------------------------------------------

  draw() {
    if (this.dead) return;
    const scroll = this.root.scrollTop;
    const parts = this.calls.map((call, i) => this._card(call, i));
    if (!this.calls.length) {
      const empty = el('div', 'icp-empty', '尚未配置内部流程调用。');
      if (!this.readonly) empty.appendChild(document.createTextNode('请在下方选择目标内部流程后添加。'));
      parts.push(empty);
    }
    if (!this.readonly) parts.push(this._addArea());
    // A chooser open over the panel stays open when the panel is drawn again
    // behind it (a save's reply may arrive while the designer chooses).
    const cover = this.root.querySelector(':scope > .icp-cover');
    this.root.replaceChildren(...parts);
    if (cover) this.root.appendChild(cover);
    this.root.scrollTop = scroll;
  }

  _row(label, ...content) {
    const row = el('div', 'icp-row');
    row.appendChild(el('span', 'icp-label', label));
    const value = el('div', 'icp-value');
    value.append(...content.filter((c) => c));
    row.appendChild(value);
    return row;
  }

  _flowSelect(current, firstLabel) {
    const select = el('select', 'icp-select');
    const first = el('option', '', firstLabel);
    first.value = '';
    select.appendChild(first);
    for (const f of this.flows) {
      const o = el('option', '', flowLabel(f));
      o.value = f.id;
      select.appendChild(o);
    }
    if (current && !this.flows.some((f) => f.id === current)) {
      const o = el('option', '', `${current}（已失效）`);
      o.value = current;
      select.appendChild(o);
    }
    select.value = current || '';
    return select;
  }

  _crumb(full, clickable, onPick) {
    const box = el('span', 'icp-crumb');
    const segs = (full || 'data').split('.');
    segs.forEach((seg, i) => {
      if (i) box.appendChild(el('span', 'icp-crumb-sep', '/'));
      const last = i === segs.length - 1;
      if (clickable && !last) {
        const s = el('button', 'icp-crumb-seg icp-link', seg);
        s.type = 'button';
        s.addEventListener('click', () => onPick(segs.slice(1, i + 1).join('.')));
        box.appendChild(s);
      } else {
        box.appendChild(el('span', 'icp-crumb-seg' + (last ? ' icp-crumb-last' : ''), seg));
      }
    });
    return box;
  }

  _sourceAnchor(call) {
    const s = this._state(call);
    if (!s.anchor) return { full: trim(call.input.sourcePath) || 'data', from: '' };
    const m = call.input.fieldMap.find((x) => trim(x.to) === s.anchor);
    const from = m ? trim(m.from) : '';
    return { full: joinPath(trim(call.input.sourcePath) || 'data', from), from };
  }

  _card(call, index) {
    const card = el('div', 'icp-card');
    card.dataset.index = String(index);
    const head = el('div', 'icp-card-head');
    head.appendChild(el('span', 'icp-badge', index + 1));
    if (this.readonly) {
      const flow = this.flows.find((f) => f.id === call.targetHandlerId);
      head.appendChild(el('span', 'icp-target-text', flow ? flowLabel(flow) : call.targetHandlerId));
    } else {
      const select = this._flowSelect(call.targetHandlerId, '— 选择内部流程 —');
      select.classList.add('icp-target');
      select.addEventListener('change', () => this._changeTarget(call, select.value));
      head.appendChild(select);
      head.append(
        btn('↑', 'icp-icon', () => this._move(index, -1), '上移'),
        btn('↓', 'icp-icon', () => this._move(index, 1), '下移'),
        btn('✕', 'icp-icon icp-danger', () => this._delete(call), '删除'),
      );
    }
    card.appendChild(head);
    const body = el('div', 'icp-card-body');
    body.append(this._inputSection(call), this._outputSection(call));
    card.appendChild(body);
    return card;
  }

  _inputSection(call) {
    const sec = el('div', 'icp-section');
    sec.appendChild(el('div', 'icp-section-title', '输入'));
    const s = this._state(call);
    const map = call.input.mode === 'map';
    const source = map && trim(call.input.sourcePath)
      ? this._crumb(this._sourceAnchor(call).full, false)
      : el('span', 'icp-path', trim(call.input.sourcePath) || '未配置');
    const pick = this.readonly ? null : btn('选择', 'icp-small', () => this._pickSource(call));
    sec.appendChild(this._row('输入源', source, pick));
    const modeBtn = this._modeSwitch(call);
    sec.appendChild(
      this._row('目标路径', this._crumb(fullPath(s.anchor), map, (rel) => this._enter(call, rel)), modeBtn),
    );
    if (!map) {
      sec.appendChild(el('div', 'icp-note', '整棵直传：把输入源整棵作为内部流程数据合约根（data）的内容。'));
      return sec;
    }
    const tree = this.inputTrees.get(call.targetHandlerId);
    if (!tree) {
      sec.appendChild(el('div', 'icp-error', '无法获取目标流程的输入规约，不能建立字段映射'));
      return sec;
    }
    sec.appendChild(this._mapTable(call, tree));
    const sig = this.signatures.get(call.targetHandlerId);
    const uncovered = _uncoveredInputs(call, sig?.inputFields);
    if (uncovered.length) sec.appendChild(el('div', 'icp-error', `未覆盖的必填输入：${uncovered.join('、')}`));
    return sec;
  }

  // The two input modes side by side, the current one marked; view-only
  // mode names the current one.
  _modeSwitch(call) {
    const current = call.input.mode === 'map' ? 'map' : 'whole';
    const names = { whole: '整棵直传', map: '字段映射' };
    if (this.readonly) return el('span', 'icp-mode-text', names[current]);
    const box = el('span', 'icp-modes');
    box.title = '输入方式';
    for (const mode of ['whole', 'map']) {
      const on = mode === current;
      const b = btn(names[mode], 'icp-small icp-mode-opt' + (on ? ' icp-mode-on' : ''), () => {
        if (!on) this._toggleMode(call);
      });
      b.dataset.mode = mode;
      b.setAttribute('aria-pressed', String(on));
      box.appendChild(b);
    }
    return box;
  }

  _mapTable(call, tree) {
    const s = this._state(call);
    const anchorNode = nodeAt(tree, s.anchor);
    const children = sortedChildren(anchorNode);
    if (!children.length) return el('div', 'icp-note', '目标数据合约根（data）下没有子项，无需建立映射。');
    const table = el('div', 'icp-map');
    for (const h of ['输入源字段', '', '目标 data 子项', '类型']) table.appendChild(el('div', 'icp-map-head', h));
    const anchorFrom = this._sourceAnchor(call).from;
    for (const { name, node } of children) {
      const to = joinPath(s.anchor, name);
      const m = call.input.fieldMap.find((x) => trim(x.to) === to);
      const from = m ? trim(m.from) : '';
      let shown = from;
      if (from && anchorFrom && from.startsWith(`${anchorFrom}.`)) shown = from.slice(anchorFrom.length + 1);
      const srcText = from ? shown : '未选';
      let src;
      if (this.readonly) src = el('span', 'icp-map-src', srcText);
      else {
        src = btn(srcText, 'icp-map-src', () => this._pickMapping(call, to, node), '选择输入源字段');
      }
      if (!from) src.classList.add('icp-unset');
      src.dataset.to = to;
      table.appendChild(src);
      table.appendChild(el('span', 'icp-map-arrow', '→'));
      table.appendChild(el('span', 'icp-map-target', name));
      const container = node.kind === 'object' || node.kind === 'array';
      const typeText = container ? node.kind : node.fieldType || '字段';
      if (container && !this.readonly) {
        const t = btn(`${typeText} ›`, 'icp-map-type icp-link', () => this._enter(call, to), '进入该字段的子项');
        t.dataset.to = to;
        table.appendChild(t);
      } else {
        table.appendChild(el('span', 'icp-map-type', typeText));
      }
    }
    return table;
  }

  _outputSection(call) {
    const sec = el('div', 'icp-section');
    sec.appendChild(el('div', 'icp-section-title', '输出'));
    const sig = call.targetHandlerId ? this.signatures.get(call.targetHandlerId) : null;
    if (sig?.error) {
      sec.appendChild(el('div', 'icp-error', `无法获取目标流程返回结构：${sig.error}`));
    } else {
      const name = sig?.tree?.name || sig?.outputPath || 'data';
      sec.appendChild(this._row('返回结构', el('span', 'icp-path', name), btn('查看', 'icp-small', () => this._viewOutput(call))));
    }
    const s = this._state(call);
    if (!this.readonly && sig?.tree?.name === 'data') {
      sec.appendChild(el('div', 'icp-note', '返回结构的根是 data：其子项将合并到所选挂载节点下，挂载节点须为 data 下的对象节点。'));
    }
    if (!this.readonly) {
      sec.appendChild(
        this._row(
          '挂载节点',
          s.mountNode ? el('span', 'icp-path icp-mount-node', s.mountNode) : el('span', 'icp-mount-node icp-unset', '未挂载'),
          btn('选择', 'icp-small icp-pick-mount', () => this._pickMount(call)),
        ),
      );
    }
    const container = trim(call.output.containerPath);
    if (container) {
      const ok = el('span', 'icp-ok', '挂载成功');
      ok.title = container;
      sec.appendChild(this._row('挂载情况', ok, btn('查看', 'icp-small', () => this._viewMounted())));
    } else {
      sec.appendChild(this._row('挂载情况', el('span', s.mountError ? 'icp-error' : 'icp-muted', s.mountError || '未挂载')));
    }
    const listed = this.flows.some((f) => f.id === call.targetHandlerId);
    if (!this.readonly && call.targetHandlerId && listed && sig && !sig.error && !container) {
      sec.appendChild(el('div', 'icp-error', '返回数据尚未挂载，流程图校验将失败'));
    }
    return sec;
  }

  _addArea() {
    if (!this.flows.length) {
      return el('div', 'icp-note', '当前应用内没有可调用的内部流程。请先在应用页面的「内部流程」标签中点「+ 添加内部流程」创建。');
    }
    const card = el('div', 'icp-card icp-add');
    card.appendChild(el('div', 'icp-card-head', '添加调用'));
    const body = el('div', 'icp-add-body');
    const select = this._flowSelect('', '— 选择目标内部流程 —');
    select.classList.add('icp-add-select');
    body.append(select, btn('添加', 'icp-primary icp-add-btn', () => this._add(select.value)));
    card.appendChild(body);
    return card;
  }

  // ---- choosers --------------------------------------------------------------

  _choose(options) {
    return new Promise((resolve) => {
      if (!this.root || !this.root.isConnected) {
        this._showHint('当前环境不支持选择');
        resolve(null);
        return;
      }
      const cover = el('div', 'icp-cover');
      this.root.appendChild(cover);
      const picker = new JsonPicker({
        ...options,
        container: cover,
        onSelect: (path, node) => {
          cover.remove();
          resolve({ path, node });
        },
        onCreate: (name) => {
          cover.remove();
          resolve({ create: name });
        },
        onCancel: () => {
          cover.remove();
          resolve(null);
        },
      });
      picker.open();
    });
  }

  async _pickSource(call) {
    if (!this.available) {
      this._showHint(this.availableError ? `无法获取本节点可用数据：${this.availableError}` : '本节点暂无可用数据，无法选择输入源');
      return;
    }
    const got = await this._choose({
      root: this.available,
      title: '选择输入源（本节点之前已产生的数据）',
      pickKinds: ['object', 'array'],
      allowRoot: true,
      initialPath: relPath(call.input.sourcePath),
    });
    if (!got || this.dead) return;
    call.input.sourcePath = fullPath(got.path);
    this.draw();
    this._scheduleSave();
  }

  async _toggleMode(call) {
    const s = this._state(call);
    if (call.input.mode !== 'map') {
      call.input.mode = 'map';
      s.anchor = '';
      this.draw();
      this._scheduleSave();
      return;
    }
    const count = call.input.fieldMap.filter((m) => trim(m.from) && trim(m.to)).length;
    if (count) {
      const yes = await ConfirmDialog.ask(escapeHtml(`切换为整棵直传将丢弃已设置的 ${count} 条字段映射（含子路径映射），是否继续？`));
      if (!yes || this.dead) return;
    }
    call.input.mode = 'whole';
    call.input.fieldMap = [];
    s.anchor = '';
    this.draw();
    this._scheduleSave();
  }

  async _pickMapping(call, to, targetNode) {
    if (!this.available) {
      this._showHint(this.availableError ? `无法获取本节点可用数据：${this.availableError}` : '本节点暂无可用数据，无法选择输入源字段');
      return;
    }
    const anchor = this._sourceAnchor(call);
    const anchorNode = nodeAt(this.available, relPath(anchor.full));
    const hadSource = !!trim(call.input.sourcePath);
    if (!anchorNode) {
      this._showHint('输入源路径在当前可用数据中不存在，请重新选择输入源');
      return;
    }
    const wantKind = targetNode?.kind;
    const wantType = targetNode?.fieldType || '';
    const got = await this._choose({
      root: anchorNode,
      flat: true,
      title: `选择输入源字段（当前层：${anchor.full}）`,
      disabledPredicate: (node) => {
        if (wantKind === 'object' || wantKind === 'array') return node?.kind !== wantKind;
        return node?.kind !== 'field' || (node?.fieldType || '') !== wantType;
      },
    });
    if (!got || this.dead) return;
    // Fields picked without a source are picked under the root, which then
    // becomes the source that is shown and saved.
    if (!hadSource) call.input.sourcePath = 'data';
    const source = trim(call.input.sourcePath) || 'data';
    const chosen = `${anchor.full}.${got.path}`;
    const from = chosen.startsWith(`${source}.`) ? chosen.slice(source.length + 1) : chosen;
    const m = call.input.fieldMap.find((x) => trim(x.to) === to);
    if (m) m.from = from;
    else call.input.fieldMap.push({ from, to });
    this.draw();
    this._scheduleSave();
  }

  _enter(call, rel) {
    if (rel) {
      const m = call.input.fieldMap.find((x) => trim(x.to) === rel);
      if (!m || !trim(m.from)) {
        const name = rel.split('.').pop();
        this._showHint(`请先为「${name}」选择输入源字段，再进入它的子项`);
        return;
      }
    }
    this._state(call).anchor = rel;
    this.draw();
  }

  async _pickMount(call) {
    if (!this.available) {
      this._showHint(this.availableError ? `无法获取调用方数据合约：${this.availableError}` : '调用方数据合约未就绪，无法选择挂载节点');
      return;
    }
    const s = this._state(call);
    const sig = this.signatures.get(call.targetHandlerId);
    // A result whose root is the whole contract root is merged into the
    // chosen object; the caller's root itself already holds the run's input,
    // so such a result needs an object below it.
    const mergedRoot = sig?.tree?.name === 'data';
    const throughArray = (path) => {
      let node = this.available;
      for (const seg of path ? path.split('.') : []) {
        node = node?.children?.[seg];
        if (!node || node.kind === 'array') return true;
      }
      return false;
    };
    const got = await this._choose({
      root: this.available,
      title: '选择挂载节点（路径上不能有数组节点）',
      pickKinds: ['object'],
      allowRoot: true,
      initialPath: relPath(s.mountNode),
      disabledPredicate: (node, path) => throughArray(path),
      // Such a result needs an object under the root; one can be made here
      // when the caller has none (or none that fits).
      create: mergedRoot ? { label: '新建对象并挂载', placeholder: '新对象名称（data 下）' } : undefined,
    });
    if (!got || this.dead) return;
    if (got.create) {
      await this._mountOutput(call, got.create);
      return;
    }
    s.mountNode = fullPath(got.path);
    await this._mountOutput(call);
  }

  // Mounts the returned data at the call's mount node; with `newObject` the
  // result goes into a new object of that name under the root, made for
  // this call (it goes away with the call's container).
  async _mountOutput(call, newObject = '') {
    const s = this._state(call);
    s.mountError = '';
    if (!call.targetHandlerId) {
      this._showHint('请先选择目标内部流程');
      return;
    }
    if (!call.callId) {
      this._showHint('该调用尚未保存，请稍后重试');
      return;
    }
    const sig = this.signatures.get(call.targetHandlerId);
    const tree = sig?.tree;
    if (!tree || !tree.name) {
      this._showHint('无法获取目标流程的返回结构，不能挂载');
      return;
    }
    if (newObject) {
      await this._mountInNewObject(call, tree, newObject);
      return;
    }
    const name = tree.name;
    const merged = name === 'data';
    const mount = s.mountNode || 'data';
    if (merged && mount === 'data') {
      s.mountError = '返回结构的根是 data，不能合并到调用方的数据合约根 data，请选择其下的对象节点，或新建对象并挂载';
      this._showHint(s.mountError);
      this.draw();
      return;
    }
    const wanted = merged ? mount : `${mount}.${name}`;
    const current = trim(call.output.containerPath);
    if (current === wanted && !!call.output.merged === merged) {
      this.draw();
      return;
    }
    if (current && (mount === current || mount.startsWith(`${current}.`))) {
      s.mountError = '挂载节点不能位于当前输出容器内部，请另选节点';
      this._showHint(s.mountError);
      this.draw();
      return;
    }
    await this._replaceContainer(call, { parentPath: mount, name, spec: tree, merged, path: wanted });
    this.draw();
  }

  async _mountInNewObject(call, tree, name) {
    const path = `data.${name}`;
    const spec = { ...tree, name, kind: 'object' };
    if (await this._replaceContainer(call, { parentPath: 'data', name, spec, merged: true, path })) {
      this._state(call).mountNode = call.output.containerPath;
    }
    this.draw();
  }

  // Removes the call's output container, registers the new one for the call
  // and saves. A failure is kept as the call's mount failure and shown.
  async _replaceContainer(call, { parentPath, name, spec, merged, path }) {
    try {
      if (trim(call.output.containerPath)) {
        await this._post('/dc/del-from-holder', { handlerID: this.handlerId, executorID: this.nodeId, dcfieldholderKey: call.callId });
        call.output.containerPath = '';
        call.output.merged = false;
      }
      const reply = await this._post('/dc/gen-from-spec', {
        handlerID: this.handlerId,
        parentPath,
        name,
        spec,
        executorID: this.nodeId,
        dcfieldholderKey: call.callId,
      });
      call.output.containerPath = String(reply?.path ?? path);
      call.output.merged = merged;
      await this._saveNow();
      return true;
    } catch (err) {
      this._state(call).mountError = err.message;
      this._showHint(`挂载返回数据失败：${err.message}`);
      return false;
    }
  }

  async _viewOutput(call) {
    const tree = this.signatures.get(call.targetHandlerId)?.tree;
    if (!tree) {
      this._showHint('无法获取目标流程的返回结构');
      return;
    }
    await this._choose({ root: tree, viewOnly: true, title: '返回结构（目标内部流程的输出）' });
  }

  async _viewMounted() {
    let reply;
    try {
      reply = await this._post('/subflow/dc-schema', { handlerID: this.handlerId });
    } catch (err) {
      this._showHint(`获取数据合约规约失败：${err.message}`);
      return;
    }
    if (!reply?.schema) {
      this._showHint('无法获取调用方数据合约规约');
      return;
    }
    await this._choose({ root: reply.schema, viewOnly: true, title: '挂载后的整体结构（调用方 data）' });
  }

  // ---- list changes --------------------------------------------------------------

  async _add(target) {
    if (!target) {
      this._showHint('请先选择目标内部流程');
      return;
    }
    this.calls.push(_normalizeCall({ targetHandlerId: target, input: { mode: 'whole' } }));
    this._forget(target);
    await this._loadSignatures();
    this.draw();
    await this._saveNow();
    this.draw();
  }

  async _changeTarget(call, target) {
    if (target === call.targetHandlerId) return;
    if (trim(call.output.containerPath) && call.callId) {
      try {
        await this._post('/dc/del-from-holder', { handlerID: this.handlerId, executorID: this.nodeId, dcfieldholderKey: call.callId });
      } catch (err) {
        this._showHint(`注销输出容器失败：${err.message}`);
      }
    }
    call.output.containerPath = '';
    call.output.merged = false;
    this.design.delete(this._key(call));
    call.targetHandlerId = target;
    call.input.fieldMap = [];
    this._forget(target);
    await this._loadSignatures();
    this.draw();
    this._scheduleSave();
  }

  _move(index, delta) {
    const j = index + delta;
    if (j < 0 || j >= this.calls.length) return;
    const keyA = this._key(this.calls[index]);
    const keyB = this._key(this.calls[j]);
    [this.calls[index], this.calls[j]] = [this.calls[j], this.calls[index]];
    // Design state of calls without an ID follows them to their new places.
    if (keyA.startsWith('#') || keyB.startsWith('#')) this.design.clear();
    this.draw();
    this._scheduleSave();
  }

  async _delete(call) {
    if (call.callId) {
      try {
        await this._post('/dc/del-from-holder', { handlerID: this.handlerId, executorID: this.nodeId, dcfieldholderKey: call.callId });
      } catch (err) {
        this._showHint(`注销输出容器失败：${err.message}`);
      }
    }
    const i = this.calls.indexOf(call);
    if (i >= 0) this.calls.splice(i, 1);
    this.design.clear();
    this.draw();
    this._scheduleSave();
  }

  // ---- saving --------------------------------------------------------------------

  _scheduleSave() {
    if (this.readonly) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this._saveNow();
    }, SAVE_DELAY);
  }

  _saveBody() {
    const sent = this.calls.filter((c) => c.targetHandlerId);
    return { handlerID: this.handlerId, nodeId: this.nodeId, calls: sent.map(_serializeCall) };
  }

  async _saveNow({ keepalive = false } = {}) {
    if (this.readonly) return;
    if (this.timer) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    if (this.saving) {
      this.saveDue = true;
      return;
    }
    this.saving = true;
    let settle;
    this.saveSettled = new Promise((resolve) => { settle = resolve; });
    const sent = this.calls.filter((c) => c.targetHandlerId);
    try {
      const reply = await this._post('/subflow/setnodecalls', this._saveBody(), { keepalive });
      const returned = Array.isArray(reply?.calls) ? reply.calls : [];
      returned.forEach((r, i) => {
        if (sent[i] && r?.callId && sent[i].callId !== r.callId) {
          const oldKey = this._key(sent[i]);
          sent[i].callId = String(r.callId);
          const s = this.design.get(oldKey);
          if (s) {
            this.design.delete(oldKey);
            this.design.set(sent[i].callId, s);
          }
        }
      });
    } catch (err) {
      if (!this.dead) this._showHint(`保存失败：${err.message}`);
    } finally {
      this.saving = false;
      settle();
    }
    if (this.saveDue) {
      this.saveDue = false;
      await this._saveNow();
    }
  }

  unmount() {
    window.removeEventListener('pagehide', this.onHide);
    document.removeEventListener('visibilitychange', this.onVisibility);
    if (this.timer) this._saveNow({ keepalive: true });
    this.dead = true;
    this.container.replaceChildren();
  }
}

export function mount(container, ctx) {
  const panel = new InternalCallPanel(container, ctx || {});
  panel.load();
  return {
    unmount: () => panel.unmount(),
    refresh: () => panel.load(),
  };
}
