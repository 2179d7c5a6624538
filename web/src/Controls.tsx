import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { useShell } from './context';
import { propName, unrestoredText } from './i18n';
import { isColorText } from './colornames';
import { controlKind, isRange, splitColor, type EditableProp } from './manifest';

interface Props {
  gid: string;
  entry: EditableProp;
  value: unknown; // what the figure shows now (the list's value while a render runs)
  patched: boolean;
  onCommit: (value: unknown) => void;
  onReset: () => void;
  // Why the engine did not apply this field's patch in the last render.
  unrestored?: string;
}

function textOf(v: unknown): string {
  if (v === null || v === undefined) return '';
  return typeof v === 'string' ? v : JSON.stringify(v);
}

// A draft that follows the shown value unless the user is editing the field.
function useDraft(value: string): [string, (v: string) => void, { onFocus: () => void; onBlur: () => void }] {
  const [draft, setDraft] = useState(value);
  const focused = useRef(false);
  useEffect(() => {
    if (!focused.current) setDraft(value);
  }, [value]);
  return [
    draft,
    setDraft,
    {
      onFocus: () => {
        focused.current = true;
      },
      onBlur: () => {
        focused.current = false;
      },
    },
  ];
}

function finite(s: string): number | null {
  if (s.trim() === '') return null;
  const n = Number(s);
  return Number.isFinite(n) ? n : null;
}

// Sizes, widths and lengths: a negative one is refused on its field.
const NON_NEGATIVE = /(size|width|length)$/i;

function NumberField({ value, hook, label, onCommit, nonNegative = false, onRefuse, takenBack = false }: {
  value: unknown;
  hook: Record<string, string>;
  label: string;
  onCommit: (n: number) => void;
  nonNegative?: boolean;
  // Called with the reason when the typed value is refused (null: accepted).
  onRefuse?: (reason: string | null) => void;
  // The figure refused the value typed here and its step was taken back.
  takenBack?: boolean;
}) {
  const [draft, setDraft, focus] = useDraft(typeof value === 'number' ? String(value) : '');
  // The refused value leaves the field, so leaving it sends nothing again:
  // before the browser hands out the next event (a blur right after the
  // answer would send the refused value once more).
  useLayoutEffect(() => {
    if (takenBack) setDraft(typeof value === 'number' ? String(value) : '');
  }, [takenBack, value]);
  const n = finite(draft);
  const bad = n === null || (nonNegative && n < 0);
  const commit = () => {
    if (n === null) return;
    if (nonNegative && n < 0) {
      // No edit: the field goes back to what the figure shows.
      onRefuse?.('value_negative');
      setDraft(typeof value === 'number' ? String(value) : '');
      return;
    }
    onRefuse?.(null);
    if (n !== value) onCommit(n);
  };
  return (
    <input
      type="number"
      step="any"
      aria-label={label}
      aria-invalid={bad}
      value={draft}
      {...hook}
      onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
      onFocus={focus.onFocus}
      onBlur={() => {
        focus.onBlur();
        commit();
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter') commit();
      }}
    />
  );
}

