// The desktop window's application menu: the shell pops it up at the page's
// menu button and forwards the ids of the items it does not handle itself
// ("menu-…") as `quorvel:menu`. Each part of the page that can carry out an
// item registers for it with whether it can act now; the menu button tells
// the shell which items cannot act, and the shell shows them disabled. The
// page tells the shell its language, so that the menu speaks it too;
// `explicit` when the user chose it. The keys the menu shows are the page's
// too: one listener turns each into its item, so that a key does exactly
// what the item does, in every view.

import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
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

// The keys of the forwarded items in the menu's notation, the menu's own
// first; Ctrl+Y is a second key for Redo.
export const MENU_KEYS: ReadonlyArray<readonly [MenuItem, string]> = [
  ['menu-open-project', 'CmdOrCtrl+O'],
  ['menu-save', 'CmdOrCtrl+S'],
  ['menu-save-layout', 'CmdOrCtrl+Shift+S'],
  ['menu-export', 'CmdOrCtrl+E'],
  ['menu-settings', 'CmdOrCtrl+Comma'],
  ['menu-undo', 'CmdOrCtrl+Z'],
  ['menu-redo', 'CmdOrCtrl+Shift+Z'],
  ['menu-redo', 'CmdOrCtrl+Y'],
  ['menu-duplicate', 'CmdOrCtrl+D'],
  ['menu-zoom-in', 'CmdOrCtrl+Equal'],
  ['menu-zoom-out', 'CmdOrCtrl+Minus'],
  ['menu-zoom-actual', 'CmdOrCtrl+0'],
  ['menu-zoom-fit', 'CmdOrCtrl+1'],
];

const KEY_NAMES: Record<string, string> = { Comma: ',', Equal: '=', Minus: '-', Plus: '+' };

// The keys of one item as a person reads them: "Ctrl+Shift+S", "Ctrl+,".
export function keysOf(id: MenuItem): string[] {
  return MENU_KEYS.filter(([item]) => item === id).map(([, accel]) =>
    accel.split('+').map((part) => (part === 'CmdOrCtrl' ? 'Ctrl' : KEY_NAMES[part] ?? part)).join('+'));
}

export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// The key's character as the menu names it, from the layout's own
// character, or from the key's place where the layout gives a letter the
// menu does not know.
function pressedKey(e: KeyPress): string {
  const k = e.key.length === 1 ? e.key.toLowerCase() : e.key;
  if (k.length === 1 && k.charCodeAt(0) < 128) return k;
  const code = e.code ?? '';
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  return { Comma: ',', Equal: '=', Minus: '-' }[code] ?? k;
}

// The item whose key was pressed, or null.
export function menuItemOfKey(e: KeyPress): MenuItem | null {
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null;
  const key = pressedKey(e);
  for (const [id, accel] of MENU_KEYS) {
    const parts = accel.split('+');
    const name = parts[parts.length - 1];
    const shift = parts.includes('Shift');
    // Zoom In is also Ctrl and the "+" that shares its key with "=".
    if (name === 'Equal' && (key === '=' || key === '+')) return id;
    const want = (KEY_NAMES[name] ?? name).toLowerCase();
    if (key === want && e.shiftKey === shift) return id;
  }
  return null;
}

// Inputs whose keys are not text: a check box or a button leaves the menu's
// keys to the page.
const NOT_TEXT = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image']);

export interface FocusedNode {
  tagName?: string;
  type?: string;
  isContentEditable?: boolean;
  closest?: (selector: string) => unknown;
}

// Whether the node edits text, where undo and redo are the field's own.
export function editsText(node: FocusedNode | null): boolean {
  if (!node || typeof node.tagName !== 'string') return false;
  const tag = node.tagName.toUpperCase();
  if (tag === 'TEXTAREA') return true;
  if (tag === 'INPUT') return !NOT_TEXT.has(String(node.type ?? 'text').toLowerCase());
  return node.isContentEditable === true;
}

// The items a text field keeps for itself.
const FIELD_ITEMS = new Set<MenuItem>(['menu-undo', 'menu-redo', 'menu-duplicate']);

// What a key press does: the item to carry out, or null when the key is not
// the menu's or belongs to where it was pressed (a text field's own undo, a
// dialog in front of the view).
export function menuItemForPress(e: KeyPress, target: FocusedNode | null, dialogOpen: boolean): MenuItem | null {
  const id = menuItemOfKey(e);
  if (!id || dialogOpen) return null;
  if (target && typeof target.closest === 'function' && target.closest('[role="dialog"]')) return null;
  if (FIELD_ITEMS.has(id) && editsText(target)) return null;
  return id;
}

let keysInstalled = false;

// Listens to the menu's keys on the whole page, once.
export function useMenuKeys(): void {
  useEffect(() => {
    if (keysInstalled) return;
    keysInstalled = true;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented) return;
      const dialog = !!document.querySelector('.modal-backdrop');
      const id = menuItemForPress(e, e.target as FocusedNode | null, dialog);
      if (id && runMenuItem(id)) e.preventDefault();
    };
    document.addEventListener('keydown', onKey);
    // The window's menu bar asks which of its items can act now.
    (window as unknown as { __quorvelMenuDisabled?: () => string[] }).__quorvelMenuDisabled = disabledMenuItems;
    return () => {
      keysInstalled = false;
      document.removeEventListener('keydown', onKey);
    };
  }, []);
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
  // Registered before the paint: a key pressed as soon as the view shows
  // finds its handler.
  useLayoutEffect(() => {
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
