// Hand-off to the desktop app. Today: where the desktop shell writes the
// engine's output (sidecar.log), by the shell's own folder rule, so that
// failures of a desktop launch and diagnostics can point at it.
#pragma once

#include <filesystem>
#include <optional>

namespace quorvel::handoff {

// $XDG_DATA_HOME/com.quorvel.quorvel/logs/sidecar.log (XDG_DATA_HOME when
// absolute, else ~/.local/share); nothing without either folder.
std::optional<std::filesystem::path> sidecar_log_path();

}  // namespace quorvel::handoff
