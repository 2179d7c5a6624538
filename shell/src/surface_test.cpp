/*
 * Registers the shell's commands the way the running shell does, with inert windows and services,
 * and calls them through the real dispatcher. Each test gets a fresh fixture: SetUp fills the
 * registry, call() builds a request and returns its answer at once, and the paths that would be
 * revealed are collected in `shown`. Some tests call a registered body directly instead, to reach
 * the command's own window check behind the access table.
 */
#include "surface.h"

#include "acl.h"
#include "app_update.h"
#include "appmenu.h"
#include "filedrop.h"
#include "hostcalls.h"
#include "remote.h"
#include "rescue.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::shell::surface {
namespace {

using commands::Answer;
using core::Json;
namespace fs = std::filesystem;

// The page address that call() uses by default; tests of commands that belong to other pages pass
// their own.
constexpr const char* LOCAL_PAGE = "quorvel://localhost/splash.html?lang=zh-CN";

// Every own command, registered as the shell does it, called through the
// one dispatch as a page in the main window would.
class Surface : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window port claims success and drops what it is given, so the shell can be built without
    // a window.
    shell = std::make_unique<engine::Shell>(
        app, rescue,
        engine::WindowPort{[] { return true; }, [](const std::string&) { return true; },
                           [](const std::string&, const Json&) {}},
        engine::start_detached_thread);
    engine::register_commands(*shell, registry);
    // The rescue commands are reached here only with arguments they refuse.
    rescue::Services services;
    // The rescue services share the fixture's update state, and the clock stands at 0 so that
    // nothing depends on the time of the run.
    services.update = &update;
    services.config_dir = [] { return std::optional<fs::path>(); };
    services.unix_now = [] { return int64_t{0}; };
    // One closure fills all three slots. A rescue command that got past its argument check and
    // stopped the engine, marked the exit or restarted would fail the test here.
    services.stop_engine = services.mark_clean = services.restart = [] { ADD_FAILURE() << "rescue action ran"; };
    services.save_dialog = [](const std::string&) { return rescue::SaveChoice{}; };
    services.send_io.sleep_ms = [](int64_t) {};
    rescue::register_commands(rescue, registry, services);
    hostcalls::register_commands(registry);
    filedrop::register_commands(registry);
    appmenu::register_commands(menu, registry);
    remote::register_commands(remote, registry);
    app_update::register_commands(update, registry, [](const commands::Channel&, const Json&) {});
    // Registered last, after the feature modules, because the surface only fills in waiting names
    // that are still free. The callback records the items and returns no error, which the reveal
    // commands take as success.
    register_commands(*shell, registry, [this](const std::vector<fs::path>& items) {
      shown.push_back(items);
      return std::optional<std::string>();
    });
  }

  // Sends one request through the access table, the argument checks and the body. Window and
  // webview get the same label, and the defaults stand for the local page in the main window.
  Answer call(const std::string& key, Json args, const std::string& window = "main", const std::string& url = LOCAL_PAGE) {
    commands::Call c;
    c.key = key;
    c.args = std::move(args);
    c.window = window;
    c.webview = window;
    c.url = url;
    std::optional<Answer> answer;
    // The port lookup yields none and the task runner runs its task on the spot, so the answer is
    // expected before dispatch returns and can be captured by reference.
    commands::dispatch(
        registry, [](const std::string&) { return std::optional<uint16_t>(); }, c,
        [&](Answer a) { answer = std::move(a); }, [](std::function<void()> task) { task(); });
    // A command that never answers fails here, and the fallback error keeps the test from reading
    // an empty optional.
    EXPECT_TRUE(answer);
    return answer.value_or(Answer::error("no answer"));
  }

  // These states are declared before the shell, the remote and the menu that refer to them;
  // members are destroyed in reverse order, so the states go last.
  appstate::AppState app{std::nullopt};
  appstate::RescueState rescue;
  app_update::UpdateState update;
  std::unique_ptr<engine::Shell> shell;
  // The features' windows do nothing here.
  remote::Remote remote{app, remote::WindowOps{[] { return false; }, [](const std::string&, const std::string&, uint64_t) {},
                                               [](const std::string&) {}, [](const std::string&) { return false; }}};
  appmenu::AppMenu menu{app, appmenu::MenuOps{[](menulocale::MenuLocale) { return std::optional<std::string>(); },
                                              [] { return false; },
                                              [](const std::string&, double, double, const std::set<std::string>&) {
                                                return std::optional<std::string>();
                                              },
                                              [] { return std::vector<std::string>(); },
                                              [](const std::string&, const std::string&, const Json&) {},
                                              [](const std::string&) { return std::optional<std::string>(); }, [] {},
                                              [] { return std::optional<fs::path>(); }}};
  commands::Registry registry;
  std::vector<std::vector<fs::path>> shown;
};

