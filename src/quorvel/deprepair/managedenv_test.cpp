/*
 * Exercises the managed environment module through its public functions, with real files in
 * temporary folders. Most tests follow one path: register a generation, put an interpreter in its
 * folder, activate it, then read the result back through the view, the ledger or the raw manifest.
 * The interpreters are mostly small shell scripts, so only one test builds real virtual
 * environments. Interrupted work is simulated by writing records that name a process already
 * reaped. The base search tests replace process-wide services, which have to be put back
 * afterwards.
 */
#include "quorvel/deprepair/managedenv.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/testenv.h"
#include "quorvel/envs/bootstrap.h"

#include <set>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using quorvel::core::Json;
namespace me = quorvel::managedenv;

namespace {

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, so a missing file shows up as a failed comparison and not as an exception.
std::string read_managed_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent folders first, so a test can plant a manifest or interpreter before anything
// is registered. The stream is a temporary that closes at the end of its statement, so the text is
// complete before the mode changes and before the script is run.
void write_managed_text(const fs::path& p, const std::string& text, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  if (exec) ::chmod(p.c_str(), 0755);
}

// Optional second base for the real venv test, which skips this path when the file is not there.
const char* PYENV_PYTHON = "/root/.pyenv/versions/3.12.1/bin/python3.12";

// Base fixture. It makes the project folder and nothing else, so a test begins without a manifest
// and gets one by registering a generation or by writing the text itself.
class ManagedEnv : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    project_ = root_ / "proj";
    fs::create_directories(project_);
  }
  // A generation's folder with a stand-in interpreter, no venv made.
  void fake_interpreter(const std::string& gen) { write_managed_text(me::generation_python(project_, gen), "#!/bin/sh\n", true); }
  fs::path project_;
};

}  // namespace

// Pins the id rules and the folder layout. An id becomes a folder name under `envs/`, so a slash
// or `..` in it would lead to another place than the generation's own folder.
TEST_F(ManagedEnv, GenerationIdsAndFolders) {
  for (const char* bad : {"G1", "g/1", "", "..", "g 1", "ä"})
    EXPECT_THROW(me::check_generation_id(bad), me::InvalidArgument) << bad;
  // The loop has already shown that G1 throws, so this block looks only at the message, which is
  // compared whole: rewording it or dropping the quoted id fails here.
  try {
    me::check_generation_id("G1");
  } catch (const me::InvalidArgument& e) {
    EXPECT_EQ(e.message(), "代号不合形状: 'G1'");
  }
  EXPECT_NO_THROW(me::check_generation_id("legacy"));
  EXPECT_NO_THROW(me::check_generation_id("g0123456789ab-2"));
  EXPECT_EQ(me::project_fingerprint(project_).size(), 16u);
  EXPECT_EQ(me::env_dir(project_), data_ / "environments" / me::project_fingerprint(project_));
  // `legacy` is the one id here that does not map to `envs/<id>`: it stands for the single `venv`
  // folder of the old layout.
  EXPECT_EQ(me::generation_dir(project_, "legacy"), me::env_dir(project_) / "venv");
  EXPECT_EQ(me::generation_python(project_, "g1"), me::env_dir(project_) / "envs" / "g1" / "bin" / "python");
  // Another project gets its own folder.
  EXPECT_NE(me::env_dir(root_ / "other"), me::env_dir(project_));
}

