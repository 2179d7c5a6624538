// Preparation's services: planning, the session routes and what a finished
// attempt asks of dependency repair and the Python version change.
#include "quorvel/host/wiring.h"

#include "core/log.h"
#include "quorvel/depanalysis/depintents.h"
#include "quorvel/deprepair/convertdeps.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/envdecider.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/deprepair/prerungate.h"
#include "quorvel/deprepair/pyversionfix.h"
#include "quorvel/deprepair/singlerepair.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/export/svgexecution.h"
#include "quorvel/inputs/inputpending.h"
#include "quorvel/inputs/materialize.h"
#include "quorvel/native/nativeprep.h"
#include "quorvel/native/nativeregistry.h"
#include "quorvel/native/routes.h"
#include "quorvel/prep/fixrouter.h"
#include "quorvel/prep/preparation.h"
#include "quorvel/prep/prepfollow.h"
#include "quorvel/prep/prepremedy.h"
#include "quorvel/prep/routes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/workers/pool/pool.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

void install_preparation() {
  preparation::Services s;
  // The interpreter a project pins before a run, from dependency repair's
  // decider (project-controlled candidates are not measured at planning).
  s.decide_environment = [](const fs::path& project, const std::string& script, bool project_exec) {
    return envdecider::decide_environment_pinned(project.string(), script, project_exec);
  };
  s.project_check_pending = [](const fs::path& project, const std::string& script, const Json& joint_plan) {
    return envdecider::project_check_pending(project.string(), script, joint_plan);
  };
  s.static_joint_plan = [](const fs::path& project, const std::string& script) -> Json {
    auto plan = prerungate::static_plan_payload(project, script);
    return plan ? *plan : Json(nullptr);
  };
  // The pre-run gate's payload, and otherwise the dependency offer the
  // dependencies check reads.
  s.gate = [](const fs::path& project, const std::string& script) -> Json {
    try {
      auto g = prerungate::gate(project, script);
      return g ? *g : Json(nullptr);
    } catch (const std::exception& e) {
      log::info("quorvel.wiring", "依赖预检无法判断: %s", std::string(e.what()));
      return nullptr;
    }
  };
  s.preparation_offer = [](const fs::path& project, const std::string& script) -> Json {
    try {
      auto o = prerungate::preparation_offer(project, script);
      return o ? *o : Json(nullptr);
    } catch (const std::exception& e) {
      log::info("quorvel.wiring", "依赖准备提议无法形成: %s", std::string(e.what()));
      return nullptr;
    }
  };
  s.dependency_intents = [](const fs::path& project, const std::string& script) {
    auto intents = depintents::declared_intents(project, script);
    Json out{{"intents", Json::array()}, {"conflicts", Json::array()}};
    for (const auto& i : intents) out["intents"].push_back(i.to_payload());
    for (const auto& c : depintents::conflicts(intents)) out["conflicts"].push_back(c.to_payload());
    return out;
  };
  s.project_epoch = [](const fs::path& project) { return nativeregistry::registry().project_epoch(project.string()); };
  preparation::set_services(s);

  http::PrepRouteServices r = http::prep_route_services();
  // The input question a session's script waits on, answered through the
  // script-input routes under the same id.
  r.pending_question = [](const fs::path& project, const std::string& script, const std::string& run_config) -> Json {
    for (const auto& p : inputpending::of_project(project))
      if (p->script == script && p->run_config.value_or("") == run_config) return p->public_view();
    return nullptr;
  };
  r.fill_runtime_cache = [](const std::shared_ptr<void>& session) {
    auto s = std::static_pointer_cast<pool::WorkerSession>(session);
    if (!s) return;
    svgexecution::queue_capture(s);
    materialize::materialize_native(s);
  };
  // The confirmed dependency job of a session: started or joined by the
  // joint preparation, its snapshots on the events stream and frozen as
  // task diagnostics by the shared sink, then to the session.
  r.start_dependency_job = [](const fs::path& project, const std::string& script, const std::string& digest,
                              const std::string& target_kind, const std::string& module,
                              const std::string& scope_policy, const std::function<void(const Json&)>& on_event) {
    try {
      auto a = jointprep::start_confirmed(project, script, Json(digest), target_kind, module, scope_policy,
                                          depprogress::event_sink(http::project_id(project), on_event));
      return Json{{"plan_id", a.plan_id}, {"started", a.started}, {"joined", a.joined}, {"progress", a.progress}};
    } catch (const deprepair::RepairError& e) {
      throw Error(e.code(), e.message(), e.status(), e.extra());
    }
  };
  r.job_running = [](const std::string& plan_id) { return deprepair::is_running(plan_id); };
  r.end_older_native_runs = [](const fs::path& project, const std::string& script, long long launch_order) {
    nativeregistry::registry().cancel_project(project.string(), script, launch_order);
  };
  // A native plan runs as a desktop-owned run of the user's own Python.
  r.native_run = [](const preparation::PlanPtr& plan, const std::function<void()>& before_retry) {
    return nativeprep::run(plan, before_retry);
  };
  r.cancel_job = [](const std::string& plan_id) { return jointprep::cancel_status(plan_id); };
  // The listed session a native plan launched, and what its script read.
  r.native_run_of = [](const fs::path& project, const std::string& plan_id) {
    http::PrepRouteServices::NativeRun out;
    for (const auto& s : nativeregistry::registry().list(project.string()))
      if (s->owner() && s->launch_id == plan_id) {
        out.session = s;
        out.observed_inputs = s->observed_inputs();
      }
    return out;
  };
  r.end_native_session = [](const std::shared_ptr<void>& session) {
    nativeprep::end_session(std::dynamic_pointer_cast<nativesession::NativeSession>(
        std::static_pointer_cast<pool::WorkerSession>(session)));
  };
  http::set_prep_route_services(r);

  // The native sessions' cancel route cancels the plan of a desktop-owned
  // run (its launch id is the plan id).
  http::set_native_plan_canceller([](const std::string& launch_id) { preparation::service().cancel_plan(launch_id); });
  // Closing a project cancels its preparations.
  http::LifecycleHooks lh = http::lifecycle_hooks();
  lh.cancel_preparations = [](const std::string& project_id) { preparation::service().cancel_project(project_id); };
  http::set_lifecycle_hooks(lh);
}

