// Fix sessions where the engine meets them: a preparation report and the
// AI capabilities offer the AI fix only while AI repair can run, and every
// fix session is asked to stop before the engine exits.
#include "quorvel/host/wiring.h"

#include "quorvel/ai/routes.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/diag/diagnostics.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/repair/fixdrivers.h"
#include "quorvel/repair/fixsession.h"
#include "quorvel/repair/fixtools/observe.h"

#include <mutex>

namespace quorvel::wiring {

void install_fix_sessions() {
  prepsession::sessions().ai_connected = [] { return fixdrivers::available(); };
  ai::set_fix_available([] { return fixdrivers::available(); });
  fixtools::observe::Services tools;
  tools.latest_worker_log = [](const std::filesystem::path& root) -> std::optional<std::filesystem::path> {
    const auto logs = diagnostics::owned_worker_logs(root.string());
    if (logs.empty()) return std::nullopt;
    return logs.front().path;
  };
  fixtools::observe::set_services(tools);
  static std::once_flag registered;
  std::call_once(registered, [] { shutdown::register_step("fix-sessions", [] { fixsession::SESSIONS().cancel_all(); }); });
}

}  // namespace quorvel::wiring