// Follows two generations through registration, activation, a failed check and retirement. The
// steps build on one another: the names, counts and states checked later come from the earlier
// calls, so inserting a registration changes the results further down.
TEST_F(ManagedEnv, RegisterActivateAndTheView) {
  // Without a manifest the view still carries all its keys, with empty values. The whole object is
  // compared, so a key added to the empty view has to be added here too.
  EXPECT_EQ(me::state(project_),
            (Json{{"exists", false}, {"state", ""}, {"python_version", ""}, {"active_generation", ""},
                  {"generations", Json::array()}, {"installed", Json::array()}, {"created_at", 0}}));
  me::register_generation(project_, "g0123456789ab", {"numpy==2.0"}, {"c"}, "0123456789abcdef", "/usr/bin/python3");
  fake_interpreter("g0123456789ab");
  // Registered, not active: no usable interpreter although the file exists.
  EXPECT_FALSE(me::python_of(project_));
  // A generation that is neither active nor ready may be registered again, and its record is then
  // replaced. The view later counts one requirement, not two, because numpy==2.1 took the place of
  // numpy==2.0.
  me::register_generation(project_, "g0123456789ab", {"numpy==2.1"}, {}, "0123456789abcdef", "/usr/bin/python3");
  // The id is `g` plus the first 12 characters of the identity, with a number added when that name
  // is taken. 0123456789abcdef gives g0123456789ab, which is registered, so the answer is
  // g0123456789ab-2.
  EXPECT_EQ(me::fresh_generation(project_, "0123456789abcdef"), "g0123456789ab-2");
  me::register_generation(project_, "g0123456789ab-2", {}, {}, "0123456789abcdef", "/usr/bin/python3", "cpython-x");
  // This identity differs only after the 12th character, so it shares the stem 0123456789ab with
  // the two registered generations and gets the next number, 3.
  EXPECT_EQ(me::fresh_generation(project_, "0123456789abffff"), "g0123456789ab-3");
  EXPECT_THROW(me::activate(project_, "gnever"), me::InvalidArgument);
  std::vector<Json> ledger;
  // 70 entries against a limit of 64: the oldest six, pkg0 to pkg5, are dropped and the ledger
  // begins at pkg6. The empty reason is deliberate input too, as the view must report it as
  // missing_dependency.
  for (int i = 0; i < 70; ++i) ledger.push_back(me::ledger_entry("", "pkg" + std::to_string(i), "", "1", ""));
  me::activate(project_, "g0123456789ab", "3.11.2", ledger);
  EXPECT_EQ(me::python_of(project_), me::generation_python(project_, "g0123456789ab"));
  // No interpreter was ever written for this second generation and it is not active, so the answer
  // depends on where the path lies, not on the file or on the active pointer.
  EXPECT_TRUE(me::is_managed_python(project_, me::generation_python(project_, "g0123456789ab-2")));
  EXPECT_FALSE(me::is_managed_python(project_, "/usr/bin/python3"));
  auto entries = me::ledger_entries(project_);
  ASSERT_EQ(entries.size(), 64u);
  EXPECT_EQ(entries.front()["distribution"], "pkg6");
  // Active or ready generations are never registered again.
  EXPECT_THROW(me::register_generation(project_, "g0123456789ab", {}, {}, "x", "/usr/bin/python3"),
               me::InvalidArgument);
  Json view = me::state(project_);
  EXPECT_TRUE(view["exists"].get<bool>());
  EXPECT_EQ(view["active_generation"], "g0123456789ab");
  EXPECT_EQ(view["python_version"], "3.11.2");
  ASSERT_EQ(view["generations"].size(), 2u);
  EXPECT_EQ(view["generations"][0]["requirements"], 1);
  EXPECT_EQ(view["installed"][0]["reason"], "missing_dependency");
  Json m = *me::read_manifest(project_);
  EXPECT_EQ(m["generations"]["g0123456789ab-2"]["base_source"], "private_python");
  EXPECT_EQ(m["generations"]["g0123456789ab-2"]["base_runtime"], "cpython-x");
  // Only the second generation was registered with a runtime id. The first one has none and adds
  // no empty name to the list.
  EXPECT_EQ(me::referenced_base_runtimes(), std::vector<std::string>{"cpython-x"});
  // A failed check on the active generation makes it unusable.
  me::mark_incomplete(project_, std::string(300, 'r'));
  EXPECT_FALSE(me::state(project_)["exists"].get<bool>());
  // The 300 character reason is cut to REASON_CHARS, 200. The interpreter file is still in place
  // here, so it is the state alone that makes the environment unusable.
  EXPECT_EQ(me::read_manifest(project_)->at("incomplete_reason").get<std::string>().size(), 200u);
  me::mark_ready(project_);
  EXPECT_TRUE(me::python_of(project_));
  // Retirement never takes the active one; a throwing predicate keeps.
  me::register_generation(project_, "gfeed", {}, {}, "feed", "/usr/bin/python3");
  fake_interpreter("gfeed");
  // Three generations meet the predicate's three outcomes: the active one stays whatever the
  // answer, gfeed stays because its check throws, and g0123456789ab-2 goes because it is reported
  // as not in use. An unknown answer therefore counts as in use.
  auto removed = me::retire_unused(project_, [&](const fs::path& p) {
    if (p == me::generation_python(project_, "gfeed")) throw std::runtime_error("?");
    return false;
  });
  EXPECT_EQ(removed, std::vector<std::string>{"g0123456789ab-2"});
  EXPECT_TRUE(fs::exists(me::generation_dir(project_, "gfeed")));
  EXPECT_TRUE(fs::exists(me::generation_dir(project_, "g0123456789ab")));
}

