/*
 * Repairs one missing Python package for a script: it offers targets, forms a plan with an impact
 * digest, and installs the plan the user confirmed. A plan for the project's venv runs pip in
 * place, while a managed plan builds a new generation through genjob. Plans sit in one table under
 * the repair lock until they expire, are reset or have run. install_async checks the digest, takes
 * the claim and starts a detached thread that ends in install_claimed; the claim must come before
 * the run and is released after it. Rebuilding the managed environment follows a similar path,
 * with a progress id in place of a plan.
 */
#include "quorvel/deprepair/singlerepair.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/depverify.h"
#include "quorvel/deprepair/genjob.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/deprepair/privatepython.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/interp/workerpython.h"

#include <pthread.h>

#include <map>
#include <set>
#include <thread>

namespace quorvel::singlerepair {

using deprepair::RepairError;

namespace {

const char* const ENTRY = "依赖修复";

// The plan table, under the repair lock.
std::map<std::string, PlanPtr>& plans() {
  // Allocated on first use and not freed, so the table can be reached during static initialisation
  // and by detached threads that still run while the process exits.
  static auto* m = new std::map<std::string, PlanPtr>;
  return *m;
}

void prune_plans() {
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  const double now = core::now_seconds();
  // A plan whose expiry equals the present second is already gone. Erasing it drops only the
  // table's reference; a run that holds the pointer keeps its plan.
  for (auto it = plans().begin(); it != plans().end();)
    it = it->second->expires_at <= now ? plans().erase(it) : std::next(it);
  deprepair::prune_commit_marks();
}

// An id that is not in the table is no error, so callers need not check first.
void drop_plan(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  plans().erase(id);
}

// Registered during static initialisation, so a project reset also forgets its plans; without a
// fingerprint all plans go. The step takes no lock of its own, so the reset has to run it with the
// repair lock held.
const bool g_reset_registered = [] {
  deprepair::add_reset_step([](const std::optional<std::string>& fp) {
    for (auto it = plans().begin(); it != plans().end();)
      it = !fp || it->second->project_id == *fp ? plans().erase(it) : std::next(it);
  });
  return true;
}();

// An empty relative path means that the file has no project-relative form; the path is then kept
// as given.
std::string relative_or(const fs::path& project, const std::string& path) {
  std::string rel = projectenv::project_relative(project, path);
  return rel.empty() ? path : rel;
}

// Describes using an interpreter that already exists, hence nothing is created or modified. An
// empty venv stays empty and is not turned into a relative path.
Json system_target(const fs::path& project, const std::string& venv, const std::string& python, const Json& health) {
  return Json{{"kind", deprepair::TARGET_SYSTEM},
              {"venv", venv.empty() ? "" : relative_or(project, venv)},
              {"python", relative_or(project, python)},
              {"modifies_user_environment", false},
              {"creates_environment", false},
              {"available", true},
              {"reason", ""},
              {"python_version", core::json_str(health, "python_version")},
              {"matplotlib_version", core::json_str(health, "matplotlib_version")},
              {"support", core::json_str(health, "support")}};
}

Json not_pip_payload(const depresolve::NotPipEntry& e) { return Json{{"label", e.label}, {"hint", e.hint}}; }

// The import name is asked first, then the package name, because the two can differ and either may
// be known as not available from pip.
std::optional<depresolve::NotPipEntry> not_pip_of(const std::string& module, const std::string& distribution) {
  if (auto e = depresolve::not_pip_installable(module)) return e;
  if (!distribution.empty()) return depresolve::not_pip_for_distribution(distribution);
  return std::nullopt;
}

std::string fill_module(std::string text, const std::string& module) {
  const std::string key = "{module}";
  // The search goes on behind the inserted text. A module name that itself contained the
  // placeholder would otherwise be replaced without end.
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + module.size()))
    text.replace(at, key.size(), module);
  return text;
}

// The project's own venv interpreter: only from the project's discovery.
std::string pick_project_venv(const fs::path& project, const std::string& script, const std::string& module) {
  // The first discovered venv with a usable interpreter wins, so the order of discovery decides.
  // `module` is needed only for the failure text.
  for (const auto& venv : projectenv::discover(project, script))
    if (auto py = projectenv::interpreter_of(venv, project)) return py->string();
  throw RepairError(deprepair::CODE_PROJECT_ENV_NOT_FOUND, fill_module("这个项目里没有可用的虚拟环境（缺 {module}）", module));
}

// The joint plan of the script for a first managed generation, or nothing;
// `source` gets the render interpreter's source label.
std::optional<depplan::JointPlan> fresh_generation_joint(const fs::path& project, const std::string& script,
                                                         std::string& source) {
  depplan::PlanOptions o;
  o.groups = depplan::selected_groups_setting(project);
  depplan::Facts run;
  // A private Python target takes precedence, and its facts are used as they are. `source` stays
  // empty on this branch, so the caller does not add the built-in runtime's packages.
  if (auto priv = jointprep::private_python_target(project, script)) {
    run = priv->facts;
  } else {
    std::string python;
    try {
      auto r = workerpython::resolve_worker_python(project.string(), script);
      python = r.python;
      source = r.source;
    } catch (const Error&) {
      // Without a render interpreter there is nothing to plan against. The caller then falls back
      // to the single requested package, and the request does not fail.
      return std::nullopt;
    }
    auto m = jointprep::facts_for(deprepair::TARGET_MANAGED, python, project);
    // The facts of the running interpreter are preferred and the install facts fill in when those
    // are absent. They go separately into the options only when both exist, so neither hides the
    // other.
    run = m.run ? m.run : m.install;
    if (m.run && m.install) o.install_facts = m.install;
  }
  // A plan needs facts about some interpreter; with none, the result is empty and the repair stays
  // with one package.
  if (!run) return std::nullopt;
  o.coverage = jointprep::coverage_reader(run);
  o.run_env_replaceable = jointprep::run_env_ours(project, run);
  return depplan::plan(project, script, run, deprepair::TARGET_MANAGED, o);
}

