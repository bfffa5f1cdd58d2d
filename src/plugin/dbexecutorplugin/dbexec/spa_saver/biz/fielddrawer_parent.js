// The drawer of a parent-passed field: the passed-down value it takes and its column.
import { drawerRow, typeLabel } from '../dbnode/drawer.js';
import { columnRow } from './fielddrawer_standard.js';

export function renderParentDrawer(page, item, drawer) {
  const dc = String(item.dc_field ?? '');
  const parentRow = drawerRow(page, '父字段', dc, '选择父字段', () => pickParentField(page, item),
    () => page.edit('/insertfield/cleardcfield', { seq: item.seq, source: 2, isReturning: false }));
  drawer.replaceChildren(parentRow, columnRow(page, item));
}

async function pickParentField(page, item) {
  const reply = await page.request('/saver/parentfields');
  if (!reply) return;
  const fields = Array.isArray(reply.parent_fields) ? reply.parent_fields : [];
  if (!fields.length) {
    // The values a sub-saver can take are the ones its parent passes down,
    // which the parent level's card of this sub-saver sets.
    page.hint('没有可用的父字段：请先点「返回上一层」，在本子插入器的卡片中点「添加父传递字段」，再回来选择');
    return;
  }
  // The parent's values reach the sub-saver's records under their aliases,
  // so the alias is the name this field reads.
  const nameOf = (f) => String(f.child_alias || f.parent_field || '');
  const chosen = await page.chooseFrom('选择父传递字段', fields.map((f) => {
    const notes = [];
    if (f.parent_field && nameOf(f) !== String(f.parent_field)) notes.push('← ' + String(f.parent_field));
    if (Number(f.field_type)) notes.push(typeLabel(f.field_type));
    return { label: nameOf(f), note: notes.join(' '), field: f };
  }));
  if (!chosen?.field) return;
  await page.edit('/insertfield/setdcfield', {
    seq: item.seq,
    dcField: nameOf(chosen.field),
    valueType: Number(chosen.field.field_type) || 0,
    source: 2,
    isReturning: false,
  });
}
