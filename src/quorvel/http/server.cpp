#include "quorvel/http/server.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/capabilities.h"
#include "quorvel/base/config.h"
#include "quorvel/workers/supervised_session.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/http/routes.h"
#include "quorvel/http/session.h"
#include "quorvel/layout/routes.h"

#include <chrono>
#include <regex>

namespace quorvel::http {

namespace {

std::mutex g_state_lock;
std::shared_ptr<SessionState> g_state;
std::atomic<bool> g_desktop{false};

constexpr size_t REQUEST_RING_SIZE = 200;
std::mutex g_ring_lock;
std::deque<RequestRecord> g_ring;

double mono_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void record_request(const Request& req, const Response& res) {
  if (core::starts_with(req.rule, "/api/diagnostics/send")) return;
  RequestRecord r{req.method, req.rule, res.status, std::nullopt, std::nullopt};
  if (req.start_time > 0) r.ms = static_cast<long long>((mono_now() - req.start_time) * 1000);
  if (res.status >= 400 && !res.stream && core::starts_with(res.content_type, "application/json") &&
      res.body.size() <= 65536) {
    auto j = core::try_parse_json(res.body);
    if (j && j->is_object() && j->contains("code") && (*j)["code"].is_string()) r.code = (*j)["code"];
  }
  std::lock_guard<std::mutex> g(g_ring_lock);
  g_ring.push_back(std::move(r));
  while (g_ring.size() > REQUEST_RING_SIZE) g_ring.pop_front();
}

void register_host_routes(App& a) {
  a.get("/api/version", [](Request&, Response& res) {
    res.set_json(version_info());
    res.set_header("Cache-Control", "no-store");
  });
  a.get("/api/experiments", [](Request&, Response& res) {
    // On unless the configuration switches it off with the boolean false.
    core::Json cfg = config::load();
    bool on = true;
    if (cfg.contains("experiments") && cfg["experiments"].is_object()) {
      auto it = cfg["experiments"].find("script_backed_figure");
      if (it != cfg["experiments"].end() && it->is_boolean() && !it->get<bool>()) on = false;
    }
    res.set_json(core::Json{{"script_backed_figure", on}});
    res.set_header("Cache-Control", "no-store");
  });
}

App& assemble() {
  // The process's application is never destroyed: detached threads (the
  // signal waiter, event streams, request threads) may still reach it while
  // the process exits.
  static App& a = *new App;
  install_session_security(a, [] { return session_state(); });
  a.before([](Request& req, Response&) {
    req.start_time = mono_now();
    return false;
  });
  a.after(record_request);
  a.after([](const Request& req, const Response& res) {
    log::info("quorvel.access", "%s %s %s", log::plain(req.method), req.path, res.status);
  });
  install_error_handlers(a);
  register_webui_routes(a);
  register_panel_routes(a);
  register_host_routes(a);
  install_events(a);
  register_project_routes(a);
  register_tutorial_routes(a);
  register_saveas_route(a);
  register_host_service_routes(a);
  register_preview_routes(a);
  register_history_routes(a);
  layout::register_layout_routes(a);
  pool::install_supervised_sessions();
  install_project_lifecycle();
  register_render_routes(a);
  register_handoff_routes(a);
  install_pool_wiring();
  return a;
}

}  // namespace

App& app() {
  static App& a = assemble();
  return a;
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

std::filesystem::path web_dist() {
  std::filesystem::path exe_dir = std::filesystem::path(core::self_executable()).parent_path();
  std::error_code ec;
  // A build keeps the built interface beside the engine; an installation
  // keeps it in web/dist two levels above the program's folder.
  if (std::filesystem::is_directory(exe_dir / "web", ec)) return exe_dir / "web";
  return exe_dir.parent_path().parent_path() / "web" / "dist";
}

core::Json version_info() {
  std::string build = "dev";
  if (auto html = atomicio::try_read_file(web_dist() / "index.html")) {
    static const std::regex re(R"(assets/(index-[A-Za-z0-9_-]+)\.js)");
    std::smatch m;
    build = std::regex_search(*html, m, re) ? m[1].str() : "unknown";
  }
  core::Json features = core::Json::array({"desktop-remote-window"});
  for (const auto& f : capabilities::features()) features.push_back(f);
  return core::Json{{"build", build}, {"version", brand::VERSION}, {"features", features}};
}

std::deque<RequestRecord> recent_requests() {
  std::lock_guard<std::mutex> g(g_ring_lock);
  return g_ring;
}

}  // namespace quorvel::http
