// Runs of the user's own Python started from a terminal (`quorvel-cli
// run`): the desktop window is woken with the run's id, shows what would
// run, and the user allows or cancels it; the live runs of this project
// are then followed by their session events: their questions answered,
// their figures taken at a barrier, the script let go on or ended.
import { useEffect, useState } from 'preact/hooks';
import { call, get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { desktopBridge } from '../desktop/bridge';
import { st } from '../scripts/texts';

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
  terminal_error?: { code?: string } | null;
}

const ENDED = ['ended', 'detached', 'failed'];

// The newer state of one session: events and answers can cross.
export function laterSession(a: NativeSession | undefined, b: NativeSession): NativeSession {
  return !a || b.sequence >= a.sequence ? b : a;
}

export function NativeRuns() {
  const { hub } = useShell();
  const [pending, setPending] = useState<string[]>([]);
  const [sessions, setSessions] = useState<Record<string, NativeSession>>({});

  // The shell hands over the id of a run waiting for approval.
  useEffect(() => {
    const shell = desktopBridge();
    if (!shell) return;
    let off: (() => Promise<unknown>) | null = null;
    let live = true;
    shell
      .listen('quorvel:open', (e) => {
        const id = (e.payload as { native?: unknown } | null)?.native;
        if (typeof id === 'string' && id) setPending((cur) => (cur.includes(id) ? cur : [...cur, id]));
      })
      .then((stop) => (live ? (off = stop) : void stop()), () => {});
    return () => {
      live = false;
      void off?.();
    };
  }, []);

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
  const shown = Object.values(sessions).filter((s) => !ENDED.includes(s.state) || s.stems.length);
  return (
    <>
      {pending.slice(0, 1).map((id) => (
        <PendingRun key={id} id={id} onDone={(s) => { setPending((cur) => cur.filter((x) => x !== id)); if (s) update(s); }} />
      ))}
      {shown.length ? (
        <section class="native-runs" data-role="native-runs">
          {shown.map((s) => <SessionView key={s.session_id} session={s} onUpdate={update} />)}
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
      .then((a) => setP({ ...a.pending, remembered: a.remembered ?? a.pending.remembered }))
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

function SessionView({ session: s, onUpdate }: { session: NativeSession; onUpdate: (s: NativeSession) => void }) {
  const { pj, lang } = useShell();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [answer, setAnswer] = useState('');
  const base = `/api/native/sessions/${encodeURIComponent(s.session_id)}`;
  const call = async (what: string, body: unknown = {}) => {
    setBusy(true);
    setError(null);
    try {
      const a = await post<{ session?: NativeSession }>(`${base}/${what}`, body, { pj });
      if (a.session) onUpdate(a.session);
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const q = s.pending_input;
  const ended = ENDED.includes(s.state);
  return (
    <div class="native-session" data-role="native-session" data-session-id={s.session_id} data-state={s.state}>
      <strong>{s.target_display}</strong> <span class="muted">{st(lang, 'native_state', { state: s.state })}</span>
      {s.stems.length ? <span class="muted"> · {st(lang, 'native_figures', { stems: s.stems.join(', ') })}</span> : null}
      {ended && s.exit_code !== null ? <span class="muted"> · {st(lang, 'native_exited', { code: s.exit_code })}</span> : null}
      {q ? (
        <form class="browse-path" onSubmit={(e) => { e.preventDefault(); void call('input', { request_id: q.request_id, text: answer }); }}>
          <span>{st(lang, 'native_question', { prompt: q.prompt })}</span>
          <input type={q.masked ? 'password' : 'text'} value={answer} autocomplete="off" data-role="native-answer"
            onInput={(e) => setAnswer((e.target as HTMLInputElement).value)} />
          <button type="submit" disabled={busy}>{st(lang, 'native_answer')}</button>
        </form>
      ) : null}
      {s.state === 'barrier' ? (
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
