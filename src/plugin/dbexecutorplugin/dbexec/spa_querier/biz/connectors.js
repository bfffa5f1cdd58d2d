// The connectors of one level of a condition list, shown as the statements
// use them. On the top level an item is joined to the one before it by its
// own connector; a group's own connector is also the one between its items
// (the deleter joins its top level with AND instead). Inside a group every
// item is joined by that group's connector. A row's `toggle` holds the
// members of the SetConditionLogic request that flips the connector it
// shows; null where it cannot be changed.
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
