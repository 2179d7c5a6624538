/*
 * Checks the trial run, its registration step and its evidence lookups without a Python process: a
 * table-driven fake pool answers by entry name. A test writes scripts into the project folder
 * `dir_`, installs a pool port or capture evidence through the global setters, calls the function
 * under test, and compares the returned Json. Registration tests also read `quorvel_registry.json`
 * back, because the file on disk has to agree with the reply. The lambdas in a port or an evidence
 * struct refer to locals of the test, so the fixture drops both in `TearDown`. The input-facts
 * projection is not reset there; the test that installs it has to remove it.
 */
#include "quorvel/project/trial/probe.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"
#include "quorvel/http/errors.h"
#include "quorvel/project/registry/discover.h"
#include "quorvel/project/registry/registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace quorvel;
namespace fs = std::filesystem;
using core::Json;

namespace {

// Static reading finds the entry `main` and the one literal output `fig.png`, hence the stem
// `fig`. The candidate, inventory and registration tests depend on both names.
const char* PLOT = R"(import matplotlib.pyplot as plt


def main():
    fig, ax = plt.subplots()
    fig.savefig("fig.png")
)";

// A pool that answers each entry from a table: a reply, or a failure.
struct FakePool {
  // Both tables are keyed by entry name. An entry listed in neither one counts as a run that
  // succeeded but saved no figure.
  std::map<std::string, Json> replies;
  std::map<std::string, probe::WorkerFailure> failures;
  std::vector<std::string> built;
  std::vector<std::pair<bool, std::string>> retired;  // (force, entry being built)
  // The answer of `acquired_here`: true for a session this probe started, false for one it found
  // already running, nothing when that is unknown.
  std::optional<bool> owned = true;
  // What `force_cancel` reports back. False means it did not kill the session, and the probe is
  // then expected to call `kill` itself.
  bool force_cancel_kills = true;
  int force_cancels = 0, kills = 0;
  std::function<void()> during_build;
  // `Worker` is an opaque `shared_ptr<void>`, so a non-null pointer is enough; the number behind
  // it is not read.
  probe::Worker worker = std::make_shared<int>(7);
  // Set when a build starts and not cleared afterwards, so a retire that comes before the next
  // build is recorded under the previous entry, or under an empty name before the first build.
  std::string current;

  // The lambdas capture `this`, so the pool has to outlive each call made through the port. Tests
  // that create a pool per loop round install the new port before they probe again. Members not
  // assigned here stay empty functions, as in a default `PoolPort`.
  probe::PoolPort port() {
    probe::PoolPort p;
    p.build = [this](const probe::BuildRequest& r) {
      current = r.entry;
      built.push_back(r.entry);
      // Runs after the entry is recorded in `built` and before the tables are read, as the port's
      // contract asks. A cancel raised here therefore arrives while the session exists but the
      // script has given no answer.
      if (r.before_build) r.before_build(worker);
      if (during_build) during_build();
      // Failures are looked up first, so an entry present in both tables fails.
      auto f = failures.find(r.entry);
      if (f != failures.end()) throw probe::PoolFailure(f->second);
      auto it = replies.find(r.entry);
      return probe::BuildOutcome{worker, it == replies.end() ? Json{{"stems", Json::array()}} : it->second};
    };
    p.retire = [this](const std::string&, const fs::path&, const probe::RunSel&, const probe::WriteRoots&,
                      bool force) { retired.emplace_back(force, current); };
    p.acquired_here = [this](const probe::Worker&) { return owned; };
    p.force_cancel = [this](const std::string&, const fs::path&, const probe::Worker&, const probe::RunSel&,
                            const probe::WriteRoots&) {
      ++force_cancels;
      return force_cancel_kills;
    };
    p.kill = [this](const probe::Worker&) { ++kills; };
    // A fixed generation, so a test can see that the probe copies the worker's value into
    // `remap_generation` of its result.
    p.remap_generation = [](const probe::Worker&) { return std::optional<long long>(3); };
    return p;
  }
};

// The remaining fields keep their defaults. In particular `died_on_its_own` is false, so a plain
// `session_dead` from here reads as a session that was killed.
probe::WorkerFailure failure(const std::string& code, const std::string& message = "boom",
                             const std::string& traceback = "") {
  probe::WorkerFailure f;
  f.code = code;
  f.message = message;
  f.traceback = traceback;
  return f;
}

