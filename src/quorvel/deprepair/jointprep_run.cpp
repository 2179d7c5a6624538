// The joint preparation run: a confirmed plan is executed once. It first
// proves that nothing the user confirmed has changed, then installs in place
// into the project venv (under its mutating lease, no rollback) or hands the
// plan to the managed generation transaction.
#include "core/hashing.h"
#include "core/log.h"
#include "core/ownedtemp.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/depverify.h"
#include "quorvel/deprepair/genjob.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/interp/workerpython.h"

#include <filesystem>

namespace quorvel::jointprep {

using deprepair::RepairError;

namespace {

// Drives one claimed plan id from its last checks to a final progress record. The guarded entry
// turns thrown errors into a failed record, while the inner one claims, compares digests and picks
// the in-place or the generation route. Both routes report through a writer that holds its own
// copy of the plan's view, so reporting doesn't depend on the plan table. The claim, the cancel
// event and the stored plan are shared state, given up together when the run ends. Order matters:
// claim, register cancel, recheck, install, verify, then commit.
const char* const ENTRY = "联合依赖准备";

// The digest is computed from the impact already stored in the view, so the two values shown in
// progress always belong together.
depprogress::JointPlanView view_of(const JointRepairPlan& plan) {
  depprogress::JointPlanView v;
  v.target_kind = plan.target_kind;
  v.script = plan.script;
  v.requirements = plan.requirements;
  v.impact = plan.impact();
  v.impact_digest = deprepair::impact_digest(v.impact);
  return v;
}

// The plan's progress writer: emits with the joint plan attached.
struct Writer {
  std::string id;
  depprogress::Callback callback;
  // Shared ownership lets copies of the writer, such as the one captured by the generation job,
  // keep the view alive. It's null when no plan was found, and records then carry no joint plan.
  std::shared_ptr<depprogress::JointPlanView> view;

