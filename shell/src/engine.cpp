/*
 * Starts the engine process, shows its page in the main window, watches for its exit and restarts
 * it on request. start_engine launches it, puts it in the shared slot, publishes its port and
 * hands its generation to a watch_engine thread. A later start or restart raises the generation,
 * which tells an older watcher to leave. The threads are detached and point to the Shell, so
 * counters under starts_mutex and watch_mutex let end_starts and the destructor wait for them. The
 * navigation guards and pinned_port read the same published ports.
 */
#include "engine.h"

#include "acl.h"
#include "addresses.h"
#include "launchstate.h"
#include "menulocale.h"
#include "rescue.h"
#include "shellpaths.h"

#include "core/hashing.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace quorvel::shell::engine {

using appstate::ExitKind;
using core::Json;

namespace {

// A failure of the shell's own after the launch: no exit code, spawn
// error, phase or layout.
sidecar::StartupFailure shell_failure(const char* stage, const char* code, std::string message) {
  sidecar::StartupFailure f;
  f.stage = stage;
  f.code = code;
  f.message = std::move(message);
  return f;
}

sidecar::StartupFailure window_init_failed(bool english) {
  return shell_failure("navigate", "window_init_failed", english ? "Couldn't initialize the window." : "无法初始化窗口");
}

sidecar::StartupFailure watch_failed(bool english) {
  return shell_failure("launch", "engine_watch_failed",
                       english ? "Couldn't watch the render service." : "无法监视渲染服务");
}

}  // namespace

