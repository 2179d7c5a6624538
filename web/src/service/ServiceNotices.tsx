// Browser mode's update notice (the engine's own check and upgrade) and the
// question whether to share anonymous usage data, asked at first run and
// again when the consent is out of date. Neither blocks the page.

import { useEffect, useState } from 'preact/hooks';
import { call, get } from '../api';
import { useShell } from '../context';
import { desktopBridge } from '../desktop/bridge';
import { asksConsent, setTelemetryEnabled, showsUpdate, upgradeOutcome, type TelemetrySettings, type UpdateCheck, type UpgradeOutcome, type UpgradeResult } from './service';
import { vt } from './texts';

function UpdateBanner() {
  const { lang, report } = useShell();
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<UpgradeOutcome | null>(null);
  const [dismissed, setDismissed] = useState(false);

  useEffect(() => {
    if (desktopBridge()) return;
    get<UpdateCheck>('/api/update/check').then(setCheck).catch(() => setCheck(null));
  }, []);

  async function apply() {
    setBusy(true);
    try {
      const r = await fetch('/api/update/apply', { method: 'POST', credentials: 'same-origin' });
      const body = (await r.json().catch(() => ({ ok: false }))) as UpgradeResult;
      setOutcome(upgradeOutcome(body));
    } catch (e) {
      report(e);
    } finally {
      setBusy(false);
    }
  }

  if (!check || !showsUpdate(check) || dismissed) return null;
  return (
    <div class="notice" data-role="update-available" data-latest={check.latest}>
      <span>{vt(lang, 'update_available', { latest: check.latest, current: check.current })}</span>{' '}
      {check.notes ? (
        <details class="inline">
          <summary>{vt(lang, 'update_notes')}</summary>
          <pre>{check.notes}</pre>
        </details>
      ) : null}
      {check.can_self_update && !outcome ? (
        <button type="button" class="primary" data-action="update-apply" disabled={busy} onClick={() => void apply()}>
          {busy ? vt(lang, 'update_applying') : vt(lang, 'update_apply')}
        </button>
      ) : null}
      {!check.can_self_update && check.upgrade_command ? <code data-role="update-command">{vt(lang, 'update_command', { command: check.upgrade_command })}</code> : null}{' '}
      <a href={check.html_url || check.releases_url} target="_blank" rel="noreferrer">
        {vt(lang, 'update_releases')}
      </a>
      {outcome?.kind === 'restart' || outcome?.kind === 'done' ? <p data-role="update-restart">{vt(lang, 'update_restart', { latest: check.latest })}</p> : null}
      {outcome?.kind === 'failed' ? (
        <div data-role="update-failed">
          <p class="warn">{vt(lang, 'update_failed')}</p>
          {outcome.log ? <pre>{outcome.log}</pre> : null}
        </div>
      ) : null}
      <button type="button" class="link" data-action="update-dismiss" onClick={() => setDismissed(true)}>
        {vt(lang, 'update_dismiss')}
      </button>
    </div>
  );
}

function ConsentQuestion() {
  const { lang, report } = useShell();
  const [settings, setSettings] = useState<TelemetrySettings | null>(null);

  useEffect(() => {
    get<TelemetrySettings>('/api/telemetry/settings')
      .then((s) => {
        setSettings(s);
        setTelemetryEnabled(s.enabled);
      })
      .catch(() => setSettings(null));
  }, []);

  async function answer(consent: 'enabled' | 'disabled') {
    try {
      const s = await call<TelemetrySettings>('PATCH', '/api/telemetry/settings', { body: { consent, source: 'first_run' } });
      setSettings(s);
      setTelemetryEnabled(s.enabled);
    } catch (e) {
      report(e);
    }
  }

  if (!asksConsent(settings)) return null;
  return (
    <div class="notice" data-role="telemetry-consent">
      <span>{vt(lang, settings!.needs_reconsent ? 'telemetry_reconsent' : 'telemetry_question')}</span>{' '}
      <button type="button" data-action="telemetry-yes" onClick={() => void answer('enabled')}>
        {vt(lang, 'telemetry_yes')}
      </button>
      <button type="button" data-action="telemetry-no" onClick={() => void answer('disabled')}>
        {vt(lang, 'telemetry_no')}
      </button>
    </div>
  );
}

export function ServiceNotices() {
  return (
    <>
      <UpdateBanner />
      <ConsentQuestion />
    </>
  );
}
