// Pieces of the field drawers of the database node pages.
import { FT_LABELS, ftNameToValue } from '../../../common/fieldtype.js';
import { el } from '../../../common/html.js';

// The last member of a dotted data-contract path.
export const lastPart = (path) => String(path ?? '').split('.').pop() || '';

// The type codes of the data-contract fields that may stand for a column of
// type `code`: its own, and ID and 字符串 for each other, since both hold
// text (as the server judges it).
export function compatibleTypes(code) {
  const n = ftNameToValue(code);
  return n === 1 || n === 2 ? [1, 2] : [n];
}

// The word a person reads for a field type code ("字符串" for 2); a code
// without one stays as it is.
export function typeLabel(code) {
  return FT_LABELS[Number(code)] ?? String(code ?? '');
}

// One drawer row: a label and a slot showing the value or a placeholder,
// with a clear button when set. The label picks as the slot does.
export function drawerRow(page, label, value, placeholder, onPick, onClear) {
  const row = el('div', 'fld-row');
  const name = el('span', 'fld-label', label);
  row.appendChild(name);
  const slot = el('span', 'fld-slot' + (value ? '' : ' fld-placeholder'), value || placeholder);
  if (!page.readonly) {
    slot.classList.add('fld-clickable');
    name.classList.add('fld-clickable');
    slot.addEventListener('click', onPick);
    name.addEventListener('click', onPick);
  }
  row.appendChild(slot);
  if (value && !page.readonly && onClear) {
    const x = el('button', 'fld-clear', '×');
    x.type = 'button';
    x.title = '清除';
    x.addEventListener('click', onClear);
    row.appendChild(x);
  }
  return row;
}

// The data-contract field of a drawer's item, below `lockPath` when one is
// given: an existing field of a type that suits the item's column, or a new
// one, which takes the column's type. Resolves {name, valueType} ('' as the
// name of a path that names none), or null when nothing was chosen.
export async function pickItemField(page, item, lockPath) {
  const options = { ...page.baseDCOptions(), currentVal: String(item.dc_field ?? ''), pickMode: 'field', allowArray: true };
  if (lockPath) options.lockPath = lockPath;
  if (Number(item.field_type) > 0) {
    options.addFieldType = Number(item.field_type);
    options.fieldTypes = compatibleTypes(Number(item.field_type));
  }
  const result = await page.pickDC(options);
  if (!result || (result.mode !== 'select' && result.mode !== 'create')) return null;
  const name = result.mode === 'create' ? String(result.fieldName ?? '') : lastPart(result.path);
  return { name, valueType: ftNameToValue(result.fieldType) };
}
