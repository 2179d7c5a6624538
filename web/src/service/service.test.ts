import { describe, expect, it } from 'vitest';
import { asksConsent, showsUpdate, upgradeOutcome, type TelemetrySettings } from './service';

describe('the update notice', () => {
  it('shows only a newer release the page can act on', () => {
    const base = { update_available: true, current: '0.21.1', latest: '9.9.9' };
    expect(showsUpdate(base)).toBe(true);
    expect(showsUpdate({ ...base, desktop: true })).toBe(false);
    expect(showsUpdate({ ...base, update_available: false })).toBe(false);
    expect(showsUpdate({ ...base, latest: '' })).toBe(false);
    expect(showsUpdate(null)).toBe(false);
  });

  it('reads an upgrade answer as restart, done or failed with its log', () => {
    expect(upgradeOutcome({ ok: true, restart_required: true })).toEqual({ kind: 'restart' });
    expect(upgradeOutcome({ ok: true })).toEqual({ kind: 'done' });
    expect(upgradeOutcome({ ok: false, log: 'git pull' })).toEqual({ kind: 'failed', log: 'git pull' });
  });
});

describe('the usage-data question', () => {
  const s = (p: Partial<TelemetrySettings>): TelemetrySettings => ({ consent: 'unset', enabled: false, hard_disabled: false, needs_reconsent: false, ...p });
  it('is asked at first run and for an outdated consent, never when switched off', () => {
    expect(asksConsent(s({}))).toBe(true);
    expect(asksConsent(s({ consent: 'enabled', enabled: true }))).toBe(false);
    expect(asksConsent(s({ consent: 'enabled', needs_reconsent: true }))).toBe(true);
    expect(asksConsent(s({ consent: 'disabled' }))).toBe(false);
    expect(asksConsent(s({ hard_disabled: true }))).toBe(false);
  });
});
