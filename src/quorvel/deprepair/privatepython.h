// The private Python runtime: a relocatable CPython build, pinned by the
// lock file `resources/private_python_lock.json`, verified byte for byte,
// unpacked into the data folder under `private-python/` and never
// registered anywhere on the system. It is the base interpreter of a
// managed environment on a machine without a suitable Python of its own.
//
// The archive comes from the copy shipped with the app, the verified copy
// cached in `downloads/`, or the lock's URL and then its mirrors, each used
// only when the SHA-256 of the whole file equals the lock's. Nothing runs
// before that check and before every archive member passed its own; until
// the one rename that commits a runtime, nothing under `runtimes/` carries
// a final name. Concurrent requests for one runtime share one provisioning
// on a thread of its own; each caller waits and cancels only for itself.
//
// The provisioning lives in privatepython.cpp; the download, the unpacking
// and the first launch in privatepython_fetch.cpp.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "core/process.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::privatepython {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* LOGGER = "quorvel.privatepython";
inline constexpr const char* LOCK_FILE_NAME = "private_python_lock.json";
// QUORVEL_PRIVATE_PYTHON, trimmed: "1" offers the runtime, "0" withholds it,
// anything else leaves the lock's `enabled`.
inline constexpr const char* SWITCH_ENV = "QUORVEL_PRIVATE_PYTHON";
// Where the publisher of the relocatable builds serves each release as a
// folder; a lock with mirrors must name its archives below it.
inline constexpr const char* RELEASE_PREFIX =
    "https://github.com/astral-sh/python-build-standalone/releases/download/";
// The source hosts that logs may name in plain text.
extern const std::vector<std::string> KNOWN_SOURCE_HOSTS;

inline constexpr const char* ORIGIN_BUNDLED = "bundled";
inline constexpr const char* ORIGIN_CACHED = "cached";
inline constexpr const char* ORIGIN_DOWNLOAD = "download";
inline constexpr const char* ORIGIN_PRESENT = "present";
extern const std::vector<std::string> ORIGINS;  // bundled, cached, download

// Stages of progress, in order.
inline constexpr const char* STAGE_DOWNLOADING = "downloading";
inline constexpr const char* STAGE_VERIFYING = "verifying";
inline constexpr const char* STAGE_EXTRACTING = "extracting";
inline constexpr const char* STAGE_LAUNCHING = "launching";
inline constexpr const char* STAGE_COMMITTED = "committed";
extern const std::vector<std::string> STAGES;

// Steps of a write failure and the kinds of its error.
extern const std::vector<std::string> WRITE_STEPS;
extern const std::vector<std::string> WRITE_ERROR_KINDS;

inline constexpr const char* CODE_NOT_OFFERED = "private_python_not_offered";
inline constexpr const char* CODE_OFFLINE = "private_python_offline";
inline constexpr const char* CODE_SOURCE_UNAVAILABLE = "private_python_source_unavailable";
inline constexpr const char* CODE_HASH_MISMATCH = "private_python_hash_mismatch";
inline constexpr const char* CODE_DISK_LOW = "private_python_disk_low";
inline constexpr const char* CODE_CANCELLED = "private_python_cancelled";
inline constexpr const char* CODE_INVALID_ARCHIVE = "private_python_invalid_archive";
inline constexpr const char* CODE_LAUNCH_FAILED = "private_python_launch_failed";
inline constexpr const char* CODE_WRITE_FAILED = "private_python_write_failed";
inline constexpr const char* CODE_TLS = "private_python_tls";
inline constexpr const char* CODE_SOURCE_CHANGED = "private_python_source_changed";
extern const std::vector<std::string> ERROR_CODES;

inline constexpr int64_t HASH_CHUNK_BYTES = 1048576;
inline constexpr double DEFAULT_WAIT_S = 1800;
inline constexpr int64_t DISK_FACTOR = 5;
inline constexpr int64_t DISK_MARGIN_BYTES = 67108864;
inline constexpr double STALE_S = 3600;
inline constexpr long NETWORK_TIMEOUT_S = 30;
inline constexpr int ATTEMPTS_PER_SOURCE = 2;
inline constexpr int LAUNCH_TIMEOUT_S = 60;
inline constexpr size_t STDERR_KEEP = 400;

