// A preparation session as the user meets it: on the tile of a script that
// has never drawn a figure here, and on the failure card of a figure whose
// render stopped (a safe-mode refusal, missing data, a missing package,
// needed arguments). The session checks its target without running
// anything of the user's; its report says where it stands, the one remedy
// the engine picks for a failure, and the actions it offers now: run it,
// prepare its dependencies first, run it in the user's own Python once
// confirmed, cancel or check again. The report is read again on every
// change notice of the session; a finished run hands its figures on.
import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, post, recordParams } from '../api';
import { useShell } from '../context';
import { DependencyOfferAction } from './PrepDependencies';
import { FixOffer } from '../fix/FixSession';
import { ConvertOffer } from '../ai/AiConvert';
import { AttemptDiagnostic } from '../help/TraceView';
import { ErrorView } from '../ErrorView';
import { summarizeFailure } from '../failure';
import { errorText, listText, t } from '../i18n';
import { hasScriptText, st, type ScriptTextKey } from '../scripts/texts';
import type { SessionAction } from './action';
import { ArgumentsForm } from '../scripts/ArgumentsForm';

export interface Remedy {
  kind: string;
  silent?: boolean;
  packages?: string[];
  ask?: boolean;
  from?: string;
  to?: string | null;
  source?: string;
}

export interface Requirement {
  id: string;
  kind: string;
  code?: string;
  blocking?: boolean;
  payload?: unknown;
}

export interface CapturedDescriptor {
  asset_id?: string;
  stem?: string;
  script?: string;
  size_mm?: [number, number];
}

export interface SessionReport {
  session_id: string;
  config_revision: number;
  observation_seq: number;
  phase: string;
  outcome: { kind: string; code?: string; reason?: string };
  actions: SessionAction[];
  captured?: CapturedDescriptor[];
  requirements?: Requirement[];
  remedy?: Remedy | null;
  // Why a run drew no figure: the script wrote an image with another
  // drawing library (which one, and the image when it lies in the project).
  no_figure_hint?: { kind?: string; library?: string; in_project?: boolean; path?: string } | null;
  result?: { status?: string; error?: { code?: string; error?: string; message?: string; traceback?: string } | null } | null;
  // The attempt shown (its diagnostic and trace are kept under its id).
  provider?: { plan_id?: string; attempt_id?: string | null } | null;
  // The automatic run the user armed with `run_when_ready`, when there is one.
  intent?: { id: string; status: string; reason: string; waiting_on: string; steps: number; max_steps: number } | null;
}

const BASE = '/api/engine/preparation-sessions';

// The last report of each script's tile, so that a tile drawn again (the
// grid reloaded, the picker reopened) keeps its card and goes on hearing of
// its session.
const tileReports = new Map<string, SessionReport>();

// The newer of two reports of one session.
export function laterReport(a: SessionReport | null, b: SessionReport): SessionReport {
  if (!a || a.session_id !== b.session_id) return b;
  return b.observation_seq >= a.observation_seq ? b : a;
}

// A report's run has ended with figures the user can edit now.
export function finishedWithFigures(r: SessionReport | null): boolean {
  return !!r && (r.phase === 'completed' || r.phase === 'partial') && r.outcome?.kind === 'succeeded';
}

// The script ran to its end and drew no figure: neither a failure nor done.
export function ranWithoutFigure(r: SessionReport | null): boolean {
  return !!r && r.outcome?.kind === 'execution_finished_no_figure';
}

// The last report a script's tile heard of its session, if any.
export function lastTileReport(pj: string | null, script: string): SessionReport | null {
  return tileReports.get(`${pj ?? ''}\n${script}`) ?? null;
}

// Where a script's tile stands after its session's last report: never run
// here, running now, ended in a failure, or ran to the end without drawing.
export type RunState = 'never' | 'running' | 'failed' | 'no_figure';

