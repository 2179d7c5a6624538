import { useEffect, useRef, useState } from 'preact/hooks';
import { get, withQuery } from './api';
import { useShell } from './context';
import { hasText } from './i18n';
import type { EventHub } from './events';
import type { Capability, PanelEntry, PanelsAnswer, ReadinessAnswer } from './types';
import { lastTileReport, runState, ScriptRun, type ScriptState } from './prep/ScriptRun';
import { ForeignScripts, type ForeignScript } from './prep/ForeignScripts';
import { hasScriptText, st, type ScriptTextKey } from './scripts/texts';
import { panelsOnCanvas } from './canvas/oncanvas';
import { ApiError, post } from './api';

// A panel that a registered script draws: it opens in the figure editor.
export function isScriptPanel(p: PanelEntry, cap?: Capability): boolean {
  return !!p.script || cap?.status === 'editable';
}

export interface GridData {
  panels: PanelEntry[];
  unsupported: PanelsAnswer['unsupported'];
  readiness: Map<string, Capability>;
  // Scripts of the project that draw nothing yet because they cannot be
  // read (a syntax error in a new script), with what stops them.
  unreadable: ScriptProblem[];
  // Scripts that read fine but have drawn no panel here yet.
  neverRun: string[];
  // Figures a run drew that have no file (runtime figures), as panels.
  runtime: PanelEntry[];
  foreign: ForeignScript[];
}

interface RuntimeAsset {
  id: string;
  script: string;
  stem: string;
  status?: string;
  cached?: boolean;
  size_mm?: [number, number] | null;
  display_name?: string;
}

// A runtime figure as a panel of the grid and the figure editor.
export function runtimePanel(a: RuntimeAsset): PanelEntry {
  return {
    id: a.id,
    name: a.display_name || a.stem,
    folder: '',
    mtime: 0,
    kind: 'svg',
    stem: a.stem,
    script: a.script,
    native_w_mm: a.size_mm?.[0],
    native_h_mm: a.size_mm?.[1],
    cached: a.cached !== false,
    display_name: a.display_name,
    status: a.status,
  };
}

// A figure a run captured, as its build or trial run reports it.
export interface FigureDescriptor {
  asset_id?: string;
  stem?: string;
  script?: string;
  size_mm?: [number, number];
}

// The panel of a captured figure: the runtime figure the engine keeps for
// it (with its run configuration in the id when it was drawn with one).
export function panelOfDescriptor(d: FigureDescriptor): PanelEntry | null {
  if (typeof d.asset_id !== 'string' || !d.asset_id.startsWith('runtime:')) return null;
  const size = Array.isArray(d.size_mm) && d.size_mm.length === 2 ? d.size_mm : null;
  return {
    id: d.asset_id,
    name: d.stem ?? d.asset_id,
    folder: '',
    mtime: 0,
    kind: 'svg',
    stem: d.stem,
    script: d.script,
    native_w_mm: size?.[0],
    native_h_mm: size?.[1],
  };
}

// Of a run's figures, the one that stands for a given stem (else the first).
export function figureFor(descriptors: unknown, stem: string | undefined): PanelEntry | null {
  const panels = (Array.isArray(descriptors) ? descriptors : [])
    .map((d) => (d && typeof d === 'object' ? panelOfDescriptor(d as FigureDescriptor) : null))
    .filter((p): p is PanelEntry => p !== null);
  return panels.find((p) => p.stem === stem) ?? panels[0] ?? null;
}

// A panel's title as the user knows it: its file's name (with its folder),
// a runtime figure's own name, never an internal id.
export function panelTitle(p: PanelEntry): string {
  if (p.id.startsWith('runtime:')) return p.display_name || p.stem || p.name;
  return p.folder && p.folder !== '.' ? `${p.folder}/${p.name}` : p.name;
}

export interface ScriptProblem {
  script: string;
  kind: string;
  detail: string;
  line: number | null;
}

interface RegistryAnswer {
  all_scripts?: { script: string; registered: boolean; problem?: { kind?: string; detail?: string; lineno?: number | null } | null }[];
  // R and MATLAB scripts of the project, which only a conversion can draw.
  foreign_scripts?: ForeignScript[];
}

