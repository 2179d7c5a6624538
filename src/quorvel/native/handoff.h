// Hand-off of a figure, a script or a figures folder to the application:
// the path becomes a target (a project folder and, when one can be
// settled, a stem), the stem is made sure of in the project's registry, a
// script is routed (what is already routed is reused, else one trial run,
// in a running engine when one answers), and the interface is brought up
// on the target: the desktop shell (started with the open arguments, or a
// second launch that forwards to the running shell), else an engine in
// browser mode with the system browser and a one-time nonce. Also the two
// loopback JSON requests the hand-off speaks to a running engine with, and
// where the desktop shell writes the engine's output (sidecar.log).
#pragma once

#include "core/json.h"
#include "core/process.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::handoff {

namespace fs = std::filesystem;
using core::Json;

inline constexpr int MAX_PARENTS = 3;
extern const std::vector<std::string> OUT_EXTS;  // .pdf .png .svg .jpg .jpeg .eps .tif .tiff
inline constexpr int DEFAULT_PORT = 5089;
inline constexpr double PROBE_HTTP_TIMEOUT = 1800.0;

inline constexpr double LAUNCH_SETTLE = 1.5;
inline constexpr double LAUNCH_CRASH_WINDOW = 6.0;
inline constexpr double LAUNCH_POLL = 0.15;
inline constexpr double LAUNCH_REAP_WINDOW = 2.0;

// What to open: the project folder, and the stem or the script to pick a
// figure of (never both), plus the id of a run-command hand-off.
struct Target {
  std::string project;
  std::optional<std::string> stem;
  std::optional<std::string> pick;
  std::optional<std::string> native;
};

// The failure of a hand-off: a stable code, a message for people and
// extras merged into its payload {ok false, code, error, extras...}.
class HandoffError : public std::runtime_error {
 public:
  HandoffError(std::string message, std::string code = "handoff_failed", Json extras = Json::object())
      : std::runtime_error(message), code_(std::move(code)), message_(std::move(message)), extras_(std::move(extras)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const Json& extras() const { return extras_; }
  Json payload() const;

 private:
  std::string code_;
  std::string message_;
  Json extras_;
};

// The project folder of a folder: itself or one of up to three ancestors
// holding a registry (current or legacy name), else the folder itself.
fs::path project_folder(const fs::path& folder);

// Throws HandoffError (empty_path, path_not_found, unsupported_file).
Target resolve_target(const std::string& raw);

// {registry, status, created, added_scripts, added_stems, conflicts,
// dynamic_names, parameterizable}; throws HandoffError (registry_invalid,
// project_unreadable, registry_write_failed).
Json ensure_registered(const fs::path& project, const std::optional<std::string>& stem);

// The trial run of a script in this process (the wiring fills it): the
// trial run's result {registered, stems, entry, descriptors, error,
// dropped_figures}. No worker of the script outlives the call.
using LocalProbe = std::function<Json(const fs::path& project, const std::string& script)>;
void set_local_probe(LocalProbe probe);

// The script's figure list from the registry: {stem, artifact, asset_id,
// cached} per routable stem.
Json script_figures(const fs::path& project, const std::string& script);
// (target, {performed, via, entry, dropped_figures, figures}); throws
// HandoffError.
std::pair<Target, Json> resolve_script_route(const fs::path& project, const std::string& script,
                                             const std::optional<std::string>& stem_arg, bool no_probe,
                                             int port = DEFAULT_PORT);
// A trial run's error record as the hand-off's failure.
HandoffError map_probe_error(const Json& error);

// (status or nothing, parsed body or nothing) of one loopback request to
// the URL's port (the host part is ignored); POST with a body, else GET.
std::pair<std::optional<int>, std::optional<Json>> http_json_status(const std::string& url,
                                                                    const std::optional<Json>& payload,
                                                                    double timeout = 10.0);
// The parsed body of a 2xx JSON answer, else nothing.
std::optional<Json> http_json_ok(const std::string& url, const std::optional<Json>& payload = std::nullopt,
                                 double timeout = 1.0);

// ---- Launch -------------------------------------------------------------

// Candidate paths of the desktop shell for this process, in priority order
// (locate::desktop_app_candidates).
std::vector<std::string> desktop_app_candidates();
std::optional<std::string> find_desktop_app();
std::vector<std::string> desktop_argv(const std::string& app, const Target& target);
// http://127.0.0.1:PORT/ with pj, then open=STEM or pick=SCRIPT.
std::string browser_url(int port, const Target& target, const std::optional<std::string>& pj);
// The ids of the processes whose executable (/proc/<pid>/exe) is this very
// file, or nothing when the processes cannot be enumerated.
std::optional<std::vector<int>> processes_of(const std::string& exe);
// The report of a POSIX exit: {exit_code, signal}, from a status that is
// the exit code or minus the signal number.
Json exit_details(int status);

// `prefer`: auto, desktop or browser. The launch report, or HandoffError.
Json launch(const Target& target, const std::string& prefer = "auto", int port = DEFAULT_PORT);

// The desktop app woken for a run from a terminal: its shell started with
// the open arguments (a fresh start, or a second launch that hands them to
// the running shell and leaves), then watched for as long as the run
// waits for the user's answer, where `launch` gives its verdict after a
// fixed time (a second launch that takes longer to hand over is not taken
// for a stuck one, and a shell that dies late is still seen).
class DesktopWake {
 public:
  DesktopWake(core::Process process, std::string app);
  // Throws HandoffError (launch_failed with the exit details) once the
  // started process has ended with a status other than 0; nothing while it
  // runs or once it handed the target over and left.
  void check();

 private:
  core::Process process_;
  std::string app_;
  bool ended_ = false;
};
// Starts the shell `app` on the target; throws HandoffError (launch_failed:
// no window can open here, or the start failed).
std::shared_ptr<DesktopWake> wake_desktop(const std::string& app, const Target& target);

// $XDG_DATA_HOME/com.quorvel.quorvel/logs/sidecar.log (XDG_DATA_HOME when
// absolute, else ~/.local/share); nothing without either folder.
std::optional<std::filesystem::path> sidecar_log_path();

}  // namespace quorvel::handoff
