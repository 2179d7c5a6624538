// "Let my AI fix it" under a failed preparation: starts a fix session for
// the script, shows its cards (approve, choice, pick, send) in a dialog of
// their own, where they are read whole (the tile only points to a waiting
// card), answers them, follows the session through its `ai.fix` events,
// and hands the preparation back to be read again once the session has
// settled.

import { useEffect, useState } from 'preact/hooks';
import { createPortal } from 'preact/compat';
import { ApiError, get, post } from '../api';
import { useShell } from '../context';
import { desktopBridge } from '../desktop/bridge';
import { ProblemReport } from '../help/ProblemReport';
import { AttemptDiagnostic } from '../help/TraceView';
import { answerBody, answersOf, commandOf, foldedOf, laterView, type FixCard, type FixView } from './cards';
import { listText, type Lang } from '../i18n';
import { ft, hasFixText } from './texts';
import '../help/help.css';

let fixAvailable: Promise<boolean> | null = null;
function aiFixAvailable(): Promise<boolean> {
  fixAvailable ??= get<{ ai_fix_available?: boolean }>('/api/ai/capabilities')
    .then((c) => c.ai_fix_available === true)
    .catch(() => {
      fixAvailable = null;
      return false;
    });
  return fixAvailable;
}

// The kinds of value a command card hides, in the page's language.
function hiddenKinds(lang: Lang, kinds: string[]): string {
  const said = kinds.map((k) => `fix_hidden_${k}`).map((key) => ft(lang, hasFixText(key) ? key : 'fix_hidden_other'));
  return [...new Set(said)].join(lang === 'zh-CN' ? '；' : '; ');
}

function Card({ card, busy, onAnswer, onReport }: { card: FixCard; busy: boolean; onAnswer: (body: Record<string, unknown>) => void; onReport: () => void }) {
  const { lang } = useShell();
  const [text, setText] = useState('');
  const folded = foldedOf(card);
  const label = (key: string) => (hasFixText(key) ? ft(lang, key) : key);
  const answers = answersOf(card);
  const typed = card.kind === 'pick' || answers.some((a) => a.takesText);
  const cmd = commandOf(card);
  return (
    <div class="fix-card" data-role="fix-card" data-kind={card.kind} data-tool={card.tool} data-card-id={card.id}
      data-danger={cmd?.danger ? 'true' : undefined} data-sandbox={cmd ? (cmd.outside ? 'outside' : 'inside') : undefined}>
      {cmd?.danger ? (
        <div class="fix-danger" role="alert" data-role="fix-danger">
          <strong>⚠ {ft(lang, 'fix_danger')}</strong>
          {cmd.outside ? <p>{ft(lang, 'fix_danger_outside')}</p> : null}
          {cmd.recursiveDelete ? <p data-role="fix-danger-delete">{ft(lang, 'fix_danger_delete')}</p> : null}
          {cmd.unreadable ? <p data-role="fix-danger-unreadable">{ft(lang, 'fix_danger_unreadable')}</p> : null}
          {cmd.invisible ? <p data-role="fix-danger-invisible">{ft(lang, 'fix_danger_invisible')}</p> : null}
          {cmd.hidden.length ? (
            <p data-role="fix-danger-hidden" data-hidden={cmd.hidden.join(' ')}>
              {ft(lang, 'fix_danger_hidden', { kinds: hiddenKinds(lang, cmd.hidden) })}
            </p>
          ) : null}
        </div>
      ) : null}
      <p>{card.summary}</p>
      {cmd ? (
        <>
          <p class="muted">{ft(lang, 'fix_command')}</p>
          {/* Exactly what runs: kept on its own lines, scrolled, never cut. */}
          <pre class="fix-command" data-role="fix-command">{cmd.command}</pre>
          {cmd.reason ? <p data-role="fix-reason">{ft(lang, 'fix_reason', { reason: cmd.reason })}</p> : null}
          <ul class="fix-facts">
            <li data-role="fix-where" data-where={cmd.where}>{ft(lang, cmd.where === 'project' ? 'fix_where_project' : 'fix_where_scratch')}</li>
            <li data-role="fix-sandbox" class={cmd.outside ? 'warn' : ''}>{ft(lang, cmd.outside ? 'fix_outside' : 'fix_inside')}</li>
            {cmd.outside ? null : cmd.writable.length ? (
              <li data-role="fix-writable">
                {ft(lang, 'fix_may_change')}
                {cmd.writable.map((w) => <code key={w} class="fix-path">{w}</code>)}
              </li>
            ) : (
              <li data-role="fix-writable">{ft(lang, 'fix_changes_nothing')}</li>
            )}
            {cmd.outside ? null : <li data-role="fix-caches">{ft(lang, 'fix_caches')}</li>}
            {cmd.outside || !cmd.notUndone.length ? null : (
              <li data-role="fix-not-undone">
                {ft(lang, 'fix_not_undone')}
                {cmd.notUndone.map((w) => <code key={w} class="fix-path">{w}</code>)}
              </li>
            )}
          </ul>
          {card.note ? <p class="muted" data-role="fix-note">{card.note}</p> : null}
        </>
      ) : null}
      {card.packages?.length ? <p class="muted">{ft(lang, 'fix_packages', { packages: listText(lang, card.packages) })}</p> : null}
      {folded ? (
        <details>
          <summary>{ft(lang, 'fix_more')}</summary>
          {folded.details ? <p>{folded.details}</p> : null}
          {folded.reads.length ? (
            <>
              <p class="muted">{ft(lang, 'fix_reads')}</p>
              <ul>{folded.reads.map((r) => <li key={r}><code>{r}</code></li>)}</ul>
            </>
          ) : null}
          {folded.notRead ? <p class="muted">{folded.notRead}</p> : null}
        </details>
      ) : null}
      {typed ? (
        <input
          data-role="fix-text"
          placeholder={card.kind === 'pick' ? ft(lang, card.pick === 'dir' ? 'fix_pick_dir' : 'fix_pick_file') : ''}
          value={text}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
        />
      ) : null}
      <div class="modal-actions">
        {answers.map((a) => {
          const body = answerBody(card, a, text);
          return (
            <button
              key={a.answer || 'use'}
              type="button"
              class={a.primary ? 'primary' : ''}
              data-answer={a.answer || 'path'}
              disabled={busy || body === null}
              onClick={() => (card.kind === 'send' && a.answer === 'sent' ? onReport() : body && onAnswer(body))}
            >
              {label(a.label)}
            </button>
          );
        })}
      </div>
    </div>
  );
}

