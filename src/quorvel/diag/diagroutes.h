// What the diagnostics routes share: reading the front-end payload, the
// project status given to the report, building the exported or the send
// bundle of a request, its download answer, the scope of a send request
// and the answers of the send routes.
#pragma once

#include "core/json.h"
#include "quorvel/diag/diagnostics.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace quorvel::http {
struct Request;
struct Response;
}  // namespace quorvel::http

namespace quorvel::diagroutes {

using core::Json;

// The upload limit a send bundle is fitted under: 64 MiB less 1 MiB.
constexpr size_t SEND_FIT_LIMIT = 67108864 - 1048576;

struct Payload {
  std::optional<Json> value;  // the body's object
  bool dropped = false;       // over the limit, not JSON, or not an object
};
// The front-end payload of a request's body, read up to `limit` plus one
// byte; never raises. An empty body is no payload and nothing dropped.
Payload read_frontend_payload(const http::Request& req, size_t limit);

// The open project's status plus its dependency repair state, missing
// dependencies and commands, managed-environment jobs and recent runs;
// {open: false} without a bound project.
Json diagnostics_project_status();
// The port of the request: the text after the last colon of its Host.
std::optional<std::string> request_port(const http::Request& req);

// The extras a send asks for and the cleaned detail of its payload.
struct DetailRequest {
  Json detail = Json::object();
  std::set<std::string> options;  // source, crash_reports, corrupt_sessions
};
DetailRequest detail_request(const http::Request& req, const Payload& payload);

// The exported bundle of a request (the GET route has no payload).
std::string build_export_bundle(const http::Request& req, const Payload& payload);
// The send bundle: the report built once, the detail fitted under the
// upload limit.
std::string build_send_bundle(const http::Request& req, const Payload& payload, const DetailRequest& detail);
// The local time of a download's file name ("%Y%m%d-%H%M%S").
std::string download_stamp();
// The bundle as a download: application/zip, attachment named
// quorvel-diagnostics-<local time>.zip, never cached.
void bundle_response(http::Response& res, std::string bytes);

// The scope of a send request: the request's project id, else the raw
// `pj` or X-Quorvel-Project (trimmed); empty when there is none.
std::string send_scope(const http::Request& req);
void send_json(http::Response& res, const Json& payload, int status = 200);
// A send error: its status, {error: code, code: "diag_" + code}.
void send_error(http::Response& res, const std::string& code, int status);

}  // namespace quorvel::diagroutes
