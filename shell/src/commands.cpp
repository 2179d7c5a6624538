/*
 * Carries one call from a page to its answer. dispatch puts together who is calling, has the
 * access table judge it, looks the command up and runs it inline or through the task runner, and
 * run_body turns a thrown std::exception into an error answer. The argument getters share one
 * pattern: member finds the value and bad_argument throws when it is missing or of the wrong type.
 * take_params runs them over the declared parameters only to check them; the body is handed the
 * call itself, not the values.
 */
#include "commands.h"

#include "acl.h"

namespace quorvel::shell::commands {

using core::Json;

void Registry::add(const std::string& key, Command command) { commands_[key] = std::move(command); }

const Command* Registry::find(std::string_view key) const {
  // The map's transparent comparator lets the view be looked up without building a string. The
  // pointer returned is into the map, whose nodes stay in place when other commands are added.
  auto it = commands_.find(key);
  return it == commands_.end() ? nullptr : &it->second;
}

std::string unknown_command(std::string_view key) { return "Command " + std::string(key) + " not found"; }

namespace {

Answer run_body(const Command& command, const Call& call) {
  try {
    take_params(command, call);
    return command.body(call);
  } catch (const ArgumentError& e) {
    return Answer::error(e.what());
  } catch (const std::exception& e) {
    return Answer::error(std::string(e.what()));
  }
}

const Json* member(const Call& call, const char* key) {
  // Arguments that are not an object count as having no keys, so a required key is then reported
  // as missing.
  if (!call.args.is_object()) return nullptr;
  auto it = call.args.find(key);
  return it == call.args.end() ? nullptr : &*it;
}

[[noreturn]] void bad_argument(const Call& call, const char* key, const char* why) {
  throw ArgumentError("invalid args `" + std::string(key) + "` for command `" + call.key + "`: " + why);
}

}  // namespace

void dispatch(const Registry& registry, const PinnedPort& pinned, const Call& call, const Respond& respond,
              const TaskRunner& run_task) {
  acl::Caller caller{call.window, call.webview, call.url, pinned(call.window)};
  // Judged before the lookup, so a refused caller gets the refusal whether or not the name is
  // registered.
  if (!acl::judge(acl::access_table(), call.key, caller)) {
    respond(Answer::error(acl::refusal(call.key)));
    return;
  }
  const Command* command = registry.find(call.key);
  if (!command) {
    respond(Answer::error(unknown_command(call.key)));
    return;
  }
  if (command->runs == Runs::Inline) {
    respond(run_body(*command, call));
    return;
  }
  // The task may run after dispatch has returned, so the closure owns copies of the command, the
  // call and the responder instead of keeping references.
  Command copy = *command;
  run_task([copy, call, respond] { respond(run_body(copy, call)); });
}

std::string text_arg(const Call& call, const char* key) {
  const Json* v = member(call, key);
  if (!v || v->is_null()) bad_argument(call, key, "missing required key");
  if (!v->is_string()) bad_argument(call, key, "expected a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_text_arg(const Call& call, const char* key) {
  const Json* v = member(call, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad_argument(call, key, "expected a string");
  return v->get<std::string>();
}

std::optional<bool> optional_bool_arg(const Call& call, const char* key) {
  const Json* v = member(call, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) bad_argument(call, key, "expected a boolean");
  return v->get<bool>();
}

std::vector<std::string> optional_text_list_arg(const Call& call, const char* key) {
  const Json* v = member(call, key);
  std::vector<std::string> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) bad_argument(call, key, "expected a list of strings");
  // One item of another type fails the whole call; a partial list is not returned.
  for (const Json& item : *v) {
    if (!item.is_string()) bad_argument(call, key, "expected a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

double number_arg(const Call& call, const char* key) {
  const Json* v = member(call, key);
  if (!v || v->is_null()) bad_argument(call, key, "missing required key");
  if (!v->is_number()) bad_argument(call, key, "expected a number");
  return v->get<double>();
}

Channel channel_arg(const Call& call, const char* key) {
  const Json* v = member(call, key);
  if (!v || v->is_null()) bad_argument(call, key, "missing required key");
  // The order of these tests matters: indexing a const object needs the key to exist.
  // {"__quorvelChannel": 7} passes, while a second key beside it, or 7.5 as the id, is refused.
  if (!v->is_object() || v->size() != 1 || !v->contains(CHANNEL_MARK) || !(*v)[CHANNEL_MARK].is_number_integer())
    bad_argument(call, key, "expected a message channel");
  return Channel{call.window, (*v)[CHANNEL_MARK].get<int64_t>(), call.document};
}

void take_params(const Command& command, const Call& call) {
  for (const Param& p : command.params) {
    switch (p.kind) {
      case ArgKind::Text: (void)text_arg(call, p.key); break;
      case ArgKind::OptionalText: (void)optional_text_arg(call, p.key); break;
      case ArgKind::Number: (void)number_arg(call, p.key); break;
      case ArgKind::OptionalBool: (void)optional_bool_arg(call, p.key); break;
      case ArgKind::OptionalTextList: (void)optional_text_list_arg(call, p.key); break;
      case ArgKind::Channel: (void)channel_arg(call, p.key); break;
    }
  }
}

std::optional<Answer> require_main(const Call& call) {
  // An empty optional means the caller may go on; a filled one is the answer to return at once.
  if (call.window == acl::MAIN) return std::nullopt;
  return Answer::error(MAIN_WINDOW_ONLY);
}

}  // namespace quorvel::shell::commands