// A failure of the private runtime's road: a code of ERROR_CODES, a
// message (the code when none is given) and named details, never a path of
// the machine.
class ProvisionError : public Error {
 public:
  ProvisionError(const std::string& code, const std::string& message = "", Json detail = Json::object())
      : Error(code, message.empty() ? code : message, 500, detail), detail_(std::move(detail)) {}
  const Json& detail() const { return detail_; }
  // {"code", "message", "detail"}.
  Json to_json() const { return Json{{"code", code()}, {"message", message()}, {"detail", detail_}}; }

 private:
  Json detail_;
};

// A write under the private folder failed at `step`: the error kind and
// errno go into the detail.
ProvisionError write_failed(const std::string& step, const std::string& message, int err);

// A lock file that cannot be used; what() names the first failed check.
class InvalidLock : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One target of the lock, as the source of a runtime.
struct Source {
  std::string target, version, release, triple, url, sha256;
  int64_t size = 0;
  std::string archive_root, python_rel;
  bool enabled = false;
  std::vector<std::string> mirrors;  // the mirror URLs, in lock order

  // The lock's URL, then the mirrors.
  std::vector<std::string> urls() const;
  // cpython-<version>-<first 12 digits of the SHA-256>: one set of bytes.
  std::string id() const;
  // The last path segment of the URL, percent escapes decoded.
  std::string archive_name() const;
  // The host of the lock's URL, or empty.
  std::string source_host() const;
  // id, version, target, download_bytes, source_host: no path.
  Json payload() const;
  // The identity a sealed manifest of a shipped archive must carry:
  // schema, target, version, release, archive_root, python_rel, source_id,
  // upstream_sha256, upstream_size, archive_name.
  Json identity() const;
};

// Where the lock ships (the resources folder beside the engine).
fs::path lock_path();
// The validated lock; throws InvalidLock.
Json load_lock(const std::optional<fs::path>& path = std::nullopt);
// Nothing, or InvalidLock naming the first failed check.
void validate_lock(const Json& lock);
// The mirror URLs of one target entry.
std::vector<std::string> mirror_urls(const Json& lock, const Json& target);
// <os>-<arch> of this engine, or nothing.
std::optional<std::string> host_target();
// The source of a target (default the host's) from a lock (default the
// shipped one), or nothing when the target cannot be named, the lock is
// unusable (logged) or the target is absent from it.
std::optional<Source> source_for(const std::optional<std::string>& target = std::nullopt,
                                 const std::optional<Json>& lock = std::nullopt);
// The host's source from the shipped lock (the default of the calls below),
// or from the lock file set_lock_path names (the developer program's
// --lock).
std::optional<Source> host_source();
void set_lock_path(const std::optional<fs::path>& path);
// The host name of a URL, lower-cased; empty when it has none.
std::string host_of(const std::string& url);
// Whether the runtime is offered: the switch, else the lock's `enabled`.
bool offered(const std::optional<Source>& source);

fs::path root_dir();      // <data>/private-python
fs::path runtimes_dir();  // .../runtimes
fs::path downloads_dir(); // .../downloads
fs::path runtime_dir(const Source& source);
fs::path runtime_python(const Source& source);
fs::path archive_path(const Source& source);
fs::path ledger_path();

// The interpreter when the final folder holds it as an executable file;
// starts nothing.
std::optional<fs::path> python_of(const std::optional<Source>& source = host_source());
// offered, target, provisioned, cached, reason (+ payload and
// enabled_by_default with a source); starts nothing.
Json status(const std::optional<Source>& source = host_source());
// What a plan must show before provisioning (nothing when there is no
// source, it is not offered, or it is provisioned). Hashes local archives.
std::optional<Json> offer_payload(const std::optional<Source>& source = host_source());
// The disclosure of an offered, provisioned runtime, or nothing.
std::optional<Json> present_payload(const std::optional<Source>& source = host_source());
// bundled, cached or download, as provisioning would decide now.
std::string archive_origin(const Source& source);
// The usable archive shipped with the app, or nothing.
std::optional<fs::path> bundled_archive(const Source& source);
// The marker environment the not yet provisioned runtime will have.
std::map<std::string, std::string> standin_marker_env(const Source& source);
// Nothing, or private_python_disk_low.
void require_free_disk(const Source& source);