class Probe : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    // The base class goes first because `dir_` is built below its `root_`.
    TempFolders::SetUp();
    dir_ = root_ / "figs";
    fs::create_directories(dir_);
  }
  // The port and the evidence are global and would otherwise carry over into the next test. Their
  // lambdas may also point at locals of the test body, which are already gone at this point.
  void TearDown() override {
    probe::set_pool_port({});
    probe::set_capture_evidence({});
    TempFolders::TearDown();
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // code under test opens the file. An existing file is replaced.
    std::ofstream(dir_ / rel) << text;
  }
  // Overwrites the whole registry, so whatever an earlier step of the same test registered is
  // gone.
  void registry(const Json& scripts) { write("quorvel_registry.json", Json{{"scripts", scripts}}.dump()); }
  // Reads from disk each time instead of trusting the reply. A missing file gives an empty string,
  // which does not parse, so the test fails rather than seeing an empty registry.
  Json registry_file() {
    std::ifstream in(dir_ / "quorvel_registry.json");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    return Json::parse(s);
  }
  fs::path dir_;
};

TEST_F(Probe, EntryCandidates) {
  write("plot.py", PLOT);
  write("broken.py", "def main(:\n");
  write("helpers.py", "def main():\n    return 1\n\n\ndef render():\n    pass\n");
  EXPECT_EQ(probe::entry_candidates(dir_, "plot.py").front(), "main");
  // An unparseable script is tried with the fallbacks, unless only static names count.
  EXPECT_EQ(probe::entry_candidates(dir_, "broken.py"), probe::FALLBACK_ENTRIES);
  EXPECT_TRUE(probe::entry_candidates(dir_, "broken.py", std::nullopt, true).empty());
  // A script that plots nothing: only the wide candidates.
  auto wide = discover::probe_entry_candidates(dir_ / "helpers.py");
  // Has to be an ASSERT because the next check dereferences the optional.
  ASSERT_TRUE(wide);
  EXPECT_EQ(probe::entry_candidates(dir_, "helpers.py", std::nullopt, true), *wide);
  // A path out of the project pins nothing.
  EXPECT_EQ(probe::entry_candidates(dir_, "../x.py"), probe::FALLBACK_ENTRIES);
}

TEST_F(Probe, SecondEntryCapturesAfterAScriptError) {
  write("plot.py", PLOT);
  FakePool pool;
  pool.failures["main"] = failure("script_error", "NameError: x", "Traceback\n  line 3\nNameError: x\n");
  // The stems are given as b, a and expected back as a, b, which pins the sorted order of the
  // result.
  pool.replies["render"] = Json{{"stems", {"b", "a"}}, {"execution_id", "e1"}, {"descriptors", Json::array()}};
  probe::set_pool_port(pool.port());
  std::string built_id;
  probe::ProbeOptions o;
  o.entries = std::vector<std::string>{"main", "render"};
  o.on_built = [&](const probe::Worker&, const std::string& id) { built_id = id; };
  Json r = probe::probe(dir_, "plot.py", o);
  EXPECT_EQ(r["entry"], "render");
  EXPECT_EQ(r["tried"], Json::array({"main", "render"}));
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_EQ(r["stems"], Json::array({"a", "b"}));
  EXPECT_EQ(r["remap_generation"], 3);
  EXPECT_EQ(built_id, "e1");
  // Each attempt first retires its key hard; the failed one gracefully after.
  ASSERT_EQ(pool.retired.size(), 3u);
  // In order: hard before `main`, graceful after `main` failed, hard before `render`. The
  // successful `render` adds no retire, since its session stays in use.
  EXPECT_TRUE(pool.retired[0].first);
  EXPECT_FALSE(pool.retired[1].first);
  EXPECT_TRUE(pool.retired[2].first);
}

