/*
 * Installs a command-line program pinned by a lock file and finds it again later. cli_for turns
 * the validated lock into a ManagedCli for this host; provision then either reuses the tree
 * already on disk or lets install download an archive, check its digest, unpack it into a staging
 * folder, check the tree, run the program once and rename the folder into place. A small pointer
 * file, written after that rename, names the live tree, and entrypoint, installed_version and
 * status find the installation through it. Overrides and the adoption hook are process-wide, each
 * behind its own mutex.
 */
#include "quorvel/ai/agents/managedcli.h"

#include "core/atomicio.h"
#include "core/diskfull.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "core/testseams.h"
#include "quorvel/ai/agents/agentplatform.h"
#include "quorvel/base/config.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/locate.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/base/netregion.h"
#include "quorvel/base/tlstrust.h"
#include "quorvel/maker/installation.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <regex>
#include <thread>

namespace quorvel::managedcli {

namespace {

constexpr const char* LOGGER = "quorvel.managedcli";

// The registered hosts of this build. The developer program and unit tests
// replace them through set_tool_overrides; the lock's rules still apply.
constexpr const char* NPMJS_HOST = "registry.npmjs.org";
constexpr const char* MIRROR_HOST = "registry.npmmirror.com";
constexpr const char* GCS_HOST = "storage.googleapis.com";

// One permitted pair of program and source key, with the path its URLs must begin under. A pair
// that is absent from the table gets an empty prefix from source_prefix, and validate_lock refuses
// it.
struct Registered {
  std::string_view program;
  std::string_view key;
  std::string_view path_prefix;
};
constexpr std::array<Registered, 4> REGISTERED = {{{"codex", "npmjs", "/@openai/codex/-/"},
                                                   {"codex", "mirror", "/@openai/codex/-/"},
                                                   {"claude", "mirror", "/@anthropic-ai/claude-code-"},
                                                   {"claude", "gcs", "/claude-code-releases/"}}};

std::mutex& overrides_mutex() {
  static std::mutex m;
  return m;
}
ToolOverrides& overrides() {
  static ToolOverrides o;
  return o;
}
ToolOverrides current_overrides() {
  std::lock_guard<std::mutex> g(overrides_mutex());
  return overrides();
}

std::mutex& adoption_mutex() {
  static std::mutex m;
  return m;
}
Adoption& adoption() {
  static Adoption a;
  return a;
}

// Serialises provision within the process (and guards the rename into
// place and the current source host).
std::recursive_mutex& install_lock() {
  // Recursive because install takes it again around the rename while provision already holds it on
  // the same thread; a plain mutex would deadlock there.
  static std::recursive_mutex m;
  return m;
}

bool contains(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

// The shapes of the lock's and the pointer's fields, compiled once.
enum class Shape { Sha256, Integrity, Version, Triple, Npm, PointerId };
bool full_match(const std::string& text, Shape shape) {
  // The enum value is the index into the array, so Shape and the patterns must keep the same
  // order. The longest shape of fixed length is Integrity with 7 + 86 + 2 = 95 characters;
  // Version, Triple and Npm have no length limit of their own and get theirs here.
  if (text.size() > 128) return false;  // every shape is short
  static const std::regex patterns[] = {std::regex("^[0-9a-f]{64}$"), std::regex("^sha512-[A-Za-z0-9+/]{86}==$"),
                                        std::regex("^[0-9]+\\.[0-9]+\\.[0-9]+$"),
                                        std::regex("^[a-z0-9_]+(-[a-z0-9_]+)+$"), std::regex("^[a-z0-9]+-[a-z0-9]+$"),
                                        std::regex("^[0-9]+\\.[0-9]+\\.[0-9]+-[0-9a-f]{12}$")};
  return std::regex_match(text, patterns[static_cast<int>(shape)]);
}

bool has_dotdot_component(const std::string& path) {
  for (const auto& part : core::split(path, '/'))
    if (part == "..") return true;
  return false;
}

// An https URL's authority (host and port as written); empty when none.
std::string authority_of(const std::string& url) {
  const std::string scheme = "https://";
  if (!core::starts_with(core::to_lower_ascii(url), scheme)) return "";
  const size_t start = scheme.size();
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  return url.substr(start, end - start);
}

std::string host_of_authority(const std::string& authority) {
  // A bracketed IPv6 address is full of colons, so the brackets are handled first: "[::1]:443"
  // gives "::1" and "name:443" gives "name".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(1, close - 1);
  }
  const size_t colon = authority.rfind(':');
  return colon == std::string::npos ? authority : authority.substr(0, colon);
}

// Fills {version}, {triple}, {npm} and {entry}; any other brace fails.
std::string expand(const std::string& tmpl, const std::map<std::string, std::string>& vars, const std::string& field) {
  std::string out;
  // "v{version}.tgz" with version 1.2.3 becomes "v1.2.3.tgz". An inserted value goes straight to
  // the output and is not scanned again, so braces in it have no meaning.
  for (size_t i = 0; i < tmpl.size(); ++i) {
    const char c = tmpl[i];
    if (c == '}') throw LockError(field);
    if (c != '{') {
      out += c;
      continue;
    }
    const size_t close = tmpl.find('}', i + 1);
    if (close == std::string::npos) throw LockError(field);
    auto it = vars.find(tmpl.substr(i + 1, close - i - 1));
    if (it == vars.end()) throw LockError(field);
    out += it->second;
    i = close;
  }
  return out;
}

ManagedCliError write_error(int e, const std::string& what) {
  if (diskfull::is_disk_full(e)) return ManagedCliError("managed_cli_disk_full", what + ": " + std::strerror(e));
  return ManagedCliError("managed_cli_write_failed", what + ": " + std::strerror(e));
}

ManagedCliError invalid(const std::string& message, Json detail = Json::object()) {
  return ManagedCliError("managed_cli_invalid_archive", message, std::move(detail));
}

void check_cancel(const std::atomic<bool>* cancel) {
  if (cancel && cancel->load()) throw ManagedCliError("managed_cli_cancelled");
}

// A progress callback whose failures are logged and ignored.
class Reporter {
 public:
  explicit Reporter(const Progress& p) : p_(p) {}
  void operator()(std::string_view phase, long long done, long long total) const {
    if (!p_) return;
    try {
      p_(phase, done, total);
    } catch (const std::exception& e) {
      log::warning(LOGGER, "progress callback failed: %s", e.what());
    } catch (...) {
      log::warning(LOGGER, "progress callback failed");
    }
  }

