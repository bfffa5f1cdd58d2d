// The drawer of an inserted field: its data-contract field, its column, its
// default value, and the read-back and default toggles.
import { el } from '../../../common/html.js';
import { drawerRow, pickItemField } from '../dbnode/drawer.js';
import { openDefaultDialog } from './fielddrawer_constant.js';

// The members that let the API pick the operation of the field's usage.
export function usageOf(item) {
  const usage = item.usage && typeof item.usage === 'object' ? item.usage : {};
  return { source: Number(usage.source) || 0, isReturning: usage.isReturning === true };
}

export function dcRow(page, item) {
  const dc = String(item.dc_field ?? '');
  return drawerRow(page, 'DC 字段', dc, '选择 DC 字段', () => pickDCField(page, item),
    () => page.edit('/insertfield/cleardcfield', { seq: item.seq, ...usageOf(item) }));
}

export function columnRow(page, item) {
  const db = String(item.db_field ?? '');
  return drawerRow(page, '表字段', db, '选择表字段', async () => {
    const column = await page.pickColumn('zedu.db 组件未加载');
    if (column) await page.edit('/insertfield/setfieldname', { seq: item.seq, fieldName: column, ...usageOf(item) });
  }, () => page.edit('/insertfield/clearfieldname', { seq: item.seq, ...usageOf(item) }));
}

export function defaultText(item) {
  const v = item.default_value;
  if (v === null || v === undefined) return '';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

export function defaultRow(page, item) {
  return drawerRow(page, '默认值', defaultText(item), '设置值', () => openDefaultDialog(page, item), null);
}

async function pickDCField(page, item) {
  const picked = await pickItemField(page, item, page.definerPath);
  if (!picked) return;
  await page.edit('/insertfield/setdcfield', {
    seq: item.seq, dcField: picked.name, valueType: picked.valueType, ...usageOf(item),
  });
}

export function renderStandardDrawer(page, item, drawer) {
  const usage = item.usage && typeof item.usage === 'object' ? item.usage : {};
  const rows = [dcRow(page, item), columnRow(page, item)];
  if (item.db_field && usage.hasDefault) rows.push(defaultRow(page, item));
  const toggles = el('div', 'fld-row');
  toggles.appendChild(el('span', 'fld-label', ''));
  const box = el('span', 'fld-btns');
  const toggle = (text, on, route, member) => {
    const b = el('button', 'fld-toggle' + (on ? ' fld-on' : ''), text);
    b.type = 'button';
    if (page.readonly) b.disabled = true;
    else b.addEventListener('click', () => page.edit(route, { seq: item.seq, [member]: !on }));
    box.appendChild(b);
  };
  toggle('回读', usage.isReturning === true, '/saver/setreturning', 'isReturning');
  toggle('默认', usage.hasDefault === true, '/saver/setdefault', 'hasDefault');
  toggles.appendChild(box);
  rows.push(toggles);
  drawer.replaceChildren(...rows);
}
