// The profile store: the global lists of style profiles (kind `style`: how
// a figure looks) and publication rule profiles (kind `spec`: a publication
// profile a figure must satisfy), built-in and the user's own, kept in
// <data>/profiles/styles.json and specs.json. Listing, creation,
// duplication, editing under a revision number, deletion, reset to the
// built-in origin, export and import, recovery of damaged files and the
// one-time move of the older style list; and `resolve_spec`, the one path
// from any rule profile id to a validated publication profile.
//
// A store file is only ever rewritten when it was absent or was read and
// understood: a file that cannot be read now, one of a newer build, one
// whose `schema` is missing, or a damaged one that could not be moved aside
// is never replaced by a list that merely read as empty. Writers hold one
// in-process lock and a lock file beside the store, so two engine
// processes never lose each other's records.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::profilestore {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* KIND_STYLE = "style";
inline constexpr const char* KIND_SPEC = "spec";
inline constexpr int MAX_USER_PROFILES = 200;
inline constexpr size_t MAX_IMPORT_BYTES = 1048576;
inline constexpr size_t MAX_NAME_LEN = 80;
inline constexpr const char* BUILTIN_STYLE_ID = "builtin-default-style";
inline constexpr int STORE_SCHEMA = 1;
inline constexpr int PROFILE_SCHEMA = 1;
inline constexpr double FONT_GRID_PT = 0.5;
inline constexpr const char* EXPORT_FORMAT = "quorvel.profile";

// The store's error: a stable code, a message and an HTTP status.
class ProfileStoreError : public Error {
 public:
  ProfileStoreError(const std::string& code, const std::string& message, int status = 400)
      : Error(code, message, status) {}
};

// `profile_revision_conflict` (409) with the record as stored.
class RevisionConflict : public ProfileStoreError {
 public:
  explicit RevisionConflict(Json current);
  const Json& current() const { return current_; }

 private:
  Json current_;
};

// Paths; nothing is created.
fs::path store_dir();
fs::path store_path(const std::string& kind);
fs::path backup_dir();
fs::path legacy_styles_path();

// The built-in records of a kind, built afresh from the profile document.
Json builtins(const std::string& kind);
// Built-in records first, then the user's, newest `updated_at` first.
Json list_profiles(const std::string& kind);
std::optional<Json> get_profile(const std::string& kind, const std::string& pid);
// Throws `profile_not_found` (404).
Json require_profile(const std::string& kind, const std::string& pid);

// The new user record. `data` null counts as an empty object; another
// non-object is `profile_bad_data`.
Json create_profile(const std::string& kind, const Json& data, const std::string& display_name,
                    const std::string& derived_from = "");
// A user copy of any record (built-ins too), named `display_name` or the
// source's name followed by " 副本".
Json duplicate_profile(const std::string& kind, const std::string& pid,
                       const std::optional<std::string>& display_name = std::nullopt);
// `patch` may hold `display_name` and `data`; without an expected revision
// the concurrency test is skipped (internal callers only).
Json update_profile(const std::string& kind, const std::string& pid, const Json& patch,
                    std::optional<long long> expected_revision);
void delete_profile(const std::string& kind, const std::string& pid);
Json reset_profile(const std::string& kind, const std::string& pid);
// The export envelope {format, schema, kind, display_name, version,
// exported_at, data}.
Json export_profile(const std::string& kind, const std::string& pid);
// A new record from an export envelope, given as raw text or parsed; a
// requested kind must match the envelope's.
Json import_profile(std::string_view raw, const std::optional<std::string>& kind = std::nullopt);
Json import_profile(const Json& payload, const std::optional<std::string>& kind = std::nullopt);
// Moves <data>/layouts/_styles.json into the user styles once; answers
// {migrated, skipped, warnings, backup}.
Json migrate_legacy_styles();

// The validated publication profile of a rule profile id (the default
// when empty), built-in or the user's, with an optional journal override.
// Throws ProfileStoreError (`profile_not_found`, `profile_bad_journal`) or
// profiles::ProfileError.
Json resolve_spec(const std::string& profile_id = "", const Json& journal = nullptr);

// Tests only: replaces the reader of store files (to inject read faults);
// an empty function restores the real one.
void set_file_reader_for_testing(std::function<std::string(const fs::path&)> reader);

}  // namespace quorvel::profilestore
