// Fix sessions where the engine meets them: a preparation report and the
// AI capabilities offer the AI fix only while AI repair can run, and every
// fix session is asked to stop before the engine exits.
#include "quorvel/host/wiring.h"

#include "quorvel/ai/routes.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/repair/fixdrivers.h"
#include "quorvel/repair/fixsession.h"

#include <mutex>

namespace quorvel::wiring {

void install_fix_sessions() {
  prepsession::sessions().ai_connected = [] { return fixdrivers::available(); };
  ai::set_fix_available([] { return fixdrivers::available(); });
  static std::once_flag registered;
  std::call_once(registered, [] { shutdown::register_step("fix-sessions", [] { fixsession::SESSIONS().cancel_all(); }); });
}

}  // namespace quorvel::wiring
