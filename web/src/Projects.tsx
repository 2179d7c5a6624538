import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiError, get, post } from './api';
import { useShell } from './context';
import { ErrorView } from './ErrorView';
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

  const pinnedPaths = new Set((lists?.pinned ?? []).map((e) => e.path));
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

  const nearest = error?.code === 'dir_missing' ? (error.body.nearest as string | null) : null;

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
            <button type="button" key={s.path} class="chip" onClick={() => go(s.path)}>
              {s.name}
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

export function ProjectTabs({ projects, onSwitch }: { projects: ProjectStatus[]; onSwitch: (id: string) => void }) {
  const { pj } = useShell();
  return (
    <nav class="tabs" role="tablist">
      {projects.map((p) => (
        <button
          type="button"
          role="tab"
          key={p.id}
          aria-selected={p.id === pj}
          class={p.id === pj ? 'tab active' : 'tab'}
          onClick={() => onSwitch(p.id)}
          title={p.figures_dir}
          data-project-id={p.id}
        >
          {p.name}
        </button>
      ))}
    </nav>
  );
}
