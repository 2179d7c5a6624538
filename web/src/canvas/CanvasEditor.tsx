import { Fragment } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, call, get, post, withQuery } from '../api';
import { loadEdits } from '../edits';
import { panelOverrides, type PlacedObject } from '../export/request';
import { loadImage, previewOf } from '../preview';
import type { RenderAnswer } from '../types';
import { useShell } from '../context';
import type { TextKey } from '../i18n';
import { ErrorView } from '../ErrorView';
import type { PanelEntry } from '../types';
import {
  aligned,
  distributed,
  moved,
  placeNew,
  PAGE_PRESETS,
  resized,
  round,
  snap,
  type Alignment,
  type Guide,
  type Handle,
} from './geometry';
import { History } from './history';
import { followPanels, LETTER_STYLES, panelLetters, type LetterStyle } from './letters';
import { cropped, intoTurned, panelContentStyle, pointerAngle, turned, turnOf, type Edge } from './placement';
import {
  arrowEnds,
  newArrow,
  newShape,
  objectPaths,
  PT_PER_MM,
  SHAPE_KINDS,
  withEnds,
  type ShapeKind,
  type ShapeObject,
} from './shapes';
import { ShapeProps, TextProps } from './Inspector';
import { TextView } from './TextView';
import { cropStyle, frameCrop, framedSvg, PanelPreviews, previewSource } from './panelpreviews';
import { thumbnailPng } from './thumbnail';
import { useCanvasRules } from '../publication/CanvasRules';
import { historyOf } from '../Editor';
import { saveEdits } from '../edits';
import type { Patch } from '../patches';
import { isScriptPanel } from '../PanelGrid';
import { setCanvasPanels } from './oncanvas';
import { PackageButtons, RecoverDialog } from './CanvasWork';
import type { Canvas, CanvasObject, LayoutDocument } from './document';
import { st } from '../scripts/texts';
import { columnLabel, columnPresets } from '../publication/rules';
import { ExportDialog } from '../export/ExportDialog';
import type { FigureFacts } from '../export/errors';
import { et } from '../export/texts';
import { useMenuCommand } from '../desktop/menu';

// A chart's edits made from the canvas, as one step of the canvas's undo.
interface ChartStep {
  panel: string;
  before: Patch[];
  after: Patch[];
}

interface VersionMeta {
  id: string;
  name: string;
  ts: number;
  named: boolean;
  objects: number;
  thumb?: string;
}

const AUTOSAVE_DELAY_MS = 1500;
// What an autosave tells the editor: see writeAutosave.
type AutosaveReport = 'all' | 'errors' | 'none';

export function newCanvas(): Canvas {
  return { id: 'canvas_1', ...PAGE_PRESETS.A4, objects: [] };
}

function uniqueId(objects: CanvasObject[], base: string): string {
  const taken = new Set(objects.map((o) => o.id));
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}#${n}`)) return `${base}#${n}`;
}

