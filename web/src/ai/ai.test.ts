import { describe, expect, it } from 'vitest';
import { ApiError } from '../api';
import { FLOW_FINAL, pollDelay, pollUntil, type FlowView } from './flow';
import { addPart, foldEvent, holdOf, mergeChanges, newSession, revertible, withView, type SessionState } from './stream';
import { historyResets, resetTextKey } from './HistoryReset';
import { newRequestId, submit, unclear, type SubmitCalls } from './submit';
import { at, diffForPage, partForPage } from './texts';

function fold(s: SessionState, events: [string, Record<string, unknown>][]) {
  let settled = 0;
  for (const [name, d] of events) {
    const r = foldEvent(s, name, d);
    s = r.state;
    if (r.settledNow) settled++;
  }
  return { s, settled };
}

describe('stream folding', () => {
  it('runs increments together and lets a message complete them', () => {
    let parts = addPart([], 'delta', 'I am ');
    parts = addPart(parts, 'delta', 'editing');
    expect(parts).toEqual([{ kind: 'delta', text: 'I am editing' }]);
    parts = addPart(parts, 'message', 'Made the title bold');
    parts = addPart(parts, 'thinking', 'hm');
    parts = addPart(parts, 'delta', '');
    expect(parts).toEqual([{ kind: 'message', text: 'Made the title bold' }, { kind: 'thinking', text: 'hm' }]);
  });

  it('keeps each session to its own events and settles it once', () => {
    const { s, settled } = fold(newSession('a1', { script: 'plot.py' }), [
      ['ai.delta', { session: 'a1', kind: 'delta', text: 'x' }],
      ['ai.delta', { session: 'b2', kind: 'delta', text: 'other' }],
      ['ai.stalled', { session: 'a1', stalled: true, idle_s: 120 }],
      ['ai.task', { session: 'a1', phase: 'correcting' }],
      ['ai.done', { session: 'a1', status: 'done', changed: true, diff: '+y', script: 'plot.py', rev: 4 }],
      ['ai.done', { session: 'a1', status: 'failed', changed: false, diff: '' }],
      ['ai.delta', { session: 'a1', kind: 'delta', text: 'late' }],
    ]);
    expect(settled).toBe(1);
    expect(s.end).toMatchObject({ status: 'done', changed: true, diff: '+y', rev: 4 });
    expect(s.parts).toEqual([{ kind: 'delta', text: 'x' }]);
    expect([s.stalled, s.phase]).toEqual([null, null]);
  });

  it('clears the silence notice on the reset', () => {
    const { s } = fold(newSession('a1'), [
      ['ai.stalled', { session: 'a1', stalled: true, idle_s: 121 }],
    ]);
    expect(s.stalled).toBe(121);
    expect(fold(s, [['ai.stalled', { session: 'a1', stalled: false, idle_s: 0 }]]).s.stalled).toBeNull();
  });
});

