import { expect, test } from 'vitest';
import { candidateNote, candidateTitle, candidateVersion, checkScopeOf, workerSourceText, type CandidateEntry } from './environment';

const entry = (label: string, status: string): CandidateEntry => ({
  id: 'x', label, name: '', sources: [], scope: 'project', python_relative: '.venv/bin/python', generation: 'g', status, checked: true, health: null, current: false,
});

test.each([
  ['en-US', 'project_hint', 'unchecked', 'found in the project · not checked yet'],
  ['zh-CN', 'selected', 'missing', '项目已选定 · 解释器文件不见了'],
  ['en-US', 'checked_compatible', 'healthy', 'checked and usable · usable'],
  ['en-US', 'new_label', 'new_status', 'new_label · new_status'],
] as const)('%s %s %s', (lang, label, status, want) => {
  expect(candidateNote(lang, entry(label, status))).toBe(want);
});

const machine = (over: Partial<CandidateEntry>): CandidateEntry => ({
  ...entry('machine_hint', 'unchecked'), id: '0123456789abcdef', python_relative: null, scope: 'machine', sources: ['system'], ...over,
});

// A row names where it was found and its Python version, never its 16-digit
// id alone (the engine sends no machine path of it).
test.each([
  ['en-US', machine({}), 'system Python', 'Python version not checked'],
  ['en-US', machine({ health: { python_version: '3.11.2' } }), 'system Python', 'Python 3.11.2'],
  ['zh-CN', machine({ sources: ['conda'], name: 'base' }), 'base', 'Python 版本未检查'],
  ['en-US', machine({ sources: [] }), 'Python interpreter', 'Python version not checked'],
  ['en-US', entry('project_hint', 'healthy'), '.venv/bin/python', 'Python version not checked'],
] as const)('%s row %#', (lang, c, title, version) => {
  expect(candidateTitle(lang, c)).toBe(title);
  expect(candidateTitle(lang, c)).not.toContain(c.id);
  expect(candidateVersion(lang, c)).toBe(version);
});

// A check covers what is listed: machine-wide interpreters need `machine` or
// `all`, the built-in runtime is never checked.
test.each([
  [[machine({})], 'machine'],
  [[entry('project_hint', 'unchecked')], 'project'],
  [[machine({}), entry('project_hint', 'unchecked')], 'all'],
  [[machine({ read_only: true }), entry('project_hint', 'unchecked')], 'project'],
  [[], 'all'],
] as const)('check scope %#', (rows, scope) => {
  expect(checkScopeOf([...rows])).toBe(scope);
});

// The project's interpreter source reads in the interface's language.
test.each([
  ['en-US', 'bundled', 'Quorvel 内置环境', "Quorvel's built-in environment"],
  ['zh-CN', 'bundled', 'Quorvel 内置环境', 'Quorvel 内置环境'],
  ['en-US', 'something_new', '新的来源', '新的来源'],
  ['en-US', undefined, undefined, '—'],
] as const)('%s source %s', (lang, source, label, want) => {
  expect(workerSourceText(lang, source, label)).toBe(want);
});
