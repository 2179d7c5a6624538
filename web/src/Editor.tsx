import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { editsText, useMenuCommand } from './desktop/menu';
import { ApiError, post, withQuery } from './api';
import { loadEdits, saveEdits } from './edits';
import { roleName } from './i18n';
import { useShell } from './context';
import { PropertyControl } from './Controls';
import { ErrorView } from './ErrorView';
import {
  drawnBox,
  editableProps,
  elementName,
  findElement,
  groupByRole,
  pickAt,
  propOf,
  type Manifest,
} from './manifest';
import { PatchHistory, type Patch } from './patches';
import { CJK_FACE, cjkFacePatches, glyphGaps } from './glyphs';
import { RenderQueue } from './renderqueue';
import type { PanelEntry, RenderAnswer } from './types';
import { useFigureRules } from './publication/FigureRules';
import { FigureHistory } from './history/FigureHistory';
import { loadImage, previewOf, type Preview } from './preview';
import { ArgumentsForm } from './scripts/ArgumentsForm';
import { MissingData, missingPayloadOf, ScriptBackups } from './scripts/MissingData';
import { hasScriptText, st, type ScriptTextKey } from './scripts/texts';
import { DependencyOffer, offerOf } from './deps/DependencyOffer';
import { SingleRepair } from './deps/SingleRepair';
import { repairOfferOf } from './deps/repair';
import { PrepSession, finishedWithFigures, type SessionReport } from './prep/ScriptRun';
import { figureFor, panelTitle } from './PanelGrid';
import { RememberedAnswers, useRememberedAnswers } from './scripts/RememberedAnswers';
import { AiEdit } from './ai/AiEdit';
import { at } from './ai/texts';

// Edit state per tab: leaving a panel and coming back keeps its edits; the
// browser's storage keeps each list across reloads and restarts, restored
// over the baked baseline as one step that undo takes back.
const histories = new Map<string, PatchHistory>();

export function historyOf(pj: string, panel: PanelEntry): PatchHistory {
  const key = `${pj}\n${panel.id}`;
  let h = histories.get(key);
  if (!h) {
    h = new PatchHistory(panel.baked_overrides ?? []);
    const stored = loadEdits(pj, panel.id);
    if (stored) h.replace(stored);
    histories.set(key, h);
  }
  return h;
}

interface Unrestored {
  gid: string;
  prop: string;
  value?: unknown;
  hasValue: boolean;
  reason: string;
}

// The `unrestored` entries of a render answer ({gid, prop, value, reason},
// or {entry, reason}) that name their field.
function unrestoredEntries(answer: unknown): Unrestored[] {
  const out: Unrestored[] = [];
  if (!Array.isArray(answer)) return out;
  for (const u of answer) {
    if (!u || typeof u !== 'object') continue;
    const rec = u as Record<string, unknown>;
    const entry = rec.entry && typeof rec.entry === 'object' ? (rec.entry as Record<string, unknown>) : rec;
    if (typeof entry.gid !== 'string' || typeof entry.prop !== 'string') continue;
    out.push({
      gid: entry.gid,
      prop: entry.prop,
      value: entry.value,
      hasValue: 'value' in entry,
      reason: typeof rec.reason === 'string' ? rec.reason : 'other',
    });
  }
  return out;
}

// Why each (gid, prop) of the list was not applied.
export function unrestoredByField(answer: unknown): Map<string, string> {
  return new Map(unrestoredEntries(answer).map((u) => [`${u.gid}\n${u.prop}`, u.reason]));
}

// Cancel shows once a run has taken this long.
const CANCEL_AFTER_MS = 1000;

// A project whose files were replaced (a tutorial reset) starts afresh.
export function forgetHistories(pj: string): void {
  for (const key of [...histories.keys()]) if (key.startsWith(`${pj}\n`)) histories.delete(key);
}

