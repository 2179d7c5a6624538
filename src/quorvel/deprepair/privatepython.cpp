/*
 * Installs a CPython runtime pinned by a JSON lock file into a private folder of the data
 * directory, from a bundled archive, a cached one or a download. The lock entry of a target
 * becomes a Source, whose id names the runtime folder and the job that makes it. provision()
 * starts one detached thread per id, and callers asking for the same id meanwhile join that job.
 * The thread obtains the archive, extracts it into a staging folder, launches the interpreter
 * once, renames the result into place and then records it in the ledger. One recursive lock guards
 * the job table, the shared job state and ledger updates. Whether a runtime is present is decided
 * by its interpreter file, not by the ledger.
 */
#include "quorvel/deprepair/privatepython.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "core/urlencode.h"
#include "quorvel/base/config.h"
#include "quorvel/base/locate.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/deprepair/privatepython_bundle.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/base/logsafe.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace quorvel::privatepython {

// Used when failures are logged. validate_lock does not consult this list, so a lock may name a
// mirror on another host.
const std::vector<std::string> KNOWN_SOURCE_HOSTS = {"github.com", "registry.npmmirror.com"};
const std::vector<std::string> ORIGINS = {ORIGIN_BUNDLED, ORIGIN_CACHED, ORIGIN_DOWNLOAD};
const std::vector<std::string> STAGES = {STAGE_DOWNLOADING, STAGE_VERIFYING, STAGE_EXTRACTING, STAGE_LAUNCHING,
                                         STAGE_COMMITTED};
// The log calls pass an error's step through this list, so a new step name given to write_failed
// belongs here too.
const std::vector<std::string> WRITE_STEPS = {"mkdir",        "extract",       "staging",
                                              "snapshot",     "unexpected",    "archive_read",
                                              "archive_write", "commit_rename", "archive_replace"};
// Has to hold each name that error_kind can return, because the log calls pass the kind through
// this list.
const std::vector<std::string> WRITE_ERROR_KINDS = {"BlockingIOError",  "FileExistsError",    "PermissionError",
                                                    "FileNotFoundError", "IsADirectoryError", "NotADirectoryError",
                                                    "OSError"};
const std::vector<std::string> ERROR_CODES = {CODE_NOT_OFFERED,     CODE_OFFLINE,        CODE_SOURCE_UNAVAILABLE,
                                              CODE_HASH_MISMATCH,   CODE_DISK_LOW,       CODE_CANCELLED,
                                              CODE_INVALID_ARCHIVE, CODE_LAUNCH_FAILED,  CODE_WRITE_FAILED,
                                              CODE_TLS,             CODE_SOURCE_CHANGED};

namespace {

// Recursive because guarded_rename holds it while calling guard.aborted, which takes it again
// through job_aborted.
std::recursive_mutex& runtime_lock() {
  static std::recursive_mutex m;
  return m;
}

std::mutex settings_mu;
// The reference may be used only while settings_mu is held; callers outside get a copy from
// download_settings().
DownloadSettings& settings_store() {
  static DownloadSettings s;
  return s;
}

int64_t now_s() { return static_cast<int64_t>(core::now_seconds()); }

// Gives an errno the name of the Python exception class for it. Zero and unlisted values, EBUSY
// among them, become OSError.
std::string error_kind(int err) {
  switch (err) {
    case EAGAIN: return "BlockingIOError";
    case EEXIST: return "FileExistsError";
    case EACCES:
    case EPERM: return "PermissionError";
    case ENOENT: return "FileNotFoundError";
    case EISDIR: return "IsADirectoryError";
    case ENOTDIR: return "NotADirectoryError";
    default: return "OSError";
  }
}

// False for empty text, so a version such as "1..3" fails in validate_lock and a staging name
// without a pid tail is not parsed as a number.
bool is_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Upper case is refused because the lock's digest is later compared as text with the output of
// hash_file.
bool is_hex64(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string nonempty_text(const Json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key) || !obj[key].is_string() || obj[key].get<std::string>().empty())
    throw InvalidLock(where + "." + key + " 缺失或不是非空文本");
  return obj[key].get<std::string>();
}

