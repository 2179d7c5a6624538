// The managed generation transaction, step by step: retire what nothing
// uses, find (or provision) the base interpreter, register the new
// generation before its folder exists, build its venv, install with the pip
// runner, verify (pip check, imports, distributions, worker self-test),
// write the commit mark and check the late cancel in one critical section,
// activate in one manifest write (the commit point), then record, invalidate
// and retire.
#include "quorvel/deprepair/genjob.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/depverify.h"
#include "quorvel/deprepair/envdiag.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/piprunner.h"
#include "quorvel/deprepair/privatepython.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/interp/workerpython.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quorvel::genjob {

using deprepair::RepairError;

namespace {


// Keeps the end of the output, where pip reports what went wrong. Cleaning comes before the cut,
// since a cut could split a value and leave a piece that sanitize no longer recognises.
std::string sanitized_tail(const std::string& text) { return core::utf8_suffix(piprunner::sanitize(text), 800); }

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

Json emit(const GenerationJob& job, const std::string& state, const Json& fields = Json::object()) {
  return job.emit ? job.emit(state, fields) : Json(nullptr);
}

// Swallows its own failure: callers are about to report the real reason, and an exception from
// here would replace it.
void mark_incomplete(const GenerationJob& job, const std::string& generation, const std::string& reason) {
  try {
    managedenv::mark_generation(job.project, generation, managedenv::STATE_INCOMPLETE, reason);
  } catch (const std::exception& e) {
    log::warning(deprepair::LOGGER, "新一代标记失败: %s", e.what());
  }
}

// Cancelling ends in a normal return value and not in an exception, so callers have to return this
// at once. The generation is empty when the job was cancelled before a name was chosen.
Json end_cancelled(const GenerationJob& job, const std::string& generation) {
  return emit(job, deprepair::STATE_CANCELLED,
              Json{{"code", deprepair::ERROR_CANCELLED},
                   {"result", Json{{"generation", generation}, {"activated", false}}}});
}

// The job history keeps times as seconds since the epoch, 3 decimals.
double now_stamp() { return std::round(core::now_seconds() * 1000) / 1000; }

}  // namespace

// ------------------------------------------------------------ in-use tests

bool generation_in_use(const fs::path& python) {
  // Any of three holders keeps a generation: a worker, a native session or a retained entry. Both
  // calls to managedenv::retire_unused in the transaction ask this, so a holder left out here
  // could lose its interpreter while using it.
  const std::string p = python.string();
  return pool::safe_workers_using(p) > 0 || !envlease::native_sessions_on(p).empty() ||
         !envlease::retained_on(p).empty();
}

bool private_runtime_in_use(const std::string& runtime_id, const fs::path& python) {
  // A reference from a managed environment is enough, even with no process running, because a venv
  // keeps depending on the files of its base interpreter.
  const auto refs = managedenv::referenced_base_runtimes();
  if (std::find(refs.begin(), refs.end(), runtime_id) != refs.end()) return true;
  const std::string p = python.string();
  return pool::safe_workers_using(p) > 0 || !envlease::native_sessions_on(p).empty();
}

// Compares resolved paths, so the private interpreter is recognised when base reaches it through a
// link. Every failure gives an empty id, which the transaction takes as a base that is not the
// private runtime.
std::string private_runtime_of(const fs::path& base) {
  try {
    auto source = privatepython::host_source();
    if (!source) return "";
    std::error_code e1, e2;
    const fs::path a = fs::canonical(privatepython::runtime_python(*source), e1);
    const fs::path b = fs::canonical(base, e2);
    // A failed canonical returns an empty path. Two failures would compare equal, so errors are
    // ruled out before the comparison.
    if (e1 || e2) return "";
    return a == b ? source->id() : "";
  } catch (...) {
    return "";
  }
}

// ------------------------------------------------------- private base