 private:
  const Progress& p_;
};

// Owns one descriptor; -1 stands for none. Declaring the moves removes the implicit copies, so two
// objects do not close the same number, and a moved-from object has nothing left to close.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// ------------------------------------------------------------------ the lock

void require(bool ok, const std::string& field) {
  if (!ok) throw LockError(field);
}

bool is_text(const Json& obj, const char* key) { return obj.contains(key) && obj[key].is_string(); }

// Checks the digest and size of one source on one platform. The size must be positive because
// transfer uses it as the upper limit of the download. Only the npmjs and mirror tables must also
// carry an integrity string.
void validate_source_table(const Json& table, const std::string& key, const std::string& field) {
  require(table.is_object(), field);
  require(is_text(table, "sha256") && full_match(table["sha256"].get<std::string>(), Shape::Sha256),
          field + ".sha256");
  require(table.contains("size") && is_int(table["size"]) && table["size"].get<long long>() > 0, field + ".size");
  if (key == "npmjs" || key == "mirror")
    require(is_text(table, "integrity") &&
                full_match(table["integrity"].get<std::string>(), Shape::Integrity),
            field + ".integrity");
}

bool relative_posix(const std::string& p) {
  return !p.empty() && p[0] != '/' && p.find('\\') == std::string::npos && !has_dotdot_component(p);
}

}  // namespace

// ------------------------------------------------------------------ hosts

SourceHosts source_hosts() {
  SourceHosts h{NPMJS_HOST, MIRROR_HOST, GCS_HOST};
  const ToolOverrides o = current_overrides();
  for (const auto& [k, v] : o.source_hosts) {
    if (k == "npmjs") h.npmjs = v;
    else if (k == "mirror") h.mirror = v;
    else if (k == "gcs") h.gcs = v;
  }
  return h;
}

std::string source_prefix(std::string_view program, std::string_view key) {
  const SourceHosts h = source_hosts();
  for (const auto& r : REGISTERED) {
    if (r.program != program || r.key != key) continue;
    const std::string& host = key == "npmjs" ? h.npmjs : key == "mirror" ? h.mirror : h.gcs;
    return "https://" + host + std::string(r.path_prefix);
  }
  return "";
}

std::vector<std::string> registered_hosts() {
  const SourceHosts h = source_hosts();
  return {h.npmjs, h.mirror, h.gcs};
}
std::vector<std::string> mirror_hosts() { return {source_hosts().mirror}; }

std::map<std::string, std::string> managed_child_env(std::string_view program) {
  if (program == "claude") return {{"DISABLE_AUTOUPDATER", "1"}};
  return {};
}

std::string ArchiveSource::authority() const { return authority_of(url); }
std::string ArchiveSource::host() const { return host_of_authority(authority_of(url)); }

// Version 1.2.3 with a digest starting 0123456789ab gives "1.2.3-0123456789ab", the form
// Shape::PointerId accepts. The result names the tree's folder, so trees of one version whose
// digests begin differently get folders of their own.
std::string ManagedCli::id() const { return version + "-" + tree_sha256.substr(0, 12); }
long long ManagedCli::download_bytes() const { return sources.empty() ? 0 : sources.front().size; }
Json ManagedCli::to_payload() const {
  return Json{{"name", name},
              {"version", version},
              {"platform", platform},
              {"download_bytes", download_bytes()},
              {"source_host", sources.empty() ? std::string() : sources.front().host()}};
}

void set_tool_overrides(ToolOverrides o) {
  std::lock_guard<std::mutex> g(overrides_mutex());
  overrides() = std::move(o);
}

void set_adoption(Adoption a) {
  std::lock_guard<std::mutex> g(adoption_mutex());
  adoption() = std::move(a);
}

Adoption installed_adoption() {
  std::lock_guard<std::mutex> g(adoption_mutex());
  return adoption();
}

// ------------------------------------------------------------------ lock

fs::path lock_path() {
  if (auto p = current_overrides().lock_path) return *p;
  // A test build may name another lock (a missing one keeps the managed
  // install off for tests of the npm road); a release build ships one.
  return testseams::value("QUORVEL_MANAGED_CLI_LOCK", locate::shipped_resource(LOCK_PARTS[1]));
}

// Checks the whole lock before anything is taken from it and throws LockError with the path of the
// first bad field, such as clis.NAME.sources[0].url. cli_for indexes the document without further
// tests and relies on the rules kept here.
void validate_lock(const Json& lock) {
  require(lock.is_object(), "lock");
  require(lock.contains("schema") && is_int(lock["schema"]) && lock["schema"].get<long long>() == LOCK_SCHEMA,
          "schema");
  require(lock.contains("clis") && lock["clis"].is_object() && !lock["clis"].empty(), "clis");
  for (const auto& [name, entry] : lock["clis"].items()) {
    const std::string f = "clis." + name;
    require(contains(PROGRAMS, name), f);
    require(entry.is_object(), f);
    require(is_text(entry, "version") && full_match(entry["version"].get<std::string>(), Shape::Version),
            f + ".version");
    const std::string version = entry["version"].get<std::string>();
    require(entry.contains("sources") && entry["sources"].is_array() && !entry["sources"].empty(), f + ".sources");
    std::vector<std::string> keys;
    int i = 0;
    for (const auto& src : entry["sources"]) {
      const std::string sf = f + ".sources[" + std::to_string(i++) + "]";
      require(src.is_object(), sf);
      require(is_text(src, "key"), sf + ".key");
      const std::string key = src["key"].get<std::string>();
      const std::string prefix = source_prefix(name, key);
      require(!prefix.empty() && !core::contains(keys, key), sf + ".key");
      keys.push_back(key);
      require(is_text(src, "url"), sf + ".url");
      const std::string url = src["url"].get<std::string>();
      require(core::starts_with(url, prefix) && url.find("{version}") != std::string::npos, sf + ".url");
      if (src.contains("strip")) {
        require(src["strip"].is_string(), sf + ".strip");
        const std::string s = src["strip"].get<std::string>();
        // "package/" passes; "package" and "/package/" do not. The text ".." is refused anywhere,
        // even inside a name, which is stricter than relative_posix.
        require(s.empty() || (core::ends_with(s, "/") && s[0] != '/' && s.find("..") == std::string::npos),
                sf + ".strip");
      }
      if (src.contains("only")) {
        require(src["only"].is_string(), sf + ".only");
        const std::string s = src["only"].get<std::string>();
        require(s.empty() || relative_posix(s), sf + ".only");
      }
      if (src.contains("raw")) {
        require(src["raw"].is_boolean(), sf + ".raw");
        // install_raw writes the download as it stands to the entry path and applies neither strip
        // nor only, so a raw source that sets one of them contradicts itself.
        if (src["raw"].get<bool>())
          require(core::json_str(src, "strip").empty() && core::json_str(src, "only").empty(), sf + ".raw");
      }
    }
    require(entry.contains("platforms") && entry["platforms"].is_object() && !entry["platforms"].empty(),
            f + ".platforms");
    for (const auto& [plat, p] : entry["platforms"].items()) {
      const std::string pf = f + ".platforms." + plat;
      require(p.is_object(), pf);
      require(is_text(p, "triple") && full_match(p["triple"].get<std::string>(), Shape::Triple),
              pf + ".triple");
      require(is_text(p, "npm") && full_match(p["npm"].get<std::string>(), Shape::Npm), pf + ".npm");
      require(is_text(p, "entrypoint") && relative_posix(p["entrypoint"].get<std::string>()), pf + ".entrypoint");
      require(is_text(p, "tree_sha256") && full_match(p["tree_sha256"].get<std::string>(), Shape::Sha256),
              pf + ".tree_sha256");
      for (const char* k : {"unpacked_size", "file_count"})
        require(p.contains(k) && is_int(p[k]) && p[k].get<long long>() > 0, pf + "." + k);
      // The templates are expanded here for every platform in the lock, not just this host's, and
      // the results are thrown away after the checks: an unknown brace or a foreign host surfaces
      // when the lock is read instead of in the middle of an install.
      const std::map<std::string, std::string> vars = {{"version", version},
                                                       {"triple", p["triple"].get<std::string>()},
                                                       {"npm", p["npm"].get<std::string>()},
                                                       {"entry", p["entrypoint"].get<std::string>()}};
      const std::vector<std::string> hosts = registered_hosts();
      int j = 0;
      for (const auto& src : entry["sources"]) {
        const std::string key = src["key"].get<std::string>();
        const std::string sf = f + ".sources[" + std::to_string(j++) + "]";
        require(p.contains(key), pf + "." + key);
        validate_source_table(p[key], key, pf + "." + key);
        const std::string url = expand(src["url"].get<std::string>(), vars, sf + ".url");
        // The host is compared after expansion and as a whole authority, so an added port or user
        // part does not match unless the registered host is written with it.
        require(core::contains(hosts, authority_of(url)), sf + ".url");
        expand(core::json_str(src, "strip"), vars, sf + ".strip");
        expand(core::json_str(src, "only"), vars, sf + ".only");
      }
    }
  }
}

Json load_lock(const std::optional<fs::path>& path) {
  const fs::path p = path ? *path : lock_path();
  const std::string text = atomicio::read_file(p);
  Json lock = core::parse_json(text);
  validate_lock(lock);
  return lock;
}

std::optional<std::string> host_platform_for(std::string_view system, std::string_view machine) {
  // ("linux", "AMD64") gives "linux-x64". The names produced here are the keys looked up under the
  // lock's platforms; an unknown system or processor gives nothing rather than a near match.
  const std::string m = core::to_lower_ascii(machine);
  std::string arch;
  if (m == "arm64" || m == "aarch64") arch = "arm64";
  else if (m == "x86_64" || m == "amd64") arch = "x64";
  else return std::nullopt;
  if (system == "darwin") return "darwin-" + arch;
  if (system == "win32") return "win32-" + arch;
  if (system == "linux") return "linux-" + arch;
  return std::nullopt;
}

std::optional<std::string> host_platform() {
  std::string machine;
  if (agentplatform::windows()) {
    // In a 32-bit process on 64-bit Windows, PROCESSOR_ARCHITECTURE names the emulated processor
    // and PROCESSOR_ARCHITEW6432 the real one, so the latter is asked first.
    machine = core::env_get("PROCESSOR_ARCHITEW6432").value_or(core::env_get("PROCESSOR_ARCHITECTURE").value_or(""));
  } else {
    struct utsname u {};
    if (::uname(&u) == 0) machine = u.machine;
  }
  switch (agentplatform::os()) {
    case agentplatform::Os::Windows: return host_platform_for("win32", machine);
    case agentplatform::Os::Macos: return host_platform_for("darwin", machine);
    case agentplatform::Os::Linux: return host_platform_for("linux", machine);
    default: return std::nullopt;
  }
}

std::optional<ManagedCli> cli_for(const std::string& name, const std::optional<std::string>& platform,
                                  const std::optional<Json>& lock_in) {
  // load_lock has validated its result already, a lock passed in has not. Nothing comes back when
  // the program or platform is simply not listed, while a bad lock throws; callers such as offered
  // and status fold both into not offered.
  const Json lock = lock_in ? *lock_in : load_lock();
  if (lock_in) validate_lock(lock);
  if (!lock["clis"].contains(name)) return std::nullopt;
  const Json& entry = lock["clis"][name];
  const std::optional<std::string> plat = platform ? platform : host_platform();
  if (!plat || !entry["platforms"].contains(*plat)) return std::nullopt;
  const Json& p = entry["platforms"][*plat];
  ManagedCli cli;
  cli.name = name;
  cli.version = entry["version"].get<std::string>();
  cli.platform = *plat;
  cli.triple = p["triple"].get<std::string>();
  cli.entrypoint = p["entrypoint"].get<std::string>();
  cli.tree_sha256 = p["tree_sha256"].get<std::string>();
  cli.unpacked_size = p["unpacked_size"].get<long long>();
  cli.file_count = p["file_count"].get<long long>();
  const std::map<std::string, std::string> vars = {
      {"version", cli.version}, {"triple", cli.triple}, {"npm", p["npm"].get<std::string>()}, {"entry", cli.entrypoint}};
  for (const auto& src : entry["sources"]) {
    ArchiveSource s;
    s.key = src["key"].get<std::string>();
    s.url = expand(src["url"].get<std::string>(), vars, "url");
    s.strip = expand(core::json_str(src, "strip"), vars, "strip");
    s.only = expand(core::json_str(src, "only"), vars, "only");
    s.raw = src.contains("raw") && src["raw"].get<bool>();
    s.size = p[s.key]["size"].get<long long>();
    s.sha256 = p[s.key]["sha256"].get<std::string>();
    cli.sources.push_back(std::move(s));
  }
  // When region_is_cn answers yes, mirrors move to the front and the order inside each group is
  // kept: npmjs, mirror becomes mirror, npmjs. The others remain as fallbacks, since download
  // tries the sources in this order.
  if (netregion::region_is_cn()) {
    const std::vector<std::string> mirrors = mirror_hosts();
    std::stable_partition(cli.sources.begin(), cli.sources.end(),
                          [&](const ArchiveSource& s) { return core::contains(mirrors, s.authority()); });
  }
  return cli;
}

bool offered(const std::string& name) {
  try {
    return cli_for(name).has_value();
  } catch (...) {
    return false;
  }
}

// ------------------------------------------------------------------ layout

namespace {

fs::path program_dir(const std::string& name) { return config::data_dir() / DIRNAME / name; }

struct Pointer {
  std::string id;
  std::string version;
};

// A pointer that cannot be read or parsed counts as no installation. The id becomes a path
// component under root, so its shape is checked first: digits, dots, one hyphen and hex letters
// leave no room for a separator. A missing version is tolerated and becomes empty.
std::optional<Pointer> read_pointer(const fs::path& root) {
  auto text = atomicio::try_read_file(root / POINTER_NAME);
  if (!text) return std::nullopt;
  auto j = core::try_parse_json(*text);
  if (!j || !j->is_object()) return std::nullopt;
  auto id = core::json_text(*j, "id");
  if (!id || !full_match(*id, Shape::PointerId)) return std::nullopt;
  return Pointer{*id, core::json_text(*j, "version").value_or("")};
}

// The entry file of the pointer's tree under `root`, when it is a file.
std::optional<fs::path> pointed_entry(const fs::path& root, const std::string& entrypoint) {
  auto ptr = read_pointer(root);
  if (!ptr) return std::nullopt;
  fs::path p = root / ptr->id / fs::path(entrypoint);
  if (!regular_file(p)) return std::nullopt;
  return p;
}

}  // namespace

// Returns the program's folder whether or not it exists. When it does not and an adoption hook is
// set, the hook is first given a test for candidate folders: one passes if its pointer leads to
// the entry file the current lock names. A failed adoption is swallowed and the same path is
// returned.
fs::path root_dir(const std::string& name) {
  const fs::path root = program_dir(name);
  Adoption a;
  {
    std::lock_guard<std::mutex> g(adoption_mutex());
    a = adoption();
  }
  std::error_code ec;
  if (a.adopt_dir && !fs::exists(root, ec)) {
    try {
      a.adopt_dir({DIRNAME, name}, [name](const fs::path& candidate) {
        try {
          auto cli = cli_for(name);
          return cli && pointed_entry(candidate, cli->entrypoint).has_value();
        } catch (...) {
          return false;
        }
      });
    } catch (...) {
    }
  }
  return root;
}

std::optional<std::string> installed_version(const std::string& name) {
  auto ptr = read_pointer(root_dir(name));
  if (!ptr) return std::nullopt;
  return ptr->version;
}

// Follows the pointer, not the locked id, so an older tree stays usable after the lock has moved
// to a newer version, until provision installs that one. The relative entry path comes from the
// current lock, so the older tree counts only if its program sits at the same place.
std::optional<fs::path> entrypoint(const std::string& name, const std::optional<ManagedCli>& cli_in) {
  try {
    const std::optional<ManagedCli> cli = cli_in ? cli_in : cli_for(name);
    if (!cli) return std::nullopt;
    return pointed_entry(root_dir(name), cli->entrypoint);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<fs::path> bin_dir(const std::string& name) {
  try {
    auto e = entrypoint(name);
    if (!e) return std::nullopt;
    return e->parent_path();
  } catch (...) {
    return std::nullopt;
  }
}

std::map<std::string, std::string> child_env(const std::optional<std::string>& path) {
  if (!path || path->empty()) return {};
  try {
    std::error_code ec;
    const fs::path cli_root = fs::weakly_canonical(config::data_dir() / DIRNAME, ec);
    if (ec) return {};
    const fs::path real = fs::weakly_canonical(fs::absolute(*path, ec), ec);
    if (ec) return {};
    for (std::string_view program : PROGRAMS) {
      // The closing slash keeps a sibling folder whose name merely starts with the program's name
      // from matching.
      const std::string root = (cli_root / std::string(program)).string() + "/";
      if (core::starts_with(real.string(), root)) return managed_child_env(program);
    }
  } catch (...) {
  }
  return {};
}

// "latest" is the version in the lock and "version" the one the pointer names, so the two can
// differ after the lock has changed. An unreadable lock is reported as not offered, and "version"
// is left out when nothing is installed.
Json status(const std::string& name) {
  std::optional<ManagedCli> cli;
  try {
    cli = cli_for(name);
  } catch (...) {
  }
  Json out = Json::object();
  out["offered"] = cli.has_value();
  const bool installed = cli && entrypoint(name, cli).has_value();
  out["installed"] = installed;
  if (installed) {
    auto v = installed_version(name);
    out["version"] = v ? Json(*v) : Json(nullptr);
  }
  out["latest"] = cli ? Json(cli->version) : Json(nullptr);
  return out;
}

// The archive and the unpacked tree are on disk together during install, and any source may end up
// being used, so the largest archive counts. With archives of 40 and 55 MB and a tree of 200 MB
// the need is 255 MB plus the margin.
void require_free_disk(const ManagedCli& cli) {
  const fs::path root = program_dir(cli.name);
  std::error_code ec;
  core::makefolders::make(root, ec);
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) != 0) return;
  long long largest = 0;
  for (const auto& s : cli.sources) largest = std::max(largest, s.size);
  const long long need = largest + cli.unpacked_size + DISK_MARGIN_BYTES;
  const long long free_bytes = static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize);
  if (free_bytes < need)
    throw ManagedCliError("managed_cli_disk_full", "not enough free disk space",
                          Json{{"need_bytes", need}, {"free_bytes", free_bytes}});
}

