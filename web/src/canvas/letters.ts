// Panel letters: a, b, c… in the chosen style, one per panel in reading
// order, placed at each panel's top left corner.

import { readingOrder, type Box } from './geometry';

export const LETTER_STYLES = ['a', 'A', '(a)', '(A)', 'a)', 'a.', 'A.'] as const;
export type LetterStyle = (typeof LETTER_STYLES)[number];

// The n-th letter (0-based): a … z, then aa, ab … as spreadsheets count.
export function letterAt(n: number, upper: boolean): string {
  let s = '';
  let k = n;
  do {
    s = String.fromCharCode(97 + (k % 26)) + s;
    k = Math.floor(k / 26) - 1;
  } while (k >= 0);
  return upper ? s.toUpperCase() : s;
}

export function styledLetter(n: number, style: LetterStyle): string {
  const upper = style.includes('A');
  const l = letterAt(n, upper);
  return style.replace(/a|A/, l);
}

export interface LetterObject extends Box {
  type: 'text';
  id: string;
  text: string;
  size_pt: number;
  bold: boolean;
  role: 'panel_letter';
  panel: string; // the id of the object it labels
}

// One letter object for each panel box, in reading order; each sits at its
// panel's top left corner.
export function panelLetters(
  panels: (Box & { id: string })[],
  style: LetterStyle,
  size_pt = 9,
  idOf: (n: number) => string = (n) => `letter_${n}`,
): LetterObject[] {
  const h = Math.max(3, (size_pt * 25.4) / 72 + 1);
  return readingOrder(panels).map((i, n) => {
    const text = styledLetter(n, style);
    return {
      type: 'text',
      id: idOf(n),
      text,
      x_mm: panels[i].x_mm,
      y_mm: panels[i].y_mm,
      w_mm: Math.max(4, text.length * size_pt * 0.25),
      h_mm: Math.round(h * 100) / 100,
      size_pt,
      bold: true,
      role: 'panel_letter',
      panel: panels[i].id,
    };
  });
}

interface Placeable extends Box {
  id: string;
  role?: unknown;
  panel?: unknown;
}

// Letters go with their panels: from `before` to `after`, a letter whose
// panel moved (or was resized from its top left corner) moves by as much
// unless it was moved itself, and a letter whose panel is gone goes too.
// Nothing else changes; with nothing to follow, `after` itself comes back.
export function followPanels<T extends Placeable>(before: readonly T[], after: T[]): T[] {
  const was = new Map(before.map((o) => [o.id, o]));
  const now = new Map(after.map((o) => [o.id, o]));
  let changed = false;
  const out: T[] = [];
  for (const o of after) {
    if (o.role !== 'panel_letter' || typeof o.panel !== 'string') {
      out.push(o);
      continue;
    }
    const p0 = was.get(o.panel);
    const p1 = now.get(o.panel);
    if (p0 && !p1) {
      changed = true;
      continue;
    }
    const self = was.get(o.id);
    const dx = p0 && p1 ? p1.x_mm - p0.x_mm : 0;
    const dy = p0 && p1 ? p1.y_mm - p0.y_mm : 0;
    const stayed = !!self && self.x_mm === o.x_mm && self.y_mm === o.y_mm;
    if ((dx || dy) && stayed) {
      changed = true;
      out.push({ ...o, x_mm: Math.round((o.x_mm + dx) * 100) / 100, y_mm: Math.round((o.y_mm + dy) * 100) / 100 });
    } else out.push(o);
  }
  return changed ? out : after;
}
