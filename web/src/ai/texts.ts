// Texts of the AI views (asking for a figure edit, its sessions and
// history, agents, connections and sign-ins), Chinese and English side by
// side.

import { fill, type Lang } from '../i18n';

const TEXTS = {
  ai_button: ['AI 修改', 'Ask AI'],
  ai_title: ['让 AI 修改这张图', 'Ask the AI to change this figure'],
  ai_prompt: ['想怎么改？', 'What should change?'],
  ai_prompt_hint: ['例如：把标题改成粗体', 'For example: make the title bold'],
  ai_send: ['发送', 'Send'],
  ai_sending: ['正在发送…', 'Sending…'],
  ai_with: ['使用', 'With'],
  ai_default_agent: ['默认助手', 'Default assistant'],
  ai_no_connection: ['还没有可用的 AI 连接，请在 AI 设置里添加。', 'No AI is connected yet; add one in the AI settings.'],
  ai_running: ['正在修改…', 'Working…'],
  ai_stalled: ['AI 已经 {s} 秒没有输出了，仍在等待。', 'The AI has been silent for {s} s; still waiting.'],
  ai_correcting: ['检查没通过，AI 正在修正。', 'A check failed; the AI is correcting its change.'],
  ai_cancel: ['停止', 'Stop'],
  ai_cancel_refused: ['无法停止（{reason}）。', 'Could not stop it ({reason}).'],
  ai_revert: ['回滚', 'Revert'],
  ai_reverted: ['已回滚。', 'Reverted.'],
  ai_revert_unverified: ['无法确认脚本在这次会话之后没被改过。仍然回滚到改前的快照吗？', 'Whether the script was changed after this session cannot be checked. Revert to the snapshot before it anyway?'],
  ai_diff: ['改动', 'Changes'],
  ai_unchanged: ['脚本没有变化。', 'The script did not change.'],
  ai_status_running: ['进行中', 'running'],
  ai_status_done: ['完成', 'done'],
  ai_status_failed: ['失败', 'failed'],
  ai_status_timeout: ['超时', 'timed out'],
  ai_status_cancelled: ['已停止', 'stopped'],
  ai_status_interrupted: ['被中断', 'interrupted'],
  ai_status_reverted: ['已回滚', 'reverted'],
  ai_outcome_partial: ['改动已写入，但有检查没能完成：{unmet}', 'The change was written, but some checks could not be completed: {unmet}'],
  ai_outcome_failed: ['改动没有通过检查，没有写入：{unmet}', 'The change failed its checks and was not written: {unmet}'],
  ai_refresh_failed: ['改动已写入，但刷新图失败（{code}）。', 'The change was written, but redrawing the figure failed ({code}).'],
  ai_error: ['出错：{error}', 'Error: {error}'],
  ai_unresolved: ['“{prompt}”已发出，但引擎是否收到还不清楚；不会重发。', '“{prompt}” was sent, but whether the engine took it is not clear yet; it is not sent again.'],
  ai_ask_again: ['再问一次', 'Ask again'],
  ai_withdraw: ['引擎没有收到：撤回', 'The engine never got it: withdraw'],
  ai_hold_title: ['这次改图需要安装依赖', 'This figure edit needs packages installed'],
  ai_hold_packages: ['需要的包：{packages}', 'Packages needed: {packages}'],
  ai_hold_digest: ['方案指纹 {digest}', 'Plan fingerprint {digest}'],
  ai_hold_late: ['停止之后依赖仍然装好了。', 'The packages were installed after the edit was stopped.'],
  ai_hold_install: ['安装并继续', 'Install and continue'],
  ai_hold_replan: ['重新规划', 'Plan again'],
  ai_hold_discard: ['放弃这次改图', 'Discard this edit'],
  ai_hold_discarded: ['已放弃。', 'Discarded.'],
  ai_resumed: ['已继续为新的会话。', 'Resumed as a new session.'],

  ai_view: ['AI', 'AI'],
  ai_settings: ['AI 设置', 'AI settings'],
  ai_history: ['AI 历史', 'AI history'],
  ai_agents: ['编程助手', 'Coding assistants'],
  ai_agent_state_ready: ['可用', 'ready'],
  ai_agent_state_installed: ['已安装', 'installed'],
  ai_agent_state_needs_auth: ['需要登录', 'needs sign-in'],
  ai_agent_state_disabled: ['已关闭', 'switched off'],
  ai_agent_state_not_installed: ['未安装', 'not installed'],
  ai_agent_state_broken: ['程序损坏', 'broken'],
  ai_agent_version: ['版本 {version}', 'version {version}'],
  ai_agent_enabled: ['启用', 'Enabled'],
  ai_agent_install: ['安装', 'Install'],
  ai_agent_update: ['更新', 'Update'],
  ai_agent_login: ['登录', 'Sign in'],
  ai_install_running: ['正在安装…', 'Installing…'],
  ai_install_progress: ['正在安装 {percent}%', 'Installing {percent}%'],
  ai_install_done: ['已安装。', 'Installed.'],
  ai_install_error: ['安装失败（{code}）。', 'The install failed ({code}).'],
  ai_login_running: ['登录程序正在运行，请在打开的页面里完成登录。', 'The sign-in program runs; finish the sign-in on the page it opened.'],
  ai_login_open: ['打开登录页面', 'Open the sign-in page'],
  ai_login_idle: ['登录程序已结束。', 'The sign-in program has ended.'],
  ai_login_terminal: ['请在终端里运行：{command}', 'Run this in a terminal: {command}'],
  ai_connections: ['AI 连接', 'AI connections'],
  ai_connections_none: ['还没有连接。', 'No connection yet.'],
  ai_conn_state_ready: ['可用', 'ready'],
  ai_conn_state_needs_auth: ['需要登录', 'needs sign-in'],
  ai_conn_state_error: ['有问题（{error}）', 'not working ({error})'],
  ai_conn_models: ['模型：{models}', 'Models: {models}'],
  ai_conn_key: ['密钥 {hint}', 'Key {hint}'],
  ai_conn_delete: ['删除', 'Delete'],
  ai_conn_add: ['添加连接', 'Add a connection'],
  ai_conn_method: ['方式', 'Method'],
  ai_conn_base_url: ['接口地址', 'Base URL'],
  ai_conn_wire: ['接口协议', 'Wire protocol'],
  ai_conn_api_key: ['API 密钥', 'API key'],
  ai_conn_model: ['模型（可不填）', 'Model (optional)'],
  ai_conn_label: ['名称（可不填）', 'Name (optional)'],
  ai_conn_save: ['试连并保存', 'Try and save'],
  ai_conn_saving: ['正在试连…', 'Trying…'],
  ai_conn_added: ['已添加 {label}：{state}', 'Added {label}: {state}'],
  ai_conn_key_kept: ['密钥只发送一次，之后不再显示。', 'The key is sent once and never shown again.'],
  ai_account: ['账号登录', 'Account sign-in'],
  ai_account_sign_in: ['用 {vendor} 账号登录', 'Sign in with a {vendor} account'],
  ai_flow_code: ['在打开的页面里输入这个代码：', 'Enter this code on the page that opened:'],
  ai_flow_open: ['打开验证页面', 'Open the verification page'],
  ai_flow_waiting: ['等待你在页面上确认…', 'Waiting for you to confirm on the page…'],
  ai_flow_signed_in: ['已登录。', 'Signed in.'],
  ai_flow_expired: ['代码已过期，请重新登录。', 'The code expired; sign in again.'],
  ai_flow_denied: ['登录被拒绝。', 'The sign-in was denied.'],
  ai_flow_cancelled: ['登录已取消。', 'The sign-in was cancelled.'],
  ai_flow_failed: ['登录失败。', 'The sign-in failed.'],
  ai_flow_cancel: ['取消登录', 'Cancel the sign-in'],
  ai_history_none: ['还没有 AI 会话。', 'No AI session yet.'],
  ai_history_pinned_only: ['只看收藏', 'Pinned only'],
  ai_history_search: ['搜索指令', 'Search instructions'],
  ai_history_open: ['查看', 'Show'],
  ai_history_pin: ['收藏', 'Pin'],
  ai_history_unpin: ['取消收藏', 'Unpin'],
  ai_history_delete: ['删除记录', 'Delete the record'],
  ai_history_more: ['更多', 'More'],
  ai_history_total: ['共 {n} 次会话', '{n} sessions'],
} as const satisfies Record<string, readonly [string, string]>;

export type AiTextKey = keyof typeof TEXTS;

export function at(lang: Lang, key: AiTextKey, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}

export function hasAiText(key: string): key is AiTextKey {
  return Object.prototype.hasOwnProperty.call(TEXTS, key);
}

// A session status in words; an unknown one as it is.
export function statusText(lang: Lang, status: string): string {
  const key = `ai_status_${status}`;
  return hasAiText(key) ? at(lang, key) : status;
}
