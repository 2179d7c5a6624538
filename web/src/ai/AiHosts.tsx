// The AI editors on this computer with their state, and Connect /
// Disconnect for each: the desktop window asks the shell, which runs
// `quorvel-cli hosts …` and hands its answer on. A browser has no way to
// reach them, and says how to connect them from a terminal.

import { useEffect, useState } from 'preact/hooks';
import { useShell } from '../context';
import { commandError, desktopBridge, NOT_IN_THIS_WINDOW, refusedHere, type DesktopBridge } from '../desktop/bridge';
import { hostOutcome, ht } from './hosttexts';

interface HostRow {
  id: string;
  label: string;
  installed: boolean;
  connected: boolean;
  version?: string;
  update?: { latest?: string };
}

interface Answer {
  ok?: boolean;
  state?: string;
  error_code?: string;
  server?: boolean;
  hosts?: HostRow[];
}

async function call(shell: DesktopBridge, command: string, args: Record<string, unknown>): Promise<Answer> {
  try {
    const a = await shell.invoke(command, args);
    return a && typeof a === 'object' ? (a as Answer) : { ok: false, error_code: 'bad_output' };
  } catch (e) {
    return { ok: false, error_code: refusedHere(e) ? NOT_IN_THIS_WINDOW : commandError(e) };
  }
}

export function AiHosts() {
  const { lang } = useShell();
  const shell = desktopBridge();
  const [list, setList] = useState<Answer | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [notes, setNotes] = useState<Record<string, { ok: boolean; text: string }>>({});

  const reload = async () => {
    if (shell) setList(await call(shell, 'host_integration', { action: 'list' }));
  };
  useEffect(() => void reload(), []);

  if (!shell) {
    return (
      <section data-role="ai-hosts" data-mode="browser">
        <h3>{ht(lang, 'hosts_title')}</h3>
        <p class="muted">{ht(lang, 'hosts_browser')}</p>
      </section>
    );
  }

  const act = async (row: HostRow, action: 'connect' | 'disconnect' | 'install') => {
    setBusy(row.id);
    const a = action === 'install'
      ? await call(shell, 'codex_integration', { action: 'install' })
      : await call(shell, 'host_integration', { action, host: row.id });
    let note: { ok: boolean; text: string };
    if (a.ok === false || a.error_code) note = { ok: false, text: hostOutcome(lang, a.error_code ?? 'failed', row.label) };
    else if (action === 'install') note = { ok: true, text: ht(lang, 'codex_installed') };
    else if (action === 'disconnect') note = { ok: true, text: ht(lang, 'host_disconnected', { host: row.label }) };
    else note = { ok: true, text: ht(lang, a.state === 'needs_new_session' ? 'host_needs_new_session' : 'host_connected', { host: row.label }) };
    setNotes((n) => ({ ...n, [row.id]: note }));
    await reload();
    setBusy(null);
  };

  if (list?.error_code === NOT_IN_THIS_WINDOW) {
    return (
      <section data-role="ai-hosts" data-mode="remote">
        <h3>{ht(lang, 'hosts_title')}</h3>
        <p class="muted">{ht(lang, 'hosts_remote')}</p>
      </section>
    );
  }
  const failed = list && (list.ok === false || !Array.isArray(list.hosts));
  return (
    <section data-role="ai-hosts" data-mode="desktop">
      <h3>{ht(lang, 'hosts_title')}</h3>
      <p class="muted">{ht(lang, 'hosts_intro')}</p>
      {!list ? <p class="muted">{ht(lang, 'hosts_loading')}</p> : null}
      {failed ? <p class="error" role="alert" data-role="hosts-error">{hostOutcome(lang, list.error_code ?? 'bad_output', '')}</p> : null}
      {list && list.server === false ? <p class="notice warn">{ht(lang, 'hosts_no_server')}</p> : null}
      <ul class="ai-list">
        {(list?.hosts ?? []).map((h) => {
          const state = !h.installed ? 'not_installed' : h.connected ? 'connected' : 'disconnected';
          const note = notes[h.id];
          return (
            <li key={h.id} data-host={h.id} data-state={state}>
              <strong>{h.label}</strong>{' '}
              <span class="badge" data-role="host-state">{ht(lang, `host_state_${state}`)}</span>
              {h.version ? <span class="muted"> {ht(lang, 'host_version', { version: h.version })}</span> : null}
              {h.update?.latest ? <span class="muted"> {ht(lang, 'host_update', { latest: h.update.latest })}</span> : null}{' '}
              {h.installed && !h.connected ? (
                <button type="button" disabled={!!busy} data-action="host-connect" onClick={() => void act(h, 'connect')}>
                  {ht(lang, 'host_connect')}
                </button>
              ) : null}
              {h.connected ? (
                <>
                  {h.update?.latest ? (
                    <button type="button" disabled={!!busy} data-action="host-connect" onClick={() => void act(h, 'connect')}>
                      {ht(lang, 'host_connect')}
                    </button>
                  ) : null}
                  <button type="button" disabled={!!busy} data-action="host-disconnect" onClick={() => void act(h, 'disconnect')}>
                    {ht(lang, 'host_disconnect')}
                  </button>
                </>
              ) : null}
              {!h.installed && h.id === 'codex' ? (
                <button type="button" disabled={!!busy} data-action="codex-install" onClick={() => void act(h, 'install')}>
                  {ht(lang, 'codex_install')}
                </button>
              ) : null}
              {busy === h.id ? <span class="muted"> {ht(lang, 'host_working')}</span> : null}
              {note ? <p class={note.ok ? 'muted' : 'error'} data-role="host-note" role={note.ok ? undefined : 'alert'}>{note.text}</p> : null}
            </li>
          );
        })}
      </ul>
    </section>
  );
}
