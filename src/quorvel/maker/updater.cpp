/*
 * Finds out whether a newer release exists and upgrades the engine by running a package installer.
 * A check reads the stored settings, answers from the cached result or fetches the release feed,
 * and writes a successful result back through `set_settings`, while a failed fetch stores nothing.
 * An upgrade fetches the release afresh, turns it into an argument vector that fits the install
 * method, and runs that as a child process. Both paths share the fetch, the wheel address filter
 * and the version rules. Process-wide state is limited to one mutex for settings writes and the
 * test overrides with their own lock.
 */
#include "quorvel/maker/updater.h"

#include "quorvel/maker/installation.h"

#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/tlstrust.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/config.h"
#include "quorvel/base/logsafe.h"

#include <pthread.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

namespace quorvel::updater {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "quorvel.updater";
constexpr const char* SOURCE_CHECKOUT_LOG = "这是源码检出的运行方式，请在仓库目录执行 git pull 后重启。";

// Allocated once and never freed, so a detached check thread that is still running at process exit
// does not meet a destroyed mutex.
std::mutex& module_lock() {
  static std::mutex* m = new std::mutex();
  return *m;
}

// Test overrides, guarded by their own lock.
struct Overrides {
  std::mutex m;
  std::optional<std::string> feed_url;
  std::optional<std::string> python;
};
Overrides& overrides() {
  static Overrides* o = new Overrides();
  return *o;
}

std::string feed_url() {
  std::lock_guard<std::mutex> g(overrides().m);
  return overrides().feed_url.value_or(brand::RELEASES_API());
}

// The interpreter of the environment the engine was installed into: the
// one beside the engine's executable in that environment's script folder.
std::string installation_python() {
  {
    // The inner block drops the lock before the file system is touched.
    std::lock_guard<std::mutex> g(overrides().m);
    if (overrides().python) return *overrides().python;
  }
  std::error_code ec;
  fs::path exe = fs::weakly_canonical(fs::path(core::self_executable()), ec);
  fs::path dir = exe.parent_path();
  for (const char* name : {"python3", "python"}) {
    if (fs::exists(dir / name, ec)) return (dir / name).string();
  }
  // Neither name exists: the path is returned all the same, and starting it then fails, which
  // `apply_upgrade` reports in its log.
  return (dir / "python3").string();
}

// Drops leading zeros but keeps the last digit: "0010" gives "10" and "000" gives "0".
// `compare_number` depends on this form.
std::string digits_value(const std::string& digits) {
  size_t i = 0;
  while (i + 1 < digits.size() && digits[i] == '0') ++i;
  return digits.substr(i);
}

// Compares digit texts by value without converting them, so a number too long for any integer type
// cannot overflow. Without leading zeros the longer text is the larger number ("10" over "9"); at
// equal length the text order is the numeric order.
std::strong_ordering compare_number(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Decodes UTF-8, replacing each maximal invalid sequence by U+FFFD.
std::string decode_replace(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  size_t i = 0, n = in.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need = 0;
    // Bounds for the first continuation byte only; later ones take the full 80 to BF. The narrowed
    // bounds refuse overlong forms (after E0 and F0), surrogates (after ED) and values above
    // U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A stray continuation byte or a byte that can't start a sequence is replaced on its own.
    if (!need) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < n) {
      unsigned char d = byte(j);
      unsigned char l = got == 0 ? lo : 0x80, h = got == 0 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++j;
      ++got;
    }
    if (got == need) out.append(in.substr(i, j - i));
    else out += "\xEF\xBF\xBD";
    // Resumes at the byte that broke the sequence, so that byte is not lost: E2 82 41 gives one
    // U+FFFD and then "A".
    i = j;
  }
  return out;
}

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The last `count` characters of a UTF-8 text.
std::string last_chars(const std::string& text, size_t count) {
  // Walks back one character at a time, stepping over continuation bytes so the cut never splits a
  // character. For "aé" and a count of 1, the first step moves from 3 to 1 and the next one stops,
  // leaving "é". A text shorter than `count` comes back whole. The input has to be valid UTF-8,
  // which `decode_replace` provides for the upgrade log.
  size_t chars = 0, i = text.size();
  while (i > 0) {
    size_t j = i - 1;
    while (j > 0 && continuation(static_cast<unsigned char>(text[j]))) --j;
    if (chars == count) break;
    ++chars;
    i = j;
  }
  return text.substr(i);
}

