// Candidate evaluation over canned probe verdicts: the probe limit keeps
// the project's hints, statuses and missing lists, the cache and its site
// fingerprint, ranking, the best entry, rejection records and the public
// projection without paths.
#include "quorvel/envs/candidates.h"

#include "core/strutil.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <tuple>

namespace quorvel::candidates {
namespace {

namespace fs = std::filesystem;

// Fixture that swaps the process-wide services for canned answers. Tests fill verdicts_ and
// generations_, call the module, then read calls_ and requests_ to see whether a probe ran or the
// cache answered.
class Candidates : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    reset_cache();
    Services s;
    // Evaluation may probe from several workers at once, so the counters and the request log are
    // written under mu_. An interpreter with no registered verdict is answered as
    // project_env_unusable.
    s.probe = [this](const ProbeRequest& r) {
      std::lock_guard<std::mutex> g(mu_);
      calls_[r.python]++;
      requests_.push_back(r);
      auto it = verdicts_.find(r.python);
      return it == verdicts_.end() ? Json{{"ok", false}, {"code", "project_env_unusable"}} : it->second;
    };
    // operator[] inserts an empty generation for an unknown interpreter, so even this lookup
    // writes to the map and needs the lock.
    s.generation = [this](const std::string& p) {
      std::lock_guard<std::mutex> g(mu_);
      return generations_[p];
    };
    set_services(s);
  }
  // The installed services capture this fixture, so they are replaced before it goes away. The
  // cache outlives the test, and a verdict left for "/a" could answer the next test that uses that
  // name.
  void TearDown() override {
    set_services({});
    reset_cache();
    TempFolders::TearDown();
  }
  // Builds a passing verdict from one value per module. "found" gives modules_ok true, any other
  // string gives false and is kept in modules_detail, and null passes through as null without
  // detail, which stands for a module nobody measured.
  static Json healthy(const std::map<std::string, Json>& modules, const std::string& version = "3.11.4",
                      const std::string& support = "verified") {
    Json ok = Json::object(), detail = Json::object();
    for (const auto& [k, v] : modules) {
      ok[k] = v.is_string() ? Json(v.get<std::string>() == "found") : v;
      if (v.is_string()) detail[k] = v;
    }
    return {{"ok", true},           {"code", ""},       {"support", support}, {"python_version", version},
            {"matplotlib_version", "3.9.2"}, {"modules_ok", ok}, {"modules_detail", detail}};
  }
  static Entry entry(const std::string& python, const std::string& source, const std::string& label = "") {
    Entry e;
    e.candidate = {python, source, label};
    return e;
  }
  // Takes mu_ itself, so it must not be called with the lock held: std::mutex is not recursive.
  int calls(const std::string& p) {
    std::lock_guard<std::mutex> g(mu_);
    return calls_[p];
  }
  std::mutex mu_;
  std::map<std::string, Json> verdicts_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> generations_;
  // Filled in the order probes run, which parallel workers need not keep equal to the input order.
  // The tests index it only after evaluating a single candidate.
  std::vector<ProbeRequest> requests_;
};

// Thirteen candidates meet a limit of twelve. The vscode hint comes last in the input yet
// survives, and /m/py11, the last conda entry, gives up its place. The result still follows the
// input order, so the hint stays at the end.
TEST_F(Candidates, TheProbeLimitKeepsTheProjectHintAndTheInputOrder) {
  std::vector<Entry> in;
  for (int i = 0; i < 12; ++i) in.push_back(entry("/m/py" + std::to_string(i), "conda"));
  in.push_back(entry("/p/.venv/bin/python", "vscode"));
  auto out = evaluate(in, {}, {});
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out.back().candidate.source, "vscode");
  EXPECT_EQ(out.front().candidate.python, "/m/py0");
  for (const auto& e : out) EXPECT_NE(e.candidate.python, "/m/py11");
}