// The requested package folded into the script's joint set.
std::optional<Widened> widen_for_fresh_generation(const fs::path& project, const std::string& script,
                                                  const depresolve::DependencyRequirement& req) {
  std::optional<depplan::JointPlan> joint;
  std::string source;
  // A RepairError is an answer meant for the user and passes through. Any other failure only costs
  // the wider set: it is logged and the plan keeps the one package that was asked for.
  try {
    joint = fresh_generation_joint(project, script, source);
  } catch (const RepairError&) {
    throw;
  } catch (const std::exception& e) {
    log::debug(deprepair::LOGGER, "首代受管环境的联合计划失败: %s", e.what());
    return std::nullopt;
  }
  if (!joint) return std::nullopt;
  auto folded = genjob::fold_requested(*joint, req);
  if (!folded) return std::nullopt;
  // Refers into `folded`, so what is added below is part of the value returned at the end.
  Widened& w = *folded;
  // A scan that did not see everything the script imports, for a script that
  // ran in the built-in runtime: the first generation carries the runtime's
  // own packages too, so that a rerun does not stop at the next one.
  const bool complete = joint->unknown.empty() && joint->deferred_unverified.empty() &&
                        joint->scan.value("truncated", false) != true;
  if (!complete && source == workerpython::SOURCE_BUNDLED) {
    std::set<std::string> have;
    // Names are compared in normalised form. The adapter's distributions count as present too, so
    // they are not added a second time as packages of the script.
    for (const auto& r : w.requirements) have.insert(depresolve::normalize_distribution(genjob::name_of(r)));
    for (const auto& a : depplan::adapter_distributions()) have.insert(depresolve::normalize_distribution(a));
    const auto manifest = runtime::manifest();
    const Json top = manifest ? manifest->value("top_level", Json::array()) : Json::array();
    for (const auto& d : top) {
      if (!d.is_string()) continue;
      const std::string dist = d.get<std::string>();
      // The insert both tests and records, so a package that the manifest lists twice, or the
      // joint set already holds, is skipped.
      if (!have.insert(depresolve::normalize_distribution(dist)).second) continue;
      const std::string import_name = runtime::import_name_of(dist);
      // The requirement, import and record lists have to grow together: one is installed, one is
      // checked by import and one is kept as the record. No specifier is given, so the version is
      // left open.
      w.requirements.push_back(dist);
      if (!core::contains(w.needed_imports, import_name)) w.needed_imports.push_back(import_name);
      w.record.push_back(Json{{"import_name", import_name},
                              {"distribution", dist},
                              {"specifier", ""},
                              {"resolution_source", "curated"}});
    }
  }
  return folded;
}

// Copies the plan's data, so progress records can still describe the plan after it has left the
// table. The digest is taken from the very impact stored beside it.
depprogress::SinglePlanView view_of(const RepairPlan& plan) {
  depprogress::SinglePlanView v;
  v.import_name = plan.requirement.import_name;
  v.distribution = plan.requirement.distribution;
  v.target_kind = plan.target_kind;
  v.script = plan.script;
  v.requirements = plan.requirements();
  v.project_fp = plan.project_id;
  v.requirement = plan.requirement.requirement();
  v.impact = plan.impact();
  v.impact_digest = deprepair::impact_digest(v.impact);
  return v;
}

// The plan's progress writer.
struct Writer {
  std::string id;
  depprogress::Callback callback;
  // Null when the plan was not found; records then go out without plan details. Copies of the
  // writer share one view, which keeps the raw pointer passed in emit valid for the call.
  std::shared_ptr<depprogress::SinglePlanView> view;

  Json emit(const std::string& state, const Json& fields = Json::object()) const {
    depprogress::EmitArgs a = depprogress::args_from(fields);
    a.plan = view.get();
    return depprogress::emit(id, state, callback, a);
  }
};

// Accepts a null plan, so that a failure can be reported even for an id that no longer has one.
Writer writer_for(const std::string& id, const depprogress::Callback& cb, const RepairPlan* plan) {
  Writer w{id, cb, nullptr};
  if (plan) w.view = std::make_shared<depprogress::SinglePlanView>(view_of(*plan));
  return w;
}

// Counts code points, not bytes, so the cut does not fall inside a multi-byte character. For
// "abcde" and n = 2 the total is 5, three characters are skipped and "de" remains.
std::string last_chars(const std::string& text, size_t n) {
  const size_t total = core::utf8_code_points(text);
  if (total <= n) return text;
  size_t skip = total - n, i = 0;
  while (skip > 0 && i < text.size()) {
    core::decode_utf8(text, i);
    --skip;
  }
  return text.substr(i);
}

void check_digest(const RepairPlan* plan, const Json& confirmed) {
  // Has to come first: the comparison below reads the value as a string, which throws for any
  // other JSON type.
  jointprep::check_confirmed(nullptr, confirmed);
  // With no plan there is nothing to compare. The missing plan is refused later, in
  // install_claimed.
  if (!plan) return;
  // Worked out anew from the plan. On a mismatch the error carries this current impact with its
  // digest, so the client can show it and ask again.
  Json impact = plan->impact();
  const std::string digest = deprepair::impact_digest(impact);
  if (confirmed.get<std::string>() != digest)
    throw RepairError(deprepair::ERROR_IMPACT_CHANGED, "要执行的安装影响与你确认的不一致，请重新查看再确认",
                      Json{{"impact", impact}, {"impact_digest", digest}}, 409);
}

Json probe_for(const std::string& python, const std::string& module) {
  healthprobe::ProbeArgs a;
  a.python = python;
  // An empty module name leaves the argument unset, so the environment is probed without asking
  // about a particular module.
  if (!module.empty()) a.module = module;
  return healthprobe::probe_environment(a);
}

Json finish_cancelled(const RepairPlan& plan, const Writer& w) {
  // Probed after the stop because pip may have been interrupted halfway; the record then tells
  // whether the module can be used as things stand.
  Json health = probe_for(plan.python, plan.requirement.import_name);
  const bool ok = core::json_bool(health, "ok");
  const std::string code = core::json_str(health, "code");
  w.emit(deprepair::STATE_CANCELLED,
         Json{{"code", deprepair::ERROR_CANCELLED}, {"result", Json{{"health_ok", ok}, {"health_code", code}}}});
  // Returned and not thrown. A throw would make install_guarded emit a failed record over the
  // cancelled one.
  return Json{{"ok", false}, {"code", deprepair::ERROR_CANCELLED}, {"health_ok", ok}, {"health_code", code}};
}

// Has the same four members as the rows added in widen_for_fresh_generation, so the later steps
// can read either kind.
Json install_record(const RepairPlan& plan) {
  const auto& r = plan.requirement;
  return Json{{"import_name", r.import_name},
              {"distribution", r.distribution},
              {"specifier", r.specifier},
              {"resolution_source", r.resolution_source}};
}

