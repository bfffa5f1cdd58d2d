// The saver's condition tab: the WHERE by which a record updates an existing
// row.
import { conditionPanelOf } from '../dbnode/conditionpanel.js';

const SPEC = {
  name: 'saver',
  adds: () => ['f2dv', 'f2v'],
  kinds: { group: '组', f2dv: '动态' },
  inputRoot: (page) => page.definerPath,
};

export const ConditionPanel = conditionPanelOf(SPEC);
