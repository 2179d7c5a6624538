// Converting a script that does not draw with matplotlib: the offer on the
// card of a script whose failure the engine answers with a conversion, the
// card of one conversion (the agent's reply as it streams, Stop, then the
// candidate: the original beside the new script's preview, Adopt and
// Discard; a dependency card answered with the digest it shows; a resume
// read again until it ends), and the settings' list of environments that
// may install packages for converted scripts without asking.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, get, post, withQuery } from '../api';
import { useAction } from '../action';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import type { PanelsAnswer } from '../types';
import { AGENT_NEEDS, SessionReply } from './AiEdit';
import { capabilities, sessionView, type Capabilities } from './calls';
import {
  askConvert,
  cardPackages,
  CONVERT_LIBRARIES,
  convertStartBody,
  decisionBody,
  languageOf,
  pollsAgain,
  resumeDelay,
  startConvert,
  viewOfRead,
  type ConvertCalls,
  type ConvertStatus,
  type ConvertView,
  defaultOriginal,
  hintedLibrary,
  hintedOriginal,
  originalChoices,
  type NoFigureHint,
  type StartOutcome,
} from './convert';
import { sleepFor } from './flow';
import { foldEvent, newSession, withView, type SessionState } from './stream';
import { newRequestId } from './submit';
import { at, hasAiText, statusText, type AiTextKey } from './texts';
import { listText } from '../i18n';

const AI_EVENTS = new Set(['ai.delta', 'ai.stalled', 'ai.task', 'ai.done']);
const enc = encodeURIComponent;

function convertCalls(pj: string | null): ConvertCalls {
  return {
    start: (body) => post('/api/ai/convert', body, { pj }),
    request: (rid) => get(`/api/ai/requests/${enc(rid)}`, { pj }),
  };
}

