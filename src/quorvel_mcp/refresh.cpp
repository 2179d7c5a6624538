/*
 * Works out which project a refresh is meant for, runs it either in an engine answering on the
 * loopback port or inside this process, and reduces both outcomes to one JSON answer. Control
 * passes from target resolution through a version probe to one of two branches, which fill the
 * same result and readiness variables. Over HTTP the project must be opened first, because the id
 * in that reply addresses the refresh and readiness calls. The in-process branch keeps its project
 * contexts in a mutex-guarded map that outlives single calls. A failed open or refresh throws,
 * while a failed readiness step only leaves that field null.
 */
#include "quorvel_mcp/refresh.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/urlencode.h"
#include "quorvel/http/credentials.h"
#include "quorvel/native/handoff.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/project_refresh.h"
#include "quorvel/project/open/readiness.h"
#include "quorvel/project/registry/registry.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace quorvel::mcp::refresh {

namespace fs = std::filesystem;

namespace {

// Failures built here share status 400, so the code is what tells them apart.
RefreshFailure failure(const std::string& code, const std::string& message, Json params = Json::object()) {
  return RefreshFailure(code, message, 400, std::move(params));
}

// One context per project for the life of the process, so that successive
// local refreshes compare with each other.
std::shared_ptr<project_refresh::ProjectRef> local_context(const std::string& project) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<project_refresh::ProjectRef>> contexts;
  // Held through lookup, loading and insertion, so two threads asking for the same new project
  // cannot load its registry twice or end up with different contexts.
  std::lock_guard<std::mutex> g(mu);
  if (auto it = contexts.find(project); it != contexts.end()) return it->second;
  if (!registry::existing_registry_path(project))
    throw failure("no_registry",
                  "这个目录还不是一个 Quorvel 图库（没有 quorvel_registry.json）。先用 quorvel_open_figure "
                  "打开其中一张图（它会登记），再刷新。");
  auto ctx = std::make_shared<project_refresh::ProjectRef>();
  ctx->path = project;
  ctx->id = project_id(project);
  try {
    ctx->registry = registry::open_registry(project);
  } catch (const std::exception& e) {
    throw failure("bad_registry", std::string("注册表无法加载: ") + e.what());
  }
  // Stored only after the registry has loaded, so a failed attempt leaves no entry and the next
  // call tries again.
  contexts[project] = ctx;
  return ctx;
}

// The body is empty when the reply was not parseable JSON; the status is still kept.
struct Answer {
  int status = 0;
  std::optional<Json> body;
};

