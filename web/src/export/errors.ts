// The wording of export refusals and failures. A refused request carries the
// engine's own message (Chinese), which zh-CN shows as it is; a failed job or
// a failed file carries only its code and params, worded here in both
// languages.

import { listText, type Lang } from '../i18n';

// Placeholders in braces; one without a value is left out.
function fill(template: string, params: Record<string, unknown>): string {
  return template.replace(/\{(\w+)\}/g, (_m, k) => (params[k] !== undefined && params[k] !== null ? String(params[k]) : ''));
}

// English wording of the request refusals (zh-CN shows the engine's message).
export const EXPORT_REQUEST_ERRORS_EN: Record<string, string> = {
  bad_request: 'The export request is not valid.',
  bad_scope: 'Unknown export scope: {value}',
  bad_overwrite: 'Unknown overwrite policy: {value}',
  bad_background: 'Unknown background: {value}',
  bad_policy: 'Unknown validation policy: {value}',
  bad_inspection: 'Unknown inspection setting: {value}',
  script_export_not_for_canvas: 'A canvas export cannot include a script.',
  no_format: 'Choose at least one output format.',
  bad_formats: 'The formats must be a list.',
  unsupported_format: 'Unsupported format: {format}',
  bad_ppi: 'The resolution is not a number: {value}',
  ppi_out_of_range: 'The resolution must be between {min} and {max} ppi.',
  bad_filename: 'The file name is not allowed ({reason}).',
  bad_validation: 'The validation settings must be an object.',
  bad_geometry: '{field} must be a positive finite number.',
  bad_objects: 'The canvas objects are not valid.',
  bad_objects_of: 'Canvas object {name} ({type}) cannot be drawn: {why}',
  missing_original: 'The figure to export is missing.',
  missing_figure: 'No figure was named for the export.',
  bad_overrides: 'The figure’s edits must be a list.',
  bad_pad: 'The margins around the figure are not valid.',
  bad_merge: 'The multi-page PDF request is not valid.',
  name_exhausted: 'No free numbered name is left for this file name.',
  artifact_source_unavailable: 'A panel’s source cannot be used for this export ({reason}).',
  backend_retired: 'The selected render back end is retired: {value}',
  backend_unknown: 'The selected render back end is unknown: {value}',
  no_project: 'No project is open.',
};

