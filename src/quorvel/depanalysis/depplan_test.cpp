/*
 * Exercises dependency planning from both ends: measuring what a Python interpreter offers, and
 * turning a script's imports plus such facts into a joint plan. The Measure tests start real or
 * scripted interpreters, while the Plan tests hand plan() facts built in memory, so their results
 * don't depend on what the machine has installed. IndexedPlan sits between them: its facts are
 * handmade but point at a site folder on disk that the planner can index. Cached facts and indexes
 * outlive a single call, so tests that measure or index clear them around each test and again
 * where a folder changes under the same path.
 */
#include "quorvel/depanalysis/depplan.h"

#include "core/hashing.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/distmeta.h"
#include "quorvel/depanalysis/testtree.h"
#include "quorvel/envs/launcher.h"
#include "testpaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace fs = std::filesystem;
using namespace quorvel::depplan;
using quorvel::core::Json;
using quorvel::testing::DepsTree;

namespace {

// The marker values that decide conditions such as sys_platform == 'win32' in the declarations.
// The version needs three parts, because python_version is whatever stands before the last dot:
// "3.12.1" gives "3.12", but "3.12" would give "3".
std::map<std::string, std::string> linux_env(const std::string& version = "3.12.1") {
  return {{"implementation_name", "cpython"},
          {"implementation_version", version},
          {"os_name", "posix"},
          {"platform_machine", "x86_64"},
          {"platform_release", "6.1"},
          {"platform_system", "Linux"},
          {"platform_version", "#1"},
          {"python_full_version", version},
          {"platform_python_implementation", "CPython"},
          {"python_version", version.substr(0, version.rfind('.'))},
          {"sys_platform", "linux"}};
}

// Facts with only a path, markers and installed names. Prefix and site roots stay at their
// defaults, so no folder stands behind these facts and the installed map is the only evidence of
// what is present.
Facts made_facts(std::map<std::string, std::string> installed, const std::string& python = "/x/bin/python") {
  auto f = std::make_shared<TargetFacts>();
  f->python = python;
  f->marker_env = linux_env();
  f->installed = std::move(installed);
  return f;
}

// Asks the real interpreter for a reference value to compare with. -I keeps PYTHON* variables and
// the user's site folder from changing the answer, and -B stops it writing bytecode files. A
// nonzero exit is recorded as a failure but does not stop the caller, which then goes on with
// whatever was printed.
std::string run_python(const std::string& code, const std::string& input = "") {
  quorvel::core::SpawnOptions o;
  o.argv = {QUORVEL_TEST_PYTHON, "-I", "-B", "-c", code};
  const auto r = quorvel::core::run_process(o, std::chrono::seconds(120), input);
  EXPECT_EQ(r.status, 0) << r.err;
  return quorvel::core::trim(r.out);
}

// Projects one string field out of a list of entries, keeping order and duplicates, so that a
// whole list can be compared at once. Order is therefore part of what the callers check.
std::vector<std::string> names_in(const std::vector<Json>& entries, const char* key = "import_name") {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(quorvel::core::json_str(e, key));
  return out;
}

std::vector<std::string> codes_of(const JointPlan& p) { return names_in(p.blocked, "code"); }

// Plans a script in a temporary project folder. The options in o_ last for the whole test, so
// whatever one run sets also applies to the next unless the test changes it back.
class Plan : public DepsTree {
 protected:
  void SetUp() override {
    DepsTree::SetUp();
    proj_ = mkdir("proj");
    // Sets an explicitly empty index, so a plan has no installed files to consult. Tests that want
    // the evidence of a real site folder call o_.dists.reset() first, which is a different state
    // from this one.
    o_.dists = std::shared_ptr<const quorvel::distmeta::Index>();
  }
  JointPlan run(const Facts& facts, const std::string& target = TARGET_PROJECT_VENV, const std::string& script = "plot.py") {
    return plan(proj_, script, facts, target, o_);
  }
  fs::path proj_;
  PlanOptions o_;
};

TEST(ShortDigest, IsPythonsJsonDumpsWithSortedKeys) {
  // Keys are given out of order at both levels, and the strings hold non-ASCII characters and a
  // quote, because these are the places where serializers differ. Python's json.dumps escapes
  // non-ASCII by default and puts a space after commas and colons, and the digest must reproduce
  // that text byte for byte before hashing.
  const Json v = {{"b", Json::array({1, "ü…", nullptr, true})}, {"a", {{"z", 1.5}, {"y", "x\"y"}}}};
  const std::string want =
      run_python("import hashlib, json, sys\nv = json.loads(sys.stdin.read())\n"
                 "print(hashlib.sha256(json.dumps(v, sort_keys=True).encode()).hexdigest()[:16])",
                 v.dump());
  EXPECT_EQ(short_digest(v), want);
}

TEST(Facts, TheLastLineOfTheOutputIsTheRecord) {
  // Each field mixes good and bad values to pin down the leniency: the 3 in stdlib and the 1 in
  // site_roots are dropped, a null version becomes an empty string, the number 2 becomes "2", and
  // the string "3" for opaque_roots counts as 0.
  const std::string line =
      R"({"marker_env": {"python_full_version": "3.12.1", "sys_platform": "linux"}, "stdlib": ["os", 3],)"
      R"( "installed": {"numpy": "1.26.4", "odd": null, "n": 2}, "opaque_roots": "3", "site_roots": ["/s", 1]})";
  // Text before the record and blank lines after it are tolerated, since start-up hooks may print
  // first.
  Facts f = facts_from_output("py", "hello from a start-up hook\n" + line + "\n\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->python, "py");
  EXPECT_EQ(f->python_version(), "3.12.1");
  EXPECT_EQ(f->stdlib, (std::set<std::string>{"os"}));
  EXPECT_EQ(f->installed, (std::map<std::string, std::string>{{"n", "2"}, {"numpy", "1.26.4"}, {"odd", ""}}));
  EXPECT_EQ(f->opaque_roots, 0);
  EXPECT_EQ(f->site_roots, (std::vector<std::string>{"/s"}));
  EXPECT_EQ(f->to_payload()["installed_count"], 3);
  // Any further non-blank line takes the place of the record, and as "bye" is not a JSON object
  // the result is null rather than a search backwards for something usable.
  EXPECT_FALSE(facts_from_output("py", line + "\nbye\n"));
  EXPECT_FALSE(facts_from_output("py", ""));
  EXPECT_FALSE(facts_from_output("py", "[1]"));
  // marker_env must be an object for the record to count. An empty one is enough, as the next two
  // checks show by dereferencing the result.
  EXPECT_FALSE(facts_from_output("py", R"({"marker_env": [1]})"));
  // A fractional count is not truncated: 1.5 gives 0, not 1. Only an integer such as 2 is taken.
  EXPECT_EQ(facts_from_output("py", R"({"marker_env": {}, "opaque_roots": 1.5})")->opaque_roots, 0);
  EXPECT_EQ(facts_from_output("py", R"({"marker_env": {}, "opaque_roots": 2})")->opaque_roots, 2);
}

// Runs probes with the data folder moved into the temporary tree, so records kept there neither
// come from nor reach the user's own folder. The cache is cleared before and after each test,
// since it would otherwise carry facts from one test to the next.
class Measure : public DepsTree {
 protected:
  void SetUp() override {
    DepsTree::SetUp();
    ::setenv("QUORVEL_DATA_DIR", (root_ / "data").c_str(), 1);
    reset_cache();
  }
  void TearDown() override { reset_cache(); }
  // An executable shell script standing for an interpreter.
  std::string fake(const std::string& rel, const std::string& body) {
    // The probe starts this path as a program, so the file needs both the shebang line and the
    // execute bit set below.
    const fs::path p = write(rel, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  // As a member it is constructed before SetUp overwrites the variable and destroyed after
  // TearDown has run.
  quorvel::testing::SavedEnv data_{{"QUORVEL_DATA_DIR"}};
};

TEST_F(Measure, DebiansPythonWithMatplotlib) {
  Facts f = target_facts(QUORVEL_TEST_PYTHON);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->python, QUORVEL_TEST_PYTHON);
  const std::string version = run_python("import platform; print(platform.python_version())");
  EXPECT_EQ(f->python_version(), version);
  // The same eleven marker names that linux_env supplies by hand.
  EXPECT_EQ(f->marker_env.size(), 11u);
  EXPECT_TRUE(f->installed.count("matplotlib"));
  EXPECT_TRUE(f->stdlib.count("json"));
  EXPECT_TRUE(f->builtin.count("sys"));
  EXPECT_FALSE(f->ext_suffixes.empty());
  EXPECT_FALSE(f->site_roots.empty());
  EXPECT_EQ(f->context, "direct");
  EXPECT_EQ(f->layers.size(), 16u);
  // The digest stored while measuring must equal one computed later from the same facts. If the
  // two differed, an unchanged environment would look changed.
  EXPECT_EQ(layer_digest(f), f->layers);
  EXPECT_TRUE(facts_cached(QUORVEL_TEST_PYTHON));
  // Compares addresses, not contents: the second call must hand back the very object that was
  // cached instead of measuring again.
  EXPECT_EQ(target_facts(QUORVEL_TEST_PYTHON).get(), f.get());
  auto index = static_index(f);
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->lookup("matplotlib").candidates.empty());
  // The names act as a set. The repeated "matplotlib" here and the reversed order below give the
  // same digest, and an empty list gives an empty string instead of the hash of nothing.
  const std::string providers = provider_digest(f, {"matplotlib", "numpy", "matplotlib"});
  EXPECT_EQ(providers.size(), 16u);
  EXPECT_EQ(provider_digest(f, {"numpy", "matplotlib"}), providers);
  EXPECT_EQ(provider_digest(f, {}), "");
  // Nothing was left behind in the probe's scratch folders.
  std::error_code ec;
  // This overload returns false on an error, so the check also fails if the probe folder does not
  // exist. The error text is printed to tell that case from leftover files.
  EXPECT_TRUE(fs::is_empty(root_ / "data/cache/probe", ec)) << ec.message();
  // With a path, the reset drops what is cached for that one interpreter.
  reset_cache(std::string(QUORVEL_TEST_PYTHON));
  EXPECT_FALSE(facts_cached(QUORVEL_TEST_PYTHON));
  // A fresh generation on it has only the adapter names.
  Facts fresh = fresh_venv_facts(QUORVEL_TEST_PYTHON, true, adapter_distributions());
  ASSERT_TRUE(fresh);
  // These packages are planned but not yet installed, so their versions are empty strings. The
  // markers are those of the base interpreter, because the new environment will run on it.
  EXPECT_EQ(fresh->installed, (std::map<std::string, std::string>{{"matplotlib", ""}, {"numpy", ""}}));
  EXPECT_EQ(fresh->marker_env, f->marker_env);
  // There is no environment on disk yet. The empty prefix is why the checks below expect no index
  // and empty digests, not errors.
  EXPECT_TRUE(fresh->prefix.empty());
  EXPECT_FALSE(static_index(fresh));
  EXPECT_EQ(layer_digest(fresh), "");
  EXPECT_EQ(provider_digest(fresh, {"numpy"}), "");
}

TEST_F(Measure, APyenvInterpreterWithoutMatplotlib) {
  auto python = quorvel::testing::pyenv_python("3.13.");
  if (!python) GTEST_SKIP() << "no pyenv CPython 3.13 on this machine";
  Facts f = target_facts(python->string());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->marker_env.at("python_version"), "3.13");
  EXPECT_FALSE(f->installed.count("matplotlib"));
  // tomllib joined the standard library in Python 3.11, so a 3.13 interpreter must report it. This
  // shows that the list comes from the measured interpreter and not from a fixed table.
  EXPECT_TRUE(f->stdlib.count("tomllib"));
}

TEST_F(Measure, AVenvListsItsOwnCopyFirst) {
  const fs::path venv = root_ / "venv";
  quorvel::core::SpawnOptions o;
  // --system-site-packages is what makes the test meaningful: both the base copy of matplotlib and
  // the venv's own are visible, so the version reported tells which one comes first.
  o.argv = {QUORVEL_TEST_PYTHON, "-m", "venv", "--without-pip", "--system-site-packages", venv.string()};
  ASSERT_EQ(quorvel::core::run_process(o, std::chrono::seconds(120)).status, 0);
  // The folder name follows the test interpreter's version, for example python3.12 for any 3.12
  // release. The metadata is then written relative to root_, as write() is given paths inside the
  // tree.
  const fs::path sp = venv / "lib" / run_python("import sys; print('python%d.%d' % sys.version_info[:2])") / "site-packages";
  // A copy of matplotlib in the venv shadows the base interpreter's.
  write(sp.lexically_relative(root_) / "matplotlib-99.0.dist-info/METADATA",
        "Metadata-Version: 2.1\nName: matplotlib\nVersion: 99.0\n");
  Facts f = target_facts((venv / "bin/python").string());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->installed.at("matplotlib"), "99.0");
  EXPECT_EQ(f->site_roots.front(), sp.string());
  EXPECT_EQ(f->prefix, venv.string());
}