TEST_F(Probe, FailuresKeepTheFirstAndStopWhereAnotherEntryCannotHelp) {
  write("plot.py", PLOT);
  // `failing` lists just the entries that fail; the others fall through to the fake's empty reply,
  // which the probe treats as "no figure".
  struct Case {
    std::vector<std::pair<std::string, probe::WorkerFailure>> failing;
    std::vector<std::string> tried;
    std::string code;
  };
  // In the last case `main` has no table row and yields `script_no_figure`. `render` then fails
  // with `missing_dependency`, which does not depend on the entry, so `__main__` is not tried, yet
  // the reported error stays the one from `main`.
  const std::vector<Case> cases = {
      // Every candidate fails: the first failure is reported.
      {{{"main", failure("script_error")}, {"render", failure("other")}, {"__main__", failure("third")}},
       {"main", "render", "__main__"},
       "script_probe_failed"},
      // An entry-independent failure ends the list.
      {{{"main", failure("missing_input")}}, {"main"}, "missing_input"},
      {{{"main", failure("worker_build_timeout")}}, {"main"}, "execution_timeout"},
      // No figures from main, then missing_dependency: the first is kept, no third.
      {{{"render", failure("missing_dependency")}}, {"main", "render"}, "script_no_figure"},
  };
  for (const auto& c : cases) {
    FakePool pool;
    for (const auto& [entry, f] : c.failing) pool.failures[entry] = f;
    probe::set_pool_port(pool.port());
    probe::ProbeOptions o;
    // The list is passed explicitly, so `tried` does not depend on what static reading finds in
    // `plot.py`.
    o.entries = probe::FALLBACK_ENTRIES;
    Json r = probe::probe(dir_, "plot.py", o);
    EXPECT_EQ(r["tried"], Json(c.tried)) << c.code;
    EXPECT_EQ(r["error"]["code"], c.code);
    EXPECT_TRUE(r["entry"].is_null());
    EXPECT_EQ(r["stems"], Json::array());
  }
}

TEST_F(Probe, RefusalsBeforeAnyRun) {
  FakePool pool;
  probe::set_pool_port(pool.port());
  Json r = probe::probe(dir_, "gone.py");
  EXPECT_EQ(r["error"]["code"], "script_not_found");
  EXPECT_EQ(r["error"]["params"]["script"], "gone.py");
  write("plot.py", PLOT);
  probe::ProbeOptions o;
  // One bad name refuses the whole list, although `main` is valid. The error names just the bad
  // ones, joined with a comma.
  o.entries = std::vector<std::string>{"main", "not valid", "1x"};
  r = probe::probe(dir_, "plot.py", o);
  EXPECT_EQ(r["error"]["code"], "invalid_entry");
  EXPECT_EQ(r["error"]["params"]["entry"], "not valid, 1x");
  // Covers both refusals above: neither a missing script nor an invalid entry may reach the pool.
  EXPECT_TRUE(pool.built.empty());
}

TEST_F(Probe, CancellationKillsOnlyTheProbesOwnSession) {
  write("plot.py", PLOT);
  // An unknown owner is treated like the probe's own session and is killed. Only a definite false
  // spares it, because that session belongs to someone else's work.
  for (std::optional<bool> owned : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    FakePool pool;
    pool.owned = owned;
    pool.force_cancel_kills = false;
    probe::set_pool_port(pool.port());
    probe::ProbeOptions o;
    // `main` has no table row, so if the cancel were missed the error would be `script_no_figure`
    // instead of `execution_cancelled`.
    o.entries = std::vector<std::string>{"main"};
    bool flag = false;
    // Starts out false, so the probe gets past its checks before the build and really acquires a
    // session.
    o.should_cancel = [&] { return flag; };
    std::optional<bool> seen;
    o.on_acquired = [&](const probe::Worker&, std::optional<bool> ow) {
      seen = ow;
      flag = true;  // the cancel arrives while the session is being acquired
    };
    Json r = probe::probe(dir_, "plot.py", o);
    EXPECT_EQ(r["error"], (Json{{"code", "execution_cancelled"}, {"message", "试运行已取消"}, {"params", Json::object()}}));
    EXPECT_EQ(seen, owned);
    if (owned == false) {
      EXPECT_EQ(pool.force_cancels, 0);
      EXPECT_EQ(pool.kills, 0);
    } else {
      EXPECT_EQ(pool.force_cancels, 1);
      EXPECT_EQ(pool.kills, 1);  // force_cancel did not kill it
    }
  }
}

TEST_F(Probe, CancelAfterTheLastCheckStillRegisters) {
  write("plot.py", PLOT);
  FakePool pool;
  pool.replies["main"] = Json{{"stems", {"fig"}}, {"execution_id", "e1"}};
  probe::set_pool_port(pool.port());
  bool flag = false;
  probe::ProbeOptions o;
  o.entries = std::vector<std::string>{"main"};
  o.should_cancel = [&] { return flag; };
  // The cancel arrives once the build has succeeded. The result is already there, so it is
  // registered and not thrown away.
  o.on_built = [&](const probe::Worker&, const std::string&) { flag = true; };
  Json r = probe::probe_and_register(dir_, "plot.py", "light", o);
  EXPECT_TRUE(r["registered"]);
  EXPECT_EQ(registry_file()["scripts"]["plot.py"]["stems"], Json::array({"fig"}));
  EXPECT_EQ(registry_file()["scripts"]["plot.py"]["cost"], "light");
}

