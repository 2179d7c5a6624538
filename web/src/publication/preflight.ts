// Preflight on the canvas: a figure spec judged against a publication
// profile, with the same checks, check ids, message keys and params as the
// engine's evaluator (the golden cases under tests/fixtures/preflight/ hold
// both to the same reports). Pure: it reads only what it is given.
//
// The figure spec: page {w_mm, h_mm, margin_mm}; panels[] {id, name, kind,
// rect_mm, scale, manifest, px_w, missing, stale, render_error,
// unapplied_overrides, hidden}; texts[] {id, text, size_pt, font_family,
// interpretation, text_format, math_errors, source_font_missing,
// source_font_in_use, rect_mm, hidden}; objects[] {id, type, rect_mm,
// hidden}. Lengths in millimetres; font sizes and line widths are judged at
// the manifest's value times the panel's scale.

import { drawable, bodyCovers, interpretRuns, layerOf, parseRuns } from '../canvas/richtext';
import { compact, fixed, rounded } from './numbers';
import {
  asText, drawnFamily, field, get, isFalse, isObject, isTrue, listOf, nonemptyText, num, numOr, PreflightError, Sink, textOf,
  type Issue, type Json, type JsonObject,
} from './issue';

export const EPS_MM = 0.05;
export const FIGURE_CLIP_EPS_MM = 0.3;
export const DEFAULT_LINE_WIDTH_TOLERANCE_PT = 0.08;
export const DEFAULT_MAX_FONT_SIZE_PT = 72;
export const DEFAULT_WIDTH_TOLERANCE_MM = 0.5;
export const DEFAULT_ASPECT_TOLERANCE = 0.04;
export const DEFAULT_MIN_RASTER_DPI = 300;
export const FALLBACK_MIN_FONT_SIZE_PT = 8;
export const FONT_FLOOR_TOL_PT = 0.005;
const MAX_LABEL_CHARS = 1000;
const MAX_PATTERN_BYTES = 4096;

const r2 = (v: number) => rounded(v, 2);
const lower = (s: string) => s.toLowerCase();
const prefix = (s: string, n: number) => Array.from(s).slice(0, n).join('');
const loweredSet = (v: unknown) => new Set(listOf(v).filter((x): x is string => typeof x === 'string').map(lower));
const gidOf = (el: unknown) => {
  const g = get(el, 'gid');
  return g === null ? '' : asText(g);
};

export function axesOf(gid: string): string {
  if (!gid.startsWith('axes_')) return '';
  const dot = gid.indexOf('.');
  return dot < 0 ? gid : gid.slice(0, dot);
}

function hiddenLegends(manifest: unknown): Set<string> {
  const out = new Set<string>();
  for (const el of listOf(get(manifest, 'elements')))
    if (textOf(get(el, 'role')) === 'legend' && isFalse(field(el, 'visible'))) out.add(asText(get(el, 'gid')));
  return out;
}

function isDrawn(el: unknown, hidden: Set<string>): boolean {
  if (isFalse(field(el, 'visible'))) return false;
  if (textOf(get(el, 'role')) === 'legend_text') {
    const gid = textOf(get(el, 'gid'));
    const dot = gid.lastIndexOf('.');
    if (dot >= 0 && hidden.has(gid.slice(0, dot))) return false;
  }
  return true;
}

// The page columns of a profile: its own `page_columns` when non-empty,
// else those derived from `widths_mm`.
export function derivePageColumns(profile: unknown): JsonObject[] {
  const cols = get(profile, 'page_columns');
  if (Array.isArray(cols) && cols.length) {
    return cols.filter(isObject).map((c) => ('qualifier' in c ? { ...c } : { ...c, qualifier: 'exact' }));
  }
  const widths = get(profile, 'widths_mm');
  const out: JsonObject[] = [];
  for (const [id, zh, en] of [['single', '单栏', 'Single column'], ['double', '双栏', 'Double column']]) {
    const w = get(widths, id);
    if (typeof w === 'number' && Number.isFinite(w)) out.push({ id, label: { zh, en }, width_mm: w, qualifier: 'exact' });
  }
  return out;
}

// ------------------------------------------------------------------- page

function labelPart(col: unknown, lang: string): string {
  const label = get(col, 'label');
  if (isObject(label) && typeof label[lang] === 'string') return label[lang] as string;
  if (typeof label === 'string') return label;
  return textOf(get(col, 'id'));
}

