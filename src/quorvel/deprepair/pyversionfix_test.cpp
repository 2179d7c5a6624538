/*
 * Checks the path from a failed attempt to a planned change of Python: requirement texts become
 * ranges of minors, a report becomes a failure record, and the record with the project's
 * declarations gives a range and then a plan. The tests stop at the plan and build no environment.
 * Parsing and record tests need no set-up, while those that touch a project share a fixture with a
 * temporary folder. That fixture also steers environment variables, bootstrap services and the
 * private runtime's lock path, which live outside it and so have to be put back after each test.
 */
#include "quorvel/deprepair/pyversionfix.h"

#include "quorvel/base/testenv.h"
#include "quorvel/deprepair/privatepython.h"
#include "quorvel/envs/bootstrap.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace pv = quorvel::pyversionfix;
namespace pp = quorvel::privatepython;

namespace {

const char* DEBIAN_PYTHON = "/usr/bin/python3";  // 3.11
const char* PYENV_312 = "/root/.pyenv/versions/3.12.1/bin/python3.12";

// Replaces the whole file, which lets a test rewrite one pyproject.toml several times. The parent
// folders come first because a stream does not create them.
void write_pyversion_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keeps two outcomes apart: "unreadable" for no range at all, and an empty text for a range that
// was read but has no member, as "<3" within 3.10 to 3.14.
std::string minors_of(const std::optional<pv::Span>& s) {
  if (!s) return "unreadable";
  std::string out;
  for (const auto& m : s->minors()) out += (out.empty() ? "" : " ") + pv::minor_text(m);
  return out;
}

class PythonChange : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Must come before the unsetenv and setenv calls below, or the changed values would be the
    // ones saved.
    env_ = std::make_unique<quorvel::testing::SavedEnv>(std::vector<std::string>{
        pv::ENABLE_ENV, "QUORVEL_PRIVATE_PYTHON", "QUORVEL_PRIVATE_PYTHON_BUNDLE", "QUORVEL_WORKER_PYTHON"});
    ::unsetenv(pv::ENABLE_ENV);
    ::unsetenv("QUORVEL_PRIVATE_PYTHON");
    ::unsetenv("QUORVEL_WORKER_PYTHON");
    ::setenv("QUORVEL_PRIVATE_PYTHON_BUNDLE", (root_ / "no-bundle").c_str(), 1);
    // One level below the temporary root, so that a test can also put a pyproject.toml above the
    // project.
    project_ = root_ / "proj";
    fs::create_directories(project_ / "sub");
    // Read before chain() runs: chain() copies saved_, and TearDown installs it again, so a later
    // read would keep the test's own list as the original.
    saved_ = quorvel::bootstrap::installed_services();
    chain({DEBIAN_PYTHON, PYENV_312});
    // No file is written under this name, so a private runtime has no lock to describe it until a
    // test calls private_runtime().
    pp::set_lock_path(root_ / "no-lock.json");
  }
  // The services and the lock path are set through free functions and would otherwise reach the
  // next test.
  void TearDown() override {
    quorvel::bootstrap::set_services(saved_);
    pp::set_lock_path(std::nullopt);
    env_.reset();
    TempFolders::TearDown();
  }
  // The system interpreters the base search visits, in this order.
  void chain(const std::vector<std::string>& pythons) {
    std::vector<quorvel::bootstrap::ChainCandidate> list;
    for (const auto& p : pythons) list.push_back({p, "system"});
    // Starts from the saved services each time, so a second call in one test replaces the first
    // list and leaves the other services as they were.
    auto s = saved_;
    // The list is captured by value because the local one is gone when the callback runs.
    s.chain_candidates = [list] { return list; };
    quorvel::bootstrap::set_services(s);
  }
  // A private runtime of `version` that must be downloaded (nothing in place).
  void private_runtime(const std::string& version) {
    // The version here decides whether the private base fits; the size in the target below comes
    // back as the plan's download_bytes.
    Json py{{"version", version}, {"implementation", "cpython"}, {"release", "20990101"},
            {"flavor", "install_only"}, {"archive_root", "python"}};
    Json target{{"os", "linux"},
                {"arch", *pp::host_target() == "linux-arm64" ? "arm64" : "x86_64"},
                {"triple", "x86_64-unknown-linux-gnu"},
                {"url", "https://127.0.0.1:9/cpython.tar.gz"},
                {"sha256", std::string(64, 'a')},
                {"size", 31457280},
                {"python_rel", "bin/python3"},
                {"enabled", true}};
    // The entry is filed under the running machine's own target name, so the lookup finds it on
    // either architecture.
    Json lock{{"schema", 1}, {"python", py}, {"targets", {{*pp::host_target(), target}}}};
    write_pyversion_text(root_ / "lock.json", lock.dump());
    pp::set_lock_path(root_ / "lock.json");
  }
  // The smallest record the range and plan tests need; tests add requires_python themselves. The
  // script file need not exist, in which case it declares nothing.
  Json failure(const std::string& code, const std::string& env_python, const std::string& script = "fig.py") {
    return Json{{"code", code}, {"script", script}, {"env_python", env_python}};
  }
  std::unique_ptr<quorvel::testing::SavedEnv> env_;
  quorvel::bootstrap::Services saved_;
  fs::path project_;
};

}  // namespace

