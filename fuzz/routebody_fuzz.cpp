// Request bodies through the route layer: every input is posted to the
// routes that read a JSON body, through the engine's error answers, with
// no workers. A crash, a sanitizer report or an escaping exception is a
// finding; any HTTP answer is fine. Everything the routes write stays in
// this process's scratch folder: a project path in a body (the open route
// makes and opens any folder it is given) is taken as a path below it.
#include "quorvel/host/wiring.h"
#include "quorvel/http/app.h"
#include "quorvel/layout/routes.h"
#include "quorvel/maker/routes.h"
#include "quorvel/native/routes.h"
#include "quorvel/project/routes.h"
#include "quorvel/workers/routes.h"
#include "scratch.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

namespace fuzzscratch = quorvel::fuzzscratch;

quorvel::http::App& fuzz_app() {
  static quorvel::http::App* app = [] {
    // Configuration, data and home of this process's own, so that runs side
    // by side never share them and the user's are never read.
    const std::string dir = fuzzscratch::folder().string();
    setenv("QUORVEL_DATA_DIR", (dir + "/data").c_str(), 1);
    setenv("QUORVEL_CONFIG_DIR", (dir + "/config").c_str(), 1);
    setenv("HOME", (dir + "/home").c_str(), 1);
    auto* a = new quorvel::http::App();
    quorvel::wiring::install_error_answers(*a);
    quorvel::http::register_render_routes(*a);
    quorvel::http::register_preview_routes(*a);
    quorvel::http::register_history_routes(*a);
    quorvel::http::register_handoff_routes(*a);
    quorvel::http::register_host_service_routes(*a);
    quorvel::http::register_project_routes(*a);
    quorvel::layout::register_layout_routes(*a);
    return a;
  }();
  return *app;
}

const char* const ROUTES[] = {
    "/api/engine/render",      "/api/engine/preview_png", "/api/engine/sync_overrides",
    "/api/engine/invalidate",  "/api/handoff/display-ack", "/api/telemetry/event",
    "/api/projects/open",      "/api/layouts",
};

constexpr const char* OPEN_ROUTE = "/api/projects/open";

// The body the open route gets: a string "path" becomes the same parts
// below the scratch folder's "projects" ("." and empty parts dropped, ".."
// a plain name, NUL bytes and the spaces around kept for the route's own
// checks); a blank one, any other field and any body that is not an object
// are posted as they came.
std::string confined_open_body(const std::string& body) {
  quorvel::http::Request probe;
  probe.body = body;
  probe.headers.emplace("Content-Type", "application/json");
  auto j = probe.json();
  if (!j || !j->is_object()) return body;
  auto it = j->find("path");
  if (it == j->end() || !it->is_string()) return body;
  const std::string path = it->get<std::string>();
  if (path.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return body;
  std::string inside = (fuzzscratch::folder() / "projects").string();
  size_t start = 0;
  for (;;) {
    size_t end = path.find('/', start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") part = "up";
    if (!part.empty() && part != ".") inside += "/" + part;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  *it = inside;
  return j->dump(-1, ' ', false, quorvel::core::Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& app = fuzz_app();
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const char* route : ROUTES) {
    quorvel::http::Request req;
    req.method = "POST";
    req.path = route;
    req.headers.emplace("Content-Type", "application/json");
    req.body = std::string(route) == OPEN_ROUTE ? confined_open_body(body) : body;
    quorvel::http::Response res;
    app.handle(req, res);
    if (res.status < 100 || res.status > 599) std::abort();
  }
  return 0;
}
