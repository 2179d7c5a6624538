// The diagnostics route groups: the exported bundle and the copied report
// (routes_diagnostics), and sending a bundle to the maker's diagnostics
// service (routes_diagsend).
#pragma once

namespace quorvel::http {
class App;
}

namespace quorvel::diagroutes {

// GET and POST /api/diagnostics/bundle, GET /api/diagnostics/summary.
void register_diagnostics_routes(http::App& app);
// /api/diagnostics/send and its seq, prepare, bundle, status, send, cancel
// and discard routes.
void register_diagsend_routes(http::App& app);

}  // namespace quorvel::diagroutes