TEST(RequiresPython, ClausesAsMinors) {
  struct Case {
    const char* text;
    const char* minors;  // met with the supported 3.10 to 3.14
    const char* patches;
  };
  // A clause with three numbers works twice: ">=3.11.2,<3.13" gives the minors 3.12 and 3.11, and
  // ">=3.11.2" is kept as text for a later check of the full version. "~=3.11" runs on through the
  // later minors of 3, while "~=3.11.4" stays within 3.11. An empty clause between commas is
  // skipped, but a text with no clause at all is unreadable.
  const std::vector<Case> cases = {
      {">=3.11,<3.12", "3.11", ""},
      {" >= 3.11 , < 3.13 ", "3.12 3.11", ""},
      {">=3.11.2,<3.13", "3.12 3.11", ">=3.11.2"},
      {"<=3.12", "3.12 3.11 3.10", ""},
      {">3.11", "3.14 3.13 3.12", ""},
      {">3.11.4", "3.14 3.13 3.12", ">3.11.4"},
      {"<3.12.1", "3.11 3.10", "<3.12.1"},
      {"<=3.12.1", "3.12 3.11 3.10", "<=3.12.1"},
      {"!=3.13.*", "3.14 3.12 3.11 3.10", ""},
      {"!=3.13", "3.14 3.12 3.11 3.10", ""},
      {"!=3.13.1", "3.14 3.13 3.12 3.11 3.10", "!=3.13.1"},
      {"~=3.11", "3.14 3.13 3.12 3.11", ""},
      {"~=3.11.4", "3.11", "~=3.11.4"},
      {"==3.11", "3.11", ""},
      {"==3.11.*", "3.11", ""},
      {"==3.*", "3.14 3.13 3.12 3.11 3.10", ""},
      {">=3", "3.14 3.13 3.12 3.11 3.10", ""},
      {"<=3", "3.14 3.13 3.12 3.11 3.10", ""},
      {"<4", "3.14 3.13 3.12 3.11 3.10", ""},
      {"<3", "", ""},
      {">=3.11,,<3.12", "3.11", ""},
      {"~=3", "unreadable", ""},
      {">3", "unreadable", ""},
      {"==3", "unreadable", ""},
      {"!=3", "unreadable", ""},
      {"3.11", "unreadable", ""},
      {">=3.10rc1", "unreadable", ""},
      {"===3.11", "unreadable", ""},
      {">=3.*.1", "unreadable", ""},
      {"", "unreadable", ""},
      {" , ", "unreadable", ""},
  };
  pv::Span supported;
  supported.lo = {3, 10};
  // The end is not a member, so 3.15 here makes 3.14 the highest minor.
  supported.hi = {3, 15};
  for (const auto& c : cases) {
    auto s = pv::parse_requires_python(c.text);
    std::optional<pv::Span> met;
    // Stays empty when the text was not read, which minors_of() turns into the "unreadable" of the
    // table.
    if (s) met = supported.meet(*s);
    EXPECT_EQ(minors_of(met), c.minors) << c.text;
    if (s) {
      // Taken from the parsed range and not from the met one, so that this checks the parser
      // alone.
      EXPECT_EQ(s->patch_spec(), c.patches) << c.text;
    }
  }
}

