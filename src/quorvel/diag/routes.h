// The diagnostics route groups: the exported bundle and the copied report
// (routes_diagnostics), sending a bundle to the maker's diagnostics
// service (routes_diagsend), and letters to the makers (routes_contact).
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
// /api/contact and its status, send, cancel, dismiss, messages, reply
// document, refresh, read and forget routes.
void register_contact_routes(http::App& app);

}  // namespace quorvel::diagroutes
