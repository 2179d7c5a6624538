import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api';
import { DraftKeeper, StampClock, textHash, type DraftCalls, type DraftView, type PutAnswer } from './drafts';

describe('draft stamps', () => {
  it('hashes as the engine does (64-bit FNV-1a over UTF-8)', () => {
    expect(textHash('')).toBe('cbf29ce484222325');
    expect(textHash('a')).toBe('af63dc4c8601ec8c');
    expect(textHash('标题')).toMatch(/^[0-9a-f]{16}$/);
    expect(textHash('标题')).not.toBe(textHash('标'));
  });

  it('never goes below a stamp seen, and never repeats one', () => {
    const c = new StampClock(() => 1000);
    expect([c.next(), c.next()]).toEqual([1000, 1001]);
    c.observe(5000);
    c.observe(true);
    c.observe(10);
    expect(c.next()).toBe(5001);
  });
});

// What the keeper sent, and the answers it is given in turn.
function fakeCalls(view: DraftView, answers: ((b: { text: string; stamp: number }) => PutAnswer | Error)[]) {
  const puts: { text: string; stamp: number; keepalive?: boolean }[] = [];
  const calls: DraftCalls = {
    read: async () => view,
    put: async (b, keepalive) => {
      puts.push({ text: b.text, stamp: b.stamp, keepalive });
      const a = (answers.shift() ?? ((x) => ({ revision: puts.length, stamp: x.stamp })))(b);
      if (a instanceof Error) throw a;
      return a;
    },
  };
  return { puts, calls };
}

const empty: DraftView = { draft: null, pendings: [], stamp: 0 };

describe('draft keeping', () => {
  afterEach(() => vi.useRealTimers());

  it('saves a burst of edits once, with the last text, and gives its stamp to a submission', async () => {
    vi.useFakeTimers();
    const f = fakeCalls(empty, []);
    const k = new DraftKeeper(f.calls, 'a.pdf', undefined, new StampClock(() => 7000), 600);
    k.edit('m');
    k.edit('make it bold');
    await vi.advanceTimersByTimeAsync(600);
    expect(f.puts.map((p) => p.text)).toEqual(['make it bold']);
    expect(await k.stampFor('make it bold')).toBe(7000);
    // Flushing a text not saved yet saves it first.
    expect(await k.stampFor('make it red')).toBe(7001);
    expect(f.puts.map((p) => p.text)).toEqual(['make it bold', 'make it red']);
  });

  it('takes a stale answer of the same text as saved, and writes another text once more above it', async () => {
    const same = fakeCalls(empty, [(b) => ({ stale: true, revision: 3, stamp: 9000, text_hash: textHash(b.text) })]);
    const k1 = new DraftKeeper(same.calls, 'a.pdf', undefined, new StampClock(() => 100));
    k1.edit('x');
    expect(await k1.stampFor('x')).toBe(9000);
    expect(same.puts).toHaveLength(1);

    const other = fakeCalls(empty, [() => ({ stale: true, revision: 3, stamp: 9000, text_hash: textHash('older') })]);
    const k2 = new DraftKeeper(other.calls, 'a.pdf', undefined, new StampClock(() => 100));
    k2.edit('x');
    expect(await k2.stampFor('x')).toBe(9001);
    expect(other.puts.map((p) => p.stamp)).toEqual([100, 9001]);
  });

  it('reports a text too large, writes it no more, and offers no draft stamp for it', async () => {
    const big = new ApiError(413, 'ai_draft_too_large', '', { limit_kb: 20, stamp: 4000 });
    const seen: unknown[] = [];
    const f = fakeCalls(empty, [() => big]);
    const k = new DraftKeeper(f.calls, 'a.pdf', (e) => seen.push(e), new StampClock(() => 100));
    k.edit('huge');
    expect(await k.stampFor('huge')).toBeNull();
    await k.flush();
    expect(seen).toEqual([big]);
    expect(f.puts).toHaveLength(1);
    k.edit('short');
    await k.flush();
    expect(f.puts.at(-1)).toMatchObject({ text: 'short', stamp: 4001 });
  });

  it('restores a stored draft, but not the text of an instruction already sent', async () => {
    const stored = { text: 'bold title', revision: 2, stamp: 8000 };
    const k = new DraftKeeper(fakeCalls({ draft: stored, pendings: [], stamp: 8000 }, []).calls, 'a.pdf');
    expect(await k.load()).toBe('bold title');
    const f = fakeCalls({ draft: stored, pendings: [{ rid: 'web-00000001', text: 'bold title ' }], stamp: 8000 }, []);
    const k2 = new DraftKeeper(f.calls, 'a.pdf', undefined, new StampClock(() => 10));
    expect(await k2.load()).toBe('');
    // Nothing is written back, and a later edit goes above the stored stamp.
    await k2.flush();
    expect(f.puts).toHaveLength(0);
    k2.edit('red');
    await k2.flush();
    expect(f.puts[0].stamp).toBe(8001);
  });

  it('writes nothing after a sent instruction, and goes above the emptied draft', async () => {
    const f = fakeCalls(empty, []);
    const k = new DraftKeeper(f.calls, 'a.pdf', undefined, new StampClock(() => 500));
    const stamp = await k.stampFor('go');
    k.sent(stamp);
    await k.flush(true);
    expect(f.puts).toHaveLength(1);
    k.edit('again');
    await k.flush(true);
    expect(f.puts[1]).toMatchObject({ text: 'again', stamp: 502, keepalive: true });
  });
});
