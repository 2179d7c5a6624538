import { describe, expect, it } from 'vitest';
import { argvOf, formOf, type ArgRecord, type ArgSchema } from './argform';

function arg(over: Partial<ArgRecord> & { flags: string[] }): ArgRecord {
  const positional = !over.flags[0].startsWith('-');
  return {
    id: 'a0', positional, action: 'store', nargs: null, required: positional, default: null, choices: null, type: null,
    role: null, help: null, hidden: false, metavar: null, group: null, dest: over.flags[0].replace(/^-+/, ''), arity: 1,
    editable: true, ...over,
  };
}

function schema(args: ArgRecord[], over: Partial<ArgSchema> = {}): ArgSchema {
  return { status: 'complete', reasons: [], form_enabled: true, arguments: args.map((a, i) => ({ ...a, id: `a${i}` })), ...over };
}

const SAMPLE = schema([
  arg({ flags: ['data'], help: 'input table' }),
  arg({ flags: ['--sample', '-s'], choices: ['A', 'B'] }),
  arg({ flags: ['--dpi'], type: 'int', default: { kind: 'literal', display: '300' } }),
  arg({ flags: ['--log'], action: 'store_true', arity: 0, required: false }),
  arg({ flags: ['--grid'], action: 'boolean_optional', arity: 0, required: false }),
  arg({ flags: ['--cols'], nargs: '+', arity: '+' }),
  arg({ flags: ['-v'], action: 'count', arity: 0, editable: false }),
  arg({ flags: ['--secret-thing'], hidden: true, editable: false }),
  arg({ flags: ['--out'], type: 'file_write', role: 'output_file', required: true }),
]);

describe('the arguments form of a parser', () => {
  it('offers each editable argument with its kind, and counts what it cannot offer', () => {
    const form = formOf(SAMPLE);
    expect(form.fields.map((f) => [f.label, f.kind, f.required])).toEqual([
      ['data', 'text', true],
      ['--sample / -s', 'choice', false],
      ['--dpi', 'number', false],
      ['--log', 'switch', false],
      ['--grid', 'tristate', false],
      ['--cols', 'list', false],
      ['--out', 'text', true],
    ]);
    expect(form.fields[2].defaultText).toBe('300');
    expect(form.fields[6].role).toBe('output_file');
    expect(form.notShown).toBe(1); // the counter; the hidden one is not mentioned
  });

  it('turns values into tokens: options in order, then positionals', () => {
    const form = formOf(SAMPLE);
    const ids = Object.fromEntries(form.fields.map((f) => [f.label.split(' ')[0], f.id]));
    const { argv, missing, invalid } = argvOf(form, {
      [ids.data]: 'table one.csv', [ids['--sample']]: 'B', [ids['--dpi']]: ' 600 ', [ids['--log']]: true,
      [ids['--grid']]: 'no', [ids['--cols']]: 'x  y z', [ids['--out']]: 'fig.pdf',
    });
    expect({ argv, missing, invalid }).toEqual({
      argv: ['--sample', 'B', '--dpi', '600', '--log', '--no-grid', '--cols', 'x', 'y', 'z', '--out', 'fig.pdf', 'table one.csv'],
      missing: [], invalid: [],
    });
  });

  it('names required fields left empty and numbers that are none, and leaves unset ones out', () => {
    const form = formOf(SAMPLE);
    const dpi = form.fields.find((f) => f.label === '--dpi')!.id;
    const r = argvOf(form, { [dpi]: '3OO' });
    expect(r.missing).toEqual([form.fields[0].id, form.fields[6].id]);
    expect(r.invalid).toEqual([dpi]);
    expect(r.argv).toEqual([]);
  });

  it('keeps a value that looks like an option attached to its option, and positionals after --', () => {
    const s = schema([arg({ flags: ['--offset'] }), arg({ flags: ['-k'] }), arg({ flags: ['shift'] })]);
    const form = formOf(s);
    const [offset, k, shift] = form.fields.map((f) => f.id);
    expect(argvOf(form, { [offset]: '--weird', [k]: '-x', [shift]: '-2' }, s).argv).toEqual(['--offset=--weird', '-k-x', '-2']);
    // A negative number stays a value unless the parser has options that look like one.
    expect(argvOf(form, { [offset]: '-3', [shift]: '-1' }, s).argv).toEqual(['--offset', '-3', '-1']);
    const neg = { ...s, negative_number_options: true };
    expect(argvOf(form, { [offset]: '-3', [shift]: '-1' }, neg).argv).toEqual(['--offset=-3', '--', '-1']);
    // Python 3.14 reads negative-looking options by its own rule.
    const newer = { ...s, negative_number_options: true, negative_number_options_extended: false, python_version: '3.14.1' };
    expect(argvOf(form, { [offset]: '-3' }, newer).argv).toEqual(['--offset', '-3']);
  });

  it('is off where the parser cannot be read into a form', () => {
    expect(formOf(schema([arg({ flags: ['x'] })], { status: 'partial', reasons: ['subcommands'], form_enabled: false })).enabled).toBe(false);
    expect(formOf(null).enabled).toBe(false);
    expect(formOf(schema([], { status: 'none', form_enabled: false })).fields).toEqual([]);
  });
});
