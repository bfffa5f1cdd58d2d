// The deleter's condition tab. The deleter joins its top-level items with AND
// and the items of a group with the group's own connector, so that is what the
// connectors show and what a click on them changes. A sub-deleter's
// parent-field condition matches the parent rows' values one by one (an IN
// over them), so it compares with '=' only.
import { FT_LABELS } from '../../../common/fieldtype.js';
import { conditionPanelOf } from '../dbnode/conditionpanel.js';

async function pickParent(panel, item) {
  const page = panel.page;
  const reply = await page.request('/subdeleter/currentparentfields');
  if (!reply) return;
  const fields = Array.isArray(reply.fields) ? reply.fields : [];
  const parentTable = String(reply.parent_table ?? '');
  let name = null;
  if (!fields.length) {
    if (!parentTable) {
      page.hint('父删除器未设置返回值字段，无法选择父字段');
      return;
    }
    name = await page.pickColumnOf(parentTable);
  } else {
    const chosen = await page.chooseFrom('选择父字段', fields.map((f) => ({
      label: String(f.struct_field ?? ''),
      note: FT_LABELS[Number(f.field_type)] ?? String(f.field_type ?? ''),
      field: f,
    })), { footer: parentTable ? { label: '选择父表字段...' } : null });
    if (!chosen) return;
    name = chosen.footer ? await page.pickColumnOf(parentTable) : String(chosen.field.name ?? '');
  }
  if (name) await page.edit('/condition/SetConditionParentField', panel.scope({ seq: item.seq, parentField: name }));
}

const SPEC = {
  name: 'deleter',
  adds: (panel) => (panel.page.isSub ? ['f2dv', 'f2v', 'f2p'] : ['f2dv', 'f2v']),
  kinds: { group: '组', f2dv: '动态', f2p: '父字段' },
  topAnd: true,
  parentEquals: true,
  inputRoot: (page) => page.inputPath,
  pickParent,
};

export const ConditionPanel = conditionPanelOf(SPEC);
