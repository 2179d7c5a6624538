// Working-directory rules: stored decisions and their grant times, invalid
// stored modes, the derived default of a user's own interpreter, the first-
// open question from the data-path evidence, and the runtime hint.
#include "quorvel/workers/runs/workdir.h"

#include "core/atomicio.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel::workdir {
namespace {

namespace fs = std::filesystem;

// Gives each test its own empty project folder below root_. Tests name scripts and data relative
// to proj_, and the settings are looked up by that path.
class Workdir : public testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // proj_ is derived from root_, so the base class must have set up its folders first.
    proj_ = (root_ / "proj").string();
    fs::create_directories(proj_);
  }
  void TearDown() override {
    // The registered probe outlives a single test. Left in place, it would turn the expected
    // default of later tests from sandbox to project.
    register_user_interpreter_probe(nullptr);
    TempFolders::TearDown();
  }
  // Creates the parent folders too, so a test can write a nested script such as
  // paper/scripts/plot.py in one call.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((fs::path(proj_) / rel).parent_path());
    atomicio::write_bytes(fs::path(proj_) / rel, text);
  }
  // Reads the raw setting past the module's own checks, so a test can tell what was saved from
  // what grant_for reports.
  Json stored() { return config::project_settings(proj_)["workdir"]; }
  std::string proj_;
};

TEST_F(Workdir, GrantTimesFollowTheConsent) {
  EXPECT_FALSE(decided(proj_));
  EXPECT_EQ(mode_for(proj_), "sandbox");
  Json g0 = grant_for(proj_);
  EXPECT_FALSE(g0["cwd_write"]["granted"].get<bool>());
  EXPECT_TRUE(g0["implied_by"].is_null());

  Json st = set_mode(proj_, "project");
  EXPECT_EQ(st["mode"], "project");
  EXPECT_TRUE(st["decided"].get<bool>());
  EXPECT_EQ(st["modes"], Json::array({"sandbox", "project", "project_root"}));
  const Json first = stored()["granted_at"];
  ASSERT_TRUE(first.is_number());
  EXPECT_EQ(st["grant"]["cwd_write"]["granted_at"], first);
  EXPECT_EQ(st["grant"]["cwd_write"]["mode"], "project");

  // Lets the clock move on. Without the pause, a wrongly renewed time could equal the first one
  // and the next check would still pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  set_mode(proj_, "project");
  EXPECT_EQ(stored()["granted_at"], first);
  // Another folder is a new consent and gets a new time, while repeating the same mode above kept
  // the old one.
  set_mode(proj_, "project_root");
  EXPECT_NE(stored()["granted_at"], first);
  EXPECT_EQ(grant_for(proj_)["cwd_write"]["mode"], "project_root");

  // Choosing the sandbox is a decision without a grant: granted_at disappears, decided_at stays,
  // and the project still counts as decided.
  set_mode(proj_, "sandbox");
  EXPECT_FALSE(stored().contains("granted_at"));
  EXPECT_TRUE(stored()["decided_at"].is_number());
  Json g = grant_for(proj_);
  EXPECT_FALSE(g["cwd_write"]["granted"].get<bool>());
  EXPECT_TRUE(g["decided"].get<bool>());

  EXPECT_THROW(set_mode(proj_, "native"), std::invalid_argument);
  forget(proj_);
  EXPECT_FALSE(decided(proj_));
  // Forgetting removes the whole key instead of storing "sandbox", since a stored sandbox would
  // still count as decided.
  EXPECT_FALSE(config::project_settings(proj_).contains("workdir"));
}

TEST_F(Workdir, DamagedStoredValuesNeverWidenTheBoundary) {
  // Written straight into the settings because set_mode refuses "native". The valid time beside
  // the bad mode must not produce a grant.
  config::set_project_settings(proj_, Json{{"workdir", {{"mode", "native"}, {"granted_at", 1.0}}}});
  EXPECT_FALSE(decided(proj_));
  EXPECT_EQ(mode_for(proj_), "sandbox");
  EXPECT_FALSE(grant_for(proj_)["cwd_write"]["granted"].get<bool>());
  // A grant stored without a number keeps granted true, time null.
  config::set_project_settings(proj_, Json{{"workdir", {{"mode", "project"}, {"granted_at", "yesterday"}}}});
  Json g = grant_for(proj_);
  EXPECT_TRUE(g["cwd_write"]["granted"].get<bool>());
  EXPECT_TRUE(g["cwd_write"]["granted_at"].is_null());
  // Setting the same mode replaces a time that is not a number.
  set_mode(proj_, "project");
  EXPECT_TRUE(stored()["granted_at"].is_number());
}

