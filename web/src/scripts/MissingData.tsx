// A script that cannot find its data: the user points once at where the
// file (or the folder holding it) is now. A read the engine can redirect
// becomes a remembered data path rule; a path the script tests for itself,
// or one the user prefers to change at its source, is rewritten in the
// script, shown first as the lines that change and written only when the
// user confirms, with a backup that can be restored.
import { useEffect, useState } from 'preact/hooks';
import { useAction } from '../action';
import { ApiError, call, get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { FolderBrowser } from '../Projects';
import { st } from './texts';
import { listText } from '../i18n';

export interface MissingEntry {
  path: string;
  absolute?: boolean;
  via?: string;
  probe_kind?: string;
}

export interface MissingPayload {
  script: string;
  requested: string | null;
  absolute?: boolean;
  via?: string;
  probe_kind?: string;
  others?: MissingEntry[];
}

// Reaches a data path rule cannot rescue: the script itself must change.
const NEEDS_REWRITE = new Set(['probe', 'glob', 'native']);

export function missingPayloadOf(error: unknown): MissingPayload | null {
  if (!(error instanceof ApiError)) return null;
  const p = error.body.missing_input as MissingPayload | undefined;
  if (!p || typeof p !== 'object' || typeof p.script !== 'string') return null;
  return p;
}

// The entry the dialog asks about: the path the run reported, else the
// first path the script's reading says is missing.
export function mainEntry(p: MissingPayload): MissingEntry | null {
  if (typeof p.requested === 'string' && p.requested) return { path: p.requested, absolute: p.absolute, via: p.via, probe_kind: p.probe_kind };
  const first = (p.others ?? [])[0];
  return first && typeof first.path === 'string' ? first : null;
}

interface Rule {
  kind: string;
  from: string;
  to: string;
}

interface Preview {
  token: string;
  script: string;
  rule: Rule;
  rows: { line: number; before: string; after: string }[];
  skipped: { line: number; value: string; reason: string }[];
  encoding: string;
  backups: { project: string; mirror: string };
  git: { tracked: boolean; dirty: boolean } | null;
  checksums: string[];
}

export function MissingData({ payload, onFixed }: { payload: MissingPayload; onFixed: () => void }) {
  const { pj, lang } = useShell();
  const entry = mainEntry(payload);
  const [chosen, setChosen] = useState('');
  const [browsing, setBrowsing] = useState(false);
  const { busy, error, run } = useAction();
  const [linked, setLinked] = useState<Rule | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  if (!entry) return null;
  const rewriteOnly = NEEDS_REWRITE.has(entry.via ?? 'open');
  const others = (payload.others ?? []).filter((o) => o.path !== entry.path).map((o) => o.path);

  const link = () =>
    run(async () => {
      const ans = await post<{ rule: Rule }>('/api/engine/input-remap', { requested: entry.path, chosen: chosen.trim(), chosen_kind: 'auto' }, { pj });
      setLinked(ans.rule);
      onFixed();
    });

  const rewrite = () =>
    run(async () => {
      setPreview(
        await post<Preview>('/api/script-edit/input-path/preview',
          { script: payload.script, entry: entry.path, chosen: chosen.trim(), chosen_kind: 'auto' }, { pj }),
      );
    });

  return (
    <section class="missing-data" data-role="missing-data" data-via={entry.via ?? 'open'}>
      <h3>{st(lang, 'missing_title')}</h3>
      <p>{st(lang, 'missing_what', { script: payload.script, path: entry.path })}</p>
      {others.length ? <p class="muted" data-role="missing-others">{st(lang, 'missing_others', { paths: listText(lang, others) })}</p> : null}
      {rewriteOnly ? <p class="notice warn" data-role="missing-needs-rewrite">{st(lang, 'missing_needs_rewrite')}</p> : null}
      {linked ? (
        <p class="notice" data-role="missing-linked">{st(lang, 'missing_linked', { from: linked.from || '.', to: linked.to })}</p>
      ) : (
        <form class="missing-choose" onSubmit={(e) => { e.preventDefault(); if (!rewriteOnly) void link(); }}>
          <label>
            <span>{st(lang, 'missing_choose')}</span>
            <input type="text" value={chosen} spellcheck={false} data-role="missing-chosen"
              onInput={(e) => setChosen((e.target as HTMLInputElement).value)} />
          </label>
          <div class="modal-actions">
            <button type="button" onClick={() => setBrowsing(true)} data-action="missing-browse">{st(lang, 'missing_browse')}</button>
            <button type="button" disabled={busy || !chosen.trim()} onClick={() => void rewrite()} data-action="missing-rewrite">
              {st(lang, 'missing_rewrite')}
            </button>
            {!rewriteOnly ? (
              <button type="submit" class="primary" disabled={busy || !chosen.trim()} data-action="missing-link">{st(lang, 'missing_link')}</button>
            ) : null}
          </div>
        </form>
      )}
      {error ? <ErrorView error={error} /> : null}
      {browsing ? (
        <FolderBrowser onClose={() => setBrowsing(false)} onOpen={(path) => { setChosen(path); setBrowsing(false); }} />
      ) : null}
      {preview ? (
        <RewritePreview preview={preview} onClose={() => setPreview(null)}
          onWritten={() => { setPreview(null); onFixed(); }} />
      ) : null}
    </section>
  );
}

// The lines a data path rewrite changes, what it leaves alone and what it
// touches beside the script; nothing is written until the user confirms,
// and the confirmation carries the preview's token, so what is written is
// exactly what was shown.
function RewritePreview({ preview: p, onClose, onWritten }: { preview: Preview; onClose: () => void; onWritten: () => void }) {
  const { pj, lang, tr } = useShell();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [done, setDone] = useState<{ id: string; durable: boolean } | null>(null);

  const commit = async () => {
    setBusy(true);
    setError(null);
    try {
      const ans = await post<{ backup: { id: string }; durable: boolean }>('/api/script-edit/commit', { token: p.token }, { pj });
      setDone({ id: ans.backup.id, durable: ans.durable });
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="modal-backdrop">
      <div class="modal rewrite" role="dialog" aria-modal="true" aria-label={st(lang, 'rewrite_title', { script: p.script })} data-role="rewrite-preview">
        <h2>{st(lang, 'rewrite_title', { script: p.script })}</h2>
        <p class="muted">{st(lang, 'rewrite_lines', { n: p.rows.length })} · {st(lang, 'rewrite_encoding', { encoding: p.encoding })}</p>
        <table class="diff" data-role="rewrite-diff">
          <tbody>
            {p.rows.map((r) => (
              <>
                <tr key={`b${r.line}`} class="del"><td class="ln">{r.line}</td><td class="sign">−</td><td><code>{r.before}</code></td></tr>
                <tr key={`a${r.line}`} class="add"><td class="ln">{r.line}</td><td class="sign">+</td><td><code>{r.after}</code></td></tr>
              </>
            ))}
          </tbody>
        </table>
        {p.skipped.length ? (
          <ul class="muted" data-role="rewrite-skipped">
            {p.skipped.map((s, i) => <li key={i}>{st(lang, 'rewrite_skipped', { line: s.line, value: s.value, reason: s.reason })}</li>)}
          </ul>
        ) : null}
        {p.git?.dirty ? <p class="notice warn" data-role="rewrite-git">{st(lang, 'rewrite_git_dirty')}</p> : p.git?.tracked ? <p class="muted">{st(lang, 'rewrite_git_tracked')}</p> : null}
        {p.checksums.length ? <p class="notice warn" data-role="rewrite-checksums">{st(lang, 'rewrite_checksums', { names: listText(lang, p.checksums) })}</p> : null}
        <p class="muted">{st(lang, 'rewrite_backups', { project: p.backups.project })}</p>
        {error ? <ErrorView error={error} /> : null}
        {done ? (
          <p class="notice" data-role="rewrite-done">
            {st(lang, 'rewrite_done', { id: done.id })}
            {!done.durable ? ' ' + st(lang, 'rewrite_not_durable') : ''}
          </p>
        ) : null}
        <div class="modal-actions">
          {done ? (
            <button type="button" class="primary" onClick={onWritten} data-action="rewrite-close">{tr('close')}</button>
          ) : (
            <>
              <button type="button" disabled={busy} onClick={onClose}>{tr('cancel')}</button>
              <button type="button" class="primary" disabled={busy} onClick={() => void commit()} data-action="rewrite-commit">
                {st(lang, 'rewrite_commit')}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  );
}

interface BackupEntry {
  id: string;
  kind: string;
  script: string;
  created: number;
  pristine: boolean;
  state: string;
  current_sha256: string | null;
  undoable: boolean;
}

// The backups of one script, newest first, each with its state against
// the script on disk; a restore names the script's bytes the listing
// showed, so a script changed since is never overwritten unseen.
export function ScriptBackups({ script, onClose, onRestored }: { script: string; onClose: () => void; onRestored: () => void }) {
  const { pj, lang, tr } = useShell();
  const [list, setList] = useState<BackupEntry[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<string | null>(null);

  const load = () =>
    get<{ backups: BackupEntry[] }>('/api/script-backups', { pj, query: { script } })
      .then((a) => setList(a.backups ?? []))
      .catch(setError);
  useEffect(() => {
    void load();
  }, [pj, script]);

  const restore = async (b: BackupEntry, mode: 'full' | 'undo_edits') => {
    setBusy(true);
    setError(null);
    setNote(null);
    try {
      const ans = await post<{ unchanged?: boolean }>('/api/script-backups/restore',
        { backup_id: b.id, mode, expected_sha256: b.current_sha256 }, { pj });
      setNote(st(lang, ans.unchanged ? 'backups_unchanged' : 'backups_restored'));
      if (!ans.unchanged) onRestored();
      await load();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };

  const stateText = (s: string) =>
    s === 'current' ? st(lang, 'backups_state_current') : s === 'before' ? st(lang, 'backups_state_before') :
      s === 'changed' ? st(lang, 'backups_state_changed') : s;

  return (
    <div class="modal-backdrop" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div class="modal backups" role="dialog" aria-modal="true" aria-label={st(lang, 'backups_title', { script })} data-role="backups">
        <h2>{st(lang, 'backups_title', { script })}</h2>
        {list && list.length === 0 ? <p class="muted">{st(lang, 'backups_none')}</p> : null}
        <ul class="entries" data-role="backup-list">
          {(list ?? []).map((b) => (
            <li key={b.id} data-backup-id={b.id} data-state={b.state}>
              <span class="entry-name">{new Date(b.created * 1000).toLocaleString(lang)}</span>
              <span class="muted">{b.kind} · {stateText(b.state)}</span>
              <button type="button" disabled={busy || b.current_sha256 === null} data-action="backup-restore"
                onClick={() => void restore(b, 'full')}>{st(lang, 'backups_restore')}</button>
              {b.undoable ? (
                <button type="button" disabled={busy} data-action="backup-undo" onClick={() => void restore(b, 'undo_edits')}>
                  {st(lang, 'backups_undo')}
                </button>
              ) : null}
            </li>
          ))}
        </ul>
        {note ? <p class="notice" data-role="backup-note">{note}</p> : null}
        {error ? <ErrorView error={error} /> : null}
        <div class="modal-actions">
          <button type="button" onClick={onClose}>{tr('close')}</button>
        </div>
      </div>
    </div>
  );
}

interface RemapState {
  rules: (Rule & { added_at?: number; target_exists?: boolean })[];
  generation: number;
}

// The project's remembered data path rules, each removable; a removal
// brings the missing-data question back for the paths it redirected.
export function RemapRules() {
  const { pj, hub, lang } = useShell();
  const [state, setState] = useState<RemapState | null>(null);
  const [error, setError] = useState<unknown>(null);
  const load = () =>
    get<{ input_remap: RemapState }>('/api/engine/input-remap', { pj })
      .then((a) => setState((cur) => (!cur || a.input_remap.generation >= cur.generation ? a.input_remap : cur)))
      .catch(setError);
  useEffect(() => {
    void load();
    return hub.subscribe((name) => {
      if (name === 'input_remap_changed' || name === 'stream.reconnected') void load();
    });
  }, [pj, hub]);
  const remove = async (r: Rule) => {
    setError(null);
    try {
      const a = await call<{ input_remap: RemapState }>('DELETE', '/api/engine/input-remap', { pj, body: { kind: r.kind, from: r.from } });
      setState(a.input_remap);
    } catch (e) {
      setError(e);
    }
  };
  if (!state?.rules.length && !error) return null;
  return (
    <section class="remap-rules" data-role="remap-rules">
      <h3>{st(lang, 'remap_rules')}</h3>
      <ul class="entries">
        {(state?.rules ?? []).map((r) => (
          <li key={`${r.kind}\n${r.from}`} data-rule-kind={r.kind} data-rule-from={r.from}>
            <code>{r.from || '.'}</code> → <code>{r.to}</code>
            <button type="button" class="link" onClick={() => void remove(r)} data-action="remap-remove">{st(lang, 'remap_remove')}</button>
          </li>
        ))}
      </ul>
      {error ? <ErrorView error={error} /> : null}
    </section>
  );
}
