// User-visible texts of the interface, Chinese and English side by side,
// placeholders in braces. The language follows the browser until the user
// picks one with the switch.

import { PUBLICATION_ERRORS_EN } from './publication/errors';
import { AI_ERRORS_EN, AI_ERRORS_ZH } from './ai/errors';

export type Lang = 'zh-CN' | 'en-US';
export const LANGS: Lang[] = ['zh-CN', 'en-US'];
const LANG_KEY = 'quorvel.lang';

const TEXTS = {
  app_title: ['Quorvel', 'Quorvel'],
  signing_in: ['正在连接引擎…', 'Connecting to the engine…'],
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
  local_font: ['本机字体', 'Local font'],
  local_font_none: ['（内置字体）', '(built-in font)'],
  local_font_unusable: ['这里用不了这个字体（{reason}），导出时改用内置字体。', 'This font cannot be used here ({reason}); the export uses the built-in font instead.'],
  recent_remove: ['从列表中去掉', 'Remove from list'],
  close_project: ['关闭项目 {name}', 'Close the project {name}'],
  read_only_project: ['Quorvel 不能写入 {name} 这个文件夹：修改、导出和排版都存不进去。', 'Quorvel cannot write into the folder {name}: edits, exports and layouts cannot be saved there.'],
  save_as: ['另存一份可写的副本…', 'Save a writable copy…'],
  save_as_decline: ['不用了', 'Not for this project'],
  refresh_project: ['刷新', 'Refresh'],
  scan_registry: ['查找脚本的图', 'Find the scripts’ figures'],
  scan_registry_done: ['找到 {scripts} 个新脚本、{stems} 张新图。', 'Found {scripts} new {scripts|script|scripts} and {stems} new {stems|figure|figures}.'],
  folder_ignore: ['在这个项目里跳过文件夹 {folder}', 'Skip the folder {folder} in this project'],
  folder_repair: ['修复文件夹 {folder} 的权限', 'Repair the permissions of {folder}'],
  folder_fixed: ['已处理，正在重新运行。', 'Done; running again.'],
  browse_home: ['主目录', 'Home'],
  browse_desktop: ['桌面', 'Desktop'],
  browse_documents: ['文稿', 'Documents'],
  browse_downloads: ['下载', 'Downloads'],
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
  edits: ['{n} 处修改', '{n} {n|edit|edits}'],
  language: ['语言', 'Language'],
  events_down: ['与引擎的事件连接已断开，正在重连…', 'Lost the event connection to the engine; reconnecting…'],
  project_error: ['项目刷新失败：{message}', 'Project refresh failed: {message}'],
  dismiss: ['知道了', 'Dismiss'],
  kbd_hint: ['Ctrl+Z 撤销 · Ctrl+Shift+Z 重做 · Esc 返回', 'Ctrl+Z undo · Ctrl+Shift+Z redo · Esc back'],
  edits_local: [
    '修改只保存在此浏览器中，直到写回图文件（用这张图的 PDF 和 PNG 替换原文件，先做备份；脚本本身不变）或保存到排版。',
    'Edits live in this browser until they are written back into the figure’s files (its PDF and PNG are replaced, after a backup; the script itself stays as it is) or saved in a layout.',
  ],
  elapsed: ['已用 {s} 秒', '{s} s'],
  cancel_run: ['取消运行', 'Cancel'],
  run_cancelled: ['已取消运行。', 'The run was cancelled.'],
  cancelling_run: ['正在停止…', 'Stopping…'],
  cancel_not_possible: ['这个图由你自己运行的程序绘制，这里不能停止它。', 'This figure is drawn by a run of your own; it cannot be stopped here.'],
  glyphs_boxes: ['这些文字里有字体画不出的字符，显示和导出时都是方框：', 'These texts have characters their font cannot draw; they show and export as boxes:'],
  glyphs_chars: ['（{chars}）', '({chars})'],
  glyphs_use_face: ['用 {font} 画其中的中日韩文字', 'Draw their Chinese, Japanese and Korean characters with {font}'],
  preview_stale: ['预览来自上一次成功的运行', 'This preview is from the last successful run'],
  status_failing: ['运行失败', 'Failing'],
  at_line: ['{file} 第 {line} 行', '{file} line {line}'],
  session_ended: [
    '与引擎的会话已结束（引擎可能已重启）。请重新运行启动 Quorvel 的命令（例如 quorvel-cli --figures 文件夹），并打开它打印的新地址；每个地址只能使用一次。',
    'The session with the engine has ended (the engine may have restarted). Run the command that starts Quorvel again (for example quorvel-cli --figures FOLDER) and open the new address it prints; each address works only once.',
  ],
  canvas: ['画布', 'Canvas'],
  page: ['页面', 'Page'],
  page_custom: ['自定义', 'Custom'],
  add_text: ['添加文字', 'Add text'],
  new_text: ['文字', 'Text'],
  add_letters: ['添加子图字母', 'Panel letters'],
  align_left: ['左对齐', 'Align left'],
  align_hcenter: ['水平居中', 'Centre horizontally'],
  align_right: ['右对齐', 'Align right'],
  align_top: ['顶对齐', 'Align top'],
  align_vcenter: ['垂直居中', 'Centre vertically'],
  align_bottom: ['底对齐', 'Align bottom'],
  distribute_x: ['水平等距', 'Distribute horizontally'],
  distribute_y: ['垂直等距', 'Distribute vertically'],
  delete: ['删除', 'Delete'],
  layout_name: ['排版名称', 'Layout name'],
  save_layout: ['保存排版', 'Save layout'],
  open_layout: ['打开排版…', 'Open layout…'],
  layout_saved: ['已保存排版 {name}', 'Saved layout {name}'],
  layout_opened: ['已打开排版 {name}', 'Opened layout {name}'],
  layout_invalid: ['这份排版没有画布。', 'This layout has no canvas.'],
  layout_name_missing: ['请先给排版起个名字。', 'Give the layout a name first.'],
  autosaved: ['已自动保存 {time}', 'Autosaved {time}'],
  chart_step_undone: ['已撤销 {name} 的图表编辑', 'Undid the chart edits of {name}'],
  chart_step_redone: ['已重做 {name} 的图表编辑', 'Redid the chart edits of {name}'],
  layout_conflict: [
    '另一个窗口或程序已修改了这份排版。重新载入会放弃这里的改动；保留我的会覆盖对方的改动。',
    'Another window or program changed this layout. Reload drops the changes made here; Keep mine overwrites the other changes.',
  ],
  versions: ['版本', 'Versions'],
  session_restored: ['已恢复上次的画布', 'Reopened where you left off'],
  version_name: ['版本名称（可选）', 'Version name (optional)'],
  record_version: ['记录版本', 'Record version'],
  restore_version: ['恢复', 'Restore'],
  version_recorded: ['已记录版本', 'Version recorded'],
  version_restored: ['已恢复版本', 'Version restored'],
  conflict_reload: ['重新载入', 'Reload'],
  conflict_keep: ['保留我的', 'Keep mine'],
  rotate: ['拖动以旋转', 'Drag to rotate'],
  rotate_cw: ['顺时针旋转 90°', 'Rotate 90° clockwise'],
  rotate_ccw: ['逆时针旋转 90°', 'Rotate 90° counter-clockwise'],
  crop: ['裁剪', 'Crop'],
  uncrop: ['取消裁剪', 'Remove crop'],
  add_shape: ['添加形状…', 'Add shape…'],
  add_arrow: ['添加箭头', 'Add arrow'],
  shape_rect: ['矩形', 'Rectangle'],
  shape_ellipse: ['椭圆', 'Ellipse'],
  shape_triangle: ['三角形', 'Triangle'],
  shape_diamond: ['菱形', 'Diamond'],
  shape_polygon: ['多边形', 'Polygon'],
  shape_brace: ['花括号', 'Brace'],
  shape_line: ['直线', 'Line'],
  object: ['所选对象', 'Selected object'],
  shape_kind: ['形状', 'Shape'],
  stroke_color: ['线条颜色', 'Line colour'],
  stroke_width: ['线宽（pt）', 'Line width (pt)'],
  dash: ['线型', 'Line style'],
  dash_solid: ['实线', 'Solid'],
  dash_dashed: ['虚线', 'Dashed'],
  dash_dotted: ['点线', 'Dotted'],
  fill: ['填充', 'Fill'],
  corner_radius: ['圆角（mm）', 'Corner radius (mm)'],
  sides: ['边数', 'Sides'],
  head_start: ['起点箭头', 'Start head'],
  head_end: ['终点箭头', 'End head'],
  head_none: ['无', 'None'],
  head_triangle: ['实心三角', 'Triangle'],
  head_open: ['开口', 'Open'],
  head_bar: ['短横', 'Bar'],
  text_format: ['标记', 'Markup'],
  format_plain: ['普通（^{} _{}）', 'Plain (^{} _{})'],
  interpretation: ['上下标字符', 'Script characters'],
  interp_auto: ['自动', 'Automatic'],
  interp_scientific: ['科学记数', 'Scientific'],
  font_family: ['字体', 'Font'],
  font_size: ['字号（pt）', 'Size (pt)'],
  line_height: ['行距（倍）', 'Line height (×)'],
  align: ['对齐', 'Alignment'],
  text_align_left: ['左', 'Left'],
  text_align_center: ['中', 'Centre'],
  text_align_right: ['右', 'Right'],
  text_bold: ['粗体', 'Bold'],
  text_italic: ['斜体', 'Italic'],
  text_underline: ['下划线', 'Underline'],
  text_color: ['文字颜色', 'Text colour'],
  resize_properties: ['拖动以调整属性栏宽度', 'Drag to resize the properties column'],
  script_input_title: ['脚本在等输入', 'The script asks for input'],
  script_input_of: ['{script} · 第 {index} 问', '{script} · question {index}'],
  script_input_output: ['脚本刚才的输出', 'What the script printed'],
  script_input_secret: ['口令不会被记住。', 'A password is never remembered.'],
  script_input_answer: ['回答', 'Answer'],
  script_input_eof: ['结束输入', 'End input'],
  script_input_stop: ['停止脚本', 'Stop the script'],
  recheck_context_changed: ['上次的回答是在不同的情形下给的，请确认。', 'The earlier answer was given in another situation; please confirm it.'],
  recheck_config_changed: ['上次的回答属于另一组运行参数，请确认。', 'The earlier answer belongs to other run arguments; please confirm it.'],
  recheck_legacy_answer: ['这个回答来自别处，请确认。', 'This answer comes from elsewhere; please confirm it.'],
} as const satisfies Record<string, readonly [string, string]>;