// Failures that the script's preparation session knows what to do about:
// the failure card becomes that session's report, remedy and actions.
export const PREPARABLE = new Set([
  'safe_file_operation_blocked',
  'missing_input',
  'missing_dependency',
  'dependency_preparation_required',
  'script_needs_arguments',
  // A script that painted with another library: run again through its
  // session, it names the conversion to matplotlib.
  'no_figures_captured',
  'no_figures_captured_silent',
]);

// The state of the figure shown, for the engine's hand-off ledger: a
// repeated hand-off found it already on screen.
export function displayAck(id: string, busy: boolean, error: unknown, manifest: Manifest | null): Record<string, unknown> {
  if (!busy && error instanceof ApiError) return { id, status: 'failed', code: error.code };
  if (!busy && manifest) return { id, status: 'ok', manifest_elements: (manifest.elements ?? []).length };
  return { id, status: 'displayed' };
}

function render(pj: string, id: string, patches: Patch[], purpose: 'foreground' | 'neighbour', signal?: AbortSignal) {
  return post<RenderAnswer>('/api/engine/render', { id, patches, purpose, inline_svg: purpose === 'foreground' }, { pj, signal });
}

const WIDTH_KEY = 'quorvel.properties_width';

function storedWidth(): number {
  try {
    const n = Number(localStorage.getItem(WIDTH_KEY));
    return Number.isFinite(n) && n >= 220 && n <= 900 ? n : 300;
  } catch {
    return 300;
  }
}

