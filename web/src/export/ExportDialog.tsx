// The export dialog: the whole canvas or one of its figures, to PDF, SVG,
// EPS, PNG and TIFF at a chosen resolution and file name. The export runs in
// the engine's background (`/api/export/start`); the dialog follows it on
// the events stream (`export.progress`) and catches up with the state route
// after a lost stream. Closing the dialog does not stop an export; only
// Cancel does. What the engine refuses is shown as it says it.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { RevealButton } from '../desktop/Desktop';
import { desktopBridge } from '../desktop/bridge';
import { st } from '../scripts/texts';
import { ApiError, call, get, post } from '../api';
import { useShell } from '../context';
import { listText } from '../i18n';
import { loadEdits } from '../edits';
import {
  exportErrorText,
  missingFigure,
  nameReasonText,
  routeProblems,
  type FigureFacts,
  type NamedObject,
  type Notice,
  type Refusal,
  type Remedy,
  type RoutePanel,
} from './errors';
import { delivered, failedOutputs, fraction, isTerminal, later, type Job } from './job';
import {
  downloadHref,
  exportBody,
  figuresOf,
  FORMATS,
  fileNameOf,
  hasRaster,
  inFormatOrder,
  PPI_DEFAULT,
  PPI_MAX,
  PPI_MIN,
  ppiProblem,
  type Format,
  type Overwrite,
  type PlacedObject,
  type Scope,
} from './request';
import { et } from './texts';
import './export.css';

interface Validation {
  key: string;
  ok: boolean;
  error?: Refusal;
  conflicts?: string[];
  writable?: boolean;
  names?: Record<string, string>;
  route?: { panels?: Record<string, RoutePanel> };
  svg_snapshots?: Record<string, string | null>;
}

export interface ExportSource {
  page_w_mm: number;
  page_h_mm: number;
  objects: readonly PlacedObject[];
}

const VALIDATE_DELAY_MS = 250;
// While a job runs, its state is read now and then as well: a report lost
// with a dropped stream never leaves the dialog waiting.
const CATCH_UP_MS = 4000;

const refusalOf = (e: unknown): Refusal =>
  e instanceof ApiError
    ? { code: e.code, message: e.message, params: e.params }
    : { code: 'internal_error', message: String((e as Error)?.message ?? e) };

