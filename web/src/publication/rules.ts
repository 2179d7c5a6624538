// Where the rules a figure is judged by come from: the profile store's
// specification profiles (built-in and the user's own), and journals of
// the catalogue (the seed that ships with the engine, or the catalogue the
// engine's sync assembled), each journal folded onto the neutral base
// profile. A canvas keeps a snapshot of the rules it was given; the choice
// is also remembered per project so the figure editor judges by the same.

import { ApiError, get, post } from '../api';
import seedFile from '../engine-tables/journals.json';
import publicationFile from '../engine-tables/publication.json';
import { isObject, type JsonObject } from './issue';
import { BASE_PROFILE_ID, hasRules, journalProfile, listJournals, withPack, type Catalog } from './journals';
import { derivePageColumns } from './preflight';

export interface ProfileRecord {
  id: string;
  kind: 'spec' | 'style';
  schema_version: number;
  revision: number;
  display_name: string;
  name_key: string;
  version: string;
  created_at: number;
  updated_at: number;
  built_in: boolean;
  read_only: boolean;
  is_default: boolean;
  derived_from: string;
  warnings: string[];
  data: JsonObject;
}

// The rules a canvas is judged by: a profile, or a journal on the base
// profile; `profile` is the effective profile as it was when picked.
export interface RulesChoice {
  profile_id: string;
  name: string;
  // A built-in profile's key, by which its name is shown in each language.
  name_key?: string;
  journal_id?: string;
  profile: JsonObject;
}

export const seedCatalog = seedFile as unknown as Catalog;

export function baseProfile(): JsonObject {
  const p = (publicationFile as unknown as { profiles: Record<string, JsonObject> }).profiles[BASE_PROFILE_ID];
  return structuredClone(p);
}

export async function specProfiles(): Promise<ProfileRecord[]> {
  const a = await get<{ profiles: ProfileRecord[] }>('/api/profiles/spec');
  return a.profiles ?? [];
}

// The catalogue to pick journals from: the engine's assembled one when its
// sync has one, else the seed.
export async function syncedCatalog(): Promise<Catalog> {
  try {
    const a = await post<{ catalog?: unknown }>('/api/journal-catalog/sync', { have: seedCatalog.catalog_rev });
    if (isObject(a.catalog) && isObject(a.catalog.journals)) return a.catalog as unknown as Catalog;
  } catch {
    /* offline or switched off: the seed serves */
  }
  return seedCatalog;
}

// The catalogue with the journal's rules in it, downloading its pack when
// only the index names it. Throws `journal_unavailable` with the state.
export async function withJournalRules(cat: Catalog, journalId: string): Promise<Catalog> {
  if (hasRules(cat, journalId)) return cat;
  const a = await post<{ state?: string; code?: string | null; bundle?: unknown }>('/api/journal-catalog/journal', { id: journalId });
  if (a.state === 'ready' && a.bundle) return withPack(cat, a.bundle);
  if (a.state === 'ready') return cat;
  throw new ApiError(0, 'journal_unavailable', a.code ?? a.state ?? '', { state: a.state ?? '', code: a.code ?? '' });
}

export function profileChoice(r: ProfileRecord): RulesChoice {
  return { profile_id: r.id, name: r.display_name, ...(r.built_in ? { name_key: r.name_key } : {}), profile: structuredClone(r.data) };
}

export function journalChoice(cat: Catalog, journalId: string): RulesChoice {
  const j = cat.journals[journalId];
  return {
    profile_id: BASE_PROFILE_ID,
    journal_id: journalId,
    name: typeof j?.label === 'string' ? j.label : journalId,
    profile: journalProfile(cat, journalId, baseProfile()),
  };
}

export function isChoice(v: unknown): v is RulesChoice {
  return isObject(v) && typeof v.profile_id === 'string' && isObject(v.profile) && typeof v.name === 'string';
}

const CHOICE_KEY = 'quorvel.rules.';

export function rememberChoice(pj: string | null, choice: RulesChoice | null): void {
  if (!pj) return;
  try {
    if (choice) localStorage.setItem(CHOICE_KEY + pj, JSON.stringify(choice));
    else localStorage.removeItem(CHOICE_KEY + pj);
  } catch {
    /* the choice lasts for this page */
  }
}

export function recalledChoice(pj: string | null): RulesChoice | null {
  if (!pj) return null;
  try {
    const v: unknown = JSON.parse(localStorage.getItem(CHOICE_KEY + pj) ?? 'null');
    return isChoice(v) ? v : null;
  } catch {
    return null;
  }
}

export interface Column {
  id: string;
  label: unknown;
  width_mm: number;
}

// The exact column widths a profile names (its page columns, else its
// single and double widths).
export function profileColumns(profile: JsonObject): Column[] {
  return derivePageColumns(profile)
    .filter((c) => (c.qualifier ?? 'exact') === 'exact' && typeof c.width_mm === 'number')
    .map((c) => ({ id: String(c.id ?? ''), label: c.label, width_mm: c.width_mm as number }));
}

export const columnLabel = (label: unknown, lang: string, id: string) =>
  isObject(label) ? String((lang === 'zh-CN' ? label.zh : label.en) ?? id) : typeof label === 'string' ? label : id;

// A page width the canvas offers beside A4 and Letter: one column of the
// canvas's rules or of a journal of the catalogue.
export interface ColumnPreset extends Column {
  key: string;
}

export interface ColumnPresetGroup {
  key: string;
  name: string;
  columns: ColumnPreset[];
}

// The column presets: the canvas's own rules first, then every journal of
// the catalogue with rules, folded as the rules picker folds it; groups
// without an exact width are left out.
export function columnPresets(cat: Catalog | null, choice: RulesChoice | null, base: JsonObject = baseProfile()): ColumnPresetGroup[] {
  const groups: ColumnPresetGroup[] = [];
  const add = (key: string, name: string, profile: JsonObject) => {
    const columns = profileColumns(profile).map((c) => ({ ...c, key: `${key}/${c.id}` }));
    if (columns.length) groups.push({ key, name, columns });
  };
  if (choice) add('rules', choice.name, choice.profile);
  if (cat)
    for (const j of listJournals(cat))
      if (j.journal_id !== choice?.journal_id && hasRules(cat, j.journal_id)) add(`j:${j.journal_id}`, j.label, journalProfile(cat, j.journal_id, base));
  return groups;
}

// The name of a profile as the interface shows it: a built-in profile's
// by its key in the chosen language (the engine names them in Chinese), a
// user's own as they named it.
const BUILTIN_NAMES: Record<string, readonly [string, string]> = {
  'builtin.style.default': ['默认样式', 'Default style'],
  'builtin.spec.general-v1': ['通用期刊图', 'General journal figure'],
  'builtin.spec.thesis-cn-v1': ['中文学位论文', 'Chinese thesis'],
  'builtin.spec.journal-base-v1': ['期刊规则底版', 'Journal rules base'],
};

export function profileName(lang: 'zh-CN' | 'en-US', p: Pick<ProfileRecord, 'display_name' | 'name_key' | 'built_in'>): string {
  const pair = p.built_in ? BUILTIN_NAMES[p.name_key] : undefined;
  return pair ? pair[lang === 'zh-CN' ? 0 : 1] : p.display_name;
}

export function choiceName(lang: 'zh-CN' | 'en-US', c: RulesChoice): string {
  return c.name_key ? profileName(lang, { display_name: c.name, name_key: c.name_key, built_in: true }) : c.name;
}
