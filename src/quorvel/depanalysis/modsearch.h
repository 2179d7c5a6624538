// Module search of the import scan: where a top-level import name and its
// submodules would be found when the target interpreter imports them,
// decided from directory listings alone. It follows the interpreter's
// order (built-in, frozen and preloaded names before the file system; the
// search roots in order, the first package, extension or plain module
// winning at once and namespace folders counting only when nothing regular
// exists; in one folder a package before an extension module before a .py
// file before a namespace folder; names matched exactly, letter case
// included), recognises folders a file adds to the search path with a
// literal expression, and keeps every link from leading outside the
// project: a path is walked one component at a time with status queries
// that never follow, and a link's target is read only once it is known to
// lie inside. Nothing is imported, no interpreter is asked, no process is
// started; no failure of a query raises out of a lookup.
#pragma once

#include "quorvel/project/common/scanbudget.h"
#include "quorvel/pyast/ast.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::modsearch {

namespace fs = std::filesystem;

inline constexpr int MAX_LITERAL_ROOTS = 8;    // literal roots used per file
inline constexpr int MAX_OUTSIDE_LEVELS = 3;   // levels above the project a bound may widen
inline constexpr int MAX_PARENTS_INDEX = 8;    // X.parents[k], k from 0
inline constexpr int MAX_DIR_EXPR_DEPTH = 12;  // nesting of a literal directory expression
inline constexpr int MAX_LINK_HOPS = 40;       // links followed on one path

// Calls that leave a path unchanged, and calls that make a file's names
// unpredictable (a file that calls one has no constants).
extern const std::vector<std::string> PATH_WRAPPERS;
extern const std::vector<std::string> NAMESPACE_WRITERS;

inline constexpr const char* TAG_SCRIPT_DIR = "script_dir";
inline constexpr const char* TAG_PROJECT_ROOT = "project_root";
inline constexpr const char* TAG_CWD = "cwd";
inline constexpr const char* TAG_SYS_PATH_LITERAL = "sys_path_literal";

inline constexpr const char* HIT_PACKAGE = "package";
inline constexpr const char* HIT_MODULE = "module";
inline constexpr const char* HIT_EXTENSION = "extension";
inline constexpr const char* HIT_NAMESPACE = "namespace";

inline constexpr const char* BLOCKED_REDIRECT = "redirect";
inline constexpr const char* BLOCKED_OUTSIDE = "outside_project";

inline constexpr const char* TOP_BUILTIN = "builtin";
inline constexpr const char* TOP_FROZEN = "frozen";
inline constexpr const char* TOP_PRELOADED = "preloaded";
inline constexpr const char* TOP_FOUND = "found";
inline constexpr const char* TOP_WRAPPER_SHADOW = "wrapper_shadow";
inline constexpr const char* TOP_NONE = "none";

inline constexpr const char* WARNING_CWD_OUTSIDE_PROJECT = "cwd_outside_project";

// One folder on the search path.
struct Root {
  fs::path path;
  std::string tag;
  bool confirmed = false;             // known to be on the run's search path
  std::set<std::string> exclude;      // names not searched here
};

// One name matched in one folder.
struct Hit {
  std::string kind;         // HIT_*
  fs::path path;            // initialiser, module or extension file; the folder of a namespace or blocked package
  std::string blocked;      // "", BLOCKED_REDIRECT or BLOCKED_OUTSIDE
  std::optional<Root> root;  // nothing for a hit beside an importing module
  bool regular() const { return kind != HIT_NAMESPACE; }
};

// What a search over several folders found.
struct Found {
  std::string kind;  // the winning hit's kind, or HIT_NAMESPACE
  Hit hit;           // the first regular hit, or the first namespace portion
  std::vector<Hit> portions;
  bool implicit = false;  // found only beside the importing module
  // Where submodules are searched: the initialiser's folder of a package,
  // every portion of a namespace, none for a module, an extension or a
  // blocked hit.
  std::vector<fs::path> search_folders() const;
};

// One folder's entries, names kept exactly.
struct Listing {
  std::set<std::string> dirs;
  std::set<std::string> py;                // stems of .py files
  std::map<std::string, std::string> ext;  // extension stem -> file name
};