TEST_F(Measure, NoiseBeforeTheLineIsIgnoredAndAfterItFails) {
  // exec replaces the shell, so the real interpreter's record is the last output. The next script
  // must not use exec, because it has to print a line once Python has finished.
  const std::string before = fake("bin/before", std::string("echo 'hello from a start-up hook'\nexec ") + QUORVEL_TEST_PYTHON + " \"$@\"\n");
  const std::string after = fake("bin/after", std::string(QUORVEL_TEST_PYTHON) + " \"$@\"\necho bye\n");
  const std::string failing = fake("bin/failing", "echo oops >&2\nexit 3\n");
  Facts f = target_facts(before);
  ASSERT_TRUE(f);
  // Facts carry the path that was asked for, not that of the interpreter the wrapper hands over
  // to.
  EXPECT_EQ(f->python, before);
  EXPECT_TRUE(f->installed.count("matplotlib"));
  EXPECT_FALSE(target_facts(after));
  EXPECT_FALSE(target_facts(failing));
  // A failed probe leaves nothing in the cache. A path that does not exist gives null as well and
  // does not throw.
  EXPECT_FALSE(facts_cached(after));
  EXPECT_FALSE(target_facts((root_ / "bin/missing").string()));
}

// Two probes run at once: each fake interpreter waits for the other to have
// started before it answers (and gives up after a while), so both answer
// only when no lock is held while a child runs. A cached answer is given
// meanwhile.
TEST_F(Measure, ProbesRunAtOnceAndTheCacheAnswersMeanwhile) {
  // Each script leaves its own mark, then polls for the other's up to 600 times at 0.1 s, about a
  // minute. If the second mark never appears it exits with 7, so probes run one after the other
  // end as a failed check and not as an endless wait.
  auto waiting = [&](const std::string& me, const std::string& other) {
    const std::string mark = (root_ / ("started-" + me)).string();
    const std::string seen = (root_ / ("started-" + other)).string();
    return fake("bin/" + me, "touch '" + mark + "'\ni=0\nwhile [ ! -e '" + seen + "' ] && [ $i -lt 600 ]; do\n"
                "  sleep 0.1; i=$((i+1))\ndone\n[ -e '" + seen + "' ] || exit 7\nexec " + QUORVEL_TEST_PYTHON +
                " \"$@\"\n");
  };
  const std::string a = waiting("a", "b"), b = waiting("b", "a");
  Facts cached = target_facts(QUORVEL_TEST_PYTHON);
  ASSERT_TRUE(cached);
  Facts fa, fb;
  // From here until both joins the checks are EXPECT and not ASSERT: an early return would destroy
  // a joinable std::thread, which ends the whole test program.
  std::thread ta([&] { fa = target_facts(a); });
  // Once a's child runs, the cache still answers.
  for (int k = 0; k < 6000 && !fs::exists(root_ / "started-a"); ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(target_facts(QUORVEL_TEST_PYTHON).get(), cached.get());
  // a's script cannot have answered yet, since it still waits for b, which is only started on the
  // next line.
  EXPECT_FALSE(facts_cached(a));
  std::thread tb([&] { fb = target_facts(b); });
  ta.join();
  tb.join();
  EXPECT_TRUE(fa && fb);
  EXPECT_TRUE(facts_cached(a) && facts_cached(b));
}

TEST_F(Measure, EachLaunchContextIsMeasuredApart) {
  const std::string python = fake("env/bin/python", std::string("exec ") + QUORVEL_TEST_PYTHON + " \"$@\"\n");
  Facts direct = target_facts(python);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->context, "direct");
  // The same interpreter in a Conda-shaped prefix is another launch context.
  write("env/conda-meta/history", "==> 2024 <==\n");
  // Neither the interpreter's path nor its file has changed. The new conda-meta folder alone must
  // keep the direct record from being used.
  EXPECT_FALSE(facts_cached(python));
  Facts conda = target_facts(python);
  ASSERT_TRUE(conda);
  EXPECT_NE(conda->context, "direct");
  EXPECT_NE(conda.get(), direct.get());
  reset_cache(python);
  EXPECT_FALSE(facts_cached(python));
  fs::remove_all(root_ / "env/conda-meta");
  // With conda-meta gone the context is direct again, and the direct facts measured first must not
  // reappear. Resetting a path therefore drops its records for both contexts, not just for the one
  // in force at the time.
  EXPECT_FALSE(facts_cached(python));
}

