// Converting a script that does not draw with matplotlib into one that
// does: what a start request may hold, and how the page reads the
// candidate's status. The candidate waits in the engine until the user
// adopts it (a new script beside the original, which never changes) or
// discards it; a candidate held for a dependency decision is answered with
// exactly the impact digest its card showed.

import { ApiError } from '../api';
import { unclear } from './submit';

export const CONVERT_LIBRARIES = ['pillow', 'opencv', 'imageio', 'skimage', 'plotly', 'root', 'svg'] as const;
export type ConvertLibrary = (typeof CONVERT_LIBRARIES)[number];
export type SourceLanguage = 'python' | 'r' | 'matlab';

// The language a script is converted from, by its name: the engine checks
// an R or MATLAB file's content itself and never guesses.
export function languageOf(script: string): SourceLanguage | null {
  const m = /\.([A-Za-z]+)$/.exec(script);
  const ext = m ? m[1] : '';
  if (ext === 'py') return 'python';
  if (ext === 'R' || ext === 'r') return 'r';
  if (ext === 'm') return 'matlab';
  return null;
}

export interface ConvertInput {
  script: string;
  library?: string | null;
  // The project-relative path of the figure the script makes now, when known.
  original?: string | null;
  connection?: string | null;
  rid: string;
}

// The start body, or null when the engine would refuse it outright: a
// Python script needs one of the drawing libraries, R and MATLAB none.
export function convertStartBody(i: ConvertInput): Record<string, unknown> | null {
  const lang = languageOf(i.script);
  if (!lang) return null;
  const body: Record<string, unknown> = { script: i.script, source_language: lang, client_request_id: i.rid };
  if (lang === 'python') {
    if (!i.library || !(CONVERT_LIBRARIES as readonly string[]).includes(i.library)) return null;
    body.library = i.library;
  }
  if (i.original) body.path = i.original;
  if (i.connection) body.connection = i.connection;
  return body;
}

// The engine's finding after a run that drew no figure.
export interface NoFigureHint {
  kind?: string;
  library?: string;
  in_project?: boolean;
  path?: string;
}

export function hintedLibrary(h: NoFigureHint | null): string {
  return h && typeof h.library === 'string' && (CONVERT_LIBRARIES as readonly string[]).includes(h.library) ? h.library : '';
}

// The image the script wrote, when it lies in the project.
export function hintedOriginal(h: NoFigureHint | null): string | null {
  return h && h.in_project === true && typeof h.path === 'string' && h.path ? h.path : null;
}

const REFERENCE_SUFFIX = /\.(bmp|gif|jpe?g|png|tiff?|webp)$/i;
const dirOf = (p: string) => (p.includes('/') ? p.slice(0, p.lastIndexOf('/')) : '');
const stemOf = (p: string) => p.slice(p.lastIndexOf('/') + 1).replace(/\.[^.]*$/, '');
const namedLike = (id: string, script: string) => dirOf(id) === dirOf(script) && stemOf(id) === stemOf(script);

// The images of the project the new figure may be compared with: bitmaps
// that no other script of the project draws (the image a script painted is
// shown as its figure), the one beside the script and named like it first.
export function originalChoices(panels: { id: string; kind: string; script?: string }[], script: string): string[] {
  const ids = panels.filter((p) => p.kind === 'raster' && (!p.script || p.script === script) && REFERENCE_SUFFIX.test(p.id)).map((p) => p.id).sort();
  return [...ids.filter((id) => namedLike(id, script)), ...ids.filter((id) => !namedLike(id, script))];
}

// The original preselected: the image the run was found to write, else the
// one beside the script named like it, else none.
export function defaultOriginal(hint: NoFigureHint | null, choices: string[], script: string): string {
  return hintedOriginal(hint) ?? choices.find((id) => namedLike(id, script)) ?? '';
}

export interface ConvertEnv {
  kind?: string;
  name?: string;
}

// The dependency card of a candidate held for the user's decision.
export interface ConvertCard {
  kind?: 'ask_once' | 'uncommon' | 'system' | string;
  packages?: unknown[];
  outside_list?: unknown[];
  env?: ConvertEnv | null;
  action?: string;
  impact_digest?: string;
  creates_environment?: boolean;
  downloads_python?: boolean;
  download_bytes?: number | null;
  modifies_user_environment?: boolean;
  code?: string;
  [k: string]: unknown;
}