TEST_F(Probe, WorkerFailureMapping) {
  // Takes the failure by value and returns the changed copy, which lets a table row adjust single
  // fields inline.
  auto with = [](probe::WorkerFailure f, auto change) {
    change(f);
    return f;
  };
  struct Case {
    probe::WorkerFailure f;
    std::string code;
    std::string message;
    Json params;
  };
  // `session_dead` splits on `died_on_its_own`: true is a script failure that carries the reason,
  // false is a cancel with empty params. For `script_needs_arguments` the `error` param is the
  // last non-blank line of the traceback, so the trailing empty lines are skipped.
  // `recovery_params` become the params unchanged, and a violation path of 600 characters is cut
  // to 512.
  const std::vector<Case> cases = {
      {failure("worker_timeout"), "execution_timeout", "脚本执行超时（入口 main）", Json{{"entry", "main"}}},
      {with(failure("session_dead", "worker died"), [](auto& f) { f.died_on_its_own = true; }), "script_probe_failed",
       "试运行失败（入口 main）：worker died",
       Json{{"entry", "main"}, {"reason", "worker died"}, {"worker_code", "session_dead"}}},
      {failure("session_dead"), "execution_cancelled", "试运行被中断（会话在执行期间被终止）", Json::object()},
      {with(failure("missing_dependency", "no module"),
            [](auto& f) {
              // An empty module stands for a name held back because the run had sensitive
              // arguments, so neither the message nor the params may show a package.
              f.module = "";
            }),
       "missing_dependency", "缺少依赖包（含敏感参数的运行不显示包名）", Json{{"module", ""}}},
      {failure("script_needs_arguments", "needs args", "Traceback\n  x\nSystemExit: usage: plot.py FILE\n\n"),
       "script_needs_arguments", "needs args", Json{{"error", "SystemExit: usage: plot.py FILE"}}},
      {with(failure("tex_command_missing", "no latex"),
            [](auto& f) { f.recovery_params = Json{{"command", "latex"}}; }),
       "tex_command_missing", "no latex", Json{{"command", "latex"}}},
      {with(failure("write_outside_roots", "blocked"),
            [](auto& f) { f.extra = Json{{"path", std::string(600, 'p')}, {"event", "open"}}; }),
       "script_probe_failed", "试运行失败（入口 main）：blocked",
       Json{{"entry", "main"},
            {"reason", "blocked"},
            {"worker_code", "write_outside_roots"},
            {"write_violation", {{"path", std::string(512, 'p')}, {"event", "open"}}}}},
  };
  for (const auto& c : cases) {
    // The empty project path means there is no project whose evidence could be updated, so the
    // mapping works here without a pool port.
    Json e = probe::map_worker_failure(c.f, "main", "");
    EXPECT_EQ(e["code"], c.code) << c.f.code;
    EXPECT_EQ(e["message"], c.message) << c.f.code;
    EXPECT_EQ(e["params"], c.params) << c.f.code;
  }
  // The traceback's end travels along, except with a confirmation.
  Json e = probe::map_worker_failure(failure("script_error", "x", std::string(5000, 't')), "main", "");
  EXPECT_EQ(e["traceback"].get<std::string>().size(), 4000u);
  auto confirm = failure("workdir_confirmation_required", "confirm", "tb");
  confirm.extra = Json{{"confirmation", {{"kind", "workdir"}}}};
  e = probe::map_worker_failure(confirm, "main", "");
  EXPECT_EQ(e["confirmation"]["kind"], "workdir");
  EXPECT_FALSE(e.contains("traceback"));
  // A question to the user has to be answered first; another entry would only meet it again.
  EXPECT_FALSE(probe::entry_retry_allowed(confirm));
  EXPECT_TRUE(probe::entry_retry_allowed(failure("script_error")));
}

