// "Let my AI fix it" under a failed preparation: starts a fix session for
// the script, shows its cards (approve, choice, pick, send) and answers
// them, follows the session through its `ai.fix` events, and hands the
// preparation back to be read again once the session has settled.

import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, post } from '../api';
import { useShell } from '../context';
import { desktopBridge } from '../desktop/bridge';
import { ProblemReport } from '../help/ProblemReport';
import { AttemptDiagnostic } from '../help/TraceView';
import { answerBody, answersOf, foldedOf, laterView, type FixCard, type FixView } from './cards';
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

function Card({ card, busy, onAnswer, onReport }: { card: FixCard; busy: boolean; onAnswer: (body: Record<string, unknown>) => void; onReport: () => void }) {
  const { lang } = useShell();
  const [text, setText] = useState('');
  const folded = foldedOf(card);
  const label = (key: string) => (hasFixText(key) ? ft(lang, key) : key);
  const answers = answersOf(card);
  const typed = card.kind === 'pick' || answers.some((a) => a.takesText);
  return (
    <div class="fix-card" data-role="fix-card" data-kind={card.kind} data-tool={card.tool} data-card-id={card.id}>
      <p>{card.summary}</p>
      {card.packages?.length ? <p class="muted">{ft(lang, 'fix_packages', { packages: card.packages.join(', ') })}</p> : null}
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
  const fixId = view?.fix_id ?? null;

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
  const card = view?.state === 'waiting' ? view.card : null;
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
      {card ? <Card key={card.id} card={card} busy={busy} onAnswer={(b) => void answer(b)} onReport={() => setReporting(card)} /> : null}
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
