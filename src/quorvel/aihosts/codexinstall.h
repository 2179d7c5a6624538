// The Codex plug-in installer (`quorvel-cli codex install|doctor|upgrade|
// uninstall`): asks Codex to register the maker's marketplace and add the
// plug-in, falls back to the release branch's checked archive as a local
// marketplace when Codex cannot start git, checks that the launcher command
// of the installed copy starts the plug-in's launcher (pinning it to a
// verified interpreter when it does not), checks the copy against its build
// manifest and runs the plug-in's health check. Every outcome is a list of
// steps with stable codes; what is registered or installed is always what
// a `codex` process answers.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::aihosts::codexinstall {

namespace fs = std::filesystem;
using core::Json;

struct FoundCli {
  std::optional<std::string> path;
  std::vector<std::string> places;  // the places searched, in order
};
FoundCli find_codex();

// Codex's home folder (CODEX_HOME, else ~/.codex).
fs::path codex_home();
// The cached copies of the plug-in, sorted; a folder counts only when its
// .codex-plugin/plugin.json names the plug-in.
std::vector<fs::path> cached_plugin_dirs();
// The single cached copy, none when there are none or several.
std::optional<fs::path> installed_plugin_dir();

struct PipelineResult {
  bool ok = false;
  Json steps = Json::array();
  Json summary = Json::object();
};
// doctor: (false, false); install: (true, false); upgrade: (true, true).
PipelineResult run_pipeline(bool apply, bool upgrade);
// codex_cli, plugin, marketplace; ok when every step is.
Json uninstall_steps();

// Probes the managed marketplace's lock: free, busy, or another error.
enum class LockProbe { Free, Busy, Error };
LockProbe probe_marketplace_lock();

// `quorvel-cli codex …`: the exit code.
int cli(const std::vector<std::string>& args);

}  // namespace quorvel::aihosts::codexinstall
