// Static discovery of a figures folder: which files are scripts, how their
// source is read and parsed (the host parser, or the project's own
// interpreter through the companion program when the host parser refuses a
// file), how partly known output names are matched against the files on
// disk, the per-script inspection, the project report, the registry draft
// and the merge into an existing registry. Also the registry file's only
// writer (`write_config`) and the registration of a script's stems. Nothing
// here imports or runs a user's script.
#pragma once

#include "core/json.h"
#include "quorvel/pyast/ast.h"
#include "quorvel/project/common/scanbudget.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::discover {

namespace fs = std::filesystem;
using core::Json;

extern const std::vector<std::string> SKIP_PREFIXES;
constexpr const char* SKIP_SUFFIXES = "_test.py";
extern const std::vector<std::string> PRUNE_DIRS;
constexpr int MAX_DEPTH = 4;
extern const std::vector<std::string> FOREIGN_SUFFIXES;
constexpr const char* PROBLEM_IO = "io_error";
constexpr const char* PROBLEM_DECODE = "decode_error";
constexpr const char* PROBLEM_SYNTAX = "syntax_error";
extern const std::vector<std::string> PROBLEMS;
constexpr const char* PARSER_HOST = "host";
constexpr const char* PARSER_TARGET = "target";
constexpr double TARGET_PARSE_TIMEOUT_S = 30.0;
extern const std::vector<std::string> TARGET_PARSE_ARGS;
// File name of the companion inspection program beside the engine.
constexpr const char* COMPANION_NAME = "inspect_companion.py";

extern const std::vector<std::string> PLOT_FUNCS;
constexpr int MAX_PROBE_CUSTOM_ENTRIES = 4;
// Preference of a custom entry's name: plot 0, build 1, ... all 7, others 99.
int entry_rank(const std::string& name);

// ---- Script walk -------------------------------------------------------

bool is_infrastructure_name(const std::string& name);
// Scripts that drafting considers (infrastructure left out), in walk order.
std::vector<fs::path> iter_scripts(const fs::path& figures_dir);
// Every script. `strict`: an unreadable folder or entry throws
// std::filesystem::filesystem_error. With a budget, links are never
// followed and what was missed is noted in its ledger.
std::vector<fs::path> iter_all_scripts(const fs::path& figures_dir, bool strict = false,
                                       scanbudget::Budget* budget = nullptr);
// `.R`, `.r` and `.m` files of the same walk, infrastructure included.
std::vector<fs::path> iter_foreign_scripts(const fs::path& figures_dir);
// The script key: relative to the root with `/`; the bare file name outside it.
std::string rel_key(const fs::path& path, const fs::path& root);

// ---- Reading and parsing -------------------------------------------------

struct SourceText {
  std::optional<std::string> text;  // UTF-8
  Json problem;                     // a problem record when no text
};
SourceText read_source(const fs::path& path);

struct ParsedSource {
  std::unique_ptr<pyast::Tree> tree;
  Json problem;
};
ParsedSource parse_source(const std::string& text);
std::string host_parser_version();

