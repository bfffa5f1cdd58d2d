// Where a line's label is drawn: on a spot where no node, arrowhead, other
// label or other line lies under it, so that each label can be read and
// tells which line it names. All boxes are {x1, y1, x2, y2}; lines are lists
// of points and run straight between them.

// Room kept free around a label.
const PAD = 2;
// How far an arrowhead reaches back from its tip, and to each side.
const ARROW_LEN = 12;
const ARROW_HALF = 6;
// How half a line's width counts against a label.
const LINE_HALF = 1;
// How far from a bend the drawing starts to round it.
const CORNER = 12;
// The distance between two spots tried along a line.
const STEP = 4;

// The size of a label's background as the drawing library draws it: a byte
// count in which characters beyond ASCII count twice, and every character
// one and a half times in a text holding a capital letter.
export function labelSize(text, fontSize = 12) {
  const s = String(text ?? '');
  const capital = /[A-Z]/.test(s);
  let bytes = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (capital) bytes += 1.5;
    else if ((c >= 0x01 && c <= 0x7e) || (c >= 0xff60 && c <= 0xff9f)) bytes += 1;
    else bytes += 2;
  }
  return { w: Math.ceil(bytes / 2) * fontSize + fontSize / 4, h: fontSize + 2 + fontSize / 4 };
}

const overlaps = (a, b) => a.x1 < b.x2 && b.x1 < a.x2 && a.y1 < b.y2 && b.y1 < a.y2;

// The box of a label of `size` centred on (x, y), widened by `pad` on every side.
export const labelBox = (x, y, size, pad = 0) => ({
  x1: x - size.w / 2 - pad, x2: x + size.w / 2 + pad, y1: y - size.h / 2 - pad, y2: y + size.h / 2 + pad,
});

// The straight runs of a line, points that continue a run left out.
function runsOf(points) {
  const pts = points.filter((p, i) => i === 0 || p.x !== points[i - 1].x || p.y !== points[i - 1].y);
  const runs = [];
  for (let i = 1; i < pts.length; i++) {
    const run = { a: pts[i - 1], b: pts[i] };
    const last = runs[runs.length - 1];
    const straight = last && ((last.a.x === last.b.x && last.b.x === run.b.x) || (last.a.y === last.b.y && last.b.y === run.b.y));
    if (straight) last.b = run.b;
    else runs.push(run);
  }
  return runs;
}

const runBox = (r) => ({
  x1: Math.min(r.a.x, r.b.x) - LINE_HALF, x2: Math.max(r.a.x, r.b.x) + LINE_HALF,
  y1: Math.min(r.a.y, r.b.y) - LINE_HALF, y2: Math.max(r.a.y, r.b.y) + LINE_HALF,
});

// The box an arrowhead takes whose line reaches `tip` coming from `from`.
export function arrowBox(from, tip) {
  const dx = Math.sign(tip.x - from.x);
  const dy = Math.sign(tip.y - from.y);
  const back = { x: tip.x - dx * ARROW_LEN, y: tip.y - dy * ARROW_LEN };
  const side = (a, b, d) => (d ? [Math.min(a, b), Math.max(a, b)] : [a - ARROW_HALF, a + ARROW_HALF]);
  const [x1, x2] = side(tip.x, back.x, dx);
  const [y1, y2] = side(tip.y, back.y, dy);
  return { x1, y1, x2, y2 };
}

// The centre of the label `size` on or beside the line `points` (from its
// source to its target), or null when no spot is free. `scene` holds what
// the label must leave visible: `nodes`, `arrows` and `labels` (boxes) and
// `lines` (the other lines' point lists). A label on its line would be drawn
// over by another line that runs along the same part, so it sits on its
// line only where no other line runs; and it keeps off the rounded bends.
// Spots tried, in this order:
// 1. on the last run, centred between its bend and the arrowhead;
// 2. beside the last run (above it, or left of it when it runs upright);
// 3. beside the last bend, where the last run would go on: on the target's
//    row when the line turns into it from a trunk shared with other lines;
// 4. on the middle of another run, from the target back;
// 5. anywhere on a run that holds the whole label, then anywhere at all.
export function placeLabel(points, size, scene) {
  const runs = runsOf(points);
  if (!runs.length) return null;
  const others = (scene.lines || []).flatMap((line) => runsOf(line)).map(runBox);
  const blocked = [...(scene.nodes || []), ...(scene.arrows || []), ...(scene.labels || []), ...others];
  const own = runs.map(runBox);
  const clear = (p, boxes) => {
    const box = labelBox(p.x, p.y, size, PAD);
    return !boxes.some((b) => overlaps(box, b));
  };
  const onLine = (p) => clear(p, blocked);
  const offLine = (p) => clear(p, blocked) && clear(p, own);

  // Each run with its direction and the stretch of it [from, to] (distances
  // from its start) that a label may cover: clear of the rounded bends at
  // its ends and of the arrowhead at the target.
  const geo = runs.map((r, i) => {
    const len = Math.hypot(r.b.x - r.a.x, r.b.y - r.a.y);
    const ux = (r.b.x - r.a.x) / len;
    const uy = (r.b.y - r.a.y) / len;
    const upright = Math.abs(uy) > Math.abs(ux);
    return {
      len,
      upright,
      // From the line's middle to a label's edge, along the run and across
      // it, with the room a label keeps.
      along: (upright ? size.h : size.w) / 2 + PAD + LINE_HALF + 1,
      across: (upright ? size.w : size.h) / 2 + PAD + LINE_HALF + 1,
      from: i > 0 ? CORNER : 0,
      to: len - (i === runs.length - 1 ? ARROW_LEN : CORNER),
      at: (d) => ({ x: r.a.x + ux * d, y: r.a.y + uy * d }),
    };
  });
  const holds = (g) => g.to - g.from >= 2 * g.along;
  const middle = (g) => g.at((g.from + g.to) / 2);
  const last = geo[geo.length - 1];
  const backwards = [...geo].reverse();

  const spots = [];
  if (holds(last)) spots.push([middle(last), onLine]);
  const m = middle(last);
  spots.push([last.upright ? { x: m.x - last.across, y: m.y } : { x: m.x, y: m.y - last.across }, offLine]);
  if (geo.length > 1) spots.push([last.at(-last.along), offLine]);
  for (const g of backwards.slice(1)) if (holds(g)) spots.push([middle(g), onLine]);
  for (const g of backwards) {
    if (!holds(g)) continue;
    for (let d = g.to - g.along; d >= g.from + g.along; d -= STEP) spots.push([g.at(d), onLine]);
  }
  for (const g of backwards) for (let d = g.len; d >= 0; d -= STEP) spots.push([g.at(d), onLine]);
  for (const [p, free] of spots) if (free(p)) return p;
  return null;
}
