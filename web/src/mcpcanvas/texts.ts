// What the canvas page says, in Chinese and English, and its own wording of
// the server's answers: the server writes its texts for the model in
// Chinese, so the page words preflight, export, refused entries and
// failures from the answers' fields. The Chinese page shows the server's
// own sentences where it has them.
import { fill, listText, propName, roleName, unrestoredText, type Lang } from '../i18n';
import { elementName, findElement, type Manifest } from '../manifest';
import type { Patch } from '../patches';
import type { Issue } from '../publication/issue';
import { issueText, type ElementNamer } from '../publication/texts';

const TEXTS = {
  waiting: ['等待 quorvel_open_figure 打开一张图…', 'Waiting for quorvel_open_figure to open a figure…'],
  loading: ['正在读取会话…', 'Reading the session…'],
  applying: ['正在重渲染…', 'Rendering…'],
  checking: ['正在预检…', 'Checking…'],
  exporting: ['正在导出…', 'Exporting…'],
  pick: ['点图里的元素来修改它；图例和图内文字可以拖到别处。', 'Click an element of the figure to edit it; drag a legend or a text to move it.'],
  applied: ['已应用。', 'Applied.'],
  preflight: ['出版规范预检', 'Preflight'],
  exportPdf: ['导出矢量 PDF', 'Export vector PDF'],
  reset: ['撤销全部修改', 'Undo all edits'],
  edits_one: ['{n} 条修改', '{n} edit'],
  edits_many: ['{n} 条修改', '{n} edits'],
  not_applied: ['修改没有应用：{reason}', 'The edit was not applied: {reason}'],
  host_failed: ['AI 宿主没有转交这次调用：{message}', 'The AI host did not pass the call on: {message}'],
  rejected_one: ['{n} 条修改没有应用：', '{n} edit was not applied:'],
  rejected_many: ['{n} 条修改没有应用：', '{n} edits were not applied:'],
  unknown_element: ['未知元素', 'unknown element'],
  // Preflight
  size: ['尺寸 {w}×{h} mm', 'Size {w}×{h} mm'],
  all_passed: ['✓ 全部通过', '✓ Everything passed'],
  sev_error: ['✗ 阻断（{n}）', '✗ Blocking ({n})'],
  sev_warn: ['! 警告（{n}）', '! Warnings ({n})'],
  sev_not_verifiable: ['? 无法核验（{n}）', '? Not verifiable ({n})'],
  sev_suggestion: ['· 建议（{n}）', '· Suggestions ({n})'],
  blocking: ['有阻断项：导出会被拒绝，先处理它们。', 'There are blocking issues: the export is refused until they are dealt with.'],
  unworded_issue: ['检查项 {id}', 'Check {id}'],
  // Export
  exported: ['已导出：', 'Exported:'],
  exported_partial: ['只导出了一部分：', 'Exported in part:'],
  export_folder: ['文件夹：{dir}', 'Folder: {dir}'],
  file_done: ['{format}：{path}（{size}）', '{format}: {path} ({size})'],
  file_failed: ['{format} 没有导出：{reason}', '{format} was not exported: {reason}'],
  proof: ['核对报告：{path}', 'Check report: {path}'],
  proof_failed: ['核对报告没能写出（{code}）。', 'The check report could not be written ({code}).'],
  export_warnings: ['导出提示 {n} 条。', 'Notes from the export: {n}.'],
  checks_failed: ['未通过 {names}', 'failed {names}'],
  checks_verified: ['已核验 {names}', 'checked {names}'],
  checks_unknown: ['未核验 {names}', 'not checked {names}'],
  checks_none: ['未核验', 'not checked'],
  normalized_kept: ['规范化验收：导出的正是通过验收的那一版。', 'Normalisation: the exported figure is the accepted one.'],
  normalized_lost: ['规范化验收已失效：会话在验收之后变过，这次导出的不是通过验收的那一版。', 'The normalisation no longer holds: the session changed after it was accepted, so this export is not the accepted version.'],
} as const;

export type PageKey = keyof typeof TEXTS;

export function tr(lang: Lang, key: PageKey, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}

export function editsText(lang: Lang, n: number): string {
  return tr(lang, n === 1 ? 'edits_one' : 'edits_many', { n });
}

type Pair = readonly [string, string];
const pick = (lang: Lang, p: Pair) => p[lang === 'zh-CN' ? 0 : 1];

