// A chooser of one node in a data-contract node tree, drawn over a container
// that the caller gives: a tree with an explicit confirmation, a flat list of
// the root's children where one click chooses, or a tree only to look at.
// The tree form may also offer to make a new node under the root (`create`:
// {label, placeholder}, reported through `onCreate(name)`).
// Every name and type from the tree is inserted as text.
import { el } from '../../common/html.js';

function sortedChildren(node) {
  const children = node && node.children && typeof node.children === 'object' ? node.children : {};
  return Object.keys(children)
    .sort()
    .map((name) => ({ name, node: children[name] || {} }));
}

function hasChildren(node) {
  return sortedChildren(node).length > 0;
}

function kindLabel(node) {
  if (node?.kind === 'object') return '对象';
  if (node?.kind === 'array') return '数组';
  return node?.fieldType ? String(node.fieldType) : '字段';
}

function join(path, name) {
  return path ? `${path}.${name}` : name;
}

export class JsonPicker {
  constructor(options = {}) {
    this.o = options;
    this.chosen = options.initialPath || '';
    this.expanded = new Set();
    this.layer = null;
    this.done = false;
  }

  open() {
    const { container, root } = this.o;
    if (!container || !root) {
      this._cancel();
      return;
    }
    const walk = (node, path) => {
      if (!hasChildren(node)) return;
      this.expanded.add(path);
      for (const c of sortedChildren(node)) walk(c.node, join(path, c.name));
    };
    walk(root, '');
    this.form = this.o.viewOnly ? 'view' : this.o.flat ? 'flat' : 'tree';

    this.layer = el('div', 'jp-layer');
    const panel = el('div', 'jp-panel');
    const head = el('div', 'jp-head');
    head.appendChild(el('span', 'jp-title', this.o.title || '选择字段'));
    const close = el('button', 'jp-close', '✕');
    close.type = 'button';
    close.title = '关闭';
    close.addEventListener('click', () => this._cancel());
    head.appendChild(close);
    panel.appendChild(head);
    if (this.form === 'tree') {
      this.chosenLine = el('div', 'jp-chosen');
      panel.appendChild(this.chosenLine);
    }
    this.treeEl = el('div', 'jp-tree');
    this.treeEl.addEventListener('click', (e) => this._onClick(e));
    this.treeEl.addEventListener('dblclick', (e) => this._onDblClick(e));
    panel.appendChild(this.treeEl);
    const foot = el('div', 'jp-foot');
    const button = (text, cls, fn) => {
      const b = el('button', 'jp-btn' + (cls ? ' ' + cls : ''), text);
      b.type = 'button';
      b.addEventListener('click', fn);
      foot.appendChild(b);
      return b;
    };
    if (this.form === 'tree' && this.o.create) {
      const box = el('div', 'jp-create');
      this.createInput = el('input', 'jp-create-name');
      this.createInput.placeholder = this.o.create.placeholder || '名称';
      const make = el('button', 'jp-btn jp-create-btn', this.o.create.label || '新建');
      make.type = 'button';
      make.addEventListener('click', () => this._create());
      this.createInput.addEventListener('keydown', (e) => {
        if (e.key === 'Enter') this._create();
      });
      this.createInput.addEventListener('input', () => { this.createMsg.textContent = ''; });
      this.createMsg = el('div', 'jp-create-msg');
      box.append(this.createInput, make, this.createMsg);
      panel.appendChild(box);
    }
    if (this.form === 'flat') button('取消', '', () => this._cancel());
    else if (this.form === 'view') button('关闭', '', () => this._cancel());
    else {
      button('取消', '', () => this._cancel());
      this.okBtn = button('确定', 'jp-primary', () => this._confirm());
    }
    panel.appendChild(foot);
    this.layer.appendChild(panel);
    container.appendChild(this.layer);
    this._draw();
  }

  _choosable(node, path) {
    if (this.form === 'view') return false;
    if (path === '' && !this.o.allowRoot) return false;
    if (Array.isArray(this.o.pickKinds) && !this.o.pickKinds.includes(node?.kind)) return false;
    if (typeof this.o.disabledPredicate === 'function' && this.o.disabledPredicate(node, path)) return false;
    return true;
  }

