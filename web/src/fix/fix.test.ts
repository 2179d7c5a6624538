import { describe, expect, it } from 'vitest';
import { changeLines, type InterruptedRepair } from './Interrupted';
import { answerBody, answersOf, commandOf, foldedOf, laterView, type FixCard, type FixView } from './cards';

const card = (c: Partial<FixCard>): FixCard => ({ id: 'c1', kind: 'approve', tool: 'propose_fix', ...c });

describe('fix session cards', () => {
  it('offer the answers the engine accepts for each kind', () => {
    const cases: [Partial<FixCard>, string[]][] = [
      [{ kind: 'approve' }, ['yes', 'no']],
      [{ kind: 'send' }, ['sent', 'no']],
      [{ kind: 'choice', options: [{ id: 'a', label: 'A' }] }, ['a', 'skip']],
      [{ kind: 'choice', options: [{ id: 'a', label: 'A' }], allow_other: true }, ['a', 'other', 'skip']],
      [{ kind: 'pick', pick: 'dir' }, ['', 'skip']],
      [{ kind: 'done' }, []],
    ];
    for (const [c, want] of cases) expect(answersOf(card(c)).map((a) => a.answer)).toEqual(want);
  });

  it('send typed text only where a button takes it, and a pick as the answer itself', () => {
    const choice = card({ kind: 'choice', options: [{ id: 'a', label: 'A' }], allow_other: true });
    const [a, other] = answersOf(choice);
    expect(answerBody(choice, a, 'ignored')).toEqual({ card_id: 'c1', answer: 'a' });
    expect(answerBody(choice, other, '   ')).toBeNull();
    expect(answerBody(choice, other, ' x'.repeat(200))?.text).toHaveLength(300);
    const pick = card({ kind: 'pick' });
    expect(answerBody(pick, answersOf(pick)[0], ' /data/figs ')).toEqual({ card_id: 'c1', answer: '/data/figs' });
    expect(answerBody(pick, answersOf(pick)[0], '')).toBeNull();
  });

  it('fold details and outside reads away, without repeats', () => {
    expect(foldedOf(card({ summary: 'Install it.' }))).toBeNull();
    expect(foldedOf(card({ details: ' why ', reads: ['~/a', '~/a', '~/b'] }))).toEqual({ details: 'why', reads: ['~/a', '~/b'], notRead: '' });
  });

  it('read a command card whole, with its danger marking outside the sandbox or for a recursive delete', () => {
    expect(commandOf(card({ summary: 'Install it.' }))).toBeNull();
    const cases: [Partial<FixCard>, { danger: boolean; outside: boolean; recursiveDelete: boolean; where: string }][] = [
      [{ command: 'pip install x', sandbox: 'hardened', cwd: 'scratch' }, { danger: false, outside: false, recursiveDelete: false, where: 'scratch' }],
      [{ command: 'find b -delete', sandbox: 'hardened', danger: true, recursive_delete: true }, { danger: true, outside: false, recursiveDelete: true, where: 'scratch' }],
      [{ command: 'perl -e x', sandbox: 'outside', cwd: 'project' }, { danger: true, outside: true, recursiveDelete: false, where: 'project' }],
      [{ command: "python3 -c 'token = \"***\"'", sandbox: 'hardened', hidden: ['secret_setting', 'secret_setting'] }, { danger: true, outside: false, recursiveDelete: false, where: 'scratch' }],
    ];
    for (const [c, want] of cases) expect(commandOf(card(c))).toMatchObject(want);
    // A command the engine could not read, or one holding characters the
    // page would not show as themselves: marked, and those characters
    // shown as escapes whether or not the engine wrote them so.
    expect(commandOf(card({ command: 'python3 -c x', sandbox: 'hardened', danger: true, unreadable: true }))).toMatchObject({ danger: true, unreadable: true, invisible: false });
    expect(commandOf(card({ command: 'echo a\u202eb\u200b\tc\nd\u00a0e\u{e0041}', reason: 'why\u2066', sandbox: 'hardened' })))
      .toMatchObject({ command: 'echo a\\u202eb\\u200b\\u0009c\nd\\u00a0e\\U000e0041', reason: 'why\\u2066', danger: true, invisible: true });
    expect(commandOf(card({ command: 'echo a\\u202eb', sandbox: 'hardened', danger: true, invisible: true }))).toMatchObject({ command: 'echo a\\u202eb', invisible: true });
    expect(commandOf(card({ command: 'echo 数据 ok', sandbox: 'hardened' }))).toMatchObject({ command: 'echo 数据 ok', danger: false, invisible: false });
    // What the card masks is named once per kind; a card without it hides nothing.
    expect(commandOf(card({ command: 'x', hidden: ['secret_setting', 'secret_setting', 'url_password'] }))?.hidden).toEqual(['secret_setting', 'url_password']);
    expect(commandOf(card({ command: 'x' }))?.hidden).toEqual([]);
    const long = 'x'.repeat(9000);
    expect(commandOf(card({ command: long, reason: ' why ', writable_envs: ['/e', '/e'] }))).toMatchObject({ command: long, reason: 'why', writable: ['/e'] });
    // The full writable list, when the card has one, is what it shows.
    expect(commandOf(card({ command: 'x', writable_envs: ['/e'], writable: ['/e', '/h/.conda/pkgs'], rollback_not_covered: ['/h/.conda/pkgs', '/h/.conda/pkgs'] })))
      .toMatchObject({ writable: ['/e', '/h/.conda/pkgs'], notUndone: ['/h/.conda/pkgs'] });
  });

  it('say what an interrupted command changed, or that it cannot be undone', () => {
    const r = (c: Partial<InterruptedRepair>): InterruptedRepair => ({ session: 's', step: 1, command: 'x', script: '', snapshot: 'snap_1', sandbox: 'hardened', changes: {}, ...c });
    expect(changeLines(r({ snapshot: '' })).map((l) => l.key)).toEqual(['fix_int_no_snapshot']);
    expect(changeLines(r({ changes: null })).map((l) => l.key)).toEqual(['fix_int_no_snapshot']);
    expect(changeLines(r({})).map((l) => l.key)).toEqual(['fix_int_nothing']);
    expect(changeLines(r({ changes: { settings: ['workdir'], site_files: ['/e/a.pth', '/e/b'], env_files: ['/e/pyvenv.cfg'], managed_changed: true } }))).toEqual([
      { key: 'fix_int_settings', params: { keys: 'workdir' } },
      { key: 'fix_int_files', params: { files: '/e/a.pth, /e/b' } },
      { key: 'fix_int_env_files', params: { files: '/e/pyvenv.cfg' } },
      { key: 'fix_int_managed', params: {} },
    ]);
    // Outside the sandbox: the scripts to put back, or that there is no backup.
    const outside = (c: Partial<InterruptedRepair>) => changeLines(r({ sandbox: 'outside', command_tier: 2, ...c })).map((l) => l.key);
    expect(outside({ scripts: ['a.py', 'sub/b.py'] })).toEqual(['fix_int_scripts', 'fix_int_nothing']);
    expect(changeLines(r({ command_tier: 2, scripts: ['a.py', 'sub/b.py'] }))[0].params).toEqual({ scripts: 'a.py, sub/b.py' });
    expect(outside({ scripts: [] })).toEqual(['fix_int_nothing']);
    expect(outside({ scripts: null })).toEqual(['fix_int_no_backup', 'fix_int_nothing']);
    expect(outside({ scripts: null, snapshot: '' })).toEqual(['fix_int_no_backup', 'fix_int_no_snapshot']);
  });

  it('never let an older view replace a newer one', () => {
    const v = (seq: number, fix_id = 'fx_1') => ({ fix_id, seq }) as FixView;
    expect(laterView(v(3), v(2)).seq).toBe(3);
    expect(laterView(v(3), v(4)).seq).toBe(4);
    expect(laterView(v(3), v(1, 'fx_2')).fix_id).toBe('fx_2');
  });
});
