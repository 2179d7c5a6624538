/*
 * Keeps the process-wide bookkeeping for dependency repair jobs and builds the JSON description of
 * what a plan would do. One State object under one recursive lock holds rounds, attempted
 * requirements, running jobs, cancel events, commit marks and listeners, with projects keyed by
 * fingerprint rather than path. claim opens a job and release closes it; joined_job, add_listener
 * and unless_installing depend on what claim recorded. For planning, with_scope_check and
 * offer_impact read the managed ledger and environment, and impact_of turns the findings into
 * sorted JSON that impact_digest hashes. The base interpreter has its own cache under the same
 * lock, overridden by a per-thread pin.
 */
#include "quorvel/deprepair/deprepair.h"

#include "core/hashing.h"
#include "core/log.h"
#include "core/process.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/depanalysis/depresolve.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/depanalysis/packaging.h"
#include "quorvel/deprepair/privatepython.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/interp/workerpython.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

namespace quorvel::deprepair {

const std::vector<std::string> TARGETS = {TARGET_PROJECT_VENV, TARGET_MANAGED};
const std::vector<std::string> STAGES = {STATE_PREPARING, STATE_DOWNLOADING_PYTHON, STATE_CREATING_ENV,
                                         STATE_INSTALLING, STATE_VERIFYING};
const std::vector<std::string> TERMINAL_STATES = {STATE_DONE, STATE_FAILED, STATE_CANCELLED};

const std::vector<std::string> ERROR_CODES = {
    ERROR_UNRESOLVED,         ERROR_NOT_ALLOWED,          ERROR_ALREADY_ATTEMPTED,  ERROR_ALREADY_PRESENT,
    ERROR_INTERPRETER_PINNED, ERROR_CANCELLED,            ERROR_INSTALL_FAILED,     ERROR_INSTALL_TIMEOUT,
    ERROR_REQUIRES_BUILD,     ERROR_NOT_FOUND,            ERROR_NETWORK,            ERROR_CONFLICT,
    ERROR_IMPORT_STILL_FAILED, ERROR_SELFTEST_FAILED,     ERROR_REQUIREMENT_INVALID, ERROR_PIP_UNAVAILABLE,
    ERROR_MANAGED_UNAVAILABLE, ERROR_MANAGED_CREATE_FAILED, ERROR_MANAGED_BROKEN,   ERROR_MANAGED_WRITE_FAILED,
    ERROR_PLAN_STALE,         ERROR_BUSY,                 ERROR_NATIVE_SESSION,     ERROR_ROUNDS_EXHAUSTED,
    ERROR_IMPACT_CHANGED,     ERROR_IMPACT_REQUIRED,      ERROR_INVALID_PROGRESS_ID, ERROR_CONSISTENCY_FAILED,
    ERROR_HASH_MISMATCH,      ERROR_PLAN_BLOCKED,         ERROR_PREPARATION_REQUIRED, ERROR_USER_ENV_UNVERIFIABLE,
};

// Union of this module's codes and those of privatepython. Building it on the first call avoids
// depending on the order in which global lists in different source files are constructed; later
// calls return the same set.
const std::set<std::string>& logged_error_codes() {
  static const std::set<std::string> codes = [] {
    std::set<std::string> s(ERROR_CODES.begin(), ERROR_CODES.end());
    s.insert(privatepython::ERROR_CODES.begin(), privatepython::ERROR_CODES.end());
    return s;
  }();
  return codes;
}

bool is_terminal(const std::string& state) {
  return std::find(TERMINAL_STATES.begin(), TERMINAL_STATES.end(), state) != TERMINAL_STATES.end();
}

// Accepts exactly 32 lowercase hex digits. Uppercase A-F is refused, so one id cannot arrive in
// two spellings and miss its entry in the maps keyed by id.
bool is_rebuild_progress_id(const std::string& id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An empty message falls back to the code, so the error text is blank only if both are. Extra data
// that is not a JSON object is replaced by {}, which lets readers look up members without checking
// the type first.
RepairError::RepairError(const std::string& code, const std::string& message, Json extra, int status)
    : Error(code, message.empty() ? code : message, status),
      extra_(extra.is_object() ? std::move(extra) : Json::object()) {}

// ------------------------------------------------------- lock and tables

namespace {

// Result of the last base interpreter probe, guarded by repair_lock(). known tells "probed,
// nothing found" (known true, python empty) from "not probed yet" (known false).
struct BaseCache {
  std::optional<std::string> python;
  bool known = false;
  // Raised whenever the cache is set by hand or fully reset. A probe compares the value from its
  // start with the value at its end to learn whether its answer is still wanted.
  long long epoch = 0;
  // True while the background thread of managed_available runs, so that repeated polling starts
  // one thread and not one per call.
  bool probing = false;
};

BaseCache& base_cache() {
  static BaseCache c;
  return c;
}

std::vector<ResetStep>& reset_steps() {
  static std::vector<ResetStep> steps;
  return steps;
}

// Pin for the current thread only. Work handed to another thread does not see it, including the
// probe thread started by managed_available.
thread_local std::optional<std::string> t_pinned_base;

double wall_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Recursive because functions here call each other, and run callbacks such as reset steps, while
// already holding it. A plain mutex would deadlock on the second lock by the same thread.
std::recursive_mutex& repair_lock() {
  static std::recursive_mutex mu;
  return mu;
}

// Returns the shared object without locking. Callers hold repair_lock() for as long as they use
// the reference or an iterator into it.
State& state() {
  static State s;
  return s;
}

void add_reset_step(ResetStep step) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  reset_steps().push_back(std::move(step));
}

// ------------------------------------------------- keys, fingerprints, ids

std::string project_fp(const fs::path& project) { return managedenv::project_fingerprint(project); }

// Attempts are recorded under this key. With an interpreter path it comes from that interpreter;
// without one it is the target kind plus the project fingerprint, so a target can be named before
// its environment exists. The same target can therefore have a different key once an interpreter
// is known.
std::string env_key(const std::string& target_kind, const std::string& python, const fs::path& project) {
  if (!python.empty()) return envlease::env_key_of(python);
  return target_kind + ":" + project_fp(project);
}

std::string fingerprint(const std::string& target_kind, const std::string& python, const fs::path& project) {
  if (target_kind == TARGET_MANAGED) return fingerprint_managed(project);
  return fingerprint_project_venv(python);
}

namespace {

// Modification time in nanoseconds and size, for example "2000000005:10" for a 10-byte file
// changed at 2 s and 5 ns. A file that cannot be read by stat gives "-", so its appearance or
// disappearance also changes the fingerprint.
std::string stat_part(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "-";
  const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return std::to_string(ns) + ":" + std::to_string(static_cast<long long>(st.st_size));
}

}  // namespace

// Hashes the environment key with the stat data of the interpreter and of pyvenv.cfg. Packages
// added to site-packages do not touch either file, so this detects a replaced or recreated
// environment, not a changed package set.
std::string fingerprint_project_venv(const std::string& python) {
  const std::string key = envlease::env_key_of(python);
  const fs::path exe(python);
  // Two levels up from the interpreter is the environment root: /p/.venv/bin/python leads to
  // /p/.venv/pyvenv.cfg.
  const fs::path cfg = fs::path(key).parent_path().parent_path() / "pyvenv.cfg";
  const std::string text = key + "|" + stat_part(exe) + "|" + stat_part(cfg);
  return core::sha256_hex(text).substr(0, 16);
}

// Joins creation stamp, active generation and interpreter fingerprint with colons. "absent" stands
// for no environment, so creating one changes the value; a missing stamp becomes "0" and a missing
// generation becomes an empty part.
std::string fingerprint_managed(const fs::path& project) {
  auto python = managedenv::python_of(project);
  if (!python) return "absent";
  std::string created = "0";
  if (auto m = managedenv::read_manifest(project)) {
    if (const Json* c = core::json_member(*m, "created_at")) {
      // The manifest may hold the stamp as a string, an integer or another number. Each is turned
      // into text without failing; other JSON types leave the "0" in place.
      if (c->is_string()) created = c->get<std::string>();
      else if (c->is_number_integer()) created = std::to_string(c->get<long long>());
      else if (c->is_number()) created = core::dump_json(*c);
    }
  }
  return created + ":" + managedenv::active_generation(project).value_or("") + ":" +
         fingerprint_project_venv(python->string());
}

// 24 random bytes encode to exactly 32 base64url characters, so no padding is lost by the unpadded
// form.
std::string new_plan_id() { return std::string(PLAN_ID_PREFIX) + core::base64url_nopad(core::random_bytes(24)); }

std::string opaque(const std::string& text) { return core::sha256_hex(text).substr(0, 16); }

// Snapshot of the remembered interpreter choice as mode, normalised path and automatic flag. A
// record written by dependency repair yields the same empty value as no record, so a repair that
// stores its own result where nothing was remembered does not look like a changed choice.
SelectionSignature selection_signature(const fs::path& project) {
  Json r = projectenv::remembered_record(project);
  if (!r.is_object() || core::json_str(r, "trigger") == TRIGGER_DEPENDENCY_REPAIR) return std::nullopt;
  std::string path = core::json_str(r, "path");
  if (!path.empty()) path = envlease::env_key_of(path);
  return std::make_tuple(core::json_str(r, "mode"), path, core::truthy(r.value("automatic", Json(false))));
}

// Pair it with a selection_signature taken before planning began. Any difference, including a
// choice appearing or vanishing, throws ERROR_PLAN_STALE, so a plan is not continued for an
// interpreter that is no longer selected.
void selection_unchanged(const fs::path& project, const SelectionSignature& earlier) {
  if (selection_signature(project) != earlier)
    throw RepairError(ERROR_PLAN_STALE, "形成计划期间项目的解释器选择变了，请重新开始");
}

// ------------------------------------------------ rounds, attempts, marks

int rounds_used(const fs::path& project, const std::string& script) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto it = state().rounds.find({project_fp(project), script});
  return it == state().rounds.end() ? 0 : it->second;
}

// Clamped at zero because note_round counts without checking the limit. Callers that must respect
// the limit have to ask here before starting a round.
int rounds_remaining(const fs::path& project, const std::string& script) {
  return std::max(0, MAX_DEPENDENCY_REPAIR_ROUNDS - rounds_used(project, script));
}

void note_round(const fs::path& project, const std::string& script) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  state().rounds[{project_fp(project), script}] += 1;
}