// ------------------------------------------------------------------ tree digest

TreeDigest tree_digest(const fs::path& folder, const std::function<void(long long)>& progress) {
  // The digest covers the folder's file paths, sizes and contents. Links and special files are
  // errors; permission bits and empty folders leave no trace, which is why install can set the
  // entry's executable bit after comparing.
  struct Row {
    std::string path;
    fs::path file;
  };
  std::vector<Row> rows;
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& dir, const std::string& rel) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    // An iterator that fails becomes the end iterator, so the error has to be looked at after the
    // loop or a partly listed folder would pass as complete.
    if (ec) throw invalid("tree unreadable");
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const fs::path p = dir / n;
      const std::string r = rel.empty() ? n : rel + "/" + n;
      const fs::file_status st = fs::symlink_status(p, ec);
      if (ec || fs::is_symlink(st)) throw invalid("tree holds a link", Json{{"member", r}});
      if (fs::is_directory(st)) walk(p, r);
      else if (fs::is_regular_file(st)) rows.push_back({r, p});
      else throw invalid("tree holds a special file", Json{{"member", r}});
    }
  };
  walk(folder, "");
  // The walk goes folder by folder, which is not the order of full paths: it yields "a/c" before
  // "a.b", whereas by bytes '.' sorts before '/'. The digest depends on this final order.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.path < b.path; });
  TreeDigest out;
  core::Sha256 all;
  std::string buf(CHUNK, '\0');
  for (const auto& row : rows) {
    Fd f(::open(row.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.fd < 0) throw invalid("tree file unreadable", Json{{"member", row.path}});
    core::Sha256 one;
    long long size = 0;
    for (;;) {
      const ssize_t n = ::read(f.fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw invalid("tree file unreadable", Json{{"member", row.path}});
      }
      if (n == 0) break;
      one.update(std::string_view(buf.data(), static_cast<size_t>(n)));
      size += n;
      out.bytes += n;
      if (progress) progress(out.bytes);
    }
    // Each file adds one line of path, size and content digest, so a 3-byte file bin/x adds
    // "bin/x", "3" and its 64 hex digits, separated by tabs. Changing this format changes every
    // tree digest, and none would match the locks any more.
    all.update(row.path + "\t" + std::to_string(size) + "\t" + one.hex_digest() + "\n");
    ++out.files;
  }
  out.sha256 = all.hex_digest();
  return out;
}

