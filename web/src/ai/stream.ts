// What the page knows of each AI edit session it follows: the streamed
// reply folded from `ai.*` events, and the session's end, which comes
// either from `ai.done` or from the catch-up feed after a lost stream. The
// events are hints; the catch-up and the session view are authoritative,
// and a session is settled once, whichever of them says so first.

export type EventData = Record<string, unknown>;

export interface Part {
  kind: string;
  text: string;
}

export interface TaskSummary {
  task_type?: string;
  phase?: string;
  outcome?: string | null;
  unmet?: { constraint_id?: string; reason_code?: string; data?: unknown }[];
  corrections?: number;
  [k: string]: unknown;
}

// The dependency decision card of a figure edit held for it.
export interface HoldCard {
  impact_digest?: string;
  packages?: unknown[];
  runtime_modules?: string[];
  notice?: string;
  [k: string]: unknown;
}

export interface Settled {
  status: string;
  changed: boolean;
  // Whether the session changed the script cannot be told (the engine
  // could not read it, or cannot tell the change from the user's).
  unknown: boolean;
  diff: string;
  script: string;
  error: string | null;
  refresh: EventData | null;
  task: TaskSummary | null;
  rev: number | null;
}

export interface SessionState {
  id: string;
  rid: string | null;
  script: string;
  prompt: string;
  parts: Part[];
  // Seconds of silence while the agent is quiet, else null.
  stalled: number | null;
  phase: string | null;
  status: string;
  // The end, once: null until settled.
  end: Settled | null;
  // The end came without its diff (the catch-up): the session view is read.
  needsView: boolean;
  // The agent id, once the session view named it.
  agent?: string;
  // What the engine noted of a view it rebuilt after a restart.
  noteKey?: string;
}

export const TERMINAL = new Set(['done', 'failed', 'timeout', 'cancelled', 'interrupted', 'reverted']);

export function newSession(id: string, init: { rid?: string | null; script?: string; prompt?: string } = {}): SessionState {
  return { id, rid: init.rid ?? null, script: init.script ?? '', prompt: init.prompt ?? '', parts: [], stalled: null, phase: null, status: 'running', end: null, needsView: false };
}

const str = (v: unknown, d = '') => (typeof v === 'string' ? v : d);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const obj = <T>(v: unknown): T | null => (v && typeof v === 'object' && !Array.isArray(v) ? (v as T) : null);

// One streamed piece: increments run on in one live part; a complete
// message takes the place of the increments it completes.
export function addPart(parts: Part[], kind: string, text: string): Part[] {
  if (!text) return parts;
  const last = parts[parts.length - 1];
  if (kind === 'delta') {
    if (last && last.kind === 'delta') return [...parts.slice(0, -1), { kind, text: last.text + text }];
    return [...parts, { kind, text }];
  }
  if (kind === 'message' && last && last.kind === 'delta') return [...parts.slice(0, -1), { kind, text }];
  return [...parts, { kind, text }];
}

function settledOf(d: EventData, fallbackScript: string): Settled {
  return {
    status: str(d.status, 'done'),
    changed: d.changed === true,
    unknown: d.changed === null,
    diff: str(d.diff),
    script: str(d.script, fallbackScript),
    error: typeof d.error === 'string' ? d.error : null,
    refresh: obj<EventData>(d.refresh),
    task: obj<TaskSummary>(d.task),
    rev: num(d.rev),
  };
}

export interface FoldResult {
  state: SessionState;
  // This event settled the session (it was not settled before).
  settledNow: boolean;
}

// Folds one event of the stream into the session it names; events of
// other sessions leave it as it is.
export function foldEvent(s: SessionState, name: string, d: EventData): FoldResult {
  if (d.session !== s.id) return { state: s, settledNow: false };
  switch (name) {
    case 'ai.delta':
      if (s.end) return { state: s, settledNow: false };
      return { state: { ...s, parts: addPart(s.parts, str(d.kind, 'delta'), str(d.text)) }, settledNow: false };
    case 'ai.stalled':
      return { state: { ...s, stalled: d.stalled === true && !s.end ? (num(d.idle_s) ?? 0) : null }, settledNow: false };
    case 'ai.task':
      return { state: { ...s, phase: s.end ? null : str(d.phase) || null }, settledNow: false };
    case 'ai.done': {
      if (s.end) return { state: s, settledNow: false };
      const end = settledOf(d, s.script);
      return { state: { ...s, end, status: end.status, stalled: null, phase: null, script: end.script }, settledNow: true };
    }
    default:
      return { state: s, settledNow: false };
  }
}

