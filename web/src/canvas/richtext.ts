// Canvas text as the export lays it out: the two markups (the legacy `^{}`
// and `_{}` notation, and the LaTeX subset of `text_format` "latex"), the
// folding of Unicode super- and subscript characters, the script sizes and
// baseline shifts, formulas in their slots, and line breaking into words
// and lines. The tables and constants (the faces' vertical metrics among
// them) come from the engine's exported tables file, read at build time, so
// the preview and the export cannot drift apart. Measuring is left to the
// caller (the browser measures with the same font files); formulas come
// typeset by the engine (the same results the export draws).

import coverageFile from '../engine-tables/canvas_coverage.json';
import tablesFile from '../engine-tables/canvas_tables.json';

const RT = tablesFile.richtext;
const TY = tablesFile.typography;
const LB = tablesFile.line_breaking;

export const SCRIPT_SIZE: number = RT.script_size;
export const SUP_RISE: number = RT.sup_rise;
export const SUB_DROP: number = RT.sub_drop;
export const ELIDED = String.fromCodePoint(TY.elided);
export const DEFAULT_SIZE_PT: number = TY.default_size_pt;
export const DEFAULT_LINE_HEIGHT: number = TY.default_line_height;
export const FAMILIES: readonly string[] = TY.canvas_text_families;
export const DEFAULT_FAMILY: string = TY.canvas_text_default_family;
export const INTERPRETATIONS: readonly string[] = RT.text_interpretations;
export const MATH: string = TY.math;
const SLOT_BASE: number = TY.slot_base;
const UNIT_ABOVE: number = LB.unit_above;
const WHITE: [number, number][] = LB.white_space as [number, number][];

const SUPER = new Map(Object.entries(RT.superscript_base as Record<string, string>));
const SUB = new Map(Object.entries(RT.subscript_base as Record<string, string>));
const LETTERLIKE = new Map(Object.entries(RT.letterlike_expansion as Record<string, string>));
const STYLE_COMMANDS = RT.style_commands as Record<string, { italic?: boolean; bold?: boolean; script?: string }>;
const ESCAPED = new Set(Array.from(RT.escaped_chars as string));
const BRACE_ESCAPED = new Set(Array.from(RT.brace_escaped_chars as string));

export type Script = '' | 'sup' | 'sub';

export interface TextRun {
  text: string;
  script: Script;
  italic: boolean;
  bold: boolean;
  math: boolean;
  raw: boolean;
}

const run = (text: string, script: Script = '', italic = false, bold = false, math = false, raw = false): TextRun => ({
  text,
  script,
  italic,
  bold,
  math,
  raw,
});

export function isWhiteSpace(c: string): boolean {
  const cp = c.codePointAt(0)!;
  return WHITE.some(([a, b]) => cp >= a && cp <= b);
}

// ------------------------------------------------------------ coverage

type Ranges = [number, number][];
const LAYERS = coverageFile.layers as unknown as Record<'primary' | 'cjk' | 'fallback', Ranges>;
const CJK_START: number = tablesFile.glyph_layers.cjk_start;

function inRanges(r: Ranges, cp: number): boolean {
  let lo = 0;
  let hi = r.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (cp < r[mid][0]) hi = mid - 1;
    else if (cp > r[mid][1]) lo = mid + 1;
    else return true;
  }
  return false;
}

export type Layer = 'primary' | 'cjk' | 'fallback' | 'missing';

// Which face draws a character under the shipped coverage table.
export function layerOf(c: string): Layer {
  const cp = c.codePointAt(0)!;
  if (inRanges(LAYERS.primary, cp)) return 'primary';
  if (cp > CJK_START && inRanges(LAYERS.cjk, cp)) return 'cjk';
  if (inRanges(LAYERS.fallback ?? [], cp)) return 'fallback';
  if (inRanges(LAYERS.cjk, cp)) return 'cjk';
  return 'missing';
}

export const bodyCovers = (c: string) => inRanges(LAYERS.primary, c.codePointAt(0)!);
export const drawable = (c: string) => layerOf(c) !== 'missing';

// ------------------------------------------------------------- markups

