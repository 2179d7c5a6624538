// Managed installations of the coding-agent programs (Codex CLI, Claude
// Code) in the data folder's `cli`, without npm or a terminal. The lock
// file that ships beside the engine (resources/managed_cli_lock.json) is the
// only authority on what to download, how big it is, which tree it unpacks
// to and where the entry file lies. An install downloads one archive (or a
// raw binary) from the lock's ordered sources, checks its SHA-256, unpacks
// it member by member under strict rules, checks the digest of the whole
// tree, starts the entry with --version, renames the checked folder into
// place, switches the atomic pointer `current.json` and retires the other
// versions. Every failed check rejects the install with a ManagedCliError;
// a digest mismatch tries no other source.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::managedcli {

namespace fs = std::filesystem;
using core::Json;

constexpr int LOCK_SCHEMA = 1;
inline constexpr std::array<const char*, 2> LOCK_PARTS = {"resources", "managed_cli_lock.json"};
constexpr const char* DIRNAME = "cli";
constexpr const char* POINTER_NAME = "current.json";
constexpr const char* STAGING_PREFIX = ".staging-";
constexpr const char* DOWNLOADS_DIRNAME = ".downloads";
constexpr long NETWORK_TIMEOUT_S = 30;
constexpr int DOWNLOAD_ATTEMPTS = 2;
constexpr size_t CHUNK = 1048576;
constexpr size_t READ_BYTES = 65536;
constexpr double SLOW_GRACE_S = 20.0;
constexpr double SLOW_ETA_S = 180.0;
constexpr long PROBE_TIMEOUT_S = 60;
constexpr long long DISK_MARGIN_BYTES = 67108864;
constexpr long STALE_STAGING_S = 3600;

inline constexpr std::array<std::string_view, 10> ERROR_CODES = {
    "managed_cli_offline",          "managed_cli_tls",         "managed_cli_source_unavailable",
    "managed_cli_hash_mismatch",    "managed_cli_unsupported_platform", "managed_cli_disk_full",
    "managed_cli_invalid_archive",  "managed_cli_write_failed", "managed_cli_launch_failed",
    "managed_cli_cancelled"};
inline constexpr std::array<std::string_view, 4> PHASES = {"download", "verify", "extract", "probe"};
// The programs a lock may name, and the source keys registered for each.
inline constexpr std::array<std::string_view, 2> PROGRAMS = {"codex", "claude"};
inline constexpr std::array<std::string_view, 3> SOURCE_KEYS = {"npmjs", "mirror", "gcs"};

// A failed install: `code` one of ERROR_CODES, the detail fields in params()
// (an object, empty when none).
class ManagedCliError : public Error {
 public:
  ManagedCliError(const std::string& code, const std::string& message = "", Json detail = Json::object())
      : Error(code, message.empty() ? code : message, 409, std::move(detail)) {}
  const Json& detail() const { return params(); }
};

// A lock that fails validation: what() names the failing field.
class LockError : public std::invalid_argument {
 public:
  explicit LockError(const std::string& field) : std::invalid_argument(field) {}
};

// The three registered source hosts (host, or host:port), compiled in.
struct SourceHosts {
  std::string npmjs;
  std::string mirror;
  std::string gcs;
};
// The hosts in force: the compiled ones, or those the developer program or
// a unit test put in their place (set_tool_overrides).
SourceHosts source_hosts();
// The registered prefix ("https://" + host + path prefix) of a program's
// source key; empty when the key is not registered for the program.
std::string source_prefix(std::string_view program, std::string_view key);
// SOURCE_HOSTS and MIRROR_HOSTS of the hosts in force.
std::vector<std::string> registered_hosts();
std::vector<std::string> mirror_hosts();

// The managed child environment of a program (DISABLE_AUTOUPDATER=1 for
// claude; nothing for codex).
std::map<std::string, std::string> managed_child_env(std::string_view program);

struct ArchiveSource {
  std::string key;
  std::string url;
  long long size = 0;
  std::string sha256;
  std::string strip;
  std::string only;
  bool raw = false;
  // The URL's host name (without a port); empty when none.
  std::string host() const;
  // The URL's host and port as written.
  std::string authority() const;
};

