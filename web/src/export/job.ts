// An export job as the engine reports it (the answer of /api/export/start,
// each `export.progress` event, /api/export/state), and how the dialog folds
// those reports into what it shows.

export type JobStatus = 'pending' | 'running' | 'done' | 'partial' | 'failed' | 'cancelled' | 'conflict' | 'unknown';

export interface JobError {
  code: string;
  params?: Record<string, unknown>;
  recoverable?: boolean;
}

export interface JobOutput {
  format: string;
  name: string | null;
  url: string | null;
  bytes: number | null;
  dimensions?: { px: [number, number] | null; mm: [number, number] | null };
  vector?: boolean;
  status: 'done' | 'failed';
  replaced?: boolean;
  error: JobError | null;
}

export interface Job {
  job_id: string;
  status: JobStatus;
  outputs?: JobOutput[];
  warnings?: string[];
  conflicts?: string[];
  export_dir?: string;
  progress?: { phase: string; step: number; total: number };
  error?: JobError | null;
  pj?: string | null;
}

const TERMINAL: readonly JobStatus[] = ['done', 'partial', 'failed', 'cancelled', 'conflict'];
export const isTerminal = (s: JobStatus | string | undefined): boolean => TERMINAL.includes(s as JobStatus);

// The phases in the order a job passes them.
const PHASES = ['queued', 'preparing', 'rendering', 'inspecting', 'writing', 'report'];

function rank(j: Job): [number, number] {
  if (isTerminal(j.status)) return [PHASES.length, 0];
  const p = PHASES.indexOf(j.progress?.phase ?? 'queued');
  return [p < 0 ? 0 : p, j.progress?.step ?? 0];
}

// The later of two reports of one job. Events and the state route may
// arrive in either order (the start answer can come after the first events,
// a catch-up read after later ones): a job only moves forward, and a
// terminal report is final.
export function later(a: Job | null, b: Job): Job {
  if (!a || a.job_id !== b.job_id) return b;
  if (b.status === 'unknown') return a;
  const [pa, sa] = rank(a);
  const [pb, sb] = rank(b);
  if (isTerminal(a.status)) return a;
  return pb > pa || (pb === pa && sb >= sa) ? b : a;
}

// How far the job is, from 0 to 1, for the progress bar: the phases up to
// writing, then one step per delivered file.
export function fraction(j: Job): number {
  if (isTerminal(j.status)) return 1;
  const phase = j.progress?.phase ?? 'queued';
  const total = Math.max(1, j.progress?.total ?? 1);
  const step = Math.min(total, j.progress?.step ?? 0);
  const before: Record<string, number> = { queued: 0, preparing: 0.05, rendering: 0.15, inspecting: 0.6, writing: 0.7, report: 0.95 };
  const base = before[phase] ?? 0;
  return phase === 'writing' ? base + (0.25 * step) / total : base;
}

export const delivered = (j: Job): JobOutput[] => (j.outputs ?? []).filter((o) => o.status === 'done' && o.url);
export const failedOutputs = (j: Job): JobOutput[] => (j.outputs ?? []).filter((o) => o.status === 'failed');
