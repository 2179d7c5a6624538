import { describe, expect, it, vi } from 'vitest';
import { FormulaCache, formulaItems, MAX_ITEMS, RETRY_FIRST_MS, RETRY_MAX_MS, transient, type FormulaItem } from './formulas';
import { formulaPath, layoutText, mathKey, MathSlots, MATH, type MathResult, type Segment } from './richtext';

const measure = (seg: Segment, size: number) => seg.text.length * size * 0.5;
const box = { w_mm: 50.8, h_mm: 20 }; // 144 pt wide
const good = (width: number): MathResult => ({ ok: true, width, segments: [['M', 0, 0], ['L', width, 0.5], ['Z']] });

describe('formulas in canvas text', () => {
  it('are collected as the export collects them: LaTeX only, empty ones left out, the object’s family', () => {
    expect(formulaItems({ text: 'a $x^2$ b \\$ \\(\\) $y$', text_format: 'latex', font_family: 'sans-serif' })).toEqual([
      { src: 'x^2', family: 'sans-serif' },
      { src: 'y', family: 'sans-serif' },
    ]);
    expect(formulaItems({ text: '$x$', font_family: 'nope' })).toEqual([]);
    expect(formulaItems({ text: '$x$', text_format: 'latex', font_family: 'nope' })).toEqual([{ src: 'x', family: 'serif' }]);
  });

  it('take one slot each, also the same formula twice; a failure is noted once and drawn as its source', () => {
    const results = new Map([[mathKey('x', 'serif'), good(2)]]);
    const l = layoutText({ ...box, text: 'a $x$ $x$ $z$ $z$', text_format: 'latex', size_pt: 10 }, measure, (k) => results.get(k))!;
    const [line] = l.lines;
    expect(line.math.map((m) => m.source)).toEqual(['x', 'x']);
    // a (5) and a space (5), then the formula 20 wide
    expect(line.math[0].x).toBeCloseTo(10, 9);
    expect(line.math[1].x).toBeCloseTo(10 + 20 + 5, 9);
    expect(line.pieces.map((p) => p.text).join('|')).toContain('$z$');
    expect(l.mathFailures).toEqual([['z', 'not_typeset']]);
    // without results every formula is drawn as its source and nothing is noted
    const plain = layoutText({ ...box, text: 'a $x$', text_format: 'latex', size_pt: 10 }, measure)!;
    expect(plain.lines[0].math).toEqual([]);
    expect(plain.mathFailures).toEqual([]);
  });

  it('give the reason of a result that is not good', () => {
    const slots = new MathSlots(() => ({ ok: false, error: 'ParseFatalException: bad' }));
    expect(slots.slot('\\frac{')).toBeNull();
    expect(slots.slot('\\frac{')).toBeNull();
    expect(slots.failed).toEqual([['\\frac{', 'ParseFatalException: bad']]);
  });

  it('stand alone for line breaking and are never split', () => {
    const results = new Map([[mathKey('x', 'serif'), good(30)]]);
    // 144 pt box: "ab " (15) then a formula 300 wide stands alone on its line
    const l = layoutText({ ...box, text: 'ab $x$ cd', text_format: 'latex', size_pt: 10 }, measure, (k) => results.get(k))!;
    expect(l.lines.map((ln) => [ln.pieces.map((p) => p.text.trim()).join(''), ln.math.length])).toEqual([['ab', 0], ['', 1], ['cd', 0]]);
    expect(l.lines[1].pieces).toEqual([]);
  });

  it('are centred and right-aligned by their own width', () => {
    const results = new Map([[mathKey('x', 'serif'), good(4)]]);
    const l = layoutText({ ...box, text: '$x$', text_format: 'latex', size_pt: 10, align: 'right' }, measure, (k) => results.get(k))!;
    expect(l.lines[0].math[0].x).toBeCloseTo(144 - 40, 9);
    expect(l.lines[0].width).toBeCloseTo(40, 9);
  });

  it('are drawn from their outline in em, y up, scaled to the text size', () => {
    expect(formulaPath(good(2), 10, 20, 10)).toBe('M 10 20 L 30 15 Z');
    expect(formulaPath({ ok: true, width: 1, segments: [['C', 0, 0, 1, 1, 2, 0]] }, 0, 0, 1)).toBe('C 0 0 1 -1 2 0');
    expect(formulaPath({ ok: true, width: 1, segments: [['M', 'x', 0]] }, 0, 0, 1)).toBe('');
    expect(MATH).toBe('math');
  });
});

