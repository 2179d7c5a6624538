// The AI folder where the engine meets it: the history database adopts a
// copy that a packaged installation left behind before it makes a new file,
// and so does the managed CLI installation with a program folder; a task
// contract's executor is an agent of the adapters' registry; the vendor
// catalogue is read once so that a broken one stops the start; background
// sign-ins of the coding-agent programs end before the engine; so do the
// AI edit sessions, whose children are stopped (their snapshots stay for a
// revert after the restart). Confirmed script edits and restores refuse a
// script an AI session holds, and a preparation failure card offers the
// undo of the AI change that the script still holds. A conversion's
// context snapshot reads and scrubs through AI repair's read scope.
#include "quorvel/host/wiring.h"

#include "quorvel/ai/agents/agents.h"
#include "quorvel/ai/agents/managedcli.h"
#include "quorvel/ai/connections/catalog.h"
#include "quorvel/ai/connections/oauth.h"
#include "quorvel/ai/convert/convertcontext.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/ai/sessions/bridge.h"
#include "quorvel/ai/tasks/tasks.h"
#include "quorvel/base/shutdown.h"
#include "quorvel/host/msixmigrate.h"
#include "quorvel/inputs/scriptedit.h"
#include "quorvel/prep/prepsession.h"
#include "quorvel/repair/readscope.h"

#include <cstdlib>

#include <mutex>

namespace quorvel::wiring {

void install_ai_services() {
  ai_history::Services s;
  s.adopt_sqlite = [](const std::vector<std::string>& parts) { return msixmigrate::adopt_sqlite(parts); };
  ai_history::set_services(std::move(s));
  // A managed Codex or Claude Code folder is adopted once, and only when its
  // pointer names a tree that holds the entry file.
  managedcli::set_adoption({[](const std::vector<std::string>& parts,
                               const std::function<bool(const std::filesystem::path&)>& check) {
    return msixmigrate::adopt_dir(parts, check);
  }});
  ai_tasks::set_agent_lookup([](const std::string& executor) { return ai_agents::get_agent(executor) != nullptr; });
  // A dead owner's row, closed at start-up or on a read, keeps the change
  // its session wrote into the script.
  ai_bridge::install_history_hooks();
  // A connection that a device-code sign-in added shows in the next plain
  // capabilities read.
  ai_oauth::set_on_flow_end([] { ai_bridge::invalidate_capabilities(); });
  // Throws CatalogError: the engine does not start without its presets.
  ai_catalog::presets();
  static std::once_flag registered;
  std::call_once(registered, [] {
    shutdown::register_step("ai-sessions", [] {
      // The stopped sessions are settled before the process goes on to exit.
      ai_bridge::interrupt_all();
      ai_bridge::wait_for_sessions(ai_bridge::GROUP_REAP_S + 5);
      ai_bridge::stop_owner_loop();
    });
    shutdown::register_step("ai-sign-ins", [] { ai_bridge::stop_logins(); });
  });
  scriptedit::Services edits;
  edits.script_busy = [](const std::filesystem::path& script) { return ai_bridge::script_busy(script); };
  scriptedit::set_services(std::move(edits));
  prepsession::sessions().ai_edit_lookup = [](const std::filesystem::path& project, const std::string& script) {
    return ai_bridge::revertible_edit(project, script).value_or(core::Json(nullptr));
  };
  convertcontext::Services context;
  context.readable = [](const std::filesystem::path& root, const std::filesystem::path& path) {
    const char* home = std::getenv("HOME");
    const readscope::ReadScope scope(home ? home : "", root.string());
    return scope.check(core::Json(path.string())).ok;
  };
  context.scrub = [](std::string_view text) { return readscope::scrub(text); };
  convertcontext::set_services(std::move(context));
}

}  // namespace quorvel::wiring