// The offer, with the drawing library of a Python script and the AI to use;
// the engine's hint of why no figure was drawn names the library the
// script painted with and the image it wrote, the original to compare with.
export function ConvertOffer({ script, hint = null, onAdopted }: { script: string; hint?: NoFigureHint | null; onAdopted?: (script: string) => void }) {
  const { pj, lang, showView } = useShell();
  const tx = (k: AiTextKey, p?: Record<string, unknown>) => at(lang, k, p);
  const calls = useMemo(() => convertCalls(pj), [pj]);
  const language = languageOf(script);
  const [open, setOpen] = useState(false);
  const [library, setLibrary] = useState(() => hintedLibrary(hint));
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [choice, setChoice] = useState('');
  const [originals, setOriginals] = useState<string[]>([]);
  const [original, setOriginal] = useState(() => hintedOriginal(hint) ?? '');
  const [session, setSession] = useState<string | null>(null);
  const [pending, setPending] = useState<{ body: Record<string, unknown>; out: StartOutcome } | null>(null);
  const { busy, error, setError, run } = useAction();

  useEffect(() => {
    if (!open || caps) return;
    capabilities()
      .then((c) => {
        setCaps(c);
        const ready = (c.connections ?? []).filter((x) => x.state === 'ready');
        if (ready.length) setChoice((cur) => cur || ready[0].id);
      })
      .catch(setError);
    get<PanelsAnswer>('/api/panels', { pj })
      .then((a) => {
        const choices = originalChoices(a.panels ?? [], script);
        const hinted = hintedOriginal(hint);
        setOriginals(hinted && !choices.includes(hinted) ? [hinted, ...choices] : choices);
        setOriginal((cur) => cur || defaultOriginal(hint, choices, script));
      })
      .catch(() => {});
  }, [open]);

  const take = (body: Record<string, unknown>, out: StartOutcome) => {
    if (out.kind === 'started') {
      setPending(null);
      setSession(out.session);
    } else if (out.kind === 'refused') {
      setPending(null);
      setError(out.error);
    } else setPending({ body, out });
  };

  const start = () =>
    run(async () => {
      const body = convertStartBody({ script, library, original: original || null, connection: choice || null, rid: newRequestId() });
      if (!body) return;
      take(body, await startConvert(calls, body));
    });
  // Asked about, never sent again, unless the engine says it never got it:
  // then the same request id goes again, which cannot start two.
  const askAgain = () =>
    run(async () => {
      if (!pending) return;
      const { body } = pending;
      const out = pending.out.kind === 'unresolved' && pending.out.unknown ? await startConvert(calls, body) : await askConvert(calls, String(body.client_request_id), pending.out.kind === 'unresolved' ? pending.out.error : null);
      take(body, out);
    });

  if (!language) return null;
  if (session) return <ConvertCard sid={session} script={script} onAdopted={onAdopted} />;
  const ready = (caps?.connections ?? []).filter((c) => c.state === 'ready');
  const canStart = language !== 'python' || !!library;
  // The assistant it would use cannot work yet: the way on is the AI
  // settings, where one is connected, installed, signed in or switched on.
  const needs = error instanceof ApiError && AGENT_NEEDS[error.code] ? error : null;
  const needsAgent = needs && typeof needs.params.agent === 'string' ? needs.params.agent : '';
  const openSettings = (
    <button type="button" data-action="ai-open-settings" onClick={() => showView('ai')}>
      {tx('ai_open_settings')}
    </button>
  );
  return (
    <div class="ai-convert-offer" data-role="convert-offer" data-script={script}>
      {!open ? (
        <button type="button" data-action="convert-open" onClick={() => setOpen(true)}>
          {tx('convert_offer')}
        </button>
      ) : (
        <>
          <p class="muted">{tx('convert_explain', { script })}</p>
          {language === 'python' ? (
            <label>
              <span>{tx('convert_library')}</span>
              <select data-role="convert-library" value={library} onChange={(e) => setLibrary((e.target as HTMLSelectElement).value)}>
                <option value="">{tx('convert_library_pick')}</option>
                {CONVERT_LIBRARIES.map((l) => (
                  <option key={l} value={l}>
                    {tx(`convert_lib_${l}` as AiTextKey)}
                  </option>
                ))}
              </select>
            </label>
          ) : (
            <p class="muted" data-role="convert-language">{tx(language === 'r' ? 'convert_from_r' : 'convert_from_matlab')}</p>
          )}
          <label>
            <span>{tx('convert_original_pick')}</span>
            <select data-role="convert-original-pick" value={original} onChange={(e) => setOriginal((e.target as HTMLSelectElement).value)}>
              {originals.map((id) => (
                <option key={id} value={id}>
                  {id}
                </option>
              ))}
              <option value="">{tx(language === 'python' ? 'convert_original_none' : 'convert_original_beside')}</option>
            </select>
          </label>
          <label class="ai-with">
            <span>{tx('ai_with')}</span>
            <select data-role="convert-connection" value={choice} onChange={(e) => setChoice((e.target as HTMLSelectElement).value)}>
              {ready.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.label}
                </option>
              ))}
              <option value="">{tx('ai_default_agent')}</option>
            </select>
          </label>
          <button type="button" class="primary" data-action="convert-start" disabled={busy || !canStart || !!pending} onClick={() => void start()}>
            {tx('convert_start')}
          </button>
        </>
      )}
      {pending ? (
        <div class="notice warn" data-role="convert-unresolved">
          {tx('convert_unresolved')}{' '}
          <button type="button" data-action="convert-ask-again" disabled={busy} onClick={() => void askAgain()}>
            {tx('ai_ask_again')}
          </button>
        </div>
      ) : null}
      {open && caps && ready.length === 0 && !needs ? (
        <p class="muted" data-role="ai-no-connection">
          {tx('ai_no_connection')} {openSettings}
        </p>
      ) : null}
      {needs ? (
        <div class="notice warn" data-role="ai-agent-needs" data-error-code={needs.code} data-agent={needsAgent}>
          <p>{tx(AGENT_NEEDS[needs.code], { agent: caps?.agents.find((a) => a.id === needsAgent)?.display_name || needsAgent })}
            {ready.length === 0 && needs.code !== 'ai_agent_disabled' ? ` ${tx('ai_no_connection')}` : ''}</p>
          {openSettings}{' '}
          <button type="button" data-action="ai-dismiss" onClick={() => setError(null)}>
            {tx('ai_dismiss')}
          </button>
        </div>
      ) : error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
    </div>
  );
}

