/*
 * Drives the migration against a throwaway folder tree that plays a Windows profile, with a
 * Platform double standing in for the machine. A typical case builds one or more package areas,
 * runs an Adopter over them, then checks the files that arrived in the data folder and the JSON
 * marker that records the run. The marker carries state between runs: it decides whether a later
 * run does anything, and the lazy adoptions add their counts to it. The real folders are found
 * through two environment variables, so those must be set before an Adopter runs. The last case
 * needs no files and checks the configuration merge alone.
 */
#include "quorvel/host/msixmigrate.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "quorvel/base/config.h"
#include "quorvel/deprepair/managedenv.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace quorvel::msixmigrate {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Holds the folder layout shared by the cases. The real configuration and data folders are only
// named here, not created, so a case starts with nothing adopted and whatever appears in them came
// from the code under test or from the case itself.
class MsixMigrate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps cases apart when several test processes run at once.
    base_ = fs::temp_directory_path() / ("msixmig-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a tree left by an aborted run could carry the same name; an old
    // marker in it would make the first run do nothing.
    fs::remove_all(base_);
    config_ = base_ / "Roaming" / "Quorvel";
    data_ = base_ / "Local" / "Quorvel";
    // The packages folder exists even when a case adds no package, so "no source" means an empty
    // scan, not a missing folder.
    fs::create_directories(base_ / "Local" / "Packages");
    ::setenv("QUORVEL_CONFIG_DIR", config_.c_str(), 1);
    ::setenv("QUORVEL_DATA_DIR", data_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVEL_CONFIG_DIR");
    ::unsetenv("QUORVEL_DATA_DIR");
    fs::remove_all(base_);
  }

  // A Windows process outside any package, LOCALAPPDATA in the temp folder.
  Platform windows(bool packaged = false) {
    Platform p;
    p.is_windows = [] { return true; };
    p.has_package_identity = [packaged] { return packaged; };
    // The string is built here and captured by value because the Adopter keeps the closure after
    // this function returns; it must not depend on a local.
    std::string local = (base_ / "Local").string();
    p.local_app_data = [local] { return std::optional<std::string>(local); };
    p.log_debug = [](const std::string&) {};
    return p;
  }
  // The private area of one package: (roaming, local) Quorvel folders.
  std::pair<fs::path, fs::path> package(const std::string& name, int age_s = 0) {
    fs::path cache = base_ / "Local" / "Packages" / name / "LocalCache";
    fs::path r = cache / "Roaming" / "Quorvel", l = cache / "Local" / "Quorvel";
    fs::create_directories(r);
    fs::create_directories(l);
    // A larger age means an older package: 3600 puts both folders an hour back, 0 makes them
    // current. The times are set last, once both folders exist.
    auto t = fs::file_time_type::clock::now() - std::chrono::seconds(age_s);
    fs::last_write_time(r, t);
    fs::last_write_time(l, t);
    return {r, l};
  }
  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the next line of a test reads or migrates it.
    std::ofstream(p, std::ios::binary) << text;
    // Keep the folder times the test set.
  }
  static std::string read(const fs::path& p) { return atomicio::read_file(p); }
  Json marker() { return core::parse_json(read(marker_path())); }
  // Matches against the whole path, so a file inside a folder with the temporary suffix counts
  // too. The root must exist, since the iterator throws otherwise; call it after something was
  // written there.
  static std::vector<std::string> leftovers(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.path().string().find(TMP_SUFFIX) != std::string::npos) out.push_back(e.path().string());
    return out;
  }

  fs::path base_, config_, data_;
};

TEST_F(MsixMigrate, NothingHappensOffWindowsOrInsideAPackage) {
  auto [roaming, local] = package("Editor_1");
  // Gives the run something it could copy, so the empty result below comes from eligibility and
  // not from a lack of sources.
  write(local / "layouts" / "a.json", "{}");
  EXPECT_EQ(run_once(), std::nullopt);  // this machine's platform
  EXPECT_FALSE(adopt_dir({"environments", "x"}));
  EXPECT_FALSE(adopt_sqlite({"cache", "ai_history.sqlite3"}));
  Adopter packaged(windows(true));
  EXPECT_EQ(packaged.run_once(), std::nullopt);
  EXPECT_FALSE(fs::exists(marker_path()));
  EXPECT_FALSE(fs::exists(data_ / "layouts"));
  EXPECT_EQ(diagnostic_facts(), Json({{"state", "none"}}));
}

