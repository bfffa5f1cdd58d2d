// The drawer of a sub-saver: the parent fields passed to it (added with an
// alias, removed with ×), and the way in.
import { typeLabel } from '../dbnode/drawer.js';
import { el } from '../../../common/html.js';

export function renderSubDrawer(page, item, drawer) {
  const parts = [el('div', 'fld-section', '父传递字段映射')];
  const maps = Array.isArray(item.parent_fields) ? item.parent_fields : [];
  if (!maps.length) parts.push(el('div', 'fld-none', '暂无映射'));
  for (const m of maps) {
    const row = el('div', 'fld-map');
    const parentField = String(m.parent_struct_field ?? '');
    row.appendChild(el('span', 'fld-map-text', parentField + ' → ' + String(m.child_alias ?? '')));
    if (!page.readonly) {
      const x = el('button', 'fld-clear', '×');
      x.type = 'button';
      x.title = '移除该父传递字段';
      x.addEventListener('click', () => inSub(page, item, '/saver/removeparentfieldmapping', { parentField }));
      row.appendChild(x);
    }
    parts.push(row);
  }
  const foot = el('div', 'fld-foot');
  if (!page.readonly) {
    const add = el('button', 'svr-btn', '添加父传递字段');
    add.type = 'button';
    add.addEventListener('click', () => addMapping(page, item));
    foot.appendChild(add);
  }
  const enter = el('button', 'svr-btn svr-primary', '进入子保存器');
  enter.type = 'button';
  enter.addEventListener('click', () => {
    if (item.dcfieldholderKey) page.enterSub(item.dcfieldholderKey);
  });
  foot.appendChild(enter);
  parts.push(foot);
  drawer.replaceChildren(...parts);
}

// An edit of the sub-saver itself (its key in place of the page's), then
// the page shows what the server holds.
async function inSub(page, item, route, members) {
  await page.post(route, page.head({ ...members, saverkey: String(item.dcfieldholderKey ?? '') }));
  await page.refresh();
}

async function addMapping(page, item) {
  const subKey = String(item.dcfieldholderKey ?? '');
  const reply = await page.post('/saver/parentfieldoptions', page.head({ saverkey: subKey }));
  if (!reply) return;
  const fields = Array.isArray(reply.fields) ? reply.fields : [];
  if (!fields.length) {
    page.hint('父保存器中没有可用的字段');
    return;
  }
  const label = (f) => typeLabel(f.field_type);
  const chosen = await page.chooseFrom('选择父传递字段', fields.map((f) => ({
    label: String(f.struct_field ?? ''), note: label(f), field: f,
  })), { below: (entry, extra, finish) => {
    const name = String(entry.field.struct_field ?? '');
    const form = el('div', 'svr-alias');
    const line1 = el('div', 'svr-alias-line');
    line1.append(el('span', '', '父字段：'), el('b', '', name));
    const line2 = el('div', 'svr-alias-line');
    line2.append(el('span', '', '类型：'), el('span', '', label(entry.field)));
    const line3 = el('div', 'svr-alias-line');
    const input = el('input', 'fld-input');
    input.value = name;
    line3.append(el('span', '', '别名：'), input);
    const msg = el('div', 'svr-dialog-hint');
    const foot = el('div', 'svr-dialog-foot');
    const cancel = el('button', 'svr-btn', '取消');
    cancel.type = 'button';
    const ok = el('button', 'svr-btn svr-primary', '确定');
    ok.type = 'button';
    foot.append(cancel, ok);
    form.append(line1, line2, line3, msg, foot);
    extra.replaceChildren(form);
    input.focus();
    const confirm = () => {
      const alias = input.value.trim();
      if (!alias) {
        msg.textContent = '别名不能为空';
        return;
      }
      // The alias names a member of every record and reply: a field name.
      if (!/^[A-Za-z_][A-Za-z0-9_]*$/.test(alias) || alias.length > 64) {
        msg.textContent = '别名只能包含字母、数字、下划线，且不能以数字开头';
        return;
      }
      finish({ name, alias });
    };
    cancel.addEventListener('click', () => extra.replaceChildren());
    ok.addEventListener('click', confirm);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') confirm();
    });
  } });
  if (!chosen?.alias) return;
  await inSub(page, item, '/saver/addparentfieldmapping', { parentField: chosen.name, childAlias: chosen.alias });
}