// In place into the project venv, under its lease.
Json run_in_place(const RepairPlan& plan, const Writer& w, const deprepair::CancelHandle& cancel) {
  const fs::path project = plan.project;
  const std::string& python = plan.python;
  const std::string requirement = plan.requirement.requirement();
  w.emit(deprepair::STATE_PREPARING);
  // Last look at the cancel handle before the preliminary checks; from the install on, pip_install
  // receives the handle itself.
  if (cancel->is_set()) return finish_cancelled(plan, w);
  // Both preconditions are tested before pip changes the user's venv, so a failure here leaves it
  // as it was.
  genjob::require_record_sources({install_record(plan)});
  piprunner::require_pip(python, deprepair::ERROR_PIP_UNAVAILABLE);
  const std::string key = deprepair::env_key(plan.target_kind, python, project);
  // create_plan makes the same test, but another plan for the same requirement may have been
  // installed since this one was formed.
  if (deprepair::was_attempted(project, key, requirement))
    throw RepairError(deprepair::ERROR_ALREADY_ATTEMPTED, "同一个环境上的同一个需求这一轮已经装过了");
  w.emit(deprepair::STATE_INSTALLING);
  auto outcome = piprunner::pip_install(
      python, requirement, *cancel, [&](const std::string& line) { depprogress::append_log(plan.plan_id, line, w.callback); },
      false, [&](const std::string& m) { depprogress::note_mirror(plan.plan_id, m, w.callback); },
      [&](const std::string& s) { depprogress::note_source(plan.plan_id, s, w.callback); });
  // The first member of the outcome is the error code, and empty means success. Cancellation is
  // sorted out before the general failure so that it is reported as cancelled and not as an error.
  if (outcome.first == deprepair::ERROR_CANCELLED) return finish_cancelled(plan, w);
  if (!outcome.first.empty())
    throw RepairError(outcome.first, last_chars(piprunner::sanitize(outcome.second), 800),
                      piprunner::not_found_extra(outcome.first, outcome.second, {install_record(plan)}, project,
                                                 plan.script));
  // Noted once pip has succeeded, and before verification. A failed download may thus be tried
  // again, while a package that installs but still does not import is not installed twice in the
  // same round.
  deprepair::note_attempted(project, key, requirement);
  w.emit(deprepair::STATE_VERIFYING);
  Json health;
  // Without an import name there is nothing to probe, and `health` stays null in what is
  // remembered below.
  if (!plan.requirement.import_name.empty()) {
    health = probe_for(python, plan.requirement.import_name);
    // Comes before the general test so that an activation problem keeps its own error and is not
    // reported as a failed import.
    depverify::raise_if_activation_unavailable(health);
    if (!core::json_bool(health, "ok")) {
      std::string detail = core::json_str(health, "detail");
      if (detail.empty()) detail = core::json_str(health, "error");
      throw RepairError(deprepair::ERROR_IMPORT_STILL_FAILED, detail, Json{{"health", health}});
    }
  }
  std::vector<Json> user;
  // A package chosen by the user is passed on with its import name, so the verification can treat
  // that pairing apart from resolved ones.
  if (plan.requirement.resolution_source == depresolve::SOURCE_USER_SPECIFIED)
    user.push_back(Json{{"import_name", plan.requirement.import_name}, {"requirement", requirement}});
  auto providers = depverify::verify_distributions(python, {install_record(plan)}, {requirement}, {}, user);
  // pip's success and a working import do not show that the worker itself still runs. A failed
  // self-test stops the repair before the project is switched to this interpreter.
  auto selftest = piprunner::worker_self_test(python);
  if (!selftest.ok) throw piprunner::selftest_error(selftest);
  {
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    // Set after the checks above and before the project's state is changed, under the repair lock
    // that guards the shared repair state.
    deprepair::mark_committed(plan.plan_id);
  }
  const std::string version = piprunner::installed_version(python, plan.requirement.distribution);
  projectenv::RememberArgs ra;
  ra.python = python;
  // The interpreter follows from a plan the user confirmed, so it is not recorded as an automatic
  // choice.
  ra.automatic = false;
  ra.trigger = deprepair::TRIGGER_DEPENDENCY_REPAIR;
  ra.module = plan.requirement.import_name;
  ra.health = health;
  projectenv::remember(project, ra);
  workerpython::note_project_python_ok(python);
  pool::InvalidateOptions io;
  io.figures_dir = project.string();
  // The script's workers were started before the package was there, so they are invalidated once
  // the new selection is remembered.
  pool::invalidate(plan.script, io);
  // What was cached about this interpreter describes its packages before the install, and later
  // plans would otherwise build on that.
  depplan::reset_cache(python);
  // In this function a round is counted only for a repair that got this far; create_plan refuses
  // once none remain. Clearing the skip lets the check before a run apply to the script again.
  deprepair::note_round(project, plan.script);
  deprepair::clear_gate_skipped(project, plan.script);
  std::map<std::string, std::string> versions;
  versions[depresolve::normalize_distribution(plan.requirement.distribution)] = version;
  Json result{{"ok", true},
              {"python", python},
              {"version", version},
              {"distribution", plan.requirement.distribution},
              {"import_name", plan.requirement.import_name},
              {"target_kind", plan.target_kind},
              {"providers", depverify::provider_receipt({install_record(plan)}, providers, versions, "")}};
  depverify::note_unreadable_installs(project, {install_record(plan)}, python);
  // Emitted last, so a client that reruns the script on this record finds the interpreter choice,
  // workers and caches already updated.
  w.emit(deprepair::STATE_DONE, Json{{"result", result}});
  log::info(deprepair::LOGGER, "依赖修复完成: %s -> %s", requirement.c_str(), plan.target_kind.c_str());
  return result;
}

