import { describe, expect, it } from 'vitest';
import { ApiError } from '../api';
import { convertRefusal, convertStart, dropVerdictOf, openOf, type DropVerdict } from './drops';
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

describe('converting a dropped R or MATLAB script', () => {
  const foreign = (name: string): DropVerdict => ({ kind: 'foreign_script', folder: '/w', script: `/w/${name}`, name, ignored: 0 });
  it('starts in the opened folder with the language of its extension, never for anything else', () => {
    const cases: [DropVerdict, ReturnType<typeof convertStart>][] = [
      [foreign('fig.R'), { script: 'fig.R', source_language: 'r', client_request_id: 'web-1' }],
      [foreign('fig.r'), { script: 'fig.r', source_language: 'r', client_request_id: 'web-1' }],
      [foreign('plot.v2.m'), { script: 'plot.v2.m', source_language: 'matlab', client_request_id: 'web-1' }],
      [foreign('Fig.M'), null],
      [{ kind: 'script', folder: '/w', script: '/w/a.py', name: 'a.py', ignored: 0 }, null],
      [{ kind: 'folder', folder: '/w', name: 'w', ignored: 0 }, null],
    ];
    for (const [v, want] of cases) expect(convertStart(v, 'web-1')).toEqual(want);
  });
  it('says why a start was refused', () => {
    const cases: [unknown, string][] = [
      [new ApiError(404, 'convert_disabled', ''), 'drop_convert_off'],
      [new ApiError(404, 'http_error', ''), 'drop_convert_off'],
      [new ApiError(500, 'http_error', ''), 'drop_convert_failed'],
      [new ApiError(400, 'convert_source_language_mismatch', ''), 'drop_convert_mismatch'],
      [new ApiError(404, 'script_not_found', ''), 'drop_convert_failed'],
      [new TypeError('offline'), 'drop_convert_failed'],
    ];
    for (const [e, text] of cases) expect(convertRefusal(e).text).toBe(text);
    expect(convertRefusal(new TypeError('offline')).code).toBe('network_error');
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
