import { describe, expect, test } from 'vitest';
import seed from '../engine-tables/journals.json';
import publication from '../engine-tables/publication.json';
import { canvasSpec, contentSize, panelScale, type SpecCanvas } from './canvasfigure';
import { hitsByObject, impliedLimits } from './CanvasRules';
import type { Issue, JsonObject } from './issue';
import { affects, effectiveRules, fold, hasRules, journalProfile, listJournals, searchJournals, sourceLink, withPack, type Catalog } from './journals';
import { run } from './preflight';
import { columnLabel, columnPresets, journalChoice } from './rules';
import { blockingText, elementNamer, hasIssueWording, issueText, pt } from './texts';

const base = (publication as unknown as { profiles: Record<string, JsonObject> }).profiles['journal-base-v1'];
const general = (publication as unknown as { profiles: Record<string, JsonObject> }).profiles['general-v1'];

function catalog(journalRules: JsonObject, publisherRules: JsonObject = {}): Catalog {
  return {
    schema: 1,
    catalog_rev: 1,
    publishers: {
      pub: { label: 'Pub', sources: { s: { url: 'https://example.org/a', kind: 'html', retrieved: '2026-01-01' } }, rules: publisherRules },
    },
    journals: { j: { label: 'J', publisher: 'pub', rules: journalRules } },
  };
}
const r = (value: unknown, extra: JsonObject = {}) => ({ value, src: 's', quote: 'q', ...extra }) as JsonObject;

describe('journal folding', () => {
  test('a journal rule replaces its publisher’s rule of the same key', () => {
    const cat = catalog({ min_raster_dpi: r(600, { qualifier: 'min' }) }, { min_raster_dpi: r(300, { qualifier: 'min' }), max_font_size_pt: r(7, { qualifier: 'max' }) });
    expect(effectiveRules(cat, 'j').map((e) => [e.key, e.scope])).toEqual([['min_raster_dpi', 'journal'], ['max_font_size_pt', 'publisher']]);
    const o = fold(cat, 'j', base);
    expect(o.min_raster_dpi).toBe(600);
    expect(o.max_font_size_pt).toBe(7);
  });

  test.each([
    // key, qualifier, folds into the override, becomes an advisory
    ['min_effective_font_size_pt', 'min', true, false],
    ['min_effective_font_size_pt', 'recommended', false, true],
    ['min_effective_font_size_pt', 'max', false, false],
    ['min_script_font_size_pt', 'exact', false, true],
    ['max_font_size_pt', 'min', false, false],
    ['widths_mm.single', 'exact', true, false],
  ] as const)('%s with %s', (key, qualifier, folded, advised) => {
    const o = fold(catalog({ [key]: r(6, { qualifier }) }), 'j', base);
    const top = key.split('.')[0];
    expect(top in o).toBe(folded);
    expect(Array.isArray(o.advisories)).toBe(advised);
  });

  test('page columns set the single and double widths; info and unset rules never fold', () => {
    const cols = [{ id: 'a', width_mm: 120, qualifier: 'exact' }, { id: 'b', width_mm: 80 }, { id: 'c', width_mm: 170, qualifier: 'max' }];
    const cat = catalog({ page_columns: r(cols), 'info.max_height_mm': r(170, { qualifier: 'max' }) });
    const o = fold(cat, 'j', base);
    expect(o.widths_mm).toEqual({ single: 80, double: 120 });
    expect(o).not.toHaveProperty('info');
    expect(affects(effectiveRules(cat, 'j')[1])).toBe('info');
  });

  test('the seed journals fold onto the base profile and judge a page by their columns', () => {
    const cat = seed as unknown as Catalog;
    const nature = journalProfile(cat, 'nature', base);
    expect(nature.derived_from).toBe('journal-base-v1');
    expect((nature.widths_mm as JsonObject).single).toBe(89);
    const spec = { page: { w_mm: 100, h_mm: 60, margin_mm: 0 }, panels: [], texts: [], objects: [] };
    expect(run(spec, nature).map((i) => i.id)).toContain('page-width');
    expect(run({ ...spec, page: { w_mm: 89, h_mm: 60, margin_mm: 0 } }, nature).map((i) => i.id)).not.toContain('page-width');
    expect(listJournals(cat).map((j) => j.journal_id)).toEqual([...listJournals(cat).map((j) => j.journal_id)].sort());
  });

  test('a journal the index only names has no rules until its pack is merged', () => {
    const cat: Catalog = { ...catalog({}), journals: { k: { label: 'K', publisher: 'other' } }, publishers: { other: { label: 'O' } } };
    expect(hasRules(cat, 'k')).toBe(false);
    const packed = withPack(cat, { journal_id: 'k', publisher_id: 'other', journal: { label: 'K', publisher: 'other', rules: {} }, publisher: { label: 'O' } });
    expect(hasRules(packed, 'k')).toBe(true);
  });
});