// The inspection inside interpreter `python` (plus `parser_version`), or
// {"error": text}. Results are cached per interpreter, script, folder and
// digest of the script's bytes; errors are not.
Json analyze_in_interpreter(const std::string& python, const fs::path& path, const fs::path& figures_dir,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
void reset_target_cache();
// Where the companion program lives (default: the folder of the running
// executable, where the build copies the Python sources).
void set_companion_dir(const fs::path& dir);
fs::path companion_dir();

// ---- Output names on disk ------------------------------------------------

// One bounded listing of the project's output file names, shared by every
// script of a discovery.
class OutputIndex {
 public:
  explicit OutputIndex(fs::path root, scanbudget::Budget* budget = nullptr);
  ~OutputIndex();
  void load();
  // Remembers a report entry whose patterns hold `*`, so that `finalize`
  // can withdraw its wildcard claims. The entry must stay at its address.
  void track(Json* info, const std::set<std::string>& patterns);
  // When the listing ended incomplete, rewrites every tracked entry.
  void finalize();
  scanbudget::Budget& budget();
  const std::optional<std::string>& reason() const { return reason_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  fs::path root_;
  scanbudget::Budget* budget_;
  std::unique_ptr<scanbudget::Budget> own_budget_;
  bool loaded_ = false;
  std::vector<std::string> names_;
  std::optional<std::string> reason_;
  std::vector<std::pair<Json*, std::set<std::string>>> tracked_;
};

// Whether a pattern followed by an output extension matches a whole file name.
bool pattern_matches(const std::string& pattern_with_ext, const std::string& name);

struct Resolved {
  std::vector<std::string> stems;       // sorted
  std::vector<std::string> unresolved;  // sorted
  Json reasons = Json::object();        // pattern -> issue code
};
Resolved resolve(const std::set<std::string>& patterns, const fs::path& figures_dir, bool glob_disk = true,
                 OutputIndex* output_index = nullptr);

// ---- Entries, inspection, report, draft, merge ------------------------------

std::vector<std::string> entry_candidates_of(const pyast::Node* module);
std::optional<std::vector<std::string>> probe_entry_candidates(const fs::path& path);
// The draft's entry of a parsed script.
std::string entry_of(const pyast::Node* module);

Json inspect_script(const fs::path& path, const fs::path& figures_dir,
                    const std::optional<std::string>& target_python = std::nullopt, bool glob_disk = true,
                    OutputIndex* output_index = nullptr);
Json analyze_script(const fs::path& path, const fs::path& figures_dir,
                    const std::optional<std::string>& target_python = std::nullopt);
Json discover(const fs::path& figures_dir, const std::optional<std::string>& target_python = std::nullopt);
Json claims_of(const Json& scripts);

struct Draft {
  Json registry;
  Json report;
};
Draft build_draft(const fs::path& figures_dir, const std::optional<std::string>& target_python = std::nullopt);

struct Merged {
  Json registry;
  Json report;
  Json changes;  // {added_scripts, added_stems}
};
// Writes nothing. Throws std::system_error when the file cannot be read and
// registry::InvalidRegistry when it is not JSON, not an object or invalid.
Merged merge(const fs::path& figures_dir, const std::optional<std::string>& target_python = std::nullopt);

// The maintenance program: `quorvel-discover FOLDER [--write]`.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// ---- The registry file's writer and registration ---------------------------

using OnWritten = std::function<void(const std::string& revision)>;
// Writes the registry atomically under the project mutex after checking the
// content exactly as the loader does (registry::InvalidRegistry otherwise).
// With `static_discovery`, the stems no previous registration held are
// recorded as published by discovery. A project folder that is gone is not
// made again (atomicio's write_failed).
fs::path write_config(const fs::path& figures_dir, const Json& cfg, bool static_discovery = false,
                      const OnWritten& on_written = nullptr);

struct Registration {
  std::string entry = "main";
  std::string cost = "medium";
  std::string notes;
  bool append = false;
  std::optional<Json> artifacts;     // path -> stem rows of this execution
  std::optional<Json> stem_aliases;  // saved name -> registered stem rows
  OnWritten on_written;
};
// Registers what a script produces; answers the object written.
Json register_stems(const fs::path& figures_dir, const std::string& script, const std::vector<std::string>& stems,
                    const Registration& options = {});
bool unregister_stem(const fs::path& figures_dir, const std::string& script, const std::string& stem,
                     const OnWritten& on_written = nullptr);
std::vector<std::string> registered_stems(const fs::path& figures_dir, const std::string& script);
// stem -> "static" | "unknown" in file order; nothing when unreadable.
std::optional<Json> registered_stem_origins(const fs::path& figures_dir, const std::string& script);

}  // namespace quorvel::discover
