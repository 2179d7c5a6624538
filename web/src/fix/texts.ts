// Texts of the AI fix session views, Chinese and English side by side.

import { fill, type Lang } from '../i18n';

const TEXTS = {
  fix_offer: ['让我的 AI 修复', 'Let my AI fix it'],
  fix_unavailable: ['没有可用的 AI：先在设置里连上一个模型或装好编程助手。', 'No AI is available: connect a model or install a coding agent first.'],
  fix_busy: ['另一个 AI 修复正在进行，等它结束再试。', 'Another AI repair is running; try again once it ends.'],
  fix_running: ['AI 正在处理… 已完成 {steps} 步', 'The AI is working… {steps} steps done'],
  fix_activity: ['正在：{tool}', 'Now: {tool}'],
  fix_stalled: ['AI 好像卡住了（{reason}）。', 'The AI seems stuck ({reason}).'],
  fix_cancel: ['停止修复', 'Stop the repair'],
  fix_yes: ['同意', 'Go ahead'],
  fix_no: ['不要', 'Don’t'],
  fix_send_review: ['查看并发送问题反馈…', 'Review and send a problem report…'],
  fix_send_no: ['不发送', 'Don’t send'],
  fix_other: ['都不是，我来写', 'None of these: I’ll write it'],
  fix_skip: ['跳过', 'Skip'],
  fix_pick_use: ['用这个路径', 'Use this path'],
  fix_pick_file: ['文件路径', 'Path of the file'],
  fix_pick_dir: ['文件夹路径', 'Path of the folder'],
  fix_packages: ['要安装：{packages}', 'To install: {packages}'],
  fix_more: ['详情', 'Details'],
  fix_reads: ['读过项目外的这些文件：', 'Read these files outside the project:'],
  fix_outcome_fixed: ['修好了：{summary}', 'Fixed: {summary}'],
  fix_outcome_not_fixed: ['没能修好：{summary}', 'Not fixed: {summary}'],
  fix_outcome_convert: ['建议转换脚本：{summary}', 'Converting the script is suggested: {summary}'],
  fix_outcome_cancelled: ['修复已停止。', 'The repair was stopped.'],
  fix_outcome_failed: ['修复没能进行（{reason}）。', 'The repair could not run ({reason}).'],
} as const satisfies Record<string, readonly [string, string]>;

export type FixTextKey = keyof typeof TEXTS;

export function ft(lang: Lang, key: FixTextKey, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}

export function hasFixText(key: string): key is FixTextKey {
  return Object.prototype.hasOwnProperty.call(TEXTS, key);
}
