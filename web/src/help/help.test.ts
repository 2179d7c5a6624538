import { describe, expect, it } from 'vitest';
import { letterProblem } from './contact';
import { EVENT_FIELDS, filterEvent, frontendState, InteractionTrace, MAX_EVENTS, shortHash } from './payload';
import { cleanNote, followed, NOTE_MAX, prepared, secondsToWait, sessionOf, type PrepareSummary, type ReportPhase, type SendState } from './report';
import { waterfall } from './TraceView';

// The engine's shape of an identity field.
const HASH = /^[a-z_]+:[0-9a-f]{8,16}$/;

describe('the front-end payload', () => {
  it('hashes identities into the shape the engine keeps, never the name itself', () => {
    for (const name of ['fig1.pdf', '/home/ana/paper/figs/β.svg', '']) {
      const h = shortHash('panel', name);
      expect(h).toMatch(HASH);
      expect(h).not.toContain(name || '\u0000');
    }
    expect(shortHash('panel', 'a')).not.toBe(shortHash('panel', 'b'));
    expect(shortHash('panel', 'a')).toBe(shortHash('panel', 'a'));
  });

  it('cuts each event to the fields its type may carry and drops unknown types', () => {
    const ev = filterEvent({ seq: 1, ts: 5, t_ms: 2, type: 'render.error', code: 'worker_crash', file: 'file:0123456789abcdef', path: '/home/ana/x.py', note: 'free text' });
    expect(ev).toEqual({ seq: 1, ts: 5, t_ms: 2, type: 'render.error', code: 'worker_crash', file: 'file:0123456789abcdef' });
    expect(filterEvent({ seq: 1, ts: 5, t_ms: 2, type: 'user.typed', text: 'secret' })).toBeNull();
    for (const fields of Object.values(EVENT_FIELDS)) {
      expect(fields.length).toBeLessThanOrEqual(32);
      for (const f of fields) expect(f).toMatch(/^[a-z][a-z0-9_]{0,31}$/);
    }
  });

  it('keeps the newest 300 events with rising numbers', () => {
    let clock = 1000;
    const trace = new InteractionTrace(() => clock++, 1000);
    for (let i = 0; i < MAX_EVENTS + 25; i++) trace.record('redo.request', { past_count: i, future_count: 0, txn_open: false });
    const list = trace.list();
    expect(list).toHaveLength(MAX_EVENTS);
    expect(list[0].past_count).toBe(25);
    expect(list[list.length - 1].seq).toBe(MAX_EVENTS + 24);
    expect(list.every((e) => e.t_ms === e.ts - 1000)).toBe(true);
  });

  it('describes panels by hashes and closed values only', () => {
    const state = frontendState([{ id: 'fig1.pdf', file: 'figs/fig1.pdf', kind: 'matplotlib', failing: true }, { id: 'x', file: 'x', kind: 'pdf', failing: false }], 12);
    const text = JSON.stringify(state);
    expect(text).not.toContain('fig1');
    const panels = state.panels as Record<string, string>[];
    expect(panels.map((p) => [p.kind, p.render_status])).toEqual([['matplotlib', 'error'], ['unknown', 'idle']]);
    for (const p of panels) expect([p.panel, p.file].every((h) => HASH.test(h))).toBe(true);
  });
});

const SUMMARY: PrepareSummary = { id: 'pid', size: 10, sha256: 'ab', entries: [], options: { source: false, crash_reports: false, corrupt_sessions: false }, truncated: [], too_large: false, max_bytes: 67108864, gen: 0 };
const state = (s: Partial<SendState>): SendState => ({ id: 'pid', state: 'sending', stage: 'upload', sent: 0, total: 10, gen: 0, ...s });

