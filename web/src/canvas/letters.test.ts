import { describe, expect, it } from 'vitest';
import { History } from './history';
import { followPanels, letterAt, panelLetters, styledLetter } from './letters';

describe('letters', () => {
  it.each([
    [0, 'a', 'a'],
    [1, '(A)', '(B)'],
    [2, 'a)', 'c)'],
    [25, 'A.', 'Z.'],
    [26, 'a', 'aa'],
    [27, '(a)', '(ab)'],
  ] as const)('%i in %s', (n, style, want) => {
    expect(styledLetter(n, style)).toBe(want);
  });
  it('counts past z as spreadsheets do', () => {
    expect(letterAt(701, false)).toBe('zz');
    expect(letterAt(702, true)).toBe('AAA');
  });
  it('one letter per panel in reading order, at its top left', () => {
    const panels = [
      { id: 'b.pdf', x_mm: 110, y_mm: 10, w_mm: 80, h_mm: 60 },
      { id: 'a.pdf', x_mm: 10, y_mm: 10, w_mm: 80, h_mm: 60 },
    ];
    const out = panelLetters(panels, '(a)');
    expect(out.map((l) => [l.panel, l.text, l.x_mm, l.y_mm])).toEqual([
      ['a.pdf', '(a)', 10, 10],
      ['b.pdf', '(b)', 110, 10],
    ]);
  });
});

describe('History', () => {
  it('undo, redo, no empty steps, a new step drops the redo tail', () => {
    const h = new History({ n: 0 });
    expect(h.push({ n: 0 })).toBe(false);
    h.push({ n: 1 });
    h.push({ n: 2 });
    expect(h.undo()).toEqual({ n: 1 });
    h.push({ n: 3 });
    expect(h.canRedo).toBe(false);
    expect(h.undo()).toEqual({ n: 1 });
    expect(h.undo()).toEqual({ n: 0 });
    expect(h.undo()).toBeNull();
    expect(h.redo()).toEqual({ n: 1 });
  });
  it('keeps at most its limit of steps', () => {
    const h = new History(0, (a, b) => a === b, 3);
    for (let i = 1; i <= 5; i++) h.push(i);
    expect(h.undo()).toBe(4);
    expect(h.undo()).toBe(3);
    expect(h.undo()).toBeNull();
  });
  it('a marked step counts with an unchanged state and is told when crossed', () => {
    const h = new History<number, string>(0, (a, b) => a === b);
    h.push(1);
    expect(h.push(1, 'chart')).toBe(true);
    h.push(2);
    // [undo or redo, state after, crossed mark]
    const steps: ['undo' | 'redo', number | null, { mark: string; back: boolean } | null][] = [
      ['undo', 1, null],
      ['undo', 1, { mark: 'chart', back: true }],
      ['undo', 0, null],
      ['undo', null, null],
      ['redo', 1, null],
      ['redo', 1, { mark: 'chart', back: false }],
      ['redo', 2, null],
      ['redo', null, null],
    ];
    for (const [op, state, crossed] of steps) {
      expect(op === 'undo' ? h.undo() : h.redo()).toBe(state);
      expect(h.crossed).toEqual(crossed);
    }
  });
  it('a new step drops the marks of the redo tail, and the oldest kept step carries none', () => {
    const h = new History<number, string>(0, (a, b) => a === b, 3);
    h.push(0, 'a');
    h.undo();
    h.push(5);
    h.redo();
    expect(h.crossed).toBeNull();
    const k = new History<number, string>(0, (a, b) => a === b, 2);
    k.push(1, 'one');
    k.push(2);
    expect(k.undo()).toBe(1);
    expect(k.undo()).toBeNull();
    expect(k.crossed).toBeNull();
  });
});

describe('letters follow their panels', () => {
  type Obj = { id: string; type: string; role?: string; panel?: string; x_mm: number; y_mm: number; w_mm: number; h_mm: number };
  const panel = (id: string, x: number, y: number): Obj => ({ id, type: 'panel', x_mm: x, y_mm: y, w_mm: 40, h_mm: 30 });
  const letter = (id: string, of: string, x: number, y: number): Obj => ({ id, type: 'text', role: 'panel_letter', panel: of, x_mm: x, y_mm: y, w_mm: 4, h_mm: 4 });
  const before = [panel('a.pdf', 10, 10), panel('b.pdf', 60, 10), letter('letter_1', 'a.pdf', 10, 10), letter('letter_2', 'b.pdf', 60, 10)];
  it.each([
    ['a dragged panel takes its letter along', [panel('a.pdf', 15.5, 42), before[1], before[2], before[3]], [['letter_1', 15.5, 42], ['letter_2', 60, 10]]],
    ['a letter moved with its panel is not moved twice', [panel('a.pdf', 20, 10), before[1], letter('letter_1', 'a.pdf', 20, 10), before[3]], [['letter_1', 20, 10], ['letter_2', 60, 10]]],
    ['a letter dragged alone stays where it was put', [before[0], before[1], letter('letter_1', 'a.pdf', 12, 30), before[3]], [['letter_1', 12, 30], ['letter_2', 60, 10]]],
    ['a deleted panel takes its letter with it', [before[1], before[2], before[3]], [['letter_2', 60, 10]]],
  ] as const)('%s', (_name, after, want) => {
    const out = followPanels(before, [...after] as Obj[]);
    expect(out.filter((o) => o.role === 'panel_letter').map((o) => [o.id, o.x_mm, o.y_mm])).toEqual(want);
  });
  it('gives the same list back when nothing follows', () => {
    const after = [...before];
    expect(followPanels(before, after)).toBe(after);
  });
});