// The index of the brace closing the one at `open`, counting nesting and
// skipping the character after every backslash; -1 when none.
function matchingBrace(s: string[], open: number, end: number): number {
  let depth = 0;
  for (let j = open; j < end; j++) {
    const c = s[j];
    if (c === '\\') {
      j++;
      continue;
    }
    if (c === '{') depth++;
    else if (c === '}' && --depth === 0) return j;
  }
  return -1;
}

function parseLegacy(s: string[]): TextRun[] {
  const runs: TextRun[] = [];
  let buf = '';
  const flush = () => {
    if (buf) runs.push(run(buf));
    buf = '';
  };
  let i = 0;
  while (i < s.length) {
    const c = s[i];
    if (c === '\\' && i + 1 < s.length && (s[i + 1] === '^' || s[i + 1] === '_' || s[i + 1] === '\\')) {
      buf += s[i + 1];
      i += 2;
      continue;
    }
    if ((c === '^' || c === '_') && s[i + 1] === '{') {
      const close = matchingBrace(s, i + 1, s.length);
      if (close >= 0) {
        flush();
        const inner = s.slice(i + 2, close).join('');
        if (inner) runs.push(run(inner, c === '^' ? 'sup' : 'sub'));
        i = close + 1;
        continue;
      }
    }
    buf += c;
    i++;
  }
  flush();
  return runs;
}

interface St {
  script: Script;
  italic: boolean;
  bold: boolean;
}

function parseLatex(s: string[]): TextRun[] {
  const runs: TextRun[] = [];
  const emit = (piece: string, st: St, math = false, raw = false) => {
    if (!piece) return;
    const last = runs[runs.length - 1];
    if (!math && last && !last.math && last.raw === raw && last.script === st.script && last.italic === st.italic && last.bold === st.bold) {
      last.text += piece;
      return;
    }
    runs.push(run(piece, st.script, st.italic, st.bold, math, raw));
  };
  const startsAt = (j: number, t: string[]) => t.every((c, k) => s[j + k] === c);
  const findCloser = (from: number, end: number, closer: string[]) => {
    let j = from;
    while (j < end) {
      if (j + closer.length <= end && startsAt(j, closer)) return j;
      if (s[j] === '\\') {
        j += 2;
        continue;
      }
      j++;
    }
    return -1;
  };
  const isLetter = (c: string | undefined) => !!c && /^[A-Za-z]$/.test(c);

  const command = (i: number, end: number, st: St): number => {
    if (i + 1 >= end) {
      emit('\\', st);
      return i + 1;
    }
    const next = s[i + 1];
    if (isLetter(next)) {
      let j = i + 1;
      while (j < end && isLetter(s[j])) j++;
      const name = s.slice(i + 1, j).join('');
      const close = j < end && s[j] === '{' ? matchingBrace(s, j, end) : -1;
      if (name === 'textbackslash') {
        emit('\\', st);
        if (j + 1 < end && s[j] === '{' && s[j + 1] === '}') return j + 2;
        while (j < end && s[j] === ' ') j++;
        return j;
      }
      if (close >= 0) {
        const cmd = Object.prototype.hasOwnProperty.call(STYLE_COMMANDS, name) ? STYLE_COMMANDS[name] : null;
        if (cmd) {
          const inner: St = { ...st };
          if (cmd.italic !== undefined) inner.italic = cmd.italic;
          if (cmd.bold !== undefined) inner.bold = cmd.bold;
          if (cmd.script !== undefined) inner.script = cmd.script as Script;
          parse(j + 1, close, inner);
          return close + 1;
        }
        emit(s.slice(i, close + 1).join(''), st, false, true);
        return close + 1;
      }
      emit(s.slice(i, j).join(''), st, false, true);
      return j;
    }
    if (ESCAPED.has(next)) {
      emit(next, st);
      return i + 2;
    }
    if (BRACE_ESCAPED.has(next)) {
      emit(next, st);
      if (i + 3 < end && s[i + 2] === '{' && s[i + 3] === '}') return i + 4;
      return i + 2;
    }
    if (next === '\\') {
      emit('\n', st);
      return i + 2;
    }
    if (next === ' ') {
      emit(' ', st);
      return i + 2;
    }
    if (next === '(' || next === '[') {
      const closer = ['\\', next === '(' ? ')' : ']'];
      const close = findCloser(i + 2, end, closer);
      if (close >= 0) {
        emit(s.slice(i + 2, close).join(''), st, true);
        return close + 2;
      }
    }
    emit('\\', st);
    return i + 1;
  };

  const parse = (from: number, end: number, st: St) => {
    let i = from;
    while (i < end) {
      const c = s[i];
      if (c === '\\') i = command(i, end, st);
      else if (c === '$') {
        const delim = i + 1 < end && s[i + 1] === '$' ? ['$', '$'] : ['$'];
        const close = findCloser(i + delim.length, end, delim);
        if (close < 0) {
          emit('$', st);
          i++;
        } else {
          emit(s.slice(i + delim.length, close).join(''), st, true);
          i = close + delim.length;
        }
      } else if (c === '{') {
        const close = matchingBrace(s, i, end);
        if (close < 0) {
          emit('{', st);
          i++;
        } else {
          parse(i + 1, close, st);
          i = close + 1;
        }
      } else if (c === '~') {
        emit('\u00a0', st);
        i++;
      } else {
        emit(c, st);
        i++;
      }
    }
  };
  parse(0, s.length, { script: '', italic: false, bold: false });
  return runs;
}

