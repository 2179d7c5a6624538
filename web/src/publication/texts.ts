// Texts of the publication, environment and history views, Chinese and
// English side by side, and the English wording of preflight issues by
// message key (in Chinese an issue shows the evaluator's own sentence).

import { fill, listText, roleName, type Lang } from '../i18n';
import { elementName, elementsOf, type Manifest } from '../manifest';
import type { Issue } from './issue';

const TEXTS = {
  rules: ['出版规范', 'Publication rules'],
  rules_profile: ['规范', 'Profile'],
  rules_journal: ['期刊', 'Journal'],
  rules_journal_search: ['查找期刊…', 'Find a journal…'],
  rules_loading: ['正在读取规范…', 'Loading the rules…'],
  rules_columns: ['栏宽', 'Column widths'],
  rules_min_font: ['最小字号 {min} pt，绝对下限 {floor} pt', 'Smallest text {min} pt, absolute floor {floor} pt'],
  rules_min_dpi: ['位图至少 {dpi} dpi', 'Rasters at least {dpi} dpi'],
  rules_journal_rules: ['期刊原文规则', 'The journal’s own rules'],
  rules_affects_preflight: ['参与检查', 'checked'],
  rules_affects_info: ['仅供参考', 'for information'],
  rules_affects_advice: ['建议', 'advice'],
  rules_source: ['来源', 'source'],
  rules_journal_unavailable: ['这本期刊的规则暂时拿不到（{state}），请稍后再试。', 'The rules of this journal cannot be fetched now ({state}); try again later.'],
  rules_snapshot: ['画布保存的是选定时的规则快照。', 'The canvas keeps the rules as they were when picked.'],
  preflight_run: ['出版检查', 'Run preflight'],
  preflight_running: ['正在检查…', 'Checking…'],
  preflight_none: ['没有发现问题。', 'No issues found.'],
  preflight_blocking: ['有 {n} 个错误会阻止导出，请先处理。', '{n} errors block the export; deal with them first.'],
  preflight_blocking_one: ['有 1 个错误会阻止导出，请先处理。', '1 error blocks the export; deal with it first.'],
  preflight_counts: ['错误 {error} · 警告 {warn} · 无法核验 {not_verifiable} · 建议 {suggestion}', '{error} {error|error|errors} · {warn} {warn|warning|warnings} · {not_verifiable} not verifiable · {suggestion} {suggestion|suggestion|suggestions}'],
  preflight_failed: ['检查没能完成：{message}', 'The check could not be completed: {message}'],
  preflight_stale: ['画布改过了，结果可能已过时。', 'The canvas changed since; the result may be out of date.'],
  issue_panel_file: ['面板 {panel}：{file}', 'Panel {panel}: {file}'],
  sev_error: ['错误', 'Error'],
  sev_warn: ['警告', 'Warning'],
  sev_not_verifiable: ['无法核验', 'Not verifiable'],
  sev_suggestion: ['建议', 'Suggestion'],
  specfix_run: ['按规范修图', 'Fix to the rules'],
  specfix_running: ['正在按规范修图…', 'Fixing to the rules…'],
  specfix_done: ['已按规范修改 {n} 处（一步撤销即可还原）。', 'Fixed to the rules, {n} {n|change|changes} (one undo takes {n|it|them} back).'],
  specfix_nothing: ['没有可自动修复的问题。', 'Nothing to fix automatically.'],
  specfix_failed: ['没能修好（{exit}），图保持原样。', 'The fix did not succeed ({exit}); the figure was left as it was.'],
  specfix_changes: ['修改', 'Changes'],
  specfix_skipped: ['未修', 'Not fixed'],
  specfix_unresolved: ['仍未解决', 'Still unresolved'],
  specfix_blocking: ['修改会带来的新问题', 'New problems the fix would cause'],
  specfix_undo: ['撤销这次修图', 'Undo this fix'],
  specfix_need_rules: ['请先在画布上选一个出版规范。', 'Pick publication rules on the canvas first.'],
  profiles_manage: ['管理规范', 'Manage profiles'],
  profiles_title: ['规范配置', 'Profiles'],
  profiles_kind_spec: ['出版规范', 'Specification'],
  profiles_kind_style: ['样式', 'Style'],
  profiles_builtin: ['内置', 'built-in'],
  profiles_copy: ['复制', 'Duplicate'],
  profiles_rename: ['改名', 'Rename'],
  profiles_new_name: ['新名称', 'New name'],
  profiles_delete: ['删除', 'Delete'],
  profiles_reset: ['恢复默认', 'Reset'],
  profiles_export: ['导出', 'Export'],
  profiles_import: ['导入…', 'Import…'],
  profiles_new: ['新建', 'New'],
  profiles_delete_confirm: ['删除「{name}」？', 'Delete “{name}”?'],
  profiles_conflict: ['这条配置已在别处改过（磁盘上是第 {revision} 版，名称「{name}」）。', 'This profile was changed elsewhere (revision {revision} on disk, named “{name}”).'],
  profiles_conflict_reload: ['用磁盘上的版本', 'Use the version on disk'],
  profiles_imported: ['已导入为「{name}」。', 'Imported as “{name}”.'],
  profiles_revision: ['第 {n} 版', 'revision {n}'],
  env_title: ['运行环境', 'Environment'],
  env_python: ['解释器', 'Interpreter'],
  env_source: ['来源', 'Source'],
  env_unresolved: ['还没有可用的解释器：{message}', 'No usable interpreter yet: {message}'],
  env_recommendation: ['推荐', 'Recommendation'],
  env_reasons: ['理由', 'Reasons'],
  env_check: ['检查候选环境', 'Check candidates'],
  env_checking: ['正在检查候选环境…', 'Checking candidates…'],
  env_cancel_check: ['停止检查', 'Stop the check'],
  env_adopt: ['采用', 'Use this one'],
  env_adopted: ['已采用 {python}。', 'Now using {python}.'],
  env_install: ['安装备用环境', 'Install the fallback environment'],
  env_installing: ['正在安装备用环境…', 'Installing the fallback environment…'],
  env_install_done: ['备用环境已就绪。', 'The fallback environment is ready.'],
  env_install_failed: ['安装失败：{error}', 'The install failed: {error}'],
  env_candidates: ['候选环境', 'Candidates'],
  env_no_candidates: ['没有找到候选环境。', 'No candidates found.'],
  env_healthy: ['可用', 'usable'],
  env_unhealthy: ['不可用', 'unusable'],
  env_matplotlib: ['matplotlib {version}', 'matplotlib {version}'],
  env_ok: ['渲染环境正常。', 'The render environment works.'],
  env_not_ok: ['渲染环境不可用：{error}', 'The render environment does not work: {error}'],
  history_title: ['写回历史', 'Write-back history'],
  history_none: ['这张图还没有写回过。', 'This figure has not been written back yet.'],
  history_version: ['第 {n} 版 · {count} 处修改', 'Version {n} · {count} {count|edit|edits}'],
  history_original: ['脚本原样', 'As the script draws it'],
  history_restore: ['恢复这一版', 'Restore this version'],
  history_restore_confirm: ['把这一版写回图文件？原文件会先备份。', 'Write this version back into the figure’s files? The original files are backed up first.'],
  history_restored: ['已恢复并写回，备份在 {dir}', 'Restored and written back; backup in {dir}'],
  update_source: ['写回图文件', 'Write back into the files'],
  update_source_confirm: ['把当前修改写回图文件？原文件会先备份。', 'Write the current edits into the figure’s files? The original files are backed up first.'],
  update_source_done: ['已写回，备份在 {dir}', 'Written back; backup in {dir}'],
  history_show: ['历史', 'History'],
} as const;