// The outcome of looking up a top-level name.
struct Top {
  std::string kind = TOP_NONE;  // TOP_*
  std::optional<Found> found;
  bool ignored_local = false;      // a local hit exists for a built-in, frozen or preloaded name
  bool ns_ignored = false;         // a namespace folder passed over for a standard-library name
  bool root_after_stdlib = false;  // a hit in the project root passed over for a standard-library name
  bool near_miss = false;          // an entry differing only in letter case exists
};

// -------------------------------------------------------- confinement

// `path` walked below `bound` one component at a time without following:
// a path free of links inside the bound, or nothing when it must not be
// touched (a link under `no_follow`, a junction, more than MAX_LINK_HOPS
// links, a target outside the bound or its resolved form, `..` above the
// bound, a failed status query). A path not lexically below the bound is
// returned unchanged; a missing component ends the walk with the rest
// appended.
std::optional<fs::path> confined_path(const fs::path& bound, const fs::path& path, bool no_follow);
// Confined, and within the bound by resolved paths.
bool inside(const fs::path& bound, const fs::path& path, bool no_follow);
// "file", "dir", "other", "missing" or "blocked".
std::string kind_of(const fs::path& bound, const fs::path& path, bool no_follow);
// By text alone: the bound when equal, the path when below it, else nothing.
std::optional<fs::path> pinned(const fs::path& bound, const fs::path& path);
// The project-relative display path in POSIX form ("" for the project
// itself, the file name alone for a path outside it).
std::string rel(const fs::path& project, const fs::path& path);

// --------------------------------------------------- literal folders

// A file's single-binding module-level names: (line, column) of the
// binding statement and its value expression.
struct DirConst {
  int line = 0;
  int col = 0;
  const pyast::Node* value = nullptr;
};
using DirConsts = std::map<std::string, DirConst>;
DirConsts dir_consts(const pyast::Node* module);

// The folder an expression builds only from its file's folder and string
// literals, as segments relative to that folder (".." one level up), or
// nothing. Without `consts` no name but __file__ is recognised;
// `position` is the expression's (line, column).
std::optional<std::vector<std::string>> literal_dir(const pyast::Node* expr, const DirConsts* consts = nullptr,
                                                    std::pair<int, int> position = {0, 0});

// The names under which a file reaches the system module ("sys" always)
// and the search path itself (from sys import path).
struct SearchPathNames {
  std::set<std::string> sys{"sys"};
  std::set<std::string> path;
};
SearchPathNames search_path_names(const pyast::Node* module);
// An attribute `path` of a system-module name, or a search-path name.
bool is_search_path(const pyast::Node* expr, const SearchPathNames& names);

// An `append(X)` or `insert(0, X)` on the search path whose X is a literal
// folder, at the back or the front.
struct LiteralCandidate {
  std::vector<std::string> segments;
  int line = 0;
  bool front = false;
};
std::optional<LiteralCandidate> literal_candidate(const pyast::Node* call, const SearchPathNames& names,
                                                  const DirConsts& consts);
// The candidates of the calls that run unconditionally when the module
// runs (module level, the main guard's body, a plain with block, the else
// and finally blocks of a try), in source order.
std::vector<LiteralCandidate> unconditional_candidates(const pyast::Node* module);
// (top-level name, line) of every absolute import statement of a file.
std::vector<std::pair<std::string, int>> import_sites(const pyast::Node* module);

// ------------------------------------------------------------- finder

// Listings and per-folder matches within one read bound, for one scan.
class Finder {
 public:
  Finder(fs::path project, fs::path bound, bool no_follow, scanbudget::Budget& budget,
         std::optional<std::vector<std::string>> ext_suffixes);

  // A folder's entries (cached, failures included), or nothing when it
  // does not exist or cannot be listed (then noted as unreadable).
  const Listing* listing(const fs::path& dir);
  // The interpreter's file finder for one name in one folder.
  std::optional<Hit> find_in(const fs::path& dir, const std::string& name, const std::optional<Root>& root);
  bool near_miss(const fs::path& dir, const std::string& name);
  // The guard of a hit: "", BLOCKED_REDIRECT or BLOCKED_OUTSIDE.
  std::string guard(const fs::path& path);
  // The guard of a subfolder before it is listed.
  std::string dir_guard(const fs::path& dir);
  // The module name of an extension file, or nothing.
  std::optional<std::string> ext_stem(const std::string& file_name) const;