export function parseRuns(text: string, format?: string): TextRun[] {
  const s = Array.from(text);
  return format === 'latex' ? parseLatex(s) : parseLegacy(s);
}

export function hasScientificChars(text: string): boolean {
  return Array.from(text).some((c) => SUPER.has(c) || SUB.has(c));
}

type Test = (c: string) => boolean;

// The runs as they will be drawn: letter-like symbols expanded where only
// their expansion is drawn, stretches of Unicode super- or subscript
// characters raised or lowered where that is worth it and possible.
export function interpretRuns(runs: TextRun[], body: Test | null, draw: Test | null, mode = 'auto', letterlike: Test | null = null): TextRun[] {
  if (!body || !draw) return runs;
  const letter = letterlike ?? body;
  const scientific = mode === 'scientific';
  const out: TextRun[] = [];
  const push = (piece: string, script: Script, src: TextRun) => {
    if (!piece) return;
    const last = out[out.length - 1];
    if (last && !last.math && last.script === script && last.italic === src.italic && last.bold === src.bold) {
      last.text += piece;
      return;
    }
    out.push(run(piece, script, src.italic, src.bold));
  };
  for (const r of runs) {
    if (r.math) {
      out.push({ ...r });
      continue;
    }
    if (r.script) {
      push(r.text, r.script, r);
      continue;
    }
    const u = Array.from(r.text);
    let k = 0;
    outer: while (k < u.length) {
      const c = u[k];
      const exp = LETTERLIKE.get(c);
      if (exp !== undefined && !letter(c) && Array.from(exp).every(letter)) {
        push(exp, '', r);
        k++;
        continue;
      }
      for (const [map, script] of [[SUPER, 'sup'], [SUB, 'sub']] as const) {
        if (!map.has(c)) continue;
        let j = k;
        let base = '';
        while (j < u.length && map.has(u[j])) base += map.get(u[j++]);
        const chunk = u.slice(k, j);
        const worth = chunk.some((x) => (scientific ? !body(x) : !draw(x)));
        const possible = Array.from(base).every(body);
        if (worth && possible) push(base, script, r);
        else push(chunk.join(''), '', r);
        k = j;
        continue outer;
      }
      push(c, '', r);
      k++;
    }
  }
  return out;
}

export function runMetrics(script: string, size: number): { size: number; rise: number } {
  if (script === 'sup') return { size: size * SCRIPT_SIZE, rise: size * SUP_RISE };
  if (script === 'sub') return { size: size * SCRIPT_SIZE, rise: -size * SUB_DROP };
  return { size, rise: 0 };
}

// ------------------------------------------------------------- lines

export interface Style {
  italic: boolean;
  bold: boolean;
}

// A piece of one line: drawn text, its script ('' body text, 'sup', 'sub'
// or 'math' for a typeset formula), the user's characters behind it (as
// many as drawn, ELIDED after the first of an expansion) and its style.
export interface Segment {
  text: string[];
  script: string;
  logical: string[];
  style: Style;
}

export type Unit = Segment[];
export type Measure = (seg: Segment) => number;