// Ledger entries are matched by normalised distribution name: scikit-learn, Scikit_Learn and
// scikit.learn are one package, whatever the case or separator.
TEST_F(ManagedEnv, LedgerNamesAreOneDistribution) {
  me::register_generation(project_, "g1", {}, {}, "1", "/usr/bin/python3");
  me::record_install(project_, me::ledger_entry("sklearn", "scikit-learn", "", "1.4", "missing_dependency"));
  me::record_install(project_, me::ledger_entry("numpy", "numpy", "", "", "user_requested", "."));
  me::record_install(project_, me::ledger_entry("sklearn", "Scikit_Learn", ">=1", "1.5", "missing_dependency"));
  auto entries = me::ledger_entries(project_);
  ASSERT_EQ(entries.size(), 2u);
  // The third record replaces the first and goes to the end, so numpy moves up to index 0 and the
  // spelling kept is that of the latest install.
  EXPECT_EQ(entries[1]["distribution"], "Scikit_Learn");
  EXPECT_EQ(entries[0]["scope"], ".");
  // An entry with a resolved version is pinned with `==`; numpy was recorded without one and is
  // listed by its bare name. The requested specifier `>=1` does not appear.
  EXPECT_EQ(me::installed_requirements(project_), (std::vector<std::string>{"numpy", "Scikit_Learn==1.5"}));
  EXPECT_TRUE(me::forget_install(project_, "scikit.learn"));
  EXPECT_FALSE(me::forget_install(project_, "scikit.learn"));
  EXPECT_FALSE(me::installed_entry(project_, "scikit-learn"));
}

TEST_F(ManagedEnv, ManifestOfAnotherSchemaIsNeverOverwritten) {
  const std::string later = "{\"schema\": 2, \"created_by_quorvel\": true, \"active\": \"g9\", "
                            "\"generations\": {\"g9\": {\"state\": \"ready\"}}}";
  write_managed_text(me::manifest_path(project_), later);
  // With the interpreter present, the empty python_of below can only come from the schema, not
  // from a missing file.
  fake_interpreter("g9");
  EXPECT_FALSE(me::read_manifest(project_));
  EXPECT_FALSE(me::python_of(project_));
  EXPECT_FALSE(me::active_generation(project_));
  EXPECT_TRUE(me::generations(project_).empty());
  EXPECT_FALSE(me::state(project_)["exists"].get<bool>());
  // These three calls return without an exception although they cannot save anything. Registration
  // is different: its caller would go on to build an environment nobody recorded, so it throws.
  me::touch(project_);
  me::mark_ready(project_);
  me::record_install(project_, me::ledger_entry("", "numpy", "", "", ""));
  try {
    me::register_generation(project_, "g1", {}, {}, "1", "/usr/bin/python3");
    ADD_FAILURE() << "registered over a later manifest";
  } catch (const me::WriteFailed& e) {
    EXPECT_EQ(e.code(), "managed_env_write_failed");
  }
  // Compared as text, not as parsed JSON, so even a rewrite that kept the same values but changed
  // the spacing would fail.
  EXPECT_EQ(read_managed_text(me::manifest_path(project_)), later);
  // One without the creation mark is not ours to keep: registering starts afresh.
  write_managed_text(me::manifest_path(project_), "{\"schema\": 1}");
  EXPECT_FALSE(me::read_manifest(project_));
  me::register_generation(project_, "g1", {}, {}, "1", "/usr/bin/python3");
  EXPECT_TRUE(me::read_manifest(project_));
}

