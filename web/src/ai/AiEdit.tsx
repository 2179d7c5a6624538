// Asking the AI to change the figure on screen: the instruction box with
// its connection, and a card per session the tab follows with the reply as
// it streams, the silence notice, the correction phase, the end with its
// diff, Stop, Revert, and the dependency decision of a held figure edit.
// After a lost stream the catch-up feed is read; a session ends once. The
// unsent text of the box is kept by the engine as the figure's draft.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, call, get, post } from '../api';
import { useAction } from '../action';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import type { PanelEntry } from '../types';
import { capabilities, draftCalls, sessionView, submitCalls, type Capabilities } from './calls';
import { DraftKeeper } from './drafts';
import {
  foldEvent,
  holdOf,
  mergeChanges,
  newSession,
  revertible,
  withView,
  type ChangesPage,
  type EventData,
  type SessionState,
} from './stream';
import { newRequestId, resolve, submit } from './submit';
import { AgentRow } from './AgentRow';
import { HistoryResetNotice, historyResets, type HistoryReset } from './HistoryReset';
import { at, diffForPage, endErrorText, hasAiText, partForPage, statusText, type AiTextKey } from './texts';
import { listText } from '../i18n';

const AI_EVENTS = new Set(['ai.delta', 'ai.stalled', 'ai.task', 'ai.done']);
// Events of sessions not followed yet (a start whose answer is on its way)
// are kept this long, by count, to be replayed once it is.
const EARLY_KEEP = 200;

interface Unresolved {
  rid: string;
  // The figure the instruction was sent for.
  file: string;
  prompt: string;
  error: unknown;
  // The engine said it never registered the request: it may be withdrawn.
  unknown?: boolean;
}

// A refusal of a request that the user can mend from the panel: the agent
// to sign in, install or switch on.
export const AGENT_NEEDS: Record<string, AiTextKey> = {
  ai_agent_needs_auth: 'ai_sign_in_needed',
  ai_agent_not_installed: 'ai_install_needed',
  ai_agent_disabled: 'ai_enable_needed',
};