const sameStyle = (a: Style, b: Style) => a.italic === b.italic && a.bold === b.bold;

// The lines of markup: legacy text cut at line feeds and each line parsed;
// LaTeX parsed once and its runs cut at line feeds (formulas never cut).
function markupLines(text: string, format?: string): TextRun[][] {
  if (format !== 'latex') return text.split('\n').map((l) => parseRuns(l, format));
  const lines: TextRun[][] = [[]];
  for (const r of parseRuns(text, format)) {
    if (r.math) {
      lines[lines.length - 1].push(r);
      continue;
    }
    const parts = r.text.split('\n');
    parts.forEach((p, i) => {
      if (i > 0) lines.push([]);
      if (p) lines[lines.length - 1].push({ ...r, text: p });
    });
  }
  return lines;
}

// ------------------------------------------------------------ formulas

// A formula as the engine typesets it: its width and outline in em, the
// baseline at y = 0 and y upwards; or why it could not be.
export interface MathResult {
  ok?: boolean;
  width?: number;
  segments?: unknown[];
  error?: string;
}

// The key a typeset formula is kept under: the family, NUL, the source.
export const mathKey = (source: string, family: string) => `${family}\u0000${source}`;

// The formulas of one layout: each good result takes the next slot
// character (U+100000 + n; the same source twice takes two), a formula
// without a good result is noted once with its reason and drawn as its
// source.
export class MathSlots {
  readonly boxes = new Map<string, MathResult>();
  readonly sources = new Map<string, string>();
  readonly failed: [string, string][] = [];
  constructor(private readonly lookup: (source: string) => MathResult | undefined) {}

  slot(source: string): string | null {
    const r = this.lookup(source);
    if (!r || r.ok !== true) {
      const why = r?.error || 'not_typeset';
      if (!this.failed.some(([s, w]) => s === source && w === why)) this.failed.push([source, why]);
      return null;
    }
    const c = String.fromCodePoint(SLOT_BASE + this.boxes.size);
    this.boxes.set(c, r);
    this.sources.set(c, source);
    return c;
  }

  width(seg: Segment, size: number): number {
    return seg.text.reduce((w, c) => w + (typeof this.boxes.get(c)?.width === 'number' ? this.boxes.get(c)!.width! : 0) * size, 0);
  }
}

// The outline of a typeset formula as an SVG path, its baseline starting
// at (x, y) in a y-down space of points, at `size` points to the em.
export function formulaPath(result: MathResult, x: number, y: number, size: number): string {
  const out: string[] = [];
  for (const seg of Array.isArray(result.segments) ? result.segments : []) {
    if (!Array.isArray(seg) || typeof seg[0] !== 'string') continue;
    const parts: string[] = [seg[0]];
    for (let k = 1; k + 1 < seg.length; k += 2) {
      const sx = Number(seg[k]);
      const sy = Number(seg[k + 1]);
      if (!Number.isFinite(sx) || !Number.isFinite(sy)) return '';
      parts.push(`${+(x + sx * size).toFixed(4)} ${+(y - sy * size).toFixed(4)}`);
    }
    out.push(parts.join(' '));
  }
  return out.join(' ');
}

// The segments of one line: a formula takes a slot when it was typeset
// (else it is drawn as its `$`-wrapped source), other runs interpreted with
// the shipped coverage, each drawn character with the user's character
// behind it.
export function interpretedPieces(runs: TextRun[], interpretation: string, slots: MathSlots | null = null): Segment[] {
  const out: Segment[] = [];
  const plain: Style = { italic: false, bold: false };
  for (const r of runs) {
    if (r.math) {
      const slot = slots ? slots.slot(r.text) : null;
      if (slot) {
        out.push({ text: [slot], script: MATH, logical: [slot], style: plain });
        continue;
      }
      const t = Array.from(`$${r.text}$`);
      out.push({ text: t, script: '', logical: [...t], style: plain });
      continue;
    }
    const style = { italic: r.italic, bold: r.bold };
    const user = Array.from(r.text);
    let u = 0;
    for (const ir of interpretRuns([r], bodyCovers, drawable, interpretation, bodyCovers)) {
      const drawn = Array.from(ir.text);
      if (r.script) {
        out.push({ text: drawn, script: ir.script, logical: [...drawn], style });
        continue;
      }
      const logical: string[] = [];
      let pos = 0;
      while (pos < drawn.length) {
        const uc = u < user.length ? user[u] : drawn[pos];
        const e = u < user.length ? LETTERLIKE.get(uc) : undefined;
        const ea = e ? Array.from(e) : null;
        if (ea && ea.every((c, k) => drawn[pos + k] === c) && !(ea.length === 1 && ea[0] === uc)) {
          logical.push(uc);
          for (let k = 1; k < ea.length; k++) logical.push(ELIDED);
          pos += ea.length;
        } else {
          logical.push(uc);
          pos++;
        }
        u++;
      }
      out.push({ text: drawn, script: ir.script, logical, style });
    }
  }
  return out;
}

