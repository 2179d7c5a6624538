// The one road of a page's call into the shell: the access table first,
// then the command by name, its arguments by key, and its answer (a value,
// or an error value with which the page's promise rejects). Commands are
// registered by name, the shell's own and the framework's alike.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::commands {

// One call, as the webview reports it: the window, webview and page address
// come from the webview, never from the message.
struct Call {
  std::string key;
  core::Json args = core::Json::object();
  std::string window;
  std::string webview;
  std::string url;
  // Which document of the window called (a window's documents are counted).
  uint64_t document = 0;
};

struct Answer {
  bool ok = true;
  core::Json value;
  static Answer of(core::Json v) { return Answer{true, std::move(v)}; }
  static Answer error(core::Json v) { return Answer{false, std::move(v)}; }
};

using Respond = std::function<void(Answer)>;

// Inline commands run on the thread that delivers the call (the window
// event loop) and answer before it goes on; task commands run on a thread
// of their own.
enum class Runs { Inline, Task };

// The kinds a page argument is taken as. An optional key that is absent or
// null counts as not given.
enum class ArgKind { Text, OptionalText, Number, OptionalBool, OptionalTextList, Channel };
struct Param {
  const char* key;
  ArgKind kind;
};

struct Command {
  Command() = default;
  Command(Runs r, std::function<Answer(const Call&)> b, std::vector<Param> p = {})
      : runs(r), body(std::move(b)), params(std::move(p)) {}

  Runs runs = Runs::Inline;
  std::function<Answer(const Call&)> body;
  // Taken from the call by key, in this order, before the body runs: a
  // missing key or a value of the wrong kind fails the call.
  std::vector<Param> params;
};

class Registry {
 public:
  void add(const std::string& key, Command command);
  const Command* find(std::string_view key) const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// The loopback port whose pages count as the window's remote pages.
using PinnedPort = std::function<std::optional<uint16_t>(const std::string& window)>;
using TaskRunner = std::function<void(std::function<void()>)>;

// Judges the call against the access table and runs it. `respond` is
// called exactly once: at once for refusals, unknown names and inline
// commands, from the task's thread for task commands.
void dispatch(const Registry& registry, const PinnedPort& pinned, const Call& call, const Respond& respond,
              const TaskRunner& run_task);

// The answer of an unknown command name.
std::string unknown_command(std::string_view key);

// A missing key or a value of the wrong kind; the call fails with its text
// and the body does not go on.
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
std::string text_arg(const Call& call, const char* key);
std::optional<std::string> optional_text_arg(const Call& call, const char* key);
std::optional<bool> optional_bool_arg(const Call& call, const char* key);
// An optional list of strings; absent or null gives an empty list.
std::vector<std::string> optional_text_list_arg(const Call& call, const char* key);
double number_arg(const Call& call, const char* key);

// A message channel the page passed: the page bridge turns a function
// argument into `{"__quorvelChannel": id}` and keeps the function under id
// in the calling window's page.
struct Channel {
  std::string window;
  int64_t id = 0;
  // The document that passed it: a later document never hears its messages.
  uint64_t document = 0;
};
constexpr const char* CHANNEL_MARK = "__quorvelChannel";
Channel channel_arg(const Call& call, const char* key);

// Takes every parameter of the command; throws ArgumentError.
void take_params(const Command& command, const Call& call);

// The rule of the commands that act for the main window only: the error
// "main_window_only" for any other window.
std::optional<Answer> require_main(const Call& call);
constexpr const char* MAIN_WINDOW_ONLY = "main_window_only";

}  // namespace quorvel::shell::commands
