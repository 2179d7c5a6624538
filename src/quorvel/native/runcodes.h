// The one closed table of the failures of `quorvel-cli run`, of native
// sessions and of desktop-owned native runs: each code with its zh-CN and
// en-US texts side by side, its exit code and the HTTP status the native
// routes answer it with; the one error type of that family (`RunError`);
// and the one rule that folds a child's end into an exit code. Depends on
// nothing but core.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <map>
#include <string>
#include <vector>

namespace quorvel::runcodes {

using core::Json;

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_CANCELLED = 3;
inline constexpr int EXIT_ATTACH_FAILED = 4;
inline constexpr int EXIT_TERMINATED = 5;

inline constexpr const char* RUN_COMMAND_MISSING = "run_command_missing";
inline constexpr const char* UNSUPPORTED_RUN_COMMAND = "unsupported_run_command";
inline constexpr const char* UNSUPPORTED_PYTHON_OPTION = "unsupported_python_option";
inline constexpr const char* INTERPRETER_NOT_FOUND = "interpreter_not_found";
inline constexpr const char* INTERPRETER_NOT_EXECUTABLE = "interpreter_not_executable";
inline constexpr const char* UNSUPPORTED_PYTHON_VERSION = "unsupported_python_version";
inline constexpr const char* UNSUPPORTED_PYTHON_IMPLEMENTATION = "unsupported_python_implementation";
inline constexpr const char* SCRIPT_TARGET_MISSING = "script_target_missing";
inline constexpr const char* SCRIPT_TARGET_NOT_FILE = "script_target_not_file";
inline constexpr const char* INVALID_MODULE_NAME = "invalid_module_name";
inline constexpr const char* PROJECT_ROOT_INVALID = "project_root_invalid";
inline constexpr const char* PROJECT_UNREADABLE = "project_unreadable";
inline constexpr const char* NATIVE_HANDOFF_INVALID = "native_handoff_invalid";
inline constexpr const char* NATIVE_HANDOFF_EXPIRED = "native_handoff_expired";
inline constexpr const char* NATIVE_HANDOFF_CONSUMED = "native_handoff_consumed";
inline constexpr const char* NATIVE_DESKTOP_REQUIRED = "native_desktop_required";
inline constexpr const char* NATIVE_ATTACH_CANCELLED = "native_attach_cancelled";
inline constexpr const char* NATIVE_ATTACH_TIMEOUT = "native_attach_timeout";
inline constexpr const char* NATIVE_ATTACH_FAILED = "native_attach_failed";
inline constexpr const char* NATIVE_RELAY_FAILED = "native_relay_failed";
inline constexpr const char* NATIVE_AUTH_FAILED = "native_auth_failed";
inline constexpr const char* NATIVE_SESSION_CONFLICT = "native_session_conflict";
inline constexpr const char* NATIVE_ASSET_CONFLICT = "native_asset_conflict";
inline constexpr const char* NATIVE_SESSION_NOT_AT_BARRIER = "native_session_not_at_barrier";
inline constexpr const char* NATIVE_SESSION_OFFLINE = "native_session_offline";
inline constexpr const char* NATIVE_FIGURE_INCONSISTENT = "native_figure_inconsistent";
inline constexpr const char* NATIVE_SESSION_ENDED = "native_session_ended";
inline constexpr const char* NATIVE_SESSION_DISCONNECTED = "native_session_disconnected";
inline constexpr const char* NATIVE_SESSION_UNKNOWN = "native_session_unknown";
inline constexpr const char* BRIDGE_CHILD_EXITED = "bridge_child_exited";
inline constexpr const char* NATIVE_PROCESS_NOT_OWNED = "native_process_not_owned";
inline constexpr const char* NATIVE_REGISTRY_CLOSING = "native_registry_closing";
inline constexpr const char* NATIVE_INPUT_NOT_PENDING = "native_input_not_pending";
inline constexpr const char* NATIVE_INPUT_INVALID = "native_input_invalid";
inline constexpr const char* DESKTOP_RUN_CONNECT_TIMEOUT = "desktop_run_connect_timeout";
inline constexpr const char* DESKTOP_RUN_LAUNCH_INVALID = "desktop_run_launch_invalid";
inline constexpr const char* CONDA_LAUNCHER_UNAVAILABLE = "conda_launcher_unavailable";
inline constexpr const char* NO_FIGURE_CAPTURED = "no_figure_captured";
inline constexpr const char* ENVIRONMENT_IN_USE_BY_NATIVE_SESSION = "environment_in_use_by_native_session";

struct Texts {
  std::string zh;
  std::string en;
};

// Every code, in table order.
extern const std::vector<std::string> CODES;
// code -> its two texts (named placeholders in braces).
extern const std::map<std::string, Texts> MESSAGES;
// code -> exit code, for the codes that have an entry of their own; every
// other code exits with EXIT_ATTACH_FAILED.
extern const std::map<std::string, int> EXIT_FOR_CODE;

// Whether a text is a code of the table.
bool known_code(const std::string& code);
// The text of a code in `lang` ("zh" or "en"; anything else, or a missing
// text, gives zh) with its placeholders filled from the fields of the
// object `fields`. When any placeholder has no field of its name the text
// is returned as stored. A code outside the table throws std::out_of_range
// naming it.
std::string message_for(const std::string& code, const std::string& lang = "zh",
                        const Json& fields = Json::object());
// The status the native routes answer a run error of this code with:
// 404, 409, 403 or 502 as the table says, 400 otherwise.
int http_status_for(const std::string& code);
// A child's status (an exit code, or minus the signal that ended it) as an
// exit code: -n becomes 128 + n, everything else stays as it is.
int exit_code_of(int status);

// The failure of a run: a code of the table and its public fields (paths,
// versions, counts, a short reason; never a token, an environment or the
// values of the user's arguments). Its message is the zh text with the
// fields filled in; `params()` holds the fields and `status()` the code's
// HTTP status.
class RunError : public Error {
 public:
  // Throws std::out_of_range for a code outside the table.
  explicit RunError(const std::string& code, Json fields = Json::object());
  const Json& fields() const { return params(); }
  int exit_code() const;
  // {ok false, code, error, params, then every field flat}; a field named
  // ok, code, error or params stays inside params only.
  Json payload() const;
};

}  // namespace quorvel::runcodes
