// Target facts and the joint dependency plan.
//
// Target facts: what the interpreter that will run a script (or receive
// its packages) really sees, measured once by a short probe child in that
// interpreter (`-B -c`, a fresh scratch folder, 60 s including a Conda
// activation): its PEP 508 marker environment, standard-library and
// built-in names, installed distributions and the folders of its module
// search path. Kept in a process-wide cache per interpreter and launch
// context, with the static distribution index of the measured environment
// and digests a confirmed plan uses to notice that its target changed.
//
// The joint plan joins what the project declares, what the script needs
// as soon as it starts (the import scan) and what the target already has
// into one immutable plan: `nothing_needed`, `ready` (a complete, fully
// known install set) or `blocked`. It installs nothing and starts no
// process; installed metadata only narrows what may be installed and never
// becomes an install name. Markers of declarations are evaluated against
// the measured marker environment, never this process's.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/depanalysis/depintents.h"
#include "quorvel/depanalysis/importscan.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::distmeta {
class Index;
}

namespace quorvel::depplan {

namespace fs = std::filesystem;
using core::Json;
using depintents::DependencyIntent;

// ----------------------------------------------------------- target facts

inline constexpr double FACTS_TIMEOUT_S = 60;
inline constexpr long long PTH_READ_LIMIT = 262144;
inline constexpr int MAX_PTH_FILES = 200;

// What one interpreter sees, as measured. Immutable once built.
struct TargetFacts {
  std::string python;  // as the caller gave it; empty in provisional facts
  std::map<std::string, std::string> marker_env;
  std::set<std::string> stdlib;
  std::map<std::string, std::string> installed;  // PEP 503 name -> version (may be empty)
  std::string prefix;
  std::string executable;
  std::set<std::string> builtin;
  std::vector<std::string> ext_suffixes;
  std::string context;  // the launch-context key it was measured under
  std::vector<std::string> site_roots;
  std::vector<std::string> extra_roots;
  long opaque_roots = 0;
  std::vector<std::string> pth_roots;
  std::vector<std::string> path_order;
  std::vector<std::string> skipped_roots;
  std::string layers;  // the layer digest taken when measured

  std::string python_version() const;  // python_full_version, or ""
  // The short digest of the marker environment and the installed map.
  std::string digest() const;
  // {python_version, sys_platform, platform_machine, installed_count, digest}: no path.
  Json to_payload() const;
};
using Facts = std::shared_ptr<const TargetFacts>;

// The first 16 hexadecimal digits of SHA-256 over JSON with sorted keys,
// separators ", " and ": " and non-ASCII characters escaped.
std::string short_digest(const Json& value);

// The facts of an interpreter: from the cache (with `use_cache`), else
// measured now and stored (its static index built at once). Nothing when it
// cannot be measured. Throws the launcher's unavailable error
// (conda_launcher_unavailable) when a Conda activation fails or spends the
// budget.
Facts target_facts(const std::string& python, bool use_cache = true);
// Whether target_facts would answer from the cache; starts nothing.
bool facts_cached(const std::string& python);
// Drops every entry of the interpreter (all launch contexts), or all.
void reset_cache(const std::optional<std::string>& python = std::nullopt);
// Empties this process's caches and keeps what is recorded in the data
// folder, as a new process finds it (tests).
void forget_process_cache_for_tests();
// The static index of the measured environment (cached), or nothing: no
// facts, no prefix, or an index that could not be checked.
std::shared_ptr<const distmeta::Index> static_index(const Facts& facts);
// The digest of the target's import layers; "" without facts or layers.
std::string layer_digest(const Facts& facts);
// How the measured environment provides the names; "" without an index or names.
std::string provider_digest(const Facts& facts, const std::vector<std::string>& names);
// The facts of a new managed generation made from `base` before anything
// is installed: the base's marker environment and tables, `provided` as
// the installed names (empty versions), no prefix, roots or layers.
Facts fresh_venv_facts(const std::string& base, bool use_cache = true,
                       const std::vector<std::string>& provided = {});

// The probe program passed with -c (exposed for tests).
const std::string& facts_probe();
// Builds facts from the probe's standard output: the last line of the
// stripped output as a JSON object whose marker_env is an object, read
// tolerantly. Nothing otherwise.
Facts facts_from_output(const std::string& python, const std::string& output);

// ------------------------------------------------------------ joint plan

inline constexpr int PLAN_VERSION = 1;
inline constexpr const char* STATUS_NOTHING_NEEDED = "nothing_needed";
inline constexpr const char* STATUS_READY = "ready";
inline constexpr const char* STATUS_BLOCKED = "blocked";
extern const std::vector<std::string> STATUSES;

inline constexpr const char* BLOCK_DECLARATION_UNSUPPORTED = "dependency_declaration_unsupported";
inline constexpr const char* BLOCK_CONFLICT = "dependency_conflict";
inline constexpr const char* BLOCK_HASHES_INCOMPLETE = "dependency_hashes_incomplete";
inline constexpr const char* BLOCK_TARGET_UNAVAILABLE = "dependency_target_unavailable";
inline constexpr const char* BLOCK_SCOPE_CONFLICT = "dependency_scope_conflict";
extern const std::vector<std::string> BLOCK_REASONS;

extern const std::vector<std::string> GAP_STATES;    // absent, version_unsatisfied
extern const std::vector<std::string> GAP_ACTIONS;   // install, recorded
inline constexpr const char* TARGET_PROJECT_VENV = "project_venv";
inline constexpr const char* TARGET_MANAGED = "quorvel_managed";
extern const std::vector<std::string> TARGETS;
// What the engine's worker side needs in every managed environment.
extern const std::vector<std::string> ADAPTER_REQUIREMENTS;
inline constexpr int MAX_DECLARED_GAPS = 40;
inline constexpr const char* SETTINGS_KEY = "dependency_groups";

extern const std::vector<std::string> ORIGIN_REASONS;
extern const std::vector<std::string> DECISION_ACTIONS;  // install, satisfied, undecided
inline constexpr int MAX_ORIGIN_CANDIDATES = 8;
inline constexpr int MAX_PROVIDER_DECISIONS = 40;

// matplotlib and numpy.
std::vector<std::string> adapter_distributions();

// A user-specified package that cannot be accepted; no plan is formed.
// The code is the kind: not_applicable or invalid_requirement.
class UserSpecifiedRejected : public Error {
 public:
  UserSpecifiedRejected(std::string import_name, std::string kind)
      : Error(kind, kind + ": " + import_name, 400, Json{{"import_name", import_name}, {"kind", kind}}),
        import_name(std::move(import_name)),
        kind(std::move(kind)) {}
  std::string import_name, kind;
};

// The declarations chosen for one plan.
struct Selection {
  std::vector<DependencyIntent> requirements, constraints, skipped_marker;
  std::vector<std::string> unselected_groups, selected_groups, available_groups;
  std::vector<DependencyIntent> unsupported;
  std::vector<depintents::Conflict> conflicts;
  Json to_payload() const;
};

// The groups the user named for the project (its setting), or empty.
std::vector<std::string> selected_groups_setting(const fs::path& root);
Selection select(const std::vector<DependencyIntent>& intents,
                 const std::map<std::string, std::string>* marker_env,
                 const std::optional<std::vector<std::string>>& groups);

struct JointPlan {
  std::string status, target_kind, script;
  std::vector<Json> needed, missing, satisfied;
  std::vector<std::string> unknown;
  std::vector<Json> possible;
  std::vector<std::string> requirements, constraints;
  std::map<std::string, std::vector<std::string>> hashes;
  bool require_hashes = false;
  std::vector<std::string> adapter;
  std::vector<Json> blocked;
  Json selection = Json::object();
  Json scan = Json::object();
  Json facts = Json::object();
  std::string marker_env_digest, identity, inputs_digest;
  std::vector<std::string> unused;
  std::vector<Json> origins, install_only, user_specified, declared_gaps, provider_decisions;
  int declared_gaps_total = 0;
  std::vector<Json> not_pip_installable;
  std::vector<std::string> deferred_unverified;