// The last path segment of a URL (before any query), as written.
std::string last_segment(const std::string& url) {
  // Without a query or fragment find_first_of gives npos and substr keeps the whole text.
  // "a/b.tar.gz?x=1" gives "b.tar.gz", and text ending in a slash gives an empty segment.
  std::string path = url.substr(0, url.find_first_of("?#"));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An unreadable file and text that is not JSON both give nullopt, so callers cannot tell the two
// apart.
std::optional<Json> read_json_file(const fs::path& path) {
  auto text = atomicio::try_read_file(path);
  if (!text) return std::nullopt;
  return core::try_parse_json(*text);
}

// stat follows symbolic links, so an interpreter that is a link to a regular executable file
// counts, while a dangling link does not.
bool executable_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::string host_of(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 literal is returned up to its closing bracket, since the cut at the first
  // colon below would break it.
  if (!rest.empty() && rest[0] == '[') return rest.substr(0, rest.find(']') + 1);
  return core::to_lower_ascii(rest.substr(0, rest.find(':')));
}

// The errno key is present only for a nonzero err; log_failure prints "-" where it is absent.
ProvisionError write_failed(const std::string& step, const std::string& message, int err) {
  Json detail{{"step", step}, {"exc_type", error_kind(err)}};
  if (err) detail["errno"] = err;
  return ProvisionError(CODE_WRITE_FAILED, message, detail);
}

void set_download_settings(const DownloadSettings& settings) {
  std::lock_guard<std::mutex> g(settings_mu);
  settings_store() = settings;
}

DownloadSettings download_settings() {
  std::lock_guard<std::mutex> g(settings_mu);
  return settings_store();
}

// ------------------------------------------------------------------ lock

fs::path lock_path() { return locate::shipped_resource(LOCK_FILE_NAME); }

// Throws InvalidLock at the first broken rule. source_for and mirror_urls read the fields without
// checking them again, so a field they come to rely on needs its check here.
void validate_lock(const Json& lock) {
  if (!lock.is_object()) throw InvalidLock("锁文件不是 JSON 对象");
  if (!lock.contains("schema") || !lock["schema"].is_number_integer() || lock["schema"] != 1)
    throw InvalidLock("schema 不是 1");
  if (!lock.contains("python") || !lock["python"].is_object()) throw InvalidLock("python 不是对象");
  const Json& py = lock["python"];
  std::string version = nonempty_text(py, "version", "python");
  // Three runs of digits are required: "1.2.3" passes, "1.2" and "1.2.3rc1" do not.
  // standin_marker_env builds the short version from the first two parts.
  auto parts = core::split(version, '.');
  if (parts.size() != 3 || !std::all_of(parts.begin(), parts.end(), is_digits))
    throw InvalidLock("python.version 不是三段的版本号");
  if (nonempty_text(py, "implementation", "python") != "cpython") throw InvalidLock("python.implementation 不是 cpython");
  std::string release = nonempty_text(py, "release", "python");
  if (nonempty_text(py, "flavor", "python") != "install_only") throw InvalidLock("python.flavor 不是 install_only");
  nonempty_text(py, "archive_root", "python");
  bool has_mirrors = false;
  if (py.contains("mirrors")) {
    if (!py["mirrors"].is_array()) throw InvalidLock("python.mirrors 不是列表");
    for (const auto& m : py["mirrors"]) {
      if (!m.is_object()) throw InvalidLock("镜像不是对象");
      nonempty_text(m, "name", "mirror");
      std::string base = nonempty_text(m, "base", "mirror");
      // The closing slash matters because mirror_urls joins base, release and file name by plain
      // concatenation.
      if (!core::starts_with(base, "https://") || !core::ends_with(base, "/"))
        throw InvalidLock("镜像 base 必须是以 / 结尾的 https 地址");
      has_mirrors = true;
    }
  }
  if (!lock.contains("targets") || !lock["targets"].is_object() || lock["targets"].empty())
    throw InvalidLock("targets 缺失或为空");
  // Read once before the loop, so that all targets are checked against the same settings even if
  // another thread changes them meanwhile.
  const std::string prefix = download_settings().release_prefix;
  for (const auto& [name, t] : lock["targets"].items()) {
    const std::string where = "targets." + name;
    if (!t.is_object()) throw InvalidLock(where + " 不是对象");
    std::string os = nonempty_text(t, "os", where), arch = nonempty_text(t, "arch", where);
    // host_target builds its lookup key in this same os-arch form, so an entry under another name
    // could not be found for the host.
    if (name != os + "-" + arch) throw InvalidLock(where + " 的名字与 os-arch 不符");
    nonempty_text(t, "triple", where);
    std::string url = nonempty_text(t, "url", where);
    if (!core::starts_with(url, "https://")) throw InvalidLock(where + ".url 不是 https 地址");
    // With mirrors, the upstream address must be prefix, release, slash and a bare file name,
    // because mirror_urls rebuilds the mirror addresses from the release and that last segment
    // alone. A lock without mirrors may use another https address.
    if (has_mirrors) {
      std::string head = prefix + release + "/";
      if (!core::starts_with(url, head) || url.size() == head.size() ||
          url.substr(head.size()).find('/') != std::string::npos)
        throw InvalidLock(where + ".url 不在发布地址之下");
    }
    if (!t.contains("sha256") || !t["sha256"].is_string() || !is_hex64(t["sha256"].get<std::string>()))
      throw InvalidLock(where + ".sha256 不是 64 位小写十六进制");
    if (!t.contains("size") || !t["size"].is_number_integer() || t["size"].get<int64_t>() <= 0)
      throw InvalidLock(where + ".size 不是正整数");
    std::string rel = nonempty_text(t, "python_rel", where);
    // The value is appended to the runtime folder. An absolute right side of fs::path's slash
    // operator replaces the left side, and a ".." segment would climb out of the folder.
    if (rel[0] == '/' || rel[0] == '\\') throw InvalidLock(where + ".python_rel 是绝对路径");
    for (const auto& seg : core::split(rel, '/'))
      if (seg == "..") throw InvalidLock(where + ".python_rel 越界");
    if (!t.contains("enabled") || !t["enabled"].is_boolean()) throw InvalidLock(where + ".enabled 不是布尔值");
  }
}

// Reports an unreadable file, text that is not JSON and a broken rule alike as InvalidLock, so
// callers have one exception type to catch.
Json load_lock(const std::optional<fs::path>& path) {
  fs::path p = path.value_or(lock_path());
  std::ifstream in(p, std::ios::binary);
  if (!in) throw InvalidLock("锁文件读不了");
  std::stringstream ss;
  ss << in.rdbuf();
  auto lock = core::try_parse_json(ss.str());
  if (!lock) throw InvalidLock("锁文件不是 JSON");
  validate_lock(*lock);
  return *lock;
}

// Keeps the order of the lock. Base "B/", release "R1" and a target address ending in "/py.tar.gz"
// give "B/R1/py.tar.gz"; a query of the upstream address is dropped.
std::vector<std::string> mirror_urls(const Json& lock, const Json& target) {
  std::vector<std::string> out;
  const Json& py = lock["python"];
  if (!py.contains("mirrors")) return out;
  const std::string release = core::json_str(py, "release");
  const std::string file = last_segment(core::json_str(target, "url"));
  for (const auto& m : py["mirrors"]) out.push_back(core::json_str(m, "base") + release + "/" + file);
  return out;
}

// Returns nullopt for another system or an unknown architecture, which source_for passes on as no
// source.
std::optional<std::string> host_target() {
  std::string os = sysprobe::host_os();
  if (os != "windows" && os != "macos" && os != "linux") return std::nullopt;
  std::string arch = runtime::host_arch();
  if (arch.empty()) return std::nullopt;
  return os + "-" + arch;
}

// Without arguments it uses the host's target and the shipped lock. An unusable lock is logged and
// gives nullopt, as does a target the lock lacks. A disabled target still gives a Source, because
// offered() makes that decision.
std::optional<Source> source_for(const std::optional<std::string>& target, const std::optional<Json>& lock) {
  auto name = target ? target : host_target();
  if (!name) return std::nullopt;
  Json l;
  try {
    if (lock) {
      validate_lock(*lock);
      l = *lock;
    } else {
      l = load_lock();
    }
  } catch (const InvalidLock& e) {
    log::warning(LOGGER, "私有 Python 锁文件不可用: %s", e.what());
    return std::nullopt;
  }
  if (!l["targets"].contains(*name)) return std::nullopt;
  const Json& t = l["targets"][*name];
  const Json& py = l["python"];
  Source s;
  s.target = *name;
  s.version = core::json_str(py, "version");
  s.release = core::json_str(py, "release");
  s.triple = core::json_str(t, "triple");
  s.url = core::json_str(t, "url");
  s.sha256 = core::to_lower_ascii(core::json_str(t, "sha256"));
  s.size = t["size"].get<int64_t>();
  s.archive_root = core::json_str(py, "archive_root");
  s.python_rel = core::json_str(t, "python_rel");
  s.enabled = t["enabled"].get<bool>();
  s.mirrors = mirror_urls(l, t);
  return s;
}

namespace {
std::mutex host_lock_mu;
// Replaces the shipped lock file for host_source() alone; source_for() without a lock goes on
// reading the shipped one.
std::optional<fs::path> host_lock_override;
}  // namespace

void set_lock_path(const std::optional<fs::path>& path) {
  std::lock_guard<std::mutex> g(host_lock_mu);
  host_lock_override = path;
}

std::optional<Source> host_source() {
  std::optional<fs::path> p;
  {
    // The path is copied under the mutex and the file is read after its release, so set_lock_path
    // does not wait for disk access.
    std::lock_guard<std::mutex> g(host_lock_mu);
    p = host_lock_override;
  }
  if (!p) return source_for();
  try {
    // load_lock runs here before source_for is entered, outside the try block in there, which is
    // why InvalidLock is caught in this function as well.
    return source_for(std::nullopt, load_lock(*p));
  } catch (const InvalidLock& e) {
    log::warning(LOGGER, "私有 Python 锁文件不可用: %s", e.what());
    return std::nullopt;
  }
}

// The switch overrides the lock both ways: "1" offers a target the lock disables and "0" withholds
// an enabled one. Other values fall back to the lock. Without a source the switch cannot offer
// anything.
bool offered(const std::optional<Source>& source) {
  if (!source) return false;
  if (auto v = core::env_get(SWITCH_ENV)) {
    std::string t = core::trim(*v);
    if (t == "1") return true;
    if (t == "0") return false;
  }
  return source->enabled;
}

// The upstream address comes first, then the mirrors in the order of the lock.
std::vector<std::string> Source::urls() const {
  std::vector<std::string> out{url};
  out.insert(out.end(), mirrors.begin(), mirrors.end());
  return out;
}
// Version "1.2.3" and a digest starting "0123456789ab" give "cpython-1.2.3-0123456789ab". A
// changed archive of the same version therefore gets a new folder beside the old one, which
// retire_unused can remove later.
std::string Source::id() const { return "cpython-" + version + "-" + sha256.substr(0, 12); }
// Percent escapes are undone for the name on disk: "a%2Bb.tar.gz" is stored as "a+b.tar.gz".
std::string Source::archive_name() const { return core::percent_decode(last_segment(url)); }
std::string Source::source_host() const { return host_of(url); }
Json Source::payload() const {
  return Json{{"id", id()}, {"version", version}, {"target", target}, {"download_bytes", size},
              {"source_host", source_host()}};
}
// Handed to privatepython_bundle::accepts, so that a bundled archive whose digest differs from the
// lock can be judged against the upstream one.
Json Source::identity() const {
  return Json{{"schema", 1},
              {"target", target},
              {"version", version},
              {"release", release},
              {"archive_root", archive_root},
              {"python_rel", python_rel},
              {"source_id", id()},
              {"upstream_sha256", sha256},
              {"upstream_size", size},
              {"archive_name", archive_name()}};
}

// ------------------------------------------------------------------ layout

fs::path root_dir() { return config::data_dir() / "private-python"; }
// Staging folders are made in here too, beside the final folders, so code that walks this folder
// has to expect names starting with ".staging-".
fs::path runtimes_dir() { return root_dir() / "runtimes"; }
fs::path downloads_dir() { return root_dir() / "downloads"; }
fs::path runtime_dir(const Source& source) { return runtimes_dir() / source.id(); }
fs::path runtime_python(const Source& source) { return runtime_dir(source) / source.python_rel; }
fs::path archive_path(const Source& source) { return downloads_dir() / source.archive_name(); }
fs::path ledger_path() { return root_dir() / "ledger.json"; }

// The test for a runtime being present: the interpreter is an executable regular file. It is not
// launched here, and the ledger is not asked.
std::optional<fs::path> python_of(const std::optional<Source>& source) {
  if (!source) return std::nullopt;
  fs::path p = runtime_python(*source);
  if (!executable_file(p)) return std::nullopt;
  return p;
}

// Reads in chunks, so memory use does not grow with the archive. The last read usually comes up
// short and sets the fail bit, yet gcount still gives its bytes. An empty file gives the digest of
// nothing and size 0.
std::optional<std::pair<std::string, int64_t>> hash_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  core::Sha256 h;
  std::string buf(HASH_CHUNK_BYTES, '\0');
  int64_t total = 0;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n > 0) {
      h.update(std::string_view(buf.data(), static_cast<size_t>(n)));
      total += n;
    }
  }
  if (in.bad()) return std::nullopt;
  return std::make_pair(h.hex_digest(), total);
}