// ------------------------------------------------------------------ install

namespace {

struct Tuning {
  double grace_s = SLOW_GRACE_S;
  double eta_s = SLOW_ETA_S;
  double pause_s = 1.0;
  std::string ca_file;
};

Tuning tuning() {
  const ToolOverrides o = current_overrides();
  Tuning t;
  if (o.slow_grace_s) t.grace_s = *o.slow_grace_s;
  if (o.slow_eta_s) t.eta_s = *o.slow_eta_s;
  if (o.retry_pause_s) t.pause_s = *o.retry_pause_s;
  t.ca_file = o.ca_file;
  return t;
}

log::Arg host_arg(const std::string& host) { return logsafe::known(host, registered_hosts()); }

// The endings after which download may go on to another attempt or source. Cancelling, a failed
// write and an oversized body leave transfer as exceptions instead and end the whole download.
enum class Outcome { Done, TooSlow, HttpStatus, Transport };

struct Transfer {
  Outcome outcome = Outcome::Done;
  std::string digest;
  long status = 0;
  std::string error_class;
  bool cert = false;
  long verify_code = 0;
};

// Streams one source into fd and hashes the same bytes on the way, so the file need not be read
// again for its digest. The callbacks can only stop the request by returning false; they set a
// flag or write_errno first, and the handler of Stopped reads these to learn why.
Transfer transfer(const ArchiveSource& src, int fd, bool judged, const std::atomic<bool>* cancel,
                  const Reporter& report, const Tuning& t, const tlstrust::ClientContext& trust) {
  report("download", 0, src.size);
  core::Sha256 sha;
  long long done = 0;
  double started = -1;
  bool cancelled = false, too_slow = false, oversize = false;
  int write_errno = 0;
  httpsclient::Request req;
  req.url = src.url;
  req.headers = {{"User-Agent", "Quorvel/" + installation::current_version()}};
  req.timeout_s = 0;
  req.connect_timeout_s = NETWORK_TIMEOUT_S;
  req.read_timeout_s = NETWORK_TIMEOUT_S;
  req.follow_redirects = true;
  req.https_only = true;
  req.ca_file = trust.ca_file;
  req.ca_dir = trust.ca_dir;
  req.keep_going = [&] {
    if (cancel && cancel->load()) cancelled = true;
    return !cancelled;
  };
  req.on_body = [&](std::string_view piece) {
    // The clock starts with the first piece of the body, so the time spent connecting does not
    // count against the source's speed.
    if (started < 0) started = core::monotonic_seconds();
    if (cancel && cancel->load()) {
      cancelled = true;
      return false;
    }
    // More bytes than the lock names can never match its digest.
    if (done + static_cast<long long>(piece.size()) > src.size) {
      // The piece is hashed though not written, so the error can show a digest of what arrived.
      // With a size of 100, 90 bytes done and a piece of 20, 110 exceeds the limit and stops here.
      sha.update(piece);
      oversize = true;
      return false;
    }
    if (!core::write_no_sigpipe(fd, piece)) {
      write_errno = errno ? errno : EIO;
      return false;
    }
    sha.update(piece);
    done += static_cast<long long>(piece.size());
    report("download", done, src.size);
    if (judged) {
      const double elapsed = core::monotonic_seconds() - started;
      if (elapsed >= t.grace_s) {
        // 10 MB after 20 s is 0.5 MB/s; with 90 MB left the estimate is 180 s, and the source is
        // given up if that exceeds eta_s. The grace period keeps the first moments from deciding,
        // and a rate of zero counts as endless.
        const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
        const double left = static_cast<double>(std::max<long long>(src.size - done, 0));
        const double eta = rate > 0 ? left / rate : std::numeric_limits<double>::infinity();
        if (eta > t.eta_s) {
          too_slow = true;
          return false;
        }
      }
    }
    return true;
  };
  Transfer r;
  try {
    httpsclient::perform(req);
  } catch (const httpsclient::Stopped&) {
    if (cancelled) throw ManagedCliError("managed_cli_cancelled");
    if (write_errno) throw write_error(write_errno, "download write failed");
    if (oversize)
      throw ManagedCliError("managed_cli_hash_mismatch", "download larger than the lock says",
                            Json{{"expected", src.sha256}, {"got", sha.hex_digest()}});
    if (too_slow) {
      r.outcome = Outcome::TooSlow;
      return r;
    }
    r.outcome = Outcome::Transport;
    r.error_class = "OSError";
    return r;
  } catch (const httpsclient::TransportError& e) {
    // A cancel can surface as a transport error; without this test it would count as a failing
    // source and be retried.
    if (cancelled || (cancel && cancel->load())) throw ManagedCliError("managed_cli_cancelled");
    if (e.type_name() == "HTTPError") {
      r.outcome = Outcome::HttpStatus;
      r.status = e.status();
      return r;
    }
    r.outcome = Outcome::Transport;
    r.error_class = e.root_kind();
    r.cert = e.cert_failure();
    r.verify_code = e.verify_code();
    return r;
  }
  r.digest = sha.hex_digest();
  return r;
}

struct Verified {
  Fd fd;  // open on the verified archive: another process's clean-up never takes it away
  fs::path path;
  ArchiveSource source;
};

// Tries the sources in order until one yields an archive with the locked digest. Only transport
// failures are repeated at once on the same source; an HTTP error or a slow transfer moves on to
// the next, and a wrong digest ends the whole download without asking another source.
Verified download(const ManagedCli& cli, const fs::path& downloads, const std::atomic<bool>* cancel,
                  const Reporter& report) {
  struct Queued {
    ArchiveSource source;
    bool retry;
  };
  std::deque<Queued> queue;
  for (const auto& s : cli.sources) queue.push_back({s, false});
  const Tuning t = tuning();
  tlstrust::ClientContext trust = tlstrust::client_context();
  if (!t.ca_file.empty()) {
    trust.ca_file = t.ca_file;
    trust.ca_dir.clear();
    trust.source = "openssl";
  }
  int tries = 0, http_failures = 0;
  long last_status = 0;
  bool cert_failure = false, abandoned_slow = false;
  std::string last_error;
  while (!queue.empty()) {
    const Queued q = queue.front();
    queue.pop_front();
    ++tries;
    const ArchiveSource& src = q.source;
    // A source is measured for speed only while there is an alternative and none has been given up
    // yet. With A and B, a slow A goes to the back; B then runs unmeasured, and if B fails A gets
    // its second turn, also unmeasured. So at most one source is abandoned for speed and the loop
    // ends.
    const bool judged = !queue.empty() && !abandoned_slow && !q.retry;
    const std::string stem = cli.id() + "-" + src.sha256.substr(0, 12);
    // The process id and random part keep two processes, or two runs, from writing to one file.
    // The name is fixed for all attempts, so each failed attempt has to remove the file or O_EXCL
    // would refuse the next.
    const fs::path part =
        downloads / (stem + "." + std::to_string(::getpid()) + "-" + core::random_hex(4) + ".part");
    std::string reason;
    for (int attempt = 1; attempt <= DOWNLOAD_ATTEMPTS; ++attempt) {
      check_cancel(cancel);
      Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd.fd < 0) throw write_error(errno, "cannot write the download");
      Transfer r;
      try {
        r = transfer(src, fd.fd, judged, cancel, report, t, trust);
      } catch (...) {
        remove_quietly(part);
        throw;
      }
      if (r.outcome == Outcome::TooSlow) {
        remove_quietly(part);
        abandoned_slow = true;
        queue.push_back({src, true});
        reason = "too_slow";
        break;
      }
      if (r.outcome == Outcome::HttpStatus) {
        remove_quietly(part);
        ++http_failures;
        last_status = r.status;
        last_error = "HTTP " + std::to_string(r.status);
        reason = "http_status";
        break;
      }
      if (r.outcome == Outcome::Transport) {
        remove_quietly(part);
        last_error = r.error_class;
        if (r.cert) cert_failure = true;
        reason = "transport";
        log::warning(LOGGER, "managed CLI download attempt %d from %s failed: %s (trust %s, verify code %d)", attempt,
                     host_arg(src.authority()), logsafe::known(r.error_class, tlstrust::TRANSPORT_ERROR_NAMES),
                     logsafe::known(tlstrust::source_of(trust), tlstrust::SOURCES), r.verify_code);
        if (attempt < DOWNLOAD_ATTEMPTS)
          std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(t.pause_s * 1000)));
        continue;
      }
      report("verify", 0, src.size);
      if (r.digest != src.sha256) {
        remove_quietly(part);
        log::warning(LOGGER, "managed CLI archive from %s does not match the lock: rejected", host_arg(src.authority()));
        throw ManagedCliError("managed_cli_hash_mismatch", "the download does not match the lock",
                              Json{{"expected", src.sha256}, {"got", r.digest}});
      }
      // This name has no process id, so another process may replace or remove the file. The
      // descriptor opened before the rename still refers to the checked bytes and is what
      // unpacking reads.
      const fs::path verified = downloads / (stem + ".archive");
      std::error_code ec;
      fs::rename(part, verified, ec);
      if (ec) {
        remove_quietly(part);
        throw ManagedCliError("managed_cli_write_failed", "cannot keep the download: " + ec.message());
      }
      return Verified{std::move(fd), verified, src};
    }
    if (!queue.empty())
      log::warning(LOGGER, "managed CLI source %s abandoned (%s), next %s", host_arg(src.authority()),
                   logsafe::known(reason, {"too_slow", "http_status", "transport"}),
                   host_arg(queue.front().source.authority()));
  }
  // A certificate failure outranks the rest, even if a later source failed otherwise. The
  // unavailable code needs every try to have ended in an HTTP error; one slow or broken transfer
  // among them gives offline instead.
  if (cert_failure) throw ManagedCliError("managed_cli_tls", "certificate verification failed");
  if (tries > 0 && http_failures == tries)
    throw ManagedCliError("managed_cli_source_unavailable", "every source answered " + last_error,
                          Json{{"status", last_status}});
  throw ManagedCliError("managed_cli_offline", last_error.empty() ? "" : "download failed: " + last_error);
}