TEST_F(Workdir, UserInterpreterImpliesTheScriptFolder) {
  // Answers true for every folder, so the undecided project takes its mode from the interpreter
  // rule.
  register_user_interpreter_probe([](const std::string&) { return true; });
  EXPECT_EQ(mode_for(proj_), "project");
  Json g = grant_for(proj_);
  EXPECT_EQ(g["implied_by"], "user_interpreter");
  EXPECT_TRUE(g["cwd_write"]["granted"].get<bool>());
  // The grant is derived and nobody consented at a given moment, so there is no time to report.
  EXPECT_TRUE(g["cwd_write"]["granted_at"].is_null());
  EXPECT_FALSE(g["decided"].get<bool>());

  // Searches beside the script: the default answers it, nobody is asked.
  put("s/a.py", "import os\nos.listdir()\n");
  // os.listdir() without an argument lists the current folder, which the derived mode already
  // makes the script's own.
  Json d = decision_for(proj_, "s/a.py");
  EXPECT_FALSE(d["needs_confirmation"].get<bool>());
  EXPECT_EQ(d["mode"], "project");
  // Data only under the root: asked even then.
  put("s/b.py", "open('data/x.csv')\n");
  put("data/x.csv", "1");
  // The file is at data/x.csv and not at s/data/x.csv, so the derived script folder would miss it.
  EXPECT_TRUE(decision_for(proj_, "s/b.py")["needs_confirmation"].get<bool>());

  // A decision for the sandbox wins over the derived default.
  set_mode(proj_, "sandbox");
  EXPECT_EQ(mode_for(proj_), "sandbox");
  EXPECT_TRUE(grant_for(proj_)["implied_by"].is_null());
}

TEST_F(Workdir, FirstOpenQuestionFromEvidence) {
  // Two folders deep, so the read of data/x.csv resolves from the project root but not from
  // paper/scripts.
  put("paper/scripts/plot.py", "import numpy as np\nnp.loadtxt('data/x.csv')\n");
  put("data/x.csv", "1,2\n");
  // Caught by hand instead of with EXPECT_THROW because the payload itself is examined.
  try {
    resolve_mode(proj_, "paper/scripts/plot.py");
    FAIL() << "no confirmation asked";
  } catch (const ConfirmationRequired& c) {
    EXPECT_EQ(c.code(), "workdir_confirmation_required");
    const Json& p = c.payload();
    EXPECT_EQ(p["kind"], "workdir");
    EXPECT_EQ(p["script"], "paper/scripts/plot.py");
    EXPECT_EQ(p["reason"], "project_root_evidence");
    EXPECT_EQ(p["recommended"], "project_root");
    EXPECT_EQ(c.message(), p["message"].get<std::string>());
    ASSERT_EQ(p["options"].size(), 3u);
    EXPECT_EQ(p["options"][0]["mode"], "project_root");
    EXPECT_EQ(p["options"][0]["found"], Json::array({"data/x.csv"}));
    EXPECT_TRUE(p["options"][0]["recommended"].get<bool>());
    EXPECT_EQ(p["options"][1]["found"], Json::array());
    EXPECT_EQ(p["options"][2]["write_mode"], "sandboxed");
    EXPECT_FALSE(p["options"][2]["recommended"].get<bool>());
    EXPECT_EQ(p["reads"], Json::array({"data/x.csv"}));
    EXPECT_EQ(p["answer"]["http"], "PATCH /api/engine/workdir");
    // The payload names files relative to the project and must not reveal its absolute path.
    EXPECT_EQ(p.dump().find(proj_), std::string::npos);
  }
  // An absolute script path is refused outright instead of being judged for evidence.
  EXPECT_THROW(decision_for(proj_, "/etc/passwd"), std::invalid_argument);

  set_mode(proj_, "project_root");
  EXPECT_EQ(resolve_mode(proj_, "paper/scripts/plot.py"), "project_root");
  // The evidence never changed; only the stored choice kept the question away, so removing it
  // brings the question back.
  forget(proj_);
  EXPECT_THROW(resolve_mode(proj_, "paper/scripts/plot.py"), ConfirmationRequired);

  // Ambiguous data: nothing recommended; the sandbox option lists reads
  // found beside the script but never searches.
  put("s/amb.py", "import glob\nopen('x.csv')\nglob.glob('*.csv')\n");
  put("s/x.csv", "one");
  put("x.csv", "two");
  // Both folders now hold an x.csv with different content, so the choice decides which data the
  // script reads, and no option can be preferred.
  Json d = decision_for(proj_, "s/amb.py");
  ASSERT_TRUE(d["needs_confirmation"].get<bool>());
  const Json& p = d["confirmation"];
  EXPECT_EQ(p["reason"], "ambiguous_data");
  EXPECT_TRUE(p["recommended"].is_null());
  EXPECT_EQ(p["conflicts"], Json::array({"x.csv"}));
  EXPECT_EQ(p["options"][2]["found"], Json::array({"x.csv"}));
  EXPECT_EQ(p["options"][1]["found"].size(), 2u);  // the read, then the search

  // Nothing to say: the default.
  put("quiet.py", "print(1)\n");
  EXPECT_EQ(resolve_mode(proj_, "quiet.py"), "sandbox");
}