// Returns the first acceptable file in folder order; an unreadable or rejected one is logged and
// the search goes on. A candidate is hashed in full on each call, so this is no cheap lookup.
std::optional<fs::path> bundled_archive(const Source& source) {
  for (const auto& dir : runtime::private_python_bundle_dirs()) {
    fs::path p = dir / source.archive_name();
    if (!runtime::is_file(p)) continue;
    auto h = hash_file(p);
    if (!h) {
      log::warning(LOGGER, "包内私有 Python 归档读不了: %s", p.string());
      continue;
    }
    if (h->first == source.sha256) return p;
    if (privatepython_bundle::accepts(source.identity(), p, h->first, h->second)) return p;
    log::warning(LOGGER, "包内私有 Python 归档 SHA-256 与锁不符，不用它（期望 %s，实得 %s）", source.sha256, h->first);
  }
  return std::nullopt;
}

namespace {
// The digest decides, not the name: a file left under the right name with other content counts as
// absent.
bool cache_usable(const Source& source) {
  fs::path p = archive_path(source);
  if (!runtime::is_file(p)) return false;
  auto h = hash_file(p);
  return h && h->first == source.sha256;
}
}  // namespace

// Bundled comes before cached and cached before download, the order in which obtain_archive looks
// when no origin is required, so a plan names the origin that a run would take.
std::string archive_origin(const Source& source) {
  if (bundled_archive(source)) return ORIGIN_BUNDLED;
  if (cache_usable(source)) return ORIGIN_CACHED;
  return ORIGIN_DOWNLOAD;
}

