// The launcher check of the installed Codex plug-in: whether the command in
// its MCP configuration really starts the plug-in's launcher mcp/server.py
// on this machine (decided by running it the way Codex would), the choice of
// an interpreter that was seen to start it, and pinning that interpreter's
// absolute path into the MCP configuration and every skill's
// agents/openai.yaml together, or into neither. Also the bounded child runs
// of the plug-in installer.
#pragma once

#include "core/json.h"
#include "core/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::aihosts::codexlauncher {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* PROBE_MARKER = "quorvel-python-ok";

struct Ran {
  int code = 0;             // 127 missing program, 124 time-out, 126 other start error
  std::string out;          // standard output then standard error, trimmed (or the start failure)
  std::string stdout_text;  // standard output alone
};
// Runs to the end within `timeout_s`; never throws.
Ran run(const std::vector<std::string>& argv, int timeout_s, const core::Environment& env);
// The engine's environment with bytecode writing off for the whole tree.
core::Environment health_environment();
// The last line of a text that is a JSON object.
std::optional<Json> last_json_line(const std::string& text);

std::optional<std::string> plugin_python();
std::pair<bool, std::string> launcher_starts(const std::string& command, const fs::path& server);
std::string plugin_relative_command(const fs::path& plugin_dir, const std::string& command);
std::optional<std::string> verified_interpreter(const fs::path& server, const std::optional<std::string>& interpreter);
// The step `interpreter` of the installer.
Json interpreter_step(const fs::path& plugin_dir, const std::optional<std::string>& interpreter, bool apply);
// Pins both kinds of file; the labels of the changed files. Throws
// atomicio::AtomicWriteError, leaving every file as it was.
std::vector<std::string> pin_launcher_command(const fs::path& plugin_dir, const std::string& command);
std::string replace_dependency_command(const std::string& text, const std::string& command);
std::string yaml_scalar(const std::string& value);

}  // namespace quorvel::aihosts::codexlauncher
