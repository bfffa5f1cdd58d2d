// The returned-fields tab: read-back fields and sub-deleters in an expandable card list.
import { CardListCtrl } from '../../../ctrls/cardlistctrl.js';
import { el, escapeHtml } from '../../../common/html.js';
import { renderFieldDrawer } from './fielddrawer.js';
import { renderSubDrawer } from './subdrawer.js';

const isSub = (item) => item._type === 'sub';
const rowId = (item) => (isSub(item) ? 's' : 'f') + item.seq;
const NAME_RE = /^[a-zA-Z_][a-zA-Z0-9_]*$/;

export function fieldLabel(item) {
  const dc = String(item.dc_field ?? '');
  const db = String(item.db_field ?? '');
  if (dc && db) return dc + ' → ' + db;
  if (db) return db;
  if (dc) return dc + ' → ...';
  return '新字段';
}

export class FieldPanel {
  constructor(page) {
    this.page = page;
    this.list = null;
    this.live = true;
  }

  mount(area, slot) {
    const page = this.page;
    this.area = area;
    if (!page.readonly) {
      const entries = [];
      if (page.info?.has_returning === true) {
        entries.push({ label: '仅回读字段', onClick: () => page.edit('/deleter/addfield') }, 'divider');
      }
      entries.push({ label: '子删除器', onClick: () => this.addSub() });
      page.dropdown(slot, '+ 添加 ▾', entries);
    }
    this.load();
  }

  async load() {
    const page = this.page;
    const reply = await page.request('/deleter/LoadFields');
    if (!this.live) return;
    const items = Array.isArray(reply?.items) ? reply.items : [];
    if (!items.length) {
      this.area.replaceChildren(el('div', 'del-empty', '暂无字段或子删除器'));
      return;
    }
    const open = page.memory.fieldSeq;
    const cards = items.map((item) => ({
      id: rowId(item),
      itemIcon: isSub(item) ? '⊞' : '▭',
      itemLabel: escapeHtml(isSub(item) ? (item.struct_field || '(未命名)') : fieldLabel(item)),
      itemBadges: [{ text: isSub(item) ? '子删除器' : '仅回读' }],
      expanded: open !== null && open === rowId(item),
      source: item,
    }));
    this.list = new CardListCtrl({
      expandable: true,
      items: cards,
      actionButtons: page.readonly ? [] : [{
        icon: '✕',
        title: '删除',
        onClick: (card) => page.edit(isSub(card.source) ? '/deleter/removesubdeleter' : '/selectfield/remove', { seq: card.source.seq }),
      }],
      onItemClick: (card, drawer) => {
        page.memory.fieldSeq = card.id;
        if (drawer) this.fillDrawer(card.source, drawer);
      },
    });
    const box = el('div', 'del-list-box');
    this.area.replaceChildren(box);
    this.list.mount(box);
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
    // A readiness check that gets no answer does not stop the dialog.
    const ready = await page.request('/deleter/isready');
    if (ready && ready.ready === false) {
      page.hint(ready.error ? String(ready.error) : '删除器未就绪，请先完成基础设置');
      return;
    }
    const name = await askName(page);
    if (name) await page.edit('/deleter/addsubdeleter', { dcField: name });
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

function askName(page) {
  return new Promise((resolve) => {
    const ov = page.overlay();
    const box = el('div', 'del-dialog');
    const head = el('div', 'del-list-head');
    head.appendChild(el('span', 'del-list-title', '添加子删除器'));
    const x = el('button', 'del-close', '×');
    x.type = 'button';
    head.appendChild(x);
    const input = el('input', 'del-input');
    input.placeholder = '如 Orders';
    const msg = el('div', 'del-dialog-hint');
    const foot = el('div', 'del-dialog-foot');
    const cancel = el('button', 'del-btn', '取消');
    cancel.type = 'button';
    const ok = el('button', 'del-btn del-primary', '确定');
    ok.type = 'button';
    foot.append(cancel, ok);
    box.append(head, el('div', 'del-dialog-text', '子删除器名称（用于标识子删除器）：'), input, msg, foot);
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
