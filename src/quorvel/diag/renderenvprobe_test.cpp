/*
 * Runs the probe functions against a real Python interpreter, when one exists at
 * QUORVEL_TEST_PYTHON, and against small shell scripts that play an interpreter with a fixed fault
 * or answer. The tests with real or scripted interpreters build a project and a private temporary
 * root on disk, pass both in through the input structs and compare the returned JSON field by
 * field. Leftover probe folders are counted in that private root, so the count has to come before
 * the closing remove_all. Kept probe results outlive a single call, which is why the test of
 * probe_once clears them before it starts and again at its end.
 */
#include "quorvel/diag/renderenvprobe.h"

#include "core/testtemp.h"
#include "testpaths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <functional>

namespace quorvel::renderenvprobe {
namespace {

// The stream is a temporary, so the file is flushed and closed when that statement ends; only then
// is it made executable, and a script still open for writing could not be started on Linux. An
// existing file is truncated, which lets a test replace an interpreter in place.
void renderenv_write(const fs::path& p, const std::string& text, bool exec = false) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
  if (exec) fs::permissions(p, fs::perms::owner_all);
}

// Looks at the first level of `tmp` only. The prefix "quorvel-probe" is shared by PROBE_DIR_PREFIX
// and EMPTY_DIR_PREFIX, so a leftover script folder and a leftover empty working folder both
// count.
size_t renderenv_probe_dirs(const fs::path& tmp) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(tmp))
    if (e.path().filename().string().rfind("quorvel-probe", 0) == 0) ++n;
  return n;
}

// A real interpreter with matplotlib, in a project that holds json.py and
// a matplotlib folder: the probe's own imports are not affected, the
// shadowing files are named, and its folders are gone afterwards.
TEST(RenderEnvProbe, ProbesTheRealInterpreterFromTheProjectFolder) {
  // Skipping returns from the test, so it comes before the temporary folder is made and leaves
  // nothing to remove.
  if (!fs::exists(QUORVEL_TEST_PYTHON)) GTEST_SKIP();
  auto root = core::test_temp_dir("renderenv");
  const fs::path tmp = root / "tmp", project = root / "proj";
  fs::create_directories(tmp);
  // Importing either file would end the interpreter with a message and exit code 1, so the "ok"
  // status expected below also proves that the probe imported neither of them.
  renderenv_write(project / "json.py", "raise SystemExit('shadowed json imported')\n");
  renderenv_write(project / "matplotlib" / "__init__.py", "raise SystemExit('shadowed matplotlib imported')\n");
  renderenv_write(project / "figs" / "fig.py", "print(1)\n");
  SafeInputs in;
  in.project_dir = project.string();
  in.script = "figs/fig.py";
  in.interpreter = [] {
    // The pair holds path and source first and the failure message second; on success the message
    // stays empty.
    return std::make_pair(std::optional<std::pair<std::string, std::string>>({QUORVEL_TEST_PYTHON, "configured"}),
                          std::string());
  };
  in.workdir_mode = [] { return std::string("project_root"); };
  in.temp_root = tmp;
  Json doc = document(in);
  EXPECT_EQ(doc["schema"], 1);
  EXPECT_EQ(doc["execution_profile"], "safe");
  EXPECT_EQ(doc["inspected"], "safe_pool");
  EXPECT_EQ(doc["interpreter"]["source"], "configured");
  EXPECT_EQ(doc["interpreter"]["scope"], "project");
  EXPECT_EQ(doc["probe_cwd"], (Json{{"mode", "project_root"}, {"cwd", project.string()}}));
  const Json& probe = doc["probe"];
  // A fatal check, because the lookups after it need fields that a failed probe does not report;
  // the streamed dump shows the reason.
  ASSERT_EQ(probe["status"], "ok") << probe.dump();
  EXPECT_TRUE(probe["matplotlib"].contains("version")) << probe["matplotlib"].dump();
  EXPECT_TRUE(probe["matplotlib"]["fonts"].is_array());
  EXPECT_GT(probe["package_count"].get<int>(), 0);
  EXPECT_EQ(probe["python"]["executable"].get<std::string>().empty(), false);
  EXPECT_EQ(probe["may_differ"], "user_import_paths_not_reproduced");
  const Json& shadows = probe["shadowing_candidates"];
  EXPECT_NE(std::find(shadows.begin(), shadows.end(), "json.py"), shadows.end()) << shadows.dump();
  EXPECT_NE(std::find(shadows.begin(), shadows.end(), "matplotlib/"), shadows.end()) << shadows.dump();
  EXPECT_EQ(renderenv_probe_dirs(tmp), 0u);
  // Python puts bytecode next to the source it imports, so this folder would betray a probe that
  // wrote into the user's project.
  EXPECT_FALSE(fs::exists(project / "__pycache__"));
  fs::remove_all(root);
}

