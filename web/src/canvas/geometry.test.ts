import { describe, expect, it } from 'vitest';
import { aligned, distributed, freePlace, moved, placeNew, readingOrder, resized, snap, type Box } from './geometry';

const box = (x: number, y: number, w: number, h: number): Box => ({ x_mm: x, y_mm: y, w_mm: w, h_mm: h });

describe('resized', () => {
  it.each([
    ['se, free', 'se', 10, 5, false, box(10, 10, 50, 25)],
    ['nw, free: the opposite corner stays', 'nw', 10, 5, false, box(20, 15, 30, 15)],
    ['se, kept aspect, width leads', 'se', 20, 1, true, box(10, 10, 60, 30)],
    ['ne, kept aspect, height leads', 'ne', 0, -10, true, box(10, 0, 60, 30)],
    ['never below the minimum', 'se', -100, -100, false, box(10, 10, 2, 2)],
    ['kept aspect at the minimum', 'sw', 100, 0, true, box(46, 10, 4, 2)],
    ['kept aspect, a drag inwards along one side', 'se', -20, 0, true, box(10, 10, 20, 10)],
  ] as const)('%s', (_n, handle, dx, dy, keep, want) => {
    expect(resized(box(10, 10, 40, 20), handle, dx, dy, keep)).toEqual(want);
  });
});

describe('snap', () => {
  const page = { page_w_mm: 210, page_h_mm: 297 };
  it('snaps the nearest edge or centre within the threshold and names the guides', () => {
    const other = box(100, 50, 40, 40);
    // Left edge 1 mm short of the other's right edge (140).
    const r = snap(box(139, 200, 20, 20), [other], page);
    expect(r.dx).toBe(1);
    expect(r.dy).toBe(0);
    expect(r.guides).toContainEqual({ axis: 'x', at_mm: 140 });
  });
  it('snaps to the page centre', () => {
    const r = snap(box(94.4, 10.5, 20, 20), [], page);
    expect(r.dx).toBeCloseTo(0.6);
    expect(r.guides).toContainEqual({ axis: 'x', at_mm: 105 });
  });
  it('leaves a box outside the threshold alone', () => {
    expect(snap(box(50, 50, 20, 20), [box(80, 90, 10, 10)], page)).toEqual({ dx: 0, dy: 0, guides: [] });
  });
});

describe('align and distribute', () => {
  const boxes = [box(10, 10, 20, 10), box(50, 30, 10, 10), box(30, 60, 40, 20)];
  it.each([
    ['left', [10, 10, 10]],
    ['right', [50, 60, 30]],
    ['hcenter', [30, 35, 20]],
  ] as const)('%s', (how, xs) => {
    expect(aligned(boxes, how).map((b) => b.x_mm)).toEqual(xs);
  });
  it('top and bottom move y only', () => {
    expect(aligned(boxes, 'top').map((b) => [b.x_mm, b.y_mm])).toEqual([[10, 10], [50, 10], [30, 10]]);
    expect(aligned(boxes, 'bottom').map((b) => b.y_mm)).toEqual([70, 70, 60]);
  });
  it('equal gaps, ends kept, input order kept', () => {
    const out = distributed([box(0, 0, 10, 5), box(100, 0, 10, 5), box(20, 0, 30, 5)], 'x');
    expect(out.map((b) => b.x_mm)).toEqual([0, 100, 40]);
  });
  it('moves in hundredths of a millimetre', () => {
    expect(moved(box(0.1, 0.2, 1, 1), 0.2, 0.1)).toEqual(box(0.3, 0.3, 1, 1));
  });
});

describe('readingOrder', () => {
  it('rows from the top, left to right within a row', () => {
    // Two rows; the second box of the first row sits a little lower.
    const b = [box(110, 12, 80, 60), box(10, 10, 80, 60), box(60, 90, 80, 60), box(10, 92, 40, 60)];
    expect(readingOrder(b)).toEqual([1, 0, 3, 2]);
  });
});

describe('placeNew', () => {
  const overlaps = (a: Box, b: Box) => a.x_mm < b.x_mm + b.w_mm && b.x_mm < a.x_mm + a.w_mm && a.y_mm < b.y_mm + b.h_mm && b.y_mm < a.y_mm + a.h_mm;
  it.each([
    // room for four at full size
    [{ page_w_mm: 180, page_h_mm: 120 }, 50, 4, [[10, 10, 80, 50], [95, 10, 80, 50], [10, 65, 80, 50], [95, 65, 80, 50]]],
    // room for one at full size; the second is made smaller beside it
    [{ page_w_mm: 160, page_h_mm: 120 }, 68, 2, [[10, 10, 80, 68], [95, 10, 64, 54.4]]],
  ] as const)('on %j, boxes %d mm high', (page, h, n, want) => {
    const taken: Box[] = [];
    for (let i = 0; i < n; i++) {
      const box = placeNew(taken, 80, h, page);
      for (const b of taken) expect(overlaps(box, b)).toBe(false);
      expect(box.x_mm + box.w_mm).toBeLessThanOrEqual(page.page_w_mm);
      expect(box.y_mm + box.h_mm).toBeLessThanOrEqual(page.page_h_mm);
      taken.push(box);
    }
    expect(taken.map((b) => [b.x_mm, b.y_mm, b.w_mm, b.h_mm])).toEqual(want);
  });
  it('steps down and right from the last box on a full page', () => {
    const full = [{ x_mm: 0, y_mm: 0, w_mm: 180, h_mm: 120 }, { x_mm: 20, y_mm: 30, w_mm: 10, h_mm: 10 }];
    expect(placeNew(full, 80, 50, { page_w_mm: 180, page_h_mm: 120 })).toEqual({ x_mm: 25, y_mm: 35, w_mm: 80, h_mm: 50 });
    expect(freePlace(full, 80, 50, { page_w_mm: 180, page_h_mm: 120 })).toBeNull();
  });
});
