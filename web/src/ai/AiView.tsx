// The AI view of a project: its settings (assistants, connections,
// sign-ins), its history of AI sessions and, while the engine has its
// experimental AI tasks switched on, figures made from data.

import { useEffect, useState } from 'preact/hooks';
import { useShell } from '../context';
import { AiData } from './AiData';
import { AiHistory } from './AiHistory';
import { AiSettings } from './AiSettings';
import { capabilities } from './calls';
import { at } from './texts';

type Tab = 'settings' | 'history' | 'data';

export function AiView() {
  const { lang } = useShell();
  const [tab, setTab] = useState<Tab>('settings');
  const [tasks, setTasks] = useState<boolean | null>(null);
  useEffect(() => {
    let live = true;
    capabilities()
      .then((c) => live && setTasks(c.taf_enabled === true))
      .catch(() => live && setTasks(false));
    return () => {
      live = false;
    };
  }, []);
  const shown = tab === 'data' && !tasks ? 'settings' : tab;
  return (
    <div class="ai-view" data-role="ai-view" data-tasks={tasks === null ? 'unknown' : tasks ? 'on' : 'off'}>
      <div class="view-switch">
        <button type="button" data-action="ai-show-settings" aria-pressed={shown === 'settings'} onClick={() => setTab('settings')}>
          {at(lang, 'ai_settings')}
        </button>
        <button type="button" data-action="ai-show-history" aria-pressed={shown === 'history'} onClick={() => setTab('history')}>
          {at(lang, 'ai_history')}
        </button>
        {tasks ? (
          <button type="button" data-action="ai-show-data" aria-pressed={shown === 'data'} onClick={() => setTab('data')}>
            {at(lang, 'ai_data')}
          </button>
        ) : null}
      </div>
      {shown === 'settings' ? <AiSettings /> : shown === 'history' ? <AiHistory /> : <AiData />}
    </div>
  );
}