TEST_F(Probe, MissingDependencyOffersRepairOnlyForInstallableModules) {
  FakePool pool;
  // A copy of the fake's port, extended with the repair hooks. They have to be assigned before
  // `set_pool_port(p)`, because the port is passed by value.
  probe::PoolPort p = pool.port();
  std::vector<std::string> noted;
  p.dependency_repair = [](const fs::path&, const std::string&, const std::string& module, const Json&) {
    return std::optional<Json>(Json{{"module", module}});
  };
  p.note_missing_dependency = [&](const fs::path&, const std::string& module, const Json&) { noted.push_back(module); };
  std::vector<Json> commands;
  p.note_missing_command_of = [&](const fs::path&, const Json& c) { commands.push_back(c); };
  probe::set_pool_port(p);
  auto f = failure("missing_dependency");
  f.module = "seaborn";
  f.install_route = "installable";
  Json e = probe::map_worker_failure(f, "main", dir_);
  EXPECT_EQ(e["message"], "缺少依赖包：seaborn（当前渲染环境里没有它）");
  EXPECT_EQ(e["dependency_repair"]["module"], "seaborn");
  EXPECT_EQ(e["install_route"], "installable");
  // The same failure is reused with another route. Installing a package cannot supply this module,
  // so no repair is offered and `noted` still holds just `seaborn` from the first call.
  f.module = "winreg";
  f.install_route = "stdlib_missing";
  // The missing command is noted from `extra`, whatever the failure's own code is; here the code
  // is still `missing_dependency`.
  f.extra = Json{{"missing_command", {{"command", "latex"}}}};
  e = probe::map_worker_failure(f, "main", dir_);
  EXPECT_FALSE(e.contains("dependency_repair"));
  EXPECT_EQ(noted, std::vector<std::string>{"seaborn"});
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0]["command"], "latex");
}

TEST_F(Probe, InventoryReasons) {
  write("plot.py", PLOT);
  // The file name comes from lines read at run time, so static reading sees that something is
  // saved but cannot tell the stem.
  write("loop.py", "import matplotlib.pyplot as plt\nfor n in open('names'):\n    plt.savefig(n.strip() + '.png')\n");
  write("quiet.py", "x = 1\n");
  write("broken.py", "def main(:\n");
  write("test_plot.py", PLOT);
  // The same broken text as `broken.py`, yet the expected reason is `infrastructure`, so that
  // reason takes precedence over `unparseable`.
  write("sub/setup_style.py", "def main(:\n");
  // `test_plot.py` has the same content as `plot.py`; being in the registered set is what decides
  // its reason.
  Json inv = probe::script_inventory(dir_, std::set<std::string>{"test_plot.py"});
  std::map<std::string, Json> by;
  for (const auto& row : inv) by[row["script"].get<std::string>()] = row;
  EXPECT_EQ(by["plot.py"]["reason"], "static_candidate");
  EXPECT_EQ(by["plot.py"]["static_stems"], Json::array({"fig"}));
  EXPECT_EQ(by["loop.py"]["reason"], "dynamic_stems");
  EXPECT_EQ(by["quiet.py"]["reason"], "no_static_output");
  EXPECT_EQ(by["broken.py"]["reason"], "unparseable");
  EXPECT_EQ(by["broken.py"]["entry_candidates"], Json(probe::FALLBACK_ENTRIES));
  EXPECT_TRUE(by["broken.py"]["parser"].is_null());
  EXPECT_EQ(by["test_plot.py"]["reason"], "registered");
  EXPECT_EQ(by["sub/setup_style.py"]["reason"], "infrastructure");
  // The reason code informs but does not forbid: infrastructure and unparseable scripts may be
  // probed too.
  for (const auto& [k, row] : by) EXPECT_TRUE(row["can_probe"]);
}

