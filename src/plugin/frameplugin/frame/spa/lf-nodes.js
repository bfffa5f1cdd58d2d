// The flowchart's node types: shapes, anchors and the hover buttons with
// their menus; and its lines, each label placed where it can be read.
import { arrowBox, labelBox, labelSize, placeLabel } from './lf-labels.js';

const BTN_W = 28;
const BTN_H = 22;
const GAP = 4;
// How far inside the node its right-edge band reaches.
const BAND_IN = 16;
// Lines between the same two nodes: how far apart their lanes run, how far
// out of the source each runs straight (past its button column) before
// turning to its lane, and how far before the target it turns back.
const LANE_GAP = 28;
const LANE_OUT = 40;
const LANE_IN = 16;
const BLUE = '#2196f3';

const BUTTONS = {
  edit: { symbol: '✎', title: '编辑', action: 'edit' },
  delete: { symbol: '✕', title: '删除', action: 'delete' },
  add: { symbol: '+', title: '增加', action: 'add' },
  connect: { symbol: '→', title: '连接到', action: 'connect' },
  disconnect: { symbol: '✂', title: '断开连线', action: 'disconnect' },
};

const TYPE_ENTRIES = [
  { label: '执行', kind: 'Process', title: '添加流程执行节点' },
  { label: '条件', kind: 'Condition', title: '添加流程条件节点' },
  { label: '内部调用', kind: 'InternalCall', title: '添加内部调用节点' },
];

const LAYOUT = {
  'start-node': ['edit', 'add', 'connect', 'disconnect'],
  'end-node': ['edit'],
  'process-node': ['edit', 'delete', 'add', 'connect', 'disconnect'],
  'internalcall-node': ['edit', 'delete', 'add', 'connect', 'disconnect'],
  'condition-node': ['edit', 'delete', 'add', 'connect', 'disconnect'],
};

export function branchName(conditionId) {
  return conditionId ? conditionId : '默认';
}

function typeMenuWidth() {
  const longest = Math.max(...TYPE_ENTRIES.map((e) => [...e.label].length));
  return Math.max(28, longest * 12 + 12);
}

