// Files dropped on the desktop window: the page's drop event carries no
// paths, so the page hands the drop to the shell, which answers with its
// verdict (`quorvel:file-drop`): a Python script, a script in another
// language (R or MATLAB, which the AI may convert once its folder is open),
// a folder, or nothing usable.

import { ApiError } from '../api';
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

export type ForeignLanguage = 'r' | 'matlab';

// The language of a script the shell found foreign, by its extension as
// the shell reads it ("R" and "r", "m"); the engine checks the content.
export function foreignLanguage(name: string): ForeignLanguage | null {
  const dot = name.lastIndexOf('.');
  const ext = dot > 0 ? name.slice(dot + 1) : '';
  return ext === 'R' || ext === 'r' ? 'r' : ext === 'm' ? 'matlab' : null;
}

// The start of a conversion of the dropped script, in the project opened
// on its folder (so its name is its path there). The image beside it with
// the same stem is taken as the original by the engine itself.
export function convertStart(v: DropVerdict, requestId: string): { script: string; source_language: ForeignLanguage; client_request_id: string } | null {
  if (v.kind !== 'foreign_script') return null;
  const language = foreignLanguage(v.name);
  return language ? { script: v.name, source_language: language, client_request_id: requestId } : null;
}

export type ConvertOffer =
  | { state: 'starting' }
  | { state: 'started'; session: string }
  | { state: 'refused'; text: DropTextKey; code: string };

// What the page says of a refused start: switched off, or (a bare 404) an
// engine without conversions, is one thing to the user.
export function convertRefusal(e: unknown): { text: DropTextKey; code: string } {
  const code = e instanceof ApiError ? e.code : 'network_error';
  if (code === 'convert_disabled' || (e instanceof ApiError && e.status === 404 && code === 'http_error')) return { text: 'drop_convert_off', code };
  if (code === 'convert_source_language_mismatch') return { text: 'drop_convert_mismatch', code };
  return { text: 'drop_convert_failed', code };
}

const TEXTS = {
  drop_foreign: ['{name} 不是 Python 脚本：Quorvel 运行 Python。可以打开它所在的文件夹，再让 AI 把它转成 Python。', '{name} is not a Python script: Quorvel runs Python. Open its folder, and let the AI convert it to Python there.'],
  drop_open_folder: ['打开所在文件夹', 'Open its folder'],
  drop_convert: ['打开所在文件夹并让 AI 转换', 'Open its folder and let the AI convert it'],
  drop_converting: ['正在请 AI 转换 {name}…', 'Asking the AI to convert {name}…'],
  drop_convert_started: ['AI 正在把 {name} 转成可编辑的 Matplotlib 版本。', 'The AI is converting {name} into an editable matplotlib version.'],
  drop_convert_follow: ['去看看', 'Follow it'],
  drop_convert_off: ['这里不能用 AI 转换脚本。', 'Converting scripts with the AI is not available here.'],
  drop_convert_mismatch: ['看不出 {name} 是 {language} 脚本，没有转换。', '{name} does not read as a {language} script; nothing was converted.'],
  drop_convert_failed: ['没能开始转换（{code}）。', 'The conversion could not start ({code}).'],
  drop_unsupported: ['不能打开 {name}：请拖入 Python 脚本或图所在的文件夹。', 'Cannot open {name}: drop a Python script or a folder of figures.'],
  drop_dismiss: ['知道了', 'OK'],
} as const satisfies Record<string, readonly [string, string]>;

export type DropTextKey = keyof typeof TEXTS;

export function dropText(lang: Lang, key: DropTextKey, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}
