// The problem report dialog's course, kept apart from its view: prepare
// (the engine builds the bundle and answers what it holds), look and maybe
// save those very bytes, confirm, follow the upload, and discard the
// session when the dialog closes. Nothing goes out before the confirm click.

export const NOTE_MAX = 1000;

export interface PrepareEntry {
  name: string;
  kind: string;
  bytes: number;
}

export interface PrepareSummary {
  id: string | null;
  size: number;
  sha256: string;
  entries: PrepareEntry[];
  options: { source: boolean; crash_reports: boolean; corrupt_sessions: boolean };
  truncated: { kind: string; original_bytes: number; kept_bytes: number }[];
  too_large: boolean;
  max_bytes: number;
  gen?: number;
}

// The engine's public state of a send session.
export interface SendState {
  id: string;
  state: 'prepared' | 'sending' | 'cancelling' | 'done' | 'failed' | 'cancelled' | 'unknown';
  stage: string | null;
  sent: number;
  total: number;
  gen: number;
  report_id?: string;
  code?: string;
  retryable?: boolean;
  // Seconds the service asked to wait before the next try.
  retry_after?: number | null;
  // The name check the engine made when the send failed for the network.
  network_check?: { dns?: DnsFact[] };
}

// One host of that name check: its addresses, or why there are none.
export interface DnsFact {
  host: string;
  addresses?: string[];
  tun_rewritten_198_18?: boolean;
  result?: string;
  reason?: string;
}

// A failed send as the dialog shows it: whether sending again can help and,
// when the service asked for a wait, the moment (in ms of Date.now) from
// which it may.
export interface SendFailed {
  code: string;
  retryable: boolean;
  notBefore: number | null;
  // What the two hosts resolved to after a failure of the network.
  dns?: DnsFact[];
}

export type ReportPhase =
  | { phase: 'preparing'; seq: number | null }
  | { phase: 'prepared'; summary: PrepareSummary; gen: number | null; failed?: SendFailed }
  | { phase: 'too_large'; summary: PrepareSummary }
  | { phase: 'sending'; summary: PrepareSummary; sent: number; total: number; stage: string | null; cancelling: boolean; gen: number }
  | { phase: 'done'; reportId: string }
  | { phase: 'unknown'; reportId: string }
  | { phase: 'cancelled' }
  | { phase: 'error'; code: string };

export const PREPARING: ReportPhase = { phase: 'preparing', seq: null };

// A preparation's answer, taken only when it is the newest one asked for:
// a slower answer to an older tick of the extras is dropped.
export function prepared(current: ReportPhase, seq: number | null, summary: PrepareSummary): ReportPhase {
  if (current.phase !== 'preparing' || current.seq !== seq) return current;
  if (summary.too_large || !summary.id) return { phase: 'too_large', summary };
  return { phase: 'prepared', summary, gen: summary.gen ?? null };
}

// The session's state as the engine answers it, onto the dialog.
export function followed(current: ReportPhase, s: SendState, now: number = Date.now()): ReportPhase {
  if (current.phase !== 'prepared' && current.phase !== 'sending') return current;
  const summary = current.summary;
  switch (s.state) {
    case 'sending':
    case 'cancelling':
      return { phase: 'sending', summary, sent: s.sent, total: s.total, stage: s.stage, cancelling: s.state === 'cancelling', gen: s.gen };
    case 'done':
      return { phase: 'done', reportId: s.report_id ?? '' };
    case 'unknown':
      return { phase: 'unknown', reportId: s.report_id ?? '' };
    case 'cancelled':
      return { phase: 'cancelled' };
    case 'failed':
      return {
        phase: 'prepared', summary, gen: s.gen,
        failed: {
          code: s.code ?? 'failed',
          retryable: s.retryable === true,
          notBefore: typeof s.retry_after === 'number' && s.retry_after > 0 ? now + s.retry_after * 1000 : null,
          ...(Array.isArray(s.network_check?.dns) ? { dns: s.network_check.dns } : {}),
        },
      };
    default:
      return { phase: 'prepared', summary, gen: s.gen };
  }
}

// Whether the engine still works on the send (the dialog keeps asking).
export function running(p: ReportPhase): boolean {
  return p.phase === 'sending';
}

// The note as the engine takes it; null when it is too long.
export function cleanNote(note: string): string | null {
  const trimmed = note.replace(/\0/g, '').trim();
  return [...trimmed].length > NOTE_MAX ? null : trimmed;
}

// The session to discard when the dialog closes: every phase that holds
// one, whatever its state.
export function sessionOf(p: ReportPhase): string | null {
  return p.phase === 'prepared' || p.phase === 'sending' ? p.summary.id : null;
}

// The send's progress as a fraction, null while the size is not known.
export function progress(p: ReportPhase): number | null {
  if (p.phase !== 'sending' || p.total <= 0) return null;
  return Math.min(1, Math.max(0, p.sent / p.total));
}

// Whole seconds still to wait before a retry; 0 when it may go now.
export function secondsToWait(failed: SendFailed | undefined, now: number = Date.now()): number {
  if (!failed?.notBefore) return 0;
  return Math.max(0, Math.ceil((failed.notBefore - now) / 1000));
}
