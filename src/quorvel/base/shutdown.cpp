/*
 * Keeps a process-wide list of named steps behind one mutex and runs it at most once. Registration
 * appends to the list, and run_all works through a copy, logging a step that throws and going on
 * to the next. A step must be registered before run_all takes that copy, or it will not run.
 */
#include "quorvel/base/shutdown.h"

#include "core/log.h"
#include "quorvel/base/logsafe.h"

#include <array>
#include <mutex>
#include <vector>

namespace quorvel::shutdown {

namespace {
// The steps the engine registers; a failing one is named in the diagnostics log.
constexpr std::array<std::string_view, 7> KNOWN_STEPS = {"figure-snapshots", "watchers",        "workers", "native-sessions",
                                                         "render-child",     "credential-file", "zudiruz"};
std::mutex g_lock;
std::vector<std::pair<std::string, std::function<void()>>> g_steps;
bool g_done = false;
}  // namespace

void register_step(const std::string& name, std::function<void()> step) {
  std::lock_guard<std::mutex> g(g_lock);
  g_steps.emplace_back(name, std::move(step));
}

std::vector<std::string> step_names() {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<std::string> names;
  for (const auto& step : g_steps) names.push_back(step.first);
  return names;
}

void run_all() {
  std::vector<std::pair<std::string, std::function<void()>>> steps;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_done) return;
    g_done = true;
    // The copy lets the steps run with the lock released, so a step may itself call into this
    // module without deadlocking on the non-recursive mutex.
    steps = g_steps;
  }
  for (auto& [name, step] : steps) {
    try {
      step();
    } catch (const std::exception& e) {
      log::warning("quorvel", "关闭步骤失败: %s: %s", logsafe::known(name, KNOWN_STEPS), e.what());
    } catch (...) {
      log::warning("quorvel", "关闭步骤失败: %s", logsafe::known(name, KNOWN_STEPS));
    }
  }
}

}  // namespace quorvel::shutdown