namespace {

struct Provisioned {
  std::string python, runtime;
  bool cancelled = false;
};

Provisioned provision_private_base(const GenerationJob& job, const deprepair::CancelEvent& cancel) {
  auto source = privatepython::host_source();
  if (!source) throw RepairError("private_python_not_offered", "这个目标上不提供私有 Python");
  const Json offer = job.private_plan.is_object() ? job.private_plan : Json::object();
  const std::string offered_id = core::json_str(offer, "id");
  // The job was confirmed for one offer. A host source that has changed since then makes the plan
  // stale; an offer without an id skips this test.
  if (!offered_id.empty() && offered_id != source->id())
    throw RepairError(deprepair::ERROR_PLAN_STALE, "确认之后要准备的 Python 换了一份");
  std::string origin = core::json_str(offer, "origin");
  if (origin.empty() && offer.contains("required") && offer["required"] == Json(false)) origin = "present";
  Json payload = privatepython::offer_payload(source).value_or(Json::object());
  static const std::vector<std::string> origins{"bundled", "cached", "download", "present"};
  payload["origin"] = core::contains(origins, origin) ? origin : privatepython::archive_origin(*source);
  privatepython::ProvisionOptions o;
  o.cancelled = [&cancel] { return cancel.is_set(); };
  o.required_origin = origin;
  o.progress = [&](const std::string& stage, int64_t done, int64_t total) {
    Json p = payload;
    const std::string host = privatepython::downloading_from(*source);
    if (!host.empty()) p["source_host"] = host;
    emit(job, deprepair::STATE_DOWNLOADING_PYTHON,
         Json{{"result", Json{{"download", Json{{"stage", stage}, {"done_bytes", done}, {"total_bytes", total}}},
                              {"private_python", p}}}});
  };
  o.progress("downloading", 0, source->size);
  fs::path python;
  try {
    python = privatepython::provision(source, o);
  } catch (const privatepython::ProvisionError& e) {
    if (e.code() == "private_python_cancelled") return {"", "", true};
    if (e.code() == "private_python_source_changed") throw RepairError(deprepair::ERROR_PLAN_STALE, e.message());
    throw RepairError(e.code(), e.message(), e.detail().is_object() ? e.detail() : Json::object());
  }
  deprepair::note_base_python(python.string());
  return {python.string(), source->id(), false};
}

// The job formed again on the real base interpreter (the plan was formed
// on provisional facts).
GenerationJob replan_on_base(const GenerationJob& job, const std::string& base) {
  auto facts = depplan::fresh_venv_facts(base, false, depplan::adapter_distributions());
  if (!facts) throw RepairError("private_python_launch_failed", "私有 Python 量不出目标事实");
  depplan::PlanOptions o;
  if (!job.groups.empty()) o.groups = job.groups;
  // The user's own requirements are handed over again by import name, so the new plan keeps them.
  // If the planner rejects them now, that counts as a change since the confirmation and the plan
  // is stale.
  for (const auto& u : job.user_specified)
    o.user_specified[core::json_str(u, "import_name")] = core::json_str(u, "requirement");
  o.extra_imports = job.extra_imports;
  depplan::JointPlan plan;
  try {
    plan = depplan::plan(job.project, job.script, facts, deprepair::TARGET_MANAGED, o);
  } catch (const depplan::UserSpecifiedRejected&) {
    throw RepairError(deprepair::ERROR_PLAN_STALE, "下载期间脚本或依赖声明发生了变化");
  }
  // The digest compares what the plan was formed from. A script or declaration edited during the
  // download stops the job here, before the resulting requirements are looked at.
  if (plan.inputs_digest != job.inputs_digest)
    throw RepairError(deprepair::ERROR_PLAN_STALE, "下载期间脚本或依赖声明发生了变化");
  auto blocked = [&plan] {
    return RepairError(deprepair::ERROR_PLAN_BLOCKED, "联合计划不可执行", Json{{"joint", plan.to_payload()}});
  };
  if (plan.status == depplan::STATUS_BLOCKED) throw blocked();
  GenerationJob next = job;
  next.replan = false;
  if (job.requested) {
    // A widened single-package repair: the requested package folded into
    // the plan formed on the real interpreter.
    auto folded = fold_requested(plan, *job.requested);
    if (!folded) throw blocked();
    next.delta = folded->requirements;
    next.constraints = folded->constraints;
    next.hashes.clear();
    next.require_hashes = false;
    next.needed_imports = folded->needed_imports;
    next.record = folded->record;
    // The identity copied from the confirmed job may not match the folded list; left empty,
    // run_generation_locked derives one from the final requirements and constraints.
    next.identity.clear();
    // The folded result has no adapter list of its own, so the confirmed one is passed back and
    // cannot cause a difference.
    verify_replanned_inputs(job, next, job.confirmed_inputs ? job.confirmed_inputs->adapter : std::vector<std::string>{});
    return next;
  }
  next.delta = plan.requirements;
  next.constraints = plan.constraints;
  next.hashes = plan.hashes;
  next.require_hashes = plan.require_hashes;
  next.needed_imports.clear();
  next.record.clear();
  for (const auto& e : plan.install_entries()) {
    const std::string name = core::json_str(e, "import_name");
    if (!name.empty()) next.needed_imports.push_back(name);
    std::vector<std::string> specs;
    if (e.contains("specifiers") && e["specifiers"].is_array())
      for (const auto& s : e["specifiers"])
        if (s.is_string()) specs.push_back(s.get<std::string>());
    next.record.push_back(Json{{"import_name", name},
                               {"distribution", core::json_str(e, "distribution")},
                               {"specifier", core::join(specs, ",")},
                               {"resolution_source", core::json_str(e, "resolution_source")}});
  }
  next.identity = plan.identity;
  verify_replanned_inputs(job, next, plan.adapter);
  return next;
}

}  // namespace

