/*
 * Drives engine start, watch, restart and stop with a fake engine process and a recorded main
 * window. Environment variables tell the fake engine where to leave its launch records and which
 * plan to follow, one comma-separated entry per launch. A test sets that plan, calls `make` to
 * build the state and the shell, then calls `start_engine` or a registered command. Deaths arrive
 * from the watcher's thread through `Windows`, whose condition variable lets a test wait for them.
 * The checks compare launch records, recorded scripts and events, and the shared state.
 */
#include "engine.h"
#include "testpaths.h"

#include "addresses.h"
#include "exitmarker.h"
#include "launchstate.h"
#include "rescue.h"
#include "testsupport.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "core/strutil.h"
#include "core/testtemp.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <thread>

namespace quorvel::shell::engine {
namespace {

using testsupport::slurp;

using core::Json;
namespace fs = std::filesystem;

// The main window as the engine's life sees it: what was evaluated in it
// and what it was sent.
struct Windows {
  // Guards `scripts` and `events`, which the watcher's thread may extend while a test reads them.
  // The two flags are atomics because tests flip them without the lock.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> scripts;
  std::vector<std::pair<std::string, Json>> events;
  std::atomic<bool> main{true};
  std::atomic<bool> eval_ok{true};

  // The callbacks capture `this`, so this object has to outlive the shell and its watchers.
  WindowPort port() {
    return WindowPort{
        [this] { return main.load(); },
        [this](const std::string& script) {
          std::lock_guard<std::mutex> lock(mutex);
          // Recorded whatever the outcome, so a script that fails to run still counts and can be
          // inspected.
          scripts.push_back(script);
          changed.notify_all();
          return main.load() && eval_ok.load();
        },
        [this](const std::string& event, const Json& payload) {
          std::lock_guard<std::mutex> lock(mutex);
          events.emplace_back(event, payload);
          changed.notify_all();
        }};
  }
  std::string last_script() {
    std::lock_guard<std::mutex> lock(mutex);
    return scripts.empty() ? "" : scripts.back();
  }
  size_t script_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return scripts.size();
  }
  // Waits for the n-th event; the bound only keeps a broken build from
  // hanging the suite.
  bool wait_events(size_t n) {
    // `n` is the length of the list, not the number of events since the call: one that came
    // earlier satisfies the wait at once, and a second death needs `n` = 2.
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= n; });
  }
};

// Signal 0 delivers nothing and merely probes the pid. ESRCH is required because another error,
// such as EPERM, would mean the process exists. An exited child that has not been reaped still
// counts as present, so true also shows that it was reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Fixture whose config, data and launch records live under one temporary root. `SetUp` does not
// build the shell: a test must call `make` before it uses `app`, `shell` or a command.
class EngineLife : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::runtime_dir();
    root = core::test_temp_dir("shell-life");
    records = root / "rec";
    fs::create_directories(records);
    env.set("XDG_CONFIG_HOME", (root / "config").string());
    env.set("XDG_DATA_HOME", (root / "data").string());
    env.set("QUORVEL_SIDECAR_EXE", QUORVEL_FAKE_ENGINE);
    env.set("QUORVEL_SIDECAR_ARGS", std::nullopt);
    env.set("FAKE_ENGINE_DIR", records.string());
    env.set("FAKE_ENGINE_REPORT", "http://127.0.0.1:9/");
  }

  void TearDown() override {
    if (shell) {
      // Starts are ended first, so that none can put a new engine in the slot after it has been
      // emptied.
      end_starts(*shell);
      take_and_stop_engine(*app);
    }
    env.clear();
  }

  void make(std::optional<openrequest::OpenRequest> request = std::nullopt) {
    app = std::make_unique<appstate::AppState>(std::move(request));
    shell = std::make_unique<Shell>(*app, rescue, windows.port(), start_detached_thread);
    // Polling every 50 ms instead of the default 1000 ms lets deaths show quickly. It has to be
    // set before the start that brings up the watcher.
    shell->watch_interval = std::chrono::milliseconds(50);
    register_commands(*shell, registry);
  }

  // Stores a language choice as two lines, for example `zh-CN` and `explicit`. Call it before the
  // start whose page address should carry that language.
  void explicit_language(const std::string& tag) {
    fs::create_directories(root / "config" / "com.quorvel.quorvel");
    atomicio::replace_private_file(root / "config" / "com.quorvel.quorvel" / "menu-locale", tag + "\nexplicit\n", 0600);
  }

  // Reads what the fake engine wrote about its n-th launch, counted from 1: its arguments, its pid
  // and the hello it received.
  Json record(int launch) {
    return core::parse_json(slurp(records / ("launch-" + std::to_string(launch) + ".json")));
  }
  // The record keeps the hello as a string that itself holds JSON, so a second parse is needed to
  // reach the nonce.
  std::string nonce_of(int launch) {
    return core::parse_json(record(launch)["hello"].get<std::string>())["nonce"].get<std::string>();
  }
  // The record file is the evidence that a process ran; its absence shows that a refused restart
  // launched nothing.
  bool launched(int launch) { return fs::exists(records / ("launch-" + std::to_string(launch) + ".json")); }

  // Runs the command's body directly, so a refused window is refused by the body itself. The key
  // must be one that `make` has registered.
  commands::Answer call(const std::string& key, const std::string& window = "main") {
    commands::Call c;
    c.key = key;
    c.window = window;
    c.webview = window;
    return registry.find(key)->body(c);
  }

  // Built with the address helpers, so a comparison covers port, query and nonce but not the
  // address format; the first test spells that out literally.
  std::string engine_script(uint16_t port, const addresses::EngineQuery& q, const std::string& nonce) {
    return addresses::engine_page_script(addresses::engine_url(port, q, nonce));
  }

  // An empty string means that no failure is recorded.
  std::string failure_code() {
    auto f = rescue::rescue_snapshot(rescue);
    return f ? f->code : "";
  }

  fs::path root, records;
  testsupport::EnvStack env;
  Windows windows;
  appstate::RescueState rescue;
  commands::Registry registry;
  std::unique_ptr<appstate::AppState> app;
  // Declared last and so destroyed first: its destructor waits for the watchers while the state
  // and the window they use still exist.
  std::unique_ptr<Shell> shell;
};

