// Edits kept in this browser: each panel's patch list is stored per project
// in localStorage, so a reload, a closed tab or an engine restart does not
// lose them. A list equal to the panel's baked baseline holds nothing worth
// keeping and is removed. The stored lists are the "unsaved edits" until
// they are written back into the script's files or saved in a layout.

import { normalizePatches, sameValue, type Patch } from './patches';

const PREFIX = 'quorvel.edits.';

export interface KeyValueStore {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

function defaultStore(): KeyValueStore | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function editsKey(pj: string, panelId: string): string {
  return `${PREFIX}${pj}\n${panelId}`;
}

// The stored list of a panel, or null when none is stored (or it cannot be
// read: a damaged entry is dropped, never shown as edits).
export function loadEdits(pj: string, panelId: string, store = defaultStore()): Patch[] | null {
  if (!store) return null;
  let raw: string | null;
  try {
    raw = store.getItem(editsKey(pj, panelId));
  } catch {
    return null;
  }
  if (raw === null) return null;
  try {
    const parsed: unknown = JSON.parse(raw);
    if (!parsed || typeof parsed !== 'object' || !Array.isArray((parsed as { patches?: unknown }).patches)) throw new Error();
    return normalizePatches((parsed as { patches: unknown }).patches);
  } catch {
    store.removeItem(editsKey(pj, panelId));
    return null;
  }
}

// Stores the panel's list, or removes it when it equals the baseline.
// A full or unavailable storage keeps the edits for this page only.
export function saveEdits(pj: string, panelId: string, list: Patch[], baseline: Patch[], store = defaultStore()): void {
  if (!store) return;
  const key = editsKey(pj, panelId);
  try {
    if (sameValue(normalizePatches(list), normalizePatches(baseline))) store.removeItem(key);
    else store.setItem(key, JSON.stringify({ patches: list, saved_at: Date.now() }));
  } catch {
    /* quota or private mode */
  }
}

// The panels of a project (all projects when pj is null) with stored edits.
export function panelsWithEdits(pj: string | null, store = defaultStore()): string[] {
  if (!store) return [];
  const out: string[] = [];
  const prefix = pj === null ? PREFIX : `${PREFIX}${pj}\n`;
  for (let i = 0; i < store.length; i++) {
    const k = store.key(i);
    if (!k || !k.startsWith(prefix)) continue;
    out.push(k.slice(k.indexOf('\n') + 1));
  }
  return out.sort();
}

// Forgets every stored list of a project (its files were replaced).
export function forgetEdits(pj: string, store = defaultStore()): void {
  if (!store) return;
  const prefix = `${PREFIX}${pj}\n`;
  const keys: string[] = [];
  for (let i = 0; i < store.length; i++) {
    const k = store.key(i);
    if (k && k.startsWith(prefix)) keys.push(k);
  }
  for (const k of keys) store.removeItem(k);
}
