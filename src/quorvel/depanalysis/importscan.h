// The import scan: which packages from outside the standard library a
// user's script needs as soon as it starts. It reads the script and the
// project-local modules the script reaches (within fixed bounds and with
// the interpreter's loading semantics), records every import site with the
// context it stands in (unconditional at module level, conditional,
// deferred, optional, type-checking only, dynamic), and classifies every
// top-level name as standard library, local module, third party or
// unknown, with where it would come from, evidence, a resolution status
// and warnings.
//
// Purely static: nothing is run or imported and no process is started.
// Files are read through the module search's confinement (links that leave
// the project are never read) and the scan budget; evidence about installed
// distributions comes only from an index the caller hands in. A name is
// third party only when a trusted mapping (the project's declarations or
// the curated tables) names its distribution; otherwise it is unknown,
// which is reported and never installed. Only imports that certainly run
// when the script starts make a package needed.
//
// A scan runs wholly on the calling thread and keeps nothing afterwards;
// scans may run on several threads at once.
#pragma once

#include "core/json.h"
#include "quorvel/depanalysis/modsearch.h"
#include "quorvel/project/common/scanbudget.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::distmeta {
class Index;
}

namespace quorvel::importscan {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* BUCKET_STDLIB = "stdlib";
inline constexpr const char* BUCKET_LOCAL = "local";
inline constexpr const char* BUCKET_THIRD_PARTY = "third_party";
inline constexpr const char* BUCKET_UNKNOWN = "unknown";
extern const std::vector<std::string> BUCKETS;

inline constexpr const char* CONTEXT_UNCONDITIONAL = "unconditional";
inline constexpr const char* CONTEXT_CONDITIONAL = "conditional";
inline constexpr const char* CONTEXT_DEFERRED = "deferred";
inline constexpr const char* CONTEXT_OPTIONAL = "optional";
inline constexpr const char* CONTEXT_TYPE_CHECKING = "type_checking";
inline constexpr const char* CONTEXT_DYNAMIC = "dynamic";
// The context order: later is more restrictive.
extern const std::vector<std::string> CONTEXTS;
// The ranking of the same six values for the enclosing guard of a site.
extern const std::vector<std::string> ENCLOSING_CONTEXTS;

extern const std::vector<std::string> ORIGIN_KINDS;
extern const std::vector<std::string> STATUSES;
extern const std::vector<std::string> EVIDENCE_CODES;
extern const std::vector<std::string> DISTRIBUTION_STATUSES;
extern const std::vector<std::string> COMPATIBILITY_CODES;
extern const std::vector<std::string> WARNING_CODES;
extern const std::vector<std::string> PROBLEM_KINDS;

inline constexpr const char* PROFILE_SAFE = "safe";
inline constexpr const char* PROFILE_NATIVE = "native";
inline constexpr const char* PROFILE_BARE = "bare";  // a run without the engine's wrapper

inline constexpr int MAX_LOCAL_MODULES = 24;    // local module files read or attempted, the entry not counted
inline constexpr int MAX_DEPTH = 3;             // levels of following below the script
inline constexpr int MAX_MAIN_SCAN_FILES = 256;  // files of the main pass, and of one package listing

// One import site.
struct ImportUse {
  std::string module;              // the top-level name; "" for a non-literal dynamic import
  std::string full;                // as written; the argument's source text for a non-literal dynamic import
  std::string context;
  int lineno = 0;
  std::string via;                 // the local module it stands in; "" for the entry itself
  std::vector<std::string> names;  // the names of a from-import
  std::string enclosing;           // the highest guard around it; "" reads as unconditional
  Json to_payload() const;         // {module, full, context, lineno, via}
};

// One relative from-import site; it only leads to local files.
struct RelativeImport {
  int level = 1;
  std::string module;
  std::vector<std::string> names;
  std::string context;
  int lineno = 0;
  std::string enclosing;
};

// The verdict on one top-level name.
struct ImportClass {
  std::string module, bucket, context;
  std::string distribution;       // PEP 503 name from a trusted mapping
  std::string resolution_source;  // "project_declared", "curated" or ""
  std::string local_path;
  std::vector<int> lines;         // lines of its sites in the entry itself
  std::vector<std::string> via;   // local modules through which it was reached
  bool unused = false;
  std::string origin_kind, resolution_status;
  std::vector<std::string> evidence;
  std::string shadowing;
  std::vector<std::string> warnings;
  std::vector<Json> distribution_candidates;
  std::string selected_distribution, observed_distribution, observed_version;
  std::string declared_requirement, declared_constraint;
  std::string distribution_provenance, distribution_status;
  std::vector<std::string> compatibility;
  // Only when a site is a dynamic import with a recorded guard: the
  // distinct guards of all its sites, in the context order.
  std::vector<std::string> enclosing_contexts;

