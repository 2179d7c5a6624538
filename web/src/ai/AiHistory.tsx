// The project's AI sessions, newest first: searched by instruction,
// pinned ones alone if asked; a session shown with its reply and diff (and
// its Revert while it can be reverted), pinned, unpinned or deleted.

import { useEffect, useState } from 'preact/hooks';
import { call, get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { SessionCard } from './AiEdit';
import { ConvertCard } from './AiConvert';
import { HistoryResetNotice, historyResets, type HistoryReset } from './HistoryReset';
import { candidateOf, isConvertRow } from './convert';
import { sessionView } from './calls';
import { newSession, withView, type EventData, type SessionState } from './stream';
import { at, statusText, type AiTextKey } from './texts';

const PAGE = 20;

interface Row {
  id: string;
  status: string;
  prompt?: string;
  script?: string;
  pinned?: boolean;
  started_ms?: number;
  task_type?: string | null;
  parent_task_id?: string | null;
}

export function AiHistory() {
  const { pj, lang } = useShell();
  const tx = (k: AiTextKey, p?: Record<string, unknown>) => at(lang, k, p);
  const [rows, setRows] = useState<Row[]>([]);
  const [total, setTotal] = useState(0);
  const [query, setQuery] = useState('');
  const [pinnedOnly, setPinnedOnly] = useState(false);
  const [shown, setShown] = useState<SessionState | null>(null);
  // A conversion is shown with its candidate.
  const [convert, setConvert] = useState<Row | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [resets, setResets] = useState<HistoryReset[]>([]);

  const load = async (offset = 0) => {
    try {
      const a = await get<{ total: number; sessions: Row[]; history_reset?: unknown }>('/api/ai/history', {
        pj,
        query: { q: query.trim() || null, pinned: pinnedOnly ? '1' : null, limit: PAGE, offset },
      });
      setTotal(a.total);
      setResets(historyResets(a));
      setRows((cur) => (offset ? [...cur, ...a.sessions] : a.sessions));
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => void load(), [pj, pinnedOnly]);

  const open = async (r: Row) => {
    if (isConvertRow(r)) {
      setShown(null);
      setConvert(r);
      return;
    }
    setConvert(null);
    try {
      const view: EventData = await sessionView(r.id, pj);
      setShown(withView(newSession(r.id, { script: r.script, prompt: r.prompt }), view));
    } catch (e) {
      setError(e);
    }
  };
  const pin = async (r: Row) => {
    try {
      await post(`/api/ai/history/${encodeURIComponent(r.id)}/pin`, { pinned: !r.pinned }, { pj });
      setRows((cur) => cur.map((x) => (x.id === r.id ? { ...x, pinned: !r.pinned } : x)));
    } catch (e) {
      setError(e);
    }
  };
  const remove = async (r: Row) => {
    try {
      await call('DELETE', `/api/ai/history/${encodeURIComponent(r.id)}`, { pj });
      setRows((cur) => cur.filter((x) => x.id !== r.id));
      setTotal((n) => Math.max(0, n - 1));
      if (shown?.id === r.id) setShown(null);
      if (convert?.id === r.id) setConvert(null);
    } catch (e) {
      setError(e);
    }
  };

  return (
    <div class="ai-history" data-role="ai-history">
      <form class="ai-history-bar" onSubmit={(e) => { e.preventDefault(); void load(); }}>
        <input type="search" data-role="history-search" placeholder={tx('ai_history_search')} value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        <label>
          <input type="checkbox" data-action="history-pinned" checked={pinnedOnly} onChange={(e) => setPinnedOnly((e.target as HTMLInputElement).checked)} />
          {tx('ai_history_pinned_only')}
        </label>
        <span class="muted" data-role="history-total">{tx('ai_history_total', { n: total })}</span>
      </form>
      <HistoryResetNotice resets={resets} onDismissed={() => setResets([])} />
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
      {rows.length === 0 ? <p class="muted">{tx('ai_history_none')}</p> : null}
      <ul class="ai-list">
        {rows.map((r) => (
          <li key={r.id} class="ai-history-row" data-session={r.id} data-status={r.status} data-pinned={r.pinned ? 'true' : 'false'}>
            <span class="badge">{statusText(lang, r.status)}</span>
            <strong class="ai-session-prompt">{r.prompt}</strong>
            <span class="muted">{r.script}</span>
            {r.started_ms ? <span class="muted">{new Date(r.started_ms).toLocaleString(lang)}</span> : null}
            <button type="button" class="link" data-action="history-open" onClick={() => void open(r)}>{tx(isConvertRow(r) ? 'convert_history_open' : 'ai_history_open')}</button>
            <button type="button" class="link" data-action="history-pin" onClick={() => void pin(r)}>
              {r.pinned ? tx('ai_history_unpin') : tx('ai_history_pin')}
            </button>
            <button type="button" class="link" data-action="history-delete" onClick={() => void remove(r)}>{tx('ai_history_delete')}</button>
          </li>
        ))}
      </ul>
      {rows.length < total ? (
        <button type="button" data-action="history-more" onClick={() => void load(rows.length)}>{tx('ai_history_more')}</button>
      ) : null}
      {convert ? <ConvertCard key={convert.id} sid={candidateOf(convert)} script={convert.script ?? ''} /> : null}
      {shown ? (
        <SessionCard s={shown} onChanged={() => {}}
          onStatus={(status) => {
            setShown((cur) => (cur ? { ...cur, status } : cur));
            setRows((cur) => cur.map((x) => (x.id === shown.id ? { ...x, status } : x)));
          }} />
      ) : null}
    </div>
  );
}
