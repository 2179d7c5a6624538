import { describe, expect, it } from 'vitest';
import { exportErrorText, routeProblems } from './errors';
import { fraction, isTerminal, later, type Job } from './job';
import type { Patch } from '../patches';
import { checkFilename, downloadHref, exportBody, figuresOf, fileNameOf, inFormatOrder, panelOverrides, ppiProblem } from './request';

// A Chinese character: none belongs in the English wording.
const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

describe('file names, checked as the engine checks them', () => {
  // The engine's own table of names and reasons, in the order it checks.
  it.each([
    ['', 'empty'],
    ['Fig 1', null],
    ['图一 最终版', null],
    [' Fig', 'whitespace_edge'],
    ['Fig ', 'whitespace_edge'],
    ['\tFig', 'whitespace_edge'],
    ['Fig\n', 'whitespace_edge'],
    ['\u00a0Fig', 'whitespace_edge'],
    ['Fig\u3000', 'whitespace_edge'],
    ['\ufeffFig', 'whitespace_edge'],
    ['Fig\u200a', 'whitespace_edge'],
    ['Fig\u202f', 'whitespace_edge'],
    ['\u200bFig', null],
    ['F\tg', 'control_char'],
    ['F\x7fg', 'control_char'],
    ['F\x01?', 'control_char'],
    ['Fig?', 'illegal_char'],
    ...['<', '>', ':', '"', '/', '\\', '|', '*'].map((c) => [`a${c}b`, 'illegal_char'] as const),
    ['...', 'dot_only'],
    ['.', 'dot_only'],
    ['Fig.', 'trailing_dot'],
    ['?.', 'illegal_char'],
    ['.hidden', null],
    ['lpt3.final', 'reserved_name'],
    ['con.backup', 'reserved_name'],
    ['CON', 'reserved_name'],
    ['nul', 'reserved_name'],
    ['Aux', 'reserved_name'],
    ['com9', 'reserved_name'],
    ['CON1', null],
    ['COM0', null],
    ['LPT0', null],
    ['CONSOLE', null],
    ['COM10', null],
    ['my con', null],
    ['CON .x', null],
    ['a'.repeat(120), null],
    ['a'.repeat(121), 'too_long'],
    ['a'.repeat(121) + '?', 'too_long'],
    [' ' + 'a'.repeat(130), 'whitespace_edge'],
    ['é'.repeat(120), null],
    ['图'.repeat(85), null],
    ['图'.repeat(86), 'too_long'],
    ['图'.repeat(121), 'too_long'],
  ] as const)('%j → %s', (name, reason) => {
    expect(checkFilename(name)).toBe(reason);
  });

  // The engine counts the longest suffix an export gives the name.
  it.each([
    ['图'.repeat(77), null],
    ['图'.repeat(78), 'too_long'],
    ['图'.repeat(120), 'too_long'],
  ] as const)('export name %j → %s', (name, reason) => {
    expect(fileNameOf(name, ['png']).reason).toBe(reason);
  });

  it.each([
    ['Fig 1.PDF', ['pdf'], 'Fig 1', null],
    ['Fig.pdf.pdf', ['pdf'], 'Fig.pdf', null],
    ['data.tar.gz.png', ['pdf'], 'data.tar.gz', null],
    ['.pdf', ['pdf'], '.pdf', null],
    ['Fig?.pdf', ['pdf'], 'Fig?', 'illegal_char'],
    ['Fig.', ['pdf'], 'Fig.', 'trailing_dot'],
  ] as const)('%s is written as %s', (typed, formats, base, reason) => {
    expect(fileNameOf(typed, formats)).toEqual({ base, reason });
  });
});

