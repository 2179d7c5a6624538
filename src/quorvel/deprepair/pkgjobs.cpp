/*
 * Plans, runs and lists package changes in a project's managed Python environment.
 * create_package_job checks a request and stores it under a random id until it expires;
 * run_package_job or its async form claims that id, run_claimed carries it out under an
 * environment lease, and finish erases it. A project without an environment gets a new generation
 * through run_creating, an existing one is changed by run_in_place. The job table, the progress
 * records and the claims share one recursive repair lock, while callbacks are called after
 * emit_job gives it up. recover_interrupted separately checks environments whose change was cut
 * short.
 */
#include "quorvel/deprepair/pkgjobs.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/depprogress.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/genjob.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/interp/workerpython.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>

namespace quorvel::pkgjobs {

namespace {

using deprepair::RepairError;

// Both spellings are listed because environment variable names are case-sensitive here. The
// listing reports only whether one is set, not its value.
const char* const PROXY_VARIABLES[] = {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"};

// The job table; read and written under the repair lock.
std::map<std::string, PackageJob>& jobs() {
  // Built on first use, so code that runs during static initialisation can reach the table
  // whatever order the program's files are initialised in.
  static std::map<std::string, PackageJob> table;
  return table;
}

// The caller holds the repair lock. A job whose expires_at equals now is already expired, the same
// rule as in get_package_job. Dropping a job that is running does no harm to the run, which works
// on its own copy.
void drop_expired_locked(double now) {
  for (auto it = jobs().begin(); it != jobs().end();)
    it = it->second.expires_at <= now ? jobs().erase(it) : std::next(it);
}

// The variable exists only so that the lambda runs once at load time and adds the reset step. With
// a fingerprint the step drops that project's jobs, without one it empties the table. It takes no
// lock itself, so the repair lock has to be held when it is called.
const bool registered = [] {
  deprepair::add_reset_step([](const std::optional<std::string>& fp) {
    for (auto it = jobs().begin(); it != jobs().end();)
      it = !fp || it->second.project_id == *fp ? jobs().erase(it) : std::next(it);
  });
  return true;
}();

// Replaces every occurrence of {key}. The search starts again from the front after each
// replacement, so value must not contain the placeholder itself or the loop would not end.
std::string with_value(std::string text, const std::string& key, const std::string& value) {
  const std::string k = "{" + key + "}";
  for (size_t at; (at = text.find(k)) != std::string::npos;) text.replace(at, k.size(), value);
  return text;
}

// Keeps the last n bytes, less if the cut would fall inside a UTF-8 character. With 1000 bytes and
// n = 800 the cut is at 200; if bytes 200 and 201 are continuation bytes (10xxxxxx), it moves to
// 202 and 798 bytes remain. Sanitising comes first, so the cut cannot split text that sanitize
// needs to see whole.
std::string tail(const std::string& text, size_t n) {
  const std::string s = piprunner::sanitize(text);
  if (s.size() <= n) return s;
  size_t from = s.size() - n;
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) ++from;
  return s.substr(from);
}

// This key depends on the project and not on an interpreter path, so it can be leased before any
// environment exists.
std::string managed_key(const fs::path& project) {
  return deprepair::env_key(deprepair::TARGET_MANAGED, "", project);
}

std::optional<std::string> managed_python(const fs::path& project) {
  if (auto p = managedenv::python_of(project)) return p->string();
  return std::nullopt;
}

// Both keys are tested because run_claimed leases the project key when it creates an environment
// and the interpreter path when it changes one. Testing one alone would miss the other kind of
// run.
bool busy(const fs::path& project, const std::optional<std::string>& python) {
  if (envlease::is_mutating_key(managed_key(project))) return true;
  return python && envlease::is_mutating(*python);
}

// Starts from an explicit array so that an empty list is sent as [] and not as null.
Json strings(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// ------------------------------------------------------------ listing

Json managed_capability(bool exists) {
  // Starts out as available. It turns unavailable only when the answer is a definite no, no
  // environment exists and no private Python is on offer.
  Json cap{{"available", true}, {"reason", ""}};
  const std::optional<bool> known = deprepair::managed_available();
  // An empty optional means the answer is not known yet, which is not a no. The caller then sees
  // available, with checking added when there is no environment to use meanwhile.
  if (!known) {
    if (!exists) cap["checking"] = true;
    return cap;
  }
  if (*known) return cap;
  std::optional<Json> offer;
  // A failing offer counts as no offer, so the listing still gets an answer. create_package_job
  // treats the same failure as a refusal.
  try {
    offer = deprepair::private_python_offer();
  } catch (const std::exception&) {
    offer.reset();
  }
  if (offer && !offer->is_null()) cap["private_python"] = *offer;
  if (!exists && !(offer && !offer->is_null())) {
    cap["available"] = false;
    cap["reason"] = deprepair::ERROR_MANAGED_UNAVAILABLE;
  }
  const auto rejected = managedenv::rejected_python_versions();
  if (!rejected.empty()) {
    auto parts = core::split(rejected.front(), '.');
    if (parts.size() > 3) parts.resize(3);
    std::string version;
    for (size_t i = 0; i < parts.size(); ++i) version += (i ? "." : "") + parts[i];
    int major = 0, minor = 0;
    try {
      // stoi throws on text that is not a number, and whatever was not read stays 0. So "3.x"
      // gives major 3 and minor 0, which ends up as older.
      major = parts.size() > 0 ? std::stoi(parts[0]) : 0;
      minor = parts.size() > 1 ? std::stoi(parts[1]) : 0;
    } catch (const std::exception&) {
    }
    // 3.15 and 4.0 count as newer, 3.9 as older. The limit is written here and not taken from
    // range below, so it has to move together with the supported range.
    const bool newer = major > 3 || (major == 3 && minor >= 15);
    const Json range = deprepair::supported_python_range();
    cap["rejected_python"] = Json{{"version", version},
                                  {"direction", newer ? "newer" : "older"},
                                  {"min", core::json_str(range, "min", "3.10")},
                                  {"max", core::json_str(range, "max", "3.14")}};
  }
  return cap;
}

// Entries without a distribution name are dropped, since the callers look packages up by that
// name.
std::vector<Json> recorded_entries(const fs::path& project) {
  std::vector<Json> out;
  for (const auto& e : managedenv::ledger_entries(project))
    if (e.is_object() && !core::json_str(e, "distribution").empty()) out.push_back(e);
  return out;
}

// Rounds down, so 12.9 becomes 12. A value that is not a number gives 0.
long long whole_seconds(const Json& v) {
  return v.is_number() ? static_cast<long long>(std::floor(v.get<double>())) : 0;
}

// ---------------------------------------------------------------- events

// Writes the job's progress record and hands a copy to the callback
// outside the lock.
Json emit_job(const std::string& id, const std::string& state, const Callback& cb, const PackageJob* job = nullptr,
              const std::string& code = "", const std::optional<std::string>& error = std::nullopt,
              const std::optional<Json>& result = std::nullopt) {
  Json copy;
  {
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    auto& table = deprepair::state().progress;
    auto it = table.find(id);
    // Starts from the existing record, so the log and an earlier result survive a change of state.
    // Only a first record begins with an empty log.
    Json rec = it != table.end() ? it->second : Json{{"log", ""}};
    rec["job_id"] = id;
    rec["plan_id"] = id;
    rec["state"] = state;
    rec["code"] = code;
    rec["error"] = error ? Json(*error) : Json(nullptr);
    // A result passed in replaces the old one; without one the earlier result stays. A new record
    // gets null, so readers can count on the key being there.
    if (result) rec["result"] = *result;
    else if (!rec.contains("result")) rec["result"] = nullptr;
    if (job) {
      rec["op"] = job->op;
      rec["distribution"] = job->distribution;
      rec["requirement"] = job->requirement;
    }
    table[id] = rec;
    depprogress::bump_progress(id);
    // Once the job has ended, a cancel reaches nothing, even while the run
    // still tidies up after its last record.
    if (deprepair::is_terminal(state)) deprepair::drop_cancel(id);
    copy = rec;
  }
  // A slow callback here does not keep other threads from the progress table. The lock is
  // recursive, so this holds only as long as the caller of emit_job does not hold it too.
  if (cb) cb(copy);
  return copy;
}

// ------------------------------------------------------------------ run

struct Cancelled {};

// version is empty after an uninstall, and after a creation whose inventory could not supply it.
Json result_of(const PackageJob& job, const std::string& version, const std::string& python_version) {
  return Json{{"ok", true},
              {"op", job.op},
              {"distribution", job.distribution},
              {"version", version},
              {"python_version", python_version}};
}

std::string manifest_python_version(const fs::path& project) {
  auto m = managedenv::read_manifest(project);
  return m ? core::json_str(*m, "python_version") : "";
}

// Builds a new environment that contains the requested package from the start, by passing genjob a
// delta of one requirement. run_claimed already holds the lease on lease_key when this is called.
Json run_creating(const PackageJob& job, const deprepair::CancelEvent& cancel, const Callback& cb,
                  const std::string& lease_key) {
  const fs::path project = job.project;
  const std::string name = depresolve::normalize_distribution(job.distribution);
  // create_package_job forms requirement as name plus specifier, so cutting off the name leaves
  // the specifier: "numpy>=1.26" gives ">=1.26", and a bare "numpy" gives an empty string.
  const std::string specifier = job.requirement.substr(job.distribution.size());
  genjob::GenerationJob g;
  g.progress_id = job.job_id;
  g.project = job.project;
  g.delta = {job.requirement};
  g.record = {Json{{"import_name", ""},
                   {"distribution", job.distribution},
                   {"specifier", specifier},
                   {"resolution_source", "user_specified"}}};
  g.reason = managedenv::REASON_USER;
  // Turns the generation's events into records of this job. It holds job and cb by reference, so
  // it must not be called after run_creating returns.
  g.emit = [&job, &cb](const std::string& state, const Json& fields) -> Json {
    // The job emits its own done, with the installed version.
    if (state == deprepair::STATE_DONE) return depprogress::progress(job.job_id);
    std::optional<std::string> error;
    if (fields.contains("error") && fields["error"].is_string()) error = fields["error"].get<std::string>();
    std::optional<Json> result;
    if (fields.contains("result")) result = fields["result"];
    return emit_job(job.job_id, state, cb, &job, core::json_str(fields, "code"), error, result);
  };
  g.on_log = [&job, &cb](const std::string& line) { depprogress::append_log(job.job_id, line + "\n", cb); };
  g.label = job.op + "-" + job.distribution;
  // Follows the offer stored when the job was planned and does not ask again, so the run uses the
  // private Python that payload() showed.
  g.provision_private = !job.private_python.is_null();
  g.private_plan = job.private_python;
  Json r = genjob::observe_generation(
      g, [&](const genjob::GenerationJob& j) { return genjob::run_generation_locked(j, cancel, lease_key); });
  // Anything but ok is handed back unchanged. run_claimed then checks whether it carries a
  // terminal state.
  if (!r.is_object() || r.value("ok", false) != true) return r;
  std::string version;
  // The interpreter is looked up afresh because job.python is empty for a job that creates its
  // environment. If it or its inventory cannot be read, the job still ends as done, with an empty
  // version.
  if (auto py = managed_python(project)) {
    if (auto inv = piprunner::inventory(*py)) {
      auto it = inv->find(name);
      if (it != inv->end()) version = it->second.version;
    }
  }
  Json out = result_of(job, version, manifest_python_version(project));
  out["generation"] = r.value("generation", Json(""));
  out["providers"] = r.value("providers", Json::array());
  log::info(deprepair::LOGGER, "包操作完成: %s %s %s", job.op, job.distribution, version);
  return emit_job(job.job_id, deprepair::STATE_DONE, cb, &job, "", std::nullopt, out);
}

// Changes the existing environment in a fixed order: snapshot, interruption mark, pip, inventory
// check, health probe, worker self-test, ledger, ready mark. Cancelling has an effect up to the
// end of pip; after that the checks run through, so the state of a changed environment is always
// settled by them or by an error.
Json run_in_place(const PackageJob& job, const deprepair::CancelEvent& cancel, const Callback& cb) {
  const fs::path project = job.project;
  const std::string& python = job.python;
  const std::string name = depresolve::normalize_distribution(job.distribution);
  const std::string incomplete = job.op + " 被取消";
  // Nothing has touched the environment yet: a cancel leaves it as it was.
  if (cancel.is_set()) throw Cancelled{};
  piprunner::require_pip(python, deprepair::ERROR_MANAGED_BROKEN);
  const std::string label = job.op + "-" + job.distribution;
  // require_pip and freeze both run the interpreter and may take a while, so the cancel is tested
  // again after each. The test after the snapshot is the last one before the environment is marked
  // as changing.
  if (cancel.is_set()) throw Cancelled{};
  managedenv::record_snapshot(project, "before-" + label, piprunner::freeze(python));
  if (cancel.is_set()) throw Cancelled{};
  // Marked before pip touches the generation and cleared when this job
  // ends by itself: a mark left behind tells a restarted engine that the
  // change was cut short (recover_interrupted).
  managedenv::mark_mutating(project, job.op, job.distribution);
  // A destructor clears the mark on a plain return as well as on RepairError or Cancelled. Only
  // the death of the process leaves it behind, which is the case it exists for. It refers to the
  // local project, which is declared earlier and so outlives it.
  struct ClearMark {
    const fs::path& project;
    ~ClearMark() { managedenv::clear_mutating(project); }
  } clear_mark{project};
  emit_job(job.job_id, deprepair::STATE_INSTALLING, cb, &job);
  auto on_log = [&](const std::string& line) { depprogress::append_log(job.job_id, line + "\n", cb); };
  piprunner::Result pr;
  if (job.op == OP_UNINSTALL) {
    pr = piprunner::pip_uninstall(python, job.distribution, cancel, on_log);
  } else {
    pr = piprunner::pip_install(
        python, job.requirement, cancel, on_log, job.op == OP_UPDATE,
        [&](const std::string& mirror) { depprogress::note_mirror(job.job_id, mirror, cb); },
        [&](const std::string& source) { depprogress::note_source(job.job_id, source, cb); });
  }
  if (pr.first == deprepair::ERROR_CANCELLED) {
    // pip that never started changed nothing; one stopped half-way may have.
    if (pr.second.empty()) throw Cancelled{};
    // Marked before the final record goes out, so a listener that lists the packages on that event
    // already finds the environment incomplete.
    managedenv::mark_incomplete(project, incomplete);
    return emit_job(job.job_id, deprepair::STATE_CANCELLED, cb, &job, deprepair::ERROR_CANCELLED,
                    std::string("已取消"));
  }
  // The first part of the pair is the error code and is empty on success. Only the end of the
  // output is kept, as pip prints its deciding error last.
  if (!pr.first.empty()) throw RepairError(pr.first, tail(pr.second, 800));

  emit_job(job.job_id, deprepair::STATE_VERIFYING, cb, &job);
  // pip's exit alone is not taken as proof; the packages are read again. An unreadable inventory
  // fails all operations, since it can show neither that a package is gone nor that it is there.
  // For install and update this also means inv->at(name) below finds its entry.
  auto inv = piprunner::inventory(python);
  const bool present = inv && inv->count(name) > 0;
  if (job.op == OP_UNINSTALL && (!inv || present))
    throw RepairError(ERROR_STILL_INSTALLED, with_value("pip 退出了，但 {distribution} 还在", "distribution", job.distribution));
  if (job.op != OP_UNINSTALL && !present)
    throw RepairError(ERROR_NOT_FOUND_AFTER,
                      with_value("pip 退出了，但环境里没有 {distribution}", "distribution", job.distribution));

  healthprobe::ProbeArgs pa;
  pa.python = python;
  // Runs after an uninstall too, because removing a package can break others that import it.
  Json health = healthprobe::probe_environment(pa);
  // Tested before the general ok check, so this case keeps its own error code and does not mark
  // the environment incomplete.
  if (core::json_str(health, "code") == healthprobe::CODE_CONDA)
    throw RepairError(deprepair::CODE_CONDA_UNAVAILABLE, core::json_str(health, "detail", "conda"));
  if (!core::json_bool(health, "ok")) {
    managedenv::mark_incomplete(project, job.op + " 之后 matplotlib 不可用");
    std::string detail = core::json_str(health, "detail");
    // The code stands in when the probe gave no detail, so the user does not get a blank message.
    throw RepairError(deprepair::ERROR_MANAGED_BROKEN, detail.empty() ? core::json_str(health, "code") : detail);
  }
  piprunner::SelfTest st = piprunner::worker_self_test(python);
  if (!st.ok) {
    managedenv::mark_incomplete(project, job.op + " 之后 worker 自检未通过");
    throw RepairError(deprepair::ERROR_MANAGED_BROKEN, tail(st.detail, 800));
  }
  // Taken only after the checks have passed, so an "after-" snapshot describes an environment that
  // worked.
  managedenv::record_snapshot(project, "after-" + label, piprunner::freeze(python));

  std::string version;
  std::string import_name;
  if (job.op == OP_UNINSTALL) {
    managedenv::forget_install(project, job.distribution);
  } else {
    version = inv->at(name).version;
    // An entry recorded earlier keeps its import name and its reason. Updating a package that was
    // first installed for another reason therefore does not turn it into a user's choice;
    // REASON_USER applies only when no reason is on record.
    auto prior = managedenv::installed_entry(project, job.distribution);
    import_name = prior ? core::json_str(*prior, "import_name") : "";
    const std::string reason = prior ? core::json_str(*prior, "reason") : "";
    managedenv::record_install(
        project, managedenv::ledger_entry(import_name, job.distribution, job.requirement.substr(job.distribution.size()),
                                          version, reason.empty() ? managedenv::REASON_USER : reason));
  }
  // Reached only when pip, the inventory, the health probe and the self-test all agree. Moving it
  // up would declare an unchecked environment ready.
  managedenv::mark_ready(project);
  // A successful install or update also makes this interpreter the project's remembered one. An
  // uninstall leaves that choice as it was.
  if (job.op != OP_UNINSTALL) {
    projectenv::RememberArgs ra;
    ra.python = python;
    ra.automatic = false;
    ra.trigger = TRIGGER_PACKAGE_MANAGEMENT;
    ra.health = health;
    projectenv::remember(project, ra);
    workerpython::note_project_python_ok(python);
  }
  workerpython::reset_worker_python();

  Json out = result_of(job, version, core::json_str(health, "python_version", manifest_python_version(project)));
  // The provider entry carries the normalised name, while the result's own distribution field
  // keeps the spelling of the request. generation is empty because an in-place change creates
  // none.
  if (job.op != OP_UNINSTALL)
    out["providers"] = Json::array({Json{{"import_name", import_name},
                                         {"distribution", name},
                                         {"version", version},
                                         {"source", "user_specified"},
                                         {"provenance", ""},
                                         {"generation", ""}}});
  log::info(deprepair::LOGGER, "包操作完成: %s %s %s", job.op, job.distribution, version);
  return emit_job(job.job_id, deprepair::STATE_DONE, cb, &job, "", std::nullopt, out);
}

// The run of a claimed job: its cancel event is registered already.
Json run_claimed(const PackageJob& job, const deprepair::CancelHandle& cancel, const Callback& cb) {
  // Turns each expected outcome into a final progress record instead of letting the exception out,
  // so the callers can go on to finish().
  const fs::path project = job.project;
  Json last;
  try {
    emit_job(job.job_id, deprepair::STATE_PREPARING, cb, &job);
    // The fingerprint was taken when the job was planned. If the environment has changed since,
    // what the user confirmed, such as the list of dependents, may no longer hold, so the job is
    // refused.
    if (deprepair::fingerprint_managed(project) != job.env_fingerprint)
      throw RepairError(deprepair::ERROR_PLAN_STALE, "确认期间目标环境发生了变化");
    // These are the two keys that busy() tests: the project key when there is no interpreter yet,
    // otherwise the interpreter path.
    const std::string key = job.python.empty() ? managed_key(project) : job.python;
    // The inner try turns a refused lease into a RepairError, which the handlers below then report
    // like any other. It also bounds the lease, which is given back before the caches are reset.
    try {
      std::optional<std::string> interp;
      if (!job.python.empty()) interp = job.python;
      pool::MutatingEnvironment lease(key, interp, true);
      // A cancel may have arrived while the lease was being taken, and nothing has been changed so
      // far.
      if (cancel->is_set()) throw Cancelled{};
      last = job.creates_environment ? run_creating(job, *cancel, cb, key) : run_in_place(job, *cancel, cb);
    } catch (const envlease::EnvironmentBusy& b) {
      throw deprepair::busy_error(b);
    }
  } catch (const Cancelled&) {
    // Cancelled does not derive from std::exception, so the general handlers, here and in between,
    // do not mistake it for a failure.
    last = emit_job(job.job_id, deprepair::STATE_CANCELLED, cb, &job, deprepair::ERROR_CANCELLED,
                    std::string("已取消"));
  } catch (const RepairError& e) {
    depprogress::log_repair_failure("包操作", job.job_id, e.code());
    last = emit_job(job.job_id, deprepair::STATE_FAILED, cb, &job, e.code(),
                    e.message().empty() ? e.code() : e.message());
  } catch (const std::exception& e) {
    log::error(deprepair::LOGGER, "包操作异常: %s", e.what());
    last = emit_job(job.job_id, deprepair::STATE_FAILED, cb, &job, deprepair::ERROR_INSTALL_FAILED,
                    std::string(e.what()));
  }
  // Whatever the outcome, pip may have changed the environment: the facts
  // measured before (the pre-run gate's and the joint plan's) are stale, as
  // after a single repair or a generation transaction.
  if (!job.python.empty()) depplan::reset_cache(job.python);
  projectenv::reset_cache(project);
  // A generation's own result may lack a final state. The stored progress record is returned in
  // that case.
  if (!last.is_object() || !deprepair::is_terminal(core::json_str(last, "state")))
    last = depprogress::progress(job.job_id);
  return last;
}

// Looks the job up and claims it with its cancel event, all under the
// repair lock; a refusal changes nothing.
std::pair<PackageJob, deprepair::CancelHandle> claim_job(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  // get_package_job takes the same lock again, which works because it is recursive. An expired job
  // is refused just like an unknown one.
  auto job = get_package_job(id);
  if (!job) throw RepairError(deprepair::ERROR_NOT_ALLOWED, "没有这个作业（或已过期）");
  if (!deprepair::claim(id, job->project_id, "", "", "package"))
    throw RepairError(deprepair::ERROR_BUSY, "这个环境正在改动，请稍候");
  // The job is handed out as a copy, so the run no longer depends on the table and may outlast the
  // job's expiry.
  return {*job, deprepair::register_cancel(id)};
}

// Erasing the job and releasing the claim happen under one lock. Otherwise another thread could
// claim the project while the finished job was still in the table and run it a second time.
void finish(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  deprepair::drop_cancel(id);
  jobs().erase(id);
  deprepair::release(id);
}

}  // namespace

// What the user is shown before confirming. The interpreter path, the project and the fingerprint
// stay out of it. expires_at loses its fraction, so the time shown is never later than the real
// one.
Json PackageJob::payload() const {
  return Json{{"private_python", private_python},
              {"job_id", job_id},
              {"op", op},
              {"distribution", distribution},
              {"requirement", requirement},
              {"creates_environment", creates_environment},
              {"dependents", strings(dependents)},
              {"network_required", op != OP_UNINSTALL},
              {"expires_at", static_cast<long long>(expires_at)}};
}

// Collects the base packages and everything they require, directly or through others: if a base
// package needs A and A needs B, both are protected. Without an inventory only the starting names
// come back.
std::set<std::string> protected_distributions(const std::optional<piprunner::Inventory>& inventory) {
  std::set<std::string> out;
  std::vector<std::string> todo;
  for (const char* b : BASE_PACKAGES) todo.push_back(depresolve::normalize_distribution(b));
  // Unlike the base names these are added as written, so they must already be in normalised form
  // to match the inventory's keys.
  for (const char* p : ALWAYS_PROTECTED) todo.push_back(p);
  while (!todo.empty()) {
    std::string n = todo.back();
    todo.pop_back();
    // The result set also serves as the list of visited names, so circular requirements come to an
    // end. A name that is not installed stays in the set, which lets the listing report it as
    // missing.
    if (!out.insert(n).second || !inventory) continue;
    auto it = inventory->find(n);
    if (it == inventory->end()) continue;
    for (const auto& r : it->second.requires_) todo.push_back(depresolve::normalize_distribution(r));
  }
  return out;
}

// Returns the candidates that need name, directly or through other packages, in their original
// spelling. If A needs B and B needs name, A is returned, and B only if it is a candidate as well.
std::vector<std::string> dependents_of(const std::string& name, const std::optional<piprunner::Inventory>& inventory,
                                       const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  // Empty here means that nothing is known, not that nothing depends on the package.
  if (!inventory) return out;
  const std::string target = depresolve::normalize_distribution(name);
  for (const auto& c : candidates) {
    const std::string start = depresolve::normalize_distribution(c);
    // A package is not counted as its own dependent, even when its requirements lead back to it.
    if (start == target) continue;
    std::set<std::string> seen{start};
    std::vector<std::string> stack{start};
    bool reached = false;
    while (!stack.empty() && !reached) {
      std::string n = stack.back();
      stack.pop_back();
      auto it = inventory->find(n);
      if (it == inventory->end()) continue;
      for (const auto& r : it->second.requires_) {
        const std::string d = depresolve::normalize_distribution(r);
        if (d == target) {
          reached = true;
          break;
        }
        if (seen.insert(d).second) stack.push_back(d);
      }
    }
    if (reached) out.push_back(c);
  }
  return out;
}

// Gathers the whole package view of one project. Without a project the answer keeps the main keys
// with empty values but leaves out network, snapshots and rollback.
Json list_managed_packages(const std::optional<fs::path>& project) {
  if (!project)
    return Json{{"capability", Json{{"available", false}, {"reason", "no_project"}}},
                {"environment", nullptr},
                {"builtin", Json::array()},
                {"builtin_source", ""},
                {"user", Json::array()},
                {"busy", false}};
  const fs::path& root = *project;
  Json env = managedenv::state(root);
  const auto python = managed_python(root);
  const bool exists = python.has_value();  // usable now; the view also counts one that needs repair
  std::optional<piprunner::Inventory> inv;
  // inv is empty both when there is no interpreter and when the interpreter did not answer. The
  // capability reason further down tells the two apart.
  if (python) inv = piprunner::inventory(*python);
  const std::set<std::string> prot = protected_distributions(inv);
  const std::vector<Json> ledger = recorded_entries(root);
  const auto remembered = projectenv::remembered(root);
  env["in_use"] = python && remembered && workerpython::same_python(*remembered, *python);

  Json builtin = Json::array();
  std::string builtin_source;
  if (inv) {
    builtin_source = "managed_env";
    // A missing package is listed only if it is pip or a base package. A missing requirement of
    // one of them is passed over.
    for (const auto& n : prot) {
      auto it = inv->find(n);
      if (it != inv->end()) {
        builtin.push_back(Json{{"name", it->second.name}, {"version", it->second.version}, {"status", STATUS_INSTALLED}});
      } else if (n == "pip" || std::find_if(std::begin(BASE_PACKAGES), std::end(BASE_PACKAGES), [&](const char* b) {
                                 return depresolve::normalize_distribution(b) == n;
                               }) != std::end(BASE_PACKAGES)) {
        builtin.push_back(Json{{"name", n}, {"version", ""}, {"status", STATUS_MISSING}});
      }
    }
  } else if (auto m = runtime::manifest(); m && m->contains("packages") && (*m)["packages"].is_object() &&
                                           !(*m)["packages"].empty()) {
    builtin_source = "bundled_runtime";
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : (*m)["packages"].items()) sorted[k] = v.is_string() ? v.get<std::string>() : "";
    for (const auto& [k, v] : sorted) builtin.push_back(Json{{"name", k}, {"version", v}, {"status", STATUS_INSTALLED}});
  } else {
    // Used when neither an inventory nor a runtime manifest with packages can be read. It shows
    // the base packages by name, with no versions.
    builtin_source = "planned";
    for (const char* b : BASE_PACKAGES) builtin.push_back(Json{{"name", b}, {"version", ""}, {"status", STATUS_PLANNED}});
  }

