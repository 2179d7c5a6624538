// The AI view of a project: its settings (assistants, connections,
// sign-ins) and its history of AI sessions.

import { useState } from 'preact/hooks';
import { useShell } from '../context';
import { AiHistory } from './AiHistory';
import { AiSettings } from './AiSettings';
import { at } from './texts';

export function AiView() {
  const { lang } = useShell();
  const [tab, setTab] = useState<'settings' | 'history'>('settings');
  return (
    <div class="ai-view" data-role="ai-view">
      <div class="view-switch">
        <button type="button" data-action="ai-show-settings" aria-pressed={tab === 'settings'} onClick={() => setTab('settings')}>
          {at(lang, 'ai_settings')}
        </button>
        <button type="button" data-action="ai-show-history" aria-pressed={tab === 'history'} onClick={() => setTab('history')}>
          {at(lang, 'ai_history')}
        </button>
      </div>
      {tab === 'settings' ? <AiSettings /> : <AiHistory />}
    </div>
  );
}
