// Texts of the AI editors section (connecting editors to the engine's MCP
// server from the desktop window), Chinese and English side by side, and
// the sentence for each outcome code of a connect, disconnect or install.

import { fill, type Lang } from '../i18n';

const TEXTS = {
  hosts_title: ['AI 编辑器', 'AI editors'],
  hosts_intro: ['连上之后，这些编辑器里的 AI 能打开、修改和导出这里的图。', 'Once connected, the AI in these editors can open, edit and export the figures here.'],
  hosts_loading: ['正在查看本机装了哪些编辑器…', 'Looking for the editors on this computer…'],
  hosts_browser: ['在浏览器里无法连接编辑器。请在终端里运行 quorvel-cli hosts connect 加编辑器名（例如 quorvel-cli hosts connect cursor），或在桌面版的这一栏里连接。', 'Editors cannot be connected from a browser. In a terminal, run quorvel-cli hosts connect and the editor’s name (for example quorvel-cli hosts connect cursor), or connect them here in the desktop app.'],
  hosts_remote: ['这个窗口连着另一台电脑上的引擎，本机的编辑器连不到它。请在 Quorvel 主窗口里连接编辑器，或在那台电脑上运行 quorvel-cli hosts connect 加编辑器名。', 'This window shows an engine on another computer, which the editors on this computer cannot reach. Connect editors from the main Quorvel window, or run quorvel-cli hosts connect and the editor’s name on that computer.'],
  hosts_no_server: ['这份安装里没有 quorvel-cli，编辑器没有可启动的服务。请重新安装 Quorvel。', 'This installation has no quorvel-cli, so editors have nothing to start. Reinstall Quorvel.'],
  host_state_not_installed: ['未安装', 'not installed'],
  host_state_connected: ['已连接', 'connected'],
  host_state_disconnected: ['未连接', 'not connected'],
  host_version: ['技能版本 {version}', 'skill version {version}'],
  host_connect: ['连接', 'Connect'],
  host_disconnect: ['断开', 'Disconnect'],
  host_working: ['正在处理…', 'Working…'],
  host_connected: ['{host} 已连接。', '{host} is connected.'],
  host_needs_new_session: ['{host} 已连接；在 {host} 里开一个新会话就能用了。', '{host} is connected; start a new session in {host} to use it.'],
  host_disconnected: ['{host} 已断开。', '{host} is disconnected.'],
  host_update: ['有新版本 {latest}：再连接一次即可更新。', 'Version {latest} is available: connect again to update.'],
  codex_install: ['安装 Codex', 'Install Codex'],
  codex_installed: ['Codex 已装好。', 'Codex is installed.'],
} as const satisfies Record<string, readonly [string, string]>;

export type HostTextKey = keyof typeof TEXTS;

export function ht(lang: Lang, key: HostTextKey, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}

// What went wrong, by the code of the answer (or of the shell's call).
const OUTCOMES: Record<string, readonly [string, string]> = {
  host_not_installed: ['本机没有装 {host}。装好后再连接。', '{host} is not installed on this computer. Install it, then connect.'],
  unknown_host: ['Quorvel 不认识这个编辑器。', 'Quorvel does not know this editor.'],
  mcp_server_not_bundled: ['这份安装里没有 quorvel-cli，编辑器没有可启动的服务。请重新安装 Quorvel。', 'This installation has no quorvel-cli, so the editor has nothing to start. Reinstall Quorvel.'],
  config_unreadable: ['读不懂 {host} 的设置文件（不是有效的 JSON），什么都没改。请修好或删掉它后再试。', '{host}’s settings file could not be read (it is not valid JSON), so nothing was changed. Repair or remove it, then try again.'],
  config_write_failed: ['写不进 {host} 的设置文件。请检查它是否只读，再试一次。', '{host}’s settings file could not be written. Check that it is not read-only, then try again.'],
  project_root_rejected: ['这个项目文件夹不能用来连接。', 'This project folder cannot be used for the connection.'],
  server_health_failed: ['设置已写好，但它启动的服务没有应答。重启 {host} 后再试一次。', 'The entry was written, but the server it starts did not answer. Restart {host} and try again.'],
  host_cli_failed: ['{host} 自己的命令行工具没能加上这一项。', '{host}’s own command-line tool could not add the entry.'],
  codex_install_failed: ['Codex 没装上。请检查网络后再试。', 'Codex could not be installed. Check the network and try again.'],
  codex_upgrade_failed: ['Codex 没能更新。请检查网络后再试。', 'Codex could not be updated. Check the network and try again.'],
  sync_failed: ['没能更新 {host} 里的 Quorvel 设置。', 'The Quorvel entry in {host} could not be updated.'],
  cli_not_found: ['桌面版旁边找不到 quorvel-cli。请重新安装 Quorvel。', 'quorvel-cli was not found beside the desktop app. Reinstall Quorvel.'],
  spawn_failed: ['quorvel-cli 启动不了。请重新安装 Quorvel。', 'quorvel-cli could not be started. Reinstall Quorvel.'],
  not_in_this_window: ['这个窗口不能连接编辑器；请在 Quorvel 主窗口里连接。', 'Editors cannot be connected from this window; connect them from the main Quorvel window.'],
  bad_output: ['quorvel-cli 没有给出答复。请重新安装 Quorvel。', 'quorvel-cli gave no answer. Reinstall Quorvel.'],
};

export function hostOutcome(lang: Lang, code: string, host: string): string {
  const row = OUTCOMES[code];
  if (row) return fill(row[lang === 'zh-CN' ? 0 : 1], { host });
  return lang === 'zh-CN' ? `没有成功（${code}）。` : `That did not work (${code}).`;
}

export const HOST_OUTCOME_CODES = Object.keys(OUTCOMES);
