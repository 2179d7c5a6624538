import { ApiError } from './api';
import { useShell } from './context';
import { errorText } from './i18n';

// One error record: the message in the chosen language, its code, and the
// script's traceback when the engine sent one.
export function ErrorView({ error, onDismiss }: { error: unknown; onDismiss?: () => void }) {
  const { lang, tr } = useShell();
  const rec =
    error instanceof ApiError
      ? error
      : { code: 'internal_error', message: String((error as Error)?.message ?? error), params: {}, traceback: '' };
  return (
    <div class="error" role="alert" data-error-code={rec.code}>
      <span class="error-text">{errorText(lang, rec)}</span>
      <code class="error-code">{rec.code}</code>
      {rec.traceback ? (
        <details>
          <summary>{tr('details')}</summary>
          <pre>{rec.traceback}</pre>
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
