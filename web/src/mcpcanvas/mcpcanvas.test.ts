import { describe, expect, it } from 'vitest';
import type { Manifest } from '../manifest';
import type { Patch } from '../patches';
import { dragTargetAt, movedValue, withEdit } from './drag';
import { editsText, exportReport, failureText, preflightReport, rejectedLines } from './texts';

const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

const manifest: Manifest = {
  elements: [
    { gid: 'figure', role: 'figure', bbox: [0, 0, 1, 1] },
    { gid: 'axes_0', role: 'axes', bbox: [0.1, 0.1, 0.8, 0.8] },
    { gid: 'axes_0.legend', role: 'legend', bbox: [0.6, 0.1, 0.3, 0.2],
      editable: [{ prop: 'loc', value: 'upper right', options: ['upper right', 'best'] }, { prop: 'loc_frac', value: [0.6, 0.3] }] },
    { gid: 'axes_0.legend.texts_0', role: 'legend_text', bbox: [0.7, 0.15, 0.1, 0.05], editable: [{ prop: 'text', value: 'a' }] },
    { gid: 'axes_0.texts_0', role: 'text', bbox: [0.2, 0.7, 0.1, 0.05], editable: [{ prop: 'pos_frac', value: [0.2, 0.75] }] },
    { gid: 'axes_0.texts_1', role: 'text', bbox: [0.4, 0.7, 0.1, 0.05],
      editable: [{ prop: 'pos_frac', value: [0.4, 0.75] }, { prop: 'visible', value: false }] },
  ],
};

describe('what a press moves', () => {
  it.each([
    ['the legend, through its entry', 0.75, 0.17, 'axes_0.legend', 'loc_frac'],
    ['the legend, beside its entry', 0.62, 0.12, 'axes_0.legend', 'loc_frac'],
    ['a text', 0.25, 0.72, 'axes_0.texts_0', 'pos_frac'],
    ['nothing on a hidden text', 0.45, 0.72, null, null],
    ['nothing on the axes', 0.3, 0.4, null, null],
  ] as const)('%s', (_name, fx, fy, gid, prop) => {
    const t = dragTargetAt(manifest, fx, fy);
    expect(t ? [t.gid, t.prop] : [null, null]).toEqual([gid, prop]);
  });

  it('moves by the offset, rounded and kept on the figure', () => {
    const t = dragTargetAt(manifest, 0.62, 0.12)!;
    expect(movedValue(t, -0.123456, 0.2)).toEqual([0.4765, 0.5]);
    expect(movedValue(t, 0.9, -0.9)).toEqual([1, 0]);
  });
});

describe('the list with one edit', () => {
  const legend = 'axes_0.legend';
  const base: Patch[] = [
    { gid: legend, prop: 'loc', value: 'best' },
    { gid: 'axes_0.title', prop: 'text', value: 'T' },
    { gid: legend, prop: 'loc_anchor', value: [1, 1] },
  ];
  it.each([
    ['a placement replaces what placed the legend', base, legend, 'loc_frac', [0.2, 0.3],
      [['axes_0.title', 'text', 'T'], [legend, 'loc_frac', [0.2, 0.3]]]],
    ['a location set later drops the placement', [{ gid: legend, prop: 'loc_frac', value: [0.2, 0.3] }], legend, 'loc', 'best',
      [[legend, 'loc', 'best']]],
    ['an edit of the same key takes its place', base, 'axes_0.title', 'text', 'U',
      [[legend, 'loc', 'best'], ['axes_0.title', 'text', 'U'], [legend, 'loc_anchor', [1, 1]]]],
    ['a placement of another element leaves the legend alone', base, 'axes_0.texts_0', 'pos_frac', [0.5, 0.5],
      [...base.map((p) => [p.gid, p.prop, p.value]), ['axes_0.texts_0', 'pos_frac', [0.5, 0.5]]]],
  ] as const)('%s', (_name, list, gid, prop, value, want) => {
    const before = JSON.stringify(list);
    expect(withEdit(list as Patch[], gid, prop, value).map((p) => [p.gid, p.prop, p.value])).toEqual(want);
    expect(JSON.stringify(list)).toBe(before);
  });
});

