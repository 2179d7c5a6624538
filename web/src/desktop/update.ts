// The shell's self-update as the page sees it: the answers of
// desktop_update_check / _download / _install, the progress messages of a
// download, and a failure's code with what was tried per source.

export interface UpdateInfo {
  version: string;
  notes: string | null;
  date: string | null;
  source: string;
}

export interface UpdateAttempt {
  source: string;
  stage: string;
  kind: string;
}

export interface UpdateFailure {
  code: string;
  attempts: UpdateAttempt[];
}

export interface DownloadProgress {
  received: number;
  total: number | null;
  finished: boolean;
}

const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);

// The check's answer: an update, or null (nothing newer, or an answer the
// page cannot read).
export function updateInfoOf(value: unknown): UpdateInfo | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  const version = text(v.version);
  if (!version) return null;
  return { version, notes: text(v.notes), date: text(v.date), source: text(v.source) ?? '' };
}

// A rejected update command: its error object, or a bare code string.
export function updateFailureOf(e: unknown): UpdateFailure {
  if (typeof e === 'string') return { code: e, attempts: [] };
  if (e && typeof e === 'object') {
    const o = e as { code?: unknown; attempts?: unknown };
    const attempts = Array.isArray(o.attempts)
      ? o.attempts.flatMap((a) => {
          const r = a && typeof a === 'object' ? (a as Record<string, unknown>) : {};
          const source = text(r.source), stage = text(r.stage), kind = text(r.kind);
          return source && stage && kind ? [{ source, stage, kind }] : [];
        })
      : [];
    if (typeof o.code === 'string') return { code: o.code, attempts };
  }
  return { code: 'unknown', attempts: [] };
}

// Whether a failed check leaves the update controls of use: the error
// object of an updater that ran or was busy, not the refusal of a window
// that may not update (a bare text from the command table, or
// "main_window_only") nor a build without in-app updates.
export function updaterUsable(e: unknown): boolean {
  if (!e || typeof e !== 'object') return false;
  const code = updateFailureOf(e).code;
  return code !== 'main_window_only' && code !== 'config_missing' && code !== 'unknown';
}

export const NO_PROGRESS: DownloadProgress = { received: 0, total: null, finished: false };

// One progress message of a download. A second "Started" (the download
// moved to the other source) counts from nothing again; the message that
// follows it carries the new source's bytes so far.
export function applyDownloadEvent(p: DownloadProgress, message: unknown): DownloadProgress {
  if (!message || typeof message !== 'object') return p;
  const m = message as { event?: unknown; data?: unknown };
  const data = m.data && typeof m.data === 'object' ? (m.data as Record<string, unknown>) : {};
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);
  switch (m.event) {
    case 'Started':
      return { received: 0, total: count(data.contentLength), finished: false };
    case 'Progress':
      return { ...p, received: p.received + (count(data.chunkLength) ?? 0) };
    case 'Finished':
      return { ...p, finished: true };
    default:
      return p;
  }
}

// Whole percent of a known size, never above 100; null when the size is unknown.
export function percentOf(p: DownloadProgress): number | null {
  if (p.total === null || p.total <= 0) return null;
  return Math.min(100, Math.floor((p.received * 100) / p.total));
}

// What a failure means for the user: why it failed (a text key of the
// update notice) and which retry can help (none where redoing the same
// thing cannot: a download that is not the one published, a build without
// updates).
export type UpdateWhy =
  | 'update_why_busy' | 'update_why_config' | 'update_why_signature' | 'update_why_version' | 'update_why_http'
  | 'update_why_manifest' | 'update_why_not_on_mirror' | 'update_why_network' | 'update_why_install'
  | 'update_why_changed' | 'update_why_other';

export interface FailureMeaning {
  why: UpdateWhy;
  retry: 'check' | 'download' | null;
}

export function failureMeaning(f: UpdateFailure, action: 'check' | 'download' | 'install'): FailureMeaning {
  const again = action === 'check' ? 'check' : 'download';
  if (f.code === 'busy') return { why: 'update_why_busy', retry: again };
  if (f.code === 'config_missing') return { why: 'update_why_config', retry: null };
  if (f.code === 'no_pending_update' || f.code === 'candidate_changed') return { why: 'update_why_changed', retry: 'check' };
  if (f.code === 'install_failed') return { why: 'update_why_install', retry: 'download' };
  const kinds = new Set(f.attempts.map((a) => a.kind));
  // The most telling attempt speaks for them all: a refused signature is
  // never a network matter, whatever the other source answered.
  if (kinds.has('signature')) return { why: 'update_why_signature', retry: null };
  if (kinds.has('version_mismatch')) return { why: 'update_why_version', retry: 'check' };
  if (kinds.has('http')) return { why: 'update_why_http', retry: again };
  if (kinds.has('bad_manifest')) return { why: 'update_why_manifest', retry: again };
  if (kinds.has('network') || kinds.has('timeout') || kinds.has('stalled'))
    return { why: kinds.has('not_on_mirror') ? 'update_why_not_on_mirror' : 'update_why_network', retry: again };
  if (kinds.has('not_on_mirror')) return { why: 'update_why_not_on_mirror', retry: again };
  return { why: 'update_why_other', retry: again };
}
