import { FT_CLASSES, FT_LABELS, FT_OPTIONS, ftNameToValue, ftValueToName } from './fieldtype.js';
import { el, escapeHtml } from './html.js';
import { jsonOf, postJson } from './request.js';
import { HintDialog } from '../ctrls/hint_dialog.js';

// The console's message box, for what the forms cannot take.
const hint = new HintDialog();
const say = (text) => hint.show(escapeHtml(text));

const CSS = `
.fpk-overlay{background:#fff;font-size:13px;color:#303133;display:flex;flex-direction:column;min-height:260px;border:1px solid #e4e7ed;border-radius:8px;overflow:hidden}
.ccl-drawer>.fpk-overlay{margin:-18px -24px;border:none;border-radius:0}
.ccl-drawer>.fpk-overlay .fpk-inner{padding:18px 24px}
.fpk-inner{display:flex;flex-direction:column;gap:10px;padding:12px 14px;flex:1}
.fpk-head{display:flex;align-items:center;justify-content:space-between}
.fpk-title{font-size:14px;font-weight:600}
.fpk-crumb{color:#909399;word-break:break-all}
.fpk-seg{color:#2196f3;cursor:pointer}
.fpk-seg:hover{text-decoration:underline}
.fpk-seg.fpk-plain{color:#303133;cursor:default;text-decoration:none}
.fpk-list{display:flex;flex-direction:column;gap:4px;flex:1;overflow:auto;max-height:320px}
.fpk-row{display:flex;align-items:center;gap:8px;padding:7px 10px;border:1px solid #ebeef5;border-radius:6px;cursor:pointer}
.fpk-row:hover{border-color:#90caf9;background:#f5faff}
.fpk-row.fpk-disabled{cursor:default;opacity:.75}
.fpk-row.fpk-disabled:hover{border-color:#ebeef5;background:none}
.fpk-mark{width:12px;color:#909399;flex:none}
.fpk-label{flex:1;min-width:0;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.fpk-badge{font-size:11px;line-height:18px;padding:0 7px;border-radius:9px;background:#f4f4f5;color:#909399;flex:none}
.fpk-badge.fpt-s{background:#ecf5ff;color:#409eff}.fpk-badge.fpt-i,.fpk-badge.fpt-l,.fpk-badge.fpt-f{background:#f0f9eb;color:#67c23a}
.fpk-badge.fpt-b{background:#fdf6ec;color:#e6a23c}.fpk-badge.fpt-t{background:#f4f0ff;color:#7c4dff}.fpk-badge.fpt-id{background:#fef0f0;color:#f56c6c}
.fpk-badge.fpt-arr{background:#fff3e0;color:#ef6c00}.fpk-badge.fpt-obj{background:#e3f2fd;color:#1976d2}
.fpk-empty{color:#909399;padding:14px 4px}
.fpk-inline-error{color:#f56c6c;font-size:12px;padding:2px 10px}
.fpk-foot{display:flex;gap:8px;justify-content:flex-end;flex-wrap:wrap}
.fpk-btn{height:30px;padding:0 12px;border-radius:4px;border:1px solid #dcdfe6;background:#fff;color:#606266;cursor:pointer;font-size:12px}
.fpk-btn:hover{border-color:#2196f3;color:#2196f3}
.fpk-primary{background:#2196f3;border-color:#2196f3;color:#fff}
.fpk-primary:hover{background:#1e88e5;color:#fff}
.fpk-form{display:grid;grid-template-columns:max-content 1fr;gap:8px 10px;align-items:center;width:100%}
.fpk-form input,.fpk-form select{height:30px;padding:0 8px;border:1px solid #dcdfe6;border-radius:4px;font-size:13px}
.fpk-form .fpk-foot{grid-column:1/-1}
.fpk-error{color:#f56c6c}
`;

let styleRefs = 0;
let styleEl = null;

function addStyle() {
  styleRefs += 1;
  if (!styleEl) {
    styleEl = document.createElement('style');
    styleEl.id = 'fieldpicker-styles';
    styleEl.textContent = CSS;
    document.head.appendChild(styleEl);
  }
}

function releaseStyle() {
  styleRefs = Math.max(0, styleRefs - 1);
  if (!styleRefs && styleEl) {
    styleEl.remove();
    styleEl = null;
  }
}

function typeOption(value) {
  if (value === undefined || value === null || value === '') return 0;
  const code = ftNameToValue(ftValueToName(value));
  return FT_LABELS[code] !== undefined && code !== 0 ? code : 0;
}

function parentOf(path) {
  const i = String(path).lastIndexOf('.');
  return i < 0 ? '' : path.slice(0, i);
}

