// The offer to install what a script lacks before it runs: what will be
// installed, into which environment and with what risk, confirmed by
// echoing the digest of exactly the impact shown. Progress follows the
// job's events by its id, and is read again after a lost stream.
import { useEffect, useState } from 'preact/hooks';
import { useAction } from '../action';
import { ApiError, call, get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { hasScriptText, st, type ScriptTextKey } from '../scripts/texts';
import { impactSummary, megabytes, type ImpactRecord } from './impact';
import type { OfferTarget } from './repair';
import { isTerminal, progressFraction, reduceProgress, type ProgressRecord } from './progress';
import { listText } from '../i18n';

// The dependency groups a joint plan knows: every group declared, those it
// installs from (the default groups and the ones the user named) and the rest.
export interface GroupSelection {
  available_groups?: string[];
  selected_groups?: string[];
  unselected_groups?: string[];
}

export interface PreparationOffer {
  code?: string;
  plan?: { selection?: GroupSelection } | null;
  script: string;
  impact: ImpactRecord | null;
  impact_digest: string;
  target_kind: string;
  targets?: OfferTarget[];
  rounds_remaining?: number;
  skipped?: boolean;
}

interface JointPlan {
  plan_id: string;
  joint?: { selection?: GroupSelection };
  target_kind: string;
  impact: ImpactRecord;
  impact_digest: string;
}

export function offerOf(error: unknown): PreparationOffer | null {
  if (!(error instanceof ApiError)) return null;
  const o = error.body.dependency_preparation as PreparationOffer | undefined;
  return o && typeof o === 'object' && typeof o.script === 'string' ? o : null;
}

// The impact record as a user reads it.
export function ImpactView({ impact, target }: { impact: ImpactRecord | null | undefined; target?: OfferTarget }) {
  const { lang } = useShell();
  const s = impactSummary(impact);
  if (!s) return null;
  const names = (l: string[]) => listText(lang, l);
  return (
    <div class="impact" data-role="impact" data-target={s.target} data-in-place={s.inPlace ? 'true' : 'false'}>
      {s.installs.length ? <p data-role="impact-installs">{st(lang, 'deps_installs', { names: names(s.installs) })}</p> : null}
      {s.adapter.length ? <p class="muted">{st(lang, 'deps_adapter', { names: names(s.adapter) })}</p> : null}
      {s.groups.length ? <p class="muted">{st(lang, 'deps_groups', { names: names(s.groups) })}</p> : null}
      <p data-role="impact-target">
        {st(lang, 'deps_target')}{' '}
        <strong>{s.target === 'project_venv' ? st(lang, 'deps_target_project_venv', { venv: target?.venv || '' }) : st(lang, 'deps_target_quorvel_managed')}</strong>
      </p>
      <p class={s.inPlace ? 'notice warn' : 'muted'} data-role="impact-rollback">{st(lang, s.inPlace ? 'deps_in_place' : 'deps_atomic')}</p>
      {s.createsEnvironment ? <p data-role="impact-creates">{st(lang, 'deps_creates')}</p> : null}
      {s.python ? <p data-role="impact-python">{st(lang, 'deps_python', { version: s.python.version, mb: megabytes(s.python.bytes) })}</p> : null}
      {s.drops.length ? <p class="notice warn">{st(lang, 'deps_drops', { names: names(s.drops) })}</p> : null}
      {s.changes.length ? <p class="notice warn">{st(lang, 'deps_changes', { names: names(s.changes) })}</p> : null}
      {s.unverified.length ? <p class="notice warn">{st(lang, 'deps_unverified', { names: names(s.unverified) })}</p> : null}
      {s.hashes ? <p class="muted">{st(lang, 'deps_hashes')}</p> : null}
      <p class="muted">{st(lang, 'deps_network')}</p>
    </div>
  );
}

// A job's progress: its stage, its log, and how it ended.
export function ProgressView({ record, targetKind }: { record: ProgressRecord; targetKind: string }) {
  const { lang } = useShell();
  const stageKey = `deps_stage_${record.state}` as ScriptTextKey;
  let end: string | null = null;
  if (record.state === 'done') end = st(lang, 'deps_done');
  else if (record.state === 'failed') end = st(lang, 'deps_failed', { message: record.error || record.code || '' });
  else if (record.state === 'cancelled')
    end = targetKind === 'package'
      ? st(lang, 'pkg_cancelled')
      : targetKind === 'project_venv'
        ? st(lang, 'deps_cancelled_venv', { health: record.error || record.code || '' })
        : st(lang, 'deps_cancelled_managed');
  return (
    <div class="progress-view" data-role="dependency-progress" data-state={record.state}>
      {!isTerminal(record.state) ? (
        <>
          <progress max={1} value={progressFraction(record)} />
          <span class="muted" data-role="dependency-stage">{hasScriptText(stageKey) ? st(lang, stageKey) : record.state}</span>
        </>
      ) : (
        <p class={record.state === 'done' ? 'notice' : 'notice warn'} data-role="dependency-end">{end}</p>
      )}
      {record.log ? (
        <details>
          <summary>{st(lang, 'deps_log')}</summary>
          <pre class="script-output">{record.log}</pre>
        </details>
      ) : null}
    </div>
  );
}

// Follows the progress record of `id` on the events stream (by its id,
// `engine.dependency` or `engine.package`), reading it again whenever the
// stream comes back.
export function useProgress(id: string | null, eventName: 'engine.dependency' | 'engine.package', statePath: string, stateQuery: string) {
  const { pj, hub } = useShell();
  const [record, setRecord] = useState<ProgressRecord | null>(null);
  useEffect(() => {
    setRecord(null);
    if (!id) return;
    const reread = () =>
      get<ProgressRecord>(statePath, { pj, query: { [stateQuery]: id } })
        .then((r) => setRecord((cur) => reduceProgress(cur, id, r)))
        .catch(() => {});
    const off = hub.subscribe((name, data) => {
      if (name === eventName) setRecord((cur) => reduceProgress(cur, id, data));
      else if (name === 'stream.reconnected') void reread();
    });
    void reread();
    return off;
  }, [id, pj, hub]);
  return [record, (r: unknown) => id && setRecord((cur) => reduceProgress(cur, id, r))] as const;
}

export function DependencyOffer({ script, offer: given, onReady }: { script: string; offer?: PreparationOffer | null; onReady: () => void }) {
  const { pj, lang, tr } = useShell();
  const { busy, error, setError, run } = useAction();
  const [offer, setOffer] = useState<PreparationOffer | null>(given ?? null);
  const [loaded, setLoaded] = useState(!!given?.impact);
  const [target, setTarget] = useState<string>(given?.target_kind ?? '');
  // What the user sees now, and the plan it belongs to when one was formed.
  const [shown, setShown] = useState<{ impact: ImpactRecord | null; digest: string; plan: JointPlan | null }>(
    { impact: given?.impact ?? null, digest: given?.impact_digest ?? '', plan: null });
  const [changed, setChanged] = useState(false);
  const [planId, setPlanId] = useState<string | null>(null);
  const [cancelNote, setCancelNote] = useState<string | null>(null);
  const [record, feed] = useProgress(planId, 'engine.dependency', '/api/engine/dependency/state', 'plan_id');
  // The groups the user named for the project, and the selection of the plan shown.
  const [named, setNamed] = useState<string[]>([]);
  const [selection, setSelection] = useState<GroupSelection | null>(given?.plan?.selection ?? null);

  useEffect(() => {
    let live = true;
    (async () => {
      // The offer of the pre-run check; where it has no impact to show (or
      // the engine has no such check), the joint plan for the automatic
      // target says what would be installed.
      const a = await get<{ offer: PreparationOffer | null; groups?: string[] }>('/api/engine/dependencies', { pj, query: { script } }).catch(() => null);
      if (!live) return;
      if (Array.isArray(a?.groups)) setNamed(a.groups);
      if (given?.impact) return;
      const o = a?.offer ?? given ?? null;
      if (o) {
        setOffer(o);
        setTarget(o.target_kind);
        if (o.plan?.selection) setSelection(o.plan.selection);
      }
      if (o?.impact) {
        setShown({ impact: o.impact, digest: o.impact_digest, plan: null });
        return;
      }
      const p = await plan(o?.target_kind ?? '');
      if (!live) return;
      setOffer((cur) => cur ?? { script, impact: p.impact, impact_digest: p.impact_digest, target_kind: p.target_kind });
      setTarget(p.target_kind);
      setShown({ impact: p.impact, digest: p.impact_digest, plan: p });
      if (p.joint?.selection) setSelection(p.joint.selection);
    })()
      .catch((e) => live && setError(e))
      .finally(() => live && setLoaded(true));
    return () => {
      live = false;
    };
  }, [pj, script]);

  useEffect(() => {
    if (record?.state === 'done') onReady();
  }, [record?.state]);

  const plan = (kind: string) =>
    post<{ plan: JointPlan }>('/api/engine/dependencies/plan', { script, target: kind }, { pj }).then((a) => a.plan);

  // Another target: its own impact is shown before anything can be confirmed.
  const choose = (kind: string) =>
    run(async () => {
      setTarget(kind);
      const p = await plan(kind);
      setShown({ impact: p.impact, digest: p.impact_digest, plan: p });
      if (p.joint?.selection) setSelection(p.joint.selection);
      setChanged(false);
    });

  // Another group selection is stored for the project (which forgets the
  // project's earlier plans), and the plan under it is shown before
  // anything can be confirmed.
  const toggleGroup = (group: string, on: boolean) =>
    run(async () => {
      const next = on ? [...named.filter((g) => g !== group), group] : named.filter((g) => g !== group);
      const a = await call<{ groups: string[] }>('PATCH', '/api/engine/dependencies', { pj, body: { groups: next } });
      setNamed(a.groups);
      setShown({ impact: null, digest: '', plan: null });
      const p = await plan(target);
      setShown({ impact: p.impact, digest: p.impact_digest, plan: p });
      if (p.joint?.selection) setSelection(p.joint.selection);
      setChanged(false);
    });

  const confirm = () =>
    run(async () => {
      let p = shown.plan ?? (await plan(target));
      if (p.impact_digest !== shown.digest) {
        // What would be installed is not what the user saw.
        setShown({ impact: p.impact, digest: p.impact_digest, plan: p });
        setChanged(true);
        return;
      }
      try {
        const ans = await post<ProgressRecord & { started: boolean }>('/api/engine/dependencies/prepare',
          { plan_id: p.plan_id, impact_digest: shown.digest }, { pj });
        setPlanId(p.plan_id);
        feed(ans);
      } catch (e) {
        if (e instanceof ApiError && e.code === 'dependency_impact_changed') {
          p = await plan(target);
          setShown({ impact: p.impact, digest: p.impact_digest, plan: p });
          setChanged(true);
          return;
        }
        throw e;
      }
    });

  const cancel = () =>
    run(async () => {
      const ans = await post<{ cancelling: boolean; reason?: string }>('/api/engine/dependencies/cancel', { plan_id: planId }, { pj });
      if (ans.reason === 'committed') setCancelNote(st(lang, 'deps_cancel_committed'));
    });

  const skip = () =>
    run(async () => {
      await post('/api/engine/dependencies/skip', { script }, { pj });
      onReady();
    });

  const targets = offer?.targets ?? [];
  const current = targets.find((t) => t.kind === target);
  const running = !!planId && !isTerminal(record?.state);
  return (
    <section class="dependency-offer" data-role="dependency-offer" data-script={script}>
      <h3>{st(lang, 'deps_title', { script })}</h3>
      {!loaded ? <p class="muted">{st(lang, 'deps_loading')}</p> : null}
      {loaded && !offer && !error ? <p class="muted" data-role="deps-nothing">{st(lang, 'deps_nothing')}</p> : null}
      {offer && !planId ? (
        <>
          {targets.length > 1 ? (
            <fieldset class="targets" disabled={busy}>
              {targets.map((t) => (
                <label key={t.kind}>
                  <input type="radio" name="dep-target" value={t.kind} checked={t.kind === target} disabled={t.available === false}
                    data-target={t.kind} onChange={() => void choose(t.kind)} />
                  {t.kind === 'project_venv' ? st(lang, 'deps_target_project_venv', { venv: t.venv || '' }) : st(lang, 'deps_target_quorvel_managed')}
                  {t.available === false ? ' ' + st(lang, 'deps_unavailable') : ''}
                </label>
              ))}
            </fieldset>
          ) : null}
          {selection?.available_groups?.length ? (
            <fieldset class="targets" disabled={busy} data-role="dep-groups">
              <legend>{st(lang, 'deps_groups_title')}</legend>
              {selection.available_groups.map((g) => {
                const on = (selection.selected_groups ?? []).includes(g);
                // A default group is always installed from; only named ones can be left out.
                const isDefault = on && !named.includes(g);
                return (
                  <label key={g}>
                    <input type="checkbox" checked={on} disabled={isDefault} data-group={g}
                      onChange={(e) => void toggleGroup(g, (e.target as HTMLInputElement).checked)} />
                    {g}{isDefault ? ' ' + st(lang, 'deps_group_default') : ''}
                  </label>
                );
              })}
            </fieldset>
          ) : null}
          {changed ? <p class="notice warn" data-role="deps-changed">{st(lang, 'deps_changed')}</p> : null}
          <ImpactView impact={shown.impact} target={current} />
          <div class="modal-actions">
            <button type="button" disabled={busy} onClick={() => void skip()} data-action="deps-skip">{st(lang, 'deps_skip')}</button>
            <button type="button" class="primary" disabled={busy || !shown.digest} onClick={() => void confirm()} data-action="deps-confirm">
              {st(lang, 'deps_confirm')}
            </button>
          </div>
        </>
      ) : null}
      {record ? <ProgressView record={record} targetKind={shown.impact?.target_kind ?? target} /> : null}
      {running ? (
        <button type="button" disabled={busy} onClick={() => void cancel()} data-action="deps-cancel">{st(lang, 'deps_cancel')}</button>
      ) : null}
      {cancelNote ? <p class="muted">{cancelNote}</p> : null}
      {error ? <ErrorView error={error} /> : null}
      {record && isTerminal(record.state) && record.state !== 'done' ? (
        <button type="button" class="link" onClick={() => { setPlanId(null); setChanged(false); }}>{tr('back')}</button>
      ) : null}
    </section>
  );
}