describe('the problem report dialog', () => {
  it('takes only the answer to the newest preparation', () => {
    const waiting: ReportPhase = { phase: 'preparing', seq: 7 };
    expect(prepared(waiting, 5, SUMMARY)).toBe(waiting);
    expect(prepared(waiting, 7, SUMMARY)).toMatchObject({ phase: 'prepared', gen: 0 });
    expect(prepared(waiting, 7, { ...SUMMARY, too_large: true, id: null })).toMatchObject({ phase: 'too_large' });
  });

  it('follows the session to each of its ends', () => {
    const ready = prepared({ phase: 'preparing', seq: 1 }, 1, SUMMARY);
    const cases: [Partial<SendState>, Record<string, unknown>][] = [
      [{ state: 'sending', sent: 5 }, { phase: 'sending', sent: 5, cancelling: false }],
      [{ state: 'cancelling' }, { phase: 'sending', cancelling: true }],
      [{ state: 'done', report_id: 'QXD-ABCD-EFGH-JKMN-PQRS' }, { phase: 'done', reportId: 'QXD-ABCD-EFGH-JKMN-PQRS' }],
      [{ state: 'unknown', report_id: 'QXD-1' }, { phase: 'unknown', reportId: 'QXD-1' }],
      [{ state: 'cancelled' }, { phase: 'cancelled' }],
      [{ state: 'failed', code: 'network', retryable: true, gen: 2 }, { phase: 'prepared', gen: 2, failed: { code: 'network', retryable: true } }],
      // A refusal that sending again cannot change offers no retry.
      [{ state: 'failed', code: 'rejected', retryable: false, gen: 2 }, { phase: 'prepared', failed: { code: 'rejected', retryable: false, notBefore: null } }],
    ];
    for (const [s, want] of cases) expect(followed(ready, state(s))).toMatchObject(want);
    // A settled dialog stays settled whatever a late answer says.
    const done = followed(ready, state({ state: 'done', report_id: 'QXD-1' }));
    expect(followed(done, state({ state: 'sending' }))).toBe(done);
  });

  it('shows the name check of a send that failed for the network', () => {
    const ready = prepared({ phase: 'preparing', seq: 1 }, 1, SUMMARY);
    const dns = [
      { host: 'reports.example', addresses: ['198.18.0.7'], tun_rewritten_198_18: true },
      { host: 'code.example', result: 'unknown', reason: 'timeout' },
    ];
    const p = followed(ready, state({ state: 'failed', code: 'network', retryable: true, network_check: { dns } }));
    expect(p.phase === 'prepared' ? p.failed?.dns : undefined).toEqual(dns);
    const q = followed(ready, state({ state: 'failed', code: 'rate_limited', retryable: true }));
    expect(q.phase === 'prepared' ? q.failed?.dns : 'none').toBeUndefined();
  });

  it('counts down the wait the service asked for', () => {
    const ready = prepared({ phase: 'preparing', seq: 1 }, 1, SUMMARY);
    const limited = followed(ready, state({ state: 'failed', code: 'rate_limited', retryable: true, retry_after: 120 }), 1_000_000);
    const failed = limited.phase === 'prepared' ? limited.failed : undefined;
    expect(failed).toEqual({ code: 'rate_limited', retryable: true, notBefore: 1_120_000 });
    expect([0, 500, 60_000, 119_001, 120_000, 200_000].map((dt) => secondsToWait(failed, 1_000_000 + dt))).toEqual([120, 120, 60, 1, 0, 0]);
  });

  it('holds the session to discard while one exists', () => {
    const ready = prepared({ phase: 'preparing', seq: 1 }, 1, SUMMARY);
    expect(sessionOf(ready)).toBe('pid');
    expect(sessionOf({ phase: 'preparing', seq: 2 })).toBeNull();
  });

  it('trims the note and refuses one above the limit', () => {
    expect(cleanNote('  hi\u0000 ')).toBe('hi');
    expect(cleanNote(' ' + '字'.repeat(NOTE_MAX) + ' ')).toBe('字'.repeat(NOTE_MAX));
    expect(cleanNote('x'.repeat(NOTE_MAX + 1))).toBeNull();
  });
});

describe('a letter', () => {
  const cap = { enabled: true, subject_max: 120, body_max: 5000, email_max: 254, max_attachments: 5, max_total_bytes: 100 };
  const letter = { subject: '', body: 'hello', reply_email: '', locale: 'en-US' };
  it('is refused for what the engine would refuse', () => {
    const cases: [Partial<typeof letter>, { size: number }[], string | null][] = [
      [{}, [], null],
      [{ body: ' \n ' }, [], 'body_required'],
      [{ subject: 'x'.repeat(121) }, [], 'subject_too_long'],
      [{ reply_email: 'not an address' }, [], 'email_invalid'],
      [{}, Array.from({ length: 6 }, () => ({ size: 1 })), 'attachments_limit'],
      [{}, [{ size: 60 }, { size: 41 }], 'attachments_too_large'],
      [{}, [{ size: 0 }], 'attachment_empty'],
    ];
    for (const [l, files, want] of cases) expect(letterProblem(cap, { ...letter, ...l }, files)).toBe(want);
  });
});

describe('the trace waterfall', () => {
  it('places spans by offset under their parents, an open span to the end', () => {
    const rows = waterfall([
      { span_id: 'a', parent_span_id: null, name: 'task', start_offset_ms: 0, end_offset_ms: 100, status: 'error', error_code: 'x' },
      { span_id: 'b', parent_span_id: 'a', name: 'step', start_offset_ms: 50, end_offset_ms: null, status: 'running', error_code: null },
    ]);
    expect(rows.map((r) => [r.depth, r.left, r.width])).toEqual([[0, 0, 1], [1, 0.5, 0.5]]);
  });
});
