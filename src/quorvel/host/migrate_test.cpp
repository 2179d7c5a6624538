/*
 * Runs the copy-only migration against real files in a private temporary tree, with the product's
 * folders and the former ones set by environment variables. A fixture test writes former data,
 * calls the plan, the run, the rollback or the doctor function, and compares the returned JSON,
 * the printed text and the files left on disk. Several doctor outputs are compared as exact text,
 * so a change of wording or key order in the product has to be made here as well. The last test
 * touches no folders and only passes hand-made environments to the path functions.
 */
#include "quorvel/host/migrate.h"

#include "core/atomicio.h"
#include "quorvel/base/config.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorvel::migrate {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The four variables belong to the whole process, so tests of this fixture must not run in
// parallel threads; parallel processes do not disturb each other.
class Migrate : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes and the test name separates tests within one, for
    // example "migrate-4711-RealRunWithConflictExitsOne".
    base_ = fs::temp_directory_path() / ("migrate-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run with the same process id may have left its tree, whose files would count as
    // former data or as existing targets.
    fs::remove_all(base_);
    fs::create_directories(base_);
    // These folders are only named here, not created. NothingToMigrateWritesNothing needs the data
    // folder to be absent at the start.
    config_ = base_ / "config";
    data_ = base_ / "data";
    old_config_ = base_ / "old-config";
    old_data_ = base_ / "old-data";
    ::setenv("QUORVEL_CONFIG_DIR", config_.c_str(), 1);
    ::setenv("QUORVEL_DATA_DIR", data_.c_str(), 1);
    ::setenv("QUORVEL_MIGRATE_LEGACY_CONFIG_DIR", old_config_.c_str(), 1);
    ::setenv("QUORVEL_MIGRATE_LEGACY_DATA_DIR", old_data_.c_str(), 1);
  }
  void TearDown() override {
    // Without this, the variables would outlive the fixture and point at the folder removed below.
    for (const char* v : {"QUORVEL_CONFIG_DIR", "QUORVEL_DATA_DIR", "QUORVEL_MIGRATE_LEGACY_CONFIG_DIR",
                          "QUORVEL_MIGRATE_LEGACY_DATA_DIR"})
      ::unsetenv(v);
    fs::remove_all(base_);
  }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes can be read back
    // by the next one.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) { return atomicio::read_file(p); }

  // A former data folder with layouts (hidden entries among them), baked
  // overrides, an AI history database and AI snapshots.
  void make_former_data() {
    // The database and the snapshots lie at the top of the former folder but are expected under
    // cache/ in the new one.
    write(old_data_ / "layouts" / "fig1.json", "{\"canvas\": 1}");
    write(old_data_ / "layouts" / "_versions" / "fig1" / "v1.json", "{\"v\": 1}");
    // A leading underscore does not make an entry hidden: this file is expected in the copy, while
    // the two dot entries below are not.
    write(old_data_ / "layouts" / "_styles.json", "{}");
    write(old_data_ / "layouts" / ".DS_Store", "x");
    write(old_data_ / "layouts" / ".trash" / "old.json", "x");
    write(old_data_ / "baked_overrides.json", "{\"a\": 1}");
    write(old_data_ / "ai_snapshots" / "s1" / "plot.py", "print(1)\n");
    // Must not be copied: the former cache folder is no source, although the new one receives
    // files.
    write(old_data_ / "cache" / "engine" / "big.bin", "regenerable");
    sqlite3* db = nullptr;
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(sqlite3_open((old_data_ / "ai_history.sqlite3").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES('旧记录');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    ::chmod((old_data_ / "baked_overrides.json").c_str(), 0640);
    // A fixed past time, which a copy that did not carry over time stamps could not show by
    // chance.
    struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ::utimensat(AT_FDCWD, (old_data_ / "layouts" / "fig1.json").c_str(), times, 0);
  }

  // Keeps the order of the list, so comparisons with the result check the order as well as the
  // content.
  std::vector<std::string> strings(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.get<std::string>());
    return out;
  }

  // The flags follow the order of doctor_migration_actions: doctor(true, false, true, false) is a
  // dry run with text output. Only standard output is captured.
  int doctor(bool migrate, bool rollback, bool dry_run, bool json, std::string* out = nullptr) {
    ::testing::internal::CaptureStdout();
    int rc = doctor_migration_actions(migrate, rollback, dry_run, json);
    std::string text = ::testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return rc;
  }

  fs::path base_, config_, data_, old_config_, old_data_;
};