// Owns a libarchive handle that knows only the gzip filter and the tar format, so other formats
// are not recognised. Copying is off because both copies would free the handle.
struct Reader {
  archive* a = archive_read_new();
  Reader() {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  ~Reader() { archive_read_free(a); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  std::string error() const {
    const char* e = archive_error_string(a);
    return e ? e : "unreadable archive";
  }
};

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  // "./a//b/" gives a, b. Strip prefixes and member names both pass through here, so different
  // spellings of one path compare equal.
  for (auto& s : core::split(path, '/'))
    if (!s.empty() && s != ".") out.push_back(s);
  return out;
}

// The member's checks, also for members that will be skipped.
void check_member(archive_entry* e, const std::string& name) {
  const Json detail{{"member", name}};
  const auto parts = core::split(name, '/');
  // The colon test on the first component catches drive-letter paths such as "C:/x", which do not
  // begin with a slash.
  if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos ||
      (!parts.empty() && parts[0].find(':') != std::string::npos))
    throw invalid("archive member with an absolute path", detail);
  for (const auto& p : parts)
    if (p == "..") throw invalid("archive member leaves the tree", detail);
  const mode_t type = archive_entry_filetype(e);
  // A hard link in a tar archive can carry the type of a regular file, so the link fields are
  // asked as well as the type.
  if (archive_entry_hardlink(e) || archive_entry_symlink(e) || type == AE_IFLNK)
    throw invalid("archive member is a link", detail);
  if (type != AE_IFREG && type != AE_IFDIR) throw invalid("archive member is not a file or folder", detail);
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  core::makefolders::make(dir, ec);
  if (ec) throw write_error(ec.value(), "cannot unpack");
}

