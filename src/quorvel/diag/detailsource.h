// The script source collector of a problem report (only when the user
// ticks the option): optional-source.zip with the scripts that matter,
// failing ones first, and the dependency declaration files read for them.
// Scripts are scrubbed code-aware: the code stays as written, while secret
// string literals, comments and the usual text rules are handled; Python
// scripts are re-encoded to UTF-8 with their coding declaration rewritten.
#pragma once

#include "quorvel/diag/detailforms.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::detailsource {

using core::Json;
using detailforms::Item;
namespace fs = std::filesystem;

constexpr size_t SOURCE_FILE_CAP = 1048576;
constexpr size_t SOURCE_FILES = 100;
constexpr size_t DECLARED_FILES = 20;
constexpr size_t DECLARED_HINT_SCRIPTS = 3;
constexpr size_t CALL_SCAN_TOKENS = 400;
inline constexpr const char* CONVERT_CANDIDATE_DIR = "convert-candidate";
inline constexpr const char* SOURCE_REASON_FAILING = "failing_attempt";
inline constexpr const char* SOURCE_REASON_PANEL = "panel";
inline constexpr const char* SOURCE_REASON_RECENT = "recent";
inline constexpr const char* SOURCE_REASON_CANDIDATE = "convert_candidate";

// One recent convert-to-editable task of the project.
struct ConvertAttempt {
  std::string sid;
  std::string script;  // project-relative, as the task recorded it
  bool failed = false;
  std::optional<std::string> candidate;  // the candidate script it left
};

// What the bundle builder hands in.
struct SourceInputs {
  std::optional<fs::path> project_dir;
  std::vector<std::string> scripts;                    // registered, project-relative
  std::vector<std::pair<std::string, bool>> attempted;  // (script, had a failed attempt)
  std::vector<ConvertAttempt> converts;
  Json frontend = Json::object();  // the validated front-end detail (its overrides name the focused scripts)
  // The project-relative declaration files the dependency analysis reads
  // for a script (or for the project root alone); throws on failure.
  std::function<std::vector<std::string>(const fs::path& root, const std::optional<std::string>& script)> declared_files;
};

// The bundle scrubber's parts this collector uses: the full text rules,
// the source-mode text rules, the secret key test, the removal of private
// key blocks and the key-value rule with R's assignment separators.
struct ScriptScrubber {
  std::function<std::string(std::string_view)> text;
  std::function<std::string(std::string_view)> source_text;
  std::function<bool(std::string_view)> is_secret_key;
  std::function<std::string(std::string_view)> strip_private_keys;
  std::function<std::string(std::string_view)> r_key_values;
};

struct Decoded {
  std::string text;
  std::string encoding;
  bool fallback = false;
};
// Python files by PEP 263 (utf-8, utf-8-sig, or the declared codec's
// normalised name; an unknown one falls back to UTF-8), others as UTF-8;
// bad bytes replaced.
Decoded decode_script(const std::string& name, std::string_view bytes);
// The first coding declaration of the first line (or the second, when the
// first is blank or a comment) names utf-8.
std::string rewrite_coding(const std::string& text);
// The scrubbed text of one script or declaration file.
std::string scrub_script(const std::string& name, const std::string& text, const ScriptScrubber& scrub);

std::vector<Item> collect_source(const SourceInputs& inputs, const ScriptScrubber& scrub);

}  // namespace quorvel::detailsource