describe('the page words the server answers', () => {
  it('counts edits', () => {
    expect(editsText('en-US', 1)).toBe('1 edit');
    expect(editsText('en-US', 3)).toBe('3 edits');
    expect(editsText('zh-CN', 3)).toBe('3 条修改');
  });

  it.each([
    ['unknown_session', {}, 'The session of this figure has ended; ask the AI to open the figure again.'],
    ['preflight_blocked', { preflight: { counts: { error: 2, not_verifiable: 1 } } },
      'Nothing was exported: the preflight found blocking issues (2) and items it cannot check (1).'],
    ['workspace_roots_no_response', {}, 'The export folder is outside the folders this AI editor may use.'],
    ['brand_new_code', {}, 'Quorvel could not do this (brand_new_code).'],
  ])('a failure %s in English', (code, extra, want) => {
    const r = { isError: true, content: [{ type: 'text', text: '服务器的话' }], structuredContent: { ok: false, code, error: '服务器的话', ...extra } };
    expect(failureText('en-US', r)).toBe(want);
    expect(failureText('zh-CN', r)).toBe('服务器的话');
  });

  it('names each refused entry by the list that was sent', () => {
    const sent: Patch[] = [
      { gid: 'axes_0.legend', prop: 'facecolor', value: 'nope' },
      { gid: 'axes_9.title', prop: 'text', value: 'x' },
      { gid: 'axes_0.legend', prop: 'frame_linewidth', value: 1 },
    ];
    const rejected = [{ index: 0, reason: 'value_not_a_color', entry: '…' }, { index: 1, reason: 'unknown_gid', entry: '…' }];
    expect(rejectedLines('en-US', rejected, sent, manifest)).toEqual([
      'Legend · Fill colour: This is not a valid colour; the original value was kept.',
      'unknown element · Text: This element is no longer in the figure; the edit was not applied.',
    ]);
    expect(rejectedLines('en-US', [{ index: -1, reason: 'patches_not_a_list' }], sent, manifest)).toEqual([
      '#-1: The edit was not applied: patches_not_a_list',
    ]);
  });

  it('words a preflight in English, the server texts left out', () => {
    const issue = (id: string, key: string, params: Record<string, string>) =>
      ({ id, severity: 'warn', text: '中文句子', message: { key, params }, object_ids: [], gids: [], detail: {} });
    const answer = {
      stem: 'fig', size_mm: [101.6, 76.2], blocking: true,
      profile: { profile_id: 'general-v1', profile_version: '2026.1', label: '通用期刊图' },
      errors: [issue('raster-dpi', 'exportRasterDpi', { formats: 'png', dpi: '150', min: '300' })],
      warnings: [issue('page-width', 'pageWidth', { actual: '101.6', want: '89/183', columns: '单栏 (Single column) 89' }),
        issue('new-check', 'noWordingYet', {})],
      not_verifiable: [], suggestions: [],
    };
    const text = preflightReport('en-US', answer);
    expect(text).not.toMatch(CJK);
    expect(text.split('\n')).toEqual([
      'General journal figure v2026.1 · fig',
      'Size 101.6×76.2 mm',
      '',
      '✗ Blocking (1)',
      '  - Exporting png at 150 dpi is below the 300 dpi the rules ask for.',
      '',
      '! Warnings (2)',
      '  - The page is 101.6 mm wide, which is no column width of the rules (89/183 mm).',
      '  - Check new-check',
      '',
      'There are blocking issues: the export is refused until they are dealt with.',
    ]);
    expect(preflightReport('zh-CN', answer)).toContain('中文句子');
  });

  it('words an export with its files, folder and report', () => {
    const answer = {
      status: 'partial', normalized: { contract_id: 'c-1', verified: false, reason: 'state_changed' }, export_dir: '/p/export', proof_path: '/p/export/fig_proof.json', warnings: ['来源提示'],
      files: [
        { format: 'pdf', status: 'done', path: '/p/export/fig.pdf', bytes: 8300,
          manifest: { checks: { integrity: 'verified', size: { status: 'verified' }, fonts_embedded: 'unknown', clipping: 'failed' } } },
        { format: 'png', status: 'done', path: '/p/export/fig.png', bytes: 100 },
        { format: 'svg', status: 'failed', path: null, bytes: 0, error: { code: 'svg_source_unsupported', params: {} } },
      ],
    };
    expect(exportReport('en-US', answer).split('\n')).toEqual([
      'Exported in part:',
      'PDF: /p/export/fig.pdf (8 KB)',
      '  failed clipping; checked integrity, size; not checked fonts_embedded',
      'PNG: /p/export/fig.png (100 B)',
      '  not checked',
      'SVG was not exported: this figure cannot become SVG',
      'Folder: /p/export',
      'Check report: /p/export/fig_proof.json',
      'The normalisation no longer holds: the session changed after it was accepted, so this export is not the accepted version.',
      'Notes from the export: 1.',
    ]);
    expect(exportReport('zh-CN', answer)).toContain('! 来源提示');
  });
});
