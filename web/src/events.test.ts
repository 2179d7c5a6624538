import { describe, expect, it } from 'vitest';
import { belongsTo } from './events';

describe('belongsTo', () => {
  it.each([
    [{ pj: 'aaaaaaaaaaaa', ids: [] }, 'aaaaaaaaaaaa', true],
    [{ pj: 'bbbbbbbbbbbb', ids: [] }, 'aaaaaaaaaaaa', false], // another tab's project
    [{ ids: [] }, 'aaaaaaaaaaaa', true], // an event of no project reaches every tab
    [{ pj: 'aaaaaaaaaaaa' }, null, false], // a tab without a project takes no project's events
  ])('%o for the tab of %s: %s', (data, pj, ok) => {
    expect(belongsTo(data, pj)).toBe(ok);
  });
});