function checkPage(spec: unknown, profile: unknown, sink: Sink) {
  const page = get(spec, 'page');
  const w = numOr(get(page, 'w_mm'), 0);
  const h = numOr(get(page, 'h_mm'), 0);
  const widths = get(profile, 'widths_mm');
  const tol = numOr(get(widths, 'tolerance_mm'), DEFAULT_WIDTH_TOLERANCE_MM);
  const exact: { id: string; zh: string; en: string; width: number }[] = [];
  for (const col of derivePageColumns(profile)) {
    const q = get(col, 'qualifier');
    const width = num(get(col, 'width_mm'));
    if (!(q === null || q === 'exact') || width === null) continue;
    exact.push({ id: textOf(get(col, 'id')), zh: labelPart(col, 'zh'), en: labelPart(col, 'en'), width });
  }
  if (exact.length && exact.every((c) => Math.abs(w - c.width) > tol)) {
    const single = num(get(widths, 'single'));
    const dbl = num(get(widths, 'double'));
    sink.add('page-width', `页面宽 ${compact(w)}mm 不是规范里的栏宽（${exact.map((c) => `${c.zh} ${compact(c.width)}`).join(' / ')} mm）`,
      'pageWidth', {
        actual: compact(w),
        want: exact.map((c) => compact(c.width)).join('/'),
        columns: exact.map((c) => `${c.zh} (${c.en}) ${compact(c.width)}`).join(' / '),
      }, [], [], {
        page_w_mm: r2(w), single_mm: single, double_mm: dbl, column: null,
        columns: exact.map((c) => ({ id: c.id, width_mm: c.width })),
      });
  }

  const ratios = get(profile, 'allowed_aspect_ratios');
  if (!Array.isArray(ratios) || !ratios.length || !(w > 0) || !(h > 0)) return;
  const atol = numOr(get(profile, 'aspect_tolerance'), DEFAULT_ASPECT_TOLERANCE);
  const actual = w / h;
  const allowed: string[] = [];
  for (const r of ratios) {
    if (!isObject(r)) throw new PreflightError('allowed aspect ratio is not an object');
    const rw = num(get(r, 'w'));
    const rh = num(get(r, 'h'));
    const name = typeof r.id === 'string' ? r.id : rw !== null && rh !== null ? `${compact(rw)}:${compact(rh)}` : '';
    if (name) allowed.push(name);
  }
  let best: number | null = null;
  let bestName = '';
  for (const r of ratios) {
    const rw = num(get(r, 'w'));
    const rh = num(get(r, 'h'));
    if (!rw || !rh) continue;
    const target = rw / rh;
    const dist = Math.abs(actual - target) / target;
    if (best === null || dist < best) {
      best = dist;
      const id = get(r, 'id');
      bestName = typeof id === 'string' ? id : `${compact(rw)}:${compact(rh)}`;
    }
    if (dist <= atol) return;
  }
  if (best === null) return;
  const ratio = fixed(actual, 3);
  const allowedText = allowed.join('、');
  sink.add('page-aspect', `页面比例 ${ratio}（${compact(w)}×${compact(h)}mm）不在规范允许的 ${allowedText} 之内`, 'pageAspect',
    { ratio, w: compact(w), h: compact(h), allowed: allowedText }, [], [], { aspect: r2(actual), closest: bestName });
}

// ----------------------------------------------------------------- panels

function wholeNumber(v: unknown, what: string): number {
  if (v === null || v === undefined || typeof v === 'boolean') return 0;
  if (typeof v === 'number') {
    if (!Number.isFinite(v) || Math.abs(v) > 9e18) throw new PreflightError(`${what} is no whole number`);
    return Math.trunc(v);
  }
  throw new PreflightError(`${what} is no whole number`);
}

function checkPanelState(panel: unknown, sink: Sink) {
  const pid = textOf(get(panel, 'id'));
  if (isTrue(get(panel, 'missing'))) sink.add('missing-asset', '面板引用的素材文件不在当前图库中，导出会失败或出空白', 'missingAsset', {}, [pid]);
  const err = get(panel, 'render_error');
  if (nonemptyText(err)) sink.add('render-error', '面板最近一次渲染失败，导出前请先修复', 'renderError', {}, [pid], [], { error: prefix(err, 200) });
  if (isTrue(get(panel, 'stale'))) sink.add('stale-render', '面板的脚本已更新但尚未重建，导出的会是旧图', 'staleRender', {}, [pid]);
  const n = wholeNumber(get(panel, 'unapplied_overrides'), 'unapplied_overrides');
  if (n > 0)
    sink.add('unapplied-override', `面板有 ${n} 条图内修改尚未应用到渲染上，成图会与画布不一致`, 'unappliedOverride', { count: n }, [pid], [],
      { count: n }, n);
}

function checkPanelRaster(panel: unknown, profile: unknown, sink: Sink) {
  const pid = textOf(get(panel, 'id'));
  const rect = get(panel, 'rect_mm');
  let placed = 0;
  if (rect !== null) {
    if (!Array.isArray(rect) || rect.length < 3) throw new PreflightError('raster panel rect_mm needs three elements');
    placed = numOr(rect[2], 0);
  }
  const minDpi = numOr(get(profile, 'min_raster_dpi'), DEFAULT_MIN_RASTER_DPI);
  const px = get(panel, 'px_w');
  let pxW: number | null = null;
  if (typeof px === 'number') pxW = px;
  else if (px !== null && typeof px !== 'boolean') throw new PreflightError('raster panel px_w is not a number');
  if (pxW && placed > 0) {
    const dpi = pxW / (placed / 25.4);
    if (dpi < minDpi)
      sink.add('raster-dpi', `位图面板的等效分辨率 ${fixed(dpi, 0)}dpi 低于规范的 ${compact(minDpi)}dpi`, 'rasterDpi',
        { dpi: String(Math.trunc(dpi + 0.5)), min: compact(minDpi) }, [pid], [], { dpi: r2(dpi), min_dpi: minDpi }, -dpi);
  }
  sink.add('raster-text-not-verifiable', '位图面板内部的文字字号无法自动核验（没有矢量文字层），请人工确认其最终字号大于规范下限',
    'rasterTextNotVerifiable', {}, [pid]);
}

// ------------------------------------------------------------- typography

const WEIGHT_ROLES = ['text', 'title', 'axis_label', 'legend_text', 'ticklabel', 'ticks', 'legend', 'colorbar'];

function limitsOf(profile: unknown) {
  return {
    strict: numOr(get(profile, 'min_effective_font_size_pt'), FALLBACK_MIN_FONT_SIZE_PT),
    floor: numOr(get(profile, 'absolute_min_font_size_pt'), FALLBACK_MIN_FONT_SIZE_PT),
    maximum: numOr(get(profile, 'max_font_size_pt'), DEFAULT_MAX_FONT_SIZE_PT),
  };
}

function firstAdvisory(profile: unknown, role: string): JsonObject | null {
  for (const a of listOf(get(profile, 'advisories')))
    if (isObject(a) && textOf(a.check) === 'font-size-recommended' && textOf(a.role) === role) return a;
  return null;
}

function checkAdvisory(a: JsonObject) {
  if (num(a.value_pt) === null) throw new PreflightError('font-size advisory without value_pt');
  if (typeof a.journal !== 'string') throw new PreflightError('font-size advisory without journal');
  if (typeof a.quote !== 'string') throw new PreflightError('font-size advisory without quote');
}