void verify_replanned_inputs(const GenerationJob& confirmed, const GenerationJob& next,
                             const std::vector<std::string>& adapter) {
  if (!confirmed.confirmed_inputs) return;
  auto key = [](const std::vector<std::string>& r, const std::vector<std::string>& c,
                const std::map<std::string, std::vector<std::string>>& h, bool rh, const std::vector<std::string>& a) {
    // Lists are sorted first, so a plan that gives a, b where the user confirmed b, a counts as
    // the same. A version bound that moved, one package more or a changed hash counts as a
    // difference.
    return Json{{"r", sorted(r)}, {"c", sorted(c)}, {"h", Json(h)}, {"rh", rh}, {"a", sorted(a)}};
  };
  const auto& ci = *confirmed.confirmed_inputs;
  if (key(ci.requirements, ci.constraints, ci.hashes, ci.require_hashes, ci.adapter) ==
      key(next.delta, next.constraints, next.hashes, next.require_hashes, adapter))
    return;
  // Starts from the impact the user saw and overwrites the fields that were recomputed, so the new
  // confirmation shows both together.
  Json impact = confirmed.confirmed_impact.is_object() ? confirmed.confirmed_impact : Json::object();
  impact["installs"] = sorted(next.delta);
  impact["constraints"] = sorted(next.constraints);
  impact["adapter"] = sorted(adapter);
  impact["require_hashes"] = next.require_hashes;
  const std::string message = "私有 Python 就位后重算出的安装内容与你确认的不一致，请重新查看再确认";
  // The failed state goes out first with the new impact; the exception that follows carries the
  // digest of that impact as well.
  emit(confirmed, deprepair::STATE_FAILED,
       Json{{"code", deprepair::ERROR_IMPACT_CHANGED}, {"error", message}, {"impact", impact}});
  throw RepairError(deprepair::ERROR_IMPACT_CHANGED, message,
                    Json{{"impact", impact}, {"impact_digest", deprepair::impact_digest(impact)}});
}

