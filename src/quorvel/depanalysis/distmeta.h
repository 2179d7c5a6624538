// The static distribution index of one Python environment and the origin
// of a top-level module in it: which installed distribution provides a
// name, read from the environment's files alone. It lists directories,
// takes lstat of entries and reads bounded text files (pyvenv.cfg,
// .dist-info and .egg-info metadata, .egg-link and .pth files, editable
// finders' MAPPING literals, conda-meta records); it never runs the
// environment's interpreter, imports nothing, starts no process.
//
// Reading incompletely is never finding nothing: every refused read makes
// the index incomplete and leaves a row in the budget's ledger, every .pth
// line that would make the interpreter look somewhere unread is counted,
// and only a complete index without such lines lets a verdict say
// `not_installed`. Installed metadata is evidence, never an install name:
// only a provider installed from a package index is reproducible.
//
// An index is built once on the caller's thread and read-only afterwards;
// lookups and verdicts may come from any thread.
#pragma once

#include "core/json.h"
#include "quorvel/project/common/scanbudget.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::distmeta {

namespace fs = std::filesystem;
using core::Json;

// Provenance of an installed distribution; only `index` is reproducible.
inline constexpr const char* PROVENANCE_INDEX = "index";
inline constexpr const char* PROVENANCE_EDITABLE = "editable";
inline constexpr const char* PROVENANCE_LOCAL_PATH = "local_path";
inline constexpr const char* PROVENANCE_LOCAL_ARCHIVE = "local_archive";
inline constexpr const char* PROVENANCE_VCS = "vcs";
inline constexpr const char* PROVENANCE_URL = "url";
inline constexpr const char* PROVENANCE_CONDA = "conda";
extern const std::vector<std::string> PROVENANCES;
extern const std::vector<std::string> REPRODUCIBLE_PROVENANCES;

inline constexpr const char* ECOSYSTEM_PYPI = "pypi";
inline constexpr const char* ECOSYSTEM_CONDA = "conda";

// Why a candidate is believed to provide a module; the last two are added
// only by verdicts.
inline constexpr const char* EVIDENCE_TOP_LEVEL = "installed_top_level_txt";
inline constexpr const char* EVIDENCE_RECORD = "installed_record_files";
inline constexpr const char* EVIDENCE_FINDER = "installed_editable_finder";
inline constexpr const char* EVIDENCE_CONDA_FILES = "installed_conda_meta_files";
inline constexpr const char* EVIDENCE_NAME_ONLY = "installed_metadata_name_only";
inline constexpr const char* EVIDENCE_PRESENT_NO_METADATA = "module_present_no_metadata";
inline constexpr const char* EVIDENCE_MULTIPLE = "multiple_distribution_candidates";
extern const std::vector<std::string> EVIDENCE_CODES;

inline constexpr const char* CANDIDATE_INSTALLED = "installed";  // also project_declared, curated

inline constexpr const char* SHAPE_REGULAR = "regular";
inline constexpr const char* SHAPE_NAMESPACE = "namespace";
inline constexpr const char* SHAPE_UNKNOWN = "unknown";

inline constexpr const char* RECORD_DIST_INFO = "dist-info";
inline constexpr const char* RECORD_EGG_INFO = "egg-info";
inline constexpr const char* RECORD_EGG_LINK = "egg-link";
inline constexpr const char* RECORD_PTH = "pth";
inline constexpr const char* RECORD_CONDA_META = "conda-meta";

inline constexpr const char* LAYER_ENV = "env";
inline constexpr const char* LAYER_BASE = "base";

inline constexpr long long MAX_METADATA_BYTES = 262144;
inline constexpr long long MAX_SMALL_BYTES = 65536;
inline constexpr long long MAX_FINDER_BYTES = 524288;
inline constexpr long long MAX_RECORD_BYTES = 4194304;
inline constexpr long MAX_RECORD_ROWS = 200000;
inline constexpr long long MAX_INSTALLER_BYTES = 1024;
inline constexpr long long MAX_CONDA_META_BYTES = 8388608;
inline constexpr size_t MAX_CONDA_META_FILES = 4000;
inline constexpr size_t MAX_PROBE_ENTRIES = 4096;
inline constexpr size_t MAX_SITE_PATHS = 32;
// 400,000 entries, 4 MiB a file, 192 MiB in all, 15 s.
scanbudget::Limits default_limits();

