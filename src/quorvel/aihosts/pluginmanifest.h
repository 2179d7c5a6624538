// The Codex plug-in's build manifest plugin-build.json: its shape, the
// content digest (each file's relative path, git mode and SHA-256, nothing
// of the machine or the time), the canonical forms of the files whose launch
// command an install may pin, and the checks of a plug-in folder against
// the manifest (a release, an installed and possibly pinned copy, or an old
// release without a manifest). The release tooling, the installer's check of
// an installed copy and the check of a downloaded archive share it, so it
// depends on nothing of the engine.
#pragma once

#include "core/json.h"

#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::aihosts::pluginmanifest {

namespace fs = std::filesystem;
using core::Json;

constexpr int SCHEMA = 1;
constexpr const char* MANIFEST_FILE = "plugin-build.json";
constexpr const char* RECEIPT_FILE = "plugin-release.json";
constexpr const char* PLUGIN_DIR = "codex-plugin";
constexpr const char* CANVAS = "mcp/widget/canvas.html";
constexpr size_t CANVAS_MIN_BYTES = 100000;
constexpr const char* LAUNCHER = "mcp/launch";
constexpr const char* LAUNCHER_CMD = "mcp/launch.cmd";

// A shape that does not hold; the message is one sentence for the user.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Modes = std::map<std::string, std::string>;  // relative path -> "100644" / "100755"

struct FileEntry {
  std::string path, sha256;
  unsigned long long size = 0;
  std::string mode;
};

struct Described {
  std::vector<FileEntry> files;
  Json pinnable = Json::object();
};

struct Canonical {
  std::string bytes;
  std::vector<std::string> commands;
};

std::vector<std::string> walk(const fs::path& plugin_dir);
Described describe(const fs::path& plugin_dir, const Modes& modes = {});
std::string content_digest(const std::vector<std::array<std::string, 3>>& path_mode_sha);
Json write_build_manifest(const fs::path& plugin_dir, const Modes& modes, const std::string& source_sha,
                          const std::string& fingerprint, const std::optional<std::string>& lockfile_sha256,
                          const Json& toolchain, const std::string& min_quorvel_version, const Json& audit);
std::optional<Json> read_manifest(const fs::path& plugin_dir);
void check_manifest_shape(const Json& data, const std::string& where);
Canonical canonical(const std::string& rel, const std::string& data);
Canonical canonical_mcp(const std::string& data);
Canonical canonical_yaml(const std::string& data);
bool is_pinnable(const std::string& rel);
std::string mcp_config_rel(const fs::path& plugin_dir);
std::vector<std::string> widget_problems(const fs::path& path, const std::optional<std::string>& expect_fingerprint);

struct VerifyOptions {
  std::optional<std::string> source_sha, version, expect_content_digest;
  bool installed = false;
  bool legacy = false;
  bool command_policy = true;
};
std::vector<std::string> verify_dir(const fs::path& plugin_dir, const VerifyOptions& options = {});

std::optional<std::array<long, 3>> semver(const std::string& text);
std::string sha256_bytes(std::string_view data);
std::string sha256_file(const fs::path& path);
// A value in single or double quotes without them.
std::string unquote(const std::string& value);

}  // namespace quorvel::aihosts::pluginmanifest
