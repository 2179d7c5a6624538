#include "quorvel/http/credentials.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <httplib.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace quorvel::credentials {

using core::Json;

namespace {

bool credential_name(const std::string& n) {
  return (core::starts_with(n, "port-") || core::starts_with(n, "handoff-status-")) && core::ends_with(n, ".json");
}

fs::path publish(const fs::path& target, const Json& obj) {
  fs::path dir = target.parent_path();
  std::error_code ec;
  core::makefolders::make(dir, ec);
  if (ec) throw std::system_error(ec, "cannot create " + dir.string());
  ::chmod(dir.c_str(), 0700);
  prune_stale();
  // A unique name created exclusively: a file left by a crash never blocks
  // a start, and a link planted under the name is never followed.
  atomicio::replace_private_file(target, core::dump_json(obj), 0600);
  return target;
}

bool int_json(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

fs::path session_dir() { return config::data_path({"session"}); }
fs::path session_file_path(int port) { return session_dir() / ("port-" + std::to_string(port) + ".json"); }
fs::path status_file_path(int port) { return session_dir() / ("handoff-status-" + std::to_string(port) + ".json"); }

fs::path publish_secret(int port, const std::string& secret) {
  return publish(session_file_path(port), Json{{"port", port}, {"pid", ::getpid()}, {"secret", secret},
                                               {"created", core::now_seconds()}});
}

fs::path publish_status_token(int port, const std::string& token) {
  return publish(status_file_path(port), Json{{"port", port}, {"pid", ::getpid()}, {"token", token},
                                              {"scope", STATUS_SCOPE},
                                              {"created", static_cast<long long>(core::now_seconds())}});
}

void remove_secret(int port) { ::unlink(session_file_path(port).c_str()); }
void remove_status_token(int port) { ::unlink(status_file_path(port).c_str()); }

void prune_stale() {
  fs::path dir = session_dir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  double now = core::now_seconds();
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!credential_name(name)) continue;
    fs::path p = dir / name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    bool stale = now - static_cast<double>(st.st_mtime) > STALE_AGE_S;
    if (!stale && core::starts_with(name, "handoff-status-")) {
      auto text = atomicio::try_read_file(p);
      auto j = text ? core::try_parse_json(*text) : std::nullopt;
      if (j && j->is_object() && j->contains("pid") && int_json((*j)["pid"]))
        stale = core::pid_alive((*j)["pid"].get<long long>()) == std::optional<bool>(false);
    }
    if (stale) ::unlink(p.c_str());
  }
  ::closedir(d);
}

std::optional<std::string> read_secret(int port) {
  auto text = atomicio::try_read_file(session_file_path(port));
  if (!text) return std::nullopt;
  auto j = core::try_parse_json(*text);
  if (!j || !j->is_object() || !j->contains("secret") || !(*j)["secret"].is_string()) return std::nullopt;
  std::string s = (*j)["secret"].get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::map<std::string, std::string> auth_headers(int port) {
  auto s = read_secret(port);
  if (!s) return {};
  return {{AUTH_HEADER, *s}};
}

std::vector<std::pair<int, std::string>> status_credentials() {
  std::vector<std::pair<int, std::string>> out;
  fs::path dir = session_dir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!core::starts_with(name, "handoff-status-") || !core::ends_with(name, ".json")) continue;
    fs::path p = dir / name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(MAX_STATUS_FILE_BYTES) ||
        st.st_uid != ::getuid())
      continue;
    auto text = atomicio::try_read_file(p);
    auto j = text ? core::try_parse_json(*text) : std::nullopt;
    if (!j || !j->is_object() || j->value("scope", Json()) != STATUS_SCOPE) continue;
    if (!j->contains("port") || !int_json((*j)["port"])) continue;
    long long port = (*j)["port"].get<long long>();
    if (port < 1 || port > 65535) continue;
    if (!j->contains("token") || !(*j)["token"].is_string() || (*j)["token"].get<std::string>().empty()) continue;
    if (j->contains("pid") && int_json((*j)["pid"]) &&
        core::pid_alive((*j)["pid"].get<long long>()) == std::optional<bool>(false))
      continue;
    out.emplace_back(static_cast<int>(port), (*j)["token"].get<std::string>());
  }
  return out;
}

LoopbackResponse loopback_request(int port, const std::string& path_query, const std::optional<std::string>& payload,
                                  const std::map<std::string, std::string>& headers, double timeout_s,
                                  std::optional<size_t> max_bytes) {
  // httplib's client never reads proxy variables by itself and follows no
  // redirect unless told to.
  httplib::Client cli("127.0.0.1", port);
  cli.set_follow_location(false);
  time_t sec = static_cast<time_t>(timeout_s);
  time_t usec = static_cast<time_t>((timeout_s - static_cast<double>(sec)) * 1e6);
  cli.set_connection_timeout(sec, usec);
  cli.set_read_timeout(sec, usec);
  cli.set_write_timeout(sec, usec);
  httplib::Headers h;
  for (const auto& [k, v] : headers) h.emplace(k, v);
  std::string content_type = "application/octet-stream";
  auto ct = headers.find("Content-Type");
  if (ct != headers.end()) content_type = ct->second;
  std::string body;
  auto receiver = [&](const char* data, size_t len) {
    if (max_bytes && body.size() + len > *max_bytes) {
      body.append(data, *max_bytes - body.size());
      return false;
    }
    body.append(data, len);
    return true;
  };
  httplib::Result r = payload ? cli.Post(path_query.c_str(), h, *payload, content_type.c_str())
                              : cli.Get(path_query.c_str(), h, receiver);
  if (!r) {
    if (!payload && max_bytes && body.size() >= *max_bytes) throw std::runtime_error("answer too large");
    throw std::runtime_error("loopback request failed: " + httplib::to_string(r.error()));
  }
  LoopbackResponse out;
  out.status = r->status;
  out.body = payload ? r->body : body;
  if (max_bytes && out.body.size() > *max_bytes) out.body.resize(*max_bytes);
  for (const auto& [k, v] : r->headers) out.headers[k] = v;
  return out;
}

std::optional<std::string> relaunch_nonce(int port, double timeout_s) {
  auto secret = read_secret(port);
  if (!secret) return std::nullopt;
  try {
    auto r = loopback_request(port, "/api/session/relaunch", core::dump_json(Json{{"secret", *secret}}),
                              {{"Content-Type", "application/json"}, {"Host", "127.0.0.1:" + std::to_string(port)}},
                              timeout_s, RELAUNCH_MAX_RESPONSE_BYTES);
    if (r.status < 200 || r.status > 299) return std::nullopt;
    auto j = core::try_parse_json(r.body);
    if (!j || !j->is_object() || !j->contains("nonce") || !(*j)["nonce"].is_string()) return std::nullopt;
    std::string n = (*j)["nonce"].get<std::string>();
    if (n.empty()) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace quorvel::credentials
