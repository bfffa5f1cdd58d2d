// The fields tab: select fields and sub-queriers in an expandable card list.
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
    this.list = page.showCards(this.area, cards, [{
      icon: '✕',
      title: '删除',
      onClick: (card) => page.edit(isSub(card.source) ? '/subquerier/remove' : '/selectfield/remove', { seq: card.source.seq }),
    }], (item, drawer) => this.fillDrawer(item, drawer));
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
    const name = await page.askName('添加子查询器', '子查询器名称（将作为输出字段名，如 Orders）：');
    if (name) await page.edit('/querier/addsubquerier', { dcField: name });
  }

  saveMemory() {
    this.page.rememberOpenCard(this.list);
  }

  unmount() {
    this.live = false;
    if (this.list) this.list.unmount();
    this.list = null;
  }
}