// The order is part of the expectation: the layouts come first, sorted by path, then the baked
// overrides, the database and the snapshots. It is not plain alphabetical order.
const std::vector<std::string> ALL_FILES = {
    "layouts/_styles.json", "layouts/_versions/fig1/v1.json", "layouts/fig1.json", "baked_overrides.json",
    "cache/ai_history.sqlite3", "cache/ai_snapshots/s1/plot.py"};

TEST_F(Migrate, NothingToMigrateWritesNothing) {
  Json plan = build_plan();
  EXPECT_TRUE(plan["nothing_to_migrate"].get<bool>());
  EXPECT_TRUE(plan["config_merge"].is_null());
  Json report = execute();
  EXPECT_TRUE(report["created"].empty());
  EXPECT_TRUE(report["config"].is_null());
  // Even the data folder itself must not be created when there is nothing to copy.
  EXPECT_FALSE(fs::exists(data_));
  EXPECT_FALSE(legacy_found());
  EXPECT_EQ(vexmund_note(), std::nullopt);

  std::string out;
  // Finding nothing is no failure, so the status is 0, and the text names both folders that were
  // searched.
  EXPECT_EQ(doctor(true, false, false, false, &out), 0);
  EXPECT_EQ(out, "* 没找到可迁移的 Vexmund 数据（找过 " + old_config_.string() + " 与 " + old_data_.string() + "）\n");
  EXPECT_FALSE(fs::exists(report_path()));
}

TEST_F(Migrate, PlanSortsItemsSkipsHiddenAndComparesTargets) {
  make_former_data();
  write(data_ / "layouts" / "fig1.json", "{\"canvas\": 1}");        // same bytes
  write(data_ / "baked_overrides.json", "{\"a\": 2}");              // other bytes
  Json plan = build_plan();
  // The six former files are split over three lists: four to copy, one identical, one in conflict.
  EXPECT_EQ(strings(plan["copies"]),
            (std::vector<std::string>{"layouts/_styles.json", "layouts/_versions/fig1/v1.json",
                                      "cache/ai_history.sqlite3", "cache/ai_snapshots/s1/plot.py"}));
  EXPECT_EQ(strings(plan["identical"]), std::vector<std::string>{"layouts/fig1.json"});
  EXPECT_EQ(strings(plan["conflicts"]), std::vector<std::string>{"baked_overrides.json"});
  EXPECT_FALSE(plan["nothing_to_migrate"].get<bool>());
  EXPECT_EQ(plan["target_data_dir"], data_.string());

  // A dry run shows the plan, writes nothing, and exits 0 despite conflicts.
  std::string out;
  EXPECT_EQ(doctor(true, false, true, false, &out), 0);
  EXPECT_EQ(out, "* 迁移计划（dry-run，一个字节没写）：\n  将复制 4 个文件 → " + data_.string() +
                     "\n  ⚠ 目标已存在且内容不同，将跳过: baked_overrides.json\n");
  Json dry = execute(true);
  EXPECT_TRUE(dry["dry_run"].get<bool>());
  EXPECT_TRUE(dry["created"].empty());
  // The test made data_/layouts itself, so the absence of cache is what proves that the dry run
  // created no folder.
  EXPECT_FALSE(fs::exists(data_ / "cache"));
  EXPECT_FALSE(fs::exists(report_path()));
  // The note goes away only with a report on disk, and a dry run leaves none.
  EXPECT_TRUE(vexmund_note().has_value());
  EXPECT_EQ((*vexmund_note())["code"], "vexmund_data_found");
}