TEST_F(MsixMigrate, NoSourceWritesACompleteMarker) {
  // A package folder alone is not a source: without a Quorvel folder inside, the count stays 0,
  // and the run still finishes as complete.
  fs::create_directories(base_ / "Local" / "Packages" / "Other_1" / "LocalCache" / "Local" / "SomethingElse");
  Adopter a(windows());
  auto m = a.run_once();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE((*m)["complete"].get<bool>());
  EXPECT_EQ((*m)["sources"], 0);
  EXPECT_EQ(a.run_once(), std::nullopt);  // complete: not again
  EXPECT_FALSE(a.adopt_dir({"environments", "abc"}));
}

TEST_F(MsixMigrate, FillsOnlyWhatIsMissingFromAllowedItems) {
  auto [roaming, local] = package("Editor_1");
  write(local / "layouts" / "a.json", "theirs");
  write(local / "layouts" / "sub" / "b.json", "b");
  write(local / "profiles" / "p.json", "p");
  write(local / "contact_messages.json", "[]");
  write(local / "state" / "tutorial-cleanup-pending", "1");
  write(local / "state" / "tutorial.lock", "");
  write(local / "ai" / "chat.sqlite3-wal", "w");
  write(local / "ai" / "x.tmp", "t");
  write(local / "ai" / "keep.json", "k");
  write(local / "cache" / "engine" / "render.bin", "cache");
  write(local / "session" / "port", "1234");
  write(local / "app.log", "log");
  // A link to a folder full of allowed files: it must not be followed, so exports may not appear
  // in the data folder.
  fs::create_directory_symlink(local / "layouts", local / "exports");
  // The one real file already there; it must win over the package's copy and be counted as
  // skipped.
  write(data_ / "layouts" / "a.json", "mine");

  Adopter a(windows());
  auto m = a.run_once();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(read(data_ / "layouts" / "a.json"), "mine");
  EXPECT_EQ(read(data_ / "layouts" / "sub" / "b.json"), "b");
  EXPECT_EQ(read(data_ / "profiles" / "p.json"), "p");
  EXPECT_EQ(read(data_ / "contact_messages.json"), "[]");
  EXPECT_EQ(read(data_ / "ai" / "keep.json"), "k");
  for (const char* absent : {"state/tutorial-cleanup-pending", "state/tutorial.lock", "ai/chat.sqlite3-wal",
                             "ai/x.tmp", "cache/engine", "session", "app.log", "exports"})
    EXPECT_FALSE(fs::exists(data_ / absent)) << absent;
  EXPECT_TRUE(leftovers(data_).empty());

  // The 4 copies are sub/b.json, p.json, contact_messages.json and keep.json; the 1 skipped is
  // a.json. Excluded names, caches and the link show up in no counter, not even as failures.
  EXPECT_EQ(*m, Json::parse(R"({"schema": 1, "complete": true, "sources": 1, "copied": 4,
      "skipped_existing": 1, "failed": 0, "attempts": 0, "config_merged": false,
      "adopted_dirs": 0, "adopt_failed": 0})"));
  EXPECT_EQ(marker(), *m);
  std::string text = read(marker_path());
  // Compares raw text, not parsed JSON, so the marker's formatting is fixed as well as its values.
  EXPECT_EQ(text, core::dump_json(*m, {core::DumpOptions::Separators::Python, 1, false, false}));
  Json facts = diagnostic_facts();
  EXPECT_EQ(facts["state"], "done");
  EXPECT_EQ(facts["copied"], 4);
  // The marker has ten keys, yet the facts have nine including state, so they are a selection and
  // not the marker with one key added.
  EXPECT_EQ(facts.size(), 9u);
}

TEST_F(MsixMigrate, NewestSourceFirstAndOlderOnlyFillsGaps) {
  auto [r_old, l_old] = package("Old_1", 3600);
  auto [r_new, l_new] = package("New_1", 0);
  write(l_old / "layouts" / "a.json", "old");
  write(l_old / "layouts" / "only-old.json", "o");
  write(l_new / "layouts" / "a.json", "new");
  // Writing below the folders changed the times of the top ones only if
  // the file sat directly in them; set them again to be sure.
  fs::last_write_time(l_old, fs::file_time_type::clock::now() - std::chrono::seconds(3600));
  fs::last_write_time(r_old, fs::file_time_type::clock::now() - std::chrono::seconds(3600));
  Adopter a(windows());
  auto srcs = a.sources();
  ASSERT_EQ(srcs.size(), 2u);
  EXPECT_EQ(*srcs[0].local, l_new);
  a.run_once();
  // Both packages hold a.json. The newer one is copied first, and from then on the older one meets
  // an existing file and is skipped.
  EXPECT_EQ(read(data_ / "layouts" / "a.json"), "new");
  EXPECT_EQ(read(data_ / "layouts" / "only-old.json"), "o");
}

