// User-visible texts of the interface, Chinese and English side by side,
// placeholders in braces. The language follows the browser until the user
// picks one with the switch.

export type Lang = 'zh-CN' | 'en-US';
export const LANGS: Lang[] = ['zh-CN', 'en-US'];
const LANG_KEY = 'quorvel.lang';

const TEXTS = {
  app_title: ['Quorvel', 'Quorvel'],
  signing_in: ['正在连接引擎…', 'Connecting to the engine…'],
  not_signed_in: ['此页面没有有效的会话。请从引擎打印的地址重新打开。', 'This page has no valid session. Open it again from the address the engine printed.'],
  projects: ['项目', 'Projects'],
  open_folder: ['打开文件夹…', 'Open folder…'],
  recent: ['最近打开', 'Recent'],
  pinned: ['收藏', 'Pinned'],
  pin: ['收藏', 'Pin'],
  unpin: ['取消收藏', 'Unpin'],
  missing_folder: ['（文件夹不存在）', '(folder missing)'],
  no_recent: ['还没有打开过项目。', 'No project opened yet.'],
  opening_tutorial: ['正在打开示例项目…', 'Opening the tutorial project…'],
  reset_tutorial: ['重置示例项目', 'Reset tutorial'],
  reset_confirm: ['重置会把示例项目恢复成初始状态。', 'Resetting puts the tutorial project back to its initial state.'],
  reset_confirm_layouts: ['以下另存的排版会丢失：{names}', 'These saved layouts will be lost: {names}'],
  reset_layouts_unknown: ['无法确认示例项目里另存了哪些排版，未重置。', 'Could not tell which layouts are saved in the tutorial project; nothing was reset.'],
  browse_title: ['选择项目文件夹', 'Choose a figures folder'],
  browse_go: ['前往', 'Go'],
  browse_up: ['上一级', 'Up'],
  browse_roots: ['根目录', 'Roots'],
  browse_open: ['打开此文件夹', 'Open this folder'],
  browse_nearest: ['前往最近的现有文件夹', 'Go to the nearest existing folder'],
  browse_empty: ['（没有子文件夹）', '(no subfolders)'],
  cancel: ['取消', 'Cancel'],
  close: ['关闭', 'Close'],
  back: ['返回', 'Back'],
  panels: ['图', 'Panels'],
  no_panels: ['此项目里还没有图。', 'This project has no panels yet.'],
  unsupported: ['无法使用的文件', 'Unusable files'],
  kind_pdf: ['PDF', 'PDF'],
  kind_svg: ['SVG', 'SVG'],
  kind_raster: ['位图', 'Raster'],
  script_badge: ['脚本', 'Script'],
  status_editable: ['可编辑', 'Editable'],
  status_auto_linkable: ['可自动关联', 'Can be linked'],
  status_needs_probe: ['需试运行', 'Needs a trial run'],
  status_conflict: ['来源冲突', 'Conflicting sources'],
  status_source_missing: ['脚本缺失', 'Script missing'],
  status_layout_only: ['仅排版', 'Layout only'],
  elements: ['元素', 'Elements'],
  properties: ['属性', 'Properties'],
  pick_hint: ['点击图中的元素，或从列表中选择。', 'Click an element in the figure or pick one from the list.'],
  no_editable: ['此元素没有可编辑的属性。', 'This element has no editable properties.'],
  undo: ['撤销', 'Undo'],
  redo: ['重做', 'Redo'],
  reset_prop: ['恢复', 'Reset'],
  rendering: ['正在渲染…', 'Rendering…'],
  first_render: ['正在运行脚本…', 'Running the script…'],
  render_failed: ['渲染失败', 'Render failed'],
  details: ['详情', 'Details'],
  range_min: ['最小', 'min'],
  range_max: ['最大', 'max'],
  edits: ['{n} 处修改', '{n} edits'],
  language: ['语言', 'Language'],
  events_down: ['与引擎的事件连接已断开，正在重连…', 'Lost the event connection to the engine; reconnecting…'],
  project_error: ['项目刷新失败：{message}', 'Project refresh failed: {message}'],
  dismiss: ['知道了', 'Dismiss'],
  kbd_hint: ['Ctrl+Z 撤销 · Ctrl+Shift+Z 重做 · Esc 返回', 'Ctrl+Z undo · Ctrl+Shift+Z redo · Esc back'],
} as const satisfies Record<string, readonly [string, string]>;

export type TextKey = keyof typeof TEXTS;