describe('the request', () => {
  it.each([
    [600, null],
    [36, null],
    [1200, null],
    [35.9, 'ppi_out_of_range'],
    [1200.5, null],
    [1201, 'ppi_out_of_range'],
    [Number.NaN, 'bad_ppi'],
  ] as const)('ppi %d → %s', (ppi, problem) => {
    expect(ppiProblem(ppi)).toBe(problem);
  });

  it('lists formats in the engine order', () => {
    expect(inFormatOrder(['svg', 'tiff', 'pdf', 'png', 'eps'])).toEqual(['pdf', 'png', 'eps', 'tiff', 'svg']);
  });

  const page = {
    page_w_mm: 180,
    page_h_mm: 120,
    objects: [
      { type: 'panel', id: 'a.pdf', x_mm: 5, y_mm: 5, w_mm: 80, h_mm: 60 },
      { type: 'panel', id: 'a.pdf#2', x_mm: 90, y_mm: 5, w_mm: 80, h_mm: 60, crop: { x: 0, y: 0, w: 0.5, h: 1 } },
      { type: 'panel', id: 'b.png', x_mm: 5, y_mm: 70, w_mm: 40, h_mm: 30 },
      { type: 'text', id: 'letter_1', text: '(a)', role: 'panel_letter', panel: 'a.pdf#2', x_mm: 5, y_mm: 5, w_mm: 4, h_mm: 4 },
    ],
  };
  const edits: Record<string, Patch[]> = { 'a.pdf': [{ gid: 'title', prop: 'text', value: 'Edited' }] };
  const editsOf = (f: string) => edits[f] ?? null;

  it('a canvas names its panels by file and carries their chart edits', () => {
    const body = exportBody(
      { scope: 'canvas', formats: ['png', 'pdf'], filename: 'Fig 1', ppi: 300, overwrite: 'ask', documentId: 'Fig_1', documentRevision: 'r1' },
      page,
      editsOf,
    );
    expect(body).toMatchObject({ scope: 'canvas', formats: ['pdf', 'png'], filename: 'Fig 1', ppi: 300, overwrite: 'ask',
      document_id: 'Fig_1', document_revision: 'r1' });
    const objs = (body.canvas as { objects: Record<string, unknown>[] }).objects;
    expect(objs.map((o) => o.id)).toEqual(['a.pdf', 'a.pdf', 'b.png', 'letter_1']);
    expect(objs[0].overrides).toEqual(edits['a.pdf']);
    expect(objs[1].crop).toEqual({ x: 0, y: 0, w: 0.5, h: 1 });
    expect('overrides' in objs[2]).toBe(false);
    expect(objs[3]).toBe(page.objects[3]);
    expect(body.canvas).toMatchObject({ page_w_mm: 180, page_h_mm: 120 });
  });

  it('a vector-only export sends no resolution; one figure goes as the original with its edits', () => {
    const body = exportBody({ scope: 'original', figure: 'a.pdf', formats: ['svg'], filename: 'x', ppi: 20, overwrite: 'rename' }, page, editsOf);
    expect(body).toEqual({ scope: 'original', formats: ['svg'], filename: 'x', overwrite: 'rename',
      original: { figure_id: 'a.pdf', overrides: edits['a.pdf'] } });
    const plain = exportBody({ scope: 'original', figure: 'b.png', formats: ['tiff'], filename: 'x', ppi: 150, overwrite: 'ask' }, page, editsOf);
    expect(plain.original).toEqual({ figure_id: 'b.png' });
    expect(plain.ppi).toBe(150);
  });

  it('a panel goes with the overrides its layout stores unless this browser keeps edits of the figure', () => {
    const stored = [{ gid: 'axes_0', prop: 'facecolor', value: '#eeeeee' }];
    const doc = { ...page, objects: [{ ...page.objects[2], overrides: stored }, page.objects[0]] };
    const objs = (exportBody({ scope: 'canvas', formats: ['pdf'], filename: 'x', ppi: 300, overwrite: 'ask' }, doc, editsOf)
      .canvas as { objects: Record<string, unknown>[] }).objects;
    expect(objs[0].overrides).toEqual(stored);
    expect(objs[1].overrides).toEqual(edits['a.pdf']);
    // The same list the canvas shows each panel with.
    expect(panelOverrides(doc.objects[0], null)).toEqual(stored);
    expect(panelOverrides(doc.objects[0], edits['a.pdf'])).toEqual(edits['a.pdf']);
    expect(panelOverrides(page.objects[2], [])).toBeNull();
  });

  it('the figures of a canvas, once each', () => {
    expect(figuresOf(page.objects)).toEqual(['a.pdf', 'b.png']);
  });

  it('downloads name the tab’s project', () => {
    expect(downloadHref('/exports/Fig%201.pdf', 'p 1')).toBe('/exports/Fig%201.pdf?pj=p%201');
    expect(downloadHref('/exports/x.pdf', null)).toBe('/exports/x.pdf');
  });
});

