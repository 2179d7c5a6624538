/*
 * Tests the job history through its public calls against real files. Each test starts and ends
 * with the memory cache dropped, and a drop in the middle of a test forces the next call to read
 * the file again. Saves run in the background, so the file is inspected only once they have
 * finished. The cases cover the projection of single values, the bounds on lists and history,
 * which jobs a render attaches to, and files that must not be read.
 */
#include "quorvel/deprepair/envdiag.h"

#include "core/strutil.h"
#include "quorvel/base/testenv.h"
#include "quorvel/deprepair/managedenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace envdiag = quorvel::envdiag;

namespace {

class EnvDiag : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    envdiag::reset_for_tests();
    project_ = root_ / "proj";
  }
  void TearDown() override {
    envdiag::reset_for_tests();
    TempFolders::TearDown();
  }
  fs::path file() const {
    // Uses the same fingerprint as the code under test, so tests can plant and inspect the
    // project's file directly.
    return envdiag::storage_dir() / (quorvel::managedenv::project_fingerprint(project_) + ".json");
  }
  Json stored() const {
    // The last save may still be running; reading before it ends would give an old or a missing
    // file.
    envdiag::wait_idle();
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return quorvel::core::parse_json(ss.str());
  }
  Json job(double finished, const std::string& outcome = "done") const {
    return Json{{"outcome", outcome}, {"finished_at", finished}, {"started_at", finished - 1}};
  }
  fs::path project_;
};

}  // namespace

TEST_F(EnvDiag, ProjectionKeepsOnlyValidatedValues) {
  struct Case {
    const char* what;
    Json in;
    const char* key;
    Json want;
  };
  // One character more than the 128 that a name may have.
  const std::string long_name(129, 'a');
  const std::vector<Case> cases = {
      {"an unknown outcome", Json{{"outcome", "exploded"}}, "outcome", "unknown"},
      {"a known outcome", Json{{"outcome", "cancelled"}}, "outcome", "cancelled"},
      {"an unknown source", Json{{"source", "sorvik"}}, "source", "unknown"},
      {"an unknown error code", Json{{"error_code", "disk_on_fire"}}, "error_code", nullptr},
      {"a kept error code", Json{{"error_code", "managed_env_write_failed"}}, "error_code", "managed_env_write_failed"},
      {"a pip code outside its list", Json{{"pip_error_type", "pip_unavailable"}}, "pip_error_type", nullptr},
      {"a boolean time", Json{{"started_at", true}}, "started_at", nullptr},
      {"a time of 10^12", Json{{"started_at", 1e12}}, "started_at", nullptr},
      {"a time rounded to 3 places", Json{{"started_at", 1700000000.12345}}, "started_at", 1700000000.123},
      {"committed not exactly true", Json{{"committed", 1}}, "committed", false},
      {"a generation of the wrong shape", Json{{"generation", "ABCDEF0123456789"}}, "generation", nullptr},
      {"a generation", Json{{"generation", "abcdef0123456789"}}, "generation", "abcdef0123456789"},
      {"requested not a list", Json{{"requested", "numpy"}}, "requested", nullptr},
      {"names of 129 characters, secret words, secret values",
       Json{{"requested", Json::array({long_name, "token-abc", "Password_x", "sk-abc", "numpy", "-x",
                                       "0123456789abcdef0123456789abcdef", "scikit-learn", 5})}},
       "requested", Json::array({"numpy", "scikit-learn"})},
      {"versions: rc kept, a leading letter drops the item",
       Json{{"installed", Json::array({Json{{"name", "a"}, {"version", "1.2.3rc1"}}, Json{{"name", "b"}, {"version", "v2"}},
                                       Json{{"name", "c"}, {"version", "abc"}}, Json{{"name", "d"}}, "e"})}},
       "installed", Json::array({Json{{"name", "a"}, {"version", "1.2.3rc1"}}, Json{{"name", "b"}, {"version", "v2"}}})},
      {"a render with an unknown source",
       Json{{"render", Json{{"at", 5}, {"source", "elsewhere"}, {"generation", "x"}, {"path", "/home"}}}}, "render",
       Json{{"at", 5.0}, {"source", "unknown"}, {"generation", nullptr}}},
  };
  // Only the field named by the case is compared; the others take their defaults.
  for (const auto& c : cases) EXPECT_EQ(envdiag::project_record(c.in)[c.key], c.want) << c.what;
  Json p = envdiag::project_record(Json{{"path", "/home/u"}, {"pip_output", "x"}});
  // project_record writes 15 fields for any input, so a field added there needs a new count here.
  EXPECT_EQ(p.size(), 15u);
  EXPECT_FALSE(p.contains("path"));
  EXPECT_FALSE(p["packages_truncated"].get<bool>());
}

