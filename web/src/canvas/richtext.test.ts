import { describe, expect, it } from 'vitest';
import tables from '../engine-tables/canvas_tables.json';
import {
  breakLines,
  ELIDED,
  hasScientificChars,
  interpretRuns,
  isUpright,
  layoutText,
  layoutVertical,
  mathKey,
  parseRuns,
  runMetrics,
  SCRIPT_SIZE,
  type Segment,
  type TextRun,
  type VItem,
} from './richtext';

// Runs written as the engine's own tests write them: [text|script|i|b|m|r].
const show = (runs: TextRun[]) =>
  runs.map((r) => `[${r.text}|${r.script}${r.italic ? '|i' : ''}${r.bold ? '|b' : ''}${r.math ? '|m' : ''}${r.raw ? '|r' : ''}]`).join('');

describe('the engine tables drive the preview', () => {
  it('reads the script constants from the exported file', () => {
    expect(SCRIPT_SIZE).toBe(tables.richtext.script_size);
    expect(runMetrics('sup', 10)).toEqual({ size: 10 * tables.richtext.script_size, rise: 10 * tables.richtext.sup_rise });
    expect(runMetrics('sub', 10).rise).toBeCloseTo(-10 * tables.richtext.sub_drop, 12);
    expect(runMetrics('math', 10)).toEqual({ size: 10, rise: 0 });
    expect(ELIDED.codePointAt(0)).toBe(tables.typography.elided);
  });
});

describe('legacy markup', () => {
  it.each([
    ['a^b_c', '[a^b_c|]'],
    ['cm^{-1}', '[cm|][-1|sup]'],
    ['H_{2}O', '[H|][2|sub][O|]'],
    ['\\^{x}', '[^{x}|]'],
    ['a\\_b\\\\c', '[a_b\\c|]'],
    ['x^{abc', '[x^{abc|]'],
    ['x^{a\\b}', '[x|][a\\b|sup]'],
    ['x^{a{b}c}d', '[x|][a{b}c|sup][d|]'],
    ['x^{a\\}b}', '[x|][a\\}b|sup]'],
    ['x^{}y', '[x|][y|]'],
    ['^{}', ''],
    ['$x$ \\textbf{b}', '[$x$ \\textbf{b}|]'],
  ])('%s', (text, want) => {
    expect(show(parseRuns(text))).toBe(want);
    expect(show(parseRuns(text, 'markdown'))).toBe(want);
  });
});

describe('LaTeX subset', () => {
  const nbsp = '\u00a0';
  it.each([
    ['\\textbf{a \\textit{b}} c', '[a ||b][b||i|b][ c|]'],
    ['\\emph{x}\\textup{y}', '[x||i][y|]'],
    ['\\textit{a\\textup{b}}', '[a||i][b|]'],
    ['\\textbf{a\\textmd{b}}', '[a||b][b|]'],
    ['\\textbf{\\textit{\\textsuperscript{a\\textnormal{b}}}}', '[a|sup|i|b][b|sup]'],
    ['m\\textsubscript{0}', '[m|][0|sub]'],
    ['\\alpha', '[\\alpha||r]'],
    ['\\textit x', '[\\textit||r][ x|]'],
    ['\\frac{a}{b}', '[\\frac{a}||r][b|]'],
    ['\\foo{a', '[\\foo||r][{a|]'],
    ['\\% 50%', '[% 50%|]'],
    ['\\$\\&\\#\\_\\{\\}', '[$&#_{}|]'],
    ['a~b', `[a${nbsp}b|]`],
    ['a\\\\b', '[a\nb|]'],
    ['a\\ b', '[a b|]'],
    ['\\^{}x\\~{}y\\^z', '[^x~y^z|]'],
    ['\\textbackslash{}n \\textbackslash  n', '[\\n \\n|]'],
    ['$x^2$', '[x^2||m]'],
    ['\\(x^2\\)', '[x^2||m]'],
    ['\\[x\\]', '[x||m]'],
    ['$$a$$b', '[a||m][b|]'],
    ['$a\\$b$', '[a\\$b||m]'],
    ['\\(a\\)b\\(c', '[a||m][b\\(c|]'],
    ['costs $5', '[costs $5|]'],
    ['$a$$b$', '[a||m][b||m]'],
    ['\\textbf{$x$}', '[x||b|m]'],
    ['{a}{}b', '[ab|]'],
    ['a}b{c', '[a}b{c|]'],
    ['\\1\\\u00e9\\', '[\\1\\\u00e9\\|]'],
    ['x^2_y #&', '[x^2_y #&|]'],
    ['\\textbf{a\nb}', '[a\nb||b]'],
  ])('%s', (text, want) => {
    expect(show(parseRuns(text, 'latex'))).toBe(want);
  });
});