function adviseFont(profile: unknown, eff: number, sink: Sink, objectIds: string[], gids: string[]) {
  const body = firstAdvisory(profile, 'body_min');
  const script = firstAdvisory(profile, 'script_min');
  const lead = body ?? script;
  if (!lead) return;
  if (body) checkAdvisory(body);
  if (script) checkAdvisory(script);
  const threshold = lead.value_pt as number;
  if (!(eff < threshold - FONT_FLOOR_TOL_PT)) return;
  const journal = lead.journal as string;
  const quote = [body?.quote, script?.quote].filter((q): q is string => typeof q === 'string').join(' … ');
  const b = body ? compact(body.value_pt as number) : '';
  const s = script ? compact(script.value_pt as number) : '';
  let key: string;
  let sentence: string;
  if (body && script) {
    key = 'fontSizeAdvisedBoth';
    sentence = `${journal} 说明 ${b} pt 为正文最小字号，${s} pt 为上下标最小字号`;
  } else if (body) {
    key = 'fontSizeAdvisedBody';
    sentence = `${journal} 说明 ${b} pt 为正文最小字号`;
  } else {
    key = 'fontSizeAdvisedScript';
    sentence = `${journal} 说明 ${s} pt 为上下标最小字号`;
  }
  sink.add('font-size-recommended', `${sentence}（原文：${quote}）`, key, { journal, body: b, script: s, quote }, objectIds, gids,
    { effective_pt: r2(eff), body_min_pt: body ? body.value_pt : null, script_min_pt: script ? script.value_pt : null }, -eff);
}

const latinOf = (profile: unknown) => {
  const l = get(get(profile, 'font_family'), 'latin');
  return typeof l === 'string' ? l : 'Times New Roman';
};
const wantOf = (profile: unknown): Json => {
  const l = get(get(profile, 'font_family'), 'latin');
  return typeof l === 'string' ? l : null;
};

// Whether the value is text holding a character of the CJK ranges judged
// for a CJK face.
export function hasCjk(value: unknown): boolean {
  if (typeof value !== 'string') return false;
  for (const c of value) {
    const cp = c.codePointAt(0)!;
    if ((cp >= 0x2e80 && cp <= 0x2eff) || (cp >= 0x3040 && cp <= 0x30ff) || (cp >= 0x3400 && cp <= 0x4dbf) ||
        (cp >= 0x4e00 && cp <= 0x9fff) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xff00 && cp <= 0xffef)) return true;
  }
  return false;
}

function checkPanelFonts(panel: unknown, profile: unknown, sink: Sink) {
  const manifest = get(panel, 'manifest');
  if (!isObject(manifest)) return;
  const pid = textOf(get(panel, 'id'));
  const scale = numOr(get(panel, 'scale'), 1);
  const lim = limitsOf(profile);
  const tol = FONT_FLOOR_TOL_PT;
  const hidden = hiddenLegends(manifest);
  const elements = listOf(get(manifest, 'elements'));

  for (const el of elements) {
    if (!isObject(el) || !isDrawn(el, hidden) || textOf(el.role) === 'legend') continue;
    const size = num(field(el, 'fontsize'));
    if (size === null) continue;
    const eff = size * scale;
    const ids = [pid];
    const gids = [gidOf(el)];
    if (eff < lim.floor - tol) {
      sink.add('font-below-absolute-floor', `图内文字的最终有效字号 ${fixed(eff, 2)}pt 低于绝对下限 ${compact(lim.floor)}pt`, 'fontBelowFloor',
        { effective: fixed(eff, 2), floor: compact(lim.floor) }, ids, gids, { effective_pt: r2(eff), floor_pt: lim.floor }, -eff);
    } else if (eff < lim.strict - tol) {
      sink.add('font-too-small', `图内文字的最终有效字号 ${fixed(eff, 2)}pt 低于规范下限 ${compact(lim.strict)}pt`, 'fontTooSmall',
        { effective: fixed(eff, 2), min: compact(lim.strict) }, ids, gids, { effective_pt: r2(eff), min_pt: lim.strict }, -eff);
    }
    if (eff > lim.maximum)
      sink.add('font-too-large', `图内文字的最终有效字号 ${fixed(eff, 2)}pt 超过 ${compact(lim.maximum)}pt，通常大于正文字号`, 'fontTooLarge',
        { effective: fixed(eff, 2), max: compact(lim.maximum) }, ids, gids, { effective_pt: r2(eff), max_pt: lim.maximum }, eff);
    adviseFont(profile, eff, sink, ids, gids);
  }

  const ff = get(profile, 'font_family');
  const accepted = loweredSet(get(ff, 'latin_accepted'));
  const flagged = loweredSet(get(ff, 'latin_substitutes_flagged'));
  const cjk = get(profile, 'cjk_fallback');
  const cjkRequired = isTrue(get(cjk, 'required'));
  const cjkAccepted = loweredSet(get(cjk, 'accepted'));
  const weights = get(profile, 'text_weight_policy');

  for (const el of elements) {
    if (!isObject(el) || !isDrawn(el, hidden)) continue;
    const ids = [pid];
    const gids = [gidOf(el)];
    const role = textOf(el.role);
    const family = drawnFamily(el);
    if (family) {
      if (accepted.size && !accepted.has(lower(family))) {
        const known = flagged.has(lower(family));
        sink.add('font-family-substituted', `图内文字用的是 ${family}，规范要求 ${latinOf(profile)}${known ? '（该字体是常见的替代品，说明目标字体没装上）' : ''}`,
          known ? 'fontFamilySubstitutedKnown' : 'fontFamilySubstituted', { family, want: wantOf(profile) }, ids, gids, { family });
      }
      if (cjkRequired && hasCjk(field(el, 'text'))) {
        const cf = get(el, 'cjk_family');
        const hasFace = nonemptyText(cf);
        const face = hasFace ? cf : family;
        if (!cjkAccepted.has(lower(face))) {
          if (hasFace)
            sink.add('cjk-fallback-missing', `含中日韩字符的文字由 ${face} 画出（正文字体 ${family}），它不在规范接受的中文字体里`, 'cjkFallbackUnaccepted',
              { family, face }, ids, gids, { family, face });
          else
            sink.add('cjk-fallback-missing', `含中日韩字符的文字用的是 ${family}，没有可用的中文 fallback，导出 PDF 里会是方框`, 'cjkFallbackMissing',
              { family }, ids, gids, { family, face });
        }
      }
    }
    const missing = get(el, 'glyphs_missing');
    if (Array.isArray(missing) && missing.length) {
      const chars = missing.map(asText).join('');
      sink.add('glyph-missing', `图内文字有字符当前字体画不出来，导出后是方框：${chars}`, 'glyphMissing', { chars, count: String(missing.length) },
        ids, gids, { chars: missing, family }, missing.length);
    }
    const fallback = get(el, 'glyphs_fallback');
    if (Array.isArray(fallback) && fallback.length) {
      const chars = fallback.map(asText).join('');
      sink.add('glyph-substituted', `图内文字有字符不是用它自己的字体画的（自动回退）：${chars}`, 'glyphSubstituted',
        { chars, count: String(fallback.length) }, ids, gids, { chars: fallback, family });
    }
    const want = textOf(get(weights, role));
    if ((want === 'bold' || want === 'normal') && WEIGHT_ROLES.includes(role)) {
      const got = field(el, 'weight');
      if (nonemptyText(got) && got !== want)
        sink.add('text-weight-policy', `规范建议 ${role} 的字重为 ${want}（当前 ${got}）`, 'textWeightPolicy', { role, want, got }, ids, gids,
          { role, want, got });
    }
  }
}

