// Dependency repair where the engine meets it: converted scripts' joint
// preparation, the project guard and evidence buffers, the repair routes and
// the single-package offers.
#include "quorvel/host/wiring.h"

#include "quorvel/deprepair/convertdeps.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/envdecider.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/deprepair/prerungate.h"
#include "quorvel/deprepair/routes.h"
#include "quorvel/deprepair/singlerepair.h"
#include "quorvel/envs/envadvice.h"
#include "quorvel/envs/routes.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/interp/workerpython.h"

#include <filesystem>
#include <mutex>

namespace quorvel::wiring {

namespace fs = std::filesystem;
using core::Json;

// Fills one table of callbacks, through which convertdeps reaches the joint preparation, the
// worker's interpreter choice and the cancel registry. The table is built from empty and handed
// over whole at the end, so a callback added here has to be assigned before set_joint takes it.
void install_converted_script_deps() {
  convertdeps::Joint j;
  j.plan_for = [](const fs::path& project, const std::string& script, const std::vector<std::string>& extra) {
    return jointprep::joint_plan_for(project, script, std::nullopt, "", extra).plan;
  };
  j.worker_python = [](const fs::path& project, const std::string& script) {
    return workerpython::resolve_worker_python(project.string(), script);
  };
  j.target_for = [](const fs::path& project, const std::string& script) {
    return jointprep::joint_target_for(project, script).kind;
  };
  j.create_plan = [](const fs::path& project, const std::string& script, const std::string& target,
                     const std::vector<std::string>& extra) {
    jointprep::CreateOptions o;
    o.target_kind = target;
    o.extra_imports = extra;
    auto plan = jointprep::create_joint_plan(project, script, o);
    // The plan is flattened into plain fields, so convertdeps needs no jointprep type. The plan
    // itself is reached again by its id: discard_plan takes the id alone, prepare the id together
    // with a digest.
    convertdeps::BoundPlan b;
    b.plan_id = plan->plan_id;
    b.requirements = plan->requirements;
    b.impact_digest = plan->impact_digest();
    b.target = plan->target_kind;
    b.creates_environment = plan->creates_environment;
    b.modifies_user_environment = plan->modifies_user_environment;
    // A null private_python is how a plan says that it brings no Python of its own; the size is
    // read only when there is one.
    b.downloads_python = !plan->private_python.is_null();
    if (b.downloads_python) {
      const Json bytes = plan->private_python.value("download_bytes", Json(0));
      // A size that is absent or no whole number counts as 0: 31457280 is kept, while 1.5 or a
      // text gives 0. With downloads_python set, 0 therefore means that the size is unknown, not
      // that nothing is fetched.
      b.download_bytes = bytes.is_number_integer() ? bytes.get<long long>() : 0;
    }
    return b;
  };
  j.discard_plan = [](const std::string& id) { jointprep::discard_plan(id); };
  j.register_cancel = [](const std::string& id) { deprepair::register_cancel(id); };
  j.remove_cancel = [](const std::string& id) {
    // The entry is dropped under the repair lock. The lock is recursive, so a thread that already
    // holds it can come through here without blocking itself.
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    deprepair::drop_cancel(id);
  };
  j.cancel = [](const std::string& id) { return jointprep::cancel_status(id); };
  j.prepare = [](const std::string& id, const std::string& digest) {
    return jointprep::prepare(id, nullptr, false, Json(digest));
  };
  convertdeps::set_joint(std::move(j));
}

void install_dependency_repair() {
  // Starts from a copy of the installed services and changes one callback, because set_services
  // gets a whole table: starting from an empty one would lose what other installs have filled in.
  envadvice::Services a = *envadvice::services();
  a.unless_installing = [](const fs::path& root, const std::function<void()>& f) {
    deprepair::unless_installing(root, f);
  };
  envadvice::set_services(a);
  // install_repair_offers later extends this same table in the same way. The two set different
  // fields, and each reads the current table first, so neither undoes the other.
  http::CoreServices cs = http::core_services();
  cs.note_missing_dependency = [](const fs::path& project, const std::string& script, const std::string& module,
                                  const std::string& python_source, const Json& project_env, const Json& offer) {
    depprogress::note_missing_dependency(project, script, module, python_source, project_env, offer);
  };
  cs.note_missing_command_of = [](const fs::path& project, const Json& holder) {
    return depprogress::note_missing_command_of(project, holder);
  };
  http::set_core_services(cs);
}

// Runs from install_repair_offers and is no step of its own in the assembly table. Unlike the
// copied tables around it, this one starts empty, so every callback the routes are to have from
// here must be assigned before the final call.
void install_repair_routes() {
  // The single-package, gate and rebuild routes beside the joint ones.
  http::RepairRouteServices r;
  r.create_plan = [](const fs::path& project, const std::string& script, const std::string& module,
                     const std::string& target, const std::string& distribution) {
    return singlerepair::create_plan(project, script, module, target, distribution)->to_payload();
  };
  r.plan_project = [](const std::string& id) -> std::optional<std::string> {
    // An unknown id gives nothing rather than an empty project, so the caller can tell a missing
    // plan from a plan's answer.
    if (auto plan = singlerepair::get_plan(id)) return plan->project;
    return std::nullopt;
  };
  r.install_async = [](const std::string& id, const deprepair::ProgressListener& listener, const Json& digest) {
    return singlerepair::install_async(id, listener, digest);
  };
  r.preparation_offer = [](const fs::path& project, const std::string& script) -> Json {
    auto offer = prerungate::preparation_offer(project, script);
    // The routes speak JSON, so the absence of an offer becomes a JSON null; resolve_rebuild_offer
    // below does the same.
    return offer ? *offer : Json(nullptr);
  };
  r.skip_preparation = [](const fs::path& project, const std::string& script) {
    prerungate::skip_preparation(project, script);
  };
  r.resolve_rebuild_offer = [](const std::string& id, const Json& origin, const Json& bytes) -> Json {
    auto offer = singlerepair::resolve_rebuild_offer(id, origin, bytes);
    return offer ? *offer : Json(nullptr);
  };
  r.claim_rebuild_progress_id = [](const std::optional<std::string>& raw) {
    return singlerepair::claim_rebuild_progress_id(raw);
  };
  r.start_rebuild = [](const fs::path& project, const deprepair::ProgressListener& listener, const std::string& id,
                       const std::string& offer_id, const Json& origin, const Json& bytes) {
    singlerepair::start_rebuild(project, listener, id, offer_id, origin, bytes);
  };
  http::set_repair_route_services(std::move(r));
}

// Extends three tables that other code also fills (core services, environment routes, panel door),
// each by copying, changing and setting it back, and in between installs the single-package flow,
// its routes and the adoption listener.
void install_repair_offers() {
  // A render that failed for a missing package answers the single-package
  // offer; a confirmed start for a module forms a single-package plan.
  http::CoreServices cs = http::core_services();
  cs.repair_offer = [](const fs::path& project, const std::string& script, const std::string& module,
                       const Json& details) -> std::optional<Json> {
    return singlerepair::offer(project, script, module, details);
  };
  http::set_core_services(cs);
  singlerepair::install_flow();
  install_repair_routes();
  // An automatic switch to a user environment is announced to the pages
  // of every open project at that folder.
  envdecider::on_user_environment_adopted([](const std::string& project, const Json& entry) {
    http::publish_user_environment_adopted(project, entry);
  });
  // The environment routes map a user-environment id of the dependency
  // dialog back to its interpreter and measure it again before adopting.
  envroutes::Services r = envroutes::installed_services();
  r.user_environment_python = [](const fs::path& root, const std::optional<std::string>& script,
                                 const std::string& id) {
    // A request without a script goes on with an empty name, since prerungate takes a plain
    // string. The recheck below passes root, script and id in the same form, so both calls
    // describe the same environment.
    return prerungate::user_environment_python(root, script.value_or(""), id);
  };
  r.recheck_user_environment = [](const fs::path& root, const std::optional<std::string>& script,
                                  const std::string& id) {
    return prerungate::recheck_user_environment(root, script.value_or(""), id);
  };
  envroutes::set_services(r);
  // Prewarming waits for the project's own interpreter decision, and for a
  // script whose worker start would first need an environment decision;
  // both are judged from settings and file states only.
  panel_door::DoorServices d = panel_door::services();
  d.project_decided = [](const fs::path& project) {
    // Only asks whether a resolution is already there and drops its value; with none, the answer
    // is false and prewarming holds back.
    return workerpython::peek_project_resolution(project.string()).has_value();
  };
  d.needs_decision = [](const fs::path& project, const std::string& script) {
    // The pool answers the opposite question, hence the negation: a decision that would change
    // nothing gives true there and false here, and prewarming need not wait for that script.
    return !pool::environment_decision_is_noop(project.string(), script);
  };
  panel_door::set_services(d);
}

}  // namespace quorvel::wiring
