// The drawer of a returned field: its data-contract field and its column.
import { ftNameToValue } from '../../../common/fieldtype.js';
import { el } from '../../../common/html.js';

const lastPart = (path) => String(path ?? '').split('.').pop() || '';

function drawerRow(page, label, value, placeholder, onPick, onClear) {
  const row = el('div', 'fld-row');
  row.appendChild(el('span', 'fld-label', label));
  const slot = el('span', 'fld-slot' + (value ? '' : ' fld-placeholder'), value || placeholder);
  if (!page.readonly) {
    slot.classList.add('fld-clickable');
    slot.addEventListener('click', onPick);
  }
  row.appendChild(slot);
  if (value && !page.readonly) {
    const x = el('button', 'fld-clear', '×');
    x.type = 'button';
    x.title = '清除';
    x.addEventListener('click', onClear);
    row.appendChild(x);
  }
  return row;
}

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
  const options = { ...page.baseDCOptions(), currentVal: String(item.dc_field ?? ''), pickMode: 'field', allowArray: true };
  if (page.returningPath) options.lockPath = page.returningPath;
  if (Number(item.field_type) > 0) {
    options.addFieldType = Number(item.field_type);
    options.fieldType = Number(item.field_type);
  }
  const result = await page.pickDC(options);
  if (!result || (result.mode !== 'select' && result.mode !== 'create')) return;
  const name = result.mode === 'create' ? String(result.fieldName ?? '') : lastPart(result.path);
  if (!name) {
    page.hint('DC 字段路径无效');
    return;
  }
  await page.edit('/selectfield/setdcfield', { seq: item.seq, dcField: name, valueType: ftNameToValue(result.fieldType) });
}
