import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { belongsTo, EventHub, FIRST_RETRY_MS } from './events';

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

// A stand-in of the browser's EventSource: the test drives its open, its
// errors and its ready state.
class FakeSource {
  readyState = 0;
  onopen: (() => void) | null = null;
  onerror: (() => void) | null = null;
  closed = false;
  addEventListener(): void {}
  close(): void {
    this.closed = true;
    this.readyState = 2;
  }
}

function hubWithFakes() {
  const made: FakeSource[] = [];
  const states: boolean[] = [];
  const hub = new EventHub((open) => states.push(open), () => {
    const s = new FakeSource();
    made.push(s);
    return s as unknown as EventSource;
  });
  const seen: string[] = [];
  hub.subscribe((name) => seen.push(name));
  return { hub, made, states, seen };
}

describe('EventHub reconnects', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('leaves a dropped stream to the browser, which reopens it', () => {
    const { hub, made, states, seen } = hubWithFakes();
    hub.start();
    made[0].onopen!();
    made[0].onerror!(); // readyState CONNECTING: the browser retries
    vi.advanceTimersByTime(60_000);
    expect(made).toHaveLength(1);
    made[0].onopen!();
    expect(states).toEqual([true, false, true]);
    expect(seen).toEqual(['stream.reconnected']);
  });

  it('opens a stream again itself when the browser gave up on a refused reconnect, more slowly each time', () => {
    const { hub, made, states, seen } = hubWithFakes();
    hub.start();
    made[0].onopen!();
    made[0].readyState = 2;
    made[0].onerror!();
    expect(states).toEqual([true, false]);
    vi.advanceTimersByTime(FIRST_RETRY_MS);
    expect(made).toHaveLength(2);
    made[1].readyState = 2;
    made[1].onerror!();
    vi.advanceTimersByTime(FIRST_RETRY_MS);
    expect(made).toHaveLength(2); // the second wait is longer
    vi.advanceTimersByTime(FIRST_RETRY_MS);
    expect(made).toHaveLength(3);
    made[2].onopen!();
    expect(states.at(-1)).toBe(true);
    expect(seen).toEqual(['stream.reconnected']);
    // A late event of a replaced stream changes nothing.
    made[0].onopen!();
    expect(seen).toEqual(['stream.reconnected']);
  });

  it('opens nothing again once stopped', () => {
    const { hub, made } = hubWithFakes();
    hub.start();
    made[0].readyState = 2;
    made[0].onerror!();
    hub.stop();
    vi.advanceTimersByTime(60_000);
    expect(made).toHaveLength(1);
  });
});
