import { describe, expect, it } from 'vitest';
import { History } from './history';
import { letterAt, panelLetters, styledLetter } from './letters';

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
});
