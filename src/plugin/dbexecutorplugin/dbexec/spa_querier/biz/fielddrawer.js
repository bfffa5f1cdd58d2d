// The drawer of one select field: its data-contract field, table and column.
import { FT_LABELS } from '../../../common/fieldtype.js';
import { el } from '../../../common/html.js';
import { drawerRow, pickItemField } from '../dbnode/drawer.js';

export function renderFieldDrawer(page, item, drawer) {
  const seq = item.seq;
  const dc = String(item.dc_field ?? '');
  const db = String(item.db_field ?? '');
  const tables = page.tables();
  let table = String(item.table ?? '') || page.primaryTable();

  const rows = [];
  rows.push(drawerRow(page, 'DC 字段', dc, '选择 DC 字段', () => pickDCField(page, item),
    () => page.edit('/selectfield/cleardcfield', { seq })));

  const tableRow = el('div', 'fld-row');
  tableRow.appendChild(el('span', 'fld-label', '表'));
  if (page.readonly) {
    tableRow.appendChild(el('span', 'fld-slot' + (item.table ? '' : ' fld-placeholder'), item.table || '未选择'));
  } else {
    const select = el('select', 'fld-select');
    for (const t of tables) {
      const opt = el('option', '', t);
      opt.value = t;
      select.appendChild(opt);
    }
    if (table && !tables.includes(table)) {
      const opt = el('option', '', table);
      opt.value = table;
      select.prepend(opt);
    }
    select.value = table;
    select.addEventListener('change', () => { table = select.value; });
    tableRow.appendChild(select);
  }
  rows.push(tableRow);

  rows.push(drawerRow(page, '表字段', db, '选择表字段', async () => {
    if (typeof page.host?.components?.dudoda?.pickTableField !== 'function') {
      page.hint('表字段选择器不可用');
      return;
    }
    const column = await page.pickColumnOf(table);
    if (column) await page.edit('/selectfield/setdbfield', { seq, table, fieldName: column });
  }, () => page.edit('/selectfield/cleardbfield', { seq })));

  const label = FT_LABELS[Number(item.field_type)];
  if (Number(item.field_type) > 0 && label) {
    const typeRow = el('div', 'fld-row');
    typeRow.append(el('span', 'fld-label', '类型'), el('span', 'fld-slot fld-static', label));
    rows.push(typeRow);
  }
  drawer.replaceChildren(...rows);
}

async function pickDCField(page, item) {
  const picked = await pickItemField(page, item, page.outputPath || page.definerPath);
  if (!picked) return;
  if (!picked.name) {
    page.hint('DC 字段路径无效');
    return;
  }
  await page.edit('/selectfield/setdcfield', { seq: item.seq, dcField: picked.name, valueType: picked.valueType });
}
