/*
 * Gathers diagnostic facts as JSON report members: panel overrides, shell and OS, storage,
 * frontend console, display, and network. Each collector builds a document from the frontend's
 * JSON, system calls or both, and passes it through the scrubber before it becomes an Item. Absent
 * or wrongly typed frontend fields turn into null, an empty list or an "unknown" status, so a
 * partial report still comes out. DNS is split in two: the network collector writes only
 * "not_checked" entries, while the live check resolves hosts on detached threads. Those threads
 * share a mutex-guarded table of running lookups, which limits each host to one lookup at a time.
 */
#include "quorvel/diag/detailfacts.h"

#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/config.h"
#include "quorvel/base/locate.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/diag/diagsend.h"
#include "quorvel/maker/installation.h"
#include "quorvel/maker/updater.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

namespace quorvel::detailfacts {

namespace {

// The document goes through the scrubber's structural pass before it is turned into text, so
// collectors that return through here can hand over raw values. The null shrink callback means the
// member has no way to be cut down to a size cap.
Item json_item(const std::string& kind, const std::string& path, const Scrubber& scrub, const Json& doc) {
  return Item{kind, path, detailforms::json_form(scrub.structural(doc)), nullptr, std::nullopt, 0};
}

bool non_empty_object(const Json& v) { return v.is_object() && !v.empty(); }

// Frontend data may be missing, not an object, or lack the key. All three cases give null, so
// callers only need to test the type of the result. The contains check matters because operator[]
// on a const Json must not be used with an absent key.
Json field(const Json& frontend, const char* key) {
  return frontend.is_object() && frontend.contains(key) ? frontend[key] : Json(nullptr);
}

// Reads the link that Linux keeps to the running binary. A failed read gives an empty string
// rather than an exception.
std::string exe_path() {
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

// The nearest existing folder at or above `path`, measured.
Json disk_of(const fs::path& path) {
  // Climbs until something exists, because statvfs fails on a missing path: with only /data
  // present, /data/a/b is measured at /data. The root is its own parent, so comparing the two
  // stops the loop there; a bare relative name stops it by having no parent.
  fs::path at = path;
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) at = at.parent_path();
  struct statvfs v{};
  if (::statvfs(at.c_str(), &v) != 0) return Json{{"error", "OSError"}};
  // Block counts are in units of f_frsize. The cast comes before the multiplication to widen it:
  // 2,000,000 blocks of 4096 bytes is 8,192,000,000, beyond 32 bits. f_bavail counts the blocks an
  // unprivileged process may use, which can be fewer than all free blocks.
  return Json{{"free_bytes", static_cast<unsigned long long>(v.f_bavail) * v.f_frsize},
              {"total_bytes", static_cast<unsigned long long>(v.f_blocks) * v.f_frsize},
              {"checked", at.string()}};
}

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

// ------------------------------------------------------- name resolution

struct Lookup {
  // Guards done, error and addresses, which the worker thread writes and the waiting caller reads.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::string error;
  std::vector<std::string> addresses;
};

// Guards the table returned by pending(). It is a separate lock from each Lookup's own, and no
// code path holds both at once, so the two cannot deadlock.
std::mutex& lookups_mu() {
  static std::mutex m;
  return m;
}
// Lookups still running, keyed by host. An entry stays after its caller has timed out, until the
// worker itself finishes and removes it.
std::map<std::string, std::shared_ptr<Lookup>>& pending() {
  static std::map<std::string, std::shared_ptr<Lookup>> table;
  return table;
}

// Body of the worker thread. getaddrinfo cannot be cancelled and may block far longer than the
// caller is willing to wait, so the result goes into the shared Lookup whether or not anyone is
// still waiting for it.
void run_lookup(const std::string& host, const std::shared_ptr<Lookup>& l) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type avoids getting the same address back once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), "443", &hints, &res);
  // The set drops repeated addresses and gives them a stable sorted order in the report.
  std::set<std::string> found;
  if (rc == 0) {
    for (addrinfo* a = res; a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {0};
      // The binary address sits at a different offset in the IPv4 and IPv6 socket structures, so
      // the family decides which cast is valid.
      const void* addr = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                 : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if (::inet_ntop(a->ai_family, addr, text, sizeof text)) found.insert(text);
    }
    ::freeaddrinfo(res);
  }
  {
    // The result is published under the lock and in one step, so a waiter that sees done also sees
    // the final error and addresses. The inner scope releases this lock before the table lock is
    // taken below.
    std::lock_guard<std::mutex> g(l->mu);
    l->done = true;
    if (rc != 0) l->error = "gaierror";
    l->addresses.assign(found.begin(), found.end());
  }
  l->cv.notify_all();
  std::lock_guard<std::mutex> g(lookups_mu());
  // The pointer comparison makes sure a worker removes only its own record, not another one filed
  // under the same host.
  auto it = pending().find(host);
  if (it != pending().end() && it->second == l) pending().erase(it);
}