describe('the formula cache', () => {
  it('asks for each formula once, in batches the engine takes, and tells when results arrive', async () => {
    const asked: FormulaItem[][] = [];
    const cache = new FormulaCache(async (items) => {
      asked.push(items);
      return items.map((it) => good(it.src.length));
    });
    let told = 0;
    cache.subscribe(() => told++);
    const many = Array.from({ length: MAX_ITEMS + 3 }, (_v, i) => ({ src: `x_${i}`, family: 'serif' }));
    cache.want(many);
    cache.want(many);
    await new Promise((r) => setTimeout(r, 0));
    expect(asked.map((a) => a.length)).toEqual([MAX_ITEMS, 3]);
    expect(told).toBe(2);
    expect(cache.get(mathKey('x_1', 'serif'))?.width).toBe(3);
    cache.want(many);
    expect(asked.length).toBe(2);
  });

  it('asks again after a request that failed', async () => {
    let calls = 0;
    const cache = new FormulaCache(async (items) => {
      calls++;
      if (calls === 1) throw new Error('network');
      return items.map(() => good(1));
    });
    cache.want([{ src: 'x', family: 'serif' }]);
    await new Promise((r) => setTimeout(r, 0));
    expect(cache.get(mathKey('x', 'serif'))).toBeUndefined();
    cache.want([{ src: 'x', family: 'serif' }]);
    await new Promise((r) => setTimeout(r, 0));
    expect(cache.get(mathKey('x', 'serif'))?.ok).toBe(true);
  });
  it('asks again by itself after a failed request or a failure of the typesetting process, waiting longer each time', async () => {
    vi.useFakeTimers();
    try {
      const answers: (MathResult | 'throw')[] = ['throw', { ok: false, error: 'child_failed: TimeoutExpired' }, { ok: false, error: 'no_runtime' }, good(2)];
      const asked: number[] = [];
      const cache = new FormulaCache(async (items) => {
        asked.push(Date.now());
        const a = answers.shift()!;
        if (a === 'throw') throw new Error('503');
        return items.map(() => a);
      });
      const t0 = Date.now();
      cache.want([{ src: 'y', family: 'serif' }]);
      await vi.advanceTimersByTimeAsync(RETRY_FIRST_MS * 7 + 10);
      // Three failures, then the result: after 1, 2 and 4 seconds.
      expect(asked.map((t) => t - t0)).toEqual([0, RETRY_FIRST_MS, RETRY_FIRST_MS * 3, RETRY_FIRST_MS * 7]);
      expect(cache.get(mathKey('y', 'serif'))?.width).toBe(2);
      // A formula the typesetter refused is kept as it is: never asked again.
      const bad = new FormulaCache(async (items) => {
        asked.push(Date.now());
        return items.map(() => ({ ok: false, error: 'ParseFatalException: bad' }));
      });
      asked.length = 0;
      bad.want([{ src: '\\frac{', family: 'serif' }]);
      await vi.advanceTimersByTimeAsync(RETRY_MAX_MS * 2);
      expect(asked.length).toBe(1);
      expect(bad.get(mathKey('\\frac{', 'serif'))?.error).toBe('ParseFatalException: bad');
      expect(transient({ ok: false, error: 'child_failed: OSError' }) && !transient({ ok: false, error: 'bad' }) && !transient(good(1))).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
