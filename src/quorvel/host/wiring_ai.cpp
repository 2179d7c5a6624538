// The AI folder where the engine meets it: the history database adopts a
// copy that a packaged installation left behind before it makes a new file.
#include "quorvel/host/wiring.h"

#include "quorvel/ai/ai_history.h"
#include "quorvel/host/msixmigrate.h"

namespace quorvel::wiring {

void install_ai_services() {
  ai_history::Services s;
  s.adopt_sqlite = [](const std::vector<std::string>& parts) { return msixmigrate::adopt_sqlite(parts); };
  ai_history::set_services(std::move(s));
}

}  // namespace quorvel::wiring
