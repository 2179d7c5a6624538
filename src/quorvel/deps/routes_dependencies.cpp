// The dependency and package routes. Joint preparation: plan, prepare and
// cancel. Every route that takes a plan id checks that the plan belongs to
// the requesting project: ids travel on the events stream to every window.
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/deps/depprogress.h"
#include "quorvel/deps/deprepair.h"
#include "quorvel/deps/jointprep.h"
#include "quorvel/deps/routes.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/project/context.h"
#include "quorvel/project/routes.h"
#include "quorvel/workers/pool.h"

namespace quorvel::http {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr size_t MAX_USER_SPECIFIED = 64;

// A script parameter, pinned inside the project: the project-relative path
// with forward slashes. The raw text never reaches the file system again.
std::string project_script(const ProjectPtr& ctx, const Json& raw_value) {
  const std::string raw = raw_value.is_string() ? raw_value.get<std::string>() : std::string();
  auto refuse = [&](const char* code, const char* text, int status) {
    return Error(code, std::string(text) + ": " + raw, status, Json{{"script", raw}});
  };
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
  return pool::norm_dir(plan_project) == pool::norm_dir(ctx->path.string());
}

std::string text_field(const Json& body, const char* key) {
  const Json v = field(body, key);
  return v.is_string() ? core::trim(v.get<std::string>()) : std::string();
}

// POST /api/engine/dependencies/plan
void dependencies_plan(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  const std::string script = project_script(ctx, field(body, "script", ""));
  jointprep::CreateOptions options;
  options.target_kind = text_field(body, "target");
  const Json us = field(body, "user_specified");
  if (!us.is_null()) {
    bool ok = us.is_object() && us.size() <= MAX_USER_SPECIFIED;
    if (ok) {
      for (const auto& [k, v] : us.items()) {
        if (!v.is_string()) {
          ok = false;
          break;
        }
        options.user_specified[k] = v.get<std::string>();
      }
    }
    if (!ok) throw Error("package_requirement_invalid", "user_specified 需要是 {import 名: 包名} 的对象", 400);
  }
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
  if (!plan) throw Error("dependency_install_not_allowed", "没有这个准备计划（或已过期），请重新开始。", 409);
  if (!same_project(plan->project, ctx))
    throw Error("dependency_install_not_allowed", "这个准备计划不属于当前项目。", 409);
  const Json digest = field(body, "impact_digest");
  if (!digest.is_string() || core::trim(digest.get<std::string>()).empty())
    throw Error("dependency_impact_required", "执行安装需要带上你确认时看到的影响摘要，请重新查看再确认。", 400);
  bool started = false;
  try {
    started = jointprep::prepare_async(plan_id, depprogress::event_sink(ctx->id), digest);
  } catch (const deprepair::RepairError& e) {
    res.set_json(repair_error_body(e), 409);
    return;
  }
  Json answer = depprogress::progress(plan_id);
  answer["started"] = started;
  res.set_json(answer);
}

// POST /api/engine/dependencies/cancel
void dependencies_cancel(Request& req, Response& res) {
  auto ctx = current_ctx();
  const Json body = lenient_body(req);
  const std::string plan_id = text_field(body, "plan_id");
  if (auto plan = jointprep::get_joint_plan(plan_id); plan && !same_project(plan->project, ctx))
    throw Error("dependency_install_not_allowed", "这个准备计划不属于当前项目。", 409);
  const Json status = jointprep::cancel_status(plan_id);
  const bool accepted = core::json_bool(status, "accepted");
  res.set_json(Json{{"cancelling", accepted}, {"accepted", accepted}, {"reason", core::json_str(status, "reason")}});
}

}  // namespace

Json repair_error_body(const deprepair::RepairError& e) {
  Json body{{"error", e.message().empty() ? e.code() : e.message()}, {"code", e.code()}};
  const Json& extra = e.extra();
  if (!extra.is_object()) return body;
  if (extra.contains("health")) {
    const Json& health = extra["health"];
    body["params"] = Json{{"python_version", health.is_object() ? core::json_str(health, "python_version") : ""}};
  }
  if (extra.contains("pinned")) body["pinned"] = extra["pinned"];
  if (extra.contains("impact")) {
    body["impact"] = extra["impact"];
    body["impact_digest"] = extra.contains("impact_digest") ? extra["impact_digest"] : Json("");
  }
  if (extra.contains("joint")) body["joint"] = extra["joint"];
  return body;
}

void register_dependency_routes(App& app) {
  app.post("/api/engine/dependencies/plan", dependencies_plan);
  app.post("/api/engine/dependencies/prepare", dependencies_prepare);
  app.post("/api/engine/dependencies/cancel", dependencies_cancel);
}

}  // namespace quorvel::http
