// The configuration page of a condition node: the node's branches, with the
// default branch first, each opening into an inline editor of its condition.
// The console links style.css before it loads this module.
import { CardListCtrl } from '../../ctrls/cardlistctrl.js';
import { ConfirmDialog } from '../../ctrls/confirm_dialog.js';
import { HintDialog } from '../../ctrls/hint_dialog.js';
import { el, escapeHtml } from '../../common/html.js';
import { post } from './biz/api.js';
import { mountInlineBuilder } from './biz/expr_builder.js';

const DEFAULT_ID = '__default__';

// A branch card's key: the label, DEFAULT_ID for the default branch. A label
// that begins with DEFAULT_ID has it put before it again, so that a branch
// named so takes no other branch's key (the list refuses repeated keys and
// would show no branch at all).
function branchKey(label) {
  return label.startsWith(DEFAULT_ID) ? DEFAULT_ID + label : label;
}
const EMPTY_ROOT = { type: 'group', logic: 'and', children: [] };

// The first label "条件_N" that no branch has and that is not among the
// other taken IDs, counting up from the number of condition branches plus one.
export function nextBranchLabel(labels, alsoTaken = []) {
  const taken = new Set([...labels, ...alsoTaken]);
  let n = labels.length + 1;
  while (taken.has(`条件_${n}`)) n += 1;
  return `条件_${n}`;
}

// The branches in the order the chart holds them (the order the node's own
// tab and the chart's menus show): the default branch first, then those the
// chart knows, then any it does not, as the server listed them.
function inChartOrder(branches, chartIds) {
  if (!Array.isArray(chartIds)) return branches;
  const rank = new Map(chartIds.map((id, i) => [String(id), i]));
  const place = (b, i) => (i === 0 && !b.label ? -1 : rank.get(String(b.label)) ?? chartIds.length);
  return branches
    .map((b, i) => ({ b, i, at: place(b, i) }))
    .sort((x, y) => x.at - y.at || x.i - y.i)
    .map((x) => x.b);
}

class ConditionPage {
  constructor(container, ctx) {
    this.container = container;
    this.apiBase = ctx.apiBase || './api';
    this.handlerId = ctx.handlerId || '';
    this.nodeId = ctx.nodeId || '';
    this.readonly = !!ctx.readonly;
    this.host = ctx.host;
    this.branches = [];
    this.editors = new Map();
    this.groupKeys = new Map();
    this.expanded = null;
    this.hint = new HintDialog();
    this.dead = false;
    this.loads = 0;
  }

  mount() {
    const root = el('div', 'cep-root');
    const bar = el('div', 'cep-toolbar');
    bar.appendChild(el('span', 'cep-toolbar-title', '节点条件'));
    if (!this.readonly) {
      const add = el('button', 'cep-btn cep-btn-primary cep-add-branch', '➕ 新增分支');
      add.type = 'button';
      add.addEventListener('click', () => this.addBranch());
      bar.appendChild(add);
      this.addButton = add;
    }
    // A refused load says why here, in place of the list: an empty list
    // would read as a node without branches.
    this.loadError = el('div', 'cep-load-error');
    this.loadError.hidden = true;
    const listHost = el('div', 'cep-branches');
    root.append(bar, this.loadError, listHost);
    this.listHost = listHost;
    this.container.replaceChildren(root);
    this.list = new CardListCtrl({
      expandable: true,
      actionButtons: this.readonly ? [] : [{ icon: '✕', title: '删除', onClick: (item) => this.removeBranch(item) }],
      onItemClick: (item, inner) => this.openDrawer(item, inner),
    });
    this.list.mount(listHost);
    this.load();
  }

  body(extra) {
    return { handlerID: this.handlerId, nodeId: this.nodeId, ...extra };
  }

  async load() {
    const seq = ++this.loads;
    const [reply, chartIds] = await Promise.all([
      post(this.apiBase, '/Branches', this.body()),
      this.chartConditionIds(),
    ]);
    if (this.dead || seq !== this.loads) return;
    const failure = reply.error || (Array.isArray(reply.branches) ? '' : '服务器的回复中没有分支列表');
    this.showLoadError(failure);
    if (failure) return;
    this.branches = inChartOrder(reply.branches, chartIds);
    for (const editor of this.editors.values()) editor.unmount();
    this.editors.clear();
    const items = this.branches.map((b, i) => {
      const isDefault = i === 0 && !b.label;
      const id = isDefault ? DEFAULT_ID : branchKey(String(b.label));
      // A branch made on the node's own tab has no condition here yet; an
      // empty group compares nothing either.
      const bare = !isDefault && (b.pending || !(Array.isArray(b.root?.children) && b.root.children.length));
      return {
        id,
        itemLabel: escapeHtml(isDefault ? '默认分支' : b.label),
        itemBadges: [isDefault ? { text: '默认' } : bare ? { text: '未设置条件', className: 'cep-badge-bare' } : { text: '条件' }],
        root: b.root,
        pending: !!b.pending,
        isDefault,
        label: isDefault ? '' : String(b.label),
        expanded: id === this.expanded,
      };
    });
    this.list.setItems(items);
    const open = items.find((it) => it.expanded);
    if (open) {
      const card = [...this.list.root.children].find((c) => c.dataset.id === open.id);
      const inner = card?.querySelector(':scope > .ccl-drawer > .ccl-drawer-inner');
      if (inner) this.fillDrawer(open, inner);
    }
  }

