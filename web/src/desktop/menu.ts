// The desktop window's application menu: the shell pops it up at the page's
// menu button and forwards the ids of the items it does not handle itself
// ("menu-…") as `quorvel:menu`. The page tells the shell its language, so
// that the menu speaks it too; `explicit` when the user chose it.

import { useEffect, useRef } from 'preact/hooks';
import { desktopBridge } from './bridge';
import type { Lang } from '../i18n';

// Acts on one menu item's id in the desktop window; nothing in a browser.
export function useMenuCommand(id: string, act: () => void): void {
  const actRef = useRef(act);
  actRef.current = act;
  useEffect(() => {
    const shell = desktopBridge();
    if (!shell) return;
    let off: (() => Promise<unknown>) | null = null;
    let live = true;
    shell
      .listen('quorvel:menu', (e) => {
        if (e.payload === id) actRef.current();
      })
      .then((stop) => (live ? (off = stop) : void stop()), () => {});
    return () => {
      live = false;
      void off?.();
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
