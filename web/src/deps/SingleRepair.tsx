// The repair of one missing module, offered by a render that stopped on a
// missing import: which package provides it (or a name the user types when
// no trusted source knows), the environment it goes into, the impact of
// the plan formed for that choice, confirmed by echoing that plan's
// digest, then the install's progress by the plan's id.
import { useEffect, useState } from 'preact/hooks';
import { useAction } from '../action';
import { ApiError, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { st } from '../scripts/texts';
import { ImpactView, ProgressView, useProgress } from './DependencyOffer';
import { installTargets, type OfferTarget, type RepairOffer } from './repair';
import type { ImpactRecord } from './impact';
import { isTerminal, type ProgressRecord } from './progress';

interface RepairPlan {
  plan_id: string;
  target_kind: string;
  requirements: string[];
  impact: ImpactRecord;
  impact_digest: string;
}

export function SingleRepair({ offer, onReady }: { offer: RepairOffer; onReady: () => void }) {
  const { pj, lang, tr } = useShell();
  const { busy, error, run } = useAction();
  const targets = installTargets(offer);
  const firstAvailable = targets.find((t) => t.available !== false)?.kind ?? '';
  const [target, setTarget] = useState(firstAvailable);
  const [typed, setTyped] = useState('');
  const [plan, setPlan] = useState<RepairPlan | null>(null);
  const [changed, setChanged] = useState(false);
  const [planId, setPlanId] = useState<string | null>(null);
  const [cancelNote, setCancelNote] = useState<string | null>(null);
  const [record, feed] = useProgress(planId, 'engine.dependency', '/api/engine/dependency/state', 'plan_id');

  useEffect(() => {
    if (record?.state === 'done') onReady();
  }, [record?.state]);

  const blocked = offer.code === 'dependency_repair_rounds_exhausted' || offer.code === 'dependency_interpreter_pinned' || !!offer.not_pip_installable;
  const needsName = !offer.requirement && !blocked;

  const form = () =>
    post<{ plan: RepairPlan }>('/api/engine/dependency/plan',
      { script: offer.script, module: offer.import_name, target, ...(needsName ? { distribution: typed.trim() } : {}) }, { pj }).then((a) => a.plan);

  // The impact of exactly this target and package, before anything installs.
  const show = () =>
    run(async () => {
      setPlan(await form());
      setChanged(false);
    });

  const confirm = () =>
    run(async () => {
      if (!plan) return;
      try {
        const ans = await post<ProgressRecord & { started: boolean }>('/api/engine/dependency/install',
          { plan_id: plan.plan_id, impact_digest: plan.impact_digest }, { pj });
        setPlanId(plan.plan_id);
        feed(ans);
      } catch (e) {
        if (e instanceof ApiError && e.code === 'dependency_impact_changed') {
          // What would be installed is no longer what is shown: show the new plan.
          setPlan(await form());
          setChanged(true);
          return;
        }
        throw e;
      }
    });

  const cancel = () =>
    run(async () => {
      const ans = await post<{ cancelling: boolean }>('/api/engine/dependency/cancel', { plan_id: planId }, { pj });
      if (!ans.cancelling) setCancelNote(st(lang, 'deps_cancel_committed'));
    });

  const running = !!planId && !isTerminal(record?.state);
  const chosen = targets.find((t) => t.kind === target);
  const targetName = (t: OfferTarget) =>
    t.kind === 'project_venv' ? st(lang, 'deps_target_project_venv', { venv: t.venv || '' }) : st(lang, 'deps_target_quorvel_managed');
  return (
    <section class="dependency-offer" data-role="single-repair" data-module={offer.import_name}>
      <h3>{st(lang, 'repair_title', { script: offer.script, module: offer.import_name })}</h3>
      {offer.requirement ? <p data-role="repair-requirement">{st(lang, 'repair_provided', { requirement: offer.requirement.requirement })}</p> : null}
      {offer.not_pip_installable ? <p class="notice warn">{st(lang, 'repair_not_pip', { label: offer.not_pip_installable.label })}</p> : null}
      {offer.code === 'dependency_repair_rounds_exhausted' ? <p class="notice warn">{st(lang, 'repair_rounds_exhausted')}</p> : null}
      {offer.code === 'dependency_interpreter_pinned' ? <p class="notice warn">{st(lang, 'repair_pinned')}</p> : null}
      {!blocked && !planId ? (
        <>
          {typeof offer.rounds_remaining === 'number' ? <p class="muted">{st(lang, 'repair_rounds', { n: offer.rounds_remaining })}</p> : null}
          {needsName ? (
            <label class="arg-field">
              <span>{st(lang, 'repair_name_it', { module: offer.import_name })}</span>
              <input type="text" value={typed} spellcheck={false} data-role="repair-distribution"
                onInput={(e) => { setTyped((e.target as HTMLInputElement).value); setPlan(null); }} />
            </label>
          ) : null}
          <fieldset class="targets" disabled={busy}>
            <legend>{st(lang, 'deps_target')}</legend>
            {targets.map((t) => (
              <label key={t.kind}>
                <input type="radio" name={`repair-target-${offer.import_name}`} value={t.kind} checked={t.kind === target}
                  disabled={t.available === false} data-target={t.kind}
                  onChange={() => { setTarget(t.kind); setPlan(null); setChanged(false); }} />
                {targetName(t)}
                {t.available === false ? ' ' + st(lang, 'deps_unavailable') : ''}
              </label>
            ))}
          </fieldset>
          {!plan ? (
            <button type="button" disabled={busy || !target || (needsName && !typed.trim())} data-action="repair-plan" onClick={() => void show()}>
              {st(lang, 'repair_plan')}
            </button>
          ) : (
            <>
              {changed ? <p class="notice warn" data-role="deps-changed">{st(lang, 'deps_changed')}</p> : null}
              <ImpactView impact={plan.impact} target={chosen} />
              <div class="modal-actions">
                <button type="button" class="primary" disabled={busy} data-action="repair-confirm" onClick={() => void confirm()}>
                  {st(lang, 'deps_confirm')}
                </button>
              </div>
            </>
          )}
        </>
      ) : null}
      {record ? <ProgressView record={record} targetKind={plan?.target_kind ?? target} /> : null}
      {record && isTerminal(record.state) && record.state !== 'done' && record.retryable === false ? (
        <p class="muted" data-role="repair-not-retryable">{st(lang, 'repair_not_retryable')}</p>
      ) : null}
      {running ? (
        <button type="button" disabled={busy} onClick={() => void cancel()} data-action="repair-cancel">{st(lang, 'deps_cancel')}</button>
      ) : null}
      {cancelNote ? <p class="muted">{cancelNote}</p> : null}
      {error ? <ErrorView error={error} /> : null}
      {record && isTerminal(record.state) && record.state !== 'done' ? (
        <button type="button" class="link" onClick={() => { setPlanId(null); setPlan(null); setChanged(false); }}>{tr('back')}</button>
      ) : null}
    </section>
  );
}