// Hashes nothing, so "cached" here says only that a file lies at the archive path and no runtime
// is present yet. offer_payload gives the verified answer.
Json status(const std::optional<Source>& source) {
  bool off = offered(source);
  Json s{{"offered", off},
         {"target", source ? Json(source->target) : Json(host_target().value_or(""))},
         {"provisioned", python_of(source).has_value()},
         {"cached", source && !python_of(source) && runtime::is_file(archive_path(*source))},
         {"reason", off ? "" : CODE_NOT_OFFERED}};
  if (source) {
    s["payload"] = source->payload();
    s["enabled_by_default"] = source->enabled;
  }
  return s;
}

// The payload for a runtime that still has to be made; present_payload covers one that is already
// in place. Both give nullopt for a source that is not offered.
std::optional<Json> offer_payload(const std::optional<Source>& source) {
  if (!source || !offered(source) || python_of(source)) return std::nullopt;
  Json p = source->payload();
  std::string origin = archive_origin(*source);
  p["required"] = true;
  p["origin"] = origin;
  p["cached"] = origin != ORIGIN_DOWNLOAD;
  // A bundled or cached archive costs no download, so its payload says 0 bytes and no network even
  // though the Source has a size.
  p["download_bytes"] = origin == ORIGIN_DOWNLOAD ? source->size : 0;
  p["network_required"] = origin == ORIGIN_DOWNLOAD;
  return p;
}

std::optional<Json> present_payload(const std::optional<Source>& source) {
  if (!source || !offered(source) || !python_of(source)) return std::nullopt;
  Json p = source->payload();
  p["required"] = false;
  p["cached"] = true;
  p["download_bytes"] = 0;
  p["network_required"] = false;
  return p;
}

// Environment marker values for an interpreter that does not exist yet, derived from the lock
// entry instead of from a running Python.
std::map<std::string, std::string> standin_marker_env(const Source& source) {
  std::map<std::string, std::string> m;
  auto parts = core::split(source.version, '.');
  m["implementation_name"] = "cpython";
  m["implementation_version"] = source.version;
  m["python_full_version"] = source.version;
  // The first two parts only: "1.2.3" gives "1.2".
  m["python_version"] = parts.size() >= 2 ? parts[0] + "." + parts[1] : source.version;
  m["platform_python_implementation"] = "CPython";
  std::string os = source.target.substr(0, source.target.find('-'));
  if (os == "macos") m["sys_platform"] = "darwin", m["os_name"] = "posix", m["platform_system"] = "Darwin";
  else if (os == "linux") m["sys_platform"] = "linux", m["os_name"] = "posix", m["platform_system"] = "Linux";
  else if (os == "windows") m["sys_platform"] = "win32", m["os_name"] = "nt", m["platform_system"] = "Windows";
  else m["sys_platform"] = "", m["os_name"] = "", m["platform_system"] = "";
  // These three values describe the running machine and not source.target, so they suit a source
  // made for this host. If uname fails, the keys are left out.
  struct utsname u {};
  if (::uname(&u) == 0) {
    m["platform_machine"] = u.machine;
    m["platform_release"] = u.release;
    m["platform_version"] = u.version;
  }
  return m;
}

void require_free_disk(const Source& source) {
  std::error_code ec;
  // statvfs needs an existing folder, so the root is made first. If the space cannot be measured
  // the check is passed over, and a full disk then shows as a failed write.
  core::makefolders::make(root_dir(), ec);
  struct statvfs st {};
  if (::statvfs(root_dir().c_str(), &st) != 0) return;
  // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of
  // 4096 bytes are 4096000 bytes.
  const int64_t free_bytes = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  const int64_t need = source.size * DISK_FACTOR + DISK_MARGIN_BYTES;
  if (free_bytes < need)
    throw ProvisionError(CODE_DISK_LOW, "磁盘剩余空间不足以准备私有 Python",
                         Json{{"need_bytes", need}, {"free_bytes", free_bytes}});
}

// ------------------------------------------------------------------ ledger

Json read_ledger() {
  // A missing or damaged file and one of another schema all read as an empty ledger. The caller
  // may change that and pass it to write_ledger, which makes its own check before overwriting
  // another schema.
  auto raw = read_json_file(ledger_path());
  if (!raw || !raw->is_object() || !raw->contains("schema") || (*raw)["schema"] != Json(1))
    return Json{{"schema", 1}, {"runtimes", Json::object()}};
  if (!raw->contains("runtimes") || !(*raw)["runtimes"].is_object()) (*raw)["runtimes"] = Json::object();
  return *raw;
}

namespace {

// Written whole through a temporary file beside it; a ledger that a later
// engine wrote with another schema is left as it is.
void write_ledger(const Json& ledger) {
  const fs::path path = ledger_path();
  auto raw = read_json_file(path);
  // The file is read again here because read_ledger hides a foreign schema behind an empty ledger.
  // A file that is not JSON does get replaced.
  if (raw && raw->is_object() && raw->contains("schema") && (*raw)["schema"] != Json(1)) {
    log::warning(LOGGER, "私有 Python 账写入失败: %s", "ledger.json 是另一版本的格式，不覆盖它");
    return;
  }
  try {
    // The process id keeps two processes from sharing a temporary file. Threads of one process are
    // kept apart by runtime_lock, which the callers hold.
    const fs::path tmp = path.string() + "." + std::to_string(::getpid()) + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << atomicio::dumps_json(ledger, 1);
      out.flush();
      if (!out) throw std::runtime_error("临时文件写不进去");
    }
    // The rename replaces the ledger in one step, so a reader sees the old or the new text, not
    // half of one. Errors are logged and go no further: a lost ledger write does not fail a
    // finished runtime.
    fs::rename(tmp, path);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "私有 Python 账写入失败: %s", e.what());
  }
}

}  // namespace

