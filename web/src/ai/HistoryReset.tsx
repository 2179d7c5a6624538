// The AI history had to be started anew because its file could not be
// used: the notice says so, and where in the data folder the old file was
// kept, until the user dismisses it.

import { post } from '../api';
import { useShell } from '../context';
import { at } from './texts';
import { listText } from '../i18n';

export interface HistoryReset {
  at_ms: number;
  kept: string;
}

// The resets an answer of the history listing names, oldest first.
export function historyResets(answer: { history_reset?: unknown } | null | undefined): HistoryReset[] {
  const list = answer?.history_reset;
  if (!Array.isArray(list)) return [];
  return list.filter((r): r is HistoryReset => !!r && typeof r.kept === 'string' && typeof r.at_ms === 'number');
}

export function HistoryResetNotice({ resets, onDismissed }: { resets: HistoryReset[]; onDismissed: () => void }) {
  const { lang } = useShell();
  if (!resets.length) return null;
  const when = new Date(resets[resets.length - 1].at_ms).toLocaleString(lang);
  const kept = listText(lang, resets.map((r) => r.kept));
  const dismiss = () => {
    post('/api/ai/history/reset/dismiss', {}).then(onDismissed, () => {});
  };
  return (
    <div class="notice warn" role="status" data-role="ai-history-reset">
      <span>{at(lang, 'ai_history_reset', { when, kept })}</span>
      <button type="button" class="link" data-action="ai-history-reset-dismiss" onClick={dismiss}>{at(lang, 'ai_dismiss')}</button>
    </div>
  );
}
