// One task's execution trace as a waterfall: a bar per span, placed by its
// offset from the trace's start, and the downloadable trace diagnostic.

import { useEffect, useState } from 'preact/hooks';
import { ApiError, get } from '../api';
import { useShell } from '../context';
import { downloadHref } from './download';
import { ht } from './texts';

export interface TraceSpan {
  span_id: string;
  parent_span_id: string | null;
  name: string;
  start_offset_ms: number;
  end_offset_ms: number | null;
  status: string;
  error_code: string | null;
}

export interface WaterfallRow {
  id: string;
  name: string;
  depth: number;
  left: number;
  width: number;
  status: string;
  error: string | null;
}

// Rows in the order of the trace, each indented under its parent, as
// fractions of the whole trace; a span still open runs to the end.
export function waterfall(spans: readonly TraceSpan[]): WaterfallRow[] {
  const end = Math.max(1, ...spans.map((s) => s.end_offset_ms ?? s.start_offset_ms));
  const byId = new Map(spans.map((s) => [s.span_id, s]));
  const depthOf = (s: TraceSpan): number => {
    let d = 0;
    const seen = new Set<string>();
    for (let p = s.parent_span_id; p && byId.has(p) && !seen.has(p); p = byId.get(p)!.parent_span_id) {
      seen.add(p);
      d++;
    }
    return d;
  };
  return spans.map((s) => {
    const stop = s.end_offset_ms ?? end;
    return {
      id: s.span_id,
      name: s.name,
      depth: depthOf(s),
      left: s.start_offset_ms / end,
      width: Math.max(0, stop - s.start_offset_ms) / end,
      status: s.status,
      error: s.error_code,
    };
  });
}

export function TraceView({ kind, taskRef }: { kind: string; taskRef: string }) {
  const { lang, pj, report } = useShell();
  const [rows, setRows] = useState<WaterfallRow[] | null | 'none'>(null);
  useEffect(() => {
    let live = true;
    get<{ trace: { spans: TraceSpan[] } }>('/api/exec-trace', { pj, query: { kind, ref: taskRef } })
      .then((a) => live && setRows(waterfall(a.trace.spans ?? [])))
      .catch((e) => {
        if (!live) return;
        if (e instanceof ApiError && e.status === 404) setRows('none');
        else report(e);
      });
    return () => {
      live = false;
    };
  }, [kind, taskRef, pj]);
  if (rows === null) return null;
  if (rows === 'none') return <p class="muted" data-role="trace-none">{ht(lang, 'diag_trace_none')}</p>;
  return (
    <div class="trace" data-role="trace">
      <h4>{ht(lang, 'diag_trace')}</h4>
      {rows.map((r) => (
        <div key={r.id} class="trace-row" data-status={r.status}>
          <span class="trace-name" style={{ paddingLeft: `${r.depth * 12}px` }}>{r.name}</span>
          <span class="trace-lane">
            <span class="trace-bar" style={{ left: `${r.left * 100}%`, width: `${Math.max(r.width * 100, 0.5)}%` }} />
          </span>
          {r.error ? <span class="muted">{r.error}</span> : null}
        </div>
      ))}
      <a href={downloadHref('/api/exec-trace/diagnostic', { kind, ref: taskRef, pj })} download data-action="trace-diagnostic">
        {ht(lang, 'diag_trace_download')}
      </a>
    </div>
  );
}

// A failed attempt's own diagnostic to download, and its trace on demand.
export function AttemptDiagnostic({ kind, traceKind, taskRef }: { kind?: string; traceKind: string; taskRef: string }) {
  const { lang, pj } = useShell();
  const [open, setOpen] = useState(false);
  return (
    <span class="attempt-diagnostic" data-role="attempt-diagnostic">
      {kind ? (
        <a href={downloadHref('/api/diagnostics/task', { kind, ref: taskRef, pj })} download data-action="attempt-diagnostic">
          {ht(lang, 'diag_task_download')}
        </a>
      ) : null}{' '}
      <button type="button" class="link" data-action="show-trace" aria-expanded={open} onClick={() => setOpen((v) => !v)}>
        {ht(lang, 'diag_trace')}
      </button>
      {open ? (
        <div class="modal-backdrop" data-role="trace-dialog">
          <div class="modal help-modal">
            <TraceView kind={traceKind} taskRef={taskRef} />
            <div class="modal-actions">
              <button type="button" data-action="close-trace" onClick={() => setOpen(false)}>
                {lang === 'zh-CN' ? '关闭' : 'Close'}
              </button>
            </div>
          </div>
        </div>
      ) : null}
    </span>
  );
}
