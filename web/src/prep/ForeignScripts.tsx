// The project's R and MATLAB scripts, which the engine cannot run: each is
// offered for the AI's conversion into a matplotlib script, and the adopted
// script is then run from here, where its figure appears.

import { useState } from 'preact/hooks';
import { useShell } from '../context';
import { ConvertOffer } from '../ai/AiConvert';
import { st } from '../scripts/texts';
import { ScriptRun } from './ScriptRun';

export interface ForeignScript {
  script: string;
  language: string;
}

export function ForeignScripts({ scripts, onChanged }: { scripts: readonly ForeignScript[]; onChanged: () => void }) {
  const { lang } = useShell();
  if (!scripts.length) return null;
  return (
    <section class="foreign-scripts" data-role="foreign-scripts">
      <h3>{st(lang, 'foreign_title')}</h3>
      <ul>
        {scripts.map((f) => (
          <ForeignRow key={f.script} entry={f} onChanged={onChanged} />
        ))}
      </ul>
    </section>
  );
}

function ForeignRow({ entry, onChanged }: { entry: ForeignScript; onChanged: () => void }) {
  const { lang } = useShell();
  const [adopted, setAdopted] = useState<string | null>(null);
  const language = st(lang, entry.language === 'r' ? 'foreign_lang_r' : 'foreign_lang_matlab');
  return (
    <li data-foreign={entry.script} data-language={entry.language}>
      <p class="muted">{st(lang, 'foreign_what', { script: entry.script, language })}</p>
      <ConvertOffer script={entry.script} onAdopted={(script) => setAdopted(script)} />
      {adopted ? (
        <div data-role="convert-adopted-run" data-script={adopted}>
          <p>{st(lang, 'convert_run_needed', { script: adopted })}</p>
          <ScriptRun script={adopted} onFinished={onChanged} />
        </div>
      ) : null}
    </li>
  );
}
