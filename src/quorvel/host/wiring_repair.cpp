// Fix sessions where the engine meets them: a preparation report offers
// the AI fix only while AI repair can run, and every fix session is asked
// to stop before the engine exits.
#include "quorvel/host/wiring.h"

#include "quorvel/base/shutdown.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/repair/fixdrivers.h"
#include "quorvel/repair/fixsession.h"

#include <mutex>

namespace quorvel::wiring {

void install_fix_sessions() {
  prepsession::sessions().ai_connected = [] { return fixdrivers::available(); };
  static std::once_flag registered;
  std::call_once(registered, [] { shutdown::register_step("fix-sessions", [] { fixsession::SESSIONS().cancel_all(); }); });
}

}  // namespace quorvel::wiring
