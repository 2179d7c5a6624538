#include "quorvel/diag/diagroutes.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/exectrace.h"
#include "quorvel/base/exectrace_diag.h"
#include "quorvel/base/taskdiag.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/envdiag.h"
#include "quorvel/diag/diagnostics_frontend.h"
#include "quorvel/http/app.h"
#include "quorvel/project/context.h"
#include "quorvel/project/projects.h"

#include <ctime>

namespace quorvel::diagroutes {

namespace {

constexpr const char* LOGGER = "quorvel.diagnostics";
const std::set<std::string> DETAIL_OPTIONS = {"source", "crash_reports", "corrupt_sessions"};

Json list_of(const std::vector<Json>& v) {
  Json out = Json::array();
  for (const auto& e : v) out.push_back(e);
  return out;
}

std::optional<Json> task_section(const http::ProjectPtr& ctx) {
  if (!ctx) return std::nullopt;
  try {
    return taskdiag::bundle_section(taskdiag::store(), ctx->id);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Json> trace_section(const http::ProjectPtr& ctx) {
  if (!ctx) return std::nullopt;
  try {
    auto scope = exectrace::scope_for(ctx->id);
    if (!scope) return std::nullopt;
    return exectrace_diag::bundle_section(exectrace::recorder().recent({*scope}));
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

Payload read_frontend_payload(const http::Request& req, size_t limit) {
  Payload p;
  try {
    if (req.body.empty()) return p;
    if (req.body.size() > limit) {
      log::warning(LOGGER, "诊断载荷超出上限（>%d 字节），本次只出环境诊断包", limit);
      p.dropped = true;
      return p;
    }
    auto j = core::try_parse_json(core::decode_utf8_lossy(req.body));
    if (!j || !j->is_object()) {
      p.dropped = true;
      return p;
    }
    p.value = std::move(*j);
  } catch (...) {
    p = Payload{};
  }
  return p;
}

Json diagnostics_project_status() {
  http::ProjectPtr ctx;
  try {
    ctx = http::ctx_or_none();
  } catch (...) {
    ctx = nullptr;
  }
  Json status = http::project_status(ctx);
  if (!ctx) return status;
  try {
    status["dependency_repair"] = depprogress::diagnostics_state(ctx->path);
    status["missing_dependencies"] = list_of(depprogress::recent_missing_dependencies(ctx->path));
    status["missing_commands"] = list_of(depprogress::recent_missing_commands(ctx->path));
    status["managed_environment_jobs"] = list_of(envdiag::recent(ctx->path));
    status["recent_runs"] = taskdiag::run_summary(taskdiag::store(), ctx->id);
  } catch (...) {
    // What could be had stands.
  }
  return status;
}

std::optional<std::string> request_port(const http::Request& req) {
  const std::string host = req.header("Host");
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return host.substr(colon + 1);
}

DetailRequest detail_request(const http::Request& req, const Payload& payload) {
  DetailRequest d;
  if (payload.value) {
    d.detail = diagnostics_frontend::sanitize_detail(payload.value->value("detail", Json(nullptr)));
  }
  if (req.has_param("options")) {
    for (const auto& o : core::split(req.param("options"), ','))
      if (DETAIL_OPTIONS.count(core::trim(o))) d.options.insert(core::trim(o));
  } else if (payload.value) {
    const Json opts = payload.value->value("detail_options", Json(nullptr));
    if (opts.is_object()) {
      for (auto it = opts.begin(); it != opts.end(); ++it)
        if (DETAIL_OPTIONS.count(it.key()) && it->is_boolean() && it->get<bool>()) d.options.insert(it.key());
    } else if (opts.is_array()) {
      for (const auto& o : opts)
        if (o.is_string() && DETAIL_OPTIONS.count(o.get<std::string>())) d.options.insert(o.get<std::string>());
    }
  }
  return d;
}

namespace {

// The arguments every bundle of a request shares.
diagnostics::BundleArgs bundle_args(const http::Request& req, const Payload& payload) {
  http::ProjectPtr ctx;
  try {
    ctx = http::ctx_or_none();
  } catch (...) {
  }
  diagnostics::BundleArgs a;
  a.project_status = diagnostics_project_status();
  a.port = request_port(req);
  a.frontend = payload.value;
  a.payload_dropped = payload.dropped;
  a.task_snapshots = task_section(ctx);
  a.exec_traces = trace_section(ctx);
  return a;
}

}  // namespace

std::string build_export_bundle(const http::Request& req, const Payload& payload) {
  return diagnostics::build_bundle(bundle_args(req, payload));
}

std::string build_send_bundle(const http::Request& req, const Payload& payload, const DetailRequest&) {
  diagnostics::BundleArgs a = bundle_args(req, payload);
  a.report = diagnostics::build_report(a.project_status, a.port);
  // The send-only detail files are not collected yet: the send bundle
  // carries an empty detail (no files, no extras), so it already has the
  // send bundle's manifest and README.
  a.detail = diagnostics::DetailPayload{};
  return diagnostics::build_bundle(a);
}

void bundle_response(http::Response& res, std::string bytes) {
  std::time_t now = std::time(nullptr);
  std::tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  res.status = 200;
  res.content_type = "application/zip";
  res.body = std::move(bytes);
  res.set_header("Content-Disposition", std::string("attachment; filename=\"quorvel-diagnostics-") + stamp + ".zip\"");
  res.set_header("Cache-Control", "no-store");
}

std::string send_scope(const http::Request& req) {
  try {
    if (auto ctx = http::ctx_or_none()) return ctx->id;
  } catch (...) {
  }
  if (req.has_param("pj")) return core::trim(req.param("pj"));
  return core::trim(req.header("X-Quorvel-Project"));
}

void send_json(http::Response& res, const Json& payload, int status) {
  res.set_json(payload, status);
  res.set_header("Cache-Control", "no-store");
}

void send_error(http::Response& res, const std::string& code, int status) {
  send_json(res, Json{{"error", code}, {"code", "diag_" + code}}, status);
}

}  // namespace quorvel::diagroutes
