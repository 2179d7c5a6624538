// What each placed panel shows: its figure as the export draws it. A figure
// with edits kept in this browser (the list the export sends as the panel's
// overrides) shows the edited figure, drawn by its worker; every other
// panel shows the figure's file as it is on disk, which the export places
// as it is. A new picture replaces the old only once it has loaded. A render
// the engine could not answer for a reason of its own (no answer at all, the
// figure's session ending, starting too slowly or running out of time on a
// busy machine) is asked again after a pause that doubles each time; a
// failure of the figure itself is final.

import { ApiError } from '../api';
import type { Patch } from '../patches';
import { dropPreview, type Preview } from '../preview';
import type { RenderAnswer } from '../types';

export type PreviewSource = { kind: 'disk' } | { kind: 'edited'; patches: Patch[] };

// Where a panel's picture comes from: the edited figure exactly when the
// export would send edits for it.
export function previewSource(edits: Patch[] | null): PreviewSource {
  return edits && edits.length ? { kind: 'edited', patches: edits } : { kind: 'disk' };
}

export const previewKey = (source: PreviewSource) => (source.kind === 'edited' ? JSON.stringify(source.patches) : '');

export type PreviewState = 'disk' | 'pending' | 'edited' | 'failed';

// The engine's render failures that say nothing of the figure itself.
const TRANSIENT_CODES = new Set([
  'network_error', 'session_dead', 'spawn_failed', 'handshake_timeout', 'worker_timeout', 'zudiruz_dead',
  'zudiruz_unavailable', 'background_render_deferred',
]);

export function transientRender(e: unknown): boolean {
  if (!(e instanceof ApiError)) return false;
  return e.status === 0 || e.body.retryable === true || TRANSIENT_CODES.has(e.code);
}

// Asks of one list at most, and the first pause between them (doubling).
export const RENDER_TRIES = 6;
export const RENDER_RETRY_FIRST_MS = 1000;

// The part of a figure a file of it shows (fractions of the whole figure,
// from its top left): the save frame of the manifest, where the script saved
// a crop of its figure (`bbox_inches`), which the export's redraw keeps;
// null for the whole figure.
export interface Crop {
  x: number;
  y: number;
  w: number;
  h: number;
}

export function frameCrop(manifest: unknown): Crop | null {
  const m = manifest as { size_mm?: unknown; frame?: { active?: unknown; savefig_in?: unknown } } | null;
  const size = m?.size_mm;
  const box = m?.frame?.savefig_in;
  if (!m?.frame?.active || !Array.isArray(size) || !Array.isArray(box) || box.length !== 4) return null;
  const [wIn, hIn] = [Number(size[0]) / 25.4, Number(size[1]) / 25.4];
  const [x0, y0, x1, y1] = box.map(Number);
  if (![wIn, hIn, x0, y0, x1, y1].every(Number.isFinite) || !(wIn > 0 && hIn > 0 && x1 > x0 && y1 > y0)) return null;
  const crop = { x: x0 / wIn, y: (hIn - y1) / hIn, w: (x1 - x0) / wIn, h: (y1 - y0) / hIn };
  const whole = Math.abs(crop.x) < 1e-6 && Math.abs(crop.y) < 1e-6 && Math.abs(crop.w - 1) < 1e-6 && Math.abs(crop.h - 1) < 1e-6;
  return whole ? null : crop;
}

// A figure's SVG preview showing exactly its save frame: its view box set
// to the frame (in the SVG's points, 72 to the inch, from the top left), so
// what the script's save drew beyond the figure's edge (a label a tight box
// takes in) shows as it does in the file; null when the SVG has no view box
// of the figure's size or the manifest no frame.
export function framedSvg(svg: string, manifest: unknown): string | null {
  const m = manifest as { size_mm?: unknown; frame?: { active?: unknown; savefig_in?: unknown } } | null;
  if (!frameCrop(manifest)) return null;
  const [x0, y0, x1, y1] = (m!.frame!.savefig_in as unknown[]).map(Number);
  const hIn = Number((m!.size_mm as unknown[])[1]) / 25.4;
  const open = /<svg\b[^>]*>/.exec(svg);
  if (!open) return null;
  const tag = open[0];
  const vb = /\sviewBox="0 0 ([\d.]+) ([\d.]+)"/.exec(tag);
  if (!vb || Math.abs(Number(vb[2]) - hIn * 72) > 0.5) return null;
  const n = (v: number) => String(Math.round(v * 72 * 1e4) / 1e4);
  const w = x1 - x0;
  const h = y1 - y0;
  const framed = tag
    .replace(/\swidth="[^"]*"/, ` width="${n(w)}pt"`)
    .replace(/\sheight="[^"]*"/, ` height="${n(h)}pt"`)
    .replace(vb[0], ` viewBox="${n(x0)} ${n(hIn - y1)} ${n(w)} ${n(h)}"`);
  return svg.slice(0, open.index) + framed + svg.slice(open.index + tag.length);
}

