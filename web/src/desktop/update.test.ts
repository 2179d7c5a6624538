import { describe, expect, it } from 'vitest';
import { NO_PROGRESS, applyDownloadEvent, failureMeaning, percentOf, updateFailureOf, updateInfoOf, updaterUsable } from './update';

const run = (messages: unknown[]) => messages.reduce(applyDownloadEvent, NO_PROGRESS);

describe('the self-update as the page sees it', () => {
  it('reads the check answer', () => {
    expect(updateInfoOf({ version: '9.9.9', notes: 'n', date: '2026-01-02T03:04:05Z', source: 'github' })).toEqual({
      version: '9.9.9', notes: 'n', date: '2026-01-02T03:04:05Z', source: 'github',
    });
    expect(updateInfoOf({ version: '1.2.3', notes: null, date: null, source: 'mirror' })?.notes).toBeNull();
    expect(updateInfoOf(null)).toBeNull();
    expect(updateInfoOf({ version: '' })).toBeNull();
  });

  it.each([
    [{ code: 'all_sources_failed', attempts: [{ source: 'mirror', stage: 'check', kind: 'not_on_mirror' }, { source: 'github' }] },
      { code: 'all_sources_failed', attempts: [{ source: 'mirror', stage: 'check', kind: 'not_on_mirror' }] }],
    [{ code: 'busy', attempts: [] }, { code: 'busy', attempts: [] }],
    ['Command desktop_update_check not allowed by ACL', { code: 'Command desktop_update_check not allowed by ACL', attempts: [] }],
    [new Error('x'), { code: 'unknown', attempts: [] }],
  ])('reads a failure %#', (e, want) => {
    expect(updateFailureOf(e)).toEqual(want);
  });

  it.each([
    [{ code: 'all_sources_failed', attempts: [] }, true],
    [{ code: 'busy', attempts: [] }, true],
    [{ code: 'main_window_only', attempts: [] }, false],
    [{ code: 'config_missing', attempts: [] }, false],
    ['Command desktop_update_check not allowed by ACL', false],
  ])('keeps the controls after a failed check only where updating can work %#', (e, want) => {
    expect(updaterUsable(e)).toBe(want);
  });

  it('adds the chunks of a download up to its length', () => {
    const p = run([
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 400 } },
      { event: 'Progress', data: { chunkLength: 250 } },
    ]);
    expect(p).toEqual({ received: 650, total: 1000, finished: false });
    expect(percentOf(p)).toBe(65);
    expect(applyDownloadEvent(p, { event: 'Finished' }).finished).toBe(true);
  });

  it('counts afresh when the download moves to the other source', () => {
    const p = run([
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 300 } },
      { event: 'Started', data: { contentLength: 1000 } },
      { event: 'Progress', data: { chunkLength: 700 } },
      { event: 'Finished' },
    ]);
    expect(p).toEqual({ received: 700, total: 1000, finished: true });
    expect(percentOf(p)).toBe(70);
  });

  it('has no percent without a length, and ignores what it cannot read', () => {
    const p = run([{ event: 'Started', data: { contentLength: null } }, { event: 'Progress', data: { chunkLength: 5 } }, 'x', { event: 'Other' }]);
    expect(p).toEqual({ received: 5, total: null, finished: false });
    expect(percentOf(p)).toBeNull();
    expect(percentOf({ received: 2000, total: 1000, finished: false })).toBe(100);
  });
});

describe('a failed update in words', () => {
  const at = (...kinds: string[]) => kinds.map((kind, i) => ({ source: i ? 'mirror' : 'github', stage: 'download', kind }));
  // code and what was tried → the sentence and the one retry that can help.
  it.each([
    ['all_sources_failed', at('network', 'network'), 'download', 'update_why_network', 'download'],
    ['all_sources_failed', at('timeout', 'stalled'), 'check', 'update_why_network', 'check'],
    ['all_sources_failed', at('signature', 'network'), 'download', 'update_why_signature', null],
    ['all_sources_failed', at('network', 'signature'), 'download', 'update_why_signature', null],
    ['all_sources_failed', at('http', 'not_on_mirror'), 'check', 'update_why_http', 'check'],
    ['all_sources_failed', at('network', 'not_on_mirror'), 'check', 'update_why_not_on_mirror', 'check'],
    ['all_sources_failed', at('bad_manifest'), 'check', 'update_why_manifest', 'check'],
    ['all_sources_failed', at('version_mismatch'), 'download', 'update_why_version', 'check'],
    ['install_failed', at('other'), 'install', 'update_why_install', 'download'],
    ['candidate_changed', [], 'install', 'update_why_changed', 'check'],
    ['config_missing', [], 'check', 'update_why_config', null],
    ['busy', [], 'download', 'update_why_busy', 'download'],
    ['a_code_of_a_later_version', [], 'download', 'update_why_other', 'download'],
  ] as const)('%s %o during %s: %s, retry %s', (code, attempts, action, why, retry) => {
    expect(failureMeaning({ code, attempts: [...attempts] }, action)).toEqual({ why, retry });
  });
});
