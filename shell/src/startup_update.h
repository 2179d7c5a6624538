// The update run at start-up, a test switch: with QUORVEL_E2E_RUN_UPDATE
// exactly "1" the shell checks for a newer release as soon as its window is
// up, beside the engine's start, downloads and installs it and restarts;
// up to date, it goes on starting. QUORVEL_E2E_UPDATE_SOURCE "mirror" or
// "github" pins the run to that one source. Each step is one
// "[e2e-update] " line on standard error; a failed step ends the shell
// with 40 (no updater endpoints), 41 (the check) or 42 (download or
// installation), after marking the exit marker clean. The engine is not
// stopped: it ends with its input when the shell's process ends.
#pragma once

#include "app_update.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell::startup_update {

constexpr const char* SWITCH = "QUORVEL_E2E_RUN_UPDATE";
constexpr const char* SOURCE_SWITCH = "QUORVEL_E2E_UPDATE_SOURCE";
constexpr int EXIT_NO_UPDATER = 40;
constexpr int EXIT_CHECK_FAILED = 41;
constexpr int EXIT_INSTALL_FAILED = 42;

// Exactly "1".
bool switch_on(const std::optional<std::string>& value);
// Exactly "mirror" or "github".
std::optional<app_update::UpdateSource> pinned_source(const std::optional<std::string>& value);
// [Attempt { source: Mirror, stage: Check, kind: Timeout }, ...]
std::string attempts_log(const std::vector<app_update::Attempt>& attempts);

// What the run does to the shell around it. Every member must be set.
struct RunIo {
  std::function<void(const std::string& line)> write_line;
  std::function<void()> mark_clean;
  // Ends the process with the code (the exit marker already clean).
  std::function<void(int code)> end_process;
  std::function<void()> restart;
};

void run_e2e_update(app_update::UpdateState& state, const RunIo& io);
// Reads the switch; when on, writes the warning line and starts the run on
// a thread of its own without waiting for it.
void start_if_asked(app_update::UpdateState& state, RunIo io);

}  // namespace quorvel::shell::startup_update