void note_attempted(const fs::path& project, const std::string& key, const std::string& requirement) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  state().attempted.insert({project_fp(project), key, requirement});
}

bool was_attempted(const fs::path& project, const std::string& key, const std::string& requirement) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  return state().attempted.count({project_fp(project), key, requirement}) > 0;
}

// Ignores the environment key, unlike was_attempted. This finds a requirement that was tried in
// the same project under another target or before the environment had an interpreter. It scans the
// whole set, with the fingerprint computed before the lock is taken.
bool attempted_anywhere(const fs::path& project, const std::string& requirement) {
  const std::string fp = project_fp(project);
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  for (const auto& [p, key, req] : state().attempted)
    if (p == fp && req == requirement) return true;
  return false;
}

void mark_gate_skipped(const fs::path& project, const std::string& script) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  state().gate_skipped.insert({project_fp(project), script});
}

bool gate_skipped(const fs::path& project, const std::string& script) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  return state().gate_skipped.count({project_fp(project), script}) > 0;
}

void clear_gate_skipped(const fs::path& project, const std::string& script) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  state().gate_skipped.erase({project_fp(project), script});
}

// Registering the same id twice returns the same event, so a cancel requested through one handle
// is seen by holders of the other.
CancelHandle register_cancel(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto& slot = state().cancels[id];
  if (!slot) slot = std::make_shared<CancelEvent>();
  return slot;
}

