/*
 * Keeps a process-wide list of listeners and passes each render outcome on to them. The four
 * reporting functions wrap their arguments in a lambda and hand it to tell, which walks a copy of
 * the list and contains whatever a listener throws. The list is shared between threads under one
 * mutex, which is not held while listeners run.
 */
#include "quorvel/workers/render/render_observers.h"

#include "core/log.h"
#include "quorvel/base/logsafe.h"

#include <mutex>
#include <vector>

namespace quorvel::render_observers {

namespace {

std::mutex g_mu;
// The list is built on first use, so adding a listener during static initialisation works. Callers
// must hold g_mu while they use the reference.
std::vector<Observer>& observers() {
  static std::vector<Observer> list;
  return list;
}

// Works on a copy so that a listener may call add or clear without a deadlock; such a change
// counts from the next report on.
std::vector<Observer> snapshot() {
  std::lock_guard<std::mutex> g(g_mu);
  return observers();
}

template <typename F>
void tell(const char* what, F&& call) {
  static constexpr std::array<std::string_view, 4> observed = {"panel_failed", "stem_failed", "rendered",
                                                               "runtime_rendered"};
  // The try block sits inside the loop, so one failing listener does not keep the later ones from
  // being told.
  for (const auto& o : snapshot()) {
    try {
      call(o);
    } catch (const std::exception& e) {
      log::debug("quorvel.render", "渲染结果通知失败（%s）: %s", logsafe::known(what, observed), e.what());
    } catch (...) {
      log::debug("quorvel.render", "渲染结果通知失败（%s）", logsafe::known(what, observed));
    }
  }
}

}  // namespace

void add(Observer observer) {
  std::lock_guard<std::mutex> g(g_mu);
  observers().push_back(std::move(observer));
}

size_t count() {
  std::lock_guard<std::mutex> g(g_mu);
  return observers().size();
}

void clear() {
  std::lock_guard<std::mutex> g(g_mu);
  observers().clear();
}

void panel_failed(const std::string& panel_id, const Error& failure) {
  // The test matters because calling an empty std::function throws, which would be logged as a
  // failed notification for each listener without this member.
  tell("panel_failed", [&](const Observer& o) {
    if (o.panel_failed) o.panel_failed(panel_id, failure);
  });
}

void stem_failed(const std::string& stem, const Error& failure) {
  tell("stem_failed", [&](const Observer& o) {
    if (o.stem_failed) o.stem_failed(stem, failure);
  });
}

void rendered(const std::string& stem, bool registered, long long manifest_elements) {
  tell("rendered", [&](const Observer& o) {
    if (o.rendered) o.rendered(stem, registered, manifest_elements);
  });
}

void runtime_rendered(const RuntimeRender& figure) {
  tell("runtime_rendered", [&](const Observer& o) {
    if (o.runtime_rendered) o.runtime_rendered(figure);
  });
}

}  // namespace quorvel::render_observers
