// Publication profiles: the one reader of the profile document
// publication.json. It locates and parses the document afresh at every
// call, validates a profile, merges a journal override into it, lists the
// profiles and answers the severity of a check. Every profile handed out is
// a private deep copy. It runs no check itself and knows nothing of the
// user's own profiles (the profile store resolves those and calls back here
// to validate and merge them).
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::profiles {

using core::Json;

// The closed set of severities, in the order of severity groups.
inline constexpr const char* SEVERITIES[] = {"error", "warn", "not_verifiable", "suggestion"};
inline constexpr const char* DEFAULT_SEVERITY = "warn";
// Font floor used when a profile lacks one of its two minimum sizes.
inline constexpr double FALLBACK_MIN_FONT_SIZE_PT = 8.0;
// Tolerance of the font floor comparisons.
inline constexpr double FONT_FLOOR_TOL_PT = 0.005;
// Bounds of a page column width in millimetres (both included).
inline constexpr double PAGE_MM_MIN = 10;
inline constexpr double PAGE_MM_MAX = 1000;
// Qualifiers of a page column and of a journal rule.
inline constexpr const char* QUALIFIERS[] = {"exact", "max", "min", "typical", "range", "recommended"};
inline constexpr const char* ADVISORY_CHECKS[] = {"font-size-recommended"};
inline constexpr const char* ADVISORY_ROLES[] = {"body_min", "script_min"};
// Keys whose object values a journal override merges one level deep.
inline constexpr const char* DEEP_KEYS[] = {"widths_mm",    "legend_policy", "axis_policy",      "font_family",
                                            "cjk_fallback", "severity",      "preferred_formats"};
// The sixteen required keys, in the order missing keys are reported.
inline constexpr const char* REQUIRED_KEYS[] = {
    "profile_id",       "version",        "widths_mm",     "allowed_aspect_ratios",     "font_family",
    "cjk_fallback",     "default_font_size_pt",            "min_effective_font_size_pt", "absolute_min_font_size_pt",
    "min_raster_dpi",   "preferred_formats", "line_widths_pt", "axis_policy",             "legend_policy",
    "palette_policy",   "severity"};

// The error of a broken profile document, an invalid profile or an unknown
// profile id: a message only (code `profile_invalid`, status 400). The
// journal catalogue's coded error is a kind of it.
class ProfileError : public Error {
 public:
  explicit ProfileError(const std::string& message) : Error("profile_invalid", message, 400) {}

 protected:
  ProfileError(const std::string& code, const std::string& message) : Error(code, message, 400) {}
};

// A number of a profile: an integer or a real JSON number that is finite;
// booleans are never numbers.
bool is_number(const Json& v);
// A string that still has characters after trimming white space.
bool is_nonblank(const Json& v);
// Whether `text` is one of a closed set.
template <size_t N>
bool member_of(const char* const (&set)[N], const std::string& text) {
  for (const char* s : set)
    if (text == s) return true;
  return false;
}
// Python's literal of a value as the messages show it: a text in single
// quotes, None, True, False, numbers as JSON.
std::string py_literal(const Json& v);

// A data file shipped beside the engine: resources/<rel> in the nearest
// folder above the executable that has it, else beside the executable.
std::filesystem::path packaged_file(const std::filesystem::path& rel);

// The path of the document: QUORVEL_PROFILES_FILE (trimmed, unchecked),
// else resources/profiles/publication.json among the data files installed
// beside the engine, else that path beside the executable.
std::filesystem::path profiles_path();

// The parsed document (checked only for its `profiles` object). Throws
// ProfileError.
Json read_document();

// A validated deep copy of a profile (the document's default for an empty
// id), merged with `journal` when that is truthy: identity kept,
// `derived_from` and `journal` added, validated again. Throws ProfileError.
Json load(const std::string& profile_id = "", const Json& journal = nullptr);

// The profile after the built-in checks, with `profile_id` filled in when
// it is missing (the given id, else `custom`). Throws ProfileError.
Json validate_spec(const Json& profile, const std::optional<std::string>& pid = std::nullopt);

// The base with the override laid over it: the deep keys one level deep,
// every other key replaced whole. Neither restores identity nor validates.
Json merge_journal(const Json& base, const Json& journal);

// Summaries {profile_id, version, label, source} of the listed profiles,
// the default first, then document order. Throws ProfileError.
Json list_profiles();
// Every profile id in document order, unlisted ones included.
std::vector<std::string> all_profile_ids();
// The document's default id. Throws ProfileError.
std::string default_profile_id();

// The page columns {id, label {zh, en}, width_mm, qualifier}: the
// profile's own `page_columns` when non-empty, else those derived from
// `widths_mm`.
Json derive_page_columns(const Json& profile);

// The profile's severity of a check; `warn` for anything it does not rate.
std::string severity_of(const Json& profile, const std::string& check_id);

// The identity stamp: profile_id, profile_version, label, and journal,
// derived_from and journal_ref when present and non-empty.
Json stamp(const Json& profile);

}  // namespace quorvel::profiles