// Read, change and write happen under one hold of the lock, so threads of this process cannot lose
// each other's updates. An unrecorded runtime gets no entry.
void touch(const Source& source) {
  std::lock_guard<std::recursive_mutex> g(runtime_lock());
  Json l = read_ledger();
  if (!l["runtimes"].contains(source.id())) return;
  l["runtimes"][source.id()]["last_used"] = now_s();
  write_ledger(l);
}

// Lists the folders on disk, sorted by name, and takes version and last use from the ledger. A
// folder without an entry is listed with recorded false, an empty version and last_used 0.
std::vector<Json> list_runtimes() {
  std::vector<Json> out;
  Json l = read_ledger();
  auto current = host_source();
  std::vector<std::string> names;
  std::error_code ec;
  // With an error code the iterator of a missing folder equals the end, so a data directory
  // without runtimes gives an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(runtimes_dir(), ec)) {
    std::string n = e.path().filename().string();
    std::error_code e2;
    if (!core::starts_with(n, ".staging-") && e.is_directory(e2)) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const bool rec = l["runtimes"].contains(n);
    out.push_back(Json{{"id", n},
                       {"version", rec ? core::json_str(l["runtimes"][n], "version") : ""},
                       {"current", current && current->id() == n},
                       {"recorded", rec},
                       {"last_used", rec ? l["runtimes"][n].value("last_used", Json(0)) : Json(0)}});
  }
  return out;
}

// Removes runtimes that in_use disowns and returns their ids. Staging folders and the given
// source's own runtime are left alone. in_use runs with runtime_lock held, so it must not wait for
// another thread that needs that lock.
std::vector<std::string> retire_unused(const std::function<bool(const std::string&, const fs::path&)>& in_use,
                                       const std::optional<Source>& source) {
  std::lock_guard<std::recursive_mutex> g(runtime_lock());
  std::vector<std::string> removed;
  Json l = read_ledger();
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(runtimes_dir(), ec)) {
    std::error_code e2;
    if (e.is_directory(e2)) names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& id : names) {
    if (core::starts_with(id, ".staging-") || (source && id == source->id())) continue;
    std::string rel = l["runtimes"].contains(id) ? core::json_str(l["runtimes"][id], "python_rel") : "";
    // A folder missing from the ledger has no recorded interpreter path, so the current source's
    // layout is assumed, or "bin/python3" without a source.
    if (rel.empty()) rel = source ? source->python_rel : "bin/python3";
    const fs::path python = runtimes_dir() / id / rel;
    try {
      // An exception from in_use counts as in use: in doubt the runtime stays.
      if (in_use(id, python)) continue;
    } catch (...) {
      continue;
    }
    std::error_code e3;
    fs::remove_all(runtimes_dir() / id, e3);
    // The ledger entry is erased only after the folder has gone, so a failed removal keeps its
    // record for the next call.
    if (e3) {
      log::warning(LOGGER, "旧私有 Python 删除失败（下次再试）: %s: %s", id, e3.message());
      continue;
    }
    l["runtimes"].erase(id);
    removed.push_back(id);
  }
  if (!removed.empty()) write_ledger(l);
  return removed;
}

// ------------------------------------------------------------------ provisioning

namespace {

// One running job, shared by its thread and the callers waiting on it. The shared_ptr keeps it
// alive after it leaves the table or after the last caller has gone.
struct Inflight {
  std::string id;
  // The demand of the caller that started the job; callers that join later do not change it.
  std::string required_origin;
  int consumers = 0;
  int next_listener = 0;
  std::vector<std::pair<int, Progress>> listeners;
  std::string host;
  // Set under the lock right after the final rename. From then on a cancel is ignored and the last
  // caller's leaving no longer aborts the job.
  bool committed = false;
  // Set when the last consumer leaves before the commit. The thread notices it at its next check
  // and ends with CODE_CANCELLED.
  bool aborted = false;
  bool done = false;
  std::optional<fs::path> result;
  std::optional<ProvisionError> error;
  // The _any variant is needed because std::condition_variable works with a plain std::mutex, not
  // a recursive one.
  std::condition_variable_any finished;
};

std::map<std::string, std::shared_ptr<Inflight>>& table() {
  static std::map<std::string, std::shared_ptr<Inflight>> t;
  return t;
}

// Listeners are copied under the lock and called after its release, on the provisioning thread, so
// a slow one does not block other callers. A listener copied just before its caller left can still
// get one more call.
void report(const std::shared_ptr<Inflight>& job, const std::string& stage, int64_t done, int64_t total) {
  std::vector<Progress> copy;
  {
    std::lock_guard<std::recursive_mutex> g(runtime_lock());
    for (const auto& [k, l] : job->listeners) copy.push_back(l);
  }
  for (const auto& l : copy) {
    try {
      if (l) l(stage, done, total);
    } catch (const std::exception& e) {
      log::debug(LOGGER, "进度回调失败: %s", e.what());
    }
  }
}

bool job_aborted(const std::shared_ptr<Inflight>& job) {
  std::lock_guard<std::recursive_mutex> g(runtime_lock());
  return job->aborted;
}

void check_abort(const std::shared_ptr<Inflight>& job) {
  if (job_aborted(job)) throw ProvisionError(CODE_CANCELLED, "所有消费者都已取消");
}

// Removes leftovers of processes that are gone: staging folders, and
// partial downloads older than an hour.
void reap_leftovers() {
  const long self = static_cast<long>(::getpid());
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(runtimes_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (!core::starts_with(name, ".staging-")) continue;
    std::optional<long> pid;
    size_t dash = name.rfind('-');
    // The tail after the last dash is the process id that run_provisioning put there:
    // ".staging-cpython-1.2.3-0123456789ab-4321" gives 4321.
    std::string tail = dash == std::string::npos ? "" : name.substr(dash + 1);
    if (is_digits(tail)) {
      try {
        pid = std::stol(tail);
      } catch (...) {
      }
    }
    // Folders of this process may belong to a job for another id that is still running.
    if (pid && *pid == self) continue;
    bool remove = false;
    if (!pid) {
      remove = true;
    } else {
      // Three answers: a dead process loses its folder, a live one keeps it, and with no answer
      // the folder goes once it is older than STALE_S or cannot be examined.
      auto alive = core::pid_alive(*pid);
      if (alive && !*alive) remove = true;
      else if (!alive) {
        struct stat st {};
        remove = ::lstat(e.path().c_str(), &st) != 0 || core::now_seconds() - st.st_mtime > STALE_S;
      }
    }
    if (remove) {
      std::error_code e2;
      fs::remove_all(e.path(), e2);
    }
  }
  for (const auto& e : fs::directory_iterator(downloads_dir(), ec)) {
    // These names are not parsed for a process id, so age alone decides. A download still being
    // written keeps renewing its modification time.
    if (e.path().extension() != ".part") continue;
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && core::now_seconds() - st.st_mtime > STALE_S) {
      std::error_code e2;
      fs::remove(e.path(), e2);
    }
  }
}