TEST_F(EngineLife, StartPointsTheWindowAtTheEngineWithItsNonceAndRequest) {
  env.set("FAKE_ENGINE_PLAN", "ready");
  explicit_language("en-US");
  // The folder has to travel on the command line and the figure in the page address, where `fig_1`
  // becomes `fig%5F1`.
  make(openrequest::OpenRequest{"/papers/fig project", "fig_1", std::nullopt, std::nullopt});
  app->menu_locale.set(menulocale::MenuLocale::EnUS);
  ASSERT_TRUE(start_engine(*shell, true));

  Json rec = record(1);
  EXPECT_EQ(rec["argv"],
            Json::array({QUORVEL_FAKE_ENGINE, "--figures", "/papers/fig project", "--desktop-sidecar"}));
  const std::string nonce = nonce_of(1);
  EXPECT_EQ(nonce.size(), 64u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto port = app->engine_port->get();
  ASSERT_TRUE(port);
  // The nonce stands after the `#`, a part that a browser does not send to the server when it
  // requests the page.
  EXPECT_EQ(windows.last_script(), addresses::engine_page_script("http://127.0.0.1:" + std::to_string(*port) +
                                                                 "/?open=fig%5F1&lang=en-US#dnonce=" + nonce));
  EXPECT_TRUE(rescue.app_page_loaded.load());
  EXPECT_EQ(app->engine_generation.load(), 1u);
  // The engine's output went to the shell's log folder.
  EXPECT_TRUE(fs::exists(root / "data" / "com.quorvel.quorvel" / "logs" / "sidecar.log"));

  take_and_stop_engine(*app);
  EXPECT_TRUE(fs::exists(records / "launch-1.eof"));
  // Probed without any waiting, so the stop must not return before the process is gone.
  EXPECT_TRUE(process_gone(rec["pid"].get<pid_t>()));
}

TEST_F(EngineLife, DeathIsToldAndTheRestartBringsAFreshEngine) {
  // The first launch gets ready and later dies by itself; the second stays up.
  env.set("FAKE_ENGINE_PLAN", "ready-die:300,ready");
  explicit_language("zh-CN");
  make(openrequest::OpenRequest{"/papers/p", std::nullopt, "plot.py", std::nullopt});
  // Nothing to restart while the engine lives.
  EXPECT_EQ(call("current_engine_exit").value, nullptr);
  EXPECT_EQ(call("restart_engine").value, false);
  ASSERT_TRUE(start_engine(*shell, true));
  EXPECT_EQ(call("restart_engine").value, false);
  EXPECT_FALSE(launched(2));

  ASSERT_TRUE(windows.wait_events(1));
  {
    std::lock_guard<std::mutex> lock(windows.mutex);
    ASSERT_EQ(windows.events.size(), 1u);
    EXPECT_EQ(windows.events[0].first, "quorvel:engine-exited");
    EXPECT_EQ(windows.events[0].second, (Json{{"kind", "nonzero"}}));
  }
  // Read right after the event, so the exit has to be stored before the page is told. A page that
  // asks as soon as it hears the event would otherwise get null.
  EXPECT_EQ(call("current_engine_exit").value, "nonzero");
  EXPECT_EQ(app->previous_exit.get(), appstate::PreviousExit::EngineExited);
  // Only the main window may ask.
  for (const char* key : {"current_engine_exit", "restart_engine"}) {
    commands::Answer refused = call(key, "remote");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "main_window_only");
  }

  commands::Answer restarted = call("restart_engine");
  ASSERT_TRUE(restarted.ok);
  EXPECT_EQ(restarted.value, true);
  ASSERT_TRUE(launched(2));
  // A fresh nonce, the language kept, the open request not repeated.
  EXPECT_NE(nonce_of(2), nonce_of(1));
  EXPECT_EQ(record(2)["argv"], Json::array({QUORVEL_FAKE_ENGINE, "--desktop-sidecar"}));
  addresses::EngineQuery q;
  // The language is the one field set, so anything left of the open request in the address would
  // break the equality below.
  q.lang = "zh-CN";
  EXPECT_EQ(windows.last_script(), engine_script(*app->engine_port->get(), q, nonce_of(2)));
  // Success clears the stored exit, which leaves nothing to restart.
  EXPECT_EQ(call("current_engine_exit").value, nullptr);
  EXPECT_EQ(call("restart_engine").value, false);
  EXPECT_FALSE(launched(3));
}

