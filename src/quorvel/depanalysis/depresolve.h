// Import-to-distribution resolution: the one place that turns an import
// name into something pip may install. Exactly three sources are trusted:
// the project's own declarations, the curated tables below, and a name the
// user typed; an import name is never tried as a package name. Also the
// strict requirement syntax every installer path checks a requirement
// with, PEP 503 name normalisation, the tables of distributions pip cannot
// provide and of exclusive providers of one import, and the declaration
// folders and bounded reads that the declared-intents reader shares.
//
// Plain functions without state over immutable tables; nothing here writes,
// starts a process or runs an interpreter, and none of them throws for bad
// input (they answer nothing, "" or empty).
#pragma once

#include "core/json.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::depresolve {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* SOURCE_PROJECT_DECLARED = "project_declared";
inline constexpr const char* SOURCE_CURATED = "curated";
inline constexpr const char* SOURCE_USER_SPECIFIED = "user_specified";
extern const std::vector<std::string> INSTALLABLE_SOURCES;  // the three above, in this order
inline constexpr const char* CONFIDENCE_HIGH = "high";
inline constexpr const char* CONFIDENCE_LOW = "low";

// Import name (exact, case-sensitive) -> distribution; 23 rows.
extern const std::vector<std::pair<std::string, std::string>> CURATED;
// Names whose distribution has the same name as the import (compared after
// PEP 503 normalisation); 85 names.
extern const std::vector<std::string> SAME_NAME;
// Import name -> distributions that each provide it and exclude one
// another. Evidence for arbitration, never an install source.
extern const std::vector<std::pair<std::string, std::vector<std::string>>> ALTERNATIVE_DISTRIBUTIONS;

inline constexpr const char* NOT_PIP_HINT_OWN_ENV = "own_env";
// An import that pip cannot satisfy.
struct NotPipEntry {
  std::string label;
  std::vector<std::string> dists;  // normalised distribution names
  std::string hint;
  Json to_json() const;  // {label, dists, hint}
};
// Top-level import name -> entry; the one row is "ROOT".
extern const std::vector<std::pair<std::string, NotPipEntry>> NOT_PIP_INSTALLABLE;

extern const std::vector<std::string> REQUIREMENTS_GLOBS;  // requirements.txt, requirements-*.txt, requirements/*.txt
inline constexpr const char* PYPROJECT_NAME = "pyproject.toml";
inline constexpr int MAX_DECL_FILES = 12;
inline constexpr long long MAX_DECL_BYTES = 524288;
extern const std::vector<std::string> PROJECT_MARKERS;     // .git pyproject.toml setup.cfg setup.py
extern const std::vector<std::string> BROAD_HOME_SUBDIRS;  // Desktop 桌面 Documents 文档 Downloads 下载

// What to install for one import; install plans, the interface and
// diagnostics all read this one record.
struct DependencyRequirement {
  std::string import_name;
  std::string distribution;  // spelled as its source gave it
  std::string specifier;     // strict comma-separated clauses, or empty
  std::string resolution_source = SOURCE_CURATED;
  std::string confidence = CONFIDENCE_HIGH;

  // The one argument handed to pip: distribution then specifier.
  std::string requirement() const;
  // Structural: a distribution, a trusted source, high confidence, and a
  // requirement() that passes parse_requirement.
  bool installable() const;
  // {import_name, distribution, specifier, requirement, resolution_source,
  // confidence, installable}
  Json to_payload() const;
};

