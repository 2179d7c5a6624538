// Declared dependency intents: a lossless account of every dependency a
// project declares for a script. Requirements and constraints files (with
// bounded following of `-r` and `-c` includes), pyproject.toml (PEP 621
// dependencies and optional dependencies, PEP 735 dependency groups, the
// Poetry table), the script's PEP 723 block, and the mere presence of other
// managers' lock files. Every declaration line becomes one intent and none
// is dropped: a line that cannot be understood is `unknown`, one that is
// understood but not handled is `unsupported` with a reason, and a file
// that cannot be read is `unsupported` with the reason `unreadable`.
//
// Nothing here runs or hands a declaration to an installer: what reaches
// one is `requirement_string`, serialised again from the parsed intent.
// Requirements are read through depanalysis/packaging (full PEP 508); the
// declaration folders and the bounded read are depresolve's. No state: every
// call reads the files again; any thread may call anything.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::packaging {
struct Requirement;
}

namespace quorvel::depintents {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* INTENT_KIND_REQUIREMENT = "requirement";
inline constexpr const char* INTENT_KIND_CONSTRAINT = "constraint";
inline constexpr const char* INTENT_KIND_UNKNOWN = "unknown";
inline constexpr const char* INTENT_KIND_UNSUPPORTED = "unsupported";
extern const std::vector<std::string> INTENT_KINDS;  // the four, in this order

inline constexpr const char* UNSUPPORTED_DIRECT_URL = "direct_url";
inline constexpr const char* UNSUPPORTED_EDITABLE = "editable_install";
inline constexpr const char* UNSUPPORTED_LOCAL_PATH = "local_path";
inline constexpr const char* UNSUPPORTED_OPTION_LINE = "option_line";
inline constexpr const char* UNSUPPORTED_PER_REQ_OPTION = "per_requirement_option";
inline constexpr const char* UNSUPPORTED_INCLUDE_MISSING = "include_missing";
inline constexpr const char* UNSUPPORTED_INCLUDE_OUTSIDE = "include_outside_project";
inline constexpr const char* UNSUPPORTED_INCLUDE_CYCLE = "include_cycle";
inline constexpr const char* UNSUPPORTED_INCLUDE_LIMIT = "include_limit";
inline constexpr const char* UNSUPPORTED_POETRY_CONSTRAINT = "poetry_constraint";
inline constexpr const char* UNSUPPORTED_MANAGER_LOCK = "manager_lock";
inline constexpr const char* UNSUPPORTED_TOML_PARSER = "toml_parser_unavailable";
inline constexpr const char* UNSUPPORTED_TOML_INVALID = "toml_invalid";
inline constexpr const char* UNSUPPORTED_ENV_VARIABLE = "environment_variable";
inline constexpr const char* UNSUPPORTED_UNREADABLE = "unreadable";
extern const std::vector<std::string> UNSUPPORTED_REASONS;  // the fifteen, in this order

inline constexpr const char* CONSTRAINTS_NAME = "constraints.txt";
// poetry.lock, pixi.lock, pixi.toml, environment.yml, conda-lock.yml
extern const std::vector<std::string> MANAGER_LOCK_NAMES;
inline constexpr const char* GROUP_PYPROJECT_MAIN = "project.dependencies";
inline constexpr const char* GROUP_PYPROJECT_OPTIONAL = "optional-dependencies";
inline constexpr const char* GROUP_PYPROJECT_GROUPS = "dependency-groups";
inline constexpr const char* GROUP_PYPROJECT_POETRY = "tool.poetry.dependencies";
inline constexpr const char* GROUP_PEP723 = "pep723";
extern const std::vector<std::string> HASH_ALGORITHMS;  // sha256, sha384, sha512
inline constexpr int PEP735_INCLUDE_DEPTH = 8;

// One declared dependency exactly as the project states it.
struct DependencyIntent {
  std::string name;                 // PEP 503 normalised; "" for unknown and for unsupported naming nothing
  std::string specifier;            // the clauses sorted as text: ">=1.2,<2" is "<2,>=1.2"
  std::vector<std::string> extras;  // normalised, sorted
  std::string marker;               // normalised text (`python_version >= "3.8"`), "" when none
  std::string group;                // the declaration group
  std::string source;               // project-relative POSIX path of the file holding the line
  std::string kind = INTENT_KIND_REQUIREMENT;
  std::string raw;                  // the line as written, trimmed, comment included
  std::vector<std::string> hashes;  // --hash values, lower-cased, in line order
  std::string reason;               // unsupported only: one of UNSUPPORTED_REASONS