// Returns false for an unknown id and does not create an entry, so a cancel that arrives before
// register_cancel or after drop_cancel is not remembered.
bool request_cancel(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto it = state().cancels.find(id);
  if (it == state().cancels.end() || !it->second) return false;
  it->second->set();
  return true;
}

CancelHandle cancel_handle(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto it = state().cancels.find(id);
  return it == state().cancels.end() ? nullptr : it->second;
}

// Removes only the table entry. The event is shared, so a worker that still holds its handle can
// keep reading it.
void drop_cancel(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  state().cancels.erase(id);
}

void mark_committed(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  state().committed[id] = wall_now();
}

bool is_committed(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  return state().committed.count(id) > 0;
}

// Drops marks older than PLAN_TTL_S. A mark exactly that old stays, since the comparison is
// strict. erase returns the next iterator, which keeps the loop valid while it removes entries.
void prune_commit_marks() {
  const double now = wall_now();
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  for (auto it = state().committed.begin(); it != state().committed.end();)
    it = now - it->second > PLAN_TTL_S ? state().committed.erase(it) : std::next(it);
}

// ---------------------------------------------------------------- claims

bool claim(const std::string& id, const std::string& fp, const std::string& digest, const std::string& scope,
           const std::string& flow) {
  // The test and the inserts share one lock hold, so of two threads claiming the same id exactly
  // one gets true.
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto& s = state();
  if (s.running.count(id)) return false;
  s.running.insert(id);
  s.active_jobs[id] = ActiveJob{fp, digest, scope, flow};
  // Jobs with an empty fingerprint or digest still run but cannot be joined; otherwise unrelated
  // jobs lacking those values would share one key. A later claim with the same key takes the slot
  // over.
  if (!fp.empty() && !digest.empty()) s.joined[{fp, scope, digest}] = id;
  return true;
}

// Counterpart of claim, harmless for an id that was never claimed. Cancel events, commit marks,
// listeners and the last progress entry are not removed here.
void release(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto& s = state();
  s.running.erase(id);
  s.progress_seq.erase(id);
  auto it = s.active_jobs.find(id);
  if (it != s.active_jobs.end()) {
    auto j = s.joined.find({it->second.project, it->second.scope, it->second.digest});
    // The slot may by now belong to a newer job. If job A and then job B claimed the same key, the
    // slot holds B, and releasing A must leave it there.
    if (j != s.joined.end() && j->second == id) s.joined.erase(j);
    s.active_jobs.erase(it);
  }
}

bool is_running(const std::string& id) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  return state().running.count(id) > 0;
}

// Finds a running job doing the same work in the same project and scope, so a second request can
// attach to it. An entry whose job is no longer in running counts as no match.
std::optional<std::string> joined_job(const std::string& fp, const std::string& scope, const std::string& digest) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto it = state().joined.find({fp, scope, digest});
  if (it == state().joined.end() || !state().running.count(it->second)) return std::nullopt;
  return it->second;
}