  std::vector<std::string> candidates;
  // Only packages from the ledger are candidates, so required_by names packages recorded for this
  // project and not the built-in ones.
  for (const auto& e : ledger) candidates.push_back(core::json_str(e, "distribution"));
  Json user = Json::array();
  for (const auto& e : ledger) {
    const std::string dist = core::json_str(e, "distribution");
    const std::string key = depresolve::normalize_distribution(dist);
    const std::string recorded = core::json_str(e, "resolved_version");
    // status stays empty when there is no inventory, since neither installed nor missing could be
    // claimed.
    std::string installed, status;
    if (inv) {
      auto it = inv->find(key);
      if (it == inv->end()) {
        status = STATUS_MISSING;
      } else {
        installed = it->second.version;
        // A record of 1.26.0 with 1.26.4 installed gives STATUS_CHANGED. If either version is
        // empty there is nothing to compare, and the package counts as installed.
        status = !recorded.empty() && !installed.empty() && recorded != installed ? STATUS_CHANGED : STATUS_INSTALLED;
      }
    }
    const std::string reason = core::json_str(e, "reason");
    user.push_back(Json{{"distribution", dist},
                        {"requested_specifier", core::json_str(e, "requested_specifier")},
                        {"installed_version", installed},
                        {"recorded_version", recorded},
                        {"reason", reason.empty() ? managedenv::REASON_MISSING : reason},
                        {"status", status},
                        {"protected", prot.count(key) > 0},
                        {"required_by", strings(dependents_of(dist, inv, candidates))},
                        {"installed_at", whole_seconds(e.value("at", Json(0)))}});
  }

