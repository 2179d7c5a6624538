// The layout document the engine stores and its canvases, as the canvas
// editor and the canvas's packages and recovery read them.
import type { Box } from './geometry';

// One canvas object in the render plan's spelling (type, id, x_mm …);
// keys the editor does not know are kept as they are.
export interface CanvasObject extends Box {
  type: string;
  id: string;
  text?: string;
  size_pt?: number;
  bold?: boolean;
  role?: string;
  panel?: string;
  [key: string]: unknown;
}

export interface Canvas {
  id: string;
  page_w_mm: number;
  page_h_mm: number;
  objects: CanvasObject[];
  // The publication rules the canvas is judged by (a snapshot).
  publication?: unknown;
}

// The layout document the engine stores (schema 3: a project document with
// its canvases).
export interface LayoutDocument {
  schema: 3;
  canvases: Canvas[];
  [key: string]: unknown;
}