// Six verdicts cover the ways a candidate can end: module absent, module broken, all present,
// Python out of range, timeout and failed activation. The entries go in as /a to /f, so out[0] to
// out[5] line up with them.
TEST_F(Candidates, StatusesAndMissingListsFromTheVerdict) {
  verdicts_["/a"] = healthy({{"numpy", "found"}, {"yaml", "not_found"}});
  verdicts_["/b"] = healthy({{"numpy", "import_error"}, {"yaml", "found"}});
  verdicts_["/c"] = healthy({{"numpy", "found"}, {"yaml", "found"}});
  verdicts_["/d"] = {{"ok", false}, {"code", "project_env_unsupported_python"}, {"python_version", "3.9.1"}};
  verdicts_["/e"] = {{"ok", false}, {"code", "project_env_unusable"}, {"timed_out", true}};
  verdicts_["/f"] = {{"ok", false}, {"code", "conda_launcher_unavailable"}};
  std::vector<Entry> in;
  for (const char* p : {"/a", "/b", "/c", "/d", "/e", "/f"}) in.push_back(entry(p, "conda"));
  auto out = evaluate(in, {{"numpy", "numpy"}, {"yaml", "PyYAML"}}, {});
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[0].probe_status, "module_missing");
  // The probe answers by import name, but the missing list carries the distribution: yaml is
  // reported as PyYAML.
  EXPECT_EQ(out[0].missing, std::vector<std::string>{"PyYAML"});
  EXPECT_EQ(out[0].satisfies, std::optional<bool>(false));
  EXPECT_EQ(rejection_reason(out[0])["reason"], "missing_imports");
  EXPECT_EQ(rejection_reason(out[0])["missing"], Json::array({"PyYAML"}));
  EXPECT_EQ(out[1].probe_status, "import_failed");
  EXPECT_EQ(out[1].import_failed, std::vector<std::string>{"numpy"});
  // A module that is present but fails to import appears in both lists, so missing alone does not
  // tell it from an absent one; import_failed and the status do.
  EXPECT_EQ(out[1].missing, std::vector<std::string>{"numpy"});
  EXPECT_EQ(rejection_reason(out[1])["reason"], "import_failed");
  EXPECT_EQ(out[2].probe_status, "probe_passed");
  // rejection_reason sees one entry and not the selection, so an entry that passed is called
  // outranked even when it is the winner. Leaving the winner out is the work of rejections.
  EXPECT_EQ(rejection_reason(out[2])["reason"], "outranked");
  EXPECT_EQ(out[3].probe_status, "unlaunchable");
  // A failed probe measured no modules, so the list stays empty instead of naming everything the
  // script needs.
  EXPECT_TRUE(out[3].missing.empty());
  EXPECT_EQ(rejection_reason(out[3])["reason"], "python_out_of_range");
  EXPECT_TRUE(out[4].timed_out);
  EXPECT_EQ(rejection_reason(out[4])["reason"], "probe_timeout");
  EXPECT_EQ(rejection_reason(out[5])["reason"], "activation_failed");
  // A transient activation failure is probed again next time; the others come from the cache.
  evaluate(in, {{"numpy", "numpy"}, {"yaml", "PyYAML"}}, {});
  EXPECT_EQ(calls("/f"), 2);
  EXPECT_EQ(calls("/a"), 1);
  auto b = best(out);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->candidate.python, "/c");
  Json rej = rejections(out, b);
  // Six entries less the selected /c leave five records. Each is dumped and searched for a quote
  // followed by a slash, which would show a string starting with an absolute path.
  ASSERT_EQ(rej.size(), 5u);
  for (const auto& r : rej) EXPECT_FALSE(r.dump().find("\"/") != std::string::npos) << r.dump();
}

