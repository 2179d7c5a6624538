// Launch-context records: per script, one record of the last execution that
// really succeeded, kept in the project's run-configuration store, and its
// later verification. A record is a verifiable reference, never a
// permission: facts about the successful run (interpreter, launcher,
// environment state, working-directory mode, run configuration, script and
// helper digests, data-binding revision) that can be checked again by
// reading files. It never decides how a process is started.
#pragma once

#include "core/json.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/records/receipt.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::launchctx {

using core::Json;
namespace fs = std::filesystem;

inline constexpr int RECORD_VERSION = 2;
inline constexpr size_t MAX_BASIS = 200;

// Facets of `verify`, in the order they are checked.
extern const std::vector<std::string> FACETS;  // interpreter, environment, source, cwd, run_config, binding

// What is known of interpreters and run configurations. The defaults: the
// interpreter's environment generation, its Conda prefix and that prefix's
// state from the environment modules, the project's own interpreter
// decision from its remembered record, and a run configuration available
// when the store can fetch it, with its tokens, for the script.
struct Services {
  std::function<std::string(const std::string& python)> environment_generation;
  std::function<std::optional<std::string>(const std::string& python)> conda_prefix;
  std::function<std::string(const std::string& prefix)> prefix_state;
  std::function<bool(const fs::path& project)> project_decided;
  std::function<bool(const fs::path& project, const std::string& script, const std::string& ref)>
      run_config_available;
};
// Replaces the services; empty members keep their defaults.
void set_services(Services s);

// The helper basis of an input observation: project-relative path ->
// SHA-256, sorted; nothing when the observation is truncated, a digest is
// missing, or there are more than MAX_BASIS entries. `files` overrides the
// observation's own files when given (a receipt's observed files).
std::optional<Json> helper_basis(const Json& observation, const std::optional<Json>& files = std::nullopt);

// The record of a safe success, or nothing when the evidence is incomplete.
std::optional<Json> build_record(const fs::path& project_root, const std::string& script,
                                 const receipt::ExecutionReceipt& receipt,
                                 const std::optional<execsetup::RunSelection>& run = std::nullopt);
// What a native record reads of the preparation plan that ran.
struct PlanFacts {
  std::string plan_id;
  std::string execution;  // safe or native
  std::string interpreter;
  std::optional<std::string> script_revision;
  Json environment = Json::object();  // generation, source
  Json workdir_decision = nullptr;    // mode
  Json binding = nullptr;             // revision
};

// A native success stands where a safe one has a receipt: the plan that ran
// and the inputs its script was observed to read (nothing when the run was
// recorded before the script finished).
struct NativeBasis {
  PlanFacts plan;
  std::optional<Json> inputs;
};
// What a success records: nothing (some figures failed, or no evidence), a
// safe receipt, or a native basis.
using Basis = std::variant<std::monostate, receipt::ExecutionReceipt, NativeBasis>;

// The record of a native success, or nothing when the plan is not native,
// names no interpreter, or the script changed since it was planned. A
// complete observation gives `basis` with `basis_observed` true; otherwise
// the basis is empty and not observed.
std::optional<Json> build_native_record(const fs::path& project_root, const std::string& script,
                                        const PlanFacts& plan,
                                        const std::optional<execsetup::RunSelection>& run = std::nullopt,
                                        const std::optional<Json>& inputs = std::nullopt);
// What to record of a finished run: nothing when some figures failed, a
// native basis for a native plan, else the receipt (nothing without one).
Basis basis_of(const std::optional<receipt::ExecutionReceipt>& receipt, const PlanFacts& plan, bool partial,
               const std::optional<Json>& native_inputs = std::nullopt);

// Builds the record and commits it with the run's default; an absent record
// removes the previous one. Whether a record was written. A store error is
// raised again only when the default is to be set to a run's reference.
bool record_success(const fs::path& project_root, const std::string& script, const Basis& basis,
                    const std::optional<execsetup::RunSelection>& run = std::nullopt, bool update_default = false);

// Completes the native record of a launch once its script has finished:
// only a native record with that launch id whose basis is not yet observed
// gains the observed basis. Whether a record was amended; store errors and
// incomplete observations give false.
bool observe_native_basis(const fs::path& project_root, const std::string& launch_id, const Json& inputs);

// "safe" for version 1, the record's profile, else nothing.
std::optional<std::string> profile_of(const Json& record);
// Nothing when the record still holds for the facets asked, else the first
// reason found.
std::optional<std::string> verify(const Json& record, const fs::path& project_root, const std::string& script,
                                  const std::optional<std::string>& current_interpreter = std::nullopt,
                                  const std::optional<std::string>& current_source = std::nullopt,
                                  const std::vector<std::string>& facets = FACETS);
// The run-configuration reference of the last success when every basis
// still holds, else nothing.
std::optional<std::string> reusable_run_config(const fs::path& project_root, const std::string& script,
                                               const std::optional<std::string>& current_interpreter,
                                               const std::optional<std::string>& current_source);

}  // namespace quorvel::launchctx
