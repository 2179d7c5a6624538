/*
 * Checks the configuration functions against real files: tests change settings through the public
 * calls, then read them back through the getters or as raw text. The fixture can also write
 * config.json directly, to start from content that the setters would not produce. Later tests fork
 * child processes, because the lock file has to hold between processes and not only between
 * threads.
 */
#include "quorvel/base/config.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "quorvel/base/testenv.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

using namespace quorvel;
using namespace quorvel::config;
namespace fs = std::filesystem;

namespace {
class Config : public quorvel::testing::TempFolders {
 protected:
  // Put back for the tests after these, which start programs that read them.
  quorvel::testing::SavedEnv saved_{{"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}};
  // Gives the stored text as it stands, so a test can tell what is on disk from what load() fills
  // in.
  std::string raw() { return atomicio::read_file(config_path()); }
  // Writes the text without the lock or any parsing, so damaged JSON can be planted. The folder
  // comes first because an ofstream does not create parent folders.
  void put(const std::string& text) {
    fs::create_directories(cfg_);
    std::ofstream(config_path()) << text;
  }
};
}  // namespace

TEST_F(Config, FoldersFollowOverridesThenXdg) {
  EXPECT_EQ(config_dir(), cfg_);
  EXPECT_EQ(data_path({"cache", "app.log"}), data_ / "cache" / "app.log");
  // With both overrides gone, the XDG variables and then HOME decide the folders.
  unsetenv("QUORVEL_CONFIG_DIR");
  unsetenv("QUORVEL_DATA_DIR");
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  // An empty XDG variable counts as unset, so the data folder falls back to HOME/.local/share.
  setenv("XDG_DATA_HOME", "", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(config_dir(), fs::path("/x/conf/quorvel"));
  EXPECT_EQ(data_dir(), fs::path("/home/u/.local/share/quorvel"));
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(config_dir(), fs::path("/home/u/.config/quorvel"));
  EXPECT_FALSE(fs::exists("/home/u/.local/share/quorvel"));  // computing creates nothing
}

TEST_F(Config, MissingOrDamagedFileReadsAsDefaultsAndIsKeptUntilSave) {
  Json d = load();
  // Comparing the dumped text pins the order of the sections as well as their names and empty
  // values.
  EXPECT_EQ(core::dump_json(d), R"({"recent_projects": [], "pinned_projects": [], "projects": {}, "ai": {}, "updates": {}, "worker": {}, "telemetry": {}})");
  put("{not json");
  EXPECT_EQ(load()["projects"], Json::object());
  EXPECT_EQ(raw(), "{not json");
  // The first write replaces the damaged text, and starts from the defaults, which leaves exactly
  // one recent entry.
  touch_recent("/p/a");
  EXPECT_EQ(load()["recent_projects"].size(), 1u);
}

TEST_F(Config, UnknownTopLevelKeysDropButSectionContentStays) {
  put(R"({"junk": 1, "worker": {"python": "/usr/bin/python3", "future": [1]}, "recent_projects": ["plain", {"path": "/a", "name": "a"}], "experiments": {"x": true}})");
  Json cfg = load();
  EXPECT_FALSE(cfg.contains("junk"));
  // The bare string "plain" is dropped on load because a recent entry has to be an object, so two
  // elements become one.
  EXPECT_EQ(cfg["recent_projects"].size(), 1u);
  set_worker_python("/opt/py");
  Json after = core::parse_json(raw());
  EXPECT_FALSE(after.contains("junk"));
  EXPECT_EQ(after["worker"]["future"], Json::array({1}));
  EXPECT_EQ(after["worker"]["python"], "/opt/py");
  EXPECT_EQ(after["recent_projects"].size(), 1u);
  // "experiments" does not appear in the default record, yet it has to survive the rewrite made by
  // set_worker_python.
  EXPECT_TRUE(experiment_enabled("x"));
}

TEST_F(Config, SaveLayoutPermissionsAndNoTemporaryLeft) {
  set_ai_settings(Json{{"k", "密钥"}});
  // The layout is indented by one space, keeps non-ASCII text unescaped and ends without a
  // newline.
  EXPECT_EQ(raw().substr(0, 3), "{\n ");
  EXPECT_NE(raw().find("\"密钥\""), std::string::npos);
  EXPECT_NE(raw().back(), '\n');
  struct stat st;
  ASSERT_EQ(stat(config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(cfg_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (auto& e : fs::directory_iterator(cfg_)) EXPECT_NE(e.path().extension(), ".tmp");
}

TEST_F(Config, RecentListKeepsTwentyNewestFirst) {
  // Paths 0 to 20 make 21 entries for 20 places, so /p/0 falls off and /p/1 is left at index 19.
  for (int i = 0; i < 21; ++i) touch_recent("/p/" + std::to_string(i));
  Json list = recent_projects();
  ASSERT_EQ(list.size(), 20u);
  EXPECT_EQ(list[0]["path"], "/p/20");
  EXPECT_EQ(list[19]["path"], "/p/1");
  // The trailing slash is normalised away, so this matches the stored /p/5, moves it to the front
  // and renames it without adding an entry.
  touch_recent("/p/5/", std::string("Five"));
  list = recent_projects();
  EXPECT_EQ(list[0]["path"], "/p/5");
  EXPECT_EQ(list[0]["name"], "Five");
  EXPECT_EQ(list.size(), 20u);
  EXPECT_TRUE(list[0]["last_opened"].is_number_integer());
  EXPECT_EQ(last_project(), "/p/5");
  EXPECT_TRUE(remove_recent("/p/5"));
  EXPECT_FALSE(remove_recent("/p/5"));
}

TEST_F(Config, PinnedOperations) {
  for (const char* p : {"/a", "/b", "/c", "/d"}) edit_pinned("add", p);
  auto paths = [] {
    std::vector<std::string> v;
    for (auto& e : pinned_projects()) v.push_back(e["path"]);
    return v;
  };
  // Taking /a out leaves b, c, d; it then goes in at index 2, where /c stood before, and so lands
  // after /c.
  edit_pinned("move", "/a", {std::nullopt, std::string("/c")});
  EXPECT_EQ(paths(), (std::vector<std::string>{"/b", "/c", "/a", "/d"}));
  // Moves past either end are clamped: index 0 with -3 stays at 0, and +100 ends at the last
  // index, 3.
  edit_pinned("move", "/b", {-3, std::nullopt});
  EXPECT_EQ(paths(), (std::vector<std::string>{"/b", "/c", "/a", "/d"}));
  edit_pinned("move", "/b", {100, std::nullopt});
  EXPECT_EQ(paths(), (std::vector<std::string>{"/c", "/a", "/d", "/b"}));
  // An unknown target path leaves the order alone and does not throw.
  edit_pinned("move", "/c", {std::nullopt, std::string("/nowhere")});
  EXPECT_EQ(paths()[0], "/c");
  edit_pinned("remove", "/a");
  EXPECT_EQ(paths(), (std::vector<std::string>{"/c", "/d", "/b"}));
  EXPECT_THROW(edit_pinned("rotate", "/a"), std::invalid_argument);
}

TEST_F(Config, PinningAFullListFailsAndRepeatsWriteNothing) {
  for (int i = 0; i < PINNED_KEEP; ++i) edit_pinned("add", "/p/" + std::to_string(i));
  std::string before = raw();
  EXPECT_THROW(edit_pinned("add", "/p/extra"), PinnedFullError);
  EXPECT_EQ(raw(), before);
  // Equal text would not reveal a rewrite with the same content, so the modification time is
  // compared. The repeat also has to be recognised before the limit is checked, since the list is
  // full here.
  auto t0 = fs::last_write_time(config_path());
  edit_pinned("add", "/p/3");
  EXPECT_EQ(fs::last_write_time(config_path()), t0);
}

TEST_F(Config, PinnedNameComesFromTheRecentEntry) {
  touch_recent("/work/figs", std::string("My figures"));
  Json list = edit_pinned("add", "/work/figs");
  EXPECT_EQ(list[0]["name"], "My figures");
  // Without a recent entry to borrow from, the name is the last part of the path.
  EXPECT_EQ(edit_pinned("add", "/work/other")[1]["name"], "other");
}

TEST_F(Config, ProjectSettingsMergeTopLevelKeys) {
  set_project_settings("/proj", Json{{"export_dir", "/out"}, {"workdir", Json{{"mode", "sandbox"}}}});
  // "/proj/" reaches the same record as "/proj". The null removes export_dir, while workdir, which
  // the patch does not mention, stays.
  Json m = set_project_settings("/proj/", Json{{"export_dir", nullptr}, {"allow_write_back", false}});
  EXPECT_EQ(m, (Json{{"workdir", Json{{"mode", "sandbox"}}}, {"allow_write_back", false}}));
  set_project_settings("/proj", Json{{"workdir", nullptr}, {"allow_write_back", nullptr}});
  // Removing the last setting leaves an empty record, not a missing one.
  EXPECT_EQ(load()["projects"]["/proj"], Json::object());
}

TEST_F(Config, ExportFolderRules) {
  fs::path proj = root_ / "proj";
  fs::create_directories(proj);
  EXPECT_EQ(project_export_dir(std::nullopt), data_ / "exports");
  EXPECT_EQ(project_export_dir(proj), proj / "quorvelfile" / "export");
  EXPECT_TRUE(fs::is_directory(proj / "quorvelfile" / "export"));
  setenv("HOME", "/home/u", 1);
  set_project_settings(proj.string(), Json{{"export_dir", "~/out"}});
  // The project's own setting wins over its quorvelfile folder, and "~" is expanded from HOME.
  EXPECT_EQ(project_export_dir(proj), fs::path("/home/u/out"));
  // An uncreatable project folder (a file stands where the folder would be).
  fs::path blocked = root_ / "blocked";
  fs::create_directories(blocked);
  std::ofstream(blocked / "quorvelfile") << "x";
  EXPECT_EQ(project_export_dir(blocked, root_ / "fb"), root_ / "fb");
  // A project folder moved away is not made again by the question.
  const fs::path gone = root_ / "gone";
  EXPECT_EQ(project_export_dir(gone, root_ / "fb"), gone / "quorvelfile" / "export");
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(Config, ExperimentNeedsTheBooleanTrue) {
  put(R"({"experiments": {"a": "true", "b": 1, "c": true}})");
  EXPECT_FALSE(experiment_enabled("a"));
  EXPECT_FALSE(experiment_enabled("b"));
  EXPECT_TRUE(experiment_enabled("c"));
  // A section of the wrong type reads as "not enabled" instead of throwing.
  put(R"({"experiments": []})");
  EXPECT_FALSE(experiment_enabled("c"));
}

TEST_F(Config, LegacyAgentKeysMoveOnce) {
  put(R"({"ai": {"codex_path": "  /bin/codex ", "claude-code_path": "/x", "agents": {"claude-code": {"enabled": false}}, "Bad_path": 1}})");
  // This getter also performs the move and saves it, which is why the raw file is examined
  // afterwards.
  Json agents = ai_agent_settings();
  EXPECT_EQ(agents["codex"], (Json{{"path_override", "/bin/codex"}}));
  // An agent that already has a record keeps it unchanged: "/x" is not copied in, though its old
  // key is still removed.
  EXPECT_EQ(agents["claude-code"], (Json{{"enabled", false}}));
  Json ai = core::parse_json(raw())["ai"];
  EXPECT_FALSE(ai.contains("codex_path"));
  EXPECT_FALSE(ai.contains("claude-code_path"));
  EXPECT_TRUE(ai.contains("Bad_path"));  // not an agent id
  Json rec = set_ai_agent_settings("codex", Json{{"enabled", true}, {"path_override", nullptr}});
  EXPECT_EQ(rec, (Json{{"enabled", true}}));
}

TEST_F(Config, FailingTransactionWritesNothing) {
  set_worker_python("/a");
  std::string before = raw();
  EXPECT_THROW(transaction([](Json& cfg) {
                 // The change is made before the throw, so unchanged text on disk shows that the
                 // edited record was discarded.
                 cfg["worker"]["python"] = "/b";
                 throw std::runtime_error("stop");
               }),
               std::runtime_error);
  EXPECT_THROW(update_ai_settings([](Json) -> Json { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(raw(), before);
  EXPECT_TRUE(convert_unsandboxed_windows() == false);
  set_convert_unsandboxed_windows(true);
  EXPECT_TRUE(convert_unsandboxed_windows());
}

// Two processes that both write the configuration never lose each other's
// change: the transaction holds a cross-process lock.
TEST_F(Config, ConcurrentProcessesDoNotLoseChanges) {
  // Each child writes 15 distinct keys, so 4 children must leave 60 projects; a lost update would
  // show as a smaller count.
  const int kids = 4, each = 15;
  std::vector<pid_t> pids;
  for (int k = 0; k < kids; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      for (int i = 0; i < each; ++i)
        set_project_settings("/p/" + std::to_string(k) + "/" + std::to_string(i), Json{{"n", i}});
      // Leaves at once, so the child neither runs the fixture's teardown nor goes on with the
      // remaining tests.
      _exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t p : pids) {
    int st;
    waitpid(p, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
  }
  EXPECT_EQ(load()["projects"].size(), static_cast<size_t>(kids * each));
}

TEST_F(Config, HeldLockFailsTheTransactionClosed) {
  fs::create_directories(cfg_);
  pid_t holder = fork();
  if (holder == 0) {
    auto lock = core::FileLock::acquire(lock_path(), std::chrono::seconds(5));
    sleep(30);
    _exit(0);
  }
  // Wait until the child holds the lock.
  for (int i = 0; i < 500; ++i) {
    // Getting the lock here means the child does not have it yet, so it is released at once to let
    // the child in. The loop waits up to 500 times 10 ms, about 5 seconds.
    auto probe = core::FileLock::try_acquire(lock_path());
    if (!probe.locked()) break;
    probe.release();
    usleep(10000);
  }
  try {
    set_worker_python("/x");
    ADD_FAILURE() << "transaction passed a held lock";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "lock_timeout");
  }
  // The child would otherwise sleep on for 30 seconds; waitpid then reaps it.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_FALSE(worker_python().has_value());
}

TEST_F(Config, CaseSensitivityIsProbedOnTheFileSystem) {
  fs::path dir = root_ / "CaseProbe";
  fs::create_directories(dir);
  // This file system is case-sensitive: two spellings are two identities.
  EXPECT_FALSE(path_is_case_insensitive(dir));
  EXPECT_NE(normalize_path_identity(dir.string()), normalize_path_identity((root_ / "caseprobe").string()));
  // A folder that does not exist yet is judged by its nearest ancestor.
  EXPECT_FALSE(path_is_case_insensitive(dir / "Not" / "Yet"));
}

TEST(NormalPath, Spelling) {
  struct {
    const char* in;
    // Exactly two leading slashes are kept, as POSIX gives them a meaning of their own, while
    // three collapse to one. A leading ".." has no named part to cancel and stays.
    const char* out;
  } cases[] = {{"/a/b/", "/a/b"}, {"/a/./b", "/a/b"}, {"a//b", "a/b"}, {"/a/b/../c", "/a/c"},
               {"", "."},         {"//a", "//a"},     {"///a", "/a"},  {"../x", "../x"}};
  for (auto& c : cases) EXPECT_EQ(normal_path(c.in), c.out) << c.in;
}
