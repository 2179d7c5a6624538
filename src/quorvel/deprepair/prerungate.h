// The pre-run gate: before a new worker starts a user's script, answer
// whether its dependencies must be prepared first. The gate is read-only:
// when the joint plan of the script on the interpreter that would run it is
// ready, repair rounds remain and the user has not chosen to run the script
// unprepared, the worker start stops with the preparation offer (the joint
// plan, the impact record with its digest, the selectable targets, the
// user's environments that already have everything).
//
// Beside the gate: the preparation offer the dependency routes and error
// bodies show, the memory of scripts the user chose to run unprepared, the
// static plan and import list of a script, the user-environment candidates
// with their evaluation, id look-up and re-check, and the facts prefetch
// the pool runs beside its interpreter resolution. The gate runs under the
// pool lock, so it measures nothing the decider and the prefetch did not
// already cache.
#pragma once

#include "core/json.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/userenvs.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::prerungate {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* CODE_PREPARATION_REQUIRED = "dependency_preparation_required";
inline constexpr const char* CODE_USER_ENV_UNVERIFIABLE = "user_environment_unverifiable";
extern const std::vector<std::string> ERROR_CODES;

// The offer and the evaluated user environments behind it (with paths).
struct OfferParts {
  Json offer;
  std::vector<candidates::Entry> evaluated;
};
// The preparation offer with its evaluated user environments, or nothing
// when no interpreter resolves and no private Python takes its place.
// Throws RepairError from planning.
std::optional<OfferParts> preparation_offer_parts(const fs::path& project, const std::string& script);
// The public preparation offer (no path), or nothing as above.
std::optional<Json> preparation_offer(const fs::path& project, const std::string& script);

// The selectable targets: the project venv (only when it is the automatic
// target and there is an interpreter), then always the managed target.
Json joint_targets(const fs::path& project, const std::string& target_kind, const std::string& python);

// Whether the gate is closed for the script: no round left, or skipped.
bool gate_closed(const fs::path& project, const std::string& script);
// The offer when the script must be prepared before it runs, else nothing.
std::optional<Json> gate(const fs::path& project, const std::string& script);
// The pool's spawn gate: throws WorkerError dependency_preparation_required
// with the offer as `dependency_preparation` when `gate` answers one.
void spawn_gate(const std::string& project, const std::string& script);
// The pool's prefetch: a task that measures the facts of the interpreter
// resolution will most likely give, or nothing when there is nothing to do.
std::function<void()> prefetch_facts(const std::string& project, const std::string& script);

// The user chose to run the script without preparing it.
void skip_preparation(const fs::path& project, const std::string& script);
bool preparation_skipped(const fs::path& project, const std::string& script);

// The payload of the plan formed without any interpreter (no facts, the
// managed target), or nothing on any failure.
std::optional<Json> static_plan_payload(const fs::path& project, const std::string& script);
// What a candidate must provide, from a plan payload: the needed pairs
// (missing, then satisfied) and the unknown names.
std::pair<std::vector<candidates::Need>, std::vector<std::string>> plan_imports(const Json& plan_payload);

// User environments of the machine that could run a script: the project's
// own venvs (unless legacy mode), the discovered ones, the system ones;
// duplicates and `exclude` dropped, ordered by static relevance.
std::vector<userenvs::Candidate> user_environment_candidates(const fs::path& project, const std::string& script,
                                                             const std::string& exclude = "");
// Evaluates candidates against a plan's imports. Before the user clicked
// run (`project_exec` false) what the project controls is read from the
// cache only and the rest is looked up without importing.
std::vector<candidates::Entry> evaluate_candidates(const fs::path& project,
                                                   const std::vector<userenvs::Candidate>& list,
                                                   const Json& plan_payload, bool project_exec,
                                                   bool cache_only = false, bool use_cache = true);
// The evaluated user environments of an offer, satisfying ones first.
std::vector<candidates::Entry> user_environment_offer(const fs::path& project, const std::string& script,
                                                      const Json& plan_payload, const std::string& current_python);
// The plan's unknown imports that certainly fail in the interpreter.
std::vector<std::string> unknown_imports_missing(const Json& plan_payload, const std::string& python,
                                                 const std::string& project_root = "",
                                                 const Json& overlay = nullptr);
// The interpreter of the discovered candidate with that opaque id, or
// nothing; checks nothing.
std::optional<std::string> user_environment_python(const fs::path& project, const std::string& script,
                                                   const std::string& env_id);
// The candidate evaluated afresh against the current joint plan, or
// nothing for an unknown id; throws WorkerError user_environment_unverifiable
// when the plan cannot be formed.
std::optional<Json> recheck_user_environment(const fs::path& project, const std::string& script,
                                             const std::string& env_id);

}  // namespace quorvel::prerungate
