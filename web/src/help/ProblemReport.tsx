// The problem report dialog: the engine prepares the bundle and shows what
// it holds, the user may save those very bytes, picks a category and writes
// a note; only the Send click (with confirm true) starts the upload, whose
// progress the dialog follows. Closing the dialog discards the session.

import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, get, post } from '../api';
import { useShell } from '../context';
import { downloadHref } from './download';
import { reportPayload, type DetailOptions, type PanelFacts } from './payload';
import { cleanNote, followed, NOTE_MAX, PREPARING, prepared, progress, running, secondsToWait, type PrepareSummary, type ReportPhase, type SendState } from './report';
import { bytesText, hasHelpText, ht } from './texts';
import { listText } from '../i18n';

interface SendCapability {
  enabled: boolean;
  categories?: string[];
  note_max_chars?: number;
}

const OPTIONS: (keyof DetailOptions)[] = ['source', 'crash_reports', 'corrupt_sessions'];
const POLL_MS = 400;

// `note` and `source` fill the dialog in advance (a repair assistant's
// card that offers a report); `onClose` hears the report id when one was sent.
// A report that goes with a letter asks for no reply of its own (`reply`
// false): the authors answer the letter.
export function ProblemReport({ panels, desktop, onClose, note: initialNote = '', source = false, reply = true }: {
  panels: readonly PanelFacts[];
  desktop: boolean;
  onClose: (reportId: string | null) => void;
  note?: string;
  source?: boolean;
  reply?: boolean;
}) {
  const { lang, pj } = useShell();
  const [cap, setCap] = useState<SendCapability | null>(null);
  const [options, setOptions] = useState<DetailOptions>({ source, crash_reports: false, corrupt_sessions: false });
  const [phase, setPhase] = useState<ReportPhase>(PREPARING);
  const [category, setCategory] = useState('other');
  const [note, setNote] = useState(initialNote.slice(0, NOTE_MAX));
  const pid = useRef<string | null>(null);
  const phaseRef = useRef(phase);
  phaseRef.current = phase;

  const fail = (e: unknown) => setPhase({ phase: 'error', code: e instanceof ApiError ? e.code : 'network_error' });

  useEffect(() => {
    get<SendCapability>('/api/diagnostics/send', { pj }).then(setCap).catch(fail);
  }, [pj]);

  // Every change of the extras prepares anew, under a newer number.
  useEffect(() => {
    if (!cap?.enabled) return;
    let live = true;
    (async () => {
      const { seq } = await post<{ seq: number }>('/api/diagnostics/send/seq', undefined, { pj });
      if (!live) return;
      setPhase({ phase: 'preparing', seq });
      const summary = await post<PrepareSummary>('/api/diagnostics/send/prepare', reportPayload(panels, options, window, lang, desktop), { pj, query: { seq } });
      if (!live) return;
      if (summary.id) pid.current = summary.id;
      setPhase((p) => prepared(p, seq, summary));
    })().catch((e) => live && fail(e));
    return () => {
      live = false;
    };
  }, [cap, options.source, options.crash_reports, options.corrupt_sessions]);

  // While sending, the engine's state is asked for until it settles.
  useEffect(() => {
    if (!running(phase) || !pid.current) return;
    const id = pid.current;
    const timer = window.setTimeout(() => {
      get<SendState>(`/api/diagnostics/send/${encodeURIComponent(id)}`, { pj })
        .then((s) => setPhase((p) => followed(p, s)))
        .catch(fail);
    }, POLL_MS);
    return () => window.clearTimeout(timer);
  }, [phase]);

  // The session goes when the dialog does, whatever became of it.
  useEffect(
    () => () => {
      if (pid.current) void post(`/api/diagnostics/send/${encodeURIComponent(pid.current)}/discard`, undefined, { pj }).catch(() => undefined);
    },
    [],
  );

  async function send() {
    const p = phaseRef.current;
    const clean = cleanNote(note);
    if (p.phase !== 'prepared' || clean === null || !p.summary.id) return;
    try {
      const s = await post<SendState>(
        `/api/diagnostics/send/${encodeURIComponent(p.summary.id)}/send`,
        { confirm: true, category, note: clean, gen: p.gen ?? undefined, ...(reply ? {} : { reply: false }) },
        { pj },
      );
      setPhase((cur) => followed(cur, s));
    } catch (e) {
      fail(e);
    }
  }

  async function cancel() {
    if (!pid.current) return;
    try {
      const s = await post<SendState>(`/api/diagnostics/send/${encodeURIComponent(pid.current)}/cancel`, undefined, { pj });
      setPhase((cur) => followed(cur, s));
    } catch (e) {
      fail(e);
    }
  }

  // A wait the service asked for counts down to the retry.
  const failed = phase.phase === 'prepared' ? phase.failed : undefined;
  const [, tick] = useState(0);
  const wait = secondsToWait(failed);
  useEffect(() => {
    if (wait <= 0) return;
    const timer = window.setTimeout(() => tick((n) => n + 1), 1000);
    return () => window.clearTimeout(timer);
  });

  const noteMax = cap?.note_max_chars ?? NOTE_MAX;
  const noteLong = [...note.trim()].length > noteMax;
  const summary = phase.phase === 'prepared' || phase.phase === 'sending' || phase.phase === 'too_large' ? phase.summary : null;
  const frac = progress(phase);
  return (
    <div class="modal-backdrop" data-role="problem-report">
      <div class="modal help-modal" data-phase={cap && !cap.enabled ? 'off' : phase.phase}>
        <h2>{ht(lang, 'report_title')}</h2>
        {cap && !cap.enabled ? <p>{ht(lang, 'report_off')}</p> : null}
        {cap?.enabled ? (
          <>
            <p class="muted">{ht(lang, 'report_intro')}</p>
            <fieldset class="report-extras" disabled={phase.phase === 'sending' || phase.phase === 'done'}>
              <legend>{ht(lang, 'report_extras')}</legend>
              {OPTIONS.map((o) => (
                <label key={o}>
                  <input type="checkbox" data-option={o} checked={options[o]} onChange={(e) => setOptions({ ...options, [o]: (e.target as HTMLInputElement).checked })} />{' '}
                  {ht(lang, `report_opt_${o}`)}
                </label>
              ))}
            </fieldset>
          </>
        ) : null}
        {phase.phase === 'preparing' && cap?.enabled ? <p class="muted" data-role="report-preparing">{ht(lang, 'report_preparing')}</p> : null}
        {summary ? (
          <div data-role="report-files" data-sha256={summary.sha256}>
            <p>{ht(lang, 'report_files', { n: summary.entries.length, size: bytesText(summary.size) })}</p>
            <ul class="report-files">
              {summary.entries.map((e) => (
                <li key={e.name} data-file={e.name} data-kind={e.kind}>
                  <code>{e.name}</code> <span class="muted">{e.kind} · {bytesText(e.bytes)}</span>
                </li>
              ))}
            </ul>
            {summary.id && phase.phase === 'prepared' ? (
              <a href={downloadHref(`/api/diagnostics/send/${encodeURIComponent(summary.id)}/bundle`, { pj })} download data-action="save-report-bytes">
                {ht(lang, 'report_save')}
              </a>
            ) : null}
          </div>
        ) : null}
        {phase.phase === 'too_large' ? <p class="warn">{ht(lang, 'report_too_large')}</p> : null}
        {phase.phase === 'prepared' ? (
          <>
            <label class="report-field">
              {ht(lang, 'report_category')}{' '}
              <select data-role="report-category" value={category} onChange={(e) => setCategory((e.target as HTMLSelectElement).value)}>
                {(cap?.categories ?? ['other']).map((c) => (
                  <option key={c} value={c}>
                    {hasHelpText(`cat_${c}`) ? ht(lang, `cat_${c}` as 'cat_other') : c}
                  </option>
                ))}
              </select>
            </label>
            <label class="report-field">
              {ht(lang, 'report_note', { n: noteMax })}
              <textarea data-role="report-note" rows={4} value={note} onInput={(e) => setNote((e.target as HTMLTextAreaElement).value)} />
            </label>
            {noteLong ? <p class="warn">{ht(lang, 'report_note_long', { n: noteMax })}</p> : null}
            {phase.failed ? (
              <p class="warn" data-role="report-failed" data-code={phase.failed.code}>
                {hasHelpText(`report_why_${phase.failed.code}`)
                  ? ht(lang, `report_why_${phase.failed.code}` as 'report_why_network')
                  : ht(lang, 'report_failed', { code: phase.failed.code })}
                {wait > 0 ? <> {ht(lang, 'report_wait', { s: wait })}</> : null}
              </p>
            ) : null}
            {phase.failed?.dns?.length ? (
              <div data-role="report-dns">
                <p>{ht(lang, 'report_dns_head')}</p>
                <ul>
                  {phase.failed.dns.map((f) => (
                    <li key={f.host} data-host={f.host}>
                      {f.addresses
                        ? ht(lang, 'report_dns_found', { host: f.host, addresses: listText(lang, f.addresses) || '—' })
                        : ht(lang, 'report_dns_none', { host: f.host, reason: f.reason ?? f.result ?? '' })}
                      {f.tun_rewritten_198_18 ? <> {ht(lang, 'report_dns_tun')}</> : null}
                    </li>
                  ))}
                </ul>
              </div>
            ) : null}
          </>
        ) : null}
        {phase.phase === 'sending' ? (
          <div data-role="report-sending">
            <p>{ht(lang, 'report_sending', { percent: frac === null ? '' : `${Math.round(frac * 100)}%` })}</p>
            <progress max={1} value={frac ?? undefined} />
          </div>
        ) : null}
        {phase.phase === 'done' ? <p data-role="report-done" data-report-id={phase.reportId}>{ht(lang, 'report_done', { id: phase.reportId })}</p> : null}
        {phase.phase === 'unknown' ? <p class="warn" data-role="report-unknown">{ht(lang, 'report_unknown', { id: phase.reportId })}</p> : null}
        {phase.phase === 'cancelled' ? <p data-role="report-cancelled">{ht(lang, 'report_cancelled')}</p> : null}
        {phase.phase === 'error' ? <p class="warn" data-role="report-error">{ht(lang, 'report_error', { code: phase.code })}</p> : null}
        <div class="modal-actions">
          {phase.phase === 'prepared' && (!phase.failed || phase.failed.retryable) ? (
            <button type="button" data-action="send-report" disabled={noteLong || wait > 0} onClick={() => void send()}>
              {phase.failed ? ht(lang, 'report_retry') : ht(lang, 'report_send')}
            </button>
          ) : null}
          {phase.phase === 'sending' ? (
            <button type="button" data-action="cancel-report" disabled={phase.cancelling} onClick={() => void cancel()}>
              {ht(lang, 'report_cancel_send')}
            </button>
          ) : null}
          <button type="button" data-action="close-report" onClick={() => onClose(phase.phase === 'done' ? phase.reportId : null)}>
            {lang === 'zh-CN' ? '关闭' : 'Close'}
          </button>
        </div>
      </div>
    </div>
  );
}