// Where a launcher (a version manager's shim) leads is part of what its
// recorded facts were read from: a new process takes the record while the
// launcher leads to the interpreter that was measured and measures again
// once it leads to another. facts_cached starts nothing, so it leaves a
// launcher's record to target_facts, which asks the launcher.
TEST_F(Measure, ALaunchersRecordHoldsWhileItLeadsToTheSameInterpreter) {
  // A venv of the test interpreter that sees no site folder of its own.
  write("venv/pyvenv.cfg", "home = " + fs::path(QUORVEL_TEST_PYTHON).parent_path().string() +
                               "\ninclude-system-site-packages = false\n");
  fs::create_directories(root_ / "venv" / "bin");
  fs::create_symlink(QUORVEL_TEST_PYTHON, root_ / "venv" / "bin" / "python");
  // The shim reads this file on each start, so rewriting it changes where the shim leads while its
  // own bytes stay the same.
  const fs::path selected = root_ / "selected", runs = root_ / "runs";
  // Only calls whose arguments contain _marker_env are logged, which picks out the full probe.
  // Other starts, such as asking the shim where it leads, leave the count alone.
  const std::string shim = fake("shims/python", "case \"$*\" in *_marker_env*) echo run >> '" + runs.string() +
                                                    "';; esac\nexec \"$(cat '" + selected.string() + "')\" \"$@\"\n");
  // Counts full probes. Before the first one the log does not exist, the stream fails to open and
  // the count is 0.
  auto count = [&] {
    std::ifstream in(runs);
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // the shim reads it.
  std::ofstream(selected) << QUORVEL_TEST_PYTHON;
  Facts system = target_facts(shim);
  ASSERT_TRUE(system);
  EXPECT_EQ(count(), 1);
  // Stands in for a new process: facts held in memory are gone, but the record in the data folder
  // stays. The count remaining at 1 below proves that the record was used.
  forget_process_cache_for_tests();
  EXPECT_FALSE(facts_cached(shim));
  Facts kept = target_facts(shim);
  ASSERT_TRUE(kept);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(kept->installed, system->installed);
  EXPECT_TRUE(facts_cached(shim));
  forget_process_cache_for_tests();
  std::ofstream(selected) << (root_ / "venv" / "bin" / "python").string();
  Facts venv = target_facts(shim);
  ASSERT_TRUE(venv);
  EXPECT_EQ(count(), 2);
  // The path is the venv's own link and not the interpreter it points to. Resolving the link would
  // make the two targets look the same.
  EXPECT_EQ(venv->executable, (root_ / "venv" / "bin" / "python").string());
  // The venv excludes the system site packages, so fewer packages can only come from a new
  // measurement and not from the old record.
  EXPECT_LT(venv->installed.size(), system->installed.size());
}

// An environment of the user's own Conda installation is measured with its
// activation merged in; a failing activation is the launcher's error.
TEST_F(Measure, ACondaEnvironmentIsMeasuredThroughItsActivation) {
  quorvel::testing::SavedEnv saved{{"CONDA_EXE", quorvel::launcher::ENV_DISABLE}};
  ::unsetenv("CONDA_EXE");
  ::unsetenv(quorvel::launcher::ENV_DISABLE);
  quorvel::launcher::reset_for_tests();
  // Imitates just enough of conda: it accepts only "run", skips --no-capture-output, takes the
  // second of the next two arguments as the prefix, sources that prefix's activation scripts and
  // runs the rest as a command. Any other subcommand exits with 9.
  const std::string conda = fake("home/miniconda3/bin/conda",
                                 "[ \"$1\" = run ] || exit 9\nshift\n"
                                 "while [ \"$1\" = --no-capture-output ]; do shift; done\n"
                                 "prefix=\"$2\"; shift 2\n"
                                 "for f in \"$prefix\"/etc/conda/activate.d/*.sh; do . \"$f\"; done\n\"$@\"\n");
  mkdir("home/miniconda3/conda-meta");
  write("home/miniconda3/envs/lab/conda-meta/history", "==> init <==\n");
  mkdir("vendored");
  write("home/miniconda3/envs/lab/etc/conda/activate.d/path.sh",
        "export PYTHONPATH=" + (root_ / "vendored").string() + "\n");
  link(QUORVEL_TEST_PYTHON, "home/miniconda3/envs/lab/bin/python");
  const std::string python = (root_ / "home/miniconda3/envs/lab/bin/python").string();
  Facts f = target_facts(python);
  ASSERT_TRUE(f);
  EXPECT_TRUE(quorvel::core::starts_with(f->context, "conda|" + conda + "|")) << f->context;
  // The folder reaches Python only through the PYTHONPATH set by the activation script, so finding
  // it here shows that the probe ran through the launcher and not directly.
  EXPECT_EQ(f->extra_roots, (std::vector<std::string>{(root_ / "vendored").string()}));
  // The activation now fails (and the prefix changed, so nothing is cached).
  fake("home/miniconda3/bin/conda", "exit 1\n");
  write("home/miniconda3/envs/lab/conda-meta/history", "==> init <==\n==> again <==\n");
  quorvel::launcher::reset_for_tests();
  // A broken launcher throws, whereas a failing interpreter gives null, so a caller can tell the
  // two apart.
  EXPECT_THROW(target_facts(python), quorvel::launcher::LauncherUnavailable);
  quorvel::launcher::reset_for_tests();
}

TEST_F(Measure, TheLayerDigestReadsPthFilesBounded) {
  // Covers each kind of entry: a file over the read limit, a name that is not .pth, a dangling
  // link, a link to a folder and, in the roots, a folder that does not exist.
  const fs::path site = mkdir("site");
  write("site/big.pth", std::string(262144, 'a') + "bb");
  write("site/note.txt", "x");
  link("gone", "site/dangling.pth");
  mkdir("folder.pth");
  link((root_ / "folder.pth").string(), "site/folder.pth");
  auto f = std::make_shared<TargetFacts>();
  f->site_roots = {site.string(), (root_ / "missing").string()};
  f->path_order = f->site_roots;
  const std::string digest = layer_digest(f);
  // Only the first 262144 bytes are hashed. The file has 262146, yet its size is recorded as
  // 262145, one more than the limit, which is enough to say that it was longer.
  const std::string first = quorvel::core::sha256_hex(std::string(262144, 'a'));
  // Spells out the digested structure, so changing its shape, key names or entry order fails here.
  // A readable file gives name, link target (empty for a plain file), capped size and hash. What
  // cannot be read is still listed as "unreadable", so its presence counts, while note.txt is left
  // out.
  const Json want = {{"site", f->site_roots},
                     {"extra", Json::array()},
                     {"opaque", 0},
                     {"order", f->path_order},
                     {"pth",
                      {{site.string(), Json::array({Json::array({"big.pth", "", 262145, first}),
                                                    Json::array({"dangling.pth", "unreadable"}),
                                                    Json::array({"folder.pth", (root_ / "folder.pth").string(), "unreadable"})})},
                       {(root_ / "missing").string(), Json::array({"unreadable"})}}}};
  EXPECT_EQ(digest, short_digest(want));
  // The change lies beyond the hashed part and the capped size is the same, so the digest stays.
  // The next write keeps the length at 262146 but changes the second byte, which does show.
  write("site/big.pth", std::string(262144, 'a') + "cc");
  EXPECT_EQ(layer_digest(f), digest);
  write("site/big.pth", "a" + std::string(262145, 'b'));
  EXPECT_NE(layer_digest(f), digest);
  EXPECT_EQ(layer_digest(std::make_shared<TargetFacts>()), "");
  EXPECT_EQ(layer_digest(nullptr), "");
}

TEST_F(Measure, AnArchiveOnThePathLeavesTheIndexIncomplete) {
  const fs::path site = mkdir("env/lib/python3.12/site-packages");
  write("env/pyvenv.cfg", "version = 3.12.1\n");
  auto f = std::make_shared<TargetFacts>();
  f->python = (root_ / "env/bin/python").string();
  f->prefix = (root_ / "env").string();
  f->site_roots = {site.string()};
  f->pth_roots = f->site_roots;
  f->path_order = f->site_roots;
  // No env/bin/python is ever created here, so the index has to be built from the folders alone,
  // without starting an interpreter.
  auto index = static_index(f);
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->names_complete);
  // The facts are changed in place under the same paths, so the first index must be dropped before
  // asking again. One opaque root is enough to make a name's absence from the index prove nothing.
  reset_cache();
  f->opaque_roots = 1;
  index = static_index(f);
  ASSERT_TRUE(index);
  EXPECT_FALSE(index->names_complete);
}