TEST_F(MsixMigrate, BudgetCutOffContinuesAtTheNextStart) {
  auto [roaming, local] = package("Editor_1");
  write(local / "layouts" / "a.json", "a");
  write(local / "profiles" / "p.json", "p");
  Adopter a(windows());
  // A zero budget is spent at once. The run still writes a marker, but leaves it incomplete so
  // that the next start carries on.
  auto first = a.run_once(0.0);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE((*first)["complete"].get<bool>());
  // Running out of time is not a failure: if it used up an attempt, three slow starts would end
  // the migration with files still missing.
  EXPECT_EQ((*first)["attempts"], 0);
  EXPECT_EQ(diagnostic_facts()["state"], "partial");
  auto second = a.run_once();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE((*second)["complete"].get<bool>());
  EXPECT_EQ((*second)["copied"], 2);
}

TEST_F(MsixMigrate, PersistentFailureStopsAfterThreeStarts) {
  auto [roaming, local] = package("Editor_1");
  write(local / "profiles" / "p.json", "p");
  // A plain file at the folder's path makes the copy of p.json fail on each run, whatever the
  // permissions.
  write(data_ / "profiles", "a file where the folder belongs");
  Adopter a(windows());
  for (int run = 1; run <= 3; ++run) {
    auto m = a.run_once();
    ASSERT_TRUE(m.has_value()) << run;
    EXPECT_EQ((*m)["failed"], 1);
    EXPECT_EQ((*m)["attempts"], run);
    // With MAX_ATTEMPTS at 3, runs 1 and 2 leave the marker open and run 3 closes it although the
    // file was not copied. Complete therefore means "do not try again", not "everything arrived".
    // The failed count is per run: it stays 1 and does not add up to 3.
    EXPECT_EQ((*m)["complete"].get<bool>(), run == 3);
  }
  EXPECT_EQ(a.run_once(), std::nullopt);
}

TEST_F(MsixMigrate, SecondEngineSkipsWhileTheLockIsHeld) {
  auto [roaming, local] = package("Editor_1");
  write(local / "layouts" / "a.json", "a");
  auto held = core::FileLock::acquire(data_ / "state" / LOCK_NAME, std::chrono::milliseconds(100));
  Adopter a(windows());
  EXPECT_EQ(a.run_once(), std::nullopt);
  EXPECT_FALSE(fs::exists(data_ / "layouts"));
  // Released by hand, as the guard would otherwise hold the lock to the end of the test and the
  // second run would be skipped too.
  held.release();
  EXPECT_TRUE(a.run_once().has_value());
}