// A panel's object id is its file id; a second copy of the same file gets a
// suffix after '#' so every object keeps its own id.
function fileOf(o: CanvasObject): string {
  return o.id.replace(/#\d+$/, '');
}

type DragKind = 'move' | Handle | 'rotate' | `crop-${Edge}` | 'end-0' | 'end-1';

interface Drag {
  kind: DragKind;
  ids: string[];
  startX: number;
  startY: number;
  before: Canvas;
}

// Arrows and lines are moved by their two ends instead of their corners.
function hasEnds(o: CanvasObject): boolean {
  return o.type === 'arrow' || (o.type === 'shape' && o.shape === 'line');
}

// The ends of an arrow or line as fractions of its box (0 on a zero side).
function arrowEndsInBox(o: CanvasObject): [number, number][] {
  const [a, b] = arrowEnds(o as ShapeObject);
  const fx = (v: number) => (o.w_mm > 0 ? (v - o.x_mm) / o.w_mm : 0);
  const fy = (v: number) => (o.h_mm > 0 ? (v - o.y_mm) / o.h_mm : 0);
  return [
    [fx(a[0]), fy(a[1])],
    [fx(b[0]), fy(b[1])],
  ];
}

// A shape or arrow drawn over the whole page in millimetres, its paths in
// points inside its turned box, painted in object order.
function ShapeLayer({ o, page, onPointerDown }: { o: CanvasObject; page: Canvas; onPointerDown: (e: PointerEvent) => void }) {
  const turn = turnOf(o);
  const paths = objectPaths(o as ShapeObject);
  const k = 1 / PT_PER_MM;
  const transform = `translate(${o.x_mm} ${o.y_mm}) rotate(${turn} ${o.w_mm / 2} ${o.h_mm / 2}) scale(${k})`;
  const thin = hasEnds(o);
  return (
    <svg class="shape-layer" data-shape-of={o.id} viewBox={`0 0 ${page.page_w_mm} ${page.page_h_mm}`} preserveAspectRatio="none">
      <g transform={transform}>
        {paths.map((p, i) => (
          <path
            key={i}
            d={p.d}
            fill={p.fill ?? 'none'}
            fill-opacity={p.fill ? p.fillOpacity : undefined}
            stroke={p.stroke ?? 'none'}
            stroke-width={p.stroke ? p.strokeWidth : undefined}
            stroke-dasharray={p.dash.length ? p.dash.join(' ') : undefined}
            stroke-linecap={p.cap}
            stroke-linejoin={p.join}
          />
        ))}
        {thin ? (
          <path class="shape-hit" d={paths[0]?.d ?? ''} fill="none" stroke="transparent" stroke-width={3 * PT_PER_MM}
            onPointerDown={onPointerDown} />
        ) : null}
      </g>
    </svg>
  );
}

export function CanvasEditor({
  panels,
  onEditPanel,
  renderEpoch,
  active,
}: {
  panels: PanelEntry[];
  onEditPanel: (id: string) => void;
  renderEpoch: number;
  active: boolean;
}) {
  const { pj, tr, lang } = useShell();
  const history = useMemo(() => new History<Canvas, ChartStep>(newCanvas()), [pj]);
  // The chart opened from the canvas, with its edit list as it was then.
  const chartOpened = useRef<ChartStep | null>(null);
  const [steps, setSteps] = useState(0);
  const [canvas, setCanvas] = useState<Canvas>(history.current);
  const [selected, setSelected] = useState<string[]>([]);
  const [guides, setGuides] = useState<Guide[]>([]);
  const [name, setName] = useState('');
  const [revision, setRevision] = useState<string | null>(null);
  const [savedName, setSavedNameState] = useState<string | null>(null);
  const savedRef = useRef<string | null>(null);
  const setSavedName = (n: string | null) => {
    savedRef.current = n;
    setSavedNameState(n);
  };
  // What the status line says, worded when shown: a language switched
  // later words it anew.
  const [status, setStatusOf] = useState<{ key: TextKey; params?: Record<string, unknown> } | null>(null);
  const setStatus = (key: TextKey, params?: Record<string, unknown>) => setStatusOf({ key, params });
  const [conflict, setConflict] = useState<{ revision: string | null } | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [letterStyle, setLetterStyle] = useState<LetterStyle>('a');
  const [layouts, setLayouts] = useState<string[]>([]);
  const [versions, setVersions] = useState<VersionMeta[]>([]);
  const [versionName, setVersionName] = useState('');
  const [thumbEpoch, setThumbEpoch] = useState(0);
  const [cropMode, setCropMode] = useState(false);
  const [exporting, setExporting] = useState(false);
  // The name typed for "Save Layout As…", while its dialog is open; it
  // always opens empty, with the keyboard in its field.
  const [savingAs, setSavingAs] = useState<string | null>(null);
  const [saveAsOpened, setSaveAsOpened] = useState(0);
  const saveAsField = useRef<HTMLInputElement>(null);
  const openSaveAs = (typed = '') => {
    setReplacing(null);
    setSavingAs(typed);
    setSaveAsOpened((n) => n + 1);
  };
  // Before the paint: a key typed right after the one that opened it lands
  // in the field.
  useLayoutEffect(() => {
    const field = saveAsField.current;
    if (!field) return;
    field.focus();
    field.select();
  }, [saveAsOpened]);
  // A name asked for that another layout has: asked before it is replaced,
  // with the revision of the layout found under it.
  const [replacing, setReplacing] = useState<{ name: string; revision: string | null } | null>(null);
  const replaceButton = useRef<HTMLButtonElement>(null);
  useLayoutEffect(() => {
    replaceButton.current?.focus();
  }, [replacing?.name, replacing?.revision]);
  // The autosave slot of this project's canvas; the layout session points
  // at it so the next start reopens where the user left off.
  const slot = `canvas-${pj ?? 'none'}`;
  const [recovering, setRecovering] = useState(false);
  const pageRef = useRef<HTMLDivElement>(null);
  const drag = useRef<Drag | null>(null);
  const autosaveTimer = useRef<number | undefined>(undefined);

  const scale = () => {
    const el = pageRef.current;
    return el ? el.getBoundingClientRect().width / canvas.page_w_mm : 3;
  };

  const doc = (c: Canvas): LayoutDocument => ({ schema: 3, canvases: [c] });
  // A package names each panel's file by `fileId`.
  const packageDoc = (c: Canvas): LayoutDocument =>
    doc({ ...c, objects: c.objects.map((o) => (o.type === 'panel' ? { ...o, fileId: fileOf(o) } : o)) });

  // The canvas waiting for its autosave, and the writes under way: one
  // write follows the other, so the slot and the session's pointer always
  // end with the newest canvas and layout name.
  const unsaved = useRef<Canvas | null>(null);
  const autosaving = useRef<Promise<void>>(Promise.resolve());

  // Writes the slot and points the session at it under the saved layout's
  // name. `report` says what the editor is told: everything, only a
  // failure (beside a save, whose own status stays), or nothing (the
  // editor is going away).
  const writeAutosave = (c: Canvas, report: AutosaveReport = 'all') => {
    const run = async () => {
      try {
        await call('PUT', `/api/autosave/${encodeURIComponent(slot)}`, { body: doc(c), pj });
        await call('PUT', '/api/layout-session/last', { body: { doc_id: slot, name: savedRef.current ?? '' }, pj });
        if (report === 'all') setStatus('autosaved', { time: new Date().toLocaleTimeString() });
      } catch (e) {
        if (report !== 'none') setError(e);
      }
    };
    autosaving.current = autosaving.current.then(run);
  };

  const scheduleAutosave = (c: Canvas) => {
    window.clearTimeout(autosaveTimer.current);
    unsaved.current = c;
    autosaveTimer.current = window.setTimeout(() => {
      unsaved.current = null;
      writeAutosave(c);
    }, AUTOSAVE_DELAY_MS);
  };

  // Writes now what would be written after the delay.
  const autosaveNow = (c: Canvas, report: AutosaveReport) => {
    window.clearTimeout(autosaveTimer.current);
    unsaved.current = null;
    writeAutosave(c, report);
  };

  // Every change is one undo step and schedules an autosave.
  // Every change goes through here: panel letters follow their panels.
  const commit = (proposed: Canvas) => {
    const base = history.current;
    const next = base ? { ...proposed, objects: followPanels(base.objects, proposed.objects) } : proposed;
    if (history.push(next)) {
      setCanvas(next);
      scheduleAutosave(next);
    }
  };
  const show = (c: Canvas | null) => {
    if (!c) return;
    setCanvas(c);
    scheduleAutosave(c);
  };

  // Leaving the canvas (another view, another project) keeps its last
  // change: an autosave still waiting is written at once.
  useEffect(
    () => () => {
      const c = unsaved.current;
      if (c) autosaveNow(c, 'none');
      else window.clearTimeout(autosaveTimer.current);
    },
    [],
  );

  // Back from the chart editor: its edits made since the canvas opened it
  // become one step of the canvas's undo before the canvas is painted
  // again, so an undo pressed the moment it shows takes them back.
  useLayoutEffect(() => {
    const opened = chartOpened.current;
    if (!active || !opened) return;
    chartOpened.current = null;
    const entry = panels.find((p) => p.id === opened.panel);
    if (!entry || !pj) return;
    const after = historyOf(pj, entry).list;
    if (JSON.stringify(after) === JSON.stringify(opened.before)) return;
    history.push(history.current, { ...opened, after });
    setSteps((n) => n + 1);
  }, [active]);
  const editPanel = (id: string) => {
    const entry = panels.find((p) => p.id === id);
    if (entry && pj && isScriptPanel(entry)) chartOpened.current = { panel: id, before: historyOf(pj, entry).list, after: [] };
    onEditPanel(id);
  };
  // Undo and redo of the canvas; a chart's step puts its edit list back.
  const travel = (back: boolean) => {
    const c = back ? history.undo() : history.redo();
    const crossed = history.crossed;
    if (crossed && pj) {
      const entry = panels.find((p) => p.id === crossed.mark.panel);
      const list = crossed.back ? crossed.mark.before : crossed.mark.after;
      const h = entry ? historyOf(pj, entry) : null;
      if (entry && h?.replace(list)) saveEdits(pj, entry.id, h.list, entry.baked_overrides ?? []);
      setStatus(crossed.back ? 'chart_step_undone' : 'chart_step_redone', { name: crossed.mark.panel });
    }
    show(c);
    setSteps((n) => n + 1);
  };
  // Each panel as the export draws it: the edited figure where this
  // browser keeps edits for it, else its file on disk.
  const previews = useMemo(
    () =>
      new PanelPreviews({
        render: (file, patches) => post<RenderAnswer>('/api/engine/render', { id: file, patches, purpose: 'foreground', inline_svg: true }, { pj }),
        pictureOf: (answer, file) => {
          // An SVG shows the save frame by its view box; a raster preview
          // is cropped to it on the page.
          const framed = typeof answer.svg === 'string' && answer.svg ? framedSvg(answer.svg, answer.manifest) : null;
          if (framed) return { preview: previewOf({ ...answer, svg: framed }, file, pj), crop: null };
          return { preview: previewOf(answer, file, pj), crop: frameCrop(answer.manifest) };
        },
        load: loadImage,
      }),
    [pj],
  );
  const [, setPreviewTick] = useState(0);
  useEffect(() => {
    const off = previews.subscribe(() => setPreviewTick((n) => n + 1));
    return () => {
      off();
      previews.dispose();
    };
  }, [previews]);
  const panelFiles = [...new Set(canvas.objects.filter((o) => o.type === 'panel').map(fileOf))];
  // What the open canvas shows, for a removal that must not take a figure
  // away from it.
  useEffect(() => {
    if (pj) setCanvasPanels(pj, panelFiles);
  }, [pj, panelFiles.join('\n')]);
  useEffect(() => {
    if (!active || !pj) return;
    // Each figure shows the overrides its first panel is exported with.
    for (const file of panelFiles) {
      const first = canvas.objects.find((o) => o.type === 'panel' && fileOf(o) === file);
      void previews.show(file, previewSource(first ? panelOverrides(first as PlacedObject, loadEdits(pj, file)) : loadEdits(pj, file)));
    }
  }, [active, pj, renderEpoch, panelFiles.join('\n'), steps]);
  const rules = useCanvasRules(canvas, panels, (c) => commit(c as Canvas), previews);

  // Where the user left off: the session's last canvas of this project,
  // read back from its autosave slot.
  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const view = await get<{ last?: { doc_id?: string; name?: string } | null }>('/api/layout-session', { pj });
        const last = view.last;
        if (!last || last.doc_id !== slot) return;
        const saved = await get<LayoutDocument>(`/api/autosave/${encodeURIComponent(slot)}`, { pj });
        const c = saved.canvases?.[0];
        if (gone || !c || history.canUndo) return;
        history.amend(c);
        setCanvas(c);
        if (last.name) {
          setSavedName(last.name);
          setName(last.name);
          // The next save is checked against the layout file as it is now.
          const head = await fetch(withQuery(`/api/layouts/${encodeURIComponent(last.name)}`, { pj }), {
            credentials: 'same-origin',
          });
          if (head.ok) setRevision(head.headers.get('X-Quorvel-Revision'));
        }
        setStatus('session_restored');
      } catch {
        /* nothing to reopen */
      }
    })();
    return () => {
      gone = true;
    };
  }, [pj]);
  useEffect(() => {
    get<{ layouts: string[] }>('/api/layouts', { pj })
      .then((a) => setLayouts(a.layouts ?? []))
      .catch(() => setLayouts([]));
  }, [pj, savedName]);

  // The version history belongs to the saved layout's name (or to the
  // unsaved canvas until it has one).
  const versionDoc = savedName ?? slot;
  const loadVersions = async () => {
    try {
      const a = await get<{ versions: VersionMeta[] }>(`/api/versions/${encodeURIComponent(versionDoc)}`, { pj });
      setVersions([...(a.versions ?? [])].reverse());
    } catch {
      setVersions([]);
    }
  };
  useEffect(() => {
    void loadVersions();
  }, [pj, versionDoc]);

  const recordVersion = async () => {
    try {
      const given = versionName.trim();
      const ans = await post<{ version?: VersionMeta; skipped?: boolean }>(
        `/api/versions/${encodeURIComponent(versionDoc)}`,
        { doc: doc(canvas), name: given || undefined, named: !!given, canvasId: canvas.id },
        { pj },
      );
      const vid = ans.version?.id;
      if (vid && !ans.skipped) {
        const png = await thumbnailPng(canvas, canvas.objects);
        if (png)
          await fetch(withQuery(`/api/versions/${encodeURIComponent(versionDoc)}/${encodeURIComponent(vid)}/thumb`, { pj }), {
            method: 'PUT',
            credentials: 'same-origin',
            headers: { 'Content-Type': 'image/png' },
            body: png,
          });
      }
      setVersionName('');
      setThumbEpoch((n) => n + 1);
      setStatus('version_recorded');
      await loadVersions();
    } catch (e) {
      setError(e);
    }
  };

  // Restoring makes the version's canvas the current state, as one undo step.
  const restoreVersion = async (vid: string) => {
    try {
      const v = await get<{ doc?: LayoutDocument }>(`/api/versions/${encodeURIComponent(versionDoc)}/${encodeURIComponent(vid)}`, { pj });
      const c = v.doc?.canvases?.[0];
      if (!c) throw new ApiError(0, 'invalid_document', tr('layout_invalid'));
      commit(c);
      setSelected([]);
      setStatus('version_restored');
    } catch (e) {
      setError(e);
    }
  };

  const update = (ids: string[], f: (o: CanvasObject) => CanvasObject, base = canvas): Canvas => ({
    ...base,
    objects: base.objects.map((o) => (ids.includes(o.id) ? f(o) : o)),
  });

  // A panel dropped on the page lands where it was dropped; one added by
  // a click takes the first free place.
  const addPanel = (p: PanelEntry, x_mm?: number, y_mm?: number) => {
    const w = Math.min(80, canvas.page_w_mm / 2);
    const ratio = p.native_w_mm && p.native_h_mm ? p.native_h_mm / p.native_w_mm : 0.75;
    const h = round(w * ratio);
    const at = x_mm !== undefined && y_mm !== undefined ? { x_mm, y_mm, w_mm: w, h_mm: h }
      : placeNew(canvas.objects.filter((o) => !o.hidden && o.role !== 'panel_letter'), w, h, canvas);
    const obj: CanvasObject = {
      type: 'panel',
      id: uniqueId(canvas.objects, p.id),
      x_mm: round(at.x_mm),
      y_mm: round(at.y_mm),
      w_mm: at.w_mm,
      h_mm: at.h_mm,
    };
    commit({ ...canvas, objects: [...canvas.objects, obj] });
    setSelected([obj.id]);
  };

  const addText = () => {
    const obj: CanvasObject = {
      type: 'text',
      id: uniqueId(canvas.objects, 'text'),
      text: tr('new_text'),
      x_mm: 10,
      y_mm: 10,
      w_mm: 40,
      h_mm: 8,
      size_pt: 9,
    };
    commit({ ...canvas, objects: [...canvas.objects, obj] });
    setSelected([obj.id]);
  };

  const addShape = (kind: ShapeKind | 'arrow') => {
    const id = uniqueId(canvas.objects, kind === 'arrow' ? 'arrow' : kind);
    const obj = (kind === 'arrow' ? newArrow(id, 20, 20) : newShape(kind, id, 20, 20)) as CanvasObject;
    commit({ ...canvas, objects: [...canvas.objects, obj] });
    setSelected([obj.id]);
  };

  // Sets keys of the selected objects; an undefined value removes the key.
  const setProps = (props: Record<string, unknown>) => {
    commit(
      update(selected, (o) => {
        const n: CanvasObject = { ...o };
        for (const [k, v] of Object.entries(props)) {
          if (v === undefined) delete n[k];
          else n[k] = v;
        }
        return n;
      }),
    );
  };

  const turnSelected = (by: number) => commit(update(selected, (o) => turned(o, turnOf(o) + by)));

  // Letters replace the ones made before, one per panel in reading order.
  const addLetters = () => {
    const kept = canvas.objects.filter((o) => o.role !== 'panel_letter');
    const letters = panelLetters(
      kept.filter((o) => o.type === 'panel'),
      letterStyle,
      9,
      (n) => uniqueId(kept, `letter_${n + 1}`),
    ) as unknown as CanvasObject[];
    commit({ ...canvas, objects: [...kept, ...letters] });
  };

  const removeSelected = () => {
    if (!selected.length) return;
    const c = history.current;
    commit({ ...c, objects: c.objects.filter((o) => !selected.includes(o.id)) });
    setSelected([]);
  };

  const alignSelected = (how: Alignment) => {
    const picked = canvas.objects.filter((o) => selected.includes(o.id));
    const out = new Map(aligned(picked, how).map((o) => [o.id, o]));
    commit({ ...canvas, objects: canvas.objects.map((o) => out.get(o.id) ?? o) });
  };
  const distributeSelected = (axis: 'x' | 'y') => {
    const picked = canvas.objects.filter((o) => selected.includes(o.id));
    const out = new Map(distributed(picked, axis).map((o) => [o.id, o]));
    commit({ ...canvas, objects: canvas.objects.map((o) => out.get(o.id) ?? o) });
  };

  // Copies of the selection, 5 mm down and to the right, selected in its
  // place; a panel's copy shows the same file.
  const duplicateSelected = () => {
    const c = history.current;
    const picked = c.objects.filter((o) => selected.includes(o.id));
    if (!picked.length) return;
    const objects = [...c.objects];
    const copies: string[] = [];
    for (const o of picked) {
      const id = uniqueId(objects, fileOf(o));
      objects.push({ ...moved(o, 5, 5), id });
      copies.push(id);
    }
    commit({ ...c, objects });
    setSelected(copies);
  };

  // The page's zoom: null fits the page into the view's width, a number is
  // screen pixels per millimetre.
  const [zoom, setZoom] = useState<number | null>(null);
  const scrollRef = useRef<HTMLDivElement>(null);
  const ACTUAL = 96 / 25.4;
  const zoomBy = (k: number) => setZoom(Math.min(40, Math.max(0.5, scale() * k)));
  const zoomFit = () => {
    const el = scrollRef.current;
    if (!el) return setZoom(null);
    // The scroll area's padding is 24 px on every side.
    const w = (el.clientWidth - 48) / canvas.page_w_mm;
    const h = (el.clientHeight - 48) / canvas.page_h_mm;
    setZoom(Math.max(0.5, Math.min(w, h)));
  };

  // The menu's items that act on the canvas, while it is on screen.
  const few = selected.length;
  useMenuCommand('menu-save', () => void save(), active);
  useMenuCommand('menu-save-layout', () => openSaveAs(), active);
  useMenuCommand('menu-export', () => setExporting(true), active);
  useMenuCommand('menu-undo', () => travel(true), active && history.canUndo);
  useMenuCommand('menu-redo', () => travel(false), active && history.canRedo);
  useMenuCommand('menu-duplicate', duplicateSelected, active && few > 0);
  useMenuCommand('menu-delete', removeSelected, active && few > 0);
  useMenuCommand('menu-align-left', () => alignSelected('left'), active && few > 1);
  useMenuCommand('menu-align-hcenter', () => alignSelected('hcenter'), active && few > 1);
  useMenuCommand('menu-align-right', () => alignSelected('right'), active && few > 1);
  useMenuCommand('menu-align-top', () => alignSelected('top'), active && few > 1);
  useMenuCommand('menu-align-vcenter', () => alignSelected('vcenter'), active && few > 1);
  useMenuCommand('menu-align-bottom', () => alignSelected('bottom'), active && few > 1);
  useMenuCommand('menu-align-hdist', () => distributeSelected('x'), active && few > 2);
  useMenuCommand('menu-align-vdist', () => distributeSelected('y'), active && few > 2);
  useMenuCommand('menu-zoom-in', () => zoomBy(1.25), active);
  useMenuCommand('menu-zoom-out', () => zoomBy(0.8), active);
  useMenuCommand('menu-zoom-actual', () => setZoom(ACTUAL), active);
  useMenuCommand('menu-zoom-fit', zoomFit, active);

  // Saves under the layout's name, or `as` for Save As. `overwrite` is the
  // revision of the file this save may replace (the one shown after a
  // conflict, or found under the name Save As asked for).
  const save = async (overwrite?: string | null, as?: string) => {
    const target = as ?? (name.trim() || savedName);
    if (!target) {
      setError(new ApiError(0, 'layout_name_missing', tr('layout_name_missing')));
      return;
    }
    // A layout of this name that this window did not write answers 409.
    const base = overwrite !== undefined ? overwrite ?? 'absent' : as === undefined && target === savedName && revision ? revision : 'absent';
    try {
      const ans = await post<{ revision: string | null; name: string }>(
        withQuery(`/api/layouts/${encodeURIComponent(target)}`, { base_revision: base }),
        doc(canvas),
        { pj },
      );
      setRevision(ans.revision);
      setSavedName(ans.name);
      setName(ans.name);
      setConflict(null);
      setError(null);
      // The session's pointer takes the layout's name now, with the canvas
      // just saved, so that the next start reopens it under that name even
      // when no further change is autosaved.
      autosaveNow(canvas, 'errors');
      setStatus('layout_saved', { name: ans.name });
    } catch (e) {
      if (e instanceof ApiError && e.status === 409 && e.code === 'external_change') {
        const found = typeof e.body.revision === 'string' ? e.body.revision : null;
        // Save As found a layout under the name asked for: nobody else
        // changed anything, the name is taken; the user says whether to
        // replace it.
        if (as !== undefined) setReplacing({ name: target, revision: found });
        else setConflict({ revision: found });
        return;
      }
      setError(e);
    }
  };

  const open = async (layout: string) => {
    try {
      const resp = await fetch(withQuery(`/api/layouts/${encodeURIComponent(layout)}`, { pj }), {
        credentials: 'same-origin',
      });
      if (!resp.ok) throw new ApiError(resp.status, 'http_error', '', { status: resp.status });
      const loaded = (await resp.json()) as LayoutDocument;
      const c = loaded.canvases?.[0];
      if (!c) throw new ApiError(0, 'invalid_document', tr('layout_invalid'));
      history.push(c);
      setCanvas(c);
      setSelected([]);
      setRevision(resp.headers.get('X-Quorvel-Revision'));
      setSavedName(layout);
      setName(layout);
      setConflict(null);
      setStatus('layout_opened', { name: layout });
    } catch (e) {
      setError(e);
    }
  };

  // The canvas listens to its keys from the moment it shows: a listener
  // added after the paint would leave a key pressed at once to nobody. The
  // keys of the menu's items (save, undo, zoom...) reach it through those
  // items (desktop/menu.ts); these are the canvas's own.
  useLayoutEffect(() => {
    if (!active) return;
    const onKey = (e: KeyboardEvent) => {
      // The export dialog's keys are its own.
      if (exporting) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA')) return;
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      const step = e.shiftKey ? 10 : 1;
      const arrows: Record<string, [number, number]> = {
        ArrowLeft: [-step, 0],
        ArrowRight: [step, 0],
        ArrowUp: [0, -step],
        ArrowDown: [0, step],
      };
      if (arrows[e.key] && selected.length) {
        e.preventDefault();
        const [dx, dy] = arrows[e.key];
        // From the undo list's state, not this render's: a key that
        // repeats faster than the page renders moves on from the last move.
        commit(update(selected, (o) => moved(o, dx, dy), history.current));
      } else if ((e.key === 'Delete' || e.key === 'Backspace') && selected.length) {
        e.preventDefault();
        removeSelected();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  });

  useEffect(() => {
    if (selected.length !== 1) setCropMode(false);
  }, [selected.join('\n')]);

  const startDrag = (e: PointerEvent, kind: Drag['kind'], id: string) => {
    e.stopPropagation();
    e.preventDefault();
    const ids = kind === 'move' ? (selected.includes(id) ? selected : [id]) : [id];
    if (!selected.includes(id)) setSelected(e.shiftKey ? [...selected, id] : [id]);
    drag.current = { kind, ids, startX: e.clientX, startY: e.clientY, before: canvas };
    (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
  };

  const onPointerMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const s = scale();
    const dx = (e.clientX - d.startX) / s;
    const dy = (e.clientY - d.startY) / s;
    const lead = d.before.objects.find((o) => o.id === d.ids[0]);
    if (!lead) return;
    let next: Canvas;
    if (d.kind === 'move') {
      // The first dragged object snaps; the others move with it.
      const others = d.before.objects.filter((o) => !d.ids.includes(o.id) && o.role !== 'panel_letter');
      const fix = snap(moved(lead, dx, dy), others, canvas);
      next = update(d.ids, (o) => moved(o, dx + fix.dx, dy + fix.dy), d.before);
      setGuides(fix.guides);
    } else if (d.kind === 'rotate') {
      // The turn follows the pointer's angle about the box centre, from
      // where the drag began. Panels turn by quarter turns (the export
      // snaps them); the others freely, with Shift in 15° steps.
      const r = pageRef.current!.getBoundingClientRect();
      const at = (cx: number, cy: number) => pointerAngle(lead, (cx - r.left) / s, (cy - r.top) / s);
      const by = at(e.clientX, e.clientY) - at(d.startX, d.startY);
      const step = lead.type === 'panel' ? 90 : e.shiftKey ? 15 : 0;
      next = update(d.ids, (o) => {
        const a = turnOf(o) + by;
        return turned(o, step ? Math.round(a / step) * step : a);
      }, d.before);
    } else if (d.kind.startsWith('crop-')) {
      const edge = d.kind.slice(5) as Edge;
      next = update(d.ids, (o) => cropped(o, edge, dx, dy), d.before);
    } else if (d.kind === 'end-0' || d.kind === 'end-1') {
      const [ex, ey] = intoTurned(turnOf(lead), dx, dy);
      next = update(d.ids, (o) => {
        const ends = arrowEnds(o as ShapeObject);
        const i = d.kind === 'end-0' ? 0 : 1;
        ends[i] = [ends[i][0] + ex, ends[i][1] + ey];
        return withEnds(o as ShapeObject & CanvasObject, ends[0], ends[1]);
      }, d.before);
    } else {
      // Texts, shapes and arrows turned by an angle resize along their own axes.
      const [rx, ry] = lead.type === 'panel' ? [dx, dy] : intoTurned(turnOf(lead), dx, dy);
      next = update(d.ids, (o) => resized(o, d.kind as Handle, rx, ry, o.type === 'panel'), d.before);
    }
    setCanvas({ ...next, objects: followPanels(d.before.objects, next.objects) });
  };

  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    setGuides([]);
    if (!d) return;
    // The whole drag is one undo step.
    setCanvas((c) => {
      if (history.push(c)) scheduleAutosave(c);
      return c;
    });
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    const id = e.dataTransfer?.getData('application/x-quorvel-panel');
    const p = panels.find((x) => x.id === id);
    const r = pageRef.current?.getBoundingClientRect();
    if (!p || !r) return;
    const s = r.width / canvas.page_w_mm;
    addPanel(p, (e.clientX - r.left) / s, (e.clientY - r.top) / s);
  };

  const setPage = (w: number, h: number) => {
    if (!(w > 0 && h > 0 && w <= 2000 && h <= 2000)) return;
    commit({ ...canvas, page_w_mm: round(w), page_h_mm: round(h) });
  };
  // Journal columns set the page's width and keep its height.
  const columnGroups = useMemo(
    () => columnPresets(rules.catalog, rules.choice),
    [rules.catalog, JSON.stringify(rules.choice)],
  );
  const [pickedColumn, setPickedColumn] = useState<string | null>(null);
  const columnOf = (key: string) => {
    for (const g of columnGroups) for (const c of g.columns) if (c.key === key) return c;
    return null;
  };
  const picked = pickedColumn ? columnOf(pickedColumn) : null;
  const preset =
    (picked && picked.width_mm === canvas.page_w_mm ? pickedColumn : null) ??
    Object.entries(PAGE_PRESETS).find(([, p]) => p.page_w_mm === canvas.page_w_mm && p.page_h_mm === canvas.page_h_mm)?.[0];

  // What the export dialog is told of a panel's figure: its script and the
  // script's other files a canvas can place, the edits written back into
  // its file while they still describe it, whether the chart editor opens it.
  const figureFacts = (file: string): FigureFacts | null => {
    const p = panels.find((x) => x.id === file);
    if (!p) return null;
    const others = p.script ? panels.filter((x) => x.script === p.script && x.id !== p.id && x.kind !== 'svg').map((x) => x.id) : [];
    const baked = p.baked_current && p.baked_overrides?.length ? p.baked_overrides : null;
    return { script: p.script, others, writtenBack: baked, editable: isScriptPanel(p) };
  };

  const pct = (v: number, of: number) => `${(v / of) * 100}%`;
  const selectedObj = selected.length === 1 ? canvas.objects.find((o) => o.id === selected[0]) ?? null : null;

  return (
    <div class="canvas-editor" data-role="canvas-editor" data-objects={canvas.objects.length}
      style={active ? undefined : { display: 'none' }}>
      <aside class="canvas-side">
        <h3>{tr('page')}</h3>
        <select
          data-action="page-preset"
          value={preset ?? 'custom'}
          onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            const p = PAGE_PRESETS[v];
            const c = columnOf(v);
            setPickedColumn(c ? v : null);
            if (p) setPage(p.page_w_mm, p.page_h_mm);
            else if (c) setPage(c.width_mm, canvas.page_h_mm);
          }}
        >
          {Object.keys(PAGE_PRESETS).map((k) => (
            <option key={k} value={k}>
              {k}
            </option>
          ))}
          {columnGroups.map((g) => (
            <optgroup key={g.key} label={g.name} data-group={g.key}>
              {g.columns.map((c) => (
                <option key={c.key} value={c.key}>
                  {columnLabel(c.label, lang, c.id)} {c.width_mm} mm
                </option>
              ))}
            </optgroup>
          ))}
          <option value="custom">{tr('page_custom')}</option>
        </select>
        <span class="page-size">
          <input type="number" data-role="page-w" value={canvas.page_w_mm} min={10} step="any"
            onChange={(e) => setPage(Number((e.target as HTMLInputElement).value), canvas.page_h_mm)} />
          ×
          <input type="number" data-role="page-h" value={canvas.page_h_mm} min={10} step="any"
            onChange={(e) => setPage(canvas.page_w_mm, Number((e.target as HTMLInputElement).value))} />
          mm
        </span>
        {selectedObj && (selectedObj.type === 'shape' || selectedObj.type === 'arrow') ? (
          <>
            <h3>{tr('object')}</h3>
            <ShapeProps o={selectedObj} onChange={setProps} />
          </>
        ) : null}
        {selectedObj && selectedObj.type === 'text' ? (
          <>
            <h3>{tr('object')}</h3>
            <TextProps o={selectedObj} onChange={setProps}
              onDraft={(props) => setCanvas(update(selected, (x) => ({ ...x, ...props })))} />
          </>
        ) : null}
        {rules.side}
        <h3>{tr('versions')}</h3>
        <div class="version-record">
          <input type="text" data-role="version-name" placeholder={tr('version_name')} value={versionName}
            onInput={(e) => setVersionName((e.target as HTMLInputElement).value)} />
          <button type="button" data-action="record-version" onClick={() => void recordVersion()}>
            {tr('record_version')}
          </button>
        </div>
        <ul class="versions" data-role="versions">
          {versions.map((v) => (
            <li key={v.id} data-version-id={v.id} data-named={v.named ? 'true' : 'false'}>
              {v.thumb ? (
                <img
                  src={withQuery(`/api/versions/${encodeURIComponent(versionDoc)}/${encodeURIComponent(v.id)}/thumb`, { pj, e: thumbEpoch })}
                  alt={v.name}
                  data-role="version-thumb"
                />
              ) : null}
              <span class="version-name">{v.name}</span>
              <span class="muted version-time">{new Date(v.ts).toLocaleString()}</span>
              <button type="button" class="link" data-action="restore-version" onClick={() => void restoreVersion(v.id)}>
                {tr('restore_version')}
              </button>
            </li>
          ))}
        </ul>
        <h3>{tr('panels')}</h3>
        <ul class="canvas-panels">
          {panels.map((p) => (
            <li key={p.id}>
              <button
                type="button"
                draggable
                data-add-panel={p.id}
                onDragStart={(e) => e.dataTransfer?.setData('application/x-quorvel-panel', p.id)}
                onClick={() => addPanel(p)}
              >
                {p.id}
              </button>
            </li>
          ))}
        </ul>
      </aside>
      <div class="canvas-main">
        <div class="canvas-bar">
          <button type="button" data-action="add-text" onClick={addText}>{tr('add_text')}</button>
          <select data-action="add-shape" value="" onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value as ShapeKind | 'arrow' | '';
            (e.target as HTMLSelectElement).value = '';
            if (v) addShape(v);
          }}>
            <option value="">{tr('add_shape')}</option>
            {SHAPE_KINDS.map((k) => <option key={k} value={k}>{tr(`shape_${k}` as 'shape_rect')}</option>)}
          </select>
          <button type="button" data-action="add-arrow" onClick={() => addShape('arrow')}>{tr('add_arrow')}</button>
          <select data-action="letter-style" value={letterStyle}
            onChange={(e) => setLetterStyle((e.target as HTMLSelectElement).value as LetterStyle)}>
            {LETTER_STYLES.map((s) => <option key={s} value={s}>{s}</option>)}
          </select>
          <button type="button" data-action="add-letters" onClick={addLetters}>{tr('add_letters')}</button>
          {(['left', 'hcenter', 'right', 'top', 'vcenter', 'bottom'] as Alignment[]).map((a) => (
            <button key={a} type="button" data-align={a} disabled={selected.length < 2} onClick={() => alignSelected(a)}
              title={tr(`align_${a}` as 'align_left')}>
              {tr(`align_${a}` as 'align_left')}
            </button>
          ))}
          <button type="button" data-distribute="x" disabled={selected.length < 3} onClick={() => distributeSelected('x')}>
            {tr('distribute_x')}
          </button>
          <button type="button" data-distribute="y" disabled={selected.length < 3} onClick={() => distributeSelected('y')}>
            {tr('distribute_y')}
          </button>
          <button type="button" data-action="rotate-ccw" disabled={!selected.length} onClick={() => turnSelected(-90)} title={tr('rotate_ccw')}>⟲</button>
          <button type="button" data-action="rotate-cw" disabled={!selected.length} onClick={() => turnSelected(90)} title={tr('rotate_cw')}>⟳</button>
          <button type="button" data-action="crop" aria-pressed={cropMode}
            disabled={!(selectedObj && selectedObj.type === 'panel')} onClick={() => setCropMode((v) => !v)}>
            {tr('crop')}
          </button>
          <button type="button" data-action="uncrop" disabled={!(selectedObj && selectedObj.crop)}
            onClick={() => setProps({ crop: undefined })}>
            {tr('uncrop')}
          </button>
          <button type="button" data-action="delete" disabled={!selected.length} onClick={removeSelected}>{tr('delete')}</button>
          <button type="button" data-action="canvas-undo" disabled={!history.canUndo} onClick={() => travel(true)}>
            {tr('undo')}
          </button>
          <button type="button" data-action="canvas-redo" disabled={!history.canRedo} onClick={() => travel(false)}>
            {tr('redo')}
          </button>
          <input type="text" data-role="layout-name" placeholder={tr('layout_name')} value={name}
            onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <button type="button" data-action="save-layout" onClick={() => void save()} title="Ctrl+S">{tr('save_layout')}</button>
          <select data-action="open-layout" value="" onChange={(e) => {
            const v = (e.target as HTMLSelectElement).value;
            if (v) void open(v);
          }}>
            <option value="">{tr('open_layout')}</option>
            {layouts.map((l) => <option key={l} value={l}>{l}</option>)}
          </select>
          <button type="button" data-action="export" onClick={() => setExporting(true)} title="Ctrl+E">
            {et(lang, 'export')}
          </button>
          <PackageButtons doc={() => packageDoc(canvas)} name={name || savedName || ''} onOpened={(c) => { history.push(c); setCanvas(c); setSelected([]); }} />
          <button type="button" data-action="recover" onClick={() => setRecovering(true)}>{st(lang, 'recover_button')}</button>
          <span class="muted" data-role="canvas-status" aria-live="polite">{status ? tr(status.key, status.params) : ''}</span>
        </div>
        {recovering ? (
          <RecoverDialog onClose={() => setRecovering(false)}
            onOpen={(c) => { setRecovering(false); history.push(c); setCanvas(c); setSelected([]); }} />
        ) : null}
        {conflict ? (
          <div class="notice warn" role="alertdialog" data-role="layout-conflict">
            {tr('layout_conflict')}
            <button type="button" data-action="conflict-reload" onClick={() => savedName && void open(savedName)}>
              {tr('conflict_reload')}
            </button>
            <button type="button" data-action="conflict-keep" onClick={() => void save(conflict.revision)}>
              {tr('conflict_keep')}
            </button>
          </div>
        ) : null}
        {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
        <ExportDialog
          open={exporting && active}
          onClose={() => setExporting(false)}
          source={canvas}
          picked={selectedObj && selectedObj.type === 'panel' ? fileOf(selectedObj) : null}
          documentId={savedName ?? slot}
          documentRevision={savedName ? revision : null}
          defaultName={savedName ?? 'Figure'}
          facts={figureFacts}
          onOpenFigure={(file) => {
            setExporting(false);
            editPanel(file);
          }}
        />
        {savingAs !== null ? (
          <form class="notice" role="dialog" aria-label={st(lang, 'save_as_title')} data-role="save-as"
            onKeyDown={(e) => {
              if (e.key !== 'Escape') return;
              e.preventDefault();
              setSavingAs(null);
            }}
            onSubmit={(e) => {
              e.preventDefault();
              const as = savingAs.trim();
              if (!as) return;
              setSavingAs(null);
              void save(undefined, as);
            }}>
            <label>
              {st(lang, 'save_as_name')}{' '}
              <input type="text" data-role="save-as-name" value={savingAs} ref={saveAsField}
                onInput={(e) => setSavingAs((e.target as HTMLInputElement).value)} />
            </label>
            <button type="submit" data-action="save-as-go" disabled={!savingAs.trim()}>{st(lang, 'save_as_go')}</button>
            <button type="button" data-action="save-as-cancel" onClick={() => setSavingAs(null)}>{st(lang, 'save_as_cancel')}</button>
          </form>
        ) : null}
        {replacing ? (
          <div class="notice warn" role="alertdialog" aria-label={st(lang, 'save_as_title')} data-role="save-as-replace"
            data-name={replacing.name}
            onKeyDown={(e) => {
              if (e.key !== 'Escape') return;
              e.preventDefault();
              setReplacing(null);
            }}>
            {st(lang, 'save_as_exists', { name: replacing.name })}{' '}
            <button type="button" data-action="save-as-replace" ref={replaceButton}
              onClick={() => {
                const { name: as, revision: found } = replacing;
                setReplacing(null);
                void save(found, as);
              }}>
              {st(lang, 'save_as_replace')}
            </button>
            <button type="button" data-action="save-as-rename" onClick={() => openSaveAs(replacing.name)}>
              {st(lang, 'save_as_rename')}
            </button>
          </div>
        ) : null}
        <div class="canvas-scroll" ref={scrollRef} onPointerDown={() => setSelected([])}>
          <div
            class={zoom === null ? 'page' : 'page zoomed'}
            ref={pageRef}
            data-role="page"
            data-zoom={zoom === null ? 'fit-width' : String(Math.round(zoom * 1000) / 1000)}
            style={{
              aspectRatio: `${canvas.page_w_mm} / ${canvas.page_h_mm}`,
              width: zoom === null ? undefined : `${canvas.page_w_mm * zoom}px`,
            }}
            onDragOver={(e) => e.preventDefault()}
            onDrop={onDrop}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
          >
            {canvas.objects.map((o) => {
              const isSel = selected.includes(o.id);
              const single = isSel && selected.length === 1;
              const turn = turnOf(o);
              const isShape = o.type === 'shape' || o.type === 'arrow';
              const ends = hasEnds(o);
              const content = o.type === 'panel' ? panelContentStyle(o) : null;
              return (
                <Fragment key={o.id}>
                  {isShape ? (
                    <ShapeLayer o={o} page={canvas} onPointerDown={(e) => startDrag(e, 'move', o.id)} />
                  ) : null}
                  <div
                    class={`cobj cobj-${o.type}${isSel ? ' selected' : ''}${ends ? ' cobj-ends' : ''}`}
                    data-object-id={o.id}
                    data-type={o.type}
                    data-x={o.x_mm}
                    data-y={o.y_mm}
                    data-w={o.w_mm}
                    data-h={o.h_mm}
                    data-turn={turn}
                    data-crop={o.crop ? JSON.stringify(o.crop) : undefined}
                    data-issue-hit={rules.hitOf(o.id)}
                    style={{
                      left: pct(o.x_mm, canvas.page_w_mm),
                      top: pct(o.y_mm, canvas.page_h_mm),
                      width: pct(o.w_mm, canvas.page_w_mm),
                      height: pct(o.h_mm, canvas.page_h_mm),
                      transform: o.type !== 'panel' && turn ? `rotate(${turn}deg)` : undefined,
                    }}
                    onPointerDown={(e) => startDrag(e, 'move', o.id)}
                    onDblClick={() => o.type === 'panel' && editPanel(fileOf(o))}
                  >
                    {content ? (
                      <div class="panel-frame" style={content.frame}>
                        <div class="panel-image" style={{ ...content.image, overflow: 'hidden' }}>
                          <img
                            src={previews.url(fileOf(o)) ?? withQuery('/api/render', { id: fileOf(o), w: 800, pj, v: renderEpoch })}
                            alt={o.id}
                            draggable={false}
                            style={cropStyle(previews.crop(fileOf(o)))}
                            data-preview={previews.state(fileOf(o))}
                          />
                        </div>
                        {rules.overlayFor(o, content.image)}
                      </div>
                    ) : o.type === 'text' ? (
                      <TextView o={o} />
                    ) : null}
                    {single && !ends && !(cropMode && o.type === 'panel')
                      ? (['nw', 'ne', 'sw', 'se'] as Handle[]).map((h) => (
                          <span key={h} class={`handle handle-${h}`} data-handle={h}
                            onPointerDown={(e) => startDrag(e, h, o.id)} />
                        ))
                      : null}
                    {single && cropMode && o.type === 'panel'
                      ? (['n', 'e', 's', 'w'] as Edge[]).map((h) => (
                          <span key={h} class={`handle crop-handle crop-${h}`} data-crop-handle={h}
                            onPointerDown={(e) => startDrag(e, `crop-${h}`, o.id)} />
                        ))
                      : null}
                    {single && !ends ? (
                      <span class="handle rotate-handle" data-handle="rotate" title={tr('rotate')}
                        onPointerDown={(e) => startDrag(e, 'rotate', o.id)} />
                    ) : null}
                    {single && ends
                      ? arrowEndsInBox(o).map(([fx, fy], i) => (
                          <span key={i} class="handle end-handle" data-end-handle={i}
                            style={{ left: `calc(${fx * 100}% - 5px)`, top: `calc(${fy * 100}% - 5px)` }}
                            onPointerDown={(e) => startDrag(e, i === 0 ? 'end-0' : 'end-1', o.id)} />
                        ))
                      : null}
                  </div>
                </Fragment>
              );
            })}
            {rules.layer}
            {guides.map((g, i) => (
              <div key={i} class={`guide guide-${g.axis}`} data-guide={g.axis}
                style={g.axis === 'x' ? { left: pct(g.at_mm, canvas.page_w_mm) } : { top: pct(g.at_mm, canvas.page_h_mm) }} />
            ))}
          </div>
        </div>
      </div>
    </div>
  );
}