export function runState(r: SessionReport | null): RunState {
  if (!r || !r.provider?.attempt_id) return 'never';
  if (r.phase === 'running' || r.phase === 'awaiting_runtime_input' || r.phase === 'preparing_environment') return 'running';
  if (ranWithoutFigure(r)) return 'no_figure';
  if (r.result?.status === 'error' || r.outcome?.kind === 'failed' || r.outcome?.kind === 'blocked') return 'failed';
  return 'never';
}

// The error a report shows as the script's own: its last line (the
// exception, with the user's line where the traceback names it) and the
// traceback, kept for one click.
export interface ShownFailure {
  headline: string;
  file: string;
  line: number | null;
  traceback: string;
}

export function shownFailure(r: SessionReport | null): ShownFailure | null {
  const e = r?.result?.error;
  const traceback = typeof e?.traceback === 'string' ? e.traceback : '';
  if (!traceback.trim()) return null;
  const s = summarizeFailure(traceback);
  const lines = traceback.trim().split('\n');
  return {
    headline: s?.headline ?? lines[lines.length - 1].trim(),
    file: s?.file ?? '',
    line: s?.line ?? null,
    traceback: s?.frames ?? traceback,
  };
}

// What a session is made for: a script (a tile, a figure's failure card,
// which runs the script again with the arguments of its last success), or
// a known panel.
export type PrepTarget = { script: string; reuse_last_success?: boolean } | { id: string };

