// Texts of the AI fix session views, Chinese and English side by side.

import { fill, type Lang } from '../i18n';

const TEXTS = {
  fix_offer: ['让我的 AI 修复', 'Let my AI fix it'],
  fix_unavailable: ['没有可用的 AI：先在设置里连上一个模型或装好编程助手。', 'No AI is available: connect a model or install a coding agent first.'],
  fix_busy: ['另一个 AI 修复正在进行，等它结束再试。', 'Another AI repair is running; try again once it ends.'],
  fix_running: ['AI 正在处理… 已完成 {steps} 步', 'The AI is working… {steps} {steps|step|steps} done'],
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
  fix_card_waiting: ['AI 在等你回答：查看', 'The AI is waiting for your answer: show it'],
  fix_card_title: ['AI 修复需要你同意', 'The AI repair asks you'],
  fix_card_later: ['稍后', 'Later'],
  fix_command: ['将要运行的命令：', 'The command that will run:'],
  fix_reason: ['AI 给出的理由：{reason}', 'The AI’s reason: {reason}'],
  fix_where_scratch: ['运行位置：一个临时文件夹（项目路径在 $QUORVEL_PROJECT 中）', 'Runs in: a temporary folder (the project is at $QUORVEL_PROJECT)'],
  fix_where_project: ['运行位置：项目文件夹', 'Runs in: the project folder'],
  fix_inside: ['在安全沙箱内运行', 'Runs inside the safety sandbox'],
  fix_outside: ['在安全沙箱之外运行', 'Runs OUTSIDE the safety sandbox'],
  fix_may_change: ['它只能改动这些文件夹（它所处理的 Python 环境）：', 'It may change only these folders (the Python environment it works on):'],
  fix_caches: ['pip 和 conda 把下载的内容放在它自己的临时文件夹里；与你其他环境共用的软件包缓存保持只读。', 'pip and conda keep what they download in its own temporary folder; the package caches shared with your other environments stay read-only.'],
  fix_changes_nothing: ['除了它自己的临时文件夹，它什么都不能改动。', 'It cannot change anything outside its own temporary folder.'],
  fix_not_undone: ['撤销（rollback）不能复原它对这些的改动：', 'Undoing (rollback) cannot put back what it changes here:'],
  fix_danger: ['危险', 'Dangerous'],
  fix_danger_outside: ['这条命令不受沙箱保护，可以改动或删除你电脑上的文件。只有在你完全理解它时才同意。', 'This command is not held by the sandbox: it can change or delete files on your computer. Agree only if you understand it fully.'],
  fix_danger_delete: ['这条命令会递归删除文件夹，或改动整个文件夹的权限。', 'This command deletes folders recursively, or changes the permissions of whole folders.'],
  fix_danger_unreadable: ['Quorvel 无法从这条命令看出它会做什么：它运行代码或参数里给出的另一个程序，或者用了 Quorvel 不了解其参数的程序。只有在你完全理解它时才同意。', 'Quorvel cannot tell from this command what it will do: it runs code or another program given in its arguments, or a program whose arguments Quorvel does not know. Agree only if you understand it fully.'],
  fix_danger_invisible: ['这条命令含有不可见或会改变文字方向的字符，卡片把每个都显示为转义形式（如 \\u202e）。运行的命令包含这些字符本身：只有在你知道它们为什么在那里时才同意。', 'This command holds invisible or direction-changing characters; the card shows each one as an escape (such as \\u202e). What runs holds the characters themselves: agree only if you know why they are there.'],
  fix_danger_hidden: ['这张卡片上隐藏了命令的一部分（显示为 ***），因为它看起来像机密（{kinds}）。运行的命令包含完整的隐藏内容：只有在你知道它是什么时才同意。', 'Part of this command is hidden on this card (shown as ***) because it looks like a secret ({kinds}). What runs holds the hidden text in full: agree only if you know what it is.'],
  fix_hidden_private_key: ['私钥', 'a private key'],
  fix_hidden_credential_header: ['凭据请求头', 'a credential header'],
  fix_hidden_secret_setting: ['赋给一个像机密的名称的值', 'a value given to a name that reads as a secret'],
  fix_hidden_token: ['令牌或访问密钥', 'a token or access key'],
  fix_hidden_url_password: ['网址中的密码', 'a password in a web address'],
  fix_hidden_random_string: ['一段看似随机的长字符串', 'a long random-looking string'],
  fix_hidden_email: ['电子邮件地址', 'an e-mail address'],
  fix_hidden_other: ['其他看似机密的值', 'another secret-looking value'],
  fix_reads: ['读过项目外的这些文件：', 'Read these files outside the project:'],
  fix_int_title: ['一次 AI 修复在运行这条命令时被中断（Quorvel 意外退出）：', 'An AI repair was interrupted while it ran this command (Quorvel ended unexpectedly):'],
  fix_int_title_script: ['修复 {script} 的 AI 在运行这条命令时被中断（Quorvel 意外退出）：', 'The AI repair of {script} was interrupted while it ran this command (Quorvel ended unexpectedly):'],
  fix_int_changed: ['自命令运行前的快照以来的改动：', 'What changed since the snapshot taken before it ran:'],
  fix_int_settings: ['项目设置：{keys}', 'Project settings: {keys}'],
  fix_int_files: ['环境里新加的文件：{files}', 'Files added to the environment: {files}'],
  fix_int_env_files: ['环境里改动、新加或删除的文件：{files}', 'Files of the environment changed, added or removed: {files}'],
  fix_int_managed: ['项目所用的 Quorvel 环境', 'The Quorvel environment the project uses'],
  fix_int_nothing: ['看不出设置或环境文件有改动；撤销时还会比对已安装的包。', 'No change to the settings or the environment’s files is seen; undoing also compares the installed packages.'],
  fix_int_scripts: ['它改动或删除的脚本（撤销时从备份放回）：{scripts}', 'Scripts it changed or deleted (undoing puts them back from their backup): {scripts}'],
  fix_int_no_backup: ['找不到运行前的脚本备份：撤销无法放回它改动的脚本。', 'The backup of the scripts taken before it ran is missing: undoing cannot put back the scripts it changed.'],
  fix_int_no_snapshot: ['这条命令没有可回去的快照，无法撤销。', 'This command has no snapshot to go back to, so it cannot be undone.'],
  fix_int_undo: ['撤销它的改动', 'Undo its changes'],
  fix_int_keep: ['保留改动', 'Keep the changes'],
  fix_int_undone: ['已回到命令运行前的快照。', 'Back to the snapshot taken before the command.'],
  fix_int_kept: ['改动已保留。', 'The changes were kept.'],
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
