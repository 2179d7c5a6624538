// The desktop window's own controls: the engine's end told by the shell
// (the page stays loaded and offers a restart), and the buttons that show
// the project folder or an exported file in the system file manager.
import { useEffect, useState } from 'preact/hooks';
import { ApiError } from '../api';
import { useShell } from '../context';
import { st } from '../scripts/texts';
import { commandError, desktopBridge, exitKindOf } from './bridge';

// The restart of the window's engine: on true the shell loads the new
// engine's page in this window. `refused` hears a window that may not
// restart it (the remote window).
function useEngineRestart(refused?: () => void) {
  const { lang } = useShell();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  const restart = async () => {
    const shell = desktopBridge();
    if (!shell) return;
    setBusy(true);
    setFailed(null);
    try {
      const ok = await shell.invoke('restart_engine');
      if (ok !== true) setFailed(st(lang, 'engine_restart_failed'));
    } catch (e) {
      if (refused && /not allowed/.test(commandError(e))) refused();
      else setFailed(st(lang, 'engine_restart_failed') + ' ' + commandError(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, failed, restart };
}

export function EngineExited() {
  const { lang } = useShell();
  const [kind, setKind] = useState<'zero' | 'nonzero' | 'signal' | null>(null);
  const { busy, failed, restart } = useEngineRestart();

  useEffect(() => {
    const shell = desktopBridge();
    if (!shell) return;
    let off: (() => Promise<unknown>) | null = null;
    let live = true;
    void shell
      .listen('quorvel:engine-exited', (e) => {
        const k = exitKindOf(e.payload);
        if (k) setKind(k);
      })
      .then((stop) => {
        if (live) off = stop;
        else void stop();
      })
      .catch(() => {});
    // An end that came before this page listened.
    shell.invoke('current_engine_exit').then((v) => {
      const k = exitKindOf(v);
      if (k && live) setKind(k);
    }, () => {});
    return () => {
      live = false;
      void off?.();
    };
  }, []);

  if (!kind) return null;
  return (
    <div class="notice bad engine-exited" role="alert" data-role="engine-exited" data-kind={kind}>
      <span>{st(lang, 'engine_exited', { kind: st(lang, `engine_exit_${kind}`) })}</span>
      <button type="button" class="primary" disabled={busy} onClick={() => void restart()} data-action="restart-engine">
        {busy ? st(lang, 'engine_restarting') : st(lang, 'engine_restart')}
      </button>
      {failed ? <span data-role="restart-failed">{failed}</span> : null}
    </div>
  );
}

// A button that asks the shell to show something in the file manager;
// nothing at all outside the desktop window.
export function RevealButton({ command, args, label }: { command: 'reveal_project_dir' | 'reveal_export'; args: Record<string, string>; label: string }) {
  const { lang, report } = useShell();
  const shell = desktopBridge();
  if (!shell) return null;
  const reveal = () =>
    shell.invoke(command, args).catch((e) => report(new ApiError(0, 'desktop_reveal_failed', st(lang, 'desktop_reveal_failed', { message: commandError(e) }))));
  return (
    <button type="button" class="link" onClick={() => void reveal()} data-action={command === 'reveal_export' ? 'reveal-export' : 'reveal-project'}>
      {label}
    </button>
  );
}

// The session with the engine has ended: in the desktop window the way back
// is the window's own, a restart of its engine that signs the window in
// again (the remote window, whose engine runs elsewhere, takes a new login
// address instead); a browser is told to start the engine again.
export function SessionEnded() {
  const { lang, tr } = useShell();
  const [remote, setRemote] = useState(false);
  // Only the main window may restart its engine.
  const { busy, failed, restart } = useEngineRestart(() => setRemote(true));
  if (!desktopBridge()) {
    return <p class="center" data-role="signed-out">{tr('session_ended')}</p>;
  }
  return (
    <div class="center" data-role="signed-out">
      <p>{st(lang, remote ? 'session_ended_remote' : 'session_ended_desktop')}</p>
      {remote ? null : (
        <button type="button" class="primary" disabled={busy} onClick={() => void restart()} data-action="session-restart">
          {busy ? st(lang, 'engine_restarting') : st(lang, 'engine_restart')}
        </button>
      )}
      {failed ? <p data-role="restart-failed">{failed}</p> : null}
    </div>
  );
}
