import { describe, expect, it } from 'vitest';
import { disabledMenuItems, MENU_ITEMS, runMenuItem } from './menu';

describe('the forwarded menu items', () => {
  it('are disabled while nothing on the page can carry them out', () => {
    expect(disabledMenuItems()).toEqual([...MENU_ITEMS]);
    expect(runMenuItem('menu-undo')).toBe(false);
  });
});