bool start_detached_thread(std::function<void()> fn) {
  try {
    // The constructor throws when the system can't give a thread; the function then has not run,
    // and the caller must undo what it prepared for it.
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string make_nonce() { return core::random_hex(32); }

void spawn_start_engine(Shell& shell) {
  Shell* s = &shell;
  // Nobody is there to take a result from this first start, so failing to get a thread ends the
  // process.
  if (!start_detached_thread([s] { start_engine(*s, true); })) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::abort();
  }
}

namespace {

// Counts the engine starts under way, so the shell's end can wait for them.
struct StartInFlight {
  // Held as a local for the whole of start_engine, so the count drops on each of its returns and
  // on an exception.
  Shell& shell;
  explicit StartInFlight(Shell& s) : shell(s) {
    std::lock_guard<std::mutex> lock(shell.starts_mutex);
    ++shell.starts;
  }
  ~StartInFlight() {
    std::lock_guard<std::mutex> lock(shell.starts_mutex);
    --shell.starts;
    // Notified with the lock still held: a waiter can't go on, and perhaps destroy the condition
    // variable, before this call is done.
    shell.starts_done.notify_all();
  }
};

}  // namespace

Shell::~Shell() {
  std::unique_lock<std::mutex> lock(watch_mutex);
  // Wakes the watchers from their timed wait, so the destructor doesn't have to sit out a whole
  // watch interval.
  ending = true;
  watch_changed.notify_all();
  watch_changed.wait(lock, [&] { return watchers == 0; });
}

void end_starts(Shell& shell) {
  // Raised before the wait: the launch gets a pointer to this flag, and start_engine looks at it
  // again afterwards, so a start under way can stop its engine and leave.
  shell.quitting.store(true);
  std::unique_lock<std::mutex> lock(shell.starts_mutex);
  shell.starts_done.wait(lock, [&] { return shell.starts == 0; });
}

// Returns true only when the engine runs, is watched and its page was handed to the main window.
// Failures are shown on the rescue page, except when the shell is quitting or the main window is
// gone, as nothing is left to show them in.
bool start_engine(Shell& shell, bool use_open_request) {
  StartInFlight in_flight(shell);
  appstate::AppState& app = shell.app;
  const std::string nonce = make_nonce();
  std::optional<openrequest::OpenRequest> request;
  // A restart passes false and opens the engine without the request the shell was started with.
  if (use_open_request) request = app.open_request;
  const bool english = app.menu_locale.get() == menulocale::MenuLocale::EnUS;
  const auto config_dir = shellpaths::config_dir();
  const auto stored = menulocale::read_menu_locale(menulocale::menu_locale_path(config_dir));
  // Tells a language that was chosen from one that was merely derived; only a chosen one goes into
  // the page address below.
  const bool explicit_language = stored && stored->explicit_choice;
  const auto log_dir = shellpaths::log_dir().value_or(shellpaths::fallback_log_dir());

  sidecar::LaunchOptions options;
  options.install_dir = shellpaths::install_dir();
  options.log_dir = log_dir;
  options.nonce = nonce;
  if (request) options.figures = request->project;
  options.config_dir = config_dir;
  options.english = english;
  // Only the first start of a shell run consults the one-time safe-start
  // flag; a restart never does.
  options.safe_start =
      use_open_request &&
      launchstate::consume_safe_start_once(launchstate::safe_start_once_path(config_dir), launchstate::now_unix_secs());
  options.handshake_timeout = shell.handshake_timeout;
  options.cancelled = &shell.quitting;
  sidecar::LaunchResult launched = shell.launch(options);

  const std::string log_text = (log_dir / "sidecar.log").string();
  if (shell.quitting.load() || !shell.windows.main_exists()) {
    // The engine is not in the shared slot yet, so it has to be stopped here by its only owner.
    if (auto* e = std::get_if<std::unique_ptr<sidecar::EngineProcess>>(&launched)) sidecar::stop_engine(**e);
    return false;
  }
  if (auto* f = std::get_if<sidecar::StartupFailure>(&launched)) {
    rescue::show_rescue_page(shell.rescue, shell.windows.eval_in_main, *f, f->message, log_text, english);
    return false;
  }
  auto engine = std::move(std::get<std::unique_ptr<sidecar::EngineProcess>>(launched));
  // Read before the move, which leaves the local pointer empty.
  const uint16_t port = engine->port();
  app.engine.with([&](std::unique_ptr<sidecar::EngineProcess>& slot) { slot = std::move(engine); });
  app.engine_port->set(port);
  // fetch_add gives the value before the addition, so a counter at 4 yields 5 here, the number the
  // new watcher compares with.
  const uint64_t generation = app.engine_generation.fetch_add(1) + 1;

  Shell* s = &shell;
  {
    // Counted before the thread exists. If the thread counted itself, the destructor could see
    // zero while a watcher was still about to start.
    std::lock_guard<std::mutex> lock(shell.watch_mutex);
    ++shell.watchers;
  }
  if (!shell.start_thread([s, generation] { watch_engine(*s, generation); })) {
    {
      // The watcher never ran, so its own count-down never happens and is made up for here.
      std::lock_guard<std::mutex> lock(shell.watch_mutex);
      --shell.watchers;
    }
    // An engine nobody watches would die unseen: stop it and say so.
    take_and_stop_engine(app);
    app.engine_port->set(std::nullopt);
    auto f = watch_failed(english);
    rescue::show_rescue_page(shell.rescue, shell.windows.eval_in_main, f, f.message, log_text, english);
    return false;
  }

  addresses::EngineQuery query;
  if (request) {
    query.open = request->stem;
    // A stem wins over the pick, which is passed only when there is no stem.
    if (!request->stem) query.pick = request->pick;
    query.native = request->native;
  }
  if (explicit_language) query.lang = english ? "en-US" : "zh-CN";
  const std::string url = addresses::engine_url(port, query, nonce);
  shell.rescue.app_page_loaded.exchange(true);
  if (!shell.windows.eval_in_main(addresses::engine_page_script(url))) {
    auto f = window_init_failed(english);
    rescue::show_rescue_page(shell.rescue, shell.windows.eval_in_main, f, f.message, log_text, english);
    return false;
  }
  return true;
}

void watch_engine(Shell& shell, uint64_t generation) {
  // Counted among the watchers by whoever started this thread.
  struct Leave {
    // The count goes down on each way out of the loop, and as the last use of the shell by this
    // thread.
    Shell& shell;
    ~Leave() {
      std::lock_guard<std::mutex> lock(shell.watch_mutex);
      --shell.watchers;
      shell.watch_changed.notify_all();
    }
  } leave{shell};
  while (true) {
    {
      std::unique_lock<std::mutex> lock(shell.watch_mutex);
      // A true result means the shell is ending; false means the interval ran out and it is time
      // to look at the engine.
      if (shell.watch_changed.wait_for(lock, shell.watch_interval, [&] { return shell.ending; })) return;
    }
    // Another start or restart has taken over, so an exit seen now would not be this watcher's to
    // report.
    if (shell.app.engine_generation.load() != generation) return;
    bool gone = false;
    auto result = shell.app.engine.with([&](std::unique_ptr<sidecar::EngineProcess>& slot) {
      // An empty slot means the engine was taken out on purpose, which is no exit to report. The
      // value returned only satisfies the lambda; `gone` is tested before it is used.
      if (!slot) {
        gone = true;
        return sidecar::WaitResult::NotExited;
      }
      return sidecar::try_wait_engine(*slot);
    });
    if (gone) return;
    switch (result) {
      // This continues the while loop. The other cases return, so an exit is reported once.
      case sidecar::WaitResult::NotExited: continue;
      case sidecar::WaitResult::ExitedZero: on_engine_exited(shell, ExitKind::Zero); return;
      case sidecar::WaitResult::ExitedNonZero: on_engine_exited(shell, ExitKind::NonZero); return;
      case sidecar::WaitResult::ExitedSignal: on_engine_exited(shell, ExitKind::Signal); return;
    }
  }
}

void on_engine_exited(Shell& shell, ExitKind kind) {
  if (auto marker = shell.app.exit_marker.get()) marker->record_engine_exit(kind);
  // Recorded before the event goes out: a page that answers the event with restart_engine is
  // turned away if no exit is on record.
  shell.app.last_engine_exit.set(kind);
  shell.app.previous_exit.set(appstate::PreviousExit::EngineExited);
  shell.windows.emit_to_main("quorvel:engine-exited", Json{{"kind", appstate::exit_kind_text(kind)}});
}

void take_and_stop_engine(appstate::AppState& app) {
  app.engine.with([](std::unique_ptr<sidecar::EngineProcess>& slot) {
    // Moving the pointer out empties the slot, so a watcher that looks later finds nothing and
    // leaves.
    std::unique_ptr<sidecar::EngineProcess> engine = std::move(slot);
    if (engine) sidecar::stop_engine(*engine);
  });
}

bool restart_engine_body(Shell& shell) {
  appstate::AppState& app = shell.app;
  // Raised before the old engine is stopped, so its watcher doesn't take the stop for an exit.
  // With the old engine at 5 this makes 6, and a successful start makes 7.
  app.engine_generation.fetch_add(1);
  std::unique_ptr<sidecar::EngineProcess> old;
  app.engine.with([&](std::unique_ptr<sidecar::EngineProcess>& slot) { old = std::move(slot); });
  if (old) sidecar::stop_engine(*old);
  old.reset();
  auto marker = app.exit_marker.get();
  // Read before the new engine starts, so that the clearing below can tell the old exit from a
  // newer one.
  const uint64_t seen = marker ? marker->engine_exit_generation() : 0;
  std::optional<ExitKind> remembered;
  app.last_engine_exit.with([&](std::optional<ExitKind>& v) {
    // Set aside and cleared, so that whatever is found here after the start comes from the new
    // engine.
    remembered = v;
    v.reset();
  });
  if (start_engine(shell, false)) {
    // An exit recorded after `seen` belongs to the new engine and stays.
    if (marker) marker->clear_engine_exit(seen);
    return true;
  }
  app.last_engine_exit.with([&](std::optional<ExitKind>& v) {
    // A failed restart puts the old exit back, unless a newer one was recorded, because
    // restart_engine refuses to run without one and the page could not try again.
    if (!v) v = remembered;
  });
  return false;
}

void register_commands(Shell& shell, commands::Registry& registry) {
  Shell* s = &shell;
  // Runs as a task since stopping and launching an engine can take long and would hold up the
  // window event loop.
  registry.add("restart_engine", {commands::Runs::Task, [s](const commands::Call& call) {
                                    if (auto refused = commands::require_main(call)) return *refused;
                                    if (!s->app.last_engine_exit.get()) return commands::Answer::of(false);
                                    // exchange tests and sets in one step, so of two calls at the
                                    // same time one restarts and the other gets false.
                                    if (s->app.restarting.exchange(true)) return commands::Answer::of(false);
                                    commands::Answer answer;
                                    try {
                                      answer = commands::Answer::of(restart_engine_body(*s));
                                    } catch (const std::exception& e) {
                                      answer = commands::Answer::error(std::string(e.what()));
                                    }
                                    s->app.restarting.store(false);
                                    return answer;
                                  }});
  // Lets a page that loaded after the exit event ask for the state; the answer is null when no
  // exit is on record.
  registry.add("current_engine_exit", {commands::Runs::Inline, [s](const commands::Call& call) {
                                         if (auto refused = commands::require_main(call)) return *refused;
                                         auto kind = s->app.last_engine_exit.get();
                                         return commands::Answer::of(kind ? Json(appstate::exit_kind_text(*kind))
                                                                          : Json(nullptr));
                                       }});
}

std::optional<uint16_t> pinned_port(appstate::AppState& app, const std::string& window) {
  // The main window follows the running engine and the remote window its own slot. Any other
  // window has no port, so no loopback page counts as its own.
  if (window == acl::MAIN) return app.engine_port->get();
  if (window == acl::REMOTE) return app.remote_slot->get().engine_port;
  return std::nullopt;
}

namespace {

GuardAction act(addresses::Navigation verdict) {
  switch (verdict) {
    case addresses::Navigation::Allow: return GuardAction::Proceed;
    case addresses::Navigation::External: return GuardAction::OpenExternal;
    case addresses::Navigation::Deny: return GuardAction::Cancel;
  }
  // Reached only by a value outside the enumeration, which is refused like Deny.
  return GuardAction::Cancel;
}

}  // namespace

GuardAction main_navigation_guard(appstate::AppState& app, const std::string& url) {
  return act(addresses::classify_navigation(url, app.engine_port->get()));
}

GuardAction remote_navigation_guard(appstate::AppState& app, uint64_t created_generation, const std::string& url) {
  auto slot = app.remote_slot->get();
  // The slot is read once, so generation and port belong together. A window made for generation 3
  // gets no port once the slot is at 4, and the new engine's pages are not taken for its own.
  std::optional<uint16_t> port = slot.generation == created_generation ? slot.engine_port : std::nullopt;
  return act(addresses::classify_navigation(url, port));
}

GuardAction new_window_guard(const std::string& url) {
  // No port is given, and a plain Allow is cancelled as well: a new window is never opened inside
  // the shell, only an external address outside it.
  return addresses::classify_navigation(url, std::nullopt) == addresses::Navigation::External
             ? GuardAction::OpenExternal
             : GuardAction::Cancel;
}

}  // namespace quorvel::shell::engine