TEST_F(Migrate, CopiesFilesWithTimesAndModesThenStaysIdempotent) {
  make_former_data();
  std::string out;
  EXPECT_EQ(doctor(true, false, false, true, &out), 0);
  Json line = core::parse_json(out);
  // With sorted keys "code" would come first, so this also checks that the output keeps the order
  // in which the keys were written.
  EXPECT_EQ(line.begin().key(), "ok");
  EXPECT_EQ(line["code"], nullptr);
  EXPECT_EQ(strings(line["created"]), ALL_FILES);

  for (const auto& rel : ALL_FILES) {
    // Dropping the six characters of "cache/" gives the former place: cache/ai_history.sqlite3 is
    // compared with ai_history.sqlite3.
    std::string source = rel.rfind("cache/", 0) == 0 ? rel.substr(6) : rel;
    EXPECT_EQ(read(data_ / rel), read(old_data_ / source)) << rel;
  }
  struct stat st {};
  ASSERT_EQ(::stat((data_ / "baked_overrides.json").c_str(), &st), 0);
  // The mode set by make_former_data; a new file under the common umask 022 would have 0644
  // instead.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((data_ / "layouts" / "fig1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_FALSE(fs::exists(data_ / "layouts" / ".DS_Store"));
  EXPECT_FALSE(fs::exists(data_ / "layouts" / ".trash"));
  EXPECT_FALSE(fs::exists(data_ / "cache" / "engine"));

  // The database lands where the AI history reader opens it.
  sqlite3* db = nullptr;
  // Opened read-only and without the create flag, so a missing database fails here instead of
  // being made empty.
  ASSERT_EQ(sqlite3_open_v2((data_ / "cache" / "ai_history.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st_row = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &st_row, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st_row), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st_row, 0)), "旧记录");
  sqlite3_finalize(st_row);
  sqlite3_close(db);

  // The report on disk: indent of two, non-ASCII as itself, every created file.
  std::string report_text = read(report_path());
  Json report = core::parse_json(report_text);
  // Parsing the text and dumping it with the same options must give the same bytes, which pins the
  // format without spelling out the whole report.
  EXPECT_EQ(report_text, core::dump_json(report, {core::DumpOptions::Separators::Python, 2, false, false}));
  EXPECT_EQ(strings(report["created"]), ALL_FILES);
  EXPECT_FALSE(report["dry_run"].get<bool>());
  EXPECT_EQ(report["when"].get<std::string>().size(), 19u);

  // A second run creates nothing and keeps the first report.
  Json again = execute();
  // Rollback works from the created list on disk. If this run's empty list replaced the first
  // report, the six copied files could no longer be rolled back.
  EXPECT_TRUE(again["created"].empty());
  EXPECT_EQ(strings(again["plan"]["identical"]), ALL_FILES);
  EXPECT_EQ(read(report_path()), report_text);
  EXPECT_EQ(vexmund_note(), std::nullopt);
}

TEST_F(Migrate, RealRunWithConflictExitsOne) {
  make_former_data();
  write(data_ / "baked_overrides.json", "mine");
  std::string out;
  // A real run with a conflict exits 1, unlike the dry run, which exits 0 on the same conflict.
  // The other five of the six files are still copied.
  EXPECT_EQ(doctor(true, false, false, false, &out), 1);
  EXPECT_NE(out.find("* 已复制 5 个文件 → " + data_.string() + "\n"), std::string::npos);
  EXPECT_NE(out.find("⚠ 跳过（目标已存在且内容不同）: baked_overrides.json\n"), std::string::npos);
  EXPECT_NE(out.find("* 迁移报告: " + report_path().string() + "（回滚用 quorvel doctor --rollback-migration）\n"),
            std::string::npos);
  EXPECT_EQ(read(data_ / "baked_overrides.json"), "mine");
}

TEST_F(Migrate, MergeFillsGapsOfTheConfiguration) {
  write(config_ / "config.json",
        R"({"recent_projects": [{"path": "/p/mine", "name": "mine", "last_opened": 5}],
            "projects": {"/p/mine": {"python": "/usr/bin/python3"}}, "updates": {"channel": "stable"}})");
  // Of the four former entries just one is new: "/p/mine/" equals the present "/p/mine" but for
  // the slash, 7 is not a path, and the second "/p/old" repeats the first.
  write(old_config_ / "config.json",
        R"({"recent_projects": ["/p/mine/", "/p/old", 7, "/p/old"],
            "projects": {"/p/mine": {"python": "old"}, "/p/old": {"dpi": 300}},
            "updates": {"channel": "beta"}, "ai": {"provider": "x"}})");
  std::string out;
  EXPECT_EQ(doctor(true, false, false, false, &out), 0);
  EXPECT_NE(out.find("* 配置已合并：补入 1 条最近项目、1 个项目设置\n"), std::string::npos);

  Json report = core::parse_json(read(report_path()));
  EXPECT_EQ(report["plan"]["config_merge"], (old_config_ / "config.json").string());
  const Json& c = report["config"];
  // "merged" tells that the merge could be done, "changed" that it filled something in. The second
  // run below gives true and false.
  EXPECT_TRUE(c["merged"].get<bool>());
  EXPECT_TRUE(c["changed"].get<bool>());
  EXPECT_EQ(c["added"]["recent_projects"], 1);
  EXPECT_EQ(c["added"]["projects"], 1);
  EXPECT_EQ(c["added"]["top_level_keys"], Json::array({"ai"}));
  // The key has to be present with a null value. contains is asked first because operator[] on a
  // non-const Json would add a missing key as null and hide its absence.
  EXPECT_TRUE(report.contains("created_config_backup") && report["created_config_backup"].is_null());

  // What the engine reads back: its own values kept, the gaps filled, the
  // former text entry turned into a recent record.
  Json cfg = config::load();
  ASSERT_EQ(cfg["recent_projects"].size(), 2u);
  EXPECT_EQ(cfg["recent_projects"][0]["path"], "/p/mine");
  EXPECT_EQ(cfg["recent_projects"][1]["path"], "/p/old");
  // The former entry was bare text, so the name has to come from the last part of its path.
  EXPECT_EQ(cfg["recent_projects"][1]["name"], "old");
  EXPECT_TRUE(cfg["recent_projects"][1]["last_opened"].is_number_integer());
  EXPECT_EQ(cfg["projects"]["/p/mine"]["python"], "/usr/bin/python3");
  EXPECT_EQ(cfg["projects"]["/p/old"]["dpi"], 300);
  // Both files have "updates"; the present value wins and the former "beta" is dropped.
  EXPECT_EQ(cfg["updates"]["channel"], "stable");
  EXPECT_EQ(cfg["ai"]["provider"], "x");
  struct stat st {};
  ASSERT_EQ(::stat((config_ / "config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written with an indent of two through "config.json.tmp", which is gone.
  const std::string text = read(config_ / "config.json");
  EXPECT_EQ(text, core::dump_json(core::parse_json(text), {core::DumpOptions::Separators::Python, 2, false, false}));
  EXPECT_NE(text.find("\n  \"recent_projects\": [\n    {"), std::string::npos);
  EXPECT_FALSE(fs::exists(config_ / "config.json.tmp"));

  // Merging again changes nothing and writes nothing.
  std::string before = read(config_ / "config.json");
  Json again = execute();
  EXPECT_TRUE(again["config"]["merged"].get<bool>());
  EXPECT_FALSE(again["config"]["changed"].get<bool>());
  EXPECT_FALSE(again.contains("created_config_backup"));
  EXPECT_EQ(read(config_ / "config.json"), before);
}

TEST_F(Migrate, MergeFailuresAreRecordedAndTouchNothing) {
  struct Case {
    const char* engine;  // nullptr: no engine config
    const char* former;
    // Only the start is compared, since some reasons go on with further detail after the colon.
    std::string reason_prefix;
  } cases[] = {
      {"{\"recent_projects\": [", "{\"ai\": {}}", "Quorvel 配置存在但读不出来，跳过合并"},
      {"[1, 2]", "{\"ai\": {}}", "Quorvel 配置存在但读不出来，跳过合并"},
      {nullptr, "not json", "旧配置读不出来: "},
      {nullptr, "[\"/p/x\"]", "旧配置不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    // Cases that have no engine configuration need the one of the case before to be gone.
    fs::remove_all(config_);
    if (c.engine) write(config_ / "config.json", c.engine);
    write(old_config_ / "config.json", c.former);
    Json report = execute();
    EXPECT_FALSE(report["config"]["merged"].get<bool>()) << c.former;
    // rfind with position 0 can match only at the start, so a result of 0 means that the reason
    // begins with the prefix.
    EXPECT_EQ(report["config"]["reason"].get<std::string>().rfind(c.reason_prefix, 0), 0u) << c.former;
    // A failed merge leaves a damaged file byte for byte as it was, and creates none where there
    // was none.
    if (c.engine) EXPECT_EQ(read(config_ / "config.json"), c.engine);
    else EXPECT_FALSE(fs::exists(config_ / "config.json"));
  }
}

TEST_F(Migrate, RollbackRemovesExactlyTheCreatedFiles) {
  make_former_data();
  write(data_ / "layouts" / "fig1.json", "{\"canvas\": 1}");  // identical: not created
  // A file that the migration did not create; it keeps the cache folder from being removed along
  // with the emptied ones.
  write(data_ / "cache" / "app.log", "log");
  execute();
  std::string out;
  EXPECT_EQ(doctor(false, true, false, true, &out), 0);
  Json r = core::parse_json(out);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["code"], nullptr);
  EXPECT_TRUE(r["rolled_back"].get<bool>());
  // Five of six, because fig1.json was already there and so never entered the created list.
  EXPECT_EQ(r["removed"].size(), 5u);
  EXPECT_TRUE(r["not_found"].empty());

  EXPECT_TRUE(fs::exists(data_ / "layouts" / "fig1.json"));
  // Folders that the rollback has emptied go too, not just the files in them.
  EXPECT_FALSE(fs::exists(data_ / "layouts" / "_versions"));
  EXPECT_FALSE(fs::exists(data_ / "cache" / "ai_snapshots"));
  EXPECT_TRUE(fs::exists(data_ / "cache" / "app.log"));
  EXPECT_FALSE(fs::exists(data_ / "baked_overrides.json"));
  EXPECT_FALSE(fs::exists(report_path()));
  EXPECT_TRUE(fs::exists(data_));
  EXPECT_TRUE(fs::exists(old_data_ / "layouts" / "_versions" / "fig1" / "v1.json"));

  // The first rollback deleted the report, so a second one has nothing to work from and exits 1.
  EXPECT_EQ(doctor(false, true, false, false, &out), 1);
  EXPECT_EQ(out, "* 无法回滚：没有迁移报告，无可回滚\n");
  EXPECT_EQ(doctor(false, true, false, true, &out), 1);
  EXPECT_EQ(core::parse_json(out)["code"], "rollback_unavailable");
}

TEST_F(Migrate, RollbackDeletesNothingOutsideTheDataFolder) {
  write(base_ / "outside" / "keep.txt", "keep");
  write(data_ / "layouts" / "mine.json", "x");
  fs::create_directory_symlink(base_ / "outside", data_ / "linked");
  fs::create_symlink(base_ / "outside" / "keep.txt", data_ / "file-link");
  // The entries are, in order: a path through the parent, an absolute path, a path through a
  // linked folder, a link itself, a path with ".." that still ends inside, a missing file, and one
  // plain file. The fifth names the same file as the last; were it accepted, the file would be
  // listed under the wrong name.
  Json report = {{"created", Json::array({"../outside/keep.txt", (base_ / "outside" / "keep.txt").string(),
                                          "linked/keep.txt", "file-link", "layouts/../layouts/mine.json",
                                          "layouts/missing.json", "layouts/mine.json"})}};
  write(report_path(), core::dump_json(report));
  Json r = rollback();
  EXPECT_TRUE(r["rolled_back"].get<bool>());
  EXPECT_EQ(strings(r["removed"]), std::vector<std::string>{"layouts/mine.json"});
  // Refused entries and the missing file are reported in the same list.
  EXPECT_EQ(r["not_found"].size(), 6u);
  EXPECT_EQ(read(base_ / "outside" / "keep.txt"), "keep");
  // is_symlink looks at the link itself, so this shows that the link was kept and not only its
  // target.
  EXPECT_TRUE(fs::is_symlink(data_ / "file-link"));

  write(report_path(), "{broken");
  // An unreadable report is answered with a reason instead of an exception.
  r = rollback();
  EXPECT_FALSE(r["rolled_back"].get<bool>());
  EXPECT_EQ(r["reason"].get<std::string>().rfind("迁移报告读不出来: ", 0), 0u);
}

TEST_F(Migrate, ConflictingActionsExitTwo) {
  std::string out;
  // The two actions exclude each other, and the request is refused with its own status, 2, rather
  // than the 1 of a failed action.
  EXPECT_EQ(doctor(true, true, false, true, &out), 2);
  EXPECT_EQ(out, "{\"ok\": false, \"code\": \"bad_migrate_action\", \"error\": \"--migrate 与 --rollback-migration 不能同时给\"}\n");
}

TEST(MigrateFolders, FormerFoldersPerPlatform) {
  using E = core::Environment;
  // An empty variable counts as unset: an empty XDG_DATA_HOME falls back to the home folder, an
  // empty LOCALAPPDATA to APPDATA, and with neither set USERPROFILE is used. An override is taken
  // whole, so "D:\c" gets no product folder appended.
  struct Case {
    Platform platform;
    E env;
    std::string config, data;
  } cases[] = {
      {Platform::Linux, {{"HOME", "/home/u"}}, "/home/u/.config/vexmund", "/home/u/.local/share/vexmund"},
      {Platform::Linux,
       {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x/c"}, {"XDG_DATA_HOME", ""}},
       "/x/c/vexmund",
       "/home/u/.local/share/vexmund"},
      {Platform::MacOS, {{"HOME", "/Users/u"}}, "/Users/u/Library/Application Support/Vexmund",
       "/Users/u/Library/Application Support/Vexmund"},
      {Platform::Windows,
       {{"USERPROFILE", "C:\\Users\\u"}, {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
        {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}},
       "C:\\Users\\u\\AppData\\Roaming\\Vexmund",
       "C:\\Users\\u\\AppData\\Local\\Vexmund"},
      {Platform::Windows,
       {{"USERPROFILE", "C:\\Users\\u"}, {"APPDATA", "C:\\R"}, {"LOCALAPPDATA", ""}},
       "C:\\R\\Vexmund",
       "C:\\R\\Vexmund"},
      {Platform::Windows, {{"USERPROFILE", "C:\\Users\\u"}}, "C:\\Users\\u\\Vexmund", "C:\\Users\\u\\Vexmund"},
      {Platform::Windows,
       {{"QUORVEL_MIGRATE_LEGACY_CONFIG_DIR", "D:\\c"}, {"QUORVEL_MIGRATE_LEGACY_DATA_DIR", ""},
        {"USERPROFILE", "C:\\U"}},
       "D:\\c",
       "C:\\U\\Vexmund"},
  };
  for (const auto& c : cases) {
    // The Windows results are compared as text with backslashes, also on a POSIX host, where
    // fs::path would join with '/'.
    EXPECT_EQ(legacy_config_dir(c.platform, &c.env).string(), c.config);
    EXPECT_EQ(legacy_data_dir(c.platform, &c.env).string(), c.data);
  }
}

}  // namespace
}  // namespace quorvel::migrate
