// One engine at a time: its start on a thread of its own, the main window
// pointed at it with a fresh one-time nonce, its watcher, the page told of
// its death (quorvel:engine-exited), the restart the page may ask for, and
// its stop when the shell ends. Also the guards that decide which addresses
// the shell's webviews may load.
#pragma once

#include "appstate.h"
#include "commands.h"
#include "sidecar.h"

#include "core/json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <optional>
#include <string>

namespace quorvel::shell::engine {

// What the engine's life needs of the windows. Every member must be set.
struct WindowPort {
  // Whether the window `main` exists.
  std::function<bool()> main_exists;
  // Evaluates a script in the main window's page and waits for the
  // outcome: false when the window is gone or the script could not run.
  std::function<bool(const std::string& script)> eval_in_main;
  // Sends an event to the listeners of the window `main`.
  std::function<void(const std::string& event, const core::Json& payload)> emit_to_main;
};

// The application handle of the engine's life.
struct Shell {
  Shell(appstate::AppState& a, appstate::RescueState& r, WindowPort w,
        std::function<bool(std::function<void()>)> threads)
      : app(a), rescue(r), windows(std::move(w)), start_thread(std::move(threads)) {}

  appstate::AppState& app;
  appstate::RescueState& rescue;
  WindowPort windows;
  // Starts a detached thread; false when no thread could be started.
  std::function<bool(std::function<void()>)> start_thread;
  std::function<sidecar::LaunchResult(const sidecar::LaunchOptions&)> launch = sidecar::launch_sidecar;
  std::chrono::milliseconds handshake_timeout = sidecar::HANDSHAKE_TIMEOUT;
  std::chrono::milliseconds watch_interval{1000};
  // The shell is ending: launches in flight end their engines.
  std::atomic<bool> quitting{false};
  std::mutex starts_mutex;
  std::condition_variable starts_done;
  int starts = 0;
  // The engine watchers (detached threads that read this shell and its
  // state): an ending shell wakes them and waits until they are gone.
  std::mutex watch_mutex;
  std::condition_variable watch_changed;
  int watchers = 0;
  bool ending = false;
  ~Shell();
};

// Stops launches in flight and waits until every engine start has returned.
void end_starts(Shell& shell);

// A detached thread with the default stack.
bool start_detached_thread(std::function<void()> fn);

// 32 random bytes as 64 lowercase hexadecimal digits.
std::string make_nonce();

// The start thread; a thread that cannot be created ends the process.
void spawn_start_engine(Shell& shell);
// Blocks for the launch; true when the main window now loads the new engine.
bool start_engine(Shell& shell, bool use_open_request);
// The watcher's body: polls the engine once per interval while its
// generation is current and the shell is not ending. Its starter counts it
// among `watchers` first; it leaves that count when it returns.
void watch_engine(Shell& shell, uint64_t generation);
void on_engine_exited(Shell& shell, appstate::ExitKind kind);
// Takes the engine out of its slot and stops it, holding the slot's lock.
void take_and_stop_engine(appstate::AppState& app);
bool restart_engine_body(Shell& shell);

// The commands restart_engine and current_engine_exit.
void register_commands(Shell& shell, commands::Registry& registry);

// The port of the engine whose pages a window may load and call the
// shell from: the engine's for `main`, the accepted remote engine's for
// `remote` (none for any other window).
std::optional<uint16_t> pinned_port(appstate::AppState& app, const std::string& window);

// What a navigation guard does with an address.
enum class GuardAction { Proceed, OpenExternal, Cancel };
GuardAction main_navigation_guard(appstate::AppState& app, const std::string& url);
GuardAction remote_navigation_guard(appstate::AppState& app, uint64_t created_generation, const std::string& url);
// A page's request for a new window is always refused (an outside address
// opens in the browser).
GuardAction new_window_guard(const std::string& url);

}  // namespace quorvel::shell::engine