export function AiEdit({ panel, onChanged }: { panel: PanelEntry; onChanged: () => void }) {
  const { pj, hub, lang, showView } = useShell();
  const tx = (k: AiTextKey, p?: Record<string, unknown>) => at(lang, k, p);
  const calls = useMemo(() => submitCalls(pj), [pj]);
  const [draftError, setDraftError] = useState<unknown>(null);
  const draft = useMemo(() => new DraftKeeper(draftCalls(pj), panel.id, setDraftError), [pj, panel.id]);
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [choice, setChoice] = useState('');
  const [prompt, setPrompt] = useState('');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [sessions, setSessionsState] = useState<SessionState[]>([]);
  const [unresolved, setUnresolved] = useState<Unresolved[]>([]);
  const [resets, setResets] = useState<HistoryReset[]>([]);
  const sessionsRef = useRef<SessionState[]>([]);
  const head = useRef<number | null>(null);
  const early = useRef<[string, EventData][]>([]);
  const onChangedRef = useRef(onChanged);
  onChangedRef.current = onChanged;

  const setSessions = (fn: (cur: SessionState[]) => SessionState[]) => {
    sessionsRef.current = fn(sessionsRef.current);
    setSessionsState(sessionsRef.current);
  };

  // A session's end, once: the figure is drawn again when the script changed.
  const ended = (s: SessionState) => {
    if (s.end?.changed) onChangedRef.current();
  };
  // An end from the stream is checked against the session view, which is
  // authoritative: both then show the same outcome.
  const settledByStream = (s: SessionState) => {
    ended(s);
    void readView(s.id);
  };

  const applyEvent = (name: string, data: EventData) => {
    let settled: SessionState | null = null;
    setSessions((cur) =>
      cur.map((s) => {
        const r = foldEvent(s, name, data);
        if (r.settledNow) settled = r.state;
        return r.state;
      }),
    );
    if (settled) settledByStream(settled);
  };

  // Reads a session's view: a catch-up end gets its diff and transcript.
  const readView = async (sid: string) => {
    try {
      const view = await sessionView(sid, pj);
      let settled: SessionState | null = null;
      setSessions((cur) =>
        cur.map((s) => {
          if (s.id !== sid) return s;
          const next = withView(s, view);
          if (!s.end && next.end) settled = next;
          return next;
        }),
      );
      if (settled) ended(settled);
    } catch {
      /* the catch-up said enough */
    }
  };

  const catchUp = async () => {
    if (head.current === null) return;
    try {
      for (let page = 0; page < 20; page++) {
        const ans = await get<ChangesPage>('/api/ai/sessions/changes', { pj, query: { since: head.current } });
        const merged = mergeChanges(sessionsRef.current, head.current, ans);
        head.current = merged.head;
        setSessions(() => merged.sessions);
        for (const sid of merged.settled) {
          const s = merged.sessions.find((x) => x.id === sid);
          if (s) ended(s);
          void readView(sid);
        }
        if (!ans.more) break;
      }
    } catch {
      /* asked again at the next reconnect */
    }
  };

  // Follows a session (once): events that came before are replayed, and
  // its view is read in case it ended before the page followed it.
  const follow = (sid: string, init: { rid?: string | null; script?: string; prompt?: string }) => {
    if (sessionsRef.current.some((s) => s.id === sid)) return;
    let s = newSession(sid, init);
    let settledNow = false;
    for (const [name, data] of early.current) {
      const r = foldEvent(s, name, data);
      s = r.state;
      settledNow = settledNow || r.settledNow;
    }
    early.current = early.current.filter(([, d]) => d.session !== sid);
    setSessions((cur) => [s, ...cur]);
    if (settledNow) ended(s);
    void readView(sid);
  };

  // The draft comes back into an empty box; an edit not saved yet is
  // saved when the figure is left or the page closes.
  useEffect(() => {
    let live = true;
    draft
      .load()
      .then((text) => live && text && setPrompt((cur) => cur || text))
      .catch(() => {});
    const closing = () => void draft.flush(true);
    window.addEventListener('pagehide', closing);
    return () => {
      live = false;
      window.removeEventListener('pagehide', closing);
      void draft.flush();
      draft.dispose();
    };
  }, [draft]);

  useEffect(() => {
    const off = hub.subscribe((name, data) => {
      if (name === 'stream.reconnected') {
        void catchUp();
        return;
      }
      if (!AI_EVENTS.has(name)) return;
      if (sessionsRef.current.some((s) => s.id === data.session)) applyEvent(name, data);
      else early.current = [...early.current.slice(-EARLY_KEEP), [name, data]];
    });
    // The head of the changes feed before anything is sent: the start
    // point of a later catch-up.
    get<ChangesPage>('/api/ai/sessions/changes', { pj })
      .then((a) => {
        if (typeof a.head === 'number') head.current = a.head;
      })
      .catch(() => {});
    capabilities()
      .then((c) => {
        setCaps(c);
        const ready = (c.connections ?? []).filter((x) => x.state === 'ready');
        if (ready.length) setChoice((cur) => cur || ready[0].id);
      })
      .catch(setError);
    // Sessions of this figure's script still running (started before the
    // panel was opened, in another tab or another engine) are followed too.
    get<{ sessions?: { id: string; script?: string; prompt?: string; client_request_id?: string | null }[] }>('/api/ai/history', { pj, query: { status: 'open' } })
      .then((a) => {
        for (const r of a.sessions ?? []) if (r.script && r.script === panel.script) follow(r.id, { rid: r.client_request_id ?? null, script: r.script, prompt: r.prompt ?? '' });
      })
      .catch(() => {});
    // The script's latest session, when an engine that stopped cut it
    // short, is shown too: what it left can be seen and reverted here.
    get<{ sessions?: { id: string; script?: string; prompt?: string; status?: string; started_ms?: number; client_request_id?: string | null }[]; history_reset?: unknown }>('/api/ai/history', { pj, query: { limit: 20 } })
      .then((a) => {
        setResets(historyResets(a));
        // Pinned rows come first in the listing: the newest start decides.
        const mine = (a.sessions ?? []).filter((r) => r.script && r.script === panel.script);
        const last = mine.reduce<(typeof mine)[number] | null>((best, r) => (!best || (r.started_ms ?? 0) > (best.started_ms ?? 0) ? r : best), null);
        if (last?.status === 'interrupted') follow(last.id, { rid: last.client_request_id ?? null, script: last.script, prompt: last.prompt ?? '' });
      })
      .catch(() => {});
    // Instructions of this figure sent before a reload whose answer was
    // never seen: asked about, never sent again.
    get<{ pendings?: { file: string; rid: string; text: string }[] }>('/api/ai/drafts/pending', { pj })
      .then(async (a) => {
        for (const p of (a.pendings ?? []).filter((x) => x.file === panel.id)) {
          const out = await resolve(calls, p.rid, p.file, new ApiError(503, 'ai_request_unresolved', ''));
          if (out.kind === 'started') follow(out.session, { rid: p.rid, script: out.script, prompt: p.text });
          else if (out.kind === 'unresolved') setUnresolved((cur) => [...cur.filter((u) => u.rid !== p.rid), { rid: p.rid, file: p.file, prompt: p.text, error: out.error, unknown: out.unknown }]);
        }
      })
      .catch(() => {});
    return off;
  }, [hub, pj, panel.id]);

  const send = async () => {
    const text = prompt.trim();
    if (!text || sending) return;
    setSending(true);
    setError(null);
    const rid = newRequestId();
    const body: Record<string, unknown> = { id: panel.id };
    if (choice) body.connection = choice;
    try {
      const draftStamp = await draft.stampFor(prompt);
      const out = await submit(calls, { rid, file: panel.id, prompt: text, script: panel.script ?? undefined, draftStamp, body });
      if (out.kind === 'started') {
        draft.sent(draftStamp);
        setPrompt('');
        follow(out.session, { rid, script: out.script, prompt: text });
      } else if (out.kind === 'refused') {
        setError(out.error);
        // Instructions that block this one (of this figure or of another
        // figure of the same script) are shown, to be asked about.
        const blocking = out.error instanceof ApiError && out.error.code === 'ai_pending_unresolved' ? out.error.body.pendings : null;
        if (Array.isArray(blocking))
          for (const p of blocking as { rid?: string; file?: string; text?: string }[])
            if (typeof p.rid === 'string' && typeof p.file === 'string')
              setUnresolved((cur) => (cur.some((u) => u.rid === p.rid) ? cur : [...cur, { rid: p.rid!, file: p.file!, prompt: p.text ?? '', error: out.error }]));
      }
      else {
        draft.sent(draftStamp);
        setPrompt('');
        setUnresolved((cur) => [...cur, { rid, file: panel.id, prompt: text, error: out.error, unknown: out.unknown }]);
      }
    } finally {
      setSending(false);
    }
  };

  const askAgain = async (u: Unresolved) => {
    const out = await resolve(calls, u.rid, u.file, u.error);
    if (out.kind === 'unresolved') return setUnresolved((cur) => cur.map((x) => (x.rid === u.rid ? { ...x, error: out.error, unknown: out.unknown } : x)));
    setUnresolved((cur) => cur.filter((x) => x.rid !== u.rid));
    if (out.kind === 'started') follow(out.session, { rid: u.rid, script: out.script, prompt: u.prompt });
    else setError(out.error);
  };

  // A request the engine never registered is taken back: its pending row
  // goes, so that the figure takes new instructions again; it is not sent.
  const withdraw = async (u: Unresolved) => {
    try {
      await call('DELETE', `/api/ai/drafts/pending/${encodeURIComponent(u.rid)}`, { pj, query: { file: u.file } });
      setUnresolved((cur) => cur.filter((x) => x.rid !== u.rid));
    } catch (e) {
      setError(e);
    }
  };

  const ready = (caps?.connections ?? []).filter((c) => c.state === 'ready');
  // A connection whose sign-in ended stays in the list, not to be chosen
  // until it is signed in again.
  const signedOut = (caps?.connections ?? []).filter((c) => c.state === 'needs_auth');
  const openSettings = (
    <button type="button" data-action="ai-open-settings" onClick={() => showView('ai')}>
      {tx('ai_open_settings')}
    </button>
  );
  const needs = error instanceof ApiError && AGENT_NEEDS[error.code] ? error : null;
  const needsAgentId = needs && typeof needs.params.agent === 'string' ? needs.params.agent : '';
  const needsAgent = caps?.agents.find((a) => a.id === needsAgentId) ?? null;
  const reloadCaps = () => void capabilities(true).then(setCaps).catch(() => {});
  // The assistant's row shows its state as the engine found it just now.
  useEffect(() => {
    if (needs) reloadCaps();
  }, [needs]);

  return (
    <section class="ai-edit" data-role="ai-edit" aria-label={tx('ai_title')}>
      <HistoryResetNotice resets={resets} onDismissed={() => setResets([])} />
      <div class="ai-ask">
        <textarea
          data-role="ai-prompt"
          rows={2}
          placeholder={tx('ai_prompt_hint')}
          aria-label={tx('ai_prompt')}
          value={prompt}
          onInput={(e) => {
            const v = (e.target as HTMLTextAreaElement).value;
            setPrompt(v);
            draft.edit(v);
          }}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) void send();
          }}
        />
        <label class="ai-with">
          <span>{tx('ai_with')}</span>
          <select data-role="ai-connection" value={choice} onChange={(e) => setChoice((e.target as HTMLSelectElement).value)}>
            {ready.map((c) => (
              <option key={c.id} value={c.id}>
                {c.label}
              </option>
            ))}
            {signedOut.map((c) => (
              <option key={c.id} value={c.id} disabled data-state={c.state}>
                {tx('ai_with_needs_sign_in', { label: c.label })}
              </option>
            ))}
            <option value="">{tx('ai_default_agent')}</option>
          </select>
        </label>
        <button type="button" class="primary" data-action="ai-send" disabled={sending || !prompt.trim()} onClick={() => void send()}>
          {sending ? tx('ai_sending') : tx('ai_send')}
        </button>
      </div>
      {caps && ready.length === 0 && signedOut.length === 0 && !needs ? (
        <p class="muted" data-role="ai-no-connection">
          {tx('ai_no_connection')} {openSettings}
        </p>
      ) : null}
      {!needs
        ? signedOut.map((c) => {
            const agent = c.route?.startsWith('cli:') ? caps?.agents.find((a) => a.id === c.route!.slice(4)) : undefined;
            return (
              <div key={c.id} class="notice" data-role="ai-signed-out" data-connection={c.id}>
                <p>
                  {tx('ai_with_signed_out', { label: c.label })}
                  {agent?.login_account ? null : <> {openSettings}</>}
                </p>
                {agent?.login_account ? (
                  <ul class="ai-list">
                    <AgentRow agent={agent} tx={tx} onCaps={setCaps} onReload={reloadCaps} />
                  </ul>
                ) : null}
              </div>
            );
          })
        : null}
      {needs ? (
        <div class="notice warn" data-role="ai-agent-needs" data-error-code={needs.code} data-agent={needsAgentId}>
          <p>{tx(AGENT_NEEDS[needs.code], { agent: needsAgent?.display_name || needsAgentId })}</p>
          {needsAgent && needs.code !== 'ai_agent_disabled' ? (
            <ul class="ai-list">
              <AgentRow agent={needsAgent} tx={tx} onCaps={setCaps} onReload={reloadCaps} />
            </ul>
          ) : null}
          {openSettings}{' '}
          <button type="button" data-action="ai-dismiss" onClick={() => setError(null)}>
            {tx('ai_dismiss')}
          </button>
        </div>
      ) : error ? (
        <ErrorView error={error} onDismiss={() => setError(null)} />
      ) : null}
      {draftError ? <div data-role="ai-draft-error"><ErrorView error={draftError} onDismiss={() => setDraftError(null)} /></div> : null}
      {unresolved.map((u) => (
        <div class="notice warn" key={u.rid} data-role="ai-unresolved" data-rid={u.rid}>
          {tx('ai_unresolved', { prompt: u.prompt })}{' '}
          <button type="button" data-action="ai-ask-again" onClick={() => void askAgain(u)}>
            {tx('ai_ask_again')}
          </button>{' '}
          {u.unknown ? (
            <button type="button" data-action="ai-withdraw" onClick={() => void withdraw(u)}>
              {tx('ai_withdraw')}
            </button>
          ) : null}
        </div>
      ))}
      {sessions.map((s) => (
        <SessionCard key={s.id} s={s} agentName={caps?.agents.find((a) => a.id === s.agent)?.display_name ?? ''} onChanged={() => onChangedRef.current()} onFollow={follow}
          onStatus={(status) => setSessions((cur) => cur.map((x) => (x.id === s.id ? { ...x, status } : x)))} />
      ))}
    </section>
  );
}

