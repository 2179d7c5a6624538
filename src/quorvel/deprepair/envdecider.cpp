/*
 * Finds an existing Python environment that can run a script, records it for the project and
 * returns the decision as JSON. The pool enters through decide_environment_pinned, and the
 * adoption mode then selects either detection under a per-project lock or the older adoption built
 * on a preparation offer. Both take the best satisfying candidate under an inspecting lease, write
 * it with projectenv::remember, which may refuse, and tell the listeners only after a successful
 * write. The flag project_exec tells whether the user has started the run; without it,
 * environments the project controls are judged from cached results only.
 */
#include "quorvel/deprepair/envdecider.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/depanalysis/packaging.h"
#include "quorvel/deprepair/prerungate.h"
#include "quorvel/envs/candidates.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/envs/userenvs.h"
#include "quorvel/workers/interp/envdecision.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/interp/envswitch.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/interp/workerpython.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <set>

namespace quorvel::envdecider {

namespace fs = std::filesystem;

namespace {

const char* const LOG = deprepair::LOGGER;

// One detection at a time per project; locks are kept for the process.
std::mutex& detection_lock(const std::string& project) {
  // Guards the table only and is released on return. The returned reference stays valid because
  // the map owns each mutex through a pointer, so later insertions do not move it, and entries are
  // not erased.
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>>& table = *new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard<std::mutex> g(table_mu);
  // Keyed by project_key, so all spellings of a path that give the same key share one lock.
  auto& slot = table[projectenv::project_key(project)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The mutex and the list behind it are never destroyed, so a thread still running at process exit
// can use them.
std::mutex& listeners_mu() {
  static std::mutex& m = *new std::mutex;
  return m;
}
std::vector<AdoptionListener>& listeners() {
  static auto* l = new std::vector<AdoptionListener>;
  return *l;
}

void tell_listeners(const std::string& project, const Json& entry) {
  // Works on a copy so that no lock is held during the calls: a listener may then register another
  // without deadlock. One that throws a standard exception is logged and the rest are still told.
  std::vector<AdoptionListener> list;
  {
    std::lock_guard<std::mutex> g(listeners_mu());
    list = listeners();
  }
  for (const auto& l : list) {
    try {
      l(project, entry);
    } catch (const std::exception& e) {
      log::warning(LOG, "用户环境改用通知失败: %s", e.what());
    }
  }
}

Json empty_decision() { return Json::object(); }

bool workdir_needs_confirmation(const std::string& project, const std::string& script) {
  // A failing check counts as "needs confirmation", and the callers then adopt nothing.
  try {
    return pool::pool_hooks().workdir_needs_confirmation(project, script);
  } catch (...) {
    return true;
  }
}

bool is_builtin(const std::string& python) {
  if (python.empty()) return false;
  auto bundled = runtime::bundled_python();
  return bundled && workerpython::same_python(*bundled, python);
}

// The interpreter that resolution gives now, without discovery; a
// failure that carries an explicit choice is rethrown as such.
struct Current {
  // When resolution fails, python is empty. The flag explicit_failed separates a failed choice of
  // the user, which must not be replaced, from there simply being no usable interpreter.
  std::string python;
  bool explicit_failed = false;
};
Current current_interpreter(const std::string& project, const std::string& script) {
  // CaptureDeferred is passed on ahead of the broader handlers, since it means "not known yet" and
  // must not be read as "no interpreter".
  try {
    return {workerpython::resolve_worker_python(project, script, false).python, false};
  } catch (const launcher::CaptureDeferred&) {
    throw;
  } catch (const pool::WorkerError& e) {
    return {"", e.extra.value("explicit", Json(nullptr)).is_object()};
  } catch (const Error&) {
    return {"", false};
  }
}

bool wants_root(const Json& plan_payload) {
  // ROOT may be in either list, depending on whether the plan knows a package for it, so both are
  // searched.
  auto [needed, unknown] = prerungate::plan_imports(plan_payload);
  for (const auto& n : needed)
    if (n.import_name == "ROOT") return true;
  return core::contains(unknown, "ROOT");
}

Json public_entry(const candidates::Entry& e) { return candidates::public_view(e); }

// Removes the entry of that candidate from the choices.
void drop_entry(std::vector<candidates::Entry>& choices, const userenvs::Candidate& candidate) {
  // Compares the candidate alone and removes the first match. Where one interpreter can appear
  // with several overlays, same_entry is the right comparison.
  for (auto it = choices.begin(); it != choices.end(); ++it)
    if (it->candidate == candidate) {
      choices.erase(it);
      return;
    }
}

// The verdict has three states; one not yet measured counts as not satisfying.
bool satisfies(const candidates::Entry& e) { return e.satisfies == std::optional<bool>(true); }

// The key tells apart entries that the candidate alone does not, such as one interpreter with and
// without an overlay.
bool same_entry(const candidates::Entry& a, const candidates::Entry& b) {
  return candidates::entry_key(a) == candidates::entry_key(b);
}

// Measures one chosen entry again, without the cache; an overlay
// combination keeps its overlay, its base's built-in flag and version.
std::vector<candidates::Entry> measure_afresh(const fs::path& root, const candidates::Entry& entry, const Json& plan,
                                              bool project_exec) {
  if (entry.overlay.is_null())
    return prerungate::evaluate_candidates(root, {entry.candidate}, plan, project_exec, false, false);
  auto [needed, unknown] = prerungate::plan_imports(plan);
  // Only what identifies the combination is copied. The old verdict stays behind, so a stale
  // "satisfies" cannot pass for a new measurement.
  candidates::Entry bare;
  bare.candidate = entry.candidate;
  bare.overlay = entry.overlay;
  bare.bundled = entry.bundled;
  bare.python_version = entry.python_version;
  bare.root_build_python = entry.root_build_python;
  candidates::EvaluateOptions o;
  o.use_cache = false;
  o.project_name = root.filename().string();
  if (!project_exec) o.root = root.string();
  return candidates::evaluate({bare}, needed, unknown, o);
}

// The Python version of an interpreter from its cached facts ("" when
// nothing is cached; nothing is started).
std::string cached_python_version(const std::string& python) {
  try {
    // Asked first, so that target_facts is reached only when the answer is already cached and no
    // interpreter has to start.
    if (!depplan::facts_cached(python)) return "";
    auto facts = depplan::target_facts(python);
    return facts ? facts->python_version() : "";
  } catch (...) {
    return "";
  }
}

// Interpreters combined with the machine's ROOT installations, for a script
// that imports ROOT when no candidate satisfies it: the current interpreter
// first, then the healthy, checked candidates that lack something, best
// ranked first; each interpreter once and none being installed into.
// Before the click on run only cached verdicts are read.
std::vector<candidates::Entry> root_overlay_entries(const fs::path& root, const std::string& current,
                                                    const std::vector<candidates::Entry>& evaluated, const Json& plan,
                                                    bool project_exec) {
  const auto installs = candidates::root_installs();
  if (installs.empty()) return {};
  const std::string name = root.filename().string();
  std::vector<candidates::Entry> bases;
  // Keeps the order of the calls, and the first entry for an interpreter wins. The current
  // interpreter is added first, so it stays in front even if it is also among the ranked
  // candidates.
  auto add = [&](candidates::Entry base) {
    const std::string& python = base.candidate.python;
    if (python.empty() || envlease::is_mutating(python)) return;
    for (const auto& b : bases)
      if (workerpython::same_python(b.candidate.python, python)) return;
    bases.push_back(std::move(base));
  };
  if (!current.empty()) {
    candidates::Entry b;
    b.candidate = {current, "", ""};
    b.bundled = is_builtin(current);
    b.python_version = cached_python_version(current);
    add(std::move(b));
  }
  std::vector<candidates::Entry> lacking;
  // Entries that already carry an overlay, failed their health check or were not checked are no
  // base to build on.
  for (const auto& e : evaluated)
    if (e.overlay.is_null() && e.ok == std::optional<bool>(true) && e.checked && !satisfies(e)) lacking.push_back(e);
  // The stable sort keeps candidates of equal rank in the order they were evaluated, so the result
  // is repeatable.
  std::stable_sort(lacking.begin(), lacking.end(), [&](const candidates::Entry& a, const candidates::Entry& b) {
    return candidates::rank(a, name) < candidates::rank(b, name);
  });
  for (const auto& e : lacking) {
    // A new entry without the verdict of e, which was measured without ROOT and says nothing about
    // the combination.
    candidates::Entry b;
    b.candidate = e.candidate;
    b.bundled = e.bundled;
    b.python_version = e.python_version;
    add(std::move(b));
  }
  auto combos = candidates::overlay_candidates(bases, installs);
  if (combos.empty()) return {};
  auto [needed, unknown] = prerungate::plan_imports(plan);
  candidates::EvaluateOptions o;
  o.cache_only = !project_exec;
  o.project_name = name;
  return candidates::evaluate(combos, needed, unknown, o);
}

// Whether the plan is ready only through declared packages of which some
// is not among the imports a candidate is judged by: then no candidate can
// be shown to have it. A declared package that the script also imports is
// judged like any import (a candidate lacking it does not satisfy).
bool declared_gaps_unjudgeable(const Json& plan) {
  if (core::json_str(plan, "status") != depplan::STATUS_READY) return false;
  const Json* missing = core::json_member(plan, "missing");
  // Something else is missing too, and candidates can be judged by that, so detection may go on.
  if (missing && missing->is_array() && !missing->empty()) return false;
  const Json* gaps = core::json_member(plan, "declared_gaps");
  // Ready, nothing missing and no gap listed: there is nothing to judge a candidate by, so the
  // answer is the cautious one.
  if (!gaps || !gaps->is_array() || gaps->empty()) return true;
  // The list may be shortened. With a total of 12 and 10 entries listed, two packages are unknown
  // and cannot be shown to be covered.
  if (plan.value("declared_gaps_total", 0) > static_cast<int>(gaps->size())) return true;
  auto [needed, unknown] = prerungate::plan_imports(plan);
  std::set<std::string> judged(unknown.begin(), unknown.end());
  for (const auto& n : needed) judged.insert(n.import_name);
  // Distributions that a judged import stands for. If the script imports yaml and the plan lists
  // module yaml.nodes with distribution PyYAML, the first part yaml is judged, so pyyaml is
  // covered and a declared gap of that name does not block detection.
  std::set<std::string> covered;
  if (const Json* classes = core::json_member(plan, "needed"); classes && classes->is_array())
    for (const auto& c : *classes)
      if (judged.count(core::split(core::json_str(c, "module"), '.').front()) &&
          !core::json_str(c, "distribution").empty())
        covered.insert(packaging::canonicalize_name(core::json_str(c, "distribution")));
  for (const auto& g : *gaps)
    if (!covered.count(packaging::canonicalize_name(core::json_str(g, "distribution")))) return true;
  return false;
}

// The unlocked detection: the entry adopted now, or null. Rejection
// reasons of the evaluated candidates go into `rejected`.
Json detect_unlocked(const std::string& project, const std::string& script, bool project_exec, Json& rejected) {
  const fs::path root = project;
  // 1-2. The current interpreter, and whether the machine chose it.
  Current current = current_interpreter(project, script);
  // The user's own choice failed. Switching silently would hide that, so the failure is left to
  // show.
  if (current.explicit_failed) return nullptr;
  if (!envswitch::machine_chosen_interpreter(project)) return nullptr;
  // 3. The recorded decision.
  const Json record = projectenv::remembered_record(root);
  // 4. The read-only joint plan.
  Json plan;
  std::string plan_python;
  bool clean = false;
  try {
    // On first use the login shell is asked while the plan forms: discovery
    // after the plan then only reads its cached answer.
    std::optional<jointprep::ReadOnlyPlan> rp;
    // The plan may be formed on another thread, where an exception could not reach the handler
    // below. It is kept here and rethrown once both probes have finished.
    std::exception_ptr failure;
    auto form = [&] {
      try {
        rp = jointprep::joint_plan_for(root, script);
      } catch (...) {
        failure = std::current_exception();
      }
    };
    if (projectenv::silent_adoption_enabled() && userenvs::login_shell_needs_ask()) {
      pool::run_probes_concurrently({form, [] {
                                       pool::Segment seg("probe_login_shell_ms");
                                       userenvs::login_shell_pythons();
                                     }});
    } else {
      form();
    }
    if (failure) std::rethrow_exception(failure);
    plan = rp->plan.to_payload();
    plan_python = rp->python;
    clean = rp->private_target;
  } catch (const pool::WorkerError&) {
    // With a working interpreter but no plan there is no basis for a switch. Without an
    // interpreter a static plan, made from the script alone, still allows candidates to be judged.
    if (!current.python.empty()) return nullptr;
    auto st = prerungate::static_plan_payload(root, script);
    if (!st) return nullptr;
    plan = *st;
  }
  // The interpreter the plan is compared with. It can stay empty after a static plan, so later
  // uses test for that.
  const std::string here = !current.python.empty() ? current.python : plan_python;
  // 5. Whether the script runs now.
  bool runs_now = false;
  // A plan for a private target says nothing about the present interpreter. Even "nothing needed"
  // is not enough: imports without a known package must also be found there.
  if (!clean && core::json_str(plan, "status") == depplan::STATUS_NOTHING_NEEDED) {
    const Json overlay = here.empty() ? Json(nullptr) : projectenv::remembered_overlay(root, here);
    runs_now = prerungate::unknown_imports_missing(plan, here, project_exec ? "" : project, overlay).empty();
  }
  // A plan made ready only by declared packages that no import names: no
  // candidate can be shown to have them (candidates are judged by import),
  // so switching would only trade the offer for a failed run.
  if (!clean && declared_gaps_unjudgeable(plan)) return nullptr;
  // 6. Candidates.
  auto list = prerungate::user_environment_candidates(root, script, here);
  // Project control of each candidate, judged once (it resolves links).
  std::vector<bool> held;
  // The three lists differ in trust: held_list is controlled by the project, declared_list adds
  // environments named by a project source, and free_declared is the part of it outside project
  // control. A candidate from another source that is not held is in none of them and remains only
  // in list.
  for (const auto& c : list) held.push_back(userenvs::is_project_controlled(c, root));
  std::vector<userenvs::Candidate> declared_list, free_declared, held_list;
  for (size_t i = 0; i < list.size(); ++i) {
    if (held[i]) held_list.push_back(list[i]);
    if (!held[i] && !core::contains(userenvs::PROJECT_SOURCES, list[i].source)) continue;
    declared_list.push_back(list[i]);
    if (!held[i]) free_declared.push_back(list[i]);
  }
  // 7. The default chain that runs the script is kept unless the project
  // itself declares another environment.
  if (runs_now && record.is_object()) {
    if (!here.empty() && userenvs::is_project_controlled({here, "", ""}, root)) return nullptr;
    if (declared_list.empty()) return nullptr;
    if (!project_exec && free_declared.empty()) return nullptr;
  }
  // 8. Before the click, held candidates without a cached result wait.
  std::vector<userenvs::Candidate> chosen = list;
  bool held_unchecked = false;
  if (!project_exec) {
    if (!held_list.empty())
      for (const auto& e : prerungate::evaluate_candidates(root, held_list, plan, false, true))
        if (!e.checked) held_unchecked = true;
  }
  if (held_unchecked) {
    // A held candidate might still turn out best, so only declared environments outside project
    // control may be adopted now; without any, the decision waits.
    if (free_declared.empty()) return nullptr;
    chosen = free_declared;
  } else if (runs_now) {
    chosen = declared_list;
  }
  // 9. Nothing that is being installed into.
  std::vector<userenvs::Candidate> usable;
  for (const auto& c : chosen)
    if (!envlease::is_mutating(c.python)) usable.push_back(c);
  // 10-11. Evaluation.
  const bool root_wanted = !runs_now && wants_root(plan);
  std::vector<candidates::Entry> evaluated;
  // With adoption switched off nothing is evaluated, but step 14 is still reached and can void an
  // earlier automatic decision that no longer works.
  if ((!usable.empty() || root_wanted) && !projectenv::auto_adoption_off()) {
    evaluated = prerungate::evaluate_candidates(root, usable, plan, project_exec);
    // A deferred verdict leaves the ranking incomplete. Adopting now could record a worse
    // environment than the one still waiting, so nothing is adopted.
    if (!project_exec)
      for (const auto& e : evaluated)
        if (e.deferred) return nullptr;
    if (root_wanted && std::none_of(evaluated.begin(), evaluated.end(), satisfies)) {
      auto combos = root_overlay_entries(root, here, evaluated, plan, project_exec);
      // Combinations join the evaluated list, so they compete for adoption and also appear among
      // the rejections.
      evaluated.insert(evaluated.end(), combos.begin(), combos.end());
    }
  }
  // 12. The best satisfying entry, measured again under an inspecting lease.
  std::vector<candidates::Entry> choices;
  for (const auto& e : evaluated)
    if (satisfies(e)) choices.push_back(e);
  std::optional<candidates::Entry> adopted;
  bool written = false;
  const std::string name = root.filename().string();
  // Each pass either ends the loop or removes the best entry from choices, so it finishes at the
  // latest when the list is empty.
  while (auto best = candidates::best(choices, name)) {
    auto drop_best = [&] {
      for (auto it = choices.begin(); it != choices.end(); ++it)
        if (same_entry(*it, *best)) {
          choices.erase(it);
          return;
        }
    };
    try {
      // The lease spans the measurement and the write, so the environment is not installed into
      // between being found good and being recorded. If it is already busy, the outer handler
      // drops it and the next best is tried.
      envlease::Inspecting lease(best->candidate.python);
      candidates::Entry entry = *best;
      // Before the click, a project-controlled entry is taken on its earlier verdict, because
      // measuring it again would mean running it.
      if (project_exec || !userenvs::is_project_controlled(entry.candidate, root)) {
        auto fresh = measure_afresh(root, entry, plan, project_exec);
        if (fresh.empty() || !satisfies(fresh.front())) {
          // The newer result replaces the old one, so the rejection reasons in step 13 tell why it
          // failed now.
          for (auto& e : evaluated)
            if (same_entry(e, entry) && !fresh.empty()) e = fresh.front();
          drop_best();
          continue;
        }
        entry = fresh.front();
      }
      // Set before the write. If the write is refused, adopted is still filled and step 14 does
      // not void the record; the check on written then returns null.
      adopted = entry;
      projectenv::RememberArgs ra;
      ra.python = entry.candidate.python;
      ra.automatic = true;
      ra.trigger = projectenv::TRIGGER_AUTO_DETECTED;
      ra.health = public_entry(entry);
      ra.env_overlay = entry.overlay;
      // Tested against the record as it is at the moment of writing, since the user may have
      // chosen an environment while candidates were measured.
      ra.only_if = [](const Json& now) { return projectenv::record_allows_auto_adopt(now); };
      try {
        // The inner handler is needed because the same exception type means something else here:
        // the whole project is busy, so trying another candidate would not help.
        deprepair::unless_installing(root, [&] { written = projectenv::remember(root, ra); });
      } catch (const envlease::EnvironmentBusy&) {
        return nullptr;  // an install of the project runs: no adoption, no rejections
      }
      break;
    } catch (const envlease::EnvironmentBusy&) {
      drop_best();
    }
  }
  // 13. Why the others were not taken.
  if (!evaluated.empty()) {
    Json r = candidates::rejections(evaluated, adopted);
    if (r.is_array())
      for (auto& x : r) rejected.push_back(std::move(x));
  }
  // 14. Nothing can run the script: a decision detection made is voided.
  if (!adopted) {
    // Only a decision made by detection is withdrawn. If an install of the project is running, the
    // record stays and a later detection can void it.
    if (!runs_now && record.is_object() && core::json_str(record, "trigger") == projectenv::TRIGGER_AUTO_DETECTED) {
      try {
        deprepair::unless_installing(root, [&] { workerpython::invalidate_remembered(project, record, "cannot_run"); });
      } catch (const envlease::EnvironmentBusy&) {
      }
    }
    return nullptr;
  }
  // 15-16.
  if (!written) return nullptr;
  // Reached only after a successful write, so the log line and the listeners never report an
  // adoption that was not recorded.
  workerpython::note_project_python_ok(adopted->candidate.python);
  std::string overlay_label;
  if (adopted->overlay.is_object()) overlay_label = "，叠加 " + candidates::services()->overlay_label(adopted->overlay);
  log::info(LOG, "自动检测：改用 %s（%s%s）", adopted->candidate.python.c_str(), adopted->candidate.source.c_str(),
            overlay_label.c_str());
  Json entry = public_entry(*adopted);
  tell_listeners(project, entry);
  return entry;
}

Json detect_pinned(const std::string& project, const std::string& script, bool project_exec) {
  // Held until the interpreter is pinned, so no other detection for the project can change the
  // record between adoption and resolution.
  std::lock_guard<std::mutex> g(detection_lock(project));
  Json rejected = Json::array();
  Json adopted = detect_unlocked(project, script, project_exec, rejected);
  pool::ResolvedInterpreter r;
  try {
    // Resolved again after detection, so the pin follows a newly written record instead of the
    // interpreter known before.
    r = workerpython::resolve_worker_python(project, script, false);
  } catch (const launcher::CaptureDeferred&) {
    throw;
  } catch (const runtime::ActivationUnavailable& e) {
    // Caught ahead of the general handler, which would turn an environment that cannot be
    // activated into an ordinary result without an interpreter.
    throw pool::WorkerError(e.what(), "", launcher::UNAVAILABLE_CODE, "", script);
  } catch (const Error&) {
    // No interpreter to pin: the decision carries only what was adopted and what was rejected.
    return Json{{"adopted", adopted}, {"rejected", rejected}};
  }
  Json overlay = envdecision::overlay_for(project, r.python, nullptr);
  Json d = envdecision::pin(r.python, r.source, overlay);
  d["adopted"] = adopted;
  d["rejected"] = rejected;
  return d;
}

// The older automatic adoption: only the user's environments of the offer.
Json auto_adopt(const std::string& project, const prerungate::OfferParts& parts) {
  const fs::path root = project;
  const Json& offer = parts.offer;
  // Nothing is adopted when the offer targets the project's own venv, when the machine is clean,
  // or when the interpreter was not chosen by the machine.
  if (core::json_str(offer, "target_kind") == deprepair::TARGET_PROJECT_VENV) return nullptr;
  if (offer.value("clean_machine", false) == true) return nullptr;
  if (!envswitch::machine_chosen_interpreter(project)) return nullptr;
  std::vector<candidates::Entry> entries;
  for (const auto& e : parts.evaluated) {
    if (envlease::is_mutating(e.candidate.python)) continue;
    // The health check was put off while the offer was built. It is made now, as without a verdict
    // the entry could not be chosen.
    if (e.health_deferred) {
      auto fresh = prerungate::evaluate_candidates(root, {e.candidate}, offer["plan"], true);
      if (!fresh.empty()) entries.push_back(fresh.front());
      continue;
    }
    entries.push_back(e);
  }
  std::vector<candidates::Entry> choices;
  for (const auto& e : entries)
    if (satisfies(e)) choices.push_back(e);
  const std::string name = root.filename().string();
  while (auto best = candidates::best(choices, name)) {
    auto drop_best = [&] { drop_entry(choices, best->candidate); };
    try {
      envlease::Inspecting lease(best->candidate.python);
      // Measured again under the lease, because the verdict in the offer may be out of date; only
      // the new result is recorded.
      auto fresh = prerungate::evaluate_candidates(root, {best->candidate}, offer["plan"], true, false, false);
      if (fresh.empty() || !satisfies(fresh.front())) {
        drop_best();
        continue;
      }
      projectenv::RememberArgs ra;
      ra.python = fresh.front().candidate.python;
      ra.automatic = true;
      ra.trigger = TRIGGER_USER_ENVIRONMENT;
      ra.health = public_entry(fresh.front());
      ra.only_if = [](const Json& now) { return projectenv::record_allows_auto_adopt(now); };
      if (!projectenv::remember(root, ra)) return nullptr;
      log::info(LOG, "缺包：自动改用用户环境 %s（%s）", ra.python.c_str(), fresh.front().candidate.source.c_str());
      Json entry = public_entry(fresh.front());
      tell_listeners(project, entry);
      return entry;
    } catch (const envlease::EnvironmentBusy&) {
      drop_best();
    }
  }
  return nullptr;
}

Json decide_unchecked(const std::string& project, const std::string& script, bool project_exec) {
  // Confirm mode decides nothing by itself, and detect mode does not need an offer. The remaining
  // code serves the older mode, where a closed gate or an unconfirmed working directory also ends
  // in an empty decision.
  const std::string mode = projectenv::adoption_mode();
  if (mode == projectenv::MODE_CONFIRM) return empty_decision();
  if (mode == projectenv::MODE_DETECT) {
    if (workdir_needs_confirmation(project, script)) return empty_decision();
    return detect_pinned(project, script, project_exec);
  }
  // The legacy mode.
  if (prerungate::gate_closed(project, script) || workdir_needs_confirmation(project, script))
    return empty_decision();
  auto parts = prerungate::preparation_offer_parts(project, script);
  if (!parts) return empty_decision();
  const bool ready = core::json_str(parts->offer["plan"], "status") == depplan::STATUS_READY;
  const bool unknown_missing = !parts->offer.value("unknown_missing", Json::array()).empty();
  // Goes on only if the plan can be installed or an import without a known package is missing.
  // Otherwise there is no gap that another environment would fill.
  if (!ready && !unknown_missing) return empty_decision();
  return Json{{"adopted", auto_adopt(project, *parts)}};
}

}  // namespace

Json decide_environment_pinned(const std::string& project, const std::string& script, bool project_exec) {
  // Callers in the pool get one error type for an environment that cannot be launched. Other
  // repair errors keep their type and code.
  try {
    return decide_unchecked(project, script, project_exec);
  } catch (const deprepair::RepairError& e) {
    if (e.code() == deprepair::CODE_CONDA_UNAVAILABLE)
      throw pool::WorkerError(e.message(), "", launcher::UNAVAILABLE_CODE, "", script);
    throw;
  } catch (const launcher::LauncherUnavailable& e) {
    throw pool::WorkerError(e.what(), "", launcher::UNAVAILABLE_CODE, "", script);
  }
}

Json decide_environment(const std::string& project, const std::string& script) {
  // An empty decision has no "adopted" key, so "not decided" and "nothing adopted" both come back
  // as null.
  return decide_environment_pinned(project, script).value("adopted", Json(nullptr));
}

bool environment_decision_is_noop(const std::string& project, const std::string&) {
  // Must agree with decide_unchecked: true is allowed only where that would adopt nothing. False
  // promises nothing; the older mode returns it because the answer is known only after building an
  // offer.
  const std::string mode = projectenv::adoption_mode();
  if (mode == projectenv::MODE_CONFIRM) return true;
  if (mode == projectenv::MODE_DETECT) return !envswitch::machine_chosen_interpreter(project);
  return false;
}

bool project_check_pending(const std::string& project, const std::string& script, const Json& plan_payload) {
  if (projectenv::adoption_mode() != projectenv::MODE_DETECT || projectenv::auto_adoption_off()) return false;
  auto [needed, unknown] = prerungate::plan_imports(plan_payload);
  // Without imports every candidate would look equal, so a check could not settle anything.
  if (needed.empty() && unknown.empty()) return false;
  // Detection checks no candidate for such a plan, so the click would not
  // settle anything.
  if (declared_gaps_unjudgeable(plan_payload)) return false;
  const fs::path root = project;
  std::vector<userenvs::Candidate> held, free;
  for (const auto& c : prerungate::user_environment_candidates(root, script)) {
    if (envlease::is_mutating(c.python)) continue;
    (userenvs::is_project_controlled(c, root) ? held : free).push_back(c);
  }
  // Held candidates count as pending when they have no cached check; the free ones below only when
  // their verdict was deferred. Both calls read without project execution, so asking does not
  // start the project's environments.
  if (!held.empty())
    for (const auto& e : prerungate::evaluate_candidates(root, held, plan_payload, false, true))
      if (!e.checked) return true;
  if (free.empty()) return false;
  for (const auto& e : prerungate::evaluate_candidates(root, free, plan_payload, false, true))
    if (e.deferred) return true;
  return false;
}

// Compares the type of the stored callable, not its identity: one lambda expression registered
// twice is kept once, and so are two function pointers of the same signature. Later registrations
// of a known type are ignored.
void on_user_environment_adopted(AdoptionListener listener) {
  std::lock_guard<std::mutex> g(listeners_mu());
  // One registration per listener target: the HTTP layer registers once.
  for (const auto& l : listeners())
    if (l.target_type() == listener.target_type()) return;
  listeners().push_back(std::move(listener));
}

void install() {
  // Further calls do nothing, so each hook is registered with the pool once per process.
  static std::once_flag once;
  std::call_once(once, [] {
    pool::register_spawn_gate(prerungate::spawn_gate);
    pool::register_environment_noop_check(environment_decision_is_noop);
    // The lambda adapts the signature: the pool passes two arguments, and project_exec takes its
    // declared default.
    pool::register_environment_decider(
        [](const std::string& project, const std::string& script) { return decide_environment_pinned(project, script); });
    pool::register_environment_prefetch(prerungate::prefetch_facts);
  });
}

}  // namespace quorvel::envdecider
