// The pre-run gate with real parts: a project whose chosen venv (Debian's
// python3, seeing Debian's packages through a path line of a .pth file, so
// its index is complete) lacks a package the script imports.
#include "quorvel/deprepair/prerungate.h"

#include "quorvel/base/testenv.h"
#include "quorvel/depanalysis/depplan.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/deprepair/pipindex_testsupport.h"
#include "quorvel/deprepair/singlerepair.h"
#include "quorvel/envs/bootstrap.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/wire/worker_error.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace pg = quorvel::prerungate;
namespace dr = quorvel::deprepair;

namespace {

// The stream is a temporary, so the file is flushed and closed before the function returns and a
// following gate call reads the whole text.
void write_gate_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Each test gets its own project under root_ whose remembered venv sees matplotlib but not
// seaborn; fig.py imports both, which leaves one package to install.
class PreRunGate : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Taken before the variable is unset below and held until TearDown, so the setenv call at the
    // end of the first test also falls within its lifetime.
    env_ = std::make_unique<quorvel::testing::SavedEnv>(std::vector<std::string>{"QUORVEL_WORKER_PYTHON"});
    ::unsetenv("QUORVEL_WORKER_PYTHON");
    dr::reset_state();
    project_ = root_ / "proj";
    write_gate_text(project_ / "fig.py", "import seaborn\nimport matplotlib.pyplot as plt\n");
    const std::string py = quorvel::testing::make_venv(project_ / ".venv", false);
    // Python's site module adds an existing folder named on a .pth line to sys.path. The file has
    // to lie in the site-packages of the venv's own minor version, here 3.11; otherwise matplotlib
    // would count as missing too.
    write_gate_text(project_ / ".venv" / "lib" / "python3.11" / "site-packages" / "debian.pth",
               "/usr/lib/python3/dist-packages\n");
    quorvel::projectenv::RememberArgs ra;
    ra.python = py;
    ra.trigger = "user_selected";
    ASSERT_TRUE(quorvel::projectenv::remember(project_, ra));
  }
  void TearDown() override {
    dr::reset_state();
    env_.reset();
    TempFolders::TearDown();
  }
  std::unique_ptr<quorvel::testing::SavedEnv> env_;
  fs::path project_;
};

}  // namespace

TEST_F(PreRunGate, OffersUntilSkippedOrRoundsAreUsed) {
  auto offer = pg::gate(project_, "fig.py");
  ASSERT_TRUE(offer);
  EXPECT_EQ((*offer)["plan"]["status"], "ready");
  EXPECT_EQ((*offer)["target_kind"], "project_venv");
  EXPECT_EQ((*offer)["rounds_remaining"], 3);
  try {
    pg::spawn_gate(project_.string(), "fig.py");
    ADD_FAILURE() << "the spawn gate let the start through";
  } catch (const quorvel::pool::WorkerError& e) {
    EXPECT_EQ(e.code(), "dependency_preparation_required");
    EXPECT_EQ(e.script_name, "fig.py");
    // The error carries an offer of its own; equal digests tie it to the same set of changes as
    // the offer the gate returned above.
    EXPECT_EQ(e.extra["dependency_preparation"]["impact_digest"], (*offer)["impact_digest"]);
    EXPECT_NE(std::string(e.what()).find("没有：seaborn。"), std::string::npos) << e.what();
  }

  // A skip silences gate and spawn_gate for this script until the mark is cleared;
  // preparation_offer goes on answering, with its skipped flag set.
  pg::skip_preparation(project_, "fig.py");
  EXPECT_TRUE(pg::preparation_skipped(project_, "fig.py"));
  EXPECT_FALSE(pg::gate(project_, "fig.py"));
  EXPECT_EQ(pg::preparation_offer(project_, "fig.py")->at("skipped"), true) << "the offer still answers";
  EXPECT_NO_THROW(pg::spawn_gate(project_.string(), "fig.py"));
  dr::clear_gate_skipped(project_, "fig.py");
  EXPECT_TRUE(pg::gate(project_, "fig.py"));

  // The offer began with three rounds, so three notes bring it to zero and the gate falls silent;
  // resetting the project's state gives them back.
  for (int i = 0; i < 3; ++i) dr::note_round(project_, "fig.py");
  EXPECT_FALSE(pg::gate(project_, "fig.py")) << "no round left";
  dr::reset_state(project_);
  EXPECT_TRUE(pg::gate(project_, "fig.py"));

  // A global explicit interpreter: an install would not be used.
  ::setenv("QUORVEL_WORKER_PYTHON", "/usr/bin/python3", 1);
  EXPECT_FALSE(pg::gate(project_, "fig.py"));
}