TEST(RequiresPython, MinorsOnlyWithinOneMajorStep) {
  pv::Span s;  // [0.0, 99.0): no members
  EXPECT_TRUE(s.minors().empty());
  s.lo = {3, 12};
  s.hi = {4, 0};
  // An end of 4.0 names no last minor of 3, so the listing is capped at 3.99.
  EXPECT_EQ(s.minors().front(), (pv::Minor{3, 99}));
  EXPECT_EQ(s.minors().back(), (pv::Minor{3, 12}));
  EXPECT_TRUE(pv::full_version_ok("3.11.4", ">=3.11.2"));
  EXPECT_FALSE(pv::full_version_ok("3.11.0", ">=3.11.2"));
  // Two numbers cannot be measured against a patch clause, so the version is refused; with an
  // empty specifier, as below, the same text passes.
  EXPECT_FALSE(pv::full_version_ok("3.11", ">=3.11.2"));
  EXPECT_TRUE(pv::full_version_ok("3.11", ""));
  // A final release ranks after its own release candidates, so 3.13.0 satisfies >=3.13.0rc1.
  EXPECT_TRUE(pv::full_version_ok("3.13.0", ">=3.13.0rc1"));
}

// Case and surrounding blanks do not matter, and an empty value leaves the changes on just as an
// unset variable does.
TEST(AutoChange, SwitchValues) {
  quorvel::testing::SavedEnv saved({pv::ENABLE_ENV});
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {"off", false}, {"OFF", false}, {"Off", false}, {" 0 ", false}, {"no", false}, {"False", false},
           {"1", true}, {"", true}, {"on", true}}) {
    ::setenv(pv::ENABLE_ENV, value, 1);
    EXPECT_EQ(pv::auto_change_enabled(), on) << "'" << value << "'";
  }
  ::unsetenv(pv::ENABLE_ENV);
  EXPECT_TRUE(pv::auto_change_enabled());
}

TEST(FailureRecord, FromAFinishedAttempt) {
  // The first two rows give no version, one being no object and the other lacking env_python, so
  // the third has to supply it when the error itself does not.
  Json rows = Json::array({"not a row", Json{{"reason", "x"}}, Json{{"reason", "y"}, {"env_python", "3.13.1"}}});
  // The version in the error's params wins over the rows: 3.12.4, not 3.13.1.
  auto r = pv::failure_from_report("fig.py", Json{{"code", "python_out_of_range"}, {"params", {{"version", "3.12.4"}}}},
                                   rows);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["env_python"], "3.12.4");
  // Here params is text and holds no version, so the record falls back to the row with 3.13.1.
  r = pv::failure_from_report("fig.py", Json{{"code", "unsupported_python_version"}, {"params", "odd"}}, rows);
  EXPECT_EQ((*r)["env_python"], "3.13.1");
  EXPECT_EQ((*r)["script"], "fig.py");

  Json root_rows = Json::array({Json{{"reason", "root_python_mismatch"}, {"root_python", "3.11"}}});
  EXPECT_FALSE(pv::failure_from_report("fig.py", Json{{"code", "missing_dependency"}, {"module", "ROOT"}}, root_rows))
      << "a mismatch row without env_python gives nothing";
  // With env_python present a record can be made. root_python is a number in this row, yet the
  // record must hold it as text.
  root_rows.push_back(Json{{"reason", "root_python_mismatch"}, {"root_python", 3.11}, {"env_python", "3.12"}});
  r = pv::failure_from_report("fig.py", Json{{"code", "missing_dependency"}, {"module", "ROOT"}}, root_rows);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["code"], "root_python_mismatch");
  EXPECT_EQ((*r)["root_python"], "3.11");
  // The same rows give nothing for another module: a mismatch row counts only together with a
  // missing ROOT.
  EXPECT_FALSE(pv::failure_from_report("fig.py", Json{{"code", "missing_dependency"}, {"module", "numpy"}}, root_rows));
  EXPECT_FALSE(pv::failure_from_report("fig.py", Json{{"code", "render_failed"}}, rows));
  EXPECT_FALSE(pv::failure_from_report("fig.py", nullptr, rows));
}