const PROBLEM_NAMES: Record<string, string> = {
  syntax_error: 'SyntaxError',
  decode_error: 'UnicodeDecodeError',
  io_error: 'OSError',
};

// What stops each script that is not registered from being read, from the
// registry's script inventory.
export function scriptProblems(answer: RegistryAnswer | null): ScriptProblem[] {
  const out: ScriptProblem[] = [];
  for (const s of answer?.all_scripts ?? []) {
    if (!s || s.registered || !s.problem || typeof s.script !== 'string') continue;
    out.push({
      script: s.script,
      kind: s.problem.kind ?? '',
      detail: s.problem.detail ?? '',
      line: typeof s.problem.lineno === 'number' ? s.problem.lineno : null,
    });
  }
  return out;
}

// The one script a panel's file waits for to be tied to it by a trial run
// (its file is there, the script that writes it has not run here), or null.
export function probeScriptOf(cap: Capability | undefined): string | null {
  if (!cap || cap.status !== 'needs_probe' || !cap.can_probe) return null;
  if (cap.script) return cap.script;
  return cap.candidates?.length === 1 ? cap.candidates[0] : null;
}

// The scripts that can be read, are not registered and draw none of the
// panels: they have never run here. A script whose file a panel shows
// already, waiting for its run, is that panel's tile, not one of its own.
export function neverRunScripts(answer: RegistryAnswer | null, panels: readonly PanelEntry[],
  readiness: ReadonlyMap<string, Capability> = new Map()): string[] {
  const drawn = new Set(panels.map((p) => p.script).filter(Boolean));
  for (const p of panels) {
    const waiting = probeScriptOf(readiness.get(p.id) ?? p.capability);
    if (waiting) drawn.add(waiting);
  }
  return (answer?.all_scripts ?? [])
    .filter((s) => s && typeof s.script === 'string' && !s.registered && !s.problem && !drawn.has(s.script))
    .map((s) => s.script);
}

// The headline of a script's problem as the editor shows a failure:
// "SyntaxError: '(' was never closed".
export function problemHeadline(p: ScriptProblem): string {
  const name = PROBLEM_NAMES[p.kind] ?? p.kind;
  return p.detail ? `${name}: ${p.detail}` : name;
}

// The project's panels and their readiness, reloaded whenever the engine
// says the assets or the registry changed.
// `epoch` forces a reload of the same project (a tutorial reset closes and
// reopens it under the same id, with no event telling so).
export function usePanels(pj: string | null, hub: EventHub, epoch = 0): { data: GridData | null; error: unknown; reload: () => void } {
  const [data, setData] = useState<GridData | null>(null);
  const [error, setError] = useState<unknown>(null);
  const gen = useRef(0);
  const reloadRef = useRef<() => void>(() => {});

  useEffect(() => {
    setData(null);
    setError(null);
    if (!pj) return;
    let timer: number | undefined;
    const load = async () => {
      const mine = ++gen.current;
      try {
        const [panels, readiness, registry, runtime] = await Promise.all([
          get<PanelsAnswer>('/api/panels', { pj }),
          get<ReadinessAnswer>('/api/project/readiness', { pj }).catch(() => null),
          get<RegistryAnswer>('/api/registry', { pj }).catch(() => null),
          get<{ assets?: RuntimeAsset[] }>('/api/runtime/assets', { pj }).catch(() => null),
        ]);
        const runtimePanels = (runtime?.assets ?? []).filter((a) => a && typeof a.id === 'string').map(runtimePanel);
        if (mine !== gen.current) return;
        const facts = new Map<string, Capability>();
        for (const f of readiness?.panels ?? []) facts.set(f.id, f);
        setData({
          panels: panels.panels ?? [],
          unsupported: panels.unsupported ?? [],
          readiness: facts,
          unreadable: scriptProblems(registry),
          neverRun: neverRunScripts(registry, [...(panels.panels ?? []), ...runtimePanels], facts),
          runtime: runtimePanels,
          foreign: (registry?.foreign_scripts ?? []).filter((f) => f && typeof f.script === 'string'),
        });
        setError(null);
      } catch (e) {
        if (mine === gen.current) setError(e);
      }
    };
    void load();
    reloadRef.current = () => {
      window.clearTimeout(timer);
      timer = window.setTimeout(load, 150);
    };
    const off = hub.subscribe((name) => {
      // A script changed on disk (panel.file_changed) may now read, or no
      // longer read.
      if (name === 'assets.changed' || name === 'registry.changed' || name === 'stream.reconnected' ||
          name === 'panel.file_changed') {
        window.clearTimeout(timer);
        timer = window.setTimeout(load, 150);
      }
    });
    return () => {
      off();
      window.clearTimeout(timer);
      gen.current++;
    };
  }, [pj, hub, epoch]);

  return { data, error, reload: () => reloadRef.current() };
}

