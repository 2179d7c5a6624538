// Confirmed script edits: a user's script changes only after the user saw
// the change. The preview derives the rule from the user's choice, plans the
// rewrite of the path constants and issues a single-use token (24 random
// bytes, 600 s, bound to the asking window's session, the project and the
// digests before and after); the commit redeems it, plans again and writes
// only when the script still has the previewed bytes and the new plan is
// byte for byte the previewed one, backing the script up first, all under
// the script's guard. A restore puts a backup back in full or reverts only
// the recorded path edits.
#pragma once

#include "core/json.h"
#include "quorvel/inputs/pathrewrite.h"
#include "quorvel/inputs/scriptbackup.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::scriptedit {

namespace fs = std::filesystem;
using core::Json;

inline constexpr double TOKEN_TTL_S = 600;
inline constexpr const char* KIND = "input_path";
// script_edit_nothing_to_change, script_edit_unreadable,
// script_edit_self_check_failed, script_edit_token_invalid,
// script_edit_preview_stale, script_edit_needs_ui, script_restore_conflict,
// script_restore_stale
extern const std::vector<std::string> ERROR_CODES;

// What the edits need of later subsystems. Every member must be set: an
// unset one fails every edit with `script_edit_service_unset`.
struct Services {
  // Whether a coding-agent session is working on the script (its real
  // path), or has ended without its process seen to exit.
  std::function<bool(const fs::path& script_path)> script_busy;
};
void set_services(Services services);
// The services in force; members never set are empty.
Services installed_services();
// Whether every member is set (the assembled engine's check).
bool services_complete();

// The single-use confirmation tokens of script edits.
class TokenStore {
 public:
  // A token (32 URL-safe characters) for a record of `fields` bound to the
  // session binding; expired records are dropped first.
  std::string issue(const std::string& binding, const Json& fields);
  // The record of a token, used up whatever the outcome; throws
  // script_edit_token_invalid for an unknown, expired or foreign token.
  Json redeem(const Json& token, const std::string& binding);

 private:
  struct Entry {
    std::string binding;
    double expires;
    Json fields;
  };
  std::mutex lock_;
  std::map<std::string, Entry> records_;
};
// The engine's one store.
TokenStore& tokens();

// The script's resolved path after the target checks (not a runtime asset
// id, resolvable, not busy).
fs::path script_edit_target(const fs::path& root, const Json& script);
// The busy check: script_busy while a coding agent works on the script.
void require_script_idle(const fs::path& script_path, const std::string& script);

struct InputPathPlan {
  Json rule;                // {kind, from, to}
  pathrewrite::Plan plan;
  std::string chosen_kind;  // "file" or "dir"
};
// The one planning step of preview and commit: the same inputs and the
// same disk give byte-identical new bytes.
InputPathPlan input_path_plan(const fs::path& root, const std::string& script, const fs::path& script_path,
                              const Json& entry, const Json& chosen, const Json& chosen_kind);

// The commit of a previewed edit for the window of `binding`: the backup
// record with `id` and `durable`, and the script as recorded.
struct CommitResult {
  std::string script;
  Json backup;
};
CommitResult commit(const std::string& project_id, const scriptbackup::Store& store, const std::string& binding,
                    const Json& token);

struct RestoreResult {
  std::string script;
  bool unchanged = false;
  Json backup;  // the new backup record when not unchanged
};
RestoreResult restore(const scriptbackup::Store& store, const Json& backup_id, const std::string& mode,
                      const Json& expected_sha256);

}  // namespace quorvel::scriptedit
