// The data-link and import-folder tools with a real project, its settings
// and the data-path remapping: refusals that need no user come before any
// card and write nothing, a picked file needs no second card, a declined
// card changes nothing, a confirmed link stores the rule the user's own
// choice would and rollback takes it away again; the import folder is only
// the one the engine registered, for an hour.
#include "quorvel/repair/fixtools/importpath.h"
#include "quorvel/repair/fixtools/link.h"

#include "quorvel/base/testenv.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/project/trial/pathignore.h"
#include "quorvel/repair/fixtools/registry.h"
#include "quorvel/repair/fixtools/snapshots.h"
#include "quorvel/workers/runs/execsetup.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace quorvel;
using namespace quorvel::fixtools;
using core::Json;
namespace fs = std::filesystem;

// Gives each test a small project, a home folder around it and a second folder outside that home,
// with a context wired to record what the tools do. Cards shown to the user go into `cards_` and
// change notices into `changes_`, so a test can prove that something did not happen as well as
// that it did.
class DataTools : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "project";
    fs::create_directories(project_);
    // The script opens one path and only tests the other for existence, which gives one request
    // that a link can serve and one that it cannot.
    std::ofstream(project_ / "plot.py") << "import os\n"
                                           "text = open('data/values.csv').read()\n"
                                           "if os.path.exists('data/flag.txt'):\n"
                                           "    print('flag')\n";
    fs::create_directories(root_ / "Downloads");
    std::ofstream(root_ / "Downloads" / "values_2024.csv") << "a,b\n1,2\n";
    fs::create_directories(root_ / ".ssh");
    // Lies inside the home folder but must still be refused, unlike the file in `outside_`, which
    // is refused for its place.
    std::ofstream(root_ / ".ssh" / "values.csv") << "x\n";
    fs::create_directories(outside_);
    std::ofstream(outside_ / "values.csv") << "a,b\n";
    FixContext::Init init;
    init.session_id = "fx_link";
    init.project_root = project_;
    // The home is the temporary root, which is why results show ~/Downloads/... for files below
    // it.
    init.home = root_;
    ctx_ = FixContext::for_fix_session(init);
    ctx_->script_path = project_ / "plot.py";
    // Notes the reason and the number of rules after the change: the first link gives "added:1".
    ctx_->on_input_remap_changed = [this](const Json& state, const std::string& reason) {
      changes_.push_back(reason + ":" + std::to_string(state["rules"].size()));
    };
    ctx_->on_ignored_paths_changed = [this] { changes_.push_back("ignored"); };
  }
  // `outside_` is not under the temporary root and has to be removed separately. The `pathignore`
  // state is set through free functions, not through the context, so it would reach the next test;
  // a test clock even refers to a local variable of the test that set it.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(outside_, ec);
    pathignore::reset();
    TempFolders::TearDown();
  }
  // Replaces the answer for all later cards. Cards already recorded stay, so counts run over the
  // whole test and not from the last call of this.
  void answering(const std::string& answer) {
    ctx_->ask = [this, answer](const Json& card) -> Json {
      cards_.push_back(card);
      return Json{{"answer", answer}};
    };
  }
  // Goes through the registry and `run_tool`, as opposed to calling the handler, so registration
  // is tested too. The name must be a registered one, since the result of `find_tool` is
  // dereferenced unchecked.
  ToolResult call(const std::string& tool, const Json& args) { return run_tool(*find_tool(tool), *ctx_, args); }
  // The run of blanks in the summary is deliberate: the card is expected to show it as a single
  // one.
  Json link_args(const std::string& requested, const std::string& chosen) {
    return {{"requested", requested},
            {"chosen", chosen},
            {"summary", "I found   values.csv in Downloads. Use it?"},
            {"evidence", "same columns"}};
  }
  // The name must equal the `session_id` given in `SetUp`. A folder that was never created counts
  // as no snapshots.
  size_t snapshot_count() const {
    const fs::path dir = snapshots::snapshot_root("fx_link");
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  // The process id keeps test runs going on at the same time out of each other's folder.
  fs::path project_, outside_ = fs::temp_directory_path() / ("qtest-outside-" + std::to_string(::getpid()));
  std::shared_ptr<FixContext> ctx_;
  std::vector<Json> cards_;
  std::vector<std::string> changes_;
};