// The old manifest has neither `active` nor `generations`. Readers treat its `venv` folder as the
// active generation `legacy`, and the first registration writes that down as a real record.
TEST_F(ManagedEnv, OldLayoutIsTakenOverAsLegacy) {
  write_managed_text(me::manifest_path(project_),
             "{\"schema\": 1, \"created_by_quorvel\": true, \"state\": \"ready\", \"python_version\": \"3.11.2\", "
             "\"created_at\": 5, \"future_key\": [1]}");
  fake_interpreter("legacy");
  EXPECT_EQ(me::active_generation(project_), "legacy");
  EXPECT_EQ(me::python_of(project_), me::env_dir(project_) / "venv" / "bin" / "python");
  me::register_generation(project_, "g2", {}, {}, "2", "/usr/bin/python3");
  Json m = *me::read_manifest(project_);
  EXPECT_EQ(m["active"], "legacy");
  EXPECT_EQ(m["generations"]["legacy"]["state"], "ready");
  EXPECT_EQ(m["future_key"], Json::array({1}));  // keys it does not know survive
  fake_interpreter("g2");
  me::activate(project_, "g2");
  // Once g2 is active the old layout is retired like any other unused generation, and its `venv`
  // folder goes with it.
  EXPECT_EQ(me::retire_unused(project_, [](const fs::path&) { return false; }), std::vector<std::string>{"legacy"});
  EXPECT_FALSE(fs::exists(me::env_dir(project_) / "venv"));
}

// A taken-over manifest gains "generations" and "active" in one write; with
// 3 or 7 members of its own, the second of them makes the object grow, and
// the new generation must still be what is saved.
TEST_F(ManagedEnv, OldLayoutOfAnySizeKeepsTheGenerationRegisteredWithIt) {
  const std::vector<std::string> layouts = {
      "{\"schema\": 1, \"created_by_quorvel\": true, \"python_version\": \"3.11.2\"}",
      "{\"schema\": 1, \"created_by_quorvel\": true, \"python_version\": \"3.11.2\", \"created_at\": 5, "
      "\"a\": 1, \"b\": 2, \"c\": 3}",
  };
  for (const auto& text : layouts) {
    SCOPED_TRACE(text);
    // Replaces the manifest left by the previous round, so that g2 is again registered over a
    // layout without generations.
    write_managed_text(me::manifest_path(project_), text);
    fake_interpreter("legacy");
    me::register_generation(project_, "g2", {"numpy==2.0"}, {}, "2", "/usr/bin/python3");
    const Json m = *me::read_manifest(project_);
    EXPECT_EQ(m["active"], "legacy");
    // Stops the test before the next line indexes g2, since `m` is const and a missing key cannot
    // be added by reading it.
    ASSERT_TRUE(m["generations"].contains("g2"));
    EXPECT_EQ(m["generations"]["g2"]["requirements"], Json::array({"numpy==2.0"}));
    EXPECT_TRUE(m["generations"].contains("legacy"));
  }
}