// Merges one requested package into a joint plan so that it appears once. If the plan already
// requires the distribution, the plan's own line is kept: with numpy>=1.24 in the plan and numpy
// requested, the requirements stay as they are, and the record describes numpy from the request.
std::optional<Widened> fold_requested(const depplan::JointPlan& joint, const depresolve::DependencyRequirement& req) {
  // In hash mode pip needs a hash for every requirement, and nothing here supplies one for the
  // requested package, so it cannot be added to such a plan.
  if (joint.status == depplan::STATUS_BLOCKED || joint.require_hashes) return std::nullopt;
  Widened w;
  const std::string wanted = depresolve::normalize_distribution(req.distribution);
  bool present = false;
  for (const auto& r : joint.requirements) {
    w.requirements.push_back(r);
    if (depresolve::normalize_distribution(genjob::name_of(r)) == wanted) present = true;
  }
  if (!present) w.requirements.push_back(req.requirement());
  w.record.push_back(Json{{"import_name", req.import_name},
                          {"distribution", req.distribution},
                          {"specifier", req.specifier},
                          {"resolution_source", req.resolution_source}});
  for (const auto& e : joint.install_entries()) {
    const std::string name = core::json_str(e, "import_name");
    if (!name.empty() && !core::contains(w.needed_imports, name)) w.needed_imports.push_back(name);
    const std::string dist = core::json_str(e, "distribution");
    // The request has already been recorded for this distribution, so a second entry is skipped.
    // This comes after the import name was added, so that import is still verified.
    if (depresolve::normalize_distribution(dist) == wanted) continue;
    const auto specs = core::json_strings(e.value("specifiers", Json::array()));
    const std::string source = core::json_str(e, "resolution_source");
    w.record.push_back(Json{{"import_name", name},
                            {"distribution", dist},
                            {"specifier", core::join(specs, ",")},
                            {"resolution_source", source.empty() ? "curated" : source}});
  }
  if (!req.import_name.empty() && !core::contains(w.needed_imports, req.import_name))
    w.needed_imports.push_back(req.import_name);
  w.constraints = joint.constraints;
  w.groups = core::json_strings(joint.selection.value("selected_groups", Json::array()));
  w.inputs_digest = joint.inputs_digest;
  return w;
}

// ---------------------------------------------------------- transaction

