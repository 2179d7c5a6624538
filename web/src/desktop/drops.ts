// Files dropped on the desktop window: the page's drop event carries no
// paths, so the page hands the drop to the shell, which answers with its
// verdict (`quorvel:file-drop`): a Python script, a script in another
// language, a folder, or nothing usable.

import { fill, type Lang } from '../i18n';

export type DropVerdict =
  | { kind: 'script'; folder: string; script: string; name: string; ignored: number }
  | { kind: 'foreign_script'; folder: string; script: string; name: string; ignored: number }
  | { kind: 'folder'; folder: string; name: string; ignored: number }
  | { kind: 'unsupported'; name: string };

export const DROP_MESSAGE = '{"quorvel":"file-drop"}';

export function dropVerdictOf(v: unknown): DropVerdict | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const s = (k: string) => (typeof o[k] === 'string' ? (o[k] as string) : null);
  const ignored = typeof o.ignored === 'number' ? o.ignored : 0;
  const name = s('name');
  if (name === null) return null;
  if ((o.kind === 'script' || o.kind === 'foreign_script') && s('folder') && s('script'))
    return { kind: o.kind, folder: s('folder')!, script: s('script')!, name, ignored };
  if (o.kind === 'folder' && s('folder')) return { kind: 'folder', folder: s('folder')!, name, ignored };
  if (o.kind === 'unsupported') return { kind: 'unsupported', name };
  return null;
}

// What to open for a verdict: the folder as a project and, for a Python
// script, its picker (the script lies in that folder, so its name is its
// path there). Null when there is nothing to open at once.
export function openOf(v: DropVerdict): { project: string; pick: string | null } | null {
  if (v.kind === 'script') return { project: v.folder, pick: v.name };
  if (v.kind === 'folder') return { project: v.folder, pick: null };
  return null;
}

const TEXTS = {
  drop_foreign: ['{name} 不是 Python 脚本：Quorvel 运行 Python。可以打开它所在的文件夹，再让 AI 把它转成 Python。', '{name} is not a Python script: Quorvel runs Python. Open its folder, and let the AI convert it to Python there.'],
  drop_open_folder: ['打开所在文件夹', 'Open its folder'],
  drop_unsupported: ['不能打开 {name}：请拖入 Python 脚本或图所在的文件夹。', 'Cannot open {name}: drop a Python script or a folder of figures.'],
  drop_dismiss: ['知道了', 'OK'],
} as const satisfies Record<string, readonly [string, string]>;

export function dropText(lang: Lang, key: keyof typeof TEXTS, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}
