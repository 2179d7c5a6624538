// Runs of the user's own Python started from a terminal (`quorvel-cli
// run`): the desktop window is woken with the run's id, shows what would
// run, and the user allows or cancels it; the live runs of this project
// are then followed by their session events: their questions answered,
// their figures taken at a barrier, the script let go on or ended.
import { useEffect, useState } from 'preact/hooks';
import { call, get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { hasScriptText, st } from '../scripts/texts';
import { panelOfDescriptor, type FigureDescriptor } from '../PanelGrid';
import type { PanelEntry } from '../types';
import { listText } from '../i18n';

interface Pending {
  native_id: string;
  project_root: string;
  interpreter: string;
  cwd: string;
  target_kind: string;
  target_display: string;
  arg_count: number;
  python_version: string;
  expires_at: number;
  remembered: boolean;
}

export interface NativeSession {
  session_id: string;
  state: string;
  owner: 'desktop' | 'terminal';
  target_display: string;
  stems: string[];
  exit_code: number | null;
  editable: boolean;
  sequence: number;
  pending_input: { request_id: string; kind: string; prompt: string; masked: boolean } | null;
  terminal_error?: { code?: string; detail?: string } | null;
  barrier_reason?: string;
  script_error?: { type?: string; message?: string; traceback?: string } | null;
  descriptors?: FigureDescriptor[];
}

const ENDED = ['ended', 'detached', 'failed'];

// Registers the stems of taken figures that their script's registration
// lacks, keeping what it has (`append`).
async function registerTaken(pj: string | null, figures: FigureDescriptor[]): Promise<void> {
  const byScript = new Map<string, string[]>();
  for (const d of figures)
    if (typeof d.script === 'string' && typeof d.stem === 'string') byScript.set(d.script, [...(byScript.get(d.script) ?? []), d.stem]);
  if (!byScript.size) return;
  const reg = await get<{ scripts?: Record<string, { stems?: string[]; entry?: string }> }>('/api/registry', { pj });
  for (const [script, stems] of byScript) {
    const known = reg.scripts?.[script];
    const missing = stems.filter((st) => !(known?.stems ?? []).includes(st));
    if (!missing.length) continue;
    await call('PUT', '/api/registry', { pj, body: { script, entry: known?.entry || '__main__', stems: missing, append: true } });
  }
}

// The newer state of one session: events and answers can cross.
export function laterSession(a: NativeSession | undefined, b: NativeSession): NativeSession {
  return !a || b.sequence >= a.sequence ? b : a;
}

// `handed`: the ids of terminal runs the desktop window handed this page
// (its address's `native`, a second launch's `quorvel:open`). `onOpen`
// shows a figure a run's build handed over in the figure editor.
export function NativeRuns({ handed, onOpen }: { handed: string[]; onOpen: (p: PanelEntry) => void }) {
  const { hub } = useShell();
  const [done, setDone] = useState<string[]>([]);
  const [sessions, setSessions] = useState<Record<string, NativeSession>>({});
  const pending = handed.filter((id) => !done.includes(id));

  useEffect(
    () =>
      hub.subscribe((name, data) => {
        if (name !== 'native.session') return;
        const s = data.session as NativeSession | undefined;
        if (s && typeof s.session_id === 'string') setSessions((cur) => ({ ...cur, [s.session_id]: laterSession(cur[s.session_id], s) }));
      }),
    [hub],
  );

  const update = (s: NativeSession) => setSessions((cur) => ({ ...cur, [s.session_id]: laterSession(cur[s.session_id], s) }));
  const shown = Object.values(sessions).filter((s) => !ENDED.includes(s.state) || s.stems.length || s.script_error || s.exit_code !== null);
  // A run that still goes on may be waiting for the user (a barrier, a
  // question): its controls stay in sight over whatever the window shows,
  // a figure's editor included, instead of below it.
  const live = shown.some((s) => !ENDED.includes(s.state));
  return (
    <>
      {pending.slice(0, 1).map((id) => (
        <PendingRun key={id} id={id} onDone={(s) => { setDone((cur) => [...cur, id]); if (s) update(s); }} />
      ))}
      {shown.length ? (
        <section class={live ? 'native-runs docked' : 'native-runs'} data-role="native-runs">
          {shown.map((s) => <SessionView key={s.session_id} session={s} onUpdate={update} onOpen={onOpen} />)}
        </section>
      ) : null}
    </>
  );
}

function PendingRun({ id, onDone }: { id: string; onDone: (s: NativeSession | null) => void }) {
  const { pj, lang } = useShell();
  const [p, setP] = useState<Pending | null>(null);
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    get<{ pending: Pending; remembered: boolean }>(`/api/native/pending/${encodeURIComponent(id)}`, { pj })
      .then((a) => {
        const remembered = a.remembered === true || a.pending.remembered === true;
        setP({ ...a.pending, remembered });
        // "Do not ask again" was said for this Python in this project.
        if (remembered) void send('approve');
      })
      .catch(setError);
  }, [id]);
  const send = async (what: 'approve' | 'cancel') => {
    setBusy(true);
    setError(null);
    try {
      const a = await post<{ session?: NativeSession }>(`/api/native/pending/${encodeURIComponent(id)}/${what}`,
        what === 'approve' ? { remember } : {}, { pj });
      onDone(a.session ?? null);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  if (p?.remembered && !error) return null;
  return (
    <div class="modal-backdrop">
      <div class="modal" role="dialog" aria-modal="true" data-role="native-pending" data-native-id={id}>
        <h2>{st(lang, 'native_title')}</h2>
        {p ? (
          <>
            <p data-role="native-what"><strong>{st(lang, 'native_what', { target: p.target_display, args: p.arg_count, version: p.python_version })}</strong></p>
            <p class="muted">{st(lang, 'native_interpreter', { interpreter: p.interpreter })}</p>
            <p class="muted">{st(lang, 'native_where', { cwd: p.cwd })}</p>
            <label class="arg-check">
              <input type="checkbox" checked={remember} onChange={(e) => setRemember((e.target as HTMLInputElement).checked)} data-role="native-remember" />
              <span>{st(lang, 'native_remember')}</span>
            </label>
          </>
        ) : null}
        {error ? <ErrorView error={error} /> : null}
        <div class="modal-actions">
          <button type="button" disabled={busy} onClick={() => (p ? void send('cancel') : onDone(null))} data-action="native-deny">{st(lang, 'native_deny')}</button>
          <button type="button" class="primary" disabled={busy || !p} onClick={() => void send('approve')} data-action="native-approve">{st(lang, 'native_approve')}</button>
        </div>
      </div>
    </div>
  );
}

function SessionView({ session: s, onUpdate, onOpen }: { session: NativeSession; onUpdate: (s: NativeSession) => void; onOpen: (p: PanelEntry) => void }) {
  const { pj, lang } = useShell();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [answer, setAnswer] = useState('');
  const base = `/api/native/sessions/${encodeURIComponent(s.session_id)}`;
  const call = async (what: string, body: unknown = {}) => {
    setBusy(true);
    setError(null);
    try {
      const a = await post<{ session?: NativeSession; descriptors?: FigureDescriptor[] }>(`${base}/${what}`, body, { pj });
      if (a.session) onUpdate(a.session);
      // The figures taken at the barrier are edited as the run's own live
      // figures: the first opens in the figure editor. Taking them is the
      // user's word that they belong to the project: a figure the script's
      // registration does not name yet (a plt.show() the static reading
      // cannot see) is registered for it, else its id would not resolve.
      if (what === 'build') {
        const figures = a.descriptors ?? [];
        await registerTaken(pj, figures);
        const first = figures.map(panelOfDescriptor).find((x): x is PanelEntry => x !== null);
        if (first) onOpen(first);
      }
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const q = s.pending_input;
  const ended = ENDED.includes(s.state);
  const failure = s.script_error ?? null;
  const stateKey = `native_state_${s.state}`;
  const stateText = hasScriptText(stateKey) ? st(lang, stateKey) : s.state;
  return (
    <div class="native-session" data-role="native-session" data-session-id={s.session_id} data-state={s.state}
      data-failed={failure || s.terminal_error ? 'true' : 'false'}>
      <strong>{s.target_display}</strong> <span class="muted" data-role="native-state">{st(lang, 'native_state', { state: stateText })}</span>
      {s.stems.length ? <span class="muted"> · {st(lang, 'native_figures', { stems: listText(lang, s.stems) })}</span> : null}
      {ended && s.exit_code !== null ? <span class="muted" data-role="native-exit"> · {st(lang, 'native_exited', { code: s.exit_code })}</span> : null}
      {failure ? (
        <div class="error" role="alert" data-role="native-error">
          <strong class="error-headline">{[failure.type, failure.message].filter(Boolean).join(': ')}</strong>
          <span class="error-text">{st(lang, ended ? 'native_failed_ended' : 'native_failed_way_on')}</span>
          {failure.traceback ? (
            <details>
              <summary>{st(lang, 'native_traceback')}</summary>
              <pre>{failure.traceback}</pre>
            </details>
          ) : null}
        </div>
      ) : null}
      {s.terminal_error ? (
        <div class="error" role="alert" data-role="native-error" data-error-code={s.terminal_error.code ?? ''}>
          <span class="error-text">{st(lang, 'native_ended_badly', { code: s.terminal_error.code ?? '' })}</span>
        </div>
      ) : null}
      {q ? (
        <form class="browse-path" onSubmit={(e) => { e.preventDefault(); void call('input', { request_id: q.request_id, text: answer }); }}>
          <span>{st(lang, 'native_question', { prompt: q.prompt })}</span>
          <input type={q.masked ? 'password' : 'text'} value={answer} autocomplete="off" data-role="native-answer"
            onInput={(e) => setAnswer((e.target as HTMLInputElement).value)} />
          <button type="submit" disabled={busy}>{st(lang, 'native_answer')}</button>
        </form>
      ) : null}
      {s.state === 'barrier' && failure ? (
        // Nothing to take: the way on is to let the script end, which the
        // terminal then reports with its exit status.
        <span class="prep-actions">
          <button type="button" class="primary" disabled={busy} onClick={() => void call('continue')} data-action="native-let-end">{st(lang, 'native_let_end')}</button>
        </span>
      ) : s.state === 'barrier' ? (
        <span class="prep-actions">
          <button type="button" disabled={busy} onClick={() => void call('build')} data-action="native-build">{st(lang, 'native_build')}</button>
          <button type="button" disabled={busy} onClick={() => void call('continue')} data-action="native-continue">{st(lang, 'native_continue')}</button>
          <button type="button" disabled={busy} onClick={() => void call('detach')} data-action="native-detach">{st(lang, 'native_detach')}</button>
          <button type="button" disabled={busy} onClick={() => void call('terminate')} data-action="native-terminate">{st(lang, 'native_terminate')}</button>
        </span>
      ) : null}
      {!ended && s.owner === 'desktop' ? (
        <button type="button" disabled={busy} onClick={() => void call('cancel')} data-action="native-stop">{st(lang, 'native_stop')}</button>
      ) : null}
      {error ? <ErrorView error={error} /> : null}
    </div>
  );
}

interface Permission {
  permission_key: string;
  interpreter: string;
  granted_at: number | null;
  schema: number;
  current_schema: boolean;
}

// The project's remembered permissions to run a Python without asking
// (granted by "do not ask again"), each removable, or all at once.
export function NativePermissions() {
  const { pj, lang } = useShell();
  const [list, setList] = useState<Permission[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const load = () =>
    get<{ permissions: Permission[] }>('/api/native/permissions', { pj }).then((a) => setList(a.permissions)).catch(setError);
  useEffect(() => {
    void load();
  }, [pj]);
  const forget = async (key: string | null) => {
    setError(null);
    try {
      await call('DELETE', '/api/native/permissions', { pj, body: key ? { permission_key: key } : {} });
    } catch (e) {
      setError(e);
    }
    await load();
  };
  return (
    <div data-role="native-permissions">
      <h4>{st(lang, 'native_perms')}</h4>
      {error ? <ErrorView error={error} /> : null}
      {list && list.length === 0 ? <p class="muted">{st(lang, 'native_perms_none')}</p> : null}
      {list?.length ? (
        <>
          <ul class="entries">
            {list.map((p) => (
              <li key={p.permission_key} data-permission={p.permission_key}>
                <span class="entry-name">{p.interpreter || '—'}</span>
                {p.granted_at ? <span class="muted"> · {new Date(p.granted_at * 1000).toLocaleString(lang)}</span> : null}
                {!p.current_schema ? <span class="muted"> {st(lang, 'native_perms_stale')}</span> : null}
                <button type="button" class="link" data-action="native-perm-remove" onClick={() => void forget(p.permission_key)}>
                  {st(lang, 'native_perms_remove')}
                </button>
              </li>
            ))}
          </ul>
          {list.length > 1 ? (
            <button type="button" class="link" data-action="native-perm-remove-all" onClick={() => void forget(null)}>
              {st(lang, 'native_perms_remove_all')}
            </button>
          ) : null}
        </>
      ) : null}
    </div>
  );
}
