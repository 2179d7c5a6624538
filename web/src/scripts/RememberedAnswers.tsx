// The answers this project remembers for a script's questions (input(),
// reading standard input): listed in the editor of that script, each
// changed or forgotten, or all of them at once. A change drops the
// script's hot workers, so the next render asks or answers anew.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { st } from './texts';

export interface RememberedAnswer {
  index: number;
  prompt: string;
  answer: string;
  kind?: string;
  run_config?: string;
}

interface AnswersListing {
  scripts?: Record<string, RememberedAnswer[]>;
  location?: string;
}

// The remembered answers of one script, read afresh; [] when there are none.
export function useRememberedAnswers(script: string | undefined, epoch: number): RememberedAnswer[] {
  const { pj } = useShell();
  const [list, setList] = useState<RememberedAnswer[]>([]);
  useEffect(() => {
    if (!script) return;
    let live = true;
    get<AnswersListing>('/api/script_input/answers', { pj })
      .then((a) => live && setList(a.scripts?.[script] ?? []))
      .catch(() => live && setList([]));
    return () => {
      live = false;
    };
  }, [pj, script, epoch]);
  return list;
}

// `onClose` hears whether an answer was changed or forgotten meanwhile (the
// editor then draws its figure again).
export function RememberedAnswers({ script, onClose: close, onChanged }: { script: string; onClose: (changed: boolean) => void; onChanged: () => void }) {
  const { pj, lang, tr } = useShell();
  const [listing, setListing] = useState<AnswersListing | null>(null);
  const [edited, setEdited] = useState<Record<string, string>>({});
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [changed, setChanged] = useState(false);
  const onClose = () => close(changed);
  const load = () => get<AnswersListing>('/api/script_input/answers', { pj }).then(setListing).catch(setError);
  useEffect(() => {
    void load();
  }, [pj, script]);
  const change = async (body: Record<string, unknown>) => {
    setBusy(true);
    setError(null);
    try {
      const a = await post<AnswersListing>('/api/script_input/answers', { script, ...body }, { pj });
      setListing(a);
      setEdited({});
      setChanged(true);
      onChanged();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const entries = listing?.scripts?.[script] ?? [];
  const keyOf = (e: RememberedAnswer) => `${e.index}\n${e.run_config ?? ''}`;
  return (
    <div class="modal-backdrop" onKeyDown={(e) => e.key === 'Escape' && !busy && onClose()}>
      <div class="modal" role="dialog" aria-modal="true" data-role="remembered-answers" aria-label={st(lang, 'answers_title', { script })}>
        <h2>{st(lang, 'answers_title', { script })}</h2>
        {listing && entries.length === 0 ? <p class="muted" data-role="answers-none">{st(lang, 'answers_none')}</p> : null}
        {listing?.location && entries.length ? <p class="muted">{st(lang, 'answers_where', { file: listing.location })}</p> : null}
        {changed ? <p class="notice" data-role="answers-redraw">{st(lang, 'answers_redraw_on_close')}</p> : null}
        <ul class="entries">
          {entries.map((e) => {
            const k = keyOf(e);
            const value = edited[k] ?? e.answer;
            return (
              <li key={k} data-answer-index={e.index} data-run-config={e.run_config ?? ''}>
                <label class="arg-field">
                  <span>{st(lang, 'answers_question', { index: e.index, prompt: e.prompt || '…' })}</span>
                  <input type="text" value={value} spellcheck={false} data-role="answer-value"
                    onInput={(ev) => setEdited((cur) => ({ ...cur, [k]: (ev.target as HTMLInputElement).value }))} />
                </label>
                <button type="button" disabled={busy || value === e.answer} data-action="answer-save"
                  onClick={() => void change({ index: e.index, run_config: e.run_config ?? null, answer: value })}>
                  {st(lang, 'answers_save')}
                </button>
                <button type="button" class="link" disabled={busy} data-action="answer-forget"
                  onClick={() => void change({ index: e.index, run_config: e.run_config ?? null, forget: true })}>
                  {st(lang, 'answers_forget')}
                </button>
              </li>
            );
          })}
        </ul>
        {error ? <ErrorView error={error} /> : null}
        <div class="modal-actions">
          {entries.length > 1 ? (
            <button type="button" disabled={busy} data-action="answers-forget-all" onClick={() => void change({ forget: true })}>
              {st(lang, 'answers_forget_all')}
            </button>
          ) : null}
          <button type="button" onClick={onClose} data-action="answers-close">{tr('close')}</button>
        </div>
      </div>
    </div>
  );
}