// A new managed generation through the transaction.
Json run_managed(const RepairPlan& plan, const Writer& w, const deprepair::CancelHandle& cancel) {
  w.emit(deprepair::STATE_PREPARING);
  const auto inputs_reqs = plan.requirements();
  genjob::GenerationJob job;
  job.progress_id = plan.plan_id;
  job.project = plan.project;
  job.script = plan.script;
  job.delta = inputs_reqs;
  if (plan.widened) job.constraints = plan.widened->constraints;
  // A widened plan brings the script's joint set and names the package that was asked for
  // separately. Otherwise the job consists of that one package.
  if (plan.widened) {
    job.needed_imports = plan.widened->needed_imports;
    job.record = plan.widened->record;
    job.groups = plan.widened->groups;
    job.inputs_digest = plan.widened->inputs_digest;
    job.requested = plan.requirement;
  } else {
    if (!plan.requirement.import_name.empty()) job.needed_imports = {plan.requirement.import_name};
    job.record = {install_record(plan)};
  }
  job.reason = "missing_dependency";
  // The generation's own done record is held back and the current progress is returned in its
  // place. The final record is emitted further down with version and providers; without this,
  // listeners would see two endings.
  job.emit = [w](const std::string& state, const Json& fields) {
    if (state == deprepair::STATE_DONE) return depprogress::progress(w.id);
    return w.emit(state, fields);
  };
  // Captures its own copies of the id and callback, so the log function does not depend on the
  // plan object.
  job.on_log = [id = plan.plan_id, cb = w.callback](const std::string& line) { depprogress::append_log(id, line, cb); };
  job.label = "repair-" + plan.requirement.distribution;
  job.provision_private = !plan.private_python.is_null();
  job.private_plan = plan.private_python;
  job.replan = plan.widened.has_value() && !plan.private_python.is_null();
  // The key is built with the plan's interpreter because create_plan tests was_attempted with that
  // same key. If the two were formed differently, a repeated attempt would go unnoticed.
  job.attempted = {plan.project_id, deprepair::env_key(plan.target_kind, plan.python, plan.project),
                   plan.requirement.requirement()};
  // Mirrors the parts that RepairPlan::impact uses for a managed target: requirements, constraints
  // and adapter. They must be kept in step, since both describe what the user agreed to.
  deprepair::PipInputs confirmed;
  confirmed.requirements = inputs_reqs;
  if (plan.widened) confirmed.constraints = plan.widened->constraints;
  confirmed.adapter = depplan::ADAPTER_REQUIREMENTS;
  job.confirmed_inputs = confirmed;
  job.confirmed_impact = plan.impact();
  // The interpreter is left empty, which gives the same key as the lease that install_claimed
  // already holds. The locked variant of the run below relies on that lease.
  const std::string lease_key = deprepair::env_key(plan.target_kind, "", plan.project);
  Json outcome = genjob::observe_generation(job, [&](const genjob::GenerationJob& j) {
    return genjob::run_generation_locked(j, *cancel, lease_key);
  });
  // A generation that did not succeed is handed back as it is, with no done record.
  if (!core::json_bool(outcome, "ok")) return outcome;
  const std::string python = core::json_str(outcome, "python");
  const std::string norm = depresolve::normalize_distribution(plan.requirement.distribution);
  std::string version;
  // The version is taken from the generation's own list when it is there as text. Only if that
  // gives nothing is the new interpreter asked.
  if (const Json* inst = core::json_member(outcome, "installed"))
    if (inst->is_object() && inst->contains(norm) && (*inst)[norm].is_string()) version = (*inst)[norm].get<std::string>();
  if (version.empty() && !python.empty()) version = piprunner::installed_version(python, plan.requirement.distribution);
  Json result{{"ok", true},
              {"python", python},
              {"version", version},
              {"distribution", plan.requirement.distribution},
              {"import_name", plan.requirement.import_name},
              {"target_kind", plan.target_kind},
              {"providers", outcome.value("providers", Json::array())},
              {"generation", outcome.value("generation", Json(""))}};
  depverify::note_unreadable_installs(plan.project, {install_record(plan)}, python);
  w.emit(deprepair::STATE_DONE, Json{{"result", result}});
  log::info(deprepair::LOGGER, "依赖修复完成: %s -> %s", plan.requirement.requirement().c_str(),
            plan.target_kind.c_str());
  return result;
}

Json install_claimed(const std::string& plan_id, const depprogress::Callback& cb) {
  // Looked up again because the plan may have expired or been reset between the claim and the
  // start of the thread.
  PlanPtr plan = get_plan(plan_id);
  if (!plan) throw RepairError(deprepair::ERROR_NOT_ALLOWED, "没有这个修复计划（或已过期）");
  const fs::path project = plan->project;
  // The user agreed to a change of the environment as it was at planning time. If it differs now,
  // the plan is dropped, because a retry needs a new plan and a new confirmation.
  if (deprepair::fingerprint(plan->target_kind, plan->python, project) != plan->env_fingerprint) {
    drop_plan(plan_id);
    throw RepairError(deprepair::ERROR_PLAN_STALE, "确认期间目标环境发生了变化");
  }
  // The same holds when the project's interpreter selection changed: the plan stored the signature
  // that create_plan read before its checks.
  if (deprepair::selection_signature(project) != plan->selection) {
    drop_plan(plan_id);
    throw RepairError(deprepair::ERROR_PLAN_STALE, "确认期间项目的解释器选择变了");
  }
  // install_async registers the handle before the thread starts, so a cancel that arrived in
  // between is kept by reusing it. A direct call to install finds none and gets a new one.
  deprepair::CancelHandle cancel = deprepair::cancel_handle(plan_id);
  if (!cancel) cancel = deprepair::register_cancel(plan_id);
  // Runs on return and on exception alike, so from here on a plan is used up by its run even if
  // that fails. The local `plan` pointer keeps the object alive until the function ends.
  struct Cleanup {
    std::string id;
    ~Cleanup() {
      std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
      deprepair::drop_cancel(id);
      plans().erase(id);
    }
  } cleanup{plan_id};
  const Writer w = writer_for(plan_id, cb, plan.get());
  const bool managed = plan->target_kind == deprepair::TARGET_MANAGED;
  const std::string key = deprepair::env_key(plan->target_kind, managed ? "" : plan->python, project);
  try {
    // The managed lease leaves the active generation's interpreter out: its
    // workers keep serving renders while the new generation is built beside
    // it. The project venv's workers stop first.
    pool::MutatingEnvironment lease(key, managed ? std::nullopt : std::optional<std::string>(plan->python), !managed);
    // create_plan refuses a pinned interpreter too; the test is repeated under the lease because
    // the pin may have been set after the plan was formed.
    deprepair::refuse_if_pinned();
    return managed ? run_managed(*plan, w, cancel) : run_in_place(*plan, w, cancel);
  } catch (const envlease::EnvironmentBusy& busy) {
    // Turned into a RepairError so that the caller reports a busy environment with its own code
    // and not as an unexpected failure.
    throw deprepair::busy_error(busy);
  }
}

