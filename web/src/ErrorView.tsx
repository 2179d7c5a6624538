import { useState } from 'preact/hooks';
import { ApiError, post } from './api';
import { useShell } from './context';
import { summarizeFailure } from './failure';
import { errorText } from './i18n';

// One error record: for a script failure the exception and the user's own
// line first, then the message in the chosen language, its code, and the
// traceback with the user's frames only (the engine's and the libraries'
// frames folded away).
export function ErrorView({ error, onDismiss, projectDir, onRetry }: { error: unknown; onDismiss?: () => void; projectDir?: string; onRetry?: () => void }) {
  const { lang, tr } = useShell();
  const rec =
    error instanceof ApiError
      ? error
      : { code: 'internal_error', message: String((error as Error)?.message ?? error), params: {}, traceback: '' };
  const failure = rec.traceback ? summarizeFailure(rec.traceback, projectDir) : null;
  return (
    <div class="error" role="alert" data-error-code={rec.code}>
      {failure ? (
        <strong class="error-headline" data-role="failure-headline">
          {failure.headline}
          {failure.file ? ` — ${tr('at_line', { file: failure.file, line: failure.line })}` : ''}
        </strong>
      ) : null}
      <span class="error-text">{errorText(lang, rec)}</span>
      <code class="error-code">{rec.code}</code>
      {rec.traceback ? (
        <details>
          <summary>{tr('details')}</summary>
          <pre data-role="traceback">{failure ? failure.frames : rec.traceback}</pre>
        </details>
      ) : null}
      {error instanceof ApiError ? <FolderFix error={error} onRetry={onRetry} /> : null}
      {onDismiss ? (
        <button type="button" class="link" onClick={onDismiss}>
          {tr('dismiss')}
        </button>
      ) : null}
    </div>
  );
}

// The two confirmed fixes a failure card may offer, each by the opaque
// token of its failure (the folder's path never leaves the engine): leave
// out an import folder that holds modules built for another Python, or
// repair an import folder's permissions.
function FolderFix({ error, onRetry }: { error: ApiError; onRetry?: () => void }) {
  const { pj, tr } = useShell();
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [failed, setFailed] = useState<unknown>(null);
  const ignore = typeof error.params.ignore_token === 'string' ? error.params.ignore_token : '';
  const repair = typeof error.params.repair_token === 'string' ? error.params.repair_token : '';
  if (!ignore && !repair) return null;
  const fix = async (route: string, token: string) => {
    setBusy(true);
    setFailed(null);
    try {
      await post(route, { token }, { pj });
      setDone(true);
      onRetry?.();
    } catch (e) {
      setFailed(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <span class="prep-actions" data-role="folder-fix">
      {done ? <span class="muted" data-role="folder-fixed">{tr('folder_fixed')}</span> : null}
      {ignore && !done ? (
        <button type="button" disabled={busy} data-action="path-ignore" onClick={() => void fix('/api/engine/path-ignore', ignore)}>
          {tr('folder_ignore', { folder: String(error.params.folder ?? '') })}
        </button>
      ) : null}
      {repair && !done ? (
        <button type="button" disabled={busy} data-action="folder-repair" onClick={() => void fix('/api/engine/folder-repair', repair)}>
          {tr('folder_repair', { folder: String(error.params.folder ?? '') })}
        </button>
      ) : null}
      {failed ? <ErrorView error={failed} /> : null}
    </span>
  );
}