// Picks (or describes a new) path of a handler's data contract, inside a
// data-contract editing session so that containers created and then not used
// are removed again.
export class FieldPicker {
  constructor(options = {}) {
    this.o = options;
    this.apiBase = options.apiBase || '/frame/api';
    this.inputType = options.inputType ?? 1;
    this.pickMode = options.pickMode === 'path' ? 'path' : 'field';
    this.lockPath = options.lockPath || '';
    this.observer = !!options.disableCreate;
    this.addPathType = options.addPathType === 'array' || options.addPathType === 'object' ? options.addPathType : '';
    this.folderType = options.folderType === 'array' || options.folderType === 'object' ? options.folderType : '';
    this.addFieldType = typeOption(options.addFieldType);
    const list = Array.isArray(options.fieldTypes) ? options.fieldTypes.map(typeOption).filter((c) => c) : [];
    this.fieldTypes = list.length ? new Set(list) : null;
    this.fieldType = this.fieldTypes ? 0 : typeOption(options.fieldType);
    this.overlay = null;
    this.hidden = [];
    this.committed = false;
    this.closed = false;
    this.sessionOpen = false;
  }

  async _post(route, body) {
    const reply = await postJson(this.apiBase + route, body);
    if (reply.status === 0) throw new TypeError(reply.message);
    if (!reply.ok) throw new Error(reply.message);
    return jsonOf(reply);
  }

  _sessionBody() {
    return { handlerID: this.o.handlerId, executorID: this.o.executorID, dcfieldholderKey: this.o.dcfieldholderKey };
  }

  _sessionAllowed() {
    return !this.observer && this.o.handlerId && this.o.executorID && this.o.dcfieldholderKey;
  }

  async open() {
    const missing = [];
    if (!this.o.container) missing.push('container');
    if (!this.o.handlerId) missing.push('handlerID');
    if (!this.o.executorID) missing.push('executorID');
    if (!this.o.dcfieldholderKey) missing.push('dcfieldholderKey');
    addStyle();
    this.styled = true;
    if (!this.o.container) {
      // Nowhere to show the error: report a cancel.
      this.close();
      if (typeof this.o.onCancel === 'function') this.o.onCancel();
      return;
    }
    this._attach();
    if (missing.length) {
      const box = el('div', 'fpk-inner');
      box.appendChild(el('div', 'fpk-error', `缺少必要参数: ${missing.join(', ')}`));
      const foot = el('div', 'fpk-foot');
      foot.appendChild(this._button('返回', '', () => this._cancel()));
      box.appendChild(foot);
      this.overlay.replaceChildren(box);
      return;
    }
    if (this._sessionAllowed()) {
      this.sessionOpen = true;
      this._post('/dc/begin-session', this._sessionBody()).catch(() => {});
    }
    if (!(await this._loadTree())) return;
    const init = this.o.initialField || '';
    if (this.lockPath) this.current = this.lockPath;
    else if (!init) this.current = 'data';
    else if (this.o.allowFolder && this.types.has(init) && !this.leaf.get(init)) this.current = init;
    else {
      const parent = parentOf(init);
      this.current = parent && this.types.has(parent) && !this.leaf.get(parent) ? parent : 'data';
    }
    this._draw();
  }

  _attach() {
    const c = this.o.container;
    this.host = c.closest('.ccl-drawer') || c;
    for (const child of [...this.host.children]) {
      if (child.style.display !== 'none') {
        this.hidden.push(child);
        child.style.display = 'none';
      }
    }
    this.overlay = el('div', 'fpk-overlay');
    this.host.appendChild(this.overlay);
  }

  async _loadTree() {
    try {
      const reply = await this._post('/dc/tree', { handlerID: this.o.handlerId });
      this.tree = Array.isArray(reply?.tree) ? reply.tree : [];
    } catch (err) {
      if (this.closed) return false;
      const box = el('div', 'fpk-inner');
      box.appendChild(el('div', 'fpk-error', `加载字段树失败: ${err.message}`));
      const foot = el('div', 'fpk-foot');
      foot.appendChild(this._button('关闭', '', () => this._cancel()));
      box.appendChild(foot);
      this.overlay.replaceChildren(box);
      return false;
    }
    this.types = new Map([['data', 0]]);
    this.leaf = new Map([['data', false]]);
    const walk = (nodes) => {
      for (const n of nodes || []) {
        this.types.set(n.path, Number(n.type) || 0);
        this.leaf.set(n.path, !!n.isLeaf);
        walk(n.children);
      }
    };
    walk(this.tree);
    return !this.closed;
  }

  _children(path) {
    let nodes = this.tree;
    const segs = path.split('.').slice(1);
    for (const s of segs) {
      const n = (nodes || []).find((x) => x.key === s && !x.isLeaf);
      if (!n) return [];
      nodes = n.children || [];
    }
    return nodes || [];
  }