function formatBytes(n: number | null): string {
  if (n === null) return '';
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

export function ExportDialog({
  open,
  onClose,
  source,
  picked,
  documentId,
  documentRevision,
  defaultName,
  facts = () => null,
  onOpenFigure,
}: {
  open: boolean;
  onClose: () => void;
  source: ExportSource;
  picked: string | null; // the figure selected on the canvas, if any
  documentId: string | null;
  documentRevision: string | null;
  defaultName: string;
  // What the page knows of a panel's figure (its script, its written-back
  // edits), for the ways forward of what cannot be made.
  facts?: (file: string) => FigureFacts | null;
  // Opens a figure in the chart editor.
  onOpenFigure?: (file: string) => void;
}) {
  const { pj, lang, hub } = useShell();
  const [scope, setScope] = useState<Scope>('canvas');
  const [figure, setFigure] = useState<string>('');
  const [formats, setFormats] = useState<Format[]>(['pdf']);
  const [ppiText, setPpiText] = useState(String(PPI_DEFAULT));
  const [filename, setFilename] = useState(defaultName);
  const [overwrite, setOverwrite] = useState<Overwrite>('ask');
  const [validation, setValidation] = useState<Validation | null>(null);
  const [job, setJob] = useState<Job | null>(null);
  const [refused, setRefused] = useState<Refusal | null>(null);
  const [starting, setStarting] = useState(false);
  // Written-back figures the user asked to have drawn again by their
  // scripts, with the edits written into their files.
  const [redraw, setRedraw] = useState<readonly string[]>([]);
  // The scope of the job shown, which words its failures.
  const [jobScope, setJobScope] = useState<Scope>('canvas');
  const jobRef = useRef<Job | null>(null);
  // Reports of jobs seen on the stream before their start answer arrived.
  const early = useRef(new Map<string, Job>());

  // The user's own defaults (formats, resolution, what to do with an
  // existing file), read once and kept when the user says so.
  const [defaultsNote, setDefaultsNote] = useState<string | null>(null);
  useEffect(() => {
    get<{ defaults: { formats?: unknown; ppi?: unknown; overwrite?: unknown } | null }>('/api/preferences/export-defaults', { pj })
      .then(({ defaults: d }) => {
        if (!d || typeof d !== 'object') return;
        const fs = Array.isArray(d.formats) ? d.formats.filter((f): f is Format => FORMATS.includes(f as Format)) : [];
        if (fs.length) setFormats(inFormatOrder(fs));
        if (typeof d.ppi === 'number' && !ppiProblem(d.ppi)) setPpiText(String(d.ppi));
        if (d.overwrite === 'ask' || d.overwrite === 'replace' || d.overwrite === 'rename') setOverwrite(d.overwrite as Overwrite);
      })
      .catch(() => {});
  }, []);
  const keepDefaults = async () => {
    try {
      await call('PUT', '/api/preferences/export-defaults', { pj, body: { formats, ppi: Number(ppiText), overwrite } });
      setDefaultsNote(et(lang, 'export_defaults_kept'));
    } catch (e) {
      setRefused(refusalOf(e));
    }
  };

  const figures = figuresOf(source.objects);
  useEffect(() => {
    if (!open) return;
    if (picked && figures.includes(picked)) setFigure(picked);
    else if (!figures.includes(figure)) setFigure(figures[0] ?? '');
    // Opened again, the dialog starts clean: what the last export said
    // stays with it, unless that export still runs.
    const last = jobRef.current;
    if (!last || isTerminal(last.status)) {
      jobRef.current = null;
      setJob(null);
      setFilename((f) => f || defaultName);
    }
    setRefused(null);
    setDefaultsNote(null);
    setRedraw([]);
  }, [open]);

  const show = (next: Job) => {
    const folded = later(jobRef.current, next);
    jobRef.current = folded;
    setJob(folded);
  };

  const ppi = Number(ppiText);
  const raster = hasRaster(formats);
  const name = fileNameOf(filename, formats);
  const choice = {
    scope,
    figure,
    formats,
    filename,
    ppi: Math.trunc(ppi),
    overwrite,
    documentId,
    documentRevision,
  };
  // A figure drawn again at the user's word carries the edits written into
  // its file, where this browser keeps none of its own.
  const editsOf = (file: string) => {
    const kept = pj ? loadEdits(pj, file) : null;
    if (kept && kept.length) return kept;
    const baked = redraw.includes(file) ? facts(file)?.writtenBack : null;
    return baked && baked.length ? (baked as ReturnType<typeof loadEdits>) : kept;
  };
  const body = useMemo(
    () => exportBody(choice, source, editsOf),
    [JSON.stringify(choice), source, pj, open, redraw.join('\n')],
  );
  const key = JSON.stringify(body);
  const finished = job && isTerminal(job.status) ? job.job_id : '';

  // What this dialog refuses before asking: the same checks as the engine.
  const local: Refusal | null = !formats.length
    ? { code: 'no_format' }
    : name.reason
      ? { code: 'bad_filename', params: { reason: name.reason } }
      : raster && ppiProblem(ppi)
        ? { code: ppiProblem(ppi)!, params: { value: ppiText, min: PPI_MIN, max: PPI_MAX } }
        : scope === 'original' && !figure
          ? { code: 'missing_figure' }
          : null;

  // The engine's view of the same request: its refusal, the names it will
  // write, and which of them exist already.
  useEffect(() => {
    if (!open) return;
    let gone = false;
    const timer = window.setTimeout(async () => {
      try {
        const a = await post<Omit<Validation, 'key'> & { error?: Refusal }>('/api/export/validate', body, { pj });
        if (!gone) setValidation({ ...a, key });
      } catch (e) {
        if (!gone) setValidation({ key, ok: false, error: refusalOf(e) });
      }
    }, VALIDATE_DELAY_MS);
    return () => {
      gone = true;
      window.clearTimeout(timer);
    };
    // Asked again after each export: the names it wrote exist now.
  }, [key, open, pj, finished]);
  const current = validation && validation.key === key ? validation : null;
  const refusal: Refusal | null = (current && !current.ok ? current.error ?? null : null) ?? local;

  useEffect(
    () =>
      hub.subscribe((event, data) => {
        if (event === 'stream.reconnected') {
          const j = jobRef.current;
          if (j && !isTerminal(j.status)) void catchUp(j.job_id);
          return;
        }
        if (event !== 'export.progress' || typeof data.job_id !== 'string') return;
        const report = data as unknown as Job;
        if (jobRef.current?.job_id === report.job_id) show(report);
        else early.current.set(report.job_id, later(early.current.get(report.job_id) ?? null, report));
      }),
    [hub],
  );

  const catchUp = async (id: string) => {
    try {
      show(await get<Job>('/api/export/state', { pj, query: { job_id: id } }));
    } catch {
      /* the next event or read tells */
    }
  };
  useEffect(() => {
    if (!job || isTerminal(job.status)) return;
    const timer = window.setInterval(() => void catchUp(job.job_id), CATCH_UP_MS);
    return () => window.clearInterval(timer);
  }, [job?.job_id, job && isTerminal(job.status)]);

  const start = async (policy: Overwrite = overwrite) => {
    setRefused(null);
    setJobScope(scope);
    setStarting(true);
    jobRef.current = null;
    setJob(null);
    early.current.clear();
    try {
      const started = await post<Job>('/api/export/start', { ...body, overwrite: policy }, { pj });
      jobRef.current = null;
      show(started);
      const seen = early.current.get(started.job_id);
      if (seen) show(seen);
      early.current.clear();
    } catch (e) {
      setRefused(refusalOf(e));
    } finally {
      setStarting(false);
    }
  };

  const cancel = async () => {
    if (!job) return;
    try {
      const a = await post<{ cancelling: boolean }>('/api/export/cancel', { job_id: job.job_id }, { pj });
      if (!a.cancelling) void catchUp(job.job_id);
    } catch (e) {
      setRefused(refusalOf(e));
    }
  };

  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onClose();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [open]);

  if (!open) return null;
  const running = !!job && !isTerminal(job.status);
  const names = current?.ok && current.names ? inFormatOrder(Object.keys(current.names)).map((f) => current.names![f]) : [];
  const toggle = (f: Format, on: boolean) => setFormats((cur) => inFormatOrder(on ? [...cur, f] : cur.filter((x) => x !== f)));
  const notices = current?.ok && !running
    ? routeProblems(lang, current.route?.panels, source.objects, { scope, snapshots: current.svg_snapshots, facts })
    : [];
  const take = (r: Remedy) => {
    if (r.kind === 'figure_alone') {
      setScope('original');
      setFigure(r.file);
      setFormats(['svg']);
    } else if (r.kind === 'leave_out') {
      setFormats((cur) => cur.filter((x) => x !== r.format));
    } else if (r.kind === 'redraw') {
      setRedraw((cur) => [...new Set([...cur, ...r.files])]);
    } else if (r.kind === 'open' && onOpenFigure) {
      onOpenFigure(r.file);
    }
  };
  const phaseText = (j: Job) => {
    const p = j.progress?.phase ?? 'queued';
    const k = `phase_${p}` as 'phase_queued';
    return ['queued', 'preparing', 'rendering', 'inspecting', 'writing', 'report'].includes(p)
      ? et(lang, k, { step: j.progress?.step ?? 0, total: j.progress?.total ?? 1 })
      : p;
  };

  return (
    <div class="modal-backdrop" onPointerDown={(e) => e.target === e.currentTarget && onClose()}>
      <div class="modal export-dialog" role="dialog" aria-label={et(lang, 'export_title')} data-role="export-dialog"
        data-job-status={job?.status ?? ''}>
        <h2>{et(lang, 'export_title')}</h2>
        <fieldset class="export-row">
          <legend>{et(lang, 'export_what')}</legend>
          <label>
            <input type="radio" name="export-scope" data-export="scope-canvas" checked={scope === 'canvas'}
              onChange={() => setScope('canvas')} />
            {et(lang, 'export_canvas')}
          </label>
          <label>
            <input type="radio" name="export-scope" data-export="scope-figure" checked={scope === 'original'}
              disabled={!figures.length} onChange={() => setScope('original')} />
            {et(lang, 'export_figure')}
          </label>
          <select data-export="figure" value={figure} disabled={scope !== 'original'}
            onChange={(e) => setFigure((e.target as HTMLSelectElement).value)}>
            {figures.map((f) => <option key={f} value={f}>{f}</option>)}
          </select>
          {!figures.length ? <span class="muted">{et(lang, 'export_no_figures')}</span> : null}
        </fieldset>
        <fieldset class="export-row">
          <legend>{et(lang, 'export_formats')}</legend>
          {FORMATS.map((f) => (
            <label key={f}>
              <input type="checkbox" data-export-format={f} checked={formats.includes(f)}
                onChange={(e) => toggle(f, (e.target as HTMLInputElement).checked)} />
              {f.toUpperCase()}
            </label>
          ))}
        </fieldset>
        <label class="export-row">
          <span>{et(lang, 'export_ppi')}</span>
          <input type="number" data-export="ppi" min={PPI_MIN} max={PPI_MAX} step={1} value={ppiText} disabled={!raster}
            onInput={(e) => setPpiText((e.target as HTMLInputElement).value)} />
        </label>
        <label class="export-row">
          <span>{et(lang, 'export_filename')}</span>
          <input type="text" data-export="filename" value={filename}
            onInput={(e) => setFilename((e.target as HTMLInputElement).value)} />
        </label>
        {name.reason && refusal?.code === 'bad_filename' ? (
          <p class="muted" data-role="export-name-reason">{nameReasonText(lang, name.reason)}</p>
        ) : null}
        <label class="export-row">
          <span>{et(lang, 'export_overwrite')}</span>
          <select data-export="overwrite" value={overwrite}
            onChange={(e) => setOverwrite((e.target as HTMLSelectElement).value as Overwrite)}>
            {(['ask', 'replace', 'rename'] as Overwrite[]).map((o) => (
              <option key={o} value={o}>{et(lang, `overwrite_${o}`)}</option>
            ))}
          </select>
        </label>
        {names.length && !refusal ? <p class="muted" data-role="export-names">{et(lang, 'export_names', { names: listText(lang, names) })}</p> : null}
        {current?.ok && current.conflicts?.length ? (
          <p class="notice warn" data-role="export-exists">{et(lang, 'export_exists', { names: listText(lang, current.conflicts) })}</p>
        ) : null}
        {current?.ok && current.writable === false ? <p class="error">{et(lang, 'export_unwritable')}</p> : null}
        {notices.map((n, i) => (
          <NoticeLine key={i} notice={n} onTake={take} canOpen={!!onOpenFigure} />
        ))}
        {refusal ? <RefusalLine r={refusal} role="export-refusal" objects={source.objects} /> : null}
        {refused ? <RefusalLine r={refused} role="export-refused" objects={source.objects} /> : null}
        {job ? <JobView job={job} onRerun={(p) => void start(p)} phaseText={phaseText} objects={source.objects} scope={jobScope} /> : null}
        <div class="modal-actions">
          {running ? (
            <button type="button" data-action="export-cancel" onClick={() => void cancel()}>{et(lang, 'export_cancel')}</button>
          ) : null}
          {defaultsNote ? <span class="muted" data-role="export-defaults-kept">{defaultsNote}</span> : null}
          <button type="button" data-action="export-defaults" onClick={() => void keepDefaults()}>{et(lang, 'export_defaults')}</button>
          <button type="button" data-action="export-close" onClick={onClose}>{et(lang, 'export_close')}</button>
          <button type="button" class="primary" data-action="export-start" disabled={!!refusal || running || starting}
            onClick={() => void start()}>
            {et(lang, 'export_start')}
          </button>
        </div>
      </div>
    </div>
  );
}