describe('Unicode scripts', () => {
  const has = (chars: string, ascii = true) => (c: string) => (ascii && c.codePointAt(0)! < 0x80) || chars.includes(c);
  const plain = (t: string): TextRun => ({ text: t, script: '', italic: false, bold: false, math: false, raw: false });
  const x2 = [plain('x\u00b2')];
  it.each([
    ['auto, body draws it', x2, has('\u00b2'), has('\u00b2'), 'auto', '[x\u00b2|]'],
    ['auto, nothing draws it', x2, has(''), has(''), 'auto', '[x|][2|sup]'],
    ['auto, cjk draws it', x2, has(''), has('\u00b2'), 'auto', '[x\u00b2|]'],
    ['scientific, cjk draws it', x2, has(''), has('\u00b2'), 'scientific', '[x|][2|sup]'],
    ['separate chunks', [plain('a\u00b2\u2083b')], has(''), has(''), 'auto', '[a|][2|sup][3|sub][b|]'],
    ['base the face lacks', [plain('x\u207f')], has('', false), has(''), 'auto', '[x\u207f|]'],
    ['letterlike expanded where only its expansion draws', [plain('5\u2103')], has('\u00b0'), has('\u00b0'), 'auto', '[5\u00b0C|]'],
    ['letterlike kept where it draws', [plain('5\u2103')], has('\u2103\u00b0'), has('\u2103'), 'auto', '[5\u2103|]'],
  ])('%s', (_n, runs, body, draw, mode, want) => {
    expect(show(interpretRuns(runs, body, draw, mode))).toBe(want);
  });
  it('changes nothing without both tests', () => {
    expect(interpretRuns(x2, has(''), null)).toEqual(x2);
  });
  it('tells when the choice of interpretation matters', () => {
    expect(hasScientificChars('m\u00b2')).toBe(true);
    expect(hasScientificChars('H\u2082O')).toBe(true);
    expect(hasScientificChars('m^{2} \u2094')).toBe(false);
  });
});

// Every character 1 pt wide at size 1, scripts at their size.
const mono = (seg: Segment) => seg.text.length;
const lines = (text: string, width: number, format?: string) =>
  breakLines(text, width, 'auto', format, mono).map((l) => l.map((s) => s.text.join('')).join(''));

describe('line breaking', () => {
  it.each([
    ['a space stays with its word and is trimmed', 'a b', 1.5, ['a', 'b']],
    ['words fill a line', 'ab cd ef', 5, ['ab cd', 'ef']],
    ['a long word after a short one is split by character', 'ab cdefgh ij', 5, ['ab', 'cdefg', 'h ij']],
    ['a single wide character stands alone', 'x', 0.5, ['x']],
    ['CJK characters are units of their own, punctuation may begin a line', '中文，好', 2, ['中文', '，好']],
    ['line feeds always break, an empty line keeps its place', 'a\n\nb', 10, ['a', '', 'b']],
    ['no-break spaces hold words together', 'a\u00a0b c', 3, ['a\u00a0b', 'c']],
  ])('%s', (_n, text, width, want) => {
    expect(lines(text, width)).toEqual(want);
  });
  it('keeps a styled group across a LaTeX line feed, and breaks inside runs by word', () => {
    expect(lines('\\textbf{ab\\\\cd} e', 10, 'latex')).toEqual(['ab', 'cd e']);
  });
  it('never breaks inside a letterlike expansion', () => {
    // U+2103 is drawn as ° and C where the shipped table lacks it.
    const out = breakLines('x \u2103', 1.2, 'auto', undefined, mono);
    expect(out.map((l) => l.map((s) => s.text.join('')).join(''))).toEqual(['x', '\u00b0C']);
    expect(out[1][0].logical).toEqual(['\u2103', ELIDED]);
  });
});

describe('layoutText', () => {
  const measure = (seg: Segment, size: number) => seg.text.length * size * 0.5;
  const box = { w_mm: 50.8, h_mm: 20 }; // 144 pt wide
  it('places lines one line height apart and centres the em box in the first', () => {
    const l = layoutText({ ...box, text: 'a\n\nb', size_pt: 10 }, measure)!;
    expect(l.lines.map((x) => x.baseline - l.lines[0].baseline)).toEqual([0, 12.5, 25].map((v) => expect.closeTo(v, 9)));
    expect(l.lines[1].pieces).toEqual([]);
    // The engine's own metrics of the serif regular face (ascender 1420,
    // descender -442 of 2048 units).
    const [asc, desc] = tables.typography.face_metrics.serif.regular;
    expect([asc, desc]).toEqual([1420 / 2048, -442 / 2048]);
    expect(l.lines[0].baseline).toBeCloseTo(10 * ((1.25 - (asc - desc)) / 2 + asc), 9);
  });
  it.each([
    ['left', 0],
    ['center', (144 - 10) / 2],
    ['right', 144 - 10],
  ])('aligns %s without counting trailing spaces', (align, x) => {
    const l = layoutText({ ...box, text: 'ab  ', size_pt: 10, align }, measure)!;
    expect(l.lines[0].x).toBeCloseTo(x, 9);
  });
  it('raises superscripts at their size, and empty text lays out nothing', () => {
    const l = layoutText({ ...box, text: 'cm^{-1}', size_pt: 10 }, measure)!;
    const [body, sup] = l.lines[0].pieces;
    expect(sup.size).toBeCloseTo(6.2, 9);
    expect(body.baseline - sup.baseline).toBeCloseTo(4.2, 9);
    expect(sup.x).toBeCloseTo(body.width, 9);
    expect(layoutText({ ...box, text: ' \n ' }, measure)).toBeNull();
  });
  it('an object in bold stays bold inside an inline textmd group', () => {
    const l = layoutText({ ...box, text: 'a \\textmd{b}', text_format: 'latex', bold: true }, measure)!;
    expect(l.lines[0].pieces.every((p) => p.style.bold)).toBe(true);
  });
});