export function registerCustomNodes(lf) {
  const { h, CircleNode, CircleNodeModel, RectNode, RectNodeModel, DiamondNode, DiamondNodeModel } = window.Core;

  const box = (x, y, w, label, title, attrs, cls) => h('g', { className: cls, ...attrs }, [
    h('title', {}, title),
    h('rect', { x, y, width: w, height: BTN_H, rx: 4, ry: 4, fill: '#fff', stroke: BLUE, strokeWidth: 1 }),
    h('text', {
      x: x + w / 2, y: y + BTN_H / 2 + 4, fill: BLUE, fontSize: 12, fontWeight: 'bold', textAnchor: 'middle', style: 'pointer-events:none',
    }, label),
  ]);

  // A menu of entries opening 6 to the right of its button, centred on it.
  const menu = (x, centerY, width, entries, cls) => {
    const height = entries.length * BTN_H + (entries.length - 1) * GAP;
    const top = centerY - height / 2;
    return h('g', { className: `fc-menu ${cls}`, style: 'display:none' }, entries.map((e, i) => {
      const y = top + i * (BTN_H + GAP);
      const item = box(x, y, width, e.label, e.title, e.attrs, 'fc-menu-item');
      return e.sub ? h('g', {}, [item, e.sub(x + width + 6, y + BTN_H / 2)]) : item;
    }));
  };

  const typeMenu = (x, cy, width, conditionId, cls) => menu(x, cy, width, TYPE_ENTRIES.map((t) => ({
    label: t.label,
    title: t.title,
    attrs: { 'data-action': `add-node-${t.kind}`, 'data-condition-id': conditionId },
  })), cls);

  function buttonsFor(model, type) {
    const names = LAYOUT[type];
    const right = model.x + model.width / 2;
    const x = right + 4;
    const total = names.length * BTN_H + (names.length - 1) * GAP;
    const top = model.y - total / 2;
    const props = model.properties || {};
    const branches = Array.isArray(props.branches) ? props.branches : [];
    const isCondition = props.nodeKind === 'Condition' || type === 'condition-node';
    const children = [];
    names.forEach((name, i) => {
      const b = BUTTONS[name];
      const y = top + i * (BTN_H + GAP);
      const cy = y + BTN_H / 2;
      const mx = x + BTN_W + 6;
      children.push(box(x, y, BTN_W, b.symbol, b.title, { 'data-action': b.action }, 'fc-btn'));
      if (name === 'add') {
        if (isCondition) {
          children.push(menu(mx, cy, 90, branches.map((br) => {
            const n = branchName(br.conditionId);
            return {
              label: (br.hasNode ? '▶ ' : '') + n,
              title: `添加到${n}分支`,
              attrs: { 'data-action': 'select-branch' },
              sub: (sx, scy) => typeMenu(sx, scy, 90, br.conditionId, 'fc-type-menu fc-branch-type-menu'),
            };
          }), 'fc-branch-menu'));
        } else {
          children.push(typeMenu(mx, cy, typeMenuWidth(), '', 'fc-type-menu fc-top-type-menu'));
        }
      } else if (name === 'connect' && isCondition) {
        const free = branches.filter((br) => !br.hasNode);
        const entries = free.length ? free.map((br) => ({
          label: '→' + branchName(br.conditionId),
          title: '连接到' + branchName(br.conditionId),
          attrs: { 'data-action': 'connect-branch', 'data-condition-id': br.conditionId },
        })) : [{ label: '无可连线条件', title: '没有可连接的条件', attrs: { 'data-action': 'no-available-branch' } }];
        children.push(menu(mx, cy, 90, entries, 'fc-connect-menu'));
      } else if (name === 'disconnect' && isCondition) {
        const used = branches.filter((br) => br.hasNode);
        const entries = used.length ? used.map((br) => ({
          label: branchName(br.conditionId),
          title: '断开' + branchName(br.conditionId),
          attrs: { 'data-action': 'disconnect-branch', 'data-condition-id': br.conditionId },
        })) : [{ label: '无可删除连线条件', title: '没有可删除的连线', attrs: { 'data-action': 'no-disconnect-branch' } }];
        children.push(menu(mx, cy, 90, entries, 'fc-disconnect-menu'));
      }
    });
    // The band along the node's right edge, from just inside it to the
    // column: resting anywhere on it shows the buttons, which stay while the
    // pointer moves onto them.
    return h('g', { className: 'fc-hover-group' + (model.isSelected ? ' fc-hover-on' : '') }, [
      h('rect', { className: 'fc-hover-band', x: right - BAND_IN, y: model.y - model.height / 2, width: BAND_IN + 4, height: model.height, fill: 'transparent' }),
      h('g', { className: 'fc-btn-col' }, children),
    ]);
  }

  const withButtons = (View, type) => class extends View {
    getShape() {
      const { model, graphModel } = this.props;
      const attrs = { className: 'fc-node', 'data-node-id': model.id, 'data-node-kind': model.properties?.nodeKind || '' };
      // The whole label on hover: the text drawn may be cut to fit.
      const title = h('title', {}, model.properties?.label ?? '');
      // A read-only chart (silent mode) has no buttons and no menus.
      if (graphModel.editConfigModel.isSilentMode) return h('g', attrs, [super.getShape(), title]);
      return h('g', attrs, [super.getShape(), buttonsFor(model, type), title]);
    }
  };

  const anchors = (model, both) => {
    const list = [{ x: model.x - model.width / 2, y: model.y, id: `${model.id}_left`, name: 'left' }];
    if (both) list.push({ x: model.x + model.width / 2, y: model.y, id: `${model.id}_right`, name: 'right' });
    return list;
  };

  const style = (fill, stroke) => ({ fill, stroke, strokeWidth: 1.5 });

  const fixText = (model) => {
    model.text.editable = false;
    model.text.draggable = false;
  };

  class StartModel extends CircleNodeModel {
    setAttributes() { super.setAttributes(); this.r = 28; fixText(this); }
    getNodeStyle() { return { ...super.getNodeStyle(), ...style('#e3f2fd', BLUE) }; }
    getDefaultAnchor() { return anchors(this, true); }
  }
  class EndModel extends StartModel {
    getDefaultAnchor() { return anchors(this, false); }
  }
  class ProcessModel extends RectNodeModel {
    setAttributes() { super.setAttributes(); this.width = 160; this.height = 56; this.radius = 10; fixText(this); }
    getNodeStyle() { return { ...super.getNodeStyle(), ...style('#e3f2fd', BLUE) }; }
    getDefaultAnchor() { return anchors(this, true); }
  }
  class InternalCallModel extends ProcessModel {
    getNodeStyle() { return { ...super.getNodeStyle(), ...style('#fff3e0', '#ef6c00') }; }
  }
  class ConditionModel extends DiamondNodeModel {
    setAttributes() { super.setAttributes(); this.rx = 60; this.ry = 40; fixText(this); }
    getNodeStyle() { return { ...super.getNodeStyle(), ...style('#e3f2fd', BLUE) }; }
    getDefaultAnchor() { return anchors(this, true); }
  }

  // A line whose label (a branch's name) goes where it can be read: clear of
  // the nodes, the arrowheads, the other labels and the other lines
  // (placeLabel). The spot is found again whenever the line changes.
  const { PolylineEdge, PolylineEdgeModel } = window.Core;
  class LabelledModel extends PolylineEdgeModel {
    initEdgeData(data) {
      // The label is placed before the library keeps its text.
      this.labelText = typeof data.text === 'string' ? data.text : String(data.text?.value ?? '');
      this.customTextPosition = true;
      super.initEdgeData(data);
    }

    // The label moves as a new text, which the line's view redraws.
    resetTextPosition() {
      const { x, y } = this.textPosition;
      this.moveText(x - this.text.x, y - this.text.y);
    }

    getTextPosition() {
      const text = this.text?.value || this.labelText;
      if (!text || !this.pointsList?.length) return super.getTextPosition();
      const fontSize = this.getTextStyle()?.fontSize ?? 12;
      const spot = placeLabel(this.pointsList, labelSize(text, fontSize), this._scene(fontSize));
      return spot || super.getTextPosition();
    }

    // What the label must leave visible: every node, every arrowhead (each
    // line enters its target at the target's left anchor), and the other
    // lines with their labels.
    _scene(fontSize) {
      const nodes = [];
      const arrows = [];
      for (const n of this.graphModel.nodes) {
        nodes.push({ x1: n.x - n.width / 2, x2: n.x + n.width / 2, y1: n.y - n.height / 2, y2: n.y + n.height / 2 });
        for (const a of n.anchors || []) if (a.name === 'left') arrows.push(arrowBox({ x: a.x - 1, y: a.y }, a));
      }
      const lines = [];
      const labels = [];
      for (const e of this.graphModel.edges) {
        if (e === this || !e.pointsList?.length) continue;
        lines.push(e.pointsList);
        const end = e.pointsList[e.pointsList.length - 1];
        const before = e.pointsList[e.pointsList.length - 2];
        if (before) arrows.push(arrowBox(before, end));
        if (e.text?.value) labels.push(labelBox(e.text.x, e.text.y, labelSize(e.text.value, fontSize)));
      }
      return { nodes, arrows, lines, labels };
    }
  }
  lf.register({ type: 'polyline', view: PolylineEdge, model: LabelledModel });

  // A line with a lane of its own among lines between the same two nodes:
  // out of the source, over to its lane, along it, and back in to the
  // target. Lane 0, or nodes too close for lanes, take the usual route.
  class LaneModel extends LabelledModel {
    updatePoints() {
      const lane = Number(this.properties?.lane) || 0;
      const s = this.startPoint;
      const t = this.endPoint;
      const out = s.x + LANE_OUT;
      const back = t.x - LANE_IN;
      if (!lane || back <= out) {
        super.updatePoints();
        return;
      }
      const y = (s.y + t.y) / 2 + lane * LANE_GAP;
      this.pointsList = [
        { x: s.x, y: s.y }, { x: out, y: s.y }, { x: out, y }, { x: back, y }, { x: back, y: t.y }, { x: t.x, y: t.y },
      ];
      this.points = this.getPath(this.pointsList);
    }
  }
  lf.register({ type: 'lane-polyline', view: PolylineEdge, model: LaneModel });

  lf.register({ type: 'start-node', view: withButtons(CircleNode, 'start-node'), model: StartModel });
  lf.register({ type: 'end-node', view: withButtons(CircleNode, 'end-node'), model: EndModel });
  lf.register({ type: 'process-node', view: withButtons(RectNode, 'process-node'), model: ProcessModel });
  lf.register({ type: 'internalcall-node', view: withButtons(RectNode, 'internalcall-node'), model: InternalCallModel });
  lf.register({ type: 'condition-node', view: withButtons(DiamondNode, 'condition-node'), model: ConditionModel });
}

// Places every line's label again once the whole chart is drawn: while the
// library draws the lines one by one, a label cannot yet keep clear of the
// lines and labels drawn after its own.
export function placeLabels(lf) {
  for (const e of lf.graphModel.edges) if (e.text?.value && e.customTextPosition) e.resetTextPosition();
}