TEST_F(DataTools, RequestsThatCannotBeTiedToTheScriptOrRedirectedAreRefusedBeforeAnyCard) {
  // The user would agree to everything here, so a refusal can only come from the tool's own
  // checks.
  answering("yes");
  const std::string found = (root_ / "Downloads" / "values_2024.csv").string();
  struct Row {
    Json args;
    std::string code;
  } rows[] = {
      {{{"requested", "data/values.csv"}, {"chosen", found}, {"summary", "  "}, {"evidence", "x"}}, "bad_arguments"},
      {{{"requested", std::string(1001, 'a')}, {"chosen", found}, {"summary", "s"}, {"evidence", "x"}},
       "bad_arguments"},
      // The file exists, but the script never asked for it.
      {link_args("Downloads/values.csv", found), "requested_unknown"},
      // The script only tests that path for existence.
      {link_args("data/flag.txt", found), "link_unreachable"},
      {link_args("data/values.csv", (root_ / ".ssh" / "values.csv").string()), "denied"},
      {link_args("data/values.csv", (outside_ / "values.csv").string()), "outside_scope"},
      {link_args("data/values.csv", (root_ / "Downloads" / "gone.csv").string()), "chosen_not_found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    const auto r = call("link_data_file", row.args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.code, row.code) << r.content;
  }
  // Checked once after all rows: no card, no snapshot and no setting from any of them.
  EXPECT_TRUE(cards_.empty());
  EXPECT_EQ(snapshot_count(), 0u);
  EXPECT_TRUE(inputremap::raw_setting(project_).is_null());
  // Left to the end because the rows above need a script to get as far as their own refusal.
  ctx_->script_path.reset();
  EXPECT_EQ(call("link_data_file", link_args("data/values.csv", found)).code, "no_script");
}

// Runs one project through its whole course: declined, linked, linked again to another file,
// rolled back. Each stage builds on the setting the one before left.
TEST_F(DataTools, ADeclinedCardWritesNothingAndAConfirmedLinkIsStoredUntilRollback) {
  const std::string found = (root_ / "Downloads" / "values_2024.csv").string();
  answering("no");
  auto r = call("link_data_file", link_args("data\\values.csv", found));
  EXPECT_EQ(r.code, "needs_approval");
  ASSERT_EQ(cards_.size(), 1u);
  EXPECT_EQ(cards_[0]["summary"], "I found values.csv in Downloads. Use it?");
  const std::string details = cards_[0]["details"];
  EXPECT_NE(details.find("The script asks for: data/values.csv\nFound here: " + found + "\nWhy this one: same columns"),
            std::string::npos)
      << details;
  EXPECT_NE(details.find("(data/values.csv -> " + found + ")"), std::string::npos) << details;
  // The snapshot follows the consent, so a "no" must leave none.
  EXPECT_EQ(snapshot_count(), 0u);
  EXPECT_TRUE(inputremap::raw_setting(project_).is_null());

  // The backslash form is matched to the script's own string.
  answering("yes");
  r = call("link_data_file", link_args("data\\values.csv", found));
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_TRUE(r.mutated);
  EXPECT_EQ(r.summary, "data file linked");
  // `rfind` from position 0 compared with 0 means "starts with". The target appears twice,
  // shortened to the home folder for reading and in full within the rule.
  EXPECT_EQ(r.content.rfind("Linked: data/values.csv -> ~/Downloads/values_2024.csv (rule: data/values.csv -> " + found +
                                "). The script was not changed.",
                            0),
            0u)
      << r.content;
  // Kept now because the second link takes a snapshot of its own. Rolling back to this one must
  // undo both links.
  const std::string snap = ctx_->call_meta["snapshot"];
  EXPECT_NE(r.content.find("snapshot: " + snap + " (use rollback to undo)"), std::string::npos);
  const Json rules = inputremap::rules_for(project_);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["from"], "data/values.csv");
  EXPECT_EQ(rules[0]["to"], found);
  // One entry although two calls were made: the declined one told nobody.
  EXPECT_EQ(changes_, (std::vector<std::string>{"added:1"}));

  // Re-pointing the link: its `from` is now a known request, and the new
  // choice (a folder rule, narrowed since the file rule would still win)
  // replaces the old file rule.
  fs::create_directories(root_ / "Other");
  std::ofstream(root_ / "Other" / "values.csv") << "a,b\n";
  r = call("link_data_file", link_args("data/values.csv", (root_ / "Other" / "values.csv").string()));
  ASSERT_FALSE(r.is_error) << r.content;
  // Asks the side that prepares runs where the script's path leads, so the test covers the effect
  // and not just the stored text.
  EXPECT_EQ(execsetup::remap_target(inputremap::rules_for(project_), "data/values.csv"),
            (root_ / "Other" / "values.csv").string());
  EXPECT_EQ(inputremap::rules_for(project_).size(), 1u) << inputremap::rules_for(project_).dump();

  r = call("rollback", {{"snapshot", snap}});
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_TRUE(inputremap::raw_setting(project_).is_null());
}