// PEP 503: every run of "-", "_" and "." becomes one "-", then lower case.
std::string normalize_distribution(std::string_view name);
// The installed-version check: whether the PEP 440 specifier set admits
// the version, pre-releases admitted (">=1.0" admits "2.0rc1"); nothing
// when either is empty or cannot be read.
std::optional<bool> version_satisfies(std::string_view specifier, std::string_view version);
// The strict shapes: a distribution name (a letter or digit, or one
// followed by letters, digits, ".", "_" and "-" that ends in a letter or
// digit) and a version (a letter or digit followed by letters, digits and
// ".*+!_-").
bool dist_name_shape(std::string_view s);
bool version_shape(std::string_view s);
// One ASCII identifier (a letter or "_", then letters, digits, "_").
bool valid_import_name(std::string_view name);
// The strict requirement syntax: a bare distribution name, optionally
// followed by comma-separated operator-version clauses. (name, specifier),
// or nothing for options, URLs, paths, extras, markers, whitespace, "==="
// and empty clauses.
std::optional<std::pair<std::string, std::string>> parse_requirement(std::string_view text);
// The curated table's distribution, or the import name itself when it is a
// same-name entry; never a guess.
std::optional<std::string> curated_distribution(std::string_view import_name);
// The trusted resolution of an import for a project (and optionally a
// project-relative script), reading the project's declarations afresh.
std::optional<DependencyRequirement> resolve(const fs::path& project, std::string_view import_name,
                                             const std::optional<std::string>& script = std::nullopt);
// A requirement the user typed, when it passes parse_requirement unchanged.
std::optional<DependencyRequirement> from_user_input(std::string_view import_name, std::string_view text);
// The prefill of the box in which the user names a package, or "". Never
// a resolution.
std::string suggest_distribution(std::string_view import_name);
// The entry of the first dotted component, or nothing.
std::optional<NotPipEntry> not_pip_installable(std::string_view import_name);
// The entry whose dists hold the normalised name, or nothing.
std::optional<NotPipEntry> not_pip_for_distribution(std::string_view distribution);
// The exclusive providers of an import (exact key), or empty.
std::vector<std::string> distribution_alternatives(std::string_view import_name);
// The other normalised members of the distribution's alternatives row.
std::set<std::string> provider_peers(std::string_view distribution);

// Normalised distribution -> specifier declared by the project for the
// script: requirements files and pyproject.toml of the declaration
// folders, nearest first, at most MAX_DECL_FILES files; the first value per
// name wins. A file that cannot be read counts for nothing.
std::map<std::string, std::string> project_declared(const fs::path& project,
                                                    const std::optional<std::string>& script = std::nullopt);

// The user's home folder (HOME, else the password database), or nothing.
std::optional<fs::path> home_folder();
// The home folder and its desktop, documents and downloads folders (also
// under OneDrive), absolute and case-normalised; empty without a home.
std::set<std::string> broad_folders();
// A broad folder or a file-system root; a path that cannot be made
// absolute counts as broad.
bool is_broad_folder(const fs::path& path);

// The folders whose declarations belong to a script, nearest first, from
// its folder up to the project folder: never a broad folder or anything
// beyond it, ending after the first folder that holds a project marker.
// `no_follow` never follows a link below the project (the scan at open).
std::vector<fs::path> decl_dirs(const fs::path& project, const std::optional<std::string>& script = std::nullopt,
                                bool no_follow = false);

// The matches of one of REQUIREMENTS_GLOBS in a folder, sorted by path
// (an exact name is matched without following a link; "*" matches no
// hidden name, as in a shell); a folder that cannot be listed gives none.
std::vector<fs::path> pattern_matches(const fs::path& dir, const std::string& pattern);

// The one way declaration files are read: regular files of at most
// MAX_DECL_BYTES (a larger file is refused whole), UTF-8 with bad bytes
// replaced. With `no_follow_root` (an already resolved project folder),
// the path must lie under it by text and no level below it may be a link.
// A failed read gives no text and a problem of at most 200 characters.
struct DeclarationRead {
  std::optional<std::string> text;
  std::string problem;
};
DeclarationRead read_declaration(const fs::path& path, const std::optional<fs::path>& no_follow_root = std::nullopt);

// The lossy requirements-text rule: per line, cut at "#", skip options,
// drop the marker and the first [extras], remove blanks, keep what passes
// parse_requirement. Normalised name -> specifier, first line per name
// wins, in first-seen order.
std::vector<std::pair<std::string, std::string>> parse_requirements_text(std::string_view text);
// The requirement strings of a pyproject.toml: project.dependencies,
// project.optional-dependencies and tool.poetry.dependencies of valid
// TOML (tables in file order), else a lenient scan of dependency arrays.
std::vector<std::string> pyproject_dependency_strings(std::string_view text);

}  // namespace quorvel::depresolve
