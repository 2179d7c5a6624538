import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { EventHub } from './events';
import { t, type Lang, type TextKey } from './i18n';

export interface Shell {
  lang: Lang;
  pj: string | null;
  hub: EventHub;
  report: (e: unknown) => void;
  // Panels whose last render failed in this tab, and who says so.
  failing: ReadonlySet<string>;
  setFailing: (panelId: string, failed: boolean) => void;
}

export const ShellContext = createContext<Shell>(null as unknown as Shell);

export function useShell(): Shell & { tr: (key: TextKey, params?: Record<string, unknown>) => string } {
  const s = useContext(ShellContext);
  return { ...s, tr: (key, params) => t(s.lang, key, params) };
}
