import { useEffect, useMemo, useState } from 'preact/hooks';
import { ApiError, get, onUnauthorized, post, signIn } from './api';
import { ShellContext } from './context';
import { CanvasEditor } from './canvas/CanvasEditor';
import { EnvironmentView } from './environment/EnvironmentView';
import { pt } from './publication/texts';
import { Editor, forgetHistories } from './Editor';
import { forgetEdits, panelsWithEdits } from './edits';
import { ErrorView } from './ErrorView';
import { EventHub, type EventData } from './events';
import { initialLang, LANGS, storeLang, t, type Lang } from './i18n';
import { capabilityOf, isScriptPanel, PanelGrid, usePanels } from './PanelGrid';
import { FolderBrowser, ProjectPicker, ProjectTabs } from './Projects';
import { ScriptInputs } from './ScriptInputs';
import { EngineExited, RevealButton } from './desktop/Desktop';
import { UpdateCheckButton, UpdateNotice, useDesktopUpdate } from './desktop/DesktopUpdate';
import { Packages } from './deps/Packages';
import { NativeRuns } from './native/NativeRuns';
import { st } from './scripts/texts';
import type { ProjectStatus, ProjectsAnswer, RecentAnswer, TutorialAnswer, TutorialOpenAnswer } from './types';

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
  const [view, setView] = useState<'grid' | 'canvas' | 'environment' | 'packages'>('grid');
  const [renderEpoch, setRenderEpoch] = useState(0);
  const [failing, setFailingSet] = useState<ReadonlySet<string>>(new Set());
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

  const setFailing = (panelId: string, failed: boolean) =>
    setFailingSet((cur) => {
      if (cur.has(panelId) === failed) return cur;
      const next = new Set(cur);
      if (failed) next.add(panelId);
      else next.delete(panelId);
      return next;
    });

  const shell = { lang, pj, hub, report, failing, setFailing };
  const update = useDesktopUpdate(lang);

  const switchTo = (id: string | null) => {
    hub.pj = id;
    rememberTabProject(id);
    setPj(id);
    setEditing(null);
    setProjectError(null);
    setFailingSet(new Set());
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
    hub.start();
    setPhase('ready');
    const ans = await loadProjects();
    const ids = (ans.projects ?? []).map((p) => p.id);
    const mine = tabProject();
    if (mine && ids.includes(mine)) return switchTo(mine);
    if (ans.default && ids.includes(ans.default)) return switchTo(ans.default);
    if (ids.length > 0) return switchTo(ids[0]);
    const lists = await get<RecentAnswer>('/api/projects/recent');
    if (lists.recent.length === 0 && lists.pinned.length === 0) {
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
    } catch (e) {
      report(e);
    }
  };

  const current = projects.find((p) => p.id === pj) ?? null;

  const resetTutorial = async () => {
    try {
      const tut = await get<TutorialAnswer>('/api/tutorial');
      const layouts = tut.copy?.layouts;
      if (!Array.isArray(layouts)) {
        report(new ApiError(0, 'tutorial_layouts_unknown', t(lang, 'reset_layouts_unknown')));
        return;
      }
      const question =
        t(lang, 'reset_confirm') + (layouts.length ? '\n' + t(lang, 'reset_confirm_layouts', { names: layouts.join(', ') }) : '');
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

  const { data: grid, error: gridError } = usePanels(phase === 'ready' ? pj : null, hub, epoch);
  const scriptPanels = [...(grid?.panels ?? []), ...(grid?.runtime ?? [])].filter((p) =>
    isScriptPanel(p, grid ? capabilityOf(grid, p) : undefined));
  const editingPanel = editing ? scriptPanels.find((p) => p.id === editing) ?? null : null;
  const neighbours = (() => {
    if (!editingPanel) return [];
    const i = scriptPanels.indexOf(editingPanel);
    return [scriptPanels[i + 1], scriptPanels[i - 1]].filter(Boolean);
  })();

  const tr = (k: Parameters<typeof t>[1], p?: Record<string, unknown>) => t(lang, k, p);

  // The view buttons leave an open figure editor: the canvas, the panels
  // and the environment are shown in its place.
  const showView = (next: 'grid' | 'canvas' | 'environment' | 'packages') => {
    if (editingPanel) {
      setEditing(null);
      setRenderEpoch((n) => n + 1);
    }
    setView(next);
  };

  return (
    <ShellContext.Provider value={shell}>
      <div class="app" data-phase={phase} data-project-id={pj ?? ''}>
        <header class="top">
          <span class="brand">{tr('app_title')}</span>
          <ProjectTabs projects={projects} onSwitch={switchTo} />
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
        </header>
        <EngineExited />
        <UpdateNotice update={update} lang={lang} />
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
        {phase === 'signed-out' ? (
          <p class="center" data-role="signed-out">
            {tr('session_ended')}
          </p>
        ) : null}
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
          </div>
        ) : null}
        {phase === 'ready' && pj && !editingPanel && view === 'grid' ? (
          <>
            {gridError ? <ErrorView error={gridError} /> : null}
            {grid ? <PanelGrid data={grid} onOpen={(p) => setEditing(p.id)} /> : null}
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
        {phase === 'ready' && pj && editingPanel ? (
          <Editor
            key={`${pj}:${editingPanel.id}`}
            panel={editingPanel}
            projectDir={current?.figures_dir}
            neighbours={neighbours}
            onBack={() => {
              setEditing(null);
              // The canvas shows the panel's new render.
              setRenderEpoch((n) => n + 1);
            }}
          />
        ) : null}
        {browsing ? <FolderBrowser onOpen={openPath} onClose={() => setBrowsing(false)} /> : null}
        {phase === 'ready' && pj ? <ScriptInputs /> : null}
        {phase === 'ready' && pj ? <NativeRuns key={pj} /> : null}
      </div>
    </ShellContext.Provider>
  );
}
