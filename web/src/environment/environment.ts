// Shapes of the environment routes' answers and the wording of a
// candidate's standing in the recommendation.

import type { Lang } from '../i18n';

export interface CandidateEntry {
  id: string;
  label: string;
  name: string;
  sources: string[];
  scope: string;
  python_relative: string | null;
  generation: string;
  status: string;
  checked: boolean;
  health: Record<string, unknown> | null;
  current: boolean;
  read_only?: boolean;
}

export interface Recommendation {
  version: number;
  decision: { mode: string; consent: string; locked_by: { source: string } | null; needs_decision: boolean; current_id: string | null };
  recommended_id: string | null;
  candidates: CandidateEntry[];
}

export interface ProjectEnvironment {
  open: boolean;
  source?: string;
  source_label?: string;
  python?: string;
  resolution_error?: { code: string; message: string } | null;
  recommendation?: Recommendation;
  consent?: string;
}

export interface EnvironmentStatus {
  ok: boolean;
  python?: string;
  source?: string;
  matplotlib?: string;
  code?: string;
  can_install?: boolean;
  error?: string;
  project?: ProjectEnvironment;
}

export interface CheckResult {
  checked: string[];
  skipped: { id: string; reason: string }[];
  cancelled: boolean;
  recommendation: Recommendation;
}

export interface Bootstrap {
  state?: string;
  log?: unknown;
  error?: string | null;
}

// Why a candidate stands where it does: its label (how it was found or
// chosen) and its status (what its last probe said).
const LABELS: Record<string, [string, string]> = {
  selected: ['项目已选定', 'chosen for the project'],
  auto_detected: ['自动发现并采用', 'found and taken automatically'],
  remembered_legacy: ['以前记下的', 'remembered from before'],
  project_hint: ['在项目里找到', 'found in the project'],
  checked_compatible: ['检查过，可用', 'checked and usable'],
  machine_hint: ['在这台电脑上找到', 'found on this computer'],
  bundled: ['内置运行环境', 'the built-in runtime'],
};
const STATUSES: Record<string, [string, string]> = {
  unchecked: ['尚未检查', 'not checked yet'],
  healthy: ['可用', 'usable'],
  unsupported_python: ['Python 版本不受支持', 'unsupported Python version'],
  no_matplotlib: ['没有 matplotlib', 'no matplotlib'],
  worker_import_failed: ['渲染代码起不来', 'the render code does not start in it'],
  unusable: ['起不来', 'does not start'],
  missing: ['解释器文件不见了', 'the interpreter is gone'],
  changed: ['环境被重建过', 'the environment was rebuilt'],
};

// Where a candidate was found, in the user's words (the engine never sends
// a machine path of a candidate outside the project, and its id is no name).
const SOURCES: Record<string, [string, string]> = {
  project_venv: ['项目里的虚拟环境', 'virtual environment in the project'],
  vscode: ['VS Code 设置里的解释器', 'interpreter of the VS Code settings'],
  python_version_file: ['.python-version 指定的 Python', 'Python named by .python-version'],
  environment_yml: ['environment.yml 里的 conda 环境', 'conda environment of environment.yml'],
  shebang: ['脚本第一行指定的 Python', "Python named by the script's first line"],
  login_shell: ['终端里的 Python', "your terminal's Python"],
  conda: ['conda 环境', 'conda environment'],
  pyenv: ['pyenv 的 Python', 'pyenv Python'],
  windows_registry: ['已安装的 Python', 'installed Python'],
  root_overlay: ['带 CERN ROOT 的 Python', 'Python with CERN ROOT'],
  system: ['系统 Python', 'system Python'],
  remembered: ['以前选定的 Python', 'Python chosen before'],
};

// Where the project's interpreter comes from. The engine's own label is
// Chinese; the English interface says it in English.
const WORKER_SOURCES: Record<string, string> = {
  env_override: 'the QUORVEL_WORKER_PYTHON environment variable',
  configured: 'the environment you chose in the settings',
  managed_venv: 'the environment Quorvel made',
  bundled: "Quorvel's built-in environment",
  current_process: "Quorvel's own interpreter",
  system: 'system Python / Conda',
  project_venv: "the project's own virtual environment",
  managed_project_env: 'the environment Quorvel made for this project',
};

export function workerSourceText(lang: Lang, source: string | undefined, label: string | undefined): string {
  if (lang !== 'zh-CN' && source && WORKER_SOURCES[source]) return WORKER_SOURCES[source];
  return label || source || '—';
}

export function sourceText(lang: Lang, c: CandidateEntry): string {
  const i = lang === 'zh-CN' ? 0 : 1;
  const first = c.sources[0];
  return (first && SOURCES[first]?.[i]) || (i === 0 ? 'Python 解释器' : 'Python interpreter');
}

// The row's name: the project-relative path, the name its source gave it,
// else where it was found; never its id alone.
export function candidateTitle(lang: Lang, c: CandidateEntry): string {
  return c.python_relative || c.name || sourceText(lang, c);
}

// "Python 3.11.4" once a check measured it.
export function candidateVersion(lang: Lang, c: CandidateEntry): string {
  const v = typeof c.health?.python_version === 'string' ? (c.health.python_version as string) : '';
  if (v) return `Python ${v}`;
  return lang === 'zh-CN' ? 'Python 版本未检查' : 'Python version not checked';
}

// The scope of a check that covers every listed candidate: the built-in
// runtime is never checked, the others are of the project or the machine.
export function checkScopeOf(candidates: CandidateEntry[]): 'project' | 'machine' | 'all' {
  const scopes = new Set(candidates.filter((c) => !c.read_only).map((c) => c.scope));
  if (scopes.size === 1 && scopes.has('project')) return 'project';
  if (scopes.size === 1 && scopes.has('machine')) return 'machine';
  return 'all';
}

export function candidateNote(lang: Lang, c: CandidateEntry): string {
  const i = lang === 'zh-CN' ? 0 : 1;
  const label = LABELS[c.label]?.[i] ?? c.label;
  const status = STATUSES[c.status]?.[i] ?? c.status;
  return `${label} · ${status}`;
}
