// The AI settings: the coding assistants the engine found (installed,
// switched on, state, version) with their install, update and sign-in,
// each followed to its end; the connections with the form that adds a key
// connection (the key is sent once and never shown again); and the account
// sign-in by device code; the environments that may install packages for
// converted scripts without asking.

import { useEffect, useState } from 'preact/hooks';
import { call, get, post } from '../api';
import { useShell } from '../context';
import { useAction } from '../action';
import { ErrorView } from '../ErrorView';
import { AutoInstallEnvs } from './AiConvert';
import { AgentRow, useStopper, type Tx } from './AgentRow';
import { AiHosts } from './AiHosts';
import { capabilities, type Capabilities, type Connection, type Method } from './calls';
import { FLOW_FINAL, pollDelay, pollUntil, type FlowView } from './flow';
import type { EventData } from './stream';
import { at, hasAiText, type AiTextKey } from './texts';
import { listText } from '../i18n';

export function AiSettings() {
  const { lang } = useShell();
  const tx: Tx = (k, p) => at(lang, k, p);
  const [caps, setCaps] = useState<Capabilities | null>(null);
  const [error, setError] = useState<unknown>(null);
  const reload = async (refresh = false) => {
    try {
      setCaps(await capabilities(refresh));
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => void reload(), []);

  return (
    <div class="ai-settings" data-role="ai-settings">
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
      <section>
        <h3>{tx('ai_agents')}</h3>
        <ul class="ai-list">
          {(caps?.agents ?? []).map((a) => (
            <AgentRow key={a.id} agent={a} tx={tx} onCaps={setCaps} onReload={() => void reload(true)} />
          ))}
        </ul>
      </section>
      <section>
        <h3>{tx('ai_connections')}</h3>
        <ConnectionList connections={caps?.connections ?? []} tx={tx} onReload={() => void reload(true)} />
        <AccountSignIn caps={caps} tx={tx} onSignedIn={() => void reload(true)} />
        <AddConnection caps={caps} tx={tx} onAdded={() => void reload(true)} />
      </section>
      <AiHosts />
      <section>
        <h3>{tx('convert_envs')}</h3>
        <AutoInstallEnvs />
      </section>
    </div>
  );
}

function ConnectionList({ connections, tx, onReload }: { connections: Connection[]; tx: Tx; onReload: () => void }) {
  const { lang } = useShell();
  const signal = useStopper();
  const { error, setError, run } = useAction();
  // The sign-in of one connection: a device-code flow, or its program's own.
  const [flow, setFlow] = useState<FlowView | null>(null);
  const [program, setProgram] = useState<{ cid: string; state: EventData } | null>(null);
  const enc = encodeURIComponent;
  const remove = (c: Connection) =>
    run(async () => {
      await call('DELETE', `/api/ai/connections/${enc(c.id)}`);
      onReload();
    });
  const signOut = (c: Connection) =>
    run(async () => {
      await post(`/api/ai/endpoints/${enc(c.id)}/logout`, {});
      onReload();
    });
  const signIn = (c: Connection) =>
    run(async () => {
      const a = await post<EventData>(`/api/ai/connections/${enc(c.id)}/login`, {});
      if (a.flow && typeof a.flow === 'object') return setFlow(a.flow as FlowView);
      const agent = (c.route ?? '').startsWith('cli:') ? c.route!.slice(4) : '';
      setProgram({ cid: c.id, state: a });
      if (!agent || a.reason === 'terminal_unavailable' || a.mode === 'terminal') return;
      await pollUntil<EventData>({
        read: () => get(`/api/ai/agents/${enc(agent)}/login`),
        done: (v) => v.status !== 'running',
        delayS: () => 1,
        onView: (v) => setProgram({ cid: c.id, state: v }),
        signal,
      });
      onReload();
    });
  const account = (c: Connection) => (c.method ?? '').endsWith(':oauth');
  return (
    <>
      {connections.length === 0 ? <p class="muted">{tx('ai_connections_none')}</p> : null}
      <ul class="ai-list">
        {connections.map((c) => (
          <li key={c.id} class="ai-connection" data-connection={c.id} data-state={c.state}>
            <strong>{c.label}</strong>
            <span class="badge" data-role="connection-state">
              {c.state === 'error' ? tx('ai_conn_state_error', { error: c.error ?? '' }) : hasAiText(`ai_conn_state_${c.state}`) ? tx(`ai_conn_state_${c.state}` as AiTextKey) : c.state}
            </span>
            {c.models?.length ? <span class="muted" data-role="connection-models">{tx('ai_conn_models', { models: listText(lang, c.models) })}</span> : null}
            {c.state === 'needs_auth' ? (
              <button type="button" data-action="connection-sign-in" onClick={() => void signIn(c)}>{tx('ai_agent_login')}</button>
            ) : null}
            {account(c) && c.state !== 'needs_auth' ? (
              <button type="button" class="link" data-action="connection-sign-out" onClick={() => void signOut(c)}>{tx('ai_conn_sign_out')}</button>
            ) : null}
            {c.id.startsWith('sub:') ? null : (
              <button type="button" class="link" data-action="connection-delete" onClick={() => void remove(c)}>{tx('ai_conn_delete')}</button>
            )}
            {program?.cid === c.id ? (
              <span class="muted" data-role="connection-login-state" data-status={String(program.state.status ?? program.state.mode ?? '')}>
                {program.state.reason === 'terminal_unavailable' || program.state.mode === 'terminal'
                  ? tx('ai_login_terminal', { command: String(program.state.command ?? '') })
                  : program.state.status === 'idle' ? tx('ai_login_idle') : tx('ai_login_running')}{' '}
                {typeof program.state.auth_url === 'string' ? (
                  <a href={program.state.auth_url} target="_blank" rel="noopener noreferrer">{tx('ai_login_open')}</a>
                ) : null}
              </span>
            ) : null}
          </li>
        ))}
      </ul>
      {flow ? (
        <div data-role="connection-flow">
          <FlowCard key={flow.flow_id} start={flow} tx={tx} onEnd={() => onReload()} />
        </div>
      ) : null}
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
    </>
  );
}

// The key methods of the catalogue, each with its vendor's name.
function keyMethods(caps: Capabilities | null): { method: Method; vendor: string }[] {
  const out: { method: Method; vendor: string }[] = [];
  for (const v of caps?.vendors ?? []) for (const m of v.methods ?? []) if (m.kind === 'key') out.push({ method: m, vendor: v.label });
  return out;
}

function AddConnection({ caps, tx, onAdded }: { caps: Capabilities | null; tx: Tx; onAdded: () => void }) {
  const { lang } = useShell();
  const methods = keyMethods(caps);
  const [method, setMethod] = useState('');
  const [baseUrl, setBaseUrl] = useState('');
  const [wire, setWire] = useState('openai-responses');
  const [key, setKey] = useState('');
  const [model, setModel] = useState('');
  const [label, setLabel] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [added, setAdded] = useState<Connection | null>(null);
  const chosen = methods.find((m) => m.method.id === method)?.method ?? methods[0]?.method;
  const custom = !!chosen?.needs_base_url;

  const save = async () => {
    if (!chosen || busy) return;
    setBusy(true);
    setError(null);
    setAdded(null);
    const body: Record<string, unknown> = { method: chosen.id, api_key: key };
    if (custom) Object.assign(body, { base_url: baseUrl.trim(), wire });
    if (model.trim()) body.model = model.trim();
    if (label.trim()) body.label = label.trim();
    try {
      const a = await post<{ connection: Connection | null }>('/api/ai/connections', body);
      // The key was sent once; the form forgets it.
      setKey('');
      setAdded(a.connection);
      onAdded();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  if (!methods.length) return null;
  return (
    <form class="ai-add" data-role="ai-add-connection" onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <h4>{tx('ai_conn_add')}</h4>
      <label>
        <span>{tx('ai_conn_method')}</span>
        <select data-role="connection-method" value={chosen?.id ?? ''} onChange={(e) => setMethod((e.target as HTMLSelectElement).value)}>
          {methods.map(({ method: m, vendor }) => (
            <option key={m.id} value={m.id}>{vendor}</option>
          ))}
        </select>
      </label>
      {custom ? (
        <>
          <label>
            <span>{tx('ai_conn_base_url')}</span>
            <input type="url" data-role="connection-base-url" value={baseUrl} onInput={(e) => setBaseUrl((e.target as HTMLInputElement).value)} />
          </label>
          <label>
            <span>{tx('ai_conn_wire')}</span>
            <select data-role="connection-wire" value={wire} onChange={(e) => setWire((e.target as HTMLSelectElement).value)}>
              <option value="openai-responses">OpenAI Responses</option>
              <option value="anthropic">Anthropic Messages</option>
            </select>
          </label>
        </>
      ) : null}
      <label>
        <span>{tx('ai_conn_api_key')}</span>
        <input type="password" autocomplete="off" data-role="connection-key" value={key} onInput={(e) => setKey((e.target as HTMLInputElement).value)} />
      </label>
      <label>
        <span>{tx('ai_conn_model')}</span>
        <input data-role="connection-model" value={model} onInput={(e) => setModel((e.target as HTMLInputElement).value)} />
      </label>
      <label>
        <span>{tx('ai_conn_label')}</span>
        <input data-role="connection-label" value={label} onInput={(e) => setLabel((e.target as HTMLInputElement).value)} />
      </label>
      <p class="muted">{tx('ai_conn_key_kept')}</p>
      <button type="submit" class="primary" data-action="connection-save" disabled={busy || !key.trim() || (custom && !baseUrl.trim())}>
        {busy ? tx('ai_conn_saving') : tx('ai_conn_save')}
      </button>
      {added ? (
        <p data-role="connection-added" data-state={added.state} data-connection={added.id}>
          {tx('ai_conn_added', { label: added.label, state: added.state === 'error' ? tx('ai_conn_state_error', { error: added.error ?? '' }) : added.state })}
          {added.models?.length ? ' ' + tx('ai_conn_models', { models: listText(lang, added.models) }) : ''}
        </p>
      ) : null}
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
    </form>
  );
}

// A device-code sign-in under way: the code is shown, the vendor's page
// opened once, and the flow followed at its interval until it ends.
function FlowCard({ start, tx, onEnd }: { start: FlowView; tx: Tx; onEnd: (view: FlowView) => void }) {
  const signal = useStopper();
  const [flow, setFlow] = useState<FlowView>(start);
  const [error, setError] = useState<unknown>(null);
  const path = `/api/ai/oauth/flows/${encodeURIComponent(start.flow_id)}`;
  useEffect(() => {
    if (start.verification_uri_complete && start.state === 'waiting') window.open(start.verification_uri_complete, '_blank', 'noopener,noreferrer');
    pollUntil<FlowView>({ read: () => get(path), done: (v) => FLOW_FINAL.has(v.state), delayS: pollDelay, onView: setFlow, signal })
      .then((last) => last && FLOW_FINAL.has(last.state) && onEnd(last))
      .catch(setError);
  }, []);
  const cancel = async () => {
    try {
      setFlow(await post<FlowView>(`${path}/cancel`, {}));
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div class="ai-flow" data-role="ai-flow" data-state={flow.state}>
      {flow.state === 'waiting' ? (
        <>
          <p>{tx('ai_flow_code')}</p>
          <code class="ai-user-code" data-role="flow-user-code">{flow.user_code}</code>
          <p>
            <a href={flow.verification_uri_complete} target="_blank" rel="noopener noreferrer" data-role="flow-open">{tx('ai_flow_open')}</a>
          </p>
          <p class="muted">{tx('ai_flow_waiting')}</p>
          <button type="button" data-action="flow-cancel" onClick={() => void cancel()}>{tx('ai_flow_cancel')}</button>
        </>
      ) : (
        <p data-role="flow-end">{hasAiText(`ai_flow_${flow.state}`) ? tx(`ai_flow_${flow.state}` as AiTextKey) : flow.state}</p>
      )}
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
    </div>
  );
}

// The vendors whose accounts can sign in by device code.
function AccountSignIn({ caps, tx, onSignedIn }: { caps: Capabilities | null; tx: Tx; onSignedIn: () => void }) {
  const [flow, setFlow] = useState<FlowView | null>(null);
  const [ended, setEnded] = useState(true);
  const [error, setError] = useState<unknown>(null);
  const vendors = (caps?.vendors ?? []).filter((v) => (v.methods ?? []).some((m) => m.kind === 'oauth' && m.available !== false));

  const start = async (provider: string) => {
    setError(null);
    try {
      const view = await post<FlowView>(`/api/ai/oauth/${encodeURIComponent(provider)}/start`, {});
      setEnded(false);
      setFlow(view);
    } catch (e) {
      setError(e);
    }
  };

  if (!vendors.length && !flow) return null;
  return (
    <div class="ai-account" data-role="ai-account">
      <h4>{tx('ai_account')}</h4>
      {vendors.map((v) => (
        <button type="button" key={v.id} data-action="account-sign-in" data-vendor={v.id} disabled={!ended} onClick={() => void start(v.id)}>
          {tx('ai_account_sign_in', { vendor: v.label })}
        </button>
      ))}
      {flow ? (
        <FlowCard key={flow.flow_id} start={flow} tx={tx} onEnd={(last) => {
          setEnded(true);
          if (last.state === 'signed_in') onSignedIn();
        }} />
      ) : null}
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
    </div>
  );
}
