import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, get, onUnauthorized, post, signIn } from './api';
import { ShellContext } from './context';
import { CanvasEditor } from './canvas/CanvasEditor';
import { EnvironmentView } from './environment/EnvironmentView';
import { pt } from './publication/texts';
import { Editor, forgetHistories } from './Editor';
import { forgetEdits, panelsWithEdits } from './edits';
import { ErrorView } from './ErrorView';
import { EventHub, type EventData } from './events';
import { initialLang, LANGS, listText, storeLang, t, type Lang } from './i18n';
import { capabilityOf, isScriptPanel, PanelGrid, usePanels } from './PanelGrid';
import { FolderBrowser, ProjectPicker, ProjectTabs, ReadOnlyProject } from './Projects';
import { ScriptInputs } from './ScriptInputs';
import { EngineExited, RevealButton, SessionEnded } from './desktop/Desktop';
import { CloseGuard, PreviousExit, WindowButtons } from './desktop/WindowChrome';
import { desktopBridge } from './desktop/bridge';
import { consumedSearch, launchOfEvent, launchOfSearch, samePath, type LaunchRequest } from './launch';
import { ScriptPicker } from './ScriptPicker';
import { startProjectScan } from './environment/ProjectScan';
import { UpdateCheckButton, UpdateNotice, useDesktopUpdate } from './desktop/DesktopUpdate';
import { Packages } from './deps/Packages';
import { HelpMenu } from './help/HelpMenu';
import { ServiceNotices } from './service/ServiceNotices';
import { FileDrops } from './desktop/FileDrops';
import { useMenuCommand, useMenuKeys, useMenuLocale } from './desktop/menu';
import { ShortcutHelp } from './desktop/Shortcuts';
import { pageEvent } from './service/service';
import { NativeRuns } from './native/NativeRuns';
import { AiView } from './ai/AiView';
import { InterruptedRepairs } from './fix/Interrupted';
import { at } from './ai/texts';
import { st } from './scripts/texts';
import type { PanelEntry, ProjectStatus, ProjectsAnswer, RecentAnswer, TutorialAnswer, TutorialOpenAnswer } from './types';

const TAB_PROJECT_KEY = 'quorvel.pj';

function tabProject(): string | null {
  try {
    return sessionStorage.getItem(TAB_PROJECT_KEY);
  } catch {
    return null;
  }
}

function rememberTabProject(pj: string | null): void {
  try {
    if (pj) sessionStorage.setItem(TAB_PROJECT_KEY, pj);
    else sessionStorage.removeItem(TAB_PROJECT_KEY);
  } catch {
    /* the tab forgets its project on reload */
  }
}

type Phase = 'signing-in' | 'signed-out' | 'ready';
type View = 'grid' | 'canvas' | 'environment' | 'packages' | 'ai';

// What a launch asks to show once its project is on screen.
interface Target {
  stem: string | null;
  pick: string | null;
  seq: number;
}

// The address's request is read once, before sign-in takes the nonce out.
const LAUNCH = launchOfSearch(window.location.search);