function isSpace(cp: number): boolean {
  return (cp >= 0x09 && cp <= 0x0d) || cp === 0x20 || (cp >= 0x1c && cp <= 0x1f) || cp === 0x85 || cp === 0xa0 || cp === 0x1680 ||
    (cp >= 0x2000 && cp <= 0x200a) || cp === 0x2028 || cp === 0x2029 || cp === 0x202f || cp === 0x205f || cp === 0x3000;
}

// White space runs made one blank, the ends trimmed, cut to `limit`
// characters followed by an ellipsis when longer.
function collapseCut(text: string, limit: number): string {
  const out: string[] = [];
  let pending = false;
  for (const c of text) {
    if (isSpace(c.codePointAt(0)!)) {
      pending = out.length > 0;
      continue;
    }
    if (pending) out.push(' ');
    pending = false;
    out.push(c);
  }
  return out.slice(0, limit).join('') + (out.length > limit ? '…' : '');
}

const shownSrc = (src: unknown) => `$${collapseCut(asText(src), 40)}$`;
const shownWhy = (why: unknown) => collapseCut(why === null || why === undefined ? '' : asText(why), 80);

const SOURCE_FONT_MESSAGES: Record<string, string> = {
  not_found: 'textSourceFontNotFound',
  embedding_restricted: 'textSourceFontEmbeddingRestricted',
  too_large: 'textSourceFontTooLarge',
  unsupported_format: 'textSourceFontUnsupportedFormat',
  unreadable: 'textSourceFontUnreadable',
  invalid: 'textSourceFontInvalid',
  unsupported: 'textSourceFontUnsupported',
};

// The characters of a canvas text that no face draws, and those drawn by
// the automatic fallback face, as the export would draw them.
export function textDiagnostics(text: string, interpretation: string, format: string): { missing: string[]; substituted: string[] } {
  const missing: string[] = [];
  const substituted: string[] = [];
  for (const run of parseRuns(text, format)) {
    if (run.math) continue;
    for (const drawn of interpretRuns([run], bodyCovers, drawable, interpretation)) {
      for (const c of drawn.text) {
        if (c === '\n') continue;
        const layer = layerOf(c);
        if (layer === 'missing' && !missing.includes(c)) missing.push(c);
        if (layer === 'fallback' && !substituted.includes(c)) substituted.push(c);
      }
    }
  }
  return { missing, substituted };
}

