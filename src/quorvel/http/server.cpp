#include "quorvel/http/server.h"

#include "core/log.h"
#include "core/strutil.h"
#include "core/urlencode.h"
#include "quorvel/http/app.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/http/session.h"

#include <chrono>

namespace quorvel::http {

namespace {

std::mutex g_state_lock;
std::shared_ptr<SessionState> g_state;
std::atomic<bool> g_desktop{false};

constexpr size_t REQUEST_RING_SIZE = 200;
std::mutex g_ring_lock;
std::deque<RequestRecord> g_ring;


void record_request(const Request& req, const Response& res) {
  if (core::starts_with(req.rule, "/api/diagnostics/send")) return;
  RequestRecord r{req.method, req.rule, res.status, std::nullopt, std::nullopt};
  if (req.start_time > 0) r.ms = static_cast<long long>((core::monotonic_seconds() - req.start_time) * 1000);
  if (res.status >= 400 && !res.stream && core::starts_with(res.content_type, "application/json") &&
      res.body.size() <= 65536) {
    auto j = core::try_parse_json(res.body);
    if (j && j->is_object() && j->contains("code") && (*j)["code"].is_string()) r.code = (*j)["code"];
  }
  std::lock_guard<std::mutex> g(g_ring_lock);
  g_ring.push_back(std::move(r));
  while (g_ring.size() > REQUEST_RING_SIZE) g_ring.pop_front();
}

}  // namespace

void install_request_log(App& a) {
  a.before([](Request& req, Response&) {
    req.start_time = core::monotonic_seconds();
    return false;
  });
  a.after(record_request);
  a.after([](const Request& req, const Response& res) {
    // The path with its query as sent, credentials masked; the log handlers
    // mask AI request ids.
    std::vector<std::string> secrets;
    if (auto state = session_state()) {
      if (state->api_secret()) secrets.push_back(*state->api_secret());
      secrets.push_back(state->status_token());
    }
    log::info("quorvel.access", "%s %s %s", logsafe::known(req.method, logsafe::HTTP_METHODS),
              masked_target(req.target.empty() ? req.path : req.target, secrets), res.status);
  });
}

const std::vector<std::string> SECRET_PARAMETERS = {"secret",     "api_secret", "token",     "auth",
                                                    "api_key",    "apikey",     "key",       "password",
                                                    "passwd",     "nonce",      "dnonce",    "access_token",
                                                    "credential", "signature",  "sig",       "status_token"};

std::string masked_target(const std::string& target, const std::vector<std::string>& secrets) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return target;
  const size_t hash = target.find('#', q);
  const std::string query = target.substr(q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
  std::string out = target.substr(0, q + 1);
  size_t start = 0;
  bool first = true;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    const size_t eq = pair.find('=');
    const std::string name = pair.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    const std::string lname = core::to_lower_ascii(core::percent_decode(name, true));
    bool secret = eq != std::string::npos && !value.empty() && core::contains(SECRET_PARAMETERS, lname);
    for (const auto& s : secrets)
      if (!s.empty() && eq != std::string::npos && (value == s || core::percent_decode(value, true) == s)) secret = true;
    if (!first) out += '&';
    first = false;
    out += secret ? name + "=***" : pair;
    start = end + 1;
  }
  if (hash != std::string::npos) out += target.substr(hash);
  return out;
}

void set_session_state(std::shared_ptr<SessionState> state) {
  std::lock_guard<std::mutex> g(g_state_lock);
  g_state = std::move(state);
}

std::shared_ptr<SessionState> session_state() {
  std::lock_guard<std::mutex> g(g_state_lock);
  return g_state;
}

void set_desktop_mode(bool on) { g_desktop = on; }
bool desktop_mode() { return g_desktop; }

std::deque<RequestRecord> recent_requests() {
  std::lock_guard<std::mutex> g(g_ring_lock);
  return g_ring;
}

}  // namespace quorvel::http
