// Which Python interpreter runs a worker, and where it came from. Two
// levels: the default chain (environment variable, global setting, the
// built-in runtime, the fallback venv, usual system locations; the first in
// which matplotlib imports within 30 s wins, cached for the process) and the
// project decision (an explicit global choice, then the interpreter
// remembered for the project, then, in the legacy adoption mode, a healthy
// venv found on first use, then the default chain). An explicit choice that
// stops working fails with explicit_python_unusable or
// project_python_unusable; an automatic record is invalidated instead and
// decided again. The peeks read settings and file status only.
#pragma once

#include "core/json.h"
#include "quorvel/workers/session/worker_services.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::scanbudget {
class Budget;
}

namespace quorvel::workerpython {

using core::Json;
using pool::ResolvedInterpreter;

inline constexpr const char* WORKER_PYTHON_ENV = "QUORVEL_WORKER_PYTHON";
inline constexpr const char* LEGACY_WORKER_PYTHON_ENV = "ZR_WORKER_PYTHON";
inline constexpr double HAS_MPL_BUDGET_S = 30.0;
inline constexpr double PROBE_FOLLOW_TIMEOUT_S = 35.0;

inline constexpr const char* SOURCE_ENV_OVERRIDE = "env_override";
inline constexpr const char* SOURCE_CONFIGURED = "configured";
inline constexpr const char* SOURCE_MANAGED_VENV = "managed_venv";
inline constexpr const char* SOURCE_BUNDLED = "bundled";
inline constexpr const char* SOURCE_CURRENT_PROCESS = "current_process";
inline constexpr const char* SOURCE_SYSTEM = "system";
inline constexpr const char* SOURCE_PROJECT_VENV = "project_venv";
inline constexpr const char* SOURCE_MANAGED_PROJECT_ENV = "managed_project_env";
// Source code → display text.
extern const std::map<std::string, std::string> SOURCE_LABELS;
// The display text of a source (the code itself when unknown).
std::string label_of(const std::string& source);

// (variable name, value) of the first of the two variables set non-empty.
std::optional<std::pair<std::string, std::string>> worker_python_env_pair();
std::optional<std::string> worker_python_env();

// The default chain's choice. Throws WorkerError (no_worker_python,
// bundled_runtime_missing/invalid, explicit_python_unusable,
// conda_launcher_unavailable); a deferred Conda capture passes unchanged.
ResolvedInterpreter select_worker_python();
std::string find_worker_python();
// The project decision; without a project exactly select_worker_python.
ResolvedInterpreter resolve_worker_python(const std::string& project, const std::optional<std::string>& script = {},
                                          bool discover = true);
std::optional<ResolvedInterpreter> peek_worker_python(const std::string& project);
// May throw project_python_unusable; nothing when the project has no
// decision of its own.
std::optional<ResolvedInterpreter> peek_project_resolution(const std::string& project);
std::optional<ResolvedInterpreter> explicit_worker_python();
std::string likely_worker_python(const std::string& project);
std::string source_of(const std::string& python);
std::string remembered_source(const std::string& project, const std::string& python);
// Existing interpreters among the system locations, as (path, source) pairs
// in chain order; with a budget the read-only scan variant.
std::vector<std::pair<std::string, std::string>> system_python_candidates(scanbudget::Budget* budget = nullptr);

void note_project_python_ok(const std::string& python);
// Drops every verdict of the path, the recorded ones included.
void forget_python_verdict(const std::string& python);
// A worker on `python` could not import matplotlib although it was judged
// able to: its verdicts, its recorded check and the default chain's choice
// when that is this interpreter go, so that the next resolution judges it
// afresh.
void matplotlib_import_failed(const std::string& python);
// The same judgement afresh when what a worker on `python` said of itself
// contradicts what was recorded of it (a launcher that leads elsewhere).
void judge_afresh(const std::string& python);
void invalidate_remembered(const std::string& project, const Json& record, const std::string& reason = "cannot_run");
// The project's invalidated fact {python, reason, trigger} once, or null.
Json consume_invalidated(const std::string& project);
Json first_open_outcome(const std::string& project);
void reset_worker_python();
bool is_frozen();
bool same_python(const std::string& a, const std::string& b);

// The per-thread pinned decision of a project (set by the environment
// decision's pinned scope); null when none.
Json scoped_pin(const std::string& project);
void set_scoped_pin(const std::string& project_key, const Json& decision);
std::pair<std::string, Json> current_scoped_pin();

// What later subsystems tell this module: the fallback venv's interpreter
// (environment bootstrap), whether a path is a project's managed
// environment (dependency repair) and the matplotlib check (tests replace
// it; the real one starts the interpreter).
struct Hooks {
  std::function<std::optional<std::string>()> fallback_venv_python;
  std::function<bool(const std::string& project, const std::string& python)> is_managed_python;
  std::function<bool(const std::string& python, bool bundled)> has_matplotlib;
};
void set_hooks(Hooks hooks);
Hooks installed_hooks();
// The real check: can the interpreter import matplotlib (30 s, activation
// included)? Throws LauncherUnavailable-derived errors.
bool has_matplotlib(const std::string& python, bool bundled);
// Children started by the matplotlib check so far (tests).
int matplotlib_probes_for_tests();

}  // namespace quorvel::workerpython