// A new name in acl::OWN_COMMANDS that nobody registers shows up in this list. The expected order
// is the one in that table, since unregistered_commands keeps it.
TEST_F(Surface, EveryOwnCommandButTheWindowsIsRegistered) {
  // The four window commands are registered with the window itself.
  EXPECT_EQ(unregistered_commands(registry),
            (std::vector<std::string>{"arm_close_guard", "current_fullscreen", "resolve_close_request", "screen_ppi"}));
}

TEST_F(Surface, PreviousExitIsTakenOnceByTheMainWindowOnly) {
  app.previous_exit.set(appstate::PreviousExit::AppUnclean);
  Answer other = call("take_previous_exit", Json::object(), "remote");
  EXPECT_FALSE(other.ok);
  // The access table keeps other windows out before the command runs.
  EXPECT_EQ(other.value, "Command take_previous_exit not allowed by ACL");
  // Calling the body directly goes round the access table and proves that the command also refuses
  // other windows by itself.
  commands::Call c;
  c.key = "take_previous_exit";
  c.window = "remote";
  Answer direct = registry.find("take_previous_exit")->body(c);
  EXPECT_EQ(direct.ok, false);
  EXPECT_EQ(direct.value, "main_window_only");
  // Not consumed by the refusals.
  EXPECT_EQ(call("take_previous_exit", Json::object()).value, "app_unclean");
  // The call before took the verdict, so this one finds none and answers null.
  EXPECT_EQ(call("take_previous_exit", Json::object()).value, nullptr);
  app.previous_exit.set(appstate::PreviousExit::EngineExited);
  // A command without parameters accepts null as its arguments as well as an empty object.
  EXPECT_EQ(call("take_previous_exit", nullptr).value, "engine_exited");
  EXPECT_EQ(call("take_previous_exit", Json::object()).value, nullptr);
}

// Each case breaks one argument, and the answer must be the exact text that names the key, the
// command and the fault. The cases cover absent keys, null counted as absent, wrong types, a list
// with one wrong element and an argument value that is no object at all.
TEST_F(Surface, ArgumentsAreTakenByKeyBeforeTheBodyRuns) {
  struct Case {
    const char* key;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"reveal_project_dir", Json::object(), "invalid args `path` for command `reveal_project_dir`: missing required key"},
      {"reveal_project_dir", Json{{"path", 5}}, "invalid args `path` for command `reveal_project_dir`: expected a string"},
      {"reveal_project_dir", Json{{"path", nullptr}},
       "invalid args `path` for command `reveal_project_dir`: missing required key"},
      {"reveal_export", Json{{"name", "a.pdf"}}, "invalid args `dir` for command `reveal_export`: missing required key"},
      {"reveal_export", Json{{"dir", "/tmp"}, {"name", true}},
       "invalid args `name` for command `reveal_export`: expected a string"},
      {"host_integration", Json{{"action", "status"}, {"host", 3}},
       "invalid args `host` for command `host_integration`: expected a string"},
      {"host_integration", Json{{"host", "x"}}, "invalid args `action` for command `host_integration`: missing required key"},
      {"set_menu_locale", Json{{"locale", "en-US"}, {"explicit", "yes"}},
       "invalid args `explicit` for command `set_menu_locale`: expected a boolean"},
      {"show_app_menu", Json{{"x", 1}, {"y", "2"}}, "invalid args `y` for command `show_app_menu`: expected a number"},
      {"show_app_menu", Json{{"y", 2}}, "invalid args `x` for command `show_app_menu`: missing required key"},
      {"show_app_menu", Json{{"x", 1}, {"y", 2}, {"disabled", "menu-undo"}},
       "invalid args `disabled` for command `show_app_menu`: expected a list of strings"},
      {"show_app_menu", Json{{"x", 1}, {"y", 2}, {"disabled", Json::array({"menu-undo", 3})}},
       "invalid args `disabled` for command `show_app_menu`: expected a list of strings"},
      {"desktop_update_download", Json::object(),
       "invalid args `onEvent` for command `desktop_update_download`: missing required key"},
      {"desktop_update_install", Json{{"onEvent", "channel"}},
       "invalid args `onEvent` for command `desktop_update_install`: expected a message channel"},
      {"desktop_update_install", Json{{"onEvent", Json{{"__quorvelChannel", "1"}}}},
       "invalid args `onEvent` for command `desktop_update_install`: expected a message channel"},
      {"codex_integration", Json::array(), "invalid args `action` for command `codex_integration`: missing required key"},
      {"connect_remote", Json{{"url", 1}}, "invalid args `url` for command `connect_remote`: expected a string"},
      {"rescue_update_install", Json::object(),
       "invalid args `expectedVersion` for command `rescue_update_install`: missing required key"},
      {"rescue_reinstall", Json{{"uiLang", 1}}, "invalid args `uiLang` for command `rescue_reinstall`: expected a string"},
  };
  // The trace names the command and its arguments, as one loop runs all cases and a bare mismatch
  // would not tell which one failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + core::dump_compact(c.args));
    // The rescue commands and connect_remote are judged from their own pages.
    const bool rescue_page = std::string(c.key).rfind("rescue_", 0) == 0;
    // The access table is asked before the arguments are checked, so each command must come from a
    // window and page it is allowed on; otherwise the access refusal would hide the argument
    // error.
    const std::string window = std::string(c.key) == "connect_remote" ? "remote" : "main";
    const std::string url = rescue_page ? "quorvel://localhost/error.html" : LOCAL_PAGE;
    Answer a = call(c.key, c.args, window, url);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, c.error);
  }
  // The refused reveal calls must not have reached the callback that shows items.
  EXPECT_TRUE(shown.empty());
}

