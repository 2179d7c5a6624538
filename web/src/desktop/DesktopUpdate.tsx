// The shell's own self-update in the desktop window: a check when the page
// loads (quiet unless it finds something), the header's check button and
// the menu's "Check for Updates…", then the download with its progress and
// the installation when the user asks. Nothing at all outside the desktop
// window.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Lang } from '../i18n';
import { t } from '../i18n';
import { hasScriptText, st } from '../scripts/texts';
import { desktopBridge } from './bridge';
import { useMenuCommand } from './menu';
import {
  NO_PROGRESS,
  applyDownloadEvent,
  percentOf,
  failureMeaning,
  updateFailureOf,
  updateInfoOf,
  updaterUsable,
  type DownloadProgress,
  type UpdateFailure,
  type UpdateInfo,
} from './update';

export type UpdateView =
  | { kind: 'idle' }
  | { kind: 'checking'; manual: boolean }
  | { kind: 'latest' }
  | { kind: 'found'; info: UpdateInfo }
  | { kind: 'downloading'; info: UpdateInfo; progress: DownloadProgress }
  | { kind: 'downloaded'; version: string; source: string }
  | { kind: 'installing'; version: string; progress: DownloadProgress }
  | { kind: 'failed'; action: 'check' | 'download' | 'install'; failure: UpdateFailure; info: UpdateInfo | null };

export interface DesktopUpdate {
  view: UpdateView;
  running: boolean;
  // False once the shell said this window cannot update (another window
  // than the main one, or a build without in-app updates).
  available: boolean;
  check: (manual: boolean) => void;
  download: () => void;
  install: () => void;
  dismiss: () => void;
}

export function useDesktopUpdate(lang: Lang): DesktopUpdate | null {
  const shell = desktopBridge();
  const [view, setView] = useState<UpdateView>({ kind: 'idle' });
  const [available, setAvailable] = useState(true);
  const running = view.kind === 'checking' || view.kind === 'downloading' || view.kind === 'installing';
  const langRef = useRef(lang);
  langRef.current = lang;
  const runningRef = useRef(false);
  const lastInfo = useRef<UpdateInfo | null>(null);

  const check = (manual: boolean) => {
    if (!shell || runningRef.current) return;
    runningRef.current = true;
    setView({ kind: 'checking', manual });
    shell
      .invoke('desktop_update_check', { uiLang: langRef.current })
      .then(
        (answer) => {
          const info = updateInfoOf(answer);
          lastInfo.current = info;
          if (info) setView({ kind: 'found', info });
          else setView(manual ? { kind: 'latest' } : { kind: 'idle' });
        },
        (e) => {
          const failure = updateFailureOf(e);
          if (!manual && !updaterUsable(e)) setAvailable(false);
          // The check at load stays quiet when it fails (offline, say).
          setView(manual ? { kind: 'failed', action: 'check', failure, info: null } : { kind: 'idle' });
        },
      )
      .finally(() => {
        runningRef.current = false;
      });
  };

  const download = () => {
    const info = lastInfo.current;
    if (!shell || !info || runningRef.current) return;
    runningRef.current = true;
    let progress = NO_PROGRESS;
    setView({ kind: 'downloading', info, progress });
    const onEvent = (message: unknown) => {
      progress = applyDownloadEvent(progress, message);
      setView({ kind: 'downloading', info, progress });
    };
    shell
      .invoke('desktop_update_download', { onEvent })
      .then(
        (answer) => {
          const a = answer && typeof answer === 'object' ? (answer as { version?: unknown; source?: unknown }) : {};
          setView({ kind: 'downloaded', version: typeof a.version === 'string' ? a.version : info.version, source: typeof a.source === 'string' ? a.source : '' });
        },
        (e) => setView({ kind: 'failed', action: 'download', failure: updateFailureOf(e), info }),
      )
      .finally(() => {
        runningRef.current = false;
      });
  };

  const install = () => {
    const version = view.kind === 'downloaded' ? view.version : lastInfo.current?.version;
    if (!shell || !version || runningRef.current) return;
    runningRef.current = true;
    let progress = NO_PROGRESS;
    setView({ kind: 'installing', version, progress });
    const onEvent = (message: unknown) => {
      progress = applyDownloadEvent(progress, message);
      setView({ kind: 'installing', version, progress });
    };
    // A started installation ends the shell: the page sees an answer only
    // when it could not be started.
    shell
      .invoke('desktop_update_install', { onEvent })
      .then(
        () => {},
        (e) => setView({ kind: 'failed', action: 'install', failure: updateFailureOf(e), info: lastInfo.current }),
      )
      .finally(() => {
        runningRef.current = false;
      });
  };

  const dismiss = () => {
    if (!runningRef.current) setView({ kind: 'idle' });
  };

  // Once on load, and whenever the menu's "Check for Updates…" is picked.
  const checkRef = useRef(check);
  checkRef.current = check;
  useEffect(() => {
    if (shell) checkRef.current(false);
  }, []);
  useMenuCommand('menu-check-updates', () => checkRef.current(true), !!shell && available && !running);

  if (!shell) return null;
  return { view, running, available, check, download, install, dismiss };
}