TEST_F(EnvDiag, LongListsKeepTheFirst200) {
  Json installed = Json::array();
  for (int i = 0; i < 250; ++i) installed.push_back(Json{{"name", "p" + std::to_string(i)}, {"version", "1"}});
  Json p = envdiag::project_record(Json{{"installed", installed}});
  EXPECT_EQ(p["installed"].size(), 200u);
  // The input order is kept, so the last item kept is p199; the 50 after it are cut and set the
  // flag.
  EXPECT_EQ(p["installed"][199]["name"], "p199");
  EXPECT_TRUE(p["packages_truncated"].get<bool>());
  // A flag set on input survives even though this record has no list to cut.
  EXPECT_TRUE(envdiag::project_record(Json{{"packages_truncated", true}})["packages_truncated"].get<bool>());
}

TEST_F(EnvDiag, HistoryIsBoundedAndPrivate) {
  const double now = quorvel::core::now_seconds();
  // 17 jobs against a limit of 16: the first, n0, is pushed out, which leaves n16 as the newest
  // and n1 as the oldest.
  for (int i = 0; i < 17; ++i) {
    Json j = job(now - 100 + i);
    j["requested"] = Json::array({"n" + std::to_string(i)});
    envdiag::record_job(project_, j);
  }
  auto recent = envdiag::recent(project_);
  ASSERT_EQ(recent.size(), 16u);
  EXPECT_EQ(recent.front()["requested"][0], "n16");
  EXPECT_EQ(recent.back()["requested"][0], "n1");
  Json on_disk = stored();
  EXPECT_EQ(on_disk.size(), 16u);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Read back after the memory is gone.
  envdiag::reset_for_tests();
  EXPECT_EQ(envdiag::recent(project_).size(), 16u);
}

TEST_F(EnvDiag, RendersAttachToFinishedJobsOnly) {
  // A render before any job attaches to nothing.
  envdiag::record_render(project_, "managed_project_env", "abcdef0123456789");
  // Lets the pending render meet the empty history first. Without the wait it could still be
  // pending when the jobs below are recorded, and it would attach to the two that finished before
  // it.
  envdiag::wait_idle();
  const double now = quorvel::core::now_seconds();
  envdiag::record_job(project_, job(now - 2));
  envdiag::record_job(project_, job(now - 1));
  envdiag::record_job(project_, job(now + 3600));  // finishes after the render
  envdiag::record_render(project_, "managed_project_env", "abcdef0123456789");
  // The two jobs in the past already have a render and keep it; the third finishes an hour after
  // this render, so it stays without one.
  envdiag::record_render(project_, "system", "");
  envdiag::wait_idle();
  auto r = envdiag::recent(project_);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0]["render"].is_null());
  for (int i : {1, 2}) {
    EXPECT_EQ(r[i]["render"]["source"], "managed_project_env");
    EXPECT_EQ(r[i]["render"]["generation"], "abcdef0123456789");
  }
  // A render for a project not yet in memory is applied after its load.
  envdiag::reset_for_tests();
  // The cache was dropped above, so the planted file is the only source of the record.
  std::ofstream(file(), std::ios::trunc) << Json::array({job(now - 5)}).dump();
  envdiag::record_render(project_, "bundled", "");
  envdiag::wait_idle();
  EXPECT_EQ(stored()[0]["render"]["source"], "bundled");
}

TEST_F(EnvDiag, BadFilesReadAsEmptyAndOldRecordsGo) {
  fs::create_directories(envdiag::storage_dir());
  const double now = quorvel::core::now_seconds();
  // Records of 8 days ago and one without an end are gone at the load.
  Json arr = Json::array({job(now - 8 * 86400), Json{{"outcome", "done"}}, job(now - 10), "not an object"});
  std::ofstream(file()) << arr.dump();
  auto r = envdiag::recent(project_);
  ASSERT_EQ(r.size(), 1u);
  // Of the four items, the string is dropped on reading and two records expire in the load. That
  // drop from three to one triggers a save, so the file shrinks as well.
  EXPECT_EQ(stored().size(), 1u);
  // A link in place of the file reads as empty and is replaced at the next save.
  envdiag::reset_for_tests();
  const fs::path elsewhere = root_ / "elsewhere.json";
  std::ofstream(elsewhere) << Json::array({job(now - 5)}).dump();
  fs::remove(file());
  fs::create_symlink(elsewhere, file());
  // The target holds a valid recent record, so an empty answer proves that the link was not
  // followed.
  EXPECT_TRUE(envdiag::recent(project_).empty());
  envdiag::record_job(project_, job(now));
  envdiag::wait_idle();
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(stored().size(), 1u);
  // A file beyond 2 MiB is not read.
  envdiag::reset_for_tests();
  std::ofstream(file(), std::ios::trunc) << "[" << std::string(2100000, ' ') << "]";
  EXPECT_TRUE(envdiag::recent(project_).empty());
}
