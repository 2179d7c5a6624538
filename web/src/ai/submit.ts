// Sending an instruction to the AI so that it is never carried out twice:
// it is kept as a pending submission before the start request; a start
// whose answer is unclear (503 `ai_request_unresolved`, or no answer at
// all) is never sent again but asked about by its request id; a definite
// refusal is the engine's to clean up; an accepted start clears the
// pending row.

import { ApiError } from '../api';

export interface StartAnswer {
  session: string;
  script: string;
  deduped?: boolean;
}

// The engine calls the protocol needs; the page passes the real ones.
export interface SubmitCalls {
  putPending(rid: string, body: Record<string, unknown>): Promise<unknown>;
  run(body: Record<string, unknown>): Promise<StartAnswer>;
  request(rid: string): Promise<{ session?: string; status?: string; script?: string | null }>;
  accept(rid: string, file: string): Promise<unknown>;
}

export type Outcome =
  | { kind: 'started'; session: string; script: string; deduped: boolean }
  | { kind: 'refused'; error: unknown }
  | { kind: 'unresolved'; error: unknown; unknown?: boolean };

// A fresh client request id: 8 to 64 of A-Z a-z 0-9 _ -.
export function newRequestId(random: () => string = () => crypto.randomUUID()): string {
  return 'web-' + random().replace(/[^A-Za-z0-9_-]/g, '');
}

// Refusals of the history itself: the engine could not even record the
// start, so nothing was started.
const HISTORY_REFUSALS = new Set(['ai_start_failed', 'ai_history_busy', 'ai_history_read_only']);

// Whether a failed start may have started something after all.
export function unclear(e: unknown): boolean {
  if (!(e instanceof ApiError)) return true;
  return e.code === 'ai_request_unresolved' || e.status === 0 || (e.status >= 500 && !HISTORY_REFUSALS.has(e.code));
}

export interface Submission {
  rid: string;
  file: string;
  prompt: string;
  script?: string;
  // The stamp of the saved draft the prompt came from: the engine empties
  // that draft when it accepts the instruction.
  draftStamp?: number | null;
  // The start body without the request id and the prompt.
  body: Record<string, unknown>;
}

export async function submit(calls: SubmitCalls, s: Submission): Promise<Outcome> {
  try {
    await calls.putPending(s.rid, {
      file: s.file,
      text: s.prompt,
      sent: { prompt: s.prompt, ...s.body },
      ...(s.script ? { script: s.script } : {}),
      ...(typeof s.draftStamp === 'number' ? { draft_stamp: s.draftStamp } : {}),
    });
  } catch (error) {
    // Nothing was sent: a refused reservation is a plain refusal.
    return { kind: 'refused', error };
  }
  let started: StartAnswer;
  try {
    started = await calls.run({ ...s.body, prompt: s.prompt, client_request_id: s.rid });
  } catch (error) {
    if (!unclear(error)) return { kind: 'refused', error };
    return resolve(calls, s.rid, s.file, error);
  }
  await calls.accept(s.rid, s.file).catch(() => {});
  return { kind: 'started', session: started.session, script: started.script, deduped: started.deduped === true };
}

// Asks the engine what became of a request whose start answer was unclear.
// Found: it was accepted (or superseded); not found: the engine never
// registered it, and it stays pending until asked again.
export async function resolve(calls: SubmitCalls, rid: string, file: string, cause: unknown): Promise<Outcome> {
  try {
    const r = await calls.request(rid);
    if (r.status === 'superseded' || !r.session) return { kind: 'refused', error: new ApiError(409, 'ai_request_superseded', '') };
    await calls.accept(rid, file).catch(() => {});
    return { kind: 'started', session: r.session, script: r.script ?? '', deduped: true };
  } catch (error) {
    if (error instanceof ApiError && error.code === 'ai_request_not_found') return { kind: 'unresolved', error: cause, unknown: true };
    return { kind: 'unresolved', error };
  }
}