// --------------------------------------------------------------- plans

TEST_F(Plan, OnlyUnconditionalImportsAreNeeded) {
  write("proj/plot.py", "try:\n    import yaml\nexcept ImportError:\n    yaml = None\nimport numpy\n");
  Facts run_facts = made_facts({{"pip", "24.0"}});
  // Two environments are in play: run_facts decides what is missing, and the install facts
  // describe the environment to be created. numpy is therefore still missing although it is listed
  // here.
  o_.install_facts = made_facts({{"matplotlib", ""}, {"numpy", ""}});
  JointPlan p = run(run_facts, TARGET_MANAGED);
  EXPECT_EQ(p.status, "ready");
  EXPECT_EQ(names_in(p.missing), (std::vector<std::string>{"numpy"}));
  // A managed target also has to hold the packages the program itself needs, so both ranges appear
  // though the script never imports matplotlib. With the project's own venv as target this list is
  // empty.
  EXPECT_EQ(p.adapter, (std::vector<std::string>{"matplotlib>=3.8,<3.12", "numpy>=1.24,<3"}));
  ASSERT_EQ(p.possible.size(), 1u);
  EXPECT_EQ(p.possible[0]["module"], "yaml");
  EXPECT_EQ(p.possible[0]["context"], "optional");
  EXPECT_EQ(p.facts["install"]["installed_count"], 2);
  o_.install_facts = nullptr;
  p = run(run_facts, TARGET_PROJECT_VENV);
  EXPECT_EQ(p.status, "ready");
  EXPECT_TRUE(p.adapter.empty());
  EXPECT_EQ(p.requirements, (std::vector<std::string>{"numpy"}));
  // Installed: satisfied, nothing needed.
  p = run(made_facts({{"numpy", "1.26.4"}}));
  // yaml is still absent, but an import guarded by try/except is only listed as possible and does
  // not hold up the plan.
  EXPECT_EQ(p.status, "nothing_needed");
  ASSERT_EQ(p.satisfied.size(), 1u);
  EXPECT_EQ(p.satisfied[0]["installed_version"], "1.26.4");
  EXPECT_EQ(p.satisfied[0]["matches_declared"], true);
  EXPECT_THROW(run(run_facts, "system"), quorvel::Error);
}