// The server's failures the page can meet, worded for the user. The
// Chinese page shows the server's own message where there is one.
const FAILURES: Record<string, Pair> = {
  unknown_session: ['这张图的会话已经结束，请让 AI 重新打开这张图。', 'The session of this figure has ended; ask the AI to open the figure again.'],
  no_manifest: ['会话里还没有图，请让 AI 重新打开这张图。', 'The session holds no figure yet; ask the AI to open the figure again.'],
  preflight_blocked: ['预检有 {errors} 类阻断性问题、{unverifiable} 类无法核验项，没有导出。', 'Nothing was exported: the preflight found blocking issues ({errors}) and items it cannot check ({unverifiable}).'],
  export_conflict: ['另一次导出正在写同名文件，请稍后再试。', 'Another export is writing files of the same names; try again in a moment.'],
  export_failed: ['导出失败，没有写出文件。', 'The export failed; no file was written.'],
  render_failed: ['这个修改让图画不出来，图保持原样。', 'The figure could not be drawn with this edit; it was left as it was.'],
  worker_error: ['运行这张图的 Python 出错了，图保持原样。', 'The Python that draws this figure failed; the figure was left as it was.'],
  bad_patches: ['修改的格式不对，什么都没有改。', 'The edits were not in the expected form; nothing changed.'],
  requires_authorization: ['这张图已按约定规范化，这个修改超出约定；确实要改，请告诉 AI。', 'This figure was normalised within agreed limits and this edit goes beyond them; tell the AI if you mean it.'],
  path_out_of_scope: ['导出文件夹不在 AI 编辑器可用的文件夹里。', 'The export folder is outside the folders this AI editor may use.'],
  other: ['Quorvel 没能完成（{code}）。', 'Quorvel could not do this ({code}).'],
};

export interface ToolAnswer {
  content?: { type: string; text?: string }[];
  structuredContent?: Record<string, unknown>;
  isError?: boolean;
}

const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

// The words for a tool call the server answered with an error.
export function failureText(lang: Lang, r: ToolAnswer): string {
  const sc = obj(r.structuredContent);
  const code = str(sc.code) || 'other';
  const own = str(sc.error) || (r.content ?? []).map((c) => c.text ?? '').join('\n').trim();
  if (lang === 'zh-CN' && own) return own;
  const counts = obj(obj(sc.preflight).counts);
  const pair = FAILURES[code] ?? (code.startsWith('workspace_') ? FAILURES.path_out_of_scope : FAILURES.other);
  return fill(pick(lang, pair), { code, errors: counts.error ?? 0, unverifiable: counts.not_verifiable ?? 0 });
}

// Why the canonical form of the list refused an entry.
const MALFORMED: Record<string, Pair> = {
  bad_gid: ['元素标识不合法。', 'The element is not named properly.'],
  bad_prop: ['属性名不合法。', 'The property is not named properly.'],
  missing_value: ['修改没有值。', 'The edit has no value.'],
  non_finite_float: ['数字必须是有限值。', 'The number must be finite.'],
  int_out_of_range: ['数字超出范围。', 'The number is out of range.'],
  value_too_deep: ['值嵌套太深。', 'The value is nested too deeply.'],
};

function reasonText(lang: Lang, reason: string): string {
  const pair = MALFORMED[reason];
  return pair ? pick(lang, pair) : unrestoredText(lang, reason);
}

// One line per refused entry of an apply: the element and property (read
// from the list that was sent, at the entry's index) and why.
export function rejectedLines(lang: Lang, rejected: unknown, sent: Patch[], manifest: Manifest | null | undefined): string[] {
  const out: string[] = [];
  for (const item of list(rejected)) {
    const r = obj(item);
    const index = typeof r.index === 'number' ? r.index : -1;
    const patch = index >= 0 ? sent[index] : undefined;
    const el = patch ? findElement(manifest, patch.gid) : undefined;
    const where = patch
      ? `${el ? elementName(el, (role) => roleName(lang, role)) : tr(lang, 'unknown_element')} · ${propName(lang, patch.prop)}`
      : `#${index}`;
    out.push(`${where}: ${reasonText(lang, str(r.reason))}`);
  }
  return out;
}

const BUILTIN_PROFILES: Record<string, Pair> = {
  'general-v1': ['通用期刊图', 'General journal figure'],
  'thesis-cn-v1': ['中文学位论文', 'Chinese thesis'],
  'journal-base-v1': ['期刊规则底版', 'Journal rules base'],
};

function profileLabel(lang: Lang, profile: Record<string, unknown>): string {
  const pair = BUILTIN_PROFILES[str(profile.profile_id)];
  if (pair) return pick(lang, pair);
  return str(profile.label) || str(profile.profile_id);
}

const SEVERITY_LISTS = [
  ['errors', 'sev_error'],
  ['warnings', 'sev_warn'],
  ['not_verifiable', 'sev_not_verifiable'],
  ['suggestions', 'sev_suggestion'],
] as const;

const HAN = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

function wordedIssue(lang: Lang, issue: Issue, nameOf?: ElementNamer): string {
  if (lang === 'zh-CN') return issueText(lang, issue);
  const params = obj(issue.message?.params);
  // The column names in the page width's parameters are in both languages;
  // the widths alone say it in English.
  if (issue.message?.key === 'pageWidth' && str(params.want))
    return fill('The page is {actual} mm wide, which is no column width of the rules ({want} mm).', params);
  const text = issueText(lang, issue, nameOf);
  // An issue without English wording would show the server's Chinese.
  if (!text || text === issue.text || HAN.test(text)) return tr(lang, 'unworded_issue', { id: issue.id });
  return text;
}

