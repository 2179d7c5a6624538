// Data-path evidence and data bindings of a script, read from its source
// without running it. `evidence` answers which of the script's relative
// path literals (and the targets of its existence tests, folder listings and
// glob searches) are found under the two candidate working folders, the
// script's folder and the project root, and what that suggests; it never
// guesses and never looks for files of the same name elsewhere. `binding_for`
// records, for one working-directory mode, which file each read literal
// reads and its SHA-256, summarised in a revision.
//
// Everything is read-only and bounded (64 literals, 64 probe targets, 5,000
// folder entries per evidence call); files outside the project are never
// opened. Safe on HTTP request threads: no process, no user code.
#pragma once

#include "core/json.h"
#include "quorvel/pyast/ast.h"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::databinding {

using core::Json;
namespace fs = std::filesystem;

extern const std::vector<std::string> DATA_SUFFIXES, PATH_PROBE_FUNCS, DIR_PROBE_FUNCS, GLOB_FUNCS,
    PATH_METHOD_PROBES, PATH_METHOD_GLOBS, PATH_CONSTRUCTORS, VERDICTS;

inline constexpr size_t MAX_LITERALS = 64;
inline constexpr int MAX_GLOB_SCAN = 5000;
inline constexpr size_t MAX_LITERAL_CHARS = 240;
inline constexpr int MAX_FOLD_DEPTH = 8;
inline constexpr int BINDING_VERSION = 1;
inline constexpr const char* CANDIDATE_SCRIPT_PARENT = "script.parent";
inline constexpr const char* CANDIDATE_PROJECT_ROOT = "project.root";

// Whether a string constant is a relative data-file path: the one place
// where that judgement is made.
bool looks_like_relative_data_path(std::string_view text);
// The looser rule for the arguments of probe calls (glob characters allowed,
// no suffix needed).
bool relative_probe_target(std::string_view text);

struct Literals {
  std::vector<std::string> reads;    // in walk order, at most MAX_LITERALS
  std::vector<std::string> outputs;  // arguments of save calls
};
Literals relative_path_literals(const std::string& source);
// The probe targets of a source: [{kind, target[, recursive, hidden]}].
Json probe_literals(const std::string& source);

// Import aliases of glob and pathlib names, for the call matchers.
struct Aliases {
  std::set<std::string> glob_modules;
  std::map<std::string, std::string> glob_functions;  // bound name -> glob / iglob
  std::set<std::string> path_constructors;
  std::set<std::string> rebound;
  explicit Aliases(const pyast::Node* module);
};

// One folder-entry budget shared by every glob match of one evidence call.
struct ScanBudget {
  int left = MAX_GLOB_SCAN;
};
// "found", "missing", "outside" or "unjudged" for one probe target under a
// base folder inside the project.
std::string probe_hit(const Json& target, const fs::path& base, const fs::path& project_root, ScanBudget& budget);
// Whether some entry inside the project matches a glob pattern relative to
// the base: "found", "missing", "outside" or "unjudged".
std::string glob_hit(const std::string& pattern, const fs::path& base, const fs::path& project_root, bool recursive,
                     bool hidden, ScanBudget& budget);

// The evidence of a script (absolute path, or relative to the project root).
Json evidence(const fs::path& script, const fs::path& project_root);
// The data binding of a script for a working-directory mode ("sandbox",
// "project" or "project_root").
Json binding_for(const fs::path& script, const fs::path& project_root, const std::string& mode);

// The digest of a script's remembered input answers (project root,
// project-relative script), empty when there are none; installed by the
// subsystem that keeps them. Without it no binding carries `script_inputs`.
void set_script_inputs_digest(std::function<std::string(const fs::path&, const std::string&)> digest);
std::function<std::string(const fs::path&, const std::string&)> installed_script_inputs_digest();

}  // namespace quorvel::databinding