export type PubKey = keyof typeof TEXTS;

export function pt(lang: Lang, key: PubKey, params?: Record<string, unknown>): string {
  return fill(TEXTS[key][lang === 'zh-CN' ? 0 : 1], params);
}

// English wording of each message key of preflight and interference.
const ISSUE_EN: Record<string, string> = {
  pageWidth: 'The page is {actual} mm wide, which is no column width of the rules ({columns} mm).',
  pageAspect: 'The page ratio {ratio} ({w}×{h} mm) is none of the allowed {allowed}.',
  missingAsset: 'The panel’s file is not in this project; the export fails or shows a blank.',
  renderError: 'The panel’s last render failed; fix it before exporting.',
  staleRender: 'The panel’s script changed and the panel was not rebuilt; the export shows the old figure.',
  unappliedOverride: 'The panel has {count} {count|edit|edits} not applied to its render; the export differs from the canvas.',
  rasterDpi: 'The raster panel shows at {dpi} dpi, below the {min} dpi the rules ask for.',
  exportRasterDpi: 'Exporting {formats} at {dpi} dpi is below the {min} dpi the rules ask for.',
  rasterTextNotVerifiable: 'Text inside a raster panel cannot be checked; make sure it is above the minimum size.',
  panelTextNotVerifiable: 'The vector panel has no manifest; its text sizes and fonts cannot be checked.',
  fontBelowFloor: 'Text in the figure shows at {effective} pt, below the absolute floor of {floor} pt.',
  fontTooSmall: 'Text in the figure shows at {effective} pt, below the minimum of {min} pt.',
  fontTooLarge: 'Text in the figure shows at {effective} pt, above {max} pt.',
  fontSizeAdvisedBoth: '{journal} advises {body} pt for body text and {script} pt for sub- and superscripts (“{quote}”).',
  fontSizeAdvisedBody: '{journal} advises at least {body} pt for body text (“{quote}”).',
  fontSizeAdvisedScript: '{journal} advises at least {script} pt for sub- and superscripts (“{quote}”).',
  fontFamilySubstituted: 'Text in the figure uses {family}; the rules ask for {want}.',
  fontFamilySubstitutedKnown: 'Text in the figure uses {family}, a common substitute: {want} is not installed.',
  cjkFallbackUnaccepted: 'CJK characters are drawn by {face} (body font {family}), which the rules do not accept.',
  cjkFallbackMissing: 'CJK text uses {family} without a usable CJK fallback; it shows as boxes in the PDF.',
  glyphMissing: 'Some characters cannot be drawn by any font and show as boxes: {chars}',
  glyphSubstituted: 'Some characters are drawn by a fallback font: {chars}',
  textWeightPolicy: 'The rules ask for weight {want} for {role} (now {got}).',
  textBelowFloor: 'Canvas text of {size} pt is below the absolute floor of {floor} pt.',
  textTooSmall: 'Canvas text of {size} pt is below the minimum of {min} pt.',
  textFontFamilySubstituted: 'Canvas text uses {family}; the rules ask for {want}.',
  textFontFamilySubstitutedKnown: 'Canvas text uses {family}, a common substitute for {want}.',
  textGlyphMissing: 'Some characters of the canvas text cannot be drawn and show as boxes: {chars}',
  textGlyphSubstituted: 'Some characters of the canvas text are drawn by a fallback font: {chars}',
  textCjkFallbackMissing: 'Canvas CJK text has no usable CJK font.',
  textSourceFontNotFound: 'The font {font} is not on this computer; the export draws {fallback}.',
  textSourceFontEmbeddingRestricted: 'The font {font} may not be embedded; the export draws {fallback}.',
  textSourceFontTooLarge: 'The font file of {font} is too large; the export draws {fallback}.',
  textSourceFontUnsupportedFormat: 'The font {font} has an unsupported format; the export draws {fallback}.',
  textSourceFontUnreadable: 'The font {font} cannot be read; the export draws {fallback}.',
  textSourceFontInvalid: 'The font {font} is damaged; the export draws {fallback}.',
  textSourceFontUnsupported: 'The font {font} cannot be used; the export draws {fallback}.',
  textMathUnrenderable: '{count} {count|formula|formulas} of the canvas text cannot be typeset and {count|is|are} drawn as source: {src}',
  legendFrame: 'The legend has a frame; the rules want none.',
  legendFontSize: 'Legend text shows at {effective} pt, outside {min}–{max} pt.',
  tickDirection: 'Ticks point {got}; the rules ask for {want}.',
  spinesNotEnclosed: 'The axes are not enclosed (missing {sides}); the rules ask for enclosed axes.',
  frameWidthOffPreset: 'The frame line shows at {effective} pt, none of the widths {presets} pt.',
  lineWidthOffPreset: 'A line shows at {effective} pt, none of the widths {presets} pt.',
  axisLabelFormat: 'The axis label “{label}” is not in the form {want}.',
  discouragedColormap: 'The colour map {cmap} is not perceptually uniform; the rules recommend {recommended}.',
  paletteSemantic: 'The colour map {cmap} is none of the recommended scientific maps ({url}).',
  tickLabelCount: '{axis} has {count} tick {count|label|labels}; the rules advise at most {max}.',
  barWithoutErrorbar: 'The bars have no error bars; means of repeated measurements should show them.',
  fitWithoutCi: 'A fitted curve has no confidence band.',
  paletteLineMarkers: '{count} {count|curve|curves} without markers {count|is|are} hard to tell apart in print; consider markers or line styles.',
  elementOutsideFigure: 'An element leaves the figure by {mm} mm; the export cuts it off.',
  outOfPage: 'Objects leave the page; what lies outside is not exported.',
  outsideMargin: 'Objects cross the {margin} mm safe margin.',
  overlap: 'Panels overlap; make sure it is meant before exporting.',
  hidden: 'Hidden objects are not exported.',
  textOverlap: 'Texts overlap by {w}×{h} mm ({a} and {b}).',
  textOverAxes: '{a} reaches {w}×{h} mm into the plot area of {b}.',
  legendOverData: 'The legend covers data ({targets}).',
  legendOverDataRisk: 'The legend may cover data (only boxes meet, no geometry: {targets}).',
};