// What cannot be made, with the ways forward as buttons.
function NoticeLine({ notice, onTake, canOpen }: { notice: Notice; onTake: (r: Remedy) => void; canOpen: boolean }) {
  const { lang } = useShell();
  const label = (r: Remedy) =>
    r.kind === 'figure_alone' ? et(lang, 'remedy_figure_alone', { file: r.file })
      : r.kind === 'redraw' ? et(lang, 'remedy_redraw', { files: listText(lang, r.files) })
        : r.kind === 'open' ? et(lang, 'remedy_open', { file: r.file })
          : et(lang, 'remedy_leave_out', { format: r.format.toUpperCase() });
  return (
    <div class="notice warn" data-role="export-cannot" data-reason={notice.reason} data-figure={notice.files.join('\n')}>
      <span class="notice-text">{notice.text}</span>
      {notice.remedies.filter((r) => r.kind !== 'open' || canOpen).map((r) => (
        <button key={r.kind} type="button" class="link" data-remedy={r.kind} onClick={() => onTake(r)}>
          {label(r)}
        </button>
      ))}
    </div>
  );
}

// A refusal or failure with its code, in the chosen language; a file that
// is gone is named with the panels that show it.
function RefusalLine({ r, role, objects, scope }: { r: Refusal; role: string; objects: readonly NamedObject[]; scope?: Scope }) {
  const { lang } = useShell();
  return (
    <p class="error" role="alert" data-role={role} data-error-code={r.code} data-figure={missingFigure(r) ?? undefined}>
      <span class="error-text">{exportErrorText(lang, r, objects, scope)}</span>
      <code class="error-code">{r.code}</code>
    </p>
  );
}

