// The picture of a render answer: its inline SVG as a blob address, or the
// engine's PNG of that revision when the preview was drawn as a raster; and
// an image loaded before it is shown, so a figure never flashes empty
// between two renders.

import { ApiError, withQuery } from './api';
import type { RenderAnswer } from './types';

export interface Preview {
  url: string;
  blob: boolean;
}

export function previewOf(answer: RenderAnswer, id: string, pj: string | null): Preview {
  if (typeof answer.svg === 'string' && answer.svg)
    return { url: URL.createObjectURL(new Blob([answer.svg], { type: 'image/svg+xml' })), blob: true };
  return { url: withQuery('/api/engine/png', { id, w: 1600, pj, rev: answer.rev }), blob: false };
}

export function loadImage(url: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve();
    img.onerror = () => reject(new ApiError(0, 'http_error', '', { status: 'image' }));
    img.src = url;
  });
}

export function dropPreview(p: Preview | null | undefined): void {
  if (p?.blob) URL.revokeObjectURL(p.url);
}