  bool needed() const { return bucket == BUCKET_THIRD_PARTY && context == CONTEXT_UNCONDITIONAL && !unused; }
  Json to_payload() const;
};

struct ScanResult {
  std::vector<ImportClass> classes;  // sorted by name
  std::vector<ImportUse> uses;       // absolute sites in processing order
  std::vector<ImportUse> dynamic;    // non-literal dynamic imports in processing order
  std::vector<Json> problems;        // {path, kind[, detail]}
  bool truncated = false;
  std::vector<std::string> files;    // every file read or attempted, sorted
  std::vector<Json> search_roots;    // {path, tag, confirmed} in search order
  bool search_complete = true;
  std::vector<Json> warnings;        // {code[, path][, line]}
  Json issues = Json::array();       // the budget's ledger at the end

  std::vector<const ImportClass*> by_bucket(const std::string& bucket) const;
  std::vector<const ImportClass*> needed() const;
  bool has_warning(const std::string& code) const;
  // {classes, dynamic, problems, truncated, counts, search_roots,
  // search_complete, warnings, issues}
  Json to_payload() const;
};

// How the script is run; it decides the first search roots.
struct Entry {
  std::string kind = "script";  // "script" or "module" (python -m)
  std::string module;           // the dotted name of a module entry
  std::string profile = PROFILE_SAFE;
  std::string cwd_mode = "sandbox";  // "sandbox", "project" or "project_root"
  std::string cwd;                   // the project-relative working folder of a module entry

  // Checks the fields; throws quorvel::Error `invalid_argument`.
  static Entry make(std::string kind = "script", std::string module = "", std::string profile = PROFILE_SAFE,
                    std::string cwd_mode = "sandbox", std::string cwd = "");
};

struct ScanOptions {
  // Normalised distribution -> specifier the project declares; the first
  // rung of the mapping to distributions.
  std::map<std::string, std::string> declared;
  // The target's standard-library names; nothing: the host table.
  std::optional<std::set<std::string>> stdlib;
  // The script's tree when the caller has parsed it already.
  const pyast::Node* tree = nullptr;
  Entry entry;
  // The target's built-in names; nothing: only the always built-in ones,
  // and local files named like modules some interpreters build in are
  // reported ambiguous.
  std::optional<std::set<std::string>> builtin;
  bool no_follow = false;
  // Nothing: a fresh budget of the default limits.
  scanbudget::Budget* budget = nullptr;
  const distmeta::Index* dists = nullptr;
  std::optional<std::vector<std::string>> ext_suffixes;  // empty counts as absent
  // Top-level names observed missing at run time, added to a script entry
  // as unconditional imports.
  std::vector<std::string> extra_imports;
};

// Scans the script (project-relative; ignored for a module entry). Raises
// nothing for unreadable, unparsable or missing files: they become
// problems, warnings and issues.
ScanResult scan(const fs::path& root, const std::string& script, const ScanOptions& options = {});

// (distribution, source) of an import name: a declared name ("project_declared")
// before the curated table ("curated"); ("", "") without a trusted mapping.
std::pair<std::string, std::string> map_distribution(const std::string& name,
                                                     const std::map<std::string, std::string>& declared);

// What one file's tree holds: its absolute sites, non-literal dynamic
// imports and relative sites (all at depth 0), the lines that change the
// module search path, and the literal folders it adds to it
// unconditionally.
struct Collected {
  std::vector<ImportUse> uses;
  std::vector<ImportUse> dynamic;
  std::vector<RelativeImport> relatives;
  std::vector<int> path_lines;
  std::vector<modsearch::LiteralCandidate> literal_roots;
};
Collected collect(const pyast::Node* module);

}  // namespace quorvel::importscan
