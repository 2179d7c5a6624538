// Texts of the export dialog, Chinese and English side by side.

import { fill, type Lang } from '../i18n';

const TEXTS = {
  export: ['导出…', 'Export…'],
  export_defaults: ['设为我的默认', 'Keep as my default'],
  export_defaults_kept: ['以后导出都先用这些设置。', 'Later exports start with these settings.'],
  export_title: ['导出', 'Export'],
  export_what: ['导出内容', 'What'],
  export_canvas: ['整版画布', 'The whole canvas'],
  export_figure: ['单张图', 'One figure'],
  export_no_figures: ['画布上还没有图。', 'The canvas has no figures yet.'],
  export_formats: ['格式', 'Formats'],
  export_ppi: ['分辨率（ppi，用于 PNG / TIFF）', 'Resolution (ppi, for PNG / TIFF)'],
  export_ppi_range: ['分辨率要在 {min}–{max} 之间。', 'The resolution must be between {min} and {max}.'],
  export_filename: ['文件名', 'File name'],
  export_names: ['将写入：{names}', 'Writes: {names}'],
  export_exists: ['已存在：{names}', 'Already there: {names}'],
  export_overwrite: ['同名文件', 'Existing files'],
  overwrite_ask: ['先问我', 'Ask me'],
  overwrite_replace: ['替换', 'Replace'],
  overwrite_rename: ['加编号另存', 'Save with a number'],
  export_start: ['导出', 'Export'],
  export_cancel: ['取消导出', 'Cancel export'],
  export_close: ['关闭', 'Close'],
  export_no_format: ['至少选一种格式。', 'Choose at least one format.'],
  export_unwritable: ['导出文件夹不可写。', 'The export folder cannot be written.'],
  phase_queued: ['排队中…', 'Queued…'],
  phase_preparing: ['准备中…', 'Preparing…'],
  phase_rendering: ['正在渲染…', 'Rendering…'],
  phase_inspecting: ['正在检查文件…', 'Checking the files…'],
  phase_writing: ['正在写入文件（{step}/{total}）…', 'Writing the files ({step}/{total})…'],
  phase_report: ['正在写检查报告…', 'Writing the check report…'],
  status_done: ['导出完成。', 'Export done.'],
  status_partial: ['部分导出：有的格式没能生成。', 'Partly exported: some formats could not be made.'],
  status_failed: ['导出失败。', 'The export failed.'],
  status_cancelled: ['已取消导出，没有写入任何文件。', 'The export was cancelled; no file was written.'],
  status_conflict: ['这些文件已存在，没有覆盖：{names}', 'These files exist and were not overwritten: {names}'],
  status_unknown: ['引擎已不记得这次导出。', 'The engine no longer knows this export.'],
  conflict_replace: ['替换它们', 'Replace them'],
  conflict_rename: ['加编号另存', 'Save with a number'],
  export_files: ['文件', 'Files'],
  export_download: ['下载', 'Download'],
  export_replaced: ['（已替换）', '(replaced)'],
  export_folder: ['导出文件夹：{dir}', 'Export folder: {dir}'],
  export_folder_note: [
    '浏览器不能替你打开文件夹；请在文件管理器里打开上面的路径。',
    'A browser page cannot open a folder for you; open the path above in your file manager.',
  ],
  export_warnings: ['提示', 'Notes'],
  remedy_figure_alone: ['单独把 {file} 导出为 SVG', 'Export {file} by itself as SVG'],
  remedy_redraw: ['让脚本带着写回的修改重画 {files}', 'Draw {files} again from its script with the written-back edits'],
  remedy_open: ['在图表编辑器里打开 {file}', 'Open {file} in the chart editor'],
  remedy_leave_out: ['不导出 {format}', 'Export without {format}'],
} as const satisfies Record<string, readonly [string, string]>;

export type ExportTextKey = keyof typeof TEXTS;

export function et(lang: Lang, key: ExportTextKey, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}