// Writes one member to a new file. Blocks are placed by their offset because libarchive leaves out
// the holes of sparse files; O_EXCL turns a second member of the same name into an error instead
// of an overwrite.
void copy_member(archive* a, const fs::path& target, long long declared, bool executable, const std::string& name) {
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) {
    if (errno == EEXIST) throw invalid("archive member appears twice", Json{{"member", name}});
    throw write_error(errno, "cannot unpack");
  }
  const void* buf = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // libarchive's codes are negative for trouble and lower means worse; a value below
    // ARCHIVE_WARN is a failure, while a mere warning lets the loop go on.
    if (rc < ARCHIVE_WARN) throw invalid("archive cannot be read", Json{{"member", name}});
    if (offset < 0 || offset + static_cast<long long>(size) > declared)
      throw invalid("archive member larger than declared", Json{{"member", name}});
    const char* p = static_cast<const char*>(buf);
    size_t left = size;
    off_t at = static_cast<off_t>(offset);
    while (left > 0) {
      const size_t n = std::min(left, CHUNK);
      const ssize_t w = ::pwrite(out.fd, p, n, at);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw write_error(errno, "cannot unpack");
      }
      p += w;
      left -= static_cast<size_t>(w);
      at += w;
    }
  }
  // A hole at the end has no block, so the length is set explicitly and the gap reads as zeros.
  // The mode is set last, on the open descriptor, where the umask does not apply.
  if (::ftruncate(out.fd, static_cast<off_t>(declared)) != 0) throw write_error(errno, "cannot unpack");
  if (::fchmod(out.fd, executable ? 0755 : 0644) != 0) throw write_error(errno, "cannot unpack");
}

