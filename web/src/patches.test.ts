import { describe, expect, it } from 'vitest';
import { normalizePatches, PatchHistory } from './patches';
import { RenderQueue } from './renderqueue';

describe('PatchHistory', () => {
  it('replaces the entry of the same gid and prop where it stands and keeps the others', () => {
    const h = new PatchHistory();
    h.set('axes_0.title', 'text', 'A');
    h.set('axes_0.line_0', 'color', '#ff0000');
    const list = h.set('axes_0.title', 'text', 'B');
    expect(list).toEqual([
      { gid: 'axes_0.title', prop: 'text', value: 'B' },
      { gid: 'axes_0.line_0', prop: 'color', value: '#ff0000' },
    ]);
    // Same gid, other prop, and same prop, other gid, are separate entries.
    h.set('axes_0.title', 'fontsize', 12);
    h.set('axes_1.title', 'text', 'C');
    expect(h.list.map((p) => `${p.gid}/${p.prop}`)).toEqual([
      'axes_0.title/text',
      'axes_0.line_0/color',
      'axes_0.title/fontsize',
      'axes_1.title/text',
    ]);
  });

  it('gives the full list at every step of undo and redo', () => {
    const h = new PatchHistory();
    const a = h.set('t', 'text', 'A');
    const b = h.set('l', 'color', '#00ff00');
    const c = h.set('t', 'text', 'B');
    expect(h.undo()).toEqual(b);
    expect(h.undo()).toEqual(a);
    expect(h.undo()).toEqual([]);
    expect(h.undo()).toBeNull();
    expect(h.canUndo).toBe(false);
    expect(h.redo()).toEqual(a);
    expect(h.redo()).toEqual(b);
    expect(h.redo()).toEqual(c);
    expect(h.redo()).toBeNull();
  });

  it('drops the redo branch after a new change', () => {
    const h = new PatchHistory();
    h.set('t', 'text', 'A');
    h.set('t', 'text', 'B');
    h.undo();
    expect(h.set('l', 'visible', false)).toEqual([
      { gid: 't', prop: 'text', value: 'A' },
      { gid: 'l', prop: 'visible', value: false },
    ]);
    expect(h.canRedo).toBe(false);
  });

  it.each([
    ['text', 'A', 'A'],
    ['number', 1.5, 1.5],
    ['pair', [0, 1], [0, 1]],
    ['object', { a: [1, { b: null }] }, { a: [1, { b: null }] }],
  ])('makes no step for a %s value the list already gives', (_kind, first, again) => {
    const h = new PatchHistory();
    h.set('g', 'p', first);
    expect(h.set('g', 'p', again)).toBeNull();
    expect(h.undo()).toEqual([]);
  });

  it('unset removes one entry as a step of its own', () => {
    const h = new PatchHistory([{ gid: 'a', prop: 'x', value: 1 }]);
    h.set('b', 'y', 2);
    expect(h.unset('a', 'x')).toEqual([{ gid: 'b', prop: 'y', value: 2 }]);
    expect(h.unset('a', 'x')).toBeNull();
    expect(h.undo()).toEqual([
      { gid: 'a', prop: 'x', value: 1 },
      { gid: 'b', prop: 'y', value: 2 },
    ]);
  });

  it('takes back the newest step when the figure refused its value, and nothing else', () => {
    const h = new PatchHistory();
    h.set('t', 'text', 'A');
    h.set('l', 'color', 'notacolour');
    // Not the newest step's value, or not its key: nothing is taken back.
    expect(h.retract('l', 'color', 'red')).toBeNull();
    expect(h.retract('t', 'text', 'A')).toBeNull();
    expect(h.retract('l', 'color', 'notacolour')).toEqual([{ gid: 't', prop: 'text', value: 'A' }]);
    expect(h.canRedo).toBe(false);
    // A refused change of an existing entry goes back to the earlier value.
    h.set('t', 'text', 'B');
    expect(h.retract('t', 'text', 'B')).toEqual([{ gid: 't', prop: 'text', value: 'A' }]);
    expect(h.undo()).toEqual([]);
    expect(h.retract('t', 'text', 'A')).toBeNull();
  });

  it('hands out copies, so a caller cannot change the history', () => {
    const h = new PatchHistory();
    const list = h.set('t', 'text', 'A')!;
    list[0].value = 'changed';
    list.push({ gid: 'x', prop: 'y', value: 0 });
    expect(h.list).toEqual([{ gid: 't', prop: 'text', value: 'A' }]);
  });
});

