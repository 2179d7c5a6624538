import { describe, expect, it } from 'vitest';
import { editsKey, forgetEdits, loadEdits, panelsWithEdits, saveEdits, type KeyValueStore } from './edits';

class MemoryStore implements KeyValueStore {
  private m = new Map<string, string>();
  full = false;
  get length() {
    return this.m.size;
  }
  key(i: number) {
    return [...this.m.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.m.has(k) ? this.m.get(k)! : null;
  }
  setItem(k: string, v: string) {
    if (this.full) throw new Error('QuotaExceededError');
    this.m.set(k, v);
  }
  removeItem(k: string) {
    this.m.delete(k);
  }
}

const a = { gid: 'axes_0.title', prop: 'text', value: 'New' };
const b = { gid: 'axes_0.lines_0', prop: 'color', value: '#ff0000' };

describe('edits kept in the browser', () => {
  it('stores, restores and lists a panel list per project', () => {
    const s = new MemoryStore();
    saveEdits('p1', 'fig.pdf', [a, b], [], s);
    saveEdits('p2', 'fig.pdf', [a], [], s);
    expect(loadEdits('p1', 'fig.pdf', s)).toEqual([a, b]);
    expect(loadEdits('p1', 'other.pdf', s)).toBeNull();
    expect(panelsWithEdits('p1', s)).toEqual(['fig.pdf']);
    expect(panelsWithEdits(null, s)).toEqual(['fig.pdf', 'fig.pdf']);
  });

  it('a list equal to the baked baseline is not kept', () => {
    const s = new MemoryStore();
    saveEdits('p1', 'fig.pdf', [a], [], s);
    saveEdits('p1', 'fig.pdf', [a], [a], s);
    expect(loadEdits('p1', 'fig.pdf', s)).toBeNull();
    saveEdits('p1', 'fig.pdf', [], [], s);
    expect(s.length).toBe(0);
  });

  it('a damaged entry is dropped, not shown as edits', () => {
    const s = new MemoryStore();
    s.setItem(editsKey('p1', 'fig.pdf'), '{not json');
    expect(loadEdits('p1', 'fig.pdf', s)).toBeNull();
    expect(s.length).toBe(0);
    s.setItem(editsKey('p1', 'fig.pdf'), JSON.stringify({ patches: [{ gid: '', prop: 'x', value: 1 }, a] }));
    expect(loadEdits('p1', 'fig.pdf', s)).toEqual([a]);
  });

  it('a full storage or none keeps the page working', () => {
    const s = new MemoryStore();
    s.full = true;
    expect(() => saveEdits('p1', 'fig.pdf', [a], [], s)).not.toThrow();
    expect(loadEdits('p1', 'fig.pdf', null)).toBeNull();
    expect(panelsWithEdits('p1', null)).toEqual([]);
  });

  it('forgets one project only', () => {
    const s = new MemoryStore();
    saveEdits('p1', 'x.pdf', [a], [], s);
    saveEdits('p1', 'y.pdf', [b], [], s);
    saveEdits('p2', 'x.pdf', [a], [], s);
    forgetEdits('p1', s);
    expect(panelsWithEdits(null, s)).toEqual(['x.pdf']);
    expect(loadEdits('p2', 'x.pdf', s)).toEqual([a]);
  });
});
