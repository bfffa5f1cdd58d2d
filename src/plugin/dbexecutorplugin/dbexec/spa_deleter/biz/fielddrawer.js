// The drawer of a returned field: its data-contract field and its column.
import { drawerRow, pickItemField } from '../dbnode/drawer.js';

export function renderFieldDrawer(page, item, drawer) {
  const seq = item.seq;
  drawer.replaceChildren(
    drawerRow(page, 'DC 字段', String(item.dc_field ?? ''), '选择 DC 字段', () => pickDCField(page, item),
      () => page.edit('/selectfield/cleardcfield', { seq })),
    drawerRow(page, '表字段', String(item.db_field ?? ''), '选择表字段', async () => {
      const column = await page.pickColumn();
      if (column) await page.edit('/selectfield/setfieldname', { seq, fieldName: column });
    }, () => page.edit('/selectfield/clearfieldname', { seq })),
  );
}

async function pickDCField(page, item) {
  const picked = await pickItemField(page, item, page.returningPath);
  if (!picked) return;
  if (!picked.name) {
    page.hint('DC 字段路径无效');
    return;
  }
  await page.edit('/selectfield/setdcfield', { seq: item.seq, dcField: picked.name, valueType: picked.valueType });
}
