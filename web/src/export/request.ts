// What one export asks the engine for: the body of /api/export/start and
// /api/export/validate for the canvas or one figure, and the file-name rules
// the engine applies, checked here while the user types (same checks, same
// order, same reasons as the engine, which judges by the strictest
// platform's rules whatever it runs on).

import type { Patch } from '../patches';

// The formats in the engine's order (its answer lists them so too).
export const FORMATS = ['pdf', 'png', 'eps', 'tiff', 'svg'] as const;
export type Format = (typeof FORMATS)[number];
export const RASTER: readonly Format[] = ['png', 'tiff'];
export const PPI_MIN = 36;
export const PPI_MAX = 1200;
export const PPI_DEFAULT = 600;
export const FILENAME_MAX = 120;

export type Scope = 'canvas' | 'original';
export type Overwrite = 'ask' | 'replace' | 'rename';

const ILLEGAL = '<>:"/\\|?*';
const RESERVED = new Set(['AUX', 'CON', 'NUL', 'PRN', ...[1, 2, 3, 4, 5, 6, 7, 8, 9].flatMap((n) => [`COM${n}`, `LPT${n}`])]);
const STRIPPABLE = ['pdf', 'png', 'svg', 'tif', 'tiff', 'jpg', 'jpeg', 'eps'];

function isEdgeWhitespace(cp: number): boolean {
  return (
    [0x20, 0x09, 0x0a, 0x0d, 0x0b, 0x0c, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000, 0xfeff].includes(cp) ||
    (cp >= 0x2000 && cp <= 0x200a)
  );
}

// A file name holds 255 bytes; an export's base name gets at most a number
// " (9999)" and "_style-check.json" after it.
export const NAME_MAX_BYTES = 255;
export const EXPORT_SUFFIX_BYTES = 24;

// Why a base name (without extension) is refused, or null when it is fine.
// Lengths count characters (code points), and the UTF-8 bytes of the name
// with its longest suffix must also fit in a file name.
export function checkFilename(name: string, suffixBytes = 0): string | null {
  if (!name) return 'empty';
  const cps = Array.from(name, (c) => c.codePointAt(0)!);
  if (isEdgeWhitespace(cps[0]) || isEdgeWhitespace(cps[cps.length - 1])) return 'whitespace_edge';
  if (cps.length > FILENAME_MAX || new TextEncoder().encode(name).length + suffixBytes > NAME_MAX_BYTES) return 'too_long';
  if (cps.some((c) => c < 0x20 || c === 0x7f)) return 'control_char';
  // A lone surrogate cannot be written as UTF-8: no file system takes it.
  if (cps.some((c) => (c < 0x80 && ILLEGAL.includes(String.fromCharCode(c))) || (c >= 0xd800 && c <= 0xdfff)))
    return 'illegal_char';
  if (cps.every((c) => c === 0x2e)) return 'dot_only';
  if (cps[cps.length - 1] === 0x2e) return 'trailing_dot';
  const dot = name.indexOf('.');
  const head = (dot < 0 ? name : name.slice(0, dot)).replace(/[a-z]/g, (c) => c.toUpperCase());
  if (RESERVED.has(head)) return 'reserved_name';
  return null;
}

// The name without one trailing output extension ("Fig 1.PDF" is "Fig 1").
export function stripExtension(name: string, formats: readonly string[]): string {
  const lower = name.toLowerCase();
  for (const ext of [...STRIPPABLE, ...formats]) {
    const suffix = '.' + ext.toLowerCase();
    if (name.length > suffix.length && lower.endsWith(suffix)) return name.slice(0, name.length - suffix.length);
  }
  return name;
}

// The base name the engine will use, and why it refuses it (null when not).
export function fileNameOf(typed: string, formats: readonly string[]): { base: string; reason: string | null } {
  const base = stripExtension(typed, formats);
  return { base, reason: checkFilename(base, EXPORT_SUFFIX_BYTES) };
}

// Why a resolution is refused, or null; only raster formats look at it.
export function ppiProblem(ppi: number): 'bad_ppi' | 'ppi_out_of_range' | null {
  if (!Number.isFinite(ppi)) return 'bad_ppi';
  const whole = Math.trunc(ppi);
  return whole < PPI_MIN || whole > PPI_MAX ? 'ppi_out_of_range' : null;
}

export const inFormatOrder = (picked: Iterable<string>): Format[] => {
  const set = new Set(picked);
  return FORMATS.filter((f) => set.has(f));
};
export const hasRaster = (formats: readonly string[]) => formats.some((f) => RASTER.includes(f as Format));

// A canvas object as the canvas editor keeps it (render plan spelling).
export interface PlacedObject {
  type: string;
  id: string;
  [key: string]: unknown;
}

export interface ExportChoice {
  scope: Scope;
  figure?: string; // the figure's file id, for scope 'original'
  formats: readonly string[];
  filename: string;
  ppi: number;
  overwrite: Overwrite;
  documentId?: string | null;
  documentRevision?: string | null;
}

// A panel's object id is its file id; a second copy of the same file has a
// suffix after '#' that only the editor needs.
export const fileOfObject = (id: string) => id.replace(/#\d+$/, '');

// The overrides a placed panel is exported with: the chart edits kept in
// this browser for its figure when there are any, else the overrides the
// layout document stores with the panel; null for none. The canvas shows
// each panel with this same list.
export function panelOverrides(o: PlacedObject, edits: Patch[] | null): Patch[] | null {
  if (edits && edits.length) return edits;
  const stored = o.overrides;
  return Array.isArray(stored) && stored.length ? (stored as Patch[]) : null;
}

// The request body. Panels carry the chart edits kept in this browser
// (`editsOf` gives a figure's list, or null when it has none), so the export
// draws what the chart editor shows.
export function exportBody(
  choice: ExportChoice,
  page: { page_w_mm: number; page_h_mm: number; objects: readonly PlacedObject[] },
  editsOf: (file: string) => Patch[] | null,
): Record<string, unknown> {
  const formats = inFormatOrder(choice.formats);
  const body: Record<string, unknown> = {
    scope: choice.scope,
    formats,
    filename: choice.filename,
    overwrite: choice.overwrite,
  };
  if (hasRaster(formats)) body.ppi = choice.ppi;
  if (choice.documentId) body.document_id = choice.documentId;
  if (choice.documentRevision) body.document_revision = choice.documentRevision;
  if (choice.scope === 'original') {
    const figure = choice.figure ?? '';
    const edits = editsOf(figure);
    body.original = edits && edits.length ? { figure_id: figure, overrides: edits } : { figure_id: figure };
    return body;
  }
  const objects = page.objects.map((o) => {
    if (o.type !== 'panel') return o;
    const file = fileOfObject(o.id);
    const out: PlacedObject = { ...o, id: file };
    const overrides = panelOverrides(o, editsOf(file));
    if (overrides) out.overrides = overrides;
    return out;
  });
  body.canvas = { page_w_mm: page.page_w_mm, page_h_mm: page.page_h_mm, objects };
  return body;
}

// The figures a one-figure export can name: the canvas's panels, once each,
// in paint order.
export function figuresOf(objects: readonly PlacedObject[]): string[] {
  const out: string[] = [];
  for (const o of objects) if (o.type === 'panel' && !out.includes(fileOfObject(o.id))) out.push(fileOfObject(o.id));
  return out;
}

// Where the browser fetches an exported file: the job's download path with
// the tab's project, so a project other than the default one is asked.
export function downloadHref(url: string, pj: string | null): string {
  if (!pj) return url;
  return url + (url.includes('?') ? '&' : '?') + 'pj=' + encodeURIComponent(pj);
}
