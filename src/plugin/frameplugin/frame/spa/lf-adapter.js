// Turns the server's chart JSON into LogicFlow graph data.
const NODE_TYPES = {
  Start: 'start-node',
  End: 'end-node',
  Process: 'process-node',
  Condition: 'condition-node',
  InternalCall: 'internalcall-node',
};

export function chartToGraphData(chart) {
  const nodes = [];
  const edges = [];
  const list = Array.isArray(chart?.nodes) ? chart.nodes : [];
  list.forEach((n, i) => {
    const meta = n.meta || {};
    const branches = Array.isArray(n.nextNodes) ? n.nextNodes.map((b) => ({
      conditionId: b?.conditionId || '',
      hasNode: !!b?.targetNodeId,
      targetNodeId: b?.targetNodeId || '',
    })) : [];
    nodes.push({
      id: n.id,
      type: NODE_TYPES[n.nodeKind] || 'rect',
      x: typeof meta.x === 'number' ? meta.x : 100 + 220 * i,
      y: typeof meta.y === 'number' ? meta.y : 100,
      text: n.label ?? '',
      properties: {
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
    for (const b of branches) if (b.hasNode) edges.push(edge(b.targetNodeId, b.conditionId));
  });
  return { nodes, edges };
}