export function PropertyControl({ gid, entry, value, patched, onCommit, onReset, unrestored }: Props) {
  const { tr, lang } = useShell();
  const name = propName(lang, entry.prop);
  const kind = controlKind({ ...entry, value });
  const hook = { 'data-gid': gid, 'data-prop': entry.prop };
  const id = `prop-${gid}-${entry.prop}`.replace(/[^\w-]/g, '_');
  let control;

  const [text, setText, textFocus] = useDraft(textOf(value));
  // A value refused here, before it became an edit (no render, no undo step).
  const [refusal, setRefusal] = useState<string | null>(null);
  // The figure refused this field's value and its step was taken back: the
  // field shows what the figure shows again, so leaving it sends nothing.
  const takenBack = !!unrestored && !patched;
  useLayoutEffect(() => {
    if (takenBack) setText(textOf(value));
  }, [takenBack, value]);
  const commitText = () => {
    if (text === textOf(value)) return;
    if (kind === 'color' && !isColorText(text)) {
      setRefusal('value_not_a_color');
      setText(textOf(value));
      return;
    }
    setRefusal(null);
    onCommit(text);
  };

  switch (kind) {
    case 'boolean':
      control = (
        <input id={id} type="checkbox" checked={value === true} {...hook}
          onChange={(e) => onCommit((e.target as HTMLInputElement).checked)} />
      );
      break;
    case 'choice':
      control = (
        <select id={id} {...hook} value={textOf(value)}
          onChange={(e) => {
            const i = (e.target as HTMLSelectElement).selectedIndex;
            onCommit((entry.options ?? [])[i]);
          }}>
          {(entry.options ?? []).map((o) => (
            <option key={textOf(o)} value={textOf(o)}>{textOf(o)}</option>
          ))}
        </select>
      );
      break;
    case 'color': {
      const c = splitColor(value);
      control = (
        <span class="color-field">
          <input id={id} type="color" value={c?.rgb ?? '#000000'} {...hook}
            onChange={(e) => {
              const rgb = (e.target as HTMLInputElement).value.toLowerCase();
              setRefusal(null);
              if (rgb !== c?.rgb) onCommit(rgb + (c?.alpha && c.alpha !== 'ff' ? c.alpha : ''));
            }} />
          <input type="text" class="color-text" value={text} data-gid={gid} data-prop-text={entry.prop}
            aria-label={name} spellcheck={false} aria-invalid={text !== textOf(value) && !isColorText(text)}
            onInput={(e) => setText((e.target as HTMLInputElement).value)}
            onFocus={textFocus.onFocus}
            onBlur={() => { textFocus.onBlur(); commitText(); }}
            onKeyDown={(e) => { if (e.key === 'Enter') commitText(); }} />
        </span>
      );
      break;
    }
    case 'number':
      control = (
        <NumberField value={value} hook={hook} label={name} onCommit={onCommit}
          nonNegative={NON_NEGATIVE.test(entry.prop)} onRefuse={setRefusal} takenBack={takenBack} />
      );
      break;
    case 'limits': {
      const pair = value as number[];
      const names = isRange(entry.prop) ? [tr('range_min'), tr('range_max')] : ['1', '2'];
      control = (
        <span class="pair-field" {...hook} role="group" aria-label={name}>
          {[0, 1].map((i) => (
            <NumberField key={i} value={pair[i]} hook={{ 'data-part': String(i) }} label={`${name} ${names[i]}`}
              onCommit={(n) => onCommit(i === 0 ? [n, pair[1]] : [pair[0], n])} />
          ))}
        </span>
      );
      break;
    }
    case 'text':
      control = (
        <input id={id} type="text" value={text} {...hook} spellcheck={false}
          onInput={(e) => setText((e.target as HTMLInputElement).value)}
          onFocus={textFocus.onFocus}
          onBlur={() => { textFocus.onBlur(); commitText(); }}
          onKeyDown={(e) => { if (e.key === 'Enter') commitText(); }} />
      );
      break;
    default:
      control = <code class="readonly" {...hook}>{textOf(value)}</code>;
  }

  return (
    <div class={`prop${patched ? ' patched' : ''}${unrestored || refusal ? ' refused' : ''}`}>
      <label for={id} title={entry.prop}>{name}</label>
      {control}
      <button type="button" class="link reset" disabled={!patched} onClick={onReset}
        aria-label={`${tr('reset_prop')} ${name}`}>
        {tr('reset_prop')}
      </button>
      {unrestored ? (
        <p class="prop-error" role="alert" data-unrestored-reason={unrestored} data-gid={gid} data-prop-error={entry.prop}>
          {unrestoredText(lang, unrestored)}
        </p>
      ) : refusal ? (
        <p class="prop-error" role="alert" data-refused-reason={refusal} data-gid={gid} data-prop-error={entry.prop}>
          {unrestoredText(lang, refusal)}
        </p>
      ) : null}
    </div>
  );
}
