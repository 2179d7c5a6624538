// Joint preparation: everything a script needs before it first runs,
// installed in one pip run after the user confirmed it once.
//
// A `JointRepairPlan` is a short-lived immutable record with an opaque id
// ("dp-…"), bound to the project, the script, the install target, the exact
// pip inputs and the measured state of the target, with the impact record
// and digest the user is shown. Nothing is installed unless the caller
// echoes that digest; a plan runs at most once and expires after 600 s.
//
// Executing a plan (`prepare`) first proves that nothing confirmed has
// changed (fingerprint, selection, facts, layers, providers measured again
// without cache), then installs either in place into the project's own
// venv under its mutating lease, or as a new generation of the managed
// environment through the generation transaction.
//
// The plan table lives in process memory under the repair lock (claims,
// cancel flags and commit marks are the repair core's), which is never
// held across a process, a probe or a lease.
#pragma once

#include "core/json.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/deprepair.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::jointprep {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* THREAD_NAME = "quorvel-dep-prepare";

// A progress listener: receives every snapshot after it is written.
using Listener = deprepair::ProgressListener;

struct JointRepairPlan {
  std::string plan_id;
  std::string project;
  std::string project_id;
  std::string script;
  std::string target_kind;
  std::string python;  // the bound interpreter (empty for a managed target without generation)
  std::string env_fingerprint;
  std::string facts_digest;
  std::string facts_python;
  std::string install_facts_digest;
  std::vector<std::string> requirements;
  std::vector<std::string> constraints;
  std::map<std::string, std::vector<std::string>> hashes;
  bool require_hashes = false;
  std::vector<std::string> adapter;
  std::string identity;
  std::vector<std::string> needed_imports;
  std::vector<Json> record;
  std::vector<std::string> groups;
  bool modifies_user_environment = false;
  bool creates_environment = false;
  double created_at = 0;
  double expires_at = 0;
  Json joint = Json::object();
  Json private_python = nullptr;
  bool replan = false;
  std::string inputs_digest;
  deprepair::SelectionSignature selection;
  std::string scope_policy;
  std::vector<std::string> drops;
  std::vector<std::string> changes;
  std::string layers_digest;
  std::string install_layers_digest;
  std::vector<Json> user_specified;
  std::vector<std::string> extra_imports;
  std::vector<std::string> names;
  std::string names_digest;
  std::string install_names_digest;

  deprepair::PipInputs pip_inputs() const;
  Json impact() const;
  std::string impact_digest() const;
  // The public form: no absolute path (`python` project-relative, "" or
  // "…"), no hashes, no install record.
  Json to_payload() const;
};
using PlanPtr = std::shared_ptr<const JointRepairPlan>;

// ------------------------------------------------------ targets and facts

struct Target {
  std::string kind, python, source;
};
// project_venv for the selected project venv, else quorvel_managed with
// the resolved interpreter as the run interpreter. Throws the pool's error.
Target joint_target_for(const fs::path& project, const std::string& script);

struct PrivateTarget {
  std::string kind, python;  // python empty for provisional facts
  depplan::Facts facts;
};
// On a machine without a render interpreter (or with a base interpreter
// pinned for this thread): the managed target on the private Python
// runtime's facts; nothing when this path does not apply.
std::optional<PrivateTarget> private_python_target(const fs::path& project, const std::string& script);
// The facts of a generation to be built on the private runtime (measured
// when provisioned, else provisional), or nothing when it is not offered.
depplan::Facts private_fresh_facts();
// The cached import probes of the facts' interpreter; starts no process.
depplan::CoverageQuery coverage_reader(const depplan::Facts& facts);

struct MeasuredFacts {
  depplan::Facts run, install;
  std::string python;  // the measured interpreter
};
// The run facts of the interpreter and, for the managed target, the facts
// of the environment that receives the packages. Throws RepairError
// conda_launcher_unavailable.
MeasuredFacts facts_for(const std::string& target_kind, const std::string& python, const fs::path& project,
                        bool use_cache = true, bool fresh = false);
