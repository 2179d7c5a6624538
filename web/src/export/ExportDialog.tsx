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
import { loadEdits } from '../edits';
import { exportErrorText, missingFigure, nameReasonText, routeProblems, type NamedObject, type Refusal, type RoutePanel } from './errors';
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
}: {
  open: boolean;
  onClose: () => void;
  source: ExportSource;
  picked: string | null; // the figure selected on the canvas, if any
  documentId: string | null;
  documentRevision: string | null;
  defaultName: string;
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
    if (!job) setFilename((f) => f || defaultName);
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
  const body = useMemo(
    () => exportBody(choice, source, (file) => (pj ? loadEdits(pj, file) : null)),
    [JSON.stringify(choice), source, pj, open],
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
        {names.length && !refusal ? <p class="muted" data-role="export-names">{et(lang, 'export_names', { names: names.join(', ') })}</p> : null}
        {current?.ok && current.conflicts?.length ? (
          <p class="notice warn" data-role="export-exists">{et(lang, 'export_exists', { names: current.conflicts.join(', ') })}</p>
        ) : null}
        {current?.ok && current.writable === false ? <p class="error">{et(lang, 'export_unwritable')}</p> : null}
        {current?.ok && !running ? routeProblems(lang, current.route?.panels, source.objects).map((line, i) => (
          <p key={i} class="notice warn" data-role="export-cannot">{line}</p>
        )) : null}
        {refusal ? <RefusalLine r={refusal} role="export-refusal" objects={source.objects} /> : null}
        {refused ? <RefusalLine r={refused} role="export-refused" objects={source.objects} /> : null}
        {job ? <JobView job={job} onRerun={(p) => void start(p)} phaseText={phaseText} objects={source.objects} /> : null}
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

// A refusal or failure with its code, in the chosen language; a file that
// is gone is named with the panels that show it.
function RefusalLine({ r, role, objects }: { r: Refusal; role: string; objects: readonly NamedObject[] }) {
  const { lang } = useShell();
  return (
    <p class="error" role="alert" data-role={role} data-error-code={r.code} data-figure={missingFigure(r) ?? undefined}>
      <span class="error-text">{exportErrorText(lang, r, objects)}</span>
      <code class="error-code">{r.code}</code>
    </p>
  );
}

function JobView({ job, onRerun, phaseText, objects }: {
  job: Job;
  onRerun: (p: Overwrite) => void;
  phaseText: (j: Job) => string;
  objects: readonly NamedObject[];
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
          {et(lang, 'status_conflict', { names: (job.conflicts ?? []).join(', ') })}
          <button type="button" data-action="export-replace" onClick={() => onRerun('replace')}>{et(lang, 'conflict_replace')}</button>
          <button type="button" data-action="export-rename" onClick={() => onRerun('rename')}>{et(lang, 'conflict_rename')}</button>
        </p>
      ) : (
        <p class={job.status === 'done' ? 'muted' : 'notice warn'} data-role="export-status">
          {et(lang, `status_${job.status}` as 'status_done')}
        </p>
      )}
      {job.status === 'failed' && job.error ? <RefusalLine r={job.error} role="export-job-error" objects={objects} /> : null}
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
              <span class="error-text">{exportErrorText(lang, o.error ?? { code: 'no_output' }, objects)}</span>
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