export function capabilityOf(data: GridData, p: PanelEntry): Capability | undefined {
  return data.readiness.get(p.id) ?? p.capability;
}

export function PanelGrid({ data, onOpen, onChanged = () => {} }: { data: GridData; onOpen: (p: PanelEntry) => void; onChanged?: () => void }) {
  const { pj, tr, failing, failureCodes, lang } = useShell();
  // A failed tile says what it waits for where that is known.
  const failingBadge = (id: string) =>
    failing.has(id) ? (
      <span class="badge failing" data-role="failing" data-code={failureCodes.get(id) ?? ''}>
        {failureCodes.get(id) === 'script_needs_input' ? st(lang, 'prep_needs_input') : tr('status_failing')}
      </span>
    ) : null;
  if (data.panels.length === 0 && data.unsupported.length === 0 && data.unreadable.length === 0 && data.neverRun.length === 0 &&
      data.runtime.length === 0 && data.foreign.length === 0)
    return <p class="muted empty">{tr('no_panels')}</p>;
  return (
    <>
      <ul class="grid" aria-label={tr('panels')}>
        {data.panels.map((p) => {
          const cap = capabilityOf(data, p);
          const status = cap?.status;
          const scripted = isScriptPanel(p, cap);
          const failed = failing.has(p.id);
          const ratio = p.native_w_mm && p.native_h_mm ? `${p.native_w_mm} / ${p.native_h_mm}` : '4 / 3';
          const waiting = scripted ? null : probeScriptOf(cap);
          if (waiting)
            return (
              <li key={p.id}>
                <ProbeTile panel={p} script={waiting} status={status ?? ''} ratio={ratio} onFinished={onChanged} />
              </li>
            );
          return (
            <li key={p.id}>
              <button
                type="button"
                class={`tile${scripted ? ' scripted' : ''}${failed ? ' failing' : ''}`}
                data-panel-id={p.id}
                data-kind={p.kind}
                data-status={status ?? ''}
                data-failing={failed ? 'true' : 'false'}
                onClick={() => scripted && onOpen(p)}
                aria-disabled={!scripted}
                title={p.script ? `${p.id} ← ${p.script}` : p.id}
              >
                <span class="thumb" style={{ aspectRatio: ratio }}>
                  <img
                    src={withQuery('/api/render', { id: p.id, w: 400, pj, v: p.mtime })}
                    alt={p.name}
                    loading="lazy"
                    decoding="async"
                  />
                </span>
                <span class="tile-name">{panelTitle(p)}</span>
                <span class="badges">
                  <span class="badge">{hasText(`kind_${p.kind}`) ? tr(`kind_${p.kind}` as 'kind_pdf') : p.kind}</span>
                  {scripted ? <span class="badge script">{tr('script_badge')}</span> : null}
                  {failingBadge(p.id)}
                  {status ? (
                    <span class={`badge status-${status}`} data-readiness={status}>
                      {hasText(`status_${status}`) ? tr(`status_${status}` as 'status_editable') : status}
                    </span>
                  ) : null}
                </span>
              </button>
            </li>
          );
        })}
        {data.unreadable.map((p) => {
          const file = p.script.split('/').pop() ?? p.script;
          return (
            <li key={`script:${p.script}`}>
              <div class="tile scripted failing" data-script={p.script} data-role="script-tile" data-failing="true"
                title={p.script}>
                <span class="thumb script-error" style={{ aspectRatio: '4 / 3' }}>
                  <strong class="error-headline" data-role="tile-error">
                    {problemHeadline(p)}
                    {p.line !== null ? ` — ${tr('at_line', { file, line: p.line })}` : ''}
                  </strong>
                </span>
                <span class="tile-name">{p.script}</span>
                <span class="badges">
                  <span class="badge script">{tr('script_badge')}</span>
                  <span class="badge failing" data-role="failing">
                    {tr('status_failing')}
                  </span>
                </span>
              </div>
            </li>
          );
        })}
        {data.runtime.map((p) =>
          p.cached === false ? (
            // Registered, but nothing drawn it yet: its run, not a picture.
            <li key={p.id}>
              <NotRunTile script={p.script ?? ''} name={panelTitle(p)} panelId={p.id} onFinished={onChanged} />
            </li>
          ) : (
            <li key={p.id}>
              <button type="button" class="tile scripted" data-panel-id={p.id} data-kind="runtime" data-status=""
                data-failing={failing.has(p.id) ? 'true' : 'false'} onClick={() => onOpen(p)} title={`${panelTitle(p)} ← ${p.script}`}>
                <span class="thumb" style={{ aspectRatio: p.native_w_mm && p.native_h_mm ? `${p.native_w_mm} / ${p.native_h_mm}` : '4 / 3' }}>
                  <img src={withQuery('/api/runtime/preview', { id: p.id, pj })} alt={panelTitle(p)} loading="lazy" decoding="async" />
                </span>
                <span class="tile-name">{panelTitle(p)}</span>
                <span class="badges">
                  <span class="badge script">{tr('script_badge')}</span>
                  {p.status && p.status !== 'fresh' && hasScriptText(`runtime_${p.status}`) ? (
                    <span class="badge" data-role="runtime-status" data-status={p.status}>{st(lang, `runtime_${p.status}` as ScriptTextKey)}</span>
                  ) : null}
                  {failingBadge(p.id)}
                </span>
              </button>
              {p.status === 'missing_source' ? <RemoveOrphan panel={p} onRemoved={onChanged} /> : null}
            </li>
          ))}
        {data.neverRun.map((script) => (
          <li key={`run:${script}`}>
            <NotRunTile script={script} name={script} onFinished={onChanged} />
          </li>
        ))}
      </ul>
      <ForeignScripts scripts={data.foreign} onChanged={onChanged} />
      {data.unsupported.length > 0 ? (
        <section class="unsupported">
          <h3>{tr('unsupported')}</h3>
          <ul>
            {data.unsupported.map((u) => (
              <li key={u.id} data-unsupported-id={u.id}>
                {u.name} <code>{u.code}</code>
              </li>
            ))}
          </ul>
        </section>
      ) : null}
    </>
  );
}