// The verified archive and its origin, as the required origin allows.
std::pair<fs::path, std::string> obtain_archive(const Source& source, const std::shared_ptr<Inflight>& job,
                                                std::string* delivered_by) {
  const std::string& r = job->required_origin;
  // A required cached origin passes over the bundled archive. The other origins need the bundle
  // check, be it to use the archive or to notice that the plan no longer holds.
  if (r.empty() || r == ORIGIN_BUNDLED || r == ORIGIN_DOWNLOAD) {
    auto shipped = bundled_archive(source);
    if (shipped && (r.empty() || r == ORIGIN_BUNDLED)) {
      report(job, STAGE_VERIFYING, source.size, source.size);
      return {*shipped, ORIGIN_BUNDLED};
    }
    if (r == ORIGIN_BUNDLED && !shipped)
      throw ProvisionError(CODE_SOURCE_CHANGED, "计划时的包内归档此刻不可用（不见了或校验不符）");
    // The plan announced a download, so a bundled archive that turns up now is reported as a
    // change instead of being used in its place. The cache branch below does the same.
    if (r == ORIGIN_DOWNLOAD && shipped)
      throw ProvisionError(CODE_SOURCE_CHANGED, "计划说要下载，此刻却有了包内归档");
  }
  const fs::path cached = archive_path(source);
  if (runtime::is_file(cached)) {
    report(job, STAGE_VERIFYING, 0, source.size);
    auto h = hash_file(cached);
    if (!h) throw write_failed("archive_read", "归档缓存不可读: 读取失败", EIO);
    if (h->first == source.sha256) {
      if (r == ORIGIN_DOWNLOAD) throw ProvisionError(CODE_SOURCE_CHANGED, "计划说要下载，此刻却多出一份缓存");
      return {cached, ORIGIN_CACHED};
    }
    // A cached file with the wrong digest is deleted and the flow goes on to the download, unless
    // the cached origin was required, which then fails as a changed source.
    std::error_code ec;
    fs::remove(cached, ec);
    if (ec) throw write_failed("archive_read", "归档缓存不可读: " + ec.message(), ec.value());
  }
  if (r == ORIGIN_CACHED) throw ProvisionError(CODE_SOURCE_CHANGED, "计划时的归档缓存此刻不可用");
  // The callbacks capture the job's shared_ptr by value, so they stay valid wherever the context
  // is copied to.
  FetchContext ctx;
  ctx.aborted = [job] { return job_aborted(job); };
  ctx.progress = [job](const std::string& stage, int64_t done, int64_t total) { report(job, stage, done, total); };
  ctx.set_host = [job](const std::string& host) {
    std::lock_guard<std::recursive_mutex> g(runtime_lock());
    job->host = host;
  };
  return {download(source, ctx, delivered_by), ORIGIN_DOWNLOAD};
}