// English wording of the engine's error codes that a user meets here; the
// engine's own message (Chinese) is shown for zh-CN and for codes not listed.
const ERRORS_EN: Record<string, string> = {
  session_auth_required: 'The session has not been established or has expired.',
  bad_nonce: 'The launch credential is invalid or has been used.',
  bad_host: 'Refused Host.',
  bad_origin: 'Refused origin.',
  no_project: 'No project is open.',
  missing_path: 'The project path is missing.',
  open_project_failed: 'The project could not be opened: {reason}',
  invalid_path: 'Invalid path.',
  dir_missing: 'The folder does not exist: {path}',
  permission_denied: 'No permission to read: {path}',
  read_failed: 'Cannot read: {reason}',
  pinned_full: 'At most {max} projects can be pinned.',
  tutorial_layouts_changed: 'Saved layouts in the tutorial project changed after you confirmed; nothing was reset.',
  tutorial_locked: 'The tutorial project is in use by another operation.',
  tutorial_reset_incomplete: 'The old tutorial layouts could not be cleared.',
  tutorial_copy_failed: 'The tutorial project could not be copied: {reason}',
  tutorial_resources_missing: 'The tutorial resources are missing.',
  tutorial_resources_invalid: 'The tutorial resources are invalid: {reason}',
  invalid_purpose: 'Invalid render purpose.',
  invalid_preview_dpi: 'Invalid preview resolution.',
  background_render_deferred: 'The background render was deferred.',
  input_remap_changed: 'The data path rules changed while rendering; try again.',
  runtime_asset_unknown: 'This figure is no longer known.',
  native_session_offline: 'The native session of this figure is offline.',
  script_error: 'The script raised an error.',
  script_exited: 'The script exited before drawing its figure.',
  missing_dependency: 'A package the script imports is missing: {module}',
  missing_input: 'A data file the script reads is missing.',
  script_needs_input: 'The script asks for input.',
  script_needs_arguments: 'The script needs command-line arguments.',
  script_entry_missing: 'The script entry point is missing.',
  unknown_stem: 'The script did not draw this figure.',
  no_figures_captured: 'The script drew no figure.',
  no_figures_captured_silent: 'The script drew no figure.',
  render_queue_full: 'The renderer is busy; try again.',
  session_dead: 'The render session ended; try again.',
  worker_timeout: 'The script took too long to answer.',
  worker_build_timeout: 'The script took too long to run.',
  engine_files_incomplete: 'The program files of Quorvel are incomplete; reinstall it.',
  script_input_timeout: 'The script waited too long for input.',
  svg_asset_unsupported: 'This SVG file cannot be used.',
  internal_error: 'Unexpected engine error.',
  network_error: 'The engine cannot be reached.',
  http_error: 'The engine answered with status {status}.',
};

const ERRORS_ZH: Record<string, string> = {
  network_error: '无法连接引擎。',
  http_error: '引擎返回状态 {status}。',
};

export function detectLang(stored: string | null, languages: readonly string[]): Lang {
  if (stored === 'zh-CN' || stored === 'en-US') return stored;
  for (const l of languages) {
    const low = l.toLowerCase();
    if (low.startsWith('zh')) return 'zh-CN';
    if (low.startsWith('en')) return 'en-US';
  }
  return 'en-US';
}

export function initialLang(): Lang {
  let stored: string | null = null;
  try {
    stored = localStorage.getItem(LANG_KEY);
  } catch {
    stored = null;
  }
  return detectLang(stored, navigator.languages ?? [navigator.language]);
}

export function storeLang(lang: Lang): void {
  try {
    localStorage.setItem(LANG_KEY, lang);
  } catch {
    /* private mode: the choice lasts for this page */
  }
}

export function fill(template: string, params?: Record<string, unknown>): string {
  return template.replace(/\{(\w+)\}/g, (m, k) => (params && params[k] !== undefined ? String(params[k]) : m));
}

export function hasText(key: string): key is TextKey {
  return Object.prototype.hasOwnProperty.call(TEXTS, key);
}

export function t(lang: Lang, key: TextKey, params?: Record<string, unknown>): string {
  if (!hasText(key)) return key;
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}

export interface ErrorRecord {
  code: string;
  message: string;
  params?: Record<string, unknown>;
}

export function errorText(lang: Lang, e: ErrorRecord): string {
  const table = lang === 'zh-CN' ? ERRORS_ZH : ERRORS_EN;
  const tpl = table[e.code];
  if (tpl) return fill(tpl, e.params);
  return e.message || e.code;
}