TEST_F(Plan, LocalModulesUnknownNamesAndTheirOrigins) {
  write("proj/lab_utils.py", "import pandas\n");
  write("proj/plot.py", "import lab_utils\nimport my_lab_tools\n");
  JointPlan p = run(made_facts({}));
  ASSERT_EQ(p.missing.size(), 1u);
  // The scan follows lab_utils into its file, so pandas is needed by the script, and "via" names
  // the file that brought it in.
  EXPECT_EQ(p.missing[0]["via"], Json::array({"lab_utils.py"}));
  EXPECT_EQ(p.unknown, (std::vector<std::string>{"my_lab_tools"}));
  ASSERT_EQ(p.origins.size(), 1u);
  EXPECT_EQ(p.origins[0]["reason"], "distribution_unresolved");
  // The suggestion only swaps underscores for hyphens. It is a hint, so the name stays unknown and
  // does not enter the requirements.
  EXPECT_EQ(p.origins[0]["suggested_distribution"], "my-lab-tools");
  EXPECT_EQ(p.requirements, (std::vector<std::string>{"pandas"}));
  // Inside a function the import runs only if the function is called, so pandas moves from missing
  // to possible.
  write("proj/lab_utils.py", "def f():\n    import pandas\n");
  p = run(made_facts({}));
  EXPECT_TRUE(p.missing.empty());
  EXPECT_EQ(p.possible[0]["context"], "deferred");
}

TEST_F(Plan, MutuallyExclusiveProviders) {
  write("proj/plot.py", "import cv2\n");
  // Both distributions supply the same cv2 module, so declaring both leaves no valid choice and
  // the plan is blocked. Declaring a single variant settles it, and the declared version range is
  // carried into the requirements.
  write("proj/requirements.txt", "opencv-python\nopencv-contrib-python\n");
  JointPlan p = run(made_facts({}));
  EXPECT_EQ(p.status, "blocked");
  EXPECT_EQ(codes_of(p), (std::vector<std::string>{"dependency_conflict"}));
  EXPECT_EQ(p.blocked[0]["conflicts"][0]["reasons"],
            Json::array({"mutually_exclusive_providers: opencv-contrib-python, opencv-python"}));
  EXPECT_EQ(p.blocked[0]["conflicts"][0]["name"], "cv2");
  write("proj/requirements.txt", "opencv-python-headless>=4\n");
  p = run(made_facts({}));
  EXPECT_EQ(p.status, "ready");
  ASSERT_EQ(p.missing.size(), 1u);
  EXPECT_EQ(p.missing[0]["distribution"], "opencv-python-headless");
  EXPECT_EQ(p.missing[0]["resolution_source"], "project_declared");
  EXPECT_EQ(p.requirements, (std::vector<std::string>{"opencv-python-headless>=4"}));
  // Both declared, cv2 never imported and neither being installed.
  write("proj/requirements.txt", "opencv-python\nopencv-contrib-python\n");
  write("proj/plot.py", "import json\n");
  EXPECT_EQ(run(made_facts({})).status, "nothing_needed");
}

