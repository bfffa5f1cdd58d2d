// The drawer of a default-only field, and the default value dialog.
import { FT_LABELS } from '../../../common/fieldtype.js';
import { validateValue } from '../../../common/fieldtype_validator.js';
import { el } from '../../../common/html.js';
import { columnRow, defaultRow, defaultText } from './fielddrawer_standard.js';

export function renderConstantDrawer(page, item, drawer) {
  const rows = [columnRow(page, item)];
  if (item.db_field) rows.push(defaultRow(page, item));
  drawer.replaceChildren(...rows);
}

// "设置默认值": the value is checked against the field's type before it is sent.
export function openDefaultDialog(page, item) {
  const ov = page.overlay();
  const type = Number(item.field_type) || 0;
  let typed = defaultText(item);
  const draw = (message) => {
    const box = el('div', 'svr-dialog');
    const head = el('div', 'svr-list-head');
    head.appendChild(el('span', 'svr-list-title', '设置默认值'));
    const x = el('button', 'svr-close', '×');
    x.type = 'button';
    x.addEventListener('click', () => ov.close());
    head.appendChild(x);
    box.appendChild(head);
    if (message) {
      const note = el('div', 'svr-dialog-error');
      note.appendChild(el('span', '', message));
      const okMsg = el('button', 'svr-btn', '确定');
      okMsg.type = 'button';
      okMsg.addEventListener('click', () => draw(''));
      note.appendChild(okMsg);
      box.appendChild(note);
    }
    const typeRow = el('div', 'fld-row svr-dialog-row');
    typeRow.append(el('span', 'fld-label', '类型'), el('span', 'fld-slot fld-static', FT_LABELS[type] ?? '未知'));
    const valueRow = el('div', 'fld-row svr-dialog-row');
    const input = el('input', 'fld-input');
    input.placeholder = '请输入默认值';
    input.value = typed;
    valueRow.append(el('span', 'fld-label', '值'), input);
    const foot = el('div', 'svr-dialog-foot');
    const ok = el('button', 'svr-btn svr-primary', '确定');
    ok.type = 'button';
    foot.appendChild(ok);
    box.append(typeRow, valueRow, foot);
    ov.body.replaceChildren(box);
    input.focus();
    const confirm = async () => {
      typed = input.value;
      const checked = validateValue(typed.trim(), type);
      if (!checked.valid) {
        draw(String(checked.error ?? ''));
        return;
      }
      ok.disabled = true;
      await page.request('/saver/setdefault', { seq: item.seq, hasDefault: true, defaultValue: checked.value });
      ov.close();
      await page.refresh();
    };
    ok.addEventListener('click', confirm);
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') confirm();
    });
  };
  draw('');
}