export type TextKey = keyof typeof TEXTS;

// English wording of the engine's error codes that a user meets here; the
// engine's own message (Chinese) is shown for zh-CN and for codes not listed.
const ERRORS_EN: Record<string, string> = {
  ...PUBLICATION_ERRORS_EN,
  ...AI_ERRORS_EN,
  session_auth_required: 'The session has not been established or has expired.',
  bad_nonce: 'The launch credential is invalid or has been used.',
  bad_host: 'Refused Host.',
  bad_origin: 'Refused origin.',
  no_project: 'No project is open.',
  missing_path: 'The project path is missing.',
  open_project_failed: 'The project could not be opened: {reason}',
  invalid_path: 'Invalid path.',
  dir_missing: 'The folder does not exist: {path}',
  not_a_folder: 'This is a file, not a folder: {path}',
  permission_denied: 'No permission to read: {path}',
  read_failed: 'Cannot read: {reason}',
  pinned_full: 'At most {max} {max|project|projects} can be pinned.',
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
  'missing_dependency:unnamed': 'A package the script imports is missing (its name is not shown for a run with sensitive arguments).',
  missing_input: 'The data file {file} is missing: line {line} of {script} opens it.',
  'missing_input:file': 'The data file {file} the script reads is missing.',
  'missing_input:bare': 'A data file the script reads is missing.',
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
  input_remap_requested_invalid: 'The path the script asked for cannot be linked.',
  input_remap_chosen_invalid: 'The chosen location cannot be used: {path}',
  input_remap_not_found_in_dir: 'There is no {name} in this folder.',
  input_remap_rule_unknown: 'There is no such data path rule.',
  script_edit_needs_ui: 'A script can only be rewritten after confirming it in a Quorvel window.',
  script_edit_nothing_to_change: 'No path in the script can be rewritten safely.',
  script_changed_since_preview: 'The script changed after the preview; look at the change again.',
  script_edit_token_invalid: 'This preview is no longer valid; make a new one.',
  script_busy: 'Another change of this script is in progress.',
  script_restore_stale: 'The script changed after the list was shown; look at the backups again.',
  script_restore_conflict: 'This change cannot be undone alone.',
  script_backup_unsafe: 'The backup folder is not safe to write; nothing was changed.',
  dependency_preparation_required: 'The script needs packages its environment lacks.',
  dependency_impact_required: 'Confirm the install with the impact you saw.',
  dependency_impact_changed: 'What would be installed changed after you confirmed; look at it again.',
  dependency_plan_blocked: 'The packages cannot be prepared together.',
  dependency_install_not_allowed: 'This install plan is gone or belongs to another project; start again.',
  preparation_impact_changed: 'What the action would do changed after you looked; look at it again.',
  preparation_config_revision_changed: 'The script or its settings changed; check it again.',
  preparation_plan_stale: 'The check is out of date; check the script again.',
  native_requires_desktop: 'Running in your own Python can only be started from the Quorvel desktop window; in a browser the script runs in Quorvel’s own environment.',
  native_handoff_expired: 'This run request has expired; start it again from the terminal.',
  native_handoff_consumed: 'This run request was handled already.',
  native_handoff_invalid: 'There is no such run request.',
  native_process_not_owned: 'This run belongs to a terminal; end it there.',
  package_protected: '{name} is a base package; the environment cannot work without it.',
  package_lookup_not_found: 'The package index has no such package.',
  package_lookup_offline: 'The package index cannot be reached.',
  internal_error: 'Unexpected engine error.',
  network_error: 'The engine cannot be reached.',
  http_error: 'The engine answered with status {status}.',
  safe_file_operation_blocked: 'Safe mode stopped a file operation of the script (it moves, deletes or replaces files in the project). It can run in your own Python once you allow it.',
  write_outside_roots: 'The script tried to write outside the folders it may write to; nothing was written there.',
  script_stopped: 'You stopped the script while it waited for input; this run drew nothing.',
  background_render_refused: 'Not drawn ahead: this figure’s script has not run well here yet. It runs when you open the figure.',
  script_input_not_pending: 'This question is no longer waiting for an answer.',
  script_input_invalid: 'This answer cannot be used: {reason}',
  script_input_stream_gone: 'The event connection of this window has ended.',
  script_input_not_found: 'There is no such remembered answer.',
  script_input_transcript_failed: 'The record of the script’s earlier answers cannot be read; nothing was run.',
  import_folder_abi_mismatch: 'A folder the script imports from holds modules built for another Python ({abi}); it shadows the environment’s own packages.',
  import_folder_unreadable: 'A folder the script imports from cannot be read: {folder}',
  environment_changed: 'The project’s Python changed after the check; prepare the run again.',
  environment_mutating: 'Packages are being installed into this Python; try again when it is done.',
  explicit_python_unusable: 'The Python chosen for rendering cannot be used.',
  project_python_unusable: 'The project’s Python cannot be used.',
  project_env_unsupported_python: 'The project’s Python {python_version} is not supported.',
  no_worker_python: 'No Python with matplotlib was found to run the script.',
  protocol_mismatch: 'The render worker answered in an unexpected way and was stopped.',
  zudiruz_dead: 'The worker supervisor ended; try again.',
  manifest_missing: 'The figure’s description is missing; run the script again.',
  artifact_source_unavailable: 'The selected source file cannot be reproduced; no edit was applied.',
  svg_source_unavailable: 'The figure’s SVG source is not available.',
  tex_missing: 'The script uses TeX, which is not installed here.',
  tex_error: 'TeX could not typeset a text of the figure.',
  script_needs_arguments_invalid: 'The arguments are not what the script accepts.',
  invalid_argv: 'The arguments cannot be used: {reason}',
  run_config_missing: 'The arguments this figure was drawn with are not on this machine; enter them again.',
  run_config_secret_missing: 'This run had secret arguments, which are not kept; enter them again.',
  run_config_unsupported: 'The stored arguments were written by a newer Quorvel.',
  run_config_unreadable: 'The project’s record of arguments is damaged; nothing was run, so no figure is drawn with wrong arguments.',
  runtime_cache_missing: 'There is no picture of this figure yet; it appears after the next run.',
  runtime_asset_in_use: 'A canvas still uses this figure; it cannot be removed.',
  runtime_asset_source_present: 'The figure’s script is still there; only a figure whose script is gone can be removed.',
  registry_update_failed: 'The script registry could not be written: {reason}',
  probe_in_progress: 'A trial run of this script is already running.',
  execution_cancelled: 'The run was cancelled.',
  script_not_found: 'The script does not exist: {script}',
  script_path_outside_project: 'The script lies outside the project.',
  unsupported_script_type: 'This is not a Python script that can be run.',
  project_scan_not_started: 'This project has not been scanned yet.',
  repair_unsupported: 'Repairing folder permissions is not available on this system.',
  repair_token_invalid: 'This repair offer has expired; run the script again.',
  repair_not_confirmed: 'A repair can only be started by a click in a Quorvel window.',
  repair_failed: 'The folder permissions could not be repaired.',
  path_ignore_token_invalid: 'This offer has expired; run the script again.',
  path_ignore_rejected: 'This folder cannot be skipped.',
  preparation_session_not_found: 'This check is gone (the engine may have restarted); check again.',
  preparation_action_unknown: 'This action is no longer offered; look at the check again.',
  preparation_not_runnable: 'The script cannot run now.',
  preparation_sessions_full: 'Too many checks are running at once; finish or cancel some first.',
  preparation_impact_unconfirmed: 'Confirm with the impact you were shown.',
  native_confirm_requires_page: 'This can only be confirmed by a click on the page.',
  native_confirm_invalid: 'This confirmation has expired; look again and confirm.',
  native_asset_conflict: 'Another live run holds this figure.',
  native_session_unknown: 'This run is no longer known.',
  native_session_ended: 'This run has ended.',
  native_session_disconnected: 'This run lost its connection.',
  native_session_not_at_barrier: 'The run is not waiting at its figures now.',
  native_input_not_pending: 'The script is not waiting for an answer now.',
  native_attach_failed: 'Could not connect to the run in the terminal.',
  native_attach_cancelled: 'The run was cancelled.',
  native_auth_failed: 'The run in the terminal could not be verified.',
  native_session_conflict: 'This run is already connected.',
  desktop_run_launch_invalid: 'This run cannot be started from here.',
  bridge_child_exited: 'The script ended before it connected.',
  no_figure_captured: 'The script ended without a figure.',
  bad_handoff_ack: 'Invalid parameters.',
  package_invalid: 'This is not a valid project package: {reason}',
  package_file_missing: 'No package file was sent.',
  package_schema_unsupported: 'The layout in this package is of an unsupported version.',
  invalid_document: 'This layout is not valid.',
  unsafe_project_name: 'This is not a valid folder name: {name}',
  mkdir_failed: 'The folder could not be created: {reason}',
  settings_dir_unusable: 'This folder cannot be used: {reason}',
  desktop_updater_disabled: 'The desktop app updates itself; update the desktop app instead.',
  bad_items: 'Invalid font references.',
  bad_request: 'The request is not valid.',
};