// One session: what the AI says, its state, and what can be done with it.
export function SessionCard({
  s,
  agentName = '',
  onChanged,
  onStatus,
  onFollow,
}: {
  s: SessionState;
  agentName?: string;
  onChanged: () => void;
  onStatus: (status: string) => void;
  onFollow?: (sid: string, init: { script?: string; prompt?: string }) => void;
}) {
  const { pj, lang } = useShell();
  const tx = (k: AiTextKey, p?: Record<string, unknown>) => at(lang, k, p);
  const { busy, error, setError, run } = useAction();
  const [note, setNote] = useState<string | null>(null);
  const sid = encodeURIComponent(s.id);
  const end = s.end;
  const hold = holdOf(end);

  const act = (fn: () => Promise<void>) => {
    setNote(null);
    return run(fn);
  };

  const cancel = () =>
    act(async () => {
      const a = await post<{ ok: boolean; reason?: string }>(`/api/ai/sessions/${sid}/cancel`, {}, { pj });
      if (!a.ok) setNote(tx('ai_cancel_refused', { reason: a.reason ?? '' }));
    });

  const revert = () =>
    act(async () => {
      try {
        await post(`/api/ai/sessions/${sid}/revert`, {}, { pj });
      } catch (e) {
        const conflict = e instanceof ApiError && e.code === 'ai_revert_conflict' ? e.params : null;
        const reason = conflict?.reason;
        if (reason !== 'unverified' && reason !== 'unattributed') throw e;
        // The engine says whether the revert keeps the changes that are not
        // the session's, or puts the whole snapshot back.
        const question = conflict?.keeps_other_changes === true ? 'ai_revert_unattributed_keeps'
          : reason === 'unattributed' ? 'ai_revert_unattributed' : 'ai_revert_unverified';
        if (!window.confirm(tx(question))) return;
        await post(`/api/ai/sessions/${sid}/revert`, { confirm_unverified: true }, { pj });
      }
      onStatus('reverted');
      setNote(tx('ai_reverted'));
      onChanged();
    });

  // The held edit's decision, with exactly the digest shown on the card.
  const decide = (action: 'install' | 'replan') =>
    act(async () => {
      const body = action === 'install' ? { action, impact_digest: hold!.impact_digest } : { action };
      const a = await post<{ session?: string }>(`/api/ai/sessions/${sid}/dependencies`, body, { pj });
      if (a.session) {
        setNote(tx('ai_resumed'));
        onFollow?.(a.session, { script: s.script, prompt: s.prompt });
      }
    });
  const discard = () =>
    act(async () => {
      await post(`/api/ai/sessions/${sid}/dependencies/discard`, {}, { pj });
      setNote(tx('ai_hold_discarded'));
    });

  const unmet = (end?.task?.unmet ?? []).map((u) => u.reason_code || u.constraint_id).filter(Boolean);
  const unmetText = listText(lang, unmet);
  const outcome = end?.task?.outcome;
  const running = !end;

  return (
    <article class="ai-session" data-role="ai-session" data-session={s.id} data-status={s.status} data-final={end ? 'true' : 'false'}>
      <header class="ai-session-head">
        <strong class="ai-session-prompt">{s.prompt}</strong>
        <span class="badge" data-role="ai-status">
          {running ? tx('ai_running') : statusText(lang, s.status)}
        </span>
        {running ? (
          <button type="button" data-action="ai-cancel" disabled={busy} onClick={() => void cancel()}>
            {tx('ai_cancel')}
          </button>
        ) : null}
        {revertible(s) ? (
          <button type="button" data-action="ai-revert" disabled={busy} onClick={() => void revert()}>
            {tx('ai_revert')}
          </button>
        ) : null}
      </header>
      <SessionReply s={s} agentName={agentName} />
      {outcome === 'partial' && unmet.length ? <p class="muted" data-role="ai-outcome">{tx('ai_outcome_partial', { unmet: unmetText })}</p> : null}
      {outcome === 'failed' ? (
        <p class="prop-error" data-role="ai-outcome" data-written={end?.changed ? 'true' : 'false'}>
          {end?.changed
            ? unmet.length ? tx('ai_outcome_failed_written', { unmet: unmetText }) : tx('ai_outcome_failed_written_bare')
            : unmet.length ? tx('ai_outcome_failed', { unmet: unmetText }) : tx('ai_outcome_failed_bare')}
        </p>
      ) : null}
      {end?.refresh?.status === 'failed' ? <p class="muted">{tx('ai_refresh_failed', { code: String(end.refresh.code ?? '') })}</p> : null}
      {end && end.diff ? (
        <details class="ai-diff" open>
          <summary>{tx('ai_diff')}</summary>
          <pre data-role="ai-diff">{diffForPage(lang, end.diff)}</pre>
        </details>
      ) : end && !end.changed && !end.unknown && s.status === 'done' ? (
        <p class="muted" data-role="ai-unchanged">{tx('ai_unchanged')}</p>
      ) : null}
      {hold ? (
        <div class="ai-hold" data-role="ai-hold">
          <strong>{tx('ai_hold_title')}</strong>
          {Array.isArray(hold.packages) && hold.packages.length ? (
            <p>{tx('ai_hold_packages', { packages: listText(lang, hold.packages.map((p) => (typeof p === 'string' ? p : JSON.stringify(p)))) })}</p>
          ) : null}
          {hold.notice === 'dependency_installed_late' ? <p class="muted">{tx('ai_hold_late')}</p> : null}
          <p class="muted" data-role="ai-hold-digest">{tx('ai_hold_digest', { digest: hold.impact_digest })}</p>
          <div class="modal-actions">
            <button type="button" class="primary" data-action="ai-hold-install" disabled={busy} onClick={() => void decide('install')}>
              {tx('ai_hold_install')}
            </button>
            <button type="button" data-action="ai-hold-replan" disabled={busy} onClick={() => void decide('replan')}>
              {tx('ai_hold_replan')}
            </button>
            <button type="button" data-action="ai-hold-discard" disabled={busy} onClick={() => void discard()}>
              {tx('ai_hold_discard')}
            </button>
          </div>
        </div>
      ) : null}
      {s.noteKey && hasAiText(`ai_note_${s.noteKey}`) ? (
        <p class="muted" data-role="ai-view-note" data-note={s.noteKey}>
          {tx(`ai_note_${s.noteKey}` as AiTextKey)}
        </p>
      ) : null}
      {note ? <p class="muted" data-role="ai-note">{note}</p> : null}
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
    </article>
  );
}

