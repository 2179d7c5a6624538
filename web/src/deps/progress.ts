// Progress of dependency jobs (a preparation, a single-package repair, a
// package job) as the engine reports it: `engine.dependency` and
// `engine.package` events carry the whole record, named by its progress id
// (`plan_id`: the plan's or the package job's id) and no project, so a
// window keeps only the records of the ids it started; after a lost
// stream it reads the record again.

export const STAGES = ['preparing', 'downloading_python', 'creating_env', 'installing', 'verifying'] as const;
const TERMINAL = ['done', 'failed', 'cancelled'];

export interface ProgressRecord {
  plan_id: string;
  state: string;
  log?: string;
  error?: string | null;
  code?: string;
  stage?: string;
  committed?: boolean;
  result?: Record<string, unknown> | null;
  target_kind?: string;
  impact?: Record<string, unknown>;
  impact_digest?: string;
  job_id?: string;
  op?: string;
  requirement?: string;
  net_cause?: string;
  retryable?: boolean;
}

export const isTerminal = (state: string | undefined): boolean => TERMINAL.includes(state ?? '');

export function recordOf(data: unknown): ProgressRecord | null {
  if (!data || typeof data !== 'object') return null;
  const r = data as ProgressRecord;
  if (typeof r.state !== 'string' || typeof r.plan_id !== 'string') return null;
  return r;
}

// The record to show for `id` once `incoming` arrives: records of other
// ids change nothing; an "idle" answer (the engine no longer knows the
// id) never replaces what is known; a finished record is final.
export function reduceProgress(current: ProgressRecord | null, id: string, incoming: unknown): ProgressRecord | null {
  const r = recordOf(incoming);
  if (!r || r.plan_id !== id) return current;
  if (r.state === 'idle') return current;
  if (current && isTerminal(current.state)) return current;
  return r;
}

// How far the job is, from 0 to 1: the stages it passed, and the end.
export function progressFraction(r: ProgressRecord | null): number {
  if (!r) return 0;
  if (isTerminal(r.state)) return 1;
  const i = STAGES.indexOf(r.state as (typeof STAGES)[number]);
  return i < 0 ? 0 : (i + 0.5) / STAGES.length;
}