TEST_F(Surface, UpdateCommandsKeepToTheMainWindow) {
  const Json channel = Json{{"__quorvelChannel", 7}};
  // The update commands keep to the main window, with their error object.
  for (const char* key : {"desktop_update_check", "desktop_update_download", "desktop_update_install"}) {
    // The body is called directly with a well-formed channel, so the window is the only thing left
    // to refuse. The error is an object with a code and an empty list of attempts, not a plain
    // text as for the other commands.
    commands::Call c;
    c.key = key;
    c.window = "remote";
    c.args = Json{{"onEvent", channel}};
    Answer a = registry.find(key)->body(c);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, (Json{{"code", "main_window_only"}, {"attempts", Json::array()}})) << key;
  }
  // No command waits for its feature; an entry added to the waiting list has to change this line
  // too.
  EXPECT_TRUE(waiting_commands().empty());
}

TEST_F(Surface, RevealCommandsAnswerTheirChecksAndShowTheItem) {
  // The canonical path is taken because the shown path is compared exactly below, and a link in
  // the temporary folder's path could make the two differ.
  const fs::path dir = fs::canonical(core::test_temp_dir("shell-surface-reveal"));
  std::ofstream(dir / "report..v2.pdf") << "x";
  std::ofstream(dir / "a.py") << "x";
  // This file exists, so the refusal comes from the name alone: two dots in a row are not accepted
  // even inside a longer name.
  EXPECT_EQ(call("reveal_export", Json{{"dir", dir.string()}, {"name", "report..v2.pdf"}}).value, "非法文件名");
  // The folder is judged before the file: a missing folder gets its own answer, and the next line
  // has the folder but not the file.
  EXPECT_EQ(call("reveal_export", Json{{"dir", (dir / "no").string()}, {"name", "a.pdf"}}).value, "导出目录不存在");
  EXPECT_EQ(call("reveal_export", Json{{"dir", dir.string()}, {"name", "a.pdf"}}).value, "文件不存在");
  EXPECT_EQ(call("reveal_project_dir", Json{{"path", "rel/dir"}}).value, "not_absolute");
  EXPECT_TRUE(shown.empty());
  Answer ok = call("reveal_project_dir", Json{{"path", dir.string()}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.value, nullptr);
  // For a project the item shown is the script inside the folder, not the folder itself, and the
  // PDF beside it is left out. The list also proves that the callback ran exactly once.
  EXPECT_EQ(shown, (std::vector<std::vector<fs::path>>{{dir / "a.py"}}));
}

}  // namespace
}  // namespace quorvel::shell::surface
