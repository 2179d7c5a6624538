import { describe, expect, it } from 'vitest';
import { consumedSearch, langOfSearch, launchOfEvent, launchOfSearch, samePath } from './launch';

describe('what the page is asked to open', () => {
  it('reads the address the desktop window and the open command build', () => {
    expect(launchOfSearch('')).toBeNull();
    expect(launchOfSearch('?lang=en-US')).toBeNull();
    expect(launchOfSearch('?open=fig%5F1&lang=en-US')).toEqual({ project: null, pj: null, stem: 'fig_1', pick: null, native: null });
    expect(launchOfSearch('?pj=abc&pick=sub%2Fplot.py')).toEqual({ project: null, pj: 'abc', stem: null, pick: 'sub/plot.py', native: null });
    const native = '0123456789abcdef0123456789abcdef';
    expect(launchOfSearch(`?native=${native}`)?.native).toBe(native);
  });

  it('drops what the shell itself would refuse', () => {
    // An id that is not 32 lowercase hex digits, a blank stem.
    expect(launchOfSearch('?native=0123456789ABCDEF0123456789abcdef')).toBeNull();
    expect(launchOfSearch('?native=abc')).toBeNull();
    expect(launchOfSearch('?open=%20%20')).toBeNull();
    // A stem wins over a script.
    expect(launchOfSearch('?open=a&pick=b.py')).toMatchObject({ stem: 'a', pick: null });
  });

  it('reads a second launch with its project', () => {
    expect(launchOfEvent({ project: '/papers/figs', stem: 'growth', pick: null, native: null })).toEqual({
      project: '/papers/figs', pj: null, stem: 'growth', pick: null, native: null,
    });
    expect(launchOfEvent(null)).toBeNull();
    expect(launchOfEvent('x')).toBeNull();
    expect(launchOfEvent({ project: 5, stem: null })).toBeNull();
  });

  it('keeps only the language once the request is carried out', () => {
    expect(consumedSearch('?open=a&lang=en-US')).toBe('?lang=en-US');
    expect(consumedSearch('?pj=x&pick=a.py&native=0')).toBe('');
    expect(langOfSearch('?open=a&lang=en-US')).toBe('en-US');
    expect(langOfSearch('?lang=fr')).toBeNull();
  });

  it('compares folders as the engine lists them', () => {
    expect(samePath('/a/figs/', '/a/figs')).toBe(true);
    expect(samePath('/a/figs', '/a/fig')).toBe(false);
  });
});