  Json cap = managed_capability(exists);
  // available stays true here, and reason only tells what is wrong with the environment. An
  // interpreter that cannot list its packages comes first, as it is the more serious finding.
  if (cap.value("available", false) == true) {
    if (exists && python && !inv) cap["reason"] = deprepair::ERROR_MANAGED_BROKEN;
    else if ((core::json_str(env, "state") == managedenv::STATE_INCOMPLETE ||
              core::json_str(env, "state") == managedenv::STATE_NEEDS_REPAIR) &&
             managedenv::read_manifest(root))
      cap["reason"] = "managed_env_incomplete";
  }
  bool proxy = false;
  for (const char* v : PROXY_VARIABLES) proxy = proxy || core::env_nonempty(v).has_value();
  Json custom = nullptr;
  if (python)
    if (auto c = piprunner::custom_package_index(*python)) custom = *c;
  return Json{{"capability", cap},
              {"environment", env},
              {"builtin", builtin},
              {"builtin_source", builtin_source},
              {"user", user},
              {"busy", busy(root, python)},
              {"network", Json{{"proxy", proxy}, {"custom_index", custom}}},
              {"snapshots", managedenv::list_snapshots(root).size()},
              {"rollback", "snapshot_only"}};
}

// Checks a request and stores it as a job without running it. The checks come before the table is
// touched, so a refusal leaves no job behind. Refusals carry status 400, except 409 for an
// environment that is being changed.
PackageJob create_package_job(const fs::path& project, const std::string& op, const std::string& spec) {
  if (std::find(std::begin(PACKAGE_OPS), std::end(PACKAGE_OPS), op) == std::end(PACKAGE_OPS))
    throw RepairError(ERROR_OP_INVALID, "未知的包操作: '" + op + "'", Json::object(), 400);
  auto parsed = depresolve::parse_requirement(core::trim(spec));
  if (!parsed)
    throw RepairError(deprepair::ERROR_REQUIREMENT_INVALID, "只接受 `包名` 或 `包名>=版本` 这样的形态", Json::object(),
                      400);
  if (op == OP_UNINSTALL && !parsed->second.empty())
    throw RepairError(deprepair::ERROR_REQUIREMENT_INVALID, "卸载只接受包名", Json::object(), 400);
  PackageJob job;
  job.project = project.string();
  job.project_id = deprepair::project_fp(project);
  job.op = op;
  job.distribution = parsed->first;
  // run_creating and run_in_place cut the name off again to get the specifier, so requirement has
  // to start with exactly distribution.
  job.requirement = parsed->first + parsed->second;
  const std::string key = depresolve::normalize_distribution(parsed->first);
  const auto python = managed_python(project);
  if (!python) {
    // Only an install may create the environment; without one there is nothing to update or
    // uninstall. This also means python holds a value in the uninstall branch below.
    if (op != OP_INSTALL) throw RepairError(ERROR_ENV_MISSING, "这个项目还没有 Quorvel 环境", Json::object(), 400);
    job.creates_environment = true;
    // Rethrown only to set the status to 400; code, message and extra stay the same.
    try {
      if (auto offer = deprepair::private_python_offer()) job.private_python = *offer;
    } catch (RepairError& e) {
      throw RepairError(e.code(), e.message(), e.extra(), 400);
    }
  } else {
    job.python = *python;
  }
  // Gives an early answer only. The environment can become busy after this, so the lease in
  // run_claimed is what really keeps two changes apart.
  if (busy(project, python)) throw RepairError(deprepair::ERROR_BUSY, "这个环境正在改动，请稍候", Json::object(), 409);
  if (op == OP_UNINSTALL) {
    auto inv = piprunner::inventory(*python);
    if (!inv) throw RepairError(deprepair::ERROR_MANAGED_BROKEN, "问不出这个环境里装了什么", Json::object(), 400);
    if (!inv->count(key))
      throw RepairError(ERROR_NOT_INSTALLED, with_value("环境里没有 {name}", "name", job.distribution), Json::object(), 400);
    if (protected_distributions(inv).count(key))
      throw RepairError(ERROR_PROTECTED, with_value("{name} 是内置包，卸掉它这个环境就用不了了", "name", job.distribution),
                        Json::object(), 400);
    std::vector<std::string> candidates;
    for (const auto& e : recorded_entries(project)) candidates.push_back(core::json_str(e, "distribution"));
    // Dependents do not block the uninstall. They go into the payload so that the user can see
    // them before confirming.
    job.dependents = dependents_of(job.distribution, inv, candidates);
  } else {
    try {
      managedenv::require_free_disk(project);
    } catch (const Error& e) {
      throw RepairError(e.code(), e.message(), Json::object(), 400);
    }
  }
  // 24 random bytes are 192 bits, which at 6 bits per character give an id of 32 characters with
  // no padding.
  job.job_id = core::base64url_nopad(core::random_bytes(24));
  job.env_fingerprint = deprepair::fingerprint_managed(project);
  job.created_at = core::now_seconds();
  job.expires_at = job.created_at + deprepair::PLAN_TTL_S;
  {
    std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
    // No timer clears the table, so each new job takes the chance to remove the expired ones.
    drop_expired_locked(job.created_at);
    jobs()[job.job_id] = job;
  }
  log::info(deprepair::LOGGER, "包作业: %s %s", op, job.requirement);
  return job;
}

// Returns a copy, so the caller can use it after the lock is gone. An expired job is erased on the
// way and looks the same as one that never existed.
std::optional<PackageJob> get_package_job(const std::string& job_id) {
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  auto it = jobs().find(job_id);
  if (it == jobs().end()) return std::nullopt;
  if (it->second.expires_at <= core::now_seconds()) {
    jobs().erase(it);
    return std::nullopt;
  }
  return it->second;
}

void run_package_job_async(const std::string& job_id, const Callback& on_event) {
  // Claimed on the caller's thread, so a refusal reaches the caller as an exception. The progress
  // record is also begun before the thread starts, so a query made right after the return finds
  // it.
  auto [job, cancel] = claim_job(job_id);
  depprogress::begin(job_id, Json{{"job_id", job_id},
                                  {"result", nullptr},
                                  {"op", job.op},
                                  {"distribution", job.distribution},
                                  {"requirement", job.requirement}});
  // The thread gets its own copies because it outlives this call. The job = job form is needed
  // since C++17 does not let a lambda capture structured bindings by plain name.
  std::thread t([job = job, cancel = cancel, on_event] {
    pthread_setname_np(pthread_self(), "quorvel-package");
    run_claimed(job, cancel, on_event);
    // Nobody joins the detached thread, so it has to release the claim itself.
    finish(job.job_id);
  });
  t.detach();
}

// The same run on the caller's thread, returning the final record. There is no begin here; the
// first emit_job creates the record if none exists.
Json run_package_job(const std::string& job_id, const Callback& on_event) {
  auto [job, cancel] = claim_job(job_id);
  Json last = run_claimed(job, cancel, on_event);
  finish(job_id);
  return last;
}

// Only sends the signal. The run notices it at its next check or while pip is working, and the
// event exists only from the claim until the final record.
bool cancel_package_job(const std::string& job_id) { return deprepair::request_cancel(job_id); }

namespace {

// What the interpreter says of one distribution after a change was cut
// short: whether it is installed, the files its RECORD lists that are
// missing, and, when it is not installed, files left where its top-level
// package would be (pip stopped while unpacking). Nothing when it cannot
// tell.
struct DistFiles {
  bool installed = false;
  std::vector<std::string> missing, leftovers;
};
std::optional<DistFiles> dist_files(const std::string& python, const std::string& distribution) {
  // The name arrives as an argument, so it needs no quoting inside the program. Leftovers are
  // looked for under the name with - and . turned into _ and in lower case: Foo-Bar.baz as
  // foo_bar_baz or foo_bar_baz.py. A distribution without a file list counts as having nothing
  // missing, and both lists stop at 20 entries.
  static const char* PROGRAM =
      "import json, os, sys, sysconfig\n"
      "from importlib import metadata\n"
      "name = sys.argv[1]\n"
      "try:\n"
      "    d = metadata.distribution(name)\n"
      "except metadata.PackageNotFoundError:\n"
      "    top = name.replace('-', '_').replace('.', '_').lower()\n"
      "    places = {sysconfig.get_paths()[k] for k in ('purelib', 'platlib')}\n"
      "    left = [os.path.join(p, n) for p in places for n in (top, top + '.py') if os.path.lexists(os.path.join(p, n))]\n"
      "    print(json.dumps({'installed': False, 'leftovers': left[:20]})); raise SystemExit(0)\n"
      "files = d.files or []\n"
      "print(json.dumps({'installed': True, 'missing': [str(f) for f in files if not f.locate().exists()][:20]}))\n";
  auto [rc, out] = piprunner::run({python, "-c", PROGRAM, distribution}, piprunner::INVENTORY_TIMEOUT_S);
  if (rc != 0) return std::nullopt;
  std::optional<Json> answer;
  // The last line that parses as a JSON object wins, so other text printed by the interpreter at
  // startup does not get in the way.
  for (const auto& line : core::split(out, '\n'))
    if (auto j = core::try_parse_json(core::trim(line)); j && j->is_object()) answer = j;
  if (!answer) return std::nullopt;
  DistFiles f;
  f.installed = answer->value("installed", false) == true;
  f.missing = core::json_strings(answer->value("missing", Json::array()));
  f.leftovers = core::json_strings(answer->value("leftovers", Json::array()));
  return f;
}

// Whether a generation whose change was cut short is whole: the package
// there with every file of its RECORD (the change done, or an update or
// uninstall not begun), or gone without leftovers (an install not begun, an
// uninstall done); matplotlib usable and the worker self-test passed. Empty
// when it is, else what failed.
std::string verify_interrupted(const managedenv::Interrupted& i) {
  const std::string python = i.python.string();
  // The order goes from cheap to costly and the first failure is returned. The later checks start
  // this interpreter, so it has to exist first.
  if (!runtime::is_file(i.python)) return "解释器不在了";
  auto files = dist_files(python, i.distribution);
  if (!files) return "读不出 " + i.distribution + " 的文件清单";
  if (files->installed && !files->missing.empty()) return i.distribution + " 缺文件 " + files->missing.front();
  if (!files->installed && !files->leftovers.empty())
    return i.distribution + " 装了一半，留下了 " + fs::path(files->leftovers.front()).filename().string();
  healthprobe::ProbeArgs pa;
  pa.python = python;
  const Json health = healthprobe::probe_environment(pa);
  if (!core::json_bool(health, "ok")) return "matplotlib 不可用";
  if (!piprunner::worker_self_test(python).ok) return "worker 自检未通过";
  return "";
}

}  // namespace

// Each environment is checked on its own detached thread, so the caller does not wait for the
// probes. The lambda captures i by value because the loop's element is gone by the time the thread
// needs it.
void recover_interrupted() {
  for (auto& i : managedenv::take_interrupted()) {
    std::thread([i] {
      pthread_setname_np(pthread_self(), "quorvel-env-check");
      try {
        const std::string failed = verify_interrupted(i);
        managedenv::settle_interrupted(i, failed.empty(), failed);
      } catch (const std::exception& e) {
        // An exception counts as a failed check, so the entry is still settled. Left uncaught, it
        // would end the whole process, as it does in any std::thread.
        managedenv::settle_interrupted(i, false, e.what());
      }
      // Comes after settling, so that the next choice of a worker interpreter is made with the
      // outcome in place.
      workerpython::reset_worker_python();
    }).detach();
  }
}

// Empties the job table only; progress records, claims and cancel events are left alone.
void reset_for_tests() {
  std::lock_guard<std::recursive_mutex> g(deprepair::repair_lock());
  jobs().clear();
}

}  // namespace quorvel::pkgjobs
