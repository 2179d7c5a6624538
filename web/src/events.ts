// The engine's events stream. One stream per tab; every listener sees only
// the events of the tab's project (an event whose `pj` names another project
// is dropped here) and the events that belong to no project.

export type EventData = Record<string, unknown>;
export type Listener = (name: string, data: EventData) => void;

export const EVENT_NAMES = [
  'assets.changed',
  'registry.changed',
  'panel.file_changed',
  'project.error',
  'render.preparing',
  'render.started',
  'render.progress',
  'render.done',
  'render.failed',
  'export.progress',
  'engine.bootstrap',
  'script.input_requested',
  'script.input_autofilled',
  'script.input_closed',
  'input_remap_changed',
  'preparation.session',
  'engine.dependency',
  'engine.package',
  'native.session',
  'project.scan',
  'ai.delta',
  'ai.stalled',
  'ai.task',
  'ai.done',
  'ai.fix',
] as const;

export function belongsTo(data: EventData, pj: string | null): boolean {
  return typeof data.pj !== 'string' || data.pj === pj;
}

// The waits before the hub itself opens a stream the browser gave up on:
// the first, doubled each time up to the last.
export const FIRST_RETRY_MS = 1000;
export const LAST_RETRY_MS = 10_000;

export class EventHub {
  private listeners = new Set<Listener>();
  private source: EventSource | null = null;
  pj: string | null = null;
  // The id the engine gave this tab's stream (`stream.hello`, a stream
  // opened with answers=1): posted to /api/script_input/listen, it makes
  // the tab an answerer of its project's script questions. A reconnected
  // stream gets a new one.
  streamId: string | null = null;

  // While the stream is down: whether it was down, and the timer of a
  // stream opened again by the hub itself.
  private wasDown = false;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;
  private retryDelay = FIRST_RETRY_MS;
  private url = '/api/events?answers=1';

  constructor(
    private readonly onState: (open: boolean) => void,
    private readonly makeSource: (url: string) => EventSource = (url) => new EventSource(url, { withCredentials: true }),
  ) {}

  start(url = '/api/events?answers=1'): void {
    if (this.source || this.retryTimer) return;
    this.url = url;
    this.open();
  }

  private open(): void {
    this.retryTimer = null;
    const src = this.makeSource(this.url);
    this.source = src;
    src.onopen = () => {
      if (this.source !== src) return;
      this.retryDelay = FIRST_RETRY_MS;
      this.onState(true);
      // Events published while the stream was down are lost; listeners
      // reload what they show.
      if (this.wasDown) this.dispatch('stream.reconnected', {});
      this.wasDown = false;
    };
    src.onerror = () => {
      if (this.source !== src) return;
      this.wasDown = true;
      this.onState(false);
      // A reconnect the engine answered with an error (a refused or
      // overloaded moment) ends the browser's own retries for good: this
      // stream is then opened again here, ever more slowly, until it is
      // back or the tab stops it.
      if (src.readyState === 2) {
        src.close();
        this.source = null;
        this.streamId = null;
        this.retryTimer = setTimeout(() => this.open(), this.retryDelay);
        this.retryDelay = Math.min(this.retryDelay * 2, LAST_RETRY_MS);
      }
    };
    src.addEventListener('stream.hello', (ev) => {
      try {
        const parsed: unknown = JSON.parse((ev as MessageEvent<string>).data);
        const id = (parsed as EventData | null)?.stream_id;
        if (typeof id !== 'string') return;
        this.streamId = id;
        this.dispatch('stream.hello', { stream_id: id });
      } catch {
        /* not an event of this engine */
      }
    });
    for (const name of EVENT_NAMES) {
      src.addEventListener(name, (ev) => {
        let data: EventData;
        try {
          const parsed: unknown = JSON.parse((ev as MessageEvent<string>).data);
          if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return;
          data = parsed as EventData;
        } catch {
          return;
        }
        if (belongsTo(data, this.pj)) this.dispatch(name, data);
      });
    }
  }

  stop(): void {
    if (this.retryTimer) clearTimeout(this.retryTimer);
    this.retryTimer = null;
    this.source?.close();
    this.source = null;
    this.streamId = null;
  }

  subscribe(fn: Listener): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private dispatch(name: string, data: EventData): void {
    for (const fn of [...this.listeners]) {
      try {
        fn(name, data);
      } catch (e) {
        console.error(e);
      }
    }
  }
}
