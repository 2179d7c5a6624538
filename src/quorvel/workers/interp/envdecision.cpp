/*
 * Turns a choice of interpreter into a JSON decision, later compares that decision with the
 * interpreter on disk or with a live worker, and builds the environment a worker starts with. A
 * decision carries two fingerprints, generation and launch context; a fingerprint left empty is
 * not compared. The scoped pin itself is kept by workerpython and the remembered overlay by
 * projectenv, so the functions here mostly read, compare and translate errors. The pool reaches
 * them through the callbacks that install() registers.
 */
#include "quorvel/workers/interp/envdecision.h"

#include "core/strutil.h"
#include "quorvel/envs/factrecord.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/rootenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/pool/supervised_session.h"
#include "quorvel/workers/interp/workerpython.h"
#include "quorvel/workers/session/worker_session.h"

#include <mutex>

namespace quorvel::envdecision {

namespace {

// With an error_code, a path that cannot be examined gives false instead of an exception, so it
// counts as missing.
bool exists_file(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::exists(p, ec);
}

}  // namespace

// Both fingerprints are computed during this call, so the decision describes the interpreter as it
// is now; matches() computes the same two again and compares.
Json pin(const std::string& python, const std::string& source, const Json& env_overlay) {
  Json d = Json::object();
  d["adopted"] = nullptr;
  d["python"] = python;
  d["source"] = source;
  d["generation"] = projectenv::environment_generation(python);
  d["launch_context"] = launcher::context_key(python);
  d["rejected"] = Json::array();
  d["env_overlay"] = rootenv::valid_spec(env_overlay);
  return d;
}

bool pinned(const Json& d) { return pool::decision_pins(d); }

// The pinned() test must stay first, because reading d["python"] as a string relies on it.
// Example: a decision with generation "g1" and an empty launch context matches as long as the path
// is the same, the file exists and its generation is still "g1".
bool matches(const Json& d, const std::string& python) {
  if (!pinned(d) || !workerpython::same_python(python, d["python"].get<std::string>())) return false;
  // When both fingerprints are empty, this is the test that still notices a removed interpreter.
  if (!exists_file(python)) return false;
  std::string gen = core::json_str(d, "generation"), ctx = core::json_str(d, "launch_context");
  if (!gen.empty() && projectenv::environment_generation(python) != gen) return false;
  if (!ctx.empty() && launcher::context_key(python) != ctx) return false;
  return true;
}

// Compares with the values the worker carries and does not look at the disk. A worker can
// therefore match although its interpreter has changed since; generation_stale() answers that
// question.
bool matches_worker(const Json& d, const pool::WorkerSession& w) {
  if (!pinned(d) || !workerpython::same_python(w.python, d["python"].get<std::string>())) return false;
  std::string gen = core::json_str(d, "generation"), ctx = core::json_str(d, "launch_context");
  // Only an empty value in the decision waives the comparison: a worker with an empty context does
  // not match a decision that holds "c1".
  if (!ctx.empty() && w.launch_context != ctx) return false;
  if (!gen.empty() && w.python_generation != gen) return false;
  return true;
}

// Copies the worker's own values instead of computing them again as pin() does. If the interpreter
// was rebuilt in the meantime, the decision still fits this worker, while matches() refuses it for
// a new start.
Json pin_of_worker(const pool::WorkerSession& w) {
  Json d = Json::object();
  d["adopted"] = nullptr;
  d["python"] = w.python;
  d["source"] = w.python_source;
  d["generation"] = w.python_generation;
  d["launch_context"] = w.launch_context;
  d["rejected"] = Json::array();
  d["env_overlay"] = w.env_overlay;
  return d;
}

// Recomputes what the worker carries and reports a difference in either value. A worker with
// neither value is not stale, since there is nothing to compare.
bool generation_stale(const pool::WorkerSession& w) {
  if (!w.launch_context.empty() && launcher::context_key(w.python) != w.launch_context) return true;
  if (w.python_generation.empty()) return false;
  return projectenv::environment_generation(w.python) != w.python_generation;
}

// The null decision sends overlay_for() to the overlay remembered for the project, so a change
// made there after the worker started shows up as a different key.
bool overlay_changed(const pool::WorkerSession& w, const std::string& python) {
  Json now = overlay_for(w.figures_dir, python, nullptr);
  return rootenv::generation_of(now) != w.env_overlay_key;
}

// The pin in force is saved before the new one replaces it, which is what makes scopes nest: with
// A outside and B inside, the end of B puts A back. Scopes must therefore end in reverse order, on
// the thread that opened them.
PinnedInterpreter::PinnedInterpreter(const std::string& project, const Json& decision) {
  if (!pinned(decision)) return;
  active_ = true;
  auto [key, prev] = workerpython::current_scoped_pin();
  previous_key_ = key;
  previous_ = prev;
  workerpython::set_scoped_pin(projectenv::project_key(project), decision);
}

PinnedInterpreter::~PinnedInterpreter() {
  // Without this test, a scope opened with an unpinned decision would overwrite an outer pin with
  // its empty previous_ values.
  if (active_) workerpython::set_scoped_pin(previous_key_, previous_);
}

std::optional<Environment> worker_env(const std::string& python, const std::string& source,
                                      const std::optional<Environment>& base) {
  if (source == workerpython::SOURCE_BUNDLED) return runtime::child_env(base);
  // An absent base and an empty one mean different things: absent gives delta false, present but
  // empty gives true, filled gives false.
  const bool delta = base && base->empty();
  // Asked before the DLL test below, which returns nothing for a prefix without such folders and
  // would drop the owned variables.
  if (auto owned = runtime::owned_env(python, base)) return launcher::with_prefix_dll_path(python, owned, delta);
  // The user's own interpreter inherits the engine's environment, plus the
  // DLL folders of a Conda-shaped prefix that is not activated.
  if (launcher::prefix_dll_dirs(python).empty()) return std::nullopt;
  return launcher::with_prefix_dll_path(python, base, delta);
}

// The order matters: the root check comes before any launcher work, and the overlay goes on after
// the activation delta so that it acts on the merged result.
std::optional<Environment> launch_env(const std::string& python, const std::optional<Environment>& child,
                                      const Json& overlay, bool bundled) {
  std::optional<Environment> env;
  try {
    launcher::raise_if_trusted_root_unusable(python);
    env = launcher::merge_env(launcher::launcher_for_interpreter(python), python, child);
  } catch (const launcher::CaptureDeferred&) {
    // Keeps the exception's own type, so that a caller can tell a capture to be finished later
    // from a launcher that is unavailable.
    throw;
  } catch (const runtime::ActivationUnavailable& e) {
    throw pool::WorkerError(e.what(), "", launcher::UNAVAILABLE_CODE);
  }
  // Without a valid overlay, env stays as merge_env left it, possibly with no value.
  if (!rootenv::valid_spec(overlay).is_null()) env = rootenv::apply_overlay(env, overlay, std::nullopt, bundled);
  return env;
}

// The message tells the user that the project's interpreter changed after it was checked and asks
// them to prepare again before running.
pool::WorkerError environment_changed_error(const std::string& script) {
  return pool::WorkerError("这个项目的解释器在检测之后变了，请重新准备再运行。", "", CODE_ENVIRONMENT_CHANGED, "",
                           script);
}

// A pinned decision is either used as it stands or refused with an error; it never falls back to a
// fresh resolution, which could start a different interpreter from the one judged.
pool::ResolvedInterpreter resolve_for_worker(const std::string& project, const std::string& script,
                                             const Json& decision) {
  if (pinned(decision)) {
    std::string python = decision["python"].get<std::string>();
    if (!matches(decision, python)) throw environment_changed_error(script);
    return {python, core::json_str(decision, "source")};
  }
  return workerpython::resolve_worker_python(project, script);
}

// A pinned decision answers alone, even with null. If it pins /a/bin/python and the question is
// about /b/bin/python, the result is null, whatever the project remembers for the latter.
Json overlay_for(const std::string& project, const std::string& python, const Json& decision) {
  if (pinned(decision)) {
    if (!python.empty() && workerpython::same_python(python, decision["python"].get<std::string>()))
      return rootenv::valid_spec(decision.value("env_overlay", Json(nullptr)));
    return nullptr;
  }
  if (project.empty() || python.empty()) return nullptr;
  return projectenv::remembered_overlay(project, python);
}

namespace {

// The error of resolving the project's interpreter afresh, after a worker
// contradicted what was judged of it; nothing when it resolves.
std::optional<pool::WorkerError> resolution_error(const std::string& project) {
  try {
    // The resolved interpreter is dropped; the call is made for the WorkerError it may throw.
    workerpython::resolve_worker_python(project, std::nullopt, false);
  } catch (const pool::WorkerError& e) {
    return e;
  } catch (...) {
    // A resolution that cannot finish here (a Conda capture deferred, an
    // activation failure) leaves the worker's own error as the answer.
  }
  return std::nullopt;
}

}  // namespace

// If the body throws, the once flag stays unset and the next call runs it again.
void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A launcher's recorded facts are checked with what the next worker on
    // it reports, which starts anyway, instead of asking the launcher first.
    factrecord::set_launcher_check(factrecord::LauncherCheck::Reported);
    // Changes a copy of the current services and writes it back, so entries not assigned here keep
    // their value.
    pool::Services s = pool::services();
    s.resolve_for_worker = [](const std::string& project, const std::string& script, const Json& decision) {
      return resolve_for_worker(project, script, decision);
    };
    s.worker_env = [](const std::string& python, const std::string& source, const std::optional<Environment>& base) {
      return worker_env(python, source, base);
    };
    // The service takes bundled before overlay, launch_env() the other way round; the lambda swaps
    // them.
    s.launch_env = [](const std::string& python, const std::optional<Environment>& child, bool bundled,
                      const Json& overlay) { return launch_env(python, child, overlay, bundled); };
    s.overlay_for = [](const std::string& project, const std::string& python, const Json& decision) {
      return overlay_for(project, python, decision);
    };
    s.forget_python_verdict = [](const std::string& python) { workerpython::forget_python_verdict(python); };
    s.matplotlib_failed = [](const std::string& project, const std::string& python) -> std::optional<pool::WorkerError> {
      // The failure is recorded before resolving, so that the new resolution can take it into
      // account.
      workerpython::matplotlib_import_failed(python);
      return resolution_error(project);
    };
    s.interpreter_reported = [](const std::string& project, const std::string& python,
                                const Json& report) -> std::optional<pool::WorkerError> {
      // A report that agrees with the recorded facts ends here; otherwise the old judgement is
      // discarded before the project is resolved again.
      if (factrecord::reported(python, core::json_str(report, "ran"), core::json_str(report, "executable")))
        return std::nullopt;
      workerpython::judge_afresh(python);
      return resolution_error(project);
    };
    pool::set_services(s);
    pool::PoolHooks h = pool::pool_hooks();
    // The pool's own resolution keeps going through the worker services
    // (resolve_for_worker without a decision), so that the interpreter the
    // pool wants and the one a session starts with come from one place.
    h.same_python = [](const std::string& a, const std::string& b) { return workerpython::same_python(a, b); };
    // The decision is tested against its own interpreter, so the file and the fingerprints decide.
    // pinned() is repeated because d["python"] is read before matches() is entered.
    h.decision_matches = [](const Json& d) { return pinned(d) && matches(d, d["python"].get<std::string>()); };
    h.decision_matches_worker = [](const Json& d, const pool::WorkerSession& w) { return matches_worker(d, w); };
    h.generation_stale = [](const pool::WorkerSession& w) { return generation_stale(w); };
    h.overlay_changed = [](const pool::WorkerSession& w, const std::string& python) {
      return overlay_changed(w, python);
    };
    // Translates the failure as launch_env() does, so it has the same code whether it appears
    // while prewarming or at the start.
    h.prewarm_launcher = [](const std::string& python) {
      try {
        launcher::prewarm(python);
      } catch (const runtime::ActivationUnavailable& e) {
        throw pool::WorkerError(e.what(), "", launcher::UNAVAILABLE_CODE);
      }
    };
    // The shared_ptr<void> still runs the PinnedInterpreter destructor, so the pool ends the pin
    // by dropping the handle. The last copy has to go on the thread that asked for it.
    h.pin_scope = [](const std::string& project, const Json& decision) -> std::shared_ptr<void> {
      return std::make_shared<PinnedInterpreter>(project, decision);
    };
    pool::set_pool_hooks(h);
    pool::SupervisedLaunchChecks checks;
    checks.needs_conda_activation = [](const std::string& python, const std::string&) {
      return launcher::launcher_for_interpreter(python).has_value();
    };
    checks.has_root_overlay = [](const std::string& project, const std::string& python) {
      return !projectenv::remembered_overlay(project, python).is_null();
    };
    pool::set_supervised_launch_checks(checks);
  });
}

}  // namespace quorvel::envdecision