TEST_F(PreRunGate, StaticImportsAndUnknownIds) {
  auto st = pg::static_plan_payload(project_, "fig.py");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["status"], "blocked");
  auto [needed, unknown] = pg::plan_imports(*pg::preparation_offer(project_, "fig.py")->find("plan"));
  ASSERT_EQ(needed.size(), 2u);
  EXPECT_EQ(needed[0].import_name, "seaborn") << "missing first, then satisfied";
  EXPECT_EQ(needed[1].import_name, "matplotlib");
  EXPECT_FALSE(pg::user_environment_python(project_, "fig.py", "0000000000000000"));
  EXPECT_FALSE(pg::recheck_user_environment(project_, "fig.py", "0000000000000000"));
  auto offer = pg::preparation_offer(project_, "fig.py");
  for (const auto& e : (*offer)["user_environments"]) {
    // The payload names a user environment by id and leaves the interpreter's path out; the path
    // comes from handing that id back to user_environment_python.
    EXPECT_FALSE(e.contains("python")) << e.dump();
    EXPECT_EQ(pg::user_environment_python(project_, "fig.py", e["id"]).has_value(), true) << e.dump();
  }
  EXPECT_EQ((*offer)["targets"][0]["python"], ".venv/bin/python");
}

TEST_F(PreRunGate, FirstManagedGenerationIsWidenedToTheJointSet) {
  // The base search visits Debian's python3.
  auto saved = quorvel::bootstrap::installed_services();
  auto s = saved;
  // One fixed candidate keeps the outcome independent of the other interpreters on the machine.
  s.chain_candidates = [] { return std::vector<quorvel::bootstrap::ChainCandidate>{{"/usr/bin/python3", "system"}}; };
  quorvel::bootstrap::set_services(s);
  dr::reset_state();
  auto plan = quorvel::singlerepair::create_plan(project_, "fig.py", "sklearn", "quorvel_managed");
  // Restored before the first ASSERT, because a failing ASSERT leaves the test body at once and
  // the override would reach later tests.
  quorvel::bootstrap::set_services(saved);
  ASSERT_TRUE(plan->widened);
  Json payload = plan->to_payload();
  // The import name sklearn comes back as the distribution scikit-learn, and seaborn joins it
  // because fig.py needs it as well.
  EXPECT_EQ(payload["requirements"], Json::array({"seaborn", "scikit-learn"})) << payload.dump();
  EXPECT_EQ(payload["joint"], true);
  EXPECT_EQ(payload["creates_environment"], true);
  EXPECT_EQ(payload["python"], "") << "a first generation has no interpreter yet";
  EXPECT_EQ(payload["impact"]["installs"], Json::array({"scikit-learn", "seaborn"}));
  EXPECT_EQ(plan->widened->record.front()["distribution"], "scikit-learn") << "the requested package first";
}

TEST_F(PreRunGate, PrefetchMeasuresTheBaseInterpreterWhenDetectionWillPlanAFreshEnvironment) {
  // Detection plans a project without a managed environment against one
  // made from the machine's base interpreter; the prefetch, which runs
  // beside the pool's resolution, finds that base and measures its facts.
  auto saved = quorvel::bootstrap::installed_services();
  auto s = saved;
  s.chain_candidates = [] { return std::vector<quorvel::bootstrap::ChainCandidate>{{"/usr/bin/python3", "system"}}; };
  quorvel::bootstrap::set_services(s);
  quorvel::testing::SavedEnv mode({quorvel::projectenv::ADOPTION_ENV});
  const fs::path fresh = root_ / "fresh";
  write_gate_text(fresh / "fig.py", "import matplotlib.pyplot as plt\n");
  struct Case {
    const char* mode;
    fs::path project;
    bool base;
  };
  // Detect mode together with a project that has no remembered interpreter is the one combination
  // that needs the base; the other two must leave it unmeasured.
  const Case cases[] = {{"detect", fresh, true}, {"confirm", fresh, false}, {"detect", project_, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.project.filename().string());
    // Without emptying both caches in each pass, the base found in the first case would still be
    // cached in the second and break its false expectation.
    dr::reset_state();
    quorvel::depplan::reset_cache();
    ::setenv(quorvel::projectenv::ADOPTION_ENV, c.mode, 1);
    auto task = pg::prefetch_facts(c.project.string(), "fig.py");
    EXPECT_FALSE(dr::base_python_cached()) << "the call itself starts nothing";
    if (task) task();
    EXPECT_EQ(dr::base_python_cached(), c.base);
    if (c.base) {
      EXPECT_EQ(dr::base_python(), std::optional<std::string>("/usr/bin/python3"));
      EXPECT_TRUE(quorvel::depplan::facts_cached("/usr/bin/python3"));
    }
  }
  // Services go back first and the state is cleared after them, so a base found through the
  // override is not kept for later tests.
  quorvel::bootstrap::set_services(saved);
  dr::reset_state();
}