// An engine message the interface has no words of its own for, in a
// language other than the one chosen (the engine's own messages are
// Chinese), is replaced by a plain sentence with its code.
const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

// Names of the figure's element roles and of their editable properties; a
// name not listed shows as the engine spells it.
const ROLE_NAMES: Record<string, readonly [string, string]> = {
  figure: ['图形', 'Figure'],
  axes: ['坐标区', 'Axes'],
  axes3d: ['三维坐标区', '3D axes'],
  title: ['标题', 'Title'],
  axis_label: ['轴标签', 'Axis label'],
  text: ['文字', 'Text'],
  legend_text: ['图例文字', 'Legend text'],
  ticklabel: ['刻度标签', 'Tick label'],
  ticks: ['刻度', 'Ticks'],
  line: ['线条', 'Line'],
  scatter: ['散点', 'Scatter'],
  collection: ['集合', 'Collection'],
  fill: ['填充区域', 'Filled area'],
  linecoll: ['线集合', 'Line collection'],
  patch: ['形状', 'Shape'],
  bar: ['柱', 'Bar'],
  bar_series: ['柱系列', 'Bar series'],
  errorbar: ['误差棒', 'Error bars'],
  image: ['图像', 'Image'],
  legend: ['图例', 'Legend'],
  colorbar: ['颜色条', 'Colour bar'],
};