Json run_generation_locked(const GenerationJob& job_in, const deprepair::CancelEvent& cancel,
                           const std::string& lease_key) {
  // Expects the caller to hold the project's lease under lease_key. Failures leave by exception
  // and cancels through end_cancelled. Until activate succeeds the previous generation remains the
  // active one, so an early exit costs only the new one.
  GenerationJob job = job_in;
  const fs::path project = job.project;
  // The diagnostic must be set. It is shared with observe_generation, which stores it when the job
  // ends, and so the steps below fill in their fields before they throw.
  Json& diag = *job.diagnostic;
  require_record_sources(job.record);
  emit(job, deprepair::STATE_PREPARING);
  managedenv::retire_unused(project, [](const fs::path& p) { return generation_in_use(p); });

  std::optional<std::string> base = deprepair::base_python();
  std::string runtime_id;
  if ((!base || base->empty()) && job.provision_private) {
    auto got = provision_private_base(job, cancel);
    if (got.cancelled) return end_cancelled(job, "");
    base = got.python;
    runtime_id = got.runtime;
  }
  if (!base || base->empty())
    throw RepairError(deprepair::ERROR_MANAGED_UNAVAILABLE, "这台机器上没有可以用来创建环境的 Python");
  // Only now is the real base known. The job is replaced as a whole, so everything below must read
  // from job and not from job_in.
  if (job.replan) job = replan_on_base(job, *base);
  // The base found on the machine can itself be the private runtime from an earlier job; its id is
  // needed for the identity and is registered with the generation as its base runtime.
  if (runtime_id.empty()) runtime_id = private_runtime_of(*base);

  const auto requirements = generation_requirements(project, job.delta, job.require_hashes, job.replace_ledger);
  Json requested = Json::array();
  for (const auto& r : requirements) requested.push_back(name_of(r));
  // Noted before the install can fail, so the history of a failed job also says what was asked
  // for.
  diag["requested"] = requested;

  std::string identity = job.identity;
  // Sorted, so that the same requirements in another order give the same identity. The runtime id
  // is mixed in afterwards, so equal requirements on a private and on another base get different
  // identities.
  if (identity.empty())
    identity = depplan::short_digest(Json{{"requirements", sorted(requirements)}, {"constraints", sorted(job.constraints)}});
  if (!runtime_id.empty()) identity = depplan::short_digest(Json{{"identity", identity}, {"base_runtime", runtime_id}});
  const std::string generation = managedenv::fresh_generation(project, identity);

  // Nothing has been registered yet, so this cancel has nothing to mark; from registration on,
  // cancels mark the generation first.
  if (cancel.is_set()) return end_cancelled(job, generation);
  emit(job, deprepair::STATE_CREATING_ENV);
  try {
    managedenv::register_generation(project, generation, requirements, job.constraints, identity, *base, runtime_id);
  } catch (const managedenv::WriteFailed& e) {
    throw RepairError(deprepair::ERROR_MANAGED_WRITE_FAILED, std::string("环境清单写入失败: ") + e.message());
  }
  auto [created, detail] = managedenv::create_generation_venv(project, generation, *base);
  if (!created) {
    mark_incomplete(job, generation, "venv 创建失败");
    throw RepairError(deprepair::ERROR_MANAGED_CREATE_FAILED, sanitized_tail(detail));
  }
  const std::string python = managedenv::generation_python(project, generation).string();
  // The interpreter joins the lease as soon as it exists and before pip changes anything through
  // it.
  envlease::note_mutating_python(lease_key, python);
  if (cancel.is_set()) {
    mark_incomplete(job, generation, "已取消");
    return end_cancelled(job, generation);
  }
  {
    auto [rc, out] = piprunner::run({python, "-m", "pip", "--version"}, deprepair::PIP_PROBE_TIMEOUT_S);
    if (rc == piprunner::RC_ACTIVATION_UNAVAILABLE)
      throw RepairError(deprepair::CODE_CONDA_UNAVAILABLE, core::utf8_prefix(out, 400));
    if (rc != 0) {
      mark_incomplete(job, generation, "没有 pip");
      throw RepairError(deprepair::ERROR_MANAGED_BROKEN, sanitized_tail(out));
    }
  }

  emit(job, deprepair::STATE_INSTALLING);
  const fs::path plans_dir = managedenv::env_dir(project) / "plans" / generation;
  const auto files = write_plan_files(plans_dir, requirements, job.constraints, &job.hashes);
  // A function and not a fixed command, because run_pip_install decides which index to pass.
  auto build = [&](const std::optional<std::string>& index_url) {
    return pip_install_joint_argv(python, files.requirements, files.constraints, job.require_hashes, index_url);
  };
  const std::string id = job.progress_id;
  auto outcome = piprunner::run_pip_install(
      build, python, cancel, [&](const std::string& line) { if (job.on_log) job.on_log(line); },
      [&](const std::string& m) { depprogress::note_mirror(id, m, nullptr); },
      [&](const std::string& s) { depprogress::note_source(id, s, nullptr); });
  if (outcome.first == deprepair::ERROR_CANCELLED) {
    mark_incomplete(job, generation, "安装被取消");
    return end_cancelled(job, generation);
  }
  if (!outcome.first.empty()) {
    // Set before the throw, because the history is written as soon as the exception reaches
    // observe_generation.
    diag["pip_error_type"] = outcome.first;
    mark_incomplete(job, generation, "安装失败: " + outcome.first);
    Json extra = piprunner::not_found_extra(outcome.first, outcome.second, job.record, project, job.script);
    if (extra.is_object() && extra.contains("not_found")) {
      const std::string name = core::json_str(extra["not_found"], "name");
      if (!name.empty()) diag["failed"] = Json::array({name});
    }
    throw RepairError(outcome.first, sanitized_tail(outcome.second), extra.is_object() ? extra : Json::object());
  }
  if (job.attempted.size() == 3) {
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    deprepair::note_attempted(project, job.attempted[1], job.attempted[2]);
  }

  emit(job, deprepair::STATE_VERIFYING);
  {
    // This covers the whole environment and finds a conflict between packages that each installed
    // without an error.
    auto [rc, out] = piprunner::run(pip_check_argv(python), deprepair::PIP_PROBE_TIMEOUT_S);
    if (rc != 0) {
      mark_incomplete(job, generation, "依赖一致性检查未通过");
      throw RepairError(deprepair::ERROR_CONSISTENCY_FAILED, sanitized_tail(out));
    }
  }
  std::vector<std::string> imports = job.needed_imports;
  // matplotlib is checked even if the job did not ask for it: an environment that cannot import it
  // is not activated.
  if (std::find(imports.begin(), imports.end(), "matplotlib") == imports.end()) imports.push_back("matplotlib");
  try {
    depverify::verify_imports(python, imports);
  } catch (const RepairError& e) {
    // An unavailable conda launcher says nothing about the new environment, so that one error
    // passes without the mark, as in the pip probe above.
    if (e.code() != deprepair::CODE_CONDA_UNAVAILABLE) mark_incomplete(job, generation, "关键 import 失败");
    throw;
  }
  std::vector<Json> providers;
  try {
    providers = depverify::verify_distributions(python, job.record, job.delta, job.constraints, job.user_specified);
  } catch (const RepairError&) {
    mark_incomplete(job, generation, "装上的发行包与计划不符");
    throw;
  }
  if (cancel.is_set()) {
    mark_incomplete(job, generation, "验证期间取消");
    return end_cancelled(job, generation);
  }
  {
    auto selftest = piprunner::worker_self_test(python);
    if (!selftest.ok) {
      mark_incomplete(job, generation, "worker 自检未通过");
      throw piprunner::selftest_error(selftest);
    }
  }

  bool late_cancel = false;
  {
    // Check and mark share one lock. With a gap between them, a cancel could be accepted after the
    // check and the generation would still be activated. The cancelled exit waits until the lock
    // is released, so the manifest is not written while it is held.
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    if (cancel.is_set())
      late_cancel = true;
    else
      deprepair::mark_committed(id);
  }
  if (late_cancel) {
    mark_incomplete(job, generation, "验证期间取消");
    return end_cancelled(job, generation);
  }

  std::map<std::string, std::string> installed;
  Json inventory_facts = Json::array();
  // A failed inventory does not stop the job: installed stays empty and the ledger entries carry
  // an empty version. The history gets everything in the environment, while installed has only the
  // distributions of the record.
  if (auto inv = piprunner::inventory(python)) {
    for (const auto& [name, entry] : *inv) inventory_facts.push_back(Json{{"name", entry.name}, {"version", entry.version}});
    for (const auto& e : job.record) {
      const std::string dist = depresolve::normalize_distribution(core::json_str(e, "distribution"));
      auto it = inv->find(dist);
      if (!dist.empty() && it != inv->end()) installed[dist] = it->second.version;
    }
  }
  diag["installed"] = inventory_facts;

  const std::string scope = job.script.empty() ? std::string() : deprepair::scope_of(job.script);
  std::vector<Json> ledger;
  for (const auto& e : job.record) {
    const std::string dist = depresolve::normalize_distribution(core::json_str(e, "distribution"));
    if (dist.empty()) continue;
    auto it = installed.find(dist);
    ledger.push_back(managedenv::ledger_entry(core::json_str(e, "import_name"), dist, core::json_str(e, "specifier"),
                                              it == installed.end() ? "" : it->second, job.reason, scope));
  }
  try {
    // A replacing job passes the ledger in with the activation, so both change in one write.
    // Otherwise nullopt leaves the ledger to the merge step further down.
    managedenv::activate(project, generation, managedenv::python_version_of(python),
                         job.replace_ledger ? std::optional<std::vector<Json>>(ledger) : std::nullopt);
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
      // The job was marked committed before the write. Since the write failed, the mark is taken
      // back, or the job would count as committed with the old generation still active.
      deprepair::state().committed.erase(id);
    }
    mark_incomplete(job, generation, "激活清单写入失败");
    const auto* wf = dynamic_cast<const Error*>(&e);
    throw RepairError(deprepair::ERROR_MANAGED_WRITE_FAILED,
                      std::string("环境清单写入失败: ") + (wf ? wf->message() : std::string(e.what())));
  }
  diag["committed"] = true;
  diag["activated_at"] = now_stamp();
  diag["generation"] = projectenv::environment_generation(python);

  // After the commit point nothing undoes the activation: later steps only
  // log their failures.
  auto after = [&](const char* what, const std::function<void()>& step) {
    try {
      step();
    } catch (const std::exception& e) {
      log::warning(deprepair::LOGGER, "换代之后的一步失败（%s）: %s", what, e.what());
    }
  };
  after("snapshot", [&] { managedenv::record_snapshot(project, "after-" + job.label, piprunner::freeze(python)); });
  // A replaced ledger was already written by activate. Here each new entry first removes its
  // provider peers, so the ledger does not list both a distribution and the one it took the place
  // of.
  if (!job.replace_ledger) {
    after("ledger", [&] {
      for (const auto& entry : ledger) {
        for (const auto& peer : depresolve::provider_peers(core::json_str(entry, "distribution")))
          managedenv::forget_install(project, peer);
        managedenv::record_install(project, entry);
      }
    });
  }
  after("interpreter decision", [&] {
    healthprobe::ProbeArgs a;
    a.python = python;
    Json health = healthprobe::probe_environment(a);
    projectenv::RememberArgs ra;
    ra.python = python;
    ra.automatic = false;
    ra.trigger = deprepair::TRIGGER_DEPENDENCY_REPAIR;
    // The environment is remembered in either case; only a passing probe is stored with it.
    if (core::json_bool(health, "ok")) ra.health = health;
    projectenv::remember(project, ra);
    diag["adopted_at"] = now_stamp();
  });
  // Comes after the decision is stored, so a worker started after the invalidation can already
  // find the new interpreter. A job for one script invalidates that script only; a job without one
  // invalidates the whole project.
  after("pool", [&] {
    workerpython::note_project_python_ok(python);
    workerpython::reset_worker_python();
    if (!job.script.empty()) {
      pool::InvalidateOptions io;
      io.figures_dir = project.string();
      pool::invalidate(job.script, io);
      deprepair::note_round(project, job.script);
      deprepair::clear_gate_skipped(project, job.script);
    } else {
      pool::invalidate_project(project.string());
    }
    depplan::reset_cache(python);
    projectenv::reset_cache(project);
  });
  std::vector<std::string> retired;
  // The old generation can go only if the invalidation has freed it; generation_in_use keeps it
  // while a worker or session still holds it, and a later job tries again at its start.
  after("retirement", [&] {
    retired = managedenv::retire_unused(project, [](const fs::path& p) { return generation_in_use(p); });
  });
  // Follows the retirement of generations, because a runtime counts as used as long as a
  // generation refers to it.
  after("private runtime", [&] {
    if (!runtime_id.empty())
      if (auto source = privatepython::host_source()) privatepython::touch(*source);
    privatepython::retire_unused([](const std::string& rid, const fs::path& p) { return private_runtime_in_use(rid, p); });
  });

  std::vector<std::string> dists;
  for (const auto& e : job.record) dists.push_back(core::json_str(e, "distribution"));
  Json installed_json = Json::object();
  for (const auto& [k, v] : installed) installed_json[k] = v;
  Json result{{"ok", true},
              {"python", python},
              {"target_kind", deprepair::TARGET_MANAGED},
              {"generation", generation},
              {"activated", true},
              {"installed", installed_json},
              {"providers", depverify::provider_receipt(job.record, providers, installed, generation)},
              {"retired", retired}};
  after("unreadable notes", [&] { depverify::note_unreadable_installs(project, job.record, python); });
  emit(job, deprepair::STATE_DONE, Json{{"result", result}});
  log::info(deprepair::LOGGER, "受管环境换代: %s → %s（装 %d 条）", project.string(), generation,
            static_cast<int>(requirements.size()));
  return result;
}

