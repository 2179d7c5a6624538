// The formulas of canvas texts, typeset by the engine (`POST /api/mathtext`):
// the same cached results the export draws, so the canvas shows each
// formula at the width and with the outline the exported file has. Results
// are kept per project for the page's life. A request that fails, and a
// result the engine itself does not keep (no interpreter, or the
// typesetting process failed or ran out of time: it may work next time),
// leave their formulas drawn as their source and are asked again after a
// pause that doubles each time, up to half a minute.

import { post } from '../api';
import { latinFamily, mathKey, parseRuns, type MathResult } from './richtext';

// The most formulas one request may carry (the engine refuses more).
export const MAX_ITEMS = 64;

// The engine's failures that say nothing of the formula itself.
export function transient(r: MathResult): boolean {
  return r.ok !== true && typeof r.error === 'string' && (r.error === 'no_runtime' || r.error.startsWith('child_failed'));
}

export const RETRY_FIRST_MS = 1000;
export const RETRY_MAX_MS = 30000;

export interface FormulaItem {
  src: string;
  family: string;
}

// The formulas of one text object as the export collects them: only the
// LaTeX subset has formulas; an empty formula is none; the family is the
// object's own.
export function formulaItems(o: { text?: unknown; text_format?: unknown; font_family?: unknown }): FormulaItem[] {
  if (o.text_format !== 'latex' || typeof o.text !== 'string') return [];
  const family = latinFamily(o.font_family);
  return parseRuns(o.text, 'latex')
    .filter((r) => r.math && r.text)
    .map((r) => ({ src: r.text, family }));
}

export class FormulaCache {
  private readonly results = new Map<string, MathResult>();
  private readonly pending = new Set<string>();
  // Failed asks so far, by formula, while it has no result.
  private readonly tries = new Map<string, number>();
  private readonly listeners = new Set<() => void>();
  // Bumped whenever results arrive: a layout that read the cache before
  // knows to lay out again.
  version = 0;

  constructor(private readonly typeset: (items: FormulaItem[]) => Promise<MathResult[]>) {}

  get = (key: string): MathResult | undefined => this.results.get(key);

  // Asks for the formulas not known yet (each once while it is asked).
  want(items: FormulaItem[]): void {
    const todo: FormulaItem[] = [];
    for (const it of items) {
      const key = mathKey(it.src, it.family);
      if (this.results.has(key) || this.pending.has(key)) continue;
      this.pending.add(key);
      todo.push(it);
    }
    for (let i = 0; i < todo.length; i += MAX_ITEMS) void this.ask(todo.slice(i, i + MAX_ITEMS));
  }

  private async ask(items: FormulaItem[]): Promise<void> {
    let again: FormulaItem[] = items;
    try {
      const results = await this.typeset(items);
      again = [];
      items.forEach((it, k) => {
        const r = results[k];
        const key = mathKey(it.src, it.family);
        if (r && typeof r === 'object' && !transient(r)) {
          this.results.set(key, r);
          this.tries.delete(key);
        } else again.push(it);
      });
    } catch {
      /* drawn as their source until asked again */
    } finally {
      for (const it of items) this.pending.delete(mathKey(it.src, it.family));
    }
    if (again.length) {
      let n = 0;
      for (const it of again) {
        const key = mathKey(it.src, it.family);
        const t = (this.tries.get(key) ?? 0) + 1;
        this.tries.set(key, t);
        n = Math.max(n, t);
      }
      setTimeout(() => this.want(again), Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** (n - 1)));
    }
    this.version++;
    for (const fn of [...this.listeners]) fn();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
}

const caches = new Map<string, FormulaCache>();

// The cache of a project's formulas (the project decides the interpreter
// that typesets them).
export function formulaCache(pj: string | null): FormulaCache {
  const key = pj ?? '';
  let c = caches.get(key);
  if (!c) {
    c = new FormulaCache(async (items) => {
      const a = await post<{ results?: MathResult[] }>('/api/mathtext', { items }, { pj });
      return Array.isArray(a.results) ? a.results : [];
    });
    caches.set(key, c);
  }
  return c;
}
