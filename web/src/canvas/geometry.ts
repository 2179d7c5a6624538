// Geometry of the canvas as the user lays it out: millimetres, origin at the
// page's top left, y growing downwards (the spelling the engine's render
// plan reads: x_mm, y_mm, w_mm, h_mm). Pure functions, no DOM.

export interface Box {
  x_mm: number;
  y_mm: number;
  w_mm: number;
  h_mm: number;
}

export interface PageSize {
  page_w_mm: number;
  page_h_mm: number;
}

export const PAGE_PRESETS: Record<string, PageSize> = {
  A4: { page_w_mm: 210, page_h_mm: 297 },
  'A4 landscape': { page_w_mm: 297, page_h_mm: 210 },
  A5: { page_w_mm: 148, page_h_mm: 210 },
  Letter: { page_w_mm: 215.9, page_h_mm: 279.4 },
  'Letter landscape': { page_w_mm: 279.4, page_h_mm: 215.9 },
};

// The smallest box the editor lets a drag make, so an object never vanishes.
export const MIN_SIZE_MM = 2;

export function round(v: number, places = 2): number {
  const f = 10 ** places;
  return Math.round(v * f) / f;
}

export function moved<T extends Box>(b: T, dx: number, dy: number): T {
  return { ...b, x_mm: round(b.x_mm + dx), y_mm: round(b.y_mm + dy) };
}

export type Handle = 'nw' | 'ne' | 'sw' | 'se';

// The box after dragging one corner by (dx, dy); with `keepAspect` the
// width/height ratio of the box stays, the side that changed more leading.
// The opposite corner stays where it is.
export function resized<T extends Box>(b: T, handle: Handle, dx: number, dy: number, keepAspect: boolean): T {
  const left = handle === 'nw' || handle === 'sw';
  const top = handle === 'nw' || handle === 'ne';
  let w = b.w_mm + (left ? -dx : dx);
  let h = b.h_mm + (top ? -dy : dy);
  if (keepAspect && b.w_mm > 0 && b.h_mm > 0) {
    // One scale for both sides: the side whose size changed more leads.
    const kw = w / b.w_mm;
    const kh = h / b.h_mm;
    let k = Math.abs(kw - 1) >= Math.abs(kh - 1) ? kw : kh;
    k = Math.max(k, MIN_SIZE_MM / b.w_mm, MIN_SIZE_MM / b.h_mm);
    w = b.w_mm * k;
    h = b.h_mm * k;
  } else {
    w = Math.max(MIN_SIZE_MM, w);
    h = Math.max(MIN_SIZE_MM, h);
  }
  const x = left ? b.x_mm + b.w_mm - w : b.x_mm;
  const y = top ? b.y_mm + b.h_mm - h : b.y_mm;
  return { ...b, x_mm: round(x), y_mm: round(y), w_mm: round(w), h_mm: round(h) };
}

export interface Guide {
  axis: 'x' | 'y'; // a vertical line at x, or a horizontal one at y
  at_mm: number;
}

// Where a moving box snaps: its left, centre and right edges (and top,
// middle, bottom) against the same lines of the other boxes and of the
// page, within `threshold_mm`. Answers the correction to add to the move and
// the guides to draw.
export function snap(b: Box, others: Box[], page: PageSize, threshold_mm = 1.5): { dx: number; dy: number; guides: Guide[] } {
  const xs = (o: Box) => [o.x_mm, o.x_mm + o.w_mm / 2, o.x_mm + o.w_mm];
  const ys = (o: Box) => [o.y_mm, o.y_mm + o.h_mm / 2, o.y_mm + o.h_mm];
  const pageBox = { x_mm: 0, y_mm: 0, w_mm: page.page_w_mm, h_mm: page.page_h_mm };
  const targets = [pageBox, ...others];
  const best = (mine: number[], theirs: number[]) => {
    let d: number | null = null;
    for (const m of mine)
      for (const t of theirs) {
        const delta = t - m;
        if (Math.abs(delta) <= threshold_mm && (d === null || Math.abs(delta) < Math.abs(d))) d = delta;
      }
    return d;
  };
  const tx = targets.flatMap(xs);
  const ty = targets.flatMap(ys);
  const dx = best(xs(b), tx) ?? 0;
  const dy = best(ys(b), ty) ?? 0;
  const after = moved(b, dx, dy);
  const guides: Guide[] = [];
  const near = (a: number, c: number) => Math.abs(a - c) < 1e-6;
  for (const v of xs(after)) if (tx.some((t) => near(t, v))) guides.push({ axis: 'x', at_mm: round(v) });
  for (const v of ys(after)) if (ty.some((t) => near(t, v))) guides.push({ axis: 'y', at_mm: round(v) });
  return { dx: round(dx), dy: round(dy), guides };
}

export type Alignment = 'left' | 'hcenter' | 'right' | 'top' | 'vcenter' | 'bottom';

