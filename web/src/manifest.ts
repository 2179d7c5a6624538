// Reading the figure manifest of a render answer: elements by role, the
// element under a point, and which control fits an editable property.

export interface EditableProp {
  prop: string;
  value: unknown;
  options?: unknown[];
  value_original?: unknown;
}

export interface FigureElement {
  gid: string;
  role: string;
  editable?: EditableProp[];
  bbox?: number[];
  clip_bbox?: number[];
  label?: string;
}

export interface Manifest {
  elements?: FigureElement[];
  size_mm?: number[];
}

export type ControlKind = 'boolean' | 'choice' | 'color' | 'number' | 'limits' | 'text' | 'readonly';

// A property is the first editable entry with its name.
export function propOf(el: FigureElement, prop: string): EditableProp | undefined {
  return (el.editable ?? []).find((e) => e.prop === prop);
}

export function editableProps(el: FigureElement): EditableProp[] {
  const seen = new Set<string>();
  const out: EditableProp[] = [];
  for (const e of el.editable ?? []) {
    if (!e || typeof e.prop !== 'string' || seen.has(e.prop)) continue;
    seen.add(e.prop);
    out.push(e);
  }
  return out;
}

export function elementsOf(m: Manifest | null | undefined): FigureElement[] {
  return (m?.elements ?? []).filter((e) => e && typeof e.gid === 'string' && typeof e.role === 'string');
}

export function findElement(m: Manifest | null | undefined, gid: string): FigureElement | undefined {
  return elementsOf(m).find((e) => e.gid === gid);
}

// Elements grouped by role, roles in the order they first appear.
export function groupByRole(m: Manifest | null | undefined): [string, FigureElement[]][] {
  const groups = new Map<string, FigureElement[]>();
  for (const el of elementsOf(m)) {
    const g = groups.get(el.role);
    if (g) g.push(el);
    else groups.set(el.role, [el]);
  }
  return [...groups.entries()];
}

function validBox(b: unknown): b is number[] {
  return Array.isArray(b) && b.length === 4 && b.every((v) => typeof v === 'number' && Number.isFinite(v));
}

// The box actually drawn: bbox cut by clip_bbox when there is one.
export function drawnBox(el: FigureElement): number[] | null {
  if (!validBox(el.bbox)) return null;
  let [x, y, w, h] = el.bbox;
  if (validBox(el.clip_bbox)) {
    const [cx, cy, cw, ch] = el.clip_bbox;
    const x1 = Math.min(x + w, cx + cw);
    const y1 = Math.min(y + h, cy + ch);
    x = Math.max(x, cx);
    y = Math.max(y, cy);
    w = x1 - x;
    h = y1 - y;
  }
  return w > 0 && h > 0 ? [x, y, w, h] : null;
}

function hidden(el: FigureElement): boolean {
  return propOf(el, 'visible')?.value === false;
}

// The element under (fx, fy), in figure fractions with the origin at the top
// left: the smallest visible box that holds the point, a later element
// winning a tie (it is drawn on top). The figure itself only when nothing
// else is there.
export function pickAt(m: Manifest | null | undefined, fx: number, fy: number): FigureElement | undefined {
  let best: FigureElement | undefined;
  let bestArea = Infinity;
  let figure: FigureElement | undefined;
  for (const el of elementsOf(m)) {
    if (el.role === 'figure') {
      figure = el;
      continue;
    }
    if (hidden(el)) continue;
    const b = drawnBox(el);
    if (!b) continue;
    const [x, y, w, h] = b;
    if (fx < x || fx > x + w || fy < y || fy > y + h) continue;
    const area = w * h;
    if (area <= bestArea) {
      best = el;
      bestArea = area;
    }
  }
  return best ?? figure;
}

const HEX_COLOR = /^#(?:[0-9a-f]{3}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const COLOR_PROP = /colou?r$/i;
const LIMIT_PROP = /(^|_)lim$/i;
// Numeric properties that can be unset (null): an alpha, a size, a width.
const NUMBER_PROP = /(alpha|size|width|zorder|pad|step|dpi|vmin|vmax)$/i;

// Axis limits (xlim, ylim) read as a range; other number pairs (a size)
// as two plain values.
export function isRange(prop: string): boolean {
  return LIMIT_PROP.test(prop);
}

function isScalar(v: unknown): boolean {
  return v === null || ['string', 'number', 'boolean'].includes(typeof v);
}

export function controlKind(e: EditableProp): ControlKind {
  const v = e.value;
  if (Array.isArray(e.options) && e.options.length > 0 && isScalar(v) && e.options.every(isScalar)) return 'choice';
  if (typeof v === 'boolean') return 'boolean';
  if (COLOR_PROP.test(e.prop) && (v === null || typeof v === 'string')) return 'color';
  if (typeof v === 'string' && HEX_COLOR.test(v)) return 'color';
  if (Array.isArray(v) && v.length === 2 && v.every((x) => typeof x === 'number')) return 'limits';
  if (typeof v === 'number' || (v === null && NUMBER_PROP.test(e.prop))) return 'number';
  if (typeof v === 'string' || v === null) return 'text';
  return 'readonly';
}

// "#rrggbb" for the colour picker; the alpha of "#rrggbbaa" is kept apart.
export function splitColor(v: unknown): { rgb: string; alpha: string } | null {
  if (typeof v !== 'string' || !HEX_COLOR.test(v)) return null;
  let s = v.toLowerCase();
  if (s.length === 4) s = '#' + s[1] + s[1] + s[2] + s[2] + s[3] + s[3];
  return { rgb: s.slice(0, 7), alpha: s.length === 9 ? s.slice(7) : '' };
}

// Labels that matplotlib gives artists the user never named ("_child0",
// "_container1", "_nolegend_") are the library's own, never shown.
export function isPrivateLabel(s: string): boolean {
  return s.startsWith('_');
}

// The text an element shows or the label the script gave it, for lists;
// null when it has none worth showing.
export function elementText(el: FigureElement): string | null {
  for (const v of [propOf(el, 'text')?.value, propOf(el, 'label')?.value, el.label]) {
    if (typeof v !== 'string') continue;
    const t = v.trim().replace(/\s+/g, ' ');
    if (t && !isPrivateLabel(t)) return t.length > 40 ? t.slice(0, 39) + '…' : t;
  }
  return null;
}

// A readable name: "Title: Group means", or the role's name alone; the gid
// is shown beside it as a secondary line.
export function elementName(el: FigureElement, roleLabel: (role: string) => string): string {
  const text = elementText(el);
  const role = roleLabel(el.role);
  return text ? `${role}: ${text}` : role;
}