export function UpdateCheckButton({ update, lang }: { update: DesktopUpdate | null; lang: Lang }) {
  if (!update || !update.available) return null;
  return (
    <button type="button" disabled={update.running} onClick={() => update.check(true)} data-action="update-check">
      {st(lang, 'update_check')}
    </button>
  );
}

function sourceName(lang: Lang, source: string): string {
  if (source === 'github') return 'GitHub';
  if (source === 'mirror') return st(lang, 'update_source_mirror');
  return source;
}

function kindName(lang: Lang, kind: string): string {
  const key = `update_kind_${kind}`;
  return hasScriptText(key) ? st(lang, key) : kind;
}

function stageName(lang: Lang, stage: string): string {
  if (stage === 'check') return st(lang, 'update_stage_check');
  if (stage === 'download') return st(lang, 'update_stage_download');
  if (stage === 'install') return st(lang, 'update_stage_install');
  return stage;
}

const FAILED = { check: 'update_failed_check', download: 'update_failed_download', install: 'update_failed_install' } as const;

function megabytes(bytes: number): string {
  return (bytes / 1_048_576).toFixed(1) + ' MB';
}

function progressText(lang: Lang, version: string, p: DownloadProgress): string {
  const pct = percentOf(p);
  if (pct === null) return st(lang, 'update_progress_unknown', { version, received: megabytes(p.received) });
  return st(lang, 'update_progress', { version, received: megabytes(p.received), total: megabytes(p.total ?? 0), percent: pct });
}

export function UpdateNotice({ update, lang }: { update: DesktopUpdate | null; lang: Lang }) {
  if (!update) return null;
  const v = update.view;
  if (v.kind === 'idle') return null;
  const dismiss = (
    <button type="button" class="link" onClick={update.dismiss} data-action="update-dismiss">
      {t(lang, 'dismiss')}
    </button>
  );
  let body;
  switch (v.kind) {
    case 'checking':
      if (!v.manual) return null;
      body = <span>{st(lang, 'update_checking')}</span>;
      break;
    case 'latest':
      body = (
        <>
          <span>{st(lang, 'update_latest')}</span>
          {dismiss}
        </>
      );
      break;
    case 'found':
      body = (
        <>
          <span>{st(lang, 'update_found', { version: v.info.version })}</span>
          {v.info.notes ? <span class="update-notes">{v.info.notes}</span> : null}
          <button type="button" class="primary" onClick={update.download} data-action="update-download">
            {st(lang, 'update_download', { version: v.info.version })}
          </button>
          {dismiss}
        </>
      );
      break;
    case 'downloading':
    case 'installing': {
      const version = v.kind === 'downloading' ? v.info.version : v.version;
      const pct = percentOf(v.progress);
      body = (
        <>
          <span>{v.kind === 'installing' ? st(lang, 'update_installing', { version }) : progressText(lang, version, v.progress)}</span>
          {v.kind === 'downloading' ? <progress max={100} value={pct ?? undefined} /> : null}
        </>
      );
      break;
    }
    case 'downloaded':
      body = (
        <>
          <span>{st(lang, 'update_downloaded', { version: v.version })}</span>
          <button type="button" class="primary" onClick={update.install} data-action="update-install">
            {st(lang, 'update_install', { version: v.version })}
          </button>
        </>
      );
      break;
    case 'failed': {
      const f = v.failure;
      const meaning = failureMeaning(f, v.action);
      body = (
        <>
          <p class="update-why" data-role="update-failed" data-why={meaning.why}>
            {`${st(lang, FAILED[v.action])} ${st(lang, meaning.why, { code: f.code })}`}
          </p>
          {f.attempts.length ? (
            <ul class="update-attempts">
              {f.attempts.map((a, i) => (
                <li key={i} data-source={a.source} data-stage={a.stage} data-kind={a.kind}>
                  {st(lang, 'update_attempt', { source: sourceName(lang, a.source), stage: stageName(lang, a.stage), kind: kindName(lang, a.kind) })}
                </li>
              ))}
            </ul>
          ) : null}
          {meaning.retry === 'download' && v.info ? (
            <button type="button" onClick={update.download} data-action="update-download">
              {st(lang, 'update_retry')}
            </button>
          ) : null}
          {meaning.retry === 'check' || (meaning.retry === 'download' && !v.info) ? (
            <button type="button" onClick={() => update.check(true)} data-action="update-check-again">
              {st(lang, meaning.retry === 'check' && v.action === 'check' ? 'update_retry' : 'update_check_again')}
            </button>
          ) : null}
          {dismiss}
        </>
      );
      break;
    }
  }
  return (
    <div class={'notice update' + (v.kind === 'failed' ? ' warn' : '')} role="status" data-role="desktop-update" data-state={v.kind}>
      {body}
    </div>
  );
}
