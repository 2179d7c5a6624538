// Making a figure from a CSV file of the project: the file is picked from
// the project's CSV files and the figure described in words; the engine
// writes a plotting script beside the file, registers and draws its figure
// and compares the drawn data with the file. A figure it made opens in the
// figure editor once its file exists, else the figures view shows its
// script's tile to run; where it could not tell which columns to plot, it shows
// its guess, which can be taken as it is.

import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import type { PanelsAnswer } from '../types';
import { dataFigureGuess, type DataFigureAnswer, type DataFile, type NotPlotted } from './calls';
import { newRequestId, unclear } from './submit';
import { at, hasAiText, type AiTextKey } from './texts';
import { listText, type Lang } from '../i18n';

interface Asked {
  rid: string;
  data: string;
  instruction: string;
}

export function AiData() {
  const { pj, lang, openPanel, showView } = useShell();
  const tx = (k: AiTextKey, p?: Record<string, unknown>) => at(lang, k, p);
  const [files, setFiles] = useState<DataFile[] | null>(null);
  const [truncated, setTruncated] = useState(false);
  const [data, setData] = useState('');
  const [instruction, setInstruction] = useState('');
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<DataFigureAnswer | null>(null);
  // A request whose answer was lost: asked again under its own id, which
  // the engine answers from what it already did.
  const [lost, setLost] = useState<Asked | null>(null);
  const [error, setError] = useState<unknown>(null);

  const loadFiles = async () => {
    try {
      const a = await get<{ files: DataFile[]; truncated: boolean }>('/api/ai/data-files', { pj });
      setFiles(a.files);
      setTruncated(a.truncated);
      setData((cur) => (cur && a.files.some((f) => f.path === cur) ? cur : a.files[0]?.path ?? ''));
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => void loadFiles(), [pj]);

  const ask = async (a: Asked) => {
    setBusy(true);
    setError(null);
    setLost(null);
    setAnswer(null);
    try {
      setAnswer(await post<DataFigureAnswer>('/api/ai/data-figure', { data: a.data, instruction: a.instruction, client_request_id: a.rid }, { pj }));
    } catch (e) {
      if (unclear(e)) setLost(a);
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const send = (text = instruction) => {
    if (!data || !text.trim()) return;
    setInstruction(text);
    void ask({ rid: newRequestId(), data, instruction: text });
  };

  const open = async (stem: string, script?: string) => {
    try {
      const a = await get<PanelsAnswer>('/api/panels', { pj });
      const p = a.panels.find((x) => x.stem === stem && (!script || !x.script || x.script === script));
      // Until its script has run, the figure is a tile of the figures view
      // with its run button.
      if (p) openPanel(p);
      else showView('grid');
    } catch (e) {
      setError(e);
    }
  };

  const outcome = answer?.task?.outcome ?? null;
  const guess = answer ? dataFigureGuess(answer) : null;
  const notPlotted = answer ? notPlottedRows(answer) : [];

  return (
    <div class="ai-data" data-role="ai-data" data-files={files === null ? 'loading' : 'listed'}>
      <p class="muted">{tx('ai_data_intro')}</p>
      {files && files.length === 0 ? <p class="muted" data-role="data-files-none">{tx('ai_data_no_files')}</p> : null}
      <form class="ai-add" onSubmit={(e) => { e.preventDefault(); send(); }}>
        <label>
          {tx('ai_data_file')}
          <select data-role="data-file" value={data} disabled={!files?.length} onChange={(e) => setData((e.target as HTMLSelectElement).value)}>
            {(files ?? []).map((f) => (
              <option key={f.path} value={f.path}>{tx('ai_data_file_entry', { path: f.path, size: sizeText(f.size) })}</option>
            ))}
          </select>
        </label>
        {truncated ? <p class="muted" data-role="data-files-truncated">{tx('ai_data_truncated')}</p> : null}
        <label>
          {tx('ai_data_instruction')}
          <textarea data-role="data-instruction" placeholder={tx('ai_data_instruction_hint')} value={instruction}
            onInput={(e) => setInstruction((e.target as HTMLTextAreaElement).value)} />
        </label>
        <div>
          <button type="submit" data-action="data-send" disabled={busy || !data || !instruction.trim()}>
            {busy ? tx('ai_data_making') : tx('ai_data_make')}
          </button>
          <button type="button" class="link" data-action="data-refresh" onClick={() => void loadFiles()}>{tx('ai_data_refresh')}</button>
        </div>
      </form>
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
      {lost && !busy ? (
        <p class="ai-hold" data-role="data-lost">
          {tx('ai_data_lost')}
          <button type="button" data-action="data-ask-again" onClick={() => void ask(lost)}>{tx('ai_ask_again')}</button>
        </p>
      ) : null}
      {answer ? (
        <div class="ai-session" data-role="data-result" data-outcome={outcome ?? ''} data-deduped={answer.task?.deduped ? 'true' : 'false'}>
          {outcome === 'completed' || outcome === 'partial' || (answer.task?.deduped && answer.stem) ? (
            <>
              <p data-role="data-made">{tx('ai_data_made', { script: answer.script ?? '' })}</p>
              {outcome === 'partial' ? (
                <div class="ai-hold" data-role="data-partial">
                  <p>{tx('ai_data_partial')}</p>
                  <ul>
                    {notPlotted.map((r) => (
                      <li key={`${r.row}:${r.column}`} data-row={r.row} data-column={r.column}>
                        {tx('ai_data_row_not_plotted', { row: r.row, column: r.column, reason: reasonText(lang, r.reason) })}
                      </li>
                    ))}
                  </ul>
                </div>
              ) : null}
              {answer.stem ? (
                <button type="button" data-action="data-open" onClick={() => void open(answer.stem!, answer.script)}>{tx('ai_data_open')}</button>
              ) : null}
            </>
          ) : outcome === 'needs_input' ? (
            <div class="ai-hold" data-role="data-needs-input">
              <p>{tx('ai_data_needs_input')}</p>
              {guess ? (
                <>
                  <p data-role="data-guess">
                    {tx('ai_data_guess', { x: guess.x, y: listText(lang, guess.y), kind: tx(guess.kind === 'bar' ? 'ai_data_kind_bar' : 'ai_data_kind_line') })}
                  </p>
                  <button type="button" data-action="data-take-guess" disabled={busy} onClick={() => send(guessInstruction(guess))}>
                    {tx('ai_data_take_guess')}
                  </button>
                </>
              ) : null}
            </div>
          ) : (
            <p data-role="data-failed">{tx('ai_data_failed', { reason: reasonText(lang, answer.task?.error ?? unmetReasons(lang, answer) ?? outcome ?? '') })}</p>
          )}
        </div>
      ) : null}
    </div>
  );
}

// The engine's own phrase for "the y columns against the x column": the
// column names are named exactly, so it reads back to the same guess.
export function guessInstruction(g: { x: string; y: string[] }): string {
  return `${g.y.join(' ')} 随 ${g.x} 的变化`;
}

function notPlottedRows(a: DataFigureAnswer): NotPlotted[] {
  const checks = a.task?.verification?.figure?.checks ?? [];
  const rows = checks.find((c) => c.id === 'goal.rows_plotted')?.observed?.rows;
  return Array.isArray(rows) ? rows : [];
}

function unmetReasons(lang: Lang, a: DataFigureAnswer): string | null {
  const unmet = a.task?.verification?.unmet ?? [];
  const reasons = unmet.map((u) => u.reason_code ?? u.reason ?? '').filter(Boolean);
  return reasons.length ? listText(lang, [...new Set(reasons)]) : null;
}

function reasonText(lang: Parameters<typeof at>[0], reason: string): string {
  const key = `ai_data_reason_${reason}`;
  return hasAiText(key) ? at(lang, key) : reason;
}

function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}