export function Editor({
  panel,
  neighbours,
  onBack,
  projectDir,
  handoffs = 0,
}: {
  panel: PanelEntry;
  neighbours: PanelEntry[];
  onBack: () => void;
  projectDir?: string;
  // Counts the hand-offs of this very figure while it is on screen.
  handoffs?: number;
}) {
  const { pj, hub, tr, lang, setFailing, openPanel } = useShell();
  const history = useMemo(() => historyOf(pj!, panel), [pj, panel.id]);
  const [list, setList] = useState<Patch[]>(history.list);
  const [manifest, setManifest] = useState<Manifest | null>(null);
  const [rev, setRev] = useState<number | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [refused, setRefused] = useState<Map<string, string>>(new Map());
  // Values the figure refused whose steps were taken back, by field.
  const [retracted, setRetracted] = useState<Map<string, string>>(new Map());
  const [busySince, setBusySince] = useState<number | null>(null);
  const [now, setNow] = useState(() => Date.now());
  const [propWidth, setPropWidth] = useState(storedWidth);
  const cancelled = useRef(false);
  const [cancelling, setCancelling] = useState(false);
  const figureRef = useRef<HTMLDivElement>(null);
  const previewRef = useRef<Preview | null>(null);
  const neighboursDone = useRef(false);
  const abort = useRef(new AbortController());
  const [dialog, setDialog] = useState<'arguments' | 'backups' | 'answers' | null>(null);
  const [answersEpoch, setAnswersEpoch] = useState(0);
  const [aiOpen, setAiOpen] = useState(false);
  // A runtime figure's staleness as the engine judges it (a hint only: it
  // knows the script and its data rules, not the data files themselves).
  const [runtimeStatus, setRuntimeStatus] = useState<string | null>(null);
  useEffect(() => {
    if (!panel.id.startsWith('runtime:')) return;
    post<{ status?: string }>('/api/runtime/status', { id: panel.id }, { pj })
      .then((a) => setRuntimeStatus(typeof a.status === 'string' ? a.status : null))
      .catch(() => setRuntimeStatus(null));
  }, [pj, panel.id, rev]);

  // Read again after each render: a run may have remembered an answer.
  const remembered = useRememberedAnswers(panel.script, answersEpoch * 100000 + (rev ?? 0));

  const queue = useMemo(
    () =>
      new RenderQueue<Patch[], { answer: RenderAnswer; preview: Preview }>(
        async (patches) => {
          // Leaving the panel stops waiting for its renders.
          const answer = await render(pj!, panel.id, patches, 'foreground', abort.current.signal);
          // The new preview is loaded before it is shown, so the figure
          // never flashes empty between two renders.
          const next = previewOf(answer, panel.id, pj);
          try {
            await loadImage(next.url);
          } catch (e) {
            if (next.blob) URL.revokeObjectURL(next.url);
            throw e;
          }
          return { answer, preview: next };
        },
        (outcome, latest) => {
          if (outcome.result && !latest) {
            if (outcome.result.preview.blob) URL.revokeObjectURL(outcome.result.preview.url);
            return;
          }
          if (outcome.error) {
            if (cancelled.current && latest) {
              cancelled.current = false;
              setError(new ApiError(0, 'run_cancelled', tr('run_cancelled')));
              return;
            }
            if ((outcome.error as Error)?.name === 'AbortError') return;
            if (outcome.error instanceof ApiError && outcome.error.code === 'queue_superseded') return;
            if (!latest) return;
            setError(outcome.error);
            setFailing(panel.id, true);
            return;
          }
          cancelled.current = false;
          const { answer, preview: next } = outcome.result!;
          const old = previewRef.current;
          previewRef.current = next;
          setPreview(next);
          if (old?.blob) URL.revokeObjectURL(old.url);
          setManifest(answer.manifest ?? null);
          setRev(answer.rev);
          const refusedNow = unrestoredByField(answer.unrestored);
          // A value the figure refused is no edit: the newest step that set
          // it is taken back (no count, no undo step), and its field keeps
          // saying why.
          const takenBack = new Map<string, string>();
          for (const u of unrestoredEntries(answer.unrestored)) {
            const back = u.hasValue ? history.retract(u.gid, u.prop, u.value) : null;
            if (!back) continue;
            takenBack.set(`${u.gid}\n${u.prop}`, u.reason);
            refusedNow.delete(`${u.gid}\n${u.prop}`);
            setList(back);
            saveEdits(pj!, panel.id, back, panel.baked_overrides ?? []);
          }
          setRetracted(takenBack);
          setRefused(refusedNow);
          setError(null);
          setFailing(panel.id, false);
          if (!neighboursDone.current) {
            neighboursDone.current = true;
            void warmNeighbours();
          }
        },
        (b) => {
          setBusy(b);
          setBusySince(b ? Date.now() : null);
        },
        // Stopped at its question, the run is over: a redraw asked for
        // while it waited would only ask again.
        (outcome) => outcome.error instanceof ApiError && outcome.error.code === 'script_stopped',
      ),
    [pj, panel.id],
  );

  // Elapsed time of a running render, and Cancel once it runs long.
  useEffect(() => {
    if (busySince === null) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), 250);
    return () => window.clearInterval(timer);
  }, [busySince]);
  const elapsedMs = busySince === null ? 0 : Math.max(0, now - busySince);

  // Cancel ends the run: the engine kills the figure's worker session at
  // once (invalidate with force) and answers when it is gone; the render
  // waiting on it then ends, and only then does the panel say the run was
  // cancelled. The next render builds afresh.
  const cancel = async () => {
    if (cancelling) return;
    setCancelling(true);
    cancelled.current = true;
    try {
      const answer = await post<{ invalidated: boolean }>('/api/engine/invalidate', { id: panel.id, force: true }, { pj });
      if (!answer.invalidated) {
        cancelled.current = false;
        setError(new ApiError(0, 'cancel_not_possible', tr('cancel_not_possible')));
      }
    } catch (e) {
      cancelled.current = false;
      setError(e);
    } finally {
      setCancelling(false);
    }
  };

  // Neighbours are rendered ahead, one at a time, once this panel shows,
  // so moving to them is quick; their answers are not shown. The engine
  // runs only a neighbour whose script last finished well, and a question
  // it asks ends it: its tile then says it needs input.
  const warmNeighbours = async () => {
    for (const n of neighbours) {
      if (abort.current.signal.aborted) return;
      try {
        await render(pj!, n.id, historyOf(pj!, n).list, 'neighbour', abort.current.signal);
      } catch (e) {
        if (e instanceof ApiError && e.code === 'script_needs_input') setFailing(n.id, true, e.code);
      }
    }
  };

  useEffect(() => {
    queue.request(history.list);
    return () => {
      abort.current.abort();
      queue.close();
      if (previewRef.current?.blob) URL.revokeObjectURL(previewRef.current.url);
    };
  }, [queue]);

  // A change of the script on disk redraws the panel with the same edits;
  // while the remembered answers are open (a change there counts as one),
  // once they are closed, as that dialog says.
  const answersOpen = useRef(false);
  answersOpen.current = dialog === 'answers';
  const redrawOnClose = useRef(false);
  useEffect(
    () =>
      hub.subscribe((name, data) => {
        if (name !== 'panel.file_changed') return;
        const files = Array.isArray(data.files) ? (data.files as string[]) : null;
        const stems = Array.isArray(data.stems) ? (data.stems as string[]) : [];
        const mine = files ? files.includes(panel.id) : stems.includes(panel.stem ?? panel.name);
        if (!mine) return;
        if (answersOpen.current) redrawOnClose.current = true;
        else queue.request(history.list);
      }),
    [hub, queue],
  );

  // New data path rules (from another window, or an assistant's link): a
  // panel that failed draws again under them.
  const failedRef = useRef(false);
  failedRef.current = !!error;
  useEffect(
    () =>
      hub.subscribe((name) => {
        if (name === 'input_remap_changed' && failedRef.current) queue.request(history.list);
      }),
    [hub, queue],
  );
  const redraw = () => queue.request(history.list);
  // A run that registered this figure anew is edited as that figure: the
  // live figure of a run in the user's own Python, or a runtime figure drawn
  // under the run configuration just saved (a figure file on disk draws
  // again instead: its script's default configuration is now the saved one).
  const takeFigures = (descriptors: unknown, fromFile: boolean) => {
    const next = figureFor(descriptors, panel.stem ?? panel.name);
    if (next && next.id !== panel.id && (fromFile || panel.id.startsWith('runtime:'))) openPanel(next);
    else redraw();
  };
  const preparableCode = error instanceof ApiError && PREPARABLE.has(error.code) && panel.script ? error.code : null;
  const prepFinished = (r: SessionReport) => {
    if (finishedWithFigures(r)) takeFigures(r.captured, true);
  };

  // A repeated hand-off of the figure on screen: the engine's ledger learns
  // what the window shows now.
  const ackState = useRef({ busy, error, manifest });
  ackState.current = { busy, error, manifest };
  useEffect(() => {
    if (!handoffs) return;
    const { busy: b, error: e, manifest: m } = ackState.current;
    post('/api/handoff/display-ack', displayAck(panel.id, b, e, m), { pj }).catch(() => {});
  }, [handoffs]);
  const missing = missingPayloadOf(error);
  const offer = offerOf(error);
  // A run that stopped on one missing import offers that module's repair;
  // a script stopped before it ran offers preparing all it declares.
  const repair = repairOfferOf(error);
  const lacksPackages = error instanceof ApiError && (error.code === 'dependency_preparation_required' || error.code === 'missing_dependency');

  const apply = (next: Patch[] | null) => {
    if (!next) return;
    setList(next);
    saveEdits(pj!, panel.id, next, panel.baked_overrides ?? []);
    queue.request(next);
  };
  // Texts that draw boxes, said as the figure is drawn, with the face that
  // has their CJK characters as one step of the history.
  const gaps = useMemo(() => glyphGaps(manifest), [manifest]);
  const facePatches = useMemo(() => cjkFacePatches(gaps), [gaps]);
  const useFace = () =>
    apply(history.replace([...list.filter((p) => !facePatches.some((f) => f.gid === p.gid && f.prop === p.prop)), ...facePatches]));
  const undo = () => apply(history.undo());
  const redo = () => apply(history.redo());
  useMenuCommand('menu-undo', undo, history.canUndo);
  useMenuCommand('menu-redo', redo, history.canRedo);
  // A specification fix lands as one step of the history.
  const rules = useFigureRules({ panel, manifest, list, onApply: (next) => apply(history.replace(next)), onUndo: undo });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const target = e.target as HTMLElement | null;
      // A text field lets go of the focus first; a check box or a list
      // keeps nothing Escape could take back.
      const typing = editsText(target);
      // Undo and redo come by the menu's keys (desktop/menu.ts). A key
      // pressed on the window's own bar (the language list, the project
      // tabs) is not the editor's: closing the list does not leave it.
      if (target && typeof target.closest === 'function' && target.closest('header.top')) return;
      if (e.key === 'Escape' && !document.querySelector('.modal-backdrop')) {
        if (typing) (target as HTMLElement).blur();
        else if (selected) setSelected(null);
        else onBack();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  });

  const el = selected ? findElement(manifest, selected) : undefined;
  const box = el ? drawnBox(el) : null;
  const size = manifest?.size_mm;
  const ratio =
    size && size.length === 2 && size[0] > 0 && size[1] > 0
      ? `${size[0]} / ${size[1]}`
      : panel.native_w_mm && panel.native_h_mm
        ? `${panel.native_w_mm} / ${panel.native_h_mm}`
        : '4 / 3';

  const onFigureClick = (e: MouseEvent) => {
    const r = figureRef.current?.getBoundingClientRect();
    if (!r || !manifest) return;
    const hit = pickAt(manifest, (e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height);
    setSelected(hit ? hit.gid : null);
  };

  const placeholder = withQuery('/api/render', { id: panel.id, w: 800, pj, v: panel.mtime });

  return (
    <div class="editor" data-panel-id={panel.id} data-rev={rev ?? ''} data-busy={busy ? 'true' : 'false'}>
      <div class="editor-bar">
        <button type="button" onClick={onBack} data-action="back">
          ← {tr('back')}
        </button>
        <strong class="editor-title" title={panel.script} data-role="editor-title">
          {panelTitle(panel)}
        </strong>
        <button type="button" onClick={undo} disabled={!history.canUndo} data-action="undo" title="Ctrl+Z">
          {tr('undo')}
        </button>
        <button type="button" onClick={redo} disabled={!history.canRedo} data-action="redo" title="Ctrl+Shift+Z">
          {tr('redo')}
        </button>
        <span class="muted" data-role="edit-count">{tr('edits', { n: list.length })}</span>
        {runtimeStatus && runtimeStatus !== 'fresh' && hasScriptText(`runtime_${runtimeStatus}`) ? (
          <span class="badge" data-role="runtime-status" data-status={runtimeStatus}>
            {st(lang, 'runtime_status_note', { status: st(lang, `runtime_${runtimeStatus}` as ScriptTextKey) })}
          </span>
        ) : null}
        {panel.script ? (
          <>
            <button type="button" onClick={() => setDialog('arguments')} data-action="arguments">{st(lang, 'args_button')}</button>
            <button type="button" onClick={() => setDialog('backups')} data-action="backups">{st(lang, 'backups_button')}</button>
            <button type="button" onClick={() => setAiOpen((v) => !v)} aria-pressed={aiOpen} data-action="ai-open">{at(lang, 'ai_button')}</button>
            {remembered.length ? (
              <button type="button" onClick={() => setDialog('answers')} data-action="answers">{st(lang, 'answers_button')}</button>
            ) : null}
          </>
        ) : null}
        <span class="status-slot" aria-live="polite">
          {busy ? (manifest ? tr('rendering') : tr('first_render')) : ''}
          {busy && elapsedMs >= CANCEL_AFTER_MS ? (
            <>
              {' '}
              <span class="elapsed" data-role="elapsed">
                {tr('elapsed', { s: Math.floor(elapsedMs / 1000) })}
              </span>{' '}
              <button type="button" onClick={cancel} disabled={cancelling} data-action="cancel-run">
                {cancelling ? tr('cancelling_run') : tr('cancel_run')}
              </button>
            </>
          ) : null}
        </span>
        <span class="muted kbd">{tr('kbd_hint')}</span>
      </div>
      <p class="edits-local muted" data-role="edits-local">
        {tr('edits_local')}
      </p>
      {rules.bar}
      <FigureHistory panel={panel} list={list}
        onWritten={(baseline) => {
          // The files now hold the baseline: it is the list, and nothing of
          // it is kept as unsaved edits.
          apply(history.replace(baseline));
          saveEdits(pj!, panel.id, baseline, baseline);
        }} />
      {aiOpen && panel.script ? <AiEdit panel={panel} onChanged={redraw} /> : null}
      <div class="editor-body" style={{ gridTemplateColumns: `240px 1fr 6px ${propWidth}px`, '--prop-w': `${propWidth}px` }}>
        <aside class="elements" aria-label={tr('elements')}>
          <h3>{tr('elements')}</h3>
          {groupByRole(manifest).map(([role, els]) => (
            <section key={role} data-role-group={role}>
              <h4>{roleName(lang, role)}</h4>
              <ul>
                {els.map((x) => (
                  <li key={x.gid}>
                    <button
                      type="button"
                      class={x.gid === selected ? 'element selected' : 'element'}
                      data-gid={x.gid}
                      data-element-role={x.role}
                      aria-pressed={x.gid === selected}
                      onClick={() => setSelected(x.gid)}
                    >
                      <span class="element-name">{elementName(x, (r) => roleName(lang, r))}</span>
                      <span class="element-gid">{x.gid}</span>
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          ))}
        </aside>
        <main class="figure-area">
          {error ? <ErrorView error={error} projectDir={projectDir} onRetry={redraw} /> : null}
          {preparableCode ? (
            // The script's session (its runs may fall back to the user's own
            // Python once confirmed), run with the arguments of its last success.
            <PrepSession key={`${panel.id}\n${preparableCode}`} target={{ script: panel.script!, reuse_last_success: true }} start="check"
              remedyFor={preparableCode}
              onFinished={prepFinished} onArguments={() => setDialog('arguments')}
              hideDependencies={preparableCode === 'missing_dependency' || preparableCode === 'dependency_preparation_required'} />
          ) : null}
          {missing ? <MissingData key={`${missing.script}\n${missing.requested ?? ''}`} payload={missing} onFixed={redraw} /> : null}
          {repair ? <SingleRepair key={`${repair.script}\n${repair.import_name}`} offer={repair} onReady={redraw} /> : null}
          {lacksPackages && !repair && (offer?.script || panel.script) ? (
            <DependencyOffer key={offer?.impact_digest ?? 'fetch'} script={offer?.script || panel.script!} offer={offer} onReady={redraw} />
          ) : null}
          {error instanceof ApiError && error.code === 'script_needs_arguments' && panel.script ? (
            <button type="button" class="primary" onClick={() => setDialog('arguments')} data-action="arguments-offer">
              {st(lang, 'args_button')}
            </button>
          ) : null}
          {gaps.length && !error ? (
            <div class="notice warn" data-role="glyph-gaps">
              <p>{tr('glyphs_boxes')}</p>
              <ul>
                {gaps.map((g) => (
                  <li key={g.element.gid} data-gid={g.element.gid}>
                    <button type="button" class="link" onClick={() => setSelected(g.element.gid)}>
                      {elementName(g.element, (r) => roleName(lang, r))}
                    </button>
                    {' '}<span class="muted">{tr('glyphs_chars', { chars: g.chars })}</span>
                  </li>
                ))}
              </ul>
              {facePatches.length ? (
                <button type="button" data-action="glyphs-use-face" disabled={busy} onClick={useFace}>
                  {tr('glyphs_use_face', { font: CJK_FACE })}
                </button>
              ) : null}
            </div>
          ) : null}
          <div
            class={`figure${busy ? ' busy' : ''}${error && preview ? ' stale' : ''}`}
            data-stale={error && preview ? 'true' : 'false'}
            style={{ aspectRatio: ratio }}
            ref={figureRef}
            onClick={onFigureClick}
            data-role="figure"
          >
            <img src={preview?.url ?? placeholder} alt={panel.name} draggable={false} data-role="preview" />
            {box ? (
              <div
                class="pick-box"
                data-gid={el!.gid}
                style={{
                  left: `${box[0] * 100}%`,
                  top: `${box[1] * 100}%`,
                  width: `${box[2] * 100}%`,
                  height: `${box[3] * 100}%`,
                }}
              />
            ) : null}
            {rules.overlay}
            <div class="busy-veil" aria-hidden="true" />
            {error && preview ? (
              <div class="stale-label" data-role="stale">
                {tr('preview_stale')}
              </div>
            ) : null}
          </div>
        </main>
        <div
          class="column-handle"
          role="separator"
          aria-orientation="vertical"
          aria-label={tr('resize_properties')}
          title={tr('resize_properties')}
          data-role="properties-handle"
          onPointerDown={(e) => {
            const startX = e.clientX;
            const startW = propWidth;
            const target = e.currentTarget as HTMLElement;
            target.setPointerCapture(e.pointerId);
            let last = startW;
            const move = (ev: PointerEvent) => {
              last = Math.min(900, Math.max(220, startW + (startX - ev.clientX)));
              setPropWidth(last);
            };
            const up = () => {
              target.removeEventListener('pointermove', move);
              target.removeEventListener('pointerup', up);
              try {
                localStorage.setItem(WIDTH_KEY, String(last));
              } catch {
                /* the width lasts for this page */
              }
            };
            target.addEventListener('pointermove', move);
            target.addEventListener('pointerup', up);
          }}
        />
        <aside class="properties" aria-label={tr('properties')} data-selected={selected ?? ''}>
          <h3>{tr('properties')}</h3>
          {!el ? <p class="muted">{tr('pick_hint')}</p> : null}
          {el ? (
            <>
              <p class="selected-caption">
                <strong>{elementName(el, (r) => roleName(lang, r))}</strong>
                <br />
                <code class="muted">{el.gid}</code>
              </p>
              {editableProps(el).length === 0 ? <p class="muted">{tr('no_editable')}</p> : null}
              {editableProps(el).map((entry) => {
                const patchedValue = history.valueOf(el.gid, entry.prop);
                const patched = patchedValue !== undefined;
                // While a render runs the control shows the list's value,
                // afterwards the figure's own (they agree once it lands).
                const shown = busy && patched ? patchedValue : (propOf(el, entry.prop)?.value ?? null);
                return (
                  <PropertyControl
                    key={`${el.gid}:${entry.prop}`}
                    gid={el.gid}
                    entry={entry}
                    value={shown}
                    patched={patched}
                    onCommit={(v) => apply(history.set(el.gid, entry.prop, v))}
                    onReset={() => apply(history.unset(el.gid, entry.prop))}
                    unrestored={
                      patched ? refused.get(`${el.gid}\n${entry.prop}`) : retracted.get(`${el.gid}\n${entry.prop}`)
                    }
                  />
                );
              })}
            </>
          ) : null}
        </aside>
      </div>
      {dialog === 'arguments' && panel.script ? (
        <ArgumentsForm script={panel.script} onClose={() => setDialog(null)} onSaved={(result) => takeFigures(result.descriptors, false)} />
      ) : null}
      {dialog === 'answers' && panel.script ? (
        <RememberedAnswers script={panel.script}
          onClose={(changed) => {
            setDialog(null);
            answersOpen.current = false;
            setAnswersEpoch((n) => n + 1);
            // The open figure is drawn again with the answers as they are now.
            if (changed || redrawOnClose.current) redraw();
            redrawOnClose.current = false;
          }}
          onChanged={() => setAnswersEpoch((n) => n + 1)} />
      ) : null}
      {dialog === 'backups' && panel.script ? (
        <ScriptBackups script={panel.script} onClose={() => setDialog(null)} onRestored={redraw} />
      ) : null}
    </div>
  );
}
