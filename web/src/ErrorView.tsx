import { ApiError } from './api';
import { useShell } from './context';
import { summarizeFailure } from './failure';
import { errorText } from './i18n';

// One error record: for a script failure the exception and the user's own
// line first, then the message in the chosen language, its code, and the
// traceback with the user's frames only (the engine's and the libraries'
// frames folded away).
export function ErrorView({ error, onDismiss, projectDir }: { error: unknown; onDismiss?: () => void; projectDir?: string }) {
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
      {onDismiss ? (
        <button type="button" class="link" onClick={onDismiss}>
          {tr('dismiss')}
        </button>
      ) : null}
    </div>
  );
}