// The job's work, on its own thread. Up to the rename everything happens in a staging folder, so a
// failure or abort leaves no half-made runtime under the final name.
fs::path run_provisioning(const Source& source, const std::shared_ptr<Inflight>& job) {
  std::error_code ec;
  core::makefolders::make(runtimes_dir(), ec);
  if (!ec) core::makefolders::make(downloads_dir(), ec);
  if (ec) throw write_failed("mkdir", "私有目录不可写: " + ec.message(), ec.value());
  reap_leftovers();
  // Asked again because another process may have finished the same runtime after provision()
  // looked.
  if (auto p = python_of(source)) return *p;
  require_free_disk(source);
  std::string delivered_by;
  auto [archive, origin] = obtain_archive(source, job, &delivered_by);
  check_abort(job);
  // Being in the same folder as the target lets the final step be a rename within one filesystem.
  // The prefix and the trailing process id are what reap_leftovers and the listing functions look
  // for.
  const fs::path staging = runtimes_dir() / (".staging-" + source.id() + "-" + std::to_string(::getpid()));
  // An earlier attempt under the same process id may have left this folder behind.
  fs::remove_all(staging, ec);
  ec.clear();
  fs::create_directory(staging, ec);
  if (ec) throw write_failed("staging", "staging 目录不可建: " + ec.message(), ec.value());
  // Removes the staging folder on each way out, exceptions included. After a successful rename it
  // clears whatever is left around the moved tree.
  struct StagingCleanup {
    fs::path p;
    ~StagingCleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{staging};
  Json launch;
  {
    report(job, STAGE_EXTRACTING, 0, source.size);
    fs::path top = origin == ORIGIN_BUNDLED ? extract_shipped(archive, staging, source)
                                            : extract(archive, staging, source);
    check_abort(job);
    const fs::path python = top / source.python_rel;
    std::error_code e1, e2;
    // Links are resolved before the comparison, so an interpreter that is a link out of the
    // private folder is refused. The slash added to the root keeps a sibling such as
    // "private-python2" from matching as a prefix.
    fs::path real = fs::weakly_canonical(python, e1);
    fs::path root = fs::weakly_canonical(root_dir(), e2);
    std::string rs = real.string(), ro = root.string() + "/";
    if (e1 || e2 || !core::starts_with(rs, ro)) throw ProvisionError(CODE_INVALID_ARCHIVE, "落点不在私有目录之下");
    check_executable(python);
    report(job, STAGE_LAUNCHING, 0, source.size);
    // The first launch comes before the rename, so a tree whose interpreter does not start never
    // gets the final name from this job.
    launch = first_launch(python, source);
    const fs::path final_dir = runtime_dir(source);
    RenameGuard guard;
    guard.in_place = [final_dir] { return runtime::is_dir(final_dir); };
    guard.aborted = [job] { return job_aborted(job); };
    // The abort check, the rename and the setting of committed share one hold of the lock, so the
    // last caller's leave() cannot slip in between and abort a runtime already in place.
    guard.under_lock = true;
    guard.on_renamed = [job] { job->committed = true; };
    guarded_rename(top, final_dir, "commit_rename", guard);
  }
  // Looked up again because the folder in place may be another process's, adopted by
  // guarded_rename instead of this job's own tree.
  auto python = python_of(source);
  if (!python) throw ProvisionError(CODE_LAUNCH_FAILED, "改名后最终目录里没有可执行的解释器");
  {
    // Recorded after the rename. If the process dies in between, the runtime still works and is
    // merely listed as unrecorded.
    std::lock_guard<std::recursive_mutex> g(runtime_lock());
    Json l = read_ledger();
    int64_t now = now_s();
    l["runtimes"][source.id()] = Json{{"version", source.version},
                                      {"release", source.release},
                                      {"triple", source.triple},
                                      {"target", source.target},
                                      {"url", source.url},
                                      {"sha256", source.sha256},
                                      {"size", source.size},
                                      {"python_rel", source.python_rel},
                                      {"provisioned_at", now},
                                      {"last_used", now},
                                      {"reported_version", core::json_str(launch, "version")},
                                      {"origin", origin},
                                      {"downloaded_from", origin == ORIGIN_DOWNLOAD ? delivered_by : ""}};
    write_ledger(l);
  }
  report(job, STAGE_COMMITTED, source.size, source.size);
  log::info(LOGGER, "私有 Python 已就位: %s %s（来源 %s）", source.id(), logsafe::version(source.version),
            logsafe::known(origin, {ORIGIN_BUNDLED, ORIGIN_CACHED, ORIGIN_DOWNLOAD, ORIGIN_PRESENT}));
  return *python;
}

// Write failures get a longer line with step, kind and error numbers. Host, step and kind go
// through logsafe::known with the lists at the top instead of being logged as raw text.
void log_failure(const ProvisionError& e, const std::string& host) {
  auto host_arg = host.empty() ? logsafe::known("-", {"-"}) : logsafe::known(host, KNOWN_SOURCE_HOSTS);
  const Json& d = e.detail();
  // A number as it is, else "-".
  auto number_or_dash = [&](const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_number_integer() ? log::Arg(it->get<long long>()) : logsafe::known("-", {"-"});
  };
  if (e.code() == CODE_WRITE_FAILED)
    log::warning(LOGGER, "私有 Python 准备失败: %s（来源 %s，步骤 %s，%s，winerror %s，errno %s）",
                 logsafe::known(e.code(), ERROR_CODES), host_arg, logsafe::known(core::json_str(d, "step"), WRITE_STEPS),
                 logsafe::known(core::json_str(d, "exc_type"), WRITE_ERROR_KINDS), number_or_dash("winerror"),
                 number_or_dash("errno"));
  else
    log::warning(LOGGER, "私有 Python 准备失败: %s（来源 %s）", logsafe::known(e.code(), ERROR_CODES), host_arg);
}

// Takes its arguments by value because the thread is detached and may outlive the callers.
// Exceptions are turned into job->error, since one escaping a thread function ends the process.
void provisioning_thread(Source source, std::shared_ptr<Inflight> job) {
  std::optional<fs::path> result;
  std::optional<ProvisionError> error;
  try {
    result = run_provisioning(source, job);
  } catch (const ProvisionError& e) {
    error = e;
  } catch (const std::exception& e) {
    log::error(LOGGER, "私有 Python 准备意外失败: %s", e.what());
    error = ProvisionError(CODE_WRITE_FAILED, e.what(), Json{{"step", "unexpected"}, {"exc_type", "OSError"}});
  }
  // Outcome, done flag and removal from the table happen under one hold, so a caller finds either
  // a job still running or none, and a retry after a failure starts afresh.
  std::lock_guard<std::recursive_mutex> g(runtime_lock());
  if (error) log_failure(*error, job->host);
  job->result = result;
  job->error = error;
  job->done = true;
  auto& t = table();
  auto it = t.find(job->id);
  if (it != t.end() && it->second == job) t.erase(it);
  job->finished.notify_all();
}

// Joins or starts the provisioning of this id and waits on this caller's
// own terms.
fs::path join_and_wait(const Source& source, const ProvisionOptions& options, std::string* started_origin) {
  std::shared_ptr<Inflight> job;
  int listener = -1;
  {
    // Lookup, insertion and the consumer count belong to one hold; otherwise two callers could
    // start two jobs for one id, or a job could lose its last consumer while another was joining.
    std::lock_guard<std::recursive_mutex> g(runtime_lock());
    auto& t = table();
    auto it = t.find(source.id());
    bool create = it == t.end();
    if (create) {
      job = std::make_shared<Inflight>();
      job->id = source.id();
      job->required_origin = options.required_origin;
      t[job->id] = job;
    } else {
      job = it->second;
    }
    *started_origin = job->required_origin;
    job->consumers += 1;
    if (options.progress) {
      listener = job->next_listener++;
      job->listeners.emplace_back(listener, options.progress);
    }
    if (create) {
      std::thread th(provisioning_thread, source, job);
      // Linux keeps 15 characters of a thread's name: the product and the
      // digest's last digits.
      const std::string id = source.id();
      // The prefix has 11 characters and the id adds 4, which makes the 15 allowed; a longer name
      // would be refused and not set.
      pthread_setname_np(th.native_handle(), ("quorvel-pp-" + id.substr(id.size() - 4)).c_str());
      th.detach();
    }
  }
  // Has to run once on each way out after joining. While other consumers remain the job goes on;
  // when the last one leaves an uncommitted, unfinished job, it is aborted. A caller without a
  // progress callback keeps listener -1, which matches no entry.
  auto leave = [&] {
    std::lock_guard<std::recursive_mutex> g(runtime_lock());
    job->consumers -= 1;
    job->listeners.erase(std::remove_if(job->listeners.begin(), job->listeners.end(),
                                        [&](const auto& p) { return p.first == listener; }),
                         job->listeners.end());
    if (job->consumers <= 0 && !job->committed && !job->done) job->aborted = true;
  };
  // The time limit belongs to this caller. Running out of it ends the job only if nobody else is
  // waiting.
  const double deadline = core::monotonic_seconds() + options.wait_s;
  std::unique_lock<std::recursive_mutex> g(runtime_lock());
  while (!job->done) {
    if (options.cancelled && !job->committed) {
      // The callback is foreign code and may be slow, so it runs without the lock. The job can
      // commit or finish meanwhile, which is why both flags are read again before the cancel takes
      // effect.
      g.unlock();
      bool c = options.cancelled();
      g.lock();
      if (c && !job->committed && !job->done) {
        g.unlock();
        leave();
        throw ProvisionError(CODE_CANCELLED, "已取消");
      }
    }
    if (core::monotonic_seconds() > deadline) {
      g.unlock();
      leave();
      throw ProvisionError(CODE_OFFLINE, "等待下载超时");
    }
    // Waking every 200 ms lets the loop poll cancelled() and the deadline. The wait releases one
    // level of the recursive lock, so a thread already holding runtime_lock must not get here: the
    // job could not finish.
    job->finished.wait_for(g, std::chrono::milliseconds(200));
  }
  g.unlock();
  leave();
  // Read without the lock, because the thread does not write result or error again after setting
  // done. Without an error, result holds a path.
  if (job->error) throw *job->error;
  return *job->result;
}

}  // namespace