  Json emit(const std::string& state, const Json& fields = Json::object()) const {
    depprogress::EmitArgs a = depprogress::args_from(fields);
    a.joint = view.get();
    return depprogress::emit(id, state, callback, a);
  }
};

Writer writer_for(const std::string& id, const Listener& listener, const JointRepairPlan* plan) {
  Writer w{id, listener, nullptr};
  if (plan) w.view = std::make_shared<depprogress::JointPlanView>(view_of(*plan));
  return w;
}

[[noreturn]] void stale(const std::string& message) { throw RepairError(deprepair::ERROR_PLAN_STALE, message); }


}  // namespace

// The run facts and install facts measured again along the plan's road.
static MeasuredFacts facts_for_plan(const JointRepairPlan& plan, bool use_cache) {
  // A managed plan without a facts interpreter was formed on the private runtime, so it's measured
  // that way again. Only the run facts are filled and the install facts stay null. If the private
  // target no longer applies, both are null, and a plan that stored a non-empty facts digest is
  // refused as stale by the caller.
  if (plan.facts_python.empty() && plan.target_kind == deprepair::TARGET_MANAGED) {
    auto priv = private_python_target(plan.project, plan.script);
    MeasuredFacts m;
    if (priv) {
      m.run = priv->facts;
      m.python = priv->python;
    }
    return m;
  }
  // The last argument asks for fresh install facts, and is true only when the plan's scope policy
  // is the switch policy.
  return facts_for(plan.target_kind, plan.facts_python, plan.project, use_cache,
                   plan.scope_policy == deprepair::SCOPE_POLICY_SWITCH);
}

namespace {

// The in-place install into the project venv.
Json run_joint_in_place(const JointRepairPlan& plan, const Writer& w, const deprepair::CancelHandle& cancel) {
  const std::string& python = plan.python;
  const fs::path project = plan.project;
  genjob::require_record_sources(plan.record);
  w.emit(deprepair::STATE_PREPARING);
  piprunner::require_pip(python, deprepair::ERROR_PIP_UNAVAILABLE);
  w.emit(deprepair::STATE_INSTALLING);

  // Ends a cancelled run. Pip may already have changed the venv and nothing is rolled back, so the
  // environment is probed and its health reported beside the cancelled code. The result has ok
  // false even when health_ok is true.
  auto health_end = [&]() {
    healthprobe::ProbeArgs a;
    a.python = python;
    Json health = healthprobe::probe_environment(a);
    const bool ok = core::json_bool(health, "ok");
    const std::string code = core::json_str(health, "code");
    Json result{{"ok", false}, {"code", deprepair::ERROR_CANCELLED}, {"health_ok", ok}, {"health_code", code}};
    w.emit(deprepair::STATE_CANCELLED, Json{{"code", deprepair::ERROR_CANCELLED}, {"result", result}});
    return result;
  };

  const auto inputs = plan.pip_inputs();
  piprunner::Result outcome;
  {
    std::error_code ec;
    // The requirement files of the user's plan: in the private scratch
    // folder (0700, swept after a kill), never the shared one.
    fs::path tmp = core::private_temp_dir() / ("quorvel-joint-" + core::random_hex(8));
    // Declared before the files are written, so the folder is removed on normal exit and when
    // writing or pip throws. The error_code overload keeps the destructor from throwing during
    // unwinding.
    struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code e;
        fs::remove_all(dir, e);
      }
    } cleanup{tmp};
    auto files = genjob::write_plan_files(tmp, inputs.requirements, inputs.constraints, &inputs.hashes);
    // The command is rebuilt for whichever index the runner passes in, while the requirement and
    // constraint files stay the same.
    auto build = [&](const std::optional<std::string>& index_url) {
      return genjob::pip_install_joint_argv(python, files.requirements, files.constraints, inputs.require_hashes,
                                            index_url);
    };
    outcome = piprunner::run_pip_install(
        build, python, *cancel, [&](const std::string& line) { depprogress::append_log(plan.plan_id, line, w.callback); },
        [&](const std::string& m) { depprogress::note_mirror(plan.plan_id, m, w.callback); },
        [&](const std::string& s) { depprogress::note_source(plan.plan_id, s, w.callback); });
  }
  // Cancellation also arrives as a non-empty code, so it must be tested before the general failure
  // branch, which would otherwise throw it as an error.
  if (outcome.first == deprepair::ERROR_CANCELLED) return health_end();
  if (!outcome.first.empty()) {
    // The tail of the output is kept because pip prints its final error last. It's sanitized
    // before being cut, whereas the not-found analysis below gets the full raw text.
    const std::string detail = core::utf8_suffix(piprunner::sanitize(outcome.second), 800);
    throw RepairError(outcome.first, detail,
                      piprunner::not_found_extra(outcome.first, outcome.second, plan.record, project, plan.script));
  }

  w.emit(deprepair::STATE_VERIFYING);
  depverify::verify_imports(python, plan.needed_imports);
  auto providers = depverify::verify_distributions(python, plan.record, inputs.requirements, inputs.constraints,
                                                   plan.user_specified);
  auto selftest = piprunner::worker_self_test(python);
  if (!selftest.ok) throw piprunner::selftest_error(selftest);

  bool late_cancel = false;
  {
    // Testing the flag and marking the commit under one lock leaves no gap between them: a cancel
    // set earlier is honoured, and one arriving later finds the plan committed. The health probe
    // waits until the lock is released, since it must not be held across a process.
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    if (cancel->is_set())
      late_cancel = true;
    else
      deprepair::mark_committed(plan.plan_id);
  }
  if (late_cancel) return health_end();

