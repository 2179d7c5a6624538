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
] as const;

export function belongsTo(data: EventData, pj: string | null): boolean {
  return typeof data.pj !== 'string' || data.pj === pj;
}

export class EventHub {
  private listeners = new Set<Listener>();
  private source: EventSource | null = null;
  pj: string | null = null;
  // The id the engine gave this tab's stream (`stream.hello`, a stream
  // opened with answers=1): posted to /api/script_input/listen, it makes
  // the tab an answerer of its project's script questions. A reconnected
  // stream gets a new one.
  streamId: string | null = null;

  constructor(private readonly onState: (open: boolean) => void) {}

  start(url = '/api/events?answers=1'): void {
    if (this.source) return;
    const src = new EventSource(url, { withCredentials: true });
    this.source = src;
    let wasDown = false;
    src.onopen = () => {
      this.onState(true);
      // Events published while the stream was down are lost; listeners
      // reload what they show.
      if (wasDown) this.dispatch('stream.reconnected', {});
      wasDown = false;
    };
    src.onerror = () => {
      wasDown = true;
      this.onState(false);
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
