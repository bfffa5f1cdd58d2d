import { backendService } from '../../ctrls/backend_service.js';
import { CardListCtrl } from '../../ctrls/cardlistctrl.js';
import { HintDialog } from '../../ctrls/hint_dialog.js';
import { escapeHtml } from '../../common/html.js';
import { injectSharedStyles } from './application_store.js';

const METHOD_COLORS = { GET: '#67c23a', POST: '#2196f3', PUT: '#e6a23c', DELETE: '#f56c6c' };

function lastSegment(path) {
  const text = String(path ?? '');
  return text.slice(text.lastIndexOf('/') + 1);
}

function button(text, cls, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'svc-btn' + (cls ? ' ' + cls : '');
  b.textContent = text;
  b.addEventListener('click', onClick);
  return b;
}

// The endpoints panel of the detail page. The internal-flows panel shares it
// with its own texts.
export class ApplicationDetailHandlers {
  constructor(options = {}) {
    this.onHandlerClick = options.onHandlerClick;
    this.internal = false;
    this.hint = new HintDialog();
    this.list = null;
    this.body = null;
  }

  handlersOf(app) {
    return (app.handlers || []).filter((h) => !!h.isInternal === this.internal);
  }

  cardOf(app, h) {
    const method = String(h.type || 'POST');
    const color = METHOD_COLORS[method.toUpperCase()] || '#909399';
    return {
      id: h.id,
      itemLabel: escapeHtml(`/${app.nameEN}/${lastSegment(h.path)}`),
      itemIcon: `<span style="display:inline-block;min-width:42px;text-align:center;font-size:11px;font-weight:700;line-height:20px;border-radius:4px;color:#fff;background:${color}">${escapeHtml(method)}</span>`,
      itemBadges: [{ text: h.desc ?? '' }],
    };
  }

  deleteQuestion(h) {
    return `确定要删除接口「${h.path}」吗？`;
  }

  descPlaceholder() {
    return '接口功能说明';
  }

  firstFact(h) {
    return ['接口', `${h.type || 'POST'} ${h.path ?? ''}`];
  }

  reportSaveFailure(err) {
    this.hint.show(`保存失败: ${escapeHtml(err.message)}`);
  }

  render(body, app, editable) {
    injectSharedStyles(body);
    this.body = body;
    this.app = app;
    this.editable = editable;
    if (this.list) this.list.unmount();
    const handlers = this.handlersOf(app);
    const items = handlers.map((h, i) => ({ ...this.cardOf(app, h), expanded: i === 0 }));
    this.list = new CardListCtrl({
      expandable: true,
      items,
      actionButtons: editable ? [
        { icon: '✏️', title: '编辑', onClick: (item) => this._open(item.id, (inner, h) => this._renderEdit(inner, h)) },
        { icon: '✕', title: '删除', onClick: (item) => this._open(item.id, (inner, h) => this._renderDelete(inner, h)) },
      ] : [],
      onItemClick: (item, inner) => {
        if (!inner || inner.dataset.mode) return;
        const h = handlers.find((x) => String(x.id) === String(item.id));
        if (h) this._renderInfo(inner, h);
      },
    });
    const panel = document.createElement('div');
    panel.className = 'svc-panel';
    body.replaceChildren(panel);
    this.list.mount(panel);
    if (handlers.length) {
      const inner = this._innerOf(handlers[0].id);
      if (inner) this._renderInfo(inner, handlers[0]);
    }
  }

  unmount() {
    if (this.list) this.list.unmount();
    this.list = null;
  }

  _innerOf(id) {
    return this.body?.querySelector(`#${window.CSS.escape('ccl-drawer-' + id)} .ccl-drawer-inner`) || null;
  }