TEST_F(Probe, RegistrationConflictsAndAliases) {
  write("a.py", PLOT);
  write("b.py", PLOT);
  write("out/b.py", PLOT);
  // With an empty port there is no landing guard, and registration has to work without one.
  probe::set_pool_port({});
  auto descriptor = [](const std::string& stem, const std::string& file) {
    return Json{{"stem", stem}, {"artifacts", {file}}};
  };
  auto result = [&](Json stems, Json descriptors) {
    return Json{{"stems", stems}, {"entry", "main"}, {"remap_generation", nullptr}, {"descriptors", descriptors}};
  };
  // A stem of a script that was deleted moves to this one.
  registry(Json{{"gone.py", {{"entry", "main"}, {"stems", {"fig"}}}}});
  Json r = probe::register_probed(dir_, "a.py", result({"fig"}, Json::array({descriptor("fig", "fig.png")})));
  EXPECT_TRUE(r["registered"]);
  // The deleted script keeps its registry entry and loses just the stem.
  EXPECT_EQ(registry_file()["scripts"]["gone.py"]["stems"], Json::array());
  EXPECT_EQ(registry_file()["scripts"]["a.py"]["stems"], Json::array({"fig"}));

  // Another live script that wrote the same file: a hard conflict, nothing written.
  registry(Json{{"a.py", {{"entry", "main"}, {"stems", {"fig", "other"}}, {"artifacts", {{"fig.png", "fig"}, {"other.png", "other"}}}}}});
  const Json before = registry_file();
  // `fig` goes to the same `fig.png` that `a.py` registered, while `other` goes to `o2/other.png`
  // and not to `other.png`. The second alone would be no hard conflict, but the first one blocks
  // the whole registration, so no stem is written and `stem_conflicts` names `fig` only.
  r = probe::register_probed(dir_, "b.py",
                             result({"fig", "other"}, Json::array({descriptor("fig", "fig.png"), descriptor("other", "o2/other.png")})));
  EXPECT_FALSE(r["registered"]);
  EXPECT_EQ(r["stem_conflicts"], (Json{{"fig", "a.py"}}));
  EXPECT_EQ(r["error"]["code"], "multiple_stem_conflict");
  EXPECT_EQ(r["error"]["params"]["detail"], "fig → a.py");
  EXPECT_EQ(registry_file(), before);

  // The same name to another file: the later figure gets an alias.
  r = probe::register_probed(dir_, "b.py", result({"fig"}, Json::array({descriptor("fig", "b/fig.png")})));
  EXPECT_TRUE(r["registered"]);
  // The alias is built from the stem and the script's name without its suffix: `fig` saved by
  // `b.py` becomes `fig@b`. The reply and the registry both use the alias, and the entry of `a.py`
  // stays as it was.
  EXPECT_EQ(r["stem_aliases_added"], (Json{{"fig", "fig@b"}}));
  EXPECT_EQ(r["stems"], Json::array({"fig@b"}));
  Json scripts = registry_file()["scripts"];
  EXPECT_EQ(scripts["b.py"]["stems"], Json::array({"fig@b"}));
  EXPECT_EQ(scripts["a.py"]["stems"], Json::array({"fig", "other"}));
  // A second copy of the script of the same name takes the next suffix.
  r = probe::register_probed(dir_, "out/b.py", result({"fig"}, Json::array({descriptor("fig", "out/fig.png")})));
  EXPECT_EQ(r["stem_aliases_added"], (Json{{"fig", "fig@b-2"}}));
}

TEST_F(Probe, RemapChangedDropsTheResult) {
  write("a.py", PLOT);
  probe::PoolPort p;
  // Throws without running the block, as the guard does when the rules changed after the worker
  // started. Registration has to turn this into an error reply and leave no registry file behind.
  p.remap_landing = [](const fs::path&, std::optional<long long>, const std::function<void()>&) {
    throw http::RemapChanged("数据路径规则已变");
  };
  probe::set_pool_port(p);
  Json r = probe::register_probed(dir_, "a.py", Json{{"stems", {"fig"}}, {"entry", "main"}, {"remap_generation", 1}});
  EXPECT_FALSE(r["registered"]);
  EXPECT_EQ(r["error"]["code"], "input_remap_changed");
  EXPECT_FALSE(fs::exists(dir_ / "quorvel_registry.json"));
}

TEST_F(Probe, ArtifactsTableLeavesContestedPathsOut) {
  // `panel.pdf` is claimed by both `a` and `b`, so neither gets it. `original_artifact` counts
  // like an entry of `artifacts`, and its backslash becomes a slash. The descriptor with an empty
  // stem contributes nothing.
  Json d = Json::array({Json{{"stem", "a"}, {"artifacts", {"panel.pdf", "a.svg"}}},
                        Json{{"stem", "b"}, {"artifacts", {"panel.pdf"}}, {"original_artifact", "sub\\b.png"}},
                        Json{{"stem", ""}, {"artifacts", {"x.pdf"}}}});
  EXPECT_EQ(*probe::descriptor_artifacts(d), (Json{{"a.svg", "a"}, {"sub/b.png", "b"}}));
  // Null descriptors give no table, which differs from an empty one.
  EXPECT_FALSE(probe::descriptor_artifacts(nullptr));
}