TEST_F(Candidates, DeferredAndCacheOnlyEntriesAreUnmeasured) {
  // The null result means the probe could not say whether "mine" is importable, which is neither
  // found nor missing.
  verdicts_["/a"] = healthy({{"mine", nullptr}});
  EvaluateOptions cache_only;
  cache_only.cache_only = true;
  // The cache was emptied in SetUp, so with cache_only both entries come back unchecked and no
  // probe is started.
  auto out = evaluate({entry("/a", "conda"), entry("/b", "pyenv")}, {{"mine", "mine"}}, {}, cache_only);
  EXPECT_FALSE(out[0].checked);
  EXPECT_EQ(out[0].probe_status, "unchecked");
  EXPECT_EQ(calls("/a"), 0);
  EvaluateOptions spec;
  // A non-empty root is what switches evaluation to spec mode, and the request seen by the probe
  // carries that flag.
  spec.root = root_.string();
  out = evaluate({entry("/a", "conda")}, {{"mine", "mine"}}, {}, spec);
  EXPECT_TRUE(out[0].deferred);
  // With "mine" unmeasured, satisfies stays unset instead of false, and the reason becomes
  // not_checked. The Python version is still taken from the verdict.
  EXPECT_FALSE(out[0].satisfies.has_value());
  EXPECT_EQ(out[0].python_version, "3.11.4");
  EXPECT_EQ(rejection_reason(out[0])["reason"], "not_checked");
  ASSERT_FALSE(requests_.empty());
  EXPECT_TRUE(requests_.back().spec_mode);
  // An overlay before the run is not measured at all.
  Entry o = entry("/a", "root_overlay");
  o.overlay = {{"kind", "root"}, {"root", "/opt/root"}, {"version", "6.30.02"}};
  o.python_version = "3.11.4";
  out = evaluate({o}, {{"ROOT", "ROOT"}}, {}, spec);
  EXPECT_FALSE(out[0].checked);
  // The entry came in without a label. One is filled in even though nothing was probed, shortening
  // 6.30.02 to its first two parts.
  EXPECT_EQ(out[0].candidate.label, "ROOT 6.30");
}

TEST_F(Candidates, ASiteFolderChangeMakesTheCachedVerdictStale) {
  fs::path site = root_ / "site";
  fs::create_directories(site);
  std::ofstream(site / "a.pth") << "x";
  Json v = healthy({{"numpy", "not_found"}});
  // The folders listed in the verdict are the ones whose state is fingerprinted, so the site
  // folder has to be named here for a later change to be noticed.
  v["site_dirs"] = Json::array({site.string()});
  v["pythonpath_dirs"] = Json::array();
  verdicts_["/a"] = v;
  // Repeated and empty names are dropped before the lookup: numpy, numpy and "" become one numpy.
  // The next call asks for numpy alone and hits the same cache entry, hence a single probe.
  EXPECT_EQ(imports_missing("/a", {"numpy", "numpy", ""}), std::vector<std::string>{"numpy"});
  EXPECT_EQ(imports_missing("/a", {"numpy"}), std::vector<std::string>{"numpy"});
  EXPECT_EQ(calls("/a"), 1);
  ASSERT_TRUE(cached_probe("/a", {"numpy"}));
  // A new folder inside the site changes its fingerprint. cached_probe then returns nothing
  // without probing, and it is the following imports_missing call that raises the count to 2.
  fs::create_directories(site / "numpy");
  EXPECT_FALSE(cached_probe("/a", {"numpy"}));
  imports_missing("/a", {"numpy"});
  EXPECT_EQ(calls("/a"), 2);
  // A new generation is another environment: the old verdict is never found.
  generations_["/a"] = "rebuilt";
  EXPECT_FALSE(cached_probe("/a", {"numpy"}));
  // Names not measured are not missing.
  verdicts_["/b"] = healthy({});
  EXPECT_TRUE(imports_missing("/b", {"scipy"}).empty());
}

TEST_F(Candidates, RememberedChecksAreStoredOnlyForTheGenerationProbed) {
  Json v = healthy({{"numpy", "found"}});
  generations_["/a"] = "g1";
  // The caller says the check ran under g0 while the environment is now at g1, so the verdict is
  // not stored. The same call with g1 is.
  remember_probe("/a", {"numpy"}, v, false, std::string("g0"));
  EXPECT_FALSE(cached_probe("/a", {"numpy"}));
  remember_probe("/a", {"numpy"}, v, false, std::string("g1"));
  ASSERT_TRUE(cached_probe("/a", {"numpy"}));
  remember_probe("/b", {}, v);
  EXPECT_FALSE(cached_probe("/b", {}));
  // The launcher failure is transient, so remembering it explicitly leaves no cached verdict
  // either.
  remember_probe("/c", {"numpy"}, {{"ok", false}, {"code", "conda_launcher_unavailable"}});
  EXPECT_FALSE(cached_probe("/c", {"numpy"}));
  // Resetting the userenvs cache also puts the stored verdict out of reach, though this module's
  // own reset_cache is not called here.
  userenvs::reset_cache();
  EXPECT_FALSE(cached_probe("/a", {"numpy"}));
}

