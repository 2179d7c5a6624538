// The dependency and package routes. Joint preparation: plan, prepare and
// cancel; the single-package repair, progress state, the gate's offer and
// skip, dependency groups, the managed rebuild; the package page (list,
// lookup, jobs). Every route that takes a plan id checks that the plan belongs to
// the requesting project: ids travel on the events stream to every window.
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/pkgjobs.h"
#include "quorvel/deprepair/pkglookup.h"
#include "quorvel/deprepair/routes.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/maker/telemetry.h"
#include "quorvel/base/config.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/routes.h"
#include "quorvel/workers/pool/pool.h"

#include <algorithm>
#include <mutex>
#include <set>

namespace quorvel::http {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The limit is inclusive: 64 entries pass, 65 refuse the whole request before a single entry is
// copied.
constexpr size_t MAX_USER_SPECIFIED = 64;

// A script parameter, pinned inside the project: the project-relative path
// with forward slashes. The raw text never reaches the file system again.
// A request that names no script (no body, no field, blank) is a bad
// request, not a script that is missing.
std::string project_script(const ProjectPtr& ctx, const Json& raw_value) {
  // A value that is not text becomes the empty string, so null, a number and a blank all end in
  // the same 400.
  const std::string raw = raw_value.is_string() ? raw_value.get<std::string>() : std::string();
  if (core::trim(raw).empty()) throw Error("bad_request", "缺少 script", 400, Json{{"field", "script"}});
  // Builds the error without throwing it, so each caller writes its own throw. The text the user
  // typed is echoed untrimmed, both in the message and in the `script` parameter.
  auto refuse = [&](const char* code, const char* text, int status) {
    return Error(code, std::string(text) + ": " + raw, status, Json{{"script", raw}});
  };
  // The resolver gets the trimmed text. Three of its errors are rebuilt with this route's wording
  // and the typed path; the rest leave unchanged through the bare throw.
  try {
    return resolve_project_script(ctx->path, core::trim(raw));
  } catch (const Error& e) {
    if (e.code() == "script_path_outside_project") throw refuse("script_path_outside_project", "脚本路径在项目目录之外", 400);
    if (e.code() == "unsupported_script_type") throw refuse("unsupported_script_type", "不是 .py 脚本", 400);
    if (e.code() == "script_not_found") throw refuse("script_not_found", "脚本不存在", 404);
    throw;
  }
}

// Whether a plan formed for `plan_project` belongs to the open project.
bool same_project(const std::string& plan_project, const ProjectPtr& ctx) {
  // Both sides go through the same normaliser, because the plan holds its folder as text and the
  // context holds a path. Comparing the raw forms could take one folder for two.
  return pool::norm_dir(plan_project) == pool::norm_dir(ctx->path.string());
}

// A value that is not text reads as empty, the same as a blank one. A caller that has to tell
// these apart must read the field itself, as managed_rebuild does for `progress_id`.
std::string text_field(const Json& body, const char* key) {
  const Json v = field(body, key);
  return v.is_string() ? core::trim(v.get<std::string>()) : std::string();
}

// The digest the user saw, required as non-empty text before any start.
Json impact_digest_of(const Json& body) {
  const Json digest = field(body, "impact_digest");
  if (!digest.is_string() || core::trim(digest.get<std::string>()).empty())
    throw Error("dependency_impact_required", "执行安装需要带上你确认时看到的影响摘要，请重新查看再确认。", 400);
  // The digest goes on as it was sent. Trimming serves only the blank test, so a digest with
  // spaces around it passes here and is still different text when it is compared later.
  return digest;
}

// Starts a job and answers `started` with its progress record; a refused
// start is the 409 repair answer.
void start_and_answer(Response& res, const std::string& id, const std::function<bool()>& start) {
  // Only a RepairError becomes an answer here; other exceptions go on to the caller. A start that
  // returns false is not a failure: it answers with `started` false beside the progress of the
  // run.
  bool started = false;
  try {
    started = start();
  } catch (const deprepair::RepairError& e) {
    res.set_json(repair_error_body(e), 409);
    return;
  }
  // Read after the start returned, so the answer can already show what the start recorded.
  // Background work may have moved on by then, which makes this a snapshot and not a fixed first
  // state.
  Json answer = depprogress::progress(id);
  answer["started"] = started;
  res.set_json(answer);
}

// POST /api/engine/dependencies/plan
void dependencies_plan(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  const std::string script = project_script(ctx, field(body, "script", ""));
  jointprep::CreateOptions options;
  options.target_kind = text_field(body, "target");
  const Json us = field(body, "user_specified");
  // The field is optional, so null means no choices by the user. An empty object is accepted too
  // and has the same effect.
  if (!us.is_null()) {
    bool ok = us.is_object() && us.size() <= MAX_USER_SPECIFIED;
    if (ok) {
      for (const auto& [k, v] : us.items()) {
        if (!v.is_string()) {
          ok = false;
          break;
        }
        // Entries copied before a bad value turns up stay in `options`, but the throw below ends
        // the request before the plan is formed, so a half-read map is not used.
        options.user_specified[k] = v.get<std::string>();
      }
    }
    if (!ok) throw Error("package_requirement_invalid", "user_specified 需要是 {import 名: 包名} 的对象", 400);
  }
  // The status follows the error's code: a blocked plan is a conflict with the present state
  // (409), and any other repair failure counts as a bad request (400).
  try {
    auto plan = jointprep::create_joint_plan(ctx->path, script, options);
    res.set_json(Json{{"plan", plan->to_payload()}});
  } catch (const deprepair::RepairError& e) {
    res.set_json(repair_error_body(e), e.code() == "dependency_plan_blocked" ? 409 : 400);
  }
}

// POST /api/engine/dependencies/prepare
void dependencies_prepare(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  const std::string plan_id = text_field(body, "plan_id");
  auto plan = jointprep::get_joint_plan(plan_id);
  // The order of the checks decides the answer: first whether the plan exists, then whose it is,
  // then the digest. A plan of another project is therefore refused as such even when the digest
  // is missing too.
  if (!plan) throw Error("dependency_install_not_allowed", "没有这个准备计划（或已过期），请重新开始。", 409);
  if (!same_project(plan->project, ctx))
    throw Error("dependency_install_not_allowed", "这个准备计划不属于当前项目。", 409);
  const Json digest = impact_digest_of(body);
  // The lambda captures locals by reference, which holds because start_and_answer calls it before
  // this function returns. The event sink is bound to the project id taken from the context now.
  start_and_answer(res, plan_id, [&] { return jointprep::prepare_async(plan_id, depprogress::event_sink(ctx->id), digest); });
}

// POST /api/engine/dependencies/cancel
void dependencies_cancel(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  const std::string plan_id = text_field(body, "plan_id");
  // Only a plan that is found and belongs elsewhere is refused. An unknown or expired id goes on
  // to cancel_status, whose `accepted` and `reason` then form the answer.
  if (auto plan = jointprep::get_joint_plan(plan_id); plan && !same_project(plan->project, ctx))
    throw Error("dependency_install_not_allowed", "这个准备计划不属于当前项目。", 409);
  const Json status = jointprep::cancel_status(plan_id);
  const bool accepted = core::json_bool(status, "accepted");
  res.set_json(Json{{"cancelling", accepted}, {"accepted", accepted}, {"reason", core::json_str(status, "reason")}});
}


// ------------------------------------------- single-package repair, gate

std::mutex g_services_mu;
// Guarded by g_services_mu and null until first needed. The table it points to is const and is
// replaced as a whole, so a request holding the earlier pointer keeps one consistent set of
// functions.
std::shared_ptr<const RepairRouteServices> g_services;

[[noreturn]] void missing_repair_piece(const char* what) {
  throw MissingPiece(MissingPiece::DEPENDENCY_REPAIR, what);
}

// A complete table whose members throw MissingPiece, each naming its own piece. It serves as the
// default before the wiring runs and as the filler for members the wiring left empty.
RepairRouteServices missing_services() {
  RepairRouteServices s;
  s.create_plan = [](const fs::path&, const std::string&, const std::string&, const std::string&,
                     const std::string&) -> Json { missing_repair_piece("单包修复计划"); };
  s.plan_project = [](const std::string&) -> std::optional<std::string> { missing_repair_piece("单包修复计划"); };
  s.install_async = [](const std::string&, const deprepair::ProgressListener&, const Json&) -> bool {
    missing_repair_piece("单包修复计划");
  };
  s.preparation_offer = [](const fs::path&, const std::string&) -> Json { missing_repair_piece("运行前的依赖检查"); };
  s.skip_preparation = [](const fs::path&, const std::string&) { missing_repair_piece("运行前的依赖检查"); };
  s.resolve_rebuild_offer = [](const std::string&, const Json&, const Json&) -> Json {
    missing_repair_piece("受管环境重建");
  };
  s.claim_rebuild_progress_id = [](const std::optional<std::string>&) -> std::string {
    missing_repair_piece("受管环境重建");
  };
  s.start_rebuild = [](const fs::path&, const deprepair::ProgressListener&, const std::string&, const std::string&,
                       const Json&, const Json&) {
    missing_repair_piece("受管环境重建");
  };
  return s;
}

// Hands out shared ownership, so the lock covers only the pointer copy. The service functions run
// outside it, and a slow plan or probe does not hold up other requests.
std::shared_ptr<const RepairRouteServices> services() {
  std::lock_guard<std::mutex> g(g_services_mu);
  if (!g_services) g_services = std::make_shared<const RepairRouteServices>(missing_services());
  return g_services;
}

// Ends the request, so code after a call to it can rely on the refused condition being false.
[[noreturn]] void not_allowed(const char* text) { throw Error("dependency_install_not_allowed", text, 409); }


// POST /api/engine/dependency/plan
void dependency_plan(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  const std::string script = project_script(ctx, field(body, "script", ""));
  try {
    // The temporary pointer returned by services() lives until the end of this statement, so the
    // table cannot be freed while create_plan runs, even if the wiring replaces it meanwhile.
    Json plan = services()->create_plan(ctx->path, script, text_field(body, "module"), text_field(body, "target"),
                                        text_field(body, "distribution"));
    res.set_json(Json{{"plan", plan}});
  } catch (const deprepair::RepairError& e) {
    res.set_json(repair_error_body(e), 400);
  }
}

// POST /api/engine/dependency/install
void dependency_install(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  const std::string plan_id = text_field(body, "plan_id");
  // One pointer is kept for both calls below, so the ownership lookup and the install come from
  // the same table.
  auto svc = services();
  const auto owner = svc->plan_project(plan_id);
  // An absent owner stands for an unknown or expired plan. It has to be refused first, because the
  // next line dereferences the optional.
  if (!owner) not_allowed("没有这个修复计划（或已过期），请重新开始。");
  if (!same_project(*owner, ctx)) not_allowed("这个修复计划不属于当前项目。");
  const Json digest = impact_digest_of(body);
  start_and_answer(res, plan_id, [&] { return svc->install_async(plan_id, depprogress::event_sink(ctx->id), digest); });
}

// POST /api/engine/dependency/cancel: no ownership check of its own.
void dependency_cancel(Request& req, Response& res) {
  current_ctx();
  const Json body = lenient_body(req);
  const Json status = jointprep::cancel_status(text_field(body, "plan_id"));
  res.set_json(Json{{"cancelling", core::json_bool(status, "accepted")}});
}

// GET /api/engine/dependency/state: no project needed.
void dependency_state(Request& req, Response& res) {
  res.set_json(depprogress::progress(req.param("plan_id")));
  no_store(res);
}

// Starts from an explicit array, so an empty list is sent as [] and not as null.
Json string_list(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// GET /api/engine/dependencies
void dependencies_get(Request& req, Response& res) {
  auto ctx = current_ctx();
  // The query text is wrapped as JSON so that it passes the same blank, suffix and location checks
  // as a script named in a request body.
  const std::string script = project_script(ctx, Json(req.param("script")));
  Json offer = services()->preparation_offer(ctx->path, script);
  // The three values differ in scope: the groups are a setting of the whole project, while the
  // offer and the remaining rounds belong to this one script.
  res.set_json(Json{{"offer", offer},
                    {"groups", string_list(depplan::selected_groups_setting(ctx->path))},
                    {"rounds_remaining", deprepair::rounds_remaining(ctx->path, script)}});
  no_store(res);
}

// POST /api/engine/dependencies/skip
void dependencies_skip(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  // From here on `script` is the resolved project-relative path, and that form is what gets stored
  // and echoed, not the text the client sent.
  const std::string script = project_script(ctx, field(body, "script", ""));
  services()->skip_preparation(ctx->path, script);
  res.set_json(Json{{"ok", true}, {"script", script}, {"skipped", true}});
}

// PATCH /api/engine/dependencies: the groups are stored sorted and once
// each, then the project's repair state is reset so that the next
// preparation asks again under the new selection.
void dependencies_patch(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  const Json groups = field(body, "groups");
  // An empty array is valid and clears the selection; a missing field is not an array and is
  // refused. For example, ["b","a","b"] ends up stored as ["a","b"].
  bool ok = groups.is_array();
  std::set<std::string> chosen;
  if (ok)
    for (const auto& g : groups) {
      if (!g.is_string()) {
        ok = false;
        break;
      }
      chosen.insert(g.get<std::string>());
    }
  if (!ok) throw Error("bad_request", "groups 必须是字符串数组", 400, Json::object());
  // Written only after the whole array was checked, so a bad entry at the end leaves the earlier
  // setting in place.
  config::set_project_settings(ctx->path.string(),
                               Json{{depplan::SETTINGS_KEY, string_list({chosen.begin(), chosen.end()})}});
  deprepair::reset_state(ctx->path);
  // The groups are read back from the settings, so the client sees what later plans will use and
  // not an echo of its request.
  res.set_json(Json{{"ok", true}, {"groups", string_list(depplan::selected_groups_setting(ctx->path))}});
}

// POST /api/engine/environment/managed/rebuild, in an order that leaves a
// refused request without effect: the offer, then the claim, then the reset.
void managed_rebuild(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  auto svc = services();
  const std::string offer_id = text_field(body, "private_python_id");
  const Json origin = field(body, "private_python_origin");
  // The byte count only as a whole number (not a boolean); anything else is absent.
  const Json raw_bytes = field(body, "private_python_download_bytes");
  const Json bytes = raw_bytes.is_number_integer() || raw_bytes.is_number_unsigned() ? raw_bytes : Json(nullptr);
  try {
    // Called for its check alone and its result is dropped. start_rebuild later receives the
    // values the client echoed, not the offer found here.
    svc->resolve_rebuild_offer(offer_id, origin, bytes);
  } catch (const deprepair::RepairError& e) {
    res.set_json(Json{{"error", e.message().empty() ? e.code() : e.message()}, {"code", e.code()}}, 409);
    return;
  }
  const Json raw = field(body, "progress_id");
  // Left unset for a missing, non-text or empty value, which selects the legacy id. Other text
  // goes on untrimmed, so the claim judges exactly what the client will later use to ask for
  // progress.
  std::optional<std::string> wanted;
  if (raw.is_string() && !raw.get<std::string>().empty()) wanted = raw.get<std::string>();
  std::string id;
  try {
    id = svc->claim_rebuild_progress_id(wanted);
  } catch (const deprepair::RepairError& e) {
    // An unusable id is a fault in the request (400); a rebuild already under way is a conflict
    // that passes with time (409).
    res.set_json(repair_error_body(e), e.code() == deprepair::ERROR_INVALID_PROGRESS_ID ? 400 : 409);
    return;
  }
  deprepair::reset_state(ctx->path);
  // The listener captures nothing from the request, so it can go on publishing snapshots after
  // this handler has answered.
  svc->start_rebuild(
      ctx->path, [](const Json& snapshot) { sse_publish(depprogress::EVENT, snapshot); }, id, offer_id, origin, bytes);
  res.set_json(Json{{"started", true}, {"progress_id", id}});
}

// ---------------------------------------------------------- package jobs

// A job of another project: it exists, has not expired and names another
// folder. Job ids travel on the events stream to every window.
bool foreign_package_job(const std::string& job_id, const ProjectPtr& ctx) {
  // False for an unknown or expired job as well. The cancel and job routes therefore go on and
  // answer from the job's own functions, whereas packages_run refuses an id it cannot find.
  auto job = pkgjobs::get_package_job(job_id);
  return job && !same_project(job->project, ctx);
}

// GET /api/engine/packages: without a project the no-project list.
void packages_list(Request&, Response& res) {
  auto ctx = ctx_or_none();
  res.set_json(pkgjobs::list_managed_packages(ctx ? std::optional<fs::path>(ctx->path) : std::nullopt));
  no_store(res);
}

// GET /api/engine/packages/lookup
void packages_lookup(Request& req, Response& res) {
  auto ctx = current_ctx();
  try {
    res.set_json(pkglookup::lookup_package(ctx->path, req.param("name")));
  } catch (const deprepair::RepairError& e) {
    // The body has the common repair shape, but the status comes from the lookup's own table of
    // codes and is not a fixed 400 or 409.
    res.set_json(repair_error_body(e), pkglookup::lookup_status(e.code()));
  }
  no_store(res);
}

// POST /api/engine/packages/plan
void packages_plan(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  try {
    auto job = pkgjobs::create_package_job(ctx->path, text_field(body, "op"), text_field(body, "spec"));
    res.set_json(Json{{"job", job.payload()}});
  } catch (const deprepair::RepairError& e) {
    res.set_json(repair_error_body(e), 400);
  }
}

// Every progress record as engine.package; a final one also counts as one
// package action.
pkgjobs::Callback package_sink(const std::string& op) {
  // Holds its own copy of `op`, since it is called from the job's run, after the request that
  // created it may have ended.
  return [op](const Json& snapshot) {
    sse_publish(pkgjobs::EVENT, snapshot);
    const std::string state = core::json_str(snapshot, "state");
    // Unfinished states are published but not counted. An uninstall that ends done is captured as
    // action "remove" with outcome "ok"; other endings keep the state's own name as the outcome.
    if (!deprepair::is_terminal(state)) return;
    const std::string action = op == pkgjobs::OP_UNINSTALL ? "remove" : op;
    const std::string outcome = state == deprepair::STATE_DONE ? "ok" : state;
    telemetry::capture("package_action", Json{{"action", action}, {"outcome", outcome}});
  };
}

// POST /api/engine/packages/run
void packages_run(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  const std::string job_id = text_field(body, "job_id");
  auto job = pkgjobs::get_package_job(job_id);
  // An unknown job and one of another project get the same text, so the answer does not tell the
  // two apart.
  if (!job || !same_project(job->project, ctx)) not_allowed("没有这个作业（或已过期），请重新开始。");
  // The run call gives no verdict of its own, so `started` is true unless it throws.
  start_and_answer(res, job_id, [&] {
    pkgjobs::run_package_job_async(job_id, package_sink(job->op));
    return true;
  });
}

// POST /api/engine/packages/cancel
void packages_cancel(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  const std::string job_id = text_field(body, "job_id");
  if (foreign_package_job(job_id, ctx)) not_allowed("这个作业属于另一个项目。");
  res.set_json(Json{{"cancelling", pkgjobs::cancel_package_job(job_id)}});
}

// GET /api/engine/packages/job
void packages_job(Request& req, Response& res) {
  auto ctx = current_ctx();
  const std::string job_id = req.param("job_id");
  if (foreign_package_job(job_id, ctx)) not_allowed("这个作业属于另一个项目。");
  res.set_json(depprogress::progress(job_id));
  no_store(res);
}

}  // namespace

// The error's code stands in for an empty message, so the client has something to show. When the
// extra data is not an object, the body keeps just these two members.
Json repair_error_body(const deprepair::RepairError& e) {
  Json body{{"error", e.message().empty() ? e.code() : e.message()}, {"code", e.code()}};
  const Json& extra = e.extra();
  if (!extra.is_object()) return body;
  if (extra.contains("health")) {
    const Json& health = extra["health"];
    // A health record that is not an object still yields `params`, with an empty version, so a
    // client can read the member without testing its type.
    body["params"] = Json{{"python_version", health.is_object() ? core::json_str(health, "python_version") : ""}};
  }
  if (extra.contains("pinned")) body["pinned"] = extra["pinned"];
  if (extra.contains("impact")) {
    body["impact"] = extra["impact"];
    // Goes out whenever `impact` does, as empty text if the failure carried none. A client can
    // count on the pair.
    body["impact_digest"] = extra.contains("impact_digest") ? extra["impact_digest"] : Json("");
  }
  if (extra.contains("joint")) body["joint"] = extra["joint"];
  return body;
}

// Singular and plural paths are separate flows: dependencies/plan forms a joint plan, while
// dependency/plan forms one for a single package. One path, /api/engine/dependencies, serves both
// GET and PATCH.
void register_dependency_routes(App& app) {
  app.post("/api/engine/dependencies/plan", dependencies_plan);
  app.post("/api/engine/dependencies/prepare", dependencies_prepare);
  app.post("/api/engine/dependencies/cancel", dependencies_cancel);
  app.post("/api/engine/dependency/plan", dependency_plan);
  app.post("/api/engine/dependency/install", dependency_install);
  app.post("/api/engine/dependency/cancel", dependency_cancel);
  app.get("/api/engine/dependency/state", dependency_state);
  app.get("/api/engine/dependencies", dependencies_get);
  app.post("/api/engine/dependencies/skip", dependencies_skip);
  app.route("PATCH", "/api/engine/dependencies", dependencies_patch);
  app.post("/api/engine/environment/managed/rebuild", managed_rebuild);
  app.get("/api/engine/packages", packages_list);
  app.get("/api/engine/packages/lookup", packages_lookup);
  app.post("/api/engine/packages/plan", packages_plan);
  app.post("/api/engine/packages/run", packages_run);
  app.post("/api/engine/packages/cancel", packages_cancel);
  app.get("/api/engine/packages/job", packages_job);
}

void set_repair_route_services(RepairRouteServices s) {
  // A member left empty answers the missing piece, never success.
  RepairRouteServices m = missing_services();
  // An empty std::function would throw bad_function_call when called; the filler turns that into
  // the missing-piece answer for each member on its own.
  if (!s.create_plan) s.create_plan = m.create_plan;
  if (!s.plan_project) s.plan_project = m.plan_project;
  if (!s.install_async) s.install_async = m.install_async;
  if (!s.preparation_offer) s.preparation_offer = m.preparation_offer;
  if (!s.skip_preparation) s.skip_preparation = m.skip_preparation;
  if (!s.resolve_rebuild_offer) s.resolve_rebuild_offer = m.resolve_rebuild_offer;
  if (!s.claim_rebuild_progress_id) s.claim_rebuild_progress_id = m.claim_rebuild_progress_id;
  if (!s.start_rebuild) s.start_rebuild = m.start_rebuild;
  // The table is completed before the lock is taken, so other threads see either the old set or
  // the full new one. Requests that already hold the old one finish with it.
  std::lock_guard<std::mutex> g(g_services_mu);
  g_services = std::make_shared<const RepairRouteServices>(std::move(s));
}

const RepairRouteServices& repair_route_services() {
  // Keeps the table behind the returned reference alive. The reference holds until the same thread
  // calls this function again or ends, so it must not be stored or handed to another thread.
  static thread_local std::shared_ptr<const RepairRouteServices> keep;
  keep = services();
  return *keep;
}

}  // namespace quorvel::http
