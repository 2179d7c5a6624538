// What the engine's page draws for the desktop window, which has no system
// title bar: the menu button and the window buttons at the right of the
// top bar (the bar itself is the window's drag region), the close guard
// that asks before a window with unsaved edits closes, and the verdict on
// how the previous session ended. Nothing of it shows in a plain browser.
import { useEffect, useState } from 'preact/hooks';
import { useShell } from '../context';
import { panelsWithEdits } from '../edits';
import { st } from '../scripts/texts';
import { disabledMenuItems } from './menu';
import { desktopBridge, type DesktopBridge } from './bridge';

// The window asked the page to draw its own buttons.
export function drawsWindowButtons(win: Window = window): boolean {
  return (win as unknown as { __QUORVEL_WINDOW_CHROME__?: unknown }).__QUORVEL_WINDOW_CHROME__ === 'menu-button' &&
    !!desktopBridge(win);
}

const MINIMIZE = <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M0 5.5h10" stroke="currentColor" fill="none" /></svg>;
const MAXIMIZE = <svg viewBox="0 0 10 10" aria-hidden="true"><rect x="0.5" y="0.5" width="9" height="9" stroke="currentColor" fill="none" /></svg>;
const RESTORE = (
  <svg viewBox="0 0 10 10" aria-hidden="true">
    <rect x="0.5" y="2.5" width="7" height="7" stroke="currentColor" fill="none" />
    <path d="M2.5 2.5v-2h7v7h-2" stroke="currentColor" fill="none" />
  </svg>
);
const CLOSE = <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M0.5 0.5l9 9M9.5 0.5l-9 9" stroke="currentColor" fill="none" /></svg>;
const MENU = <svg viewBox="0 0 10 10" aria-hidden="true"><path d="M0 2h10M0 5h10M0 8h10" stroke="currentColor" fill="none" /></svg>;

export function WindowButtons() {
  const { lang } = useShell();
  const [maximized, setMaximized] = useState(false);
  const shell = desktopBridge();
  const drawn = drawsWindowButtons();
  useEffect(() => {
    if (!drawn || !shell) return;
    const refresh = () =>
      shell.invoke('plugin:window|is_maximized', { label: 'main' }).then((on) => setMaximized(on === true), () => {});
    refresh();
    window.addEventListener('resize', refresh);
    return () => window.removeEventListener('resize', refresh);
  }, [drawn]);
  if (!drawn || !shell) return null;
  const act = (what: string) => () => void shell.invoke(`plugin:window|${what}`, { label: 'main' }).catch(() => {});
  const menu = (e: MouseEvent) => {
    const r = (e.currentTarget as HTMLElement).getBoundingClientRect();
    // Items the page cannot carry out now are shown disabled.
    void shell.invoke('show_app_menu', { x: r.left, y: r.bottom, disabled: disabledMenuItems() }).catch(() => {});
  };
  return (
    <span class="window-buttons" data-role="window-buttons">
      <button type="button" aria-label={st(lang, 'window_menu')} title={st(lang, 'window_menu')} data-action="window-menu" onClick={menu}>{MENU}</button>
      <button type="button" aria-label={st(lang, 'window_minimize')} title={st(lang, 'window_minimize')} data-action="window-minimize" onClick={act('minimize')}>{MINIMIZE}</button>
      <button type="button" aria-label={st(lang, maximized ? 'window_restore' : 'window_maximize')} title={st(lang, maximized ? 'window_restore' : 'window_maximize')}
        data-action="window-maximize" onClick={act('toggle_maximize')}>{maximized ? RESTORE : MAXIMIZE}</button>
      <button type="button" class="window-close" aria-label={st(lang, 'window_close')} title={st(lang, 'window_close')} data-action="window-close" onClick={act('close')}>{CLOSE}</button>
    </span>
  );
}

// The page is consulted before its window closes; with no unsaved edits it
// lets the window go at once, else it holds the close and asks.
export function CloseGuard() {
  const { lang } = useShell();
  const [asking, setAsking] = useState<number | null>(null);
  useEffect(() => {
    const shell = desktopBridge();
    if (!shell) return;
    let live = true;
    let off: (() => Promise<unknown>) | null = null;
    void shell.invoke('arm_close_guard').catch(() => {});
    shell
      .listen('quorvel:close-requested', () => {
        if (panelsWithEdits(null).length === 0) {
          void resolve(shell, 'close');
          return;
        }
        // The shell closes a window whose page does not answer within two
        // seconds; holding keeps it open until the user decides.
        void resolve(shell, 'hold');
        setAsking((n) => (n ?? 0) + 1);
      })
      .then((stop) => (live ? (off = stop) : void stop()), () => {});
    return () => {
      live = false;
      void off?.();
    };
  }, []);
  if (asking === null) return null;
  const shell = desktopBridge() as DesktopBridge;
  const n = panelsWithEdits(null).length;
  return (
    <div class="modal-backdrop">
      <div class="modal" role="dialog" aria-modal="true" data-role="close-guard" aria-label={st(lang, 'close_guard_title')}>
        <h2>{st(lang, 'close_guard_title')}</h2>
        <p>{st(lang, 'close_guard_what', { n })}</p>
        <div class="modal-actions">
          <button type="button" data-action="close-guard-cancel" onClick={() => { setAsking(null); void resolve(shell, 'cancel'); }}>
            {st(lang, 'close_guard_stay')}
          </button>
          <button type="button" class="primary" data-action="close-guard-close" onClick={() => { setAsking(null); void resolve(shell, 'close'); }}>
            {st(lang, 'close_guard_close')}
          </button>
        </div>
      </div>
    </div>
  );
}

function resolve(shell: DesktopBridge, decision: 'hold' | 'close' | 'cancel'): Promise<unknown> {
  return shell.invoke('resolve_close_request', { decision }).catch(() => null);
}

// How the previous session of the desktop window ended, told once.
export function PreviousExit() {
  const { lang } = useShell();
  const [verdict, setVerdict] = useState<'app_unclean' | 'engine_exited' | null>(null);
  useEffect(() => {
    const shell = desktopBridge();
    if (!shell) return;
    shell.invoke('take_previous_exit').then((v) => {
      if (v === 'app_unclean' || v === 'engine_exited') setVerdict(v);
    }, () => {});
  }, []);
  if (!verdict) return null;
  return (
    <div class="notice warn" role="status" data-role="previous-exit" data-verdict={verdict}>
      <span>{st(lang, verdict === 'app_unclean' ? 'previous_exit_app' : 'previous_exit_engine')}</span>
      <button type="button" class="link" data-action="previous-exit-dismiss" onClick={() => setVerdict(null)}>{st(lang, 'dismiss')}</button>
    </div>
  );
}