TEST(RenderEnvProbe, FailuresAreResultsAndFoldersAreRemoved) {
  auto root = core::test_temp_dir("renderenv-fail");
  const fs::path tmp = root / "tmp";
  fs::create_directories(tmp);
  const fs::path hang = root / "hang-python";
  // With exec the sleep takes over the shell's process, so ending the one process that was started
  // ends the sleep too and no child stays behind with the output pipes open.
  renderenv_write(hang, "#!/bin/sh\nexec sleep 60\n", true);
  const fs::path fails = root / "fail-python";
  renderenv_write(fails, "#!/bin/sh\necho 'went wrong' >&2\nexit 3\n", true);
  const fs::path chatty = root / "chatty-python";
  renderenv_write(chatty, "#!/bin/sh\necho 'not json'\n", true);
  const fs::path list = root / "list-python";
  // The output is valid JSON but an array; the probe's answer has to be an object, so this counts
  // as bad output just like plain text.
  renderenv_write(list, "#!/bin/sh\necho '[1]'\n", true);
  struct Case {
    fs::path python;
    double timeout;
    std::string reason;
  };
  // The first path is never written, so the start itself fails. The hanging script gets 1 second
  // against its 60-second sleep, which keeps the test short; the others finish at once and never
  // come near their 10 seconds.
  for (const auto& c : std::vector<Case>{{root / "missing-python", 10, "spawn_error:FileNotFoundError"},
                                         {hang, 1, "timeout"},
                                         {fails, 10, "exit:3"},
                                         {chatty, 10, "bad_output"},
                                         {list, 10, "bad_output"}}) {
    ProbeRun run;
    run.python = c.python.string();
    run.temp_root = tmp;
    run.timeout_s = c.timeout;
    Json r = run_probe(run);
    EXPECT_EQ(r["status"], "failed") << c.python;
    EXPECT_EQ(r["reason"], c.reason) << r.dump();
    // Counted after each case, so a leftover folder is reported with the interpreter that caused
    // it.
    EXPECT_EQ(renderenv_probe_dirs(tmp), 0u) << c.python;
  }
  ProbeRun run;
  run.python = fails.string();
  run.temp_root = tmp;
  EXPECT_NE(run_probe(run)["stderr_tail"].get<std::string>().find("went wrong"), std::string::npos);
  run.python = chatty.string();
  // The tail is kept as printed, including the newline that echo adds.
  EXPECT_EQ(run_probe(run)["stdout_tail"], "not json\n");
  fs::remove_all(root);
}

