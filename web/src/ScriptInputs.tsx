// A script's questions (input(), reading standard input, getpass) while it
// runs for this tab's project: the tab tells the engine that it answers for
// the project it shows, reopens the questions that wait when it connects
// again, and shows the first waiting question until it is answered, ended,
// stopped or closed by the engine (answered elsewhere, timed out, the run
// over).
import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, post } from './api';
import { useShell } from './context';
import type { EventData } from './events';
import type { TextKey } from './i18n';
import { st } from './scripts/texts';

export interface ScriptQuestion {
  id: string;
  script: string;
  index: number;
  input_kind: string;
  prompt: string;
  stdout_tail: string;
  secret: boolean;
  suggestion: string | null;
  recheck: string | null;
}

function questionOf(data: EventData): ScriptQuestion | null {
  if (typeof data.id !== 'string' || typeof data.index !== 'number') return null;
  return {
    id: data.id,
    script: typeof data.script === 'string' ? data.script : '',
    index: data.index,
    input_kind: typeof data.input_kind === 'string' ? data.input_kind : 'input',
    prompt: typeof data.prompt === 'string' ? data.prompt : '',
    stdout_tail: typeof data.stdout_tail === 'string' ? data.stdout_tail : '',
    secret: data.secret === true,
    suggestion: typeof data.suggestion === 'string' ? data.suggestion : null,
    recheck: typeof data.recheck === 'string' ? data.recheck : null,
  };
}

export function ScriptInputs() {
  const { pj, hub, report, lang } = useShell();
  const [waiting, setWaiting] = useState<ScriptQuestion[]>([]);
  // The remembered answers a run used by itself: one notice per run, with
  // how many it used.
  const [autofilled, setAutofilled] = useState<{ script: string; index: number; n: number } | null>(null);

  useEffect(() => {
    if (!pj) return;
    let live = true;
    const reload = async () => {
      try {
        const ans = await get<{ pending?: EventData[] }>('/api/script_input/answers', { pj });
        if (!live) return;
        setWaiting((ans.pending ?? []).map(questionOf).filter((q): q is ScriptQuestion => q !== null));
      } catch (e) {
        report(e);
      }
    };
    const listen = async () => {
      if (!hub.streamId) return;
      try {
        await post('/api/script_input/listen', { stream_id: hub.streamId }, { pj });
      } catch (e) {
        // A stream that is gone says hello again when it reconnects.
        if (!(e instanceof ApiError && e.code === 'script_input_stream_gone')) report(e);
      }
      await reload();
    };
    void listen();
    const off = hub.subscribe((name, data) => {
      if (name === 'stream.hello') void listen();
      else if (name === 'script.input_requested') {
        const q = questionOf(data);
        if (q) setWaiting((cur) => [...cur.filter((x) => x.id !== q.id), q]);
      } else if (name === 'script.input_closed') setWaiting((cur) => cur.filter((x) => x.id !== data.id));
      else if (name === 'script.input_autofilled' && typeof data.script === 'string') {
        const script = data.script;
        const index = typeof data.index === 'number' ? data.index : 0;
        // A run asks its questions in order: a later question of the same
        // script belongs to the run already told of, a first one to a new run.
        setAutofilled((cur) => (cur && cur.script === script && index > cur.index ? { script, index, n: cur.n + 1 } : { script, index, n: 1 }));
      }
    });
    return () => {
      live = false;
      off();
      setWaiting([]);
    };
  }, [pj, hub]);

  useEffect(() => {
    if (!autofilled) return;
    const timer = window.setTimeout(() => setAutofilled(null), 8000);
    return () => window.clearTimeout(timer);
  }, [autofilled]);

  const q = waiting[0];
  const notice = autofilled ? (
    <div class="toast" role="status" data-role="answer-autofilled" data-count={autofilled.n}>
      {autofilled.n > 1 ? st(lang, 'answers_autofilled', autofilled) : st(lang, 'answer_autofilled', autofilled)}
    </div>
  ) : null;
  if (!q) return notice;
  return (
    <>
      {notice}
      <QuestionDialog key={q.id} question={q} onDone={(id) => setWaiting((cur) => cur.filter((x) => x.id !== id))} />
    </>
  );
}

function QuestionDialog({ question: q, onDone }: { question: ScriptQuestion; onDone: (id: string) => void }) {
  const { pj, report, tr } = useShell();
  const [text, setText] = useState(q.suggestion ?? '');
  const [busy, setBusy] = useState(false);

  const send = async (path: string, body: Record<string, unknown>) => {
    setBusy(true);
    try {
      await post(path, { id: q.id, ...body }, { pj });
      onDone(q.id);
    } catch (e) {
      if (e instanceof ApiError && e.code === 'script_input_not_pending') onDone(q.id);
      else report(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="modal-backdrop">
      <div class="modal script-input" role="dialog" aria-modal="true" aria-label={tr('script_input_title')}
        data-role="script-input" data-question={q.id}>
        <h2>{tr('script_input_title')}</h2>
        <p class="muted">{tr('script_input_of', { script: q.script, index: q.index })}</p>
        {q.stdout_tail ? (
          <>
            <span class="muted">{tr('script_input_output')}</span>
            <pre class="script-output" data-role="script-output">{q.stdout_tail}</pre>
          </>
        ) : null}
        {q.recheck ? (
          <p class="notice warn" data-role="recheck">
            {tr(('recheck_' + q.recheck) as TextKey)}
          </p>
        ) : null}
        {q.secret ? <p class="muted">{tr('script_input_secret')}</p> : null}
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void send('/api/script_input/answer', { answer: text });
          }}
        >
          <label>
            <span>{q.prompt}</span>
            <input
              type={q.secret ? 'password' : 'text'}
              value={text}
              autoFocus
              autocomplete="off"
              spellcheck={false}
              data-role="script-answer"
              onInput={(e) => setText((e.target as HTMLInputElement).value)}
            />
          </label>
          <div class="modal-actions">
            <button type="button" disabled={busy} data-action="script-stop"
              onClick={() => void send('/api/script_input/stop', {})}>
              {tr('script_input_stop')}
            </button>
            <button type="button" disabled={busy} data-action="script-eof"
              onClick={() => void send('/api/script_input/answer', { eof: true })}>
              {tr('script_input_eof')}
            </button>
            <button type="submit" disabled={busy} data-action="script-answer">
              {tr('script_input_answer')}
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