describe('catch-up merge', () => {
  const followed = () => [newSession('a1', { script: 'plot.py' }), newSession('b2'), newSession('c3')];

  it('settles what the stream missed, never twice, and never moves the head back', () => {
    const first = mergeChanges(followed(), 10, {
      head: 14,
      sessions: [
        { id: 'a1', status: 'done', final: true, changed: true },
        { id: 'b2', status: 'cancelled', final: false },
        { id: 'zz', status: 'done', final: true },
      ],
    });
    expect(first.head).toBe(14);
    expect(first.settled).toEqual(['a1']);
    const [a, b, c] = first.sessions;
    expect([a.end?.status, a.needsView, a.end?.changed]).toEqual(['done', true, true]);
    // Cancelled but not final: still live until its owner says so.
    expect([b.status, b.end]).toEqual(['cancelled', null]);
    expect(c.status).toBe('running');
    const again = mergeChanges(first.sessions, first.head, { head: 9, sessions: [{ id: 'a1', status: 'done', final: true }] });
    expect([again.settled, again.head]).toEqual([[], 14]);
  });

  it('a stream end after a catch-up end is not a second settlement', () => {
    const merged = mergeChanges(followed(), 0, { head: 3, sessions: [{ id: 'a1', status: 'done', final: true }] });
    const r = foldEvent(merged.sessions[0], 'ai.done', { session: 'a1', status: 'done', diff: '+z' });
    expect(r.settledNow).toBe(false);
  });

  it('the session view fills in the diff of a catch-up end and takes a later revert', () => {
    const merged = mergeChanges(followed(), 0, { head: 3, sessions: [{ id: 'a1', status: 'done', final: true }] });
    const viewed = withView(merged.sessions[0], { status: 'done', final: true, diff: '+d', transcript: [{ kind: 'message', text: 'ok' }] });
    expect([viewed.end?.diff, viewed.needsView, viewed.parts]).toEqual(['+d', false, [{ kind: 'message', text: 'ok' }]]);
    const reverted = mergeChanges([viewed], 3, { head: 5, sessions: [{ id: 'a1', status: 'reverted', final: true }] });
    expect([reverted.sessions[0].status, reverted.settled]).toEqual(['reverted', []]);
  });

  it('the view of an ended session gives the outcome the stream lacked, and its agent', () => {
    const ended = foldEvent(newSession('a1', { script: 'plot.py' }), 'ai.done', { session: 'a1', status: 'done', changed: true, diff: '+y' }).state;
    const task = { outcome: 'failed', unmet: [{ constraint_id: 'render.figure', reason_code: 'render_failed' }] };
    const viewed = withView(ended, { status: 'done', final: true, changed: true, diff: '+y', agent: 'codex', task, note_key: 'restarted' });
    expect([viewed.end?.task?.outcome, viewed.end?.changed, viewed.agent, viewed.noteKey]).toEqual(['failed', true, 'codex', 'restarted']);
  });

  it('a diff names its sides in the page’s language, its body untouched', () => {
    const diff = '--- plot.py (修改前)\n+++ plot.py (修改后)\n@@ -1 +1 @@\n-a (修改前)\n+b\n';
    expect(diffForPage('en-US', diff)).toBe('--- plot.py (before)\n+++ plot.py (after)\n@@ -1 +1 @@\n-a (修改前)\n+b\n');
    expect(diffForPage('zh-CN', diff)).toBe(diff);
  });

  it('Revert is offered after every ending that changed the script, and only then', () => {
    const cases: [string, boolean, boolean][] = [
      ['done', true, true], ['failed', true, true], ['timeout', true, true], ['cancelled', true, true],
      ['interrupted', true, true], ['reverted', true, false], ['done', false, false], ['failed', false, false],
    ];
    for (const [status, changed, offered] of cases) {
      const s = foldEvent(newSession('a1'), 'ai.done', { session: 'a1', status, changed }).state;
      expect([status, changed, revertible(s)]).toEqual([status, changed, offered]);
    }
    expect(revertible(newSession('a1'))).toBe(false);
  });

  it('a change that may be the user’s own is offered for revert but not called the AI’s; an unknown one is not offered', () => {
    const cases: [string, string, boolean][] = [
      ['change_unattributed', '+# mine', true],
      ['change_unknown', '', false],
      ['restarted', '', false],
    ];
    for (const [note, diff, offered] of cases) {
      const s = withView(newSession('a1', { script: 'plot.py' }), { status: 'interrupted', final: true, changed: null, diff, note_key: note });
      expect([note, s.end?.changed, s.end?.diff, revertible(s)]).toEqual([note, false, diff, offered]);
    }
  });

  it('an end whose change cannot be told is neither a change nor “unchanged”, until its view tells it', () => {
    const s = foldEvent(newSession('a1', { script: 'plot.py' }), 'ai.done', { session: 'a1', status: 'done', changed: null, diff: '' }).state;
    expect([s.end?.changed, s.end?.unknown, revertible(s)]).toEqual([false, true, false]);
    const told = withView(s, { status: 'done', final: true, changed: true, diff: '+x\n' });
    expect([told.end?.changed, told.end?.unknown, told.end?.diff, revertible(told)]).toEqual([true, false, '+x\n', true]);
    const known = foldEvent(newSession('a2'), 'ai.done', { session: 'a2', status: 'done', changed: false, diff: '' }).state;
    expect(known.end?.unknown).toBe(false);
  });

  it('the engine’s own transcript words follow the page’s language; the agent’s words stay', () => {
    const cases: [string, string][] = [
      ['✎ 修改文件', '✎ Edit a file'],
      ['思考中…', 'Thinking…'],
      ['✎ 工具 *.py', '✎ Tool *.py'],
      ['✎ 工具', '✎ Tool'],
      ['✎ Edit plot.py', '✎ Edit plot.py'],
      ['✎ 修改文件了吗', '✎ 修改文件了吗'],
      ['已把标题改成粗体', '已把标题改成粗体'],
    ];
    for (const [text, english] of cases) {
      expect(partForPage('en-US', text)).toBe(english);
      expect(partForPage('zh-CN', text)).toBe(text);
    }
  });

  it('a view or a catch-up page read while the session ran never takes back the end the stream gave', () => {
    const ended = foldEvent(newSession('a1', { script: 'plot.py' }), 'ai.done', { session: 'a1', status: 'done', changed: true, diff: '+y' }).state;
    const running = { status: 'running', final: false, transcript: [{ kind: 'message', text: 'half' }] };
    for (const later of [withView(ended, running), mergeChanges([ended], 0, { head: 2, sessions: [{ id: 'a1', ...running }] }).sessions[0]]) {
      expect(later).toBe(ended);
      expect([later.status, later.end?.status, later.end?.diff]).toEqual(['done', 'done', '+y']);
    }
    // Before the end, such a view still gives the status it read.
    expect(withView(newSession('b2'), { status: 'cancelled', final: false }).status).toBe('cancelled');
  });

  it('reads a held figure edit’s card only with its digest', () => {
    const end = (task: unknown) => foldEvent(newSession('a'), 'ai.done', { session: 'a', status: 'done', task }).state.end;
    const held = (data: unknown, reason_code = 'dependency_decision') => [{ constraint_id: 'intent', reason_code, data }];
    expect(holdOf(end({ outcome: 'needs_input', unmet: held({ impact_digest: 'd1', packages: ['scipy'] }) }))?.impact_digest).toBe('d1');
    expect(holdOf(end({ outcome: 'needs_input', unmet: held({ packages: ['scipy'] }) }))).toBeNull();
    expect(holdOf(end({ outcome: 'needs_input', unmet: held({ impact_digest: 'd1' }, 'needs_input') }))).toBeNull();
    expect(holdOf(end({ outcome: 'partial', unmet: held({ impact_digest: 'd1' }) }))).toBeNull();
  });
});