describe('layoutVertical', () => {
  // Horizontal widths half an em a character, upright lengths one em.
  const measure = (seg: Segment, size: number) => seg.text.length * size * 0.5;
  const vmeasure = (seg: Segment, size: number) => seg.text.length * size;
  const box = { w_mm: 50.8, h_mm: (30 * 25.4) / 72 }; // 144 pt wide, 30 pt tall
  const v = (o: Record<string, unknown>) => layoutVertical({ ...box, size_pt: 10, writing_mode: 'vertical', ...o }, measure, vmeasure)!;
  const items = (c: { items: VItem[] }) => c.items.map((i) => [i.kind, i.text, i.pos]);

  it('fills columns top to bottom, right to left, an empty one keeping its place', () => {
    const l = v({ text: '一二三四五\n\n六' });
    expect(l.columns.map(items)).toEqual([
      [['upright', '一', 0], ['upright', '二', 10], ['upright', '三', 20]],
      [['upright', '四', 0], ['upright', '五', 10]],
      [['upright', '六', 0]],
    ]);
    // One pitch (size × line height) apart from the right edge; the third
    // source line is the fourth column.
    expect(l.columns.map((c) => c.cx)).toEqual([144 - 6.25, 144 - 18.75, 144 - 43.75].map((x) => expect.closeTo(x, 9)));
    const [asc, desc] = tables.typography.face_metrics.serif.regular;
    expect(l.columns[0].sideX).toBeCloseTo(l.columns[0].cx - (10 * (asc + desc)) / 2, 9);
    expect(l.columns[0].items[0].layer).toBe('cjk');
  });
  it('lays Latin words and digits sideways as whole pieces, and the upright signs of the body face upright', () => {
    const l = v({ text: '温度 ab 12年', h_mm: 100 });
    expect(items(l.columns[0])).toEqual([
      ['upright', '温', 0], ['upright', '度', 10], ['side', ' ', 20], ['side', 'ab ', 25], ['side', '12', 40], ['upright', '年', 50],
    ]);
    expect(v({ text: '×' }).columns[0].items[0]).toMatchObject({ kind: 'upright', layer: 'primary' });
    expect(isUpright('\u00d7') && isUpright('\u3002') && !isUpright('\u2026') && !isUpright('a')).toBe(true);
  });
  it('turns scripts sideways at their size, raised towards the right', () => {
    const [body, sup] = v({ text: 'CO^{2}' }).columns[0].items;
    expect(body).toMatchObject({ kind: 'side', text: 'CO', pos: 0, rise: 0 });
    expect(sup).toMatchObject({ kind: 'side', text: '2', pos: 10, script: 'sup' });
    expect(sup.size).toBeCloseTo(6.2, 9);
    expect(sup.rise).toBeCloseTo(4.2, 9);
  });
  it.each([
    ['left', 0],
    ['center', (30 - 20) / 2],
    ['right', 30 - 20],
  ])('aligns %s along the column', (align, top) => {
    expect(v({ text: '一二', align }).columns[0].top).toBeCloseTo(top, 9);
  });
  it('gives formulas their typeset length and breaks columns by the box height less the padding', () => {
    const results = new Map([[mathKey('x', 'serif'), { ok: true, width: 2, segments: [] }]]);
    const l = layoutVertical({ ...box, size_pt: 10, text: '甲$x$乙', text_format: 'latex' }, measure, vmeasure, (k) => results.get(k))!;
    expect(l.columns[0].items.map((i) => [i.kind, i.pos, i.length])).toEqual([['upright', 0, 10], ['math', 10, 20]]);
    expect(l.columns[1].items.map((i) => i.text)).toEqual(['乙']);
    expect(v({ text: '一二三', padding_mm: 25.4 / 72 }).columns.map((c) => c.items.length)).toEqual([2, 1]);
    expect(v({ text: ' ' })).toBeNull();
  });
});
