// The rescue page: where the main window goes when the engine cannot
// start, the failure it records, and the eight commands through which
// that page restarts the shell, reinstalls or updates it, and previews,
// saves or sends the start-up report. Every command first checks its
// caller: only error.html in the window `main`, and nothing once the
// engine's page has been loaded in this process (rescue_status still
// answers, as not eligible).
#pragma once

#include "app_update.h"
#include "appstate.h"
#include "commands.h"
#include "shell_report.h"
#include "sidecar.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::shell::rescue {

namespace fs = std::filesystem;

// Replaces the recorded failure (without its message), then drops the
// cached start-up archive.
void record_failure(appstate::RescueState& rescue, const sidecar::StartupFailure& failure);
std::optional<appstate::RecordedFailure> rescue_snapshot(appstate::RescueState& rescue);

// Records the failure and loads the compiled error.html with the message,
// the log text and the language in the main window through `eval`; a
// failure to evaluate is ignored.
void show_rescue_page(appstate::RescueState& rescue, const std::function<bool(const std::string&)>& eval,
                      const sidecar::StartupFailure& failure, const std::string& message, const std::string& log,
                      bool english);

// The host under which the framework serves the compiled pages over
// http(s) where it has no scheme of its own (trusted like quorvel://localhost).
constexpr const char* RESERVED_LOCAL_HOST = "quorvel.localhost";
// Whether the call comes from the compiled error.html in the window `main`.
bool is_rescue_page(const commands::Call& call);
// Nothing, or not_trusted_caller / editing_state_unknown.
std::optional<std::string> check_rescue_caller(appstate::RescueState& rescue, const commands::Call& call);
// The same, then reinstall_not_applicable unless the engine is missing or blocked.
std::optional<std::string> check_reinstall_allowed(appstate::RescueState& rescue, const commands::Call& call);

// The updater's settings hold a public key and a usable endpoint.
bool updater_configured();
using shell_report::diag_upload_enabled;

// rescue_status: what the rescue page may offer for the recorded failure.
core::Json rescue_status(appstate::RescueState& rescue);

// The cached start-up archive, or a new one for the recorded failure
// (built and cached under the archive's lock).
shell_report::StartupArchive collect_startup_report(appstate::RescueState& rescue,
                                                    const std::function<int64_t()>& unix_now);

// The outcome of the native save dialog.
struct SaveChoice {
  enum class What { Chosen, Cancelled, Failed };
  What what = What::Cancelled;
  // A path, or a file address to turn into one.
  std::string location;
};
// The file path of a dialog's answer: a path as it is, a file address with
// no host or the host localhost as its local path, another host as a
// network path; nothing for any other address.
std::optional<fs::path> location_path(const std::string& location);

// What the commands need of the shell around them. Every member must be set.
struct Services {
  app_update::UpdateState* update = nullptr;
  std::function<std::optional<fs::path>()> config_dir;
  std::function<int64_t()> unix_now;
  // Takes the engine out of its slot and stops it; returns when it has ended.
  std::function<void()> stop_engine;
  std::function<void()> mark_clean;
  // The shell's restart: the normal exit steps, then the same program with
  // the same arguments. Returns only in tests.
  std::function<void()> restart;
  // Opens the save dialog with the default name and waits for the user.
  std::function<SaveChoice(const std::string& default_name)> save_dialog;
  shell_report::SendIo send_io;
  std::function<shell_report::Target()> target = shell_report::report_target;
};

// rescue_diag_send's body after its caller check: the report id or the upload error.
std::variant<std::string, shell_report::UploadError> send_startup_report(appstate::RescueState& rescue,
                                                                       const Services& services);

void register_commands(appstate::RescueState& rescue, commands::Registry& registry, Services services);

}  // namespace quorvel::shell::rescue
