// Joint preparation plans: targets, facts, plan formation, the plan table,
// the confirmation gate, the start of a preparation on its own thread and
// the answer to a cancel request. The run itself is jointprep_run.cpp.
#include "quorvel/deprepair/jointprep.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/http/errors.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/privatepython.h"
#include "quorvel/depanalysis/stdlibnames.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/envs/bootstrap.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/interp/workerpython.h"

#include <algorithm>
#include <set>
#include <thread>

#include <pthread.h>

namespace quorvel::jointprep {

using deprepair::RepairError;

namespace {

// plan id -> plan; read and written under the repair lock.
std::map<std::string, PlanPtr>& plans() {
  // Built on the first call, so it does not depend on the initialisation order of other
  // namespace-scope objects.
  static std::map<std::string, PlanPtr> table;
  return table;
}

// The caller must hold the repair lock. Expiry is lazy: plans are dropped here when one is stored
// or looked up, and a plan is already gone at the exact second of expires_at.
void prune_locked() {
  const double now = core::now_seconds();
  for (auto it = plans().begin(); it != plans().end();) {
    if (it->second->expires_at <= now)
      it = plans().erase(it);
    else
      ++it;
  }
  deprepair::prune_commit_marks();
}

// Initialised for its side effect: it hooks this table into the shared reset at load time. A reset
// without a project empties the table, and one with a project fingerprint removes just that
// project's plans.
const bool reset_registered = [] {
  deprepair::add_reset_step([](const std::optional<std::string>& fp) {
    for (auto it = plans().begin(); it != plans().end();) {
      if (!fp || it->second->project_id == *fp)
        it = plans().erase(it);
      else
        ++it;
    }
  });
  return true;
}();

// Sorting has to come first because unique drops adjacent repeats only: b, a, b becomes a, b.
// Digests built from the result then ignore order and repetition.
std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Facts that were not measured give an empty digest, so a plan can record a side that does not
// exist.
std::string digest_of(const depplan::Facts& facts) { return facts ? facts->digest() : std::string(); }

std::mutex single_mu;
// Replaced as a whole and not edited in place. Callers hold their own shared pointer, so a
// replacement cannot destroy the functions while one of them is running.
std::shared_ptr<const SingleFlow> single_current;

// Without the single-package repair a module answers that piece missing.
SingleFlow single_defaults() {
  // The discard function stays unset here, which is why discard_plan tests it before calling.
  SingleFlow d;
  d.create_plan = [](const fs::path&, const std::string&, const std::string&, const std::string&) -> Json {
    throw http::MissingPiece(http::MissingPiece::DEPENDENCY_REPAIR, "单包修复计划");
  };
  d.start_install = [](const std::string&, const Listener&, const Json&) {
    throw http::MissingPiece(http::MissingPiece::DEPENDENCY_REPAIR, "单包修复计划");
  };
  return d;
}

// Fills in the defaults on first use and returns a snapshot. The mutex is released before the
// caller invokes anything, so a slow plan does not block set_single_flow.
std::shared_ptr<const SingleFlow> single_flow() {
  std::lock_guard<std::mutex> g(single_mu);
  if (!single_current) single_current = std::make_shared<const SingleFlow>(single_defaults());
  return single_current;
}

}  // namespace

// ------------------------------------------------------------ the record

deprepair::PipInputs JointRepairPlan::pip_inputs() const {
  // The part of the plan that decides what pip is given; impact() reads its package lists from
  // here.
  deprepair::PipInputs in;
  in.requirements = requirements;
  in.constraints = constraints;
  in.hashes = hashes;
  in.require_hashes = require_hashes;
  in.adapter = adapter;
  return in;
}

// Computed from the plan's fields on each call and not stored. The plan id and the times are not
// passed in, so two plans formed separately with the same effects can have the same digest.
// start_confirmed depends on this: it forms a new plan and compares its digest with the one
// confirmed earlier.
Json JointRepairPlan::impact() const {
  const auto in = pip_inputs();
  deprepair::ImpactInputs i;
  i.target_kind = target_kind;
  i.requirements = in.requirements;
  i.constraints = in.constraints;
  i.require_hashes = in.require_hashes;
  i.adapter = in.adapter;
  i.groups = groups;
  i.creates_environment = creates_environment;
  // Without a private Python the field keeps its default, so nothing about one is added.
  if (!private_python.is_null()) i.private_python = private_python;
  i.fingerprint = env_fingerprint;
  i.scope_policy = scope_policy;
  i.drops = drops;
  i.changes = changes;
  i.user_specified = user_specified;
  return deprepair::impact_of(i);
}

std::string JointRepairPlan::impact_digest() const { return deprepair::impact_digest(impact()); }

Json JointRepairPlan::to_payload() const {
  // An interpreter inside the project is shown by its relative path and one outside it as an
  // ellipsis, which keeps absolute paths out of the payload. It stays empty while no interpreter
  // is bound.
  std::string shown;
  if (!python.empty()) {
    shown = projectenv::project_relative(project, python);
    if (shown.empty()) shown = "\u2026";
  }
  // Kept in a variable so that the impact and the digest in the payload describe the same object.
  Json im = impact();
  return Json{{"plan_id", plan_id},
              {"script", script},
              {"target_kind", target_kind},
              {"python", shown},
              {"requirements", requirements},
              {"constraints", constraints},
              {"require_hashes", require_hashes},
              {"adapter", adapter},
              {"identity", identity},
              {"needed_imports", needed_imports},
              {"groups", groups},
              {"modifies_user_environment", modifies_user_environment},
              {"creates_environment", creates_environment},
              {"network_required", true},
              {"expires_at", static_cast<long long>(expires_at)},
              {"joint", joint},
              {"private_python", private_python},
              {"replan", replan},
              {"impact", im},
              {"impact_digest", deprepair::impact_digest(im)}};
}

// ------------------------------------------------------ targets and facts

Target joint_target_for(const fs::path& project, const std::string& script) {
  // Resolution may throw, for instance when no interpreter can run the script; create_joint_plan
  // and joint_plan_for ask private_python_target first for that reason. For a managed target the
  // returned python is the one that runs the script now, which need not be the one installed into.
  const auto resolved = workerpython::resolve_worker_python(project.string(), script, true);
  if (resolved.source == workerpython::SOURCE_PROJECT_VENV)
    return {deprepair::TARGET_PROJECT_VENV, resolved.python, resolved.source};
  return {deprepair::TARGET_MANAGED, resolved.python, resolved.source};
}

// Has three outcomes: null when there is no source or it is not offered, measured facts when that
// Python is already on disk, and otherwise facts put together from the source's description.
depplan::Facts private_fresh_facts() {
  auto source = privatepython::host_source();
  if (!source || !privatepython::offered(source)) return nullptr;
  if (auto python = privatepython::python_of(source))
    return depplan::fresh_venv_facts(python->string(), true, depplan::adapter_distributions());
  // The python field is left unset because no interpreter exists yet. run_env_ours and
  // coverage_reader both test for that empty value.
  auto facts = std::make_shared<depplan::TargetFacts>();
  facts->marker_env = privatepython::standin_marker_env(*source);
  facts->stdlib = stdlibnames::host_stdlib();
  // The adapter distributions count as present, with an empty version because there is no
  // interpreter to ask.
  for (const auto& d : depplan::adapter_distributions()) facts->installed[d] = "";
  return facts;
}

// Answers when a managed environment has to be planned from a clean base; an empty result sends
// the caller to joint_target_for. A pinned base Python takes precedence over looking for an
// interpreter.
std::optional<PrivateTarget> private_python_target(const fs::path& project, const std::string& script) {
  const std::string pinned = deprepair::pinned_base_python();
  if (!pinned.empty()) {
    auto facts = depplan::fresh_venv_facts(pinned, true, depplan::adapter_distributions());
    // A pinned base that cannot be measured does not fall through to the private Python.
    if (!facts) return std::nullopt;
    return PrivateTarget{deprepair::TARGET_MANAGED, facts->python, facts};
  }
  // Called just to see whether it throws: success means some interpreter can already run the
  // script, so no private one is needed.
  try {
    workerpython::resolve_worker_python(project.string(), script, true);
    return std::nullopt;
  } catch (const Error& e) {
    // Other failures are not reported from here. The caller goes on to joint_target_for, which
    // resolves again and lets the error through.
    if (e.code() != "no_worker_python") return std::nullopt;
  }
  auto facts = private_fresh_facts();
  if (!facts) return std::nullopt;
  return PrivateTarget{deprepair::TARGET_MANAGED, facts->python, facts};
}

// Tells the planner whether the environment that runs the script may be replaced. No facts, no
// interpreter or a pinned base count as replaceable; otherwise the interpreter must be the
// managed, bundled, fallback or private one. One that matches none of these, such as a user's own,
// gives false.
bool run_env_ours(const fs::path& project, const depplan::Facts& facts) {
  if (!facts || facts->python.empty() || !deprepair::pinned_base_python().empty()) return true;
  const std::string& py = facts->python;
  if (managedenv::is_managed_python(project, py)) return true;
  if (auto bundled = runtime::bundled_python(); bundled && workerpython::same_python(*bundled, py)) return true;
  const fs::path fallback = bootstrap::venv_python();
  if (!fallback.empty() && workerpython::same_python(fallback.string(), py)) return true;
  if (auto priv = privatepython::python_of(); priv && workerpython::same_python(priv->string(), py)) return true;
  return false;
}

// Returns null when there is no interpreter to probe. The closure captures the path and the
// bundled flag by value, so it does not depend on the facts staying alive, and the interpreter
// comparison is done once and not per query.
depplan::CoverageQuery coverage_reader(const depplan::Facts& facts) {
  if (!facts || facts->python.empty()) return nullptr;
  const std::string python = facts->python;
  auto bundled = runtime::bundled_python();
  const bool is_bundled = bundled && workerpython::same_python(*bundled, python);
  return [python, is_bundled](const std::vector<std::string>& names) -> std::optional<Json> {
    candidates::ProbeKeyOptions o;
    o.bundled = is_bundled;
    return candidates::cached_probe(python, names, o);
  };
}

namespace {

// Target facts, with the launcher's failure as conda_launcher_unavailable.
depplan::Facts measured(const std::function<depplan::Facts()>& measure) {
  // A RepairError passes through untouched, and so does an Error with another code. Only the
  // launcher's failure is rebuilt as a RepairError, with its message cut to 400, so that callers
  // see one error type for it.
  try {
    return measure();
  } catch (const RepairError&) {
    throw;
  } catch (const Error& e) {
    if (e.code() == deprepair::CODE_CONDA_UNAVAILABLE)
      throw RepairError(deprepair::CODE_CONDA_UNAVAILABLE, core::utf8_prefix(e.message(), 400));
    throw;
  }
}

}  // namespace

// Returns facts for where the script runs and, if that differs, for where the packages go. A null
// install side means there is no separate install environment to describe. For a managed target
// the install side is the existing managed Python, or a fresh environment when there is none yet
// or when fresh is set, as the switch policy does.
MeasuredFacts facts_for(const std::string& target_kind, const std::string& python, const fs::path& project,
                        bool use_cache, bool fresh) {
  const bool managed = target_kind == deprepair::TARGET_MANAGED;
  std::string managed_python;
  if (managed) {
    if (auto p = managedenv::python_of(project)) managed_python = p->string();
  }
  const bool need_base = managed && (managed_python.empty() || fresh);
  // Switching the cache off counts as a miss even if facts are stored.
  const bool run_miss = !python.empty() && (!use_cache || !depplan::facts_cached(python));
  const bool base_miss = need_base && !deprepair::base_python_cached();

  depplan::Facts run;
  std::optional<std::string> base;
  bool base_asked = false;
  // Both probes are slow and independent, so they run side by side when both are needed. Each
  // lambda writes its own local, and these are read after the call has returned.
  if (run_miss && base_miss) {
    pool::run_probes_concurrently({
        [&] {
          pool::Segment seg("probe_facts_ms");
          run = measured([&] { return depplan::target_facts(python, use_cache); });
        },
        [&] {
          pool::Segment seg("probe_base_python_ms");
          base = deprepair::base_python();
        },
    });
    // Needed apart from the value: a base that was asked for and not found must not be probed a
    // second time.
    base_asked = true;
  } else if (!python.empty()) {
    // The timing segment covers real probes; a cached read is left out, so it does not blur the
    // measurement.
    if (run_miss) {
      pool::Segment seg("probe_facts_ms");
      run = measured([&] { return depplan::target_facts(python, use_cache); });
    } else {
      run = measured([&] { return depplan::target_facts(python, true); });
    }
  }
  if (!managed) return {run, nullptr, python};
  if (!managed_python.empty() && !fresh) {
    // The script already runs in the managed environment, so one set of facts serves both sides.
    // Otherwise the managed one is measured as the install side.
    if (workerpython::same_python(managed_python, python)) return {run, nullptr, python};
    auto install = measured([&] { return depplan::target_facts(managed_python, use_cache); });
    return {run, install, python};
  }
  if (!base_asked) base = deprepair::base_python();
  // With no base Python the environment would be built on the private one. Its facts may be null
  // too, when none is offered.
  if (!base || base->empty()) return {run, private_fresh_facts(), python};
  // Describes an environment that does not exist yet: one made from the base, with the adapter
  // distributions added.
  auto install =
      measured([&] { return depplan::fresh_venv_facts(*base, use_cache, depplan::adapter_distributions()); });
  return {run, install, python};
}

namespace {

// Both the read-only plan and the stored plan go through here, so they follow the same options.
// Coverage and replaceability are taken from the run side, while the install facts travel
// separately.
depplan::JointPlan plan_with(const fs::path& project, const std::string& script, const depplan::Facts& run,
                             const depplan::Facts& install, const std::string& kind,
                             const std::optional<std::vector<std::string>>& groups,
                             const std::map<std::string, std::string>& user_specified,
                             const std::vector<std::string>& extra_imports) {
  depplan::PlanOptions o;
  o.groups = groups;
  o.install_facts = install;
  o.coverage = coverage_reader(run);
  o.user_specified = user_specified;
  o.run_env_replaceable = run_env_ours(project, run);
  o.extra_imports = extra_imports;
  return depplan::plan(project, script, run, kind, o);
}

std::vector<std::string> selected_or(const fs::path& project, const std::optional<std::vector<std::string>>& groups) {
  // An empty list is a real choice of no groups and is kept; only a missing value falls back to
  // the project setting.
  if (groups) return *groups;
  return depplan::selected_groups_setting(project);
}

}  // namespace

// Forms a plan for display: it gets no id, is not stored, and a blocked status is returned instead
// of thrown. The target choice matches create_joint_plan when no target is requested.
ReadOnlyPlan joint_plan_for(const fs::path& project, const std::string& script,
                            const std::optional<std::vector<std::string>>& groups, const std::string& scope_policy,
                            const std::vector<std::string>& extra_imports) {
  const auto chosen = selected_or(project, groups);
  depplan::JointPlan plan;
  std::string kind, python;
  bool clean = false;
  if (auto priv = private_python_target(project, script)) {
    clean = true;
    kind = priv->kind;
    python = priv->python;
    // The private facts go in as the run side with no install side, since nothing runs the script
    // yet.
    plan = plan_with(project, script, priv->facts, nullptr, kind, chosen, {}, extra_imports);
  } else {
    auto target = joint_target_for(project, script);
    kind = target.kind;
    python = target.python;
    auto facts = facts_for(kind, python, project, true, scope_policy == deprepair::SCOPE_POLICY_SWITCH);
    plan = plan_with(project, script, facts.run, facts.install, kind, chosen, {}, extra_imports);
  }
  // Runs after planning and replaces the plan, so the status returned includes the scope check.
  plan = deprepair::with_scope_check(project, script, plan, kind, scope_policy);
  return {plan, kind, python, clean};
}

// ------------------------------------------------------------------ plans

namespace {

// Separates a badly formed requirement from an import that may not be given a package; other
// rejection kinds fall under the second. The import name goes along so the caller can tell which
// input was refused.
RepairError user_specified_error(const depplan::UserSpecifiedRejected& r) {
  const Json extra{{"import_name", r.import_name}};
  if (r.kind == "invalid_requirement")
    return RepairError(deprepair::ERROR_REQUIREMENT_INVALID, "只接受 `包名` 或 `包名>=版本` 这样的形态", extra, 400);
  return RepairError(deprepair::ERROR_NOT_ALLOWED, "这个 import 此刻不是来源未定的表外名，不能指定安装包", extra, 400);
}

// Reduces a planning entry to the four fields kept in the record. Specifiers ">=1.10" and "<2"
// become ">=1.10,<2"; without usable list items the single "specifier" field is used.
Json record_entry(const Json& entry) {
  std::vector<std::string> specs;
  if (entry.contains("specifiers") && entry["specifiers"].is_array())
    for (const auto& s : entry["specifiers"])
      if (s.is_string()) specs.push_back(s.get<std::string>());
  std::string spec = core::join(specs, ",");
  if (specs.empty()) spec = core::json_str(entry, "specifier");
  return Json{{"import_name", core::json_str(entry, "import_name")},
              {"distribution", core::json_str(entry, "distribution")},
              {"specifier", spec},
              {"resolution_source", core::json_str(entry, "resolution_source")}};
}

}  // namespace

void fill_install_entries(const depplan::JointPlan& joint, const std::vector<Json>& entries,
                          std::vector<std::string>& needed_imports, std::vector<Json>& record) {
  (void)joint;
  // Appends to both outputs and does not clear them. An entry without an import name is still
  // recorded, but adds nothing to the imports.
  for (const auto& e : entries) {
    const std::string name = core::json_str(e, "import_name");
    if (!name.empty()) needed_imports.push_back(name);
    record.push_back(record_entry(e));
  }
}

// Cheap refusals come first, then measuring and planning, and storing comes last, so a failure on
// the way leaves no plan in the table. Status 400 marks a request that cannot be accepted, and 409
// a plan that cannot go ahead.
PlanPtr create_joint_plan(const fs::path& project, const std::string& script, const CreateOptions& options) {
  // Taken before the measuring and checked again before the plan is built. A change of interpreter
  // selection in between would otherwise give a plan that mixes two states.
  const auto selection = deprepair::selection_signature(project);
  deprepair::refuse_if_pinned();
  if (deprepair::rounds_remaining(project, script) <= 0)
    throw RepairError(deprepair::ERROR_ROUNDS_EXHAUSTED, "这个脚本的自动依赖修复已经用满", Json::object(), 400);

  auto priv = private_python_target(project, script);
  Target automatic;
  if (priv)
    automatic = {priv->kind, priv->python, "private_python"};
  else
    automatic = joint_target_for(project, script);

  // A requested target changes the kind only; the interpreter found automatically is still used
  // for the run facts.
  const std::string kind = options.target_kind.empty() ? automatic.kind : options.target_kind;
  if (!core::contains(deprepair::TARGETS, kind))
    throw RepairError(deprepair::ERROR_NOT_ALLOWED, "未知的安装目标: '" + kind + "'", Json::object(), 400);
  // The rule works one way: a managed target may be requested while the project's own environment
  // is selected, but not the reverse.
  if (kind == deprepair::TARGET_PROJECT_VENV && automatic.kind != deprepair::TARGET_PROJECT_VENV)
    throw RepairError(deprepair::ERROR_NOT_ALLOWED, "这个项目此刻没有选中自己的虚拟环境，不能往里装", Json::object(), 400);
  const std::string& policy = options.scope_policy;
  if (!policy.empty() && policy != deprepair::SCOPE_POLICY_SWITCH)
    throw RepairError(deprepair::ERROR_NOT_ALLOWED, "未知的作用域策略: '" + policy + "'", Json::object(), 400);
  if (policy == deprepair::SCOPE_POLICY_SWITCH && kind != deprepair::TARGET_MANAGED)
    throw RepairError(deprepair::ERROR_NOT_ALLOWED, "只有 Quorvel 的受管环境能换成某个作用域", Json::object(), 400);

  MeasuredFacts facts;
  // Only the run facts are filled in; the install side stays null.
  if (priv && kind == deprepair::TARGET_MANAGED) {
    facts.run = priv->facts;
  } else {
    facts = facts_for(kind, automatic.python, project, true, policy == deprepair::SCOPE_POLICY_SWITCH);
  }
  const auto groups = selected_or(project, options.groups);

  depplan::JointPlan joint;
  try {
    joint = plan_with(project, script, facts.run, facts.install, kind, groups, options.user_specified,
                      options.extra_imports);
  } catch (const depplan::UserSpecifiedRejected& r) {
    throw user_specified_error(r);
  }
  joint = deprepair::with_scope_check(project, script, joint, kind, policy);

  const bool private_case = priv && kind == deprepair::TARGET_MANAGED;
  if (joint.status == depplan::STATUS_BLOCKED)
    throw RepairError(deprepair::ERROR_PLAN_BLOCKED, "联合计划不可执行", Json{{"joint", joint.to_payload()}}, 409);
  // With a private Python the plan goes on even if no package is missing, because the environment
  // itself still has to be created.
  if (joint.status == depplan::STATUS_NOTHING_NEEDED && !private_case)
    throw RepairError(deprepair::ERROR_PLAN_BLOCKED, "没有缺的依赖", Json{{"joint", joint.to_payload()}}, 409);

  const auto scope = deprepair::managed_scope(project, kind);
  std::string bound;
  if (kind == deprepair::TARGET_MANAGED) {
    // Checked just for managed targets. An existing project environment is used as it stands, with
    // its own interpreter as the bound one.
    managedenv::require_free_disk(project);
    bound = scope.bound_python;
  } else {
    bound = automatic.python;
  }

  std::vector<Json> entries = joint.install_entries();
  // A switch builds a new environment, so packages already satisfied must be entered too. Skipped
  // are entries without a distribution, adapter packages, and imports already listed as
  // install-only, which would otherwise appear twice.
  if (policy == deprepair::SCOPE_POLICY_SWITCH) {
    std::set<std::string> install_only_names, adapter_names;
    for (const auto& e : joint.install_only) install_only_names.insert(core::json_str(e, "import_name"));
    for (const auto& d : depplan::adapter_distributions()) adapter_names.insert(depresolve::normalize_distribution(d));
    for (const auto& s : joint.satisfied) {
      const std::string dist = depresolve::normalize_distribution(core::json_str(s, "distribution"));
      if (dist.empty() || adapter_names.count(dist) || install_only_names.count(core::json_str(s, "import_name")))
        continue;
      entries.push_back(s);
    }
  }

  deprepair::selection_unchanged(project, selection);

  auto plan = std::make_shared<JointRepairPlan>();
  plan->plan_id = deprepair::new_plan_id();
  plan->project = project.string();
  plan->project_id = deprepair::project_fp(project);
  plan->script = script;
  plan->target_kind = kind;
  plan->python = bound;
  // The fingerprint and the digests below record the state this plan was measured against, for the
  // run and the install side separately.
  plan->env_fingerprint = deprepair::fingerprint(kind, bound, project);
  plan->facts_digest = digest_of(facts.run);
  plan->facts_python = facts.python;
  plan->install_facts_digest = digest_of(facts.install);
  plan->requirements = joint.requirements;
  plan->constraints = joint.constraints;
  plan->hashes = joint.hashes;
  plan->require_hashes = joint.require_hashes;
  // A project's own environment gets no adapter packages, so its impact must not list them.
  plan->adapter = kind == deprepair::TARGET_MANAGED ? joint.adapter : std::vector<std::string>{};
  plan->identity = joint.identity;
  fill_install_entries(joint, entries, plan->needed_imports, plan->record);
  // The selection is free-form JSON, so its shape is checked; a missing or odd value leaves the
  // groups empty.
  if (joint.selection.is_object() && joint.selection.contains("selected_groups") &&
      joint.selection["selected_groups"].is_array())
    for (const auto& g : joint.selection["selected_groups"])
      if (g.is_string()) plan->groups.push_back(g.get<std::string>());
  plan->modifies_user_environment = kind == deprepair::TARGET_PROJECT_VENV;
  plan->creates_environment = scope.creates_environment;
  plan->created_at = core::now_seconds();
  plan->expires_at = plan->created_at + deprepair::PLAN_TTL_S;
  plan->joint = joint.to_payload();
  if (scope.private_python) plan->private_python = *scope.private_python;
  // Facts for a private Python may be put together without an interpreter, so such a plan is
  // marked to be formed again once the real one is there.
  plan->replan = !plan->private_python.is_null();
  plan->inputs_digest = joint.inputs_digest;
  plan->selection = selection;
  plan->scope_policy = policy;
  // Reads the plan's requirements and constraints, so it has to follow their assignment above.
  auto [drops, changes] = deprepair::effects(project, plan->requirements, plan->constraints, policy);
  plan->drops = drops;
  plan->changes = changes;
  plan->layers_digest = depplan::layer_digest(facts.run);
  plan->install_layers_digest = depplan::layer_digest(facts.install);
  plan->user_specified = joint.user_specified;
  plan->extra_imports = options.extra_imports;

  // Gathers the import names the plan depends on from needed, unknown, installed and
  // user-specified entries. The same name can come from several of them, hence the sorting and
  // removal of repeats before the digests are taken.
  std::vector<std::string> names;
  for (const auto& n : joint.needed) {
    const std::string m = core::json_str(n, "module");
    if (!m.empty()) names.push_back(m);
  }
  for (const auto& u : joint.unknown) names.push_back(u);
  for (const auto& e : entries) {
    const std::string m = core::json_str(e, "import_name");
    if (!m.empty()) names.push_back(m);
  }
  for (const auto& u : joint.user_specified) {
    const std::string m = core::json_str(u, "import_name");
    if (!m.empty()) names.push_back(m);
  }
  plan->names = sorted_unique(names);
  plan->names_digest = depplan::provider_digest(facts.run, plan->names);
  plan->install_names_digest = depplan::provider_digest(facts.install, plan->names);

  {
    // The lock covers just the table update. The probes and planning above run without it, so they
    // do not hold up other repair calls.
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    prune_locked();
    plans()[plan->plan_id] = plan;
  }
  log::info(deprepair::LOGGER, "联合依赖计划: %s → %s（%s）", core::join(plan->requirements, ", "),
            core::contains(deprepair::TARGETS, kind) ? kind : std::string("?"), script);
  return plan;
}

// Null stands for an unknown and an expired id alike. The returned pointer keeps the plan alive
// even if its table entry is dropped later.
PlanPtr get_joint_plan(const std::string& plan_id) {
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  prune_locked();
  auto it = plans().find(plan_id);
  return it == plans().end() ? nullptr : it->second;
}

// An id does not tell which flow formed it, so both are asked; erasing an unknown one does
// nothing. start_confirmed calls this while holding the repair lock, which works because that
// mutex is recursive.
void discard_plan(const std::string& plan_id) {
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  plans().erase(plan_id);
  if (auto flow = single_flow(); flow->discard) flow->discard(plan_id);
}

// Missing functions are filled with ones that throw MissingPiece, so callers can invoke
// create_plan and start_install without testing them. The discard function may remain empty.
void set_single_flow(SingleFlow flow) {
  const SingleFlow d = single_defaults();
  if (!flow.create_plan) flow.create_plan = d.create_plan;
  if (!flow.start_install) flow.start_install = d.start_install;
  std::lock_guard<std::mutex> g(single_mu);
  single_current = std::make_shared<const SingleFlow>(std::move(flow));
}

// ------------------------------------------------ confirmation, start, cancel

void check_confirmed(const JointRepairPlan* plan, const Json& confirmed_digest) {
  // Runs even without a plan: start_confirmed passes null to check the digest's form before it has
  // planned anything.
  if (!confirmed_digest.is_string() || confirmed_digest.get<std::string>().empty())
    throw RepairError(deprepair::ERROR_IMPACT_REQUIRED, "执行安装需要带上你确认时看到的影响摘要，请重新查看再确认。",
                      Json::object(), 400);
  if (!plan) return;
  // Recomputed from the plan, and sent back with its digest on a mismatch so the user can look at
  // the new impact and confirm that one.
  Json impact = plan->impact();
  const std::string digest = deprepair::impact_digest(impact);
  if (confirmed_digest.get<std::string>() != digest)
    throw RepairError(deprepair::ERROR_IMPACT_CHANGED, "要执行的安装影响与你确认的不一致，请重新查看再确认",
                      Json{{"impact", impact}, {"impact_digest", digest}}, 409);
}

namespace {

// The thread is detached and outlives the caller, so it takes copies, and its result is reported
// through progress and the listener instead of a return value.
void start_thread(const std::string& plan_id, const Listener& listener, const Json& digest) {
  std::thread([plan_id, listener, digest] {
    // Linux limits a thread name to 16 bytes including the terminator; a longer one makes the call
    // fail and leaves the name unset.
    pthread_setname_np(pthread_self(), std::string(THREAD_NAME).substr(0, 15).c_str());
    prepare_guarded(plan_id, listener, true, digest);
  }).detach();
}

Json join_running(const std::string& project_fp, const std::string& scope, const std::string& digest,
                  const Listener& listener, std::string& id_out) {
  // Finding the job, adding the listener and reading the progress form one step under the lock. An
  // empty id_out means there is no running job to join.
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  auto id = deprepair::joined_job(project_fp, scope, digest);
  if (!id || !deprepair::is_running(*id)) {
    id_out.clear();
    return Json(nullptr);
  }
  id_out = *id;
  if (listener) deprepair::add_listener(*id, listener);
  return depprogress::progress(*id);
}

}  // namespace

// Starts a plan that was already formed. False means the claim was refused and nothing was
// started.
bool prepare_async(const std::string& plan_id, const Listener& listener, const Json& confirmed_digest) {
  auto plan = get_joint_plan(plan_id);
  check_confirmed(plan.get(), confirmed_digest);
  const std::string fp = plan ? plan->project_id : "";
  const std::string digest = plan ? plan->impact_digest() : "";
  const std::string scope = plan ? plan_scope(*plan) : "";
  if (!deprepair::claim(plan_id, fp, digest, scope, deprepair::FLOW_JOINT)) return false;
  // Cancel and progress are set up before the thread starts, so a request that arrives at once
  // already finds the job.
  deprepair::register_cancel(plan_id);
  depprogress::begin(plan_id);
  start_thread(plan_id, listener, confirmed_digest);
  return true;
}

StartAnswer start_confirmed(const fs::path& project, const std::string& script, const Json& confirmed_digest,
                            const std::string& target_kind, const std::string& module,
                            const std::string& scope_policy, const Listener& listener) {
  // Checks the form only, which also makes the string conversion on the next line valid.
  check_confirmed(nullptr, confirmed_digest);
  const std::string digest = confirmed_digest.get<std::string>();
  const std::string fp = deprepair::project_fp(project);
  const std::string scope = script.empty() ? std::string() : deprepair::scope_of(script);
  {
    std::string id;
    // Looks for a running job with the same project, scope and digest before planning, which may
    // need slow probes.
    Json progress = join_running(fp, scope, digest, listener, id);
    if (!id.empty()) return {id, false, true, progress};
  }
  std::string plan_id, plan_digest;
  Json impact;
  // A module name selects the single-package flow; without one, a joint plan is formed.
  const bool single = !module.empty();
  if (single) {
    const Json formed = single_flow()->create_plan(project, script, module, target_kind);
    plan_id = core::json_str(formed, "plan_id");
    plan_digest = core::json_str(formed, "impact_digest");
    if (formed.contains("impact")) impact = formed["impact"];
  } else {
    CreateOptions o;
    o.target_kind = target_kind;
    o.scope_policy = scope_policy;
    auto plan = create_joint_plan(project, script, o);
    plan_id = plan->plan_id;
    impact = plan->impact();
    plan_digest = deprepair::impact_digest(impact);
  }
  // The new plan no longer matches what was confirmed. It is discarded at once instead of staying
  // until it expires, and the new impact goes into the error if the flow supplied one.
  if (plan_digest != digest) {
    discard_plan(plan_id);
    Json extra = Json::object();
    if (!impact.is_null()) extra = Json{{"impact", impact}, {"impact_digest", plan_digest}};
    throw RepairError(deprepair::ERROR_IMPACT_CHANGED, "要执行的安装影响与你确认的不一致，请重新查看再确认", extra, 409);
  }
  bool claimed = false;
  {
    // Planning took time, so another request may have started the same job meanwhile. Looking and
    // claiming under one lock keeps two requests from both seeing no job and both starting.
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    auto other = deprepair::joined_job(fp, scope, digest);
    if (!(other && deprepair::is_running(*other)))
      claimed = deprepair::claim(plan_id, fp, digest, scope, single ? deprepair::FLOW_SINGLE : deprepair::FLOW_JOINT);
  }
  // This request lost the race, so its plan goes and it joins the winner. If that job has ended by
  // now, the answer has an empty id and is neither started nor joined.
  if (!claimed) {
    discard_plan(plan_id);
    std::string id;
    Json progress = join_running(fp, scope, digest, listener, id);
    return {id, false, !id.empty(), id.empty() ? depprogress::progress("") : progress};
  }
  deprepair::register_cancel(plan_id);
  // Starting can throw, for example when no thread can be created or the single flow is not
  // installed. The cancel entry, the plan and the claim are then undone, since a claim left behind
  // would stand for a job that does not exist.
  try {
    if (single)
      single_flow()->start_install(plan_id, listener, confirmed_digest);
    else
      start_thread(plan_id, listener, confirmed_digest);
  } catch (...) {
    {
      std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
      deprepair::drop_cancel(plan_id);
      discard_plan(plan_id);
    }
    deprepair::release(plan_id);
    throw;
  }
  return {plan_id, true, false, depprogress::progress(plan_id)};
}

// Forms a single-package plan just to read its impact, then drops it. The digest stays useful,
// because start_confirmed forms the plan anew and compares digests, not plan ids.
Json preview_impact(const fs::path& project, const std::string& script, const std::string& module,
                    const std::string& target_kind) {
  const Json formed = single_flow()->create_plan(project, script, module, target_kind);
  discard_plan(core::json_str(formed, "plan_id"));
  return Json{{"impact", formed.contains("impact") ? formed["impact"] : Json(nullptr)},
              {"impact_digest", core::json_str(formed, "impact_digest")}};
}

// The commit check comes first, so a committed job answers "committed" even if its cancel entry is
// gone. Holding the lock across both checks keeps them consistent with other code that takes it.
Json cancel_status(const std::string& plan_id) {
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  if (deprepair::is_committed(plan_id)) return Json{{"accepted", false}, {"reason", "committed"}};
  if (!deprepair::request_cancel(plan_id)) return Json{{"accepted", false}, {"reason", "not_found"}};
  return Json{{"accepted", true}, {"reason", ""}};
}

// Follows the same rule as start_confirmed, an empty scope for an empty script, so both ways of
// starting claim under the same key.
std::string plan_scope(const JointRepairPlan& plan) {
  return plan.script.empty() ? std::string() : deprepair::scope_of(plan.script);
}

}  // namespace quorvel::jointprep