// Failures of a job or of one of its files, in both languages.
const FAILURES: Record<string, readonly [string, string]> = {
  export_dir_unwritable: ['无法创建导出文件夹：{error}', 'The export folder cannot be created: {error}'],
  tmp_dir_failed: ['无法创建临时文件夹：{error}', 'The staging folder cannot be created: {error}'],
  export_failed: ['导出失败：{error}', 'The export failed: {error}'],
  no_output: ['没有生成文件。', 'No file was produced.'],
  publish_failed: ['无法写入文件：{error}', 'The file could not be written: {error}'],
  disk_full: ['磁盘空间不足，文件没有写出：{error}', 'The disk is full; the file was not written: {error}'],
  mkdir_failed: ['无法创建文件夹：{error}', 'A folder could not be created: {error}'],
  write_failed: ['无法写入文件：{error}', 'The file could not be written: {error}'],
  replace_failed: ['无法替换已有文件：{error}', 'The existing file could not be replaced: {error}'],
  report_failed: ['无法生成检查报告：{error}', 'The check report could not be made: {error}'],
  report_write_failed: ['无法写入检查报告：{error}', 'The check report could not be written: {error}'],
  report_missing_payload: ['没有检查报告的内容。', 'There is no content for the check report.'],
  export_basis_mismatch: ['{format} 与其他格式不是来自同一份图。', 'The {format} file does not come from the same figure as the other formats.'],
  artifact_rejected: ['生成的文件没有通过检查。', 'The produced file did not pass its checks.'],
  backend_unavailable: ['渲染后端暂不可用。', 'The render back end is not available.'],
  input_remap_changed: ['导出期间数据路径规则改变了，请重试。', 'The data path rules changed during the export; try again.'],
  format_failed: ['无法生成 {format}。', 'The {format} file could not be made.'],
  eps_not_for_canvas: ['整版画布不能导出为 EPS。', 'A canvas cannot be exported as EPS.'],
  eps_needs_script: ['EPS 需要能由脚本重绘的图。', 'EPS needs a figure its script can draw again.'],
  eps_needs_live_figure: ['EPS 需要这张图正在运行的脚本；请先在编辑器里打开它。', 'EPS needs the figure’s running script; open it in the editor first.'],
  eps_source_unverified: ['无法证明正在运行的图来自这个文件。', 'The running figure is not proven to come from this file.'],
  eps_annotations_unsupported: ['这些标注不能写进 EPS。', 'These annotations cannot go into EPS.'],
  svg_source_unsupported: [
    '没有它的图可以转成 SVG：PDF 文件只能按它的脚本画出的图导出为 SVG，而这里没有保存这样的图。',
    'no SVG of it can be made: a PDF file becomes SVG only from its figure as its script drew it, and no such drawing is kept.',
  ],
  svg_source_unsupported_many: [
    '没有它们的图可以转成 SVG：PDF 文件只能按它的脚本画出的图导出为 SVG，而这里没有保存这样的图。',
    'no SVG of them can be made: a PDF file becomes SVG only from its figure as its script drew it, and no such drawing is kept.',
  ],
  svg_asset_export_unsupported: ['SVG 文件只能原样导出为 SVG，不能转成其他格式。', 'an SVG file is exported only as itself, as SVG; it is never converted to another format.'],
  svg_asset_on_canvas: ['它是 SVG 文件：导出整版画布时，SVG 文件既不会被转换，也不会被放进画布。', 'it is an SVG file, and an exported canvas neither converts an SVG file nor places one on its page.'],
  source_needs_execution: ['这张图的修改要由它的脚本重画，但这里没有能运行的脚本。', 'The figure’s edits need its script to draw it again, and there is no script here that can.'],
  svg_figure_unavailable: ['无法为 SVG 绘制这张图。', 'The figure could not be drawn for SVG.'],
  svg_snapshot_missing: ['所引用的图快照不存在。', 'The referenced figure snapshot is missing.'],
  artifact_source_unavailable: ['面板的来源不能用于导出（{reason}）。', 'A panel’s source cannot be used for this export ({reason}).'],
  bad_filename: ['文件名不合法（{reason}）', 'The file name is not allowed ({reason}).'],
  name_exhausted: ['无法为这个文件名找到可用的编号', 'No free numbered name is left for this file name.'],
  source_missing: ['图的文件不见了：{figure}', 'The figure’s file is gone: {figure}'],
  panel_source_missing: ['面板 {panel} 的文件不见了：{figure}', 'The file of panel {panel} is gone: {figure}'],
};

// Why the name typed is refused, as the dialog says it while typing.
const NAME_REASONS: Record<string, readonly [string, string]> = {
  empty: ['请填写文件名。', 'Enter a file name.'],
  whitespace_edge: ['文件名不能以空白开头或结尾。', 'The name cannot begin or end with a blank.'],
  too_long: ['文件名太长：最多 120 个字符；中文等字符在磁盘上占得更多，能用的字数更少。', 'The name is too long: at most 120 characters, and fewer for characters such as Chinese (a file name on disk cannot hold more).'],
  control_char: ['文件名里有控制字符。', 'The name contains a control character.'],
  illegal_char: ['文件名不能含有 < > : " / \\ | ? *', 'The name cannot contain < > : " / \\ | ? *'],
  dot_only: ['文件名不能只有句点。', 'The name cannot be only full stops.'],
  trailing_dot: ['文件名不能以句点结尾。', 'The name cannot end with a full stop.'],
  reserved_name: ['这是系统保留的名字（如 CON、NUL、COM1）。', 'This name is reserved by the system (such as CON, NUL, COM1).'],
};

export function nameReasonText(lang: Lang, reason: string): string {
  const pair = NAME_REASONS[reason];
  return pair ? pair[lang === 'zh-CN' ? 0 : 1] : reason;
}

export interface Refusal {
  code: string;
  message?: string;
  params?: Record<string, unknown>;
}

