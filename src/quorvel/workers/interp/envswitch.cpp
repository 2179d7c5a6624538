/*
 * Looks for another interpreter when a script fails for want of a module and, where the settings
 * permit, makes it the project's remembered one. The project's venvs are tried first, then a
 * system interpreter, which also requires that no explicit choice stands. One JSON outcome travels
 * through all steps; its ok and code fields tell the pool whether a switch took place or what
 * stopped it. Both kinds of adoption probe again under an inspection lease, write the project
 * record, and only then tell workerpython that the interpreter is good.
 */
#include "quorvel/workers/interp/envswitch.h"

#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/envs/healthprobe.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/interp/workerpython.h"
#include "quorvel/workers/runs/workdir.h"
#include "quorvel/base/logsafe.h"
#include "quorvel/workers/wire/worker_error.h"

#include <mutex>

namespace quorvel::envswitch {

namespace {

constexpr const char* LOGGER = "quorvel.pool";

// A configured interpreter counts as an explicit choice unless its source is the managed venv,
// which leaves room for automatic adoption.
bool global_explicit_choice() {
  if (workerpython::explicit_worker_python()) return true;
  auto configured = config::worker_python();
  return configured && workerpython::source_of(*configured) != workerpython::SOURCE_MANAGED_VENV;
}

Json probe_for(const std::string& python, const std::string& module) {
  healthprobe::ProbeArgs a;
  a.python = python;
  a.module = module;
  return healthprobe::probe_environment(a);
}

// Silent adoption of a machine interpreter; the adopted outcome or null.
Json adopt_system_interpreter(const std::string& project, const std::string& script, const std::string& module,
                              const Json& outcome) {
  // Null from here on means that nothing was adopted, and the caller goes on to report its own
  // outcome.
  if (projectenv::auto_adoption_off() || !projectenv::silent_adoption_enabled()) return nullptr;
  if (core::json_str(outcome, "code") != projectenv::CODE_NOT_FOUND) return nullptr;
  Json candidate = projectenv::auto_adoptable_system_candidate(outcome.value("system", Json::array()));
  if (candidate.is_null() || !machine_chosen_interpreter(project)) return nullptr;
  std::string python = core::json_str(candidate, "python");
  // Saves a probe when a change is already under way. One that begins after this line is met by
  // the lease, whose EnvironmentBusy also ends in null.
  if (envlease::is_mutating(python)) return nullptr;
  Json fresh;
  try {
    // The lease lasts to the end of the try block, so it covers the probe and the write that
    // relies on it.
    envlease::Inspecting lease(python);
    fresh = projectenv::reprobe_system_candidate(candidate, module);
    // The candidate was chosen from an earlier scan, so the fresh result must pass the same
    // selection again, as a table of one.
    Json table = Json::array({fresh});
    if (projectenv::auto_adoptable_system_candidate(table).is_null()) return nullptr;
    projectenv::RememberArgs r;
    r.python = python;
    r.automatic = true;
    r.trigger = projectenv::TRIGGER_MISSING_DEPENDENCY;
    r.module = module;
    r.health = fresh;
    // The record was already tested by machine_chosen_interpreter(), but the probe takes time;
    // passing the condition along with the write lets a choice recorded meanwhile refuse the
    // adoption.
    r.only_if = projectenv::record_allows_auto_adopt;
    if (!projectenv::remember(project, r)) return nullptr;
  } catch (const envlease::EnvironmentBusy&) {
    return nullptr;
  }
  workerpython::note_project_python_ok(python);
  log::info(LOGGER, "缺包：自动采用这台机器上已有的解释器 %s（%s，缺 %s）", python,
            logsafe::known(core::json_str(candidate, "source"), pool::PYTHON_SOURCES), module);
  (void)script;
  // Starts from the failed outcome, so its other fields survive; the code has to go because ok is
  // now true.
  Json out = outcome;
  out["ok"] = true;
  out.erase("code");
  out["python"] = python;
  out["health"] = fresh;
  out["adopted"] = "system";
  return out;
}

}  // namespace

bool machine_chosen_interpreter(const std::string& project) {
  if (global_explicit_choice()) return false;
  return projectenv::record_allows_auto_adopt(projectenv::remembered_record(project));
}

// False under a global choice, in default mode, or when the recorded interpreter no longer exists;
// what is left counts only if its source is the system, so a project venv gives false.
bool user_interpreter_in_effect(const std::string& project) {
  if (global_explicit_choice()) return false;
  Json record = projectenv::remembered_record(project);
  if (!record.is_object() || core::json_str(record, "mode") == projectenv::MODE_DEFAULT) return false;
  if (!core::json_bool(record, "exists")) return false;
  return workerpython::remembered_source(project, core::json_str(record, "path")) == workerpython::SOURCE_SYSTEM;
}

Json switch_environment(const std::string& project, const std::string& script, const std::string& module) {
  // 3. The interpreter that just failed.
  std::string failing;
  // A failed resolution does not stop the search: failing stays empty and is passed on like that.
  try {
    failing = workerpython::resolve_worker_python(project, script).python;
  } catch (...) {
  }
  // 4. The project's venvs first, then the machine's other interpreters.
  Json outcome = projectenv::resolve_for_missing_dependency(project, script, module,
                                                            workerpython::system_python_candidates(), failing);
  // 5. No usable project venv.
  if (!core::json_bool(outcome, "ok")) {
    Json adopted = adopt_system_interpreter(project, script, module, outcome);
    if (!adopted.is_null()) return adopted;
    Json system = outcome.value("system", Json::array());
    // Used for the log text alone: it names a healthy system interpreter that awaits the user's
    // confirmation. The outcome is returned unchanged.
    Json healthy = projectenv::healthy_system_candidate(system);
    std::string tail = healthy.is_null() ? "" : "，" + core::json_str(healthy, "python") + " 可用、等用户确认";
    log::info(LOGGER, "项目环境自动接手失败（%s）: %s（体检了 %d 个系统解释器%s）",
              core::json_str(outcome, "code"), script, system.size(), tail);
    return outcome;
  }
  // 6. A project venv that has the module.
  std::string python = core::json_str(outcome, "python");
  // With silent adoption off, a venv that was found is only recommended: ok turns false, nothing
  // is recorded, and the generation notes its state at this moment.
  if (!projectenv::silent_adoption_enabled()) {
    outcome["ok"] = false;
    outcome["code"] = projectenv::CODE_CONFIRMATION_REQUIRED;
    outcome["recommended"] = Json{{"python", python},
                                  {"venv", outcome.value("venv", Json(""))},
                                  {"script", script},
                                  {"id", projectenv::env_id(python)},
                                  {"generation", projectenv::environment_generation(python)},
                                  {"health", outcome.value("health", Json(nullptr))}};
    return outcome;
  }
  if (envlease::is_mutating(python)) {
    outcome["ok"] = false;
    outcome["code"] = envlease::CODE_MUTATING;
    return outcome;
  }
  try {
    envlease::Inspecting lease(python);
    // The search ran before the lease was held, so the venv is probed once more for the module
    // before it is recorded.
    Json verdict = probe_for(python, module);
    if (!core::json_bool(verdict, "ok")) {
      outcome["ok"] = false;
      std::string code = core::json_str(verdict, "code");
      // A verdict without a code still gives the caller one: {"ok": false} becomes CODE_UNUSABLE.
      outcome["code"] = code.empty() ? std::string(healthprobe::CODE_UNUSABLE) : code;
      outcome["health"] = verdict;
      return outcome;
    }
    // The verdict replaces the earlier health entry and is also stored in the record, so the venv
    // is copied into it first.
    verdict["venv"] = outcome.value("venv", Json(""));
    outcome["health"] = verdict;
    projectenv::RememberArgs r;
    r.python = python;
    r.automatic = true;
    r.trigger = projectenv::TRIGGER_MISSING_DEPENDENCY;
    r.module = module;
    r.health = verdict;
    projectenv::remember(project, r);
  } catch (const envlease::EnvironmentBusy& e) {
    outcome["ok"] = false;
    outcome["code"] = e.code();
    return outcome;
  }
  workerpython::note_project_python_ok(python);
  log::info(LOGGER, "项目环境自动接手: %s → %s（缺 %s）", script, python, module);
  return outcome;
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // envdecision::install() fills the same hooks. Each starts from the current set and changes
    // only its own entries, so the two may run one after the other in either order.
    pool::PoolHooks h = pool::pool_hooks();
    h.try_project_env = [](const std::string& project, const std::string& script, const std::string& module) {
      return switch_environment(project, script, module);
    };
    pool::set_pool_hooks(h);
    // An undecided working directory defaults to the script's folder while
    // the project runs the user's own interpreter.
    workdir::register_user_interpreter_probe([](const std::string& project) {
      // A record that cannot be read counts as "not the user's interpreter", so choosing a working
      // directory does not fail because of it.
      try {
        return user_interpreter_in_effect(project);
      } catch (const std::exception&) {
        return false;
      }
    });
  });
}

}  // namespace quorvel::envswitch
