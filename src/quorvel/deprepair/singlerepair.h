// Single-package repair: when a run stops because one import is missing,
// the read-only repair offer (which distribution, which targets, rounds
// left), a short-lived plan bound to the project, the script, the target,
// the target's fingerprint and the requirement, and its install, run once
// on its own thread after the caller echoed the plan's impact digest. The
// executing side reads nothing but the stored plan: interpreter,
// requirement and project never come from the confirming request.
//
// Into the project's own venv the package is installed in place (no
// rollback); into the managed environment as a new generation through the
// generation transaction. A first managed generation is widened to the
// script's whole joint set. Also here: the rebuild of a project's managed
// environment from its ledger.
#pragma once

#include "core/json.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/genjob.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::singlerepair {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* INSTALL_THREAD = "quorvel-dep-install";
inline constexpr const char* REBUILD_THREAD = "quorvel-managed-rebuild";

// The joint solution a first managed generation is built from.
using Widened = genjob::Widened;

struct RepairPlan {
  std::string plan_id;
  std::string project;
  std::string project_id;
  std::string script;
  std::string target_kind;
  std::string python;  // the target interpreter; empty while no managed environment exists
  std::string env_fingerprint;
  depresolve::DependencyRequirement requirement;
  bool modifies_user_environment = false;
  bool creates_environment = false;
  bool network_required = true;
  double created_at = 0, expires_at = 0;
  Json private_python = nullptr;
  std::optional<Widened> widened;
  std::optional<std::tuple<std::string, std::string, bool>> selection;

  std::vector<std::string> requirements() const;
  Json impact() const;
  std::string impact_digest() const;
  // What the interface receives: no absolute path.
  Json to_payload() const;
};
using PlanPtr = std::shared_ptr<const RepairPlan>;

// The read-only offer for a missing module. `detail` is the project
// environment report of the worker error (or null). Starts no interpreter.
Json offer(const fs::path& project, const std::string& script, const std::string& module, const Json& detail);

// Forms and stores a plan; throws RepairError.
PlanPtr create_plan(const fs::path& project, const std::string& script, const std::string& module,
                    const std::string& target_kind, const std::string& user_distribution = "");
// The stored plan after pruning, or nothing.
PlanPtr get_plan(const std::string& plan_id);
// Starts the install thread: true when started, false when the plan is
// already claimed. Throws dependency_impact_required / _changed first.
bool install_async(const std::string& plan_id, const depprogress::Callback& progress, const Json& confirmed_impact);
// Installs synchronously; the install result or the cancelled outcome.
Json install(const std::string& plan_id, const depprogress::Callback& progress, bool claimed,
             const Json& confirmed_impact);
// Whether the cancel request was accepted.
bool cancel(const std::string& id);
Json progress(const std::string& id);

// ----------------------------------------------------------------- rebuild

std::string new_rebuild_progress_id();
// Claims the id (or the legacy id) and stores its "preparing" record;
// throws environment_mutating / invalid_progress_id.
std::string claim_rebuild_progress_id(const std::optional<std::string>& raw_id);
// The private Python payload to provision, or nothing; throws
// repair_plan_stale when the offer changed since the user saw it.
std::optional<Json> resolve_rebuild_offer(const std::string& private_python_id, const Json& seen_origin,
                                          const Json& seen_download_bytes);
void start_rebuild(const fs::path& project, const depprogress::Callback& progress, const std::string& progress_id,
                   const std::string& private_python_id, const Json& seen_origin, const Json& seen_download_bytes);
std::string rebuild_managed_async(const fs::path& project, const depprogress::Callback& progress,
                                  const std::optional<std::string>& progress_id, const std::string& private_python_id,
                                  const Json& seen_origin, const Json& seen_download_bytes);
Json rebuild_managed(const fs::path& project, const depprogress::Callback& progress,
                     const std::optional<std::string>& progress_id, const std::string& private_python_id = "",
                     const Json& seen_origin = nullptr, const Json& seen_download_bytes = nullptr);

// Joins the single-package flow to joint preparation's confirmed start.
void install_flow();

}  // namespace quorvel::singlerepair