// One layer of the environment's import path.
struct SiteRoot {
  fs::path path;            // absolute; in memory only, never published
  std::string rel;          // POSIX path below the prefix, or "base"
  std::string layer = LAYER_ENV;
  int order = 0;            // import order from 0, and the layer's index
  bool pth = true;          // whether the interpreter processes .pth files here
};

// One installed distribution as one layer records it.
struct Dist {
  std::string name, key, version, kind, ecosystem, provenance;
  int root = 0;
  std::string entry;  // metadata folder, link or .pth name in the layer, or conda-meta/<file>
  std::map<std::string, std::set<std::string>> modules;  // top-level name -> evidence codes
  std::set<std::string> regular;                          // names RECORD shows as regular providers
  bool metadata_ok = true;
  std::map<std::string, std::string> disk_shape;          // names known only from top_level.txt
};

// One provider of one module: the records of one distribution in one layer.
struct Candidate {
  std::string distribution, version, ecosystem, provenance;
  std::vector<std::string> evidence;
  std::string evidence_file;
  bool reproducible = false, shadowed = false;
  bool namespace_portion = false;
  bool duplicate_versions = false;
  bool metadata_ok = true;
  int order = 0;
  bool shape_unknown = false;

  std::string key() const;  // PEP 503 name of `distribution`
  // {distribution, version, source, ecosystem, provenance, evidence,
  // evidence_file, reproducible, shadowed}
  Json to_payload(const std::string& source = CANDIDATE_INSTALLED) const;
};

struct Lookup {
  std::vector<Candidate> candidates;  // by layer, then key
  bool module_present = false;        // some layer's listing has the name
  bool complete = true;
  long uncovered_paths = 0;
  bool order_unresolved = false;
};

// The index of one environment.
class Index {
 public:
  std::vector<SiteRoot> roots;
  std::vector<Dist> dists;                                     // in the order read
  std::vector<std::map<std::string, std::set<std::string>>> names;  // per layer: name -> kinds (dir, py, ext)
  std::map<std::pair<int, std::string>, std::string> unclaimed_shapes;
  bool checked = true, complete = true, names_complete = true;
  long uncovered_paths = 0;
  Json issues = Json::array();

  // Derives the lookup tables; called once the fields are set.
  void finish();
  Lookup lookup(std::string_view module) const;
  // A stable description of how the environment provides one name.
  Json name_state(std::string_view module) const;
  // {site_roots, distributions, complete, uncovered_path_entries, issues}
  Json to_payload() const;
  size_t distribution_count() const { return dists.size(); }

 private:
  std::map<std::string, std::vector<size_t>> claims_;     // module -> records claiming it
  std::map<std::string, std::vector<size_t>> name_only_;  // key -> records claiming nothing
};

// The layers of an environment prefix from its layout alone. `project_root`:
// the prefix lies inside a user's project (a link below the root refuses
// everything); `include_base`: also the base interpreter's layers when
// pyvenv.cfg allows them. `missed` is set when something was refused.
std::vector<SiteRoot> site_packages(const fs::path& prefix, const std::optional<fs::path>& project_root = std::nullopt,
                                    bool include_base = false, scanbudget::Budget* budget = nullptr,
                                    bool* missed = nullptr);

struct BuildOptions {
  std::optional<fs::path> prefix;       // conda-meta under it is read too
  scanbudget::Budget* budget = nullptr;  // nothing: a new one with default_limits()
  std::vector<fs::path> covered;        // directories that count as read for .pth lines
  std::optional<std::vector<std::string>> ext_suffixes;  // the target's extension suffixes, when measured
};
Index build_index(const std::vector<SiteRoot>& roots, const BuildOptions& options = {});

struct EnvironmentOptions {
  std::optional<fs::path> project_root;
  bool include_base = false;
  scanbudget::Budget* budget = nullptr;
  std::vector<fs::path> site_paths;   // the target's site directories, in its search order
  std::vector<fs::path> extra_paths;  // its other existing search-path directories
  std::optional<std::vector<std::string>> ext_suffixes;
  std::optional<std::vector<fs::path>> pth_paths;  // site directories whose .pth files it processes
  std::vector<fs::path> layer_order;               // site and extra paths in its own search order
  std::vector<fs::path> skipped_paths;             // search-path entries that are no package layers
};
// The one entry point: layers from the reported paths when there are
// any, else from the prefix layout, then the index of them.
Index index_environment(const fs::path& prefix, const EnvironmentOptions& options = {});