function checkTexts(spec: unknown, profile: unknown, sink: Sink) {
  const lim = limitsOf(profile);
  const tol = FONT_FLOOR_TOL_PT;
  const ff = get(profile, 'font_family');
  const accepted = loweredSet(get(ff, 'latin_accepted'));
  const flagged = loweredSet(get(ff, 'latin_substitutes_flagged'));
  const cjk = get(profile, 'cjk_fallback');
  const cjkRequired = isTrue(get(cjk, 'required'));
  const cjkNone = listOf(get(cjk, 'accepted')).length === 0;

  for (const t of listOf(get(spec, 'texts'))) {
    if (isTrue(get(t, 'hidden'))) continue;
    const ids = [textOf(get(t, 'id'))];
    const size = numOr(get(t, 'size_pt'), 0);
    const family = textOf(get(t, 'font_family'));
    if (size < lim.floor - tol) {
      sink.add('font-below-absolute-floor', `画布文字 ${compact(size)}pt 低于绝对下限 ${compact(lim.floor)}pt`, 'textBelowFloor',
        { size: compact(size), floor: compact(lim.floor) }, ids, [], { effective_pt: r2(size), floor_pt: lim.floor }, -size);
    } else if (size < lim.strict - tol) {
      sink.add('font-too-small', `画布文字 ${compact(size)}pt 低于规范下限 ${compact(lim.strict)}pt`, 'textTooSmall',
        { size: compact(size), min: compact(lim.strict) }, ids, [], { effective_pt: r2(size), min_pt: lim.strict }, -size);
    }
    adviseFont(profile, size, sink, ids, []);
    if (family && accepted.size && !accepted.has(lower(family))) {
      const known = flagged.has(lower(family));
      sink.add('font-family-substituted', `画布文字用的是 ${family}，规范要求 ${latinOf(profile)}${known ? '（该字体是常见的替代品）' : ''}`,
        known ? 'textFontFamilySubstitutedKnown' : 'textFontFamilySubstituted', { family, want: wantOf(profile) }, ids, [], { family });
    }
    const text = textOf(get(t, 'text'));
    if (!isTrue(get(t, 'source_font_in_use')) && text) {
      const interp = get(t, 'interpretation');
      const format = get(t, 'text_format');
      const { missing, substituted } = textDiagnostics(text, typeof interp === 'string' ? interp : 'auto', typeof format === 'string' ? format : '');
      if (missing.length) {
        const chars = missing.join('');
        sink.add('glyph-missing', `画布文字有字符画不出来，导出后是方框：${chars}`, 'textGlyphMissing', { chars, count: String(missing.length) },
          ids, [], { chars: missing, family }, missing.length);
      }
      if (substituted.length) {
        const chars = substituted.join('');
        sink.add('glyph-substituted', `画布文字有字符不是用所选字体画的（自动回退）：${chars}`, 'textGlyphSubstituted',
          { chars, count: String(substituted.length) }, ids, [], { chars: substituted, family });
      }
    }
    if (cjkRequired && cjkNone && hasCjk(get(t, 'text')))
      sink.add('cjk-fallback-missing', '画布中文文字没有可用的中文字体 fallback', 'textCjkFallbackMissing', {}, ids);
    const sfm = get(t, 'source_font_missing');
    if (isObject(sfm) && nonemptyText(sfm.family)) {
      const font = sfm.family;
      const reason = textOf(sfm.reason);
      const fallback = family || 'serif';
      sink.add('source-font-unavailable', `画布文字用的字体 ${font} 在这台电脑上用不了（${reason}），导出按 ${fallback} 画`,
        SOURCE_FONT_MESSAGES[reason] ?? 'textSourceFontUnreadable', { font, fallback }, ids, [], { font, reason });
    }
    const formulas = listOf(get(t, 'math_errors')).filter((m): m is JsonObject => isObject(m) && 'src' in m && m.src !== null);
    if (formulas.length) {
      const n = formulas.length;
      const src = shownSrc(formulas[0].src);
      sink.add('math-unrenderable', `画布文字里有 ${n} 个公式排不出来，导出时按源码原样画：${src}`, 'textMathUnrenderable',
        { count: String(n), src, why: shownWhy(get(formulas[0], 'why')) }, ids, [],
        { formulas: formulas.map((m) => ({ src: asText(m.src), why: shownWhy(get(m, 'why')) })) }, n);
    }
  }
}

// ------------------------------------------------------------------ style

const FIT_WORDS = ['fit', '拟合', 'regression', '回归', 'trend', 'linear'];
const DATA_WIDTH_ROLES = ['line', 'scatter', 'fill', 'bar_series', 'bar', 'errorbar', 'arrow_patch'];

function presetsOf(v: unknown, what: string): number[] {
  return listOf(v).map((p) => {
    const n = num(p);
    if (n === null) throw new PreflightError(`${what} holds a value that is not a number`);
    return n;
  });
}

const presetsText = (presets: number[]) => presets.map(compact).join('/');

function offPreset(eff: number, presets: number[], tol: number): number | null {
  let nearest = Infinity;
  let on = false;
  for (const v of presets) {
    const d = Math.abs(eff - v);
    if (d <= tol) on = true;
    nearest = Math.min(nearest, d);
  }
  return on || !presets.length ? null : nearest;
}

function paletteName(v: unknown, fallback: string): string {
  if (typeof v === 'string') return v;
  if (Array.isArray(v)) return v.map(asText).join(', ');
  return fallback;
}

const containsFitWord = (label: string) => FIT_WORDS.some((w) => lower(label).includes(w));

// The axis-label pattern of a profile, matched at the start of a label
// (the match need not reach its end). The engine's dialect is RE2's; named
// groups written the Python way are accepted.
function compileLabelPattern(pattern: string): RegExp | string {
  if (new TextEncoder().encode(pattern).length > MAX_PATTERN_BYTES) return 'pattern too long';
  const source = `^(?:${pattern.replace(/\(\?P</g, '(?<')})`;
  try {
    return new RegExp(source, 'u');
  } catch {
    try {
      return new RegExp(source);
    } catch (e) {
      return String(e instanceof Error ? e.message : e);
    }
  }
}

// Legend gid -> the script font sizes of its drawn entries, in element order.
export function legendEntrySizes(manifest: unknown): Map<string, number[]> {
  const out = new Map<string, number[]>();
  const hidden = hiddenLegends(manifest);
  for (const el of listOf(get(manifest, 'elements'))) {
    if (!isObject(el) || textOf(el.role) !== 'legend_text' || !isDrawn(el, hidden)) continue;
    const gid = textOf(el.gid);
    const dot = gid.lastIndexOf('.');
    if (dot < 0 || !gid.slice(dot + 1).startsWith('texts_')) continue;
    const size = num(field(el, 'fontsize'));
    if (size === null) continue;
    const key = gid.slice(0, dot);
    if (!out.has(key)) out.set(key, []);
    out.get(key)!.push(size);
  }
  return out;
}

const byCodePoint = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