// The badge of a script's tile after its session's last report: never
// run, running, failed (with what it waits for where the tile knows it),
// ran without drawing, or drew.
function RunBadge({ state, code }: { state: ScriptState; code: string }) {
  const { lang, tr } = useShell();
  if (state === 'failed')
    return (
      <span class="badge failing" data-role="failing" data-run-state={state} data-code={code}>
        {code === 'script_needs_arguments' ? st(lang, 'prep_needs_arguments')
          : code === 'script_needs_input' ? st(lang, 'prep_needs_input') : tr('status_failing')}
      </span>
    );
  const key: ScriptTextKey = state === 'running' ? 'prep_phase_running' : state === 'no_figure' ? 'prep_ran_no_figure'
    : state === 'drawn' ? 'prep_phase_completed' : 'prep_never_run';
  return <span class="badge" data-role="run-state" data-run-state={state}>{st(lang, key)}</span>;
}

// Where a script's tile stands, from the last report it heard of (kept
// across a redraw of the grid) and then from each new one.
function useScriptState(script: string): [[ScriptState, string], (state: ScriptState, code: string) => void] {
  const { pj } = useShell();
  const [state, setState] = useState<[ScriptState, string]>(() => {
    const r = lastTileReport(pj, script);
    return [runState(r), r?.outcome?.code ?? ''];
  });
  return [state, (s, code) => setState((cur) => (cur[0] === s && cur[1] === code ? cur : [s, code]))];
}