// Units of one line: characters above the CJK break stand alone; other
// characters make words, a space closing the word it ends.
export function unitsOf(segments: Segment[]): Unit[] {
  const units: Unit[] = [];
  let word: Unit = [];
  const close = () => {
    if (word.length) units.push(word);
    word = [];
  };
  for (const seg of segments) {
    seg.text.forEach((c, k) => {
      const lc = seg.logical[k] ?? c;
      if (c.codePointAt(0)! > UNIT_ABOVE) {
        close();
        units.push([{ text: [c], script: seg.script, logical: [lc], style: seg.style }]);
        return;
      }
      const last = word[word.length - 1];
      if (last && last.script === seg.script && sameStyle(last.style, seg.style)) {
        last.text.push(c);
        last.logical.push(lc);
      } else word.push({ text: [c], script: seg.script, logical: [lc], style: seg.style });
      if (c === ' ') close();
    });
  }
  close();
  return units;
}

const allWhite = (t: string[]) => t.every(isWhiteSpace);

export function trimTrailing(unit: Unit): Unit {
  const out = unit.map((s) => ({ ...s, text: [...s.text], logical: [...s.logical] }));
  while (out.length && allWhite(out[out.length - 1].text)) out.pop();
  if (!out.length) return out;
  const last = out[out.length - 1];
  let keep = last.text.length;
  while (keep > 0 && isWhiteSpace(last.text[keep - 1])) keep--;
  const cut = last.text.length - keep;
  last.text.length = keep;
  last.logical.length = Math.max(0, last.logical.length - cut);
  return out;
}

export const lineWidth = (line: Unit, measure: Measure) => trimTrailing(line).reduce((s, seg) => s + measure(seg), 0);

// The user's characters of a logical text, each with its ELIDED tail.
function userChars(logical: string[]): [number, number][] {
  const out: [number, number][] = [];
  logical.forEach((c, i) => {
    if (c === ELIDED && out.length) out[out.length - 1][1]++;
    else out.push([i, 1]);
  });
  return out;
}

function withChar(line: Unit, piece: Segment, join: boolean): Unit {
  const last = line[line.length - 1];
  if (join && last && last.script === piece.script && sameStyle(last.style, piece.style))
    return [...line.slice(0, -1), { ...last, text: [...last.text, ...piece.text], logical: [...last.logical, ...piece.logical] }];
  return [...line, piece];
}

// Greedy filling: a unit that does not fit starts the next line; a unit of
// several characters wider than the box is broken by character; the first
// unit of a line never moves. Every source line gives at least one line.
export function breakLines(
  text: string,
  boxWidth: number,
  interpretation: string,
  format: string | undefined,
  measure: Measure,
  slots: MathSlots | null = null,
): Unit[] {
  const lines: Unit[] = [];
  for (const runs of markupLines(text, format)) {
    let line: Unit = [];
    for (const unit of unitsOf(interpretedPieces(runs, interpretation, slots))) {
      const userCount = unit.reduce((n, seg) => n + seg.logical.filter((c) => c !== ELIDED).length, 0);
      if (userCount > 1 && lineWidth(unit, measure) > boxWidth) {
        if (line.length) lines.push(trimTrailing(line));
        line = [];
        for (const seg of unit) {
          let join = false;
          for (const [start, len] of userChars(seg.logical)) {
            const piece: Segment = {
              text: seg.text.slice(start, start + len),
              script: seg.script,
              logical: seg.logical.slice(start, start + len),
              style: seg.style,
            };
            if (line.length && lineWidth(withChar(line, piece, join), measure) > boxWidth) {
              lines.push(trimTrailing(line));
              line = [];
              join = false;
            }
            line = withChar(line, piece, join);
            join = true;
          }
        }
        continue;
      }
      if (line.length && lineWidth([...line, ...unit], measure) > boxWidth) {
        lines.push(trimTrailing(line));
        line = [];
      }
      line = [...line, ...unit];
    }
    lines.push(trimTrailing(line));
  }
  return lines;
}

