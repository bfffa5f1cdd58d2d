// The querier's condition lists: the WHERE (join seq 0) or a join's ON
// conditions. Conditions name table.column, since a querier reads several
// tables, and may compare two columns.
import { conditionPanelOf } from '../dbnode/conditionpanel.js';
import { pickTableField } from './tablefieldpicker.js';

async function pickParent(panel, item) {
  const page = panel.page;
  const reply = await page.request('/subquerier/parentfieldoptions');
  if (!reply) return;
  const fields = Array.isArray(reply.fields) ? reply.fields : [];
  if (!fields.length) {
    page.hint('父查询器中没有可用字段');
    return;
  }
  const chosen = await page.chooseFrom('选择父查询字段', fields.map((f) => ({
    label: String(f.struct_field ?? ''),
    note: String(f.table ?? ''),
    field: f,
  })));
  if (!chosen?.field) return;
  await page.edit('/condition/SetConditionParentField', panel.scope({ seq: item.seq, parentField: String(chosen.field.struct_field ?? '') }));
}

async function pickRight(panel, item) {
  const page = panel.page;
  if (!item.left_field) {
    page.hint('请先选择左字段');
    return;
  }
  const picked = await pickTableField(page, '选择右字段所属表', String(item.right_table ?? ''));
  if (picked) {
    await page.edit('/condition/SetConditionRightField', panel.scope({ seq: item.seq, rightTable: picked.table, rightField: picked.field }));
  }
}

const SPEC = {
  name: 'querier',
  // A join's ON compares columns of the joined tables; the WHERE may too.
  adds: (panel) => [
    'f2v', 'f2dv',
    ...(panel.page.isSub ? ['f2p'] : []),
    ...(!panel.isWhere || panel.page.tables().length >= 2 ? ['f2f'] : []),
  ],
  kinds: { f2v: '固定', f2dv: '动态', f2p: '父字段', f2f: '字段', group: '组' },
  qualified: true,
  nestGroups: true,
  typedKeys: true,
  removeType: true,
  inputRoot: (page) => page.definerPath,
  setupHint: (info) => (!info.primary_table || !info.definer_path ? '请先完成基础设置（数据库/主表/DC路径）后再创建 WHERE 条件' : ''),
  loadLevel: (panel, key) => {
    const group = key ? { groupKey: key } : {};
    return panel.isWhere
      ? panel.page.request('/querier/LoadWhere', group)
      : panel.page.request('/querier/LoadJoinConditions', { joinSeq: panel.joinSeq, ...group });
  },
  pickField: (panel) => pickTableField(panel.page, '选择条件字段所属表', panel.page.primaryTable()),
  pickParent,
  pickRight,
};

export const ConditionPanel = conditionPanelOf(SPEC);
