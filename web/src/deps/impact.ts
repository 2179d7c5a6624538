// What a confirmed dependency change will do, read from the engine's
// impact record: the packages it installs, where (the project's own
// environment changed in place, or Quorvel's managed environment, whose
// new generation replaces the old one whole), whether an environment is
// created or a private Python downloaded. The interface shows exactly the
// record whose digest it echoes.

export interface ImpactRecord {
  target_kind?: string;
  scope?: string;
  installs?: string[];
  adapter?: string[];
  constraints?: string[];
  groups?: string[];
  require_hashes?: boolean;
  creates_environment?: boolean;
  modifies_user_environment?: boolean;
  private_python?: { id?: string; version?: string; origin?: string; download_bytes?: number } | null;
  rollback?: string;
  scope_policy?: string;
  drops?: string[];
  changes?: string[];
  user_specified?: { import_name: string; requirement: string; trust: string }[];
}

export interface ImpactSummary {
  target: 'project_venv' | 'quorvel_managed' | string;
  inPlace: boolean; // the user's environment is changed with no rollback
  installs: string[];
  adapter: string[];
  createsEnvironment: boolean;
  python: { version: string; bytes: number } | null;
  groups: string[];
  drops: string[];
  changes: string[];
  unverified: string[]; // requirements the user named, unchecked by the engine
  hashes: boolean;
}

const list = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function impactSummary(impact: ImpactRecord | null | undefined): ImpactSummary | null {
  if (!impact || typeof impact !== 'object') return null;
  const inPlace = impact.modifies_user_environment === true || impact.rollback === 'none_partial_changes_possible';
  const pp = impact.private_python;
  return {
    target: impact.target_kind ?? (inPlace ? 'project_venv' : 'quorvel_managed'),
    inPlace,
    installs: list(impact.installs),
    adapter: list(impact.adapter),
    createsEnvironment: impact.creates_environment === true,
    python: pp && typeof pp === 'object' ? { version: pp.version ?? '', bytes: typeof pp.download_bytes === 'number' ? pp.download_bytes : 0 } : null,
    groups: list(impact.groups),
    drops: list(impact.drops),
    changes: list(impact.changes),
    unverified: Array.isArray(impact.user_specified) ? impact.user_specified.map((u) => u.requirement).filter(Boolean) : [],
    hashes: impact.require_hashes === true,
  };
}

export function megabytes(bytes: number): string {
  return (bytes / 1_000_000).toFixed(bytes >= 10_000_000 ? 0 : 1);
}