// However the engine ends, the page hears how, and current_engine_exit says
// the same.
TEST_F(EngineLife, EachWayTheEngineEndsIsItsKind) {
  struct Case {
    const char* how;
    const char* kind;
  };
  for (const Case& c : {Case{"code 0", "zero"}, Case{"code 5", "nonzero"}, Case{"SIGKILL", "signal"}}) {
    SCOPED_TRACE(c.how);
    // An empty folder makes the launch count begin again, so `record(1)` below belongs to this
    // pass.
    fs::remove_all(records);
    fs::create_directories(records);
    {
      std::lock_guard<std::mutex> lock(windows.mutex);
      // Without this, the event of the previous pass would satisfy `wait_events(1)` at once.
      windows.events.clear();
    }
    env.set("FAKE_ENGINE_PLAN", "ready");
    make();
    ASSERT_TRUE(start_engine(*shell, true));
    const pid_t pid = record(1)["pid"].get<pid_t>();
    if (std::string(c.how) == "SIGKILL") {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    } else {
      httplib::Client client("127.0.0.1", *app->engine_port->get());
      // `c.how + 5` skips the five characters of `code `, so `code 5` requests `/die?code=5`.
      ASSERT_TRUE(client.Get(std::string("/die?code=") + (c.how + 5)));
    }
    ASSERT_TRUE(windows.wait_events(1));
    {
      std::lock_guard<std::mutex> lock(windows.mutex);
      ASSERT_EQ(windows.events.size(), 1u);
      EXPECT_EQ(windows.events[0].first, "quorvel:engine-exited");
      EXPECT_EQ(windows.events[0].second, (Json{{"kind", c.kind}}));
    }
    EXPECT_EQ(call("current_engine_exit").value, c.kind);
    EXPECT_EQ(app->previous_exit.get(), appstate::PreviousExit::EngineExited);
    end_starts(*shell);
    take_and_stop_engine(*app);
  }
}

TEST_F(EngineLife, TwoRestartsAtOnceStartOneEngine) {
  env.set("FAKE_ENGINE_PLAN", "ready-die:100,ready");
  make();
  ASSERT_TRUE(start_engine(*shell, true));
  ASSERT_TRUE(windows.wait_events(1));
  // Each thread writes its own element, so no lock is needed. Either may win, hence the answers
  // are counted and not checked by position.
  std::vector<Json> answers(2);
  std::thread a([&] { answers[0] = call("restart_engine").value; });
  std::thread b([&] { answers[1] = call("restart_engine").value; });
  a.join();
  b.join();
  EXPECT_EQ(std::count(answers.begin(), answers.end(), Json(true)), 1);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), Json(false)), 1);
  EXPECT_TRUE(launched(2));
  EXPECT_FALSE(launched(3));
  EXPECT_FALSE(app->restarting.load());
}

