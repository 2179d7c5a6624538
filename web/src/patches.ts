// The override list of one figure and its undo history. The engine always
// receives the full list, never a difference: every state of the history is a
// complete list, at most one entry per (gid, prop).

export interface Patch {
  gid: string;
  prop: string;
  value: unknown;
}

const HISTORY_LIMIT = 200;

export function sameValue(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== typeof b || a === null || b === null || typeof a !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  if (Array.isArray(a)) {
    const bb = b as unknown[];
    return a.length === bb.length && a.every((x, i) => sameValue(x, bb[i]));
  }
  const ka = Object.keys(a as object);
  const kb = Object.keys(b as object);
  return (
    ka.length === kb.length &&
    ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) &&
      sameValue((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]))
  );
}

// Keeps the first valid entry per (gid, prop) position but the last value,
// so a list that arrives with duplicates (an old baseline) becomes one list
// in the same shape the history produces.
export function normalizePatches(list: unknown): Patch[] {
  if (!Array.isArray(list)) return [];
  const out: Patch[] = [];
  for (const e of list) {
    if (!e || typeof e !== 'object') continue;
    const { gid, prop } = e as Record<string, unknown>;
    if (typeof gid !== 'string' || !gid || typeof prop !== 'string' || !prop) continue;
    if (!('value' in (e as object))) continue;
    const value = (e as Record<string, unknown>).value;
    const at = out.findIndex((p) => p.gid === gid && p.prop === prop);
    if (at >= 0) out[at] = { gid, prop, value };
    else out.push({ gid, prop, value });
  }
  return out;
}

export class PatchHistory {
  private states: Patch[][];
  private index = 0;

  constructor(initial: Patch[] = []) {
    this.states = [normalizePatches(initial)];
  }

  // The current full list (a fresh copy: callers may keep it).
  get list(): Patch[] {
    return this.states[this.index].map((p) => ({ ...p }));
  }

  get canUndo(): boolean {
    return this.index > 0;
  }

  get canRedo(): boolean {
    return this.index < this.states.length - 1;
  }

  // The value the list gives (gid, prop), or undefined when it sets none.
  valueOf(gid: string, prop: string): unknown {
    return this.states[this.index].find((p) => p.gid === gid && p.prop === prop)?.value;
  }

  // Sets (gid, prop) to value: an entry for the same key is replaced where
  // it stands, otherwise one is appended. Answers the new list, or null when
  // nothing changed (the list already gives that value), so no render is
  // sent for a no-op and no empty step enters the history.
  set(gid: string, prop: string, value: unknown): Patch[] | null {
    const cur = this.states[this.index];
    const at = cur.findIndex((p) => p.gid === gid && p.prop === prop);
    if (at >= 0 && sameValue(cur[at].value, value)) return null;
    const next = cur.map((p) => ({ ...p }));
    if (at >= 0) next[at] = { gid, prop, value };
    else next.push({ gid, prop, value });
    this.push(next);
    return this.list;
  }

  // Drops the entry for (gid, prop): the property goes back to what the
  // script draws. Null when the list had no such entry.
  unset(gid: string, prop: string): Patch[] | null {
    const cur = this.states[this.index];
    if (!cur.some((p) => p.gid === gid && p.prop === prop)) return null;
    this.push(cur.filter((p) => !(p.gid === gid && p.prop === prop)).map((p) => ({ ...p })));
    return this.list;
  }

  // Makes `list` the current state as one step (edits restored from the
  // browser's storage over the baseline: undo goes back to the baseline).
  // Null when it is already the current list.
  replace(list: Patch[]): Patch[] | null {
    const next = normalizePatches(list);
    if (sameValue(next, this.states[this.index])) return null;
    this.push(next);
    return this.list;
  }

  // Takes back the newest step when it only set (gid, prop) to `value` and
  // the figure refused that value: a refused value never becomes an edit or
  // an undo step. Null (nothing changed) when the newest step is not that.
  retract(gid: string, prop: string, value: unknown): Patch[] | null {
    if (this.index === 0) return null;
    const cur = this.states[this.index];
    const prev = this.states[this.index - 1];
    const at = (l: Patch[]) => l.find((p) => p.gid === gid && p.prop === prop);
    const rest = (l: Patch[]) => l.filter((p) => !(p.gid === gid && p.prop === prop));
    const mine = at(cur);
    if (!mine || !sameValue(mine.value, value)) return null;
    const before = at(prev);
    if (before && sameValue(before.value, value)) return null;
    if (!sameValue(rest(cur), rest(prev))) return null;
    this.states = this.states.slice(0, this.index);
    this.index -= 1;
    return this.list;
  }

  undo(): Patch[] | null {
    if (!this.canUndo) return null;
    this.index -= 1;
    return this.list;
  }

  redo(): Patch[] | null {
    if (!this.canRedo) return null;
    this.index += 1;
    return this.list;
  }

  private push(next: Patch[]): void {
    this.states = this.states.slice(0, this.index + 1);
    this.states.push(next);
    if (this.states.length > HISTORY_LIMIT) this.states.splice(0, this.states.length - HISTORY_LIMIT);
    this.index = this.states.length - 1;
  }
}
