// The AI folder where the engine meets it: the history database adopts a
// copy that a packaged installation left behind before it makes a new file;
// the vendor catalogue is read once so that a broken one stops the start;
// background sign-ins of the coding-agent programs end before the engine.
#include "quorvel/host/wiring.h"

#include "quorvel/ai/ai_bridge.h"
#include "quorvel/ai/ai_catalog.h"
#include "quorvel/ai/ai_history.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/host/msixmigrate.h"

#include <mutex>

namespace quorvel::wiring {

void install_ai_services() {
  ai_history::Services s;
  s.adopt_sqlite = [](const std::vector<std::string>& parts) { return msixmigrate::adopt_sqlite(parts); };
  ai_history::set_services(std::move(s));
  // Throws CatalogError: the engine does not start without its presets.
  ai_catalog::presets();
  static std::once_flag registered;
  std::call_once(registered, [] { shutdown::register_step("ai-sign-ins", [] { ai_bridge::stop_logins(); }); });
}

}  // namespace quorvel::wiring
