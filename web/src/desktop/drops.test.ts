import { describe, expect, it } from 'vitest';
import { dropVerdictOf, openOf } from './drops';
import { chosenLang } from './menu';

describe('a drop verdict', () => {
  it('opens the folder and picks a Python script, opens a folder, and opens nothing else at once', () => {
    const cases: [unknown, ReturnType<typeof openOf> | 'none' | null][] = [
      [{ kind: 'script', folder: '/w', script: '/w/a.py', name: 'a.py', ignored: 2 }, { project: '/w', pick: 'a.py' }],
      [{ kind: 'folder', folder: '/w/p', name: 'p', ignored: 0 }, { project: '/w/p', pick: null }],
      [{ kind: 'foreign_script', folder: '/w', script: '/w/f.m', name: 'f.m', ignored: 0 }, 'none'],
      [{ kind: 'unsupported', name: 'Fig.M' }, 'none'],
      [{ kind: 'script', name: 'a.py' }, null],
      [{ kind: 'other', name: 'x' }, null],
      ['script', null],
    ];
    for (const [payload, want] of cases) {
      const v = dropVerdictOf(payload);
      if (want === null) expect(v).toBeNull();
      else expect(openOf(v!)).toEqual(want === 'none' ? null : want);
    }
  });
});

describe('the menu language', () => {
  it('is explicit only when the user picked one', () => {
    expect(chosenLang({ getItem: () => 'en-US' })).toBe(true);
    expect(chosenLang({ getItem: () => null })).toBe(false);
    expect(chosenLang({ getItem: () => { throw new Error('denied'); } })).toBe(false);
    expect(chosenLang(null)).toBe(false);
  });
});
