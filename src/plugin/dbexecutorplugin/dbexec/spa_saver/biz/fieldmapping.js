// The field tab: saver fields by usage and sub-savers, in an expandable card list.
import { el, escapeHtml } from '../../../common/html.js';
import { defaultText, renderStandardDrawer } from './fielddrawer_standard.js';
import { renderReturningDrawer } from './fielddrawer_returning.js';
import { renderParentDrawer } from './fielddrawer_parent.js';
import { renderConstantDrawer } from './fielddrawer_constant.js';
import { renderSubDrawer } from './fielddrawer_sub.js';

const SOURCE_LABELS = { 0: '仅回读', 1: '写入', 2: '父传递', 3: '默认值' };
const isSub = (item) => item._type === 'sub';
const sourceOf = (item) => (item.usage && typeof item.usage === 'object' ? item.usage.source : undefined);

export function fieldLabel(item) {
  const dc = String(item.dc_field ?? '');
  const db = String(item.db_field ?? '');
  let text;
  if (dc && db) text = dc + ' → ' + db;
  else if (db) text = db;
  else if (dc) text = dc + ' → ...';
  else text = '新字段';
  const usage = item.usage && typeof item.usage === 'object' ? item.usage : {};
  const value = defaultText(item);
  if (usage.hasDefault && item.default_value !== undefined && item.default_value !== null && Number(usage.source) !== 1) {
    const chars = [...value];
    text = (chars.length > 3 ? chars.slice(0, 3).join('') + '..' : value) + ' → ' + text;
  }
  return text;
}

export class FieldMapping {
  constructor(page) {
    this.page = page;
    this.list = null;
    this.live = true;
  }

  mount(area, slot) {
    const page = this.page;
    this.area = area;
    if (!page.readonly) {
      page.dropdown(slot, '+ 添加 ▾', [
        { label: '写入字段', onClick: () => page.edit('/saver/addinsertfield') },
        { label: '父传递字段', onClick: () => page.edit('/saver/addparentfield') },
        { label: '默认值字段', onClick: () => page.edit('/saver/adddefaultfield') },
        { label: '仅回读字段', onClick: () => page.edit('/saver/addreturningfield') },
        'divider',
        { label: '子插入器', onClick: () => this.addSub() },
      ]);
    }
    this.load();
  }

  async load() {
    const page = this.page;
    const reply = await page.request('/saver/LoadFields');
    if (!this.live) return;
    const items = Array.isArray(reply?.items) ? reply.items : [];
    if (!items.length) {
      this.area.replaceChildren(el('div', 'svr-empty', '暂无字段或子保存器'));
      return;
    }
    const open = page.memory.fieldSeq;
    const cards = items.map((item) => {
      const sub = isSub(item);
      return {
        id: 'i' + item.seq,
        itemIcon: sub ? '⊞' : '▭',
        itemLabel: escapeHtml(sub ? (item.struct_field || '(未命名)') : fieldLabel(item)),
        itemBadges: [{ text: sub ? '子插入器' : (SOURCE_LABELS[Number(sourceOf(item))] ?? '写入') }],
        expanded: open !== null && open === 'i' + item.seq,
        source: item,
      };
    });
    this.list = page.showCards(this.area, cards, [
      { icon: '✓', title: '校验', onClick: (card) => this.validate(card.source) },
      { icon: '✕', title: '删除', onClick: (card) => this.remove(card.source) },
    ], (item, drawer) => this.fillDrawer(item, drawer));
  }

  fillDrawer(item, drawer) {
    const page = this.page;
    if (isSub(item)) return renderSubDrawer(page, item, drawer);
    switch (Number(sourceOf(item))) {
      case 3: return renderConstantDrawer(page, item, drawer);
      case 2: return renderParentDrawer(page, item, drawer);
      case 0: return renderReturningDrawer(page, item, drawer);
      default: return renderStandardDrawer(page, item, drawer);
    }
  }

  async validate(item) {
    if (isSub(item)) {
      // A sub-saver row checks the sub-saver itself.
      const ready = await this.page.post('/saver/isready', this.page.head({ saverkey: String(item.dcfieldholderKey ?? '') }));
      if (ready) this.page.hint(ready.ready === false ? String(ready.error ?? '子保存器未就绪') : '校验通过');
      return;
    }
    const reply = await this.page.request('/field/validate', { seq: item.seq });
    if (!reply) return;
    if (reply.status === 'ok') this.page.hint('校验通过');
    else this.page.hint(reply.error ? String(reply.error) : '校验失败');
  }

  remove(item) {
    if (isSub(item)) {
      const members = item._subIndex === undefined || item._subIndex === null ? {} : { seq: item._subIndex };
      return this.page.edit('/saver/removesubsaver', members);
    }
    return this.page.edit('/insertfield/remove', { seq: item.seq });
  }

  async addSub() {
    const page = this.page;
    const ready = await page.request('/saver/isready');
    if (!ready) return;
    if (ready.ready === false) {
      page.hint(ready.error ? String(ready.error) : '保存器未就绪');
      return;
    }
    const options = {
      ...page.baseDCOptions(), inputType: 2, currentVal: '', allowFolder: true, pickMode: 'path', allowArray: true,
    };
    if (page.definerPath) options.lockPath = page.definerPath;
    const result = await page.pickDC(options);
    if (!result || result.mode !== 'select') return;
    const name = String(result.path ?? '').split('.').pop() || '';
    await page.edit('/saver/addsubsaver', { dcField: name });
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
