// Shapes of the engine's answers that the interface reads.

import type { Manifest } from './manifest';
import type { Patch } from './patches';

export interface ProjectStatus {
  open: boolean;
  id: string;
  figures_dir: string;
  name: string;
  exists?: boolean;
  writable?: boolean;
  scripts?: number;
  tutorial?: boolean;
  settings?: { readonly_save_as_declined?: boolean } & Record<string, unknown>;
}

export interface ProjectsAnswer {
  projects: ProjectStatus[];
  default: string | null;
}

export interface ListEntry {
  path: string;
  name: string;
  last_opened?: number;
  exists: boolean;
  id: string | null;
  opened: boolean;
  current: boolean;
  tutorial: boolean;
}

export interface RecentAnswer {
  recent: ListEntry[];
  pinned: ListEntry[];
}

export interface BrowseEntry {
  name: string;
  path: string;
  id?: string;
}

export interface BrowseAnswer {
  path: string;
  parent: string | null;
  is_roots: boolean;
  dirs: BrowseEntry[];
  roots: BrowseEntry[];
  shortcuts: BrowseEntry[];
  writable?: boolean;
}

export interface Capability {
  status: string;
  reason_code: string;
  script: string | null;
  candidates: string[];
  can_probe: boolean;
  can_manual_link: boolean;
}

export interface PanelEntry {
  id: string;
  name: string;
  folder: string;
  mtime: number;
  kind: 'pdf' | 'svg' | 'raster';
  native_w_mm?: number;
  native_h_mm?: number;
  px_w?: number;
  px_h?: number;
  stem?: string;
  script?: string;
  cost?: string;
  baked_overrides?: Patch[];
  baked_current?: boolean;
  capability?: Capability;
  // A runtime figure: whether the engine holds a picture of it yet, and the
  // figure's own name where the registry keeps it under another stem.
  cached?: boolean;
  display_name?: string;
  // Its staleness hint (`fresh`, `possibly_stale`, `missing_source`, …).
  status?: string;
}

export interface UnsupportedEntry {
  id: string;
  name: string;
  folder: string;
  code: string;
}

export interface PanelsAnswer {
  figures_dir: string;
  panels: PanelEntry[];
  unsupported: UnsupportedEntry[];
}

export interface ReadinessFact extends Capability {
  id: string;
  stem: string;
}

export interface ReadinessAnswer {
  project_id: string;
  panels: ReadinessFact[];
  summary: Record<string, number>;
}

export interface RenderAnswer {
  rev: number;
  manifest: Manifest;
  warnings: string[];
  timings: Record<string, number>;
  preview?: { mode?: string; reason?: string };
  svg?: string;
  unrestored?: unknown;
}

export interface TutorialAnswer {
  available: boolean;
  problems: string[];
  copy?: { layouts: string[] | null };
  project?: { open: boolean; id: string | null };
}

export interface TutorialOpenAnswer {
  project: ProjectStatus;
}
