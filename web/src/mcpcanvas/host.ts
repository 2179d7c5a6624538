// The canvas page's one channel: the AI host that embeds it. Through the
// MCP Apps bridge (JSON-RPC 2.0 over postMessage with the parent window) or
// the host's own `window.openai` object, it hands the page the result of the
// tool that opened it and relays the page's tool calls to the Quorvel MCP
// server. The page contacts no address of its own.

export interface ToolResult {
  content?: { type: string; text?: string }[];
  structuredContent?: Record<string, unknown>;
  isError?: boolean;
}

interface Pending {
  resolve: (v: unknown) => void;
  reject: (e: Error) => void;
}

interface OpenAiGlobals {
  toolOutput?: Record<string, unknown> | null;
  locale?: string;
  callTool?: (name: string, args: Record<string, unknown>) => Promise<ToolResult>;
}

// Tool calls made by the page carry this mark: the server counts no usage
// for them.
export const ORIGIN = { origin: 'canvas' };
const REQUEST_TIMEOUT_MS = 120_000;

export class HostBridge {
  private next = 1;
  private pending = new Map<number, Pending>();
  private resultListeners: ((r: ToolResult) => void)[] = [];
  private localeListeners: ((locale: string) => void)[] = [];

  constructor(private readonly win: Window = window) {
    win.addEventListener('message', (ev: MessageEvent) => this.receive(ev));
    win.addEventListener('openai:set_globals', () => this.fromOpenAi());
  }

  private get openai(): OpenAiGlobals | undefined {
    return (this.win as unknown as { openai?: OpenAiGlobals }).openai;
  }

  onToolResult(listener: (r: ToolResult) => void): void {
    this.resultListeners.push(listener);
  }

  // The language the host shows its own interface in (a BCP 47 tag), when
  // it says: at the start and whenever it changes.
  onLocale(listener: (locale: string) => void): void {
    this.localeListeners.push(listener);
  }

  private emit(r: ToolResult): void {
    for (const l of this.resultListeners) l(r);
  }

  private emitLocale(context: unknown): void {
    const locale = (context as { locale?: unknown } | null | undefined)?.locale;
    if (typeof locale === 'string' && locale) for (const l of this.localeListeners) l(locale);
  }

  private fromOpenAi(): void {
    this.emitLocale(this.openai);
    const out = this.openai?.toolOutput;
    if (out && typeof out === 'object') this.emit({ structuredContent: out });
  }

  private receive(ev: MessageEvent): void {
    if (ev.source !== this.win.parent) return;
    const m = ev.data as Record<string, unknown> | null;
    if (!m || typeof m !== 'object' || m.jsonrpc !== '2.0') return;
    if (typeof m.id === 'number' && !('method' in m)) {
      const p = this.pending.get(m.id);
      if (!p) return;
      this.pending.delete(m.id);
      const err = m.error as { message?: string } | undefined;
      if (err) p.reject(new Error(err.message ?? 'host error'));
      else p.resolve(m.result);
      return;
    }
    if (m.method === 'ui/notifications/tool-result' && m.params && typeof m.params === 'object') {
      this.emit(m.params as ToolResult);
    } else if (m.method === 'ui/notifications/host-context-changed') {
      this.emitLocale(m.params);
    }
  }

  private request(method: string, params: Record<string, unknown>): Promise<unknown> {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.win.setTimeout(() => {
        if (this.pending.delete(id)) reject(new Error(`${method}: no answer from the host`));
      }, REQUEST_TIMEOUT_MS);
      this.win.parent.postMessage({ jsonrpc: '2.0', id, method, params }, '*');
    });
  }

  async start(): Promise<void> {
    if (this.openai) {
      this.fromOpenAi();
      return;
    }
    if (this.win.parent === this.win) return;
    const answer = (await this.request('ui/initialize', {
      protocolVersion: '2025-06-18',
      appInfo: { name: 'quorvel-canvas', version: '1' },
      appCapabilities: {},
    })) as { hostContext?: unknown } | null;
    this.emitLocale(answer?.hostContext);
    this.win.parent.postMessage({ jsonrpc: '2.0', method: 'ui/notifications/initialized', params: {} }, '*');
  }

  async callTool(name: string, args: Record<string, unknown>): Promise<ToolResult> {
    const withOrigin = { ...args, ...ORIGIN };
    const openai = this.openai;
    if (openai?.callTool) return openai.callTool(name, withOrigin);
    return (await this.request('tools/call', { name, arguments: withOrigin })) as ToolResult;
  }
}
