import { describe, expect, it } from 'vitest';
import { ApiError } from '../api';
import type { Patch } from '../patches';
import type { RenderAnswer } from '../types';
import { cropStyle, frameCrop, framedSvg, PanelPreviews, previewSource, RENDER_TRIES } from './panelpreviews';

const title = (value: string): Patch[] => [{ gid: 'axes_0.title', prop: 'text', value }];
const answer = (rev: number): RenderAnswer => ({ rev, manifest: {} as RenderAnswer['manifest'], warnings: [], timings: {} });

// A fake engine whose renders and image loads finish when the test says.
function fake() {
  const log: string[] = [];
  const loads = new Map<string, () => void>();
  let rev = 0;
  const previews = new PanelPreviews({
    render: async (file, patches) => {
      log.push(`render ${file} ${String(patches[0]?.value)}`);
      return answer(++rev);
    },
    pictureOf: (a, file) => ({ preview: { url: `${file}@${a.rev}`, blob: false }, crop: null }),
    load: (url) =>
      new Promise<void>((resolve) => {
        log.push(`load ${url}`);
        loads.set(url, resolve);
      }),
  });
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return { previews, log, loads, tick };
}

describe('what a placed panel shows', () => {
  it('is the edited figure exactly when the export sends edits for it', () => {
    expect(previewSource(null)).toEqual({ kind: 'disk' });
    expect(previewSource([])).toEqual({ kind: 'disk' });
    expect(previewSource(title('x'))).toEqual({ kind: 'edited', patches: title('x') });
  });

  it('changes only once the new picture has loaded, and a list shown already is not drawn again', async () => {
    const { previews, log, loads, tick } = fake();
    const shown = previews.show('a.pdf', previewSource(title('one')));
    await tick();
    expect(previews.state('a.pdf')).toBe('pending');
    expect(previews.url('a.pdf')).toBeNull(); // the file on disk meanwhile
    loads.get('a.pdf@1')!();
    await shown;
    expect(previews.url('a.pdf')).toBe('a.pdf@1');
    await previews.show('a.pdf', previewSource(title('one')));
    expect(log).toEqual(['render a.pdf one', 'load a.pdf@1']);
    // a new list keeps the old picture until its own has loaded
    const next = previews.show('a.pdf', previewSource(title('two')));
    await tick();
    expect(previews.url('a.pdf')).toBeNull();
    expect(previews.state('a.pdf')).toBe('pending');
    loads.get('a.pdf@2')!();
    await next;
    expect(previews.url('a.pdf')).toBe('a.pdf@2');
    // edits taken back: the file on disk again
    await previews.show('a.pdf', previewSource(null));
    expect(previews.state('a.pdf')).toBe('disk');
  });

  it('takes a render made for preflight, and a list asked for later wins over an earlier one', async () => {
    const { previews, loads, tick } = fake();
    const taken = previews.accept('a.pdf', title('fixed'), answer(7));
    await tick();
    expect(previews.url('a.pdf')).toBeNull();
    loads.get('a.pdf@7')!();
    await taken;
    expect(previews.url('a.pdf')).toBe('a.pdf@7');
    // an earlier render that loads after a later list was asked for is dropped
    const late = previews.accept('b.pdf', title('old'), answer(8));
    const newer = previews.show('b.pdf', previewSource(title('new')));
    await tick();
    loads.get('b.pdf@8')!();
    await late;
    expect(previews.url('b.pdf')).toBeNull();
    await tick();
    loads.get('b.pdf@1')!();
    await newer;
    expect(previews.url('b.pdf')).toBe('b.pdf@1');
  });

  it('keeps the file on disk when the figure cannot be drawn', async () => {
    const previews = new PanelPreviews({
      render: async () => {
        throw new Error('export_render_failed');
      },
      pictureOf: () => ({ preview: { url: 'x', blob: false }, crop: null }),
      load: async () => undefined,
    });
    await previews.show('a.pdf', previewSource(title('x')));
    expect(previews.state('a.pdf')).toBe('failed');
    expect(previews.url('a.pdf')).toBeNull();
  });
});

// A figure whose first renders fail with `failures` (one each), then draw;
// the pauses before each new ask are kept, and another panel's render may
// be asked for during the first pause.
async function flaky(failures: unknown[], during?: (p: PanelPreviews) => Promise<void>) {
  const log: string[] = [];
  const pauses: number[] = [];
  let rev = 0;
  let left = [...failures];
  let other: Promise<void> | null = null;
  const previews: PanelPreviews = new PanelPreviews({
    render: async (file) => {
      log.push(`render ${file}`);
      if (file === 'a.pdf' && left.length) throw left.shift();
      return answer(++rev);
    },
    pictureOf: (a, file) => ({ preview: { url: `${file}@${a.rev}`, blob: false }, crop: null }),
    load: async () => undefined,
    wait: async (ms) => {
      pauses.push(ms);
      if (during && !other) await (other = during(previews));
    },
  });
  await previews.show('a.pdf', previewSource(title('x')));
  left = [];
  return { previews, log, pauses };
}

