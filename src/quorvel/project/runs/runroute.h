// The run routing decision: before a run the user started executes, whether
// the script runs in the sandboxed `safe` worker or `native`, from static
// evidence alone. The script's source is read into a syntax tree (never
// imported or run) and yields its file-operation facts: the savefig, write,
// move, read and stat calls with the path each touches as far as literals
// fold, where each stands (scope, branch arm, unconditional or not), which
// function scopes really run, and three whole-script flags (guarded file
// operations, working-directory changes, dynamic dispatch). The route then
// goes `native` only for a still-valid native last success, or when the
// facts prove that the script saves a figure and reads that file back (R1),
// or writes a project file, moves it and reads the moved file (R3), with no
// flag against it; everything that cannot be proved stays `safe`. A route
// names rules and line numbers, never a path or source text.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::runroute {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* EXECUTION_AUTO = "auto";
inline constexpr size_t MAX_SOURCE_BYTES = 1048576;
inline constexpr size_t CACHE_SIZE = 64;
inline constexpr int MAX_FOLD_DEPTH = 8;
inline constexpr long PAIR_BUDGET = 200000;

extern const std::vector<std::string> EXECUTIONS;   // safe, native
extern const std::vector<std::string> REASONS;
extern const std::vector<std::string> CONFIDENCES;  // high, medium, low
extern const std::vector<std::string> RULES;        // R1, R1_cross_scope, R1_unproven, R2, R3, R3_partial, R4
extern const std::vector<std::string> BLIND_SPOTS;  // what the static analysis cannot see

// What a path expression folds to: text relative to `base` (for Abs the
// absolute text), or a marker: MIXED (cannot be proved to name one file)
// and, with base Script, SCRIPT_FILE (the script itself).
enum class Base { Cwd, Script, Abs, Tmp };
inline constexpr const char* MIXED = "<mixed>";
inline constexpr const char* SCRIPT_FILE = "<file>";
struct PathVal {
  Base base = Base::Cwd;
  std::string text;
  bool pathobj = false;  // a pathlib object rather than a plain string
  bool operator==(const PathVal& o) const { return base == o.base && text == o.text && pathobj == o.pathobj; }
};

// The path text rules: "." for an empty text; MIXED for a text with a
// backslash (a file-name character on this host) or a `..` segment (a
// symbolic link may lead elsewhere); otherwise POSIX normalisation.
std::string normalize_path_text(std::string_view text);

// One file operation found in the source.
struct Event {
  std::string kind;  // savefig, write, move, read, stat
  std::string op;    // open, Path.read_text, os.replace, read_csv, ...
  int line = 0, col = 0, end_line = 0, end_col = 0;
  int scope = 0;                               // 0: the module
  std::vector<std::pair<int, int>> branches;   // (branching statement, arm), outermost first
  std::optional<PathVal> path;                 // nothing: not foldable
  std::optional<PathVal> dest;                 // for move
  bool certain = true;                         // savefig: matplotlib's, writing exactly the literal name
  bool top = false;                            // in an unconditional position
};

struct ScriptFacts {
  bool parsed = false;
  bool too_large = false;
  std::vector<Event> events;  // by (line, col)
  double parse_ms = 0;
  std::set<int> live_scopes;
  bool guarded_ops = false;
  bool cwd_changes = false;
  bool dynamic_dispatch = false;
};

// The facts of a source text; never cached.
ScriptFacts facts_of(std::string_view text);
// The facts of a script's bytes, decoded as Python decodes source files;
// bytes that do not decode give an unparsed record. Never cached.
ScriptFacts facts_of_bytes(std::string_view bytes);
// The facts of a script file, cached per (real path, modification time, size).
std::shared_ptr<const ScriptFacts> facts_of_file(const fs::path& path);
void clear_cache();

struct Evidence {
  std::string rule, kind, op;
  int line = 0;
  std::optional<int> read_line;
  Json to_json() const;  // {rule, kind, op, line, source: static, read_line?}
};

struct Route {
  std::string execution = "safe";
  std::string reason;
  std::string confidence;
  std::vector<Evidence> evidence;
  long dynamic_paths = 0;
  std::vector<std::string> blind_spots;
  std::string declined;
  double elapsed_ms = 0;
  // preserve_file_semantics for savefig_readback and
  // native_file_semantics_required, else empty.
  std::string required_execution() const;
  // The form that leaves the module: {execution, reason, confidence,
  // required_execution, rules, evidence, dynamic_paths, blind_spots,
  // declined, elapsed_ms}.
  Json public_view() const;
  // Safe with confidence low and `declined` set; all else kept.
  Route downgraded(const std::string& why) const;
};

struct Place {
  std::string cwd_mode;  // sandbox, project, project_root; anything else counts as sandbox
  fs::path project_root;
  std::string script;    // relative to the project root
  std::string policy = "compatible";            // or safe_only
  std::optional<std::string> last_success;      // safe or native, already checked by the caller
  bool operator_enabled = true;
};

// The route of a script's facts (none: not gathered); reads nothing but
// the symbolic links on the way to the project root and to project paths.
Route decide(const ScriptFacts* facts, const Place& place);
// The route of a script file, with the time taken: facts are gathered only
// when policy, switch and last success leave the decision open; from
// `source` when given (at most MAX_SOURCE_BYTES + 1 bytes suffice), else
// from the cached facts of `script_path`.
Route route_for_file(const Place& place, const fs::path& script_path,
                     const std::optional<std::string>& source = std::nullopt);

}  // namespace quorvel::runroute