export function FixOffer({ sessionId, script, onSettled }: { sessionId: string; script: string; onSettled: () => void }) {
  const { lang, pj, hub, report } = useShell();
  const [available, setAvailable] = useState(false);
  const [view, setView] = useState<FixView | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [reporting, setReporting] = useState<FixCard | null>(null);
  const [shownCard, setShownCard] = useState<string | null>(null);
  const fixId = view?.fix_id ?? null;
  const waitingCard = view?.state === 'waiting' ? view.card : null;

  // A new card opens its dialog; "Later" closes it and the tile's pointer
  // opens it again.
  useEffect(() => {
    setShownCard(waitingCard?.id ?? null);
  }, [waitingCard?.id]);

  useEffect(() => {
    void aiFixAvailable().then(setAvailable);
  }, []);

  useEffect(() => {
    if (!fixId) return;
    const reread = () =>
      get<FixView>(`/api/ai/fix/${encodeURIComponent(fixId)}`, { pj })
        .then((v) => setView((cur) => laterView(cur, v)))
        .catch(report);
    void reread();
    return hub.subscribe((name, data) => {
      if ((name === 'ai.fix' && data.fix_id === fixId) || name === 'stream.reconnected') void reread();
    });
  }, [fixId, pj, hub]);

  useEffect(() => {
    if (view?.state === 'finished') onSettled();
  }, [view?.state]);

  async function start() {
    setBusy(true);
    setRefusal(null);
    try {
      const a = await post<{ ok: boolean; fix_id?: string; reason?: string }>('/api/ai/fix', { session_id: sessionId, script, locale: lang }, { pj });
      if (a.ok && a.fix_id) setView((cur) => cur ?? ({ fix_id: a.fix_id, state: 'running', seq: -1, steps: 0, card: null } as FixView));
      else setRefusal(a.reason === 'ai_fix_busy' ? 'fix_busy' : 'fix_unavailable');
    } catch (e) {
      report(e);
    } finally {
      setBusy(false);
    }
  }

  async function answer(body: Record<string, unknown>) {
    if (!fixId) return;
    setBusy(true);
    try {
      const v = await post<FixView>(`/api/ai/fix/${encodeURIComponent(fixId)}/answer`, body, { pj });
      setView((cur) => laterView(cur, v));
    } catch (e) {
      // A card answered elsewhere (another window) or timed out: read again.
      if (!(e instanceof ApiError && e.code === 'fix_no_pending_card')) report(e);
    } finally {
      setBusy(false);
    }
  }

  async function cancel() {
    if (!fixId) return;
    const v = await post<FixView>(`/api/ai/fix/${encodeURIComponent(fixId)}/cancel`, undefined, { pj }).catch((e) => {
      report(e);
      return null;
    });
    if (v) setView((cur) => laterView(cur, v));
  }

  if (!available && !view) return null;
  const card = waitingCard;
  const dialogOpen = card !== null && shownCard === card.id && !reporting;
  return (
    <div class="fix-session" data-role="fix-session" data-fix-id={fixId ?? ''} data-state={view?.state ?? ''} data-outcome={view?.outcome ?? ''}>
      {!view || view.state === 'finished' ? (
        <button type="button" data-action="fix-start" disabled={busy} onClick={() => void start()}>
          {ft(lang, 'fix_offer')}
        </button>
      ) : null}
      {refusal ? <span class="muted" data-role="fix-refusal">{ft(lang, refusal === 'fix_busy' ? 'fix_busy' : 'fix_unavailable')}</span> : null}
      {view && view.state !== 'finished' ? (
        <>
          <span class="muted" data-role="fix-progress">
            {ft(lang, 'fix_running', { steps: view.steps ?? 0 })}
            {view.activity?.tool ? ` · ${ft(lang, 'fix_activity', { tool: view.activity.tool })}` : ''}
          </span>
          {view.stalled ? <span class="warn">{ft(lang, 'fix_stalled', { reason: view.stalled.reason ?? '' })}</span> : null}
          <button type="button" data-action="fix-cancel" onClick={() => void cancel()}>
            {ft(lang, 'fix_cancel')}
          </button>
        </>
      ) : null}
      {card ? (
        <button type="button" class="primary" data-role="fix-card-pointer" data-action="fix-show-card" data-card-id={card.id}
          onClick={() => setShownCard(card.id)}>
          {ft(lang, 'fix_card_waiting')}
        </button>
      ) : null}
      {card && dialogOpen
        ? createPortal(
            <div class="modal-backdrop" data-role="fix-card-dialog" data-fix-id={fixId ?? ''}>
              <div class="modal fix-card-modal" role="dialog" aria-modal="true">
                <h2>{ft(lang, 'fix_card_title')}</h2>
                <Card key={card.id} card={card} busy={busy} onAnswer={(b) => void answer(b)} onReport={() => setReporting(card)} />
                <div class="modal-actions">
                  <button type="button" data-action="fix-card-later" onClick={() => setShownCard(null)}>
                    {ft(lang, 'fix_card_later')}
                  </button>
                </div>
              </div>
            </div>,
            document.body,
          )
        : null}
      {view?.state === 'finished' && view.outcome ? (
        <p data-role="fix-outcome" data-outcome={view.outcome}>
          {ft(lang, `fix_outcome_${view.outcome}`, { summary: view.summary, reason: view.reason })}{' '}
          <AttemptDiagnostic traceKind="fix_session" taskRef={sessionId} />
        </p>
      ) : null}
      {reporting ? (
        <ProblemReport
          panels={[]}
          desktop={desktopBridge() !== null}
          note={reporting.summary ?? ''}
          source={reporting.wants_source === true}
          onClose={(reportId) => {
            const c = reporting;
            setReporting(null);
            void answer({ card_id: c.id, answer: reportId ? 'sent' : 'no' });
          }}
        />
      ) : null}
    </div>
  );
}