function checkPanelAxes(panel: unknown, profile: unknown, sink: Sink) {
  const manifest = get(panel, 'manifest');
  if (!isObject(manifest)) return;
  const pid = textOf(get(panel, 'id'));
  const ids = [pid];
  const scale = numOr(get(panel, 'scale'), 1);
  const presets = presetsOf(get(profile, 'line_widths_pt'), 'line_widths_pt');
  const tol = numOr(get(profile, 'line_width_tolerance_pt'), DEFAULT_LINE_WIDTH_TOLERANCE_PT);
  const axis = get(profile, 'axis_policy');
  const tickDir = textOf(get(axis, 'tick_direction'));
  const enclosed = isTrue(get(axis, 'enclosed_spines'));
  const maxTicks = wholeNumber(get(axis, 'max_tick_labels'), 'max_tick_labels');
  const regex = get(axis, 'label_format_regex');
  const hasRegex = typeof regex === 'string' && regex !== '';
  let pattern: RegExp | string | null = null;
  const labelFormat = get(axis, 'label_format');
  const framePresets = presetsOf(get(axis, 'frame_linewidth_pt'), 'frame_linewidth_pt');
  const legendPolicy = get(profile, 'legend_policy');
  const lo = num(get(legendPolicy, 'min_font_size_pt'));
  const hi = num(get(legendPolicy, 'max_font_size_pt'));
  const palette = get(profile, 'palette_policy');
  const discouraged = loweredSet(get(palette, 'discouraged_colormaps'));
  const recommended = new Set<string>();
  const bySemantic = get(palette, 'by_semantic');
  if (isObject(bySemantic)) for (const group of Object.values(bySemantic)) for (const c of loweredSet(group)) recommended.add(c);
  const hidden = hiddenLegends(manifest);
  const entrySizes = legendEntrySizes(manifest);
  const elements = listOf(get(manifest, 'elements'));
  const barred = new Set<string>();
  for (const el of elements) {
    if (textOf(get(el, 'role')) !== 'bar') continue;
    const gid = gidOf(el);
    const dot = gid.lastIndexOf('.');
    if (dot >= 0) barred.add(gid.slice(0, dot));
  }
  const presetsStr = presetsText(presets);
  const groupRoles = new Map<string, Set<string>>();
  const groupLines = new Map<string, JsonObject[]>();
  const tickGroups = new Map<string, number>();

  const widthHit = (gid: string, w: number, against: number[], what: string, key: string, againstText: string) => {
    const eff = w * scale;
    const dist = offPreset(eff, against, tol);
    if (dist === null) return;
    sink.add('line-width-off-preset', `${what}${fixed(eff, 2)}pt 不在规范档位 ${againstText}pt 上`, key,
      { effective: fixed(eff, 2), presets: againstText }, ids, [gid], { effective_pt: r2(eff) }, dist);
  };

  for (const el of elements) {
    if (!isObject(el)) continue;
    const gid = gidOf(el);
    const role = textOf(el.role);
    const group = axesOf(gid);
    if (!groupRoles.has(group)) groupRoles.set(group, new Set());
    groupRoles.get(group)!.add(role);

    if (role === 'legend' && isDrawn(el, hidden)) {
      if (isFalse(get(legendPolicy, 'frame')) && isTrue(field(el, 'frameon')))
        sink.add('legend-frame', '图例带边框，规范要求图例无框', 'legendFrame', {}, ids, [gid]);
      if (lo !== null && hi !== null) {
        const sizes = entrySizes.get(gid);
        if (sizes) {
          let worstD: number | null = null;
          let worstEff = 0;
          for (const s of sizes) {
            const eff = s * scale;
            if (eff < lo - 1e-9 || eff > hi + 1e-9) {
              const d = Math.max(lo - eff, eff - hi);
              if (worstD === null || d > worstD) {
                worstD = d;
                worstEff = eff;
              }
            }
          }
          if (worstD !== null)
            sink.add('legend-font-size', `图例字号最终有效值 ${fixed(worstEff, 2)}pt 不在规范的 ${compact(lo)}–${compact(hi)}pt 之间`, 'legendFontSize',
              { effective: fixed(worstEff, 2), min: compact(lo), max: compact(hi) }, ids, [gid], { effective_pt: r2(worstEff) }, worstD);
        }
      }
    } else if (role === 'ticks') {
      const dir = field(el, 'direction');
      if (tickDir && typeof dir === 'string' && dir !== tickDir)
        sink.add('tick-direction', `刻度朝向为 ${dir}，规范要求 ${tickDir}`, 'tickDirection', { got: dir, want: tickDir }, ids, [gid],
          { direction: dir, want: tickDir });
    } else if (role === 'ticklabel') {
      const us = gid.lastIndexOf('_');
      const g = us < 0 ? gid : gid.slice(0, us);
      tickGroups.set(g, (tickGroups.get(g) ?? 0) + 1);
    } else if (role === 'axes') {
      if (enclosed) {
        const missing = ['top', 'right', 'bottom', 'left'].filter((side) => isFalse(field(el, `spine_${side}`)));
        if (missing.length) {
          const joined = missing.join(', ');
          sink.add('spines-not-enclosed', `坐标轴未封闭（缺 ${joined} 边），规范要求封闭坐标轴`, 'spinesNotEnclosed', { sides: joined }, ids, [gid],
            { missing });
        }
      }
      const w = num(field(el, 'spine_linewidth'));
      if (w !== null && framePresets.length) widthHit(gid, w, framePresets, '外框线宽最终有效值 ', 'frameWidthOffPreset', presetsText(framePresets));
    } else if (role === 'axis_label') {
      if (hasRegex) {
        const label = textOf(field(el, 'text')).trim();
        if (label) {
          if (pattern === null) pattern = compileLabelPattern(regex as string);
          if (typeof pattern === 'string') throw new PreflightError(`label_format_regex is no valid regular expression: ${pattern}`);
          if (!pattern.test(prefix(label, MAX_LABEL_CHARS))) {
            const shown = prefix(label, 30);
            const form = typeof labelFormat === 'string' ? labelFormat : (regex as string);
            sink.add('axis-label-format', `坐标轴标题「${shown}」不是规范的「${form}」形式`, 'axisLabelFormat',
              { label: shown, want: typeof labelFormat === 'string' ? labelFormat : null }, ids, [gid], { text: prefix(label, 60) });
          }
        }
      }
    } else if (role === 'legend_text' && isDrawn(el, hidden)) {
      const w = num(field(el, 'handle_linewidth'));
      if (w !== null && w > 0 && presets.length && textOf(field(el, 'binding')) !== 'follow_source')
        widthHit(gid, w, presets, '图例示意线宽最终有效值 ', 'lineWidthOffPreset', presetsStr);
    } else if (role === 'image' || role === 'colorbar') {
      const cm = field(el, 'cmap');
      if (nonemptyText(cm)) {
        if (discouraged.has(lower(cm))) {
          const rec = get(palette, 'recommended');
          sink.add('discouraged-colormap', `色谱 ${cm} 不是感知均匀的，规范推荐 ${paletteName(rec, 'Scientific colour maps')}`, 'discouragedColormap',
            { cmap: cm, recommended: rec }, ids, [gid], { cmap: cm });
        } else if (recommended.size && !recommended.has(lower(cm))) {
          const url = get(palette, 'url');
          sink.add('palette-semantic', `色谱 ${cm} 不在推荐的科学色系里（按 sequential / diverging / categorical 语义选：${typeof url === 'string' ? url : ''}）`,
            'paletteSemantic', { cmap: cm, url }, ids, [gid], { cmap: cm });
        }
      }
    }
    if (DATA_WIDTH_ROLES.includes(role) && !(role === 'bar_series' && barred.has(gid))) {
      const w = num(field(el, 'linewidth'));
      if (w !== null && w > 0 && presets.length) widthHit(gid, w, presets, '线宽最终有效值 ', 'lineWidthOffPreset', presetsStr);
    }
    if (role === 'line') {
      if (!groupLines.has(group)) groupLines.set(group, []);
      groupLines.get(group)!.push(el);
    }
  }

  if (maxTicks !== 0)
    for (const group of [...tickGroups.keys()].sort(byCodePoint)) {
      const count = tickGroups.get(group)!;
      if (count > maxTicks)
        sink.add('tick-label-count', `${group} 有 ${count} 个刻度标签，规范建议控制在 ${maxTicks} 个以内`, 'tickLabelCount',
          { axis: group, count, max: maxTicks }, ids, [group], { count }, count);
    }

  for (const group of [...groupRoles.keys()].sort(byCodePoint)) {
    const roles = groupRoles.get(group)!;
    if (roles.has('bar_series') && !roles.has('errorbar'))
      sink.add('bar-without-errorbar', '柱状图没有误差棒——如果这些柱子是多次测量的均值，规范期望标出误差', 'barWithoutErrorbar', {}, ids, [group]);
    const lines = groupLines.get(group);
    if (!lines) continue;
    if (!roles.has('fill') && lines.some((l) => {
      const label = field(l, 'label');
      return containsFitWord(label === null ? '' : asText(label));
    }))
      sink.add('fit-without-ci', '有拟合曲线但没有置信区间填充带——投稿时通常要求给出拟合的不确定度', 'fitWithoutCi', {}, ids, [group]);
    const n = lines.length;
    if (n >= 2) {
      let anyMarker = false;
      const styles = new Set<string>();
      for (const l of lines) {
        const m = field(l, 'marker');
        let marker = m === null ? '' : asText(m);
        if (!marker) marker = 'None';
        if (marker !== 'None' && marker !== 'none') anyMarker = true;
        const ls = field(l, 'linestyle');
        const style = ls === null ? '' : asText(ls);
        styles.add(style || '-');
      }
      if (!anyMarker && styles.size < n)
        sink.add('palette-line-markers', `${n} 条曲线全部没有 marker，黑白打印或色觉障碍读者难以区分，可考虑点线图或不同线型`, 'paletteLineMarkers',
          { count: n }, ids, [group], { lines: n }, n);
    }
  }
}

