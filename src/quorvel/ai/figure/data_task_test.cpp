/*
 * Exercises how a figure task picks a script name for a data file, which data paths it refuses,
 * and what its envelope contains. Each test gets a fresh project holding data/run.csv, built in
 * SetUp after the base class has made root_. The naming test is cumulative: each file it adds
 * takes away the name the previous step returned.
 */
#include "quorvel/ai/figure/data_task.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

namespace quorvel::ai_data_task {
namespace {

class DataTaskPlace : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "proj";
    fs::create_directories(project_ / "data");
    atomicio::write_bytes(project_ / "data" / "run.csv", "t,v\n1,2\n");
  }
  // Turns a refusal into its code so that tests can compare strings. An empty result means place
  // succeeded; other exception types pass through and fail the test.
  std::string code(const std::string& data) {
    try {
      place(project_, data);
    } catch (const ai_data_figure::DataSourceError& e) {
      return e.code();
    }
    return "";
  }
  fs::path project_;
};

TEST_F(DataTaskPlace, NamesAreFreeInTheFolderAndTheRegistry) {
  auto p = place(project_, "data/run.csv");
  EXPECT_EQ((p.stem, p.script_rel), (std::string("run_figure"), std::string("data/run_figure.py")));
  // A lone output file is enough to take the stem, although no run_figure.py exists.
  atomicio::write_bytes(project_ / "data" / "run_figure.pdf", "%PDF");
  p = place(project_, "data/run.csv");
  EXPECT_EQ(p.script_rel, "data/run_figure_2.py");
  // The registry entry differs in case and belongs to another script, yet it still blocks
  // run_figure_2.
  atomicio::write_bytes(project_ / "quorvel_registry.json",
                        R"({"scripts": {"elsewhere.py": {"entry": "main", "stems": ["RUN_FIGURE_2"]}}})");
  EXPECT_EQ(place(project_, "data/run.csv").stem, "run_figure_3");
  // Counting starts at 3 because the plain name and _2 are already taken. Folders serve as well as
  // files here.
  for (int i = 3; i <= MAX_STEM_CANDIDATES; ++i)
    fs::create_directory(project_ / "data" / ("run_figure_" + std::to_string(i)));
  EXPECT_EQ(code("data/run.csv"), "figure_name_exhausted");
}

TEST_F(DataTaskPlace, RefusesPathsOutsideAndOtherFiles) {
  atomicio::write_bytes(root_ / "outside.csv", "a\n1\n");
  // The link sits inside the project but its target does not, so the resolved location has to
  // decide.
  fs::create_symlink(root_ / "outside.csv", project_ / "link.csv");
  atomicio::write_bytes(project_ / "notes.txt", "x");
  EXPECT_EQ(code("../outside.csv"), "data_path_outside_project");
  EXPECT_EQ(code("link.csv"), "data_path_outside_project");
  EXPECT_EQ(code("missing.csv"), "data_not_found");
  EXPECT_EQ(code("notes.txt"), "data_not_csv");
  EXPECT_EQ(code("data"), "data_not_found");
}

TEST_F(DataTaskPlace, TheEnvelopeNamesTheDataAndTheOneNewScript) {
  const auto p = prepare(project_, "data/run.csv", "v vs t");
  const auto e = envelope_for(project_.string(), p, "v vs t", std::nullopt);
  EXPECT_EQ(e.allowed_writes, std::vector<std::string>{"data/run_figure.py"});
  EXPECT_TRUE(e.new_figures);
  EXPECT_EQ(e.executor, "deterministic");
  EXPECT_EQ(e.budget.max_renders, 1);
  EXPECT_EQ(e.input_refs[0]["kind"], "data_file");
  EXPECT_TRUE(DataToFigureAdapter().validate(e).empty());
}

}  // namespace
}  // namespace quorvel::ai_data_task