// A stand-in of the engine's calls that records them.
function calls(answers: { run: () => Promise<unknown>; request?: () => Promise<unknown>; put?: () => Promise<unknown> }) {
  const seen: string[] = [];
  const c: SubmitCalls = {
    putPending: async (rid) => (seen.push('put ' + rid), answers.put ? answers.put() : { ok: true }),
    run: async (b) => (seen.push('run ' + String(b.client_request_id)), answers.run() as never),
    request: async (rid) => (seen.push('request ' + rid), (answers.request ?? (() => Promise.reject(new ApiError(404, 'ai_request_not_found', ''))))() as never),
    accept: async (rid) => (seen.push('accept ' + rid), { cleared: true }),
  };
  return { c, seen };
}

describe('submitting an instruction', () => {
  const sub = { rid: 'web-00000001', file: 'Fig1.pdf', prompt: 'bold title', body: { id: 'Fig1.pdf' } };

  it('ids are valid request ids', () => {
    expect(newRequestId()).toMatch(/^[A-Za-z0-9_-]{8,64}$/);
    expect(newRequestId(() => '1234-abcd!')).toBe('web-1234-abcd');
  });

  it('an accepted start clears its pending row', async () => {
    const { c, seen } = calls({ run: async () => ({ session: 's1', script: 'plot.py' }) });
    expect(await submit(c, sub)).toEqual({ kind: 'started', session: 's1', script: 'plot.py', deduped: false });
    expect(seen).toEqual(['put web-00000001', 'run web-00000001', 'accept web-00000001']);
  });

  it('a definite refusal is reported and left to the engine', async () => {
    const { c, seen } = calls({ run: async () => Promise.reject(new ApiError(409, 'ai_script_busy', '')) });
    const out = await submit(c, sub);
    expect(out.kind).toBe('refused');
    expect(seen).toEqual(['put web-00000001', 'run web-00000001']);
  });

  it.each([
    ['503 unresolved', new ApiError(503, 'ai_request_unresolved', '')],
    ['no answer', new ApiError(0, 'network_error', '')],
  ])('an unclear start (%s) is asked about, never sent again', async (_what, err) => {
    const found = calls({ run: async () => Promise.reject(err), request: async () => ({ session: 's9', status: 'running', script: 'plot.py' }) });
    expect(await submit(found.c, sub)).toEqual({ kind: 'started', session: 's9', script: 'plot.py', deduped: true });
    expect(found.seen).toEqual(['put web-00000001', 'run web-00000001', 'request web-00000001', 'accept web-00000001']);
    const unknown = calls({ run: async () => Promise.reject(err) });
    const out = await submit(unknown.c, sub);
    expect(out).toEqual({ kind: 'unresolved', error: err, unknown: true });
    expect(unknown.seen.filter((x) => x.startsWith('run'))).toHaveLength(1);
    expect(unknown.seen).not.toContain('accept web-00000001');
  });

  it.each(['ai_history_busy', 'ai_history_read_only'])('a start the history could not record (%s) is a refusal, never asked about', async (code) => {
    const err = new ApiError(503, code, '');
    expect(unclear(err)).toBe(false);
    const { c, seen } = calls({ run: async () => Promise.reject(err) });
    expect(await submit(c, sub)).toEqual({ kind: 'refused', error: err });
    expect(seen).toEqual(['put web-00000001', 'run web-00000001']);
  });

  it('a superseded request is a refusal', async () => {
    const { c } = calls({ run: async () => Promise.reject(new ApiError(503, 'ai_request_unresolved', '')), request: async () => ({ session: '', status: 'superseded' }) });
    const out = await submit(c, sub);
    expect(out.kind).toBe('refused');
  });

  it('a refused reservation sends nothing', async () => {
    const { c, seen } = calls({ run: async () => ({ session: 's', script: '' }), put: async () => Promise.reject(new ApiError(409, 'ai_pending_unresolved', '')) });
    expect((await submit(c, sub)).kind).toBe('refused');
    expect(seen).toEqual(['put web-00000001']);
  });
});

