// The drawer of a sub-deleter: the parent fields injected into it, and the way in.
import { FT_LABELS } from '../../../common/fieldtype.js';
import { el } from '../../../common/html.js';

export function renderSubDrawer(page, item, drawer) {
  const subKey = String(item.dcfieldholderKey ?? '');
  const parts = [el('div', 'fld-section', '父字段注入')];
  const list = Array.isArray(item.parent_fields) ? item.parent_fields : [];
  if (!list.length) parts.push(el('div', 'fld-none', '暂无注入'));
  for (const p of list) {
    const row = el('div', 'fld-map');
    row.appendChild(el('span', 'fld-map-text', String(p.parent_dc_field ?? '') + ' → ' + String(p.parent_db_field ?? '')));
    if (!page.readonly) {
      const x = el('button', 'fld-clear fld-danger', '×');
      x.type = 'button';
      x.title = '移除注入';
      x.addEventListener('click', () => page.edit('/subdeleter/removeparentfield', {
        deleterkey: subKey, parentDCField: String(p.parent_dc_field ?? ''),
      }));
      row.appendChild(x);
    }
    parts.push(row);
  }
  const foot = el('div', 'fld-foot');
  if (!page.readonly) {
    const add = el('button', 'del-btn', '添加父字段注入');
    add.type = 'button';
    add.addEventListener('click', () => addInjection(page, subKey));
    foot.appendChild(add);
  }
  const enter = el('button', 'del-btn del-primary', '进入子删除器');
  enter.type = 'button';
  enter.addEventListener('click', () => page.enterSub(subKey));
  foot.appendChild(enter);
  parts.push(foot);
  drawer.replaceChildren(...parts);
}

async function addInjection(page, subKey) {
  const reply = await page.request('/subdeleter/parentfieldoptions', { deleterkey: subKey });
  if (!reply) return;
  const fields = Array.isArray(reply.fields) ? reply.fields : [];
  if (!fields.length) {
    page.hint('父删除器未设置返回值字段，无法添加父字段注入');
    return;
  }
  const chosen = await page.chooseFrom('选择父字段注入', fields.map((f) => ({
    label: String(f.struct_field ?? ''),
    note: FT_LABELS[Number(f.field_type)] ?? String(f.field_type ?? ''),
    field: f,
  })));
  if (!chosen?.field) return;
  await page.edit('/subdeleter/addparentfield', {
    deleterkey: subKey,
    parentTable: String(reply.parent_table ?? ''),
    parentDBField: String(chosen.field.name ?? ''),
    parentDCField: String(chosen.field.struct_field ?? ''),
  });
}
