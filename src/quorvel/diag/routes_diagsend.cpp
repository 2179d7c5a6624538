// The send routes: the capability, the prepare sequence and the prepared
// archive, and starting, watching, cancelling and discarding a send. Every
// answer is never cached; a refusal answers its status with
// {error: code, code: "diag_" + code}.
#include "core/strutil.h"
#include "quorvel/diag/diagnostics_frontend.h"
#include "quorvel/diag/diagroutes.h"
#include "quorvel/diag/diagsend.h"
#include "quorvel/diag/routes.h"
#include "quorvel/http/app.h"

#include <functional>

namespace quorvel::diagroutes {

namespace {

// Runs a send operation; its SendError is answered.
void guarded(http::Response& res, const std::function<void()>& op) {
  // Exceptions other than SendError are not answered here and go on to the caller.
  try {
    op();
  } catch (const diagsend::SendError& e) {
    send_error(res, e.code(), e.status());
  }
}

// Gives the number only if the whole trimmed value is one: " 12 " yields 12, while "12a" stops
// after 2 of 3 characters and yields nothing. Empty, non-numeric and out-of-range values make
// stoll throw and also yield nothing, so a bad seq looks the same as an absent one.
std::optional<long long> seq_of(const http::Request& req) {
  if (!req.has_param("seq")) return std::nullopt;
  const std::string v = core::trim(req.param("seq"));
  try {
    size_t used = 0;
    long long n = std::stoll(v, &used);
    if (used != v.size()) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

// A body that is missing, unparsable or not an object becomes an empty object, so callers can test
// for members without checking the type first.
Json body_object(const http::Request& req) {
  auto j = req.json();
  return j && j->is_object() ? std::move(*j) : Json::object();
}

}  // namespace

void register_diagsend_routes(http::App& app) {
  app.get("/api/diagnostics/send", [](http::Request&, http::Response& res) { send_json(res, diagsend::capability()); });

  app.post("/api/diagnostics/send/seq", [](http::Request& req, http::Response& res) {
    guarded(res, [&] {
      // Thrown inside guarded so that it turns into an answer; the prepare route repeats the same
      // test.
      if (!diagsend::enabled()) throw diagsend::SendError("send_disabled", 404);
      send_json(res, Json{{"seq", diagsend::issue_prepare_seq(send_scope(req))}});
    });
  });

  app.post("/api/diagnostics/send/prepare", [](http::Request& req, http::Response& res) {
    guarded(res, [&] {
      if (!diagsend::enabled()) throw diagsend::SendError("send_disabled", 404);
      const std::string scope = send_scope(req);
      const auto seq = seq_of(req);
      // Runs before the payload is read and the bundle built, so a refusal thrown here costs none
      // of that work. Scope and seq are taken once and passed unchanged to prepare at the end,
      // which keeps both calls about the same attempt.
      diagsend::begin_prepare(scope, seq);
      const Payload payload = read_frontend_payload(req, diagnostics_frontend::MAX_SEND_REQUEST_BYTES);
      const DetailRequest detail = detail_request(req, payload);
      std::string bytes = build_send_bundle(req, payload, detail);
      // The archive is moved, not copied; bytes must not be used after this call.
      send_json(res, diagsend::prepare(std::move(bytes), scope, seq));
    });
  }, diagnostics_frontend::MAX_SEND_REQUEST_BYTES);

  app.get("/api/diagnostics/send/<pid>/bundle", [](http::Request& req, http::Response& res) {
    // The pid is passed together with the request's scope, here and in the other routes that take
    // one, so keep both when adding a route.
    guarded(res, [&] { bundle_response(res, diagsend::bundle_bytes(req.args["pid"], send_scope(req))); });
  });

  app.get("/api/diagnostics/send/<pid>", [](http::Request& req, http::Response& res) {
    guarded(res, [&] { send_json(res, diagsend::status(req.args["pid"], send_scope(req))); });
  });

  app.post("/api/diagnostics/send/<pid>/send", [](http::Request& req, http::Response& res) {
    guarded(res, [&] {
      const Json body = body_object(req);
      // An absent member is passed on as null and left for start to judge. The contains test is
      // needed because body is const, and the const operator[] may not be used with a missing key.
      auto field = [&](const char* k) { return body.contains(k) ? body[k] : Json(nullptr); };
      // Only an explicit boolean false turns the reply off: {} and {"reply": "false"} both leave
      // it true, {"reply": false} does not.
      const bool reply = !(body.contains("reply") && body["reply"].is_boolean() && !body["reply"].get<bool>());
      send_json(res,
                diagsend::start(req.args["pid"], field("confirm"), field("category"), field("note"), field("gen"),
                                send_scope(req), reply),
                202);
    });
  });

  app.post("/api/diagnostics/send/<pid>/cancel", [](http::Request& req, http::Response& res) {
    guarded(res, [&] { send_json(res, diagsend::cancel(req.args["pid"], send_scope(req))); });
  });

  app.post("/api/diagnostics/send/<pid>/discard", [](http::Request& req, http::Response& res) {
    guarded(res, [&] { send_json(res, diagsend::discard(req.args["pid"], send_scope(req))); });
  });
}

}  // namespace quorvel::diagroutes