describe('journal search and source links', () => {
  const cat = seed as unknown as Catalog;
  test.each([
    ['  ', listJournals(cat).length],
    ['ＮＡＴＵＲＥ', 1], // full-width and case fold to the same key
    ['nature (london)', 1], // an alias
    ['IEEE', 2], // a publisher's label lists all its journals
    ['no such journal', 0],
  ] as const)('%j', (q, n) => {
    expect(searchJournals(cat, q).length).toBe(n);
  });
  test('a text anchor, else a PDF page, else the address', () => {
    expect(sourceLink({ url: 'https://a.org/x', kind: 'pdf', page: 3 }, '#:~:text=5%20pt')).toBe('https://a.org/x#:~:text=5%20pt');
    expect(sourceLink({ url: 'https://a.org/x', kind: 'pdf', page: 3 }, '')).toBe('https://a.org/x#page=3');
    expect(sourceLink({ url: 'https://a.org/x', kind: 'html', page: 3 }, '')).toBe('https://a.org/x');
  });
});

describe('canvas spec', () => {
  const canvas: SpecCanvas = {
    page_w_mm: 89,
    page_h_mm: 60,
    objects: [
      { type: 'panel', id: 'a.pdf', x_mm: 0, y_mm: 0, w_mm: 44.5, h_mm: 30 },
      { type: 'panel', id: 'a.pdf#2', x_mm: 45, y_mm: 0, w_mm: 20, h_mm: 30, crop: { x: 0, y: 0, w: 0.5, h: 1 } },
      { type: 'panel', id: 'gone.png', x_mm: 0, y_mm: 31, w_mm: 10, h_mm: 10, hidden: true },
      { type: 'text', id: 'text', x_mm: 0, y_mm: 50, w_mm: 20, h_mm: 5, text: 'x', size_pt: 4 },
    ],
  };
  const manifest = { size_mm: [89, 60], elements: [] };
  const spec = canvasSpec(canvas, (id) => (id === 'a.pdf' ? { kind: 'pdf', native_w_mm: 89, manifest } : undefined));

  test('panels are scaled by the width their whole source shows at', () => {
    const panels = spec.panels as JsonObject[];
    expect(panels.map((p) => p.scale)).toEqual([0.5, 40 / 89, 1]);
    expect(contentSize({ type: 'panel', id: 'x', x_mm: 0, y_mm: 0, w_mm: 10, h_mm: 20, rotation: 90 })).toEqual({ w: 20, h: 10 });
    expect(panelScale(canvas.objects[0], undefined)).toBe(1);
  });

  test('a panel whose file is gone is missing; texts take the default size and family', () => {
    const panels = spec.panels as JsonObject[];
    expect(panels[2]).toMatchObject({ missing: true, hidden: true, manifest: null });
    const issues = run(spec, general);
    expect(issues.find((i) => i.id === 'font-below-absolute-floor')?.object_ids).toEqual(['text']);
    expect(issues.find((i) => i.id === 'hidden')?.object_ids).toEqual(['gone.png']);
    expect(issues.some((i) => i.id === 'missing-asset')).toBe(false);
  });
});

