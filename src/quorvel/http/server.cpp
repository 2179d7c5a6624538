#include "quorvel/http/server.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/http/app.h"
#include "quorvel/base/logsafe.h"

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
    // The path with its query as sent; the log handlers mask AI request ids.
    log::info("quorvel.access", "%s %s %s", logsafe::known(req.method, logsafe::HTTP_METHODS), req.target.empty() ? req.path : req.target,
              res.status);
  });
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
