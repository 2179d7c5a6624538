/*
 * Registers the commands that belong to no feature module and gives each entry of the waiting list
 * a placeholder body. The waiting loop runs last and skips names already in the registry, so the
 * features have to register theirs before this code is called. The bodies keep a pointer into the
 * shell, which must therefore outlive the registry.
 */
#include "surface.h"

#include "acl.h"

namespace quorvel::shell::surface {

using commands::Answer;
using commands::ArgKind;
using commands::Call;
using commands::Runs;
using core::Json;

const std::vector<Waiting>& waiting_commands() {
  // Every feature of the shell has landed: nothing waits.
  static const std::vector<Waiting> list = {
  };
  return list;
}

namespace {

Answer main_window_only() { return Answer::error(commands::MAIN_WINDOW_ONLY); }

// The reveal functions report failure as a text and success as none; success becomes an ok answer
// holding null.
Answer answer_of(const std::optional<std::string>& error) {
  return error ? Answer::error(*error) : Answer::of(nullptr);
}

}  // namespace

void register_commands(engine::Shell& shell, commands::Registry& registry, reveal::ShowItems show_items) {
  appstate::AppState* app = &shell.app;
  registry.add("take_previous_exit", {Runs::Inline, [app](const Call& c) {
                                        // The refusal comes before the verdict is touched, so a
                                        // call from another window does not use it up.
                                        if (auto refused = commands::require_main(c)) return *refused;
                                        // Copying and clearing happen in one callback: the first
                                        // call gets the verdict and later ones get null until it
                                        // is set again.
                                        auto verdict = app->previous_exit.with([](std::optional<appstate::PreviousExit>& v) {
                                          auto taken = v;
                                          v.reset();
                                          return taken;
                                        });
                                        return Answer::of(verdict ? Json(exitmarker::previous_exit_text(*verdict))
                                                                  : Json(nullptr));
                                      }});
  registry.add("reveal_export", {Runs::Inline,
                                 [show_items](const Call& c) {
                                   return answer_of(reveal::reveal_export(commands::text_arg(c, "dir"),
                                                                          commands::text_arg(c, "name"), show_items));
                                 },
                                 {{"dir", ArgKind::Text}, {"name", ArgKind::Text}}});
  registry.add("reveal_project_dir", {Runs::Inline,
                                      [show_items](const Call& c) {
                                        return answer_of(
                                            reveal::reveal_project_dir(commands::text_arg(c, "path"), show_items));
                                      },
                                      {{"path", ArgKind::Text}}});
  for (const Waiting& w : waiting_commands()) {
    // A command that its feature registered already keeps that entry.
    if (registry.find(w.key)) continue;
    // The entry is captured by value, so the body does not depend on the loop's reference.
    registry.add(w.key, {w.runs,
                         [w](const Call& c) {
                           if (w.main_only && c.window != acl::MAIN) return main_window_only();
                           return Answer::error(WAITING_ANSWER);
                         },
                         w.params});
  }
}

// The result follows the order of acl::OWN_COMMANDS; an empty list means each of them has an
// entry.
std::vector<std::string> unregistered_commands(const commands::Registry& registry) {
  std::vector<std::string> missing;
  for (const char* key : acl::OWN_COMMANDS)
    if (!registry.find(key)) missing.push_back(key);
  return missing;
}

}  // namespace quorvel::shell::surface