TEST_F(Plan, WithoutFactsTheImportsAreStillKnown) {
  write("proj/plot.py", "import numpy\nimport my_lab_tools\n");
  JointPlan p = run(nullptr, TARGET_MANAGED);
  EXPECT_EQ(p.status, "blocked");
  EXPECT_EQ(codes_of(p), (std::vector<std::string>{"dependency_target_unavailable"}));
  // Names that map to a distribution are needed even when nothing is known about the target. What
  // is installed or missing can't be said, so the plan is blocked but still useful.
  EXPECT_EQ(names_in(p.needed, "module"), (std::vector<std::string>{"numpy"}));
  EXPECT_EQ(p.unknown, (std::vector<std::string>{"my_lab_tools"}));
  EXPECT_EQ(p.facts, Json::object());
  EXPECT_EQ(script_import_names(proj_, "plot.py"), (std::vector<std::string>{"numpy", "my_lab_tools"}));
}

TEST_F(Plan, DeclarationsMarkersAndGaps) {
  write("proj/plot.py", "import numpy\n");
  // The editable line can't be planned and blocks, even though numpy is installed. The pandas line
  // is merely skipped, as its marker is false on Linux.
  write("proj/requirements.txt", "numpy\n-e ./src\npandas ; sys_platform == 'win32'\n");
  JointPlan p = run(made_facts({{"numpy", "1.26.4"}}));
  EXPECT_EQ(codes_of(p), (std::vector<std::string>{"dependency_declaration_unsupported"}));
  EXPECT_EQ(p.blocked[0]["count"], 1);
  write("proj/requirements.txt", "numpy\npandas ; sys_platform == 'win32'\n");
  p = run(made_facts({{"numpy", "1.26.4"}}));
  EXPECT_EQ(p.status, "nothing_needed");
  EXPECT_EQ(p.selection["skipped_marker"].size(), 1u);
  // Without facts every marker counts as true.
  p = run(nullptr);
  EXPECT_TRUE(p.selection["skipped_marker"].empty());
  EXPECT_EQ(p.selection["requirements"].size(), 2u);
  // 45 declared gaps of an unexplained script: 40 listed.
  std::string lines;
  // Numbering from 100 keeps all names at three digits, so alphabetical and numeric order agree
  // and dist100 is first either way.
  for (int k = 0; k < 45; ++k) lines += "dist" + std::to_string(100 + k) + "\n";
  write("proj/requirements.txt", lines);
  write("proj/plot.py", "import my_lab_tools\n");
  p = run(made_facts({}));
  EXPECT_EQ(p.declared_gaps.size(), 40u);
  // The list is cut at 40, but the payload still reports the full number.
  EXPECT_EQ(p.to_payload()["declared_gaps_total"], 45);
  EXPECT_EQ(p.declared_gaps[0],
            (Json{{"distribution", "dist100"}, {"specifier", ""}, {"state", "absent"}, {"installed_version", ""},
                  {"relevant", true}, {"action", "recorded"}}));
  // A managed target installs relevant declared roots.
  write("proj/requirements.txt", "pandas>=2\n");
  write("proj/plot.py", "import pandas\nimport yaml\n");
  // The installed name "yaml" is an import name and not the distribution pyyaml, so it does not
  // satisfy the import. pandas 1.5.0 is present but falls outside >=2, so it is installed again.
  p = run(made_facts({{"pandas", "1.5.0"}, {"yaml", "6"}}), TARGET_MANAGED);
  EXPECT_EQ(p.status, "ready");
  EXPECT_EQ(p.requirements, (std::vector<std::string>{"pandas>=2", "pyyaml"}));
  EXPECT_EQ(p.declared_gaps[0]["state"], "version_unsatisfied");
  EXPECT_EQ(p.declared_gaps[0]["action"], "install");
}

TEST_F(Plan, HashModeAndTheAdapterAgainstTheLock) {
  write("proj/plot.py", "import pandas\n");
  // One --hash is enough to turn on hash mode for the whole file. That makes six, which has none,
  // the first problem. numpy is the second, as the program needs it and the lock lacks it;
  // matplotlib is locked, but at 3.7.3, below the required 3.8, which is the third.
  write("proj/requirements.txt",
        "pandas==2.1.0 --hash=sha256:" + std::string(64, 'a') + "\nmatplotlib==3.7.3 --hash=sha256:" +
            std::string(64, 'b') + "\nsix==1.16.0\n");
  JointPlan p = run(made_facts({}), TARGET_MANAGED);
  EXPECT_TRUE(p.require_hashes);
  EXPECT_EQ(codes_of(p), (std::vector<std::string>{"dependency_hashes_incomplete", "dependency_hashes_incomplete",
                                                   "dependency_conflict"}));
  EXPECT_EQ(p.blocked[0]["lines"], Json::array({"six==1.16.0"}));
  EXPECT_EQ(p.blocked[1]["adapter"], Json::array({"numpy"}));
  EXPECT_EQ(p.blocked[2]["conflicts"][0]["reasons"], Json::array({"锁里 matplotlib==3.7.3 不在 Quorvel 需要的 <3.12,>=3.8 内"}));
  EXPECT_EQ(p.blocked[2]["conflicts"][0]["sources"], Json::array({"requirements.txt", "adapter"}));
  // In hash mode the whole lock is kept in file order, including six, which the script does not
  // import.
  EXPECT_EQ(p.requirements, (std::vector<std::string>{"pandas==2.1.0", "matplotlib==3.7.3", "six==1.16.0"}));
  EXPECT_EQ(p.hashes.at("pandas==2.1.0"), (std::vector<std::string>{"sha256:" + std::string(64, 'a')}));
  EXPECT_TRUE(p.constraints.empty());
}