// Whether the environment that runs the script now is one the engine owns
// and replaces rather than repairs.
bool run_env_ours(const fs::path& project, const depplan::Facts& facts);

struct ReadOnlyPlan {
  depplan::JointPlan plan;
  std::string target_kind, python;
  bool private_target = false;  // private_python_target answered (a clean machine or a pinned base)
};
// The plan of a script on its automatic target, checked for scope
// conflicts; installs nothing, stores nothing.
ReadOnlyPlan joint_plan_for(const fs::path& project, const std::string& script,
                            const std::optional<std::vector<std::string>>& groups = std::nullopt,
                            const std::string& scope_policy = "", const std::vector<std::string>& extra_imports = {});

// ------------------------------------------------------------------ plans

struct CreateOptions {
  std::string target_kind;  // empty: the automatic target
  std::optional<std::vector<std::string>> groups;
  std::string scope_policy;
  std::map<std::string, std::string> user_specified;  // import name -> package text
  std::vector<std::string> extra_imports;
};
// Forms and stores an executable plan; installs nothing. Throws RepairError
// and the pool's error of target resolution.
PlanPtr create_joint_plan(const fs::path& project, const std::string& script, const CreateOptions& options = {});
// The stored plan, after pruning; nothing when absent or expired.
PlanPtr get_joint_plan(const std::string& plan_id);
// Removes the id from the plan tables: it can never be executed.
void discard_plan(const std::string& plan_id);
// The dependency scope of the plan's script ("" without script).
std::string plan_scope(const JointRepairPlan& plan);

// The single-package flow start_confirmed and preview_impact run for a
// module: form its plan ({plan_id, impact, impact_digest}), discard it,
// start its install thread on a claimed id. Registered by the
// single-package repair; until then a module answers
// dependency_repair_unavailable.
struct SingleFlow {
  std::function<Json(const fs::path& project, const std::string& script, const std::string& module,
                     const std::string& target_kind)>
      create_plan;
  std::function<void(const std::string& plan_id)> discard;
  std::function<void(const std::string& plan_id, const Listener& listener, const Json& confirmed_digest)>
      start_install;
};
void set_single_flow(SingleFlow flow);

// ------------------------------------------------ confirmation, start, cancel

// The gate of every execution: a missing, empty or non-text digest throws
// dependency_impact_required; with a plan, another digest throws
// dependency_impact_changed with the plan's current impact and digest.
void check_confirmed(const JointRepairPlan* plan, const Json& confirmed_digest);
// Claims the id and starts the preparation thread; false when the plan is
// executing already. Throws the two refusals of check_confirmed.
bool prepare_async(const std::string& plan_id, const Listener& listener, const Json& confirmed_digest);

struct StartAnswer {
  std::string plan_id;
  bool started = false, joined = false;
  Json progress;
};
// Forms a plan from a confirmed digest and starts it, or joins the job that
// runs the same confirmed impact for the project and scope.
StartAnswer start_confirmed(const fs::path& project, const std::string& script, const Json& confirmed_digest,
                            const std::string& target_kind = "", const std::string& module = "",
                            const std::string& scope_policy = "", const Listener& listener = nullptr);
// {impact, impact_digest} of a single-package repair, computed by the same
// plan formation as start_confirmed; the plan is discarded at once. Throws
// the plan's RepairError when the repair cannot be authorised now.
Json preview_impact(const fs::path& project, const std::string& script, const std::string& module,
                    const std::string& target_kind = deprepair::TARGET_MANAGED);
// {accepted, reason}: "committed" past the commit point, "not_found"
// without a cancel event, else the event is set.
Json cancel_status(const std::string& plan_id);

// ------------------------------------------------------------------- run

// Executes a confirmed plan; returns the success result or the cancelled
// record. Throws RepairError.
Json prepare(const std::string& plan_id, const Listener& listener, bool claimed, const Json& confirmed_digest);
// The thread body: prepare, with every failure written as the final
// "failed" progress record, which it returns. Never throws.
Json prepare_guarded(const std::string& plan_id, const Listener& listener, bool claimed,
                     const Json& confirmed_digest);

}  // namespace quorvel::jointprep