// Runs the full install path with real interpreters: choose an id, register, build, ask for the
// version, activate. It needs /usr/bin/python3 with a working venv module.
TEST_F(ManagedEnv, RealVenvsFromDebianAndPyenvInterpreters) {
  std::vector<std::string> bases = {"/usr/bin/python3"};
  if (fs::exists(PYENV_PYTHON)) bases.push_back(PYENV_PYTHON);
  for (const auto& base : bases) {
    // The number is the same in each round; the file name tells the projects apart. With both
    // bases present they are p2python3 and p2python3.12.
    const fs::path project = root_ / ("p" + std::to_string(bases.size()) + fs::path(base).filename().string());
    fs::create_directories(project);
    const std::string gen = me::fresh_generation(project, "abcdefabcdef00");
    me::register_generation(project, gen, {}, {}, "abcdefabcdef00", base);
    auto [ok, detail] = me::create_generation_venv(project, gen, base);
    ASSERT_TRUE(ok) << detail;
    const fs::path python = me::generation_python(project, gen);
    // pip comes with it, the base's own packages do not.
    const std::string cfg = read_managed_text(me::generation_dir(project, gen) / "pyvenv.cfg");
    EXPECT_NE(cfg.find("include-system-site-packages = false"), std::string::npos) << cfg;
    EXPECT_TRUE(fs::exists(me::generation_dir(project, gen) / "bin" / "pip"));
    const std::string version = me::python_version_of(python);
    // Two dots mean a full version such as 3.11.2, not just major.minor.
    EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 2) << version;
    me::activate(project, gen, version);
    Json view = me::state(project);
    EXPECT_TRUE(view["exists"].get<bool>());
    EXPECT_EQ(view["python_version"], version);
  }
}

TEST_F(ManagedEnv, CreationFailuresSayWhy) {
  // A base whose venv exits 0 and leaves no interpreter.
  const fs::path quiet = root_ / "quiet-python";
  // The script is run as `<base> -m venv <folder>`, so `$3` is the generation's folder. It leaves
  // only `lib` there, and the expected detail lists that folder to show what was made.
  write_managed_text(quiet, "#!/bin/sh\nmkdir -p \"$3/lib\"\nexit 0\n", true);
  me::register_generation(project_, "g1", {}, {}, "1", quiet);
  auto [ok, detail] = me::create_generation_venv(project_, "g1", quiet);
  EXPECT_FALSE(ok);
  EXPECT_EQ(detail, "`" + quiet.string() + " -m venv` 退出码 0，没有任何输出；venv 退出 0 但没有 python（目录里：['lib']）");
  // An interpreter that is made but cannot start.
  const fs::path broken = root_ / "broken-python";
  // This base does create `bin/python`, but that script prints to stderr and exits with 3. Exit
  // code 0 from venv is thus not enough: the new interpreter must also start.
  write_managed_text(broken, "#!/bin/sh\nmkdir -p \"$3/bin\"\nprintf '#!/bin/sh\\necho no base >&2\\nexit 3\\n' > \"$3/bin/python\"\n"
                     "chmod +x \"$3/bin/python\"\necho made\n", true);
  auto [ok2, detail2] = me::create_generation_venv(project_, "g1", broken);
  EXPECT_FALSE(ok2);
  // The detail quotes what the inner interpreter wrote to stderr, not the `made` printed by the
  // base, so the message points at the part that failed.
  EXPECT_EQ(detail2, "venv 建成但里面的解释器起不来（`" + me::generation_python(project_, "g1").string() +
                         "` 退出码 3）: no base");
}

TEST_F(ManagedEnv, SnapshotsKeepTheLastTwelve) {
  // Three writes span at most two seconds, so at least two share a stamp;
  // a write in the same second as another replaces its file.
  std::set<std::string> written;
  for (int i = 0; i < 3; ++i) {
    auto path = me::record_snapshot(project_, "after-install numpy", "numpy==2\n");
    ASSERT_TRUE(path);
    written.insert(path->filename().string());
  }
  auto names = me::list_snapshots(project_);
  EXPECT_LT(written.size(), 3u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), written) << "same label, same second: one file";
  // The space in the label becomes a hyphen in the file name: `after-install numpy` ends as
  // `-after-install-numpy.txt`.
  for (const auto& n : names) EXPECT_TRUE(quorvel::core::ends_with(n, "-after-install-numpy.txt")) << n;
  // The 14 labels, s10 to s23, all differ, so none replaces another even within one second. With
  // the one or two files from above that makes 15 or 16, which are cut to 12.
  for (int i = 0; i < 14; ++i) me::record_snapshot(project_, "s" + std::to_string(10 + i), "");
  names = me::list_snapshots(project_);
  EXPECT_EQ(names.size(), 12u);
}

