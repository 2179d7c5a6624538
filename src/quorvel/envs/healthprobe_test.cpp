// The interpreter health probe against real interpreters (Debian's python3
// with matplotlib, a venv without it) and small fake interpreters that print
// canned reports, hang, or refuse the write check.
#include "quorvel/envs/healthprobe.h"
#include "testpaths.h"

#include "core/process.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace quorvel::healthprobe {
namespace {

using quorvel::testing::SavedEnv;

// Tests that expect a usable verdict from this interpreter need matplotlib installed for it.
const std::string SYSTEM_PYTHON = "/usr/bin/python3";

// Redirects HOME and clears the Conda and module path variables, so that modules and Conda
// installations of the account running the tests do not change a verdict. The launcher, for one,
// looks for Conda roots below HOME.
class HealthProbe : public quorvel::testing::TempFolders {
 protected:
  SavedEnv saved{{"PYTHONPATH", "QUORVEL_CONDA_ACTIVATION", "HOME", "CONDA_EXE"}};
  // Read while the fixture is constructed, so it still holds the real folder when SetUp redirects
  // HOME.
  std::string real_home = core::env_get("HOME").value_or("");
  void SetUp() override {
    // Has to come first: the lines below already build on root_.
    TempFolders::SetUp();
    ::unsetenv("PYTHONPATH");
    ::unsetenv("CONDA_EXE");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    fs::create_directories(root_ / "home");
  }
  void TearDown() override {
    // A limit set by one test outlives it, so without this reset the one second of the hanging
    // child would also bind later tests.
    set_time_limit_for_tests(std::nullopt);
    TempFolders::TearDown();
  }
  // The worker comes from the source tree because the default, the folder of the engine
  // executable, need not hold one for a test binary.
  std::string worker_folder() { return std::string(QUORVEL_SOURCE_DIR) + "/worker"; }
  // Leaves the other arguments at their defaults, so this helper probes in "import" mode, with no
  // project root and not as the built-in runtime.
  Json probe(const std::string& python, std::optional<std::string> module = std::nullopt,
             std::vector<std::string> modules = {}) {
    ProbeArgs a;
    a.python = python;
    a.module = module;
    a.modules = modules;
    a.engine_folder = worker_folder();
    return probe_environment(a);
  }
  // An executable script printing one canned report.
  std::string fake(const std::string& name, const std::string& version_info, const std::string& mpl,
                   const std::string& extra = "") {
    // Gives each fake a prefix of its own, root_/fake/<name>, without a conda-meta folder, so it
    // is not taken for a Conda environment.
    fs::path p = root_ / "fake" / name / "bin" / "python";
    fs::create_directories(p.parent_path());
    // version_info and mpl are pasted in as raw JSON: a version text has to bring its own quotes,
    // while null stays bare. extra is appended before the closing brace and so has to start with a
    // comma.
    std::string report = R"({"executable":"x","prefix":"y","python_version":"v","version_info":)" + version_info +
                         R"(,"arch":"x86_64","matplotlib_version":)" + mpl +
                         R"(,"quorvel_worker_ok":true,"requested_module":null,"requested_module_ok":null,)"
                         R"("modules_ok":{},"modules_detail":{},"error":null,"pythonpath_entries":[],)"
                         R"("pythonpath_dirs":[],"site_dirs":[])" +
                         extra + "}";
    // The quoted EOF stops the shell from expanding anything in the report. The temporary stream
    // closes at the end of this statement; a file still open for writing could not be executed.
    std::ofstream(p) << "#!/bin/sh\necho 'banner on stdout would break us' >&2\ncat <<'EOF'\n" << report << "\nEOF\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // A folder that does not exist sets ec and counts as 0, so 0 means no leftovers whether or not a
  // scratch folder was ever made here. The fallback in the temporary folder is not counted.
  size_t scratch_left() {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(data_ / "cache" / "probe", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
};

TEST_F(HealthProbe, DebiansPythonWithMatplotlibIsUsable) {
  // "bad-name" is no valid module name, so it is dropped before the child starts and shows up in
  // neither modules_detail nor imported_modules.
  Json v = probe(SYSTEM_PYTHON, "json", {"os", "no_such_module_xyz", "bad-name"});
  ASSERT_TRUE(v["ok"].get<bool>()) << v.dump();
  EXPECT_EQ(v["code"], "");
  EXPECT_EQ(v["python"], SYSTEM_PYTHON);
  EXPECT_TRUE(v["matplotlib_version"].is_string());
  // The expected tier is computed from the reported versions, so the test holds for whichever
  // Python and matplotlib are installed.
  EXPECT_EQ(v["support"], support_status({v["version_info"][0], v["version_info"][1]}, v["matplotlib_version"]));
  EXPECT_EQ(v["requested_module_ok"], true);
  EXPECT_EQ(v["modules_detail"], Json({{"os", "found"}, {"no_such_module_xyz", "not_found"}}));
  EXPECT_EQ(v["cache_write"], "ok");
  // The requested module comes first, then the extra ones. A module that was not found is listed
  // too, as the list records attempts.
  EXPECT_EQ(v["execution"]["imported_modules"], Json({"json", "os", "no_such_module_xyz"}));
  EXPECT_EQ(v["execution"]["ran_environment_code"], true);
  EXPECT_EQ(scratch_left(), 0u);
}

TEST_F(HealthProbe, TheInterpreterOnPathIsJudgedByWhatItReports) {
  // Here the python3 on PATH is a pyenv shim (a script that starts another
  // interpreter); whatever it is, the verdict is a complete report.
  std::string on_path = core::which("python3");
  if (on_path.empty() || on_path == SYSTEM_PYTHON) GTEST_SKIP() << "no other python3 on PATH";
  ::setenv("HOME", real_home.c_str(), 1);  // a shim finds its interpreters below the home folder
  Json v = probe(on_path);
  // version_info shows that the child ran and reported, which has to hold even when the verdict is
  // a refusal.
  ASSERT_TRUE(v.contains("version_info")) << v.dump();
  if (v["ok"].get<bool>()) EXPECT_TRUE(v["support"].is_string());
  else EXPECT_TRUE(v["code"] == CODE_NO_MATPLOTLIB || v["code"] == CODE_UNSUPPORTED_PYTHON) << v.dump();
  EXPECT_EQ(v["python"], on_path);
}

TEST_F(HealthProbe, AMissingRequestedModuleFailsButExtraModulesNeverDo) {
  Json v = probe(SYSTEM_PYTHON, "no_such_module_xyz");
  EXPECT_FALSE(v["ok"].get<bool>());
  EXPECT_EQ(v["code"], CODE_MODULE_MISSING);
  // A dotted or dashed name is never sent: the verdict ignores it.
  Json w = probe(SYSTEM_PYTHON, "os.path");
  EXPECT_TRUE(w["ok"].get<bool>()) << w.dump();
  EXPECT_TRUE(w["requested_module"].is_null());
}

TEST_F(HealthProbe, AVenvWithoutMatplotlibSaysSo) {
  fs::path venv = root_ / "bare";
  // A plain venv does not see the system's site-packages, so matplotlib is missing although the
  // base interpreter has it. --without-pip spares the test the ensurepip module, which Debian
  // packages separately.
  ASSERT_EQ(std::system((SYSTEM_PYTHON + " -m venv --without-pip " + venv.string()).c_str()), 0);
  Json v = probe((venv / "bin" / "python").string());
  EXPECT_FALSE(v["ok"].get<bool>());
  EXPECT_EQ(v["code"], CODE_NO_MATPLOTLIB);
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_TRUE(core::json_str(v, "error").rfind("matplotlib: ", 0) == 0) << v.dump();
}

TEST_F(HealthProbe, VersionsDecideFirstAndTheTierFollows) {
  // An empty code stands for a usable verdict and an empty support for a verdict without that key.
  // py39nompl fails on both counts and must report the Python version; rc shows that "3.10.0rc1"
  // is read as minor 10, inside 8 to 11.
  struct Case {
    std::string name, version_info, mpl, code, support;
  } cases[] = {
      {"py39", "[3,9,18]", "\"3.8.0\"", CODE_UNSUPPORTED_PYTHON, SUPPORT_UNSUPPORTED},
      {"py315", "[3,15,0]", "\"3.9.0\"", CODE_UNSUPPORTED_PYTHON, SUPPORT_UNSUPPORTED},
      {"py312mpl312", "[3,12,1]", "\"3.12.1\"", "", SUPPORT_UNVERIFIED},
      {"py311mpl311", "[3,11,4]", "\"3.11.2\"", "", SUPPORT_VERIFIED},
      {"rc", "[3,13,0]", "\"3.10.0rc1\"", "", SUPPORT_VERIFIED},
      {"py39nompl", "[3,9,1]", "null", CODE_UNSUPPORTED_PYTHON, SUPPORT_UNSUPPORTED},
      {"nompl", "[3,12,0]", "null", CODE_NO_MATPLOTLIB, ""},
  };
  for (const auto& c : cases) {
    Json v = probe(fake(c.name, c.version_info, c.mpl));
    EXPECT_EQ(v["ok"].get<bool>(), c.code.empty()) << c.name << v.dump();
    EXPECT_EQ(v["code"], c.code) << c.name;
    if (c.support.empty()) EXPECT_FALSE(v.contains("support")) << c.name;
    else EXPECT_EQ(v["support"], c.support) << c.name;
  }
}

TEST_F(HealthProbe, ARefusedWriteCheckWinsOverADeferredEnvironment) {
  // The report carries both findings; the refusal decides the code and the deferral must vanish
  // from the verdict.
  Json v = probe(fake("denied", "[3,12,0]", "\"3.9.0\"", R"(,"cache_write":"denied","deferred_env":true)"));
  EXPECT_FALSE(v["ok"].get<bool>());
  EXPECT_EQ(v["code"], CODE_CACHE_DENIED);
  EXPECT_FALSE(v.contains("deferred_env"));
  // The built-in runtime is never refused for it.
  ProbeArgs a;
  a.python = fake("denied2", "[3,12,0]", "\"3.9.0\"", R"(,"cache_write":"denied")");
  a.bundled = true;
  EXPECT_TRUE(probe_environment(a)["ok"].get<bool>());
}

TEST_F(HealthProbe, AChildPastItsLimitIsKilledAndIncomplete) {
  fs::path p = root_ / "hang" / "bin" / "python";
  fs::create_directories(p.parent_path());
  // exec replaces the shell, so the sleep is the probed child itself and not a grandchild that
  // could outlive the kill.
  std::ofstream(p) << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(p, fs::perms::owner_all);
  set_time_limit_for_tests(1.0);
  Json v = probe(p.string());
  EXPECT_FALSE(v["ok"].get<bool>());
  EXPECT_EQ(v["code"], CODE_UNUSABLE);
  EXPECT_EQ(v["timed_out"], true);
  // No report came back from the killed child, so the note has to admit that it is incomplete and
  // that package code may have run.
  EXPECT_EQ(v["execution"]["incomplete"], true);
  EXPECT_EQ(v["execution"]["may_run_package_init"], true);
  EXPECT_EQ(scratch_left(), 0u);
}

TEST_F(HealthProbe, AWorkerThatFailsToLoadIsReportedWithItsError) {
  fs::path engine = root_ / "engine";
  fs::create_directories(engine);
  // SystemExit does not derive from Exception, so a child catching only Exception would end here
  // without a report. Both bodies must give the same code.
  for (const char* body : {"raise RuntimeError('boom')\n", "raise SystemExit(3)\n"}) {
    std::ofstream(engine / "worker.py") << body;
    ProbeArgs a;
    a.python = SYSTEM_PYTHON;
    a.engine_folder = engine.string();
    Json v = probe_environment(a);
    EXPECT_EQ(v["code"], CODE_WORKER_IMPORT) << v.dump();
    EXPECT_EQ(core::json_str(v, "error").rfind("worker: ", 0), 0u) << v.dump();
  }
  // Loading worker.py from this folder would normally leave bytecode beside it.
  EXPECT_FALSE(fs::exists(engine / "__pycache__"));
}

TEST_F(HealthProbe, BannersOnEitherLayerLeaveTheReportReadable) {
  fs::path lib = root_ / "lib";
  fs::create_directories(lib);
  // print goes through sys.stdout while os.write goes straight to descriptor 1, so redirecting
  // only the Python stream would let the second line mix with the report.
  std::ofstream(lib / "noisy.py") << "import os, sys\nprint('hello from noisy')\nos.write(1, b'raw bytes\\n')\n";
  ::setenv("PYTHONPATH", lib.c_str(), 1);
  Json v = probe(SYSTEM_PYTHON, "noisy");
  EXPECT_TRUE(v["ok"].get<bool>()) << v.dump();
  EXPECT_EQ(v["pythonpath_dirs"], Json({lib.string()}));
}

TEST_F(HealthProbe, SpecModeDefersModulesInsideTheProjectAndEditableFindersIntoIt) {
  fs::path project = root_ / "project";
  fs::create_directories(project / "mypkg");
  std::ofstream(project / "mypkg" / "__init__.py") << "";
  fs::path venv = root_ / "svenv";
  // With the system's site-packages visible the venv finds matplotlib, yet it has a site-packages
  // folder of its own where the test can plant .pth files.
  ASSERT_EQ(std::system((SYSTEM_PYTHON + " -m venv --without-pip --system-site-packages " + venv.string()).c_str()), 0);
  std::string site;
  // The folder below lib is named after the Python version, which the test does not know, so it is
  // taken from the listing.
  for (const auto& e : fs::directory_iterator(venv / "lib")) site = (e.path() / "site-packages").string();
  // A .pth line pointing at the project makes mypkg importable: deferred.
  std::ofstream(fs::path(site) / "proj.pth") << project.string() << "\n";
  ProbeArgs a;
  a.python = (venv / "bin" / "python").string();
  a.module = "mypkg";
  a.import_mode = "spec";
  a.project_root = project.string();
  a.engine_folder = worker_folder();
  Json v = probe_environment(a);
  EXPECT_TRUE(v["ok"].get<bool>()) << v.dump();
  EXPECT_EQ(v["deferred_env"], true);
  // The environment is accepted without a tier, because its health is left undecided until the
  // project's code may run.
  EXPECT_FALSE(v.contains("support"));
  EXPECT_EQ(v["execution"]["imported_modules"], Json::array());
  // Without the .pth line, but an editable finder mapping into the project.
  fs::remove(fs::path(site) / "proj.pth");
  // Python's site module executes a .pth line that starts with "import", which is how editable
  // installs hook in their finder.
  std::ofstream(fs::path(site) / "__editable__.mypkg-0.1.pth") << "import __editable___mypkg_finder; __editable___mypkg_finder.install()\n";
  std::ofstream(fs::path(site) / "__editable___mypkg_finder.py")
      << "MAPPING = {'mypkg': '" << (project / "mypkg").string() << "'}\n";
  v = probe_environment(a);
  EXPECT_TRUE(v["ok"].get<bool>()) << v.dump();
  EXPECT_EQ(v["deferred_env"], true);
  // Isolated and healthy: matplotlib read from its metadata, never imported.
  fs::remove(fs::path(site) / "__editable__.mypkg-0.1.pth");
  // Both files have to go, or the environment would still point into the project and be deferred
  // again.
  fs::remove(fs::path(site) / "__editable___mypkg_finder.py");
  a.module = "json";
  v = probe_environment(a);
  EXPECT_TRUE(v["ok"].get<bool>()) << v.dump();
  EXPECT_EQ(v["health_deferred"], true);
  EXPECT_FALSE(v.contains("deferred_env"));
  EXPECT_TRUE(v["matplotlib_version"].is_string());
  // Shows that the checks themselves loaded nothing further into the child.
  EXPECT_EQ(v["new_imports"], Json::array()) << v.dump();
  EXPECT_EQ(v["execution"]["ran_environment_code"], false);
}

TEST_F(HealthProbe, AFailedDirectProbeOfAnUnlocatedCondaEnvironmentIsNoVerdictOnIt) {
  fs::path prefix = root_ / "project" / "condaenv";
  fs::create_directories(prefix / "conda-meta");
  fs::create_directories(prefix / "bin");
  // The link dangles, so a direct start must fail. The conda-meta folder makes the prefix
  // Conda-shaped, but it lies under no known installation; the failure therefore says nothing
  // about the environment and gets CODE_CONDA instead of CODE_UNUSABLE.
  fs::create_symlink(root_ / "nowhere", prefix / "bin" / "python");
  Json v = probe((prefix / "bin" / "python").string());
  EXPECT_FALSE(v["ok"].get<bool>());
  EXPECT_EQ(v["code"], CODE_CONDA) << v.dump();
}

TEST_F(HealthProbe, ModuleNamesAndTheTierRule) {
  EXPECT_TRUE(valid_module_name("numpy"));
  EXPECT_TRUE(valid_module_name("_x1"));
  // The last name is a valid Python identifier but is refused, as it contains a non-ASCII letter.
  for (const char* bad : {"", "1abc", "a.b", "a-b", "né"}) EXPECT_FALSE(valid_module_name(bad)) << bad;
  EXPECT_EQ(support_status({3, 12}, "3.12.1"), SUPPORT_UNVERIFIED);
  EXPECT_EQ(support_status({3, 11}, "3.11.2"), SUPPORT_VERIFIED);
  // An unknown matplotlib version lowers the tier to unverified; only the Python version makes it
  // unsupported here.
  EXPECT_EQ(support_status({3, 11}, ""), SUPPORT_UNVERIFIED);
  EXPECT_EQ(support_status({3, 9}, "3.9.0"), SUPPORT_UNSUPPORTED);
  EXPECT_EQ(support_status({3, 15}, "3.9.0"), SUPPORT_UNSUPPORTED);
}

}  // namespace
}  // namespace quorvel::healthprobe
