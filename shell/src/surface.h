// The shell's command surface: the commands that belong to no feature
// module (take_previous_exit, reveal_export, reveal_project_dir), and the
// commands whose features this build does not carry yet, registered under
// their names and argument keys so that the access table, the dispatcher's
// argument checks and the main-window rule apply to them as to any other.
// Until their feature lands each answers WAITING_ANSWER.
#pragma once

#include "commands.h"
#include "engine.h"
#include "reveal.h"

#include <string>
#include <vector>

namespace quorvel::shell::surface {

// The answer of a registered command whose feature is not in this build.
constexpr const char* WAITING_ANSWER = "command_not_built";

// The waiting commands, with the feature each waits for.
struct Waiting {
  const char* key;
  commands::Runs runs;
  bool main_only;
  std::vector<commands::Param> params;
  const char* feature;
};
const std::vector<Waiting>& waiting_commands();

void register_commands(engine::Shell& shell, commands::Registry& registry, reveal::ShowItems show_items);

// The shell's own commands that have no entry in the registry.
std::vector<std::string> unregistered_commands(const commands::Registry& registry);

}  // namespace quorvel::shell::surface