  const fs::path& bound() const { return bound_; }
  // Moves the read bound; drops the listing cache.
  void set_bound(const fs::path& bound);
  bool no_follow() const { return no_follow_; }
  bool suffixes_known() const { return ext_suffixes_.has_value(); }
  const std::set<std::string>& unreadable() const { return unreadable_; }

 private:
  fs::path project_;
  fs::path bound_;
  bool no_follow_;
  scanbudget::Budget& budget_;
  std::optional<std::vector<std::string>> ext_suffixes_;  // longest first
  std::map<std::string, std::optional<Listing>> listings_;
  std::set<std::string> unreadable_;
};

// ------------------------------------------------------ module search

struct SearchOptions {
  fs::path project;
  std::string profile = "safe";  // "safe", "native" or "bare"
  bool no_follow = false;
  // Nothing: a budget of the default limits owned by the search.
  scanbudget::Budget* budget = nullptr;
  // The target's extension-module suffixes; nothing (or empty) means not
  // known, and extension files are recognised by a loose shape.
  std::optional<std::vector<std::string>> ext_suffixes;
  // The target's standard-library names; nothing: the host table.
  // "__main__", "builtins" and "__future__" always count.
  std::optional<std::set<std::string>> stdlib;
  // The target's built-in module names, beside the always built-in ones.
  std::set<std::string> builtin;
};

// The module entry of `python -m`: its file, package context and name.
struct EntryModule {
  fs::path file;
  std::string package;
  std::string stem;
  std::vector<Found> packages;  // every package on the dotted chain, outermost first
};

// The search state of one scan: roots, bound, finder and lookup caches.
class ModuleSearch {
 public:
  explicit ModuleSearch(SearchOptions options);

  // The roots of a script run (a project-relative path): its folder, then
  // the project folder (confirmed only under "safe"). False when the
  // script's path leaves the project by text; then there are no roots.
  bool use_script(const std::string& script);
  // The root of a module run: its working folder (`cwd`, project-relative;
  // empty means the project folder). False, with the warning
  // "cwd_outside_project" and no roots, when it is absolute, climbs above
  // the project or is not inside it.
  bool use_module_cwd(const std::string& cwd, const std::string& cwd_mode);
  // Adds the literal roots of one file (an absolute path inside the read
  // bound) from its candidates, at most MAX_LITERAL_ROOTS; names the file
  // imports only before a call are not searched in that call's root. A
  // root outside the project widens the bound by at most
  // MAX_OUTSIDE_LEVELS levels, never to a broad folder.
  void add_literal_roots(const fs::path& file, const std::vector<LiteralCandidate>& candidates,
                         const std::vector<std::pair<std::string, int>>& imports);

  Top find_top(const std::string& name, const std::optional<fs::path>& importing_dir = std::nullopt);
  std::optional<Found> child(const Found& found, const std::string& part);
  // The entry of a dotted module name, or nothing (a blocked target sets
  // blocked_hit()).
  std::optional<EntryModule> module_entry(const std::string& dotted);

  bool is_stdlib(const std::string& name) const { return stdlib_.count(name) > 0; }
  const std::vector<Root>& roots() const { return roots_; }
  const fs::path& project() const { return project_; }
  const fs::path& bound() const { return finder_.bound(); }
  std::string display(const fs::path& path) const { return rel(project_, path); }
  Finder& finder() { return finder_; }
  scanbudget::Budget& budget() { return *budget_; }

  bool script_outside() const { return script_outside_; }
  bool cwd_refused() const { return cwd_refused_; }
  bool blocked_hit() const { return blocked_hit_; }
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  Top search(const std::string& name);
  std::optional<fs::path> outside_bound(const fs::path& target) const;
  void roots_changed();

  std::unique_ptr<scanbudget::Budget> own_budget_;
  scanbudget::Budget* budget_;
  fs::path project_;
  std::string profile_;
  std::set<std::string> stdlib_;
  std::set<std::string> builtin_;
  Finder finder_;
  std::vector<Root> roots_;
  std::map<std::string, Top> by_name_;
  std::map<std::pair<std::string, std::string>, std::optional<Hit>> beside_;
  bool script_outside_ = false;
  bool cwd_refused_ = false;
  bool blocked_hit_ = false;
  std::vector<std::string> warnings_;
};

}  // namespace quorvel::modsearch