namespace {

// Stand-in interpreters that report a version; the base search visits
// them in the given order.
class BasePick : public ManagedEnv {
 protected:
  void SetUp() override {
    ManagedEnv::SetUp();
    // Saved before any test changes them. The services are global to the process, so a replaced
    // candidate list would otherwise reach tests that run later.
    saved_ = quorvel::bootstrap::installed_services();
  }
  void TearDown() override {
    quorvel::bootstrap::set_services(saved_);
    ManagedEnv::TearDown();
  }
  // Makes one script per version, in folders py0, py1 and so on, with the same file name. Each
  // prints its version whatever its arguments are, and `paths_` keeps the order so that a test can
  // name the expected pick by index.
  void candidates(const std::vector<std::string>& versions) {
    std::vector<quorvel::bootstrap::ChainCandidate> list;
    int i = 0;
    for (const auto& v : versions) {
      const fs::path p = root_ / ("py" + std::to_string(i++)) / "python3";
      write_managed_text(p, "#!/bin/sh\necho " + v + "\n", true);
      list.push_back({p.string(), "system"});
      paths_.push_back(p);
    }
    // Starts from the saved services and swaps only the candidate list. The lambda holds its own
    // copy of `list`, because it is called after this function has returned.
    auto s = saved_;
    s.chain_candidates = [list] { return list; };
    quorvel::bootstrap::set_services(s);
  }
  quorvel::bootstrap::Services saved_;
  std::vector<fs::path> paths_;
};

}  // namespace

TEST_F(BasePick, RangesSpecifiersAndRejectedVersions) {
  candidates({"3.11.2", "3.12.1", "3.12.1"});
  // All three candidates lie in 3.11 <= version < 3.13. The newest minor wins over the first in
  // order, and of the two equal 3.12.1 the earlier one is taken, hence index 1.
  auto p = me::base_pick(me::MinorRange{{3, 11}, {3, 13}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->first, paths_[1]);
  EXPECT_EQ(p->second, "3.12");
  // Without a range or specifier the order decides: the first usable candidate, 3.11.2, is taken
  // although newer ones follow.
  auto first = me::base_pick();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, paths_[0]);
  EXPECT_EQ(first->second, "3.11");
  // The specifier compares the patch level as well: 3.11.2 fails `>=3.12.1` and the next candidate
  // meets it exactly. Text that is not a specifier gives no pick at all, as the next line shows,
  // so it is not treated as no limit.
  EXPECT_EQ(me::base_pick(std::nullopt, true, ">=3.12.1")->first, paths_[1]);
  EXPECT_FALSE(me::base_pick(std::nullopt, true, "not a specifier"));
  EXPECT_TRUE(me::rejected_python_versions().empty());
}

TEST_F(BasePick, OnlyAnOldPythonGivesNothingAndIsRemembered) {
  candidates({"3.9.7", "3.9.7"});
  EXPECT_FALSE(me::base_pick());
  // Both candidates report 3.9.7, but the version is remembered once.
  EXPECT_EQ(me::rejected_python_versions(), std::vector<std::string>{"3.9.7"});
}

TEST_F(ManagedEnv, OldLayoutVenvIsReusedAndTheWholeFolderRemoved) {
  EXPECT_FALSE(me::remove(project_)) << "nothing to remove";
  fake_interpreter("legacy");
  write_managed_text(me::manifest_path(project_), "{\"schema\": 1, \"created_by_quorvel\": true, \"state\": \"ready\"}");
  // An existing interpreter of the active (here the old) layout is kept unchanged.
  auto [ok, detail] = me::create_venv(project_, "/nonexistent/python");
  EXPECT_TRUE(ok);
  EXPECT_EQ(detail, "");
  EXPECT_TRUE(me::remove(project_));
  EXPECT_FALSE(fs::exists(me::env_dir(project_)));
  EXPECT_FALSE(me::state(project_)["exists"].get<bool>());
}