namespace {
// The caller must already hold repair_lock(), since this walks active_jobs while other threads may
// want to change it.
bool installing_locked(const std::string& fp) {
  for (const auto& [id, job] : state().active_jobs)
    if (job.project == fp && state().running.count(id)) return true;
  return false;
}
}  // namespace

bool installing(const fs::path& project) {
  const std::string fp = project_fp(project);
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  return installing_locked(fp);
}

// Runs the action with the lock held, so no job can be claimed between the check and the change to
// the environment. Other threads wait on the lock for that whole time, so the action should be
// short. If a job is active, the action is not run and EnvironmentBusy is thrown.
void unless_installing(const fs::path& project, const std::function<void()>& action) {
  const std::string fp = project_fp(project);
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  if (installing_locked(fp))
    throw envlease::EnvironmentBusy("这个项目上有依赖安装正在进行中，请等它结束再改环境。", envlease::CODE_MUTATING);
  action();
}

// Returns false once the job has ended or its last progress state is terminal, because a listener
// added then would wait for an event that has already passed. The check and the insert are under
// one lock hold, so the job cannot be released between them.
bool add_listener(const std::string& id, ProgressListener listener) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto& s = state();
  if (!s.running.count(id)) return false;
  auto it = s.progress.find(id);
  if (it != s.progress.end() && is_terminal(core::json_str(it->second, "state"))) return false;
  s.listeners[id].push_back(std::move(listener));
  return true;
}

// ---------------------------------------------------------------- impact

namespace {

// Lists are sorted before they enter the impact, so two plans that differ only in order produce
// the same digest. Duplicates are kept.
Json sorted_list(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return Json(v);
}

}  // namespace

// Pure function of its inputs. impact_digest hashes the whole result, so adding, renaming or
// reordering list values here changes digests; anything that varies between identical plans, such
// as a time, must stay out.
Json impact_of(const ImpactInputs& in) {
  const bool venv = in.target_kind == TARGET_PROJECT_VENV;
  Json private_python = nullptr;
  if (in.private_python && in.private_python->is_object()) {
    const Json& p = *in.private_python;
    const Json* required = core::json_member(p, "required");
    // A payload without a "required" member counts as required. Only an explicit falsy value
    // leaves private_python null.
    if (!required || core::truthy(*required)) {
      long long bytes = 0;
      if (const Json* b = core::json_member(p, "download_bytes"))
        if (b->is_number()) bytes = b->get<long long>();
      private_python = Json{{"id", core::json_str(p, "id")},
                            {"version", core::json_str(p, "version")},
                            {"origin", core::json_str(p, "origin")},
                            {"download_bytes", bytes}};
    }
  }
  std::vector<Json> users = in.user_specified;
  std::vector<Json> user_entries;
  for (const auto& u : users)
    user_entries.push_back(Json{{"import_name", core::json_str(u, "import_name")},
                                {"requirement", core::json_str(u, "requirement")},
                                {"trust", TRUST_USER_SPECIFIED_UNVERIFIED}});
  // Ordered by import name, then requirement, for the same reason as the plain lists: the digest
  // must not depend on the order in which the user entered them.
  std::sort(user_entries.begin(), user_entries.end(), [](const Json& a, const Json& b) {
    return std::make_pair(a["import_name"].get<std::string>(), a["requirement"].get<std::string>()) <
           std::make_pair(b["import_name"].get<std::string>(), b["requirement"].get<std::string>());
  });
  Json out = Json::object();
  out["impact_version"] = IMPACT_VERSION;
  out["target_kind"] = in.target_kind;
  out["scope"] = venv ? SCOPE_PROJECT_VENV_IN_PLACE : SCOPE_MANAGED_GENERATION;
  out["installs"] = sorted_list(in.requirements);
  out["constraints"] = sorted_list(in.constraints);
  out["adapter"] = sorted_list(in.adapter);
  out["require_hashes"] = in.require_hashes;
  out["groups"] = sorted_list(in.groups);
  out["creates_environment"] = in.creates_environment;
  out["modifies_user_environment"] = venv;
  out["private_python"] = private_python;
  out["network_required"] = true;
  out["writes"] = Json::array({venv ? "user_environment" : "quorvel_managed_environment"});
  // A project venv is changed in place, so nothing can be rolled back. A managed environment is
  // replaced by generation, which allows an atomic return to the former one.
  out["rollback"] = venv ? ROLLBACK_NONE : ROLLBACK_GENERATION_ATOMIC;
  out["scope_policy"] = in.scope_policy;
  out["drops"] = sorted_list(in.drops);
  out["changes"] = sorted_list(in.changes);
  out["user_specified"] = Json(user_entries);
  out["environment_ref"] = core::sha256_hex(in.fingerprint).substr(0, 16);
  return out;
}

// Sorted keys, compact separators and ASCII escapes give one fixed text for equal content. The
// result is the first 32 hex digits, or 128 bits, of its SHA-256.
std::string impact_digest(const Json& impact) {
  core::DumpOptions o;
  o.separators = core::DumpOptions::Separators::Compact;
  o.ensure_ascii = true;
  o.sort_keys = true;
  return core::sha256_hex(core::dump_json(impact, o)).substr(0, 32);
}

