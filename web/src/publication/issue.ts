// The record of one finding of a figure check, as the engine's preflight and
// interference detector give it, and the readers of manifests and specs
// that the checks share. Values that may be absent read as null; a boolean
// is never a number.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

export interface Message {
  key: string;
  params: JsonObject;
}

export interface Issue {
  id: string;
  severity: string;
  text: string;
  message: Message;
  object_ids: string[];
  gids: string[];
  detail: JsonObject;
}

export const SEVERITIES = ['error', 'warn', 'not_verifiable', 'suggestion'] as const;
export const DEFAULT_SEVERITY = 'warn';

// A run that met a value it cannot use; callers report a failed preflight.
export class PreflightError extends Error {
  readonly code = 'preflight_invalid';
}

export const isObject = (v: unknown): v is JsonObject => typeof v === 'object' && v !== null && !Array.isArray(v);

export function get(obj: unknown, key: string): Json {
  if (!isObject(obj)) return null;
  return Object.prototype.hasOwnProperty.call(obj, key) ? obj[key] : null;
}

// The value of an element's editable property: the `value` of the first
// `editable` entry with that `prop`; null when there is none.
export function field(element: unknown, prop: string): Json {
  const ed = get(element, 'editable');
  if (!Array.isArray(ed)) return null;
  for (const e of ed) if (isObject(e) && e.prop === prop) return get(e, 'value');
  return null;
}

// The family a text element is drawn in, for the family checks: the face
// the worker found drawing it (`face`), else the family it asks for (its
// `fontfamily` as text, or the first of matplotlib's family list). A family
// asked for may not be installed, and then the face tells what the export
// holds. Empty when the element has no `fontfamily` to judge.
export function drawnFamily(element: unknown): string {
  const asked = field(element, 'fontfamily');
  const first = Array.isArray(asked) && asked.length ? asked[0] : asked;
  if (typeof first !== 'string' || first === '') return '';
  const face = get(element, 'face');
  return typeof face === 'string' && face !== '' ? face : first;
}

export const num = (v: unknown): number | null => (typeof v === 'number' ? v : null);
export const numOr = (v: unknown, fallback: number) => num(v) ?? fallback;
export const isTrue = (v: unknown) => v === true;
export const isFalse = (v: unknown) => v === false;
export const textOf = (v: unknown) => (typeof v === 'string' ? v : '');
export const nonemptyText = (v: unknown): v is string => typeof v === 'string' && v !== '';
export const listOf = (v: unknown): Json[] => (Array.isArray(v) ? v : []);

// A value as text the way the checks quote it: a text as it is, null as
// None, anything else as its JSON form.
export function asText(v: unknown): string {
  if (typeof v === 'string') return v;
  if (v === null || v === undefined) return 'None';
  return JSON.stringify(v);
}

// The profile's severity of a check; `warn` for anything it does not rate.
export function severityOf(profile: unknown, checkId: string): string {
  const v = get(get(profile, 'severity'), checkId);
  return typeof v === 'string' && (SEVERITIES as readonly string[]).includes(v) ? v : DEFAULT_SEVERITY;
}

export interface Summary {
  errors: Issue[];
  warnings: Issue[];
  not_verifiable: Issue[];
  suggestions: Issue[];
  counts: Record<string, number>;
  blocking: boolean;
}

// Issues grouped by severity; export is blocked exactly when one is an error.
export function summarize(issues: Issue[]): Summary {
  const buckets = new Map<string, Issue[]>(SEVERITIES.map((s) => [s, []]));
  for (const i of issues) {
    if (typeof i.severity !== 'string') throw new PreflightError('issue without severity');
    if (!buckets.has(i.severity)) buckets.set(i.severity, []);
    buckets.get(i.severity)!.push(i);
  }
  const counts: Record<string, number> = {};
  for (const [s, list] of buckets) counts[s] = list.length;
  return {
    errors: buckets.get('error')!,
    warnings: buckets.get('warn')!,
    not_verifiable: buckets.get('not_verifiable')!,
    suggestions: buckets.get('suggestion')!,
    counts,
    blocking: buckets.get('error')!.length > 0,
  };
}

// The collector of one run: one issue per check id, in order of first hit;
// for ranked checks the worst hit words the issue and gives its detail.
export class Sink {
  private readonly entries: { issue: Issue; objects: Set<string>; gids: Set<string>; worst: number | null }[] = [];
  private readonly index = new Map<string, number>();

  constructor(private readonly profile: unknown) {}

  add(id: string, text: string, key: string, params: JsonObject = {}, objectIds: string[] = [], gids: string[] = [],
      detail: JsonObject | null = null, worse: number | null = null): void {
    let at = this.index.get(id);
    const first = at === undefined;
    if (at === undefined) {
      at = this.entries.length;
      this.index.set(id, at);
      this.entries.push({
        issue: { id, severity: severityOf(this.profile, id), text, message: { key, params }, object_ids: [], gids: [], detail: {} },
        objects: new Set(),
        gids: new Set(),
        worst: null,
      });
    }
    const e = this.entries[at];
    for (const o of objectIds) if (!e.objects.has(o)) (e.objects.add(o), e.issue.object_ids.push(o));
    for (const g of gids) if (!e.gids.has(g)) (e.gids.add(g), e.issue.gids.push(g));
    let newWorst = false;
    if (worse !== null && (e.worst === null || worse > e.worst)) {
      e.worst = worse;
      newWorst = true;
    }
    if (!first && !newWorst) return;
    e.issue.text = text;
    e.issue.message = { key, params };
    if (detail) Object.assign(e.issue.detail, detail);
  }

  result(): Issue[] {
    return this.entries.map((e) => e.issue);
  }
}