struct ManagedCli {
  std::string name;
  std::string version;
  std::string platform;
  std::string triple;
  std::string entrypoint;
  std::string tree_sha256;
  long long unpacked_size = 0;
  long long file_count = 0;
  std::vector<ArchiveSource> sources;
  // version-<first 12 hex of tree_sha256>
  std::string id() const;
  long long download_bytes() const;
  // name, version, platform, download_bytes, source_host
  Json to_payload() const;
};

// What the developer program (build/quorvel-agents) and unit tests put in
// place of the shipped lock, the compiled source hosts (key to host:port;
// the lock's rules still hold for them), the trust store (a PEM file) and
// the slow-source timings. The engine never sets them.
struct ToolOverrides {
  std::optional<fs::path> lock_path;
  std::map<std::string, std::string> source_hosts;
  std::string ca_file;
  std::optional<double> slow_grace_s;
  std::optional<double> slow_eta_s;
  std::optional<double> retry_pause_s;
};
void set_tool_overrides(ToolOverrides overrides);

// The take-over of a program's folder from a former packaged install's
// private area (the data migration's adopt_dir), installed by the wiring;
// without it nothing is taken over.
struct Adoption {
  std::function<bool(const std::vector<std::string>& parts, const std::function<bool(const fs::path&)>& check)>
      adopt_dir;
};
void set_adoption(Adoption adoption);
// What set_adoption installed (a copy).
Adoption installed_adoption();

// The shipped lock: resources/managed_cli_lock.json beside the engine (a
// test build takes QUORVEL_MANAGED_CLI_LOCK instead when it is set).
fs::path lock_path();
// Reads and validates a lock (the shipped one by default). Throws LockError
// for a lock that fails validation and std::runtime_error when it cannot
// be read or parsed.
Json load_lock(const std::optional<fs::path>& path = std::nullopt);
// Throws LockError naming the first failing field.
void validate_lock(const Json& lock);

// The platform key of this machine (linux-x64, darwin-arm64, win32-x64, ...)
// or nothing; host_platform_for computes it for a system ("linux", "darwin",
// "win32") and machine name.
std::optional<std::string> host_platform();
std::optional<std::string> host_platform_for(std::string_view system, std::string_view machine);

// The lock entry of a program on a platform (this machine's by default),
// with its sources in try order (mirror hosts first in the mainland
// region); nothing when the lock lacks the program or the platform. A lock
// that cannot be read or validated throws.
std::optional<ManagedCli> cli_for(const std::string& name, const std::optional<std::string>& platform = std::nullopt,
                                  const std::optional<Json>& lock = std::nullopt);
// Whether a managed install exists for this machine; never touches the
// network and never throws.
bool offered(const std::string& name);

// The program's folder under data/cli (after the one-time adoption).
fs::path root_dir(const std::string& name);
// The pointer's version, or nothing.
std::optional<std::string> installed_version(const std::string& name);
// The current entry file, or nothing (not installed, bad pointer, no lock
// entry, file missing). No network, no child process.
std::optional<fs::path> entrypoint(const std::string& name, const std::optional<ManagedCli>& cli = std::nullopt);
// The entry file's folder, or nothing (any failure).
std::optional<fs::path> bin_dir(const std::string& name);
// The managed child environment of the program whose folder holds `path`
// (links resolved); empty for any other path.
std::map<std::string, std::string> child_env(const std::optional<std::string>& path);
// offered, installed, version (only when installed), latest (or null).
Json status(const std::string& name);
// Throws managed_cli_disk_full (need_bytes, free_bytes) when the program
// folder's volume lacks the largest source size plus the unpacked size plus
// DISK_MARGIN_BYTES.
void require_free_disk(const ManagedCli& cli);

// Progress: (phase, done, total); runs on the installing thread, and an
// exception it throws is logged and ignored.
using Progress = std::function<void(std::string_view phase, long long done, long long total)>;

// Installs the program (or finds it installed) and gives the entry file's
// path. Throws ManagedCliError.
fs::path provision(const std::string& name = "codex", const std::optional<ManagedCli>& cli = std::nullopt,
                   const std::atomic<bool>* cancel = nullptr, const Progress& progress = nullptr);

struct TreeDigest {
  std::string sha256;
  long long files = 0;
  long long bytes = 0;
};
// The digest of a folder's files (rows "path\tsize\tsha256\n" sorted by
// path); a link or special file throws managed_cli_invalid_archive.
TreeDigest tree_digest(const fs::path& folder, const std::function<void(long long)>& progress = nullptr);

}  // namespace quorvel::managedcli
