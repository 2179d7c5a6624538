// The hand-off routes at the edge of the render road: the render status a
// hand-off command polls after it launched the interface (it reads the
// outcomes the render routes noted and never runs anything), and the
// interface's acknowledgement of a panel a repeated hand-off found already
// on screen.
#include "core/strutil.h"
#include "quorvel/native/handoffreceipt.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/native/handoff_notes.h"
#include "quorvel/native/routes.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace quorvel::http {

namespace {

constexpr const char* BAD_PARAMS = "参数无效";

// A decimal number as the whole text (blanks around it allowed), or NaN.
double decimal(const std::string& text) {
  std::string t = core::trim(text);
  if (t.empty()) return NAN;
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return NAN;
  return v;
}

void render_status(Request& req, Response& res) {
  const std::string project = req.param("project");
  const std::string stem = req.param("stem");
  const double since = decimal(req.param("since"));
  if (project.empty() || stem.empty() || !std::isfinite(since))
    throw Error("bad_handoff_query", BAD_PARAMS, 400);
  res.set_json(handoffreceipt::query(project, stem, since));
}

void display_ack(Request& req, Response& res) {
  ProjectPtr ctx = current_ctx();
  auto body = req.json();
  auto ack = body ? handoffreceipt::parse_ack(*body) : handoffreceipt::parse_ack(Json(nullptr));
  std::string stem = ack ? handoff_notes::target_stem(core::json_str(*ack, "id")) : "";
  if (!ack || stem.empty()) throw Error("bad_handoff_ack", BAD_PARAMS, 400);
  bool registry_match = false;
  try {
    if (auto reg = current_registry()) registry_match = reg->for_stem(stem).has_value();
  } catch (const std::exception&) {
    registry_match = false;
  }
  handoffreceipt::record_ack(ctx->path.string(), stem, *ack, registry_match);
  res.set_json(Json{{"ok", true}});
}

}  // namespace

void register_handoff_routes(App& app) {
  app.get("/api/handoff/render-status", render_status);
  app.post("/api/handoff/display-ack", display_ack);
}

}  // namespace quorvel::http