bool in_tun_range(const std::string& address) {
  // Cuts a zone suffix such as %eth0. Without a percent sign, find returns npos and the whole
  // string is kept.
  const std::string a = address.substr(0, address.find('%'));
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) != 1) return false;
  const uint32_t h = ntohl(v4.s_addr);
  return (h & 0xFFFE0000u) == 0xC6120000u;  // 198.18.0.0/15
}

std::vector<std::pair<std::string, std::string>> environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv = *e;
    // Splits at the first equals sign only, so A=b=c yields the name A and the value b=c. Entries
    // without one are skipped.
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) out.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return out;
}

}  // namespace

// Writes one live member per panel up to the cap, then a baked member for each distinct panel stem
// found in the baseline. The index is built last, once the counts are known, but is placed first
// in the result.
std::vector<Item> collect_overrides(const Scrubber& scrub, const Json& frontend, const Json& baked) {
  const Json list = field(frontend, "overrides");
  std::vector<Item> members;
  Json panels = Json::array(), ids = Json::array();
  std::vector<std::string> stems;
  size_t n = 0, over = 0;
  if (list.is_array()) {
    for (const Json& p : list) {
      // Panels past the cap are only counted. They add no stem either, so they cannot pull in a
      // baked member.
      if (n >= MAX_OVERRIDE_PANELS) {
        ++over;
        continue;
      }
      ++n;
      // An entry without a string panel name still uses up a number and gets a member, with
      // "panel" standing in for the stem in its file name.
      const std::string panel = p.is_object() && p.contains("panel") && p["panel"].is_string() ? p["panel"].get<std::string>() : "";
      std::string stem = fs::path(panel).filename().string();
      // Drops the last extension only: ui/bar.panel.js becomes bar.panel. A dot in first position
      // is kept, so .hidden does not turn into an empty stem.
      if (const size_t dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem = stem.substr(0, dot);
      panels.push_back(scrub.text(core::utf8_prefix(panel, 200)));
      ids.push_back(detailforms::name_id(panel));
      Json doc{{"schema", detailforms::DETAIL_SCHEMA}, {"source", "live document (hot state)"}};
      if (p.is_object())
        for (const char* k : {"panel", "kind", "script", "overrides"})
          if (p.contains(k)) doc[k] = p[k];
      // The running number keeps live names distinct even when two panels share a stem.
      const std::string name = "live-" + std::to_string(n) + "-" + (stem.empty() ? "panel" : detailforms::member_name(stem, scrub)) + ".json";
      members.push_back(json_item("overrides", name, scrub, doc));
      if (!stem.empty() && std::find(stems.begin(), stems.end(), stem) == stems.end()) stems.push_back(stem);
    }
  }
  // Carried through the whole loop, so that member_name knows the names already given out to
  // earlier baked members.
  std::set<std::string> taken;
  for (const std::string& stem : stems) {
    if (!baked.is_object() || !baked.contains(stem)) continue;
    const std::string name = detailforms::member_name(stem, scrub, &taken);
    members.push_back(json_item("overrides", "baked-" + name + ".json", scrub,
                                Json{{"schema", detailforms::DETAIL_SCHEMA},
                                     {"source", "baked baseline (write-back)"},
                                     {"stem", stem},
                                     {"entry", baked[stem]}}));
  }
  long long omitted = 0;
  // The frontend may have left panels out before sending. Its count is added to those skipped
  // here, so 2 omitted there and 3 over the cap are reported as 5.
  if (const Json o = field(frontend, "overrides_omitted"); o.is_number_integer()) omitted = o.get<long long>();
  Json index{{"schema", detailforms::DETAIL_SCHEMA},
             {"panels", panels},
             {"panel_ids", ids},
             {"skipped_over_count_cap", static_cast<long long>(over) + omitted}};
  if (n == 0) index["note"] = "no panel was being edited or selected";
  std::vector<Item> out{json_item("overrides", "index.json", scrub, index)};
  for (auto& m : members) out.push_back(std::move(m));
  return out;
}

// Looks for a pre-release tag at the very end of the version: 1.2.0b3 and 1.2.0.dev4 are beta,
// 1.2.0 is stable. Digits after the tag are optional.
std::string release_channel(const std::string& version) {
  static const std::regex beta("(a|b|rc|dev)[0-9]*$");
  return std::regex_search(version, beta) ? "beta" : "stable";
}

Item collect_shell(const Scrubber& scrub, const Json& frontend) {
  // Stays an empty object if the probe throws. Each fact below then reads as null and the rest of
  // the member is still written.
  Json facts = Json::object();
  try {
    facts = sysprobe::system_facts();
  } catch (...) {
  }
  auto fact = [&](const char* k) { return facts.is_object() && facts.contains(k) ? facts[k] : Json(nullptr); };
  struct utsname u{};
  // When uname fails, the fields taken from it become empty strings, since the buffer holds
  // nothing useful.
  const bool have = ::uname(&u) == 0;
  const bool frozen = locate::is_frozen();
  std::string exe = exe_path();
  std::replace(exe.begin(), exe.end(), '\\', '/');
  const std::string version = installation::current_version();
  const Json shell = field(frontend, "shell");
  // The update state is nested inside the shell object. Null, an empty object or another type here
  // leads to the "unknown" entry further down.
  Json update = non_empty_object(shell) && shell.contains("update") ? shell["update"] : Json(nullptr);
  Json doc{{"schema", detailforms::DETAIL_SCHEMA},
           {"app",
            {{"quorvel_version", version},
             {"install_kind", installation::install_kind()},
             {"frozen", frozen},
             {"bundle", !frozen ? Json(nullptr)
                                : Json(exe.find(".app/Contents/MacOS") != std::string::npos ? "macos-app-bundle" : "windows-exe")},
             {"installer_flavor", "unknown"}}},
           {"channel", {{"value", release_channel(version)}, {"basis", "inferred from the version string"}}},
           {"os",
            {{"platform", have ? std::string(u.sysname) + "-" + u.release + "-" + u.machine : std::string()},
             {"system", have ? u.sysname : ""},
             {"release", have ? u.release : ""},
             {"version", have ? u.version : ""},
             {"mac_ver", nullptr},
             {"windows", nullptr},
             {"os_version", fact("os_version")}}},
           {"cpu",
            {{"arch", have ? u.machine : ""},
             {"cpu_count", fact("cpu_count")},
             {"model", fact("model")},
             {"cpu", fact("cpu")},
             {"rosetta", nullptr}}},
           {"frontend_shell", non_empty_object(shell) ? shell : Json(nullptr)},
           {"in_app_update", non_empty_object(update) ? update
                                                      : Json{{"status", "unknown"},
                                                             {"note", "no update check / install has happened in this window session"}}},
           {"pip_updater", frozen ? Json(nullptr) : updater::settings()}};
  return json_item("shell", "detail-shell.json", scrub, doc);
}

// Guesses sync services from the path text alone, without touching the disk. Several can match at
// once: a OneDrive folder under CloudStorage reports both onedrive and cloudstorage.
std::vector<std::string> sync_providers(const std::string& path) {
  const std::string lower = core::to_lower_unicode(path);
  // Both sides are lower-cased, so the needles below can keep their usual spelling.
  auto has = [&](const char* s) { return lower.find(core::to_lower_unicode(s)) != std::string::npos; };
  static const std::regex google("google ?drive|googledrive", std::regex::icase);
  // Requires a separator on both sides, because the bare word also occurs inside names such as
  // Dropbox or inbox.
  static const std::regex box("[/\\\\](box|box sync)[/\\\\]", std::regex::icase);
  std::vector<std::string> out;
  if (has("onedrive")) out.push_back("onedrive");
  if (has("Mobile Documents") || has("com~apple~CloudDocs") || has("iCloud")) out.push_back("icloud");
  if (has("dropbox")) out.push_back("dropbox");
  if (std::regex_search(path, google)) out.push_back("google_drive");
  if (has("Nutstore") || path.find("坚果云") != std::string::npos) out.push_back("nutstore");
  if (std::regex_search(path, box)) out.push_back("box");
  if (has("CloudStorage")) out.push_back("cloudstorage");
  return out;
}

Item collect_storage(const Scrubber& scrub, const std::optional<fs::path>& project_dir) {
  const fs::path data = config::data_dir();
  std::error_code ec;
  // The error_code overload reports failure as false instead of throwing. The same variable is
  // reused for the project folder, as only the return values are read.
  const bool data_exists = fs::exists(data, ec);
  Json doc{{"schema", detailforms::DETAIL_SCHEMA},
           {"data_dir",
            {{"path", data.string()},
             {"exists", data_exists},
             {"writable", writable(data_exists ? data : data.parent_path())},
             {"disk", disk_of(data)},
             {"sync_providers", sync_providers(data.string())}}},
           {"windows_long_paths_enabled", nullptr}};
  if (project_dir) {
    const bool is_dir = fs::is_directory(*project_dir, ec);
    doc["project_dir"] = Json{{"path", project_dir->string()},
                              {"path_length", core::utf8_code_points(project_dir->string())},
                              {"exists", is_dir},
                              {"writable", is_dir && writable(*project_dir)},
                              {"disk", disk_of(*project_dir)},
                              {"sync_providers", sync_providers(project_dir->string())}};
  }
  return json_item("storage", "detail-storage.json", scrub, doc);
}

Item collect_console(const Scrubber& scrub, const Json& frontend) {
  Json truncated = field(frontend, "client_truncated");
  Json records = field(frontend, "console");
  if (!truncated.is_array()) truncated = Json::array();
  if (!records.is_array()) records = Json::array();
  // Captures by value because the shrink callback below keeps a copy of it and can run after this
  // function's locals are gone.
  auto build = [scrub, truncated](const Json& recs) {
    return detailforms::json_form(scrub.structural(Json{{"schema", detailforms::DETAIL_SCHEMA},
                                                        {"scope", "global (not cleared when switching projects)"},
                                                        {"client_truncated", truncated},
                                                        {"records", recs}}));
  };
  Item item{"console", "detail-frontend-console.json", build(records), nullptr, std::nullopt, 0};
  // The oldest records go first under the quota.
  item.shrink = [build, records](size_t cap) -> std::optional<std::string> {
    // Works on a fresh copy, so the callback can be called again with another cap and starts from
    // the full list each time.
    Json recs = records;
    std::string doc = build(recs);
    // Drops one record from the front and renders again, since only the final scrubbed text shows
    // the real size. The loop leaves the newest record in place.
    while (doc.size() > cap && recs.size() > 1) {
      recs.erase(recs.begin());
      doc = build(recs);
    }
    // If even that single record is too big, the list is emptied. The envelope alone is returned
    // whatever its size, so a very small cap can still be exceeded.
    if (doc.size() > cap) doc = build(Json::array());
    return doc;
  };
  return item;
}

Item collect_display(const Scrubber& scrub, const Json& frontend) {
  Json doc{{"schema", detailforms::DETAIL_SCHEMA}};
  const Json display = field(frontend, "display");
  if (non_empty_object(display)) {
    // Display keys are merged at the top level beside the schema, not nested under a key of their
    // own.
    for (auto it = display.begin(); it != display.end(); ++it) doc[it.key()] = *it;
  } else {
    doc["status"] = "unknown";
  }
  return json_item("display", "detail-display.json", scrub, doc);
}

// Reduces a proxy setting to scheme, host, port and path. For example, User:pw@HOST:3128/p?q
// becomes host:3128/p. A value whose host or port does not parse is replaced whole by the
// placeholder rather than echoed in part.
std::string strip_proxy_userinfo(const std::string& value) {
  std::string v = core::trim(value);
  std::string scheme;
  if (const size_t p = v.find("://"); p != std::string::npos) {
    scheme = core::to_lower_ascii(v.substr(0, p));
    v = v.substr(p + 3);
  }
  const size_t end = v.find_first_of("/?#");
  std::string authority = v.substr(0, end);
  std::string path;
  // Keeps the path but stops before a query or fragment. With neither present the count is huge,
  // and substr clips it to the end of the string.
  if (end != std::string::npos && v[end] == '/') path = v.substr(end, v.find_first_of("?#", end) - end);
  // Uses the last at sign, so a password that itself contains one is removed completely.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string host, port;
  // An IPv6 host is written in brackets and contains colons, so the port is looked for only after
  // the closing bracket. Anything there other than a colon makes the value malformed.
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return "<redacted>";
    host = authority.substr(0, close + 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "<redacted>";
      port = rest.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    // Without a colon the position is npos, and substr then takes the whole authority as the host.
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return "<redacted>";
  // The order of these tests matters: the length and digit checks run first, so stol can neither
  // overflow nor throw. 65535 passes and 65536 is redacted.
  if (!port.empty() && (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) || std::stol(port) > 65535))
    return "<redacted>";
  std::string out = scheme.empty() ? "" : scheme + "://";
  out += core::to_lower_ascii(host);
  if (!port.empty()) out += ":" + port;
  return out + path;
}

// Reports proxy variables twice: "env" lists each one under its own name, "resolved" gives one
// value per scheme. If HTTP_PROXY is a and http_proxy is b, env shows both and resolved has http
// set to b.
Json proxy_facts(const std::vector<std::pair<std::string, std::string>>& env) {
  Json from_env = Json::object(), resolved = Json::object();
  size_t no_proxy = 0;
  std::map<std::string, std::string> by_scheme, lower_by_scheme;
  for (const auto& [name, value] : env) {
    const std::string lower = core::to_lower_ascii(name);
    // Empty values are skipped here, so an empty lower-case variable does not displace a filled
    // upper-case one.
    if (lower.find("proxy") == std::string::npos || value.empty()) continue;
    // Only the number of exclusions is reported, not the hosts. Blank parts do not count, so
    // "a,,b" gives 2, and with both spellings set the larger count is kept.
    if (lower == "no_proxy") {
      size_t n = 0;
      for (const std::string& part : core::split(value, ','))
        if (!core::trim(part).empty()) ++n;
      no_proxy = std::max(no_proxy, n);
      continue;
    }
    from_env[name] = strip_proxy_userinfo(value);
    // The suffix is six characters long. Requiring more than that guarantees a non-empty scheme
    // name.
    if (lower.size() > 6 && core::ends_with(lower, "_proxy")) {
      const std::string scheme = lower.substr(0, lower.size() - 6);
      (name == lower ? lower_by_scheme : by_scheme)[scheme] = value;  // lower-case names win, as Python's getproxies
    }
  }
  // Overlaying after the scan makes the result independent of the order of variables in the
  // environment.
  for (const auto& [k, v] : lower_by_scheme) by_scheme[k] = v;
  for (const auto& [scheme, value] : by_scheme) {
    if (scheme == "no" || scheme == "no_proxy" || scheme == "exclude" || scheme == "exceptions" || value.empty()) continue;
    resolved[scheme] = strip_proxy_userinfo(value);
  }
  return Json{{"configured", !from_env.empty() || !resolved.empty()},
              {"env", from_env},
              {"resolved", resolved},
              {"no_proxy_entries", no_proxy}};
}

// Waits up to timeout_s seconds for a lookup on its own thread. A host whose earlier lookup is
// still running is answered at once, so repeated checks against a stalled resolver do not pile up
// threads.
Json resolve_host(const std::string& host, double timeout_s) {
  std::shared_ptr<Lookup> l;
  {
    std::lock_guard<std::mutex> g(lookups_mu());
    // The test and the insertion below happen under one lock, so two callers cannot both start a
    // lookup for the same host.
    if (pending().count(host)) return Json{{"host", host}, {"result", "unknown"}, {"reason", "previous_lookup_pending"}};
    l = std::make_shared<Lookup>();
    pending()[host] = l;
  }
  // The lambda copies the host and the shared pointer. The thread may outlive this call after a
  // timeout, and its Lookup must stay alive until it is done.
  std::thread t([host, l] { run_lookup(host, l); });
  pthread_setname_np(t.native_handle(), "diag-dns");
  t.detach();
  std::unique_lock<std::mutex> g(l->mu);
  // The predicate covers a worker that finished before the wait began as well as spurious
  // wake-ups.
  if (!l->cv.wait_for(g, std::chrono::duration<double>(timeout_s), [&] { return l->done; }))
    return Json{{"host", host}, {"result", "unknown"}, {"reason", "timeout"}};
  if (!l->error.empty()) return Json{{"host", host}, {"result", "unknown"}, {"reason", l->error}};
  const bool tun = std::any_of(l->addresses.begin(), l->addresses.end(), in_tun_range);
  return Json{{"host", host}, {"addresses", l->addresses}, {"tun_rewritten_198_18", tun}};
}

std::vector<std::string> dns_hosts() {
  // The code host is the host part of the repository's address.
  std::string code_host = brand::REPO_URL;
  // Removes the scheme first, because the cut on the next line stops at the first slash or colon
  // and would otherwise end inside it.
  if (const size_t scheme = code_host.find("://"); scheme != std::string::npos) code_host.erase(0, scheme + 3);
  code_host = core::to_lower_ascii(code_host.substr(0, code_host.find_first_of("/:")));
  // Takes the first service host, so service_hosts() must not return an empty list.
  std::vector<std::string> out{core::to_lower_ascii(diagsend::service_hosts().front())};
  if (!code_host.empty() && code_host != out.front()) out.push_back(code_host);
  return out;
}

// Resolves the hosts one after another and blocks the caller, so the worst case is the sum of the
// timeouts, not a single one.
Json network_check() {
  Json dns = Json::array();
  for (const std::string& h : dns_hosts()) dns.push_back(resolve_host(h));
  return Json{{"dns", dns}};
}

Json unchecked_host(const std::string& host) {
  return Json{{"host", host}, {"result", "unknown"}, {"reason", "not_checked"}};
}

// Starts no lookup, so building this member does not wait on the resolver. Every host is listed as
// "not_checked", in the same form as an unknown result from the live check.
Item collect_network(const Scrubber& scrub, const std::vector<std::string>& hosts) {
  Json dns = Json::array();
  for (const std::string& h : hosts) dns.push_back(unchecked_host(h));
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tzset();
  // daylight says whether the zone has daylight saving rules at all, not whether they apply now.
  // With such rules both names are listed, otherwise only the standard one.
  Json name = daylight ? Json::array({tzname[0], tzname[1]}) : Json(tzname[0]);
  // floor rounds towards minus infinity where integer division would round towards zero: an offset
  // of -4521 seconds gives -76 minutes, not -75. Whole-minute offsets are unaffected.
  const long minutes = static_cast<long>(std::floor(static_cast<double>(tm.tm_gmtoff) / 60.0));
  Json doc{{"schema", detailforms::DETAIL_SCHEMA},
           {"proxy", proxy_facts(environment())},
           {"dns", dns},
           {"timezone", {{"name", name}, {"utc_offset_minutes", minutes}}}};
  return json_item("network", "detail-network.json", scrub, doc);
}

}  // namespace quorvel::detailfacts
