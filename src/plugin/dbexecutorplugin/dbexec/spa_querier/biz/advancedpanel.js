// The advanced tab: joins with their ON conditions, ordering and the row limit.
import { CardListCtrl } from '../../../ctrls/cardlistctrl.js';
import { el, escapeHtml } from '../../../common/html.js';
import { ConditionPanel } from './conditionpanel.js';
import { pickTableField } from './tablefieldpicker.js';

const JOIN_TYPES = ['left', 'right', 'inner'];

function section(title, page, onAdd) {
  const box = el('div', 'qer-section');
  const head = el('div', 'qer-section-head');
  head.appendChild(el('span', 'qer-section-title', title));
  if (onAdd && !page.readonly) {
    const add = el('button', 'qer-link', '+ 添加');
    add.type = 'button';
    add.addEventListener('click', onAdd);
    head.appendChild(add);
  }
  const body = el('div', 'qer-section-body');
  box.append(head, body);
  return { box, body };
}

export class AdvancedPanel {
  constructor(page) {
    this.page = page;
    this.list = null;
    this.onPanel = null;
    this.live = true;
  }

  mount(area) {
    this.area = area;
    this.load();
  }

  async load() {
    const page = this.page;
    const [joins, config] = await Promise.all([page.request('/querier/LoadJoins'), page.request('/querier/json')]);
    if (!this.live) return;
    const parts = [];
    if (!page.isSub) parts.push(this.joinSection(Array.isArray(joins?.items) ? joins.items : []));
    parts.push(this.orderSection(Array.isArray(config?.order_by) ? config.order_by : []));
    parts.push(this.limitSection(Number(config?.limit) || 0));
    this.area.replaceChildren(...parts);
    this.openRememberedJoin();
  }

  joinSection(items) {
    const page = this.page;
    const { box, body } = section('表连接', page, () => page.edit('/querier/addjoin'));
    if (!items.length) {
      body.appendChild(el('div', 'qer-empty', '暂无表连接'));
      return box;
    }
    const open = page.memory.joinSeq;
    this.cards = items.map((j) => {
      const type = String(j.type ?? '');
      return {
        id: 'j' + j.seq,
        itemIcon: escapeHtml((type[0] || '?').toUpperCase()),
        itemLabel: escapeHtml((j.table || '(未设置表)') + ' · ' + (type || '?')),
        itemBadges: [{ text: (Number(j.cond_count) || 0) + ' 条件', full: true }],
        expanded: open !== null && open === 'j' + j.seq,
        source: j,
      };
    });
    this.list = new CardListCtrl({
      expandable: true,
      items: this.cards,
      actionButtons: page.readonly ? [] : [{
        icon: '✕',
        title: '删除',
        onClick: (card) => page.edit('/join/remove', { seq: card.source.seq }),
      }],
      onItemClick: (card, drawer) => {
        page.memory.joinSeq = card.id;
        if (drawer) this.fillJoin(card.source, drawer);
      },
    });
    this.listBox = el('div', 'qer-list-box');
    this.list.mount(this.listBox);
    body.appendChild(this.listBox);
    return box;
  }

  openRememberedJoin() {
    const opened = (this.cards || []).find((c) => c.expanded);
    if (!opened || !this.listBox) return;
    const inner = this.listBox.querySelector(`.ccl-card[data-id="${opened.id}"] .ccl-drawer-inner`);
    if (inner) this.fillJoin(opened.source, inner);
  }