Json install_guarded(const std::string& plan_id, const depprogress::Callback& cb, const Json& digest) {
  // Fetched before the run, because install_claimed removes the plan from the table and a failure
  // record still needs its details.
  PlanPtr remembered = get_plan(plan_id);
  const Writer w = writer_for(plan_id, cb, remembered.get());
  try {
    // The claim is passed as already taken, so install skips the digest test and the claim but
    // still releases it at the end.
    return install(plan_id, cb, true, digest);
  } catch (const RepairError& e) {
    depprogress::log_repair_failure(ENTRY, plan_id, e.code());
    return w.emit(deprepair::STATE_FAILED, depverify::failure_fields(e, {"not_found", "pinned"}));
  } catch (const std::exception& e) {
    log::error(deprepair::LOGGER, "依赖安装线程异常: %s", e.what());
    return w.emit(deprepair::STATE_FAILED,
                  Json{{"code", deprepair::ERROR_INSTALL_FAILED}, {"error", std::string(e.what())}});
  }
}

// Everything the thread needs is captured by value, since the caller returns at once. The result
// is dropped; the outcome reaches clients through the progress records.
void start_install_thread(const std::string& plan_id, const depprogress::Callback& cb, const Json& digest) {
  std::thread([plan_id, cb, digest] {
    // Linux limits thread names to 15 characters plus the terminator and rejects longer ones, so
    // the name is cut.
    pthread_setname_np(pthread_self(), std::string(INSTALL_THREAD).substr(0, 15).c_str());
    install_guarded(plan_id, cb, digest);
  }).detach();
}

}  // namespace

// ------------------------------------------------------------------ plan

std::vector<std::string> RepairPlan::requirements() const {
  // The widened set replaces the single requirement; it is not added to it.
  if (widened) return widened->requirements;
  return {requirement.requirement()};
}

// Computed from the fields on each call and not stored. A change to a field used here changes the
// digest, so a plan must stay as it was once the user has seen it.
Json RepairPlan::impact() const {
  deprepair::ImpactInputs in;
  in.target_kind = target_kind;
  in.requirements = requirements();
  const bool managed = target_kind == deprepair::TARGET_MANAGED;
  // Constraints and adapter belong to a managed build only; an install into the project's venv
  // passes pip just the requirement.
  if (widened && managed) in.constraints = widened->constraints;
  if (managed) in.adapter = depplan::ADAPTER_REQUIREMENTS;
  if (widened) in.groups = widened->groups;
  in.creates_environment = creates_environment;
  if (!private_python.is_null()) in.private_python = private_python;
  in.fingerprint = env_fingerprint;
  return deprepair::impact_of(in);
}

std::string RepairPlan::impact_digest() const { return deprepair::impact_digest(impact()); }

Json RepairPlan::to_payload() const {
  std::string shown;
  // An interpreter without a project-relative path is shown as an ellipsis, so its full path is
  // not sent. An empty value means that no interpreter exists yet.
  if (!python.empty()) {
    shown = projectenv::project_relative(project, python);
    if (shown.empty()) shown = "\u2026";
  }
  Json p = requirement.to_payload();
  Json im = impact();
  const auto reqs = requirements();
  p["requirements"] = reqs;
  // True only when more than the requested package goes in; a widened plan that still holds one
  // requirement is shown as a single one.
  p["joint"] = widened.has_value() && reqs.size() > 1;
  p["plan_id"] = plan_id;
  p["target_kind"] = target_kind;
  p["creates_environment"] = creates_environment;
  p["modifies_user_environment"] = modifies_user_environment;
  p["network_required"] = network_required;
  p["python"] = shown;
  // The fraction is cut off, so the time shown is at most a second before the real expiry.
  p["expires_at"] = static_cast<long long>(expires_at);
  p["private_python"] = private_python;
  p["impact"] = im;
  // Taken from the same value that is sent as `impact`, so the digest the client returns matches
  // what it displayed.
  p["impact_digest"] = deprepair::impact_digest(im);
  return p;
}

// ------------------------------------------------------------------ offer

