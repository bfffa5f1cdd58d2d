// Turns the server's chart JSON into LogicFlow graph data.
import { labelSize } from './lf-labels.js';
import { branchName } from './lf-nodes.js';

const NODE_TYPES = {
  Start: 'start-node',
  End: 'end-node',
  Process: 'process-node',
  Condition: 'condition-node',
  InternalCall: 'internalcall-node',
};

// The width a node's text may take inside the node, by graph node type.
const TEXT_ROOM = {
  'start-node': 52,
  'end-node': 52,
  'process-node': 148,
  'internalcall-node': 148,
  'condition-node': 100,
  rect: 88,
};
// How many characters of a label are tried at most: enough to fill any node.
const TEXT_CHARS = 64;

// A label as drawn in a node `room` wide: whole when it fits, else cut with
// "…" (the node shows the whole label on hover).
function fitLabel(label, room) {
  const text = String(label ?? '');
  if (labelSize(text).w <= room) return text;
  const chars = [...text].slice(0, TEXT_CHARS);
  while (chars.length && labelSize(chars.join('') + '…').w > room) chars.pop();
  return chars.join('') + '…';
}

const COL = 220;
const ROW = 120;
const X0 = 100;
const Y0 = 100;

function targetsOf(n) {
  const out = [];
  if (n?.nextNode?.targetNodeId) out.push(n.nextNode.targetNodeId);
  for (const b of Array.isArray(n?.nextNodes) ? n.nextNodes : []) if (b?.targetNodeId) out.push(b.targetNodeId);
  return out;
}

// Where each node is drawn. A node with a stored position keeps it. The
// others follow the flow: each one right of every node that leads to it, a
// node's first new successor on its row and further ones (branches) each on
// a row of its own below what is drawn so far.
export function layoutNodes(list) {
  const ids = new Set(list.map((n) => n.id));
  const succ = new Map(list.map((n) => [n.id, [...new Set(targetsOf(n))].filter((t) => ids.has(t) && t !== n.id)]));
  const pos = new Map();
  const fixed = new Set();
  for (const n of list) {
    const meta = n.meta || {};
    if (typeof meta.x === 'number' && typeof meta.y === 'number') {
      pos.set(n.id, { x: meta.x, y: meta.y });
      fixed.add(n.id);
    }
  }
  let bottom = Y0 - ROW;
  for (const p of pos.values()) bottom = Math.max(bottom, p.y);
  const visited = new Set();
  const visit = (root) => {
    const stack = [root];
    while (stack.length) {
      const id = stack.pop();
      if (visited.has(id)) continue;
      visited.add(id);
      const at = pos.get(id);
      let first = true;
      const next = [];
      for (const t of succ.get(id)) {
        if (pos.has(t)) continue;
        const y = first ? at.y : bottom + ROW;
        first = false;
        pos.set(t, { x: at.x + COL, y });
        bottom = Math.max(bottom, y);
        next.push(t);
      }
      // Depth first, the first successor's line before the branches below.
      for (let i = next.length - 1; i >= 0; i--) stack.push(next[i]);
      for (const t of succ.get(id)) if (!next.includes(t)) stack.push(t);
    }
  };
  const incoming = new Set([...succ.values()].flat());
  const roots = [...list.filter((n) => n.nodeKind === 'Start'), ...list.filter((n) => !incoming.has(n.id)), ...list];
  // An end that nothing leads to yet waits right of the flow, on its first row.
  const loose = (n) => n.nodeKind === 'End' && !incoming.has(n.id) && !fixed.has(n.id);
  for (const n of [...list.filter((m) => fixed.has(m.id)), ...roots]) {
    if (visited.has(n.id) || loose(n)) continue;
    if (!pos.has(n.id)) {
      // A start without a stored place keeps the first row whatever nodes
      // were moved: only the node that is dragged changes its place.
      const y = pos.size && n.nodeKind !== 'Start' ? bottom + ROW : Y0;
      pos.set(n.id, { x: X0, y });
      bottom = Math.max(bottom, y);
    }
    visit(n.id);
  }
  // Right of every source, not only the first one met. A line that leads
  // back into its own loop (to a node it comes from) is left out: followed,
  // it would push the loop's nodes further right on every round.
  const back = loopBacks(succ, roots.map((n) => n.id));
  for (let round = 0; round < list.length; round++) {
    let moved = false;
    for (const [id, targets] of succ) {
      for (const t of targets) {
        if (fixed.has(t) || back.has(`${id}\n${t}`)) continue;
        const want = pos.get(id).x + COL;
        if (pos.get(t).x < want) {
          pos.get(t).x = want;
          moved = true;
        }
      }
    }
    if (!moved) break;
  }
  for (const n of list.filter(loose)) {
    const right = Math.max(X0 - COL, ...[...pos.values()].map((p) => p.x));
    pos.set(n.id, { x: right + COL, y: pos.size ? Math.min(...[...pos.values()].map((p) => p.y)) : Y0 });
  }
  return pos;
}