// What a session's agent says as it works: the silence notice, the
// correction phase, the streamed reply and the error it ended with.
export function SessionReply({ s, agentName = '' }: { s: SessionState; agentName?: string }) {
  const { lang, showView } = useShell();
  const tx = (k: AiTextKey, p?: Record<string, unknown>) => at(lang, k, p);
  return (
    <>
      {s.stalled !== null ? <p class="notice warn" data-role="ai-stalled">{tx('ai_stalled', { s: s.stalled })}</p> : null}
      {s.phase === 'correcting' ? <p class="notice" data-role="ai-correcting">{tx('ai_correcting')}</p> : null}
      {s.parts.length ? (
        <div class="ai-transcript" data-role="ai-transcript">
          {s.parts.map((p, i) => (
            <p key={i} class={`ai-part ai-${p.kind}`} data-kind={p.kind}>
              {partForPage(lang, p.text)}
            </p>
          ))}
        </div>
      ) : null}
      {s.end?.error ? (
        <p class="prop-error" data-role="ai-error" data-error-code={s.end.error}>
          {endErrorText(tx, s.end.error, agentName || tx('ai_the_assistant'))}
          {s.end.error === 'agent_auth' || s.end.error === 'agent_model_unavailable' ? (
            <>
              {' '}
              <button type="button" data-action="ai-open-settings" onClick={() => showView('ai')}>
                {tx('ai_open_settings')}
              </button>
            </>
          ) : null}
        </p>
      ) : null}
    </>
  );
}
