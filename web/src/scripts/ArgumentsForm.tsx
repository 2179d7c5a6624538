// The arguments of a script that reads its command line: a form built from
// the script's parser (names, types, choices, defaults, required), or the
// bare token list where the form cannot be offered. Saving runs the script
// once with the tokens (a trial run); from then on every render uses them.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiError, get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { argvOf, formOf, type ArgSchema, type Field, type Values } from './argform';
import { st } from './texts';
import { listText } from '../i18n';

interface ArgumentsAnswer {
  script: string;
  arguments: ArgSchema;
}

// `onSaved` gets the trial run's answer: the figures it registered, each
// under the id of its run configuration.
export function ArgumentsForm({ script, onClose, onSaved }: { script: string; onClose: () => void; onSaved: (result: { descriptors?: unknown }) => void }) {
  const { pj, lang, tr } = useShell();
  const [schema, setSchema] = useState<ArgSchema | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [values, setValues] = useState<Values>({});
  const [raw, setRaw] = useState('');
  const [sensitive, setSensitive] = useState(false);
  const [busy, setBusy] = useState(false);
  const running = useRef(false);
  const [error, setError] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);
  const [touched, setTouched] = useState(false);

  useEffect(() => {
    get<ArgumentsAnswer>('/api/engine/script-arguments', { pj, query: { script } })
      .then((a) => setSchema(a.arguments))
      .catch(setLoadError);
  }, [pj, script]);

  const form = useMemo(() => formOf(schema), [schema]);
  const useForm = form.enabled && form.fields.length > 0;
  const built = useForm ? argvOf(form, values, schema ?? undefined) : { argv: raw.split('\n').filter((l) => l !== ''), missing: [], invalid: [] };
  const names = (ids: string[]) => listText(lang, form.fields.filter((f) => ids.includes(f.id)).map((f) => f.label));

  const save = async () => {
    setTouched(true);
    if (built.missing.length || built.invalid.length) return;
    setBusy(true);
    running.current = true;
    setError(null);
    setSaved(false);
    try {
      const result = await post<{ descriptors?: unknown; error?: { code?: string; message?: string; params?: Record<string, unknown> } }>(
        '/api/registry/probe', { script, argv: built.argv, argv_sensitive: sensitive }, { pj });
      // A trial run that ended without success (stopped, failed) answers
      // with its error in the body.
      if (result.error?.code) {
        setError(new ApiError(200, result.error.code, result.error.message ?? '', result.error.params ?? {}));
        return;
      }
      setSaved(true);
      onSaved(result);
    } catch (e) {
      setError(e);
    } finally {
      running.current = false;
      setBusy(false);
    }
  };

  // A stop that reaches the engine before the trial run it started is
  // registered finds nothing to cancel: it asks again while the run is
  // still awaited.
  const stop = async () => {
    while (running.current) {
      const r = await post<{ cancelling?: boolean }>('/api/registry/probe/cancel', { script }, { pj });
      if (r.cancelling !== false) return;
      await new Promise((done) => setTimeout(done, 200));
    }
  };

  const set = (id: string, v: string | boolean) => setValues((cur) => ({ ...cur, [id]: v }));

  return (
    <div class="modal-backdrop" onKeyDown={(e) => e.key === 'Escape' && !busy && onClose()}>
      <div class="modal arguments" role="dialog" aria-modal="true" aria-label={st(lang, 'args_title', { script })} data-role="arguments">
        <h2>{st(lang, 'args_title', { script })}</h2>
        {loadError ? <ErrorView error={loadError} /> : null}
        {!schema && !loadError ? <p class="muted">{st(lang, 'args_loading')}</p> : null}
        {schema && schema.status === 'none' ? <p class="muted" data-role="args-none">{st(lang, 'args_none')}</p> : null}
        {schema && schema.status !== 'none' && !form.enabled ? (
          <p class="notice warn" data-role="args-form-off">{st(lang, 'args_form_off', { reasons: listText(lang, form.reasons) })}</p>
        ) : null}
        {schema && form.enabled && form.status === 'partial' ? (
          <p class="notice warn" data-role="args-partial">{st(lang, 'args_partial', { reasons: listText(lang, form.reasons) })}</p>
        ) : null}
        {useForm ? (
          <div class="arg-fields">
            {form.fields.map((f) => (
              <ArgField key={f.id} field={f} value={values[f.id]} onChange={(v) => set(f.id, v)}
                flagged={touched && (built.missing.includes(f.id) || built.invalid.includes(f.id))} />
            ))}
            {form.notShown ? <p class="muted">{st(lang, 'args_not_shown', { n: form.notShown })}</p> : null}
          </div>
        ) : schema ? (
          <label class="arg-field">
            <span>{st(lang, 'args_tokens_raw')}</span>
            <textarea rows={5} value={raw} data-role="args-raw" spellcheck={false}
              onInput={(e) => setRaw((e.target as HTMLTextAreaElement).value)} />
          </label>
        ) : null}
        {schema ? (
          <>
            <div class="arg-tokens">
              <span class="muted">{st(lang, 'args_tokens')}</span>
              <code data-role="args-argv">{JSON.stringify(built.argv)}</code>
            </div>
            <label class="arg-check">
              <input type="checkbox" checked={sensitive} onChange={(e) => setSensitive((e.target as HTMLInputElement).checked)} />
              <span>{st(lang, 'args_sensitive')}</span>
            </label>
          </>
        ) : null}
        {touched && built.missing.length ? <p class="notice warn" data-role="args-missing">{st(lang, 'args_missing', { names: names(built.missing) })}</p> : null}
        {touched && built.invalid.length ? <p class="notice warn" data-role="args-invalid">{st(lang, 'args_invalid', { names: names(built.invalid) })}</p> : null}
        {busy ? (
          <p class="muted">
            {st(lang, 'args_running')}{' '}
            <button type="button" class="link" data-action="args-stop"
              onClick={() => void stop().catch(setError)}>
              {st(lang, 'args_stop')}
            </button>
          </p>
        ) : null}
        {saved ? <p class="notice" data-role="args-saved">{st(lang, 'args_saved')}</p> : null}
        {error ? <ErrorView error={error} /> : null}
        <div class="modal-actions">
          <button type="button" disabled={busy} onClick={onClose}>{tr('close')}</button>
          <button type="button" class="primary" disabled={busy || !schema} data-action="args-run" onClick={() => void save()}>
            {st(lang, 'args_run')}
          </button>
        </div>
      </div>
    </div>
  );
}

