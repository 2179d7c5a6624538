// The environment a project runs in: the interpreter the project would use
// and where it comes from, the engine's own render environment, the
// recommendation with each candidate's standing, an explicit check of the
// candidates (the only step that starts them), adopting one, and the
// install of the fallback environment with its progress from the events.

import { useEffect, useState } from 'preact/hooks';
import { RemapRules } from '../scripts/MissingData';
import { NativePermissions } from '../native/NativeRuns';
import { ProjectScan } from './ProjectScan';
import { ApiError, call, get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { pt } from '../publication/texts';
import '../publication/publication.css';
import {
  candidateNote,
  candidateTitle,
  candidateVersion,
  checkScopeOf,
  sourceText,
  workerSourceText,
  type Bootstrap,
  type CheckResult,
  type EnvironmentStatus,
  type Recommendation,
} from './environment';

export function EnvironmentView() {
  const { pj, lang, hub } = useShell();
  const [status, setStatus] = useState<EnvironmentStatus | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [checking, setChecking] = useState(false);
  const [checked, setChecked] = useState<CheckResult | null>(null);
  const [note, setNote] = useState('');
  const [boot, setBoot] = useState<Bootstrap | null>(null);
  const [unavailable, setUnavailable] = useState(false);

  const load = async () => {
    try {
      setStatus(await get<EnvironmentStatus>('/api/engine/environment', { pj }));
      setUnavailable(false);
    } catch (e) {
      if (e instanceof ApiError && e.status === 404) setUnavailable(true);
      else setError(e);
    }
  };
  useEffect(() => {
    void load();
  }, [pj]);

  // The fallback install reports its progress on the events stream.
  useEffect(
    () =>
      hub.subscribe((name, data) => {
        if (name !== 'engine.bootstrap') return;
        setBoot(data as Bootstrap);
        if (data.state === 'done' || data.state === 'ready' || data.state === 'failed' || data.state === 'error') void load();
      }),
    [hub],
  );

  const recommendation: Recommendation | null = checked?.recommendation ?? status?.project?.recommendation ?? null;

  const check = async () => {
    setChecking(true);
    setError(null);
    try {
      // The scope of what is listed: the machine's interpreters as well as
      // the project's (the engine probes at most six of them).
      const scope = checkScopeOf(recommendation?.candidates ?? []);
      setChecked(await post<CheckResult>('/api/engine/environment/check', { scope }, { pj }));
    } catch (e) {
      setError(e);
    } finally {
      setChecking(false);
    }
  };
  const cancel = async () => {
    try {
      await call('DELETE', '/api/engine/environment/check', { pj });
    } catch (e) {
      setError(e);
    }
  };
  const adopt = async (id: string, generation: string, label: string) => {
    setError(null);
    try {
      await call('PATCH', '/api/engine/environment', { pj, body: { scope: 'project', candidate: id, expected_generation: generation } });
      setNote(pt(lang, 'env_adopted', { python: label }));
      setChecked(null);
      await load();
    } catch (e) {
      setError(e);
    }
  };
  const install = async () => {
    setError(null);
    try {
      const a = await post<{ started?: boolean } & Bootstrap & EnvironmentStatus>('/api/engine/environment/install', null, { pj });
      if (a.started) setBoot({ state: a.state, log: a.log, error: a.error });
      else {
        setStatus(a);
        setNote(pt(lang, 'env_ok'));
      }
    } catch (e) {
      setError(e);
    }
  };

  if (unavailable) return <section class="env" data-role="environment" data-available="false"><p class="muted">—</p></section>;
  const project = status?.project;
  return (
    <section class="env" data-role="environment" data-available={status ? 'true' : 'loading'}>
      <h3>{pt(lang, 'env_title')}</h3>
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
      {note ? <p class="notice" data-role="env-note">{note}</p> : null}
      {status ? (
        <p data-role="env-engine" data-ok={status.ok ? 'true' : 'false'}>
          {status.ok ? pt(lang, 'env_ok') : pt(lang, 'env_not_ok', { error: status.error ?? status.code ?? '' })}
          {status.matplotlib ? <span class="muted"> · {pt(lang, 'env_matplotlib', { version: status.matplotlib })}</span> : null}
        </p>
      ) : null}
      {project?.open ? (
        <dl data-role="env-project">
          <dt>{pt(lang, 'env_python')}</dt>
          <dd data-role="env-python">{project.python || '—'}</dd>
          <dt>{pt(lang, 'env_source')}</dt>
          <dd data-role="env-source">{workerSourceText(lang, project.source, project.source_label)}</dd>
        </dl>
      ) : null}
      {project?.resolution_error ? (
        <p class="notice warn">{pt(lang, 'env_unresolved', { message: project.resolution_error.message })}</p>
      ) : null}
      {recommendation ? (
        <div data-role="env-recommendation">
          <h4>{pt(lang, 'env_candidates')}</h4>
          {recommendation.candidates.length === 0 ? <p class="muted">{pt(lang, 'env_no_candidates')}</p> : null}
          <ul>
            {recommendation.candidates.map((c) => (
              <li key={c.id} data-candidate={c.id} data-status={c.status} data-recommended={c.id === recommendation.recommended_id ? 'true' : 'false'}>
                <strong data-role="env-candidate-name">{candidateTitle(lang, c)}</strong>{' '}
                {c.id === recommendation.recommended_id ? <span class="badge">{pt(lang, 'env_recommendation')}</span> : null}{' '}
                <span class="muted" data-role="env-candidate-facts">
                  {c.read_only ? '' : `${sourceText(lang, c)} · ${candidateVersion(lang, c)} · `}
                  {candidateNote(lang, c)}
                </span>
                {!c.read_only && !c.current && c.status === 'healthy' ? (
                  <button type="button" class="link" data-action="env-adopt" onClick={() => void adopt(c.id, c.generation, candidateTitle(lang, c))}>
                    {pt(lang, 'env_adopt')}
                  </button>
                ) : null}
              </li>
            ))}
          </ul>
        </div>
      ) : null}
      <p>
        <button type="button" data-action="env-check" disabled={checking || !pj} onClick={() => void check()}>
          {checking ? pt(lang, 'env_checking') : pt(lang, 'env_check')}
        </button>{' '}
        {checking ? <button type="button" data-action="env-cancel-check" onClick={() => void cancel()}>{pt(lang, 'env_cancel_check')}</button> : null}{' '}
        {status && !status.ok && status.can_install ? (
          <button type="button" data-action="env-install" onClick={() => void install()}>{pt(lang, 'env_install')}</button>
        ) : null}
      </p>
      {boot ? (
        <div data-role="env-bootstrap" data-state={boot.state ?? ''}>
          <p>{boot.error ? pt(lang, 'env_install_failed', { error: boot.error }) : boot.state === 'done' || boot.state === 'ready' ? pt(lang, 'env_install_done') : pt(lang, 'env_installing')}</p>
          {boot.log ? <pre>{Array.isArray(boot.log) ? boot.log.join('\n') : String(boot.log)}</pre> : null}
        </div>
      ) : null}
      <RemapRules />
      <ProjectScan />
      <NativePermissions />
    </section>
  );
}