  // Everything from here on follows the commit mark, so a cancelled or failed run never records
  // this interpreter as the project's choice. Resetting the facts cache matters because the
  // install has just changed the packages it describes.
  projectenv::RememberArgs ra;
  ra.python = python;
  ra.automatic = false;
  ra.trigger = deprepair::TRIGGER_DEPENDENCY_REPAIR;
  projectenv::remember(project, ra);
  workerpython::note_project_python_ok(python);
  pool::InvalidateOptions io;
  io.figures_dir = project.string();
  pool::invalidate(plan.script, io);
  depplan::reset_cache(python);
  deprepair::note_round(project, plan.script);
  deprepair::clear_gate_skipped(project, plan.script);

  std::vector<std::string> dists;
  for (const auto& e : plan.record) dists.push_back(core::json_str(e, "distribution"));
  // Versions are read from the interpreter after the install, so the receipt reports what is
  // present rather than what was requested.
  const auto versions = depverify::versions_of(python, dists);
  Json installed = Json::object();
  for (const auto& [k, v] : versions) installed[k] = v;
  Json result{{"ok", true},
              {"python", python},
              {"target_kind", deprepair::TARGET_PROJECT_VENV},
              {"installed", installed},
              {"providers", depverify::provider_receipt(plan.record, providers, versions, "")}};
  depverify::note_unreadable_installs(project, plan.record, python);
  w.emit(deprepair::STATE_DONE, Json{{"result", result}});
  return result;
}

}  // namespace