Json offer(const fs::path& project, const std::string& script, const std::string& module, const Json& detail) {
  // A blank script is passed as absent, so the resolver works from the project and module alone.
  auto req = depresolve::resolve(project, module, script.empty() ? std::nullopt : std::optional<std::string>(script));
  Json out{{"import_name", module},
           {"script", script},
           {"requirement", req ? req->to_payload() : Json(nullptr)},
           {"rounds_remaining", deprepair::rounds_remaining(project, script)},
           {"targets", Json::array()},
           {"system_rejected", Json::array()},
           {"python_supported", deprepair::supported_python_range()}};
  // A pinned interpreter ends the offer here with empty target lists, because create_plan would
  // refuse an install anyway.
  if (auto pinned = deprepair::pinned_payload()) {
    out["pinned"] = *pinned;
    out["code"] = deprepair::ERROR_INTERPRETER_PINNED;
    return out;
  }
  // Gathered apart and put in place at every answer: `out` gains members on
  // the way, which would move a member held by reference.
  Json targets = Json::array();
  // Moves both values out, so it may be called only once and as the function's last act; `out`
  // must not be read afterwards.
  auto answer = [&]() {
    out["targets"] = std::move(targets);
    return std::move(out);
  };
  const std::string detail_code = core::json_str(detail, "code");
  if (detail_code == "environment_confirmation_required") {
    const Json rec = detail.value("recommended", Json(nullptr));
    // The candidate is offered only when both the id and the generation are present, since the
    // target hands exactly that pair back to the client.
    if (rec.is_object() && !core::json_str(rec, "id").empty() && !core::json_str(rec, "generation").empty()) {
      Json t = system_target(project, core::json_str(rec, "venv"), core::json_str(rec, "python"),
                             rec.value("health", Json::object()));
      t["candidate"] = Json{{"id", rec["id"]}, {"generation", rec["generation"]}};
      targets.push_back(std::move(t));
    }
  }
  const Json system = detail.is_object() ? detail.value("system", Json::array()) : Json::array();
  if (system.is_array()) {
    // Only the first healthy system interpreter becomes a target; the loop stops there.
    for (const auto& e : system)
      if (e.is_object() && core::json_bool(e, "ok")) {
        targets.push_back(system_target(project, "", core::json_str(e, "python"), e));
        break;
      }
    // These interpreters do have the module but fail for another reason. They are listed with
    // their code, so the user can see why one was passed over.
    for (const auto& e : system)
      if (e.is_object() && !core::json_bool(e, "ok") && core::json_bool(e, "requested_module_ok"))
        out["system_rejected"].push_back(Json{{"python", core::json_str(e, "python")},
                                              {"code", core::json_str(e, "code")},
                                              {"python_version", core::json_str(e, "python_version")}});
  }
  // The resolved requirement is taken back, so the client has nothing to offer for pip. Existing
  // environments gathered above are still returned, because switching to one of them can help.
  if (auto np = not_pip_of(module, req ? req->distribution : "")) {
    out["requirement"] = nullptr;
    out["not_pip_installable"] = not_pip_payload(*np);
    out["code"] = deprepair::ERROR_UNRESOLVED;
    return answer();
  }
  if (!req || !req->installable()) {
    out["code"] = deprepair::ERROR_UNRESOLVED;
    return answer();
  }
  // With no rounds left the install targets are withheld, while the existing interpreters found so
  // far stay on offer.
  if (deprepair::rounds_remaining(project, script) <= 0) {
    out["code"] = deprepair::ERROR_ROUNDS_EXHAUSTED;
    return answer();
  }
  // The project's venv is a target only if the reported problem is the missing module. Any other
  // fault there would not be cured by installing a package.
  if (detail_code == healthprobe::CODE_MODULE_MISSING) {
    const std::string venv = core::json_str(detail, "venv");
    if (!venv.empty()) {
      // A relative venv is taken from the project folder, not from the process's working
      // directory.
      fs::path v = fs::path(venv).is_absolute() ? fs::path(venv) : project / venv;
      if (auto py = projectenv::interpreter_of(v, project))
        targets.push_back(Json{{"kind", deprepair::TARGET_PROJECT_VENV},
                               {"venv", relative_or(project, v.string())},
                               {"python", relative_or(project, py->string())},
                               {"modifies_user_environment", true},
                               {"creates_environment", false},
                               {"available", true},
                               {"reason", ""}});
    }
  }
  const Json state = managedenv::state(project);
  // Has three values: yes, no and not known, and the last is sent as null. Only a definite no
  // leads to the private Python, whose offer then turns the answer into yes.
  auto available = deprepair::managed_available();
  Json priv = nullptr;
  if (available == std::optional<bool>(false))
    if (auto p = privatepython::offer_payload()) {
      priv = *p;
      available = true;
    }
  targets.push_back(Json{{"kind", deprepair::TARGET_MANAGED},
                         {"venv", ""},
                         {"python", ""},
                         {"modifies_user_environment", false},
                         {"creates_environment", !managedenv::python_of(project).has_value()},
                         {"available", available ? Json(*available) : Json(nullptr)},
                         {"reason", available == std::optional<bool>(false) ? deprepair::ERROR_MANAGED_UNAVAILABLE : ""},
                         {"private_python", priv}});
  out["managed"] = state;
  return answer();
}

// ------------------------------------------------------------ create plan

PlanPtr create_plan(const fs::path& project, const std::string& script, const std::string& module,
                    const std::string& target_kind, const std::string& user_distribution) {
  // Read before the slow probes and compared again near the end, so a change of interpreter in
  // between is noticed. The same value goes into the plan for the check at install time.
  const auto selection = deprepair::selection_signature(project);
  if (!core::contains(deprepair::TARGETS, target_kind))
    throw RepairError(deprepair::ERROR_NOT_ALLOWED, "未知的安装目标: '" + target_kind + "'", Json::object(), 400);
  deprepair::refuse_if_pinned();
  if (deprepair::rounds_remaining(project, script) <= 0)
    throw RepairError(deprepair::ERROR_ROUNDS_EXHAUSTED, "这个脚本的自动依赖修复已经用满");
  if (!healthprobe::valid_module_name(module))
    throw RepairError(deprepair::ERROR_UNRESOLVED, "模块名不合形状: '" + module + "'", Json::object(), 400);
  depresolve::DependencyRequirement req;
  // A package name typed by the user takes the place of the resolver's answer, but it still has to
  // pass the form check here and the tests below.
  if (!core::trim(user_distribution).empty()) {
    auto r = depresolve::from_user_input(module, user_distribution);
    if (!r)
      throw RepairError(deprepair::ERROR_REQUIREMENT_INVALID, "只接受 `包名` 或 `包名>=版本` 这样的形态",
                        Json::object(), 400);
    req = *r;
  } else {
    auto r = depresolve::resolve(project, module, script.empty() ? std::nullopt : std::optional<std::string>(script));
    if (!r) throw RepairError(deprepair::ERROR_UNRESOLVED, fill_module("无法确定 {module} 对应哪个安装包", module));
    req = *r;
  }
  // Also applies to a name the user typed, which may point at something pip does not provide.
  if (auto np = not_pip_of(module, req.distribution))
    throw RepairError(deprepair::ERROR_UNRESOLVED, np->label + " 不在 PyPI 上，需要有它的自己的环境",
                      Json{{"not_pip_installable", not_pip_payload(*np)}});
  if (!req.installable()) throw RepairError(deprepair::ERROR_REQUIREMENT_INVALID, "这个需求不可安装");

  auto plan = std::make_shared<RepairPlan>();
  plan->target_kind = target_kind;
  if (target_kind == deprepair::TARGET_PROJECT_VENV) {
    plan->python = pick_project_venv(project, script, module);
    Json health = probe_for(plan->python, module);
    const std::string code = core::json_str(health, "code");
    // A healthy probe means the module already imports, so there is nothing to install. The one
    // failure that permits a plan is the missing module; others are passed on under their own
    // code.
    if (core::json_bool(health, "ok"))
      throw RepairError(deprepair::ERROR_ALREADY_PRESENT, fill_module("这个环境里已经有 {module} 了", module));
    if (code != healthprobe::CODE_MODULE_MISSING)
      throw RepairError(code.empty() ? deprepair::ERROR_NOT_ALLOWED : code, "这个环境不适合作为安装目标",
                        Json{{"health", health}});
    plan->modifies_user_environment = true;
  } else {
    // No managed interpreter yet means that this plan creates the environment.
    if (auto py = managedenv::python_of(project)) plan->python = py->string();
    plan->creates_environment = plan->python.empty();
    if (auto p = deprepair::private_python_offer()) plan->private_python = *p;
    // Only a first generation is widened to the script's joint set; with an existing one the plan
    // names just the requested package.
    if (plan->creates_environment) plan->widened = widen_for_fresh_generation(project, script, req);
  }
  // Must be built like the key in run_in_place and run_managed, because those note the attempts
  // that are looked up here.
  const std::string key = deprepair::env_key(target_kind, plan->python, project);
  if (deprepair::was_attempted(project, key, req.requirement()))
    throw RepairError(deprepair::ERROR_ALREADY_ATTEMPTED, "同一个环境上的同一个需求这一轮已经装过了");
  deprepair::selection_unchanged(project, selection);

  plan->plan_id = deprepair::new_plan_id();
  plan->project = project.string();
  plan->project_id = deprepair::project_fp(project);
  plan->script = script;
  // Recorded now and compared in install_claimed, which refuses the plan if the environment has
  // changed since.
  plan->env_fingerprint = deprepair::fingerprint(target_kind, plan->python, project);
  plan->requirement = req;
  plan->network_required = true;
  plan->created_at = core::now_seconds();
  plan->expires_at = plan->created_at + deprepair::PLAN_TTL_S;
  plan->selection = selection;
  // Expired plans are cleared out before the new one goes in, so the table does not grow with
  // plans that nobody ran.
  prune_plans();
  {
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    // The plan's fields are all set before it enters the table, because from then on other threads
    // may read it without holding the lock.
    plans()[plan->plan_id] = plan;
  }
  log::info(deprepair::LOGGER, "依赖修复计划 %s: %s -> %s", plan->plan_id.c_str(), req.requirement().c_str(),
            target_kind.c_str());
  return plan;
}