function JobView({ job, onRerun, phaseText, objects, scope }: {
  job: Job;
  onRerun: (p: Overwrite) => void;
  phaseText: (j: Job) => string;
  objects: readonly NamedObject[];
  scope: Scope;
}) {
  const { pj, lang } = useShell();
  const files = delivered(job);
  const failed = failedOutputs(job);
  const terminal = isTerminal(job.status);
  return (
    <div class="export-job" data-role="export-job" data-status={job.status}>
      {!terminal ? (
        <>
          <progress data-role="export-progress" max={1} value={fraction(job)} />
          <span class="muted" data-role="export-phase">{phaseText(job)}</span>
        </>
      ) : job.status === 'conflict' ? (
        <p class="notice warn" data-role="export-status">
          {et(lang, 'status_conflict', { names: listText(lang, job.conflicts ?? []) })}
          <button type="button" data-action="export-replace" onClick={() => onRerun('replace')}>{et(lang, 'conflict_replace')}</button>
          <button type="button" data-action="export-rename" onClick={() => onRerun('rename')}>{et(lang, 'conflict_rename')}</button>
        </p>
      ) : (
        <p class={job.status === 'done' ? 'muted' : 'notice warn'} data-role="export-status">
          {et(lang, `status_${job.status}` as 'status_done')}
        </p>
      )}
      {job.status === 'failed' && job.error ? <RefusalLine r={job.error} role="export-job-error" objects={objects} scope={scope} /> : null}
      {files.length || (failed.length && job.status !== 'failed') ? (
        <ul class="export-files" data-role="export-files">
          {files.map((o) => (
            <li key={o.url} data-format={o.format}>
              <a href={downloadHref(o.url!, pj)} download={o.name ?? undefined} data-download={o.format}>
                {o.name}
              </a>
              <span class="muted">
                {' '}{formatBytes(o.bytes)}
                {o.dimensions?.px ? ` · ${o.dimensions.px[0]}×${o.dimensions.px[1]} px` : ''}
                {o.replaced ? ` ${et(lang, 'export_replaced')}` : ''}
              </span>
              {terminal && job.export_dir && o.name ? (
                <RevealButton command="reveal_export" args={{ dir: job.export_dir, name: o.name }} label={st(lang, 'desktop_reveal_export')} />
              ) : null}
            </li>
          ))}
          {failed.map((o, i) => (
            <li key={`f${i}`} class="export-file-failed" data-format={o.format} data-error-code={o.error?.code ?? 'no_output'}>
              <strong>{o.format.toUpperCase()}</strong>{' '}
              <span class="error-text">{exportErrorText(lang, o.error ?? { code: 'no_output' }, objects, scope)}</span>
            </li>
          ))}
        </ul>
      ) : null}
      {terminal && files.length && job.export_dir ? (
        <p class="muted" data-role="export-folder">
          {et(lang, 'export_folder', { dir: job.export_dir })}
          {/* Only a page outside the desktop window cannot show the folder. */}
          {!desktopBridge() ? (
            <>
              <br />
              {et(lang, 'export_folder_note')}
            </>
          ) : null}
        </p>
      ) : null}
      {job.warnings?.length ? (
        <details>
          <summary>{et(lang, 'export_warnings')}</summary>
          <ul>{job.warnings.map((w, i) => <li key={i}>{w}</li>)}</ul>
        </details>
      ) : null}
    </div>
  );
}