export function PrepSession({
  target,
  onFinished,
  start = 'click',
  remedyFor,
  onArguments,
  hideDependencies = false,
  onReport,
}: {
  target: PrepTarget;
  onFinished: (r: SessionReport) => void;
  // `click`: a Run button creates the session and claims its run (a
  // never-run tile); `check`: the session is checked at once and its
  // report shown, nothing is claimed (a failure card).
  start?: 'click' | 'check';
  // The failure that led here, until the session has its own.
  remedyFor?: string;
  onArguments?: () => void;
  // A dependency offer shown beside the card already.
  hideDependencies?: boolean;
  // Hears every report the card shows (the tile's badge follows it).
  onReport?: (r: SessionReport | null) => void;
}) {
  const { pj, hub, lang } = useShell();
  const tileKey = start === 'click' && 'script' in target ? `${pj ?? ''}\n${target.script}` : null;
  const [report, setReportState] = useState<SessionReport | null>(() => (tileKey ? tileReports.get(tileKey) ?? null : null));
  const setReport = (next: SessionReport | null | ((cur: SessionReport | null) => SessionReport | null)) =>
    setReportState((cur) => {
      const r = typeof next === 'function' ? next(cur) : next;
      if (tileKey) {
        if (r) tileReports.set(tileKey, r);
        else tileReports.delete(tileKey);
      }
      return r;
    });
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [confirming, setConfirming] = useState<SessionAction | null>(null);
  const [arming, setArming] = useState(false);
  const [adopted, setAdopted] = useState<string | null>(null);
  const sessionId = report?.session_id ?? null;
  const script = 'script' in target ? target.script : null;

  useEffect(() => {
    if (!sessionId) return;
    const reread = () =>
      get<SessionReport>(`${BASE}/${encodeURIComponent(sessionId)}`, { pj })
        .then((r) => setReport((cur) => laterReport(cur, r)))
        .catch(setError);
    return hub.subscribe((name, data) => {
      if ((name === 'preparation.session' && data.session_id === sessionId) || name === 'stream.reconnected') void reread();
    });
  }, [sessionId, pj, hub]);

  useEffect(() => {
    onReport?.(report);
  }, [report]);

  useEffect(() => {
    if (report && (report.phase === 'completed' || report.phase === 'partial')) {
      // A run that drew nothing keeps its card: the tile stays, and says so.
      if (tileKey && !ranWithoutFigure(report)) tileReports.delete(tileKey);
      onFinished(report);
    }
  }, [report?.phase, report?.outcome?.kind]);

  const claim = (r0: SessionReport, action: SessionAction, extra: Record<string, unknown>) =>
    post<{ claimed: boolean; report: SessionReport }>(`${BASE}/${encodeURIComponent(r0.session_id)}/actions`,
      { action_id: action.id, expected_config_revision: r0.config_revision, ...extra }, { pj });

  // A run whose check went out of date since (the data file it missed is
  // there now, the environment changed) is checked again and run, once:
  // the user asked for a run, not for another round of checking.
  const renewAndRun = async (r0: SessionReport): Promise<boolean> => {
    const fresh = await get<SessionReport>(`${BASE}/${encodeURIComponent(r0.session_id)}`, { pj });
    const recheck = fresh.actions.find((a) => a.kind === 'recheck');
    if (!recheck) return false;
    const checked = (await claim(fresh, recheck, {})).report;
    setReport((cur) => laterReport(cur, checked));
    const run = checked.actions.find((a) => a.kind === 'run');
    if (!run) return true;
    if (run.impact?.script_writes?.declared_output_arguments) {
      setConfirming(run);
      return true;
    }
    const ran = await claim(checked, run, {});
    setReport((cur) => laterReport(cur, ran.report));
    return true;
  };

  const act = async (action: SessionAction, extra: Record<string, unknown> = {}, current: SessionReport | null = report) => {
    if (!current) return;
    const r0 = current;
    setBusy(true);
    setError(null);
    try {
      const ans = await claim(r0, action, extra);
      setReport((cur) => laterReport(cur, ans.report));
      setConfirming(null);
    } catch (e) {
      if (action.kind === 'run' && e instanceof ApiError && e.code === 'preparation_plan_stale') {
        setConfirming(null);
        try {
          if (await renewAndRun(r0)) return;
        } catch (again) {
          e = again;
        }
      }
      setError(e);
      // The session moved on (a new revision, a changed impact): show its
      // report as it is now, with the actions it offers now.
      if (e instanceof ApiError && e.status === 409) {
        const fresh = await get<SessionReport>(`${BASE}/${encodeURIComponent(r0.session_id)}`, { pj }).catch(() => null);
        if (fresh) setReport(fresh);
      }
    } finally {
      setBusy(false);
    }
  };

  // A run whose impact discloses written files is confirmed first.
  const runOrAsk = (r: SessionReport) => {
    const run = r.actions.find((a) => a.kind === 'run');
    if (!run) return;
    if (run.impact?.script_writes?.declared_output_arguments) setConfirming(run);
    else void act(run, {}, r);
  };

  const check = async (claim: boolean) => {
    setBusy(true);
    setError(null);
    try {
      const r = await post<SessionReport>(BASE, target, { pj });
      setReport(r);
      setBusy(false);
      if (claim) runOrAsk(r);
    } catch (e) {
      setError(e);
      setBusy(false);
    }
  };

  useEffect(() => {
    if (start === 'check') void check(false);
  }, []);

  const phaseText = (p: string) => {
    const key = `prep_phase_${p}`;
    return hasScriptText(key) ? st(lang, key) : p;
  };
  const actions = report?.actions ?? [];
  const outcomeCode = report?.outcome?.code ?? '';
  // The failure card shows its error above already.
  const shownCode = report && report.phase === 'action_required' && outcomeCode !== remedyFor ? outcomeCode : '';
  const remedy = report?.remedy ?? null;
  const argumentsOffered = !!onArguments && (
    (report?.requirements ?? []).some((q) => q.kind === 'script_arguments') ||
    outcomeCode === 'script_needs_arguments' || remedyFor === 'script_needs_arguments');
  // Where the arguments are what is missing, the next step is the
  // Arguments… button beside the line, not an assistant.
  const argumentsAreTheFix = argumentsOffered && (outcomeCode === 'script_needs_arguments' || (!outcomeCode && remedyFor === 'script_needs_arguments'));
  const shownError = report?.result?.error ?? null;
  const failure = shownCode ? shownFailure(report) : null;
  const noFigure = ranWithoutFigure(report);
  // The sentence of the failure; where it would only repeat the script's
  // own error, which stands below it, it says that the script raised one.
  const outcomeText = () => {
    const message = shownError?.message ?? shownError?.error ?? shownCode;
    const said = errorText(lang, { code: shownCode, message, params: report ? failureParams(report) : {} });
    const repeats = !!failure && (said.includes(failure.headline) || failure.headline.includes(said));
    return st(lang, 'prep_failed', { code: repeats ? st(lang, 'prep_script_raised') : said });
  };
  return (
    <div class={start === 'check' ? 'script-run prep-card' : 'script-run'} data-role="script-run" data-script={script ?? ''} data-panel-id={'id' in target ? target.id : ''}
      data-phase={report?.phase ?? ''} data-outcome={report?.outcome?.kind ?? ''} data-session-id={sessionId ?? ''}
      data-attempt-id={report?.provider?.attempt_id ?? ''}>
      {!report && start === 'click' ? (
        <button type="button" class="primary" disabled={busy} onClick={() => void check(true)} data-action="script-run">{st(lang, 'prep_run')}</button>
      ) : null}
      {!report && start === 'check' && !error ? <span class="muted">{st(lang, 'prep_checking')}</span> : null}
      {report ? (
        <>
          <span class="badge" data-role="prep-phase" data-no-figure={noFigure ? 'true' : undefined}>
            {noFigure ? st(lang, 'prep_ran_no_figure') : phaseText(report.phase)}
          </span>
          {shownCode ? (
            <span class="muted" data-role="prep-outcome" data-code={shownCode}>{outcomeText()}</span>
          ) : null}
          {failure ? <FailureLines failure={failure} /> : null}
          {noFigure ? (
            <span class="muted" data-role="prep-no-figure" data-code={outcomeCode}>{st(lang, 'prep_no_figure')}</span>
          ) : null}
          {argumentsAreTheFix && report.phase === 'action_required' ? (
            <span class="muted" data-role="prep-remedy" data-remedy="arguments">{st(lang, 'remedy_arguments')}</span>
          ) : remedy ? <RemedyLine remedy={remedy} errorShown={!!shownCode || !!remedyFor} noFigure={noFigure} /> : !report.result && remedyFor ? (
            <span class="muted" data-role="prep-hint">{st(lang, 'prep_hint_retry')}</span>
          ) : null}
          <span class="prep-actions">
            {actions.map((a) => {
              if (a.kind === 'run')
                return <button key={a.id} type="button" class="primary" disabled={busy} data-action="prep-run" onClick={() => runOrAsk(report)}>{st(lang, remedyFor ? 'prep_run_again' : 'prep_run')}</button>;
              if (a.kind === 'cancel')
                return <button key={a.id} type="button" disabled={busy} data-action="prep-cancel" onClick={() => void act(a)}>{st(lang, 'prep_cancel')}</button>;
              if (a.kind === 'recheck')
                return <button key={a.id} type="button" disabled={busy} data-action="prep-recheck" onClick={() => void act(a)}>{st(lang, 'prep_recheck')}</button>;
              // The engine lists it only for the page (its session cookie, no
              // credential header), whether in a browser or in the desktop window.
              if (a.kind === 'confirm_native_run' && a.confirm_token)
                return <button key={a.id} type="button" disabled={busy} data-action="prep-confirm-native" onClick={() => void act(a, { confirm_token: a.confirm_token })}>{st(lang, 'prep_confirm_native')}</button>;
              return null;
            })}
            {argumentsOffered ? (
              <button type="button" disabled={busy} data-action="prep-arguments" onClick={onArguments}>{st(lang, 'args_button')}</button>
            ) : null}
          </span>
          {report.intent ? (
            <span class="muted" data-role="prep-intent" data-status={report.intent.status}>
              {st(lang, 'prep_intent', { status: report.intent.status })}
              {report.intent.reason ? st(lang, 'prep_intent_reason', { reason: report.intent.reason }) : ''}
            </span>
          ) : null}
          {actions.filter((a) => a.kind === 'run_when_ready').map((a) =>
            !arming ? (
              <button key={a.id} type="button" disabled={busy} data-action="prep-when-ready" onClick={() => setArming(true)}>{st(lang, 'prep_when_ready')}</button>
            ) : (
              // The bounds of what it may install unasked, confirmed by echoing their digest.
              <div key={a.id} class="dependency-offer" data-role="prep-when-ready">
                <p>{st(lang, 'prep_when_ready_what', { packages: a.impact?.run_intent?.max_packages ?? 0 })}</p>
                <div class="modal-actions">
                  <button type="button" onClick={() => setArming(false)}>{st(lang, 'prep_cancel')}</button>
                  <button type="button" class="primary" disabled={busy || !a.impact?.impact_digest} data-action="prep-when-ready-confirm"
                    onClick={() => { setArming(false); void act(a, { impact_digest: a.impact?.impact_digest }); }}>
                    {st(lang, 'prep_when_ready_confirm')}
                  </button>
                </div>
              </div>
            ))}
          {report.phase === 'action_required' && report.provider?.attempt_id ? (
            <AttemptDiagnostic kind="preparation" traceKind="preparation" taskRef={report.provider.attempt_id} />
          ) : null}
          {remedy?.kind === 'convert_to_matplotlib' && script ? (
            <ConvertOffer script={script} hint={report.no_figure_hint ?? null} onAdopted={setAdopted} />
          ) : null}
          {adopted ? (
            // The adopted script draws nothing until it runs: it says so, with its Run.
            <div data-role="convert-adopted-run" data-script={adopted}>
              <p>{st(lang, 'convert_run_needed', { script: adopted })}</p>
              <PrepSession target={{ script: adopted }} onFinished={onFinished} />
            </div>
          ) : null}
          {report.phase === 'action_required' && script ? (
            <FixOffer sessionId={report.session_id} script={script} onSettled={() =>
              void get<SessionReport>(`${BASE}/${encodeURIComponent(report.session_id)}`, { pj }).then((r) => setReport((cur) => laterReport(cur, r))).catch(setError)} />
          ) : null}
          {hideDependencies ? null : actions.filter((a) => a.kind === 'prepare_dependencies').map((a) => (
            <DependencyOfferAction key={a.id} action={a} busy={busy} onConfirm={(digest) => void act(a, { impact_digest: digest })} />
          ))}
        </>
      ) : null}
      {confirming ? (
        <div class="modal-backdrop">
          <div class="modal" role="dialog" aria-modal="true" data-role="prep-confirm">
            <h2>{script ?? ('id' in target ? target.id : '')}</h2>
            <p>{st(lang, 'prep_output_args', { n: confirming.impact?.script_writes?.declared_output_arguments ?? 0 })}</p>
            {confirming.impact?.writes_to_project?.length ? <p class="muted">{st(lang, 'prep_writes', { files: listText(lang, confirming.impact.writes_to_project) })}</p> : null}
            <div class="modal-actions">
              <button type="button" onClick={() => setConfirming(null)}>{st(lang, 'prep_cancel')}</button>
              <button type="button" class="primary" disabled={busy} onClick={() => void act(confirming)} data-action="prep-run-confirmed">{st(lang, 'prep_run')}</button>
            </div>
          </div>
        </div>
      ) : null}
      {error ? <ErrorView error={error} /> : null}
    </div>
  );
}

