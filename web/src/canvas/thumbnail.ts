// A small picture of a canvas for the version list: the page, each panel
// as a grey box with its outline, each text as its text. Drawn in the
// browser from the canvas document alone, so recording a version never
// waits for a render.

export interface ThumbObject {
  type: string;
  x_mm: number;
  y_mm: number;
  w_mm: number;
  h_mm: number;
  text?: string;
  size_pt?: number;
}

export function drawThumbnail(
  ctx: CanvasRenderingContext2D,
  page: { page_w_mm: number; page_h_mm: number },
  objects: ThumbObject[],
  width: number,
): void {
  const s = width / page.page_w_mm;
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, width, page.page_h_mm * s);
  for (const o of objects) {
    if (o.type === 'text') {
      ctx.fillStyle = '#111827';
      ctx.font = `${Math.max(4, ((o.size_pt ?? 9) * 25.4) / 72 * s)}px sans-serif`;
      ctx.textBaseline = 'top';
      ctx.fillText(String(o.text ?? '').split('\n')[0], o.x_mm * s, o.y_mm * s, Math.max(1, o.w_mm * s));
    } else {
      ctx.fillStyle = '#e5e7eb';
      ctx.fillRect(o.x_mm * s, o.y_mm * s, o.w_mm * s, o.h_mm * s);
      ctx.strokeStyle = '#6b7280';
      ctx.lineWidth = 1;
      ctx.strokeRect(o.x_mm * s, o.y_mm * s, o.w_mm * s, o.h_mm * s);
    }
  }
}

export async function thumbnailPng(
  page: { page_w_mm: number; page_h_mm: number },
  objects: ThumbObject[],
  width = 160,
): Promise<Blob | null> {
  const c = document.createElement('canvas');
  c.width = width;
  c.height = Math.max(1, Math.round((page.page_h_mm / page.page_w_mm) * width));
  const ctx = c.getContext('2d');
  if (!ctx) return null;
  drawThumbnail(ctx, page, objects, width);
  return new Promise((resolve) => c.toBlob((b) => resolve(b), 'image/png'));
}