// The same file is refused as `outside_scope` when the model merely names it, so this shows that
// the user's pick opens the way as well as replacing the card.
TEST_F(DataTools, AFileTheUserPickedIsLinkedWithoutASecondCardEvenOutsideTheHomeFolder) {
  const std::string picked = (outside_ / "values.csv").string();
  // Answers with the path itself, as a chooser does. A link card would come through here too and
  // raise the count to two.
  ctx_->ask = [&](const Json& card) -> Json {
    cards_.push_back(card);
    return Json{{"answer", picked}};
  };
  ASSERT_FALSE(call("pick_file", {{"purpose", "the data file"}, {"kind", "file"}}).is_error);
  // Read before the next call, as the link must point back to the step of the pick and not to its
  // own.
  const long long picked_step = ctx_->step;
  const auto r = call("link_data_file", link_args("data/values.csv", picked));
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(cards_.size(), 1u);  // the chooser only
  EXPECT_EQ(ctx_->call_meta["approved_by"], "user");
  EXPECT_EQ(ctx_->call_meta["approved_step"], picked_step);
  EXPECT_EQ(execsetup::remap_target(inputremap::rules_for(project_), "data/values.csv"), picked);
}

// Covers the life of a registration: absent, expired, declined, accepted, repeated and rolled
// back.
TEST_F(DataTools, OnlyTheFolderTheEngineRegisteredWithinTheHourIsSkipped) {
  double now = 1000;
  // The clock reads `now` by reference, so adding to the variable moves time on without waiting.
  pathignore::set_clock_for_tests([&] { return now; });
  answering("yes");
  const Json args = {{"summary", "The script's own folder was built for another Python. Skip it?"}};
  EXPECT_EQ(call("ignore_import_folder", args).code, "no_foreign_folder");
  // No folder is registered at this point either, so the code shows that the summary is checked
  // before the folder is looked up.
  EXPECT_EQ(call("ignore_import_folder", Json{{"summary", " "}}).code, "bad_arguments");
  const fs::path folder = project_ / "vendor" / "libs";
  fs::create_directories(folder);
  ASSERT_TRUE(pathignore::issue(project_.string(), folder.string()));
  // Registered at 1000 and asked for at 4601: one second more than the hour of 3600.
  now += 3601;
  EXPECT_EQ(call("ignore_import_folder", args).code, "no_foreign_folder");
  EXPECT_TRUE(cards_.empty());

  // Registered afresh at the moved time. The refused attempts before this raised no card, so the
  // one counted below belongs to the "no".
  ASSERT_TRUE(pathignore::issue(project_.string(), folder.string()));
  answering("no");
  EXPECT_EQ(call("ignore_import_folder", args).code, "needs_approval");
  ASSERT_EQ(cards_.size(), 1u);
  EXPECT_EQ(std::string(cards_[0]["details"]).rfind("Folder: vendor/libs\n", 0), 0u);
  EXPECT_TRUE(pathignore::paths_for(project_.string()).empty());
  EXPECT_EQ(snapshot_count(), 0u);

  answering("yes");
  // Set to a value first, so that the null expected below proves the tool cleared it.
  ctx_->verification = Json{{"ok", true}};
  auto r = call("ignore_import_folder", args);
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content.rfind("The project now skips the folder vendor/libs when the script imports things (1 skipped "
                            "folder(s) in total).",
                            0),
            0u)
      << r.content;
  EXPECT_TRUE(ctx_->verification.is_null());
  EXPECT_EQ(changes_, (std::vector<std::string>{"ignored"}));
  // Saved before the repeated call, so that the rollback goes to the state in which nothing was
  // skipped.
  const std::string snap = ctx_->call_meta["snapshot"];
  // Already skipped: unchanged, nobody told, still a success.
  r = call("ignore_import_folder", args);
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(changes_.size(), 1u);
  EXPECT_EQ(pathignore::paths_for(project_.string()).size(), 1u);

  ASSERT_FALSE(call("rollback", {{"snapshot", snap}}).is_error);
  EXPECT_TRUE(pathignore::paths_for(project_.string()).empty());
  // A folder outside the project is shown by its name only.
  EXPECT_EQ(importpath::shown_folder(*ctx_, "/opt/elsewhere/site"), "site");
}

}  // namespace
