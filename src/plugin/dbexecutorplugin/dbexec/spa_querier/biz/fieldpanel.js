// The fields tab: select fields and sub-queriers in an expandable card list.
import { CardListCtrl } from '../../../ctrls/cardlistctrl.js';
import { FT_LABELS } from '../../../common/fieldtype.js';
import { el, escapeHtml } from '../../../common/html.js';
import { renderFieldDrawer } from './fielddrawer.js';
import { renderSubDrawer } from './subdrawer.js';

const isSub = (item) => item._type === 'sub';
const rowId = (item) => (isSub(item) ? 'q' : 'f') + item.seq;

export function fieldLabel(item) {
  const dc = String(item.dc_field ?? '');
  const db = String(item.db_field ?? '');
  if (dc && db) return dc + ' ← ' + db;
  if (db) return db;
  if (dc) return dc + ' ← ...';
  return '新字段';
}

const NAME_RE = /^[A-Za-z_][A-Za-z0-9_]*$/;

export class FieldPanel {
  constructor(page) {
    this.page = page;
    this.list = null;
    this.items = [];
    this.live = true;
  }

  mount(area, slot) {
    const page = this.page;
    if (!page.readonly) {
      page.dropdown(slot, '+ 添加 ▾', [
        { label: '添加字段', onClick: () => page.edit('/querier/addfield') },
        { label: '添加子查询器', onClick: () => this.addSub() },
      ]);
    }
    this.area = area;
    this.load();
  }

  async load() {
    const page = this.page;
    const reply = await page.request('/querier/LoadFields');
    if (!this.live) return;
    const items = Array.isArray(reply?.items) ? reply.items : [];
    this.items = items;
    if (!items.length) {
      this.area.replaceChildren(el('div', 'qer-empty', '暂无字段或子查询器'));
      return;
    }
    const open = page.memory.fieldSeq;
    const cards = items.map((item) => {
      const badges = [];
      if (isSub(item)) {
        badges.push({ text: '子查询器' });
        const n = Array.isArray(item.parent_fields) ? item.parent_fields.length : 0;
        if (n) badges.push({ text: n + ' 父字段', full: true });
      } else {
        if (item.table) badges.push({ text: String(item.table) });
        const label = FT_LABELS[Number(item.field_type)];
        if (Number(item.field_type) > 0 && label) badges.push({ text: label });
      }
      return {
        id: rowId(item),
        itemIcon: isSub(item) ? '⊞' : '▭',
        itemLabel: escapeHtml(isSub(item) ? (item.struct_field || '(未命名)') : fieldLabel(item)),
        itemBadges: badges,
        expanded: open !== null && rowId(item) === open,
        source: item,
      };
    });
    this.list = new CardListCtrl({
      expandable: true,
      items: cards,
      actionButtons: page.readonly ? [] : [{
        icon: '✕',
        title: '删除',
        onClick: (card) => page.edit(isSub(card.source) ? '/subquerier/remove' : '/selectfield/remove', { seq: card.source.seq }),
      }],
      onItemClick: (card, drawer) => {
        page.memory.fieldSeq = card.id;
        if (drawer) this.fillDrawer(card.source, drawer);
      },
    });
    const box = el('div', 'qer-list-box');
    this.area.replaceChildren(box);
    this.list.mount(box);
    // The drawer that was open before the rebuild opens again with its content.
    const opened = cards.find((c) => c.expanded);
    if (opened) {
      const inner = box.querySelector(`.ccl-card[data-id="${opened.id}"] .ccl-drawer-inner`);
      if (inner) this.fillDrawer(opened.source, inner);
    }
  }

  fillDrawer(item, drawer) {
    if (isSub(item)) renderSubDrawer(this.page, item, drawer);
    else renderFieldDrawer(this.page, item, drawer);
  }

  async addSub() {
    const page = this.page;
    const ready = await page.request('/querier/isready');
    if (!ready) return;
    if (ready.ready === false) {
      page.hint(ready.error ? String(ready.error) : '查询器未就绪，请先完成基础设置');
      return;
    }
    const name = await askName(page);
    if (name) await page.edit('/querier/addsubquerier', { dcField: name });
  }

  saveMemory() {
    if (!this.list?.root) return;
    const open = this.list.root.querySelector(':scope > .ccl-card.ccl-open');
    this.page.memory.fieldSeq = open ? open.dataset.id : null;
  }

  unmount() {
    this.live = false;
    if (this.list) this.list.unmount();
    this.list = null;
  }
}

// The name dialog of a new sub-querier; resolves with the name or null.
function askName(page) {
  return new Promise((resolve) => {
    const ov = page.overlay();
    const box = el('div', 'qer-dialog');
    const head = el('div', 'qer-list-head');
    head.appendChild(el('span', 'qer-list-title', '添加子查询器'));
    const x = el('button', 'qer-close', '×');
    x.type = 'button';
    head.appendChild(x);
    const input = el('input', 'qer-input');
    input.placeholder = '如 Orders';
    const msg = el('div', 'qer-dialog-hint');
    const foot = el('div', 'qer-dialog-foot');
    const cancel = el('button', 'qer-btn', '取消');
    cancel.type = 'button';
    const ok = el('button', 'qer-btn qer-primary', '确定');
    ok.type = 'button';
    foot.append(cancel, ok);
    box.append(head, el('div', 'qer-dialog-text', '子查询器名称（将作为输出字段名，如 Orders）：'), input, msg, foot);
    ov.body.appendChild(box);
    input.focus();
    const done = (value) => { ov.close(); resolve(value); };
    const confirm = () => {
      const name = input.value.trim();
      if (!name) {
        msg.textContent = '名称不能为空';
        return;
      }
      if (!NAME_RE.test(name)) {
        msg.textContent = '名称只能包含字母、数字、下划线（不能含点）';
        return;
      }
      done(name);
    };
    x.addEventListener('click', () => done(null));
    cancel.addEventListener('click', () => done(null));
    ok.addEventListener('click', confirm);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') confirm();
    });
  });
}
