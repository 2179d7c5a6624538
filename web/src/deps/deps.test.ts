import { describe, expect, it } from 'vitest';
import { ApiError } from '../api';
import { installTargets, repairOfferOf, type RepairOffer } from './repair';
import { impactSummary } from './impact';
import { isTerminal, progressFraction, reduceProgress, type ProgressRecord } from './progress';

const rec = (state: string, extra: Partial<ProgressRecord> = {}): ProgressRecord => ({ plan_id: 'p1', state, log: '', error: null, code: '', ...extra });

describe('progress of a dependency job', () => {
  it('keeps the records of its own id only, and a finished one for good', () => {
    let cur: ProgressRecord | null = null;
    const steps: [unknown, string | null][] = [
      [rec('preparing'), 'preparing'],
      [{ ...rec('installing'), plan_id: 'other' }, 'preparing'], // another window's job
      ['not a record', 'preparing'],
      [rec('installing'), 'installing'],
      [{ plan_id: '', state: 'idle', log: '', error: null, code: '' }, 'installing'], // the state route forgot it
      [rec('done', { result: { ok: true } }), 'done'],
      [rec('installing'), 'done'], // a late event after the end
    ];
    for (const [incoming, want] of steps) {
      cur = reduceProgress(cur, 'p1', incoming);
      expect(cur?.state ?? null).toBe(want);
    }
  });

  it('tells the end and how far it is', () => {
    expect(['done', 'failed', 'cancelled', 'installing', 'idle'].map(isTerminal)).toEqual([true, true, true, false, false]);
    expect(progressFraction(null)).toBe(0);
    expect(progressFraction(rec('preparing'))).toBeLessThan(progressFraction(rec('installing')));
    expect(progressFraction(rec('failed'))).toBe(1);
  });
});

describe('the impact shown before a confirmation', () => {
  it('says the project environment is changed in place with no rollback', () => {
    const s = impactSummary({
      target_kind: 'project_venv', scope: 'project_venv_in_place', installs: ['scipy>=1.10', 'pandas'], adapter: [],
      creates_environment: false, modifies_user_environment: true, private_python: null, rollback: 'none_partial_changes_possible',
      groups: [], drops: [], changes: [], user_specified: [],
    });
    expect(s).toMatchObject({ target: 'project_venv', inPlace: true, installs: ['scipy>=1.10', 'pandas'], createsEnvironment: false, python: null });
  });

  it('says a managed environment is created and Python downloaded, with what a scope switch drops', () => {
    const s = impactSummary({
      target_kind: 'quorvel_managed', installs: ['seaborn'], adapter: ['quorvel-adapter==1'], creates_environment: true,
      modifies_user_environment: false, rollback: 'generation_atomic',
      private_python: { id: 'cpython-3.12', version: '3.12.7', origin: 'shipped', download_bytes: 31_000_000 },
      drops: ['oldpkg'], changes: ['numpy'], user_specified: [{ import_name: 'cv2', requirement: 'opencv-python', trust: 'user_specified_unverified' }],
    });
    expect(s).toMatchObject({
      target: 'quorvel_managed', inPlace: false, createsEnvironment: true, python: { version: '3.12.7', bytes: 31_000_000 },
      adapter: ['quorvel-adapter==1'], drops: ['oldpkg'], changes: ['numpy'], unverified: ['opencv-python'],
    });
  });

  it('shows nothing for a missing record', () => {
    expect(impactSummary(null)).toBeNull();
  });
});

describe('the repair of one missing module', () => {
  const failed = (code: string, body: Record<string, unknown>) => new ApiError(500, code, '', {}, { code, ...body });
  const offer = (extra: Partial<RepairOffer>): RepairOffer => ({ import_name: 'qvtoyf', script: 'lone.py', requirement: null, ...extra });

  it.each([
    [failed('missing_dependency', { dependency_repair: offer({}) }), 'qvtoyf'],
    [failed('missing_dependency', {}), null], // no offer: the joint offer is shown instead
    [failed('dependency_preparation_required', { dependency_repair: offer({}) }), null], // stopped before it ran
    [failed('missing_dependency', { dependency_repair: { script: 'lone.py' } }), null], // not an offer
    [new Error('x'), null],
  ])('is offered by %o: %s', (error, module) => {
    expect(repairOfferOf(error)?.import_name ?? null).toBe(module);
  });

  const req = { requirement: 'qvtoyf==1.0', distribution: 'qvtoyf', installable: true };
  it.each([
    // The offer's install targets, in its order; a system interpreter is a switch, not a target.
    [offer({ requirement: req, targets: [{ kind: 'system_interpreter' }, { kind: 'project_venv' }, { kind: 'quorvel_managed' }] }), ['project_venv', 'quorvel_managed']],
    // Resolved but with nowhere to go: nothing to choose.
    [offer({ requirement: req, targets: [] }), []],
    // Unresolved: the managed environment takes the package the user names.
    [offer({ code: 'dependency_unresolved', targets: [] }), ['quorvel_managed']],
  ])('goes into %o: %o', (o, kinds) => {
    expect(installTargets(o).map((t) => t.kind)).toEqual(kinds);
  });
});