TEST_F(EngineLife, FailedRestartKeepsTheExitAndShowsTheRescuePage) {
  env.set("FAKE_ENGINE_PLAN", "ready-die:100,exit3");
  make();
  ASSERT_TRUE(start_engine(*shell, true));
  ASSERT_TRUE(windows.wait_events(1));
  EXPECT_EQ(call("restart_engine").value, false);
  // Still the kind of the first engine's death: the failed replacement neither clears it nor puts
  // its own in its place.
  EXPECT_EQ(call("current_engine_exit").value, "nonzero");
  EXPECT_EQ(failure_code(), "sidecar_exited");
  // Absolute: the window shows the engine's page when it goes there.
  EXPECT_TRUE(core::starts_with(windows.last_script(),
                                "window.location.replace(\"quorvel://localhost/error.html?msg=%E6%B8%B2"))
      << windows.last_script();
  EXPECT_FALSE(app->engine.with([](auto& slot) { return slot != nullptr; }));
  // The page may try again.
  EXPECT_EQ(call("restart_engine").value, false);
  // The plan has two entries and the last one serves further launches too. The third record proves
  // that this false came from a failed launch, not from a refusal.
  EXPECT_TRUE(launched(3));
}

TEST_F(EngineLife, AnEngineNobodyCanWatchIsStopped) {
  env.set("FAKE_ENGINE_PLAN", "ready");
  make();
  // The launch itself runs on the caller's thread, so what fails here is the watcher. Unwatched,
  // the engine could die without the page hearing of it.
  shell->start_thread = [](std::function<void()>) { return false; };
  EXPECT_FALSE(start_engine(*shell, true));
  EXPECT_EQ(failure_code(), "engine_watch_failed");
  EXPECT_TRUE(core::starts_with(windows.last_script(), "window.location.replace(\"quorvel://localhost/error.html?"));
  // The port and the loaded flag must not go on describing an engine that has been stopped.
  EXPECT_FALSE(app->engine_port->get());
  EXPECT_FALSE(rescue.app_page_loaded.load());
  EXPECT_TRUE(fs::exists(records / "launch-1.eof"));
  EXPECT_TRUE(process_gone(record(1)["pid"].get<pid_t>()));
}

TEST_F(EngineLife, WindowFailures) {
  env.set("FAKE_ENGINE_PLAN", "ready");
  make();
  // The window is gone by the time the engine answers: the engine ends.
  windows.main = false;
  EXPECT_FALSE(start_engine(*shell, true));
  // With no window there is nowhere to show even the rescue page, and no failure is recorded
  // either.
  EXPECT_EQ(windows.script_count(), 0u);
  EXPECT_TRUE(fs::exists(records / "launch-1.eof"));
  EXPECT_EQ(failure_code(), "");

  // The page cannot be sent to the engine: the rescue page says so.
  windows.main = true;
  windows.eval_ok = false;
  EXPECT_FALSE(start_engine(*shell, true));
  EXPECT_EQ(failure_code(), "window_init_failed");
  // Two attempts, both recorded although evaluation fails: the engine's address, then the rescue
  // page.
  EXPECT_EQ(windows.script_count(), 2u);
  EXPECT_TRUE(core::starts_with(windows.last_script(), "window.location.replace(\"quorvel://localhost/error.html?"));

  // A program that cannot be found.
  env.set("QUORVEL_SIDECAR_EXE", (root / "missing").string());
  windows.eval_ok = true;
  EXPECT_FALSE(start_engine(*shell, true));
  EXPECT_EQ(failure_code(), "sidecar_not_found");
  // One more than before: without an engine there is no address to try, just the rescue page.
  EXPECT_EQ(windows.script_count(), 3u);
}