  fillJoin(join, drawer) {
    const page = this.page;
    const seq = join.seq;
    const current = String(join.type || 'inner').toLowerCase();
    const rows = [];
    const typeRow = el('div', 'fld-row');
    typeRow.appendChild(el('span', 'fld-label', '类型'));
    if (page.readonly) {
      typeRow.appendChild(el('span', 'fld-slot fld-static', current.toUpperCase()));
    } else {
      const group = el('span', 'fld-btns');
      for (const t of JOIN_TYPES) {
        const b = el('button', 'fld-toggle' + (t === current ? ' fld-on' : ''), t.toUpperCase());
        b.type = 'button';
        b.addEventListener('click', () => page.edit('/join/settype', { seq, joinType: t }));
        group.appendChild(b);
      }
      typeRow.appendChild(group);
    }
    rows.push(typeRow);
    const tableRow = el('div', 'fld-row');
    tableRow.appendChild(el('span', 'fld-label', '表'));
    if (page.readonly) {
      tableRow.appendChild(el('span', 'fld-slot fld-static', join.table || '未选择'));
    } else {
      const select = el('select', 'fld-select');
      const none = el('option', '', '未选择');
      none.value = '';
      select.appendChild(none);
      for (const t of page.tables()) {
        const o = el('option', '', t);
        o.value = t;
        select.appendChild(o);
      }
      if (join.table && !page.tables().includes(join.table)) {
        const o = el('option', '', String(join.table));
        o.value = String(join.table);
        select.appendChild(o);
      }
      select.value = String(join.table ?? '');
      select.addEventListener('change', () => page.edit('/join/settable', { seq, table: select.value }));
      tableRow.appendChild(select);
    }
    rows.push(tableRow);
    const condBox = el('div', 'fld-onbox');
    rows.push(condBox);
    drawer.replaceChildren(...rows);
    if (this.onPanel) this.onPanel.unmount();
    let memory = page.memory.joins.get(seq);
    if (!memory) {
      memory = { stack: [], key: '' };
      page.memory.joins.set(seq, memory);
    }
    this.onPanel = new ConditionPanel(page, { joinSeq: seq, memory });
    this.onPanel.mount(condBox, null);
  }

  orderSection(items) {
    const page = this.page;
    const { box, body } = section('排序', page, () => page.edit('/querier/addorderby'));
    if (!items.length) {
      body.appendChild(el('div', 'qer-empty', '暂无排序'));
      return box;
    }
    for (const o of items) {
      const row = el('div', 'fld-order');
      const name = o.field ? (o.table ? o.table + '.' + o.field : String(o.field)) : '(未选)';
      const order = String(o.order || 'ASC').toUpperCase();
      if (page.readonly) {
        row.append(el('span', 'fld-order-field', name), el('span', 'fld-order-dir', order));
      } else {
        const fieldBtn = el('button', 'fld-order-field fld-clickable', name);
        fieldBtn.type = 'button';
        fieldBtn.title = '选择排序字段';
        fieldBtn.addEventListener('click', async () => {
          const picked = await pickTableField(page, '选择排序字段', page.primaryTable());
          if (picked) await page.edit('/orderby/setfield', { seq: o.seq, table: picked.table, field: picked.field });
        });
        const dir = el('button', 'fld-order-dir fld-clickable', order);
        dir.type = 'button';
        dir.addEventListener('click', () => page.edit('/orderby/setorder', { seq: o.seq, order: order === 'DESC' ? 'ASC' : 'DESC' }));
        const x = el('button', 'fld-clear', '×');
        x.type = 'button';
        x.title = '删除';
        x.addEventListener('click', () => page.edit('/orderby/remove', { seq: o.seq }));
        row.append(fieldBtn, dir, x);
      }
      body.appendChild(row);
    }
    return box;
  }

  limitSection(limit) {
    const page = this.page;
    const { box, body } = section('限制', page, null);
    const row = el('div', 'fld-limit');
    row.appendChild(el('span', 'fld-label', 'LIMIT'));
    if (page.readonly) {
      row.appendChild(el('span', 'fld-slot fld-static', limit > 0 ? String(limit) : '未设置'));
      body.appendChild(row);
      return box;
    }
    const input = el('input', 'fld-input');
    input.type = 'number';
    input.min = '1';
    input.placeholder = '行数（留空清除）';
    if (limit > 0) input.value = String(limit);
    const ok = el('button', 'qer-btn', '确定');
    ok.type = 'button';
    ok.addEventListener('click', () => {
      const text = input.value.trim();
      const n = Number(text);
      if (!/^\d+$/.test(text) || !Number.isSafeInteger(n) || n <= 0) {
        page.hint('请输入大于 0 的整数');
        return;
      }
      page.edit('/querier/setlimit', { limit: n });
    });
    row.append(input, ok);
    if (limit > 0) {
      const clear = el('button', 'qer-btn', '清除');
      clear.type = 'button';
      clear.addEventListener('click', () => page.edit('/querier/setlimit', { limit: 0 }));
      row.appendChild(clear);
    }
    body.appendChild(row);
    return box;
  }

  saveMemory() {
    this.page.rememberOpenCard(this.list, 'joinSeq');
  }

  unmount() {
    this.live = false;
    if (this.onPanel) this.onPanel.unmount();
    this.onPanel = null;
    if (this.list) this.list.unmount();
    this.list = null;
  }
}
