// The diagnostics routes: the page's live checks, the exported bundle (GET
// without and POST with the front-end payload), the report as copyable
// text, the frozen diagnostic of one task, the execution trace of one task
// and its downloadable diagnostic, and the performance probe's machine
// facts and report saving. Everything here is local.
#include "quorvel/base/exectrace.h"
#include "quorvel/base/exectrace_diag.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/base/taskdiag.h"
#include "core/log.h"
#include "quorvel/diag/diagnostics.h"
#include "quorvel/diag/diagnostics_frontend.h"
#include "quorvel/diag/diagpage.h"
#include "quorvel/diag/diagroutes.h"
#include "quorvel/diag/routes.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"

#include <algorithm>
#include <ctime>

namespace quorvel::diagroutes {

namespace {

constexpr const char* DIAG_ROUTES_LOGGER = "quorvel.diagnostics";
// The kinds a trace query may name. The task route checks its kind against taskdiag::KINDS
// instead, so a new kind may need adding in both places.
const std::vector<std::string> TRACE_KINDS = {"ai_task", "fix_session", "preparation", "export"};

// The prefix ends in a hyphen and the stamp follows it directly, so callers must pass the hyphen
// themselves, as in "quorvel-exec-trace-".
void download_json(http::Response& res, const Json& doc, const std::string& prefix) {
  res.set_json(doc);
  res.set_header("Content-Disposition", "attachment; filename=\"" + prefix + download_stamp() + ".json\"");
  res.set_header("Cache-Control", "no-store");
}

void no_store_json(http::Response& res, const Json& doc, int status = 200) {
  res.set_json(doc, status);
  res.set_header("Cache-Control", "no-store");
}

// The trace scopes of the request's project: its id and its folder.
std::set<std::string> trace_scopes(const http::ProjectPtr& ctx) {
  std::set<std::string> out;
  if (!ctx) return out;
  // Each key may yield no scope, and equal scopes merge in the set, so the result holds zero to
  // two entries.
  for (const std::string& key : {ctx->id, ctx->path.string()})
    if (auto s = exectrace::scope_for(key)) out.insert(*s);
  return out;
}

// Accepts an id, or a kind together with a ref. A kind that is present must be known even if an id
// is given: id=0123 passes, kind=export alone fails for lack of a ref, and kind=nope with id=0123
// fails on the kind.
bool trace_query_valid(const http::Request& req) {
  const bool has_kind = req.has_param("kind");
  if (has_kind && std::find(TRACE_KINDS.begin(), TRACE_KINDS.end(), req.param("kind")) == TRACE_KINDS.end())
    return false;
  return req.has_param("id") || (has_kind && req.has_param("ref"));
}

// The trace of the query within the project's scopes, or null.
Json find_trace(const http::Request& req, const http::ProjectPtr& ctx) {
  const auto scopes = trace_scopes(ctx);
  // Without a scope the recorder is not asked at all, so a request with no project finds nothing
  // rather than searching unscoped.
  if (scopes.empty()) return nullptr;
  // An id takes precedence over kind and ref. It is tried in one scope after the other and the
  // first hit wins; a miss in all of them does not fall back to kind and ref.
  if (req.has_param("id")) {
    for (const auto& s : scopes) {
      Json t = exectrace::recorder().get(req.param("id"), s);
      if (!t.is_null()) return t;
    }
    return nullptr;
  }
  // Relies on trace_query_valid having passed: with no id, both kind and ref are then known to be
  // present.
  return exectrace::recorder().find(req.param("kind"), req.param("ref"), scopes);
}

void bad_trace_query(http::Response& res) {
  res.set_json(Json{{"error", "kind / ref 或 id 不对"}, {"code", "bad_request"}}, 400);
}

}  // namespace

void register_diagnostics_routes(http::App& app) {
  app.get("/api/diagnostics", [](http::Request&, http::Response& res) {
    http::ProjectPtr ctx = http::request_ctx();
    // Stays empty when the request has no project, and the checks still run.
    std::optional<std::filesystem::path> project;
    if (ctx) project = ctx->path;
    no_store_json(res, Json{{"checks", diagpage::checks(project)}});
  });
  app.get("/api/diagnostics/bundle", [](http::Request& req, http::Response& res) {
    bundle_response(res, build_export_bundle(req, Payload{}));
  });
  app.post("/api/diagnostics/bundle", [](http::Request& req, http::Response& res) {
    // The same limit is given to the payload reader here and to the route registration below;
    // change both together.
    const Payload payload = read_frontend_payload(req, diagnostics_frontend::MAX_REQUEST_BYTES);
    bundle_response(res, build_export_bundle(req, payload));
  }, diagnostics_frontend::MAX_REQUEST_BYTES);
  app.get("/api/diagnostics/summary", [](http::Request& req, http::Response& res) {
    // Built once and used twice, so the text and the structured report in one answer describe the
    // same moment.
    const Json report = diagnostics::build_report(diagnostics_project_status(), request_port(req));
    no_store_json(res, Json{{"text", diagnostics::render_text(report)}, {"report", report}});
  });

  app.get("/api/diagnostics/task", [](http::Request& req, http::Response& res) {
    std::optional<std::string> kind;
    if (req.has_param("kind")) {
      kind = req.param("kind");
      // The kind is checked before the project is looked up, so an unknown one such as "upload"
      // gets 400 even when no project is open.
      if (std::find(taskdiag::KINDS.begin(), taskdiag::KINDS.end(), *kind) == taskdiag::KINDS.end()) {
        res.set_json(Json{{"error", "kind 不认识"}, {"code", "bad_request"}}, 400);
        return;
      }
    }
    http::ProjectPtr ctx = http::request_ctx();
    auto& store = taskdiag::store();
    if (!ctx) {
      no_store_json(res, taskdiag::unavailable("not_found", kind), 404);
      return;
    }
    taskdiag::EntryPtr entry;
    // The reason that stands unless the store gives a better one. It also covers a ref without a
    // kind, which takes neither branch below and ends as a 404.
    std::string reason = "not_found";
    if (!req.has_param("ref")) {
      // With no ref, the newest failure of the project is asked for; kind may be empty here.
      entry = store.latest_failure(ctx->id, kind);
    } else if (kind) {
      auto found = store.get(ctx->id, *kind, req.param("ref"));
      entry = found.entry;
      // An empty reason from the store must not replace the default, or the 404 would explain
      // nothing.
      if (!found.reason.empty()) reason = found.reason;
    }
    if (!entry) {
      no_store_json(res, taskdiag::unavailable(reason, kind), 404);
      return;
    }
    download_json(res, taskdiag::document(store, *entry), "quorvel-task-diagnostic-");
  });

  app.get("/api/exec-trace", [](http::Request& req, http::Response& res) {
    // Tested before the query, so while tracing is off even a malformed query answers 404 with
    // "disabled".
    if (!exectrace::enabled()) {
      no_store_json(res, Json{{"available", false}, {"reason", "disabled"}}, 404);
      return;
    }
    if (!trace_query_valid(req)) return bad_trace_query(res);
    Json trace = find_trace(req, http::request_ctx());
    if (trace.is_null()) {
      no_store_json(res, Json{{"available", false}, {"reason", "not_found"}}, 404);
      return;
    }
    no_store_json(res, Json{{"available", true}, {"trace", trace}});
  });

  app.get("/api/exec-trace/diagnostic", [](http::Request& req, http::Response& res) {
    // Here the query is judged first, the reverse of /api/exec-trace: kind=export without a ref
    // gets 400 even while tracing is off.
    if (!trace_query_valid(req)) return bad_trace_query(res);
    // Stays null both when tracing is off and when no trace matches, so the two cases share one
    // "not_found" answer.
    Json doc = nullptr;
    if (exectrace::enabled()) {
      Json trace = find_trace(req, http::request_ctx());
      if (!trace.is_null()) doc = exectrace_diag::document(trace);
    }
    if (doc.is_null()) {
      no_store_json(res, Json{{"available", false}, {"reason", "not_found"}}, 404);
      return;
    }
    download_json(res, doc, "quorvel-exec-trace-");
  });

  app.get("/api/perf/system", [](http::Request&, http::Response& res) { no_store_json(res, sysprobe::system_facts()); });

  app.post("/api/perf/report", [](http::Request& req, http::Response& res) {
    try {
      // Either sign of an oversized body rejects it before save_report is called. A body of
      // exactly MAX_REPORT_BYTES still goes on; one byte more is "too_large".
      if (req.body_over_limit || req.body.size() > sysprobe::MAX_REPORT_BYTES)
        throw sysprobe::ReportRejected("too_large");
      const auto path = sysprobe::save_report(req.body);
      res.set_json(Json{{"dir", path.parent_path().string()}, {"name", path.filename().string()}});
    } catch (const sysprobe::ReportRejected& e) {
      // The reason is sent both inside the message and under params, where a client can read it
      // without parsing text. This handler has to stay ahead of the general one, which would
      // otherwise answer 500 for rejections that derive from std::exception.
      const std::string reason = e.what();
      res.set_json(Json{{"error", "不是性能探针报告（" + reason + "）"},
                        {"code", "perf_report_rejected"},
                        {"params", Json{{"reason", reason}}}},
                   400);
    } catch (const std::exception&) {
      log::error(DIAG_ROUTES_LOGGER, "性能报告写入失败");
      res.set_json(Json{{"error", "性能报告写入失败"}, {"code", "perf_report_write_failed"}}, 500);
    }
  }, sysprobe::MAX_REPORT_BYTES);
}

}  // namespace quorvel::diagroutes