void unpack(int fd, const fs::path& staging, const ManagedCli& cli, const ArchiveSource& src,
            const std::atomic<bool>* cancel, const Reporter& report) {
  // Writing the download left the file offset at its end.
  if (::lseek(fd, 0, SEEK_SET) < 0) throw invalid("archive cannot be read");
  Reader r;
  if (archive_read_open_fd(r.a, fd, READ_BYTES) != ARCHIVE_OK) throw invalid("archive cannot be read: " + r.error());
  std::string strip = src.strip;
  while (!strip.empty() && strip.back() == '/') strip.pop_back();
  const std::vector<std::string> strip_segs = segments(strip);
  std::error_code ec;
  const fs::path staging_real = fs::canonical(staging, ec);
  if (ec) throw write_error(ec.value(), "cannot unpack");
  long long total = 0, count = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(r.a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) throw invalid("archive cannot be read: " + r.error());
    const char* raw_name = archive_entry_pathname(e);
    const std::string name = raw_name ? raw_name : "";
    check_member(e, name);
    std::vector<std::string> segs = segments(name);
    bool take = true;
    // Strip "package/" turns "package/bin/x" into "bin/x"; "other/x" is left out, and so is
    // "package" itself, for which no component remains. Whole components are compared, so
    // "packages/x" does not match.
    if (!strip_segs.empty()) {
      if (segs.size() >= strip_segs.size() && std::equal(strip_segs.begin(), strip_segs.end(), segs.begin()))
        segs.erase(segs.begin(), segs.begin() + static_cast<long>(strip_segs.size()));
      else take = false;
    }
    const std::string rel = core::join(segs, "/");
    if (take && segs.empty()) take = false;
    if (take && !src.only.empty() && rel != src.only) take = false;
    if (!take) {
      if (archive_read_data_skip(r.a) < ARCHIVE_WARN) throw invalid("archive cannot be read: " + r.error());
      continue;
    }
    const auto target = envpaths::contained_path(staging_real, rel);
    if (!target || *target == staging_real)
      throw ManagedCliError("managed_cli_write_failed", "archive member lands outside the tree");
    if (archive_entry_filetype(e) == AE_IFDIR) {
      make_dirs(*target);
      continue;
    }
    const long long declared = archive_entry_size(e);
    // The declared size is added before a file is created, so the limit stops an archive before it
    // fills the disk: with 100 locked bytes, members of 60 and 50 fail at the second. Since
    // copy_member holds each member to its declared size, the sum bounds what is written.
    total += declared;
    if (declared < 0 || total > cli.unpacked_size)
      throw invalid("archive expands beyond the locked size", Json{{"member", name}});
    ++count;
    check_cancel(cancel);
    make_dirs(target->parent_path());
    copy_member(r.a, *target, declared, (archive_entry_perm(e) & 0111) != 0, name);
    report("extract", total, cli.unpacked_size);
  }
  if (count != cli.file_count)
    throw invalid("archive file count differs from the lock", Json{{"expected", cli.file_count}, {"got", count}});
}

// The raw download is the program itself and is copied to the entry path. pread with its own
// offset makes the position left by the download irrelevant. The file count is checked at the end,
// and install removes the staging folder if it is wrong.
void install_raw(int fd, long long size, const fs::path& staging, const ManagedCli& cli, const Reporter& report) {
  if (size > cli.unpacked_size) throw invalid("download larger than the locked tree");
  std::error_code ec;
  const fs::path staging_real = fs::canonical(staging, ec);
  if (ec) throw write_error(ec.value(), "cannot unpack");
  const auto target = envpaths::contained_path(staging_real, cli.entrypoint);
  if (!target || *target == staging_real) throw ManagedCliError("managed_cli_write_failed", "entry outside the tree");
  make_dirs(target->parent_path());
  Fd out(::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) throw write_error(errno, "cannot unpack");
  std::string buf(CHUNK, '\0');
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw invalid("archive cannot be read");
    }
    if (n == 0) break;
    if (!core::write_no_sigpipe(out.fd, std::string_view(buf.data(), static_cast<size_t>(n))))
      throw write_error(errno ? errno : EIO, "cannot unpack");
    at += n;
  }
  if (::fchmod(out.fd, 0755) != 0) throw write_error(errno, "cannot unpack");
  report("extract", size, cli.unpacked_size);
  if (cli.file_count != 1) throw invalid("a raw download is one file", Json{{"expected", cli.file_count}, {"got", 1}});
}

// Runs the staged program once before it goes live. Standard input is empty so that a program that
// prompts does not wait, and the version is searched for in both output streams, whatever text
// surrounds it.
void probe_version(const fs::path& entry, const ManagedCli& cli) {
  core::SpawnOptions o;
  o.argv = {entry.string(), "--version"};
  core::Environment env = core::current_environment();
  for (const auto& [k, v] : managed_child_env(cli.name)) env[k] = v;
  o.env = env;
  o.stdin_mode = core::Stdio::Null;
  const auto r = core::run_process(o, std::chrono::seconds(PROBE_TIMEOUT_S));
  if (!r.started) throw ManagedCliError("managed_cli_launch_failed", "the program does not start");
  if (r.timed_out) throw ManagedCliError("managed_cli_launch_failed", "the program did not answer --version");
  const std::string out = core::trim(core::decode_utf8_lossy(r.out + r.err));
  if (r.status != 0 || out.find(cli.version) == std::string::npos)
    throw ManagedCliError("managed_cli_launch_failed", "the program reports another version",
                          Json{{"returncode", r.status}});
}

