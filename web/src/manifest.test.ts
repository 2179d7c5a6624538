import { describe, expect, it } from 'vitest';
import { controlKind, elementName, pickAt, type FigureElement, type Manifest } from './manifest';

const manifest: Manifest = {
  elements: [
    { gid: 'figure', role: 'figure', bbox: [0, 0, 1, 1], editable: [] },
    { gid: 'axes_0', role: 'axes', bbox: [0.1, 0.2, 0.8, 0.7], editable: [] },
    { gid: 'axes_0.title', role: 'title', bbox: [0.4, 0.1, 0.2, 0.05], editable: [{ prop: 'text', value: 'T' }] },
    { gid: 'axes_0.line_0', role: 'line', bbox: [0.1, 0.2, 0.8, 0.7], clip_bbox: [0.1, 0.2, 0.4, 0.7], editable: [] },
    {
      gid: 'axes_0.text_0',
      role: 'text',
      bbox: [0.5, 0.5, 0.1, 0.05],
      editable: [{ prop: 'visible', value: false }],
    },
  ],
};

describe('pickAt', () => {
  it.each([
    [0.5, 0.12, 'axes_0.title'], // the title, above the axes
    [0.3, 0.5, 'axes_0.line_0'], // the line's clipped box is smaller than the axes
    [0.7, 0.5, 'axes_0'], // right of the clip box only the axes is there
    [0.55, 0.52, 'axes_0'], // a hidden text is never picked
    [0.02, 0.02, 'figure'], // nothing else there
  ])('at (%f, %f) picks %s', (x, y, gid) => {
    expect(pickAt(manifest, x, y)?.gid).toBe(gid);
  });
});

describe('controlKind', () => {
  it.each([
    [{ prop: 'text', value: 'Title' }, 'text'],
    [{ prop: 'fontsize', value: 12 }, 'number'],
    [{ prop: 'color', value: '#1f77b4ff' }, 'color'],
    [{ prop: 'facecolor', value: 'none' }, 'color'],
    [{ prop: 'xlim', value: [0, 2.5] }, 'limits'],
    [{ prop: 'alpha', value: null }, 'number'],
    [{ prop: 'label', value: null }, 'text'],
    [{ prop: 'visible', value: true }, 'boolean'],
    [{ prop: 'loc', value: 'best', options: ['best', 'upper left'] }, 'choice'],
    [{ prop: 'entry_order', value: ['a', 'b'], options: ['a', 'b'] }, 'readonly'],
  ])('%o is edited as %s', (entry, kind) => {
    expect(controlKind(entry)).toBe(kind);
  });
});

describe('elementName', () => {
  const role = (r: string) => ({ title: 'Title', line: 'Line', bar_series: 'Bar series' })[r] ?? r;
  const el = (role: string, editable: FigureElement['editable'], label?: string): FigureElement => ({
    gid: 'g',
    role,
    editable,
    label,
  });
  it.each([
    ['the text it shows', el('title', [{ prop: 'text', value: ' Group  means ' }]), 'Title: Group means'],
    ['the label the script gave', el('line', [{ prop: 'label', value: 'growth' }]), 'Line: growth'],
    ['no private library label', el('line', [{ prop: 'label', value: '_child0' }]), 'Line'],
    ['no private container label', el('bar_series', [], '_container0'), 'Bar series'],
    ['an empty title', el('title', [{ prop: 'text', value: '' }]), 'Title'],
    ['a long text cut', el('title', [{ prop: 'text', value: 'x'.repeat(60) }]), 'Title: ' + 'x'.repeat(39) + '…'],
  ])('%s', (_n, e, want) => {
    expect(elementName(e, role)).toBe(want);
  });
});