// ------------------------------------------------------------- layout

// The OS/2 typographic ascender and descender (em) of the approved body
// faces, by family and style, as the engine reads them from the faces: the
// first baseline centres the em box in the line box with them.
const FACE_METRICS = TY.face_metrics as unknown as Record<string, Record<'regular' | 'bold' | 'italic' | 'bold_italic', [number, number]>>;
const STYLE_NAMES = ['regular', 'bold', 'italic', 'bold_italic'] as const;

export function latinFamily(v: unknown): string {
  return typeof v === 'string' && FAMILIES.includes(v) ? v : DEFAULT_FAMILY;
}

export interface TextObject {
  text?: unknown;
  size_pt?: unknown;
  line_height?: unknown;
  padding_mm?: unknown;
  interpretation?: unknown;
  text_format?: unknown;
  font_family?: unknown;
  bold?: unknown;
  italic?: unknown;
  align?: unknown;
  writing_mode?: unknown;
  w_mm: number;
  h_mm: number;
}

export interface PlacedPiece {
  x: number; // points from the box's left
  baseline: number; // points from the box's top, the rise applied
  text: string;
  size: number;
  style: Style;
  script: string;
  width: number;
}

// A typeset formula placed on a line: its left edge and baseline (points
// from the box's top left), its result and its source.
export interface PlacedMath {
  x: number;
  baseline: number;
  width: number;
  result: MathResult;
  source: string;
}

export interface TextLayout {
  lines: { x: number; baseline: number; width: number; pieces: PlacedPiece[]; math: PlacedMath[] }[];
  size: number;
  family: string;
  // Formulas drawn as their source, with the reason (only when formula
  // results were given).
  mathFailures: [string, string][];
}

const positive = (v: unknown, d: number) => (typeof v === 'number' && Number.isFinite(v) && v !== 0 ? v : d);

// A text object laid out in its box, in points from the box's top left;
// null for empty or white-space text. `measure` gives a segment's width
// at a size in points. `formulas`, when given, looks a typeset formula up by
// its key (`mathKey`); without it formulas are drawn as their source.
export function layoutText(
  o: TextObject,
  measure: (seg: Segment, size: number, family: string) => number,
  formulas: ((key: string) => MathResult | undefined) | null = null,
): TextLayout | null {
  const text = typeof o.text === 'string' ? o.text : '';
  if (!text.trim()) return null;
  const size = typeof o.size_pt === 'number' && Number.isFinite(o.size_pt) ? o.size_pt : DEFAULT_SIZE_PT;
  const lh = positive(o.line_height, DEFAULT_LINE_HEIGHT);
  const pad = (positive(o.padding_mm, 0) * 72) / 25.4;
  const interp = typeof o.interpretation === 'string' && o.interpretation ? o.interpretation : 'auto';
  const format = typeof o.text_format === 'string' ? o.text_format : undefined;
  const family = latinFamily(o.font_family);
  const bold = !!o.bold;
  const italic = !!o.italic;
  const slots = formulas ? new MathSlots((source) => formulas(mathKey(source, family))) : null;
  // Inline styles add to the object's own, never take it away.
  const eff = (s: Style): Style => ({ italic: italic || s.italic, bold: bold || s.bold });
  const segWidth: Measure = (seg) =>
    seg.script === MATH && slots ? slots.width(seg, size) : measure({ ...seg, style: eff(seg.style) }, runMetrics(seg.script, size).size, family);
  const boxW = (o.w_mm * 72) / 25.4;
  const innerW = boxW - 2 * pad;
  const [asc, desc] = FACE_METRICS[family][STYLE_NAMES[(bold ? 1 : 0) + (italic ? 2 : 0)]];
  const first = pad + size * ((lh - (asc - desc)) / 2 + asc);
  const align = o.align === 'center' || o.align === 'right' ? o.align : 'left';
  const lines = breakLines(text, innerW, interp, format, segWidth, slots).map((line, i) => {
    const baseline = first + i * size * lh;
    const w = lineWidth(line, segWidth);
    const x = align === 'center' ? pad + (innerW - w) / 2 : align === 'right' ? pad + innerW - w : pad;
    let cursor = 0;
    const pieces: PlacedPiece[] = [];
    const math: PlacedMath[] = [];
    for (const seg of line) {
      if (seg.script === MATH && slots) {
        for (const c of seg.text) {
          const result = slots.boxes.get(c)!;
          const width = (result.width ?? 0) * size;
          math.push({ x: x + cursor, baseline, width, result, source: slots.sources.get(c) ?? '' });
          cursor += width;
        }
        continue;
      }
      const m = runMetrics(seg.script, size);
      const width = segWidth(seg);
      pieces.push({
        x: x + cursor,
        baseline: baseline - m.rise,
        text: seg.text.join(''),
        size: m.size,
        style: eff(seg.style),
        script: seg.script,
        width,
      });
      cursor += width;
    }
    return { x, baseline, width: w, pieces, math };
  });
  return { lines, size, family, mathFailures: slots ? [...slots.failed] : [] };
}