TEST_F(Plan, WhatAFailingImportAndRootMean) {
  write("proj/plot.py", "import numpy\n");
  // Reports that numpy is installed but fails when imported. The plan then lists it as unknown
  // with that reason, yet the status stays nothing_needed, since installing it again is not what
  // is missing.
  o_.coverage = [](const std::vector<std::string>& names) -> std::optional<Json> {
    EXPECT_EQ(names, (std::vector<std::string>{"numpy"}));
    return Json{{"ok", true}, {"modules_detail", {{"numpy", "import_error"}}}};
  };
  JointPlan p = run(made_facts({{"numpy", "1.26.4"}}));
  EXPECT_EQ(p.status, "nothing_needed");
  EXPECT_EQ(p.unknown, (std::vector<std::string>{"numpy"}));
  EXPECT_EQ(p.origins[0]["reason"], "module_import_failed_in_target_environment");
  EXPECT_EQ(p.origins[0]["coverage"], "import_error");
  o_.coverage = nullptr;
  write("proj/plot.py", "import ROOT\n");
  p = run(made_facts({}));
  EXPECT_EQ(p.unknown, (std::vector<std::string>{"ROOT"}));
  // ROOT is known not to come from pip, so its origin carries a hint in place of a suggested
  // distribution. Declaring "root" below explains the import but still must not produce a
  // requirement.
  EXPECT_EQ(p.origins[0]["not_pip_installable"], (Json{{"label", "ROOT"}, {"hint", "own_env"}}));
  EXPECT_FALSE(p.origins[0].contains("suggested_distribution"));
  write("proj/requirements.txt", "root\n");
  p = run(made_facts({}));
  EXPECT_TRUE(p.missing.empty());
  EXPECT_TRUE(p.requirements.empty());
  ASSERT_EQ(p.not_pip_installable.size(), 1u);
  EXPECT_EQ(p.not_pip_installable[0], (Json{{"name", "ROOT"}, {"distribution", "root"}, {"hint", "own_env"},
                                             {"sources", {"requirements.txt"}}, {"imports", {"ROOT"}}}));
}

TEST_F(Plan, PackagesTheUserNames) {
  write("proj/plot.py", "import my_lab_tools\nimport numpy\n");
  o_.user_specified = {{"my_lab_tools", "my-lab-tools>=1.2"}};
  JointPlan p = run(made_facts({}));
  // The package named by the user comes after those the planner resolved itself, although the
  // script imports it first.
  EXPECT_EQ(names_in(p.missing), (std::vector<std::string>{"numpy", "my_lab_tools"}));
  EXPECT_EQ(p.requirements, (std::vector<std::string>{"numpy", "my-lab-tools>=1.2"}));
  ASSERT_EQ(p.user_specified.size(), 1u);
  EXPECT_EQ(p.user_specified[0]["requirement"], "my-lab-tools>=1.2");
  EXPECT_EQ(p.user_specified[0]["verified_source"], false);
  EXPECT_TRUE(p.unknown.empty());
  // Returns the rejection as text so that kind, import name and message are checked together. It
  // leaves o_.user_specified set to the last rejected value, so the test assigns it again before
  // the next plan.
  auto rejected = [&](const std::map<std::string, std::string>& given) {
    o_.user_specified = given;
    try {
      run(made_facts({}));
    } catch (const UserSpecifiedRejected& e) {
      return e.kind + " " + e.import_name + " " + e.what();
    }
    return std::string("accepted");
  };
  // numpy already resolves without help, so an override is refused. Further down, "root" is
  // refused for another reason: it is a valid requirement, but not one that pip can install.
  EXPECT_EQ(rejected({{"numpy", "numpy"}}), "not_applicable numpy not_applicable: numpy");
  EXPECT_EQ(rejected({{"my_lab_tools", "pip install my-lab-tools"}}),
            "invalid_requirement my_lab_tools invalid_requirement: my_lab_tools");
  EXPECT_EQ(rejected({{"my_lab_tools", "root"}}), "not_applicable my_lab_tools not_applicable: my_lab_tools");
  // In hash mode a user's package without a hash blocks the plan, as it can't be checked like the
  // locked ones.
  write("proj/requirements.txt", "numpy==1.26.4 --hash=sha256:" + std::string(64, 'c') + "\n");
  o_.user_specified = {{"my_lab_tools", "my-lab-tools"}};
  p = run(made_facts({}));
  EXPECT_EQ(codes_of(p), (std::vector<std::string>{"dependency_hashes_incomplete"}));
  EXPECT_EQ(p.blocked[0]["user_specified"], Json::array({"my_lab_tools"}));
}

TEST_F(Plan, SearchPathChangesDeferOrPointAtFolders) {
  // The argument is only known at run time, so my_lab_tools may lie in a folder the scan can't
  // see. It is deferred instead of being called unknown, until extra_imports names it explicitly.
  write("proj/plot.py", "import sys\nsys.path.insert(0, compute())\nimport my_lab_tools\n");
  JointPlan p = run(made_facts({}));
  EXPECT_TRUE(p.unknown.empty());
  EXPECT_EQ(p.deferred_unverified, (std::vector<std::string>{"my_lab_tools"}));
  o_.extra_imports = {"my_lab_tools"};
  EXPECT_EQ(run(made_facts({})).unknown, (std::vector<std::string>{"my_lab_tools"}));
  o_.extra_imports = {};
  mkdir("proj/lib");
  // This path can be worked out from the source as proj/lib. The folder exists without the module,
  // which points to a missing local file, so no distribution is suggested.
  write("proj/plot.py", "import os, sys\nsys.path.append(os.path.join(os.path.dirname(__file__), 'lib'))\nimport my_lab_tools\n");
  p = run(made_facts({}));
  ASSERT_EQ(p.origins.size(), 1u);
  EXPECT_EQ(p.origins[0]["local_module_missing"], (Json{{"search_dirs", {"lib"}}}));
  EXPECT_FALSE(p.origins[0].contains("suggested_distribution"));
}

TEST_F(Plan, TheIdentityIsTheSameOnAnyPath) {
  write("proj/plot.py", "import numpy\n");
  write("other/place/plot.py", "import numpy\n");
  const JointPlan a = run(made_facts({}, "/one/bin/python"));
  // Both the project folder and the interpreter path differ from the first plan, so neither may
  // enter the identity. Changing a single marker below does change it.
  const JointPlan b = plan(root_ / "other/place", "plot.py", made_facts({}, "/two/bin/python"), TARGET_PROJECT_VENV, o_);
  EXPECT_EQ(a.identity, b.identity);
  EXPECT_EQ(a.identity.size(), 16u);
  EXPECT_EQ(a.marker_env_digest, short_digest(Json(linux_env())));
  auto other = std::make_shared<TargetFacts>(*made_facts({}));
  other->marker_env["python_version"] = "3.13";
  EXPECT_NE(run(other).identity, a.identity);
  // The payload's keys, in order.
  std::vector<std::string> keys;
  const Json payload = a.to_payload();
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  // Key order is part of the contract. The plan has no declared gaps, and declared_gaps_total,
  // read in an earlier test, is absent here.
  EXPECT_EQ(keys, (std::vector<std::string>{"plan_version", "status", "target_kind", "script", "needed", "missing",
                                            "satisfied", "unknown", "possible", "unused", "origins", "requirements",
                                            "constraints", "hashes", "require_hashes", "adapter", "blocked", "selection",
                                            "scan", "facts", "marker_env_digest", "identity", "inputs_digest"}));
  // The inputs digest follows the bytes of the files the scan read.
  const std::string before = a.inputs_digest;
  // Two trailing spaces leave the imports as they were, but the inputs digest covers bytes and not
  // meaning.
  write("proj/plot.py", "import numpy  \n");
  EXPECT_NE(run(made_facts({})).inputs_digest, before);
}

