// The wording of export refusals and failures. A refused request carries the
// engine's own message (Chinese), which zh-CN shows as it is; a failed job or
// a failed file carries only its code and params, worded here in both
// languages.

import type { Lang } from '../i18n';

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
  svg_source_unsupported: ['这个来源不能转成 SVG。', 'This source cannot become SVG.'],
  svg_figure_unavailable: ['无法为 SVG 绘制这张图。', 'The figure could not be drawn for SVG.'],
  svg_snapshot_missing: ['所引用的图快照不存在。', 'The referenced figure snapshot is missing.'],
  artifact_source_unavailable: ['面板的来源不能用于导出（{reason}）。', 'A panel’s source cannot be used for this export ({reason}).'],
  bad_filename: ['文件名不合法（{reason}）', 'The file name is not allowed ({reason}).'],
  name_exhausted: ['无法为这个文件名找到可用的编号', 'No free numbered name is left for this file name.'],
  source_missing: ['图的文件不见了：{figure}', 'The figure’s file is gone: {figure}'],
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

// A refusal or failure in the chosen language: the engine's own message for
// zh-CN when it sent one, else the wording of its code; the code itself when
// neither knows it.
export function exportErrorText(lang: Lang, r: Refusal): string {
  const params = r.params ?? {};
  if (lang === 'zh-CN') {
    if (r.message) return r.message;
    const pair = FAILURES[r.code];
    return pair ? fill(pair[0], params) : r.code;
  }
  if (r.code === 'bad_filename' && typeof params.reason === 'string')
    return `The file name is not allowed: ${nameReasonText(lang, params.reason)}`;
  const tpl = FAILURES[r.code]?.[1] ?? EXPORT_REQUEST_ERRORS_EN[r.code];
  if (tpl) return fill(tpl, params);
  return r.message || r.code;
}