describe('following a job', () => {
  const at = (status: Job['status'], phase: string, step = 0): Job => ({ job_id: 'j', status, progress: { phase, step, total: 2 } });

  it.each([
    ['a later phase wins', at('running', 'rendering'), at('running', 'writing'), 'writing'],
    ['an earlier report arriving late is ignored', at('running', 'writing', 1), at('running', 'rendering'), 'writing'],
    ['a further step wins', at('running', 'writing', 1), at('running', 'writing', 2), 'writing:2'],
    ['the start answer after the first events', at('running', 'preparing'), at('pending', 'queued'), 'preparing'],
    ['a terminal report is final', at('done', 'done'), at('running', 'writing', 2), 'done'],
    ['unknown never hides what was seen', at('running', 'rendering'), { job_id: 'j', status: 'unknown' } as Job, 'rendering'],
  ])('%s', (_what, a, b, want) => {
    const got = later(a, b);
    const seen = isTerminal(got.status) ? got.status : got.progress!.phase + (got.progress!.step > 1 ? `:${got.progress!.step}` : '');
    expect(seen).toBe(want);
  });

  it('another job replaces the one shown', () => {
    expect(later(at('done', 'done'), { ...at('pending', 'queued'), job_id: 'k' }).job_id).toBe('k');
  });

  it('progress only grows', () => {
    const steps = [at('pending', 'queued'), at('running', 'preparing'), at('running', 'rendering'), at('running', 'inspecting'),
      at('running', 'writing'), at('running', 'writing', 1), at('running', 'writing', 2), at('done', 'done')].map(fraction);
    expect([...steps].sort((x, y) => x - y)).toEqual(steps);
    expect(steps[steps.length - 1]).toBe(1);
  });
});

describe('refusals in both languages', () => {
  it.each([
    // A request refusal: zh-CN shows the engine's message as it is.
    [{ code: 'bad_filename', message: '文件名不合法（illegal_char）', params: { reason: 'illegal_char' } },
      '文件名不合法（illegal_char）', 'The file name is not allowed: The name cannot contain < > : " / \\ | ? *'],
    [{ code: 'ppi_out_of_range', message: '分辨率要在 36–1200 之间', params: { value: 20, min: 36, max: 1200 } },
      '分辨率要在 36–1200 之间', 'The resolution must be between 36 and 1200 ppi.'],
    // A failed file has only its code: both languages are worded here.
    [{ code: 'eps_not_for_canvas', params: {} }, '整版画布不能导出为 EPS。', 'A canvas cannot be exported as EPS.'],
    [{ code: 'export_dir_unwritable', params: { error: 'Permission denied' } },
      '无法创建导出文件夹：Permission denied', 'The export folder cannot be created: Permission denied'],
    [{ code: 'disk_full', params: { error: 'No space left on device' } },
      '磁盘空间不足，文件没有写出：No space left on device', 'The disk is full; the file was not written: No space left on device'],
    // A code nobody words: the engine's message, else the code.
    [{ code: 'brand_new', message: '新的错误' }, '新的错误', '新的错误'],
    [{ code: 'brand_new' }, 'brand_new', 'brand_new'],
  ])('%j', (r, zh, en) => {
    expect(exportErrorText('zh-CN', r)).toBe(zh);
    expect(exportErrorText('en-US', r)).toBe(en);
  });
});

describe('a figure whose file is gone', () => {
  const objects = [
    { type: 'panel', id: 'figs/a.pdf' },
    { type: 'panel', id: 'figs/b.pdf' },
    { type: 'panel', id: 'figs/b.pdf#2' },
    { type: 'text', id: 'letter_1', role: 'panel_letter', panel: 'figs/a.pdf', text: 'a' },
    { type: 'text', id: 'letter_2', role: 'panel_letter', panel: 'figs/b.pdf', text: 'b' },
  ];
  it.each([
    // the engine's code with the figure it names
    [{ code: 'source_missing', params: { figure: 'figs/a.pdf' } }, 'The file of panel a is gone: figs/a.pdf'],
    // a canvas whose plan could not draw the panel for that reason; two
    // copies of the file, one of them with no letter
    [{ code: 'export_render_failed', params: { id: 'figs/b.pdf', reason: 'source:source_missing: figs/b.pdf 不存在' } },
      'The file of panel b, figs/b.pdf#2 is gone: figs/b.pdf'],
    // a figure no panel shows
    [{ code: 'source_missing', params: { figure: 'figs/c.pdf' } }, 'The figure’s file is gone: figs/c.pdf'],
  ])('%j is named with its panels', (r, text) => {
    expect(exportErrorText('en-US', r, objects)).toBe(text);
  });
  it('names them in Chinese too, over the engine’s own message', () => {
    expect(exportErrorText('zh-CN', { code: 'source_missing', message: 'The figure’s file is gone: figs/a.pdf', params: { figure: 'figs/a.pdf' } }, objects))
      .toBe('面板 a 的文件不见了：figs/a.pdf');
  });
  it('leaves other render failures as they are', () => {
    const r = { code: 'export_render_failed', params: { id: 'figs/a.pdf', reason: 'fonts:face_missing: x' } };
    expect(exportErrorText('en-US', r, objects)).not.toMatch(/gone/);
  });
});