namespace {

// A process that is gone: a child that has already been reaped.
quorvel::core::ProcessIdentity gone_engine() {
  pid_t p = fork();
  // `_exit` ends the child at once, without running the test program's exit handlers or flushing
  // its buffers a second time.
  if (p == 0) _exit(0);
  // Read before waitpid: until the child is reaped its pid stays reserved, so this cannot describe
  // some other process.
  auto id = quorvel::core::process_identity(p);
  int st = 0;
  waitpid(p, &st, 0);
  if (!id) {  // it ended before it could be read: any identity of a dead pid does
    id = quorvel::core::process_identity(getpid());
    id->pid = p;
  }
  return *id;
}

// The shape in which a process is named in running records and in the `mutating` mark. The keys
// must match what the module reads, or the planted records would not be understood.
Json identity_record(const quorvel::core::ProcessIdentity& id) {
  return Json{{"pid", id.pid}, {"start_ticks", id.start_ticks}, {"boot_id", id.boot_id}};
}

}  // namespace

TEST_F(ManagedEnv, AStaleChildsWholeGroupIsEndedOnlyWhenItsEngineIsGone) {
  const fs::path folder = me::env_dir(project_);
  EXPECT_EQ(me::folder_of_python(me::generation_python(project_, "g1")), folder);
  EXPECT_EQ(me::folder_of_python("/usr/bin/python3"), fs::path());
  // Two "pip" processes, each leading a group with a child of its own.
  auto start = [] {
    quorvel::core::SpawnOptions o;
    // The shell stays in `wait` while its background `sleep` runs, so each group has two members.
    // Ending only the leader would leave the sleep behind, and the group check below would notice.
    o.argv = {"/bin/sh", "-c", "sleep 300 & wait"};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = quorvel::core::Stdio::Null;
    return quorvel::core::Process::spawn(o);
  };
  auto stale = start(), live = start();
  auto stale_id = quorvel::core::process_identity(stale.pid());
  auto live_id = quorvel::core::process_identity(live.pid());
  ASSERT_TRUE(stale_id && live_id);
  const auto me_now = quorvel::core::process_identity(getpid());
  // The two records differ in their engine: this one names a dead process, the next one names the
  // test process itself. That difference alone decides which group is ended.
  write_managed_text(folder / me::RUNNING_DIR / (std::to_string(stale.pid()) + ".json"),
                     Json{{"child", identity_record(*stale_id)}, {"engine", identity_record(gone_engine())}}.dump());
  write_managed_text(folder / me::RUNNING_DIR / (std::to_string(live.pid()) + ".json"),
                     Json{{"child", identity_record(*live_id)}, {"engine", identity_record(*me_now)}}.dump());
  write_managed_text(folder / me::RUNNING_DIR / "1.json", "{broken");
  // Three records but a count of 1: the broken one is removed without counting, as no group was
  // ended for it, and the live one is left alone.
  EXPECT_EQ(me::end_stale_children(folder), 1);
  // A negative status is the signal that ended the process, here 9 for SIGKILL.
  EXPECT_EQ(stale.wait_for(std::chrono::seconds(10)), -9);
  // Its own child went with it: nothing of the group is left.
  for (int i = 0; i < 500 && ::kill(-stale.pid(), 0) == 0; ++i) usleep(10000);
  EXPECT_NE(::kill(-stale.pid(), 0), 0);
  EXPECT_FALSE(live.poll());
  EXPECT_FALSE(fs::exists(folder / me::RUNNING_DIR / (std::to_string(stale.pid()) + ".json")));
  EXPECT_FALSE(fs::exists(folder / me::RUNNING_DIR / "1.json"));
  EXPECT_TRUE(fs::exists(folder / me::RUNNING_DIR / (std::to_string(live.pid()) + ".json")));
  // Ends the second group as well; its sleep would otherwise outlive the test by minutes.
  live.kill_tree();
  // A record that a live child writes while it runs, gone when it ends.
  {
    // The test process is recorded as child and engine at once, so a stale check that ignored the
    // engine would end the test itself. Leaving the block runs the destructor, which removes the
    // file.
    me::ChildRecord rec(folder, static_cast<long>(getpid()));
    EXPECT_TRUE(fs::exists(folder / me::RUNNING_DIR / (std::to_string(getpid()) + ".json")));
    EXPECT_EQ(me::end_stale_children(folder), 0);  // its engine (this process) lives
  }
  EXPECT_FALSE(fs::exists(folder / me::RUNNING_DIR / (std::to_string(getpid()) + ".json")));
}