void write_pointer(const fs::path& root, const ManagedCli& cli) {
  try {
    atomicio::write_bytes(root / POINTER_NAME, core::dump_compact(Json{{"id", cli.id()}, {"version", cli.version}}));
  } catch (const std::exception& e) {
    throw ManagedCliError("managed_cli_write_failed", std::string("cannot switch the pointer: ") + e.what());
  }
}

// Removes trees of earlier installs once the pointer names keep. Names starting with a dot are
// spared; a folder that cannot be removed stays and is tried again at the next install.
void retire_others(const fs::path& root, const std::string& keep) {
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.empty() || n[0] == '.' || n == keep) continue;
    std::error_code dec;
    if (!it->is_directory(dec) || it->is_symlink(dec)) continue;
    fs::remove_all(it->path(), dec);
    if (dec) log::warning(LOGGER, "an older managed CLI folder stays until the next install: %s", dec.message());
  }
}

// Staging folders and part files may belong to another process that is still working, so they are
// removed only at a certain age. Finished archives are not touched.
void reap_leftovers(const std::vector<fs::path>& dirs) {
  const double now = core::now_seconds();
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string n = it->path().filename().string();
      if (!core::starts_with(n, STAGING_PREFIX) && !core::ends_with(n, ".part")) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (now - static_cast<double>(st.st_mtime) >= STALE_STAGING_S) remove_quietly(it->path());
    }
  }
}

fs::path install(const ManagedCli& cli, const fs::path& root, const std::atomic<bool>* cancel,
                 const Reporter& report) {
  const fs::path downloads = root / DOWNLOADS_DIRNAME;
  std::error_code ec;
  core::makefolders::make(downloads, ec);
  if (ec) throw write_error(ec.value(), "cannot create the download folder");
  // Runs before the space check, so what it frees is counted.
  reap_leftovers({root, downloads});
  require_free_disk(cli);
  Verified got = download(cli, downloads, cancel, report);
  // Staging sits beside the final folder under root, so that a rename can put the complete tree in
  // place in one step. The process id separates concurrent installers, and remove_quietly below
  // clears what an earlier process with the same id left.
  const fs::path staging = root / (std::string(STAGING_PREFIX) + cli.id() + "-" + std::to_string(::getpid()));
  const fs::path final_dir = root / cli.id();
  try {
    remove_quietly(staging);
    if (!fs::create_directory(staging, ec) || ec) throw write_error(ec ? ec.value() : EEXIST, "cannot stage");
    report("extract", 0, cli.unpacked_size);
    if (got.source.raw) install_raw(got.fd.fd, got.source.size, staging, cli, report);
    else unpack(got.fd.fd, staging, cli, got.source, cancel, report);
    check_cancel(cancel);
    report("verify", 0, cli.unpacked_size);
    // Reads back what is on disk, so it covers the unpacking as well as the archive, and every
    // source has to lead to the same tree.
    const TreeDigest d = tree_digest(staging, [&](long long n) { report("verify", n, cli.unpacked_size); });
    if (d.sha256 != cli.tree_sha256) {
      log::warning(LOGGER, "managed CLI tree from %s does not match the lock", host_arg(got.source.authority()));
      throw ManagedCliError("managed_cli_hash_mismatch", "the unpacked tree does not match the lock",
                            Json{{"expected", cli.tree_sha256}, {"got", d.sha256}});
    }
    const fs::path staged_entry = staging / fs::path(cli.entrypoint);
    if (!regular_file(staged_entry)) throw invalid("the entry file is missing", Json{{"member", cli.entrypoint}});
    if (!agentplatform::windows()) {
      struct stat st {};
      if (::stat(staged_entry.c_str(), &st) != 0 || ::chmod(staged_entry.c_str(), (st.st_mode & 07777) | 0111) != 0)
        throw write_error(errno, "cannot mark the entry executable");
    }
    report("probe", 0, 1);
    probe_version(staged_entry, cli);
    check_cancel(cancel);
    {
      std::lock_guard<std::recursive_mutex> g(install_lock());
      std::error_code rec;
      // Renaming onto a non-empty folder fails. That is accepted when the entry file is there, as
      // when another process has installed the same id first; the staging copy is then removed
      // below.
      fs::rename(staging, final_dir, rec);
      if (rec && !regular_file(final_dir / fs::path(cli.entrypoint)))
        throw ManagedCliError("managed_cli_write_failed", "cannot move the tree into place: " + rec.message());
    }
  } catch (...) {
    remove_quietly(staging);
    remove_quietly(got.path);
    throw;
  }
  remove_quietly(staging);
  remove_quietly(got.path);
  // The pointer is switched only once the tree is in place, and older trees go only after the
  // switch. An interruption in between leaves an earlier pointer on a tree that still exists.
  write_pointer(root, cli);
  report("probe", 1, 1);
  log::info(LOGGER, "managed CLI %s %s installed from %s", logsafe::known(cli.name, PROGRAMS),
            logsafe::version(cli.version), host_arg(got.source.authority()));
  const fs::path entry = final_dir / fs::path(cli.entrypoint);
  if (!regular_file(entry)) throw ManagedCliError("managed_cli_launch_failed", "the entry file is missing");
  retire_others(root, cli.id());
  return entry;
}

}  // namespace

fs::path provision(const std::string& name, const std::optional<ManagedCli>& cli_in, const std::atomic<bool>* cancel,
                   const Progress& progress) {
  // A lock that cannot be read or validated passes on as it is.
  const std::optional<ManagedCli> cli = cli_in ? cli_in : cli_for(name);
  if (!cli) throw ManagedCliError("managed_cli_unsupported_platform", "no managed install for this platform");
  // Taken before the test for an existing tree, so a second caller waits and then finds the first
  // one's result instead of downloading again. The wait itself cannot be cancelled, hence the
  // check right after.
  std::lock_guard<std::recursive_mutex> g(install_lock());
  check_cancel(cancel);
  const Reporter report(progress);
  const fs::path root = root_dir(cli->name);
  const fs::path ready = root / cli->id() / fs::path(cli->entrypoint);
  // install gives a folder this name only after its digest and probe have passed, so the entry
  // file's presence is enough; the pointer is rewritten because it may be missing or name another
  // version.
  if (regular_file(ready)) {
    write_pointer(root, *cli);
    return ready;
  }
  return install(*cli, root, cancel, report);
}

}  // namespace quorvel::managedcli