const PROP_NAMES: Record<string, readonly [string, string]> = {
  text: ['文字', 'Text'],
  label: ['图例标签', 'Label'],
  title: ['标题', 'Title'],
  fontsize: ['字号', 'Font size'],
  title_fontsize: ['标题字号', 'Title font size'],
  fontfamily: ['字体', 'Font family'],
  weight: ['粗细', 'Weight'],
  style: ['字形', 'Style'],
  color: ['颜色', 'Colour'],
  facecolor: ['填充颜色', 'Fill colour'],
  edgecolor: ['边框颜色', 'Edge colour'],
  markerfacecolor: ['标记填充颜色', 'Marker fill colour'],
  markeredgecolor: ['标记边框颜色', 'Marker edge colour'],
  linewidth: ['线宽', 'Line width'],
  linestyle: ['线型', 'Line style'],
  marker: ['标记', 'Marker'],
  markersize: ['标记大小', 'Marker size'],
  alpha: ['不透明度', 'Opacity'],
  visible: ['显示', 'Visible'],
  zorder: ['叠放次序', 'Stacking order'],
  xlim: ['X 轴范围', 'X range'],
  ylim: ['Y 轴范围', 'Y range'],
  xscale: ['X 轴刻度类型', 'X scale'],
  yscale: ['Y 轴刻度类型', 'Y scale'],
  position: ['位置', 'Position'],
  pos_frac: ['位置', 'Position'],
  loc: ['位置', 'Location'],
  loc_frac: ['图内位置', 'Place in the figure'],
  loc_anchor: ['锚定框', 'Anchor box'],
  entry_order: ['条目顺序', 'Entry order'],
  frame_linewidth: ['边框线宽', 'Frame line width'],
  ha: ['水平对齐', 'Horizontal alignment'],
  va: ['垂直对齐', 'Vertical alignment'],
  frame: ['画面范围', 'Figure bounds'],
  bar_width: ['柱宽', 'Bar width'],
  direction: ['刻度方向', 'Tick direction'],
  length: ['刻度长度', 'Tick length'],
  tick_fontsize: ['刻度字号', 'Tick label size'],
  major_mode: ['主刻度方式', 'Major ticks'],
  major_step: ['主刻度间隔', 'Major tick step'],
  major_values: ['主刻度位置', 'Major tick values'],
  minor_step: ['次刻度间隔', 'Minor tick step'],
  minor_visible: ['显示次刻度', 'Minor ticks'],
  grid_x: ['竖网格线', 'Vertical grid lines'],
  grid_y: ['横网格线', 'Horizontal grid lines'],
  invert_x: ['X 轴反向', 'Reverse X axis'],
  invert_y: ['Y 轴反向', 'Reverse Y axis'],
  spine_top: ['上边框', 'Top spine'],
  spine_bottom: ['下边框', 'Bottom spine'],
  spine_left: ['左边框', 'Left spine'],
  spine_right: ['右边框', 'Right spine'],
  spine_top_color: ['上边框颜色', 'Top spine colour'],
  spine_bottom_color: ['下边框颜色', 'Bottom spine colour'],
  spine_left_color: ['左边框颜色', 'Left spine colour'],
  spine_right_color: ['右边框颜色', 'Right spine colour'],
  spine_top_linewidth: ['上边框线宽', 'Top spine width'],
  spine_bottom_linewidth: ['下边框线宽', 'Bottom spine width'],
  spine_left_linewidth: ['左边框线宽', 'Left spine width'],
  spine_right_linewidth: ['右边框线宽', 'Right spine width'],
  frameon: ['显示边框', 'Frame'],
  framealpha: ['边框不透明度', 'Frame opacity'],
  hatch: ['阴影线', 'Hatch'],
  cmap: ['色图', 'Colour map'],
  vmin: ['最小值', 'Minimum'],
  vmax: ['最大值', 'Maximum'],
  interpolation: ['插值', 'Interpolation'],
  size_mm: ['尺寸 (mm)', 'Size (mm)'],
  rotation: ['旋转', 'Rotation'],
};