// An empty result means the request itself threw. Any HTTP reply, a 404 or 500 included, comes
// back as an Answer, so callers must check status and body themselves.
std::optional<Answer> call(int port, const std::string& path, const std::optional<Json>& payload, double timeout,
                           bool with_credential) {
  std::map<std::string, std::string> headers = {{"Host", "127.0.0.1:" + std::to_string(port)}};
  if (payload) headers["Content-Type"] = "application/json";
  if (with_credential)
    for (const auto& [k, v] : credentials::auth_headers(port)) headers[k] = v;
  try {
    auto r = credentials::loopback_request(port, path, payload ? std::optional<std::string>(core::dump_json(*payload))
                                                                 : std::nullopt,
                                           headers, timeout);
    auto v = core::try_parse_json(r.body);
    return Answer{r.status, v ? std::optional<Json>(*v) : std::nullopt};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Every requested key appears in the result, as null when it is absent or the source is not an
// object: picking added and removed from {"added": 2} gives {"added": 2, "removed": null}.
Json pick(const Json& from, const std::vector<const char*>& keys) {
  Json out = Json::object();
  for (const char* k : keys) out[k] = from.is_object() && from.contains(k) ? from[k] : Json(nullptr);
  return out;
}

Json compact_readiness(const std::optional<Json>& report) {
  if (!report || !report->is_object()) return nullptr;
  Json panels = Json::array();
  for (const auto& p : core::json_at(*report, "panels"))
    panels.push_back(pick(p, {"id", "stem", "status", "reason_code", "script", "candidates"}));
  return Json{{"summary", core::json_at(*report, "summary")}, {"panels", panels},
              {"conflicts", core::json_at(*report, "conflicts")}};
}

}  // namespace

std::string project_id(const std::string& project) { return quorvel::http::project_id(fs::path(project)); }

// A missing or unparseable file, a pid that is not an integer, and a liveness check without a
// definite yes all count as not alive.
bool credential_owner_alive(int port) {
  auto text = atomicio::try_read_file(credentials::session_file_path(port));
  auto v = text ? core::try_parse_json(*text) : std::nullopt;
  if (!v || !v->is_object() || !(*v)["pid"].is_number_integer()) return false;
  return core::pid_alive((*v)["pid"].get<long>()) == std::optional<bool>(true);
}

// A session id wins over a path, and a path over the open sessions; an empty string counts as not
// given.
std::string resolve_refresh_project(const BridgeAccess& bridge, const std::optional<std::string>& session_id,
                                    const std::optional<std::string>& project_path) {
  if (session_id && !session_id->empty()) return bridge.session_project(*session_id);
  if (project_path && !project_path->empty()) {
    // Scope comes before the existence test, so a path outside it is refused without revealing
    // whether it exists.
    std::string checked = bridge.check_scope(*project_path);
    std::error_code ec;
    if (!fs::exists(checked, ec)) throw failure("not_found", "路径不存在: " + *project_path);
    std::string project;
    try {
      project = handoff::resolve_target(checked).project;
    } catch (const handoff::HandoffError& e) {
      throw failure("handoff_failed", e.what());
    }
    // The resolved project can be a different directory from the path passed in, so it needs its
    // own scope check.
    return bridge.check_scope(project);
  }
  std::map<std::string, std::string> by_session;
  // The set collapses sessions sharing a project: sessions on A and A leave one entry and proceed,
  // while A, A and B leave two and are ambiguous.
  std::set<std::string> projects;
  for (const auto& [id, project] : bridge.open_sessions()) {
    by_session[id] = project;
    projects.insert(project);
  }
  if (projects.empty())
    throw failure("no_project",
                  "没有打开的会话，也没有传 project_path：先 quorvel_open_figure 打开一张图，或传一个已授权工作区内的项目目录。");
  if (projects.size() > 1) {
    Json sessions = Json::object();
    for (const auto& [id, project] : by_session) sessions[id] = project_id(project);
    throw failure("ambiguous_project", "有多个项目开着会话，说不清要刷新哪一个：传 session_id 或 project_path。",
                  Json{{"sessions", sessions}});
  }
  return bridge.check_scope(*projects.begin());
}

Json refresh_project(const BridgeAccess& bridge, const std::optional<std::string>& session_id,
                     const std::optional<std::string>& project_path, int port) {
  const std::string project = resolve_refresh_project(bridge, session_id, project_path);
  const std::string id = project_id(project);
  // The local credential goes only to the engine its file names, and only
  // while that process lives; an engine that refuses it (another user's, a
  // stale credential) counts as no engine here.
  const bool credential = credential_owner_alive(port);
  auto probe = call(port, "/api/version", std::nullopt, 0.6, credential);
  // Any reply except 401 or 403 selects the remote branch, and from there a failure throws instead
  // of falling back to a local refresh.
  bool remote = probe && probe->status != 401 && probe->status != 403;
  Json result, readiness_report;
  std::string delivered;
  if (remote) {
    auto open = call(port, "/api/projects/open", Json{{"path", project}, {"default", false}}, 10, credential);
    if (!open || open->status != 200 || !open->body || !core::json_text(*open->body, "id")) {
      std::string detail = open && open->body ? core::json_str(*open->body, "error") : "";
      if (detail.empty()) detail = open ? "HTTP " + std::to_string(open->status) : "没有应答";
      throw failure("remote_open_failed", "运行中的 Quorvel 打不开这个项目: " + detail);
    }
    const std::string pj = core::percent_encode(core::json_str(*open->body, "id"));
    auto r = call(port, "/api/project/refresh?pj=" + pj, Json{{"reason", REASON}}, 60, credential);
    if (!r || r->status != 200 || !r->body || !r->body->is_object()) {
      // With no usable body this becomes an empty object, so the fallbacks apply: a 500 without
      // JSON yields code refresh_failed and detail "HTTP 500".
      Json body = r && r->body ? *r->body : Json::object();
      std::string code = core::json_str(body, "code", "refresh_failed");
      std::string detail = core::json_str(body, "error");
      if (detail.empty()) detail = r ? "HTTP " + std::to_string(r->status) : "没有应答";
      throw failure(code.empty() ? "refresh_failed" : code, "运行中的 Quorvel 刷新失败: " + detail,
                    body.contains("params") && body["params"].is_object() ? body["params"] : Json::object());
    }
    result = *r->body;
    auto rd = call(port, "/api/project/readiness?pj=" + pj, std::nullopt, 30, credential);
    if (rd && rd->status == 200 && rd->body && rd->body->is_object()) readiness_report = *rd->body;
    delivered = "app";
  } else {
    auto ctx = local_context(project);
    project_refresh::RefreshOptions o;
    o.reason = REASON;
    o.publish = false;
    try {
      result = project_refresh::refresh_project_index(*ctx, o);
    } catch (const quorvel::Error& e) {
      // Keeps the engine's code and message but sets the status to 400, as for the other failures
      // here.
      throw RefreshFailure(e.code(), e.message(), 400, e.params().is_object() ? e.params() : Json::object());
    }
    try {
      // The refresh has already succeeded at this point, so an exception from the report must not
      // turn the call into a failure.
      readiness_report = readiness::compute(*ctx);
    } catch (const std::exception&) {
    }
    delivered = "local";
  }
  std::vector<std::string> sessions;
  for (const auto& [sid, p] : bridge.open_sessions())
    if (p == project) sessions.push_back(sid);
  // Sorted so that the answer does not depend on the order in which the bridge lists its sessions.
  std::sort(sessions.begin(), sessions.end());
  return Json{{"ok", true},
              {"project_id", id},
              {"reason", REASON},
              {"delivered", delivered},
              {"registry", pick(core::json_at(result, "registry"),
                                {"added_scripts", "removed_scripts", "changed_scripts", "script_changes", "added_stems",
                                 "removed_stems", "moved_stems", "conflicts", "conflicts_changed"})},
              {"assets", pick(core::json_at(result, "assets"), {"added", "removed", "changed", "baseline"})},
              {"readiness", compact_readiness(readiness_report.is_object() ? std::optional<Json>(readiness_report)
                                                                            : std::nullopt)},
              {"sessions", sessions}};
}

}  // namespace quorvel::mcp::refresh