// The wording parameters of the failure a report shows: those of its
// error, and for a missing data file the file and script its requirement
// names when the error does not.
export function failureParams(report: SessionReport): Record<string, unknown> {
  const params = recordParams((report.result?.error ?? {}) as Record<string, unknown>);
  delete params.message;
  const data = (report.requirements ?? []).find((q) => q.kind === 'input_location');
  const payload = data?.payload && typeof data.payload === 'object' ? (data.payload as Record<string, unknown>) : null;
  if (payload) {
    if (params.file === undefined && typeof payload.requested === 'string' && payload.requested) params.file = payload.requested;
    if (params.script === undefined && typeof payload.script === 'string' && payload.script) params.script = payload.script;
  }
  return params;
}

// The script's own error on its card: the exception's line, with the
// user's line where it failed, and the traceback one click away.
function FailureLines({ failure }: { failure: ShownFailure }) {
  const { lang } = useShell();
  return (
    <span class="prep-failure" data-role="prep-failure">
      <strong class="error-headline" data-role="prep-error-headline">
        {failure.headline}
        {failure.file && failure.line !== null ? ` — ${t(lang, 'at_line', { file: failure.file, line: failure.line })}` : ''}
      </strong>
      <details data-role="prep-traceback">
        <summary data-action="show-traceback">{t(lang, 'details')}</summary>
        <pre data-role="traceback">{failure.traceback}</pre>
      </details>
    </span>
  );
}