// Installed evidence through a static index of a fake environment.
class IndexedPlan : public Plan {
 protected:
  void SetUp() override {
    Plan::SetUp();
    write("env/pyvenv.cfg", "version = 3.12.1\n");
    site_ = mkdir("env/lib/python3.12/site-packages");
  }
  // Lays out an installed distribution: metadata, its files and a RECORD that lists them with
  // empty hash and size fields. RECORD ties a module to its distribution, and INSTALLER tells who
  // put it there.
  void dist(const std::string& name, const std::string& version, const std::vector<std::string>& files,
            const std::string& installer = "pip\n") {
    const std::string info = "env/lib/python3.12/site-packages/" + name + "-" + version + ".dist-info/";
    write(info + "METADATA", "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n");
    std::string record;
    for (const auto& f : files) {
      write("env/lib/python3.12/site-packages/" + f);
      record += f + ",,\n";
    }
    write(info + "RECORD", record);
    write(info + "INSTALLER", installer);
  }
  // The installed map is separate from what dist() wrote, so a test must keep the two in step,
  // with hyphenated names here for the underscored folders. The cache is cleared because the paths
  // stay the same while the folder's content changes.
  Facts env_facts(std::map<std::string, std::string> installed) {
    auto f = std::make_shared<TargetFacts>();
    f->python = (root_ / "env/bin/python").string();
    f->marker_env = linux_env();
    f->installed = std::move(installed);
    f->prefix = (root_ / "env").string();
    f->site_roots = {site_.string()};
    f->pth_roots = f->site_roots;
    f->path_order = f->site_roots;
    reset_cache();
    return f;
  }
  void TearDown() override { reset_cache(); }
  fs::path site_;
};

TEST_F(IndexedPlan, ObservedProvidersOnlyNarrow) {
  o_.dists.reset();
  dist("opencv_python", "4.8.0", {"cv2/__init__.py"});
  dist("opencv_contrib_python", "4.8.0", {"cv2/__init__.py"});
  write("proj/plot.py", "import cv2\n");
  // Both packages own cv2/__init__.py, so the files can't say which one is meant. The plan keeps
  // both as observed and decides nothing; one declaration then settles it.
  auto facts = env_facts({{"opencv-python", "4.8.0"}, {"opencv-contrib-python", "4.8.0"}});
  JointPlan p = run(facts);
  EXPECT_EQ(p.unknown, (std::vector<std::string>{"cv2"}));
  EXPECT_EQ(p.origins[0]["reason"], "module_origin_ambiguous");
  EXPECT_TRUE(p.missing.empty());
  EXPECT_TRUE(p.requirements.empty());
  ASSERT_EQ(p.provider_decisions.size(), 1u);
  EXPECT_EQ(p.provider_decisions[0]["action"], "undecided");
  EXPECT_EQ(p.provider_decisions[0]["observed"].size(), 2u);
  write("proj/requirements.txt", "opencv-contrib-python\n");
  p = run(facts);
  EXPECT_TRUE(p.unknown.empty());
  ASSERT_EQ(p.satisfied.size(), 1u);
  EXPECT_EQ(p.satisfied[0]["distribution"], "opencv-contrib-python");
  EXPECT_EQ(p.provider_decisions[0]["action"], "satisfied");
  EXPECT_EQ(p.provider_decisions[0]["basis"], "project_declared");
}

TEST_F(IndexedPlan, AnIncompleteIndexLeavesMissingNamesOpen) {
  o_.dists.reset();
  // A .pth line starting with "import" is run as code at start-up and could make further modules
  // importable. Not finding numpy in the folder is then no proof that it is missing, so it stays
  // unverified.
  write("env/lib/python3.12/site-packages/hook.pth", "import os; os.environ.setdefault('X', '1')\n");
  write("proj/plot.py", "import numpy\n");
  JointPlan p = run(env_facts({}));
  EXPECT_TRUE(p.missing.empty());
  EXPECT_EQ(p.unknown, (std::vector<std::string>{"numpy"}));
  EXPECT_EQ(p.origins[0]["reason"], "unverified");
  fs::remove(site_ / "hook.pth");
  // env_facts must be called again after the hook is removed, since it clears the index built
  // while the hook was there.
  p = run(env_facts({}));
  EXPECT_EQ(names_in(p.missing), (std::vector<std::string>{"numpy"}));
}

TEST_F(IndexedPlan, AConfirmedReproducibleProviderSatisfiesAnUnknownName) {
  o_.dists.reset();
  // The import name labtools can't be derived from lab-tools by swapping characters, so only the
  // RECORD links the two.
  dist("lab_tools", "1.0", {"labtools/__init__.py"});
  write("proj/plot.py", "import labtools\n");
  JointPlan p = run(env_facts({{"lab-tools", "1.0"}}));
  EXPECT_TRUE(p.unknown.empty()) << p.to_payload().dump();
  EXPECT_TRUE(p.missing.empty());
  EXPECT_EQ(p.status, "nothing_needed");
  // Installed by conda: not reproducible, so it stays unknown.
  reset_cache();
  fs::remove_all(site_);
  site_ = mkdir("env/lib/python3.12/site-packages");
  dist("lab_tools", "1.0", {"labtools/__init__.py"}, "conda\n");
  p = run(env_facts({{"lab-tools", "1.0"}}));
  EXPECT_EQ(p.unknown, (std::vector<std::string>{"labtools"}));
}

}  // namespace
