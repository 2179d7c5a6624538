/*
 * Wraps convertdeps::ensure and convertdeps::resolve as hooks of the same DepsHook type, so that a
 * caller can run either without knowing which one it holds.
 */
#include "quorvel/ai/convertrunner.h"

#include <stdexcept>

namespace quorvel::convertrunner {

namespace {
[[noreturn]] void not_built() { throw std::logic_error("the validation runner is not built yet"); }
}  // namespace

DepsHook ensure_hook() {
  return [](const fs::path& root, const std::string& display, const CancelSignal& cancel,
            const std::vector<std::string>& modules) { return convertdeps::ensure(root, display, cancel, modules); };
}

DepsHook resolve_hook(const std::string& confirmed_impact) {
  // The confirmed impact is captured by value, so the hook stays valid after the caller's string
  // is gone.
  return [confirmed_impact](const fs::path& root, const std::string& display, const CancelSignal& cancel,
                            const std::vector<std::string>& modules) {
    return convertdeps::resolve(root, display, confirmed_impact, cancel, modules);
  };
}

RunnerPtr make_runner(const http::ProjectPtr&, const std::string&, Options) { not_built(); }

}  // namespace quorvel::convertrunner
