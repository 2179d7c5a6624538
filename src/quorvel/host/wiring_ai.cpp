// The coding agents' neighbours: the managed CLI installation's take-over
// of a program folder left in a former packaged install's private area.
#include "quorvel/host/wiring.h"

#include "quorvel/ai/managedcli.h"
#include "quorvel/host/msixmigrate.h"

namespace quorvel::wiring {

void install_agent_services() {
  // A managed Codex or Claude Code folder is adopted once, and only when its
  // pointer names a tree that holds the entry file.
  managedcli::set_adoption({[](const std::vector<std::string>& parts,
                               const std::function<bool(const std::filesystem::path&)>& check) {
    return msixmigrate::adopt_dir(parts, check);
  }});
}

}  // namespace quorvel::wiring
