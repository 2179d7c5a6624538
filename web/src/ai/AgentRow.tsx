// One coding assistant with its install, update and sign-in, each followed
// to its end: a row of the AI settings, and of a figure's AI panel when a
// request needs the assistant first.
import { useEffect, useRef, useState } from 'preact/hooks';
import { call, get, post } from '../api';
import { useAction } from '../action';
import { ErrorView } from '../ErrorView';
import { type AgentEntry, type Capabilities } from './calls';
import { pollUntil } from './flow';
import type { EventData } from './stream';
import { hasAiText, installErrorText, type AiTextKey } from './texts';

export type Tx = (k: AiTextKey, p?: Record<string, unknown>) => string;

// Stops every poll of a view when it goes away.
export function useStopper() {
  const ctl = useRef(new AbortController());
  useEffect(() => () => ctl.current.abort(), []);
  return ctl.current.signal;
}

function agentState(tx: Tx, state: string): string {
  const key = `ai_agent_state_${state}`;
  return hasAiText(key) ? tx(key) : state;
}

// One assistant with its install, update and sign-in; also shown on a
// figure's AI panel when a request needs one of them.
export function AgentRow({ agent, tx, onCaps, onReload }: { agent: AgentEntry; tx: Tx; onCaps: (c: Capabilities) => void; onReload: () => void }) {
  const signal = useStopper();
  const { busy, error, setError, run } = useAction();
  const [install, setInstall] = useState<EventData | null>(null);
  const [login, setLogin] = useState<EventData | null>(null);
  const id = encodeURIComponent(agent.id);

  const toggle = (enabled: boolean) => run(async () => onCaps(await call<Capabilities>('PATCH', `/api/ai/agents/${id}`, { body: { enabled } })));

  // Install and update answer at once; the install is then followed by
  // its GET, and a finished install is followed by the sign-in.
  const installOrUpdate = (what: 'install' | 'update') =>
    run(async () => {
      const first = await post<EventData>(`/api/ai/agents/${id}/${what}`, {});
      setInstall(first);
      if (first.status !== 'running') return onReload();
      const last = await pollUntil<EventData>({
        read: () => get(`/api/ai/agents/${id}/install`),
        done: (v) => v.status !== 'running',
        delayS: () => 1,
        onView: setInstall,
        signal,
      });
      onReload();
      if (last?.status === 'done' && what === 'install') await signIn();
    });

  const signIn = async () => {
    const started = await post<EventData>(`/api/ai/agents/${id}/login`, {});
    setLogin(started);
    if (started.reason === 'terminal_unavailable' || started.mode === 'terminal') return;
    await pollUntil<EventData>({
      read: () => get(`/api/ai/agents/${id}/login`),
      done: (v) => v.status !== 'running',
      delayS: () => 1,
      onView: (v) => setLogin((cur) => ({ ...cur, ...v, auth_url: v.auth_url ?? (v.status === 'running' ? cur?.auth_url : undefined) })),
      signal,
    });
    onReload();
  };

  const installable = !!agent.install && (agent.install as EventData).available !== false;
  const progress = typeof install?.progress === 'number' ? Math.round((install.progress as number) * 100) : null;
  return (
    <li class="ai-agent" data-agent={agent.id} data-state={agent.state}>
      <strong>{agent.display_name || agent.id}</strong>
      <span class="badge" data-role="agent-state">{agentState(tx, agent.state)}</span>
      {agent.version ? <span class="muted" data-role="agent-version">{tx('ai_agent_version', { version: agent.version })}</span> : null}
      {agent.installed ? (
        <label>
          <input type="checkbox" data-action="agent-enabled" checked={agent.enabled} disabled={busy}
            onChange={(e) => void toggle((e.target as HTMLInputElement).checked)} />
          {tx('ai_agent_enabled')}
        </label>
      ) : null}
      {!agent.installed && installable ? (
        <button type="button" data-action="agent-install" disabled={busy} onClick={() => void installOrUpdate('install')}>{tx('ai_agent_install')}</button>
      ) : null}
      {agent.installed && agent.cli_update ? (
        <button type="button" data-action="agent-update" disabled={busy} onClick={() => void installOrUpdate('update')}>{tx('ai_agent_update')}</button>
      ) : null}
      {agent.installed && agent.login_account ? (
        <button type="button" data-action="agent-login" disabled={busy} onClick={() => void run(signIn)}>{tx('ai_agent_login')}</button>
      ) : null}
      {install ? (
        <span class="muted" data-role="agent-install-state" data-status={String(install.status ?? '')}>
          {install.status === 'running'
            ? progress !== null ? tx('ai_install_progress', { percent: progress }) : tx('ai_install_running')
            : install.status === 'done' ? tx('ai_install_done')
            : install.status === 'error' ? installErrorText(tx, String(install.code ?? '')) : ''}
        </span>
      ) : null}
      {login ? (
        <span class="muted" data-role="agent-login-state" data-status={String(login.status ?? login.mode ?? '')}>
          {login.reason === 'terminal_unavailable' || login.mode === 'terminal'
            ? tx('ai_login_terminal', { command: String(login.command ?? '') })
            : login.status === 'idle' ? tx('ai_login_idle') : tx('ai_login_running')}{' '}
          {typeof login.auth_url === 'string' && login.status === 'running' ? (
            <a href={login.auth_url} target="_blank" rel="noopener noreferrer" data-role="agent-auth-url">{tx('ai_login_open')}</a>
          ) : null}
        </span>
      ) : null}
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
    </li>
  );
}
