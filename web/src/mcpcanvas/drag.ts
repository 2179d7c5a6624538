// Moving a legend or a text by dragging it in the figure: which elements
// move, the value of their placement once moved, and the override list
// with that placement in it.
import { drawnBox, elementsOf, propOf, type FigureElement, type Manifest } from '../manifest';
import type { Patch } from '../patches';

// A legend is placed by its lower left corner, a text by its anchor point,
// both in figure fractions with the origin at the top left.
const PLACEMENT_PROPS = ['loc_frac', 'pos_frac'] as const;

// The properties that together say where a legend sits; the last one set
// decides, so a new placement replaces the others of the same element.
const LEGEND_PLACEMENT = new Set(['loc', 'loc_anchor', 'loc_frac']);

export interface DragTarget {
  gid: string;
  prop: string;
  start: [number, number];
  box: number[];
}

function pair(v: unknown): [number, number] | null {
  return Array.isArray(v) && v.length === 2 && v.every((x) => typeof x === 'number' && Number.isFinite(x))
    ? [v[0], v[1]]
    : null;
}

// What dragging `el` moves, or null when it cannot be dragged.
export function dragTarget(el: FigureElement | undefined): DragTarget | null {
  if (!el) return null;
  const box = drawnBox(el);
  if (!box) return null;
  for (const prop of PLACEMENT_PROPS) {
    const start = pair(propOf(el, prop)?.value);
    if (start) return { gid: el.gid, prop, start, box };
  }
  return null;
}

// What a press at (fx, fy) would move: the smallest draggable element
// whose box holds the point, so that a press on a legend's entry moves the
// legend, while a click there still picks the entry.
export function dragTargetAt(m: Manifest | null | undefined, fx: number, fy: number): DragTarget | null {
  let best: DragTarget | null = null;
  let bestArea = Infinity;
  for (const el of elementsOf(m)) {
    if (propOf(el, 'visible')?.value === false) continue;
    const t = dragTarget(el);
    if (!t) continue;
    const [x, y, w, h] = t.box;
    if (fx < x || fx > x + w || fy < y || fy > y + h) continue;
    if (w * h <= bestArea) {
      best = t;
      bestArea = w * h;
    }
  }
  return best;
}

const round = (v: number) => Math.round(v * 10000) / 10000;
const clamp = (v: number) => Math.min(1, Math.max(0, v));

// The placement after a move by (dx, dy) figure fractions, kept on the
// figure.
export function movedValue(t: DragTarget, dx: number, dy: number): [number, number] {
  return [round(clamp(t.start[0] + dx)), round(clamp(t.start[1] + dy))];
}

// The full list with one edit in it: an existing entry of the same
// element and property takes the new value in its place; a new placement
// of a legend removes what placed it before, and a location or anchor box
// set later removes the dragged placement.
export function withEdit(list: Patch[], gid: string, prop: string, value: unknown): Patch[] {
  let out = list;
  if (LEGEND_PLACEMENT.has(prop)) {
    const drop = prop === 'loc_frac' ? LEGEND_PLACEMENT : new Set(['loc_frac']);
    out = out.filter((p) => p.gid !== gid || p.prop === prop || !drop.has(p.prop));
  }
  const at = out.findIndex((p) => p.gid === gid && p.prop === prop);
  if (at < 0) return [...out, { gid, prop, value }];
  const next = out.slice();
  next[at] = { gid, prop, value };
  return next;
}
