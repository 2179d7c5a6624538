// Texts of the update notice and the usage-data question of browser mode,
// Chinese and English side by side.

import { fill, type Lang } from '../i18n';

const TEXTS = {
  update_available: ['Quorvel {latest} 已发布（当前 {current}）。', 'Quorvel {latest} is available (you have {current}).'],
  update_notes: ['更新说明', 'What’s new'],
  update_apply: ['升级', 'Upgrade'],
  update_applying: ['正在升级…', 'Upgrading…'],
  update_command: ['在终端里运行：{command}', 'Run this in a terminal: {command}'],
  update_releases: ['发布页', 'Releases page'],
  update_restart: ['已升级到 {latest}。重启 Quorvel 后生效。', 'Upgraded to {latest}. Restart Quorvel to use it.'],
  update_failed: ['升级没有完成。', 'The upgrade did not finish.'],
  update_dismiss: ['以后再说', 'Later'],
  telemetry_question: ['愿意发送匿名使用数据，帮助改进 Quorvel 吗？只含功能用到的次数和结果，不含文件、路径或图的内容。', 'Share anonymous usage data to help improve Quorvel? It holds only which features were used and how they went, never files, paths or figure contents.'],
  telemetry_reconsent: ['使用数据的内容有变化，请再确认一次。', 'What usage data holds has changed; please confirm again.'],
  telemetry_yes: ['发送', 'Share'],
  telemetry_no: ['不发送', 'Don’t share'],
} as const satisfies Record<string, readonly [string, string]>;

export type ServiceTextKey = keyof typeof TEXTS;

export function vt(lang: Lang, key: ServiceTextKey, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}
