// Connecting AI editors to the engine's MCP server (`quorvel-cli hosts
// list|connect|disconnect|sync`): the table of supported editors (how each
// is detected, where and in which shape its MCP entries live), writing and
// removing the one entry named `quorvel` with a backup and nothing else
// touched, copying the skill, a health probe of the written command, the
// one-time migration of entries an older settings button wrote, and the
// state file hosts.json. Every outcome is a record of steps with stable
// error codes, printed as one JSON line with --json.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::aihosts::hostconnect {

namespace fs = std::filesystem;
using core::Json;

// The host ids in the order of list and sync.
const std::vector<std::string>& host_ids();

struct Launch {
  std::string command;
  std::vector<std::string> args;
};
// The console build beside the running program with `mcp`, when it exists.
std::optional<Launch> mcp_launch();

// The accepted folder, or the reason it was refused.
struct RootCheck {
  std::optional<std::string> folder;
  std::string reason;
};
RootCheck check_project_root(const std::string& path);
Json env_for(const std::string& host, const std::optional<std::string>& root);

// One step record: step, ok, skipped, detail (when set), error_code (when set).
Json make_step(const std::string& name, bool ok, bool skipped = false, const std::string& detail = "",
               const std::string& code = "");

// Applies `change` to a JSON configuration file and answers one step named
// `what`: nothing is written when the file cannot be parsed or the change
// changes nothing; otherwise a backup is made beside it and the new text is
// written into the file (through a link into the file behind it).
Json merge_json_file(const fs::path& path, const std::function<void(Json&)>& change, const std::string& what);
std::string workbuddy_trust_hash(const Launch& launch, const Json& env);
bool same_launch(const Json& found, const Json& wanted);

bool installed(const std::string& host);
bool connected(const std::string& host, const std::optional<Launch>& launch);
Json health(const Launch& launch, const Json& env);

Json connect(const std::string& host, const std::optional<std::string>& project_root);
Json overwrite_skill(const std::string& host, const std::optional<std::string>& project_root);
Json disconnect(const std::string& host);
Json list_hosts();
Json sync(bool upgrade_plugins);
Json migrate_legacy_root(const std::optional<Launch>& launch);
fs::path state_path();
Json load_state();

// `quorvel-cli hosts …`: the exit code.
int cli(const std::vector<std::string>& args);

}  // namespace quorvel::aihosts::hostconnect