// The one next step the engine picks for a failure, as a line of text; its
// button, where there is one, is the session's action beside it.
export function RemedyLine({ remedy, errorShown = true, noFigure = false }: { remedy: Remedy; errorShown?: boolean; noFigure?: boolean }) {
  const { lang } = useShell();
  // After a run that drew nothing there is no error to look at: the line
  // speaks of the missing figure. With no error shown above it, the line
  // does not point at one.
  const own = `${remedyKey(remedy)}_no_figure`;
  const key = noFigure && hasScriptText(own) ? own
    : remedy.kind === 'connect_ai' && !errorShown ? 'remedy_connect_ai_alone' : remedyKey(remedy);
  return (
    <span class="muted" data-role="prep-remedy" data-remedy={remedy.kind}>
      {hasScriptText(key) ? st(lang, key as ScriptTextKey, { packages: listText(lang, remedy.packages ?? []), from: remedy.from ?? '', to: remedy.to ?? '' }) : remedy.kind}
    </span>
  );
}

export function remedyKey(remedy: Remedy): string {
  if (remedy.kind === 'switch_native') return remedy.silent ? 'remedy_switch_native_silent' : 'remedy_switch_native';
  if (remedy.kind === 'change_python') return remedy.to ? 'remedy_change_python_to' : 'remedy_change_python';
  return `remedy_${remedy.kind}`;
}

