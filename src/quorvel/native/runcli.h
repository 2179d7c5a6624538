// `quorvel-cli run`: runs a user's script in the user's own Python from the
// user's terminal, with its figures live in the desktop app. In order:
// parse, probe, open the relay, write the one-time credential, wake the
// desktop, wait until the engine attaches (the user approved), and only
// then start the user's Python (the native runner) as this process's
// direct child on the same terminal; pump the relay until it exits, and
// exit with its status. Everything the command says goes to standard
// error; the machine-readable result is the status file.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::runcli {

inline constexpr double ATTACH_TIMEOUT = 300.0;
inline constexpr double CHILD_TIMEOUT = 90.0;
inline constexpr double CANCEL_POLL = 0.5;
inline constexpr int PREVIEW_DPI = 200;

// What the command needs of the desktop hand-off, installed by the host
// before `cli` runs. Both members must be set.
struct DesktopHooks {
  // The desktop app's executable, or nothing when none is installed.
  std::function<std::optional<std::string>()> find_desktop_app;
  // Brings the desktop app (`app`) up on the project with the native id,
  // as a fresh start or a second launch, and gives the watch of that start,
  // which the wait for the user's answer calls between its reads of the
  // credential. Either throws (its text naming the cause) when no desktop
  // can take the run: the start failed, or the started process ended with
  // a failure.
  using DesktopWatch = std::function<void()>;
  std::function<DesktopWatch(const std::string& app, const std::string& project_root, const std::string& native_id)>
      wake_desktop;
};
void set_desktop_hooks(DesktopHooks hooks);

// The words after `run`; the process exit status.
int cli(const std::vector<std::string>& words);

}  // namespace quorvel::runcli