  _open(id, fill) {
    const h = (this.app.handlers || []).find((x) => String(x.id) === String(id));
    if (!h) return;
    const drawer = this.body.querySelector(`#${window.CSS.escape('ccl-drawer-' + id)}`);
    if (drawer && drawer.style.display !== 'none') {
      fill(this._innerOf(id), h);
      return;
    }
    this.list._toggleExpand(id);
    const inner = this._innerOf(id);
    if (inner) inner.dataset.mode = 'pending';
    requestAnimationFrame(() => {
      const el = this._innerOf(id);
      if (el) fill(el, h);
    });
  }

  _renderInfo(inner, h) {
    delete inner.dataset.mode;
    const grid = document.createElement('div');
    grid.className = 'hdlr-edit-grid';
    const [firstKey, firstVal] = this.firstFact(h);
    const facts = [[firstKey, firstVal], ['节点数', String(h.nodeCount ?? 0)], ['描述', h.description ?? '']];
    for (const [k, v] of facts) {
      const ks = document.createElement('span');
      ks.className = 'hdlr-edit-key';
      ks.textContent = k;
      const vs = document.createElement('span');
      vs.className = 'hdlr-edit-val';
      vs.textContent = v;
      vs.title = v;
      grid.append(ks, vs);
    }
    const row = document.createElement('div');
    row.className = 'hdlr-edit-row';
    row.style.justifyContent = 'flex-end';
    row.appendChild(button(this.editable ? '编辑流程图' : '查看流程图', 'svc-btn-primary', () => {
      this.onHandlerClick?.(h.id, this.app, !this.editable);
    }));
    grid.appendChild(row);
    inner.replaceChildren(grid);
  }

  _renderEdit(inner, h) {
    inner.dataset.mode = 'edit';
    const form = document.createElement('div');
    form.className = 'hdlr-edit-form';
    const input = (label, value, placeholder) => {
      const l = document.createElement('label');
      l.textContent = label;
      const i = document.createElement('input');
      i.value = value ?? '';
      i.placeholder = placeholder;
      form.append(l, i);
      return i;
    };
    const cn = input('中文名称', h.desc, '输入中文名称');
    const en = input('英文名称', h.path, '输入英文名称');
    const desc = input('描述', h.description, this.descPlaceholder());
    const actions = document.createElement('div');
    actions.className = 'hdlr-edit-actions';
    const ok = button('确定', 'svc-btn-primary', () => this._save(h, cn.value.trim(), en.value.trim(), desc.value.trim(), ok));
    actions.append(button('取消', '', () => this._closeCard(h.id)), ok);
    form.appendChild(actions);
    inner.replaceChildren(form);
    cn.focus();
  }

  // Saving waits for the server; the record changes only when it agrees, so a
  // refused name (a duplicate, say) leaves the previous names in place.
  async _save(h, cn, en, desc, ok) {
    const nameCN = cn || h.desc || '';
    const nameEN = en || h.path || '';
    ok.disabled = true;
    try {
      await backendService.saveHandler(h.id, nameCN, nameEN, desc);
    } catch (err) {
      ok.disabled = false;
      this.reportSaveFailure(err);
      return;
    }
    h.desc = nameCN;
    h.path = nameEN;
    h.description = desc;
    this._closeCard(h.id);
    if (this.body) this.render(this.body, this.app, this.editable);
  }

  _closeCard(id) {
    const inner = this._innerOf(id);
    this.list?._toggleExpand(id);
    inner?.closest('.ccl-drawer')?.remove();
  }

  _renderDelete(inner, h) {
    inner.dataset.mode = 'delete';
    const box = document.createElement('div');
    box.className = 'fep-confirm';
    const text = document.createElement('span');
    text.className = 'fep-confirm-text';
    text.textContent = this.deleteQuestion(h);
    box.append(text, button('取消', '', () => this._closeCard(h.id)), button('确定', 'svc-btn-danger', async () => {
      try {
        await backendService.deleteHandler(h.id);
      } catch (err) {
        this.hint.show(`删除失败: ${escapeHtml(err.message)}`);
        return;
      }
      this.app.handlers = (this.app.handlers || []).filter((x) => x !== h);
      if (this.body) this.render(this.body, this.app, this.editable);
    }));
    inner.replaceChildren(box);
  }
}
