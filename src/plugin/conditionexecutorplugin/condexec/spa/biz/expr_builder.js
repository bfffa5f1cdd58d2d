// The inline condition editor of one branch: shows one group of the branch's
// expression tree at a time as a table of segments and edits it segment by
// segment through the plug-in's routes. Every label, path and value is
// inserted as text.
import { ConfirmDialog } from '../../../ctrls/confirm_dialog.js';
import { HintDialog } from '../../../ctrls/hint_dialog.js';
import { el, escapeHtml } from '../../../common/html.js';
import { opFits, post } from './api.js';
import { openOpEditor, openValueEditor } from './segment_editor.js';

const hint = new HintDialog();

function showHint(text) {
  hint.show(escapeHtml(text));
}

function present(value) {
  return value !== undefined && value !== null && value !== '';
}

function textOf(value) {
  if (!present(value)) return '...';
  return typeof value === 'object' ? JSON.stringify(value) : String(value);
}

// Mounts the editor into `container`. Options: apiBase, handlerId, nodeId,
// branchLabel, groupKey (where to start; empty for the root), host, and
// onGroupChange (called with each group key shown).
export function mountInlineBuilder(container, options) {
  const o = options || {};
  const state = { key: o.groupKey || '', parent: '', children: [], dead: false };
  let menu = null;
  let outside = null;

  const root = el('div', 'cep-builder');
  const banner = el('div', 'cep-banner');
  const title = el('span', 'cep-banner-title');
  const up = el('button', 'cep-btn cep-up', '↥ 上一级');
  up.type = 'button';
  const add = el('button', 'cep-btn cep-add', '+ 添加');
  add.type = 'button';
  banner.append(title, up, add);
  const table = el('div', 'cep-table');
  root.append(banner, table);
  container.replaceChildren(root);

  const body = (extra) => ({
    handlerID: o.handlerId,
    nodeId: o.nodeId,
    branchLabel: o.branchLabel,
    groupid: state.key,
    ...extra,
  });

  async function show(key) {
    if (state.dead) return;
    const reply = await post(o.apiBase, '/GetGroup', { ...body(), groupid: key ?? '' });
    if (state.dead) return;
    if (reply.error) {
      // Refused: the reason stands where the conditions would, not an
      // empty group that invites adding to it.
      state.key = key ?? '';
      title.textContent = '条件列表';
      up.hidden = true;
      add.hidden = true;
      table.replaceChildren(el('div', 'cep-load-error', `加载条件失败：${reply.error}`));
      return;
    }
    add.hidden = false;
    state.key = reply.groupid || key || '';
    state.parent = reply.parentGroupid || '';
    state.children = Array.isArray(reply.children) ? reply.children : [];
    draw();
    if (typeof o.onGroupChange === 'function') o.onGroupChange(state.key);
    // The branch's own group: whether it compares anything.
    if (!state.parent && typeof o.onRootShown === 'function') o.onRootShown(state.children.length);
  }

  function cell(cls, text, onClick) {
    const c = el(onClick ? 'button' : 'span', 'cep-cell ' + cls, text);
    if (onClick) {
      c.type = 'button';
      c.addEventListener('click', () => {
        if (!state.dead) onClick();
      });
    }
    c.title = text;
    return c;
  }

  function draw() {
    const nested = !!state.parent;
    title.textContent = nested ? '子条件列表' : '条件列表';
    up.hidden = !nested;
    const rows = state.children.map((child, index) => row(child, index));
    if (!rows.length) rows.push(el('div', 'cep-empty', '暂无条件，点击「+ 添加」新增'));
    table.replaceChildren(...rows);
  }

  function row(child, index) {
    const type = child?.type;
    const r = el('div', 'cep-row cep-row-' + (type === 'group' ? 'g' : type === 'f2f' ? 'f2f' : 'f2v'));
    r.dataset.index = String(index);
    if (index === 0) {
      r.appendChild(cell('cep-conn cep-conn-first', '--'));
    } else {
      const conn = String(child?.conn || 'and').toLowerCase() === 'or' ? 'or' : 'and';
      const c = cell('cep-conn cep-conn-' + conn, conn.toUpperCase(), () => segment('/SegmentToggleConn', index));
      r.appendChild(c);
    }
    if (type === 'group') {
      const n = Array.isArray(child.children) ? child.children.length : 0;
      r.appendChild(cell('cep-field', n ? `${n} 个条件` : '空条件组', () => show(child.dcfieldholderKey || '')));
      r.appendChild(cell('cep-op cep-blank', ''));
      r.appendChild(cell('cep-value cep-blank', ''));
      r.appendChild(cell('cep-tag', 'g'));
    } else if (type === 'f2f') {
      r.appendChild(cell('cep-field', textOf(child.left), () => pick(index, 'left', child.left, child.op)));
      r.appendChild(cell('cep-op', textOf(child.op), () => editOp(index, child.leftType)));
      r.appendChild(cell('cep-value', textOf(child.right), () => pick(index, 'right', child.right, child.op)));
      r.appendChild(cell('cep-tag', 'f2f'));
    } else {
      r.appendChild(cell('cep-field', textOf(child?.field), () => pick(index, 'field', child?.field, child?.op)));
      r.appendChild(cell('cep-op', textOf(child?.op), () => editOp(index, child?.fieldType)));
      r.appendChild(cell('cep-value', textOf(child?.value), () => editValue(index, child?.fieldType, child?.value)));
      r.appendChild(cell('cep-tag', 'f2v'));
    }
    const del = el('button', 'cep-del', '✕');
    del.type = 'button';
    del.title = '删除';
    del.addEventListener('click', async () => {
      if (state.dead) return;
      if (!(await ConfirmDialog.ask('确定要删除该条件吗？'))) return;
      await segment('/SegmentRemove', index);
    });
    r.appendChild(del);
    return r;
  }

  // Posts a segment route; the group is shown again whatever the reply, so a
  // refused change simply does not appear.
  async function segment(route, index, extra) {
    if (state.dead) return;
    await post(o.apiBase, route, body({ index, ...extra }));
    await show(state.key);
  }

  function editOp(index, type) {
    const child = state.children[index];
    openOpEditor(container, {
      type: type || '',
      current: child?.op,
      onConfirm: (op) => segment('/SegmentSetOp', index, { op }),
    });
  }

  function editValue(index, type, current) {
    openValueEditor(container, {
      type: type || '',
      current,
      onConfirm: (value) => segment('/SegmentSetValue', index, { value }),
    });
  }

  async function pick(index, side, currentPath, currentOp) {
    const pickField = o.host?.dc?.pickField;
    if (typeof pickField !== 'function') {
      showHint('当前环境不支持选择字段');
      return;
    }
    const holderKey = typeof o.holderKey === 'function' ? o.holderKey() : state.key;
    const result = await pickField({
      container,
      executorID: o.nodeId,
      dcfieldholderKey: holderKey || '',
      inputType: 1,
      currentVal: currentPath || '',
    });
    if (state.dead) return;
    let path;
    let fieldType = '';
    let created = null;
    if (typeof result === 'string') {
      path = result;
    } else if (result && result.mode === 'select') {
      path = result.path;
      fieldType = result.fieldType || '';
    } else if (result && result.mode === 'create') {
      path = `${result.parentPath}.${result.fieldName}`;
      fieldType = result.fieldType || '';
      created = result;
    } else {
      return;
    }
    const set = await post(o.apiBase, '/SegmentSetField', body({ index, side, fieldPath: path, fieldType }));
    if (state.dead) return;
    if (set.error) {
      showHint(set.error);
      return;
    }
    if (created) {
      const made = await post(o.apiBase, '/AddField', {
        handlerID: o.handlerId,
        nodeId: o.nodeId,
        dcfieldholderKey: holderKey || '',
        parentPath: created.parentPath,
        fieldName: created.fieldName,
        fieldType,
      });
      if (made.error) showHint(`新建字段失败：${made.error}`);
    }
    await show(state.key);
    const op = currentOp || '=';
    if (fieldType && !opFits(op, fieldType) && !state.dead) {
      showHint(`操作符 "${op}" 不适用于字段类型 ${fieldType}，请修改操作符`);
    }
  }

  function closeMenu() {
    if (menu) menu.remove();
    menu = null;
    if (outside) document.removeEventListener('mousedown', outside, true);
    outside = null;
  }

  function openMenu() {
    closeMenu();
    menu = el('div', 'cep-menu');
    for (const [type, label] of [['f2v', 'F2V 条件对比'], ['f2f', '字段对比'], ['group', '条件组']]) {
      const item = el('div', 'cep-menu-item', label);
      item.dataset.type = type;
      item.addEventListener('click', () => {
        closeMenu();
        segment('/SegmentAdd', -1, { type });
      });
      menu.appendChild(item);
    }
    document.body.appendChild(menu);
    const r = add.getBoundingClientRect();
    const w = menu.offsetWidth;
    const h = menu.offsetHeight;
    const left = Math.min(Math.max(8, r.left + r.width / 2 - w / 2), window.innerWidth - w - 8);
    const top = Math.min(r.bottom + 4, window.innerHeight - h - 8);
    menu.style.left = `${Math.max(8, left)}px`;
    menu.style.top = `${Math.max(8, top)}px`;
    outside = (e) => {
      if (menu && !menu.contains(e.target) && e.target !== add) closeMenu();
    };
    document.addEventListener('mousedown', outside, true);
  }

  up.addEventListener('click', () => {
    if (!state.dead) show(state.parent);
  });
  add.addEventListener('click', () => {
    if (state.dead) return;
    if (menu) closeMenu();
    else openMenu();
  });

  show(state.key);

  return {
    get groupKey() {
      return state.key;
    },
    refresh: () => show(state.key),
    unmount() {
      state.dead = true;
      closeMenu();
      root.remove();
    },
  };
}