TEST_F(MsixMigrate, DatabaseSnapshotIncludesTheWriteAheadLog) {
  auto [roaming, local] = package("Editor_1");
  fs::create_directories(local / "cache");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((local / "cache" / "ai_history.sqlite3").c_str(), &db), SQLITE_OK);
  // Turning automatic checkpoints off keeps the inserted row in the write-ahead log, so copying
  // the main file alone would lose it.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                         "CREATE TABLE t(x TEXT); INSERT INTO t VALUES('会话');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_TRUE(fs::exists(local / "cache" / "ai_history.sqlite3-wal"));
  Adopter a(windows());
  auto m = a.run_once();
  ASSERT_TRUE(m.has_value());
  // Closed only after the run: closing the last connection checkpoints the log into the main file
  // and removes it, and the case would no longer test anything.
  sqlite3_close(db);
  // The database and its log count as one item.
  EXPECT_EQ((*m)["copied"], 1);
  sqlite3* copy = nullptr;
  ASSERT_EQ(sqlite3_open((data_ / "cache" / "ai_history.sqlite3").c_str(), &copy), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(copy, "SELECT x FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The text belongs to the statement, so it is compared before the statement is finalized.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "会话");
  sqlite3_finalize(st);
  sqlite3_close(copy);
  EXPECT_TRUE(leftovers(data_).empty());
}

TEST_F(MsixMigrate, LazyDatabaseAdoptionTriesOncePerProcess) {
  Adopter a(windows());
  // Leaves a complete marker behind. The adoption below still succeeds, so lazy adoption does not
  // depend on the start-up run being open.
  a.run_once();  // no source yet
  auto [roaming, local] = package("Editor_1");
  write(local / "cache" / "ai_history.sqlite3", "");  // an empty file is an empty database
  EXPECT_TRUE(a.adopt_sqlite({"cache", "ai_history.sqlite3"}));
  EXPECT_TRUE(fs::exists(data_ / "cache" / "ai_history.sqlite3"));
  fs::remove(data_ / "cache" / "ai_history.sqlite3");
  // Source present and target missing again, exactly as before the first call, yet the answer is
  // false: the target was already tried in this process.
  EXPECT_FALSE(a.adopt_sqlite({"cache", "ai_history.sqlite3"}));
}

TEST_F(MsixMigrate, LazyFolderAdoptionWithTheOwnersCheck) {
  auto [roaming, local] = package("Editor_1");
  write(local / "environments" / "good" / "pyvenv.cfg", "home = x");
  write(local / "environments" / "bad" / "pyvenv.cfg", "broken");
  write(local / "private-python" / "runtimes" / "cp312" / "bin" / "python", "#!");
  Adopter a(windows());
  a.run_once();
  auto check = [](const fs::path& dir) { return read(dir / "pyvenv.cfg") != "broken"; };
  EXPECT_FALSE(a.adopt_dir({"environments", "bad"}, check));
  EXPECT_FALSE(fs::exists(data_ / "environments" / "bad"));
  EXPECT_TRUE(a.adopt_dir({"environments", "good"}, check));
  EXPECT_EQ(read(data_ / "environments" / "good" / "pyvenv.cfg"), "home = x");
  EXPECT_TRUE(leftovers(data_).empty());
  // Even a check that accepts everything gets no second chance, because the rejected copy used up
  // this target's one try.
  EXPECT_FALSE(a.adopt_dir({"environments", "bad"}, [](const fs::path&) { return true; }));  // tried once

  // A managed environment's base runtime inside the data folder is adopted
  // on demand; the user's own missing interpreter is simply not there.
  EXPECT_TRUE(a.base_runtime_available((data_ / "private-python" / "runtimes" / "cp312" / "bin").string()));
  EXPECT_FALSE(a.base_runtime_available((base_ / "elsewhere" / "python").string()));
  Json m = marker();
  // Two adopted: the good environment and the cp312 runtime. One failed: the bad environment,
  // whose refused second call adds nothing, and neither does the interpreter outside the data
  // folder.
  EXPECT_EQ(m["adopted_dirs"], 2);
  EXPECT_EQ(m["adopt_failed"], 1);
}

TEST_F(MsixMigrate, ManagedEnvironmentIsTakenOverWithItsCheck) {
  namespace me = quorvel::managedenv;
  const fs::path good = base_ / "projects" / "good", bad = base_ / "projects" / "bad";
  auto [roaming, local] = package("Editor_1");
  // A valid environment whose base is a private runtime of the same area,
  // and one whose active generation lacks its interpreter.
  const fs::path g = local / "environments" / me::project_fingerprint(good);
  write(g / "environment.json", R"({"schema": 1, "created_by_quorvel": true, "active": "g1", "state": "ready",
    "generations": {"g1": {"state": "ready"}}})");
  write(g / "envs" / "g1" / "bin" / "python", "#!");
  // The base points into the real data folder, not the package area, so it does not exist until
  // the runtime is adopted as well.
  write(g / "envs" / "g1" / "pyvenv.cfg",
        "Home = " + (data_ / "private-python" / "runtimes" / "cp312" / "bin").string() + "\nversion = 3.12.4\n");
  write(local / "private-python" / "runtimes" / "cp312" / "bin" / "python", "#!");
  const fs::path b = local / "environments" / me::project_fingerprint(bad);
  write(b / "environment.json", R"({"schema": 1, "created_by_quorvel": true, "active": "g1"})");
  write(b / "envs" / "g1" / "pyvenv.cfg", "home = /usr/bin");
  Adopter a(windows());
  a.run_once();
  // The hooks hold a reference to the local adopter, so they must be cleared before it goes out of
  // scope.
  me::set_adoption({[&a](const std::vector<std::string>& parts, const std::function<bool(const fs::path&)>& check) {
                      return a.adopt_dir(parts, check);
                    },
                    [&a](const std::string& home) { return a.base_runtime_available(home); }});
  // Asking for the path is what triggers the adoption; the start-up run leaves environments alone.
  EXPECT_TRUE(fs::exists(me::manifest_path(good)));
  EXPECT_TRUE(fs::exists(data_ / "private-python" / "runtimes" / "cp312" / "bin" / "python"));
  EXPECT_EQ(me::active_generation(good), "g1");
  EXPECT_FALSE(fs::exists(me::manifest_path(bad)));
  me::set_adoption({});
}

