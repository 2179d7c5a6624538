// The packages of the project's managed environment: the base packages
// (never removable), the ones installed for the user's scripts, a look-up
// by exact name, and install, update and remove as jobs the user confirms
// after seeing what they change, with their progress.
import { useEffect, useState } from 'preact/hooks';
import { useAction } from '../action';
import { get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { st } from '../scripts/texts';
import { ProgressView, useProgress } from './DependencyOffer';
import { isTerminal, type ProgressRecord } from './progress';
import { listText } from '../i18n';

interface PackageEntry {
  name?: string;
  distribution?: string;
  version?: string;
  installed_version?: string;
  status: string;
  protected?: boolean;
  required_by?: string[];
}

interface PrivatePythonOffer {
  id?: string;
  origin?: string;
  download_bytes?: number;
}

interface PackageList {
  capability: { available: boolean; reason: string; checking?: boolean; private_python?: PrivatePythonOffer | null };
  environment?: { exists?: boolean; state?: string; active_generation?: string } | null;
  builtin: PackageEntry[];
  user: PackageEntry[];
  busy: boolean;
}

interface Lookup {
  name: string;
  versions: string[];
  latest: string;
  installed: string;
}

interface Job {
  job_id: string;
  op: 'install' | 'update' | 'uninstall';
  distribution: string;
  requirement: string;
  creates_environment: boolean;
  dependents: string[];
  network_required: boolean;
  expires_at: number;
}

export function Packages() {
  const { pj, lang } = useShell();
  const { busy, error, setError, run } = useAction();
  const [list, setList] = useState<PackageList | null>(null);
  const [name, setName] = useState('');
  const [found, setFound] = useState<Lookup | null>(null);
  const [version, setVersion] = useState('');
  const [job, setJob] = useState<Job | null>(null);
  const [runningId, setRunningId] = useState<string | null>(null);
  const [record, feed] = useProgress(runningId, 'engine.package', '/api/engine/packages/job', 'job_id');
  // A rebuild of the managed environment from its record of installs.
  const [asking, setAsking] = useState(false);
  const [rebuildId, setRebuildId] = useState<string | null>(null);
  const [rebuilt] = useProgress(rebuildId, 'engine.dependency', '/api/engine/dependency/state', 'plan_id');

  const load = () => get<PackageList>('/api/engine/packages', { pj }).then(setList).catch(setError);
  useEffect(() => {
    void load();
  }, [pj]);
  useEffect(() => {
    if (record && isTerminal(record.state)) void load();
  }, [record?.state]);
  useEffect(() => {
    if (rebuilt && isTerminal(rebuilt.state)) void load();
  }, [rebuilt?.state]);

  const lookup = () => run(async () => {
    const a = await get<Lookup>('/api/engine/packages/lookup', { pj, query: { name: name.trim() } });
    setFound(a);
    setVersion(a.latest);
  });
  const plan = (op: Job['op'], spec: string) => run(async () => {
    setJob((await post<{ job: Job }>('/api/engine/packages/plan', { op, spec }, { pj })).job);
  });
  const confirm = () => run(async () => {
    if (!job) return;
    const ans = await post<ProgressRecord>('/api/engine/packages/run', { job_id: job.job_id }, { pj });
    setRunningId(job.job_id);
    feed(ans);
    setJob(null);
  });
  // The private Python the page was shown, echoed so that a changed
  // download is refused instead of fetched unseen.
  const rebuild = () => run(async () => {
    const pp = list?.capability.private_python;
    const seen = pp?.id ? { private_python_id: pp.id, private_python_origin: pp.origin ?? '', private_python_download_bytes: pp.download_bytes } : {};
    // An id of its own, so that this rebuild's records are never an earlier one's.
    const progress_id = Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, '0')).join('');
    const a = await post<{ started: boolean; progress_id: string }>('/api/engine/environment/managed/rebuild', { ...seen, progress_id }, { pj });
    setAsking(false);
    setRebuildId(a.progress_id);
  });
  const cancel = () => run(async () => {
    await post('/api/engine/packages/cancel', { job_id: runningId }, { pj });
  });

  const opText = (op: Job['op']) => st(lang, op === 'install' ? 'pkg_install' : op === 'update' ? 'pkg_update' : 'pkg_remove');
  const working = (!!runningId && !isTerminal(record?.state)) || (!!rebuildId && !isTerminal(rebuilt?.state));
  const nameOf = (p: PackageEntry) => p.distribution ?? p.name ?? '';

  return (
    <section class="packages" data-role="packages">
      <h2>{st(lang, 'pkg_title')}</h2>
      {error ? <ErrorView error={error} /> : null}
      {list && !list.capability.available ? (
        <p class="notice warn" data-role="pkg-unavailable">{st(lang, 'pkg_unavailable', { reason: list.capability.reason })}</p>
      ) : null}
      {list?.busy ? <p class="muted">{st(lang, 'pkg_busy')}</p> : null}
      {list ? (
        <>
          <h3>{st(lang, 'pkg_builtin')}</h3>
          <ul class="entries" data-role="pkg-builtin">
            {list.builtin.map((p) => (
              <li key={nameOf(p)} data-package={nameOf(p)}>
                <span class="entry-name">{nameOf(p)}</span>
                <span class="muted">{p.version} · {st(lang, 'pkg_protected')}</span>
              </li>
            ))}
          </ul>
          <h3>{st(lang, 'pkg_user')}</h3>
          {list.user.length === 0 ? <p class="muted">{st(lang, 'pkg_none')}</p> : null}
          <ul class="entries" data-role="pkg-user">
            {list.user.map((p) => (
              <li key={nameOf(p)} data-package={nameOf(p)} data-status={p.status}>
                <span class="entry-name">{nameOf(p)}</span>
                <span class="muted">{p.installed_version}{p.status && p.status !== 'installed' ? ` · ${p.status}` : ''}
                  {p.required_by?.length ? ' · ' + st(lang, 'pkg_required_by', { names: listText(lang, p.required_by) }) : ''}</span>
                <button type="button" disabled={busy || working || !list.capability.available} data-action="pkg-update"
                  onClick={() => void plan('update', nameOf(p))}>{st(lang, 'pkg_update')}</button>
                {!p.protected ? (
                  <button type="button" disabled={busy || working || !list.capability.available} data-action="pkg-remove"
                    onClick={() => void plan('uninstall', nameOf(p))}>{st(lang, 'pkg_remove')}</button>
                ) : <span class="muted">{st(lang, 'pkg_protected')}</span>}
              </li>
            ))}
          </ul>
          <form class="browse-path" onSubmit={(e) => { e.preventDefault(); if (name.trim()) void lookup(); }}>
            <input type="text" value={name} placeholder={st(lang, 'pkg_name')} spellcheck={false} data-role="pkg-name"
              onInput={(e) => setName((e.target as HTMLInputElement).value)} />
            <button type="submit" disabled={busy || !name.trim()} data-action="pkg-lookup">{st(lang, 'pkg_lookup')}</button>
          </form>
          {found ? (
            <div class="pkg-found" data-role="pkg-found">
              <strong>{found.name}</strong>{' '}
              <span class="muted">{st(lang, 'pkg_versions', { latest: found.latest, installed: found.installed || '—' })}</span>{' '}
              <select value={version} onChange={(e) => setVersion((e.target as HTMLSelectElement).value)} data-role="pkg-version">
                {found.versions.map((v) => <option key={v} value={v}>{v}</option>)}
              </select>
              <button type="button" disabled={busy || working || !list.capability.available} data-action="pkg-install"
                onClick={() => void plan(found.installed ? 'update' : 'install', version ? `${found.name}==${version}` : found.name)}>
                {found.installed ? st(lang, 'pkg_update') : st(lang, 'pkg_install')}
              </button>
            </div>
          ) : null}
        </>
      ) : null}
      {list?.environment?.exists ? (
        <p>
          <button type="button" disabled={busy || working || !list.capability.available} data-action="pkg-rebuild" onClick={() => setAsking(true)}>
            {st(lang, 'rebuild_title')}
          </button>
        </p>
      ) : null}
      {rebuilt ? <div data-role="rebuild-progress"><ProgressView record={rebuilt} targetKind="quorvel_managed" /></div> : null}
      {record ? <ProgressView record={record} targetKind="package" /> : null}
      {working ? <button type="button" disabled={busy} onClick={() => void cancel()} data-action="pkg-cancel">{st(lang, 'deps_cancel')}</button> : null}
      {asking ? (
        <div class="modal-backdrop">
          <div class="modal" role="dialog" aria-modal="true" data-role="rebuild-confirm">
            <h2>{st(lang, 'rebuild_title')}</h2>
            <p>{st(lang, 'rebuild_what')}</p>
            <p class="muted">{st(lang, 'deps_network')}</p>
            <div class="modal-actions">
              <button type="button" disabled={busy} onClick={() => setAsking(false)}>{st(lang, 'deps_cancel')}</button>
              <button type="button" class="primary" disabled={busy} onClick={() => void rebuild()} data-action="rebuild-run">{st(lang, 'rebuild_run')}</button>
            </div>
          </div>
        </div>
      ) : null}
      {job ? (
        <div class="modal-backdrop">
          <div class="modal" role="dialog" aria-modal="true" data-role="pkg-confirm" data-op={job.op}>
            <h2>{st(lang, 'pkg_confirm_title', { op: opText(job.op), requirement: job.requirement || job.distribution })}</h2>
            {job.dependents.length ? <p class="notice warn" data-role="pkg-dependents">{st(lang, 'pkg_dependents', { names: listText(lang, job.dependents) })}</p> : null}
            {job.creates_environment ? <p>{st(lang, 'pkg_creates')}</p> : null}
            {job.network_required ? <p class="muted">{st(lang, 'deps_network')}</p> : null}
            <div class="modal-actions">
              <button type="button" disabled={busy} onClick={() => setJob(null)}>{st(lang, 'deps_cancel')}</button>
              <button type="button" class="primary" disabled={busy} onClick={() => void confirm()} data-action="pkg-run">{st(lang, 'pkg_run')}</button>
            </div>
          </div>
        </div>
      ) : null}
    </section>
  );
}
