// JSON calls to the engine. Every call of a project's route names the
// tab's project with `pj`, so several tabs can show several projects.

import type { ErrorRecord } from './i18n';

export class ApiError extends Error implements ErrorRecord {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
    readonly params: Record<string, unknown> = {},
    readonly body: Record<string, unknown> = {},
  ) {
    super(message);
  }

  get traceback(): string {
    return typeof this.body.traceback === 'string' ? this.body.traceback : '';
  }
}

export function withQuery(path: string, query: Record<string, string | number | null | undefined>): string {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(query)) if (v !== null && v !== undefined && v !== '') q.set(k, String(v));
  const s = q.toString();
  if (!s) return path;
  return path + (path.includes('?') ? '&' : '?') + s;
}

export async function errorOf(resp: Response): Promise<ApiError> {
  let body: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(await resp.text());
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) body = parsed as Record<string, unknown>;
  } catch {
    body = {};
  }
  const code = typeof body.code === 'string' && body.code ? body.code : 'http_error';
  const message = typeof body.error === 'string' ? body.error : '';
  const params = recordParams(body, { status: resp.status });
  if (code === 'http_error') params.status = resp.status;
  return new ApiError(resp.status, code, message, params, body);
}

// The wording parameters of an error record: its `params`, and the fields
// that name its subject beside them (a worker failure's `module`).
export function recordParams(body: Record<string, unknown>, fallback: Record<string, unknown> = {}): Record<string, unknown> {
  const params: Record<string, unknown> =
    body.params && typeof body.params === 'object' ? { ...(body.params as Record<string, unknown>) } : { ...fallback };
  for (const [k, v] of Object.entries(body)) {
    if (k === 'error' || k === 'code' || k === 'traceback' || k === 'params' || k in params) continue;
    if (typeof v === 'string' || typeof v === 'number') params[k] = v;
  }
  return params;
}

export interface CallOptions {
  body?: unknown;
  pj?: string | null;
  query?: Record<string, string | number | null | undefined>;
  signal?: AbortSignal;
  // Sent even while the page closes (its answer is then never read).
  keepalive?: boolean;
}

// Told when the engine answers 401: the session is gone (the engine was
// restarted, or the address's one-time sign-in has lapsed).
let unauthorized: (() => void) | null = null;
export function onUnauthorized(fn: (() => void) | null): void {
  unauthorized = fn;
}

export async function call<T>(method: string, path: string, opts: CallOptions = {}): Promise<T> {
  const url = withQuery(path, { ...(opts.query ?? {}), pj: opts.pj ?? undefined });
  const init: RequestInit = { method, credentials: 'same-origin', signal: opts.signal, headers: {}, keepalive: opts.keepalive === true };
  if (opts.body !== undefined) {
    init.body = JSON.stringify(opts.body);
    (init.headers as Record<string, string>)['Content-Type'] = 'application/json';
  }
  let resp: Response;
  try {
    resp = await fetch(url, init);
  } catch (e) {
    if ((e as Error).name === 'AbortError') throw e;
    throw new ApiError(0, 'network_error', String(e));
  }
  if (!resp.ok) {
    if (resp.status === 401) unauthorized?.();
    throw await errorOf(resp);
  }
  const text = await resp.text();
  return (text ? JSON.parse(text) : {}) as T;
}

export const get = <T>(path: string, opts?: CallOptions) => call<T>('GET', path, opts);
export const post = <T>(path: string, body: unknown, opts?: CallOptions) => call<T>('POST', path, { ...opts, body });

// Redeems the one-time launch nonce of the address's `#dnonce=` fragment for
// the session cookie. The nonce is taken out of the address bar before the
// request, so it is never kept in history, bookmarks or a reload, and it is
// held only in this function. Without a nonce, an existing cookie may still
// be valid (a reload): the ping tells.
export async function signIn(loc: Location = window.location, hist: History = window.history): Promise<boolean> {
  const m = /(?:^#|&)dnonce=([^&]*)/.exec(loc.hash);
  if (m) {
    const nonce = decodeURIComponent(m[1]);
    hist.replaceState(hist.state, '', loc.pathname + loc.search);
    try {
      await post('/api/session/bootstrap', { nonce });
      return true;
    } catch (e) {
      if (!(e instanceof ApiError) || e.code !== 'bad_nonce') throw e;
    }
  }
  try {
    await get('/api/session/ping');
    return true;
  } catch (e) {
    if (e instanceof ApiError && (e.status === 401 || e.status === 403)) return false;
    throw e;
  }
}