// Aligns boxes on the edge or centre line of their common bounding box.
export function aligned<T extends Box>(boxes: T[], how: Alignment): T[] {
  if (boxes.length < 2) return boxes;
  const x0 = Math.min(...boxes.map((b) => b.x_mm));
  const x1 = Math.max(...boxes.map((b) => b.x_mm + b.w_mm));
  const y0 = Math.min(...boxes.map((b) => b.y_mm));
  const y1 = Math.max(...boxes.map((b) => b.y_mm + b.h_mm));
  return boxes.map((b) => {
    switch (how) {
      case 'left':
        return { ...b, x_mm: round(x0) };
      case 'right':
        return { ...b, x_mm: round(x1 - b.w_mm) };
      case 'hcenter':
        return { ...b, x_mm: round((x0 + x1) / 2 - b.w_mm / 2) };
      case 'top':
        return { ...b, y_mm: round(y0) };
      case 'bottom':
        return { ...b, y_mm: round(y1 - b.h_mm) };
      case 'vcenter':
        return { ...b, y_mm: round((y0 + y1) / 2 - b.h_mm / 2) };
    }
  });
}

// Spreads three or more boxes so the gaps between them are equal, keeping
// the first and the last (in position order) where they are. The result is
// in the input's order.
export function distributed<T extends Box>(boxes: T[], axis: 'x' | 'y'): T[] {
  if (boxes.length < 3) return boxes;
  const pos = (b: Box) => (axis === 'x' ? b.x_mm : b.y_mm);
  const size = (b: Box) => (axis === 'x' ? b.w_mm : b.h_mm);
  const order = boxes.map((_, i) => i).sort((a, c) => pos(boxes[a]) - pos(boxes[c]));
  const first = boxes[order[0]];
  const last = boxes[order[order.length - 1]];
  const span = pos(last) + size(last) - pos(first);
  const total = order.reduce((s, i) => s + size(boxes[i]), 0);
  const gap = (span - total) / (boxes.length - 1);
  const out = [...boxes];
  let at = pos(first);
  for (const i of order) {
    const b = boxes[i];
    out[i] = axis === 'x' ? { ...b, x_mm: round(at) } : { ...b, y_mm: round(at) };
    at += size(b) + gap;
  }
  return out;
}

// The reading order of boxes: rows from the top (a box whose top lies above
// the middle of the previous row's first box starts no new row), then left
// to right within a row. Answers indices into `boxes`.
export function readingOrder(boxes: Box[]): number[] {
  const idx = boxes.map((_, i) => i).sort((a, b) => boxes[a].y_mm - boxes[b].y_mm || boxes[a].x_mm - boxes[b].x_mm);
  const rows: number[][] = [];
  for (const i of idx) {
    const row = rows[rows.length - 1];
    const head = row ? boxes[row[0]] : null;
    if (head && boxes[i].y_mm < head.y_mm + head.h_mm / 2) row.push(i);
    else rows.push([i]);
  }
  return rows.flatMap((r) => r.sort((a, b) => boxes[a].x_mm - boxes[b].x_mm));
}

// Where a new box of w × h goes: the first place in reading order (rows
// from 10 mm below the page's top, left to right from 10 mm in, on a 5 mm
// grid) that keeps a 2 mm gap to every box already there and stays on the
// page; null when the page has no such place.
export function freePlace(taken: readonly Box[], w: number, h: number, page: PageSize): { x_mm: number; y_mm: number } | null {
  const margin = 10;
  const gap = 2;
  const step = 5;
  const clear = (x: number, y: number) =>
    taken.every((b) => x + w + gap <= b.x_mm || b.x_mm + b.w_mm + gap <= x || y + h + gap <= b.y_mm || b.y_mm + b.h_mm + gap <= y);
  for (let y = margin; y + h <= page.page_h_mm + 1e-9; y += step)
    for (let x = margin; x + w <= page.page_w_mm + 1e-9; x += step) if (clear(x, y)) return { x_mm: x, y_mm: y };
  return null;
}

// A new box of w × h on the page: at its size where a free place is left,
// else made smaller (down to two fifths) until one is; on a page with no
// room even then, at full size 5 mm below and right of the last box, as a
// copy goes.
export function placeNew(taken: readonly Box[], w: number, h: number, page: PageSize): Box {
  for (const k of [1, 0.8, 0.65, 0.5, 0.4]) {
    const at = freePlace(taken, round(w * k), round(h * k), page);
    if (at) return { ...at, w_mm: round(w * k), h_mm: round(h * k) };
  }
  const last = taken[taken.length - 1];
  if (!last) return { x_mm: 10, y_mm: 10, w_mm: w, h_mm: h };
  return { x_mm: round(last.x_mm + 5), y_mm: round(last.y_mm + 5), w_mm: w, h_mm: h };
}
