import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, call, get, post } from './api';
import { useShell } from './context';
import { ErrorView } from './ErrorView';
import { hasText, type TextKey } from './i18n';
import type { BrowseAnswer, ListEntry, ProjectStatus, RecentAnswer } from './types';

// Recent and pinned projects, and the way into the folder browser.
export function ProjectPicker({ onOpen, onBrowse }: { onOpen: (path: string) => void; onBrowse: () => void }) {
  const { pj, tr, report } = useShell();
  const [lists, setLists] = useState<RecentAnswer | null>(null);

  const load = () =>
    get<RecentAnswer>('/api/projects/recent', { pj })
      .then(setLists)
      .catch(report);
  useEffect(() => {
    void load();
  }, [pj]);

  const togglePin = async (e: ListEntry, pinned: boolean) => {
    try {
      await post('/api/projects/pinned', { op: pinned ? 'remove' : 'add', path: e.path }, { pj });
      await load();
    } catch (err) {
      report(err);
    }
  };

  // Takes a folder off the recent list; the folder itself stays.
  const removeRecent = async (e: ListEntry) => {
    try {
      await post('/api/projects/remove', { path: e.path }, { pj });
      await load();
    } catch (err) {
      report(err);
    }
  };

  const pinnedPaths = new Set((lists?.pinned ?? []).map((e) => e.path));
  const recentPaths = new Set((lists?.recent ?? []).map((e) => e.path));
  const row = (e: ListEntry) => (
    <li key={e.path} class={e.current ? 'current' : ''}>
      <button type="button" class="entry" disabled={!e.exists} onClick={() => onOpen(e.path)} title={e.path}>
        <span class="entry-name">{e.name}</span>
        <span class="entry-path">{e.path}</span>
        {!e.exists ? <span class="muted">{tr('missing_folder')}</span> : null}
      </button>
      <button type="button" class="link" onClick={() => togglePin(e, pinnedPaths.has(e.path))}>
        {pinnedPaths.has(e.path) ? tr('unpin') : tr('pin')}
      </button>
      {recentPaths.has(e.path) && !pinnedPaths.has(e.path) ? (
        <button type="button" class="link" data-action="recent-remove" onClick={() => removeRecent(e)}>
          {tr('recent_remove')}
        </button>
      ) : null}
    </li>
  );

  return (
    <section class="picker" aria-label={tr('projects')}>
      <button type="button" class="primary" onClick={onBrowse} data-action="browse">
        {tr('open_folder')}
      </button>
      {lists && lists.pinned.length > 0 ? (
        <>
          <h3>{tr('pinned')}</h3>
          <ul class="entries">{lists.pinned.map(row)}</ul>
        </>
      ) : null}
      <h3>{tr('recent')}</h3>
      {lists && lists.recent.length === 0 ? <p class="muted">{tr('no_recent')}</p> : null}
      <ul class="entries">{(lists?.recent ?? []).map(row)}</ul>
    </section>
  );
}

// The engine names its shortcuts (home, desktop, documents, downloads) in
// Chinese; the interface uses its own word for each.
function shortcutName(s: { id?: string; name: string }, tr: (k: TextKey) => string): string {
  const key = `browse_${s.id ?? ''}`;
  return hasText(key) ? tr(key) : s.name;
}