// The picture of a whole figure placed so that `crop` fills its box (CSS
// percentages of the box).
export function cropStyle(crop: Crop | null): Record<string, string> {
  const c = crop ?? { x: 0, y: 0, w: 1, h: 1 };
  const pct = (v: number) => `${Math.round(v * 1e6) / 1e4}%`;
  return { position: 'absolute', left: pct(-c.x / c.w), top: pct(-c.y / c.h), width: pct(1 / c.w), height: pct(1 / c.h) };
}

const pause = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

interface Entry {
  key: string;
  state: PreviewState;
  preview: Preview | null;
  crop?: Crop | null;
  error: unknown;
}

export interface PreviewDeps {
  render: (file: string, patches: Patch[]) => Promise<RenderAnswer>;
  // The picture of an answer, and the part of it that the figure's file
  // shows (null: all of it).
  pictureOf: (answer: RenderAnswer, file: string) => { preview: Preview; crop: Crop | null };
  load: (url: string) => Promise<void>;
  // The pause before a render is asked again (a timer by default).
  wait?: (ms: number) => Promise<void>;
}

export class PanelPreviews {
  private readonly entries = new Map<string, Entry>();
  private readonly listeners = new Set<() => void>();
  // Renders run one after the other: a canvas of many edited figures
  // never asks the workers for all of them at once.
  private chain: Promise<unknown> = Promise.resolve();
  private disposed = false;

  constructor(private readonly deps: PreviewDeps) {}

  // The edited figure's picture, when it is the one to show.
  url(file: string): string | null {
    const e = this.entries.get(file);
    return e && e.state === 'edited' && e.preview ? e.preview.url : null;
  }

  // The save frame of the edited figure's picture.
  crop(file: string): Crop | null {
    const e = this.entries.get(file);
    return e && e.state === 'edited' ? e.crop ?? null : null;
  }

  state(file: string): PreviewState {
    return this.entries.get(file)?.state ?? 'disk';
  }

  error(file: string): unknown {
    return this.entries.get(file)?.error ?? null;
  }

  // Shows `source` for the panel; resolves once its picture is shown (or
  // failed). A source already shown or asked for is not drawn again.
  show(file: string, source: PreviewSource): Promise<void> {
    const key = previewKey(source);
    const cur = this.entries.get(file);
    if (cur && cur.key === key && cur.state !== 'failed') return this.chain.then(() => undefined);
    if (source.kind === 'disk') {
      this.set(file, { key, state: 'disk', preview: null, error: null });
      return Promise.resolve();
    }
    this.set(file, { key, state: 'pending', preview: cur?.preview ?? null, error: null });
    return this.ask(file, key, source.patches, 1);
  }

  // One ask of the render of `patches` in the queue; resolves once its
  // picture is shown, or failed for good. A transient failure waits outside
  // the queue (other panels' renders go on) and asks again, the panel still
  // pending meanwhile.
  private ask(file: string, key: string, patches: Patch[], attempt: number): Promise<void> {
    const run = this.chain.then(async (): Promise<boolean> => {
      if (this.disposed || this.entries.get(file)?.key !== key) return false;
      let answer: RenderAnswer;
      try {
        answer = await this.deps.render(file, patches);
      } catch (e) {
        if (this.disposed || this.entries.get(file)?.key !== key) return false;
        const again = attempt < RENDER_TRIES && transientRender(e);
        this.set(file, { key, state: again ? 'pending' : 'failed', preview: this.entries.get(file)?.preview ?? null, error: e });
        return again;
      }
      await this.take(file, key, answer);
      return false;
    });
    this.chain = run.catch(() => undefined);
    return run.then(async (again) => {
      if (!again) return;
      await (this.deps.wait ?? pause)(RENDER_RETRY_FIRST_MS * 2 ** (attempt - 1));
      if (this.disposed || this.entries.get(file)?.key !== key) return;
      await this.ask(file, key, patches, attempt + 1);
    });
  }

  // A render made elsewhere (preflight) with the list the panel shows
  // becomes its picture; resolves once it is shown.
  async accept(file: string, patches: Patch[], answer: RenderAnswer): Promise<void> {
    const key = previewKey(previewSource(patches));
    if (!key) return;
    const cur = this.entries.get(file);
    if (cur?.key !== key) this.set(file, { key, state: 'pending', preview: cur?.preview ?? null, error: null });
    await this.take(file, key, answer);
  }

  private async take(file: string, key: string, answer: RenderAnswer): Promise<void> {
    const { preview: picture, crop } = this.deps.pictureOf(answer, file);
    try {
      await this.deps.load(picture.url);
    } catch (e) {
      dropPreview(picture);
      this.set(file, { key, state: 'failed', preview: this.entries.get(file)?.preview ?? null, error: e });
      return;
    }
    if (this.entries.get(file)?.key !== key) {
      // Another list was asked for meanwhile: this picture is not it.
      dropPreview(picture);
      return;
    }
    this.set(file, { key, state: 'edited', preview: picture, crop, error: null });
  }

  private set(file: string, next: Entry): void {
    const old = this.entries.get(file);
    if (old?.preview && old.preview !== next.preview) dropPreview(old.preview);
    this.entries.set(file, next);
    for (const fn of [...this.listeners]) fn();
  }

  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  dispose(): void {
    this.disposed = true;
    for (const e of this.entries.values()) dropPreview(e.preview);
    this.entries.clear();
    this.listeners.clear();
  }
}
