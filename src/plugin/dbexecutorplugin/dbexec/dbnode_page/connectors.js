// The connectors of one level of a condition list, shown as the statements
// use them. On the top level an item is joined to the one before it by its
// own connector; a group's own connector is also the one between its items
// (the deleter joins its top level with AND instead). Inside a group every
// item is joined by that group's connector. A row's `toggle` holds the
// members of the SetConditionLogic request that flips the connector it
// shows; null where it cannot be changed.
import { injectStyle } from '../../../common/html.js';

// Condition rows on two lines, so the column and the value stay readable in
// the side panel: connector, kind, column and actions; then operator and value.
const CSS = `
.fld-cond-list .ctc-row{display:grid;grid-template-columns:auto auto minmax(0,1fr) auto;align-items:center;column-gap:6px;row-gap:2px}
.fld-cond-list .ctc-cell{width:auto!important;min-width:0}
.fld-cond-list .ctc-cell[data-key="conn"]{grid-column:1;grid-row:1}
.fld-cond-list .ctc-cell[data-key="kind"]{grid-column:2;grid-row:1}
.fld-cond-list .ctc-cell[data-key="field"]{grid-column:3;grid-row:1}
.fld-cond-list .ctc-acts{grid-column:4;grid-row:1}
.fld-cond-list .ctc-cell[data-key="arrow"]{grid-column:1;grid-row:2;justify-self:end;color:#c0c4cc}
.fld-cond-list .ctc-cell[data-key="op"]{grid-column:2;grid-row:2}
.fld-cond-list .ctc-cell[data-key="value"]{grid-column:3 / span 2;grid-row:2}
`;

const flip = (logic) => (logic === 'or' ? 'and' : 'or');
const word = (value) => (String(value ?? '').toLowerCase() === 'or' ? 'or' : 'and');

// The connector of the group with `seq` among the items of the level above.
export function groupLogic(items, seq) {
  const group = (Array.isArray(items) ? items : []).find((it) => it._type === 'group' && it.seq === seq);
  return word(group?.logic_op);
}

// One {conn, toggle, tip} per item. `first` labels the first row; `inGroup`
// with `logic` (the open group's) and `groupMembers` (the members naming the
// open group in its own level) for a level inside a group; `own(extra)`
// scopes a request to this level.
export function connectors(items, { first, inGroup, logic, groupMembers, topAnd, readonly, own }) {
  injectStyle('cond-rows-styles', CSS);
  return items.map((item, i) => {
    if (i === 0) return { conn: first, toggle: null, tip: '' };
    if (inGroup) {
      const l = word(logic);
      return {
        conn: l.toUpperCase(),
        toggle: readonly ? null : { ...groupMembers, type: 'group', logic: flip(l) },
        tip: '组内的条件共用组的连接词',
      };
    }
    if (topAnd) return { conn: 'AND', toggle: null, tip: '' };
    const l = word(item._type === 'group' ? item.logic_op : item.logic);
    return {
      conn: l.toUpperCase(),
      toggle: readonly ? null : own({ type: item._type, seq: item.seq, logic: flip(l) }),
      tip: item._type === 'group' ? '此连接词也是组内条件之间的连接词' : '',
    };
  });
}

// Reads the open level of `memory` ({stack of {seq, key}, key}) through
// `level(key)` and, inside a group, the level holding the group for its
// connector: {items, logic}. Null when the open group is gone (removed, or
// the member was reset); the path is then back at the top.
export async function readLevel(memory, level) {
  const reply = await level(memory.key);
  if (memory.key && !reply) {
    memory.stack = [];
    memory.key = '';
    return null;
  }
  const parent = memory.stack[memory.stack.length - 1];
  const above = memory.key && parent ? await level(parent.key) : null;
  return { items: Array.isArray(reply?.items) ? reply.items : [], logic: parent ? groupLogic(above?.items, parent.seq) : '' };
}

// The members naming the open group in the level that holds it; null at the top.
export function openGroup(memory, extra = {}) {
  const parent = memory.stack[memory.stack.length - 1];
  if (!parent) return null;
  return { ...extra, seq: parent.seq, ...(parent.key ? { groupKey: parent.key } : {}) };
}
