// The diagnostics page: the engine's live checks, the copyable summary, and
// the diagnostic of the project's last failed task.

import { useEffect, useState } from 'preact/hooks';
import { ApiError, get } from '../api';
import { useShell } from '../context';
import { downloadHref } from './download';
import { ht } from './texts';

interface Check {
  id: string;
  ok: boolean;
  label: string;
  detail: string;
}

interface TaskDocument {
  available: boolean;
  snapshot?: { kind?: string; outcome?: string; error?: { code?: string } };
}

export function DiagnosticsPage({ onClose, onExport }: { onClose: () => void; onExport: () => void }) {
  const { lang, pj, report } = useShell();
  const [checks, setChecks] = useState<Check[] | null>(null);
  const [round, setRound] = useState(0);
  const [summary, setSummary] = useState<string>('');
  const [copied, setCopied] = useState(false);
  const [task, setTask] = useState<TaskDocument | null>(null);

  useEffect(() => {
    let live = true;
    setChecks(null);
    get<{ checks: Check[] }>('/api/diagnostics', { pj })
      .then((a) => live && setChecks(a.checks))
      .catch((e) => live && report(e));
    get<{ text: string[] | string }>('/api/diagnostics/summary', { pj })
      .then((a) => live && setSummary(Array.isArray(a.text) ? a.text.join('\n') : String(a.text)))
      .catch((e) => live && report(e));
    get<TaskDocument>('/api/diagnostics/task', { pj })
      .then((d) => live && setTask(d))
      .catch((e) => {
        if (!live) return;
        if (e instanceof ApiError && e.status === 404) setTask({ available: false });
        else report(e);
      });
    return () => {
      live = false;
    };
  }, [pj, round]);

  async function copy() {
    try {
      await navigator.clipboard.writeText(summary);
      setCopied(true);
    } catch {
      // No clipboard here (a plain http page may be refused one): the text
      // stays selectable below.
      setCopied(false);
    }
  }

  const snap = task?.available ? task.snapshot : undefined;
  return (
    <div class="modal-backdrop" data-role="diagnostics">
      <div class="modal help-modal" role="dialog" aria-modal="true" aria-label={ht(lang, 'diag_title')}>
        <h2>{ht(lang, 'diag_title')}</h2>
        {checks === null ? <p class="muted" data-role="diag-checking">{ht(lang, 'diag_checking')}</p> : null}
        {checks ? (
          <table class="diag-checks">
            <tbody>
              {checks.map((c) => (
                <tr key={c.id} data-check={c.id} data-ok={c.ok ? 'true' : 'false'}>
                  <td>{c.ok ? '✓' : '✗'}</td>
                  <td>{c.label}</td>
                  <td class="muted">{c.detail}</td>
                </tr>
              ))}
            </tbody>
          </table>
        ) : null}
        <h3>{ht(lang, 'diag_last_failure')}</h3>
        {task && !task.available ? <p class="muted" data-role="diag-no-failure">{ht(lang, 'diag_no_failure')}</p> : null}
        {snap ? (
          <div data-role="diag-failure">
            <span>{[snap.kind, snap.error?.code].filter(Boolean).join(' · ')}</span>{' '}
            <a
              href={downloadHref('/api/diagnostics/task', { kind: snap.kind, pj })}
              download
              data-action="task-diagnostic"
            >
              {ht(lang, 'diag_task_download')}
            </a>
          </div>
        ) : null}
        <h3>{ht(lang, 'diag_summary')}</h3>
        <textarea class="diag-summary" readOnly value={summary} data-role="diag-summary" rows={8} />
        <div class="modal-actions">
          <button type="button" data-action="copy-summary" onClick={() => void copy()} disabled={!summary}>
            {copied ? ht(lang, 'diag_copied') : ht(lang, 'diag_copy')}
          </button>
          <button type="button" data-action="diag-export" onClick={onExport}>
            {ht(lang, 'help_export')}
          </button>
          <button type="button" data-action="diag-again" onClick={() => setRound((n) => n + 1)} disabled={checks === null}>
            {ht(lang, 'diag_again')}
          </button>
          <button type="button" data-action="close-diagnostics" onClick={onClose}>
            {lang === 'zh-CN' ? '关闭' : 'Close'}
          </button>
        </div>
      </div>
    </div>
  );
}