// The keys compare in order, and a later one matters only on a tie. A pyenv entry that satisfies
// the script beats the editor's own hint that was measured and failed.
TEST_F(Candidates, RankPutsConfirmationBeforeSourceThenSupportThenVersion) {
  Entry hint = entry("/h", "vscode");
  hint.checked = true;
  hint.satisfies = false;
  Entry py = entry("/p", "pyenv");
  py.checked = true;
  py.satisfies = true;
  py.python_version = "3.10.1";
  EXPECT_TRUE(rank(py) < rank(hint));
  Entry c1 = entry("/c1", "conda"), c2 = entry("/c2", "conda"), c3 = entry("/c3", "conda");
  for (Entry* e : {&c1, &c2, &c3}) e->checked = true, e->satisfies = true;
  // c1 has the newest Python but weaker support, so it loses to both verified entries. Between
  // those, the negated parts of 3.12.0 (-3, -12, 0) sort before those of 3.10.4 (-3, -10, -4), so
  // c3 wins.
  c1.support = "unverified_but_compatible";
  c1.python_version = "3.13.0";
  c2.support = "verified";
  c2.python_version = "3.10.4";
  c3.support = "verified";
  c3.python_version = "3.12.0";
  auto b = best({c1, c2, c3});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->candidate.python, "/c3");
  EXPECT_TRUE(rank(c3) < rank(c2));
  Entry unknown = entry("/u", "conda");
  EXPECT_EQ(rank(unknown).confirmation, 1);
  // One entry is unmeasured and the other failed; best returns nothing rather than the least bad
  // of them.
  EXPECT_FALSE(best({unknown, hint}));
}

TEST_F(Candidates, OverlayRejectionsAndThePublicView) {
  Entry o = entry("/a", "root_overlay", "ROOT 6.30");
  o.overlay = {{"kind", "root"}, {"root", "/opt/root"}, {"version", "6.30.02"}};
  o.root_build_python = "3.13";
  o.python_version = "3.12.1";
  // A static rejection settles the entry before any probe: the call count stays 0, yet the entry
  // is reported as module_missing and the reason keeps the overlay's code.
  o.overlay_reject = "root_python_mismatch";
  auto out = evaluate({o}, {{"ROOT", "ROOT"}}, {});
  EXPECT_EQ(calls("/a"), 0);
  EXPECT_EQ(out[0].probe_status, "module_missing");
  Json r = rejection_reason(out[0]);
  EXPECT_EQ(r["reason"], "root_python_mismatch");
  EXPECT_EQ(r["root_python"], "3.13");
  EXPECT_EQ(r["env_python"], "3.12");
  EXPECT_EQ(r["root_version"], "6.30.02");
  // ROOT present but not importable under an overlay is a version mismatch.
  Entry m = o;
  m.overlay_reject.clear();
  m.checked = true;
  m.ok = true;
  m.satisfies = false;
  m.probe_status = "import_failed";
  m.import_failed = {"ROOT"};
  EXPECT_EQ(rejection_reason(m)["reason"], "root_python_mismatch");
  // Both entries use the interpreter /a; the overlay is part of the identity, so their ids differ.
  EXPECT_NE(entry_id(m), entry_id(entry("/a", "conda")));
  Json p = public_view(m);
  EXPECT_FALSE(p.contains("python"));
  EXPECT_EQ(p["overlay"], Json({{"kind", "root"}, {"version", "6.30.02"}}));
  for (const auto& f : PUBLIC_FIELDS) EXPECT_TRUE(p.contains(f)) << f;
  EXPECT_EQ(p["id"].get<std::string>().size(), 16u);
  // Searches the whole dump, so the installation path would be caught in any field, not just in
  // the overlay.
  EXPECT_EQ(p.dump().find("/opt/root"), std::string::npos);
}