// The figure whose file is gone, when that is why an export failed: the
// engine's source_missing (param `figure`), or a canvas whose panel could
// not be drawn for that reason (its plan's failure names the panel's file
// as `id`, the source's code leading its `reason`).
export function missingFigure(r: Refusal): string | null {
  const p = r.params ?? {};
  const named = (v: unknown) => (typeof v === 'string' && v ? v : null);
  if (r.code === 'source_missing') return named(p.figure) ?? named(p.id);
  if (r.code === 'export_render_failed' && typeof p.reason === 'string' && /^source:source_missing\b/.test(p.reason))
    return named(p.figure) ?? named(p.id);
  return null;
}

// A canvas object as the export dialog knows it.
export interface NamedObject {
  type: string;
  id: string;
  role?: unknown;
  panel?: unknown;
  text?: unknown;
}

// How the canvas names the panels that show a file: by their letters where
// letters were put on the page, else by their object ids.
export function panelNames(objects: readonly NamedObject[], file: string): string[] {
  const out: string[] = [];
  for (const o of objects) {
    if (o.type !== 'panel' || o.id.replace(/#\d+$/, '') !== file) continue;
    const letter = objects.find((l) => l.role === 'panel_letter' && l.panel === o.id && typeof l.text === 'string' && l.text);
    out.push(letter ? String(letter.text) : o.id);
  }
  return out;
}

// The failures that concern panels and name their files (`id`, or
// `figure` where the engine names several joined by "、"): their wording is
// led by the panels' names.
const PANEL_CODES = new Set(['svg_asset_export_unsupported', 'svg_source_unsupported', 'source_needs_execution', 'svg_snapshot_missing', 'svg_figure_unavailable']);

// The files a failure names: the engine joins several with "、".
function namedFiles(params: Record<string, unknown>): string[] {
  const raw = typeof params.id === 'string' && params.id ? params.id : typeof params.figure === 'string' ? params.figure : '';
  return raw.split('、').map((f) => f.trim()).filter(Boolean);
}

const capital = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

// "Panel b (growth.pdf)": a panel as the user finds it on the canvas, by
// its letter where it has one, else by its file.
export function panelLabel(lang: Lang, objects: readonly NamedObject[], file: string): string {
  const names = panelNames(objects, file).filter((n) => n !== file);
  const zh = lang === 'zh-CN';
  if (!names.length) return zh ? `面板 ${file}` : `Panel ${file}`;
  return zh ? `面板 ${listText(lang, names)}（${file}）` : `Panel ${listText(lang, names)} (${file})`;
}

// A refusal or failure in the chosen language: the engine's own message for
// zh-CN when it sent one, else the wording of its code; the code itself when
// neither knows it. A failure of one panel begins with the panel's name.
export function exportErrorText(lang: Lang, r: Refusal, objects: readonly NamedObject[] = [], scope: 'canvas' | 'original' = 'canvas'): string {
  const params = r.params ?? {};
  const zh = lang === 'zh-CN';
  const files = namedFiles(params);
  if (files.length && PANEL_CODES.has(r.code)) {
    let code = r.code;
    if (code === 'svg_asset_export_unsupported' && scope === 'canvas') code = 'svg_asset_on_canvas';
    if (code === 'svg_source_unsupported' && files.length > 1) code = 'svg_source_unsupported_many';
    const said = fill(FAILURES[code][zh ? 0 : 1], params);
    const who = listText(lang, files.map((f) => panelLabel(lang, objects, f)));
    return `${who}${zh ? '：' : ': '}${said}`;
  }
  if (r.code === 'bad_objects' && typeof params.reason === 'string') return badObjectText(lang, r);
  // A file that is gone is named with the panels that show it, whatever
  // the engine's own wording.
  const gone = missingFigure(r);
  if (gone) {
    const panels = panelNames(objects, gone);
    const pair = panels.length ? FAILURES.panel_source_missing : FAILURES.source_missing;
    return fill(pair[lang === 'zh-CN' ? 0 : 1], { figure: gone, panel: listText(lang, panels) });
  }
  if (lang === 'zh-CN') {
    if (r.message) return r.message;
    const pair = FAILURES[r.code];
    return pair ? fill(pair[0], params) : r.code;
  }
  if (r.code === 'bad_filename' && typeof params.reason === 'string')
    return `The file name is not allowed: ${nameReasonText(lang, params.reason)}`;
  const tpl = FAILURES[r.code]?.[1] ?? EXPORT_REQUEST_ERRORS_EN[r.code];
  if (tpl) return capital(fill(tpl, params));
  return r.message || r.code;
}

// Why the engine cannot draw a canvas object, by the reason it gives.
const OBJECT_REASONS_EN: Record<string, string> = {
  not_an_object: 'it is not an object',
  unknown_type: 'a canvas holds panels, texts, shapes and arrows, not “{type}”',
  missing_id: 'a panel needs the id of the file it shows',
  missing_box: 'it needs its box as numbers (x_mm, y_mm, w_mm, h_mm); {field} is missing or not a number',
  bad_box: '{field} is too large to be drawn',
  empty_box: 'its {field} must be more than zero',
  bad_rotation: '{field} must be a number of degrees',
  bad_crop: 'its crop must be four numbers inside the picture (0 to 1)',
  bad_size: 'its text size must be a positive number',
  missing_end: 'an arrow is drawn between its start and its end; its {field} is missing',
  bad_opacity: 'the opacity of its fill must lie between 0 and 1',
};

// A refused object named by its id (or its place on the list), with the
// reason: the engine's own words in Chinese.
function badObjectText(lang: Lang, r: Refusal): string {
  const p = r.params ?? {};
  if (lang === 'zh-CN') return r.message || r.code;
  const id = typeof p.id === 'string' && p.id ? `“${p.id}”` : `number ${Number(p.index ?? 0) + 1}`;
  const why = OBJECT_REASONS_EN[String(p.reason)];
  if (!why) return EXPORT_REQUEST_ERRORS_EN.bad_objects;
  return fill(EXPORT_REQUEST_ERRORS_EN.bad_objects_of, { name: id, type: p.type || '?', why: fill(why, p) });
}

// The engine's answer of how each panel's formats will be made, as the
// validation route gives it (`route.panels`: a key per panel, the file id
// with `#2`… for copies that differ, each format's `how` and `reason`), and
// for the PDF panels whose SVG comes from a stored drawing of their figure,
// whether the export would find one now (`svg_snapshots`: `ready`, `none`,
// or `capturing` while it is being kept).
export interface RoutePanel {
  source?: string;
  formats?: Record<string, { how?: string; reason?: string; conditions?: string[] }>;
}

// What the page knows of a figure beside the canvas: the script that draws
// it, the script's other files a canvas can place, the edits written back
// into its file (while they still describe it), and whether the chart
// editor can open it.
export interface FigureFacts {
  script?: string;
  others: string[];
  writtenBack: unknown[] | null;
  editable: boolean;
}

// A way forward the dialog offers: the file exported by itself as SVG, the
// written-back figures drawn again by their scripts with their edits, the
// figure opened in the chart editor (its script draws it and the drawing
// is kept for SVG), or the export without a format.
export type Remedy =
  | { kind: 'figure_alone'; file: string }
  | { kind: 'redraw'; files: string[] }
  | { kind: 'open'; file: string }
  | { kind: 'leave_out'; format: string };

export interface Notice {
  text: string;
  files: string[];
  reason: string;
  remedies: Remedy[];
}

const NOTICE_TEXTS = {
  cannot: ['{panel}不能导出为 {formats}：{why}', '{panel} cannot be made as {formats}: {why}'],
  others: ['它的脚本 {script} 还写出 {files}，可以换它放在画布上。', 'Its script {script} also writes {files}, which the canvas can place instead.'],
  only_svg: ['它的脚本 {script} 只写出 SVG。', 'Its script {script} writes it only as SVG.'],
  snapshot_none: [
    'PDF 文件只能按它的脚本画出的图导出为 SVG，而这份文件还没有这样的图。',
    'a PDF file becomes SVG only from its figure as its script drew it, and no such drawing of this file is kept.',
  ],
  written_back: [
    '这份文件里写回了修改，只有它的脚本带着这些修改重画，才能得到 SVG。',
    'Edits were written back into this file: only its script, drawing it again with those edits, can give its SVG.',
  ],
  never_drawn: [
    '它的脚本 {script} 在这份文件写出之后还没有画过它；在图表编辑器里打开一次，画出的图就会留给 SVG。',
    'Its script {script} has not drawn it since this file was written; opened once in the chart editor, the drawing is kept for SVG.',
  ],
  no_script: ['它没有能画它的脚本，不能导出为 SVG。', 'It has no script that could draw it: it cannot become SVG.'],
} as const;

const nt = (lang: Lang, key: keyof typeof NOTICE_TEXTS, params: Record<string, unknown> = {}) =>
  fill(NOTICE_TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);

// What cannot be made, before the export starts: one notice per panel and
// reason, naming the panel and the formats ("Panel a (vec.svg) cannot be
// made as PDF, SVG: …"), why in words, and the ways forward the page can
// take; EPS of a canvas, which no panel can give, once.
export function routeProblems(
  lang: Lang,
  panels: Record<string, RoutePanel> | undefined,
  objects: readonly NamedObject[],
  opts: { scope?: 'canvas' | 'original'; snapshots?: Record<string, string | null>; facts?: (file: string) => FigureFacts | null } = {},
): Notice[] {
  const zh = lang === 'zh-CN';
  const scope = opts.scope ?? 'canvas';
  const facts = opts.facts ?? (() => null);
  const notices: Notice[] = [];
  const list = (items: string[]) => listText(lang, items);
  let epsCanvas = false;
  for (const [key, route] of Object.entries(panels ?? {})) {
    const file = key.replace(/#\d+$/, '');
    const label = panelLabel(lang, objects, file);
    const f = facts(file);
    const byReason = new Map<string, string[]>();
    for (const [format, entry] of Object.entries(route.formats ?? {})) {
      if (entry?.how !== 'unavailable') continue;
      const reason = entry.reason ?? 'no_output';
      if (reason === 'eps_not_for_canvas') {
        epsCanvas = true;
        continue;
      }
      byReason.set(reason, [...(byReason.get(reason) ?? []), format.toUpperCase()]);
    }
    for (const [reason, formats] of byReason) {
      const remedies: Remedy[] = [];
      let why = fill(FAILURES[reason]?.[zh ? 0 : 1] ?? reason, {});
      const more: string[] = [];
      if (reason === 'svg_asset_export_unsupported') {
        if (scope === 'canvas') why = FAILURES.svg_asset_on_canvas[zh ? 0 : 1];
        remedies.push({ kind: 'figure_alone', file });
        if (f?.script) more.push(f.others.length ? nt(lang, 'others', { script: f.script, files: list(f.others) }) : nt(lang, 'only_svg', { script: f.script }));
      }
      const text = nt(lang, 'cannot', { panel: label, formats: list(formats), why });
      notices.push({ text: [text, ...more].join(zh ? '' : ' '), files: [file], reason, remedies });
    }
    // SVG of a PDF panel that no stored drawing of its figure can give.
    if (opts.snapshots?.[file] === 'none' && route.formats?.svg?.how === 'convert') {
      const remedies: Remedy[] = [];
      const more: string[] = [];
      if (f?.writtenBack) {
        more.push(nt(lang, 'written_back'));
        remedies.push({ kind: 'redraw', files: [file] });
      } else if (f?.script) {
        more.push(nt(lang, 'never_drawn', { script: f.script }));
        if (f.editable) remedies.push({ kind: 'open', file });
      } else {
        more.push(nt(lang, 'no_script'));
      }
      remedies.push({ kind: 'leave_out', format: 'svg' });
      const text = nt(lang, 'cannot', { panel: label, formats: 'SVG', why: nt(lang, 'snapshot_none') });
      notices.push({ text: [text, ...more].join(zh ? '' : ' '), files: [file], reason: 'svg_snapshot_none', remedies });
    }
  }
  if (epsCanvas) notices.push({ text: FAILURES.eps_not_for_canvas[zh ? 0 : 1], files: [], reason: 'eps_not_for_canvas', remedies: [] });
  return notices;
}