// Returns the interpreter's path or throws ProvisionError. A runtime already in place is returned
// at once, whatever origin was required and without asking cancelled().
fs::path provision(const std::optional<Source>& source_in, const ProvisionOptions& options) {
  auto source = source_in;
  if (!source || !offered(source)) throw ProvisionError(CODE_NOT_OFFERED, "这个目标上不提供私有 Python");
  if (auto p = python_of(source)) return *p;
  if (options.required_origin == ORIGIN_PRESENT)
    throw ProvisionError(CODE_SOURCE_CHANGED, "计划时已就位的私有 Python 不见了");
  if (options.cancelled && options.cancelled()) throw ProvisionError(CODE_CANCELLED, "已取消");
  std::string started_origin;
  try {
    return join_and_wait(*source, options, &started_origin);
  } catch (const ProvisionError& e) {
    // A joined job may fail because its starter's plan no longer held, which says nothing about
    // this caller's plan. If a caller requiring bundled joined a job requiring download, it tries
    // once more; a mismatch with its own requirement is final.
    if (e.code() != CODE_SOURCE_CHANGED || started_origin == options.required_origin) throw;
  }
  // The second wait gets the full wait_s again, and its error goes to the caller whatever its
  // code.
  return join_and_wait(*source, options, &started_origin);
}

// Empty when no job runs for this source, and also while the job has not yet set a host, as during
// verification.
std::string downloading_from(const Source& source) {
  std::lock_guard<std::recursive_mutex> g(runtime_lock());
  auto it = table().find(source.id());
  return it == table().end() ? "" : it->second->host;
}

// Makes up to five attempts, with pauses of 0.2, 0.4, 0.8 and 1.6 seconds, 3 seconds in all. With
// under_lock the abort check and the rename are one step for other threads.
void guarded_rename(const fs::path& from, const fs::path& to, const std::string& step, const RenameGuard& guard) {
  static const double waits[] = {0.2, 0.4, 0.8, 1.6};
  for (int attempt = 1;; ++attempt) {
    int err = 0;
    {
      // The lock lives in this inner scope, so it is released before the pause below and other
      // callers can cancel meanwhile.
      std::unique_lock<std::recursive_mutex> g(runtime_lock(), std::defer_lock);
      if (guard.under_lock) {
        g.lock();
        if (guard.aborted && guard.aborted()) throw ProvisionError(CODE_CANCELLED, "所有消费者都已取消");
      }
      if (::rename(from.c_str(), to.c_str()) == 0) {
        if (guard.on_renamed) guard.on_renamed();
        return;
      }
      // Saved at once, because in_place and later calls may change errno.
      err = errno;
      // A target that another process has put in place counts as success. The tree at from stays
      // where it is and is left to the caller to clean up.
      if (guard.in_place && guard.in_place()) {
        log::info(LOGGER, "私有 Python 目标已由别的进程就位，复用");
        if (guard.on_renamed) guard.on_renamed();
        return;
      }
    }
    const bool sharing = err == EBUSY || err == ETXTBSY;
    // Only EBUSY and ETXTBSY are worth a retry. The fifth failure throws here, so the index into
    // waits below stays within 0 to 3.
    if (!sharing || attempt >= 5) throw write_failed(step, std::string("改名失败: ") + std::strerror(err), err);
    log::warning(LOGGER, "私有 Python 改名受阻（%s，%s，winerror %s，errno %s，第 %s 次）", logsafe::known(step, WRITE_STEPS),
                 logsafe::known(error_kind(err), WRITE_ERROR_KINDS), logsafe::known("-", {"-"}), err, attempt);
    const double until = core::monotonic_seconds() + waits[attempt - 1];
    // Sleeps in 20 ms steps so that an abort cuts the pause short.
    while (core::monotonic_seconds() < until) {
      if (guard.aborted && guard.aborted()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (guard.aborted && guard.aborted()) throw ProvisionError(CODE_CANCELLED, "所有消费者都已取消");
  }
}

}  // namespace quorvel::privatepython
