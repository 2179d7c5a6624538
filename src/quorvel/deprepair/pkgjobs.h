// Package manager jobs: the package page of a project's managed
// environment. It lists the base packages and the packages the engine
// installed for the user, and runs one confirmed operation at a time
// (install, update, uninstall). A job is first formed and validated
// without any change, shown with what it implies (network, an environment
// to be created, recorded packages that depend on the one removed), and
// only then run from the stored job by its id, at most once, within 600 s.
// Only the managed environment is ever changed here; a project's own
// environment and the built-in runtime never are.
//
// A run claims its job id under the repair lock before its thread starts,
// so a second run of a running job is refused and touches nothing of the
// first. A cancel that arrives before pip starts ends the job cancelled and
// leaves the environment as it was.
#pragma once

#include "core/json.h"
#include "quorvel/deprepair/piprunner.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::pkgjobs {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* OP_INSTALL = "install";
inline constexpr const char* OP_UPDATE = "update";
inline constexpr const char* OP_UNINSTALL = "uninstall";
inline constexpr const char* PACKAGE_OPS[] = {OP_INSTALL, OP_UPDATE, OP_UNINSTALL};
inline constexpr const char* ALWAYS_PROTECTED[] = {"pip", "setuptools", "wheel"};
// The base packages of a managed environment.
inline constexpr const char* BASE_PACKAGES[] = {"matplotlib"};
inline constexpr const char* STATUS_INSTALLED = "installed";
inline constexpr const char* STATUS_MISSING = "missing";
inline constexpr const char* STATUS_CHANGED = "changed";
inline constexpr const char* STATUS_PLANNED = "planned";
inline constexpr const char* TRIGGER_PACKAGE_MANAGEMENT = "package_management";
inline constexpr const char* EVENT = "engine.package";

inline constexpr const char* ERROR_OP_INVALID = "package_op_invalid";
inline constexpr const char* ERROR_ENV_MISSING = "package_env_missing";
inline constexpr const char* ERROR_NOT_INSTALLED = "package_not_installed";
inline constexpr const char* ERROR_PROTECTED = "package_protected";
inline constexpr const char* ERROR_DISK_LOW = "package_disk_low";
inline constexpr const char* ERROR_STILL_INSTALLED = "package_still_installed";
inline constexpr const char* ERROR_NOT_FOUND_AFTER = "package_not_found_after_install";

// One formed job; immutable once stored.
struct PackageJob {
  std::string job_id;  // 32 URL-safe Base64 characters
  std::string project;
  std::string project_id;  // the managed-environment fingerprint of the project
  std::string op, distribution, requirement;
  std::string python;  // the active managed interpreter; "" when it must be created
  std::string env_fingerprint;
  bool creates_environment = false;
  std::vector<std::string> dependents;
  double created_at = 0, expires_at = 0;
  Json private_python = nullptr;  // the private-Python offer, or null
  // {private_python, job_id, op, distribution, requirement,
  // creates_environment, dependents, network_required, expires_at}
  Json payload() const;
};

using Callback = std::function<void(const Json& snapshot)>;

// The base names and the always-protected tools, with their requirements'
// closure in the inventory when there is one.
std::set<std::string> protected_distributions(const std::optional<piprunner::Inventory>& inventory);
// The recorded candidates that depend on `name`, directly or not, in order.
std::vector<std::string> dependents_of(const std::string& name, const std::optional<piprunner::Inventory>& inventory,
                                       const std::vector<std::string>& candidates);

// The package list; without a project the short no-project answer. Installs
// nothing; at most one inventory and one option probe.
Json list_managed_packages(const std::optional<fs::path>& project);
// Forms and stores a job; throws RepairError. Nothing changes.
PackageJob create_package_job(const fs::path& project, const std::string& op, const std::string& spec);
// The stored job, or nothing when unknown or expired (an expired job is dropped).
std::optional<PackageJob> get_package_job(const std::string& job_id);
// Claims the job and starts its run on the thread "quorvel-package-job".
// Throws RepairError dependency_install_not_allowed for a missing or
// expired job and dependency_install_busy for one already running.
void run_package_job_async(const std::string& job_id, const Callback& on_event);
// The same on the calling thread; the final progress record.
Json run_package_job(const std::string& job_id, const Callback& on_event);
// Asks a running job to stop; false when nothing runs under the id.
bool cancel_package_job(const std::string& job_id);

// At start-up: in-place changes of managed environments that an engine
// which is gone left cut short are marked needs_repair at once, their
// stale children ended, and each is checked on a thread of its own (the
// package and its files, matplotlib, the worker self-test); one that passes
// is ready again.
void recover_interrupted();

// Forgets every job (tests only).
void reset_for_tests();

}  // namespace quorvel::pkgjobs
