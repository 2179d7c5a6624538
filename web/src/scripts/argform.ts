// The arguments form of a script that reads its command line with
// argparse: the fields come from the engine's static reading of the
// script's parser, and the values the user types become the ordered token
// list the script is run with. The schema only suggests the form; the
// tokens are what counts, so nothing here refuses a run the user asks for
// beyond the fields they must fill.

export interface ArgDefault {
  kind: 'literal' | 'suppress' | 'dynamic' | string;
  display?: string;
}

export interface ArgRecord {
  id: string;
  flags: string[];
  positional: boolean;
  action: string;
  nargs: number | string | null;
  required: boolean | null;
  default: ArgDefault | null;
  choices: string[] | null;
  type: string | null;
  role: string | null;
  help: string | null;
  hidden: boolean;
  metavar: string | null;
  group: string | null;
  dest: string;
  arity: number | string;
  editable: boolean;
}

export interface ArgSchema {
  status: string;
  reasons: string[];
  form_enabled: boolean;
  arguments: ArgRecord[];
  exclusive_groups?: { id: string; required: boolean; members: string[] }[];
  negative_number_options?: boolean;
  negative_number_options_extended?: boolean;
  python_version?: string | null;
}

export type FieldKind = 'switch' | 'tristate' | 'choice' | 'number' | 'text' | 'list';

export interface Field {
  id: string;
  label: string; // "--sample / -s", or the positional's name
  option: string | null; // the option string the tokens use; null for a positional
  positional: boolean;
  kind: FieldKind;
  choices: string[];
  required: boolean;
  defaultText: string | null;
  help: string | null;
  numberType: 'int' | 'float' | null;
  role: string | null;
  group: string | null;
  // The negated option of a boolean_optional flag (--no-x).
  negated: string | null;
}

export interface ArgForm {
  enabled: boolean;
  status: string;
  reasons: string[];
  fields: Field[];
  // Arguments the form cannot offer (hidden, counted, custom actions).
  notShown: number;
}

export type Values = Record<string, string | boolean | undefined>;

const SWITCH_ACTIONS = new Set(['store_true', 'store_false', 'store_const']);

function longest(flags: string[]): string {
  return flags.find((f) => f.startsWith('--') && f.length > 2) ?? flags[0];
}

function fieldOf(a: ArgRecord): Field | null {
  if (!a.editable || !a.flags.length) return null;
  const option = a.positional ? null : longest(a.flags);
  let kind: FieldKind;
  if (SWITCH_ACTIONS.has(a.action)) kind = 'switch';
  else if (a.action === 'boolean_optional') kind = 'tristate';
  else if (a.choices && a.choices.length && a.arity === 1) kind = 'choice';
  else if (a.arity !== 1 || a.action === 'append' || a.action === 'extend') kind = 'list';
  else if (a.type === 'int' || a.type === 'float') kind = 'number';
  else kind = 'text';
  const numberType = a.type === 'int' || a.type === 'float' ? a.type : null;
  return {
    id: a.id,
    label: a.positional ? a.metavar ?? a.dest : a.flags.join(' / '),
    option,
    positional: a.positional,
    kind,
    choices: a.choices ?? [],
    required: a.required === true,
    defaultText: a.default?.kind === 'literal' ? a.default.display ?? null : null,
    help: a.help,
    numberType,
    role: a.role,
    group: a.group,
    negated: kind === 'tristate' && option?.startsWith('--') ? '--no-' + option.slice(2) : null,
  };
}

export function formOf(schema: ArgSchema | null | undefined): ArgForm {
  if (!schema) return { enabled: false, status: 'unknown', reasons: [], fields: [], notShown: 0 };
  const fields: Field[] = [];
  let notShown = 0;
  for (const a of schema.arguments ?? []) {
    const f = fieldOf(a);
    if (f) fields.push(f);
    else if (!a.hidden && a.action !== 'help' && a.action !== 'version') notShown++;
  }
  return { enabled: schema.form_enabled === true, status: schema.status, reasons: schema.reasons ?? [], fields, notShown };
}

// Whether argparse reads a token as an option rather than as a value: a
// dash first, except a negative number while the parser declares no
// option that looks like one.
function looksLikeOption(token: string, negativeOptions: boolean): boolean {
  if (!token.startsWith('-') || token === '-') return false;
  if (/^-\d+$|^-\d*\.\d+$/.test(token)) return negativeOptions;
  return true;
}

function splitList(text: string): string[] {
  return text.split(/\s+/).filter((s) => s.length > 0);
}

export interface ArgvResult {
  argv: string[];
  missing: string[]; // ids of required fields left empty
  invalid: string[]; // ids of number fields that hold no number
}

// The tokens of the values: options first, in the form's order, then the
// positionals; a value that argparse would take for an option is attached
// to its option (--name=value), and positionals follow "--" when one of
// them starts with a dash.
export function argvOf(form: ArgForm, values: Values, schema?: Pick<ArgSchema, 'negative_number_options' | 'negative_number_options_extended' | 'python_version'>): ArgvResult {
  const newRule = /^3\.(1[4-9]|[2-9]\d)/.test(schema?.python_version ?? '');
  const negOptions = (newRule ? schema?.negative_number_options_extended : schema?.negative_number_options) === true;
  const options: string[] = [];
  const positionals: string[] = [];
  const missing: string[] = [];
  const invalid: string[] = [];
  for (const f of form.fields) {
    const v = values[f.id];
    if (f.kind === 'switch') {
      if (v === true && f.option) options.push(f.option);
      continue;
    }
    if (f.kind === 'tristate') {
      if (v === 'yes' && f.option) options.push(f.option);
      else if (v === 'no' && f.negated) options.push(f.negated);
      else if (f.required) missing.push(f.id);
      continue;
    }
    const text = typeof v === 'string' ? v : '';
    const tokens = f.kind === 'list' ? splitList(text) : text.trim() === '' ? [] : [f.kind === 'number' ? text.trim() : text];
    if (!tokens.length) {
      if (f.required) missing.push(f.id);
      continue;
    }
    if (f.kind === 'number' && !Number.isFinite(Number(tokens[0]))) {
      invalid.push(f.id);
      continue;
    }
    if (f.positional) {
      positionals.push(...tokens);
    } else if (f.option) {
      if (tokens.length === 1 && looksLikeOption(tokens[0], negOptions)) {
        options.push(f.option.startsWith('--') ? `${f.option}=${tokens[0]}` : f.option + tokens[0]);
      } else {
        options.push(f.option, ...tokens);
      }
    }
  }
  const argv = positionals.some((t) => looksLikeOption(t, negOptions)) ? [...options, '--', ...positionals] : [...options, ...positionals];
  return { argv, missing, invalid };
}
