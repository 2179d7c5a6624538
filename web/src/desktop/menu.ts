// The desktop window's application menu: the shell pops it up at the page's
// menu button and forwards the ids of the items it does not handle itself
// ("menu-…") as `quorvel:menu`. Each part of the page that can carry out an
// item registers for it with whether it can act now; the menu button tells
// the shell which items cannot act, and the shell shows them disabled. The
// page tells the shell its language, so that the menu speaks it too;
// `explicit` when the user chose it.

import { useEffect, useRef } from 'preact/hooks';
import { desktopBridge, type DesktopBridge } from './bridge';
import type { Lang } from '../i18n';

// Every item the shell forwards to the page.
export const MENU_ITEMS = [
  'menu-open-project', 'menu-save', 'menu-save-layout', 'menu-export', 'menu-settings',
  'menu-undo', 'menu-redo', 'menu-duplicate', 'menu-delete',
  'menu-align-left', 'menu-align-hcenter', 'menu-align-right', 'menu-align-top', 'menu-align-vcenter',
  'menu-align-bottom', 'menu-align-hdist', 'menu-align-vdist',
  'menu-zoom-in', 'menu-zoom-out', 'menu-zoom-actual', 'menu-zoom-fit', 'menu-toggle-left', 'menu-toggle-right',
  'menu-shortcut-help', 'menu-diagnostics', 'menu-check-updates',
] as const;
export type MenuItem = (typeof MENU_ITEMS)[number];

interface Handler {
  act: () => void;
  enabled: boolean;
}

// The handlers of each item, in the order they were registered: the latest
// that can act carries the item out (the chart editor's Undo over the
// hidden canvas's).
const handlers = new Map<string, Handler[]>();

function current(id: string): Handler | null {
  const list = handlers.get(id) ?? [];
  for (let i = list.length - 1; i >= 0; i--) if (list[i].enabled) return list[i];
  return null;
}

// Carries out a picked item; false when nothing on the page can act on it.
export function runMenuItem(id: string): boolean {
  const h = current(id);
  if (!h) return false;
  h.act();
  return true;
}

// The forwarded items that nothing on the page can carry out now.
export function disabledMenuItems(): string[] {
  return MENU_ITEMS.filter((id) => !current(id));
}

let listening: DesktopBridge | null = null;

function listenOnce(shell: DesktopBridge): void {
  if (listening === shell) return;
  listening = shell;
  void shell.listen('quorvel:menu', (e) => {
    if (typeof e.payload === 'string') runMenuItem(e.payload);
  }).catch(() => {
    listening = null;
  });
}

// Registers the page's way to carry out one item. `enabled` says whether it
// can act now; the item is disabled in the menu while no handler can.
export function useMenuCommand(id: MenuItem, act: () => void, enabled = true): void {
  const handler = useRef<Handler>({ act, enabled });
  handler.current.act = act;
  handler.current.enabled = enabled;
  useEffect(() => {
    const list = handlers.get(id) ?? [];
    list.push(handler.current);
    handlers.set(id, list);
    const shell = desktopBridge();
    if (shell) listenOnce(shell);
    return () => {
      const now = handlers.get(id) ?? [];
      handlers.set(id, now.filter((h) => h !== handler.current));
    };
  }, [id]);
}

// Whether the language is the user's own choice rather than the browser's.
export function chosenLang(storage: Pick<Storage, 'getItem'> | null): boolean {
  try {
    return storage?.getItem('quorvel.lang') != null;
  } catch {
    return false;
  }
}

// Tells the shell the page's language whenever it changes.
export function useMenuLocale(lang: Lang): void {
  useEffect(() => {
    const shell = desktopBridge();
    if (!shell) return;
    let storage: Storage | null = null;
    try {
      storage = window.localStorage;
    } catch {
      storage = null;
    }
    void shell.invoke('set_menu_locale', { locale: lang, explicit: chosenLang(storage) }).catch(() => {});
  }, [lang]);
}