TEST_F(PythonChange, DeclarationsOfScriptAndProject) {
  // The script's folder has a pyproject.toml without requires-python: the
  // root's counts. A pyproject.toml above the project is never read.
  write_pyversion_text(root_ / "pyproject.toml", "[project]\nrequires-python = \">=3.14\"\n");
  write_pyversion_text(project_ / "sub" / "pyproject.toml", "[project]\nname = \"x\"\n");
  write_pyversion_text(project_ / "pyproject.toml", "[project]\nrequires-python = \">=3.12\"\n");
  // The single quotes and the trailing blanks are deliberate, as the inline block has to be read
  // with both.
  write_pyversion_text(project_ / "sub" / "fig.py",
             "# /// script\n# requires-python = '<3.13'  \n# dependencies = []\n# ///\nimport sys\n");
  auto d = pv::declared_requires_python(project_, "sub/fig.py");
  ASSERT_TRUE(d);
  // The script's own text comes first, then the project's.
  EXPECT_EQ(*d, (std::vector<std::string>{"<3.13", ">=3.12"}));
  // Without a script the search starts at the project root, so the inline text is absent.
  d = pv::declared_requires_python(project_, "");
  EXPECT_EQ(*d, std::vector<std::string>{">=3.12"});
  // From here on the nearest file is faulty. The whole answer is then nothing, although the root's
  // >=3.12 is still readable, since skipping a declaration could lead to a version it forbids.
  write_pyversion_text(project_ / "sub" / "pyproject.toml", "[project\n");
  EXPECT_FALSE(pv::declared_requires_python(project_, "sub/fig.py")) << "a file that does not parse";
  write_pyversion_text(project_ / "sub" / "pyproject.toml", "project = 3\n");
  EXPECT_FALSE(pv::declared_requires_python(project_, "sub/fig.py")) << "project is not a table";
  write_pyversion_text(project_ / "sub" / "pyproject.toml", "[project]\nrequires-python = 3\n");
  EXPECT_FALSE(pv::declared_requires_python(project_, "sub/fig.py")) << "requires-python is not text";
}

TEST_F(PythonChange, RangesOfFailures) {
  EXPECT_FALSE(pv::required_span(failure("python_out_of_range", "3.12"), project_)) << "3.12 is supported";
  // This code sets no limit of its own, so with no declaration the full supported range comes
  // back, the current 3.12 included.
  EXPECT_EQ(minors_of(pv::required_span(failure("unsupported_python_version", "3.12"), project_)),
            "3.14 3.13 3.12 3.11 3.10");
  EXPECT_FALSE(pv::required_span(failure("render_failed", "3.9"), project_));
  // ROOT's version fixes the range to the single minor 3.11; env_python is only the version being
  // left.
  Json root{{"code", "root_python_mismatch"}, {"script", "fig.py"}, {"root_python", "3.11"}, {"env_python", "3.12"}};
  EXPECT_EQ(minors_of(pv::required_span(root, project_)), "3.11");
  write_pyversion_text(project_ / "pyproject.toml", "[project]\nrequires-python = \">=3.12\"\n");
  EXPECT_FALSE(pv::required_span(root, project_)) << "ROOT's 3.11 against >=3.12";
  // An inline block asking for >=3.12 and a pyproject.toml asking for <3.12.
  write_pyversion_text(project_ / "pyproject.toml", "[project]\nrequires-python = \"<3.12\"\n");
  write_pyversion_text(project_ / "fig.py", "# /// script\n# requires-python = \">=3.12\"\n# ///\n");
  // The two declarations share no minor, and the result is nothing rather than a range without
  // members.
  EXPECT_FALSE(pv::required_span(failure("unsupported_python_version", "3.9"), project_));
  Json known = failure("python_out_of_range", "3.12");
  known["requires_python"] = "==3.11.*";
  // The script's >=3.12 would rule out the record's own ==3.11.*; the <3.12 left in pyproject.toml
  // agrees with it.
  fs::remove(project_ / "fig.py");
  EXPECT_EQ(minors_of(pv::required_span(known, project_)), "3.11");
}

