// The AI history had to be started anew because its file could not be
// used (read, or written; a file that could not be written has its records
// copied into the new one where they could be read): the notice says why,
// what was done, and where in the data folder the old file was kept, until
// the user dismisses it.

import { post } from '../api';
import { useShell } from '../context';
import { at } from './texts';
import { listText } from '../i18n';

export interface HistoryReset {
  at_ms: number;
  kept: string;
  reason?: string;
  copied?: boolean;
}

// The resets an answer of the history listing names, oldest first.
export function historyResets(answer: { history_reset?: unknown } | null | undefined): HistoryReset[] {
  const list = answer?.history_reset;
  if (!Array.isArray(list)) return [];
  return list.filter((r): r is HistoryReset => !!r && typeof r.kept === 'string' && typeof r.at_ms === 'number');
}

// The notice's words for the resets, by the latest one: a file that
// could not be written (its records copied, or not), or one that could
// not be read.
export function resetTextKey(resets: HistoryReset[]): 'ai_history_reset' | 'ai_history_read_only' | 'ai_history_read_only_copied' {
  const last = resets[resets.length - 1];
  if (last?.reason !== 'read_only') return 'ai_history_reset';
  return last.copied ? 'ai_history_read_only_copied' : 'ai_history_read_only';
}

export function HistoryResetNotice({ resets, onDismissed }: { resets: HistoryReset[]; onDismissed: () => void }) {
  const { lang } = useShell();
  if (!resets.length) return null;
  const last = resets[resets.length - 1];
  const when = new Date(last.at_ms).toLocaleString(lang);
  const kept = listText(lang, resets.map((r) => r.kept));
  const dismiss = () => {
    post('/api/ai/history/reset/dismiss', {}).then(onDismissed, () => {});
  };
  return (
    <div class="notice warn" role="status" data-role="ai-history-reset" data-reason={last.reason ?? ''}>
      <span>{at(lang, resetTextKey(resets), { when, kept })}</span>
      <button type="button" class="link" data-action="ai-history-reset-dismiss" onClick={dismiss}>{at(lang, 'ai_dismiss')}</button>
    </div>
  );
}