TEST_F(EngineLife, EndingTheShellCancelsALaunchInFlight) {
  env.set("FAKE_ENGINE_PLAN", "silent");
  make();
  std::atomic<bool> done{false};
  // Begins as true, so the false expected below has to come from `start_engine`.
  std::atomic<bool> result{true};
  std::thread starter([&] {
    result = start_engine(*shell, true);
    done = true;
  });
  while (!launched(1)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The launch record exists by now, so there is a running process to end and not merely a start
  // that has yet to launch.
  end_starts(*shell);
  // end_starts returns once the launch has let go of the shell; the
  // starter's own return follows at once.
  for (int i = 0; i < 250 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above allowed 250 waits of 20 ms, about 5 seconds.
  EXPECT_TRUE(done.load());
  starter.join();
  EXPECT_FALSE(result.load());
  // A cancelled launch leaves the window alone: neither the engine's page nor the rescue page is
  // loaded.
  EXPECT_EQ(windows.script_count(), 0u);
  EXPECT_TRUE(process_gone(record(1)["pid"].get<pid_t>()));
}

// The one-time safe start is consulted by the first start of a shell run
// only, and gone after it whatever it said.
TEST_F(EngineLife, SafeStartOnlyOnTheFirstStart) {
  env.set("FAKE_ENGINE_PLAN", "ready-die:300,ready");
  const fs::path config = root / "config" / "com.quorvel.quorvel";
  const auto flag = launchstate::safe_start_once_path(config);
  // Five seconds old is still fresh; the last part of this test uses 601 seconds, which is too
  // old.
  ASSERT_TRUE(launchstate::write_safe_start_once(flag, launchstate::now_unix_secs() - 5));
  make();
  ASSERT_TRUE(start_engine(*shell, true));
  EXPECT_EQ(core::parse_json(record(1)["hello"].get<std::string>())["safe_start"], true);
  EXPECT_FALSE(fs::exists(*flag));

  // A restart never reads it.
  ASSERT_TRUE(launchstate::write_safe_start_once(flag, launchstate::now_unix_secs()));
  ASSERT_TRUE(windows.wait_events(1));
  ASSERT_EQ(call("restart_engine").value, true);
  EXPECT_FALSE(core::parse_json(record(2)["hello"].get<std::string>()).contains("safe_start"));
  EXPECT_TRUE(fs::exists(*flag));
  take_and_stop_engine(*app);

  // A stale flag grants nothing and goes all the same.
  ASSERT_TRUE(launchstate::write_safe_start_once(flag, launchstate::now_unix_secs() - 601));
  // Called directly with true, the start consults the flag again although this shell has already
  // launched twice.
  ASSERT_TRUE(start_engine(*shell, true));
  EXPECT_FALSE(core::parse_json(record(3)["hello"].get<std::string>()).contains("safe_start"));
  EXPECT_FALSE(fs::exists(*flag));
}

// The exit marker follows the engine: a death is written down, a
// successful restart clears it, a failed one keeps it.
TEST_F(EngineLife, ExitMarkerFollowsTheEngine) {
  env.set("FAKE_ENGINE_PLAN", "ready-die:200,ready,exit3");
  const fs::path data = root / "data" / "com.quorvel.quorvel";
  make();
  auto marker = exitmarker::ExitMarker::open(data, "0.21.1");
  marker.mark_running();
  ASSERT_TRUE(app->exit_marker.set(marker));
  // The slot is filled once.
  EXPECT_FALSE(app->exit_marker.set(exitmarker::ExitMarker::open(root / "elsewhere", "9.9.9")));
  // The marker's keys are in alphabetical order, so `engine_exit` falls between `app` and
  // `started_at`, exactly where `head` and `tail` meet.
  const std::string head = "{\"app\":\"0.21.1\",";
  const std::string tail = "\"started_at\":" + std::to_string(marker.started_at()) + ",\"state\":\"running\",\"v\":1}\n";
  auto file = [&] { return slurp(data / "session-state.json"); };
  EXPECT_EQ(file(), head + tail);

  ASSERT_TRUE(start_engine(*shell, true));
  ASSERT_TRUE(windows.wait_events(1));
  // Checked as soon as the event is in, so the marker has to be written before the page is told.
  EXPECT_EQ(file(), head + "\"engine_exit\":\"nonzero\"," + tail);
  ASSERT_EQ(call("restart_engine").value, true);
  EXPECT_EQ(file(), head + tail);

  // Killed: "signal"; the restart fails and the exit stays recorded.
  ASSERT_EQ(::kill(record(2)["pid"].get<pid_t>(), SIGKILL), 0);
  // The first death is still in the list, so the second one makes two.
  ASSERT_TRUE(windows.wait_events(2));
  EXPECT_EQ(file(), head + "\"engine_exit\":\"signal\"," + tail);
  EXPECT_EQ(call("restart_engine").value, false);
  EXPECT_TRUE(launched(3));
  EXPECT_EQ(file(), head + "\"engine_exit\":\"signal\"," + tail);
  // A new marker on the same folder reads what the next run of the shell would find; opening it
  // does not alter the file.
  EXPECT_EQ(exitmarker::ExitMarker::open(data, "0.21.1").read_previous_state(),
            exitmarker::PreviousExit::EngineExited);
  // The marker that the filled slot turned away never wrote anything.
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
}

}  // namespace
}  // namespace quorvel::shell::engine
