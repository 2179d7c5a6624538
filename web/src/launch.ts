// What the page is asked to open when it loads and when the desktop window
// hands it a second launch: the address's `pj`, `open` (a figure's stem),
// `pick` (a script whose figures the user picks from) and `native` (a run
// from a terminal waiting for approval), and the `quorvel:open` event's
// {project, stem, pick, native}.

export interface LaunchRequest {
  project: string | null; // a figures folder to open (a second launch)
  pj: string | null; // an open project's id (the browser hand-off)
  stem: string | null;
  pick: string | null;
  native: string | null;
}

const NATIVE_ID = /^[0-9a-f]{32}$/;
const CONSUMED = ['pj', 'open', 'pick', 'native'];

function text(v: unknown): string | null {
  return typeof v === 'string' && v.trim() !== '' ? v : null;
}

function request(project: unknown, pj: unknown, stem: unknown, pick: unknown, native: unknown): LaunchRequest | null {
  const s = text(stem);
  const id = text(native);
  const r: LaunchRequest = {
    project: text(project),
    pj: text(pj),
    stem: s,
    // A stem wins over a script, as the shell reads its own arguments.
    pick: s ? null : text(pick),
    native: id && NATIVE_ID.test(id) ? id : null,
  };
  return r.project || r.pj || r.stem || r.pick || r.native ? r : null;
}

// The request of the page's own address, or null when it asks for nothing.
export function launchOfSearch(search: string): LaunchRequest | null {
  const q = new URLSearchParams(search);
  return request(null, q.get('pj'), q.get('open'), q.get('pick'), q.get('native'));
}

// The request a second launch of the desktop window hands over.
export function launchOfEvent(payload: unknown): LaunchRequest | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  return request(p.project, null, p.stem, p.pick, p.native);
}

// The address without the parts that were carried out, so that a reload
// does not open them again; everything else (`lang`) stays.
export function consumedSearch(search: string): string {
  const q = new URLSearchParams(search);
  for (const k of CONSUMED) q.delete(k);
  const s = q.toString();
  return s ? `?${s}` : '';
}

// The interface language the address asks for (`lang`, set by the desktop
// window from its menu), or null.
export function langOfSearch(search: string): 'zh-CN' | 'en-US' | null {
  const v = new URLSearchParams(search).get('lang');
  return v === 'zh-CN' || v === 'en-US' ? v : null;
}

// Paths compared as the engine lists an open project's folder: the same
// folder with or without a trailing separator.
export function samePath(a: string, b: string): boolean {
  const norm = (p: string) => p.replace(/\\/g, '/').replace(/\/+$/, '');
  return norm(a) === norm(b);
}
