// Texts of the views that run and repair scripts (arguments, missing data,
// script edits and backups, preparation, packages, native runs) and of the
// desktop window's controls, Chinese and English side by side.

import { fill, type Lang } from '../i18n';

const TEXTS = {
  args_button: ['运行参数…', 'Arguments…'],
  args_title: ['{script} 的运行参数', 'Arguments of {script}'],
  args_loading: ['正在读取脚本的参数…', 'Reading the script’s arguments…'],
  args_none: ['这个脚本不读命令行参数。', 'This script reads no command-line arguments.'],
  args_form_off: ['这个脚本的参数无法用表单填写（{reasons}），请直接写出参数。', 'This script’s arguments cannot be filled in a form ({reasons}); write the tokens instead.'],
  args_partial: ['有些参数没能读懂（{reasons}），表单可能不全。', 'Some declarations could not be read ({reasons}); the form may be incomplete.'],
  args_not_shown: ['另有 {n} 个参数无法在表单里填写。', '{n} more arguments cannot be set in the form.'],
  args_required: ['必填', 'required'],
  args_default: ['默认 {value}', 'default {value}'],
  args_unset: ['（不指定）', '(not given)'],
  args_yes: ['是', 'yes'],
  args_no: ['否', 'no'],
  args_list_hint: ['多个值用空格分开', 'separate several values with spaces'],
  args_tokens: ['将要传给脚本的参数', 'Tokens the script gets'],
  args_tokens_raw: ['参数（每行一个）', 'Tokens (one per line)'],
  args_sensitive: ['参数里有口令等敏感内容（不写入记录）', 'The tokens hold secrets (never written to records)'],
  args_missing: ['请填写必填项：{names}', 'Fill in the required fields: {names}'],
  args_invalid: ['不是数字：{names}', 'Not a number: {names}'],
  args_run: ['保存并运行', 'Save and run'],
  args_running: ['正在用这些参数运行…', 'Running with these arguments…'],
  args_saved: ['已保存：之后的渲染都用这些参数。', 'Saved: every later render uses these arguments.'],
  args_output_file: ['输出文件', 'output file'],
  args_input_file: ['输入文件', 'input file'],

  missing_title: ['找不到脚本要读的数据', 'The script’s data cannot be found'],
  missing_what: ['{script} 要读取 {path}，但这里没有这个文件。', '{script} reads {path}, which is not here.'],
  missing_others: ['还缺：{paths}', 'Also missing: {paths}'],
  missing_needs_rewrite: ['脚本是先检查这个路径再用的，只改链接不够，需要改写脚本里的路径。', 'The script tests this path itself, so a link cannot help; the path in the script has to be rewritten.'],
  missing_choose: ['它现在在哪里？（文件或文件夹的完整路径）', 'Where is it now? (the full path of the file or of a folder)'],
  missing_browse: ['选择文件夹…', 'Choose a folder…'],
  missing_link: ['指向这里', 'Point here'],
  missing_rewrite: ['改写脚本里的路径…', 'Rewrite the path in the script…'],
  missing_linked: ['已记住：{from} → {to}', 'Remembered: {from} → {to}'],
  remap_rules: ['数据路径规则', 'Data path rules'],
  remap_remove: ['删除', 'Remove'],
  rewrite_title: ['改写 {script}', 'Rewrite {script}'],
  rewrite_lines: ['改动 {n} 行', 'Lines that change: {n}'],
  rewrite_skipped: ['第 {line} 行的 {value} 不改（{reason}）', '{value} on line {line} is left as it is ({reason})'],
  rewrite_encoding: ['文件编码 {encoding}', 'File encoding {encoding}'],
  rewrite_git_dirty: ['这个脚本在 git 里有未提交的改动。', 'This script has changes git has not committed.'],
  rewrite_git_tracked: ['这个脚本由 git 管理。', 'git tracks this script.'],
  rewrite_checksums: ['这些校验清单提到了它，改写后它们会不符：{names}', 'These checksum lists name it and will no longer match: {names}'],
  rewrite_backups: ['改写前会备份到 {project}', 'A backup is kept in {project} before writing'],
  rewrite_commit: ['确认改写', 'Write it'],
  rewrite_done: ['已改写，备份 {id}', 'Rewritten; backup {id}'],
  rewrite_not_durable: ['改写已生效，但无法确认已写入磁盘。', 'The change is in place, but could not be confirmed on disk.'],
  backups_button: ['备份…', 'Backups…'],
  backups_title: ['{script} 的备份', 'Backups of {script}'],
  backups_none: ['还没有备份。', 'No backups yet.'],
  backups_restore: ['恢复原样', 'Restore'],
  backups_undo: ['只撤销这次改动', 'Undo this change only'],
  backups_restored: ['已恢复。', 'Restored.'],
  backups_unchanged: ['脚本已经是这个备份的内容。', 'The script already holds this backup.'],
  backups_state_current: ['当前内容', 'current'],
  backups_state_before: ['已是改动之前', 'as before the change'],
  backups_state_changed: ['之后又改过', 'changed since'],
  backups_state_missing: ['脚本已不存在', 'script gone'],

  answer_autofilled: ['{script} 用记住的回答继续运行了（第 {index} 问）。', '{script} went on with a remembered answer (question {index}).'],

  desktop_reveal_project: ['在文件管理器中显示', 'Show in file manager'],
  desktop_reveal_export: ['在文件夹中显示', 'Show in folder'],
  desktop_reveal_failed: ['无法在文件管理器中显示：{message}', 'Could not show it in the file manager: {message}'],
  engine_exited: ['引擎已结束（{kind}）。页面内容还在，但在重启引擎之前无法继续操作。', 'The engine has ended ({kind}). The page stays, but nothing works until the engine is restarted.'],
  engine_exit_zero: ['正常退出', 'normal exit'],
  engine_exit_nonzero: ['出错退出', 'exit with an error'],
  engine_exit_signal: ['被终止', 'killed'],
  engine_restart: ['重启引擎', 'Restart the engine'],
  engine_restarting: ['正在重启引擎…', 'Restarting the engine…'],
  engine_restart_failed: ['引擎没能重启。', 'The engine could not be restarted.'],
} as const satisfies Record<string, readonly [string, string]>;

export type ScriptTextKey = keyof typeof TEXTS;

export function st(lang: Lang, key: ScriptTextKey, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}