describe('a render the engine could not answer', () => {
  const gone = new ApiError(0, 'network_error', 'TypeError: Failed to fetch');
  const worker = (code: string, status = 500, extra: Record<string, unknown> = {}) => new ApiError(status, code, code, {}, { code, ...extra });
  it.each([
    ['no answer at all', gone],
    ['the session ended', worker('session_dead')],
    ['a worker that started too slowly', worker('handshake_timeout')],
    ['a worker out of time', worker('worker_timeout')],
    ['the supervisor unreachable', worker('zudiruz_unavailable', 503)],
    ['a result of older rules', worker('input_remap_changed', 409, { retryable: true })],
  ])('is asked again after %s, and the edited figure shows', async (_name, failure) => {
    const { previews, log, pauses } = await flaky([failure, failure]);
    expect(previews.state('a.pdf')).toBe('edited');
    expect(previews.url('a.pdf')).toBe('a.pdf@1');
    expect(log).toEqual(['render a.pdf', 'render a.pdf', 'render a.pdf']);
    expect(pauses).toEqual([1000, 2000]);
  });

  it.each([
    ['the script failing', worker('script_error')],
    ['a bad edit', worker('invalid_patch', 400)],
    ['an error of the page itself', new Error('boom')],
  ])('is final after %s', async (_name, failure) => {
    const { previews, log, pauses } = await flaky([failure]);
    expect(previews.state('a.pdf')).toBe('failed');
    expect(previews.error('a.pdf')).toBe(failure);
    expect(log).toEqual(['render a.pdf']);
    expect(pauses).toEqual([]);
  });

  it('gives up after a bounded number of asks', async () => {
    const { previews, log, pauses } = await flaky(Array(RENDER_TRIES + 2).fill(gone));
    expect(previews.state('a.pdf')).toBe('failed');
    expect(log).toHaveLength(RENDER_TRIES);
    expect(pauses).toEqual([1000, 2000, 4000, 8000, 16000].slice(0, RENDER_TRIES - 1));
  });

  it('waits outside the queue: another panel is drawn during the pause', async () => {
    const { previews, log } = await flaky([gone], (p) => p.show('b.pdf', previewSource(title('y'))));
    expect(log).toEqual(['render a.pdf', 'render b.pdf', 'render a.pdf']);
    expect(previews.url('b.pdf')).toBe('b.pdf@1');
    expect(previews.url('a.pdf')).toBe('a.pdf@2');
  });

  it('stops asking once the canvas has gone', async () => {
    const { previews, log } = await flaky([gone], async (p) => p.dispose());
    expect(log).toEqual(['render a.pdf']);
    expect(previews.state('a.pdf')).toBe('disk');
  });
});

describe('the save frame of an edited figure', () => {
  it('is the part of the figure its script saved, from the top left', () => {
    // a 4 × 3 inch figure saved with a tight box of [0.5, 0.25] to [3.5, 2.75] inches
    const m = { size_mm: [101.6, 76.2], frame: { active: true, savefig_in: [0.5, 0.25, 3.5, 2.75] } };
    const c = frameCrop(m)!;
    expect([c.x, c.y, c.w, c.h].map((v) => +v.toFixed(9))).toEqual([0.125, 0.25 / 3, 0.75, 2.5 / 3].map((v) => +v.toFixed(9)));
    expect(cropStyle(c)).toEqual({ position: 'absolute', left: '-16.6667%', top: '-10%', width: '133.3333%', height: '120%' });
  });
  it.each([
    ['no frame', { size_mm: [100, 50] }],
    ['a frame not in force', { size_mm: [100, 50], frame: { active: false, savefig_in: [0, 0, 1, 1] } }],
    ['the whole figure', { size_mm: [101.6, 76.2], frame: { active: true, savefig_in: [0, 0, 4, 3] } }],
    ['a box turned inside out', { size_mm: [100, 50], frame: { active: true, savefig_in: [2, 0, 1, 1] } }],
    ['no manifest', null],
  ])('is the whole figure with %s', (_name, m) => {
    expect(frameCrop(m)).toBeNull();
    expect(cropStyle(frameCrop(m))).toEqual({ position: 'absolute', left: '0%', top: '0%', width: '100%', height: '100%' });
  });
});

describe('an SVG preview framed as its file', () => {
  const svg = '<?xml version="1.0"?>\n<svg xmlns:xlink="http://www.w3.org/1999/xlink" width="288pt" height="216pt" viewBox="0 0 288 216" xmlns="http://www.w3.org/2000/svg" version="1.1">\n <g/>\n</svg>\n';
  it('shows the save frame, also where it reaches beyond the figure', () => {
    // a 4 × 3 inch figure saved with a tight box reaching 0.1 inch below its bottom
    const m = { size_mm: [101.6, 76.2], frame: { active: true, savefig_in: [0.1, -0.1, 3.9, 2.9] } };
    expect(framedSvg(svg, m)).toBe(svg.replace('width="288pt" height="216pt" viewBox="0 0 288 216"', 'width="273.6pt" height="216pt" viewBox="7.2 7.2 273.6 216"'));
  });
  it('is left alone without a frame or with a view box of another size', () => {
    expect(framedSvg(svg, { size_mm: [101.6, 76.2] })).toBeNull();
    expect(framedSvg(svg, { size_mm: [101.6, 50], frame: { active: true, savefig_in: [0.1, 0.1, 3.9, 1.9] } })).toBeNull();
  });
});