// Why a patch was not applied (the `unrestored` entries of a render).
const UNRESTORED: Record<string, readonly [string, string]> = {
  unknown_gid: ['图中已没有这个元素，未应用此修改。', 'This element is no longer in the figure; the edit was not applied.'],
  unsupported_prop: ['此属性不能修改，未应用。', 'This property cannot be edited; the edit was not applied.'],
  missing_value: ['修改没有值，未应用。', 'The edit has no value; it was not applied.'],
  unreadable_prop: ['无法读取此属性，未应用。', 'This property could not be read; the edit was not applied.'],
  value_not_a_color: ['这不是有效的颜色，已恢复原值。', 'This is not a valid colour; the original value was kept.'],
  value_not_a_number: ['这不是有效的数字，已恢复原值。', 'This is not a valid number; the original value was kept.'],
  value_not_finite: ['数字必须是有限值，已恢复原值。', 'The number must be finite; the original value was kept.'],
  value_not_text: ['这里需要文字，已恢复原值。', 'This needs text; the original value was kept.'],
  value_not_boolean: ['这里需要是或否，已恢复原值。', 'This needs yes or no; the original value was kept.'],
  value_not_a_pair: ['这里需要两个数字，已恢复原值。', 'This needs two numbers; the original value was kept.'],
  value_not_four_numbers: ['这里需要四个数字，已恢复原值。', 'This needs four numbers; the original value was kept.'],
  value_not_a_list: ['这里需要一个列表，已恢复原值。', 'This needs a list; the original value was kept.'],
  value_not_a_list_of_texts: ['这里需要文字列表，已恢复原值。', 'This needs a list of texts; the original value was kept.'],
  size_not_positive: ['尺寸必须大于零，已恢复原值。', 'The size must be above zero; the original value was kept.'],
  step_not_positive: ['步长必须大于零，已恢复原值。', 'The step must be above zero; the original value was kept.'],
  length_negative: ['长度不能为负，已恢复原值。', 'The length cannot be negative; the original value was kept.'],
  value_negative: ['这里不能是负数，已恢复原值。', 'This cannot be negative; the original value was kept.'],
  unknown_scale: ['未知的刻度类型，已恢复原值。', 'Unknown scale; the original value was kept.'],
  unknown_cmap: ['未知的色图，已恢复原值。', 'Unknown colour map; the original value was kept.'],
  unknown_value: ['不允许此值，已恢复原值。', 'This value is not allowed; the original value was kept.'],
  unknown_legend_loc: ['未知的图例位置，已恢复原值。', 'Unknown legend location; the original value was kept.'],
  unknown_title_loc: ['未知的标题位置，已恢复原值。', 'Unknown title location; the original value was kept.'],
  apply_failed: ['应用此修改时出错，已恢复原值：{detail}', 'Applying this edit failed; the original value was kept: {detail}'],
  other: ['未应用此修改：{detail}', 'The edit was not applied: {detail}'],
};

