// The record of each script's last build: kept per project in the data
// folder across engine starts, rewritten only when the outcome changes.
#include "quorvel/workers/runs/lastrun.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace quorvel::lastrun {
namespace {

class LastRun : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    reset_for_tests();
    proj = (root_ / "figs").string();
  }
  void TearDown() override {
    reset_for_tests();
    TempFolders::TearDown();
  }
  std::filesystem::path record_file() {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_))
      if (e.path().extension() == ".json" && e.path().parent_path().filename() == "last-runs") found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::filesystem::path() : found[0];
  }
  std::string proj;
};

TEST_F(LastRun, AScriptNeverBuiltHasNotFinishedWell) {
  EXPECT_FALSE(last(proj, "a.py"));
  EXPECT_FALSE(finished_well(proj, "a.py"));
}

TEST_F(LastRun, TheLastOutcomeCountsAndOutlivesTheProcess) {
  note(proj, "a.py", "");
  note(proj, "b.py", "script_needs_input");
  EXPECT_TRUE(finished_well(proj, "a.py"));
  EXPECT_FALSE(finished_well(proj, "b.py"));
  // A later start reads the record back from the data folder.
  reset_for_tests();
  EXPECT_TRUE(finished_well(proj, "a.py"));
  EXPECT_EQ(last(proj, "b.py")->code, "script_needs_input");
  note(proj, "a.py", "worker_build_timeout");
  note(proj, "b.py", "");
  reset_for_tests();
  EXPECT_FALSE(finished_well(proj, "a.py"));
  EXPECT_TRUE(finished_well(proj, "b.py"));
  // Another project's scripts are its own.
  EXPECT_FALSE(last((root_ / "other").string(), "b.py"));
}

TEST_F(LastRun, AnUnchangedOutcomeIsNotWrittenAgainAndADamagedRecordIsNoRecord) {
  note(proj, "a.py", "");
  auto file = record_file();
  std::filesystem::remove(file);
  note(proj, "a.py", "");
  EXPECT_FALSE(std::filesystem::exists(file));
  note(proj, "a.py", "script_error");
  EXPECT_TRUE(std::filesystem::exists(file));
  atomicio::write_bytes(file, "{not json");
  reset_for_tests();
  EXPECT_FALSE(last(proj, "a.py"));
  note(proj, "a.py", "script_needs_arguments");
  reset_for_tests();
  EXPECT_EQ(last(proj, "a.py")->code, "script_needs_arguments");
}

}  // namespace
}  // namespace quorvel::lastrun
