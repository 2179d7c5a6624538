// The managed generation transaction: every change of a project's managed
// environment builds a new generation beside the active one, verifies it
// completely and only then activates it in one manifest write (the commit
// point). Before activation the active generation is never touched and
// keeps serving renders; a failure or a cancel leaves the new generation
// registered `incomplete` with its reason, and the retirement at the start
// or end of the next transaction deletes its folder.
//
// Every flow that changes a managed environment (joint preparation,
// single-package repair, rebuild, the package manager's first install, the
// Python version change) describes its change in one `GenerationJob` and
// runs it through `run_generation` (or `observe_generation` with its own
// runner when it already holds the lease). This module also owns the
// requirement and constraint files and the joint pip command line, which
// the in-place install uses as well.
//
// The repair lock is taken only for table work (attempted set, commit mark
// with its late-cancel check); it is never held across pip, a probe or a
// lease wait.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/depanalysis/depresolve.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::genjob {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* CODE_REQUIREMENT_INVALID = "package_requirement_invalid";
inline constexpr const char* CODE_INSTALL_FAILED = "dependency_install_failed";
inline constexpr const char* CODE_CONSISTENCY_FAILED = "dependency_consistency_failed";
inline constexpr const char* CODE_ENV_BROKEN = "managed_env_broken";
inline constexpr const char* CODE_IMPACT_CHANGED = "dependency_impact_changed";
inline constexpr const char* DEFAULT_LABEL = "generation";

// The joint solution with one requested package folded in: the set of a
// widened single-package repair (a first managed generation).
struct Widened {
  std::vector<std::string> requirements, constraints;
  std::vector<std::string> needed_imports;
  std::vector<Json> record;  // {import_name, distribution, specifier, resolution_source}
  std::vector<std::string> groups;
  std::string inputs_digest;
};
// The requested package folded into a joint plan (the set of a first
// managed generation): the joint requirements plus the requested one when
// its distribution is not among them, the requested install record first,
// the joint plan's constraints, groups and inputs digest, no hashes.
// Nothing for a blocked plan or one in hash mode (a line without hashes
// would be refused by pip).
std::optional<Widened> fold_requested(const depplan::JointPlan& joint, const depresolve::DependencyRequirement& req);

// The caller's progress writer: a state and the named fields of the write
// (`code`, `error`, `result`, `impact`, `dist_reasons`, `not_found`); it
// returns the written progress record.
using Emit = std::function<Json(const std::string& state, const Json& fields)>;

// Everything one generation needs. `diagnostic` collects the job's facts
// for environment diagnostics while it runs (shared by copies of the job).
struct GenerationJob {
  std::string progress_id;
  std::string project;
  std::string script;  // project-relative; empty for a rebuild or a package-manager install
  std::vector<std::string> delta;
  std::vector<std::string> constraints;
  std::map<std::string, std::vector<std::string>> hashes;
  bool require_hashes = false;
  std::vector<std::string> needed_imports;
  std::vector<Json> record;  // {import_name, distribution, specifier, resolution_source}
  std::string reason;        // ledger reason: missing_dependency or user_requested
  std::string identity;      // empty: derived from the requirement set
  Emit emit;
  std::function<void(const std::string& line)> on_log;
  std::string label = DEFAULT_LABEL;
  bool provision_private = false;
  Json private_plan = nullptr;
  bool replan = false;
  std::optional<deprepair::PipInputs> confirmed_inputs;
  Json confirmed_impact = nullptr;
  std::vector<std::string> attempted;  // (project fingerprint, environment key, requirement), or empty
  std::vector<std::string> groups;
  // The one requirement of a widened single-package repair: folded into
  // the plan formed again on the real base interpreter.
  std::optional<depresolve::DependencyRequirement> requested;
  std::string inputs_digest;
  bool replace_ledger = false;
  bool refuse_pinned = false;
  std::vector<Json> user_specified;
  std::vector<std::string> extra_imports;
  std::shared_ptr<Json> diagnostic = std::make_shared<Json>(Json::object());
};

// Runs a transaction with the job (the emit already wrapped) and returns
// its result; used by observe_generation.
using Runner = std::function<Json(const GenerationJob& job)>;

// Takes the managed environment's mutating lease (key "quorvel_managed:"
// and the project fingerprint; the active generation keeps serving, its
// workers are neither stopped nor refused) and runs the observed
// transaction. Returns the success
// result or the cancelled progress record; throws RepairError (a busy
// lease as dependency_install_busy or environment_in_use_by_native_session).
Json run_generation(const GenerationJob& job, const deprepair::CancelEvent& cancel);
// Runs `runner` and records the job's terminal facts for environment
// diagnostics exactly once (also for callers that hold the lease already).
Json observe_generation(const GenerationJob& job, const Runner& runner);
// The transaction itself, under a lease the caller holds with `lease_key`.
Json run_generation_locked(const GenerationJob& job, const deprepair::CancelEvent& cancel,
                           const std::string& lease_key);

// The inputs a job was formed again with (`next`, with `adapter`) against
// what the user confirmed for `confirmed`; nothing is checked without
// confirmed inputs. On a difference writes "failed" with the new impact and
// throws dependency_impact_changed with `impact` and `impact_digest`.
void verify_replanned_inputs(const GenerationJob& confirmed, const GenerationJob& next,
                             const std::vector<std::string>& adapter);

// The complete requirement list of a new generation: in hash mode the delta
// alone; otherwise the adapter requirements, then the ledger's pinned lines
// (without those the delta names or replaces through provider peers, none
// with `replace`), then the delta.
std::vector<std::string> generation_requirements(const fs::path& project, const std::vector<std::string>& delta,
                                                 bool hash_mode = false, bool replace = false);
// The distribution name of a requirement text as written.
std::string name_of(const std::string& requirement);

struct PlanFiles {
  fs::path requirements, constraints;
};
// Writes requirements.txt (canonical lines, each allowed hash as
// " --hash=<hash>") and constraints.txt (canonical lines, never hashes)
// into `folder`; throws package_requirement_invalid for a line or hash of
// the wrong shape.
PlanFiles write_plan_files(const fs::path& folder, const std::vector<std::string>& requirements,
                           const std::vector<std::string>& constraints,
                           const std::map<std::string, std::vector<std::string>>* hashes = nullptr);
// The one joint pip install line: "-r" file, "-c" file, then
// "--require-hashes" in hash mode; "--index-url" only when given.
std::vector<std::string> pip_install_joint_argv(const std::string& python, const fs::path& requirements,
                                                const fs::path& constraints, bool require_hashes = false,
                                                const std::optional<std::string>& index_url = std::nullopt);
std::vector<std::string> pip_check_argv(const std::string& python);
// Throws dependency_install_failed for the first entry that names a
// distribution without an installable resolution source.
void require_record_sources(const std::vector<Json>& record);

// Whether a pool worker, a native session or a retain lease uses the
// interpreter (the in-use test of generation retirement).
bool generation_in_use(const fs::path& python);
// Whether a registered generation names the runtime as its base, or a
// worker or native session uses the interpreter.
bool private_runtime_in_use(const std::string& runtime_id, const fs::path& python);
// The host's private runtime id when `base` is its interpreter, else "".
std::string private_runtime_of(const fs::path& base);

}  // namespace quorvel::genjob