  _row(node, name, path, depth, caret) {
    const row = el('div', 'jp-row');
    row.dataset.path = path;
    row.style.paddingLeft = `${6 + 14 * depth}px`;
    if (caret) {
      const c = el('span', 'jp-caret', hasChildren(node) ? '▸' : '·');
      if (hasChildren(node)) {
        c.classList.add('jp-caret-btn');
        if (this.expanded.has(path)) c.classList.add('jp-open');
      }
      row.appendChild(c);
    }
    row.appendChild(el('span', 'jp-name', name));
    row.appendChild(el('span', 'jp-kind', kindLabel(node)));
    if (this.form === 'view') row.classList.add('jp-view');
    else if (!this._choosable(node, path)) row.classList.add('jp-disabled');
    if (this.form !== 'view' && path === this.chosen && this._choosable(node, path)) row.classList.add('jp-selected');
    return row;
  }

  _draw() {
    const root = this.o.root;
    const scroll = this.treeEl.scrollTop;
    const rows = [];
    if (this.form === 'flat') {
      for (const c of sortedChildren(root)) rows.push(this._row(c.node, c.name, c.name, 0, false));
    } else {
      const rootRow = this.o.allowRoot || this.form === 'view';
      const walk = (node, path, depth) => {
        for (const c of sortedChildren(node)) {
          const p = join(path, c.name);
          rows.push(this._row(c.node, c.name, p, depth, true));
          if (this.expanded.has(p)) walk(c.node, p, depth + 1);
        }
      };
      if (rootRow) {
        rows.push(this._row(root, root.name || '（根）', '', 0, true));
        if (this.expanded.has('')) walk(root, '', 1);
      } else {
        walk(root, '', 1);
      }
    }
    if (!rows.length) rows.push(el('div', 'jp-empty', '没有可选字段'));
    this.treeEl.replaceChildren(...rows);
    this.treeEl.scrollTop = scroll;
    if (this.chosenLine) {
      let chosen = this.chosen;
      if (!chosen) chosen = this.o.allowRoot ? root.name || '（根）' : '（未选择）';
      this.chosenLine.textContent = `已选：${chosen}`;
    }
    if (this.okBtn) this.okBtn.disabled = !this.chosen && !this.o.allowRoot;
  }

  _nodeAt(path) {
    let node = this.o.root;
    if (!path) return node;
    for (const seg of path.split('.')) {
      node = node?.children?.[seg];
      if (!node) return null;
    }
    return node;
  }

  _onClick(e) {
    const row = e.target.closest('.jp-row');
    if (!row) return;
    const path = row.dataset.path;
    if (e.target.closest('.jp-caret-btn')) {
      if (this.expanded.has(path)) this.expanded.delete(path);
      else this.expanded.add(path);
      this._draw();
      return;
    }
    const node = this._nodeAt(path);
    if (!this._choosable(node, path)) return;
    this.chosen = path;
    if (this.form === 'flat') {
      this._confirm();
      return;
    }
    this._draw();
  }

  _onDblClick(e) {
    const row = e.target.closest('.jp-row');
    if (!row || e.target.closest('.jp-caret-btn')) return;
    const path = row.dataset.path;
    if (!this._choosable(this._nodeAt(path), path)) return;
    this.chosen = path;
    this._confirm();
  }

  _confirm() {
    if (this.done) return;
    if (!this.chosen && !this.o.allowRoot) return;
    const node = this._nodeAt(this.chosen);
    if (!this._choosable(node, this.chosen)) return;
    this._end();
    if (typeof this.o.onSelect === 'function') this.o.onSelect(this.chosen, node);
  }

  _create() {
    if (this.done) return;
    const name = String(this.createInput?.value ?? '').trim();
    if (!name) {
      this.createMsg.textContent = '请输入新对象名称';
      this.createInput.focus();
      return;
    }
    this._end();
    if (typeof this.o.onCreate === 'function') this.o.onCreate(name);
  }

  _cancel() {
    if (this.done) return;
    this._end();
    if (typeof this.o.onCancel === 'function') this.o.onCancel();
  }

  _end() {
    this.done = true;
    if (this.layer) this.layer.remove();
    this.layer = null;
  }
}