// The preflight answer as lines: the rules and the figure, then the issues
// by severity; `nameOf` names the figure's elements an English issue speaks of.
export function preflightReport(lang: Lang, answer: Record<string, unknown>, nameOf?: ElementNamer): string {
  const lines: string[] = [];
  const profile = obj(answer.profile);
  const version = str(profile.profile_version);
  lines.push(`${profileLabel(lang, profile)}${version ? ` v${version}` : ''} · ${str(answer.stem)}`);
  const size = list(answer.size_mm);
  if (size.length === 2 && size.every((v) => typeof v === 'number'))
    lines.push(tr(lang, 'size', { w: Math.round((size[0] as number) * 10) / 10, h: Math.round((size[1] as number) * 10) / 10 }));
  const groups = SEVERITY_LISTS.map(([field, key]) => [key, list(answer[field]) as unknown as Issue[]] as const);
  if (groups.every(([, issues]) => issues.length === 0)) {
    lines.push(tr(lang, 'all_passed'));
    return lines.join('\n');
  }
  for (const [key, issues] of groups) {
    if (!issues.length) continue;
    lines.push('', tr(lang, key, { n: issues.length }));
    for (const issue of issues) lines.push(`  - ${wordedIssue(lang, issue, nameOf)}`);
  }
  if (answer.blocking === true) lines.push('', tr(lang, 'blocking'));
  return lines.join('\n');
}

function sizeText(bytes: unknown): string {
  const n = typeof bytes === 'number' ? bytes : 0;
  if (n >= 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  if (n >= 1024) return `${Math.round(n / 1024)} KB`;
  return `${n} B`;
}

const FILE_FAILURES: Record<string, Pair> = {
  acceptance_failed: ['文件没有通过验收', 'the file did not pass its checks'],
  artifact_rejected: ['文件没有通过检查', 'the file did not pass inspection'],
  svg_source_unsupported: ['这张图做不成 SVG', 'this figure cannot become SVG'],
};

// What the inspection of a published file found, check by check: a check
// that was not verified is never counted as passed.
function inspection(lang: Lang, file: Record<string, unknown>): string {
  const checks = obj(obj(file.manifest).checks);
  const groups: Record<'checks_failed' | 'checks_verified' | 'checks_unknown', string[]> = {
    checks_failed: [], checks_verified: [], checks_unknown: [],
  };
  for (const [name, v] of Object.entries(checks)) {
    const state = typeof v === 'string' ? v : str(obj(v).status);
    groups[state === 'failed' ? 'checks_failed' : state === 'verified' ? 'checks_verified' : 'checks_unknown'].push(name);
  }
  const parts = (Object.keys(groups) as (keyof typeof groups)[])
    .filter((k) => groups[k].length)
    .map((k) => tr(lang, k, { names: listText(lang, groups[k]) }));
  return parts.length ? parts.join('; ') : tr(lang, 'checks_none');
}

// The export answer as lines: each file with its path, the folder, the
// check report.
export function exportReport(lang: Lang, answer: Record<string, unknown>): string {
  const lines = [tr(lang, answer.status === 'done' ? 'exported' : 'exported_partial')];
  for (const item of list(answer.files)) {
    const f = obj(item);
    const format = str(f.format).toUpperCase();
    if (f.status === 'done') {
      lines.push(tr(lang, 'file_done', { format, path: str(f.path), size: sizeText(f.bytes) }));
      lines.push(`  ${inspection(lang, f)}`);
    } else {
      const code = str(obj(f.error).code) || 'export_failed';
      const pair = FILE_FAILURES[code];
      lines.push(tr(lang, 'file_failed', { format, reason: pair ? pick(lang, pair) : code }));
    }
  }
  if (str(answer.export_dir)) lines.push(tr(lang, 'export_folder', { dir: str(answer.export_dir) }));
  if (str(answer.proof_path)) lines.push(tr(lang, 'proof', { path: str(answer.proof_path) }));
  const proofError = obj(answer.proof_error);
  if (str(proofError.code)) lines.push(tr(lang, 'proof_failed', { code: str(proofError.code) }));
  const normalized = obj(answer.normalized);
  if (typeof normalized.verified === 'boolean') lines.push(tr(lang, normalized.verified ? 'normalized_kept' : 'normalized_lost'));
  const warnings = list(answer.warnings).filter((w) => typeof w === 'string') as string[];
  if (warnings.length) {
    // The notes are the server's sentences for the model, in Chinese.
    if (lang === 'zh-CN') lines.push(...warnings.map((w) => `! ${w}`));
    else lines.push(tr(lang, 'export_warnings', { n: warnings.length }));
  }
  return lines.join('\n');
}