describe('normalizePatches', () => {
  it('keeps one entry per key with the last value and leaves out malformed entries', () => {
    expect(
      normalizePatches([
        { gid: 'a', prop: 'x', value: 1 },
        { gid: '', prop: 'x', value: 1 },
        { gid: 'b', prop: 'y' },
        null,
        'text',
        { gid: 'a', prop: 'x', value: null },
      ]),
    ).toEqual([{ gid: 'a', prop: 'x', value: null }]);
    expect(normalizePatches({ gid: 'a' })).toEqual([]);
  });
});

describe('RenderQueue', () => {
  function deferred<T>() {
    let resolve!: (v: T) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<T>((res, rej) => {
      resolve = res;
      reject = rej;
    });
    return { promise, resolve, reject };
  }

  it('sends one list at a time and only the newest of those that waited', async () => {
    const sent: string[][] = [];
    const answers: ReturnType<typeof deferred<string>>[] = [];
    const shown: [string | undefined, boolean][] = [];
    const q = new RenderQueue<string[], string>(
      (list) => {
        sent.push(list);
        const d = deferred<string>();
        answers.push(d);
        return d.promise;
      },
      (o, latest) => shown.push([o.result, latest]),
    );
    q.request(['a']);
    q.request(['a', 'b']);
    q.request(['a', 'b', 'c']);
    expect(sent).toEqual([['a']]);
    answers[0].resolve('r1');
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([['a'], ['a', 'b', 'c']]);
    answers[1].resolve('r3');
    await new Promise((r) => setTimeout(r, 0));
    expect(q.busy).toBe(false);
    // The first answer came while a newer list waited: it is not the latest.
    expect(shown).toEqual([
      ['r1', false],
      ['r3', true],
    ]);
  });

  it('reports a failure and keeps serving later lists', async () => {
    const outcomes: unknown[] = [];
    let n = 0;
    const q = new RenderQueue<number, number>(
      async (x) => {
        n++;
        if (x === 1) throw new Error('boom');
        return x * 10;
      },
      (o) => outcomes.push(o.error ? (o.error as Error).message : o.result),
    );
    q.request(1);
    await new Promise((r) => setTimeout(r, 0));
    q.request(2);
    await new Promise((r) => setTimeout(r, 0));
    expect(outcomes).toEqual(['boom', 20]);
    expect(n).toBe(2);
  });

  it('drops the list that waited behind an answer that ends the work, and shows that answer', async () => {
    const sent: number[] = [];
    const answers: ReturnType<typeof deferred<number>>[] = [];
    const shown: [unknown, boolean][] = [];
    const q = new RenderQueue<number, number>(
      (x) => {
        sent.push(x);
        const d = deferred<number>();
        answers.push(d);
        return d.promise;
      },
      (o, latest) => shown.push([o.error ? (o.error as Error).message : o.result, latest]),
      () => {},
      (o) => (o.error as Error | undefined)?.message === 'stopped',
    );
    q.request(1);
    q.request(2);
    answers[0].reject(new Error('stopped'));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([1]);
    expect(q.busy).toBe(false);
    expect(shown).toEqual([['stopped', true]]);
    // Any other failure leaves the waiting list to be sent.
    q.request(3);
    q.request(4);
    answers[1].reject(new Error('boom'));
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([1, 3, 4]);
    answers[2].resolve(40);
    await new Promise((r) => setTimeout(r, 0));
    expect(shown).toEqual([['stopped', true], ['boom', false], [40, true]]);
  });
});