// A ROOT tree of plain files: version header, library tag and, when given,
// the Python it was built for.
fs::path root_tree(const fs::path& root, const std::string& version, int tag, const std::string& build_python = "") {
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin" / "thisroot.sh") << "# never run\n";
  fs::create_directories(root / "lib" / "ROOT");
  std::ofstream(root / "lib" / "ROOT" / "__init__.py") << "\n";
  // Without a build Python the file is not written. A given value needs a dot, since both parts
  // are read: "3.13" becomes the tuple (3, 13).
  if (!build_python.empty())
    std::ofstream(root / "lib" / "ROOT" / "_python_version.py")
        << "_root_python_version = (" << core::split(build_python, '.')[0] << ", "
        << core::split(build_python, '.')[1] << ")\n";
  // Tag 12 creates libcppyy3_12.so, which names Python 3.12; tag 0 creates no library, so the tree
  // gives no hint of its Python.
  if (tag) std::ofstream(root / "lib" / ("libcppyy3_" + std::to_string(tag) + ".so")) << "";
  fs::create_directories(root / "include");
  std::ofstream(root / "include" / "RVersion.h") << "#define ROOT_RELEASE \"" << version << "\"\n";
  return root;
}

class RootCombinations : public Candidates {
 protected:
  rootenv::Install install(const std::string& name, const std::string& version, int tag,
                           const std::string& build_python = "") {
    auto in = rootenv::inspect_root(root_tree(root_ / name, version, tag, build_python).string(), false);
    EXPECT_TRUE(in);
    return *in;
  }
  static Entry base(const std::string& python, const std::string& version) {
    Entry e = entry(python, "conda");
    e.python_version = version;
    return e;
  }
  // (interpreter, ROOT version, static rejection) of each combination.
  static std::vector<std::tuple<std::string, std::string, std::string>> shape(const std::vector<Entry>& combos) {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& c : combos) {
      EXPECT_EQ(c.candidate.source, "root_overlay");
      out.emplace_back(c.candidate.python, core::json_str(c.overlay, "version"), c.overlay_reject);
    }
    return out;
  }
};

TEST_F(RootCombinations, TheTwoNewestInstallsPairWithEachBaseMatchingTagsFirst) {
  // Its tag would match the 3.10 base, but it is the oldest of three and only the two newest are
  // combined, so 6.20 appears nowhere below.
  const auto old = install("root_v6.20.00", "6.20/00", 10);
  const auto a = install("a", "6.38.02", 12);
  const auto b = install("b", "6.30.04", 11);
  const std::vector<Entry> bases = {base("/p310", "3.10.4"), base("/p311", "3.11.2"), base("/p312", "3.12.1")};
  auto combos = overlay_candidates(bases, {old, b, a}, false);
  using T = std::tuple<std::string, std::string, std::string>;
  // The two tag matches lead: 3.11 with tag 11 and 3.12 with tag 12. The rest follow base by base,
  // newer ROOT first. A differing tag only lowers the place; it does not reject, as these trees
  // record no build Python.
  EXPECT_EQ(shape(combos), (std::vector<T>{{"/p311", "6.30.04", ""},
                                            {"/p312", "6.38.02", ""},
                                            {"/p310", "6.38.02", ""},
                                            {"/p310", "6.30.04", ""},
                                            {"/p311", "6.38.02", ""},
                                            {"/p312", "6.30.04", ""}}));
  EXPECT_EQ(combos[0].candidate.label, "ROOT 6.30");
  EXPECT_EQ(combos[0].overlay, Json({{"kind", "root"}, {"root", b.root}, {"version", "6.30.04"}}));
  EXPECT_EQ(combos[0].python_version, "3.11.2");
  // One interpreter with two installations is two candidates.
  EXPECT_NE(entry_id(combos[1]), entry_id(combos[2 + 2]));
  // Before the run an overlay is not measured; afterwards it is probed
  // with the overlay and labelled with both versions.
  verdicts_["/p311"] = healthy({{"ROOT", "found"}}, "3.11.2");
  auto before = evaluate({combos[0]}, {{"ROOT", "ROOT"}}, {}, {true, false, root_.string()});
  EXPECT_EQ(calls("/p311"), 0);
  EXPECT_FALSE(before[0].checked);
  auto out = evaluate({combos[0]}, {{"ROOT", "ROOT"}}, {});
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].overlay, combos[0].overlay);
  EXPECT_EQ(out[0].satisfies, std::optional<bool>(true));
  EXPECT_EQ(out[0].candidate.label, "Python 3.11 + ROOT 6.30");
  // Five bases give ten viable combinations, of which at most eight remain.
  auto more = bases;
  more.push_back(base("/p313", "3.13.0"));
  more.push_back(base("/p314", ""));
  EXPECT_EQ(overlay_candidates(more, {a, b}, false).size(), static_cast<size_t>(rootenv::MAX_COMBOS));
  EXPECT_TRUE(overlay_candidates({}, {a}, false).empty());
  EXPECT_TRUE(overlay_candidates(bases, {}, false).empty());
}

