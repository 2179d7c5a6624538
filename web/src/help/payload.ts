// What only the page knows, for an exported or sent diagnostics bundle: a
// snapshot of its state, the trace of recent interactions, and (for a
// problem report) console records, display and shell facts. Every event is
// cut to the fields its type may carry before it leaves the page; names,
// paths and free text never do: identities go out as short hashes
// ("panel:" and 16 hex digits).

export const MAX_EVENTS = 300;
const MAX_CONSOLE = 40;
const MAX_ERRORS = 30;
const MAX_MESSAGE = 4000;
const MAX_STACK = 8000;

// The fields each event type may carry besides seq, ts, t_ms and type.
export const EVENT_FIELDS: Record<string, readonly string[]> = {
  'align.blocked': ['authority_variant', 'display_variant', 'document_variant', 'mode', 'panel', 'reason'],
  'align.commit': ['authority_variant', 'display_variant', 'document_variant', 'exact_authority', 'input_geometry', 'mode', 'move_count', 'output_geometry', 'panel', 'patch_count', 'selected_count'],
  'align.noop': ['mode', 'panel', 'reason'],
  'align.request': ['authority_variant', 'display_variant', 'document_variant', 'exact_authority', 'input_geometry', 'mode', 'panel', 'selected_count'],
  'authority.ready': ['authority_variant', 'document_variant', 'panel'],
  'authority.unavailable': ['authority_variant', 'document_variant', 'panel'],
  'axes.drag.begin': ['anchor_from_document', 'authority_variant', 'display_variant', 'document_variant', 'exact_authority', 'gid', 'panel', 'prop'],
  'axes.drag.commit': ['authority_variant', 'document_variant', 'exact_authority', 'gid', 'panel', 'patch_count', 'prop'],
  'diagnostics.export': ['panel_count', 'trace_count'],
  'display.source_changed': ['authority_variant', 'display_variant', 'document_variant', 'exact', 'file', 'panel', 'render_status', 'stale'],
  'document.commit': ['document_hash_after', 'document_hash_before', 'future_count', 'label_key', 'past_count', 'patch_count', 'patches', 'txn_open'],
  'element.drag.begin': ['anchor_from_document', 'authority_variant', 'display_variant', 'document_variant', 'exact_authority', 'gid', 'panel', 'prop'],
  'element.drag.cancel': ['cancelled', 'gid', 'panel'],
  'element.drag.commit': ['authority_variant', 'document_variant', 'exact_authority', 'gid', 'panel', 'patch_count', 'prop'],
  'invariant.violation': ['authority_variant', 'display_variant', 'document_variant', 'kind', 'operation', 'panel'],
  'layout_version.restore.complete': ['auto_backup_created', 'document_hash_after', 'document_hash_before', 'future_count', 'past_count', 'version'],
  'layout_version.restore.request': ['document_hash', 'future_count', 'past_count', 'version'],
  'layout_version.save': ['auto', 'document_hash', 'version'],
  'preview.begin': ['history_mode', 'panel', 'render_variant', 'session'],
  'preview.cancel': ['duration_ms', 'panel', 'reason', 'session'],
  'preview.commit': ['await_variant', 'panel', 'patch_count', 'render_variant', 'session'],
  'preview.retire': ['duration_ms', 'panel', 'reason', 'session'],
  'redo.complete': ['document_hash_after', 'document_hash_before', 'future_count', 'label_key', 'ok', 'past_count'],
  'redo.request': ['future_count', 'past_count', 'txn_open'],
  'render.error': ['code', 'duration_ms', 'file', 'variant'],
  'render.request': ['file', 'policy', 'preview_dpi', 'variant'],
  'render.stale': ['file', 'variant_count'],
  'render.success': ['duration_ms', 'element_count', 'file', 'rev', 'size_mm', 'variant', 'warning_count'],
  'render.svg_evicted': ['bytes', 'file', 'scope', 'variant'],
  'resize.begin': ['anchor_from_document', 'authority_variant', 'display_variant', 'document_variant', 'exact_authority', 'gid', 'panel', 'prop'],
  'resize.commit': ['authority_variant', 'document_variant', 'exact_authority', 'gid', 'panel', 'patch_count', 'prop'],
  'selection.changed': ['object_count', 'panel', 'selected_count', 'selected_gids', 'selection_kind'],
  'transaction.begin': ['label_key', 'replaced_open_txn'],
  'transaction.cancel': ['label_key', 'patch_count'],
  'transaction.end': ['document_hash_after', 'label_key', 'past_count', 'patch_count'],
  'ui.unexpected_error': ['error_name', 'message_hash', 'source'],
  'undo.complete': ['document_hash_after', 'document_hash_before', 'future_count', 'label_key', 'ok', 'past_count'],
  'undo.request': ['future_count', 'past_count', 'txn_open'],
};