  std::vector<Json> install_entries() const;  // missing, then install_only
  bool actionable() const { return status == STATUS_READY; }
  Json to_payload() const;
};

// A read-only query of cached import probes: sorted import names ->
// nothing, or {ok, modules_detail}. Must never start a process.
using CoverageQuery = std::function<std::optional<Json>(const std::vector<std::string>& names)>;

struct PlanOptions {
  std::optional<std::vector<std::string>> groups;
  std::optional<std::vector<DependencyIntent>> intents;  // nothing: read for the project and script
  Facts install_facts;                                   // where installation lands, when not the run environment
  // Nothing: the static index of the run facts; a null pointer: no index.
  std::optional<std::shared_ptr<const distmeta::Index>> dists;
  CoverageQuery coverage;
  std::map<std::string, std::string> user_specified;  // import name -> package text the user confirmed
  std::optional<bool> run_env_replaceable;
  std::vector<std::string> extra_imports;
};

// Forms the plan of a script for a target. `facts`: the run facts (what is
// missing is judged against them), or nothing when no interpreter can be
// measured. Throws quorvel::Error invalid_argument for an unknown target
// kind, and UserSpecifiedRejected.
JointPlan plan(const fs::path& root, const std::string& script, const Facts& facts, const std::string& target_kind,
               const PlanOptions& options = {});

// The fingerprint of the planning inputs: the intents and the bytes of the
// files the scan read.
std::string inputs_digest(const fs::path& root, const std::vector<DependencyIntent>& intents,
                          const std::vector<std::string>& files);

// The adapter names a lock does not pin exactly, and the conflict records
// of pins outside the adapter ranges.
std::pair<std::vector<std::string>, std::vector<depintents::Conflict>> adapter_against_lock(
    const std::vector<std::string>& adapter, const std::vector<DependencyIntent>& lock);

// The import names outside the standard library and the project that an
// environment must provide for the script, computed statically (no
// interpreter is measured): the needed and unknown names of the plan
// formed without facts for the managed target, duplicates removed, order
// kept. Nothing when no plan can be formed.
std::optional<std::vector<std::string>> script_import_names(const fs::path& root, const std::string& script);

}  // namespace quorvel::depplan