// --------------------------------------------------------------- clipping

function box4(v: unknown): [number, number, number, number] | null {
  if (!Array.isArray(v) || v.length !== 4) return null;
  if (!v.every((x) => typeof x === 'number' && Number.isFinite(x))) return null;
  return v as [number, number, number, number];
}

// How far one element's drawn box (its bbox cut to its clip box) leaves a
// figure of w by h millimetres on its worst side; null within the tolerance
// or when the element is not judged.
export function elementOverflow(el: unknown, wMm: number, hMm: number): { side: string; mm: number } | null {
  const role = textOf(get(el, 'role'));
  if (role === 'figure' || role === 'ticks') return null;
  if (isFalse(field(el, 'visible'))) return null;
  const box = box4(get(el, 'bbox'));
  if (!box) return null;
  let [x0, y0] = box;
  let x1 = x0 + box[2];
  let y1 = y0 + box[3];
  const clip = box4(get(el, 'clip_bbox'));
  if (clip) {
    x0 = Math.max(x0, clip[0]);
    y0 = Math.max(y0, clip[1]);
    x1 = Math.min(x1, clip[0] + clip[2]);
    y1 = Math.min(y1, clip[1] + clip[3]);
    if (!(x1 > x0) || !(y1 > y0)) return null;
  }
  const sides: [string, number][] = [['left', -x0 * wMm], ['top', -y0 * hMm], ['right', (x1 - 1) * wMm], ['bottom', (y1 - 1) * hMm]];
  let worst = sides[0];
  for (const s of sides.slice(1)) if (s[1] > worst[1]) worst = s;
  if (!(worst[1] > FIGURE_CLIP_EPS_MM)) return null;
  return { side: worst[0], mm: r2(worst[1]) };
}