// The engine keeps a probe's facts while the interpreter and what the facts
// were read from are unchanged: the second report starts nothing, a
// package installed into an import folder or the interpreter upgraded in
// place is probed anew, and a failed probe is never kept.
TEST(RenderEnvProbe, KeptFactsLastOnlyWhileTheInterpreterAndItsPackagesAreUnchanged) {
  auto root = core::test_temp_dir("renderenv-kept");
  const fs::path tmp = root / "tmp", site = root / "site", runs = root / "runs", python = root / "bin" / "python3";
  fs::create_directories(tmp);
  fs::create_directories(site);
  // A stand-in interpreter: answers the version question, and counts and
  // answers every probe with its version and the folder of its packages.
  auto install = [&](const std::string& version, int exit_code) {
    // A call with -c between other arguments is the version question: it prints the version and
    // exits uncounted. Any other call is a probe and appends one line to `runs` before the exit
    // code is looked at, so failing probes count too. With exit_code 3 the test `[ 3 = 0 ]` fails
    // and the script exits 3; with 0 it goes on to print the JSON, whose _read_from names `site`
    // as the folder the facts came from.
    renderenv_write(python,
                    std::string("#!/bin/sh\n") +
                    "case \"$*\" in *' -c '*) echo " + version + "; exit 0;; esac\n"
                    "echo probe >> '" + runs.string() + "'\n"
                    "[ " + std::to_string(exit_code) + " = 0 ] || exit " + std::to_string(exit_code) + "\n"
                    "printf '{\"python\": {\"version\": \"" + version + "\"}, \"packages\": [], "
                    "\"package_count\": 0, \"_read_from\": [\"" + site.string() + "\"]}'\n",
                    true);
  };
  // Before the first probe the file does not exist; the stream then fails to open, the loop does
  // not run and the count is 0.
  auto probes = [&] {
    std::ifstream in(runs);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  ProbeRun run;
  run.python = python.string();
  run.temp_root = tmp;
  // Results kept by an earlier test in the same process must not influence the counts below.
  forget_probes();
  install("3.11.2", 0);
  // `probes` is the running total after the step, not the number of probes the step itself starts.
  struct Step {
    std::function<void()> change;
    std::string version;
    size_t probes;
  };
  // The totals run 1, 1, 2, 3, 3: the first call probes, the second is answered from the kept
  // facts, a new entry in `site` and a rewritten interpreter each cost one probe, and the last
  // call is answered from the kept facts again.
  const std::vector<Step> steps{
      {[] {}, "3.11.2", 1},
      {[] {}, "3.11.2", 1},
      {[&] { renderenv_write(site / "newpkg-1.0.dist-info" / "METADATA", "Name: newpkg\n"); }, "3.11.2", 2},
      {[&] { install("3.12.10", 0); }, "3.12.10", 3},
      {[] {}, "3.12.10", 3},
  };
  for (size_t k = 0; k < steps.size(); ++k) {
    steps[k].change();
    // "/somewhere" serves as a key only: run.cwd stays empty, so the probe does not run in a
    // folder of that name.
    Json r = probe_once(run, "/somewhere");
    ASSERT_EQ(r["status"], "ok") << k << r.dump();
    EXPECT_EQ(r["python"]["version"], steps[k].version) << k;
    EXPECT_FALSE(r.contains("_read_from")) << k;
    EXPECT_EQ(probes(), steps[k].probes) << k;
  }
  // Another working folder is another set of facts.
  EXPECT_EQ(probe_once(run, "/elsewhere")["status"], "ok");
  // One more than the 3 after the last step, though interpreter and packages are the same.
  EXPECT_EQ(probes(), 4u);
  // A failed probe is not kept: the next report probes again.
  install("3.12.11", 3);
  EXPECT_EQ(probe_once(run, "/somewhere")["reason"], "exit:3");
  install("3.12.12", 0);
  EXPECT_EQ(probe_once(run, "/somewhere")["python"]["version"], "3.12.12");
  // 4 before, plus the failed probe, plus the one after the next install: 6.
  EXPECT_EQ(probes(), 6u);
  EXPECT_EQ(renderenv_probe_dirs(tmp), 0u);
  forget_probes();
  fs::remove_all(root);
}

// Only this user's private probe folders older than an hour go.
TEST(RenderEnvProbe, SweepLeavesYoungAndOpenFoldersAlone) {
  auto root = core::test_temp_dir("renderenv-sweep");
  // A fixed time handed to the sweep, so the ages below do not depend on the clock of the machine.
  const double now = 2000000000;
  // Permissions are set explicitly so that the umask has no say in them, and the time is set last.
  // The folders stay empty, since adding an entry would move their modification time to the
  // present.
  auto make = [&](const std::string& name, double age, fs::perms perms) {
    fs::path d = root / name;
    fs::create_directory(d);
    fs::permissions(d, perms);
    // The casts are required because braces do not allow narrowing a double to time_t. An age of
    // 7200 gives 2000000000 - 7200 = 1999992800.
    struct utimbuf t{static_cast<time_t>(now - age), static_cast<time_t>(now - age)};
    ::utime(d.c_str(), &t);
    return d;
  };
  // This folder meets every condition for removal; each of the next three breaks just one: an age
  // of 60 s against the limit of 3600, a group read bit, and a name that lacks the "script-" part
  // of PROBE_DIR_PREFIX.
  auto old_private = make("quorvel-probe-script-old", 7200, fs::perms::owner_all);
  auto young = make("quorvel-probe-script-young", 60, fs::perms::owner_all);
  auto readable = make("quorvel-probe-script-open", 7200, fs::perms::owner_all | fs::perms::group_read);
  auto other = make("quorvel-probe-other", 7200, fs::perms::owner_all);
  sweep_leftovers(root, now);
  EXPECT_FALSE(fs::exists(old_private));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(readable));
  EXPECT_TRUE(fs::exists(other));
  fs::remove_all(root);
}