export interface Comparison {
  original?: { path?: string; width_px?: number | null; height_px?: number | null } | null;
  candidate?: { figures?: number; width_mm?: number | null; height_mm?: number | null } | null;
  aspect_delta?: number | null;
  reference?: string | null;
  verification?: 'side_by_side' | 'unknown' | string;
}

export interface ConvertStatus {
  session: string;
  state: 'ready' | 'adopted' | 'awaiting_dependencies' | 'deps_installed' | 'resuming' | 'failed' | string;
  script: string;
  target_name: string;
  library: string | null;
  source_language: string;
  installed: string[];
  comparison: Comparison | null;
  has_preview: boolean;
  adopted_script: string | null;
  adopt_adds: string[];
  dependency_card: ConvertCard | null;
  failure: { reason?: string; [k: string]: unknown } | null;
}

// What the card shows for a status read (or for the refusal of one).
export type ConvertView =
  | { kind: 'waiting' }
  | { kind: 'gone' }
  | { kind: 'status'; status: ConvertStatus };

export function viewOfRead(read: { status: ConvertStatus } | { error: unknown }): ConvertView | { kind: 'error'; error: unknown } {
  if ('status' in read) return { kind: 'status', status: read.status };
  const e = read.error;
  if (e instanceof ApiError && e.code === 'convert_not_ready') return { kind: 'waiting' };
  if (e instanceof ApiError && e.code === 'convert_not_found') return { kind: 'gone' };
  return { kind: 'error', error: e };
}

// A resume job runs on in the engine without events: its status is read
// again until it leaves `resuming`.
export function pollsAgain(v: ConvertView): boolean {
  return v.kind === 'status' && v.status.state === 'resuming';
}

// Seconds before the n-th read again of a resuming candidate: soon at
// first, then every few seconds (the job installs packages and runs the
// script once).
export function resumeDelay(n: number): number {
  return Math.min(5, 0.5 * 2 ** Math.max(0, n));
}

// The body of the card's decision: install echoes the digest of the card
// shown, never another; a card without one offers no install.
export function decisionBody(action: 'install' | 'replan', card: ConvertCard | null): Record<string, unknown> | null {
  if (action === 'replan') return { action };
  const digest = card?.impact_digest;
  if (typeof digest !== 'string' || !digest) return null;
  return { action, impact_digest: digest };
}

export function cardPackages(card: ConvertCard | null): string[] {
  return (card?.packages ?? []).map((p) => (typeof p === 'string' ? p : typeof p === 'object' && p && 'name' in p ? String((p as { name: unknown }).name) : JSON.stringify(p)));
}

// The conversion request as the session history records it.
export function isConvertRow(r: { task_type?: string | null }): boolean {
  return r.task_type === 'convert_to_editable';
}

// The candidate a conversion row of the history shows: its own, or for the
// correction session of a resumed conversion the first conversion's, on
// which the correction worked.
export function candidateOf(r: { id: string; parent_task_id?: string | null }): string {
  return typeof r.parent_task_id === 'string' && r.parent_task_id ? r.parent_task_id : r.id;
}

export interface ConvertCalls {
  start(body: Record<string, unknown>): Promise<{ session: string; script: string; deduped?: boolean }>;
  request(rid: string): Promise<{ session?: string; status?: string; script?: string | null }>;
}

export type StartOutcome =
  | { kind: 'started'; session: string; script: string; deduped: boolean }
  | { kind: 'refused'; error: unknown }
  // `unknown`: the engine never registered the request, so sending the
  // same request id again cannot start a second conversion.
  | { kind: 'unresolved'; error: unknown; unknown?: boolean };

// Starts a conversion once: a start whose answer is unclear is not sent
// again but asked about by its request id.
export async function startConvert(calls: ConvertCalls, body: Record<string, unknown>): Promise<StartOutcome> {
  const rid = String(body.client_request_id ?? '');
  try {
    const a = await calls.start(body);
    return { kind: 'started', session: a.session, script: a.script, deduped: a.deduped === true };
  } catch (error) {
    if (!unclear(error) || !rid) return { kind: 'refused', error };
    return askConvert(calls, rid, error);
  }
}

export async function askConvert(calls: ConvertCalls, rid: string, cause: unknown): Promise<StartOutcome> {
  try {
    const r = await calls.request(rid);
    if (!r.session || r.status === 'superseded') return { kind: 'unresolved', error: cause };
    return { kind: 'started', session: r.session, script: r.script ?? '', deduped: true };
  } catch (error) {
    if (error instanceof ApiError && error.code === 'ai_request_not_found') return { kind: 'unresolved', error: cause, unknown: true };
    return { kind: 'unresolved', error };
  }
}