export interface ChangesPage {
  head?: number;
  more?: boolean;
  sessions?: EventData[];
}

export interface MergeResult {
  sessions: SessionState[];
  head: number;
  // Sessions the catch-up settled: their view is to be read for the diff.
  settled: string[];
}

// Merges a page of the catch-up feed into the followed sessions: a final
// entry settles a session that the stream did not settle; the status of a
// live one is taken over. The head never goes back.
export function mergeChanges(sessions: SessionState[], head: number, page: ChangesPage): MergeResult {
  const byId = new Map((page.sessions ?? []).map((e) => [str(e.id), e]));
  const settled: string[] = [];
  const next = sessions.map((s) => {
    const e = byId.get(s.id);
    if (!e) return s;
    const status = str(e.status, s.status);
    if (s.end) {
      // A later change of a settled session (a revert) is its status only;
      // an entry that is not final was read before the session ended.
      return e.final !== true || status === s.status ? s : { ...s, status };
    }
    if (e.final === true) {
      settled.push(s.id);
      const end = settledOf({ ...e, diff: '' }, s.script);
      return { ...s, status, end, stalled: null, phase: null, needsView: true };
    }
    return { ...s, status, phase: str(e.phase) || s.phase };
  });
  const h = typeof page.head === 'number' && page.head > head ? page.head : head;
  return { sessions: next, head: h, settled };
}

// A session view (GET /api/ai/sessions/<sid>) fills in what a catch-up end
// lacks: the diff, the transcript and the task.
export function withView(s: SessionState, view: EventData): SessionState {
  const transcript = Array.isArray(view.transcript) ? (view.transcript as Part[]).filter((p) => p && typeof p.text === 'string') : null;
  const status = str(view.status, s.status);
  const final = view.final === true;
  if (!final) {
    // Read while the session ran: the stream may have settled it since.
    return s.end ? s : { ...s, status, agent: str(view.agent, s.agent ?? '') };
  }
  const end = settledOf({ ...view, status }, s.script);
  const keepParts = s.parts.length > 0 && !transcript?.length;
  return {
    ...s,
    agent: str(view.agent, s.agent ?? ''),
    noteKey: str(view.note_key) || s.noteKey,
    status,
    // The view's facts win over the stream's where it has them.
    end: s.end
      ? { ...s.end, status, changed: end.changed || s.end.changed, unknown: end.unknown && !s.end.changed, diff: end.diff || s.end.diff, task: end.task ?? s.end.task, error: end.error ?? s.end.error }
      : end,
    parts: keepParts || !transcript ? s.parts : transcript,
    needsView: false,
    stalled: null,
    phase: null,
  };
}

// Endings after which the script may still hold what the session wrote.
const REVERTIBLE_ENDS = new Set(['done', 'failed', 'timeout', 'cancelled', 'interrupted']);

// Revert is offered for every ended session that changed the script, however
// it ended; whether the script is still as the session left it is the
// engine's answer (a conflict, or a confirmation for a session that could
// not record what it left).
export function revertible(s: SessionState): boolean {
  // A change that cannot be told from the user's own is offered too: the
  // engine asks before it overwrites it, and the card says whose it may be.
  const maybe = s.end?.changed || s.noteKey === 'change_unattributed';
  return !!s.end && !!maybe && REVERTIBLE_ENDS.has(s.status);
}

// The dependency decision card of a figure edit held for one, if any: the
// data of the unmet item that says a dependency decision is needed.
export function holdOf(end: Settled | null): HoldCard | null {
  const task = end?.task;
  if (!task || task.outcome !== 'needs_input' || !Array.isArray(task.unmet)) return null;
  for (const u of task.unmet) {
    if (u?.reason_code !== 'dependency_decision') continue;
    const hold = obj<HoldCard>(u.data);
    if (hold && typeof hold.impact_digest === 'string' && hold.impact_digest) return hold;
  }
  return null;
}