// How many errors block the export, in the language's number.
export function blockingText(lang: Lang, n: number): string {
  return pt(lang, n === 1 ? 'preflight_blocking_one' : 'preflight_blocking', { n });
}

// The page columns as the rules name them in both languages ("单栏 (Single
// column) 89 / …"), in English alone ("Single column 89 / …").
export function englishColumns(columns: unknown): unknown {
  if (typeof columns !== 'string') return columns;
  return columns.split(' / ').map((c) => {
    const m = /^(.*?) \((.+)\) (\S+)$/.exec(c);
    return m ? `${m[2]} ${m[3]}` : c;
  }).join(' / ');
}

// The name the user knows an element of a figure by, for the element id an
// issue's sentence would show; null for an id the figure does not know.
export type ElementNamer = (gid: string) => string | null;

export function elementNamer(lang: Lang, manifest: Manifest | null | undefined): ElementNamer {
  const names = new Map(elementsOf(manifest).map((e) => [e.gid, elementName(e, (role) => roleName(lang, role))]));
  return (gid) => names.get(gid) ?? null;
}

// An issue's parameter as an English sentence shows it: a list of names or
// ids that the evaluator joined for its Chinese sentence ("4:3、3:2") joined
// again in English, each element id that the figure knows by its name. A
// text of the figure's own (a label with "、" in it) stays as it is.
const LIST_ITEM = /^[^\s\u3000-\u303f\u3400-\u9fff\uff00-\uffef]+$/;

function englishParam(value: unknown, nameOf?: ElementNamer): unknown {
  if (typeof value !== 'string') return value;
  const items = value.split('、');
  if (items.length > 1 && !items.every((item) => LIST_ITEM.test(item))) return value;
  return listText('en-US', items.map((item) => nameOf?.(item) ?? item));
}

export function issueText(lang: Lang, issue: Issue, nameOf?: ElementNamer): string {
  if (lang === 'zh-CN') return issue.text;
  const tpl = ISSUE_EN[issue.message?.key];
  if (!tpl) return issue.text;
  const raw = issue.message.params ?? {};
  const params = Object.fromEntries(Object.entries(raw).map(([k, v]) => [k, englishParam(v, nameOf)]));
  return fill(tpl, issue.message.key === 'pageWidth' ? { ...params, columns: englishColumns(raw.columns) } : params);
}

export const hasIssueWording = (key: string) => Object.prototype.hasOwnProperty.call(ISSUE_EN, key);