// (stage, bytes done, bytes total); total is always the lock's size.
using Progress = std::function<void(const std::string& stage, int64_t done, int64_t total)>;

struct ProvisionOptions {
  std::function<bool()> cancelled;  // read, never set
  Progress progress;
  double wait_s = DEFAULT_WAIT_S;
  std::string required_origin;  // empty: none; else bundled, cached, download or present
};
// The interpreter of the provisioned runtime; throws ProvisionError.
fs::path provision(const std::optional<Source>& source = host_source(), const ProvisionOptions& options = {});
// The host the in-flight provisioning of that id downloads from now.
std::string downloading_from(const Source& source);
// The ledger record's last_used = now (only when recorded).
void touch(const Source& source);
// The ledger object ({"schema": 1, "runtimes": {...}}).
Json read_ledger();
// One entry per final folder: id, version, current, recorded, last_used.
std::vector<Json> list_runtimes();
// Deletes the runtimes nothing uses, the current one never; their ids.
std::vector<std::string> retire_unused(const std::function<bool(const std::string& id, const fs::path& python)>& in_use,
                                       const std::optional<Source>& source = host_source());

// Settings of the download that only tests and the developer program
// change: a certificate file to trust instead of the system store, the
// release prefix that mirror URLs must start with, and the slow rule's
// and the retry pause's times.
struct DownloadSettings {
  std::string ca_file;
  std::string release_prefix = RELEASE_PREFIX;
  double slow_after_s = 20;
  double slow_remaining_s = 180;
  double retry_pause_s = 1;
};
void set_download_settings(const DownloadSettings& settings);
DownloadSettings download_settings();

// ---- the pieces of one provisioning (privatepython_fetch.cpp) ----

// What the download and the unpacking need of the provisioning that runs
// them: its abort flag, its progress listeners and its current host.
struct FetchContext {
  std::function<bool()> aborted;
  Progress progress;
  std::function<void(const std::string& host)> set_host;
};
// The verified archive downloads/<archive name>; sets `delivered_by` to
// the host of the source that delivered it. Throws ProvisionError (an
// abort: private_python_cancelled).
fs::path download(const Source& source, const FetchContext& context, std::string* delivered_by = nullptr);
// Every member checked, then extracted into `staging`; the top folder
// <staging>/<archive root>.
fs::path extract(const fs::path& archive, const fs::path& staging, const Source& source);
// The same through a private copy of a shipped archive, hashed while it is
// copied and accepted only when it still matches.
fs::path extract_shipped(const fs::path& shipped, const fs::path& staging, const Source& source);
// Nothing, or private_python_invalid_archive.
void check_executable(const fs::path& python);
// The environment of the first launch: the engine's without PYTHON*,
// VIRTUAL_ENV and CONDA_PREFIX, with PYTHONNOUSERSITE=1.
core::Environment launch_env();
// The interpreter's own report (version, prefix, executable); throws
// private_python_launch_failed.
Json first_launch(const fs::path& python, const Source& source);
// Up to 5 tries of a rename, waiting out sharing conflicts (0.2, 0.4, 0.8
// and 1.6 s, cut short by an abort). `in_place` tells whether another
// process already put the target there, which counts as done. With
// `under_lock` each try takes the private runtime lock, checks `aborted`
// and runs `on_renamed` after a rename under it: the commit and the
// cancellation are decided under one lock. Throws
// private_python_write_failed ("改名失败: ...") or, on an abort,
// private_python_cancelled.
struct RenameGuard {
  std::function<bool()> in_place;
  std::function<bool()> aborted;
  bool under_lock = false;
  std::function<void()> on_renamed;
};
void guarded_rename(const fs::path& from, const fs::path& to, const std::string& step, const RenameGuard& guard);
// SHA-256 and size of a file, read in 1 MiB chunks; nothing when unreadable.
std::optional<std::pair<std::string, int64_t>> hash_file(const fs::path& path);

}  // namespace quorvel::privatepython
