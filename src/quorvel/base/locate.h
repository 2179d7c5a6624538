// Where the product is installed: the desktop app, the engine and above all
// the console build quorvel-cli, through the install manifest install.json
// in the configuration folder or the known installation places. Every
// function takes a platform description so that any platform's layout can
// be computed and checked on this machine.
#pragma once

#include "core/json.h"
#include "core/process.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::locate {

using core::Json;

constexpr int PROTOCOL_VERSION = 1;
constexpr const char* MANIFEST_NAME = "install.json";
constexpr const char* CLI_ENV = "QUORVEL_CLI";
// The desktop shell the user names, before every other place.
constexpr const char* DESKTOP_APP_ENV = "QUORVEL_DESKTOP_APP";
// The desktop shell's file name beside the engine of a build tree.
constexpr const char* DESKTOP_BESIDE_NAME = "quorvel-desktop";

struct Platform {
  std::string name;                                      // "linux", "win32", "darwin"
  core::Environment env;                                 // the environment to read
  std::function<bool(const std::string&)> exists;        // file-existence test
  std::function<std::optional<std::string>()> registry;  // InstallLocation of the uninstall entry
  bool windows() const { return name.rfind("win", 0) == 0; }
  bool mac() const { return name == "darwin"; }
  char sep() const { return windows() ? '\\' : '/'; }
};

// This process: the running platform, its environment, the real file
// system, and no registry.
Platform current();

std::string cli_name(const Platform& p);
std::string desktop_name(const Platform& p);
// Joins with the platform's separator; trailing separators of the first
// part are stripped.
std::string join(const Platform& p, const std::string& a, const std::string& b);
// Folder and name of a path.
std::pair<std::string, std::string> split(const Platform& p, const std::string& path);

std::vector<std::string> install_roots(const Platform& p, const std::vector<std::string>& extra = {});
std::string desktop_exe_for(const Platform& p, const std::string& root);
std::string resource_dir_for(const Platform& p, const std::string& root);
// A data file that ships beside the engine: `resources/<name>` in the
// nearest folder above the running executable that holds it (a build tree
// or an installation), else the path beside the executable.
std::string shipped_resource(const std::string& name);
std::string cli_exe_for(const Platform& p, const std::string& root);
std::vector<std::string> hkcu_install_dirs(const Platform& p);
std::string manifest_dir(const Platform& p);
std::string manifest_path(const Platform& p);

std::optional<Json> read_manifest(const Platform& p, const std::optional<std::string>& path = std::nullopt);
// Writes the manifest; throws std::system_error.
std::string write_manifest(const Json& record, const Platform& p, const std::optional<std::string>& path = std::nullopt);
bool remove_manifest(const Platform& p, const std::optional<std::string>& path = std::nullopt);

struct SelfArgs {
  std::optional<std::string> executable;  // default: this process
  std::optional<bool> frozen;             // default: this build's own answer
  std::optional<std::string> prefix;      // installation prefix of a development install
  std::optional<std::string> version;
};
// Whether this process is a product build from the installer.
bool is_frozen();
Json describe_self(const Platform& p, const SelfArgs& args = {});
std::optional<std::string> find_install_root(const Platform& p, const std::vector<std::string>& extra = {});
// Where the engine looks for the desktop shell, in the order it tries them,
// without duplicates: the shell the user names (QUORVEL_DESKTOP_APP), the
// shell of this very installation, the shell beside this engine, the
// install manifest's `desktop`, the shell under the known install roots.
// Every candidate but the first exists.
std::vector<std::string> desktop_app_candidates(const Platform& p, const SelfArgs& args = {});
// The first candidate that is an existing file: the shell a hand-off starts.
std::optional<std::string> find_desktop_app(const Platform& p, const SelfArgs& args = {});
Json find_cli(const Platform& p, const std::function<std::string(const std::string&)>& which_fn = nullptr);
std::optional<std::string> refresh_manifest(const Platform& p, const std::string& source = "app",
                                            const SelfArgs& args = {});

bool is_reinstall(const Platform& p);
bool consume(const Platform& p);

}  // namespace quorvel::locate