// Reads the candidate's status; the refusals that say where it stands
// (not staged yet, gone) are views too.
async function readStatus(sid: string, pj: string | null): Promise<ConvertView | { kind: 'error'; error: unknown }> {
  try {
    return viewOfRead({ status: await get<ConvertStatus>(`/api/ai/convert/${enc(sid)}`, { pj }) });
  } catch (error) {
    return viewOfRead({ error });
  }
}

// One conversion, from its session to its adopted script.
export function ConvertCard({ sid, script, onAdopted }: { sid: string; script: string; onAdopted?: (script: string) => void }) {
  const { pj, hub, lang } = useShell();
  const tx = (k: AiTextKey, p?: Record<string, unknown>) => at(lang, k, p);
  const [s, setS] = useState<SessionState>(() => newSession(sid, { script }));
  const [view, setView] = useState<ConvertView | null>(null);
  const [refresh, setRefresh] = useState<Record<string, unknown> | null>(null);
  const [shown, setShown] = useState(0);
  const { busy, error, setError, run } = useAction();
  const stopper = useRef<AbortController | null>(null);
  const sRef = useRef(s);
  sRef.current = s;

  // The status, read again while a resume job works on the candidate.
  const reread = async () => {
    stopper.current?.abort();
    const ctl = new AbortController();
    stopper.current = ctl;
    for (let n = 0; !ctl.signal.aborted; n++) {
      const v = await readStatus(sid, pj);
      if (ctl.signal.aborted) return;
      if (v.kind === 'error') {
        setError(v.error);
        return;
      }
      setView(v);
      if (v.kind === 'status') setShown((x) => x + 1);
      if (!pollsAgain(v)) return;
      await sleepFor(resumeDelay(n) * 1000, ctl.signal);
    }
  };

  const readSession = async () => {
    try {
      const next = withView(sRef.current, await sessionView(sid, pj));
      setS(next);
      if (next.end) void reread();
    } catch {
      // A conversion whose history row was deleted still has its candidate.
      void reread();
    }
  };

  useEffect(() => {
    const off = hub.subscribe((name, data) => {
      if (name === 'stream.reconnected') return void readSession();
      if (!AI_EVENTS.has(name) || data.session !== sid) return;
      const r = foldEvent(sRef.current, name, data);
      sRef.current = r.state;
      setS(r.state);
      if (r.settledNow) void reread();
    });
    void readSession();
    return () => {
      off();
      stopper.current?.abort();
    };
  }, [sid, pj, hub]);

  const cancel = () =>
    run(async () => {
      await post(`/api/ai/sessions/${enc(sid)}/cancel`, {}, { pj });
    });
  const adopt = () =>
    run(async () => {
      const a = await post<{ script: string; name: string; refresh?: Record<string, unknown> }>(`/api/ai/convert/${enc(sid)}/adopt`, {}, { pj });
      setRefresh(a.refresh ?? null);
      await reread();
      onAdopted?.(a.script);
    });
  const discard = () =>
    run(async () => {
      await post(`/api/ai/convert/${enc(sid)}/discard`, {}, { pj });
      await reread();
    });
  const decide = (action: 'install' | 'replan', st: ConvertStatus) =>
    run(async () => {
      const body = decisionBody(action, st.dependency_card);
      if (!body) return;
      await post(`/api/ai/convert/${enc(sid)}/dependencies`, body, { pj });
      await reread();
    });

  const running = !s.end;
  const st = view?.kind === 'status' ? view.status : null;
  return (
    <article class="ai-session ai-convert" data-role="convert-card" data-session={sid} data-status={s.status} data-final={s.end ? 'true' : 'false'}
      data-state={st ? st.state : view?.kind ?? ''} data-reads={shown}>
      <header class="ai-session-head">
        <strong class="ai-session-prompt">{tx('convert_title', { script: st?.script ?? script })}</strong>
        <span class="badge" data-role="convert-status">
          {running ? tx('convert_running') : st ? stateText(tx, st.state) : statusText(lang, s.status)}
        </span>
        {running ? (
          <button type="button" data-action="convert-cancel" disabled={busy} onClick={() => void cancel()}>
            {tx('ai_cancel')}
          </button>
        ) : null}
      </header>
      <SessionReply s={s} />
      {!running && view?.kind === 'waiting' ? <p class="muted" data-role="convert-none">{tx('convert_no_candidate')}</p> : null}
      {view?.kind === 'gone' ? <p class="muted" data-role="convert-gone">{tx('convert_gone')}</p> : null}
      {st ? <Candidate sid={sid} st={st} busy={busy} tx={tx} refresh={refresh} epoch={shown}
        onAdopt={() => void adopt()} onDiscard={() => void discard()} onDecide={(a) => void decide(a, st)} /> : null}
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
    </article>
  );
}