// A server-side folder picker: the engine lists folders, the user walks
// them or types a path, and opens the folder shown.
export function FolderBrowser({ onOpen, onClose }: { onOpen: (path: string) => void; onClose: () => void }) {
  const { tr } = useShell();
  const [listing, setListing] = useState<BrowseAnswer | null>(null);
  const [typed, setTyped] = useState('');
  const [error, setError] = useState<ApiError | null>(null);
  const input = useRef<HTMLInputElement>(null);
  // Listings can answer out of order (the first one, of the home folder, may
  // still be on its way when the user has typed a path and asked for it), so
  // only the answer to the latest request is shown, and it replaces the typed
  // path only when the user has not typed since asking.
  const latest = useRef(0);
  const edits = useRef(0);

  const go = async (path: string) => {
    const ticket = ++latest.current;
    const editsAtAsk = edits.current;
    try {
      const ans = await get<BrowseAnswer>('/api/projects/browse', { query: { path } });
      if (ticket !== latest.current) return;
      setListing(ans);
      if (edits.current === editsAtAsk) setTyped(ans.is_roots ? '' : ans.path);
      setError(null);
    } catch (e) {
      if (ticket !== latest.current) return;
      if (e instanceof ApiError) setError(e);
      else throw e;
    }
  };

  useEffect(() => {
    void go('');
    input.current?.focus();
  }, []);

  const nearest = error?.code === 'dir_missing' || error?.code === 'not_a_folder' ? (error.body.nearest as string | null) : null;

  return (
    <div
      class="modal-backdrop"
      onKeyDown={(e) => {
        if (e.key === 'Escape') onClose();
      }}
    >
      <div class="modal browser" role="dialog" aria-modal="true" aria-label={tr('browse_title')}>
        <h2>{tr('browse_title')}</h2>
        <form
          class="browse-path"
          onSubmit={(e) => {
            e.preventDefault();
            void go(typed);
          }}
        >
          <input
            ref={input}
            type="text"
            value={typed}
            onInput={(e) => {
              edits.current++;
              setTyped((e.target as HTMLInputElement).value);
            }}
            data-role="browse-path"
            spellcheck={false}
          />
          <button type="submit">{tr('browse_go')}</button>
        </form>
        <div class="shortcuts">
          {(listing?.shortcuts ?? []).map((s) => (
            <button type="button" key={s.path} class="chip" onClick={() => go(s.path)} data-shortcut={s.id ?? ''}>
              {shortcutName(s, tr)}
            </button>
          ))}
          <button type="button" class="chip" onClick={() => go('@roots')}>
            {tr('browse_roots')}
          </button>
          <button type="button" class="chip" disabled={!listing?.parent} onClick={() => listing?.parent && go(listing.parent)}>
            {tr('browse_up')}
          </button>
        </div>
        {error ? <ErrorView error={error} /> : null}
        {nearest ? (
          <button type="button" class="link" onClick={() => go(nearest)}>
            {tr('browse_nearest')}
          </button>
        ) : null}
        <ul class="dirs" data-role="browse-dirs">
          {(listing?.dirs ?? []).map((d) => (
            <li key={d.path}>
              <button type="button" class="entry" onClick={() => go(d.path)} onDblClick={() => onOpen(d.path)} data-path={d.path}>
                {d.name}
              </button>
            </li>
          ))}
          {listing && listing.dirs.length === 0 ? <li class="muted">{tr('browse_empty')}</li> : null}
        </ul>
        <div class="modal-actions">
          <button type="button" onClick={onClose}>
            {tr('cancel')}
          </button>
          <button
            type="button"
            class="primary"
            disabled={!listing || listing.is_roots || !!error}
            onClick={() => listing && onOpen(listing.path)}
            data-action="open-folder"
          >
            {tr('browse_open')}
          </button>
        </div>
      </div>
    </div>
  );
}

export function ProjectTabs({ projects, onSwitch, onClose }: { projects: ProjectStatus[]; onSwitch: (id: string) => void; onClose: (id: string) => void }) {
  const { pj, tr } = useShell();
  return (
    <nav class="tabs" role="tablist">
      {projects.map((p) => (
        <span class="tab-slot" key={p.id}>
          <button
            type="button"
            role="tab"
            aria-selected={p.id === pj}
            class={p.id === pj ? 'tab active' : 'tab'}
            onClick={() => onSwitch(p.id)}
            title={p.figures_dir}
            data-project-id={p.id}
          >
            {p.name}
          </button>
          <button type="button" class="tab-close" aria-label={tr('close_project', { name: p.name })} title={tr('close_project', { name: p.name })}
            data-action="close-project" data-project-id={p.id} onClick={() => onClose(p.id)}>
            ×
          </button>
        </span>
      ))}
    </nav>
  );
}

// A project whose folder the engine cannot write: the offer to work on a
// writable copy in a folder the user picks (the copy is then opened), or
// not to be asked again for this project.
export function ReadOnlyProject({ project, onOpen }: { project: ProjectStatus; onOpen: (path: string) => void }) {
  const { pj, tr, report } = useShell();
  const [choosing, setChoosing] = useState(false);
  const [declined, setDeclined] = useState(false);
  const [busy, setBusy] = useState(false);
  if (declined) return null;
  const copyInto = async (parent: string) => {
    setChoosing(false);
    setBusy(true);
    try {
      const copy = await post<{ path: string; skipped: number }>('/api/project/save-as', { parent }, { pj });
      onOpen(copy.path);
    } catch (e) {
      report(e);
    } finally {
      setBusy(false);
    }
  };
  const decline = async () => {
    setDeclined(true);
    try {
      await call('PATCH', '/api/project/settings', { body: { readonly_save_as_declined: true }, pj });
    } catch (e) {
      report(e);
    }
  };
  return (
    <div class="notice warn" data-role="read-only-project">
      <span>{tr('read_only_project', { name: project.name })}</span>
      <button type="button" class="primary" disabled={busy} data-action="save-as" onClick={() => setChoosing(true)}>{tr('save_as')}</button>
      <button type="button" class="link" disabled={busy} data-action="save-as-decline" onClick={() => void decline()}>{tr('save_as_decline')}</button>
      {choosing ? <FolderBrowser onOpen={(path) => void copyInto(path)} onClose={() => setChoosing(false)} /> : null}
    </div>
  );
}