function pick(lang: Lang, pair: readonly [string, string]): string {
  return pair[lang === 'zh-CN' ? 0 : 1];
}

export function roleName(lang: Lang, role: string): string {
  const pair = ROLE_NAMES[role];
  return pair ? pick(lang, pair) : role;
}

export function propName(lang: Lang, prop: string): string {
  const pair = PROP_NAMES[prop];
  return pair ? pick(lang, pair) : prop;
}

// The user's wording of an unrestored reason ("value_not_a_color",
// "apply_failed: <detail>", or another code).
export function unrestoredText(lang: Lang, reason: string): string {
  const colon = reason.indexOf(':');
  const code = colon >= 0 ? reason.slice(0, colon).trim() : reason.trim();
  const detail = colon >= 0 ? reason.slice(colon + 1).trim() : '';
  const pair = UNRESTORED[code];
  if (pair) return fill(pick(lang, pair), { detail });
  return fill(pick(lang, UNRESTORED.other), { detail: reason });
}

const ERRORS_ZH: Record<string, string> = {
  ...AI_ERRORS_ZH,
  network_error: '无法连接引擎。',
  http_error: '引擎返回状态 {status}。',
  native_requires_desktop: '用你自己的 Python 运行只能从 Quorvel 桌面窗口发起；在浏览器里，脚本在 Quorvel 自己的环境中运行。',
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
  // The desktop window passes the language chosen in its menu.
  const asked = new URLSearchParams(window.location.search).get('lang');
  if (asked === 'zh-CN' || asked === 'en-US') return asked;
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

// A template's placeholders in braces filled from `params`; a count's noun
// is written `{n|error|errors}`: the first form when the count is 1, else the
// second (an English text's plural; Chinese needs none).
export function fill(template: string, params?: Record<string, unknown>): string {
  return template.replace(/\{(\w+)(?:\|([^|{}]*)\|([^|{}]*))?\}/g, (m, k, one, other) => {
    const v = params ? params[k] : undefined;
    if (v === undefined) return m;
    if (one === undefined) return String(v);
    return Number(v) === 1 ? one : other;
  });
}

// A list as a sentence shows it: Chinese items joined by "、", English ones
// by a comma and a space.
export function listText(lang: Lang, items: readonly unknown[]): string {
  return items.map(String).join(lang === 'zh-CN' ? '、' : ', ');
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
  // A code's wording, then its shorter forms (`code:…`) for records that
  // lack a subject the longer one names (a package name left out of a
  // sensitive run, a data file opened outside the script's own lines).
  const params = { ...(e.params ?? {}) };
  for (const key of [e.code, ...Object.keys(table).filter((k) => k.startsWith(`${e.code}:`))]) {
    const tpl = table[key];
    if (tpl && [...tpl.matchAll(/\{(\w+)(?:\|[^|{}]*\|[^|{}]*)?\}/g)].every((m) => params[m[1]] !== undefined && params[m[1]] !== '')) return fill(tpl, params);
  }
  if (lang !== 'zh-CN' && CJK.test(e.message)) return fill(ERRORS_UNWORDED_EN, { code: e.code });
  return e.message || e.code;
}

const ERRORS_UNWORDED_EN = 'The engine stopped this ({code}).';