describe('issue views', () => {
  const issue = (id: string, severity: string, object_ids: string[]): Issue =>
    ({ id, severity, text: '中文', message: { key: 'overlap', params: {} }, object_ids, gids: [], detail: {} });

  test('each object is marked with the worst severity that hits it', () => {
    const hits = hitsByObject([issue('a', 'warn', ['p', 'q']), issue('b', 'error', ['q']), issue('c', 'suggestion', ['r'])]);
    expect(Object.fromEntries(hits)).toEqual({ p: 'warn', q: 'error', r: 'suggestion' });
  });

  test('Chinese shows the evaluator’s sentence, English words the message key', () => {
    const i = issue('overlap', 'warn', []);
    expect(issueText('zh-CN', i)).toBe('中文');
    expect(issueText('en-US', i)).toMatch(/^Panels overlap/);
  });

  test('the English page names the columns and counts the errors in English', () => {
    const page = { ...issue('page-width', 'error', []), message: { key: 'pageWidth', params: { actual: '120', want: '89/183', columns: '单栏 (Single column) 89 / 双栏 (Double column) 183' } } };
    expect(issueText('en-US', page)).toBe('The page is 120 mm wide, which is no column width of the rules (Single column 89 / Double column 183 mm).');
    expect(issueText('en-US', page)).not.toMatch(/[\u4e00-\u9fff]/);
    expect([1, 2].map((n) => blockingText('en-US', n))).toEqual(['1 error blocks the export; deal with it first.', '2 errors block the export; deal with them first.']);
    expect(blockingText('zh-CN', 1)).toBe('有 1 个错误会阻止导出，请先处理。');
  });

  test('the English page joins the evaluator’s lists in English and names elements as the figure does', () => {
    const aspect = { ...issue('page-aspect', 'warn', []), message: { key: 'pageAspect', params: { ratio: '1.200', w: '120', h: '100', allowed: '4:3、3:2、16:9' } } };
    expect(issueText('en-US', aspect)).toBe('The page ratio 1.200 (120×100 mm) is none of the allowed 4:3, 3:2, 16:9.');
    expect(issueText('zh-CN', aspect)).toBe('中文');
    const legend = { ...issue('legend-over-data', 'warn', []), message: { key: 'legendOverData', params: { legend: 'axes_0.legend', targets: 'axes_0.lines_0、axes_0.lines_1', count: '2' } } };
    const manifest = { elements: [
      { gid: 'axes_0.lines_0', role: 'line', label: 'control' },
      { gid: 'axes_0.lines_1', role: 'line', editable: [{ prop: 'label', value: '_child1' }] },
    ] };
    // The element the figure names by its label gets that name; one with
    // only the library's own label is named by its kind.
    expect(issueText('en-US', legend, elementNamer('en-US', manifest))).toBe('The legend covers data (Line: control, Line).');
    expect(issueText('en-US', legend)).toBe('The legend covers data (axes_0.lines_0, axes_0.lines_1).');
    // A text of the figure's own keeps its "、".
    const label = { ...issue('axis-label-format', 'warn', []), message: { key: 'axisLabelFormat', params: { label: '时间、温度', want: 'Name (unit)' } } };
    expect(issueText('en-US', label)).toBe('The axis label “时间、温度” is not in the form Name (unit).');
  });

  test('counts in English take the singular for one', () => {
    expect(pt('en-US', 'preflight_counts', { error: 1, warn: 1, not_verifiable: 0, suggestion: 2 }))
      .toBe('1 error · 1 warning · 0 not verifiable · 2 suggestions');
    expect(pt('en-US', 'preflight_counts', { error: 2, warn: 0, not_verifiable: 1, suggestion: 1 }))
      .toBe('2 errors · 0 warnings · 1 not verifiable · 1 suggestion');
    expect(pt('zh-CN', 'preflight_counts', { error: 1, warn: 1, not_verifiable: 0, suggestion: 2 })).toBe('错误 1 · 警告 1 · 无法核验 0 · 建议 2');
  });

  test('every message key of the golden cases has English wording', () => {
    const files = import.meta.glob('../golden/preflight/cases/*.json', { eager: true, import: 'default' }) as Record<string, { report: { issues: Issue[] } }>;
    const keys = new Set(Object.values(files).flatMap((c) => c.report.issues.map((i) => i.message.key)));
    expect(keys.size).toBeGreaterThan(20);
    expect([...keys].filter((k) => !hasIssueWording(k))).toEqual([]);
  });

  test('the limits a profile implies', () => {
    const l = impliedLimits(general);
    expect(l.columns.length).toBeGreaterThan(0);
    expect(typeof l.min).toBe('number');
  });
});

describe('column presets of the canvas', () => {
  const seedCat = seed as unknown as Catalog;
  const widths = (groups: ReturnType<typeof columnPresets>) => Object.fromEntries(groups.map((g) => [g.key, g.columns.map((c) => c.width_mm)]));

  test.each([
    // journal, its column widths as presets (none: only informative widths or none at all)
    ['nature', [89, 183]],
    ['ieee-access', [88.9, 182]],
    ['jacs', [82.5, 177.8]],
    ['chem-sci', [83, 171]],
    ['plos-medicine', undefined],
    ['apl', undefined],
  ])('%s offers %j', (journal, want) => {
    expect(widths(columnPresets(seedCat, null, base))[`j:${journal}`]).toEqual(want);
  });

  test('a journal’s own width replaces its publisher’s, and unique keys name each column', () => {
    const cat = catalog({ 'widths_mm.single': r(80) }, { 'widths_mm.single': r(89), 'widths_mm.double': r(183) });
    const groups = columnPresets(cat, null, base);
    expect(widths(groups)).toEqual({ 'j:j': [80, 183] });
    expect(groups[0].columns.map((c) => c.key)).toEqual(['j:j/single', 'j:j/double']);
  });

  test('the canvas’s rules come first and its journal is not offered twice', () => {
    const choice = journalChoice(seedCat, 'nature');
    const groups = columnPresets(seedCat, choice, base);
    expect(groups[0]).toMatchObject({ key: 'rules', name: 'Nature' });
    expect(groups[0].columns.map((c) => c.width_mm)).toEqual([89, 183]);
    expect(groups.some((g) => g.key === 'j:nature')).toBe(false);
    const own = columnPresets(null, { profile_id: 'general-v1', name: 'General', profile: general }, base);
    expect(own.map((g) => g.key)).toEqual(['rules']);
  });

  test.each([
    [{ en: 'Single column', zh: '单栏' }, 'en-US', '', 'Single column'],
    [{ en: 'Single column', zh: '单栏' }, 'zh-CN', '', '单栏'],
    ['Full page', 'en-US', '', 'Full page'],
    [null, 'en-US', 'wide', 'wide'],
  ])('column label %j in %s', (label, lang, id, want) => {
    expect(columnLabel(label, lang, id)).toBe(want);
  });
});
