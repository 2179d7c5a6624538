// Repairs an engine left unfinished by dying while an approved command
// ran, found again after the restart: the command as its card showed it,
// what has changed since the snapshot taken before it (for a command run
// outside the sandbox, also the scripts it changed or deleted, which an
// undo puts back from their backup), and the choice to undo those changes
// (the rollback to the snapshot) or keep them.

import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api';
import { useShell } from '../context';
import { ft } from './texts';
import { listText, type Lang } from '../i18n';

export interface InterruptedRepair {
  session: string;
  step: number;
  command: string;
  script: string;
  snapshot: string;
  sandbox: string;
  changes: { settings?: string[]; site_files?: string[]; env_files?: string[]; managed_changed?: boolean } | null;
  command_tier?: number | null;
  // Outside the sandbox: the scripts that differ from their backup (null
  // when there is no backup to put them back from).
  scripts?: string[] | null;
}

// The lines of "what it changed", each a text key and its parameters.
export function changeLines(r: InterruptedRepair, lang: Lang = 'en-US'): {
  key:
    | 'fix_int_settings'
    | 'fix_int_files'
    | 'fix_int_env_files'
    | 'fix_int_managed'
    | 'fix_int_nothing'
    | 'fix_int_no_snapshot'
    | 'fix_int_scripts'
    | 'fix_int_no_backup';
  params: Record<string, string>;
}[] {
  const out: ReturnType<typeof changeLines> = [];
  if (r.command_tier === 2) {
    if (!r.scripts) out.push({ key: 'fix_int_no_backup', params: {} });
    else if (r.scripts.length) out.push({ key: 'fix_int_scripts', params: { scripts: listText(lang, r.scripts) } });
  }
  if (!r.snapshot || !r.changes) return [...out, { key: 'fix_int_no_snapshot', params: {} }];
  const c = r.changes;
  const scriptLines = out.length;
  if (c.settings?.length) out.push({ key: 'fix_int_settings', params: { keys: listText(lang, c.settings) } });
  if (c.site_files?.length) out.push({ key: 'fix_int_files', params: { files: listText(lang, c.site_files) } });
  if (c.env_files?.length) out.push({ key: 'fix_int_env_files', params: { files: listText(lang, c.env_files) } });
  if (c.managed_changed) out.push({ key: 'fix_int_managed', params: {} });
  if (out.length === scriptLines) out.push({ key: 'fix_int_nothing', params: {} });
  return out;
}

export function InterruptedRepairs() {
  const { lang, pj, hub, report } = useShell();
  const [list, setList] = useState<InterruptedRepair[]>([]);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);

  useEffect(() => {
    const reread = () =>
      get<{ interrupted: InterruptedRepair[] }>('/api/ai/fix-interrupted', { pj })
        .then((a) => setList(a.interrupted ?? []))
        .catch(() => setList([]));
    void reread();
    return hub.subscribe((name) => {
      if (name === 'ai.fix' || name === 'stream.reconnected') void reread();
    });
  }, [pj, hub]);

  async function settle(r: InterruptedRepair, undo: boolean) {
    setBusy(true);
    try {
      const a = await post<{ ok: boolean; code: string; text: string }>('/api/ai/fix-interrupted/settle', { session: r.session, step: r.step, undo }, { pj });
      setOutcome({ ok: a.ok, text: a.ok ? ft(lang, undo ? 'fix_int_undone' : 'fix_int_kept') : a.text });
      setList((cur) => (a.ok ? cur.filter((x) => x !== r) : cur));
    } catch (e) {
      report(e);
    } finally {
      setBusy(false);
    }
  }

  if (!list.length && !outcome) return null;
  return (
    <div data-role="fix-interrupted-list">
      {list.map((r) => (
        <div key={`${r.session}:${r.step}`} class="notice warn fix-interrupted" data-role="fix-interrupted" data-session={r.session} data-step={r.step}>
          <p>{ft(lang, r.script ? 'fix_int_title_script' : 'fix_int_title', { script: r.script })}</p>
          <pre class="fix-command" data-role="fix-command">{r.command}</pre>
          <p class="muted">{ft(lang, 'fix_int_changed')}</p>
          <ul>{changeLines(r, lang).map((l) => <li key={l.key} data-role={l.key}>{ft(lang, l.key, l.params)}</li>)}</ul>
          <div class="modal-actions">
            <button type="button" data-action="fix-interrupted-keep" disabled={busy} onClick={() => void settle(r, false)}>{ft(lang, 'fix_int_keep')}</button>
            <button type="button" class="primary" data-action="fix-interrupted-undo" disabled={busy || !r.snapshot} onClick={() => void settle(r, true)}>{ft(lang, 'fix_int_undo')}</button>
          </div>
        </div>
      ))}
      {outcome ? (
        <div class={outcome.ok ? 'notice' : 'notice warn'} data-role="fix-interrupted-outcome" data-ok={outcome.ok ? 'true' : 'false'}>
          {outcome.text}{' '}
          <button type="button" class="link" onClick={() => setOutcome(null)}>{ft(lang, 'fix_card_later')}</button>
        </div>
      ) : null}
    </div>
  );
}