describe('the flow poller', () => {
  const views = (states: string[], interval = 2): FlowView[] => states.map((state) => ({ flow_id: 'f', state, interval }));

  it.each([...FLOW_FINAL])('stops at %s', async (final) => {
    const list = views(['waiting', 'waiting', final, 'waiting']);
    const slept: number[] = [];
    const seen: string[] = [];
    const last = await pollUntil({
      read: async () => list.shift()!,
      done: (v) => FLOW_FINAL.has(v.state),
      delayS: pollDelay,
      onView: (v) => seen.push(v.state),
      sleep: async (ms) => void slept.push(ms),
      signal: new AbortController().signal,
    });
    expect(last?.state).toBe(final);
    expect(seen).toEqual(['waiting', 'waiting', final]);
    expect(slept).toEqual([2000, 2000]);
  });

  it('never polls faster than two seconds and stops when told', async () => {
    expect([pollDelay({ interval: 0.5 }), pollDelay({ interval: 7 }), pollDelay({})]).toEqual([2, 7, 5]);
    const ctl = new AbortController();
    let reads = 0;
    const last = await pollUntil({
      read: async () => (reads++, { flow_id: 'f', state: 'waiting' }),
      done: () => false,
      delayS: () => 2,
      onView: () => ctl.abort(),
      sleep: async () => {},
      signal: ctl.signal,
    });
    expect([reads, last?.state]).toEqual([1, 'waiting']);
  });
});

describe('the history reset notice', () => {
  it('says why the history file was set aside and what became of its records, in both languages', () => {
    const cases: [unknown, string, string][] = [
      [{ at_ms: 1, kept: 'cache/a.sqlite3', reason: 'damaged' }, 'could not be read, so the history was started anew', 'AI 历史文件无法读取'],
      [{ at_ms: 1, kept: 'cache/a.sqlite3', reason: 'read_only', copied: true }, 'could not be written, so its records were copied into a new file', 'AI 历史文件写不进去，已于'],
      [{ at_ms: 1, kept: 'cache/a.sqlite3', reason: 'read_only', copied: false }, 'could not be written, so the history was started anew', '重新开始记录'],
      [{ at_ms: 1, kept: 'cache/a.sqlite3' }, 'could not be read', '无法读取'],
    ];
    for (const [entry, en, zh] of cases) {
      const resets = historyResets({ history_reset: [entry] });
      const key = resetTextKey(resets);
      expect(at('en-US', key, { when: 'now', kept: 'cache/a.sqlite3' })).toContain(en);
      expect(at('zh-CN', key, { when: 'now', kept: 'cache/a.sqlite3' })).toContain(zh);
      expect(at('en-US', key, { when: 'now', kept: 'cache/a.sqlite3' })).toContain('cache/a.sqlite3');
    }
  });
});