TEST(RenderEnvProbe, SandboxModeProbesInAnEmptyFolderAndScansTheScriptFolder) {
  if (!fs::exists(QUORVEL_TEST_PYTHON)) GTEST_SKIP();
  auto root = core::test_temp_dir("renderenv-sandbox");
  const fs::path tmp = root / "tmp", project = root / "proj";
  fs::create_directories(tmp);
  // Two shadowing names in two folders show which one is scanned: numpy.py lies in the project
  // root and must not appear, platform.py lies beside the script and must.
  renderenv_write(project / "numpy.py", "\n");
  renderenv_write(project / "sub" / "platform.py", "\n");
  renderenv_write(project / "sub" / "fig.py", "\n");
  SafeInputs in;
  in.project_dir = project.string();
  in.script = "sub/fig.py";
  in.interpreter = [] {
    return std::make_pair(std::optional<std::pair<std::string, std::string>>({QUORVEL_TEST_PYTHON, "system"}),
                          std::string());
  };
  in.workdir_mode = [] { return std::string("sandbox"); };
  in.temp_root = tmp;
  Json doc = safe_branch(in);
  // The fixed text stands in for the real path, whose name differs from run to run.
  EXPECT_EQ(doc["probe_cwd"], (Json{{"mode", "sandbox"}, {"cwd", EMPTY_DIR_TEXT}}));
  ASSERT_EQ(doc["probe"]["status"], "ok") << doc["probe"].dump();
  EXPECT_EQ(doc["probe"]["shadowing_candidates"], Json::array({"platform.py"}));
  EXPECT_EQ(renderenv_probe_dirs(tmp), 0u);

  // An empty optional means no interpreter was found; the message then goes into the document
  // unchanged and no probe is started.
  in.interpreter = [] {
    return std::make_pair(std::optional<std::pair<std::string, std::string>>(), std::string("没有可用的 Python"));
  };
  Json none = safe_branch(in);
  EXPECT_EQ(none["interpreter"], (Json{{"found", false}, {"error", "没有可用的 Python"}, {"scope", "project"}}));
  EXPECT_FALSE(none.contains("probe"));
  fs::remove_all(root);
}