type Tx = (k: AiTextKey, p?: Record<string, unknown>) => string;

function stateText(tx: Tx, state: string): string {
  const key = `convert_state_${state}`;
  return hasAiText(key) ? tx(key) : state;
}

function Candidate({
  sid,
  st,
  busy,
  tx,
  refresh,
  epoch,
  onAdopt,
  onDiscard,
  onDecide,
}: {
  sid: string;
  st: ConvertStatus;
  busy: boolean;
  tx: Tx;
  refresh: Record<string, unknown> | null;
  epoch: number;
  onAdopt: () => void;
  onDiscard: () => void;
  onDecide: (action: 'install' | 'replan') => void;
}) {
  const { pj, lang } = useShell();
  const original = st.comparison?.original?.path ?? null;
  const card = st.dependency_card;
  const discardButton = (label: AiTextKey) => (
    <button type="button" data-action="convert-discard" disabled={busy} onClick={onDiscard}>
      {tx(label)}
    </button>
  );
  if (st.state === 'ready')
    return (
      <div class="ai-convert-ready" data-role="convert-ready">
        <div class="ai-compare">
          <figure>
            {/* The preview is an image: a script inside the SVG never runs. */}
            {st.has_preview ? <img data-role="convert-preview" alt="" src={withQuery(`/api/ai/convert/${enc(sid)}/preview.svg`, { pj, v: epoch })} /> : (
              <p class="muted" data-role="convert-no-preview">{tx('convert_no_preview')}</p>
            )}
            <figcaption>{tx('convert_candidate', { name: st.target_name })}</figcaption>
          </figure>
          {original ? (
            <figure>
              <img data-role="convert-original" alt="" src={withQuery('/api/file', { id: original, pj })} />
              <figcaption>{tx('convert_original', { path: original })}</figcaption>
            </figure>
          ) : (
            <p class="muted" data-role="convert-unverified">{tx('convert_unverified')}</p>
          )}
        </div>
        {typeof st.comparison?.aspect_delta === 'number' && st.comparison.aspect_delta > 0.02 ? (
          <p class="muted" data-role="convert-aspect">{tx('convert_aspect', { pct: Math.round(st.comparison.aspect_delta * 100) })}</p>
        ) : null}
        {st.installed.length ? <p class="muted">{tx('convert_installed', { packages: listText(lang, st.installed) })}</p> : null}
        <p data-role="convert-adds">{st.adopt_adds.length ? tx('convert_adds', { name: st.adopt_adds[0] }) : tx('convert_adds_none')}</p>
        <div class="modal-actions">
          <button type="button" class="primary" data-action="convert-adopt" disabled={busy || !st.adopt_adds.length} onClick={onAdopt}>
            {tx('convert_adopt')}
          </button>
          {discardButton('convert_discard')}
        </div>
      </div>
    );
  if (st.state === 'adopted')
    return (
      <div data-role="convert-adopted">
        <p>{tx('convert_adopted', { script: st.adopted_script ?? '' })}</p>
        {refresh?.status === 'failed' ? <p class="muted">{tx('ai_refresh_failed', { code: String(refresh.code ?? '') })}</p> : null}
      </div>
    );
  if (st.state === 'awaiting_dependencies') {
    const install = decisionBody('install', card);
    const packages = cardPackages(card);
    return (
      <div class="ai-hold" data-role="convert-card-deps" data-kind={card?.kind ?? ''}>
        <strong>{tx('convert_deps_title')}</strong>
        {packages.length ? <p data-role="convert-deps-packages">{tx('ai_hold_packages', { packages: listText(lang, packages) })}</p> : null}
        {card?.env?.name ? <p class="muted">{tx('convert_deps_env', { name: card.env.name })}</p> : null}
        {card?.kind === 'uncommon' || card?.outside_list?.length ? <p class="warn">{tx('convert_deps_uncommon')}</p> : null}
        {card?.kind === 'system' || card?.modifies_user_environment ? <p class="warn">{tx('convert_deps_system')}</p> : null}
        {card?.creates_environment ? <p class="muted">{tx('convert_deps_creates')}</p> : null}
        {card?.downloads_python ? <p class="muted">{tx('convert_deps_python')}</p> : null}
        {typeof card?.download_bytes === 'number' && card.download_bytes > 0 ? (
          <p class="muted">{tx('convert_deps_download', { mb: (card.download_bytes / 1048576).toFixed(1) })}</p>
        ) : null}
        {card?.code === 'dependency_impact_changed' ? <p class="warn" data-role="convert-deps-changed">{tx('convert_deps_changed')}</p> : null}
        {install ? <p class="muted" data-role="convert-deps-digest">{tx('ai_hold_digest', { digest: card?.impact_digest })}</p> : null}
        <div class="modal-actions">
          {install ? (
            <button type="button" class="primary" data-action="convert-install" disabled={busy} onClick={() => onDecide('install')}>
              {tx('ai_hold_install')}
            </button>
          ) : null}
          <button type="button" data-action="convert-replan" disabled={busy} onClick={() => onDecide('replan')}>
            {tx('ai_hold_replan')}
          </button>
          {discardButton('convert_deps_no')}
        </div>
      </div>
    );
  }
  if (st.state === 'deps_installed')
    return (
      <div class="ai-hold" data-role="convert-installed">
        <p>{tx('convert_deps_late', { packages: listText(lang, st.installed) })}</p>
        <div class="modal-actions">
          <button type="button" class="primary" data-action="convert-replan" disabled={busy} onClick={() => onDecide('replan')}>
            {tx('convert_continue')}
          </button>
          {discardButton('convert_discard')}
        </div>
      </div>
    );
  if (st.state === 'resuming') return <p class="notice" data-role="convert-resuming">{tx('convert_resuming')}</p>;
  if (st.state === 'failed') {
    const reason = String(st.failure?.reason ?? '');
    const key = `convert_failed_${reason}`;
    return (
      <div data-role="convert-failed" data-reason={reason}>
        <p class="prop-error">{hasAiText(key) ? tx(key) : tx('convert_failed', { reason })}</p>
        <div class="modal-actions">{discardButton('convert_discard')}</div>
      </div>
    );
  }
  return null;
}

