// Working-directory rules of a project's safe workers: which folder a
// script runs in ("sandbox", the session sandbox; "project", the script's
// folder; "project_root", the folder the user opened), the per-project
// choice kept in the project's settings, when the user must be asked before
// the first worker starts (from the script's data-path evidence), and the
// grant record that launch contexts and receipts carry. A project mode is
// still a safe worker: only where relative writes land changes.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::workdir {

using core::Json;

inline constexpr const char* SETTINGS_KEY = "workdir";
inline constexpr const char* MODE_SANDBOX = "sandbox";
inline constexpr const char* MODE_PROJECT = "project";
inline constexpr const char* MODE_PROJECT_ROOT = "project_root";
inline constexpr const char* GRANT_KEY = "granted_at";
inline constexpr const char* DECIDED_KEY = "decided_at";
inline constexpr const char* ERROR_MODE_INVALID = "workdir_mode_invalid";
inline constexpr const char* ERROR_CONFIRMATION_REQUIRED = "workdir_confirmation_required";
inline constexpr const char* IMPLIED_BY_USER_INTERPRETER = "user_interpreter";
inline constexpr const char* DEFAULT_MESSAGE = "需要先选择脚本的运行目录";
inline constexpr size_t HINT_ITEMS = 16;
inline constexpr size_t HINT_TARGET_CHARS = 512;

extern const std::vector<std::string> MODES;           // sandbox, project, project_root
extern const std::vector<std::string> GRANTING_MODES;  // project, project_root

// The effective mode: the stored one when valid, else `default_mode`.
std::string mode_for(const std::string& figures_dir);
// Whether the project has a valid stored decision.
bool decided(const std::string& figures_dir);
// "user_interpreter" when the project is undecided and its interpreter is
// the user's own (by the registered test), else nothing.
std::optional<std::string> implied_by(const std::string& figures_dir);
std::string default_mode(const std::string& figures_dir);
// The pool's test of whether a project's interpreter is the user's own.
void register_user_interpreter_probe(std::function<bool(const std::string& figures_dir)> probe);
std::function<bool(const std::string& figures_dir)> installed_user_interpreter_probe();

// Stores a mode (throws std::invalid_argument for an unknown one) and
// answers the new state record.
Json set_mode(const std::string& figures_dir, const std::string& mode);
// Removes the setting: undecided again.
void forget(const std::string& figures_dir);
// {cwd_write: {granted, granted_at, mode}, decided, implied_by}.
Json grant_for(const std::string& figures_dir);
// {mode, modes, decided, implied_by, grant}.
Json state(const std::string& figures_dir);

// {mode, decided, needs_confirmation, evidence, confirmation}; read-only.
Json decision_for(const std::string& figures_dir, const std::string& script);

// The gate's refusal: the confirmation payload the user answers.
class ConfirmationRequired : public Error {
 public:
  explicit ConfirmationRequired(Json payload);
  const Json& payload() const { return payload_; }

 private:
  Json payload_;
};
// The mode to start with; throws ConfirmationRequired when the user must
// choose first.
std::string resolve_mode(const std::string& figures_dir, const std::string& script);

// The structured question for a script and its evidence.
Json confirmation_payload(const std::string& script, const Json& evidence);
// A runtime hint from searches that found nothing in the sandbox but would
// find something in the script's folder; nothing otherwise.
std::optional<Json> probe_hint(const std::string& figures_dir, const std::string& script, const Json& observed,
                               const std::optional<std::set<std::string>>& kinds = std::nullopt);

}  // namespace quorvel::workdir
