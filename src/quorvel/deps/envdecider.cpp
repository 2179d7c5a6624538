#include "quorvel/deps/envdecider.h"

#include "quorvel/deps/prerungate.h"

#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/envs/runtime.h"
#include "quorvel/workers/envdecision.h"
#include "quorvel/workers/envswitch.h"
#include "quorvel/workers/pool.h"
#include "quorvel/workers/workerpython.h"

#include <map>
#include <memory>
#include <mutex>

namespace quorvel::envdecider {

namespace {

// One detection at a time per project.
std::mutex& detection_lock(const std::string& project) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>>& table = *new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard<std::mutex> g(table_mu);
  auto& slot = table[projectenv::project_key(project)];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Json empty_decision() { return Json::object(); }

}  // namespace

Json decide_environment_pinned(const std::string& project, const std::string& script) {
  if (projectenv::adoption_mode() != projectenv::MODE_DETECT) return empty_decision();
  bool needs_confirmation = false;
  try {
    needs_confirmation = pool::pool_hooks().workdir_needs_confirmation(project, script);
  } catch (...) {
    needs_confirmation = true;
  }
  if (needs_confirmation) return empty_decision();
  std::lock_guard<std::mutex> g(detection_lock(project));
  pool::ResolvedInterpreter r;
  try {
    r = workerpython::resolve_worker_python(project, script, false);
  } catch (const launcher::CaptureDeferred&) {
    throw;
  } catch (const runtime::ActivationUnavailable& e) {
    throw pool::WorkerError(e.what(), "", launcher::UNAVAILABLE_CODE, "", script);
  }
  Json overlay = envdecision::overlay_for(project, r.python, nullptr);
  return envdecision::pin(r.python, r.source, overlay);
}

bool environment_decision_is_noop(const std::string& project, const std::string&) {
  if (projectenv::adoption_mode() != projectenv::MODE_DETECT) return true;
  return !envswitch::machine_chosen_interpreter(project);
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    pool::register_spawn_gate(prerungate::spawn_gate);
    pool::register_environment_noop_check(environment_decision_is_noop);
    pool::register_environment_decider(decide_environment_pinned);
    pool::register_environment_prefetch(prerungate::prefetch_facts);
  });
}

}  // namespace quorvel::envdecider