// ------------------------------------------------------------- verdicts

inline constexpr const char* STATUS_CONFIRMED = "installed_confirmed";
inline constexpr const char* STATUS_AMBIGUOUS = "module_origin_ambiguous";
inline constexpr const char* STATUS_EDITABLE = "editable_dependency_not_reproducible";
inline constexpr const char* STATUS_SOURCE_NOT_REPRODUCIBLE = "installed_source_not_reproducible";
inline constexpr const char* STATUS_CONDA = "conda_package_not_pypi";
inline constexpr const char* STATUS_UNVERIFIED = "unverified";
inline constexpr const char* STATUS_VERSION_CONFLICT = "distribution_version_conflict";
inline constexpr const char* STATUS_NOT_INSTALLED = "not_installed";
inline constexpr const char* STATUS_NOT_CHECKED = "environment_not_checked";
extern const std::vector<std::string> STATUSES;

inline constexpr const char* KIND_NONE = "none";
inline constexpr const char* KIND_CONFIRMED = "confirmed";
inline constexpr const char* KIND_EDITABLE = "editable";
inline constexpr const char* KIND_UNSUPPORTED = "unsupported";
inline constexpr const char* KIND_AMBIGUOUS = "ambiguous";
inline constexpr const char* KIND_UNVERIFIED = "unverified";

inline constexpr const char* COMPAT_SHADOWED = "shadowed_by_higher_priority_layer";
inline constexpr const char* COMPAT_DECLARED_MATCHES_INSTALLED = "declared_matches_installed_candidate";
inline constexpr const char* COMPAT_ORDER_UNRESOLVED = "layer_order_unresolved";
inline constexpr const char* COMPAT_LAYERS_DISAGREE = "layers_disagree_on_same_distribution";
inline constexpr const char* COMPAT_MULTIPLE_VERSIONS = "multiple_versions_installed";
inline constexpr const char* COMPAT_METADATA_INCOMPLETE = "metadata_incomplete";
inline constexpr const char* COMPAT_DECLARED_DIFFERS = "declared_dist_differs_from_observed";
inline constexpr const char* COMPAT_CURATED_DIFFERS = "curated_dist_differs_from_observed";
inline constexpr const char* COMPAT_CONSTRAINT_UNCHECKED = "declared_constraint_unchecked";
inline constexpr const char* COMPAT_CONSTRAINT_SATISFIED = "declared_constraint_satisfied";
inline constexpr const char* COMPAT_VERSION_CONFLICT = "declared_version_conflict";
inline constexpr const char* COMPAT_PATHS_NOT_FOLLOWED = "path_entries_not_followed";
inline constexpr const char* COMPAT_CONDA_NOT_PIP = "installed_by_conda_not_pip";
inline constexpr const char* COMPAT_SCAN_INCOMPLETE = "metadata_scan_incomplete";
inline constexpr const char* COMPAT_DECLARED_MATCHES_CANDIDATE = "declared_matches_candidate";
extern const std::vector<std::string> COMPAT_CODES;

// The verdict on one top-level import name.
struct Resolution {
  std::string kind = KIND_NONE;
  std::string status;              // "" when no index was given
  std::vector<Json> candidates;    // public candidate rows, then static rows
  std::string selected;            // only a package-index provider with every .pth line followed
  std::string observed_distribution, observed_version;
  std::string declared_requirement, declared_constraint;
  std::string provenance;
  std::vector<std::string> compatibility;
  std::vector<std::string> evidence;
  bool editable = false;

  Json to_payload() const;  // the fields by name
};

// `declared`: normalised distribution -> specifier as the project declares
// them; `curated`: the single curated distribution of the name, or "";
// `alternatives`: every distribution known to provide it. Never throws.
Resolution resolve_module(const Index* index, std::string_view module,
                          const std::map<std::string, std::string>& declared, std::string_view curated = "",
                          const std::vector<std::string>& alternatives = {});

}  // namespace quorvel::distmeta