// The tile of a script that has drawn nothing here yet: its Run, never a
// picture. A registered runtime figure (`panelId`) says so on its thumb; a
// script the registry lists without figures is named by its file.
function NotRunTile({ script, name, panelId, onFinished }: { script: string; name: string; panelId?: string; onFinished: () => void }) {
  const { lang, tr } = useShell();
  const [[state, code], onState] = useScriptState(script);
  return (
    <div class={`tile scripted${state === 'failed' ? ' failing' : ''}`} data-panel-id={panelId} data-kind={panelId ? 'runtime' : undefined}
      data-role={panelId ? 'not-run' : 'never-run'} data-script={script} title={script} data-failing={state === 'failed' ? 'true' : 'false'}>
      <span class="thumb never-run" style={{ aspectRatio: '4 / 3' }}>
        {panelId && state === 'never' ? <span class="muted">{st(lang, 'prep_not_run_yet')}</span> : null}
        <ScriptRun script={script} onFinished={onFinished} onState={onState} />
      </span>
      <span class="tile-name">{name}</span>
      <span class="badges">
        <span class="badge script">{tr('script_badge')}</span>
        <RunBadge state={state} code={code} />
      </span>
    </div>
  );
}

// A figure file whose script has not run here yet: the file's picture with
// the script's Run, which ties the two (one tile for both; the script gets
// no tile of its own).
function ProbeTile({ panel: p, script, status, ratio, onFinished }: { panel: PanelEntry; script: string; status: string; ratio: string; onFinished: () => void }) {
  const { pj, tr } = useShell();
  const [[state, code], onState] = useScriptState(script);
  return (
    <div class={`tile${state === 'failed' ? ' failing' : ''}`} data-panel-id={p.id} data-kind={p.kind} data-status={status}
      data-role="probe-tile" data-script={script} data-failing={state === 'failed' ? 'true' : 'false'} title={`${p.id} ← ${script}`}>
      <span class="thumb" style={{ aspectRatio: ratio }}>
        <img src={withQuery('/api/render', { id: p.id, w: 400, pj, v: p.mtime })} alt={p.name} loading="lazy" decoding="async" />
      </span>
      <ScriptRun script={script} onFinished={onFinished} onState={onState} />
      <span class="tile-name">{panelTitle(p)}</span>
      <span class="badges">
        <span class="badge">{hasText(`kind_${p.kind}`) ? tr(`kind_${p.kind}` as 'kind_pdf') : p.kind}</span>
        <span class="badge script" title={script}>{script}</span>
        {state === 'never' && status ? (
          <span class={`badge status-${status}`} data-readiness={status}>
            {hasText(`status_${status}`) ? tr(`status_${status}` as 'status_editable') : status}
          </span>
        ) : <RunBadge state={state} code={code} />}
      </span>
    </div>
  );
}

// A runtime figure whose script is gone keeps its last picture; once no
// canvas needs it, it can be taken out of the library (its registration
// and the engine's cache, never a file of the user's).
function RemoveOrphan({ panel, onRemoved }: { panel: PanelEntry; onRemoved: () => void }) {
  const { pj, lang, report } = useShell();
  const remove = async () => {
    try {
      await post('/api/runtime/remove', { id: panel.id, used_ids: pj ? panelsOnCanvas(pj) : [] }, { pj });
      onRemoved();
    } catch (e) {
      if (e instanceof ApiError) report(e);
      else throw e;
    }
  };
  return (
    <button type="button" class="link" data-action="runtime-remove" data-panel-id={panel.id} onClick={() => void remove()}>
      {st(lang, 'runtime_remove')}
    </button>
  );
}
