// Dependencies of a converted script on the engine's own road: the test
// plays the conversion task (it writes the candidate script and asks
// before its validation run), the joint preparation is the wired one, and
// pip installs from a package index on 127.0.0.1 into the project's own
// virtual environment (a venv of Debian's python3 over its site packages).
#include "core/atomicio.h"
#include "core/process.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"
#include "quorvel/base/testservers.h"
#include "quorvel/deprepair/convertdeps.h"
#include "quorvel/deprepair/deprepair.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/host/wiring.h"
#include "quorvel/workers/interp/workerpython.h"
#include "testpaths.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorvel;
using quorvel::core::Json;

namespace {

// The one name serves as the package in the script's inline dependency block and as the module it
// imports, so a toy wheel must install a module of its own name. For "qvtoy" the block lists
// "qvtoy", and main plots qvtoy.VALUE.
std::string converted(const std::string& module) {
  return "# /// script\n# dependencies = [\"" + module +
         "\"]\n# ///\nimport matplotlib.pyplot as plt\nimport " + module +
         "\n\n\ndef main():\n    fig, ax = plt.subplots()\n    ax.plot([0, " + module +
         ".VALUE])\n    fig.savefig(\"fig.pdf\")\n";
}

// Standard input is null, so a child that asks a question reads end of file and does not wait for
// a terminal; the limit is 120 seconds. Callers check the status themselves.
core::RunResult run(const std::vector<std::string>& argv) {
  core::SpawnOptions o;
  o.argv = argv;
  o.stdin_mode = core::Stdio::Null;
  return core::run_process(o, std::chrono::seconds(120));
}

// Gives each test a project with a real venv, a package index that counts its downloads, and an
// allowlist. SetUp's order matters: the wheels must exist before pip or the index reads them, and
// the venv before it is remembered as the project's interpreter.
class ConvertRoad : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    quorvel::testing::TempFolders::SetUp();
    // With find-links set from outside, pip could take a wheel past the index, and the download
    // counts would prove nothing. The null config file below likewise keeps the machine's pip
    // settings out.
    unsetenv("PIP_FIND_LINKS");
    unsetenv(convertdeps::SWITCH_ENV);
    setenv("PIP_CONFIG_FILE", "/dev/null", 1);
    project_ = root_ / "paper";
    wheels_ = root_ / "wheels";
    fs::create_directories(project_ / "converted");
    // The toy wheels, and Debian's matplotlib as a wheel (tests/e2e/wheelhouse.py),
    // which the project's venv gets from files before the test begins.
    const std::string make = "import os, sys; sys.path.insert(0, sys.argv[1]); import wheelhouse\n"
                             "os.environ['QUORVEL_BUILD_DIR'] = sys.argv[2]\n"
                             "wheelhouse.debian_wheels(wheelhouse.wheel_cache())\n"
                             "for n in sys.argv[4:]: wheelhouse.toy_wheel(sys.argv[3], n, '1.0')\n";
    // After -c, sys.argv[1] is the tests/e2e folder, [2] the build folder, [3] the wheel folder,
    // and the names from [4] on become toy wheels of version 1.0.
    ASSERT_EQ(run({"/usr/bin/python3", "-c", make, std::string(QUORVEL_SOURCE_DIR) + "/tests/e2e", QUORVEL_BUILD_DIR,
                   wheels_.string(), "qvtoy", "qvtoyb", "qvtoyc", "qvoffliste"})
                  .status,
              0);
    ASSERT_EQ(run({"/usr/bin/python3", "-m", "venv", (project_ / ".venv").string()}).status, 0);
    venv_python_ = (project_ / ".venv" / "bin" / "python").string();
    // Installed with --no-index before the local server starts, so matplotlib is not counted in
    // downloads_ and the tests see only the toy package missing.
    auto pip = run({venv_python_, "-m", "pip", "install", "-q", "--no-index", "--find-links",
                    std::string(QUORVEL_BUILD_DIR) + "/test-wheels", "matplotlib"});
    ASSERT_EQ(pip.status, 0) << pip.out << pip.err;
    index_ = std::make_unique<quorvel::testing::LocalServer>(
        [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    setenv("PIP_INDEX_URL", index_->url("/simple").c_str(), 1);
    // qvoffliste is left out here although its wheel is built and served, so a hold on it comes
    // from this list and not from a package that cannot be found.
    atomicio::write_bytes(root_ / "allow.txt", "qvtoy\nqvtoyb\nqvtoyc\n");
    convertdeps::reset_allowlist_for_tests(root_ / "allow.txt");
    projectenv::RememberArgs ra;
    ra.python = venv_python_;
    ra.trigger = projectenv::TRIGGER_USER_SELECTED;
    ASSERT_TRUE(projectenv::remember(project_, ra));
    wiring::install_converted_script_deps();
  }
  void TearDown() override {
    // Puts an empty joint in place of the one SetUp wired, so that it does not carry over to later
    // tests in this process.
    convertdeps::set_joint(convertdeps::Joint{});
    convertdeps::reset_allowlist_for_tests();
    // The handler uses this fixture and reads wheels_, so the server goes before the base class
    // tears down its folders.
    index_.reset();
    deprepair::reset_state();
    quorvel::testing::TempFolders::TearDown();
  }

  // Plays a small package index. "/simple/qvtoy/" loses its prefix and slash, and the answer is a
  // page linking "/files/qvtoy-1.0-py3-none-any.whl"; a name without a wheel gets 404, as does any
  // other path.
  void serve(const httplib::Request& req, httplib::Response& res) {
    const std::string simple = "/simple/";
    if (req.path.rfind(simple, 0) == 0) {
      std::string name = req.path.substr(simple.size());
      if (!name.empty() && name.back() == '/') name.pop_back();
      const fs::path file = wheels_ / (name + "-1.0-py3-none-any.whl");
      if (!fs::exists(file)) {
        res.status = 404;
        return;
      }
      const std::string f = file.filename().string();
      res.set_content("<html><body><a href=\"/files/" + f + "\">" + f + "</a></body></html>", "text/html");
      return;
    }
    if (req.path.rfind("/files/", 0) == 0) {
      // Counts wheel fetches only, not index pages, so a count of zero still allows lookups under
      // /simple/.
      downloads_.fetch_add(1);
      res.set_content(atomicio::read_file(wheels_ / req.path.substr(7)), "application/octet-stream");
      return;
    }
    res.status = 404;
  }

  // Returns the path relative to the project, such as "converted/fig_qvtoy.py", which is the form
  // the tests pass on to ensure and resolve.
  std::string stage(const std::string& module) {
    const std::string rel = "converted/fig_" + module + ".py";
    atomicio::write_bytes(project_ / rel, converted(module));
    return rel;
  }

  // Starts a new interpreter for each question, so the answer reflects what the venv holds at that
  // moment and not an earlier failed import.
  bool imports(const std::string& module) {
    return run({venv_python_, "-c", "import " + module}).status == 0;
  }

  fs::path project_, wheels_;
  std::string venv_python_;
  std::unique_ptr<quorvel::testing::LocalServer> index_;
  std::atomic<int> downloads_{0};
  // Built with the fixture, before SetUp changes the variables named here.
  quorvel::testing::SavedEnv env_{{"PIP_FIND_LINKS", "PIP_INDEX_URL", "PIP_CONFIG_FILE", convertdeps::SWITCH_ENV}};
};

TEST_F(ConvertRoad, TheProjectVenvAsksOnceThenTakesListedPackages) {
  const std::string first = stage("qvtoy");
  Json held = convertdeps::ensure(project_, first);
  ASSERT_EQ(held["status"], convertdeps::STATUS_HOLD) << held.dump();
  // A reference into held, which must stay alive and unchanged until the digest is read for the
  // second resolve.
  const Json& card = held["card"];
  EXPECT_EQ(card["kind"], convertdeps::CARD_ASK_ONCE);
  EXPECT_EQ(card["action"], convertdeps::ACTION_INSTALL);
  // The outer parentheses keep the macro from splitting the braced value at its commas.
  EXPECT_EQ(card["env"], (Json{{"kind", "project_venv"}, {"name", "paper/.venv"}}));
  EXPECT_EQ(card["packages"], Json{"qvtoy"});
  EXPECT_EQ(card["target"], "project_venv");
  EXPECT_EQ(card["modifies_user_environment"], true);
  // The card names the venv relative to the project's parent, so the absolute temporary path must
  // appear nowhere in it.
  EXPECT_EQ(card.dump().find(root_.string()), std::string::npos);
  EXPECT_EQ(downloads_.load(), 0);

  // A click with a digest that no longer matches installs nothing.
  Json changed = convertdeps::resolve(project_, first, std::string(32, '0'));
  EXPECT_EQ(changed["status"], convertdeps::STATUS_HOLD);
  EXPECT_EQ(changed["code"], "dependency_impact_changed");
  EXPECT_EQ(downloads_.load(), 0);
  EXPECT_FALSE(imports("qvtoy"));

  // The click with the card's digest installs in place and records the consent.
  Json done = convertdeps::resolve(project_, first, card["impact_digest"].get<std::string>());
  ASSERT_EQ(done["status"], convertdeps::STATUS_INSTALLED) << done.dump();
  EXPECT_EQ(done["installed"], Json{"qvtoy"});
  EXPECT_TRUE(imports("qvtoy"));
  EXPECT_TRUE(convertdeps::has_consent(convertdeps::env_key(venv_python_)));

  // The next converted script's listed package goes straight in.
  Json next = convertdeps::ensure(project_, stage("qvtoyb"));
  EXPECT_EQ(next["status"], convertdeps::STATUS_INSTALLED) << next.dump();
  EXPECT_TRUE(imports("qvtoyb"));

  // One off the list still asks, naming it.
  Json odd = convertdeps::ensure(project_, stage("qvoffliste"));
  EXPECT_EQ(odd["status"], convertdeps::STATUS_HOLD);
  EXPECT_EQ(odd["card"]["outside_list"], Json{"qvoffliste"});

  // A cancel signal set before the install: nothing is fetched or written.
  const int before = downloads_.load();
  // qvtoyc is on the list and the consent is already recorded, so the signal alone keeps this
  // install from going ahead.
  auto signal = std::make_shared<std::atomic<bool>>(true);
  Json cancelled = convertdeps::ensure(project_, stage("qvtoyc"), signal);
  EXPECT_EQ(cancelled["status"], convertdeps::STATUS_CANCELLED) << cancelled.dump();
  EXPECT_EQ(cancelled["code"], "dependency_install_cancelled");
  EXPECT_EQ(downloads_.load(), before);
  EXPECT_FALSE(imports("qvtoyc"));
}

}  // namespace