TEST_F(MsixMigrate, ConfigurationIsTakenOverOrMergedConservatively) {
  auto [roaming, local] = package("Editor_1");
  Json source = {{"recent_projects", Json::array()},
                 {"updates", {{"channel", "beta"}}},
                 {"telemetry", {{"enabled", true}}},
                 {"projects", {{"/p/a", {{"python", "/x"}}}, {"/p/bad", 3}}},
                 {"mystery", 1}};
  // Thirty entries go in and 20 are expected out, which exercises the limit on the recent list.
  for (int i = 0; i < 30; ++i)
    source["recent_projects"].push_back({{"path", "/src/" + std::to_string(i)}, {"name", "s"}, {"last_opened", i}});
  write(roaming / "config.json", source.dump());

  // No real configuration yet: sections taken over, lists filled.
  Adopter a(windows());
  auto m = a.run_once();
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE((*m)["config_merged"].get<bool>());
  Json cfg = config::load();
  EXPECT_EQ(cfg["updates"]["channel"], "beta");
  EXPECT_EQ(cfg["telemetry"]["enabled"], true);
  EXPECT_EQ(cfg["recent_projects"].size(), 20u);
  EXPECT_FALSE(cfg["projects"].contains("/p/bad"));

  // A real configuration that cannot be parsed is never overwritten.
  fs::remove(marker_path());
  write(config_ / "config.json", "{not json");
  auto m2 = a.run_once();
  ASSERT_TRUE(m2.has_value());
  EXPECT_EQ((*m2)["failed"], 1);
  EXPECT_EQ(read(config_ / "config.json"), "{not json");
}

TEST(MsixMigrateMerge, FillsGapsNeverChangesValues) {
  Json cfg = {{"recent_projects", Json::array()},
              {"pinned_projects", Json::array()},
              {"projects", {{"/p/a", {{"python", "mine"}}}}},
              {"ai", {{"providers", Json::array({{{"id", "p1"}, {"key", "mine"}}})},
                      {"agents", {{"codex", {{"path_override", "mine"}}}}},
                      {"model", "mine"}}}};
  for (int i = 0; i < 5; ++i) cfg["recent_projects"].push_back({{"path", "/real/" + std::to_string(i)}});
  // Mixes a duplicate, a bare string and a new record. Only the new one may be added: 5 existing +
  // 1 = 6, with /src/1 at index 5, behind the user's own entries.
  Json src = {{"recent_projects", Json::array({{{"path", "/real/0"}}, "/text/entry", {{"path", "/src/1"}}})},
              {"pinned_projects", Json::array({{{"path", "/pin"}}})},
              {"projects", {{"/p/a", {{"python", "theirs"}}}, {"/p/b", {{"python", "b"}}}}},
              {"ai", {{"providers", Json::array({{{"id", "p1"}, {"key", "theirs"}}, {{"id", "p2"}}, {{"id", ""}}})},
                      {"agents", {{"codex", {{"path_override", "theirs"}}}, {"claude", Json::object()}}},
                      {"model", "theirs"},
                      {"region", "cn"}}}};
  EXPECT_TRUE(merge_config_into(cfg, src));
  EXPECT_EQ(cfg["recent_projects"].size(), 6u);
  EXPECT_EQ(cfg["recent_projects"][0]["path"], "/real/0");
  EXPECT_EQ(cfg["recent_projects"][5]["path"], "/src/1");
  EXPECT_EQ(cfg["pinned_projects"][0]["path"], "/pin");
  EXPECT_EQ(cfg["projects"]["/p/a"]["python"], "mine");
  EXPECT_EQ(cfg["projects"]["/p/b"]["python"], "b");
  // p1 is already there and keeps its key, p2 is added, and the entry with an empty id is dropped,
  // which gives 2.
  EXPECT_EQ(cfg["ai"]["providers"].size(), 2u);
  EXPECT_EQ(cfg["ai"]["providers"][0]["key"], "mine");
  EXPECT_EQ(cfg["ai"]["providers"][1]["id"], "p2");
  EXPECT_EQ(cfg["ai"]["agents"]["codex"]["path_override"], "mine");
  EXPECT_TRUE(cfg["ai"]["agents"].contains("claude"));
  EXPECT_EQ(cfg["ai"]["model"], "mine");
  EXPECT_EQ(cfg["ai"]["region"], "cn");
  // A second merge of the same source finds no gap left and must answer false, so merging is
  // repeatable.
  EXPECT_FALSE(merge_config_into(cfg, src));
}

}  // namespace
}  // namespace quorvel::msixmigrate