void install_prep_followups() {
  prepfollow::Services s = prepfollow::services();
  s.repair_offer = [](const fs::path& project, const std::string& script, const std::string& module) {
    return singlerepair::offer(project, script, module, nullptr);
  };
  s.preview_impact = [](const fs::path& project, const std::string& script, const std::string& module,
                        const std::string& target_kind) {
    return jointprep::preview_impact(project, script, module, target_kind);
  };
  s.python_failure = [](const std::string& script, const Json& error, const Json& not_used) -> Json {
    auto f = pyversionfix::failure_from_report(script, error, not_used);
    return f ? *f : Json(nullptr);
  };
  // The change plan travels as a record: its public keys for the report,
  // the rest for carrying it out.
  s.plan_python_change = [](const Json& failure, const fs::path& project) -> Json {
    auto p = pyversionfix::plan_python_change(failure, project);
    if (!p) return nullptr;
    Json out = p->public_payload();
    out["plan"] = Json{{"from_version", p->from_version}, {"to_version", p->to_version}, {"base", p->base},
                       {"download_bytes", p->download_bytes}, {"code", p->code},         {"project", p->project},
                       {"script", p->script},   {"private_origin", p->private_origin}, {"base_python", p->base_python}};
    return out;
  };
  s.apply_python_change = [](const Json& change, const std::function<void(const Json&)>& progress,
                             const std::shared_ptr<std::atomic<bool>>& cancel) {
    const Json& r = change.at("plan");
    pyversionfix::PythonChangePlan p;
    p.from_version = core::json_str(r, "from_version");
    p.to_version = core::json_str(r, "to_version");
    p.base = core::json_str(r, "base");
    p.download_bytes = r.value("download_bytes", 0LL);
    p.code = core::json_str(r, "code");
    p.project = core::json_str(r, "project");
    p.script = core::json_str(r, "script");
    p.private_origin = core::json_str(r, "private_origin");
    p.base_python = core::json_str(r, "base_python");
    return pyversionfix::apply_python_change(p, progress, cancel);
  };
  // The target of a version failure: an existing healthy environment of a
  // fitting version from the environment advice, else the highest minor
  // the failure admits.
  s.python_switch_target = [](const fs::path& project, const std::string& script, const Json& error,
                              const Json& not_used, const std::string&) -> Json {
    Json out{{"to", nullptr}, {"env", nullptr}};
    auto f = pyversionfix::failure_from_report(script, error, not_used);
    if (!f) return out;
    auto span = pyversionfix::required_span(*f, project);
    if (!span) return out;
    const auto minors = span->minors();
    if (minors.empty()) return out;
    out["to"] = pyversionfix::minor_text(minors.front());
    const std::string patch = span->patch_spec();
    const Json picked = prepremedy::switch_environment(
        envadvice::recommend(project, script),
        [&](int major, int minor, const std::string& full) {
          return span->contains({major, minor}) && pyversionfix::full_version_ok(full, patch);
        },
        project.filename().string());
    return picked.is_null() ? out : picked;
  };
  // Packages go in without a card where a converted script's would: the
  // automatic-install switch is on and the environment is the managed one
  // or holds the user's standing consent.
  s.auto_install_allowed = [](const std::string& interpreter, const std::string& env_source) {
    return convertdeps::enabled() && convertdeps::consented(convertdeps::describe_env(interpreter, env_source));
  };
  prepfollow::set_services(s);
  fixrouter::set_services({[](const std::string& distribution) { return convertdeps::in_allowlist(distribution); }});
}

}  // namespace quorvel::wiring