  // requirement and constraint: the two kinds that may enter solving.
  bool declared() const;
  // The ten fields by name (extras and hashes as arrays).
  Json to_payload() const;
};

// The intent with its invariants checked: a known kind, a name for the
// declared kinds, a known reason for unsupported and none otherwise.
// Throws quorvel::Error `invalid_argument`.
DependencyIntent make_intent(DependencyIntent fields);

// One declaration line; nothing for a blank or comment line. Includes are
// not followed here (an include line is `unknown`).
std::optional<DependencyIntent> parse_intent(std::string_view line, const std::string& group,
                                             const std::string& source,
                                             const std::string& kind = INTENT_KIND_REQUIREMENT);
// A whole requirements or constraints text, line continuations joined.
std::vector<DependencyIntent> parse_intents_text(std::string_view text, const std::string& group,
                                                 const std::string& source,
                                                 const std::string& kind = INTENT_KIND_REQUIREMENT);
// The intents of a pyproject.toml text: main dependencies, optional groups,
// dependency groups, Poetry entries. Invalid TOML is one toml_invalid intent.
std::vector<DependencyIntent> pyproject_intents(std::string_view text, const std::string& source = "pyproject.toml");
// The intents of a script's PEP 723 `script` block; empty when it has none.
std::vector<DependencyIntent> pep723_intents(std::string_view script_text, const std::string& source);
// The intent of a parsed requirement (a direct reference is unsupported).
DependencyIntent intent_from_requirement(const packaging::Requirement& requirement, const std::string& raw,
                                         const std::string& group, const std::string& source,
                                         const std::string& kind = INTENT_KIND_REQUIREMENT,
                                         const std::vector<std::string>& hashes = {});

// The one string handed to the installer: name, [extras], specifier, and
// with `with_marker` "; " and the marker. Throws quorvel::Error
// `invalid_argument` for an intent that is not declared or whose name has
// not the strict shape.
std::string requirement_string(const DependencyIntent& intent, bool with_marker = false);
// Whether a group is selected without the user choosing it: PEP 723
// blocks, pyproject main dependencies and requirements.txt files.
bool default_group(std::string_view group);

// Certain contradictions between same-name declarations.
struct Conflict {
  std::string name;
  std::vector<std::string> specifiers;  // distinct, non-empty, sorted
  std::vector<std::string> sources;     // every declaring intent's, in input order
  std::vector<std::string> kinds;       // distinct, sorted
  std::vector<std::string> reasons;
  Json to_payload() const;
};
std::vector<Conflict> conflicts(const std::vector<DependencyIntent>& intents);

// Every declared intent of the project for a script (project-relative),
// in a stable order: the script's PEP 723 block, then per declaration
// folder (nearest first) its refusal and lock notes, then its
// requirements files, constraints.txt and pyproject.toml with their
// includes in place. `no_follow` follows no link below the project (the
// scan at open). `visited` gets every declaration file read. Never fails
// because of a declaration.
std::vector<DependencyIntent> declared_intents(const fs::path& project,
                                               const std::optional<std::string>& script = std::nullopt,
                                               bool no_follow = false, std::vector<std::string>* visited = nullptr);

}  // namespace quorvel::depintents
