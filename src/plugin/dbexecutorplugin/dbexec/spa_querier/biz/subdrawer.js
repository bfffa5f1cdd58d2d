// The drawer of a sub-querier: the parent fields it receives, and the way in.
import { el } from '../../../common/html.js';
import { typeLabel } from '../dbnode/drawer.js';

export function renderSubDrawer(page, item, drawer) {
  const parts = [];
  parts.push(el('div', 'fld-section', '父传递字段'));
  const fields = Array.isArray(item.parent_fields) ? item.parent_fields : [];
  if (!fields.length) parts.push(el('div', 'fld-none', '暂无父字段映射'));
  for (const f of fields) {
    const row = el('div', 'fld-map');
    const name = String(f.name ?? '');
    const source = f.table ? String(f.table) + '.' + name : name;
    row.appendChild(el('span', 'fld-map-text', source + ' → ' + String(f.struct_field ?? '')));
    if (!page.readonly) {
      const x = el('button', 'fld-clear', '×');
      x.type = 'button';
      x.title = '移除';
      x.addEventListener('click', () => page.edit('/subquerier/removeparentfield', {
        seq: item.seq, parentDCField: String(f.struct_field ?? ''),
      }));
      row.appendChild(x);
    }
    parts.push(row);
  }
  const foot = el('div', 'fld-foot');
  if (!page.readonly) {
    const add = el('button', 'qer-btn', '添加父字段');
    add.type = 'button';
    add.addEventListener('click', () => addParentField(page, item));
    foot.appendChild(add);
  }
  const enter = el('button', 'qer-btn qer-primary', '进入子查询器');
  enter.type = 'button';
  enter.addEventListener('click', () => page.enterSub(item.dcfieldholderKey));
  foot.appendChild(enter);
  parts.push(foot);
  drawer.replaceChildren(...parts);
}

// The fields a sub-querier can receive are the select fields of this querier
// (its parent) that have a table, a column and a data-contract name. The
// sub-querier's own option list only holds what it already receives, so the
// choice is made from the parent's field list.
async function addParentField(page, item) {
  const reply = await page.request('/querier/LoadFields');
  if (!reply) return;
  const taken = new Set((Array.isArray(item.parent_fields) ? item.parent_fields : []).map((f) => String(f.struct_field ?? '')));
  const fields = (Array.isArray(reply.items) ? reply.items : [])
    .filter((f) => f._type !== 'sub' && f.table && f.db_field && f.dc_field && !taken.has(String(f.dc_field)));
  if (!fields.length) {
    page.hint('父查询器中没有可用的字段');
    return;
  }
  const chosen = await page.chooseFrom('选择父传递字段', fields.map((f) => ({
    label: String(f.table) + '.' + String(f.dc_field),
    note: Number(f.field_type) ? typeLabel(f.field_type) : '',
    field: f,
  })));
  if (!chosen?.field) return;
  await page.edit('/subquerier/addparentfield', {
    seq: item.seq,
    parentTable: String(chosen.field.table),
    parentDBField: String(chosen.field.db_field),
    parentDCField: String(chosen.field.dc_field),
  });
}