// ------------------------------------------------------------ vertical

// Text of `writing_mode` "vertical": characters top to bottom, columns right
// to left (CSS `vertical-rl` with `text-orientation: mixed`). Characters of
// the upright ranges stand upright; every other one, and every raised or
// lowered run, lies sideways, turned 90° clockwise.
export const WRITING_VERTICAL: string = TY.writing_vertical;
const UPRIGHT = tablesFile.vertical.upright as Ranges;

export const isUpright = (c: string) => inRanges(UPRIGHT, c.codePointAt(0)!);

export interface OrientedRun {
  text: string[];
  logical: string[];
  upright: boolean;
}

// A text cut into runs of one orientation, each with its user's characters.
export function splitOrientation(text: string[], logical: string[] = text): OrientedRun[] {
  const out: OrientedRun[] = [];
  text.forEach((c, k) => {
    const up = isUpright(c);
    if (!out.length || out[out.length - 1].upright !== up) out.push({ text: [], logical: [], upright: up });
    out[out.length - 1].text.push(c);
    if (k < logical.length) out[out.length - 1].logical.push(logical[k]);
  });
  return out;
}

// Runs of the characters one face layer draws.
function layerRuns(text: string[]): { run: string[]; layer: Layer }[] {
  const out: { run: string[]; layer: Layer }[] = [];
  for (const c of text) {
    const l = layerOf(c);
    if (!out.length || out[out.length - 1].layer !== l) out.push({ run: [], layer: l });
    out[out.length - 1].run.push(c);
  }
  return out;
}

// One thing in a column, `pos` points down from the column's top, `length`
// its extent along the column. An upright item's characters stand one
// below the other from its pos; a sideways item or a formula is drawn as
// horizontal text whose baseline starts at (side x, top + pos), turned 90°
// clockwise about that point (`rise` raises it towards the right).
export interface VItem {
  kind: 'upright' | 'side' | 'math';
  pos: number;
  length: number;
  text: string;
  size: number;
  rise: number;
  style: Style;
  script: string;
  // The face layer that draws an upright item's characters.
  layer?: Layer;
  result?: MathResult;
  source?: string;
}

export interface VColumn {
  cx: number; // the column's centre line, points from the box's left
  sideX: number; // the baseline of its sideways runs and formulas
  top: number; // its first item, alignment included, points from the box's top
  length: number;
  items: VItem[];
}

export interface VerticalLayout {
  columns: VColumn[];
  size: number;
  family: string;
  mathFailures: [string, string][];
}