const ERROR_NAMES = ['Error', 'URIError', 'EvalError', 'TypeError', 'AbortError', 'RangeError', 'SyntaxError', 'DOMException', 'ReferenceError'];

// FNV-1a over the text's UTF-8 bytes, 64 bits: "prefix:" and 16 hex digits.
export function shortHash(prefix: string, text: string): string {
  let h = 0xcbf29ce484222325n;
  for (const b of new TextEncoder().encode(text)) {
    h ^= BigInt(b);
    h = (h * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return `${prefix}:${h.toString(16).padStart(16, '0')}`;
}

export type FieldValue = string | number | boolean | null | FieldValue[] | { [k: string]: FieldValue };

export interface TraceEvent {
  seq: number;
  ts: number;
  t_ms: number;
  type: string;
  [field: string]: FieldValue;
}

// The event as it may leave the page: its fixed keys and the fields its
// type allows, or null for a type nobody listed.
export function filterEvent(ev: TraceEvent): TraceEvent | null {
  const allowed = EVENT_FIELDS[ev.type];
  if (!allowed) return null;
  const out: TraceEvent = { seq: ev.seq, ts: ev.ts, t_ms: ev.t_ms, type: ev.type };
  for (const k of allowed) if (ev[k] !== undefined) out[k] = ev[k];
  return out;
}

// The page's recent interactions, newest last, at most MAX_EVENTS.
export class InteractionTrace {
  private events: TraceEvent[] = [];
  private seq = 0;
  constructor(private readonly now: () => number = Date.now, private readonly started: number = now()) {}

  record(type: string, fields: Record<string, FieldValue> = {}): void {
    const ts = Math.max(0, Math.floor(this.now()));
    const ev = filterEvent({ ...fields, seq: this.seq++, ts, t_ms: Math.max(0, ts - this.started), type });
    if (!ev) return;
    this.events.push(ev);
    if (this.events.length > MAX_EVENTS) this.events.splice(0, this.events.length - MAX_EVENTS);
  }

  list(): TraceEvent[] {
    return this.events.map((e) => ({ ...e }));
  }

  sessionMs(): number {
    return Math.max(0, Math.floor(this.now() - this.started));
  }
}

// One record of the console or of an uncaught error, kept for a report.
export interface ConsoleRecord {
  t: number;
  level?: string;
  kind?: string;
  message: string;
  stack: string;
}

class Ring<T> {
  private items: T[] = [];
  constructor(private readonly max: number) {}
  push(item: T): void {
    this.items.push(item);
    if (this.items.length > this.max) this.items.shift();
  }
  list(): T[] {
    return [...this.items];
  }
}

export const trace = new InteractionTrace();
const consoleRecords = new Ring<ConsoleRecord>(MAX_CONSOLE);
const errorRecords = new Ring<ConsoleRecord>(MAX_ERRORS);

function errorName(e: unknown): string {
  const name = (e as Error)?.name;
  return typeof name === 'string' && ERROR_NAMES.includes(name) ? name : 'other';
}

function recordError(source: 'window_error' | 'unhandled_rejection', e: unknown, message: string): void {
  trace.record('ui.unexpected_error', { error_name: errorName(e), message_hash: shortHash('msg', message), source });
  errorRecords.push({ t: Date.now(), kind: source, message: message.slice(0, MAX_MESSAGE), stack: String((e as Error)?.stack ?? '').slice(0, MAX_STACK) });
}

let watching = false;
// Starts keeping the page's uncaught errors and console warnings and
// errors, once.
export function watchPage(win: Window = window): void {
  if (watching) return;
  watching = true;
  win.addEventListener('error', (ev) => recordError('window_error', ev.error, String(ev.message ?? '')));
  win.addEventListener('unhandledrejection', (ev) => recordError('unhandled_rejection', ev.reason, String((ev.reason as Error)?.message ?? ev.reason)));
  for (const level of ['warn', 'error'] as const) {
    const con = (win as unknown as { console: Console }).console;
    const original = con[level].bind(con);
    con[level] = (...args: unknown[]) => {
      consoleRecords.push({ t: Date.now(), level, message: args.map((a) => (typeof a === 'string' ? a : String(a))).join(' ').slice(0, MAX_MESSAGE), stack: '' });
      original(...args);
    };
  }
}

// A panel of the page, as the snapshot counts it.
export interface PanelFacts {
  id: string;
  file: string;
  kind: string;
  failing: boolean;
}

const PANEL_KINDS = ['image', 'runtime', 'unknown', 'matplotlib'];

export function frontendState(panels: readonly PanelFacts[], sessionMs: number): Record<string, FieldValue> {
  return {
    schema_version: 1,
    session_ms: sessionMs,
    document: { panel_count: panels.length, object_count: 0, canvas_count: 0 },
    panels: panels.slice(0, 64).map((p) => ({
      panel: shortHash('panel', p.id),
      file: shortHash('file', p.file),
      kind: PANEL_KINDS.includes(p.kind) ? p.kind : 'unknown',
      render_status: p.failing ? 'error' : 'idle',
    })),
  };
}

// The extras a problem report may carry when the user ticks them.
export interface DetailOptions {
  source: boolean;
  crash_reports: boolean;
  corrupt_sessions: boolean;
}

export function displayFacts(win: Window, lang: string): Record<string, FieldValue> {
  return {
    language: lang,
    languages: [...(win.navigator.languages ?? [])].slice(0, 8),
    device_pixel_ratio: win.devicePixelRatio,
    window_width: win.innerWidth,
    window_height: win.innerHeight,
    screen_width: win.screen.width,
    screen_height: win.screen.height,
    screen_avail_width: win.screen.availWidth,
    screen_avail_height: win.screen.availHeight,
    color_depth: win.screen.colorDepth,
    visual_viewport_scale: win.visualViewport?.scale ?? 1,
  };
}

// The body of an exported bundle's request.
export function exportPayload(panels: readonly PanelFacts[]): Record<string, FieldValue> {
  trace.record('diagnostics.export', { panel_count: panels.length, trace_count: trace.list().length });
  return { frontend_state: frontendState(panels, trace.sessionMs()), interaction_trace: trace.list() };
}

// The body of a problem report's preparation: the export's parts, the
// console and error records, display and shell facts, and the ticked extras.
export function reportPayload(panels: readonly PanelFacts[], options: DetailOptions, win: Window, lang: string, desktop: boolean): Record<string, FieldValue> {
  return {
    frontend_state: frontendState(panels, trace.sessionMs()),
    interaction_trace: trace.list(),
    detail_options: { ...options },
    detail: {
      console: consoleRecords.list() as unknown as FieldValue[],
      errors: errorRecords.list() as unknown as FieldValue[],
      display: displayFacts(win, lang),
      shell: { user_agent: win.navigator.userAgent.slice(0, 300), platform: String(win.navigator.platform ?? '').slice(0, 300), desktop },
    },
  };
}