TEST_F(Workdir, RuntimeHint) {
  // The script takes its pattern as an argument, so its source names no path and the hint rests on
  // the observed searches alone.
  put("s/plot.py", "def main(pattern): pass\n");
  put("s/runs/a.txt", "1");
  Json observed = Json::array({{{"kind", "glob"}, {"target", "runs/*.txt"}},
                               {{"kind", "dir"}, {"target", "runs"}},
                               {{"kind", "dir"}, {"target", "runs"}},
                               {{"kind", "path"}, {"target", "absent"}},
                               {{"kind", "path"}, {"target", std::string(513, 'a')}},
                               {{"kind", "other"}, {"target", "runs"}}});
  // Of the six items, the glob and the folder match. The repeated folder counts once, "absent"
  // does not exist, 513 characters exceed the limit of 512, and "other" is not an accepted kind,
  // which leaves two probes.
  auto h = probe_hint(proj_, "s/plot.py", observed);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)["source"], "runtime");
  EXPECT_EQ((*h)["reason"], "script_dir_evidence");
  EXPECT_EQ((*h)["recommended"], "project");
  EXPECT_EQ((*h)["probes"].size(), 2u);
  EXPECT_EQ((*h)["options"][1]["found"], (*h)["probes"]);
  EXPECT_TRUE((*h)["reads"].empty());
  EXPECT_TRUE((*h)["options"][2]["found"].empty());

  // The filter leaves the two equal folder items, which merge into one probe.
  auto only_dirs = probe_hint(proj_, "s/plot.py", observed, std::set<std::string>{"dir"});
  ASSERT_TRUE(only_dirs);
  EXPECT_EQ((*only_dirs)["probes"].size(), 1u);

  // Only the first 16 items are looked at.
  Json many = Json::array();
  // Sixteen misses use up the limit, so the seventeenth item is not reached although it would
  // match.
  for (int i = 0; i < 16; ++i) many.push_back({{"kind", "path"}, {"target", "nothing" + std::to_string(i)}});
  many.push_back({{"kind", "dir"}, {"target", "runs"}});
  EXPECT_FALSE(probe_hint(proj_, "s/plot.py", many));

  EXPECT_FALSE(probe_hint(proj_, "s/plot.py", Json::array()));
  set_mode(proj_, "project");
  // The same searches give no hint once the project already runs in the script's folder.
  EXPECT_FALSE(probe_hint(proj_, "s/plot.py", observed));
}

}  // namespace
}  // namespace quorvel::workdir
