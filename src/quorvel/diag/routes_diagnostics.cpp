// The diagnostics routes: the exported bundle (GET without and POST with
// the front-end payload) and the report as copyable text.
#include "quorvel/diag/diagnostics.h"
#include "quorvel/diag/diagnostics_frontend.h"
#include "quorvel/diag/diagroutes.h"
#include "quorvel/diag/routes.h"
#include "quorvel/http/app.h"

namespace quorvel::diagroutes {

void register_diagnostics_routes(http::App& app) {
  app.get("/api/diagnostics/bundle", [](http::Request& req, http::Response& res) {
    bundle_response(res, build_export_bundle(req, Payload{}));
  });
  app.post("/api/diagnostics/bundle", [](http::Request& req, http::Response& res) {
    const Payload payload = read_frontend_payload(req, diagnostics_frontend::MAX_REQUEST_BYTES);
    bundle_response(res, build_export_bundle(req, payload));
  });
  app.get("/api/diagnostics/summary", [](http::Request& req, http::Response& res) {
    const Json report = diagnostics::build_report(diagnostics_project_status(), request_port(req));
    res.set_json(Json{{"text", diagnostics::render_text(report)}, {"report", report}});
    res.set_header("Cache-Control", "no-store");
  });
}

}  // namespace quorvel::diagroutes
