// The profile store's profiles of one kind: duplicate (built-in ones
// included), rename, reset, delete, export to a file and import from one.
// A rename that meets another window's change shows what the store now
// holds, and the user saves again over it or takes it.

import { useEffect, useState } from 'preact/hooks';
import { ApiError, call, errorOf, get, post } from '../api';
import { useShell } from '../context';
import { ErrorView } from '../ErrorView';
import { profileName, type ProfileRecord } from './rules';
import { pt } from './texts';

type Kind = 'spec' | 'style';

interface Conflict {
  id: string;
  name: string;
  current: ProfileRecord;
}

// An import sends the file's bytes as they are: the store reads only
// their name and content.
async function importFile(kind: Kind, text: string): Promise<ProfileRecord> {
  const resp = await fetch(`/api/profiles/${kind}/import`, {
    method: 'POST',
    credentials: 'same-origin',
    headers: { 'Content-Type': 'application/json' },
    body: text,
  });
  if (!resp.ok) throw await errorOf(resp);
  return ((await resp.json()) as { profile: ProfileRecord }).profile;
}

function download(name: string, body: unknown) {
  const url = URL.createObjectURL(new Blob([JSON.stringify(body, null, 2)], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = `${name.replace(/[\\/:*?"<>|]+/g, '_') || 'profile'}.json`;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function ProfileManager({ onClose }: { onClose: () => void }) {
  const { lang } = useShell();
  const [kind, setKind] = useState<Kind>('spec');
  const [list, setList] = useState<ProfileRecord[]>([]);
  const [error, setError] = useState<unknown>(null);
  const [note, setNote] = useState('');
  const [renaming, setRenaming] = useState<{ id: string; name: string } | null>(null);
  const [conflict, setConflict] = useState<Conflict | null>(null);
  const [newName, setNewName] = useState('');

  // A new profile starts from the default built-in one of its kind.
  const create = () =>
    act(async () => {
      const origin = list.find((p) => p.built_in && p.is_default) ?? list.find((p) => p.built_in);
      await post(`/api/profiles/${kind}`, { display_name: newName, data: origin?.data ?? {}, derived_from: origin?.id ?? '' });
      setNewName('');
    });

  const load = async () => {
    try {
      setList((await get<{ profiles: ProfileRecord[] }>(`/api/profiles/${kind}`)).profiles ?? []);
    } catch (e) {
      setError(e);
    }
  };
  useEffect(() => {
    void load();
  }, [kind]);

  const act = async (f: () => Promise<void>) => {
    setError(null);
    setNote('');
    try {
      await f();
      await load();
    } catch (e) {
      setError(e);
      await load();
    }
  };

  const rename = (id: string, name: string, revision: number) =>
    act(async () => {
      try {
        await call('PATCH', `/api/profiles/${kind}/${encodeURIComponent(id)}`, { body: { expected_revision: revision, display_name: name } });
        setRenaming(null);
        setConflict(null);
      } catch (e) {
        // Another window changed it: show what the store holds now.
        if (e instanceof ApiError && e.code === 'profile_revision_conflict' && e.body.current && typeof e.body.current === 'object') {
          setConflict({ id, name, current: e.body.current as ProfileRecord });
          return;
        }
        throw e;
      }
    });

  const onImport = (e: Event) => {
    const input = e.target as HTMLInputElement;
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    void act(async () => {
      const r = await importFile(kind, await file.text());
      setNote(pt(lang, 'profiles_imported', { name: r.display_name }));
    });
  };

  return (
    <div class="modal-backdrop" onClick={onClose}>
      <div class="modal profiles" role="dialog" aria-label={pt(lang, 'profiles_title')} data-role="profile-manager"
        onClick={(e) => e.stopPropagation()}>
        <header>
          <strong>{pt(lang, 'profiles_title')}</strong>
          <select data-action="profile-kind" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value as Kind)}>
            <option value="spec">{pt(lang, 'profiles_kind_spec')}</option>
            <option value="style">{pt(lang, 'profiles_kind_style')}</option>
          </select>
          <label class="button">
            {pt(lang, 'profiles_import')}
            <input type="file" accept="application/json,.json" data-action="profile-import" hidden onChange={onImport} />
          </label>
          <button type="button" onClick={onClose} data-action="close-profiles">×</button>
        </header>
        <form class="profile-new" onSubmit={(e) => { e.preventDefault(); void create(); }}>
          <input type="text" data-role="profile-new-name" placeholder={pt(lang, 'profiles_new_name')} value={newName}
            onInput={(e) => setNewName((e.target as HTMLInputElement).value)} />
          <button type="submit" data-action="profile-new">{pt(lang, 'profiles_new')}</button>
        </form>
        {error ? <ErrorView error={error} onDismiss={() => setError(null)} /> : null}
        {note ? <p class="notice" data-role="profile-note">{note}</p> : null}
        {conflict ? (
          <div class="notice warn" role="alertdialog" data-role="profile-conflict">
            {pt(lang, 'profiles_conflict', { revision: conflict.current.revision, name: conflict.current.display_name })}
            <button type="button" data-action="conflict-overwrite"
              onClick={() => void rename(conflict.id, conflict.name, conflict.current.revision)}>
              {pt(lang, 'profiles_rename')} → {conflict.name}
            </button>
            <button type="button" data-action="conflict-take" onClick={() => { setConflict(null); setRenaming(null); }}>
              {pt(lang, 'profiles_conflict_reload')}
            </button>
          </div>
        ) : null}
        <ul class="profile-list">
          {list.map((p) => (
            <li key={p.id} data-profile-id={p.id} data-revision={p.revision}>
              {renaming?.id === p.id ? (
                <form onSubmit={(e) => { e.preventDefault(); void rename(p.id, renaming.name, p.revision); }}>
                  <input type="text" data-role="profile-name" value={renaming.name} placeholder={pt(lang, 'profiles_new_name')}
                    onInput={(e) => setRenaming({ id: p.id, name: (e.target as HTMLInputElement).value })} />
                  <button type="submit" data-action="profile-rename-save">OK</button>
                </form>
              ) : (
                <span class="profile-name">{profileName(lang, p)}</span>
              )}
              <span class="muted small">{p.built_in ? pt(lang, 'profiles_builtin') : pt(lang, 'profiles_revision', { n: p.revision })}</span>
              <span class="profile-actions">
                <button type="button" class="link" data-action="profile-duplicate"
                  onClick={() => void act(async () => { await post(`/api/profiles/${kind}/${encodeURIComponent(p.id)}/duplicate`, {}); })}>
                  {pt(lang, 'profiles_copy')}
                </button>
                {!p.read_only ? (
                  <>
                    <button type="button" class="link" data-action="profile-rename" onClick={() => setRenaming({ id: p.id, name: p.display_name })}>
                      {pt(lang, 'profiles_rename')}
                    </button>
                    <button type="button" class="link" data-action="profile-reset"
                      onClick={() => void act(async () => { await post(`/api/profiles/${kind}/${encodeURIComponent(p.id)}/reset`, null); })}>
                      {pt(lang, 'profiles_reset')}
                    </button>
                    <button type="button" class="link" data-action="profile-delete"
                      onClick={() => {
                        if (window.confirm(pt(lang, 'profiles_delete_confirm', { name: p.display_name })))
                          void act(async () => { await call('DELETE', `/api/profiles/${kind}/${encodeURIComponent(p.id)}`); });
                      }}>
                      {pt(lang, 'profiles_delete')}
                    </button>
                  </>
                ) : null}
                <button type="button" class="link" data-action="profile-export"
                  onClick={() => void act(async () => download(p.display_name, await get(`/api/profiles/${kind}/${encodeURIComponent(p.id)}/export`)))}>
                  {pt(lang, 'profiles_export')}
                </button>
              </span>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
