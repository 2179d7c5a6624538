// The engine's AI routes as the views call them, with the shapes of their
// answers that the views read.

import { call, get, post } from '../api';
import type { EventData } from './stream';
import type { DraftCalls, DraftView, PutAnswer } from './drafts';
import type { SubmitCalls } from './submit';

export interface AgentEntry {
  id: string;
  display_name?: string;
  state: string;
  installed: boolean;
  enabled: boolean;
  usable?: boolean;
  version?: string | null;
  executable_path?: string | null;
  cli_update?: EventData | null;
  install?: EventData | null;
  login_account?: string | null;
}

export interface Connection {
  id: string;
  vendor?: string;
  label: string;
  state: string;
  error?: string;
  models?: string[];
  default_model?: string | null;
  route?: string;
  method?: string;
}

export interface Method {
  id: string;
  kind: 'key' | 'login' | 'oauth' | string;
  label_key?: string;
  catalog_id?: string;
  agent?: string;
  connection_id?: string;
  available?: boolean;
  needs_base_url?: boolean;
}

export interface Vendor {
  id: string;
  label: string;
  region?: string;
  methods: Method[];
  available?: boolean;
}

export interface Endpoint {
  id: string;
  label?: string;
  has_key?: boolean;
  key_hint?: string;
}

export interface Capabilities {
  agents: AgentEntry[];
  connections?: Connection[];
  vendors?: Vendor[];
  endpoints?: Endpoint[];
  taf_enabled?: boolean;
}

export const capabilities = (refresh = false) => get<Capabilities>('/api/ai/capabilities', { query: { refresh: refresh ? '1' : null } });

export function submitCalls(pj: string | null): SubmitCalls {
  const enc = encodeURIComponent;
  return {
    putPending: (rid, body) => call('PUT', `/api/ai/drafts/pending/${enc(rid)}`, { body, pj }),
    run: (body) => post('/api/ai/run', body, { pj }),
    request: (rid) => get(`/api/ai/requests/${enc(rid)}`, { pj }),
    accept: (rid, file) => post(`/api/ai/drafts/pending/${enc(rid)}/accept`, { file }, { pj }),
  };
}

export function draftCalls(pj: string | null): DraftCalls {
  return {
    read: (file) => get<DraftView>('/api/ai/drafts', { pj, query: { file } }),
    put: (body, keepalive) => call<PutAnswer>('PUT', '/api/ai/drafts', { body, pj, keepalive }),
  };
}

export const sessionView = (sid: string, pj: string | null) => get<EventData>(`/api/ai/sessions/${encodeURIComponent(sid)}`, { pj });

export interface DataFile {
  path: string;
  size: number;
}

export interface NotPlotted {
  row: number;
  column: string;
  reason: string;
}

export interface DataFigureCheck {
  id: string;
  verdict?: string;
  observed?: { rows?: NotPlotted[] } & EventData;
}

export interface DataFigureAnswer {
  task?: {
    task_id?: string;
    outcome?: string | null;
    error?: string | null;
    deduped?: boolean;
    verification?: {
      figure?: { checks?: DataFigureCheck[] };
      unmet?: { id?: string; reason?: string; reason_code?: string }[];
    };
  };
  script?: string;
  stem?: string;
  summary?: { columns?: string[] } | null;
  preview?: { x: string; y: string[]; kind: string; x_is_date?: boolean };
}

// The columns the engine would plot when it asked back, if it said so.
export function dataFigureGuess(a: DataFigureAnswer): { x: string; y: string[]; kind: string } | null {
  const p = a.preview;
  if (!p || typeof p.x !== 'string' || !Array.isArray(p.y) || p.y.length === 0) return null;
  return { x: p.x, y: p.y, kind: p.kind };
}
