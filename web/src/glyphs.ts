// Texts of a figure that draw boxes: the render answer marks each text
// element whose characters no font of its family list has
// (`glyphs_missing`). For Chinese, Japanese and Korean characters a face
// that has them is offered: the approved CJK sans face, added after the
// text's own families, so its Latin letters keep their face.

import { elementsOf, propOf, type FigureElement, type Manifest } from './manifest';
import type { Patch } from './patches';

// The names the approved CJK sans face goes by (one font collection, named
// by its simplified Chinese or its first, Japanese, face).
export const CJK_FACE = 'Noto Sans CJK';
const CJK_FACE_NAMES = ['Noto Sans CJK SC', 'Noto Sans CJK JP'];

export interface GlyphGap {
  element: FigureElement;
  chars: string;
  cjk: boolean;
}

export function isCjk(c: string): boolean {
  const cp = c.codePointAt(0) ?? 0;
  return (cp >= 0x2e80 && cp <= 0x2eff) || (cp >= 0x3000 && cp <= 0x30ff) || (cp >= 0x3400 && cp <= 0x4dbf) ||
    (cp >= 0x4e00 && cp <= 0x9fff) || (cp >= 0xac00 && cp <= 0xd7af) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xff00 && cp <= 0xffef);
}

// The text elements that draw boxes, in manifest order.
export function glyphGaps(m: Manifest | null | undefined): GlyphGap[] {
  const out: GlyphGap[] = [];
  for (const el of elementsOf(m)) {
    const missing = (el as FigureElement & { glyphs_missing?: unknown }).glyphs_missing;
    if (!Array.isArray(missing)) continue;
    const chars = missing.filter((c): c is string => typeof c === 'string' && c !== '');
    if (!chars.length) continue;
    out.push({ element: el, chars: chars.join(''), cjk: chars.some(isCjk) });
  }
  return out;
}

// The edits that draw the CJK gaps with the CJK face: each text's font
// family list with the face's names added after its own (a text whose
// family cannot be edited is left out).
export function cjkFacePatches(gaps: readonly GlyphGap[]): Patch[] {
  const out: Patch[] = [];
  for (const g of gaps) {
    if (!g.cjk) continue;
    const family = propOf(g.element, 'fontfamily');
    if (!family) continue;
    const own = Array.isArray(family.value) ? family.value.filter((f): f is string => typeof f === 'string')
      : typeof family.value === 'string' ? [family.value] : [];
    const value = [...own.filter((f) => !CJK_FACE_NAMES.includes(f)), ...CJK_FACE_NAMES];
    out.push({ gid: g.element.gid, prop: 'fontfamily', value });
  }
  return out;
}
