// A canvas's ways in and out beside its layouts: a project package (the
// layout with its panel files, scripts and figure snapshots, zipped into
// the project's export folder) and opening one to compare it with this
// project's files; and the recovery of work left in autosave slots, this
// project's or of unknown owner, asking the engine whose a slot is first.
import { useState } from 'preact/hooks';
import { call, errorOf, get, post, withQuery } from '../api';
import { useShell } from '../context';
import { listText } from '../i18n';
import { ErrorView } from '../ErrorView';
import { st } from '../scripts/texts';
import type { Canvas } from './document';

interface LayoutDocument {
  schema: number;
  canvases?: Canvas[];
}

export function PackageButtons({ doc, name, onOpened }: { doc: () => LayoutDocument; name: string; onOpened: (c: Canvas) => void }) {
  const { pj, lang } = useShell();
  const [made, setMade] = useState<{ name: string; url: string; assets: number; missing: string[] } | null>(null);
  const [opened, setOpened] = useState<{ missing: string[]; drifted: string[] } | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const build = async () => {
    setBusy(true);
    setError(null);
    try {
      setMade(await post('/api/package', { doc: doc(), stem: name.trim() || undefined, settings: {} }, { pj }));
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const open = async (file: File) => {
    setBusy(true);
    setError(null);
    try {
      const form = new FormData();
      form.append('package', file);
      const resp = await fetch(withQuery('/api/package/open', { pj }), { method: 'POST', body: form, credentials: 'same-origin' });
      if (!resp.ok) throw await errorOf(resp);
      const a = (await resp.json()) as { doc: LayoutDocument; missing: string[]; drifted: string[] };
      const c = a.doc.canvases?.[0];
      if (c) onOpened(c);
      setOpened({ missing: a.missing ?? [], drifted: a.drifted ?? [] });
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <button type="button" data-action="package" disabled={busy} onClick={() => void build()}>{st(lang, 'package_make')}</button>
      <label class="file-button">
        <span>{st(lang, 'package_open')}</span>
        <input type="file" accept=".quorvel" data-role="package-file" disabled={busy}
          onChange={(e) => { const f = (e.target as HTMLInputElement).files?.[0]; if (f) void open(f); (e.target as HTMLInputElement).value = ''; }} />
      </label>
      {made ? (
        <span class="muted" data-role="package-made">
          <a href={made.url} download={made.name}>{made.name}</a>
          {' · '}{st(lang, 'package_made', { n: made.assets })}
          {made.missing.length ? ` · ${st(lang, 'package_missing', { ids: listText(lang, made.missing) })}` : ''}
        </span>
      ) : null}
      {opened ? (
        <span class="muted" data-role="package-opened">
          {opened.missing.length || opened.drifted.length
            ? [opened.missing.length ? st(lang, 'package_missing', { ids: listText(lang, opened.missing) }) : '',
               opened.drifted.length ? st(lang, 'package_drifted', { ids: listText(lang, opened.drifted) }) : ''].filter(Boolean).join(' · ')
            : st(lang, 'package_matches')}
        </span>
      ) : null}
      {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
    </>
  );
}

interface Candidate {
  doc_id: string;
  name: string;
  updatedAt: number | null;
  mtime: number;
  status: string;
  canvases: number | null;
  objects: number | null;
  owner: string;
}

// The autosave slots that can be reopened, a page at a time.
export function RecoverDialog({ onOpen, onClose }: { onOpen: (c: Canvas, docId: string) => void; onClose: () => void }) {
  const { pj, lang, tr } = useShell();
  const [scope, setScope] = useState<'project' | 'unknown'>('project');
  const [items, setItems] = useState<Candidate[] | null>(null);
  const [next, setNext] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [warn, setWarn] = useState<string | null>(null);
  const load = async (s: 'project' | 'unknown', cursor: string | null) => {
    setError(null);
    try {
      const a = await get<{ items: Candidate[]; next_cursor: string | null }>('/api/layout-session/candidates', { pj, query: { scope: s, limit: 20, cursor } });
      setItems((cur) => (cursor ? [...(cur ?? []), ...a.items] : a.items));
      setNext(a.next_cursor);
    } catch (e) {
      setError(e);
    }
  };
  if (items === null && !error) void load(scope, null);
  const pick = async (c: Candidate) => {
    setError(null);
    try {
      // A slot of unknown owner may be another project's work.
      if (c.owner !== 'this') {
        const o = await get<{ owner: string }>('/api/layout-session/owner', { pj, query: { doc_id: c.doc_id } });
        if (o.owner === 'other' && warn !== c.doc_id) {
          setWarn(c.doc_id);
          return;
        }
      }
      const saved = await call<LayoutDocument>('GET', `/api/autosave/${encodeURIComponent(c.doc_id)}`, { pj });
      const canvas = saved.canvases?.[0];
      if (canvas) onOpen(canvas, c.doc_id);
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div class="modal-backdrop" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div class="modal" role="dialog" aria-modal="true" data-role="recover" aria-label={st(lang, 'recover_title')}>
        <h2>{st(lang, 'recover_title')}</h2>
        <div class="shortcuts">
          {(['project', 'unknown'] as const).map((s) => (
            <button key={s} type="button" class="chip" aria-pressed={scope === s} data-scope={s}
              onClick={() => { setScope(s); setItems(null); setWarn(null); void load(s, null); }}>
              {st(lang, s === 'project' ? 'recover_this' : 'recover_unknown')}
            </button>
          ))}
        </div>
        {items && items.length === 0 ? <p class="muted">{st(lang, 'recover_none')}</p> : null}
        <ul class="entries">
          {(items ?? []).map((c) => (
            <li key={c.doc_id} data-doc-id={c.doc_id} data-status={c.status}>
              <button type="button" class="entry" disabled={c.status !== 'ok'} onClick={() => void pick(c)} data-action="recover-open">
                <span class="entry-name">{c.name || c.doc_id}</span>
                <span class="entry-path">{new Date(c.updatedAt ?? c.mtime).toLocaleString(lang)}
                  {c.objects !== null ? ` · ${st(lang, 'recover_objects', { n: c.objects })}` : ''}</span>
              </button>
              {warn === c.doc_id ? <span class="notice warn">{st(lang, 'recover_other')}</span> : null}
            </li>
          ))}
        </ul>
        {next ? <button type="button" class="link" onClick={() => void load(scope, next)}>{st(lang, 'recover_more')}</button> : null}
        {error ? <ErrorView error={error} /> : null}
        <div class="modal-actions">
          <button type="button" onClick={onClose}>{tr('close')}</button>
        </div>
      </div>
    </div>
  );
}
