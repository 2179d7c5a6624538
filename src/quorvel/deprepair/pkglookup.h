// Package index lookup for the package page: which versions the index
// offers for one exactly named package. It asks the target pip once
// (`pip index versions`), installs nothing, changes no record and touches
// no environment on disk; there is no fuzzy or similar-name search. The
// engine normalises the name (PEP 503) and rebuilds it from a fixed
// alphabet, so the name shown, the name asked and the identity installed
// agree, and `--` stands before it, so it can never be read as an option.
// A lookup that meets a network failure or a time-out on the default index
// is asked once more on the built-in mirror (never past a source the user
// configured), within 14 s in all.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::pkglookup {

namespace fs = std::filesystem;
using core::Json;

inline constexpr int LOOKUP_PIP_TIMEOUT_S = 3;
inline constexpr int LOOKUP_PIP_RETRIES = 1;
inline constexpr size_t LOOKUP_MAX_VERSIONS = 300;

inline constexpr const char* ERROR_NOT_FOUND = "package_lookup_not_found";
inline constexpr const char* ERROR_OFFLINE = "package_lookup_offline";
inline constexpr const char* ERROR_TIMEOUT = "package_lookup_timeout";
inline constexpr const char* ERROR_FAILED = "package_lookup_failed";
inline constexpr const char* SOURCE_CUSTOM_INDEX = "custom_index";
inline constexpr const char* SOURCE_PYPI = "pypi";
inline constexpr const char* SOURCE_UNKNOWN = "unknown";

// The time limits of one lookup (seconds). Tests shorten them.
struct Timing {
  double first_s = 8;        // the first lookup process
  double mirror_s = 5;       // at most, the mirror lookup
  double total_s = 14;       // a lookup and its fallback together
  double source_probe_s = 30;  // at most, the source probe inside a lookup
};
Timing timing();
void use_timing(const Timing& t);

// The name rebuilt from the command-line alphabets (first a-z or a digit,
// then a-z, digits and "-"); throws RepairError package_requirement_invalid.
std::string argv_package_name(const std::string& name);
// python -m pip index versions --disable-pip-version-check --no-input
// --retries 1 --timeout 3 [--index-url MIRROR] -- NAME; any other index
// address is refused.
std::vector<std::string> pip_index_argv(const std::string& python, const std::string& name,
                                        const std::optional<std::string>& index_url = std::nullopt);

struct Run {
  int status = 1;
  std::string output;  // standard output followed by standard error
  bool timed_out = false;
};
// The lookup process with -B, the engine's own environment and pip's
// additions, standard input from the null device.
Run run_lookup(const std::vector<std::string>& argv, double timeout_s);

// Network markers first (a retry warning tells an unreachable index from an
// unknown name), then not-found, else package_lookup_failed.
std::string classify_lookup_failure(const std::string& output);
// (versions in pip's order, installed version or "").
std::pair<std::vector<std::string>, std::string> parse_index_versions(const std::string& output);

// The answer status of a lookup failure: not found 404, offline 503,
// time-out 504, a refused name 400, anything else 502.
int lookup_status(const std::string& code);

// {name, versions, latest, installed, source}. Asks with the managed
// environment's interpreter when it exists, else with the base
// interpreter; `installed` only from the managed one. Throws RepairError
// with the lookup codes.
Json lookup_package(const std::optional<fs::path>& project, const std::string& name);

}  // namespace quorvel::pkglookup
