// Following a background flow of the engine by polling its GET route: a
// device-code sign-in (at the interval the flow names, never faster than
// two seconds), an agent's install or its sign-in program. The loop ends
// at a final state, or when the page stops it.

export const FLOW_FINAL = new Set(['signed_in', 'expired', 'denied', 'cancelled', 'failed']);

export interface FlowView {
  flow_id: string;
  provider?: string;
  region?: string;
  state: string;
  user_code?: string;
  verification_uri_complete?: string;
  expires_at?: number;
  interval?: number;
  endpoint_id?: string;
}

// Seconds to the next poll of a waiting flow.
export function pollDelay(view: { interval?: unknown }): number {
  const n = typeof view.interval === 'number' && Number.isFinite(view.interval) ? view.interval : 5;
  return Math.max(2, n);
}

export interface PollOptions<T> {
  read: () => Promise<T>;
  done: (view: T) => boolean;
  delayS: (view: T) => number;
  onView: (view: T) => void;
  sleep?: (ms: number, signal: AbortSignal) => Promise<void>;
  signal: AbortSignal;
}

export function sleepFor(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    }
    signal.addEventListener('abort', done);
  });
}

// Reads until `done` says so; a read that fails ends the loop with its
// error. The last view read is returned (null when stopped first).
export async function pollUntil<T>(o: PollOptions<T>): Promise<T | null> {
  const sleep = o.sleep ?? sleepFor;
  let last: T | null = null;
  while (!o.signal.aborted) {
    const view = await o.read();
    if (o.signal.aborted) break;
    last = view;
    o.onView(view);
    if (o.done(view)) return view;
    await sleep(o.delayS(view) * 1000, o.signal);
  }
  return last;
}