// Runs the job on a copy whose emit is wrapped, and writes one history record at its end. The end
// can show up as a terminal state, a returned result or an exception, and one job can show two of
// them; the first one wins through the once flag, and the rest do nothing.
Json observe_generation(const GenerationJob& job_in, const Runner& runner) {
  GenerationJob job = job_in;
  auto diag = job.diagnostic;
  (*diag)["started_at"] = now_stamp();
  auto once = std::make_shared<std::once_flag>();
  const fs::path project = job.project;
  const std::string id = job.progress_id;
  auto record = [diag, once, project, id](const std::string& outcome, const std::string& code) {
    std::call_once(*once, [&] {
      (*diag)["outcome"] = outcome;
      (*diag)["error_code"] = code.empty() ? Json(nullptr) : Json(code);
      (*diag)["finished_at"] = now_stamp();
      std::string source;
      {
        std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
        source = core::json_str(depprogress::progress(id), "pypi_source");
      }
      // The history accepts a closed list of sources; custom and mirror are its names for these
      // two, and a name outside the list would be stored as unknown.
      if (source == piprunner::SOURCE_USER_CONFIG) source = "custom";
      if (source == piprunner::SOURCE_MIRROR) source = "mirror";
      if (!source.empty()) (*diag)["source"] = source;
      try {
        envdiag::record_job(project, *diag);
      } catch (...) {
      }
    });
  };
  Emit inner = job.emit;
  job.emit = [inner, record](const std::string& state, const Json& fields) {
    Json written = inner ? inner(state, fields) : Json(nullptr);
    if (deprepair::is_terminal(state)) record(state, core::json_str(fields, "code"));
    return written;
  };
  try {
    Json result = runner(job);
    if (result.is_object() && core::json_bool(result, "ok"))
      record("done", "");
    else
      record(result.is_object() && result.contains("state") ? core::json_str(result, "state") : "unknown", "");
    return result;
  } catch (const Error& e) {
    record("failed", e.code());
    throw;
  } catch (...) {
    record("failed", "");
    throw;
  }
}

Json run_generation(const GenerationJob& job, const deprepair::CancelEvent& cancel) {
  return observe_generation(job, [&cancel](const GenerationJob& j) {
    const fs::path project = j.project;
    // The lease holds the project's managed key (other installs of this
    // environment fail at once) and, once it exists, the new generation's
    // interpreter; the active generation's interpreter stays out of it, so
    // that renders keep starting and reusing workers on it while the new
    // generation is built beside it (its files never change).
    const std::string key = deprepair::env_key(deprepair::TARGET_MANAGED, "", project);
    try {
      // The lease lasts to the end of this scope, so it covers the whole transaction and is
      // released on an exception too.
      pool::MutatingEnvironment lease(key, std::nullopt, false);
      if (j.refuse_pinned) deprepair::refuse_if_pinned();
      return run_generation_locked(j, cancel, key);
    } catch (const envlease::EnvironmentBusy& busy) {
      // Converted inside the observed runner, so a job that found the environment busy is also
      // recorded as failed with its code.
      throw deprepair::busy_error(busy);
    }
  });
}

}  // namespace quorvel::genjob