function ArgField({ field: f, value, onChange, flagged }: { field: Field; value: string | boolean | undefined; onChange: (v: string | boolean) => void; flagged: boolean }) {
  const { lang } = useShell();
  const notes = [
    f.required ? st(lang, 'args_required') : '',
    f.defaultText !== null ? st(lang, 'args_default', { value: f.defaultText }) : '',
    f.role === 'output_file' ? st(lang, 'args_output_file') : f.role === 'input_file' ? st(lang, 'args_input_file') : '',
    f.kind === 'list' ? st(lang, 'args_list_hint') : '',
  ].filter(Boolean);
  const head = (
    <span class="arg-label">
      <code>{f.label}</code>
      {notes.length ? <span class="muted"> · {notes.join(' · ')}</span> : null}
    </span>
  );
  let control;
  if (f.kind === 'switch') {
    control = <input type="checkbox" checked={value === true} data-arg={f.id} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />;
  } else if (f.kind === 'tristate' || f.kind === 'choice') {
    const options = f.kind === 'tristate' ? [['yes', st(lang, 'args_yes')], ['no', st(lang, 'args_no')]] : f.choices.map((c) => [c, c]);
    control = (
      <select value={typeof value === 'string' ? value : ''} data-arg={f.id} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        <option value="">{st(lang, 'args_unset')}</option>
        {options.map(([v, label]) => <option key={v} value={v}>{label}</option>)}
      </select>
    );
  } else {
    control = (
      <input type="text" inputMode={f.kind === 'number' ? 'decimal' : undefined} value={typeof value === 'string' ? value : ''}
        data-arg={f.id} spellcheck={false} onInput={(e) => onChange((e.target as HTMLInputElement).value)} />
    );
  }
  return (
    <label class={`arg-field${flagged ? ' flagged' : ''}`} data-field={f.id} data-kind={f.kind}>
      {head}
      {control}
      {f.help ? <span class="muted arg-help">{f.help}</span> : null}
    </label>
  );
}