Json prepare(const std::string& plan_id, const Listener& listener, bool claimed, const Json& confirmed_digest) {
  // An unclaimed caller passes the digest gate and takes the claim here; a claimed one skips both.
  // A refused claim throws before the release guard below exists, so a second start can't drop the
  // running job's cancel event or plan.
  if (!claimed) {
    auto plan = get_joint_plan(plan_id);
    check_confirmed(plan.get(), confirmed_digest);
    const std::string fp = plan ? plan->project_id : "";
    const std::string digest = plan ? plan->impact_digest() : "";
    const std::string scope = plan ? plan_scope(*plan) : "";
    if (!deprepair::claim(plan_id, fp, digest, scope, deprepair::FLOW_JOINT))
      throw RepairError(deprepair::ERROR_NOT_ALLOWED, "这份准备计划已经在执行");
  }
  const deprepair::CancelHandle cancel = deprepair::register_cancel(plan_id);
  // Runs on every exit, including stale refusals, which is why a plan can't be retried after a
  // failure. The cancel event and the plan go under one lock, and the claim is released last, so
  // the id stays claimed until they're gone.
  struct Release {
    std::string id;
    ~Release() {
      {
        std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
        deprepair::drop_cancel(id);
        discard_plan(id);
      }
      deprepair::release(id);
    }
  } release{plan_id};

  // Looked up again because the plan may have expired since it was claimed. The shared pointer
  // then keeps it valid for the whole run, even if the table drops it.
  auto plan = get_joint_plan(plan_id);
  if (!plan) throw RepairError(deprepair::ERROR_NOT_ALLOWED, "没有这个准备计划（或已过期）");
  const fs::path project = plan->project;
  const Writer w = writer_for(plan_id, listener, plan.get());

  if (deprepair::fingerprint(plan->target_kind, plan->python, project) != plan->env_fingerprint)
    stale("确认期间目标环境发生了变化");
  if (deprepair::selection_signature(project) != plan->selection) stale("确认期间项目的解释器选择变了");

  const MeasuredFacts facts = facts_for_plan(*plan, false);
  // Null facts become an empty string, so facts that were absent at planning match only if they're
  // still absent now.
  auto digest = [](const depplan::Facts& f) { return f ? f->digest() : std::string(); };
  if (digest(facts.run) != plan->facts_digest || digest(facts.install) != plan->install_facts_digest)
    stale("确认期间目标环境里的包发生了变化");
  if (depplan::layer_digest(facts.run) != plan->layers_digest ||
      depplan::layer_digest(facts.install) != plan->install_layers_digest)
    stale("确认期间目标环境的 import 层发生了变化");
  // Skipped when the plan names no imports. Otherwise a changed provider in either the run or the
  // install facts is enough to refuse.
  if (!plan->names.empty() && (depplan::provider_digest(facts.run, plan->names) != plan->names_digest ||
                               depplan::provider_digest(facts.install, plan->names) != plan->install_names_digest))
    stale("确认期间目标环境里这些 import 的提供者发生了变化");

  // Nothing has been installed yet, so this cancel needs no health probe and simply reports that
  // nothing was activated.
  if (cancel->is_set()) {
    return w.emit(deprepair::STATE_CANCELLED,
                  Json{{"code", deprepair::ERROR_CANCELLED}, {"result", Json{{"activated", false}}}});
  }

  if (plan->target_kind == deprepair::TARGET_MANAGED) {
    genjob::GenerationJob job;
    const auto inputs = plan->pip_inputs();
    job.progress_id = plan_id;
    job.project = plan->project;
    job.script = plan->script;
    job.delta = inputs.requirements;
    job.constraints = inputs.constraints;
    job.hashes = inputs.hashes;
    job.require_hashes = inputs.require_hashes;
    job.needed_imports = plan->needed_imports;
    job.record = plan->record;
    job.reason = "missing_dependency";
    job.identity = plan->identity;
    // The writer is captured by value, so the callback doesn't refer to this function's locals.
    job.emit = [w](const std::string& state, const Json& fields) { return w.emit(state, fields); };
    job.on_log = [plan_id, cb = w.callback](const std::string& line) { depprogress::append_log(plan_id, line, cb); };
    // With three requirements the label is "prepare-3".
    job.label = "prepare-" + std::to_string(inputs.requirements.size());
    job.provision_private = !plan->private_python.is_null();
    job.private_plan = plan->private_python;
    job.groups = plan->groups;
    job.replan = plan->replan;
    job.inputs_digest = plan->inputs_digest;
    job.user_specified = plan->user_specified;
    job.extra_imports = plan->extra_imports;
    // The job receives the confirmed inputs and impact beside its working fields, so it has the
    // agreed values to compare with if it plans again.
    job.confirmed_inputs = inputs;
    job.confirmed_impact = plan->impact();
    job.replace_ledger = plan->scope_policy == deprepair::SCOPE_POLICY_SWITCH;
    job.refuse_pinned = true;
    return genjob::run_generation(job, *cancel);
  }

  const std::string key = deprepair::env_key(plan->target_kind, plan->python, project);
  try {
    // The lease covers the pin check and the whole install, verification included. It's released
    // on return or during unwinding, before the busy handler runs.
    pool::MutatingEnvironment lease(key, plan->python, true);
    deprepair::refuse_if_pinned();
    return run_joint_in_place(*plan, w, cancel);
  } catch (const envlease::EnvironmentBusy& busy) {
    throw deprepair::busy_error(busy);
  }
}

Json prepare_guarded(const std::string& plan_id, const Listener& listener, bool claimed,
                     const Json& confirmed_digest) {
  // The writer is built before the run because the release guard discards the plan while an
  // exception unwinds. A lookup inside a handler would find nothing, and the failed record would
  // lose its plan view.
  auto plan = get_joint_plan(plan_id);
  const Writer w = writer_for(plan_id, listener, plan.get());
  try {
    return prepare(plan_id, listener, claimed, confirmed_digest);
  } catch (const RepairError& e) {
    // This handler comes first so that a repair error keeps its own code and extra fields; other
    // standard exceptions are reported below as a general install failure.
    depprogress::log_repair_failure(ENTRY, plan_id, e.code());
    return w.emit(deprepair::STATE_FAILED, depverify::failure_fields(e, {"not_found", "pinned", "impact"}));
  } catch (const std::exception& e) {
    log::error(deprepair::LOGGER, "联合准备线程异常: %s", e.what());
    return w.emit(deprepair::STATE_FAILED,
                  Json{{"code", deprepair::ERROR_INSTALL_FAILED}, {"error", std::string(e.what())}});
  }
}

}  // namespace quorvel::jointprep
