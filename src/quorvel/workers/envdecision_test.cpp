// Environment decisions, the pinned scope, worker staleness and the launch
// environment with its ROOT overlay.
#include "quorvel/workers/interp/envdecision.h"

#include "quorvel/base/testenv.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/render/testsession.h"
#include "quorvel/workers/interp/workerpython.h"

#include <gtest/gtest.h>

#include <fstream>

namespace quorvel::envdecision {
namespace {

namespace fs = std::filesystem;

// Fixture with a minimal virtual environment in a temporary project folder: a pyvenv.cfg and an
// empty bin/python. Nothing here launches that interpreter; the tests compare paths, file state
// and the JSON of decisions.
class EnvDecision : public quorvel::testing::TempFolders {
 protected:
  quorvel::testing::SavedEnv saved{{"PYTHONPATH"}};
  fs::path venv;
  std::string python;
  void SetUp() override {
    // The base class sets up root_, so it has to run before a path is built from it.
    TempFolders::SetUp();
    venv = root_ / "paper" / ".venv";
    fs::create_directories(venv / "bin");
    std::ofstream(venv / "pyvenv.cfg") << "home = /usr/bin\n";
    std::ofstream(venv / "bin" / "python") << "";
    python = (venv / "bin" / "python").string();
  }
  // The stub records only an interpreter path. Its generation and launch context stay unset until
  // a test copies them from a pin.
  std::shared_ptr<quorvel::testing::StubSession> worker(const std::string& py) {
    pool::WorkerOptions o;
    o.script_name = "fig.py";
    o.figures_dir = (root_ / "paper").string();
    auto w = std::make_shared<quorvel::testing::StubSession>(o);
    w->python = py;
    return w;
  }
  // Builds a tiny ROOT installation: empty bin/thisroot.sh and lib/ROOT/__init__.py files. That
  // much is enough for the overlay to put lib on PYTHONPATH.
  fs::path root_tree() {
    fs::path r = root_ / "root";
    fs::create_directories(r / "bin");
    std::ofstream(r / "bin" / "thisroot.sh") << "";
    fs::create_directories(r / "lib" / "ROOT");
    std::ofstream(r / "lib" / "ROOT" / "__init__.py") << "";
    return r;
  }
};

TEST_F(EnvDecision, AnEmptyDecisionPinsNothing) {
  Json empty = Json::object();
  EXPECT_FALSE(pinned(empty));
  EXPECT_FALSE(matches(empty, python));
  {
    // Opening a scope with an empty decision must leave the folder unpinned, not pinned to an
    // empty interpreter.
    PinnedInterpreter scope((root_ / "paper").string(), empty);
    EXPECT_TRUE(workerpython::scoped_pin((root_ / "paper").string()).is_null());
  }
}

TEST_F(EnvDecision, GenerationsAndLaunchContextsDecideMatches) {
  Json d = pin(python, "project_venv");
  EXPECT_TRUE(matches(d, python));
  // Without a generation there is only the interpreter path to compare, so this decision also
  // accepts a worker that recorded none.
  Json loose{{"python", python}, {"source", "project_venv"}};
  auto w = worker(python);
  EXPECT_TRUE(matches(loose, python));
  EXPECT_TRUE(matches_worker(loose, *w));
  // A decision with a generation does not match a worker that recorded none.
  EXPECT_FALSE(matches_worker(d, *w));
  // Both facts come from the pin itself, so the worker now looks as if it had been started under
  // this decision.
  w->python_generation = d["generation"];
  w->launch_context = d["launch_context"];
  EXPECT_TRUE(matches_worker(d, *w));
  EXPECT_FALSE(generation_stale(*w));
  EXPECT_EQ(pin_of_worker(*w)["generation"], d["generation"]);
  // Rebuilding the venv at the pinned path: the decision no longer matches.
  fs::remove_all(venv);
  // The path string stays the same, so only the files can reveal the rebuild. The config gains a
  // line and bin/python grows from zero bytes to one.
  fs::create_directories(venv / "bin");
  std::ofstream(venv / "pyvenv.cfg") << "home = /usr/bin\nrebuilt = yes\n";
  std::ofstream(venv / "bin" / "python") << "#";
  EXPECT_FALSE(matches(d, python));
  EXPECT_TRUE(generation_stale(*w));
  try {
    // A stale pin has to raise an error here; resolving to the rebuilt interpreter would reach
    // FAIL.
    resolve_for_worker((root_ / "paper").string(), "fig.py", d);
    FAIL();
  } catch (const pool::WorkerError& e) {
    EXPECT_EQ(e.code(), CODE_ENVIRONMENT_CHANGED);
  }
}

TEST_F(EnvDecision, APinnedScopeBelongsToOneProjectAndNests) {
  std::string a = (root_ / "paper").string(), b = (root_ / "other").string();
  fs::create_directories(b);
  std::string other = (root_ / "other-python").string();
  std::ofstream(other) << "";
  {
    PinnedInterpreter outer(a, pin(python, "project_venv"));
    EXPECT_EQ(workerpython::resolve_worker_python(a).python, python);
    EXPECT_TRUE(workerpython::scoped_pin(b).is_null());
    {
      // A second scope on the same project hides the outer one. When it ends, the outer pin must
      // come back, not be cleared.
      PinnedInterpreter inner(a, pin(other, "system"));
      EXPECT_EQ(workerpython::resolve_worker_python(a).python, other);
    }
    EXPECT_EQ(workerpython::resolve_worker_python(a).python, python);
  }
  EXPECT_TRUE(workerpython::scoped_pin(a).is_null());
}

TEST_F(EnvDecision, TheOverlayIsAppliedLastAndOnlyToTheProcess) {
  fs::path r = root_tree();
  Json spec{{"kind", "root"}, {"root", r.string()}, {"version", "6.38.02"}};
  core::Environment child{{"PYTHONPATH", "/user/lib"}, {"PATH", "/usr/bin"}};
  auto user = launch_env("/usr/bin/python3", child, spec, false);
  ASSERT_TRUE(user);
  // A user's interpreter keeps its own PYTHONPATH behind the overlay, giving
  // "<root>/lib:/user/lib".
  EXPECT_EQ((*user)["PYTHONPATH"], (r / "lib").string() + ":/user/lib");
  auto bundled = launch_env("/usr/bin/python3", child, spec, true);
  // With the last argument true, the inherited /user/lib is dropped and only the overlay's lib
  // remains.
  EXPECT_EQ((*bundled)["PYTHONPATH"], (r / "lib").string());
  EXPECT_EQ((*bundled)["ROOTSYS"], r.string());
  // Without an overlay the child environment passes through.
  EXPECT_EQ(launch_env("/usr/bin/python3", child, nullptr, false), std::optional<core::Environment>(child));
  // The overlay comes from the pin, or from the project record of that interpreter.
  Json d = pin(python, "project_venv", spec);
  EXPECT_EQ(overlay_for((root_ / "paper").string(), python, d), spec);
  // The pin's overlay belongs to the pinned interpreter; asking for another path yields null even
  // though the decision carries a spec.
  EXPECT_TRUE(overlay_for((root_ / "paper").string(), "/usr/bin/python3", d).is_null());
  // Stores the spec in the project record, so the lookups below can find it without a decision.
  ASSERT_TRUE(projectenv::remember(root_ / "paper", {python, false, "user_selected", "", nullptr, spec}));
  EXPECT_EQ(overlay_for((root_ / "paper").string(), python, nullptr), spec);
  EXPECT_TRUE(overlay_for((root_ / "paper").string(), "/usr/bin/python3", nullptr).is_null());
}

TEST_F(EnvDecision, TheChildEnvironmentOfAUsersInterpreterIsInherited) {
  // An empty optional means the child inherits the parent's environment. Passing an explicitly
  // empty environment does not change that.
  EXPECT_FALSE(worker_env("/usr/bin/python3", "system"));
  EXPECT_FALSE(worker_env("/usr/bin/python3", "system", core::Environment{}));
  auto b = worker_env("/usr/bin/python3", "bundled");
  ASSERT_TRUE(b);
  // This variable makes Python skip the per-user site-packages directory, so packages installed
  // there cannot mix with the bundled ones.
  EXPECT_EQ((*b)["PYTHONNOUSERSITE"], "1");
}

}  // namespace
}  // namespace quorvel::envdecision