TEST_F(RootCombinations, AnotherBuildPythonOrMissingCompilerToolsAreRejectedWithoutAProbe) {
  const auto a = install("a", "6.38.02", 13, "3.13");
  const auto b = install("b", "6.30.04", 0);
  const std::vector<Entry> bases = {base("/p312", "3.12.1"), base("/p313", "3.13.0"), base("/p311", "3.11.0")};
  using T = std::tuple<std::string, std::string, std::string>;
  auto combos = overlay_candidates(bases, {a, b}, false);
  // Only the 3.13 base suits the build recorded in 6.38.02, so its other two pairings move to the
  // end as mismatches. 6.30.04 has no tag and is not placed behind the tag match: /p312 with it
  // stays first, in base order.
  EXPECT_EQ(shape(combos), (std::vector<T>{{"/p312", "6.30.04", ""},
                                            {"/p313", "6.38.02", ""},
                                            {"/p313", "6.30.04", ""},
                                            {"/p311", "6.30.04", ""},
                                            {"/p312", "6.38.02", "root_python_mismatch"},
                                            {"/p311", "6.38.02", "root_python_mismatch"}}));
  auto out = evaluate({combos[4]}, {{"ROOT", "ROOT"}}, {});
  EXPECT_EQ(calls("/p312"), 0);
  Json r = rejection_reason(out[0]);
  EXPECT_EQ(r["reason"], "root_python_mismatch");
  EXPECT_EQ(r["root_python"], "3.13");
  EXPECT_EQ(r["env_python"], "3.12");
  EXPECT_EQ(r["root_version"], "6.38.02");
  // Windows without the compiler tools: everything else needs them, the
  // mismatch still wins, and four rejections are listed at most.
  unsetenv("ProgramFiles(x86)");
  unsetenv("ProgramFiles");
  // The compiler lookup is cached, so it is reset after the variables change, and again after the
  // call so that this result does not reach later tests.
  rootenv::reset_msvc_cache();
  auto win = overlay_candidates(bases, {a, b}, true);
  rootenv::reset_msvc_cache();
  // Three bases and two installations make six combinations, all rejected here. The limit of four
  // keeps those of /p312 and /p313 and drops both of /p311.
  EXPECT_EQ(shape(win), (std::vector<T>{{"/p312", "6.38.02", "root_python_mismatch"},
                                         {"/p312", "6.30.04", "root_needs_msvc"},
                                         {"/p313", "6.38.02", "root_needs_msvc"},
                                         {"/p313", "6.30.04", "root_needs_msvc"}}));
  EXPECT_EQ(rejection_reason(evaluate({win[1]}, {{"ROOT", "ROOT"}}, {})[0])["reason"], "root_needs_msvc");
  EXPECT_EQ(calls("/p312"), 0);
}

TEST_F(RootCombinations, InstallsOfThisMachineAreFoundByFilesOnly) {
  const fs::path tree = root_tree(root_ / "sys" / "root6", "6.32.00", 12);
  const char* had = getenv("ROOTSYS");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = had ? had : "";
  setenv("ROOTSYS", tree.c_str(), 1);
  auto found = root_installs();
  // Restored before the assertions, because a failing ASSERT leaves the test at once. A variable
  // that was unset is removed again, not set to an empty string.
  if (had) setenv("ROOTSYS", saved.c_str(), 1);
  else unsetenv("ROOTSYS");
  ASSERT_FALSE(found.empty());
  // Only the first result is checked: the machine running the test may have installations of its
  // own, which can follow the one named by ROOTSYS.
  EXPECT_EQ(found[0].root, tree.string());
  EXPECT_EQ(found[0].source, "rootsys");
  EXPECT_EQ(found[0].version, "6.32.00");
}

}  // namespace
}  // namespace quorvel::candidates