// A live native session's interpreter, probed in its working folder with
// its launch's render variables; what cannot be reproduced is marked.
TEST(RenderEnvProbe, NativeSessionsAreProbedWithWhatTheirLaunchRecorded) {
  if (!fs::exists(QUORVEL_TEST_PYTHON)) GTEST_SKIP();
  auto root = core::test_temp_dir("renderenv-native");
  const fs::path tmp = root / "tmp", project = root / "proj";
  fs::create_directories(tmp);
  renderenv_write(project / "figs" / "fig.py", "\n");
  // The launch environment below puts this folder on PYTHONPATH, where it would come before the
  // standard library; a probe that honoured it would import this file and exit.
  renderenv_write(project / "figs" / "json.py", "raise SystemExit('shadowed json imported')\n");
  // Marks the working folder, as json.py marks the script's folder: the name reported tells which
  // of the two was scanned.
  renderenv_write(project / "platform.py", "\n");
  // Leaves launch_env, launch_root and launch_target unset, which is the shape of a terminal-owned
  // session; the desktop-owned case adds them.
  auto base = [&] {
    NativeInputs n;
    n.interpreter = QUORVEL_TEST_PYTHON;
    n.fingerprint = "0123456789abcdef";
    n.python_version = "3.11.2";
    n.cwd = project.string();
    n.target_kind = "script";
    n.receipt = Json{{"matplotlib", "3.6.3"}};
    n.diagnostics = Json{{"state", "barrier"}};
    n.temp_root = tmp;
    return n;
  };
  const Json env_keys{"backend", "matplotlibrc", "configdir", "fonts", "font_note"};

  // Desktop-owned: MPLBACKEND is applied, PYTHONPATH only named.
  NativeInputs owned = base();
  // LANG is neither a render variable nor one to warn about, so it turns up in neither list of
  // probe_env below.
  owned.launch_env = std::map<std::string, std::string>{
      {"PYTHONPATH", (project / "figs").string()}, {"MPLBACKEND", "svg"}, {"LANG", "C.UTF-8"}};
  owned.launch_root = project.string();
  owned.launch_target = "figs/fig.py";
  Focus focus;
  focus.session = owned;
  // The empty SafeInputs has no interpreter callback, and calling an empty std::function throws,
  // so the whole document has to come from the session.
  Json doc = document(SafeInputs{}, focus);
  EXPECT_EQ(doc["execution_profile"], "native");
  EXPECT_EQ(doc["inspected"], "native_session");
  EXPECT_FALSE(doc.contains("native_interpreter"));
  EXPECT_EQ(doc["interpreter"], (Json{{"found", true},
                                      {"path", QUORVEL_TEST_PYTHON},
                                      {"source", "native_session"},
                                      {"scope", "project"},
                                      {"fingerprint", "0123456789abcdef"},
                                      {"python_version", "3.11.2"}}));
  EXPECT_EQ(doc["native_receipt"], owned.receipt);
  EXPECT_EQ(doc["native_session"], owned.diagnostics);
  EXPECT_EQ(doc["probe_env"], (Json{{"source", "launch_spec"},
                                    {"keys", Json::array({"MPLBACKEND"})},
                                    {"not_applied", Json::array({"PYTHONPATH"})}}));
  EXPECT_EQ(doc["probe_cwd"], (Json{{"mode", "native_session"}, {"cwd", project.string()}}));
  // A copy rather than a reference, because `doc` and `probe` are both assigned again for the
  // later sessions.
  Json probe = doc["probe"];
  ASSERT_EQ(probe["status"], "ok") << probe.dump();
  // Shows that the launch's MPLBACKEND reached the probe and was not merely listed.
  EXPECT_EQ(probe["matplotlib"]["backend"], "svg");
  EXPECT_EQ(probe["may_differ_detail"], (Json{{"packages", "pythonpath_not_applied"}}));
  // The script's folder is scanned, not the working folder.
  EXPECT_EQ(probe["shadowing_candidates"], Json::array({"json.py"}));

  // Terminal-owned (no launch environment) of a module target: the facts
  // that hang on the environment are marked, the working folder scanned.
  NativeInputs terminal = base();
  terminal.target_kind = "module";
  focus.session = terminal;
  doc = document(SafeInputs{}, focus);
  EXPECT_EQ(doc["probe_env"],
            (Json{{"source", "unknown"}, {"note", "terminal-owned session: launch environment not recorded"}}));
  probe = doc["probe"];
  ASSERT_EQ(probe["status"], "ok") << probe.dump();
  // Each of these fields can change with environment variables the launch did not record, so a
  // reason replaces the value; the version belongs to the installed package and is still reported.
  for (const auto& k : env_keys)
    EXPECT_EQ(probe["matplotlib"][k.get<std::string>()], (Json{{"unavailable", "launch_env_unknown"}})) << k;
  EXPECT_TRUE(probe["matplotlib"]["version"].is_string());
  // Without a recorded launch environment nobody knows whether PYTHONPATH was set, so no claim is
  // made about it.
  EXPECT_FALSE(probe.contains("may_differ_detail"));
  EXPECT_EQ(probe["shadowing_candidates"], Json::array({"platform.py"}));

  // A working folder that is gone: an empty temporary folder instead,
  // versions and packages still reported.
  NativeInputs gone = owned;
  gone.cwd = (root / "gone").string();
  focus.session = gone;
  doc = document(SafeInputs{}, focus);
  // `cwd` still names the session's recorded folder, while version_probe_cwd tells where the probe
  // really ran.
  EXPECT_EQ(doc["probe_cwd"], (Json{{"mode", "native_session"},
                                    {"cwd", gone.cwd},
                                    {"reason", "native_cwd_unavailable"},
                                    {"version_probe_cwd", EMPTY_DIR_TEXT}}));
  probe = doc["probe"];
  ASSERT_EQ(probe["status"], "ok") << probe.dump();
  for (const auto& k : env_keys)
    EXPECT_EQ(probe["matplotlib"][k.get<std::string>()], (Json{{"unavailable", "native_cwd_unavailable"}})) << k;
  EXPECT_TRUE(probe["matplotlib"]["version"].is_string());
  EXPECT_GT(probe["package_count"].get<int>(), 0);
  EXPECT_EQ(probe["may_differ_detail"], (Json{{"packages", "pythonpath_not_applied"}}));

  // A failed probe still says PYTHONPATH was not applied.
  NativeInputs broken = owned;
  // The working folder still exists here; only the interpreter is missing, so the failure comes
  // from starting it.
  broken.interpreter = (root / "no-python").string();
  focus.session = broken;
  probe = document(SafeInputs{}, focus)["probe"];
  EXPECT_EQ(probe["status"], "failed");
  EXPECT_EQ(probe["may_differ_detail"], (Json{{"packages", "pythonpath_not_applied"}}));
  EXPECT_FALSE(probe.contains("shadowing_candidates"));

  // Covers all four sessions above, including the one whose probe failed and the one that needed
  // an empty folder.
  EXPECT_EQ(renderenv_probe_dirs(tmp), 0u);
  EXPECT_FALSE(fs::exists(project / "__pycache__"));
  EXPECT_FALSE(fs::exists(project / "figs" / "__pycache__"));
  fs::remove_all(root);
}

// A recorded native profile without a live session inspects the pool and
// says the native interpreter is unknown; a failure finding the renderer
// is named and keeps the profile safe.
TEST(RenderEnvProbe, NativeProfileWithoutSessionInspectsThePool) {
  SafeInputs in;
  // With no interpreter to be had nothing is started, so this test needs neither a temporary root
  // nor a real Python.
  in.interpreter = [] {
    return std::make_pair(std::optional<std::pair<std::string, std::string>>(), std::string("没有可用的 Python"));
  };
  Focus focus;
  focus.native_recorded = true;
  Json doc = document(in, focus);
  EXPECT_EQ(doc["execution_profile"], "native");
  EXPECT_EQ(doc["inspected"], "safe_pool");
  EXPECT_EQ(doc["native_interpreter"], "unknown");
  // Starting from a fresh Focus clears native_recorded, so the profile expected below depends on
  // the error alone.
  focus = Focus{};
  focus.profile_error = "runtime_error";
  doc = document(in, focus);
  EXPECT_EQ(doc["execution_profile_error"], "runtime_error");
  EXPECT_EQ(doc["execution_profile"], "safe");
  EXPECT_FALSE(doc.contains("native_interpreter"));
}

}  // namespace
}  // namespace quorvel::renderenvprobe
