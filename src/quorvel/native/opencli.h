// `quorvel-cli open`: other programs (an editor, a terminal, a file
// manager, a build script) hand a figure, a script or a figures folder to
// the application. Resolve, register, route a script, launch the
// interface, wait for the render verdict; print a text report for people
// or exactly one JSON line for programs; exit 0 or 2.
#pragma once

#include "core/json.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::opencli {

using core::Json;

inline constexpr int PROTOCOL = 1;
inline constexpr double DEFAULT_RENDER_WAIT = 20.0;

// The success result; throws handoff::HandoffError.
Json open_target(const std::string& raw, const std::string& prefer = "auto", int port = 5089, bool launch_ui = true,
                 const std::optional<std::string>& stem = std::nullopt, bool no_probe = false,
                 double render_wait = 0.0);

// The words after `open`; the exit status.
int cli(const std::vector<std::string>& args);

}  // namespace quorvel::opencli
