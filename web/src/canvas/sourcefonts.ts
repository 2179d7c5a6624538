// Fonts of this machine that canvas text may be set in: the engine's
// catalog of local faces for the font picker, whether the faces a canvas
// names are usable here (the export's own check), and each usable face's
// bytes loaded into the page for the preview, under a name of its own.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api';

export interface CatalogFace {
  sha256: string;
  face: number;
  bold: boolean;
  italic: boolean;
}

export interface CatalogFamily {
  name: string;
  cjk?: boolean;
  faces: CatalogFace[];
}

// A canvas text object's `source_font`: the face by identity, its family
// for display, and up to three sibling faces for bold and italic.
export interface SourceFontRef {
  family: string;
  sha256: string;
  face: number;
  bold?: boolean;
  italic?: boolean;
  siblings?: CatalogFace[];
}

const HEX64 = /^[0-9a-f]{64}$/;

export function sourceFontOf(v: unknown): SourceFontRef | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Record<string, unknown>;
  if (typeof r.sha256 !== 'string' || !HEX64.test(r.sha256) || typeof r.face !== 'number' || typeof r.family !== 'string') return null;
  return r as unknown as SourceFontRef;
}

// The reference a family of the catalog gives: its regular face, with the
// others (at most three) as siblings.
export function refOfFamily(f: CatalogFamily): SourceFontRef | null {
  if (!f.faces.length) return null;
  const primary = f.faces.find((x) => !x.bold && !x.italic) ?? f.faces[0];
  const siblings = f.faces.filter((x) => x !== primary).slice(0, 3);
  return { family: f.name, sha256: primary.sha256, face: primary.face, bold: primary.bold, italic: primary.italic, ...(siblings.length ? { siblings } : {}) };
}

// The CSS family name under which the page loaded a face.
export function faceAlias(ref: Pick<SourceFontRef, 'sha256' | 'face'>): string {
  return `qsf-${ref.sha256.slice(0, 16)}-${ref.face}`;
}

// The catalog is read once it is complete: while the engine still scans
// the machine's fonts, it is asked again a moment later.
let catalog: Promise<CatalogFamily[]> | null = null;
function readCatalog(): Promise<CatalogFamily[]> {
  catalog ??= get<{ state?: string; families?: CatalogFamily[] }>('/api/source-fonts/catalog')
    .then((a) => {
      if (a.state === 'scanning') catalog = null;
      return Array.isArray(a.families) ? a.families : [];
    })
    .catch(() => {
      catalog = null;
      return [];
    });
  return catalog;
}

export function useFontCatalog(): CatalogFamily[] {
  const [families, setFamilies] = useState<CatalogFamily[]>([]);
  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const ask = () =>
      void readCatalog().then((f) => {
        if (!live) return;
        setFamilies(f);
        if (catalog === null) timer = setTimeout(ask, 1500);
      });
    ask();
    return () => {
      live = false;
      if (timer) clearTimeout(timer);
    };
  }, []);
  return families;
}

const states = new Map<string, Promise<string>>();
const loaded = new Map<string, Promise<boolean>>();

// Whether the face is usable here: `ok`, or why not (`not_found`, …).
export function faceState(pj: string | null, ref: SourceFontRef): Promise<string> {
  const key = `${ref.sha256}/${ref.face}`;
  let s = states.get(key);
  if (!s) {
    s = post<{ results?: { state?: string }[] }>('/api/source-fonts/status', { fonts: [ref] }, { pj })
      .then((a) => a.results?.[0]?.state ?? 'not_found')
      .catch(() => 'unreadable');
    states.set(key, s);
  }
  return s;
}

// Loads a usable face into the page; true once it can be drawn.
export function loadFace(pj: string | null, ref: SourceFontRef): Promise<boolean> {
  const key = `${ref.sha256}/${ref.face}`;
  let l = loaded.get(key);
  if (!l) {
    l = faceState(pj, ref).then(async (state) => {
      if (state !== 'ok' || typeof FontFace === 'undefined') return false;
      const face = new FontFace(faceAlias(ref), `url(/api/source-fonts/${ref.sha256}/${ref.face})`);
      await face.load();
      document.fonts.add(face);
      return true;
    }).catch(() => false);
    loaded.set(key, l);
  }
  return l;
}

// The state of a text's source font for the properties panel and the
// preview: null without one.
export function useSourceFont(pj: string | null, v: unknown): { ref: SourceFontRef; state: string | null; drawn: boolean } | null {
  const ref = sourceFontOf(v);
  const [state, setState] = useState<string | null>(null);
  const [drawn, setDrawn] = useState(false);
  const key = ref ? `${ref.sha256}/${ref.face}` : '';
  useEffect(() => {
    setState(null);
    setDrawn(false);
    if (!ref) return;
    let live = true;
    void faceState(pj, ref).then((s) => live && setState(s));
    void loadFace(pj, ref).then((ok) => live && setDrawn(ok));
    return () => {
      live = false;
    };
  }, [pj, key]);
  return ref ? { ref, state, drawn } : null;
}
