// The engine's update check and anonymous usage data as the page reads
// them: whether to show an update notice, what an upgrade's answer means,
// whether to ask about usage data, and the events only the page sees.

import { post } from '../api';

export interface UpdateCheck {
  desktop?: boolean;
  update_available: boolean;
  current: string;
  latest?: string;
  notes?: string;
  html_url?: string;
  releases_url?: string;
  can_self_update?: boolean;
  upgrade_command?: string;
}

export interface UpgradeResult {
  ok: boolean;
  command?: string;
  restart_required?: boolean;
  log?: string;
}

export interface TelemetrySettings {
  consent: 'unset' | 'enabled' | 'disabled';
  enabled: boolean;
  hard_disabled: boolean;
  needs_reconsent: boolean;
}

// A notice only for an update the browser page can act on: the desktop
// window updates the whole product itself.
export function showsUpdate(c: UpdateCheck | null): boolean {
  return !!c && !c.desktop && c.update_available && !!c.latest;
}

export type UpgradeOutcome = { kind: 'restart' } | { kind: 'done' } | { kind: 'failed'; log: string };

export function upgradeOutcome(r: UpgradeResult): UpgradeOutcome {
  if (!r.ok) return { kind: 'failed', log: r.log ?? '' };
  return r.restart_required ? { kind: 'restart' } : { kind: 'done' };
}

// The first-run question, and again when the consent given is older than
// what usage data now holds; never when usage data is switched off.
export function asksConsent(s: TelemetrySettings | null): boolean {
  return !!s && !s.hard_disabled && (s.consent === 'unset' || s.needs_reconsent);
}

let enabled = false;
export function setTelemetryEnabled(on: boolean): void {
  enabled = on;
}

// An event only the page sees; sent only with the user's consent, and a
// refusal by the engine's whitelist never troubles the user.
export function pageEvent(event: string, properties: Record<string, string | number | boolean>): void {
  if (!enabled) return;
  void post('/api/telemetry/event', { event, properties }).catch(() => undefined);
}