PlanPtr get_plan(const std::string& plan_id) {
  // Pruning comes first, so an expired plan is not handed out. Null can mean unknown, expired,
  // reset or already run.
  prune_plans();
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  auto it = plans().find(plan_id);
  return it == plans().end() ? nullptr : it->second;
}

// --------------------------------------------------------------- install

bool install_async(const std::string& plan_id, const depprogress::Callback& progress, const Json& confirmed_impact) {
  PlanPtr plan = get_plan(plan_id);
  // Tested before the claim, so a wrong confirmation throws to the caller and leaves nothing
  // claimed.
  check_digest(plan.get(), confirmed_impact);
  // A missing plan is not refused here. It is claimed with empty details, and the thread then
  // reports it as failed through the progress record.
  const std::string fp = plan ? plan->project_id : "";
  const std::string digest = plan ? plan->impact_digest() : "";
  const std::string scope = plan ? deprepair::scope_of(plan->script) : "";
  if (!deprepair::claim(plan_id, fp, digest, scope, deprepair::FLOW_SINGLE)) return false;
  // The cancel handle and the progress record must exist before the thread starts, so that a
  // cancel or poll sent right after the answer finds them.
  deprepair::register_cancel(plan_id);
  depprogress::begin(plan_id);
  start_install_thread(plan_id, progress, confirmed_impact);
  return true;
}

Json install(const std::string& plan_id, const depprogress::Callback& progress, bool claimed,
             const Json& confirmed_impact) {
  // A direct caller gets the same digest test and claim as install_async. With `claimed` true the
  // caller must have done both already.
  if (!claimed) {
    PlanPtr plan = get_plan(plan_id);
    check_digest(plan.get(), confirmed_impact);
    const std::string fp = plan ? plan->project_id : "";
    const std::string digest = plan ? plan->impact_digest() : "";
    const std::string scope = plan ? deprepair::scope_of(plan->script) : "";
    if (!deprepair::claim(plan_id, fp, digest, scope, deprepair::FLOW_SINGLE))
      throw RepairError(deprepair::ERROR_NOT_ALLOWED, "这份修复计划已经在执行");
  }
  // Declared only after the claim is certain: a refused call must not release the claim of the run
  // that is under way. It also releases a claim taken by install_async.
  struct Release {
    std::string id;
    ~Release() { deprepair::release(id); }
  } release{plan_id};
  return install_claimed(plan_id, progress);
}

// Shares jointprep's cancel path with the joint flow and keeps only whether the request was
// accepted.
bool cancel(const std::string& id) { return core::json_bool(jointprep::cancel_status(id), "accepted"); }

// ----------------------------------------------------------------- rebuild

std::string new_rebuild_progress_id() { return core::random_hex(16); }

std::string claim_rebuild_progress_id(const std::optional<std::string>& raw_id) {
  // One lock spans the tests and the write at the end, so two requests cannot both find the same
  // id free and take it.
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  auto& st = deprepair::state();
  std::string id;
  if (!raw_id) {
    // The legacy id is shared by all rebuilds that name none, so a finished record does not block
    // it. A cancel handle or an unfinished state means that one is still running.
    id = deprepair::LEGACY_REBUILD_PROGRESS_ID;
    auto rec = st.progress.find(id);
    const bool running = rec != st.progress.end() && !deprepair::is_terminal(core::json_str(rec->second, "state"));
    if (st.cancels.count(id) || running)
      throw RepairError(deprepair::CODE_ENVIRONMENT_MUTATING, "受管环境正在重建，请等这一次结束再试。");
  } else {
    id = *raw_id;
    if (!deprepair::is_rebuild_progress_id(id))
      throw RepairError(deprepair::ERROR_INVALID_PROGRESS_ID, "重建进度编号格式不对", Json::object(), 400);
    // A chosen id is refused as long as any record of it exists, even a finished one, so old and
    // new progress cannot mix under one id. Plan ids count too, because both share the progress
    // table.
    if (st.progress.count(id) || plans().count(id) || st.cancels.count(id))
      throw RepairError(deprepair::ERROR_INVALID_PROGRESS_ID, "重建进度编号已经被占用", Json::object(), 409);
  }
  // This record is the claim itself: its state is not final, so a second claim of the legacy id is
  // refused until the rebuild ends.
  st.progress[id] = Json{{"plan_id", id}, {"state", deprepair::STATE_PREPARING}, {"log", ""}, {"error", nullptr},
                         {"code", ""}};
  return id;
}