TEST_F(Probe, CapturedStemsAndLinkedScan) {
  // Names follow the `slug` function below: stem, dash, configuration id. `fig` was captured
  // without a configuration, so its id is empty; `late` was captured only under `cfg1`.
  std::set<std::string> listing = {"slug-fig-", "slug-late-cfg1"};
  probe::CaptureEvidence ev;
  ev.slug = [](const fs::path&, const std::string&, const std::string& stem, const std::string& id) {
    return std::optional<std::string>("slug-" + stem + "-" + id);
  };
  ev.meta_valid = [](const std::string&) { return true; };
  bool configs_fail = false;
  int store_reads = 0, listings = 0;
  ev.list_root = [&]() -> std::optional<std::set<std::string>> {
    ++listings;
    return listing;
  };
  ev.configs = [&](const fs::path&) -> std::map<std::string, std::vector<std::string>> {
    ++store_reads;
    if (configs_fail) throw std::runtime_error("unreadable");
    // `h.py` is left out, as the contract asks for a script without configurations. It can
    // therefore match only captures with an empty id.
    return {{"a.py", {"cfg1"}}, {"f.py", {"cfg1"}}, {"g.py", {"cfg1"}}};
  };
  probe::set_capture_evidence(ev);
  // Without a list of configurations the ids come from the store. `fig` matches through the empty
  // id, `late` through `cfg1`, and `never` matches nothing.
  auto [found, complete] = probe::captured_stems(dir_, "a.py", {"fig", "late", "never"});
  EXPECT_EQ(found, (std::set<std::string>{"fig", "late"}));
  EXPECT_TRUE(complete);
  // Absolute, drive-prefixed and empty script paths have no captures by definition, so the answer
  // is empty but still complete.
  for (const std::string bad : {"/abs/a.py", "C:/a.py", ""}) {
    auto [f, c] = probe::captured_stems(dir_, bad, {"fig"});
    EXPECT_TRUE(f.empty());
    EXPECT_TRUE(c);
  }
  configs_fail = true;
  // An unreadable store hides even `fig`, whose entry needs no configuration id: evidence may
  // report too little, not too much.
  EXPECT_TRUE(probe::captured_stems(dir_, "a.py", {"fig"}).first.empty());
  configs_fail = false;
  // A budget that runs out: incomplete.
  int left = 1;
  auto [f2, c2] = probe::captured_stems(dir_, "a.py", {"fig", "late"}, std::nullopt, [&] { return left-- > 0; });
  EXPECT_FALSE(c2);

  // Linked: the stem's file in the project root or a capture; not a copy in a subfolder.
  write("root.png", "x");
  write("archive/copy.pdf", "x");
  write("sub/named.pdf", "x");
  // `r.py` and `n.py` link through files at exactly the stem's path, `f.py` through its capture.
  // `copy` exists only under `archive/`, and `../root` leaves the project, so neither script is
  // linked.
  Json stems = Json{{"r.py", {"root"}}, {"c.py", {"copy"}}, {"n.py", {"sub/named"}}, {"f.py", {"fig"}}, {"bad.py", {"../root"}}};
  auto [linked, done] = probe::linked_scan(dir_, stems);
  EXPECT_EQ(linked, (std::set<std::string>{"r.py", "n.py", "f.py"}));
  EXPECT_TRUE(done);
  // The store and the cache are asked once per scan, not once per script.
  store_reads = listings = 0;
  // `f.py` and `g.py` find `late` under `cfg1`. `h.py` has no configuration, so it would need
  // `slug-late-`, which is not listed.
  auto [l3, d3] = probe::linked_scan(dir_, Json{{"f.py", {"late"}}, {"g.py", {"late"}}, {"h.py", {"late"}}});
  EXPECT_EQ(l3, (std::set<std::string>{"f.py", "g.py"}));
  EXPECT_TRUE(d3);
  EXPECT_EQ(store_reads, 1);
  EXPECT_EQ(listings, 1);
  // A store that cannot be read gives no evidence for any script.
  configs_fail = true;
  EXPECT_TRUE(probe::linked_scan(dir_, Json{{"f.py", {"late"}}, {"g.py", {"late"}}}).first.empty());
  configs_fail = false;
  probe::LinkedOptions o;
  // The budget refuses from the start. The false flag tells the caller that the empty set means
  // "not looked up" and not "not linked".
  o.charge = [] { return false; };
  auto [l2, d2] = probe::linked_scan(dir_, Json{{"f.py", {"fig"}}}, o);
  EXPECT_TRUE(l2.empty());
  EXPECT_FALSE(d2);
}

