// The returned-fields tab: read-back fields and sub-deleters in an expandable card list.
import { el, escapeHtml } from '../../../common/html.js';
import { renderFieldDrawer } from './fielddrawer.js';
import { renderSubDrawer } from './subdrawer.js';

const isSub = (item) => item._type === 'sub';
const rowId = (item) => (isSub(item) ? 's' : 'f') + item.seq;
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
    this.list = page.showCards(this.area, cards, [{
      icon: '✕',
      title: '删除',
      onClick: (card) => page.edit(isSub(card.source) ? '/deleter/removesubdeleter' : '/selectfield/remove', { seq: card.source.seq }),
    }], (item, drawer) => this.fillDrawer(item, drawer));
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
    const name = await page.askName('添加子删除器', '子删除器名称（用于标识子删除器）：');
    if (name) await page.edit('/deleter/addsubdeleter', { dcField: name });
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