std::optional<Json> resolve_rebuild_offer(const std::string& private_python_id, const Json& seen_origin,
                                          const Json& seen_download_bytes) {
  // With no id asked for, or a base Python at hand, no private one is needed, and that is not an
  // error.
  if (private_python_id.empty() || deprepair::base_python()) return std::nullopt;
  auto offer = privatepython::offer_payload();
  // An offer that is gone or has another id also yields nothing. Only a matching offer is compared
  // with what the user saw.
  if (!offer || core::json_str(*offer, "id") != private_python_id) return std::nullopt;
  const Json origin = offer->value("origin", Json(nullptr));
  const Json bytes = offer->value("download_bytes", Json(nullptr));
  // Both sides must be numbers and equal. An echoed count of null therefore never matches, and the
  // request is answered as stale.
  const bool bytes_same = seen_download_bytes.is_number() && bytes.is_number() &&
                          seen_download_bytes.get<long long>() == bytes.get<long long>();
  if (!seen_origin.is_string() || seen_origin != origin || !bytes_same)
    throw RepairError(deprepair::ERROR_PLAN_STALE, "确认之后 Python 的来源或下载量变了，请重新确认");
  return offer;
}

Json rebuild_managed(const fs::path& project, const depprogress::Callback& progress,
                     const std::optional<std::string>& progress_id, const std::string& private_python_id,
                     const Json& seen_origin, const Json& seen_download_bytes) {
  // Comes before any handle or job is set up, so a stale confirmation throws without side effects.
  auto priv = resolve_rebuild_offer(private_python_id, seen_origin, seen_download_bytes);
  const std::string id = progress_id ? *progress_id : new_rebuild_progress_id();
  deprepair::CancelHandle cancel = deprepair::register_cancel(id);
  // Takes the handle away on every exit. The legacy id counts as busy while one is registered, so
  // a leftover would block the next rebuild.
  struct Drop {
    std::string id;
    ~Drop() { deprepair::drop_cancel(id); }
  } drop{id};
  genjob::GenerationJob job;
  job.progress_id = id;
  job.project = project.string();
  job.reason = "missing_dependency";
  // Passes on only the code, the text of an error and the result. There is no plan behind a
  // rebuild, so the record carries no plan view.
  job.emit = [id, progress](const std::string& state, const Json& fields) {
    depprogress::EmitArgs a;
    a.code = core::json_str(fields, "code");
    if (fields.contains("error") && fields["error"].is_string()) a.error = fields["error"].get<std::string>();
    if (fields.contains("result")) a.result = fields["result"];
    return depprogress::emit(id, state, progress, a);
  };
  job.on_log = [id, progress](const std::string& line) { depprogress::append_log(id, line, progress); };
  job.label = "rebuild";
  if (priv) {
    job.provision_private = true;
    job.private_plan = *priv;
  }
  // Unlike run_managed this uses the variant without a lease held by the caller, since none is
  // taken in this function.
  Json outcome = genjob::run_generation(job, *cancel);
  // Read after the run and only on success, so it lists what the rebuilt environment holds.
  if (core::json_bool(outcome, "ok")) outcome["restored"] = managedenv::installed_requirements(project);
  // Added on failure as well, so a caller that passed no id learns which one was generated.
  outcome["progress_id"] = id;
  return outcome;
}

void start_rebuild(const fs::path& project, const depprogress::Callback& progress, const std::string& progress_id,
                   const std::string& private_python_id, const Json& seen_origin, const Json& seen_download_bytes) {
  // Captures by value, because the caller's arguments are gone once the thread is detached.
  std::thread([=] {
    pthread_setname_np(pthread_self(), std::string(REBUILD_THREAD).substr(0, 15).c_str());
    auto failed = [&](const std::string& code, const std::string& message) {
      depprogress::EmitArgs a;
      a.code = code;
      a.error = message;
      depprogress::emit(progress_id, deprepair::STATE_FAILED, progress, a);
    };
    // A failure has to end in a failed record. Otherwise the claimed one would stay at preparing,
    // and the legacy id could not be claimed again.
    try {
      rebuild_managed(project, progress, progress_id, private_python_id, seen_origin, seen_download_bytes);
    } catch (const RepairError& e) {
      depprogress::log_repair_failure("受管环境重建", progress_id, e.code());
      failed(e.code(), e.message().empty() ? e.code() : e.message());
    } catch (const std::exception& e) {
      log::error(deprepair::LOGGER, "受管环境重建异常: %s", e.what());
      failed(deprepair::ERROR_MANAGED_CREATE_FAILED, e.what());
    }
  }).detach();
}

std::string rebuild_managed_async(const fs::path& project, const depprogress::Callback& progress,
                                  const std::optional<std::string>& progress_id, const std::string& private_python_id,
                                  const Json& seen_origin, const Json& seen_download_bytes) {
  // Runs on the caller's thread, so a refused id is thrown to the caller and no thread is started.
  const std::string id = claim_rebuild_progress_id(progress_id);
  start_rebuild(project, progress, id, private_python_id, seen_origin, seen_download_bytes);
  return id;
}

Json progress(const std::string& id) { return depprogress::progress(id); }

// ------------------------------------------------------------- the flow

void install_flow() {
  static std::once_flag once;
  // Further calls have no effect, so the hook is set once however often the setup runs.
  std::call_once(once, [] {
    jointprep::SingleFlow flow;
    flow.create_plan = [](const fs::path& project, const std::string& script, const std::string& module,
                          const std::string& target_kind) -> Json {
      // The joint flow may leave the target empty; that means the managed environment, so the
      // user's venv is changed only when it is named.
      auto plan = create_plan(project, script, module,
                              target_kind.empty() ? std::string(deprepair::TARGET_MANAGED) : target_kind);
      return Json{{"plan_id", plan->plan_id}, {"impact", plan->impact()}, {"impact_digest", plan->impact_digest()}};
    };
    // Lets the joint side give up a plan it asked for without waiting for it to expire.
    flow.discard = [](const std::string& plan_id) { drop_plan(plan_id); };
    flow.start_install = [](const std::string& plan_id, const jointprep::Listener& listener, const Json& digest) {
      // Goes straight to the thread, without install_async's digest test, claim or progress start.
      // The joint side must already hold the claim, which the run then releases.
      start_install_thread(plan_id, listener, digest);
    };
    jointprep::set_single_flow(std::move(flow));
  });
}

}  // namespace quorvel::singlerepair