TEST_F(PythonChange, SystemPythonOfTheFittingMinor) {
  write_pyversion_text(project_ / "pyproject.toml", "[project]\nrequires-python = \">=3.11,<3.12\"\n");
  auto plan = pv::plan_python_change(failure("python_out_of_range", "3.12.1"), project_);
  ASSERT_TRUE(plan);
  // The full 3.12.1 is cut to its minor, and a system base costs no download.
  EXPECT_EQ(plan->public_payload(), (Json{{"from", "3.12"}, {"to", "3.11"}, {"base", "system"}, {"download_bytes", 0}}));
  EXPECT_EQ(plan->base_python, DEBIAN_PYTHON);
  EXPECT_EQ(plan->code, "python_out_of_range");

  // The same range from the script's inline block.
  fs::remove(project_ / "pyproject.toml");
  write_pyversion_text(project_ / "fig.py", "# /// script\n# requires-python = \">=3.11,<3.12\"\n# ///\nprint(1)\n");
  plan = pv::plan_python_change(failure("python_out_of_range", "3.12.1"), project_);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->to_version, "3.11");

  for (const char* off : {"off", "OFF", " 0 "}) {
    ::setenv(pv::ENABLE_ENV, off, 1);
    // The same failure gave a plan just above, so the switch alone makes the difference.
    EXPECT_FALSE(pv::plan_python_change(failure("python_out_of_range", "3.12.1"), project_)) << off;
  }
  ::unsetenv(pv::ENABLE_ENV);
  ::setenv("QUORVEL_WORKER_PYTHON", PYENV_312, 1);
  EXPECT_FALSE(pv::plan_python_change(failure("python_out_of_range", "3.12.1"), project_))
      << "a global explicit interpreter: a change could not take effect";
}

TEST_F(PythonChange, PatchClauseRefusesAnOlderMicro) {
  // Debian's 3.11 is 3.11.2: >=3.11.4 rules it out; the pyenv 3.12 fits.
  write_pyversion_text(project_ / "pyproject.toml", "[project]\nrequires-python = \">=3.11.4,<3.13\"\n");
  // The range holds 3.12 and 3.11 with the clause >=3.11.4, which 3.12.1 meets, so the highest
  // minor is taken.
  auto plan = pv::plan_python_change(failure("unsupported_python_version", "3.9"), project_);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->to_version, "3.12");
  EXPECT_EQ(plan->base_python, PYENV_312);
  chain({DEBIAN_PYTHON});
  // The minor 3.11 is in the range, but 3.11.2 fails the patch clause and no private runtime is
  // there to fall back on.
  EXPECT_FALSE(pv::plan_python_change(failure("unsupported_python_version", "3.9"), project_));
}

TEST_F(PythonChange, PrivateRuntimeOnlyWhenItsVersionFits) {
  // Leaves only a 3.11 on the system, which ==3.12.* rules out, so the choice passes to the
  // private runtime.
  chain({DEBIAN_PYTHON});
  private_runtime("3.12.7");
  write_pyversion_text(project_ / "pyproject.toml", "[project]\nrequires-python = \"==3.12.*\"\n");
  auto plan = pv::plan_python_change(failure("python_out_of_range", "3.11.2"), project_);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->public_payload(),
            (Json{{"from", "3.11"}, {"to", "3.12"}, {"base", "private"}, {"download_bytes", 31457280}}));
  // The bundle variable names a folder that was never created and nothing is in place, so the
  // runtime would have to be fetched.
  EXPECT_EQ(plan->private_origin, "download");
  EXPECT_TRUE(plan->base_python.empty());

  write_pyversion_text(project_ / "pyproject.toml", "[project]\nrequires-python = \">=3.13\"\n");
  EXPECT_FALSE(pv::plan_python_change(failure("python_out_of_range", "3.11.2"), project_))
      << "the lock holds 3.12.7 only; no other version is fetched";
}