  _isArray(path) {
    return this.types.get(path) === 1 && this.leaf.get(path) === false;
  }

  _crossesArray(path) {
    if (this.o.allowArray) return false;
    const segs = String(path).split('.');
    for (let i = 1; i <= segs.length; i++) {
      if (this._isArray(segs.slice(0, i).join('.'))) return true;
    }
    return false;
  }

  _button(text, cls, onClick) {
    const b = el('button', 'fpk-btn' + (cls ? ' ' + cls : ''), text);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  _filtered() {
    let list = this._children(this.current);
    if (this.o.allowFolder && !this.lockPath) list = list.filter((n) => !n.isLeaf);
    if (this.folderType === 'array') list = list.filter((n) => !n.isLeaf && Number(n.type) === 1);
    else if (this.folderType === 'object') list = list.filter((n) => !n.isLeaf && Number(n.type) === 0);
    if (this.fieldTypes) list = list.filter((n) => !n.isLeaf || this.fieldTypes.has(Number(n.type)));
    else if (this.fieldType) list = list.filter((n) => !n.isLeaf || Number(n.type) === this.fieldType);
    return list;
  }

  _emptyHint() {
    if (this.folderType === 'array') return '当前路径下暂无数组路径，可通过下方按钮新建数组';
    if (this.folderType === 'object') return '当前路径下暂无对象路径，可通过下方按钮新建路径';
    if (this.fieldTypes || this.fieldType) {
      return this.observer ? '当前路径下暂无类型匹配的字段' : '当前路径下暂无类型匹配的字段，可通过下方按钮新建字段';
    }
    if (this.o.allowFolder && !this.lockPath) return '当前路径下暂无子路径，可通过下方按钮新建路径';
    return '当前路径下暂无内容，可通过下方按钮新建路径或字段';
  }

  _draw() {
    if (this.closed) return;
    const box = el('div', 'fpk-inner');
    const head = el('div', 'fpk-head');
    head.appendChild(el('span', 'fpk-title', this.pickMode === 'path' ? '路径选择' : '字段选择'));
    head.appendChild(this._button('返回', '', () => this._cancel()));
    box.appendChild(head);
    const crumb = el('div', 'fpk-crumb', '当前路径：');
    const segs = this.current.split('.');
    segs.forEach((s, i) => {
      if (i) crumb.appendChild(document.createTextNode(' / '));
      const seg = el('span', 'fpk-seg' + (this.lockPath ? ' fpk-plain' : ''), s);
      if (!this.lockPath) {
        const path = segs.slice(0, i + 1).join('.');
        seg.addEventListener('click', () => {
          this.current = path;
          this._draw();
        });
      }
      crumb.appendChild(seg);
    });
    box.appendChild(crumb);
    const list = el('div', 'fpk-list');
    const items = this._filtered();
    if (!items.length) list.appendChild(el('div', 'fpk-empty', this._emptyHint()));
    for (const n of items) {
      const row = el('div', 'fpk-row');
      row.dataset.path = n.path;
      const type = Number(n.type) || 0;
      row.appendChild(el('span', 'fpk-mark', n.isLeaf ? '·' : '▸'));
      row.appendChild(el('span', 'fpk-label', n.label ?? n.key));
      const badge = n.isLeaf
        ? el('span', `fpk-badge ${FT_CLASSES[type] || 'fpt-unknown'}`, FT_LABELS[type] ?? String(type))
        : el('span', `fpk-badge ${type === 1 ? 'fpt-arr' : 'fpt-obj'}`, type === 1 ? '数组' : '对象');
      row.appendChild(badge);
      if (n.isLeaf && this.pickMode === 'path') row.classList.add('fpk-disabled');
      row.addEventListener('click', () => this._rowClick(n, row));
      list.appendChild(row);
    }
    box.appendChild(list);
    const foot = el('div', 'fpk-foot');
    if (this.pickMode === 'path') {
      if (!this.lockPath) foot.appendChild(this._button('选择当前路径', 'fpk-primary', () => this._pickCurrent(foot)));
      if (!this.observer) foot.appendChild(this._button('+ 新建路径', '', () => this._pathForm(foot)));
    } else {
      if (!this.lockPath && !this.observer) foot.appendChild(this._button('+ 新建路径', '', () => this._pathForm(foot)));
      if (!this.observer) foot.appendChild(this._button('+ 新建字段', '', () => this._fieldForm(foot)));
    }
    box.appendChild(foot);
    this.overlay.replaceChildren(box);
  }

  _inlineError(after, text) {
    const e = el('div', 'fpk-inline-error', text);
    after.after(e);
    setTimeout(() => e.remove(), 2500);
  }

  async _finish(path, result) {
    if (this._sessionAllowed()) {
      await this._post('/dc/commit-session', { ...this._sessionBody(), finalPath: path });
    }
    this.committed = true;
    this.close();
    if (typeof this.o.onSelect === 'function') this.o.onSelect(result);
  }

  async _rowClick(n, row) {
    if (n.isLeaf) {
      if (this._crossesArray(n.path)) {
        this._inlineError(row, '条件字段路径不能跨 array 节点');
        return;
      }
      if (this.pickMode === 'path') return;
      await this._finish(n.path, { mode: 'select', path: n.path, fieldType: ftValueToName(Number(n.type) || 0) });
      return;
    }
    if (this.lockPath) {
      if (this.pickMode === 'path') await this._finish(n.path, { mode: 'select', path: n.path, fieldType: 0, isFolder: true });
      return;
    }
    this.current = n.path;
    this._draw();
  }

  async _pickCurrent(foot) {
    if (this._crossesArray(this.current)) {
      this._inlineError(foot, '所选路径不能跨 array 节点');
      return;
    }
    const type = this._isArray(this.current) ? 1 : 0;
    await this._finish(this.current, { mode: 'select', path: this.current, fieldType: type, isFolder: true });
  }

  _formFrame(foot, nameLabel, namePlaceholder, typeControl, onConfirm) {
    const form = el('div', 'fpk-form');
    const parent = el('input');
    parent.value = this.current;
    parent.placeholder = '如 data';
    const name = el('input');
    name.placeholder = namePlaceholder;
    name.maxLength = 64;
    form.append(el('label', '', '父路径'), parent, el('label', '', nameLabel), name, el('label', '', '类型'), typeControl);
    const buttons = el('div', 'fpk-foot');
    buttons.append(
      this._button('取消', '', () => this._draw()),
      this._button('确认新建', 'fpk-primary', () => onConfirm(parent.value.trim(), name.value.trim())),
    );
    form.appendChild(buttons);
    foot.replaceChildren(form);
    name.focus();
  }

  _pathForm(foot) {
    const select = el('select');
    const kinds = this.addPathType ? [this.addPathType] : ['object', 'array'];
    for (const k of kinds) {
      const o = el('option', '', k === 'array' ? '数组' : '对象');
      o.value = k;
      select.appendChild(o);
    }
    this._formFrame(foot, '路径名', '如 info', select, async (parentPath, name) => {
      if (!name) { say('请输入路径名'); return; }
      if (!parentPath) { say('请输入父路径'); return; }
      let reply;
      try {
        reply = await this._post('/dc/add-subdefinor', {
          handlerID: this.o.handlerId,
          parentPath,
          name,
          definorType: select.value,
          executorID: this.o.executorID,
          dcfieldholderKey: this.o.dcfieldholderKey,
          inputType: this.inputType,
          session_executorID: this.o.executorID,
          session_holderKey: this.o.dcfieldholderKey,
        });
      } catch (err) {
        say(`新建路径失败: ${err.message}`);
        return;
      }
      if (reply?.error) {
        say(`新建路径失败: ${reply.error}`);
        return;
      }
      const path = reply?.path || `${parentPath}.${name}`;
      if (this.lockPath) {
        await this._finish(path, { mode: 'select', path, fieldType: 0, isFolder: true });
        return;
      }
      if (!(await this._loadTree())) return;
      this.current = path;
      this._draw();
    });
  }

  _fieldForm(foot) {
    const select = el('select');
    // A new field offers only the types that the picker would list.
    let opts = FT_OPTIONS;
    if (this.addFieldType) opts = FT_OPTIONS.filter((o) => o.value === this.addFieldType);
    else if (this.fieldTypes) opts = FT_OPTIONS.filter((o) => this.fieldTypes.has(o.value));
    for (const opt of opts) {
      const o = el('option', '', opt.label);
      o.value = opt.name;
      select.appendChild(o);
    }
    this._formFrame(foot, '字段名', '如 age', select, async (parentPath, name) => {
      if (!name) { say('请输入字段名'); return; }
      if (!parentPath) { say('请输入父路径'); return; }
      if (this._crossesArray(parentPath)) { say('父路径不能跨 array 节点'); return; }
      await this._finish(`${parentPath}.${name}`, { mode: 'create', parentPath, fieldName: name, fieldType: select.value });
    });
  }

  _cancel() {
    this.close();
    if (typeof this.o.onCancel === 'function') this.o.onCancel();
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    if (this.sessionOpen && !this.committed) this._post('/dc/cancel-session', this._sessionBody()).catch(() => {});
    if (this.styled) releaseStyle();
    this.styled = false;
    if (this.overlay) this.overlay.remove();
    this.overlay = null;
    for (const child of this.hidden) child.style.display = '';
    this.hidden = [];
  }
}
