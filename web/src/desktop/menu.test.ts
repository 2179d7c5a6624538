import { describe, expect, it } from 'vitest';
import { disabledMenuItems, editsText, keysOf, MENU_ITEMS, MENU_KEYS, menuItemForPress, menuItemOfKey, runMenuItem } from './menu';
import { SHORTCUTS } from './Shortcuts';

describe('the forwarded menu items', () => {
  it('are disabled while nothing on the page can carry them out', () => {
    expect(disabledMenuItems()).toEqual([...MENU_ITEMS]);
    expect(runMenuItem('menu-undo')).toBe(false);
  });
});

const press = (key: string, mods: { ctrl?: boolean; shift?: boolean; alt?: boolean; meta?: boolean; code?: string } = {}) => ({
  key, code: mods.code, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, shiftKey: !!mods.shift, altKey: !!mods.alt,
});

describe('the menu keys', () => {
  it.each([
    [press('o', { ctrl: true }), 'menu-open-project'],
    [press('s', { ctrl: true }), 'menu-save'],
    // Shift gives the capital letter: Save As, never Save.
    [press('S', { ctrl: true, shift: true }), 'menu-save-layout'],
    [press('e', { meta: true }), 'menu-export'],
    [press(',', { ctrl: true }), 'menu-settings'],
    [press('z', { ctrl: true }), 'menu-undo'],
    [press('Z', { ctrl: true, shift: true }), 'menu-redo'],
    [press('y', { ctrl: true }), 'menu-redo'],
    [press('d', { ctrl: true }), 'menu-duplicate'],
    [press('=', { ctrl: true }), 'menu-zoom-in'],
    [press('+', { ctrl: true, shift: true }), 'menu-zoom-in'],
    [press('-', { ctrl: true }), 'menu-zoom-out'],
    [press('0', { ctrl: true }), 'menu-zoom-actual'],
    [press('1', { ctrl: true }), 'menu-zoom-fit'],
    // A layout whose letters are not Latin: the key's place decides.
    [press('ы', { ctrl: true, code: 'KeyS' }), 'menu-save'],
    [press('s'), null],
    [press('s', { ctrl: true, alt: true }), null],
    [press('Y', { ctrl: true, shift: true }), null],
    [press('o', { ctrl: true, shift: true }), null],
    [press('Delete'), null],
  ])('%o is %s', (e, id) => {
    expect(menuItemOfKey(e)).toBe(id);
  });

  it('leave undo and redo to a text field, not to a check box', () => {
    const undo = press('z', { ctrl: true });
    const checkbox = { tagName: 'INPUT', type: 'checkbox', closest: () => null };
    const text = { tagName: 'INPUT', type: 'text', closest: () => null };
    const number = { tagName: 'INPUT', type: 'number', closest: () => null };
    const select = { tagName: 'SELECT', closest: () => null };
    expect(menuItemForPress(undo, checkbox, false)).toBe('menu-undo');
    expect(menuItemForPress(undo, select, false)).toBe('menu-undo');
    expect(menuItemForPress(undo, text, false)).toBeNull();
    expect(menuItemForPress(undo, number, false)).toBeNull();
    expect(menuItemForPress(undo, { tagName: 'TEXTAREA' }, false)).toBeNull();
    expect(menuItemForPress(undo, { tagName: 'DIV', isContentEditable: true }, false)).toBeNull();
    // Saving is no text field's key.
    expect(menuItemForPress(press('s', { ctrl: true }), text, false)).toBe('menu-save');
    expect(editsText(null)).toBe(false);
  });

  it('are the dialog\'s while one is in front', () => {
    const inDialog = { tagName: 'BUTTON', closest: (s: string) => (s === '[role="dialog"]' ? {} : null) };
    expect(menuItemForPress(press('s', { ctrl: true }), inDialog, false)).toBeNull();
    expect(menuItemForPress(press('s', { ctrl: true }), null, true)).toBeNull();
  });

  it('are all in the list of shortcuts, as a person reads them', () => {
    const listed = SHORTCUTS.flatMap(([keys]) => keys);
    for (const [id] of MENU_KEYS) for (const k of keysOf(id)) expect(listed).toContain(k);
    expect(keysOf('menu-settings')).toEqual(['Ctrl+,']);
    expect(keysOf('menu-redo')).toEqual(['Ctrl+Shift+Z', 'Ctrl+Y']);
    expect(keysOf('menu-zoom-in')).toEqual(['Ctrl+=']);
  });
});