export function App() {
  const [lang, setLang] = useState<Lang>(initialLang);
  const [phase, setPhase] = useState<Phase>('signing-in');
  const [pj, setPj] = useState<string | null>(null);
  const [projects, setProjects] = useState<ProjectStatus[]>([]);
  const [errors, setErrors] = useState<unknown[]>([]);
  const [eventsUp, setEventsUp] = useState(true);
  const [picker, setPicker] = useState(false);
  const [browsing, setBrowsing] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [projectError, setProjectError] = useState<{ seq: number; data: EventData } | null>(null);
  const [starting, setStarting] = useState<string | null>(null);
  const [epoch, setEpoch] = useState(0);
  const [view, setView] = useState<View>('grid');
  const [shortcuts, setShortcuts] = useState(false);
  const [hidden, setHidden] = useState({ left: false, right: false });
  const [renderEpoch, setRenderEpoch] = useState(0);
  const [failing, setFailingSet] = useState<ReadonlySet<string>>(new Set());
  const [failureCodes, setFailureCodes] = useState<ReadonlyMap<string, string>>(new Map());
  // Figures opened that the grid does not list (yet): a run's live figure.
  const [extraPanels, setExtraPanels] = useState<ReadonlyMap<string, PanelEntry>>(new Map());
  // Terminal runs handed to this page, a launch's target, the script whose
  // figures to pick from, and the number of hand-offs to the figure shown.
  const [nativeIds, setNativeIds] = useState<string[]>(LAUNCH?.native ? [LAUNCH.native] : []);
  const [target, setTarget] = useState<Target | null>(LAUNCH && (LAUNCH.stem || LAUNCH.pick) ? { stem: LAUNCH.stem, pick: LAUNCH.pick, seq: 1 } : null);
  const [picking, setPicking] = useState<string | null>(null);
  const [handoffs, setHandoffs] = useState(0);
  const hub = useMemo(
    () =>
      new EventHub((open) => {
        setEventsUp(open);
        document.documentElement.dataset.events = open ? 'open' : 'down';
      }),
    [],
  );

  const report = (e: unknown) => {
    if ((e as Error)?.name === 'AbortError') return;
    console.error(e);
    setErrors((list) => [...list.slice(-4), e]);
  };

  const setFailing = (panelId: string, failed: boolean, code?: string) => {
    setFailingSet((cur) => {
      if (cur.has(panelId) === failed) return cur;
      const next = new Set(cur);
      if (failed) next.add(panelId);
      else next.delete(panelId);
      return next;
    });
    setFailureCodes((cur) => {
      if ((failed ? code : undefined) === cur.get(panelId)) return cur;
      const next = new Map(cur);
      if (failed && code) next.set(panelId, code);
      else next.delete(panelId);
      return next;
    });
  };

  const openPanel = (p: PanelEntry) => {
    setExtraPanels((cur) => new Map(cur).set(p.id, p));
    setView('grid');
    setEditing(p.id);
  };

  const update = useDesktopUpdate(lang);

  const switchTo = (id: string | null) => {
    hub.pj = id;
    rememberTabProject(id);
    setPj(id);
    setEditing(null);
    setProjectError(null);
    setFailingSet(new Set());
    setFailureCodes(new Map());
    setExtraPanels(new Map());
  };

  const loadProjects = async (): Promise<ProjectsAnswer> => {
    const ans = await get<ProjectsAnswer>('/api/projects');
    setProjects(ans.projects ?? []);
    return ans;
  };

  // Which project this tab shows at start: the one it showed before a
  // reload, else the engine's default; with nothing open and nothing ever
  // opened, the tutorial project.
  const start = async () => {
    if (!(await signIn())) {
      setPhase('signed-out');
      return;
    }
    // Carried out from here on: a reload does not open it again.
    if (LAUNCH) window.history.replaceState(window.history.state, '', window.location.pathname + consumedSearch(window.location.search));
    hub.start();
    setPhase('ready');
    const ans = await loadProjects();
    const ids = (ans.projects ?? []).map((p) => p.id);
    // The browser hand-off names the project; the desktop window's engine
    // was started on it, which makes it the default.
    // Every project restored at start is looked at again, running nothing.
    for (const id of ids) void startProjectScan(id, 'restore').catch(() => {});
    if (LAUNCH?.pj && ids.includes(LAUNCH.pj)) return switchTo(LAUNCH.pj);
    if (LAUNCH && ans.default && ids.includes(ans.default)) return switchTo(ans.default);
    // A reinstall after an uninstall starts as a first run: the tutorial
    // again, although the earlier settings and lists were kept.
    const reinstalled = !LAUNCH && (await get<{ reinstalled?: boolean }>('/api/onboarding/reinstall').catch(() => null))?.reinstalled === true;
    const mine = tabProject();
    if (!reinstalled) {
      if (mine && ids.includes(mine)) return switchTo(mine);
      if (ans.default && ids.includes(ans.default)) return switchTo(ans.default);
      if (ids.length > 0) return switchTo(ids[0]);
    }
    const lists = await get<RecentAnswer>('/api/projects/recent');
    if (reinstalled || (lists.recent.length === 0 && lists.pinned.length === 0)) {
      // Told once the first run has been taken up again.
      if (reinstalled) void post('/api/onboarding/reinstall/ack', {}).catch(() => {});
      const tut = await get<TutorialAnswer>('/api/tutorial');
      if (tut.available) {
        setStarting(t(lang, 'opening_tutorial'));
        try {
          const opened = await post<TutorialOpenAnswer>('/api/tutorial/open', {});
          await loadProjects();
          return switchTo(opened.project.id);
        } catch (e) {
          // The user can still open a folder of their own.
          report(e);
        } finally {
          setStarting(null);
        }
      }
    }
    setPicker(true);
  };

  useEffect(() => {
    start().catch((e) => {
      setPhase((p) => (p === 'signing-in' && e instanceof ApiError && e.status === 401 ? 'signed-out' : 'ready'));
      report(e);
    });
    return () => hub.stop();
  }, []);

  useEffect(() => {
    document.documentElement.lang = lang;
  }, [lang]);

  // A new address pasted into this tab differs from the old one only in
  // its one-time credential (`#dnonce=`), so the browser does not load the
  // page again: a tab whose session ended loads itself again to sign in
  // with it, a signed-in tab redeems it in place (taking it out of the
  // address either way).
  const phaseRef = useRef(phase);
  phaseRef.current = phase;
  useEffect(() => {
    // The desktop window loads its page again itself when it hands over a
    // new key (its engine's restart): redeemed here as well, the key would
    // be used up before the new document can sign in with it.
    if (desktopBridge()) return;
    const onHash = () => {
      if (!/(?:^#|&)dnonce=/.test(window.location.hash)) return;
      if (phaseRef.current === 'signed-out') window.location.reload();
      else void signIn().catch(() => {});
    };
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  // A 401 from any call means the session is gone for good: the engine
  // was restarted (its new address carries a new one-time credential).
  useEffect(() => {
    onUnauthorized(() => {
      setPhase('signed-out');
      hub.stop();
    });
    return () => onUnauthorized(null);
  }, [hub]);

  // While the events stream is down, ask the engine whether this session
  // still exists, so a restarted engine is told apart from a short outage.
  useEffect(() => {
    if (eventsUp || phase !== 'ready') return;
    const timer = window.setInterval(() => {
      get('/api/session/ping').catch(() => {
        /* 401 is handled above; the engine may simply be down */
      });
    }, 3000);
    return () => window.clearInterval(timer);
  }, [eventsUp, phase]);

  // Edits live in this browser's storage until written back or saved in a
  // layout: leaving the page with some asks first.
  useEffect(() => {
    const onLeave = (e: BeforeUnloadEvent) => {
      if (panelsWithEdits(null).length === 0) return;
      e.preventDefault();
      e.returnValue = '';
    };
    window.addEventListener('beforeunload', onLeave);
    return () => window.removeEventListener('beforeunload', onLeave);
  }, []);

  // Project refresh failures of this tab's project, newest by sequence: a
  // late failure never hides a later recovery.
  useEffect(
    () =>
      hub.subscribe((name, data) => {
        if (name !== 'project.error') return;
        const seq = typeof data.seq === 'number' ? data.seq : 0;
        setProjectError((cur) => {
          if (cur && seq < cur.seq) return cur;
          return { seq, data };
        });
      }),
    [hub],
  );

  const openPath = async (path: string) => {
    try {
      const opened = await post<ProjectStatus>('/api/projects/open', { path });
      setBrowsing(false);
      setPicker(false);
      await loadProjects();
      switchTo(opened.id);
      // A folder just claimed as a project is looked at, without running anything.
      void startProjectScan(opened.id, 'claim').catch(() => {});
    } catch (e) {
      report(e);
    }
  };

  // A second launch of the desktop window hands its request over: carried
  // out as the first launch's would be. Answers the project then shown
  // (null when it could not be opened).
  const carryOut = async (req: LaunchRequest): Promise<string | null> => {
    if (req.native) setNativeIds((cur) => (cur.includes(req.native!) ? cur : [...cur, req.native!]));
    let shown = pj;
    if (req.project) {
      const known = projects.find((p) => samePath(p.figures_dir, req.project!));
      if (!known || known.id !== pj) {
        try {
          const opened = await post<ProjectStatus>('/api/projects/open', { path: req.project });
          await loadProjects();
          if (opened.id !== pj) switchTo(opened.id);
          shown = opened.id;
        } catch (e) {
          report(e);
          return null;
        }
      }
    }
    if (req.stem || req.pick) setTarget((cur) => ({ stem: req.stem, pick: req.pick, seq: (cur?.seq ?? 0) + 1 }));
    return shown;
  };
  const carryOutRef = useRef(carryOut);
  carryOutRef.current = carryOut;
  useMenuLocale(lang);
  useMenuKeys();
  useMenuCommand('menu-open-project', () => setPicker(true), phase === 'ready');
  useMenuCommand('menu-settings', () => {
    setEditing(null);
    showView('ai');
  }, phase === 'ready' && !!pj);
  useMenuCommand('menu-shortcut-help', () => setShortcuts(true));
  // The side panels: the canvas's page and panel list, the chart editor's
  // elements (left) and properties (right).
  const sideViews = !!editing || view === 'canvas';
  useMenuCommand('menu-toggle-left', () => setHidden((h) => ({ ...h, left: !h.left })), phase === 'ready' && !!pj && sideViews);
  useMenuCommand('menu-toggle-right', () => setHidden((h) => ({ ...h, right: !h.right })), phase === 'ready' && !!pj && !!editing);
  useEffect(() => {
    const shell = desktopBridge();
    if (!shell) return;
    let off: (() => Promise<unknown>) | null = null;
    let live = true;
    shell
      .listen('quorvel:open', (e) => {
        const req = launchOfEvent(e.payload);
        if (req) void carryOutRef.current(req);
      })
      .then((stop) => (live ? (off = stop) : void stop()), () => {});
    return () => {
      live = false;
      void off?.();
    };
  }, []);

  const current = projects.find((p) => p.id === pj) ?? null;

  // Closing a project's tab closes it in the engine (nothing on disk is
  // touched); the tab then shows another open project, or the picker.
  const closeProject = async (id: string) => {
    try {
      await post('/api/projects/close', { id });
      const ans = await loadProjects();
      if (id === pj) {
        const rest = (ans.projects ?? []).map((p) => p.id);
        if (rest.length) switchTo(rest[0]);
        else {
          switchTo(null);
          setPicker(true);
        }
      }
    } catch (e) {
      report(e);
    }
  };

  const [scanNote, setScanNote] = useState<string | null>(null);
  const refreshProject = async () => {
    try {
      await post('/api/project/refresh', { reason: 'manual' }, { pj });
      // What the grid lists is read again, also where nothing the engine
      // announces changed (a runtime figure's standing).
      reloadGrid();
    } catch (e) {
      report(e);
    }
  };
  // Merges what the scripts' own code says they save into the registry.
  const scanRegistry = async () => {
    try {
      const a = await post<{ changes?: { added_scripts?: string[]; added_stems?: Record<string, string[]> } }>('/api/registry/scan', {}, { pj });
      const stems = Object.values(a.changes?.added_stems ?? {}).reduce((n, l) => n + (Array.isArray(l) ? l.length : 0), 0);
      setScanNote(t(lang, 'scan_registry_done', { scripts: a.changes?.added_scripts?.length ?? 0, stems }));
    } catch (e) {
      report(e);
    }
  };

  const resetTutorial = async () => {
    try {
      const tut = await get<TutorialAnswer>('/api/tutorial');
      const layouts = tut.copy?.layouts;
      if (!Array.isArray(layouts)) {
        report(new ApiError(0, 'tutorial_layouts_unknown', t(lang, 'reset_layouts_unknown')));
        return;
      }
      const question =
        t(lang, 'reset_confirm') + (layouts.length ? '\n' + t(lang, 'reset_confirm_layouts', { names: listText(lang, layouts) }) : '');
      if (!window.confirm(question)) return;
      const ans = await post<TutorialOpenAnswer>('/api/tutorial/reset', { expected_layouts: layouts }, { pj });
      if (pj) {
        forgetHistories(pj);
        forgetEdits(pj);
      }
      forgetHistories(ans.project.id);
      forgetEdits(ans.project.id);
      await loadProjects();
      setEpoch((n) => n + 1);
      switchTo(ans.project.id);
    } catch (e) {
      report(e);
    }
  };

  const { data: grid, error: gridError, reload: reloadGrid } = usePanels(phase === 'ready' ? pj : null, hub, epoch);
  const scriptPanels = [...(grid?.panels ?? []), ...(grid?.runtime ?? [])].filter((p) =>
    isScriptPanel(p, grid ? capabilityOf(grid, p) : undefined));
  const editingPanel = editing ? scriptPanels.find((p) => p.id === editing) ?? extraPanels.get(editing) ?? null : null;
  useEffect(() => {
    if (editingPanel) pageEvent('figure_opened', { asset_kind: editingPanel.kind === 'raster' ? 'raster' : 'pdf', editable: true });
  }, [editingPanel?.id]);

  // A launch's figure opens once the grid lists it (a hand-off registers
  // the figure before the window shows it; the grid may still be loading).
  // The figure already on screen is told of the repeated hand-off instead.
  useEffect(() => {
    if (!target || !grid || phase !== 'ready') return;
    if (target.pick) {
      setPicking(target.pick);
      setTarget(null);
      return;
    }
    const all = [...grid.panels, ...grid.runtime];
    // A figure file's name is its stem.
    const stemOf = (p: PanelEntry) => p.stem ?? p.name;
    const found = all.find((p) => stemOf(p) === target.stem && !p.id.startsWith('runtime:')) ?? all.find((p) => stemOf(p) === target.stem);
    if (!found) return;
    setTarget(null);
    setView('grid');
    if (editing === found.id) setHandoffs((n) => n + 1);
    else setEditing(found.id);
  }, [target, grid, phase]);

  const shell = {
    lang,
    pj,
    hub,
    report,
    failing,
    failureCodes,
    setFailing,
    openPanel,
    showView: (next: View) => showView(next),
  };
  const neighbours = (() => {
    if (!editingPanel) return [];
    const i = scriptPanels.indexOf(editingPanel);
    return [scriptPanels[i + 1], scriptPanels[i - 1]].filter(Boolean);
  })();

  const tr = (k: Parameters<typeof t>[1], p?: Record<string, unknown>) => t(lang, k, p);

  // The view buttons leave an open figure editor: the canvas, the panels
  // and the environment are shown in its place.
  function showView(next: View) {
    if (editingPanel) {
      setEditing(null);
      setRenderEpoch((n) => n + 1);
    }
    setView(next);
  }

  return (
    <ShellContext.Provider value={shell}>
      <div class={`app${hidden.left ? ' hide-left' : ''}${hidden.right ? ' hide-right' : ''}`} data-phase={phase} data-project-id={pj ?? ''}>
        <header class="top" data-quorvel-drag-region="deep">
          <span class="brand">{tr('app_title')}</span>
          <ProjectTabs projects={projects} onSwitch={switchTo} onClose={(id) => void closeProject(id)} />
          <button type="button" onClick={() => setPicker((v) => !v)} aria-expanded={picker} data-action="projects">
            {tr('projects')}
          </button>
          {current?.figures_dir ? (
            <RevealButton command="reveal_project_dir" args={{ path: current.figures_dir }} label={st(lang, 'desktop_reveal_project')} />
          ) : null}
          {current?.tutorial ? (
            <button type="button" onClick={resetTutorial} data-action="reset-tutorial">
              {tr('reset_tutorial')}
            </button>
          ) : null}
          <UpdateCheckButton update={update} lang={lang} />
          {phase === 'ready' ? <HelpMenu panels={grid?.panels ?? []} /> : null}
          <label class="lang">
            <span>{tr('language')}</span>
            <select
              value={lang}
              data-action="language"
              onChange={(e) => {
                const l = (e.target as HTMLSelectElement).value as Lang;
                storeLang(l);
                setLang(l);
              }}
            >
              {LANGS.map((l) => (
                <option key={l} value={l}>
                  {l === 'zh-CN' ? '中文' : 'English'}
                </option>
              ))}
            </select>
          </label>
          <WindowButtons />
        </header>
        <EngineExited />
        <PreviousExit />
        <CloseGuard />
        <UpdateNotice update={update} lang={lang} />
        {phase === 'ready' ? <ServiceNotices /> : null}
        {phase === 'ready' ? <FileDrops onOpen={(project, pick) => carryOutRef.current({ project, pj: null, stem: null, pick, native: null })} /> : null}
        {!eventsUp && phase !== 'signed-out' ? <div class="notice">{tr('events_down')}</div> : null}
        {projectError && !projectError.data.recovered ? (
          <div class="notice warn" data-role="project-error">
            {tr('project_error', { message: String(projectError.data.code ?? '') })}
            <button type="button" class="link" onClick={() => setProjectError(null)}>
              {tr('dismiss')}
            </button>
          </div>
        ) : null}
        {errors.map((e, i) => (
          <ErrorView key={i} error={e} onDismiss={() => setErrors((list) => list.filter((x) => x !== e))} />
        ))}
        {phase === 'signing-in' ? <p class="muted center">{tr('signing_in')}</p> : null}
        {phase === 'signed-out' ? <SessionEnded /> : null}
        {starting ? <p class="muted center">{starting}</p> : null}
        {phase === 'ready' && picker ? (
          <ProjectPicker onOpen={openPath} onBrowse={() => setBrowsing(true)} />
        ) : null}
        {phase === 'ready' && pj && grid ? (
          <div class="view-switch">
            <button type="button" data-action="show-grid" aria-pressed={view === 'grid'} onClick={() => showView('grid')}>
              {tr('panels')}
            </button>
            <button type="button" data-action="show-canvas" aria-pressed={view === 'canvas'} onClick={() => showView('canvas')}>
              {tr('canvas')}
            </button>
            <button type="button" data-action="show-environment" aria-pressed={view === 'environment'} onClick={() => showView('environment')}>
              {pt(lang, 'env_title')}
            </button>
            <button type="button" data-action="show-packages" aria-pressed={view === 'packages'} onClick={() => showView('packages')}>
              {st(lang, 'pkg_title')}
            </button>
            <button type="button" data-action="show-ai" aria-pressed={view === 'ai'} onClick={() => showView('ai')}>
              {at(lang, 'ai_view')}
            </button>
            <span class="view-tools">
              <button type="button" data-action="refresh-project" onClick={() => void refreshProject()}>{tr('refresh_project')}</button>
              <button type="button" data-action="scan-registry" onClick={() => void scanRegistry()}>{tr('scan_registry')}</button>
              {scanNote ? <span class="muted" data-role="scan-note">{scanNote}</span> : null}
            </span>
          </div>
        ) : null}
        {phase === 'ready' && current && current.writable === false && !current.settings?.readonly_save_as_declined ? (
          <ReadOnlyProject key={current.id} project={current} onOpen={(path) => void openPath(path)} />
        ) : null}
        {phase === 'ready' && pj ? <InterruptedRepairs key={pj} /> : null}
        {phase === 'ready' && pj && !editingPanel && view === 'grid' ? (
          <>
            {gridError ? <ErrorView error={gridError} /> : null}
            {grid ? <PanelGrid data={grid} onOpen={(p) => setEditing(p.id)} onChanged={reloadGrid} /> : null}
          </>
        ) : null}
        {phase === 'ready' && pj && grid && view === 'canvas' ? (
          <CanvasEditor
            key={pj}
            panels={grid.panels}
            active={!editingPanel}
            renderEpoch={renderEpoch}
            onEditPanel={(id) => {
              if (scriptPanels.some((p) => p.id === id)) setEditing(id);
            }}
          />
        ) : null}
        {phase === 'ready' && pj && !editingPanel && view === 'environment' ? <EnvironmentView key={pj} /> : null}
        {phase === 'ready' && pj && !editingPanel && view === 'packages' ? <Packages key={pj} /> : null}
        {phase === 'ready' && pj && !editingPanel && view === 'ai' ? <AiView key={pj} /> : null}
        {phase === 'ready' && pj && editingPanel ? (
          <Editor
            key={`${pj}:${editingPanel.id}`}
            panel={editingPanel}
            projectDir={current?.figures_dir}
            neighbours={neighbours}
            handoffs={handoffs}
            onBack={() => {
              setEditing(null);
              // The canvas shows the panel's new render.
              setRenderEpoch((n) => n + 1);
            }}
          />
        ) : null}
        {browsing ? <FolderBrowser onOpen={openPath} onClose={() => setBrowsing(false)} /> : null}
        {phase === 'ready' && pj ? <ScriptInputs /> : null}
        {phase === 'ready' && pj ? <NativeRuns key={pj} handed={nativeIds} onOpen={openPanel} /> : null}
        {phase === 'ready' && pj && grid && picking ? (
          <ScriptPicker script={picking} data={grid} onClose={() => setPicking(null)} onChanged={reloadGrid}
            onOpen={(p) => { setPicking(null); setView('grid'); setEditing(p.id); }} />
        ) : null}
        {/* Opened from the menu, it stands in front of any other dialog. */}
        {shortcuts ? <ShortcutHelp onClose={() => setShortcuts(false)} /> : null}
      </div>
    </ShellContext.Provider>
  );
}
