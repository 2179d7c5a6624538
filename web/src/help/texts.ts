// Texts of the help views (diagnostics, problem reports, contact messages),
// Chinese and English side by side.

import { fill, type Lang } from '../i18n';

const TEXTS = {
  help: ['帮助', 'Help'],
  help_diagnostics: ['诊断', 'Diagnostics'],
  help_export: ['导出诊断包', 'Export diagnostics'],
  help_report: ['发送问题反馈', 'Send problem report'],
  help_contact: ['联系作者', 'Contact the authors'],
  help_contact_unread: ['联系作者（{n} 条新回复）', 'Contact the authors ({n} new replies)'],
  diag_title: ['诊断', 'Diagnostics'],
  diag_checking: ['正在检查…（最多约 30 秒）', 'Checking… (up to about 30 seconds)'],
  diag_again: ['重新诊断', 'Check again'],
  diag_summary: ['诊断摘要', 'Summary'],
  diag_copy: ['复制摘要', 'Copy the summary'],
  diag_copied: ['已复制', 'Copied'],
  diag_last_failure: ['最近一次失败的诊断', 'Diagnostic of the last failure'],
  diag_no_failure: ['这个项目最近没有失败的任务。', 'No task of this project failed recently.'],
  diag_task_download: ['下载这次失败的诊断', 'Download this attempt’s diagnostic'],
  diag_trace: ['执行过程', 'How it ran'],
  diag_trace_download: ['下载执行追踪', 'Download the trace'],
  diag_trace_none: ['没有这次任务的执行追踪。', 'No trace of this task was kept.'],
  diag_exporting: ['正在打包…', 'Packing…'],
  diag_exported: ['诊断包已下载（只在本机，不会上传）。', 'The diagnostics bundle was downloaded (it stays on this machine).'],
  report_title: ['发送问题反馈', 'Send a problem report'],
  report_preparing: ['正在准备要发送的内容…', 'Preparing what would be sent…'],
  report_intro: ['下面是将要发送的全部文件。点「发送」之前什么都不会离开本机。', 'These are all the files that would be sent. Nothing leaves this machine before you click Send.'],
  report_extras: ['附带', 'Also include'],
  report_opt_source: ['脚本源码', 'script sources'],
  report_opt_crash_reports: ['崩溃报告', 'crash reports'],
  report_opt_corrupt_sessions: ['损坏的会话文件', 'damaged session files'],
  report_files: ['{n} 个文件，共 {size}', '{n} files, {size} in all'],
  report_save: ['保存这些字节…', 'Save these very bytes…'],
  report_category: ['类别', 'Category'],
  report_note: ['说明（可选，最多 {n} 字）', 'Note (optional, at most {n} characters)'],
  report_note_long: ['说明超过 {n} 字。', 'The note is longer than {n} characters.'],
  report_send: ['发送', 'Send'],
  report_sending: ['正在发送… {percent}', 'Sending… {percent}'],
  report_cancel_send: ['停止发送', 'Stop sending'],
  report_done: ['已发送。反馈编号：{id}', 'Sent. Report id: {id}'],
  report_unknown: ['无法确认是否送达。反馈编号：{id}', 'Could not confirm the delivery. Report id: {id}'],
  report_cancelled: ['已停止，什么都没有留在服务器上。', 'Stopped; nothing was kept on the server.'],
  report_failed: ['发送失败（{code}）。', 'Sending failed ({code}).'],
  report_retry: ['再试一次', 'Try again'],
  report_too_large: ['这个包太大，发不出去；可以在本机保存诊断包。', 'This bundle is too large to send; you can save a diagnostics bundle locally.'],
  report_off: ['这个版本不能发送问题反馈。', 'This build cannot send problem reports.'],
  report_error: ['出错了（{code}）。', 'Something went wrong ({code}).'],
  cat_render_failure: ['图渲染失败', 'A figure does not render'],
  cat_export_failure: ['导出失败', 'An export fails'],
  cat_environment: ['Python 环境', 'The Python environment'],
  cat_editing: ['编辑', 'Editing'],
  cat_install_update: ['安装或更新', 'Installing or updating'],
  cat_performance: ['速度', 'Speed'],
  cat_crash: ['崩溃', 'A crash'],
  cat_other: ['其他', 'Something else'],
  contact_title: ['联系作者', 'Contact the authors'],
  contact_new: ['写信', 'Write'],
  contact_inbox: ['已发送的信', 'Sent letters'],
  contact_subject: ['主题（可选）', 'Subject (optional)'],
  contact_body: ['内容', 'Message'],
  contact_email: ['回复邮箱（可选）', 'Reply e-mail (optional)'],
  contact_files: ['附件（最多 {n} 个）', 'Attachments (at most {n})'],
  contact_send: ['发送', 'Send'],
  contact_sending: ['正在发送… {percent}', 'Sending… {percent}'],
  contact_sent: ['已发送。', 'Sent.'],
  contact_failed: ['发送失败（{code}）。', 'Sending failed ({code}).'],
  contact_refused: ['没有发出（{code}）。', 'Not sent ({code}).'],
  contact_cancel: ['停止发送', 'Stop sending'],
  contact_refresh: ['查看新回复', 'Check for replies'],
  contact_none: ['还没有发过信。', 'No letters sent yet.'],
  contact_no_replies: ['还没有回复。', 'No reply yet.'],
  contact_read: ['标为已读', 'Mark read'],
  contact_forget: ['从本机删去', 'Forget'],
  contact_off: ['这个版本不能联系作者。', 'This build cannot write to the authors.'],
  contact_attach_report: ['附上问题反馈…', 'Attach a problem report…'],
  contact_report_attached: ['随信附上问题反馈 {id}。', 'The problem report {id} goes with this letter.'],
  contact_report_remove: ['不附了', 'Leave it out'],
  contact_recipient: ['也可以直接写信到 {email}', 'You can also write to {email}'],
} as const satisfies Record<string, readonly [string, string]>;

export type HelpTextKey = keyof typeof TEXTS;

export function ht(lang: Lang, key: HelpTextKey, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}

export function hasHelpText(key: string): key is HelpTextKey {
  return Object.prototype.hasOwnProperty.call(TEXTS, key);
}

export function bytesText(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}