// The lines ("source\ntarget") that lead from a node to one it is reached
// from, walking the flow depth first from `roots` in their order.
function loopBacks(succ, roots) {
  const back = new Set();
  const state = new Map();
  for (const root of roots) {
    if (state.has(root)) continue;
    state.set(root, 'open');
    const stack = [{ id: root, i: 0 }];
    while (stack.length) {
      const top = stack[stack.length - 1];
      const targets = succ.get(top.id);
      if (top.i >= targets.length) {
        state.set(top.id, 'done');
        stack.pop();
        continue;
      }
      const t = targets[top.i++];
      if (state.get(t) === 'open') back.add(`${top.id}\n${t}`);
      else if (!state.has(t)) {
        state.set(t, 'open');
        stack.push({ id: t, i: 0 });
      }
    }
  }
  return back;
}

export function chartToGraphData(chart) {
  const nodes = [];
  const edges = [];
  const list = Array.isArray(chart?.nodes) ? chart.nodes : [];
  const where = layoutNodes(list);
  list.forEach((n) => {
    const meta = n.meta || {};
    const branches = Array.isArray(n.nextNodes) ? n.nextNodes.map((b) => ({
      conditionId: b?.conditionId || '',
      hasNode: !!b?.targetNodeId,
      targetNodeId: b?.targetNodeId || '',
    })) : [];
    const type = NODE_TYPES[n.nodeKind] || 'rect';
    nodes.push({
      id: n.id,
      type,
      x: where.get(n.id).x,
      y: where.get(n.id).y,
      text: fitLabel(n.label, TEXT_ROOM[type]),
      properties: {
        label: String(n.label ?? ''),
        nodeKind: n.nodeKind || 'Process',
        execName: n.execName || '',
        pluginName: n.pluginName || '',
        hasExecutor: !!n.execName,
        pluginDisplayMode: n.pluginDisplayMode || 'sidebar',
        calledFlows: Array.isArray(n.calledFlows) ? n.calledFlows : [],
        branches,
      },
    });
    const edge = (target, conditionId) => ({
      id: `edge_${n.id}_${target}`,
      type: 'polyline',
      sourceNodeId: n.id,
      targetNodeId: target,
      sourceAnchorId: `${n.id}_right`,
      targetAnchorId: `${target}_left`,
      properties: { conditionId },
    });
    if (n.nextNode?.targetNodeId) edges.push(edge(n.nextNode.targetNodeId, ''));
    for (const b of branches) {
      if (!b.hasNode) continue;
      // A branch's line carries its name, so that which branch leads where
      // can be read off the chart.
      edges.push({ ...edge(b.targetNodeId, b.conditionId), text: branchName(b.conditionId) });
    }
  });
  return { nodes, edges: inLanes(edges) };
}

// Branches of one node that lead to the same node would be drawn on top of
// each other: each gets a lane of its own (numbered around 0) and an ID of
// its own.
function inLanes(edges) {
  const groups = new Map();
  for (const e of edges) {
    const key = `${e.sourceNodeId}\n${e.targetNodeId}`;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(e);
  }
  for (const group of groups.values()) {
    if (group.length < 2) continue;
    group.forEach((e, i) => {
      if (i > 0) e.id = `${e.id}_${i}`;
      e.type = 'lane-polyline';
      e.properties = { ...e.properties, lane: i - (group.length - 1) / 2 };
    });
  }
  return edges;
}