TEST_F(Probe, RunsWithoutArgumentsReportStemsNoLongerProduced) {
  write("a.py", PLOT);
  registry(Json{{"a.py", {{"entry", "main"}, {"stems", {"kept", "old", "guess"}}}}});
  // A capture of `old` without a configuration, so the id after the dash is empty.
  std::set<std::string> listing = {"old-"};
  probe::CaptureEvidence ev;
  ev.list_root = [&]() -> std::optional<std::set<std::string>> { return listing; };
  ev.slug = [](const fs::path&, const std::string&, const std::string& stem, const std::string& id) {
    return std::optional<std::string>(stem + "-" + id);
  };
  ev.meta_valid = [](const std::string&) { return true; };
  probe::set_capture_evidence(ev);
  probe::set_pool_port({});
  Json r = probe::register_probed(dir_, "a.py", Json{{"stems", {"kept"}}, {"entry", "main"}, {"remap_generation", nullptr}});
  // The run produced just `kept`. `old` and `guess` both leave the registry, but only `old` is
  // reported, because a capture proves that it once existed; `guess` was never captured.
  EXPECT_EQ(r["unlinked_stems"], Json::array({"old"}));
  EXPECT_EQ(registry_file()["scripts"]["a.py"]["stems"], Json::array({"kept"}));
  // A run with a configuration adds, and reports nothing unlinked.
  r = probe::register_probed(dir_, "a.py",
                             Json{{"stems", {"more"}}, {"entry", "main"}, {"remap_generation", nullptr}, {"run_config", "cfg1"}});
  EXPECT_FALSE(r.contains("unlinked_stems"));
  // A configured run covers one set of arguments, so stems it did not produce say nothing about
  // the others, and its own are merged in.
  EXPECT_EQ(registry_file()["scripts"]["a.py"]["stems"], Json::array({"kept", "more"}));
}

TEST_F(Probe, DiagnosticProjectionOfACancelledProbe) {
  // The script path and the message are set so that a leak would be noticed; just the error code
  // may pass into the snapshot.
  Json r = Json{{"script", "secret/plot.py"}, {"entry", nullptr}, {"stems", Json::array()},
                {"error", {{"code", "execution_cancelled"}, {"message", "试运行已取消"}, {"params", Json::object()}}}};
  Json d = probe::diagnostic_projection(r, "run-0123456789abcdef0123456789abcdef", 0, "", 12);
  EXPECT_EQ(d["outcome"], "cancelled");
  EXPECT_EQ(d["error"], (Json{{"code", "execution_cancelled"}}));
  EXPECT_EQ(d["attempt_id"], "run-0123456789abcdef0123456789abcdef");
  EXPECT_FALSE(d["config"].contains("run_config"));
  // Searching the whole dump finds a leaked path or message under whichever key it lands.
  const std::string text = d.dump();
  EXPECT_EQ(text.find("plot"), std::string::npos);
  EXPECT_EQ(text.find("试运行"), std::string::npos);
  // A value that fails its form is dropped.
  d = probe::diagnostic_projection(Json{{"error", {{"code", "Bad Code"}}}}, "no spaces allowed", 0, "", 0);
  EXPECT_FALSE(d.contains("attempt_id"));
  // A code with a space and capitals is dropped, but the `error` object stays, so the snapshot
  // still shows that the run had an error.
  EXPECT_EQ(d["error"], Json::object());
}

TEST_F(Probe, DiagnosticProjectionTakesTheInputFactsProjection) {
  const Json facts = Json{{"asked", 2}, {"prompt", "secret prompt"}};
  // Has to come before the projection is installed: facts without a projection are a wiring error
  // and must not be silently lost.
  EXPECT_THROW(probe::diagnostic_projection(Json::object(), "run-1", 0, "", 1, facts), std::logic_error);
  // Returns nothing for a run that asked no question. For `asked` = 2 it adds a null `no_answer`
  // and leaves out the prompt, so the check below covers both the dropping of nulls and the
  // absence of raw facts.
  probe::set_input_facts_projection([](const Json& f) -> std::optional<Json> {
    if (f["asked"] == 0) return std::nullopt;
    return Json{{"asked", f["asked"]}, {"no_answer", nullptr}};
  });
  Json d = probe::diagnostic_projection(Json::object(), "run-1", 0, "", 1, facts);
  EXPECT_EQ(d["input"], (Json{{"asked", 2}}));  // nulls dropped, nothing else of the facts
  EXPECT_FALSE(probe::diagnostic_projection(Json::object(), "run-1", 0, "", 1, Json{{"asked", 0}}).contains("input"));
  EXPECT_FALSE(probe::diagnostic_projection(Json::object(), "run-1", 0, "", 1).contains("input"));
  // `TearDown` does not clear the projection, and the throw expected at the top depends on none
  // being installed.
  probe::set_input_facts_projection(nullptr);
}

}  // namespace
