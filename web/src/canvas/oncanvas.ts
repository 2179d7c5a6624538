// The panel ids on each project's open canvas, so that a removal from the
// library never takes away a figure the canvas shows.
const canvasPanels = new Map<string, string[]>();

export function setCanvasPanels(pj: string, ids: string[]): void {
  canvasPanels.set(pj, ids);
}

export function panelsOnCanvas(pj: string): string[] {
  return canvasPanels.get(pj) ?? [];
}