function checkPanelClipping(panel: unknown, sink: Sink) {
  const manifest = get(panel, 'manifest');
  if (!isObject(manifest)) return;
  const size = get(manifest, 'size_mm');
  let w = 0;
  let h = 0;
  if (Array.isArray(size)) {
    if (size.length > 0) w = numOr(size[0], 0);
    if (size.length > 1) h = numOr(size[1], 0);
  }
  if (!(w > 0) || !(h > 0)) return;
  const pid = textOf(get(panel, 'id'));
  for (const el of listOf(get(manifest, 'elements'))) {
    if (!isObject(el)) continue;
    const over = elementOverflow(el, w, h);
    if (!over) continue;
    const mm = compact(over.mm);
    sink.add('element-outside-figure', `元素超出图幅 ${mm} mm（${over.side}），导出时超出的部分会被裁掉`, 'elementOutsideFigure', { mm }, [pid],
      [gidOf(el)], { overflow_mm: over.mm, side: over.side }, over.mm);
  }
}

// -------------------------------------------------------------- placement

function checkGeometry(spec: unknown, sink: Sink) {
  const page = get(spec, 'page');
  const pw = numOr(get(page, 'w_mm'), 0);
  const ph = numOr(get(page, 'h_mm'), 0);
  const m = numOr(get(page, 'margin_mm'), 0);
  const objs = listOf(get(spec, 'objects')).map((o) => {
    const ob = { id: textOf(get(o, 'id')), type: textOf(get(o, 'type')), x: 0, y: 0, w: 0, h: 0, hidden: isTrue(get(o, 'hidden')) };
    const r = get(o, 'rect_mm');
    if (r !== null) {
      if (!Array.isArray(r) || r.length < 4) throw new PreflightError('object rect_mm needs four numbers');
      const v = r.slice(0, 4).map((x) => {
        const n = num(x);
        if (n === null) throw new PreflightError('object rect_mm needs four numbers');
        return n;
      });
      [ob.x, ob.y, ob.w, ob.h] = v;
    }
    return ob;
  });
  const out = objs.filter((o) => !o.hidden && (o.x < -EPS_MM || o.y < -EPS_MM || o.x + o.w > pw + EPS_MM || o.y + o.h > ph + EPS_MM));
  const outIds = new Set(out.map((o) => o.id));
  if (out.length) sink.add('out-of-page', '对象超出页面范围，超出部分不会出现在成图里', 'outOfPage', {}, out.map((o) => o.id));
  if (m > 0) {
    const inside = objs.filter((o) => !o.hidden && !outIds.has(o.id) &&
      (o.x < m - EPS_MM || o.y < m - EPS_MM || o.x + o.w > pw - m + EPS_MM || o.y + o.h > ph - m + EPS_MM));
    if (inside.length)
      sink.add('outside-margin', `对象越过了 ${compact(m)}mm 安全区页边距`, 'outsideMargin', { margin: compact(m) }, inside.map((o) => o.id));
  }
  const panels = objs.filter((o) => !o.hidden && o.type === 'panel');
  const overl: string[] = [];
  for (let i = 0; i < panels.length; i++)
    for (let j = i + 1; j < panels.length; j++) {
      const a = panels[i];
      const b = panels[j];
      const ow = Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x);
      const oh = Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y);
      if (ow > 0 && oh > 0 && ow * oh > 1) overl.push(a.id, b.id);
    }
  if (overl.length) sink.add('overlap', '面板互相重叠，确认是有意的压盖再导出', 'overlap', {}, overl);
  const hid = objs.filter((o) => o.hidden).map((o) => o.id);
  if (hid.length) sink.add('hidden', '隐藏的对象不会出现在导出中', 'hidden', {}, hid);
}

// ----------------------------------------------------------------- public

// The issues of a spec against a loaded profile, in report order. Throws
// PreflightError for a value it cannot use.
export function run(spec: unknown, profile: unknown): Issue[] {
  const sink = new Sink(profile);
  checkPage(spec, profile, sink);
  for (const panel of listOf(get(spec, 'panels'))) {
    if (isTrue(get(panel, 'hidden'))) continue;
    checkPanelState(panel, sink);
    if (textOf(get(panel, 'kind')) === 'raster') checkPanelRaster(panel, profile, sink);
    else if (!isObject(get(panel, 'manifest')))
      sink.add('panel-text-not-verifiable', '矢量面板还没有引擎 manifest（未渲染 / 非脚本产物），图内文字字号与字体无法自动核验',
        'panelTextNotVerifiable', {}, [textOf(get(panel, 'id'))]);
    else {
      checkPanelFonts(panel, profile, sink);
      checkPanelAxes(panel, profile, sink);
      checkPanelClipping(panel, sink);
    }
  }
  checkTexts(spec, profile, sink);
  checkGeometry(spec, sink);
  return sink.result();
}

// The spec of one figure on its own: one panel whose page is the figure's
// size times `scale`.
export function specFromManifest(manifest: unknown, panelId = 'figure', kind = 'pdf', scale = 1): JsonObject {
  let sw = 0;
  let sh = 0;
  const size = get(manifest, 'size_mm');
  if (size !== null && !(Array.isArray(size) && size.length === 0)) {
    if (!Array.isArray(size) || size.length < 2 || num(size[0]) === null || num(size[1]) === null)
      throw new PreflightError('manifest size_mm needs two numbers');
    sw = size[0] as number;
    sh = size[1] as number;
  }
  const w = sw * scale;
  const h = sh * scale;
  const rect = [0, 0, w, h];
  const panel: JsonObject = {
    id: panelId, name: isObject(manifest) && 'stem' in manifest ? manifest.stem : panelId, kind, rect_mm: rect, scale,
    manifest: manifest as Json, px_w: null, missing: false, stale: false, render_error: null, unapplied_overrides: 0, hidden: false,
  };
  return {
    page: { w_mm: rounded(w, 4), h_mm: rounded(h, 4), margin_mm: 0 },
    panels: [panel],
    texts: [],
    objects: [{ id: panelId, type: 'panel', rect_mm: rect, hidden: false }],
  };
}
