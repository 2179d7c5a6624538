// The hardened sandbox of the repair session's commands: writes only to a
// short list of folders, and no way to ask an already privileged process
// of the user's session to act for the command (message buses, service
// sockets, signals to others, a fixed list of programs acting on one's
// behalf). Under bubblewrap the command has a network namespace of its
// own, so no socket of the desktop is reachable (abstract Unix sockets live
// in the network namespace) and the network is reached only through the
// engine's proxy, whose socket folder is bound in (`cmdnet`); installs work
// through it. Also the environment of command children, without host-agent
// and secret-looking variables.
#pragma once

#include "core/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::fixtools::cmdsandbox {

namespace fs = std::filesystem;

extern const std::vector<std::string> HOST_AGENT_VARS;
extern const std::vector<std::string> SECRET_MARKERS;
extern const std::vector<std::string> MACH_SERVICES;
extern const std::vector<std::string> FORBIDDEN_PROGRAMS;
extern const std::vector<std::string> ALLOWED_SOCKETS;
extern const std::vector<std::string> RESOLVER_FILES;

bool secret_looking(const std::string& name);
// The base (the engine's own environment by default) without host-agent
// and secret-looking variables.
core::Environment clean_env(const std::optional<core::Environment>& base = std::nullopt);

// (kind, tool) of the first sandbox whose hardened probe succeeds (once per
// kind and tool for the life of the process), or nothing.
std::optional<std::pair<std::string, std::string>> sandbox_kind();

// `kept_readonly`: folders inside the writable ones that stay read-only
// (the other environments of a conda installation that is itself
// writable); a writable folder inside one of them is writable again.
std::string macos_profile(const fs::path& scratch, const std::vector<fs::path>& extra_writable,
                          const std::vector<fs::path>& hidden, const std::vector<fs::path>& kept_readonly = {});
std::vector<std::string> bwrap_args(const std::string& tool, const fs::path& scratch,
                                    const std::vector<fs::path>& extra_writable,
                                    const std::vector<fs::path>& readonly_rebind, const std::vector<fs::path>& hidden,
                                    std::optional<bool> var_run_is_dir = std::nullopt,
                                    const std::vector<fs::path>& kept_readonly = {},
                                    const std::optional<fs::path>& net_dir = std::nullopt);
// The words put in front of a command's own words. The project and the
// further needed paths (the program's folders) that lie in /tmp are bound
// back read-only over the empty /tmp. `net_dir`, the folder of the
// engine's proxy socket, is seen read-only at cmdnet::SANDBOX_DIR.
std::vector<std::string> prefix(const std::string& kind, const std::string& tool, const fs::path& scratch,
                                const std::vector<fs::path>& extra_writable, const fs::path& project,
                                const std::vector<fs::path>& hidden, const std::vector<fs::path>& needed = {},
                                const std::vector<fs::path>& kept_readonly = {},
                                const std::optional<fs::path>& net_dir = std::nullopt);

}  // namespace quorvel::fixtools::cmdsandbox