// A never-run script's tile (and its picker): Run checks it and runs it in
// one go; a script that needs arguments gets them here too, and saving them
// runs it: the card then says what that run drew, in place of the session's
// earlier report, which it replaced. `onState` hears where the script
// stands after each report (the tile's badge).
export type ScriptState = RunState | 'drawn';

export function ScriptRun({ script, onFinished, onState }: {
  script: string;
  onFinished: () => void;
  onState?: (state: ScriptState, code: string) => void;
}) {
  const { pj, lang } = useShell();
  const [asking, setAsking] = useState(false);
  const [drew, setDrew] = useState<string[] | null>(null);
  return (
    <>
      {drew ? (
        <div class="script-run" data-role="script-run" data-script={script} data-phase="completed" data-outcome="succeeded">
          <span class="muted" data-role="prep-ran">{st(lang, 'prep_ran_drew', { figures: listText(lang, drew) })}</span>
        </div>
      ) : (
        <PrepSession target={{ script }} onFinished={() => onFinished()} onArguments={() => setAsking(true)}
          onReport={(r) => onState?.(runState(r), r?.outcome?.code ?? '')} />
      )}
      {asking ? (
        <ArgumentsForm script={script} onClose={() => setAsking(false)} onSaved={(result) => {
          setAsking(false);
          tileReports.delete(`${pj ?? ''}\n${script}`);
          setDrew(drawnStems(result.descriptors));
          onState?.('drawn', '');
          onFinished();
        }} />
      ) : null}
    </>
  );
}

// The names of the figures a run's answer lists.
export function drawnStems(descriptors: unknown): string[] {
  const out: string[] = [];
  for (const d of Array.isArray(descriptors) ? descriptors : [])
    if (d && typeof d === 'object' && typeof (d as CapturedDescriptor).stem === 'string') out.push((d as CapturedDescriptor).stem!);
  return [...new Set(out)];
}