// Walks one generation through ready, interrupted, failed check and passed check. Each view
// depends on the mark and state left by the step before.
TEST_F(ManagedEnv, AChangeCutShortIsNeedsRepairUntilItsCheckPasses) {
  me::register_generation(project_, "g0123456789ab", {}, {}, "0123456789abcdef", "/usr/bin/python3");
  fake_interpreter("g0123456789ab");
  me::activate(project_, "g0123456789ab", "3.11.2");
  ASSERT_TRUE(me::python_of(project_));
  // A job of this engine marks and clears: nothing is taken.
  me::mark_mutating(project_, "install", "qvbig");
  // The mark is present, but its engine is this process and still alive, so the job counts as
  // running and the state stays ready.
  EXPECT_TRUE(me::take_interrupted().empty());
  EXPECT_EQ(me::state(project_)["state"], "ready");
  me::clear_mutating(project_);
  EXPECT_FALSE(me::read_manifest(project_)->contains("mutating"));
  // The mark of an engine that is gone.
  me::mark_mutating(project_, "install", "qvbig");
  Json m = *me::read_manifest(project_);
  // Imitates an engine that ended in the middle of a job: the mark is written normally, then its
  // engine is replaced by a dead process. The strict write below throws if it cannot be saved, so
  // the test does not go on with the live mark.
  m["mutating"]["engine"] = identity_record(gone_engine());
  me::write_manifest(project_, m, true);
  auto taken = me::take_interrupted();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].distribution, "qvbig");
  EXPECT_EQ(taken[0].python, me::generation_python(project_, "g0123456789ab"));
  Json view = me::state(project_);
  EXPECT_EQ(view["state"], "needs_repair");
  EXPECT_EQ(view["needs_repair"]["distribution"], "qvbig");
  EXPECT_NE(view["needs_repair"]["reason"].get<std::string>().find("qvbig"), std::string::npos);
  EXPECT_FALSE(me::python_of(project_));  // not used until repaired
  EXPECT_EQ(view["exists"], true);         // but there, to be repaired
  EXPECT_EQ(view["active_generation"], "g0123456789ab");
  EXPECT_TRUE(me::take_interrupted().empty());  // taken once
  me::settle_interrupted(taken[0], false, "qvbig 缺文件 qvbig/x.py");
  view = me::state(project_);
  EXPECT_EQ(view["state"], "needs_repair");
  EXPECT_EQ(view["exists"], true);
  // The detail of the failed check must reach the reason, so that the view says which file is
  // missing.
  EXPECT_NE(view["needs_repair"]["reason"].get<std::string>().find("qvbig/x.py"), std::string::npos);
  EXPECT_FALSE(me::read_manifest(project_)->contains("mutating"));
  // A check that passes makes it ready again.
  // Its interpreter gone, it no longer exists.
  const fs::path python = me::generation_python(project_, "g0123456789ab");
  // Renamed, not deleted, so that it can be put back for the passing check. While it is away
  // `exists` turns false: needs_repair counts as existing only with its interpreter there.
  fs::rename(python, python.string() + ".away");
  EXPECT_EQ(me::state(project_)["exists"], false);
  fs::rename(python.string() + ".away", python);
  // The same value is settled a second time, after the failed check has already removed the mark,
  // so settling does not need the mark to be present.
  me::settle_interrupted(taken[0], true, "");
  view = me::state(project_);
  EXPECT_EQ(view["exists"], true);
  EXPECT_EQ(view["state"], "ready");
  // The key is left out once the generation is ready, not kept with an empty value, so readers can
  // test for its presence.
  EXPECT_FALSE(view.contains("needs_repair"));
  EXPECT_TRUE(me::python_of(project_));
}
