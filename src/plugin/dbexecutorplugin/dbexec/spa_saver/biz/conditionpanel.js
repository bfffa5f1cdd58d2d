// The saver's condition tab: the WHERE by which a record updates an existing
// row.
import { ConditionPanel as Panel } from '../dbnode/conditionpanel.js';

const SPEC = {
  name: 'saver',
  adds: () => ['f2dv', 'f2v'],
  kinds: { group: '组', f2dv: '动态' },
  inputRoot: (page) => page.definerPath,
  loadLevel: (panel, key) => (key
    ? panel.page.request('/condition/GetGroupConditions', { groupKey: key })
    : panel.page.request('/saver/LoadWhere')),
  pickField: async (panel) => {
    const field = await panel.page.pickColumn();
    return field ? { field } : null;
  },
};

export class ConditionPanel extends Panel {
  constructor(page, options) {
    super(SPEC, page, options);
  }
}