// Removes every leading "v", whereas `parse_version` accepts just one: "vv9.0.0" becomes "9.0.0"
// here but would read as version 0 there.
std::string strip_leading_v(const std::string& tag) {
  size_t i = 0;
  while (i < tag.size() && tag[i] == 'v') ++i;
  return tag.substr(i);
}

// A non-object, an absent key and a value of another type all give the empty text, so callers need
// a single test for "not usable".
std::string str_field(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// A failure of the feed that is not a transport error (the answer is not
// a JSON object in UTF-8).
class FeedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void log_fetch_failure(const httpsclient::TransportError& e, const std::string& source) {
  // Names go through `logsafe::known` with the fixed list they must come from; the exception text
  // is passed as an ordinary string argument.
  auto mark = [](const std::vector<std::string>& set, const std::string& v) { return logsafe::known(v, set); };
  if (e.cert_failure()) {
    log::warning(LOGGER, "检查更新失败：证书校验失败（%s，信任来源 %s，verify_code=%s）: %s",
                 mark(tlstrust::TRANSPORT_ERROR_NAMES, e.type_name()), mark(tlstrust::SOURCES, source),
                 e.verify_code(), std::string(e.what()));
  } else {
    log::info(LOGGER, "检查更新失败：%s（信任来源 %s）: %s", mark(tlstrust::TRANSPORT_ERROR_NAMES, e.type_name()),
              mark(tlstrust::SOURCES, source), std::string(e.what()));
  }
}

// One GET of the latest release. Throws TransportError (logged) or FeedError.
Json fetch_latest_release() {
  httpsclient::Request req;
  req.url = feed_url();
  req.headers = {{"Accept", "application/vnd.github+json"}, {"User-Agent", "Quorvel/" + installation::current_version()}};
  req.timeout_s = NETWORK_TIMEOUT_S;
  req.follow_redirects = true;
  // Kept in a local so that the catch below can name the source of the same context the request
  // used.
  const tlstrust::ClientContext tls = tlstrust::client_context();
  httpsclient::Response resp;
  try {
    resp = tlstrust::https_handler(tls).perform(req);
  } catch (const httpsclient::TransportError& e) {
    log_fetch_failure(e, tlstrust::source_of(tls));
    throw;
  }
  // Checked ahead of parsing, so bytes that are not UTF-8 end as a FeedError whatever the parser
  // would make of them.
  if (!core::is_valid_utf8(resp.body)) throw FeedError("the release feed answer is not UTF-8");
  Json release;
  try {
    release = core::parse_json(resp.body);
  } catch (const core::JsonParseError& e) {
    throw FeedError(e.what());
  }
  if (!release.is_object()) throw FeedError("the release feed answer is not a JSON object");
  return release;
}

// Accepts one path segment of plain characters. The dot segments need their own test because the
// character class lets them through; a space, slash, percent sign or question mark fails the
// pattern.
bool safe_segment(const std::string& s) {
  static const std::regex shape("^[A-Za-z0-9_.+-]+$");
  return !s.empty() && s != "." && s != ".." && std::regex_match(s, shape);
}

// The download address of the release's wheel, when the feed names one on
// this repository's own release downloads.
std::optional<std::string> wheel_url(const Json& release) {
  auto it = release.find("assets");
  if (it == release.end() || !it->is_array()) return std::nullopt;
  std::string prefix = brand::DIST_NAME;
  // Wheel file names carry underscores where the distribution name has hyphens, so "a-b" has to be
  // looked for as "a_b".
  std::replace(prefix.begin(), prefix.end(), '-', '_');
  for (const auto& asset : *it) {
    std::string name = str_field(asset, "name");
    if (!core::ends_with(name, ".whl") || !core::starts_with(name, prefix)) continue;
    std::string url = str_field(asset, "browser_download_url");
    // The first wheel that matches by name decides. When its address is absent or refused, the
    // result is nothing and later assets aren't tried; the caller then falls back to the package
    // name.
    if (url.empty()) return std::nullopt;
    // Only an address of the form <repository>/releases/download/<tag>/<name>
    // with plain characters reaches the installer's command line.
    std::string base = std::string(brand::REPO_URL) + "/releases/download/";
    if (!core::starts_with(url, base) || !core::starts_with(base, "https://")) return std::nullopt;
    // The rest must be exactly tag and file name: "v0.22.0/quorvel-0.22.0-py3-none-any.whl" has
    // two parts, while "v1/../../x/quorvel-1.whl" has five and is refused. The last part must also
    // equal the asset's own name.
    auto parts = core::split(std::string_view(url).substr(base.size()), '/');
    if (parts.size() != 2 || !safe_segment(parts[0]) || parts[1] != name || !safe_segment(name))
      return std::nullopt;
    return url;
  }
  return std::nullopt;
}

Json base_fields(const Json& s) {
  Json base = Json::object();
  base["current"] = installation::current_version();
  base["method"] = installation::install_method();
  base["auto_check"] = s["auto_check"];
  base["repo_url"] = brand::REPO_URL;
  base["releases_url"] = brand::RELEASES_URL();
  return base;
}

// Builds the part of the answer that depends on the release and is stored as `last_result`. Its
// keys don't overlap those of `base_fields`, so laying a cached result over the base keeps the
// current version and method. An empty tag means no update; an absent publication time becomes
// null.
Json result_part(const Json& release) {
  Json r = Json::object();
  std::string latest = strip_leading_v(str_field(release, "tag_name"));
  r["latest"] = latest;
  r["update_available"] = !latest.empty() && is_newer(latest, installation::current_version());
  r["notes"] = core::utf8_prefix(str_field(release, "body"), NOTES_MAX_CHARS);
  auto pub = release.find("published_at");
  r["published_at"] = pub == release.end() ? Json(nullptr) : *pub;
  std::string html = str_field(release, "html_url");
  r["html_url"] = html.empty() ? brand::RELEASES_URL() : html;
  auto cmd = upgrade_command(release);
  r["can_self_update"] = cmd.has_value();
  r["upgrade_command"] = cmd ? core::join(*cmd, " ") : std::string("git pull");
  return r;
}

// Overwrites existing keys and copies null values too, which `set_settings` needs in order to drop
// them. A `from` that is not an object, such as a null cached result, changes nothing.
void put_all(Json& into, const Json& from) {
  if (!from.is_object()) return;
  for (auto it = from.begin(); it != from.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = compare_number(major, o.major); c != 0) return c;
  if (auto c = compare_number(minor, o.minor); c != 0) return c;
  if (auto c = compare_number(patch, o.patch); c != 0) return c;
  if (auto c = release <=> o.release; c != 0) return c;
  int c = rest.compare(o.rest);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

Version parse_version(std::string_view text) {
  static const std::regex shape(R"(^v?(\d+)(?:\.(\d+))?(?:\.(\d+))?(.*)$)");
  std::string t = core::trim(text);
  std::smatch m;
  // Text that doesn't begin with a number gets flag 0, which puts it below even a plain "0.0.0",
  // so an unreadable tag is never newer.
  if (!std::regex_match(t, m, shape)) return Version{"0", "0", "0", 0, ""};
  Version v;
  v.major = digits_value(m[1].str());
  v.minor = m[2].matched ? digits_value(m[2].str()) : "0";
  v.patch = m[3].matched ? digits_value(m[3].str()) : "0";
  std::string rest = m[4].str();
  auto strip = [](char c) { return c == ' ' || c == '.' || c == '-' || c == '+'; };
  // Separators around the rest are trimmed before the flag is set. "1.2.3+local" leaves "local"
  // and flag 0; "1.2.3-" leaves nothing and equals the release 1.2.3.
  size_t a = 0, b = rest.size();
  while (a < b && strip(rest[a])) ++a;
  while (b > a && strip(rest[b - 1])) --b;
  v.rest = rest.substr(a, b - a);
  v.release = v.rest.empty() ? 1 : 0;
  return v;
}

bool is_newer(std::string_view latest, std::string_view current) {
  return parse_version(latest) > parse_version(current);
}




std::optional<std::vector<std::string>> upgrade_command(const std::optional<Json>& release) {
  std::string method = installation::install_method();
  if (method == "source") return std::nullopt;
  std::optional<std::string> wheel;
  if (release && release->is_object()) wheel = wheel_url(*release);
  std::string target = wheel.value_or(brand::DIST_NAME);
  if (method == "pipx") {
    // With no usable wheel address pipx looks the package up by name. With one it has to install
    // over the existing environment, hence `--force`.
    if (!wheel) return std::vector<std::string>{"pipx", "upgrade", brand::DIST_NAME};
    return std::vector<std::string>{"pipx", "install", "--force", *wheel};
  }
  // Every method other than source and pipx ends here, with pip run through the interpreter of the
  // engine's own environment.
  return std::vector<std::string>{installation_python(), "-m", "pip", "install", "--upgrade", target};
}

Json settings() {
  Json cfg = config::load();
  Json section = cfg.contains("updates") && cfg["updates"].is_object() ? cfg["updates"] : Json::object();
  Json s = Json::object();
  // An absent or non-boolean value counts as true, so both switches are on until the user turns
  // them off.
  auto flag = [&](const char* key) {
    auto it = section.find(key);
    return it != section.end() && it->is_boolean() ? it->get<bool>() : true;
  };
  s["auto_check"] = flag("auto_check");
  s["auto_download"] = flag("auto_download");
  // A time that is absent or not an integer reads as 0, as though no check had been made.
  long long last = 0;
  auto it = section.find("last_check_ms");
  if (it != section.end() && it->is_number_integer()) last = it->get<long long>();
  s["last_check_ms"] = last;
  auto res = section.find("last_result");
  s["last_result"] = res != section.end() && res->is_object() ? *res : Json(nullptr);
  return s;
}

Json set_settings(const Json& patch) {
  {
    // Serialises this process's writers. The lock ends with the block, before `settings()` loads
    // the configuration again.
    std::lock_guard<std::mutex> g(module_lock());
    config::transaction([&](Json& cfg) {
      Json& section = cfg["updates"];
      if (!section.is_object()) section = Json::object();
      put_all(section, patch);
      // Rebuilds the section without its top-level nulls, both those the patch brought and those
      // stored earlier. Nulls inside a value stay, such as `published_at` within `last_result`.
      Json kept = Json::object();
      for (auto it = section.begin(); it != section.end(); ++it)
        if (!it.value().is_null()) kept[it.key()] = it.value();
      section = kept;
    });
  }
  return settings();
}

Json check(bool force) {
  Json s = settings();
  Json answer = base_fields(s);
  long long now = core::now_ms();
  long long last = s["last_check_ms"].get<long long>();
  // In milliseconds: a check 23 hours ago is 82,800,000 back, below 86,400,000, and still fresh.
  bool fresh = now - last < CHECK_INTERVAL_S * 1000;
  // QUORVEL_NO_UPDATE_CHECK switches off every automatic check: the one at
  // start and the one a page makes when it opens. Only the user's explicit
  // "check now" asks the feed then.
  const bool automatic = s["auto_check"].get<bool>() && !core::env_nonempty("QUORVEL_NO_UPDATE_CHECK");
  if (!force && (!automatic || fresh)) {
    const Json& cached = s["last_result"];
    put_all(answer, cached);
    std::string latest = cached.is_object() ? str_field(cached, "latest") : "";
    // Worked out again rather than taken from the cache, because the user may have installed the
    // announced version since it was stored.
    answer["update_available"] = !latest.empty() && is_newer(latest, installation::current_version());
    answer["cached"] = true;
    answer["checked_at_ms"] = last;
    return answer;
  }
  Json release;
  try {
    release = fetch_latest_release();
  } catch (const std::exception& e) {
    // Nothing is stored on this path. The old `last_check_ms` stays, so the next unforced check
    // may ask the feed again instead of waiting out the interval.
    std::string text = e.what();
    answer["error"] = "检查失败: " + text;
    answer["code"] = "update_check_failed";
    answer["params"] = Json{{"error", text}};
    answer["update_available"] = false;
    answer["cached"] = false;
    answer["checked_at_ms"] = now;
    return answer;
  }
  Json result = result_part(release);
  // Stored before `cached` and `checked_at_ms` are added, since those describe this answer and not
  // the release. The time is the one taken before the fetch.
  set_settings(Json{{"last_check_ms", now}, {"last_result", result}});
  put_all(answer, result);
  answer["cached"] = false;
  answer["checked_at_ms"] = now;
  return answer;
}

bool check_in_background() {
  try {
    if (core::env_nonempty("QUORVEL_NO_UPDATE_CHECK")) return false;
    if (!settings()["auto_check"].get<bool>()) return false;
    std::thread([] {
      // Linux allows 15 characters plus the terminator for a thread name, and this one uses all
      // 15.
      pthread_setname_np(pthread_self(), "zr-update-check");
      // An exception leaving a thread function would end the process, so the thread swallows its
      // own; the outer handler covers the settings read and a thread that can't be created.
      try {
        check(false);
      } catch (...) {
      }
    }).detach();
    // True says that the thread was started. With a fresh cache it still sends no request.
    return true;
  } catch (...) {
    return false;
  }
}

Json apply_upgrade() {
  Json answer = Json::object();
  // A source checkout is never upgraded: nothing is fetched or run.
  if (installation::install_method() == "source") {
    answer["ok"] = false;
    answer["command"] = "git pull";
    answer["restart_required"] = false;
    answer["log"] = SOURCE_CHECKOUT_LOG;
    return answer;
  }
  std::optional<Json> release;
  try {
    release = fetch_latest_release();
  } catch (const std::exception&) {
    // No release known: the upgrade goes by the package name.
  }
  auto cmd = upgrade_command(release);
  if (!cmd) {
    answer["ok"] = false;
    answer["command"] = "git pull";
    answer["restart_required"] = false;
    answer["log"] = SOURCE_CHECKOUT_LOG;
    return answer;
  }
  std::string command_text = core::join(*cmd, " ");
  core::SpawnOptions opts;
  opts.argv = *cmd;
  // An installer that asks a question reads end of file instead of waiting for input until the
  // timeout.
  opts.stdin_mode = core::Stdio::Null;
  core::RunResult run = core::run_process(opts, std::chrono::seconds(UPGRADE_TIMEOUT_S));
  if (!run.started || run.timed_out) {
    std::string why = !run.started ? run.start_error
                                   : "timed out after " + std::to_string(UPGRADE_TIMEOUT_S) + " seconds";
    answer["ok"] = false;
    answer["command"] = command_text;
    answer["restart_required"] = false;
    answer["log"] = "升级命令执行失败: " + why;
    return answer;
  }
  bool ok = run.status == 0;
  // The event goes out for exit status 0 alone; its target version is empty when the fetch had
  // failed and the upgrade went by package name.
  if (ok) {
    std::string target = release ? strip_leading_v(str_field(*release, "tag_name")) : "";
    telemetry::capture("update_completed", Json{{"update_kind", installation::install_method()}, {"target_version", target}});
  }
  answer["ok"] = ok;
  answer["command"] = command_text;
  answer["restart_required"] = ok;
  // Each stream is decoded by itself, so a sequence cut off at the end of one can't join bytes of
  // the other. Standard error comes last, where the length limit cuts it last.
  answer["log"] = last_chars(decode_replace(run.out) + decode_replace(run.err), UPGRADE_LOG_MAX_CHARS);
  return answer;
}

void set_feed_url_for_testing(const std::optional<std::string>& url) {
  std::lock_guard<std::mutex> g(overrides().m);
  overrides().feed_url = url;
}

void set_installation_for_testing(const std::optional<std::string>& method,
                                  const std::optional<std::string>& python) {
  std::lock_guard<std::mutex> g(overrides().m);
  // Leaving out the interpreter clears an earlier override, since the default argument is nothing.
  overrides().python = python;
  installation::set_method_for_testing(method);
}

}  // namespace quorvel::updater