// The environments that may install packages for converted scripts
// without asking, each with its revoke.
export function AutoInstallEnvs() {
  const { lang, pj } = useShell();
  const tx = (k: AiTextKey, p?: Record<string, unknown>) => at(lang, k, p);
  const [envs, setEnvs] = useState<{ key: string; kind?: string; name?: string }[] | null>(null);
  const { busy, error, setError, run } = useAction();
  useEffect(() => {
    get<{ envs: { key: string; kind?: string; name?: string }[] }>('/api/ai/convert/auto-install-envs', { pj })
      .then((a) => setEnvs(a.envs ?? []))
      .catch(setError);
  }, [pj]);
  const revoke = (key: string) =>
    run(async () => {
      const a = await post<{ envs: { key: string; kind?: string; name?: string }[] }>('/api/ai/convert/auto-install-envs/revoke', { key }, { pj });
      setEnvs(a.envs ?? []);
    });
  return (
    <div data-role="convert-envs">
      {envs && envs.length === 0 ? <p class="muted">{tx('convert_envs_none')}</p> : null}
      <ul class="ai-list">
        {(envs ?? []).map((e) => (
          <li key={e.key} data-role="convert-env" data-key={e.key}>
            <strong>{e.name ?? e.key}</strong> {e.kind ? <span class="muted">{e.kind}</span> : null}{' '}
            <button type="button" class="link" data-action="convert-revoke" disabled={busy} onClick={() => void revoke(e.key)}>
              {tx('convert_revoke')}
            </button>
          </li>
        ))}
      </ul>
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
    </div>
  );
}
