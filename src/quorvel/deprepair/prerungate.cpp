/*
 * Decides whether a script's dependencies must be prepared before it runs, and builds the JSON
 * offer that says how. Control runs from spawn_gate through gate to preparation_offer_parts, where
 * the status of the joint plan picks what is computed: an impact with its digest, a scope-switch
 * alternative, or evaluated user environments. Those environments pass through one chain of
 * collecting, deduplicating, evaluating against the plan's imports and sorting. Nothing is kept
 * here between calls: skip marks and rounds are held by deprepair, and an environment id is
 * resolved by collecting the candidates again. prefetch_facts stands apart and returns a task that
 * fills the caches which planning reads later.
 */
#include "quorvel/deprepair/prerungate.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/jointprep.h"
#include "quorvel/deprepair/managedenv.h"
#include "quorvel/deprepair/privatepython.h"
#include "quorvel/envs/bootstrap.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/workers/interp/envswitch.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/interp/workerpython.h"

#include <algorithm>
#include <set>

namespace quorvel::prerungate {

const std::vector<std::string> ERROR_CODES = {CODE_PREPARATION_REQUIRED, CODE_USER_ENV_UNVERIFIABLE};

namespace {

const char* const LOG = deprepair::LOGGER;

std::string status_of(const Json& plan_payload) { return core::json_str(plan_payload, "status"); }

// Forward-slash path of `path` relative to the project, empty outside it.
std::string relative_inside(const fs::path& project, const fs::path& path) {
  if (path.empty()) return "";
  return projectenv::project_relative(project, path.string());
}

// Without a bundled Python on this installation no interpreter counts as built in, and an empty
// path is answered before any lookup.
bool is_builtin(const std::string& python) {
  if (python.empty()) return false;
  auto bundled = runtime::bundled_python();
  return bundled && workerpython::same_python(*bundled, python);
}

// One scope conflict among several block reasons is enough. A payload whose "blocked" is absent or
// not an array answers false.
bool blocked_by_scope_conflict(const Json& plan_payload) {
  const Json* blocked = core::json_member(plan_payload, "blocked");
  if (!blocked || !blocked->is_array()) return false;
  for (const auto& b : *blocked)
    if (core::json_str(b, "code") == depplan::BLOCK_SCOPE_CONFLICT) return true;
  return false;
}

// The scope-switch alternative: the plan formed again with the policy
// "switch", when it is ready and its impact can be computed.
Json scope_switch_offer(const fs::path& project, const std::string& script) {
  jointprep::ReadOnlyPlan rp;
  // A WorkerError means there is no alternative to show, so it becomes null. Other exception types
  // pass on to whoever is building the offer.
  try {
    rp = jointprep::joint_plan_for(project, script, std::nullopt, deprepair::SCOPE_POLICY_SWITCH);
  } catch (const pool::WorkerError&) {
    return nullptr;
  }
  if (rp.plan.status != depplan::STATUS_READY) return nullptr;
  // The policy has to be the same one the plan was formed with, or the impact and its digest would
  // describe a different change from the requirements returned beside them.
  auto impact = deprepair::offer_impact(project, rp.plan, rp.target_kind, rp.python, deprepair::SCOPE_POLICY_SWITCH);
  if (!impact) return nullptr;
  // Drops and changes are lifted out of the impact and become empty arrays when it has none.
  return Json{{"impact", *impact},
              {"impact_digest", deprepair::impact_digest(*impact)},
              {"requirements", rp.plan.requirements},
              {"drops", impact->value("drops", Json::array())},
              {"changes", impact->value("changes", Json::array())}};
}

// The prober's interpreter key (its folder and the real file), with the
// folder's links resolved too: /bin/python3 and /usr/bin/python3 on a
// merged /usr are one interpreter, a venv's link to it is not.
std::string interpreter_key(const std::string& python) {
  auto [folder, real] = projectenv::env_key(python);
  std::error_code ec;
  // Only the parent folder is resolved, never the interpreter file itself. With /bin linked to
  // /usr/bin, /bin/python3 gets the folder /usr/bin, while proj/.venv/bin/python keeps its own
  // folder even though the file links to the system one. Resolving the whole path would merge a
  // venv with its base. If the folder cannot be resolved, the one from env_key is used.
  fs::path f = fs::canonical(fs::path(projectenv::executable_key(python)).parent_path(), ec);
  // The separator keeps the two parts from running together, so the folder "a" with "bc" differs
  // from "ab" with "c".
  return (ec ? folder : f.string()) + '\x1f' + real;
}

}  // namespace

// --------------------------------------------------------------- targets

Json joint_targets(const fs::path& project, const std::string& target_kind, const std::string& python) {
  Json out = Json::array();
  // An empty interpreter leaves this entry out even when the kind is the project venv;
  // preparation_offer_parts uses that on a clean machine.
  if (target_kind == deprepair::TARGET_PROJECT_VENV && !python.empty()) {
    // Two levels up from the interpreter is the environment's folder: proj/.venv/bin/python gives
    // proj/.venv, which is then reported relative to the project as .venv.
    fs::path venv = fs::path(python).parent_path().parent_path();
    out.push_back(Json{{"kind", deprepair::TARGET_PROJECT_VENV},
                       {"venv", relative_inside(project, venv)},
                       {"python", relative_inside(project, python)},
                       {"modifies_user_environment", true},
                       {"creates_environment", false},
                       {"available", true},
                       {"reason", ""}});
  }
  // A usable environment; one that needs repair is built anew.
  const bool exists = managedenv::python_of(project).has_value();
  // Availability from the cache or a background warm-up: nothing here
  // starts an interpreter.
  std::optional<bool> base = deprepair::managed_available();
  // The base has three states. Unset means not known yet, and "available" becomes null with no
  // reason. False can still end as available when a private Python can be offered or is already
  // present, and only the offered one is described in "private_python". True describes the private
  // Python only if it is itself the base in use.
  Json priv = nullptr;
  bool available_now = base.value_or(false);
  if (base == std::optional<bool>(false)) {
    if (auto p = privatepython::offer_payload()) {
      priv = *p;
      available_now = true;
    } else if (auto present = privatepython::present_payload()) {
      available_now = true;
    }
  } else if (base == std::optional<bool>(true)) {
    auto priv_python = privatepython::python_of();
    // The cached check has to come first: asking for the base when it is not known could start the
    // search that this function must avoid.
    std::string cached_base = deprepair::base_python_cached() ? deprepair::base_python().value_or("") : "";
    if (priv_python && !cached_base.empty() && workerpython::same_python(priv_python->string(), cached_base))
      if (auto present = privatepython::present_payload()) priv = *present;
  }
  Json available = base ? Json(available_now) : Json(nullptr);
  // The reason is filled in only for a definite no: base false with no private Python to offer or
  // present gives available false and the unavailable code. An unknown base carries an empty
  // reason.
  out.push_back(Json{{"kind", deprepair::TARGET_MANAGED},
                     {"venv", ""},
                     {"python", ""},
                     {"modifies_user_environment", false},
                     {"creates_environment", !exists},
                     {"available", available},
                     {"reason", base && !available_now ? deprepair::ERROR_MANAGED_UNAVAILABLE : ""},
                     {"private_python", priv}});
  return out;
}

// ---------------------------------------------------------------- skips

void skip_preparation(const fs::path& project, const std::string& script) {
  deprepair::mark_gate_skipped(project, script);
}

bool preparation_skipped(const fs::path& project, const std::string& script) {
  return deprepair::gate_skipped(project, script);
}

bool gate_closed(const fs::path& project, const std::string& script) {
  // Either condition alone closes the gate. A skip therefore holds even while rounds remain, and
  // used-up rounds close it without any choice by the user.
  return deprepair::rounds_remaining(project, script) <= 0 || preparation_skipped(project, script);
}

// ----------------------------------------------------------- plan imports

std::pair<std::vector<candidates::Need>, std::vector<std::string>> plan_imports(const Json& plan_payload) {
  std::vector<candidates::Need> needed;
  // Satisfied imports are needed too, because they are satisfied only in the interpreter that was
  // planned for and another environment must bring them itself. One missing and two satisfied
  // entries give three needs.
  for (const char* key : {"missing", "satisfied"}) {
    const Json* list = core::json_member(plan_payload, key);
    if (!list || !list->is_array()) continue;
    for (const auto& e : *list)
      needed.push_back({core::json_str(e, "import_name"), core::json_str(e, "distribution")});
  }
  std::vector<std::string> unknown;
  // Unknown imports stay bare names, since there is no distribution to pair them with.
  if (const Json* u = core::json_member(plan_payload, "unknown")) unknown = core::json_strings(*u);
  return {needed, unknown};
}

std::optional<Json> static_plan_payload(const fs::path& project, const std::string& script) {
  // Any standard exception ends as an empty result with a debug line, so callers cannot tell a
  // planning error from another failure.
  try {
    depplan::PlanOptions o;
    o.groups = depplan::selected_groups_setting(project);
    return depplan::plan(project, script, depplan::Facts{}, depplan::TARGET_MANAGED, o).to_payload();
  } catch (const std::exception& e) {
    log::debug(LOG, "静态依赖计划失败: %s", e.what());
    return std::nullopt;
  }
}

// ------------------------------------------------------- user environments

std::vector<userenvs::Candidate> user_environment_candidates(const fs::path& project, const std::string& script,
                                                             const std::string& exclude) {
  // The order of collection matters: the duplicate filter below keeps the first entry, so an
  // environment found both in the project and by general discovery keeps its project-venv source
  // and folder name.
  std::vector<userenvs::Candidate> list;
  if (projectenv::adoption_mode() != projectenv::MODE_LEGACY) {
    for (const auto& venv : projectenv::discover(project, script)) {
      // A venv folder without a usable interpreter is left out.
      if (auto py = projectenv::interpreter_of(venv, project))
        list.push_back({py->string(), userenvs::SRC_PROJECT_VENV, venv.filename().string()});
    }
  }
  userenvs::DiscoverOptions o;
  o.script = script.empty() ? std::nullopt : std::optional<std::string>((project / script).string());
  // The login shell is asked only when silent adoption is enabled; otherwise just an earlier
  // cached answer is used.
  o.login_shell = projectenv::silent_adoption_enabled() ? userenvs::LoginShell::Ask : userenvs::LoginShell::CachedOnly;
  for (auto& c : userenvs::discover(project, o)) list.push_back(std::move(c));
  for (auto& c : userenvs::system_candidates()) list.push_back(std::move(c));
  std::vector<userenvs::Candidate> out;
  std::set<std::string> seen;
  // The excluded interpreter goes through the same key as the candidates, so it is dropped even
  // when discovery reaches it through a linked folder.
  const std::string excluded = exclude.empty() ? "" : interpreter_key(exclude);
  for (auto& c : list) {
    // The key must be taken before the candidate is moved into the result.
    const std::string key = interpreter_key(c.python);
    if (!seen.insert(key).second) continue;
    if (!excluded.empty() && key == excluded) continue;
    out.push_back(std::move(c));
  }
  return userenvs::static_order(std::move(out), project.filename().string());
}

std::vector<candidates::Entry> evaluate_candidates(const fs::path& project,
                                                   const std::vector<userenvs::Candidate>& list,
                                                   const Json& plan_payload, bool project_exec, bool cache_only,
                                                   bool use_cache) {
  auto [needed, unknown] = plan_imports(plan_payload);
  std::vector<candidates::Entry> entries;
  for (const auto& c : list) {
    candidates::Entry e;
    e.candidate = c;
    e.bundled = is_builtin(c.python);
    entries.push_back(std::move(e));
  }
  candidates::EvaluateOptions o;
  o.use_cache = use_cache;
  o.project_name = project.filename().string();
  // Both cases evaluate the whole list in one call, without the project split or the probe limit
  // below. With cache_only set this also covers project environments, as nothing is measured for
  // any of them.
  if (project_exec || cache_only) {
    o.cache_only = cache_only;
    return candidates::evaluate(entries, needed, unknown, o);
  }
  // Before the click on run: nothing the project controls is started.
  if (entries.size() > static_cast<size_t>(candidates::PROBE_LIMIT)) entries.resize(candidates::PROBE_LIMIT);
  std::vector<candidates::Entry> held, free;
  // Remembers, position by position, which group each entry went to, so the two results can be
  // merged back.
  std::vector<bool> is_held;
  for (const auto& e : entries) {
    const bool h = userenvs::is_project_controlled(e.candidate, project);
    is_held.push_back(h);
    (h ? held : free).push_back(e);
  }
  candidates::EvaluateOptions ho = o;
  // This is what keeps project-controlled interpreters from being started: they answer from the
  // cache or stay unknown.
  ho.cache_only = true;
  candidates::EvaluateOptions fo = o;
  fo.root = project.string();
  auto held_out = held.empty() ? std::vector<candidates::Entry>{} : candidates::evaluate(held, needed, unknown, ho);
  auto free_out = free.empty() ? std::vector<candidates::Entry>{} : candidates::evaluate(free, needed, unknown, fo);
  std::vector<candidates::Entry> out;
  size_t hi = 0, fi = 0;
  // Restores the incoming order, relying on each result keeping the order of its input. Flags
  // true, false, true take held_out[0], free_out[0], held_out[1]. The bounds checks drop a
  // position if a group returned fewer entries than it was given.
  for (bool h : is_held) {
    if (h && hi < held_out.size()) out.push_back(held_out[hi++]);
    else if (!h && fi < free_out.size()) out.push_back(free_out[fi++]);
  }
  return out;
}

std::vector<candidates::Entry> user_environment_offer(const fs::path& project, const std::string& script,
                                                      const Json& plan_payload, const std::string& current_python) {
  if (projectenv::auto_adoption_off()) return {};
  auto [needed, unknown] = plan_imports(plan_payload);
  // With no imports to test, an environment could not be told apart as suitable, so none is
  // offered.
  if (needed.empty() && unknown.empty()) return {};
  auto list = user_environment_candidates(project, script, current_python);
  // In confirm mode the evaluation is cache only, so making an offer starts no interpreter for
  // these candidates.
  const bool confirm = projectenv::adoption_mode() == projectenv::MODE_CONFIRM;
  auto entries = evaluate_candidates(project, list, plan_payload, false, confirm);
  const std::string name = project.filename().string();
  std::stable_sort(entries.begin(), entries.end(), [&](const candidates::Entry& a, const candidates::Entry& b) {
    // Unknown and false both count as not satisfying here, so an environment that could not be
    // probed does not move ahead of one known to work. Within each half the lower rank wins, and
    // equal ranks keep the static order because the sort is stable.
    const bool sa = a.satisfies == std::optional<bool>(true), sb = b.satisfies == std::optional<bool>(true);
    if (sa != sb) return sa;
    return candidates::rank(a, name) < candidates::rank(b, name);
  });
  return entries;
}

std::vector<std::string> unknown_imports_missing(const Json& plan_payload, const std::string& python,
                                                 const std::string& project_root, const Json& overlay) {
  if (projectenv::auto_adoption_off() || python.empty()) return {};
  std::vector<std::string> unknown;
  if (const Json* u = core::json_member(plan_payload, "unknown")) unknown = core::json_strings(*u);
  // Leaves before building the probe key, so a plan that could name all its imports costs no
  // probe.
  if (unknown.empty()) return {};
  candidates::ProbeKeyOptions o;
  o.bundled = is_builtin(python);
  o.root = project_root;
  o.overlay = overlay;
  return candidates::imports_missing(python, unknown, o);
}

std::optional<std::string> user_environment_python(const fs::path& project, const std::string& script,
                                                   const std::string& env_id) {
  // No interpreter is excluded in the search below, so the id of the current one resolves too,
  // although the offer leaves it out. An id stops resolving once discovery no longer finds its
  // environment.
  if (env_id.empty()) return std::nullopt;
  for (const auto& c : user_environment_candidates(project, script))
    if (projectenv::env_id(c.python) == env_id) return c.python;
  return std::nullopt;
}

std::optional<Json> recheck_user_environment(const fs::path& project, const std::string& script,
                                             const std::string& env_id) {
  std::optional<userenvs::Candidate> found;
  for (const auto& c : user_environment_candidates(project, script))
    if (projectenv::env_id(c.python) == env_id) {
      found = c;
      break;
    }
  if (!found) return std::nullopt;
  Json payload;
  // Both failures become one error code carrying the script, because without a plan there is no
  // list of imports to check the environment against. The offer handles a WorkerError differently
  // and simply returns nothing.
  try {
    payload = jointprep::joint_plan_for(project, script).plan.to_payload();
  } catch (const pool::WorkerError&) {
    throw pool::WorkerError("现在算不出这个脚本需要哪些包，没法确认这个环境装齐了，请重新检查", "",
                            CODE_USER_ENV_UNVERIFIABLE, "", script);
  } catch (const deprepair::RepairError&) {
    throw pool::WorkerError("现在算不出这个脚本需要哪些包，没法确认这个环境装齐了，请重新检查", "",
                            CODE_USER_ENV_UNVERIFIABLE, "", script);
  }
  // The flags are project_exec true, cache_only false and use_cache false: the environment is
  // really probed even if the project controls it, and an earlier cached answer is not trusted.
  auto entries = evaluate_candidates(project, {*found}, payload, true, false, false);
  if (entries.empty()) return std::nullopt;
  Json out = candidates::public_view(entries.front());
  // The path is added by hand because the public view is the form shown in offers, which carry no
  // path.
  out["python"] = entries.front().candidate.python;
  return out;
}

// ------------------------------------------------------------------ offer

std::optional<OfferParts> preparation_offer_parts(const fs::path& project, const std::string& script) {
  jointprep::ReadOnlyPlan rp;
  try {
    rp = jointprep::joint_plan_for(project, script);
  } catch (const pool::WorkerError&) {
    return std::nullopt;
  }
  const Json plan = rp.plan.to_payload();
  // A clean machine is one where a private Python would be the target and no base interpreter is
  // pinned. It changes several steps below: user environments are not looked at, and the project
  // venv is not listed as a target.
  const bool clean = jointprep::private_python_target(project, script).has_value() &&
                     deprepair::pinned_base_python().empty();
  Json priv = nullptr;
  if (clean) {
    if (auto p = privatepython::offer_payload()) priv = *p;
    else if (auto p2 = privatepython::present_payload()) priv = *p2;
  }
  const std::string status = rp.plan.status;
  OfferParts parts;
  std::vector<std::string> unknown_missing;
  if (!clean && status == depplan::STATUS_READY) {
    // A ready plan has something to install, so environments that may already hold everything are
    // worth showing as an alternative.
    parts.evaluated = user_environment_offer(project, script, plan, rp.python);
  } else if (!clean && status == depplan::STATUS_NOTHING_NEEDED) {
    // Nothing needed covers only the imports the plan could name. The unknown ones are tried in
    // the planned interpreter, and other environments are evaluated only if at least one of them
    // fails there.
    unknown_missing = unknown_imports_missing(plan, rp.python, project.string());
    if (!unknown_missing.empty()) parts.evaluated = user_environment_offer(project, script, plan, rp.python);
  }
  auto pinned = deprepair::pinned_payload();
  Json impact = nullptr, scope_switch = nullptr;
  std::string digest;
  // A pinned environment gets neither an impact nor a scope switch, and gate lets such a script
  // through.
  if (!pinned) {
    // On a clean machine the impact is computed even with nothing to install, matching the
    // condition under which gate stops the start.
    if (status == depplan::STATUS_READY || (clean && status == depplan::STATUS_NOTHING_NEEDED)) {
      if (auto im = deprepair::offer_impact(project, rp.plan, rp.target_kind, rp.python)) {
        impact = *im;
        digest = deprepair::impact_digest(*im);
      }
    } else if (status == depplan::STATUS_BLOCKED && blocked_by_scope_conflict(plan)) {
      scope_switch = scope_switch_offer(project, script);
    }
  }
  Json envs = Json::array();
  for (const auto& e : parts.evaluated) envs.push_back(candidates::public_view(e));
  // The keys are present in every offer, with null, an empty string or an empty array where a step
  // was not taken. gate reads "pinned" and "clean_machine" directly and depends on that.
  parts.offer = Json{{"code", CODE_PREPARATION_REQUIRED},
                     {"script", script},
                     {"plan", plan},
                     {"impact", impact},
                     {"impact_digest", digest},
                     {"scope_switch", scope_switch},
                     {"pinned", pinned ? *pinned : Json(nullptr)},
                     {"target_kind", rp.target_kind},
                     {"targets", joint_targets(project, rp.target_kind, clean ? "" : rp.python)},
                     {"rounds_remaining", deprepair::rounds_remaining(project, script)},
                     {"skipped", preparation_skipped(project, script)},
                     {"clean_machine", clean},
                     {"private_python", priv},
                     {"user_environments", envs},
                     {"unknown_missing", unknown_missing}};
  return parts;
}

std::optional<Json> preparation_offer(const fs::path& project, const std::string& script) {
  auto parts = preparation_offer_parts(project, script);
  if (!parts) return std::nullopt;
  return parts->offer;
}

// ------------------------------------------------------------------- gate

std::optional<Json> gate(const fs::path& project, const std::string& script) {
  // Checked before the offer, so a script that was skipped or has no rounds left costs no
  // planning.
  if (gate_closed(project, script)) return std::nullopt;
  auto offer = preparation_offer(project, script);
  if (!offer) return std::nullopt;
  if (!(*offer)["pinned"].is_null()) return std::nullopt;
  const std::string status = status_of((*offer)["plan"]);
  const bool clean = (*offer)["clean_machine"] == true;
  // A ready plan stops the start. Nothing needed stops it only on a clean machine, and a blocked
  // plan lets the script run. Failing unknown imports are reported in the offer but do not close
  // the way by themselves.
  if (status == depplan::STATUS_READY || (clean && status == depplan::STATUS_NOTHING_NEEDED)) return offer;
  return std::nullopt;
}

void spawn_gate(const std::string& project, const std::string& script) {
  auto offer = gate(project, script);
  if (!offer) return;
  std::vector<std::string> names;
  // The missing entries come first because they are what the script itself imports; declared gaps
  // are consulted only when there are none.
  if (const Json* missing = core::json_member((*offer)["plan"], "missing"))
    for (const auto& m : *missing) names.push_back(core::json_str(m, "distribution"));
  // A plan made ready by a declared package that no import names has no
  // missing entry; the message then names what the declarations install.
  if (names.empty())
    if (const Json* gaps = core::json_member((*offer)["plan"], "declared_gaps"))
      for (const auto& g : *gaps)
        if (core::json_str(g, "action") == "install") names.push_back(core::json_str(g, "distribution"));
  std::string message = "这个脚本开跑就需要的包目标环境里没有：" + core::join(names, ", ") +
                        "。Quorvel 可以一次装全再继续；先授权，或明确选择不准备直接运行。";
  // The throw is what prevents the worker from starting, and the whole offer travels with it so
  // the caller can show the choices without planning again.
  throw pool::WorkerError(message, "", CODE_PREPARATION_REQUIRED, "", script,
                          Json{{"dependency_preparation", *offer}});
}

namespace {

// Whether the detection that follows will plan this project's script
// against a fresh environment made from the machine's base interpreter:
// detect mode, an interpreter the machine chose, the likely one not the
// project's own venv, and no managed environment yet (the plan's install
// facts are then the base's, see `jointprep::facts_for`). Reads settings
// and files only; the base itself only when it is already known.
bool detection_wants_base(const std::string& project, const std::string& likely) {
  // Each check rules out a case where the detection would not plan on the base, and any one of
  // them ends the matter.
  if (projectenv::adoption_mode() != projectenv::MODE_DETECT) return false;
  if (!envswitch::machine_chosen_interpreter(project)) return false;
  if (workerpython::remembered_source(project, likely) == workerpython::SOURCE_PROJECT_VENV) return false;
  if (managedenv::python_of(project)) return false;
  // An unknown base counts as work to do, since finding it is itself part of what the prefetch
  // saves. A known base is worth a task only while its facts are not cached.
  if (!deprepair::base_python_cached()) return true;
  auto base = deprepair::base_python();
  return base && !base->empty() && !depplan::facts_cached(*base);
}

}  // namespace

std::function<void()> prefetch_facts(const std::string& project, const std::string& script) {
  (void)script;
  std::string python;
  try {
    // This is only a prediction. If it fails or is empty, the returned function is empty, so the
    // caller has to test it before calling.
    python = workerpython::likely_worker_python(project);
  } catch (const std::exception&) {
    return nullptr;
  }
  if (python.empty()) return nullptr;
  // Measures an interpreter's facts unless they are known or it is a
  // launcher's; a failure only leaves the cache empty.
  auto measure = [](const std::string& p, std::string_view failure) {
    try {
      // Asked again when the task runs, because time has passed since the task was made and
      // another probe may have filled the cache meanwhile.
      if (p.empty() || depplan::facts_cached(p) || launcher::launcher_for_interpreter(p)) return;
      pool::Segment seg("probe_facts_ms");
      depplan::target_facts(p);
    } catch (const std::exception& e) {
      log::debug(LOG, failure, e.what());
    }
  };
  std::vector<std::function<void()>> probes;
  // A failure while checking only leaves this probe out; the base probe below still gets its
  // chance.
  try {
    // The path and the helper are captured by value because the task runs after this function has
    // returned.
    if (!depplan::facts_cached(python) && !launcher::launcher_for_interpreter(python))
      probes.push_back([python, measure] { measure(python, "预取目标环境信息失败: %s"); });
  } catch (const std::exception&) {
  }
  // The detection's plan then asks for the base interpreter and its facts,
  // one after the other; they do not depend on the resolution either. While
  // the base is looked for, the facts of the first interpreter the search
  // asks are measured too: the search most often takes that one.
  bool base = false;
  std::string first;
  try {
    // If listing the candidates throws, base stays true and first stays empty, so the base is
    // still searched for, just without a second measurement beside it.
    base = detection_wants_base(project, python);
    if (base && !deprepair::base_python_cached()) {
      auto asked = bootstrap::base_python_candidates();
      if (!asked.empty()) first = asked.front();
    }
  } catch (const std::exception&) {
  }
  if (base)
    probes.push_back([first, measure] {
      // The search writes to this local by reference. It is read only after the concurrent run has
      // returned, which must mean that both tasks are finished.
      std::optional<std::string> found;
      std::vector<std::function<void()>> side{[&found] {
        try {
          pool::Segment seg("probe_base_python_ms");
          found = deprepair::base_python();
        } catch (const std::exception& e) {
          log::debug(LOG, "预取基础解释器失败: %s", e.what());
        }
      }};
      if (!first.empty()) side.push_back([first, measure] { measure(first, "预取基础解释器信息失败: %s"); });
      pool::run_probes_concurrently(side);
      // If the search took the first candidate, its facts are normally cached by now and this
      // returns at once. If it took another one, that one is measured here, and the earlier guess
      // cost no extra waiting order.
      if (found) measure(*found, "预取基础解释器信息失败: %s");
    });
  if (probes.empty()) return nullptr;
  // A single probe is handed back as it is, with no concurrent run around it.
  if (probes.size() == 1) return probes.front();
  return [probes] { pool::run_probes_concurrently(probes); };
}

}  // namespace quorvel::prerungate