// A vertical text object laid out in its box, in points from the box's
// top left; null for empty or white-space text. `measure` gives the
// horizontal width of a segment, `vmeasure` the length along the column of
// upright characters drawn by one face layer, both at a size in points. The
// columns are broken with the rules of horizontal lines, the column's
// length taking the place of the box's width.
export function layoutVertical(
  o: TextObject,
  measure: (seg: Segment, size: number, family: string) => number,
  vmeasure: (seg: Segment, size: number, family: string, layer: Layer) => number,
  formulas: ((key: string) => MathResult | undefined) | null = null,
): VerticalLayout | null {
  const text = typeof o.text === 'string' ? o.text : '';
  if (!text.trim()) return null;
  const size = typeof o.size_pt === 'number' && Number.isFinite(o.size_pt) ? o.size_pt : DEFAULT_SIZE_PT;
  const lh = positive(o.line_height, DEFAULT_LINE_HEIGHT);
  const pad = (positive(o.padding_mm, 0) * 72) / 25.4;
  const interp = typeof o.interpretation === 'string' && o.interpretation ? o.interpretation : 'auto';
  const format = typeof o.text_format === 'string' ? o.text_format : undefined;
  const family = latinFamily(o.font_family);
  const bold = !!o.bold;
  const italic = !!o.italic;
  const slots = formulas ? new MathSlots((source) => formulas(mathKey(source, family))) : null;
  const eff = (s: Style): Style => ({ italic: italic || s.italic, bold: bold || s.bold });
  const upright = (text: string[], seg: Segment, at: number) =>
    layerRuns(text).map(({ run, layer }) => ({ run, layer, length: vmeasure({ ...seg, text: run, logical: run, style: eff(seg.style) }, at, family, layer) }));
  const columnMeasure: Measure = (seg) => {
    if (seg.script === MATH) return slots ? slots.width(seg, size) : 0;
    const st = { ...seg, style: eff(seg.style) };
    if (seg.script) return measure(st, runMetrics(seg.script, size).size, family);
    let len = 0;
    for (const part of splitOrientation(seg.text)) {
      if (part.upright) for (const r of upright(part.text, seg, size)) len += r.length;
      else len += measure({ ...st, text: part.text, logical: part.text }, size, family);
    }
    return len;
  };
  const boxW = (o.w_mm * 72) / 25.4;
  const colLen = (o.h_mm * 72) / 25.4 - 2 * pad;
  const pitch = size * lh;
  const [asc, desc] = FACE_METRICS[family][STYLE_NAMES[(bold ? 1 : 0) + (italic ? 2 : 0)]];
  const align = o.align === 'center' || o.align === 'right' ? o.align : 'left';
  const columns: VColumn[] = [];
  breakLines(text, colLen, interp, format, columnMeasure, slots).forEach((col, i) => {
    if (!col.length) return;
    const items: VItem[] = [];
    let pos = 0;
    const side = (seg: Segment, part: string[]) => {
      const m = runMetrics(seg.script, size);
      const length = measure({ ...seg, text: part, logical: part, style: eff(seg.style) }, m.size, family);
      // Each piece at its own place: the export shapes the pieces of a
      // column one by one (no kerning across them), whatever it joins later.
      items.push({ kind: 'side', pos, length, text: part.join(''), size: m.size, rise: m.rise, style: eff(seg.style), script: seg.script });
      pos += length;
    };
    for (const seg of col) {
      if (seg.script === MATH && slots) {
        for (const c of seg.text) {
          const result = slots.boxes.get(c)!;
          const length = (result.width ?? 0) * size;
          items.push({ kind: 'math', pos, length, text: '', size, rise: 0, style: eff(seg.style), script: MATH, result, source: slots.sources.get(c) ?? '' });
          pos += length;
        }
        continue;
      }
      if (seg.script) {
        side(seg, seg.text);
        continue;
      }
      for (const part of splitOrientation(seg.text, seg.logical)) {
        if (!part.upright) {
          side(seg, part.text);
          continue;
        }
        for (const { run, layer, length } of upright(part.text, seg, size)) {
          items.push({ kind: 'upright', pos, length, text: run.join(''), size, rise: 0, style: eff(seg.style), script: '', layer });
          pos += length;
        }
      }
    }
    const offset = align === 'center' ? (colLen - pos) / 2 : align === 'right' ? colLen - pos : 0;
    const cx = boxW - pad - (i + 0.5) * pitch;
    columns.push({ cx, sideX: cx - (size * (asc + desc)) / 2, top: pad + offset, length: pos, items });
  });
  return { columns, size, family, mathFailures: slots ? [...slots.failed] : [] };
}
