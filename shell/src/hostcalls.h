// The shell's two calls for AI editors: `host_integration` connects,
// disconnects, lists and syncs the editors that use the engine's MCP server
// and skill, `codex_integration` manages the Codex integration. Each checks
// the page's arguments against closed lists, runs the console engine
// `quorvel-cli` with its `hosts` or `codex` subcommand and `--json` on the
// call's own thread, and answers the first line of its standard output that
// begins with "{", parsed; what that answer says is the engine's.
#pragma once

#include "commands.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::shell::hostcalls {

extern const std::array<const char*, 9> HOST_IDS;

// The argument list of the `hosts` run (after the program), or
// "bad_action", "bad_host" or "bad_args". An optional argument given as an
// empty text counts as given.
std::variant<std::vector<std::string>, std::string> build_hosts_args(std::string_view action,
                                                                     const std::optional<std::string>& host,
                                                                     const std::optional<std::string>& project_root);
// "codex", the action ("doctor", "install" or "upgrade"), "--json"; else "bad_action".
std::variant<std::vector<std::string>, std::string> build_codex_args(std::string_view action);

// The answer in a run's standard output: the first line (trimmed, split at
// line feeds, invalid UTF-8 replaced) that begins with "{", parsed; else
// the error "bad_output", or the JSON reader's message.
commands::Answer answer_of_output(std::string_view out);

// Finds the program (`sidecar::find_cli_exe` with the install folder),
// runs it to its end with empty input and answers its answer; the errors
// "cli_not_found" and "spawn_failed". Blocks the calling thread.
commands::Answer run_cli(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& install_dir);

// The commands host_integration and codex_integration.
void register_commands(commands::Registry& registry);

}  // namespace quorvel::shell::hostcalls
