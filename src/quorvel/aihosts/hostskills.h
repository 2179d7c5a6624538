// The skill installer: copies the quorvel-figure skill that ships beside the
// engine into the AI editors' user-level skill folders, removes those copies
// again, tells in which state each editor's copy is, and runs the skill's
// scripts for `quorvel-cli skill-script`. Each copy carries a record file
// whose digest separates copies written here, copies written here and changed
// since, and folders of the same name that are someone else's: the last two
// are never overwritten or deleted unless the user asks to overwrite a changed
// copy. It never uses the network.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::aihosts::hostskills {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* SKILL_NAME = "quorvel-figure";
constexpr const char* RECORD_FILE = ".quorvel-skill.json";
constexpr const char* WRITTEN_BY = "quorvel-hosts";

// Outcome of install_skill and remove_skill.
struct SkillResult {
  bool ok = true;
  std::string state;
  bool skipped = false;
  std::string detail;
  std::string error_code;
};

// Whether the host has skill folders (claude-desktop and codex have none).
bool supports(const std::string& host);
// Whether the host reads the skill through the server's guide instead.
bool builtin(const std::string& host);
// The host's skill folders, worked out now (TRAE's only where its editor
// folder exists).
std::vector<fs::path> skill_folders(const std::string& host);
// The skill tree beside the engine, when its SKILL.md is a file.
std::optional<fs::path> skill_source();
// The tree digest (64 lowercase hex digits); throws std::filesystem_error.
std::string tree_sha256(const fs::path& root);
// missing, modified, stale or current.
std::string classify(const fs::path& copy, const std::optional<std::string>& source_digest);
// builtin, modified, stale, missing or current.
std::string skill_state(const std::string& host);
SkillResult install_skill(const std::string& host, bool force = false);
SkillResult remove_skill(const std::string& host);
std::optional<std::string> installed_version(const std::string& host);
// `quorvel-cli skill-script <name> [arguments…]`: the exit code.
int run_script_cli(const std::vector<std::string>& args);

}  // namespace quorvel::aihosts::hostskills
