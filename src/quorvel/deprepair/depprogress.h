// Progress of dependency jobs: one record per progress id (a plan id, a
// package job id or a rebuild progress id) in the repair's progress table,
// written by emits, log appends and package-source notes; every write hands
// a snapshot (a copy of the whole record, its log the last 20,000
// characters of sanitised output) to the job's callback, and emits also to
// the listeners joined to the job. The engine's callback publishes each
// snapshot as the event `engine.dependency` and freezes a whitelist
// projection at a terminal state as a task diagnostic.
//
// Also: the failure lines of job threads, the dependency section of the
// diagnostics bundle, and two evidence buffers of the last eight missing
// dependencies and missing external commands (all projects together).
#pragma once

#include "core/json.h"
#include "quorvel/deprepair/deprepair.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::depprogress {

namespace fs = std::filesystem;
using core::Json;

inline constexpr size_t LOG_MAX = 20000;
inline constexpr size_t MISSING_DEPENDENCY_EVIDENCE_LIMIT = 8;
inline constexpr size_t MISSING_COMMAND_EVIDENCE_LIMIT = 8;
inline constexpr const char* EVENT = "engine.dependency";

using Callback = std::function<void(const Json& snapshot)>;

// What an emit copies from a single-package plan.
struct SinglePlanView {
  std::string import_name, distribution, target_kind, script;
  std::vector<std::string> requirements;
  std::string project_fp;   // for `retryable`
  std::string requirement;  // the plan's requirement string, for `retryable`
  Json impact;              // null when none
  std::string impact_digest;
};
// What an emit copies from a joint plan.
struct JointPlanView {
  std::string target_kind, script;
  std::vector<std::string> requirements;
  Json impact;
  std::string impact_digest;
};

// The optional fields of an emit, by name.
struct EmitArgs {
  const SinglePlanView* plan = nullptr;
  const JointPlanView* joint = nullptr;
  std::string code;
  std::optional<std::string> error;  // the failure message, null otherwise
  std::optional<Json> result;        // nothing keeps the earlier result
  std::optional<Json> pinned;
  std::optional<Json> impact;  // an explicit impact wins; its digest is computed
  std::vector<std::string> dist_reasons;
  std::optional<Json> not_found;
};

// The arguments named in `fields` (code, error, result, impact, pinned,
// not_found, dist_reasons), as a flow's progress writer passes them on.
EmitArgs args_from(const Json& fields);

// {plan_id: "", state: "idle", log: "", error: null, code: ""}.
Json idle_record();
// A copy of the record, or the idle record.
Json progress(const std::string& id);
// The first record of a job just claimed (`preparing`, an empty log, the
// id as `plan_id`, plus `fields`), written before its thread starts so that
// the start's answer is this job's record; announces nothing (the job's
// own first write does).
Json begin(const std::string& id, const Json& fields = Json::object());
// Writes the record and returns the snapshot; the callback, then every
// listener, runs outside the lock (a failing listener is logged).
Json emit(const std::string& id, const std::string& state, const Callback& callback, const EmitArgs& args = {});
// Sanitised text appended (no separator), last LOG_MAX characters kept.
// Nothing for an id without a record.
void append_log(const std::string& id, const std::string& text, const Callback& callback);
void note_mirror(const std::string& id, const std::string& mirror, const Callback& callback);
void note_source(const std::string& id, const std::string& source, const Callback& callback);
// One more write of the id; call with the repair lock held.
void bump_progress(const std::string& id);
// The sorted ids of the project's claimed jobs and their write counts.
std::pair<std::vector<std::string>, std::vector<long long>> project_progress(const fs::path& project);
// "%s失败：%s（包源 %s）" at warning level.
void log_repair_failure(const std::string& entry, const std::string& id, const std::string& code);

// The whitelist projection of a terminal snapshot.
Json diagnostic_projection(const Json& snapshot);
// Stores a terminal snapshot with a plan id in the task diagnostics store;
// never throws.
void record_task_diagnostic(const std::string& project_id, const Json& snapshot);
// {rounds, managed_environment, max_rounds, snapshots}; no path.
Json diagnostics_state(const fs::path& project);

// The engine's callback for a job of a project: publishes each snapshot as
// engine.dependency, records the task diagnostic at done, failed and
// cancelled, then passes the snapshot to `listener` when given.
Callback event_sink(const std::string& project_id, const Callback& listener = {});

// The task diagnostics store the recording goes to (project id, kind,
// reference, projection, outcome, failed, subject).
struct DiagnosticsHooks {
  std::function<void(const std::string& project_id, const std::string& kind, const std::string& reference,
                     const Json& projection, const std::string& outcome, bool failed, const Json& subject)>
      record;
};
void set_diagnostics_hooks(DiagnosticsHooks hooks);
const DiagnosticsHooks& installed_diagnostics_hooks();

// ------------------------------------------------------------- evidence

// Records a missing dependency (copies of the values; the oldest of nine
// is dropped, whatever its project).
void note_missing_dependency(const fs::path& project, const std::string& script, const std::string& module,
                             const std::string& python_source, const Json& project_env, const Json& offer);
// From a worker error {code, module, script, python_source, details/extra}:
// false unless it is a missing dependency with a module and a project.
bool note_missing_dependency_of(const fs::path& project, const Json& error, const std::string& script = "",
                                const Json& offer = nullptr);
std::vector<Json> recent_missing_dependencies(const fs::path& project);
// From an object {extra: {missing_command: {...}}}; false without one.
bool note_missing_command_of(const fs::path& project, const Json& error);
std::vector<Json> recent_missing_commands(const fs::path& project);
void clear_missing_dependency_evidence();
// "" or an allowed value as it is, else "str:" and 10 hex digits of SHA-1.
std::string evidence_value(const std::string& value, const std::vector<std::string>& allowed);

}  // namespace quorvel::depprogress