namespace {

std::set<std::string> installs_of(const Json& record) {
  std::set<std::string> out;
  if (const Json* l = core::json_member(record, "installs"))
    if (l->is_array())
      for (const auto& v : *l)
        if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

}  // namespace

// Compares installs as sets. With {b, c} before and {a, b} now, added is [a], unchanged is [b] and
// already_installed is [c], the last meaning listed earlier but no longer needed. A value that is
// not an object is treated as having no installs.
Json impact_delta(const Json& previous, const Json& current) {
  const bool has_prev = previous.is_object(), has_cur = current.is_object();
  const auto before = installs_of(previous), now = installs_of(current);
  std::vector<std::string> added, already, unchanged;
  for (const auto& s : now) (before.count(s) ? unchanged : added).push_back(s);
  for (const auto& s : before)
    if (!now.count(s)) already.push_back(s);
  // Needs both sides. Without a previous impact there is no earlier target to compare with, so the
  // flag stays false.
  bool target_changed = false;
  if (has_prev && has_cur)
    target_changed = std::make_pair(core::json_str(previous, "target_kind"), core::json_str(previous, "environment_ref")) !=
                     std::make_pair(core::json_str(current, "target_kind"), core::json_str(current, "environment_ref"));
  bool widened = false;
  if (has_cur) {
    const bool mod_now = core::json_bool(current, "modifies_user_environment");
    const bool mod_before = has_prev && core::json_bool(previous, "modifies_user_environment");
    auto has_private = [](const Json& r) {
      const Json* p = core::json_member(r, "private_python");
      return p && p->is_object();
    };
    // Widening means touching the user's environment or needing a private Python when the previous
    // impact did not. With no previous impact, either one alone already counts as widening;
    // narrowing is never reported.
    widened = (mod_now && !mod_before) || (has_private(current) && !(has_prev && has_private(previous)));
  }
  return Json{{"added", added},
              {"already_installed", already},
              {"unchanged", unchanged},
              {"target_changed", target_changed},
              {"scope_widened", widened}};
}

// A project venv gets an empty result without any probing. For the managed target this can throw
// through private_python_offer, and can block while the base interpreter is probed.
ManagedScope managed_scope(const fs::path& root, const std::string& target_kind) {
  ManagedScope out;
  if (target_kind != TARGET_MANAGED) return out;
  if (auto p = managedenv::python_of(root)) out.bound_python = p->string();
  // A pinned base counts as creating an environment even if one is already bound.
  out.creates_environment = out.bound_python.empty() || !pinned_base_python().empty();
  out.private_python = private_python_offer();
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> effects(const fs::path& root,
                                                                      const std::vector<std::string>& requirements,
                                                                      const std::vector<std::string>& constraints,
                                                                      const std::string& scope_policy) {
  if (scope_policy != SCOPE_POLICY_SWITCH) return {};
  return switch_effects(root, requirements, constraints);
}

// Describes a joint plan, or returns nothing when no managed environment could be made on this
// machine. Only the two known error types are turned into that empty result; other exceptions pass
// through.
std::optional<Json> offer_impact(const fs::path& root, const depplan::JointPlan& joint,
                                 const std::string& target_kind, const std::string& python,
                                 const std::string& scope_policy) {
  ManagedScope scope;
  try {
    scope = managed_scope(root, target_kind);
  } catch (const RepairError&) {
    return std::nullopt;
  } catch (const privatepython::ProvisionError&) {
    return std::nullopt;
  }
  ImpactInputs in;
  in.target_kind = target_kind;
  in.requirements = joint.requirements;
  in.constraints = joint.constraints;
  in.require_hashes = joint.require_hashes;
  in.adapter = joint.adapter;
  if (const Json* g = core::json_member(joint.selection, "selected_groups"))
    if (g->is_array())
      for (const auto& v : *g)
        if (v.is_string()) in.groups.push_back(v.get<std::string>());
  in.creates_environment = scope.creates_environment;
  in.private_python = scope.private_python;
  // The fingerprint must describe the environment that will be changed. The managed branch derives
  // it from the project root, so the passed interpreter matters only for the project venv.
  in.fingerprint = target_kind == TARGET_MANAGED ? fingerprint(TARGET_MANAGED, scope.bound_python, root)
                                                 : fingerprint(target_kind, python, root);
  in.scope_policy = scope_policy;
  in.user_specified = joint.user_specified;
  auto [drops, changes] = effects(root, joint.requirements, joint.constraints, scope_policy);
  in.drops = drops;
  in.changes = changes;
  return impact_of(in);
}

// ----------------------------------------------------------------- scope

std::string scope_of(const std::string& script) {
  std::string s = script;
  std::replace(s.begin(), s.end(), '\\', '/');
  const auto slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  std::string dir = fs::path(s.substr(0, slash)).lexically_normal().generic_string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir.empty() || dir == "." ? "." : dir;
}

namespace {

struct LedgerRow {
  std::string scope, version;
};

// Normalised distribution -> (scope, resolved version) of the managed ledger.
std::map<std::string, LedgerRow> ledger_view(const fs::path& root) {
  std::map<std::string, LedgerRow> out;
  for (const auto& e : managedenv::ledger_entries(root)) {
    const std::string scope = core::json_str(e, "scope"), version = core::json_str(e, "resolved_version");
    const std::string name = depresolve::normalize_distribution(core::json_str(e, "distribution"));
    // Rows lacking any of the three values cannot be compared and are left out. If a name occurs
    // twice, the later row wins.
    if (scope.empty() || version.empty() || name.empty()) continue;
    out[name] = LedgerRow{scope, version};
  }
  return out;
}

// The name of a requirement text: before the first of "[<>=!~ @", after
// dropping everything from the first ";".
std::string requirement_name(const std::string& text) {
  std::string t = text.substr(0, text.find(';'));
  const auto cut = t.find_first_of("[<>=!~ @");
  return depresolve::normalize_distribution(cut == std::string::npos ? t : t.substr(0, cut));
}

}  // namespace

// Lists packages that another scope put into the managed environment and this script's plan would
// disturb. It looks at three sources in turn: installed packages that miss a declared version,
// requirements and constraints that exclude the ledger version, and provider packages. Packages
// owned by the script's own scope are never conflicts.
std::vector<Json> scope_conflicts(const fs::path& root, const std::string& script, const depplan::JointPlan& joint) {
  const auto ledger = ledger_view(root);
  const std::string mine = scope_of(script);
  std::vector<Json> out;
  for (const auto& item : joint.satisfied) {
    const Json* m = core::json_member(item, "matches_declared");
    // Only an explicit false counts as a mismatch. A missing or non-boolean value means nothing
    // was established, so it raises no conflict.
    if (!m || !m->is_boolean() || m->get<bool>()) continue;
    const std::string name = depresolve::normalize_distribution(core::json_str(item, "distribution"));
    auto it = ledger.find(name);
    if (it == ledger.end() || it->second.scope == mine) continue;
    std::string installed = core::json_str(item, "installed_version");
    if (installed.empty()) installed = it->second.version;
    std::string wanted;
    for (const auto& s : core::json_strings(item.value("specifiers", Json::array()))) wanted += (wanted.empty() ? "" : ",") + s;
    out.push_back(Json{{"name", name},
                       {"installed_version", installed},
                       {"installed_for", it->second.scope},
                       {"wanted", wanted},
                       {"wanted_for", mine},
                       {"via", "installed"}});
  }
  auto check = [&](const std::vector<std::string>& texts, const char* via) {
    for (const auto& text : texts) {
      auto req = packaging::Requirement::parse(text);
      if (!req) continue;
      const std::string name = depresolve::normalize_distribution(req->name);
      auto it = ledger.find(name);
      if (it == ledger.end() || it->second.scope == mine || req->specifier.empty()) continue;
      auto admits = req->specifier.contains(std::string_view(it->second.version), true);
      // No verdict is not a conflict; only a definite refusal is. With version 1.26 in the ledger
      // for scope "a", a script in "b" that asks for >=2 gets a row, while one that asks for >=1
      // does not.
      if (!admits || *admits) continue;
      out.push_back(Json{{"name", name},
                         {"installed_version", it->second.version},
                         {"installed_for", it->second.scope},
                         {"wanted", req->specifier.str()},
                         {"wanted_for", mine},
                         {"via", via}});
    }
  };
  check(joint.requirements, "requirement");
  check(joint.constraints, "constraint");
  // The named set holds what this plan installs. A peer that is itself requested is skipped,
  // because the plan then asks for both and does not replace one by the other.
  std::set<std::string> named;
  for (const auto& r : joint.requirements) named.insert(requirement_name(r));
  for (const auto& name : named) {
    for (const auto& peer : depresolve::provider_peers(name)) {
      if (named.count(peer)) continue;
      auto it = ledger.find(peer);
      if (it == ledger.end() || it->second.scope == mine) continue;
      out.push_back(Json{{"name", peer},
                         {"installed_version", it->second.version},
                         {"installed_for", it->second.scope},
                         {"wanted", ""},
                         {"wanted_for", mine},
                         {"via", "provider"},
                         {"replaced_by", name}});
    }
  }
  // Keeps the payload bounded. Rows are in search order, so installed mismatches survive the cut
  // first and provider rows last.
  if (out.size() > 20) out.resize(20);
  return out;
}

// Works on a copy and leaves the caller's plan as it was. Only a managed plan that is ready or
// needs nothing is tested for conflicts; one already blocked or otherwise unfinished keeps its
// status.
depplan::JointPlan with_scope_check(const fs::path& root, const std::string& script, const depplan::JointPlan& joint,
                                    const std::string& target_kind, const std::string& scope_policy) {
  depplan::JointPlan out = joint;
  if (target_kind != TARGET_MANAGED) return out;
  if (scope_policy == SCOPE_POLICY_SWITCH) {
    // Under the switch policy, requirements already satisfied still have to be applied for the
    // scope to change hands, so "nothing needed" becomes ready. With no requirements there is
    // nothing to apply and the status stays.
    if (out.status == depplan::STATUS_NOTHING_NEEDED && !out.requirements.empty()) out.status = depplan::STATUS_READY;
    return out;
  }
  if (out.status != depplan::STATUS_READY && out.status != depplan::STATUS_NOTHING_NEEDED) return out;
  auto conflicts = scope_conflicts(root, script, joint);
  if (conflicts.empty()) return out;
  // Even a plan that needs nothing is blocked here, since its satisfied packages may include one
  // that another scope holds at an unsuitable version.
  out.status = depplan::STATUS_BLOCKED;
  out.blocked.push_back(Json{{"code", depplan::BLOCK_SCOPE_CONFLICT},
                             {"conflicts", conflicts},
                             {"count", conflicts.size()},
                             {"options", Json::array({"switch_scope", "separate_project"})}});
  return out;
}

// Predicts what a scope switch does to the ledger. With a 1.0 and b 2.0 recorded and only b>=3
// required, drops is [a] and changes is [b]. Results are sorted and free of duplicates because
// they are gathered in sets.
std::pair<std::vector<std::string>, std::vector<std::string>> switch_effects(
    const fs::path& root, const std::vector<std::string>& requirements, const std::vector<std::string>& constraints) {
  std::map<std::string, std::vector<std::string>> wanted;
  for (const auto& text : requirements)
    if (auto r = packaging::Requirement::parse(text))
      wanted[depresolve::normalize_distribution(r->name)].push_back(r->specifier.str());
  for (const auto& text : constraints)
    if (auto r = packaging::Requirement::parse(text)) {
      // A constraint limits the version of something already required but does not request it, so
      // one that names an unrequired package is ignored and does not save that package from drops.
      auto it = wanted.find(depresolve::normalize_distribution(r->name));
      if (it != wanted.end()) it->second.push_back(r->specifier.str());
    }
  std::set<std::string> drops, changes;
  for (const auto& e : managedenv::ledger_entries(root)) {
    const std::string name = depresolve::normalize_distribution(core::json_str(e, "distribution"));
    if (name.empty()) continue;
    auto it = wanted.find(name);
    if (it == wanted.end()) {
      drops.insert(name);
      continue;
    }
    const std::string version = core::json_str(e, "resolved_version");
    if (version.empty()) continue;
    for (const auto& spec : it->second) {
      if (spec.empty()) continue;
      auto set = packaging::SpecifierSet::parse(spec);
      if (!set) continue;
      auto admits = set->contains(std::string_view(version), true);
      // One specifier that refuses the recorded version is enough. Empty or unparsable ones, and
      // checks without a verdict, do not mark the package as changed.
      if (admits && !*admits) {
        changes.insert(name);
        break;
      }
    }
  }
  return {std::vector<std::string>(drops.begin(), drops.end()),
          std::vector<std::string>(changes.begin(), changes.end())};
}

// ------------------------------------------------------ base interpreter

namespace {

// Probes without holding the lock, so other repair calls are not stalled meanwhile. A failed probe
// is logged and cached as "none found", and is not repeated until a full reset or
// note_base_python.
std::optional<std::string> probe_base_python() {
  long long epoch;
  {
    std::lock_guard<std::recursive_mutex> g(repair_lock());
    epoch = base_cache().epoch;
  }
  std::optional<std::string> found;
  try {
    if (auto p = managedenv::base_python()) found = p->string();
  } catch (const std::exception& e) {
    log::warning(LOGGER, "基础解释器探测失败: %s", e.what());
  }
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  // Skips the cache if it was set or reset during the probe, for then this answer is older than
  // the current state. The caller still receives what was found.
  if (base_cache().epoch == epoch) {
    base_cache().python = found;
    base_cache().known = true;
  }
  return found;
}

}  // namespace

// Does not wait for a probe: an empty result means "not known yet, ask again", and the first such
// call starts the probe on its own thread. It reads the shared cache only, not the thread's pin.
std::optional<bool> managed_available() {
  {
    std::lock_guard<std::recursive_mutex> g(repair_lock());
    auto& c = base_cache();
    if (c.known) return c.python.has_value();
    if (c.probing) return std::nullopt;
    c.probing = true;
  }
  std::thread([] {
    probe_base_python();
    std::lock_guard<std::recursive_mutex> g(repair_lock());
    // Cleared after the probe has stored its result. Doing it earlier would let a poll in between
    // start a second thread.
    base_cache().probing = false;
  }).detach();
  return std::nullopt;
}

// The pin wins, then the cache. With neither, the calling thread itself probes and waits;
// base_python_cached tells beforehand whether that will happen.
std::optional<std::string> base_python() {
  if (t_pinned_base) return t_pinned_base;
  {
    std::lock_guard<std::recursive_mutex> g(repair_lock());
    if (base_cache().known) return base_cache().python;
  }
  return probe_base_python();
}

// Scoped pin. It saves the former value so that nested pins unwind correctly, which requires
// destroying them in reverse order on the thread that created them.
PinnedBase::PinnedBase(const std::string& python) : previous_(t_pinned_base) { t_pinned_base = python; }
PinnedBase::~PinnedBase() { t_pinned_base = previous_; }

std::string pinned_base_python() { return t_pinned_base.value_or(""); }

bool base_python_cached() {
  if (t_pinned_base) return true;
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  return base_cache().known;
}

void note_base_python(const std::string& python) {
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  base_cache().python = python;
  base_cache().known = true;
  base_cache().epoch += 1;  // a probe still in flight does not overwrite it
}

// The upper bound is the last tested minor, so the list must be in ascending order. With an empty
// list, minimum and maximum are equal.
Json supported_python_range() {
  const int last = healthprobe::PYTHON_TESTED_MINORS.empty() ? healthprobe::PYTHON_MIN_MINOR
                                                              : healthprobe::PYTHON_TESTED_MINORS.back();
  return Json{{"min", "3." + std::to_string(healthprobe::PYTHON_MIN_MINOR)}, {"max", "3." + std::to_string(last)}};
}

// ----------------------------------------------------------- shared bits

std::optional<Json> pinned_payload() {
  auto e = workerpython::explicit_worker_python();
  if (!e) return std::nullopt;
  std::string variable;
  if (e->source == "env_override") {
    auto pair = workerpython::worker_python_env_pair();
    variable = pair ? pair->first : workerpython::WORKER_PYTHON_ENV;
  }
  return Json{{"python", e->python}, {"source", e->source}, {"variable", variable}};
}

// Call before planning or installing. With a fixed interpreter the packages would go into an
// environment that is not used, so the work is refused with the payload attached as "pinned".
void refuse_if_pinned() {
  auto p = pinned_payload();
  if (!p) return;
  throw RepairError(ERROR_INTERPRETER_PINNED,
                    "渲染解释器已固定为 " + core::json_str(*p, "python") + "，为项目安装的环境不会被使用",
                    Json{{"pinned", *p}});
}

// An empty result is the good case: a base interpreter exists and no download is needed. Without
// one, the host must have a private Python source with a usable payload, or
// ERROR_MANAGED_UNAVAILABLE is thrown. Disk space is checked last, once there is something to
// download.
std::optional<Json> private_python_offer() {
  if (base_python()) return std::nullopt;
  auto source = privatepython::host_source();
  std::optional<Json> payload = source ? privatepython::offer_payload(source) : std::nullopt;
  if (!payload) throw RepairError(ERROR_MANAGED_UNAVAILABLE, "这台机器上没有可以用来创建环境的 Python");
  privatepython::require_free_disk(*source);
  return payload;
}

RepairError busy_error(const envlease::EnvironmentBusy& busy) {
  const std::string code = busy.code() == envlease::CODE_NATIVE ? ERROR_NATIVE_SESSION : ERROR_BUSY;
  return RepairError(code, busy.message());
}

// With a project, clears only its skipped gates, rounds and attempts; running jobs and the
// interpreter cache stay. Without one, the whole State is replaced, running jobs and cancel events
// included.
void reset_state(const std::optional<fs::path>& project) {
  pool::reset_unreadable_installs(project ? std::optional<std::string>(project->string()) : std::nullopt);
  std::lock_guard<std::recursive_mutex> g(repair_lock());
  auto& s = state();
  if (project) {
    const std::string fp = project_fp(*project);
    for (auto it = s.gate_skipped.begin(); it != s.gate_skipped.end();)
      it = it->first == fp ? s.gate_skipped.erase(it) : std::next(it);
    for (auto it = s.rounds.begin(); it != s.rounds.end();)
      it = it->first.first == fp ? s.rounds.erase(it) : std::next(it);
    for (auto it = s.attempted.begin(); it != s.attempted.end();)
      it = std::get<0>(*it) == fp ? s.attempted.erase(it) : std::next(it);
    // Steps run with the lock held. They may call functions of this module, since the lock is
    // recursive, but must not call add_reset_step, which would grow the vector during this loop.
    for (auto& step : reset_steps()) step(fp);
    return;
  }
  // The evidence buffers survive a reset; only their own clear empties them.
  auto evidence = std::move(s.missing_evidence);
  auto commands = std::move(s.missing_commands);
  s = State{};
  s.missing_evidence = std::move(evidence);
  s.missing_commands = std::move(commands);
  for (auto& step : reset_steps()) step(std::nullopt);
  auto& c = base_cache();
  c.python.reset();
  c.known = false;
  // Makes a probe still in flight discard its result instead of refilling the cache that was just
  // cleared. The probing flag is left alone, because that thread clears it when it ends.
  c.epoch += 1;
}

}  // namespace quorvel::deprepair