describe('a failure of one panel', () => {
  const objects = [
    { type: 'panel', id: 'vec.svg' },
    { type: 'panel', id: 'growth.pdf' },
    { type: 'panel', id: 'left.pdf' },
    { type: 'text', id: 'letter_1', role: 'panel_letter', panel: 'vec.svg', text: 'a' },
    { type: 'text', id: 'letter_3', role: 'panel_letter', panel: 'left.pdf', text: 'c' },
  ];
  it.each([
    [{ code: 'svg_asset_export_unsupported', params: { id: 'vec.svg' } }, 'canvas',
      'Panel a (vec.svg): it is an SVG file, and an exported canvas neither converts an SVG file nor places one on its page.',
      '面板 a（vec.svg）：它是 SVG 文件：导出整版画布时，SVG 文件既不会被转换，也不会被放进画布。'],
    [{ code: 'svg_asset_export_unsupported', params: { id: 'vec.svg' } }, 'original',
      'Panel a (vec.svg): an SVG file is exported only as itself, as SVG; it is never converted to another format.',
      '面板 a（vec.svg）：SVG 文件只能原样导出为 SVG，不能转成其他格式。'],
    // no letter: the file names it; the engine's own message gives way
    [{ code: 'svg_source_unsupported', message: 'imported_page …', params: { id: 'growth.pdf', error: 'growth.pdf: imported_page' } }, 'canvas',
      'Panel growth.pdf: no SVG of it can be made: a PDF file becomes SVG only from its figure as its script drew it, and no such drawing is kept.',
      '面板 growth.pdf：没有它的图可以转成 SVG：PDF 文件只能按它的脚本画出的图导出为 SVG，而这里没有保存这样的图。'],
    // several figures, as the engine joins them: each named, in the page's
    // own list
    [{ code: 'svg_source_unsupported', params: { id: 'growth.pdf、left.pdf' } }, 'canvas',
      'Panel growth.pdf, Panel c (left.pdf): no SVG of them can be made: a PDF file becomes SVG only from its figure as its script drew it, and no such drawing is kept.',
      '面板 growth.pdf、面板 c（left.pdf）：没有它们的图可以转成 SVG：PDF 文件只能按它的脚本画出的图导出为 SVG，而这里没有保存这样的图。'],
  ])('%j begins with the panel', (r, scope, en, zh) => {
    expect(exportErrorText('en-US', r, objects, scope as 'canvas')).toBe(en);
    expect(exportErrorText('zh-CN', r, objects, scope as 'canvas')).toBe(zh);
    expect(exportErrorText('en-US', r, objects, scope as 'canvas')).not.toMatch(CJK);
  });
  it('is said before the export from the route the engine answers, with the ways forward, EPS of a canvas once', () => {
    const panels = {
      'vec.svg': { formats: { pdf: { how: 'unavailable', reason: 'svg_asset_export_unsupported' }, svg: { how: 'unavailable', reason: 'svg_asset_export_unsupported' },
        eps: { how: 'unavailable', reason: 'eps_not_for_canvas' } } },
      'growth.pdf': { formats: { pdf: { how: 'convert' }, svg: { how: 'convert' }, eps: { how: 'unavailable', reason: 'eps_not_for_canvas' } } },
    };
    const only = { script: 'vec.py', others: [], writtenBack: null, editable: true };
    const notices = routeProblems('en-US', panels, objects, { facts: (f) => (f === 'vec.svg' ? only : null) });
    expect(notices.map((n) => n.text)).toEqual([
      'Panel a (vec.svg) cannot be made as PDF, SVG: it is an SVG file, and an exported canvas neither converts an SVG file nor places one on its page. Its script vec.py writes it only as SVG.',
      'A canvas cannot be exported as EPS.',
    ]);
    // Nothing tells the user to use files the script does not make.
    expect(notices[0].text).not.toMatch(/PDF or PNG/);
    expect(notices[0].remedies).toEqual([{ kind: 'figure_alone', file: 'vec.svg' }]);
    const both = routeProblems('zh-CN', { 'vec.svg': panels['vec.svg'] }, objects,
      { facts: () => ({ ...only, others: ['vec.pdf'] }) });
    expect(both.map((n) => n.text)).toEqual([
      '面板 a（vec.svg）不能导出为 PDF、SVG：它是 SVG 文件：导出整版画布时，SVG 文件既不会被转换，也不会被放进画布。它的脚本 vec.py 还写出 vec.pdf，可以换它放在画布上。',
      '整版画布不能导出为 EPS。',
    ]);
    expect(routeProblems('zh-CN', { 'growth.pdf': panels['growth.pdf'] }, objects).map((n) => n.text)).toEqual(['整版画布不能导出为 EPS。']);
    expect(routeProblems('en-US', undefined, objects)).toEqual([]);
  });
  it('says before an SVG export which PDF panels have no drawing kept, and why', () => {
    const svg = { formats: { svg: { how: 'convert', conditions: ['figure_snapshot'] } } };
    const panels = { 'growth.pdf': svg, 'left.pdf': svg, 'vec.svg': svg };
    const facts = (f: string) =>
      f === 'growth.pdf' ? { script: 'growth.py', others: [], writtenBack: [{ gid: 'axes_0', prop: 'facecolor', value: '#fff' }], editable: true }
        : f === 'left.pdf' ? { script: 'left.py', others: [], writtenBack: null, editable: true } : null;
    const snapshots = { 'growth.pdf': 'none', 'left.pdf': 'none', 'vec.svg': 'ready' };
    const en = routeProblems('en-US', panels, objects, { snapshots, facts });
    expect(en.map((n) => [n.files, n.remedies.map((r) => r.kind)])).toEqual([
      [['growth.pdf'], ['redraw', 'leave_out']],
      [['left.pdf'], ['open', 'leave_out']],
    ]);
    expect(en[0].text).toBe('Panel growth.pdf cannot be made as SVG: a PDF file becomes SVG only from its figure as its script drew it, and no such drawing of this file is kept. Edits were written back into this file: only its script, drawing it again with those edits, can give its SVG.');
    expect(en[1].text).toBe('Panel c (left.pdf) cannot be made as SVG: a PDF file becomes SVG only from its figure as its script drew it, and no such drawing of this file is kept. Its script left.py has not drawn it since this file was written; opened once in the chart editor, the drawing is kept for SVG.');
    const zh = routeProblems('zh-CN', panels, objects, { snapshots, facts });
    expect(zh[1].text).toBe('面板 c（left.pdf）不能导出为 SVG：PDF 文件只能按它的脚本画出的图导出为 SVG，而这份文件还没有这样的图。它的脚本 left.py 在这份文件写出之后还没有画过它；在图表编辑器里打开一次，画出的图就会留给 SVG。');
    // One being kept right now, or one without a script.
    expect(routeProblems('en-US', panels, objects, { snapshots: { 'left.pdf': 'capturing' }, facts })).toEqual([]);
    expect(routeProblems('en-US', { 'left.pdf': svg }, objects, { snapshots, facts: () => null })[0].text)
      .toMatch(/It has no script that could draw it: it cannot become SVG\.$/);
  });
});

describe('an object the engine cannot draw', () => {
  it.each([
    [{ id: 'g', field: 'type', reason: 'unknown_type', index: 1, type: 'group' }, 'Canvas object “g” (group) cannot be drawn: a canvas holds panels, texts, shapes and arrows, not “group”'],
    [{ id: '', field: 'x_mm', reason: 'missing_box', index: 2, type: 'text' }, 'Canvas object number 3 (text) cannot be drawn: it needs its box as numbers (x_mm, y_mm, w_mm, h_mm); x_mm is missing or not a number'],
    [{ id: 'a', field: 'start', reason: 'missing_end', index: 0, type: 'arrow' }, 'Canvas object “a” (arrow) cannot be drawn: an arrow is drawn between its start and its end; its start is missing'],
  ])('%j is named with the reason', (params, en) => {
    const r = { code: 'bad_objects', message: '画布对象画不出来：…', params };
    expect(exportErrorText('en-US', r)).toBe(en);
    expect(exportErrorText('zh-CN', r)).toBe('画布对象画不出来：…');
  });
});
