import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { EventHub } from './events';
import { t, type Lang, type TextKey } from './i18n';
import type { PanelEntry } from './types';

export interface Shell {
  lang: Lang;
  pj: string | null;
  hub: EventHub;
  report: (e: unknown) => void;
  // Panels whose last render failed in this tab, and who says so; a code
  // is kept where a tile says more than that it failed.
  failing: ReadonlySet<string>;
  failureCodes: ReadonlyMap<string, string>;
  setFailing: (panelId: string, failed: boolean, code?: string) => void;
  // Shows a figure in the figure editor, also one the grid does not list
  // yet (a run's figure just taken).
  openPanel: (p: PanelEntry) => void;
  // Leaves the figure editor for one of the main views.
  showView: (view: 'grid' | 'canvas' | 'environment' | 'packages' | 'ai') => void;
}

export const ShellContext = createContext<Shell>(null as unknown as Shell);

export function useShell(): Shell & { tr: (key: TextKey, params?: Record<string, unknown>) => string } {
  const s = useContext(ShellContext);
  return { ...s, tr: (key, params) => t(s.lang, key, params) };
}