  // The condition IDs of this node in the chart's order, or null when the
  // chart cannot be read (the reply's order stands then).
  async chartConditionIds() {
    try {
      const ids = await this.host?.chart?.conditionIds?.(this.nodeId);
      return Array.isArray(ids) ? ids : null;
    } catch {
      return null;
    }
  }

  showLoadError(message) {
    this.loadError.hidden = !message;
    this.loadError.textContent = message ? `加载分支失败：${message}` : '';
    this.listHost.hidden = !!message;
    if (this.addButton) this.addButton.disabled = !!message;
  }

  // The node's branches are the chart's: the editor shows them again.
  chartChanged() {
    this.host?.chart?.changed?.();
  }

  conditionLabels() {
    return this.branches.filter((b, i) => !(i === 0 && !b.label)).map((b) => String(b.label));
  }

  async addBranch() {
    // The chart may hold condition IDs that are no branch here (added on the
    // node's own tab); the server refuses those as duplicates.
    const chartIds = (await this.chartConditionIds()) || [];
    if (this.dead) return;
    await this.addNamedBranch(nextBranchLabel(this.conditionLabels(), chartIds));
  }

  // Makes `label` one of this node's branches, with an empty condition to
  // fill in, and draws the list again.
  async addNamedBranch(label) {
    const reply = await post(this.apiBase, '/AddCondition', this.body({ label, root: EMPTY_ROOT }));
    if (this.dead) return;
    if (reply.error) {
      this.hint.show(escapeHtml(`添加失败：${reply.error}`));
      return;
    }
    this.chartChanged();
    await this.load();
  }

  async removeBranch(item) {
    if (item.isDefault) {
      this.hint.show(escapeHtml('默认分支不能删除'));
      return;
    }
    if (!(await ConfirmDialog.ask(escapeHtml(`确定删除分支「${item.label}」？`)))) return;
    const reply = await post(this.apiBase, '/RemoveCondition', this.body({ label: item.label }));
    if (this.dead) return;
    if (reply.error) {
      this.hint.show(escapeHtml(`删除失败：${reply.error}`));
      return;
    }
    this.chartChanged();
    this.groupKeys.delete(item.label);
    const editor = this.editors.get(item.label);
    if (editor) editor.unmount();
    this.editors.delete(item.label);
    await this.load();
  }

  openDrawer(item, inner) {
    if (!inner) return;
    this.expanded = item.id;
    if (item.pending && !this.readonly) {
      this.adopt(item);
      return;
    }
    this.fillDrawer(item, inner);
  }

  // A branch of the chart alone becomes one of this node's branches; the
  // list is drawn again with it open.
  adopt(item) {
    return this.addNamedBranch(item.label);
  }

  fillDrawer(item, inner) {
    if (item.isDefault) {
      inner.replaceChildren(el('em', 'cep-default-note', '默认分支始终为真，无需配置条件'));
      return;
    }
    if (item.pending) {
      inner.replaceChildren(el('em', 'cep-default-note', '该分支尚未设置条件'));
      return;
    }
    const label = item.label;
    const old = this.editors.get(label);
    if (old) {
      if (old.groupKey) this.groupKeys.set(label, old.groupKey);
      old.unmount();
    }
    const editor = mountInlineBuilder(inner, {
      apiBase: this.apiBase,
      handlerId: this.handlerId,
      nodeId: this.nodeId,
      branchLabel: label,
      groupKey: this.groupKeys.get(label) || '',
      host: this.host,
      holderKey: () => this.groupKeys.get(label) || '',
      onGroupChange: (key) => {
        if (key) this.groupKeys.set(label, key);
      },
      onRootShown: (count) => this.markBare(item.id, count === 0),
    });
    this.editors.set(label, editor);
  }

  // The card's badge follows its branch's condition as it is edited.
  markBare(id, bare) {
    const card = [...(this.list?.root?.children || [])].find((c) => c.dataset.id === id);
    const badge = card?.querySelector('.ccl-badge');
    if (!badge) return;
    badge.textContent = bare ? '未设置条件' : '条件';
    badge.classList.toggle('cep-badge-bare', bare);
  }

  unmount() {
    this.dead = true;
    for (const editor of this.editors.values()) editor.unmount();
    this.editors.clear();
    this.list?.unmount();
    this.container.replaceChildren();
  }
}

export function mount(container, ctx) {
  const page = new ConditionPage(container, ctx || {});
  page.mount();
  return {
    unmount: () => page.unmount(),
    refresh: () => page.load(),
  };
}

export function unmount(container) {
  container.replaceChildren();
}
