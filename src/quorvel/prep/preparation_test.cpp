/*
 * Drives the preparation service and the planner through their public calls. The service tests
 * register hand-built plans and read back status, note and order, so no interpreter or worker pool
 * is involved. The planning tests call `plan_for` on small projects in a temporary folder and
 * check what a plan keeps private and what its payload shows. The retry tests start a plan with a
 * fake runner that calls the retry hook between two counted executions, then join the service's
 * threads before reading the result. Several of them replace process-wide hooks or stores, which
 * have to be put back for the tests that follow.
 */
#include "quorvel/prep/preparation.h"

#include "core/hashing.h"
#include "quorvel/base/exectrace.h"
#include "quorvel/base/taskdiag.h"
#include "quorvel/base/testenv.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/workers/runs/workdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace quorvel::preparation {
namespace {

// Builds a plan by hand, without `plan_for`: the root does not exist and nothing is read from
// disk. That is enough for registering, querying and cancelling. A test that runs the plan first
// has to set a real root, grant and script revision, because the service checks the plan again
// before executing.
PreparationPlan plan_of(const std::string& project_id, std::optional<std::string> script, const std::string& target) {
  PreparationPlan p;
  p.plan_id = "prep-" + core::random_hex(16);
  p.project_id = project_id;
  p.project_root = "/nonexistent";
  p.script = std::move(script);
  p.target = target;
  p.grant = Json::object();
  return p;
}

// With neither a script nor a static source the plan is terminal as soon as it is registered.
// `start` on such a plan returns quietly without calling the runner, while an id the service does
// not know throws.
TEST(Service, StaticPlansNeverStartAThread) {
  PreparationService svc;
  PreparationPlan p = plan_of("pj", std::nullopt, TARGET_ASSET);
  PreparationResult r = svc.register_plan(p);
  EXPECT_EQ(r.status, "static_source_available");
  EXPECT_EQ(r.note, "这张图没有脚本，也没有可读的静态原件");
  bool ran = false;
  svc.start(p.plan_id, [&](const PlanPtr&, const std::function<void()>&) {
    ran = true;
    return RunnerOutcome{};
  });
  EXPECT_FALSE(ran);
  // Another project's id finds nothing; a terminal plan refuses a cancel.
  EXPECT_FALSE(svc.get(p.plan_id, "other").has_value());
  // A plan of another project answers exactly like an unknown one, so the reply does not reveal
  // that the id exists.
  EXPECT_EQ(svc.cancel(p.plan_id, "other")["reason"], "not_found");
  // The reason of a refused cancel is the terminal status the plan already has.
  EXPECT_EQ(svc.cancel(p.plan_id, "pj"), (Json{{"accepted", false}, {"reason", "static_source_available"}}));
  EXPECT_THROW(svc.start("prep-unknown", nullptr), std::out_of_range);
}

TEST(Service, NeedsInputWithItsNote) {
  PreparationService svc;
  PreparationPlan p = plan_of("pj", std::string("a.py"), TARGET_SCRIPT);
  // An open question on the plan is what makes registration end in `needs_input`; no start is
  // needed to get there.
  p.required_input = Json{{"code", "dependency_preparation_required"}};
  EXPECT_EQ(svc.register_plan(p).status, "needs_input");
  auto got = svc.get(p.plan_id, "pj");
  ASSERT_TRUE(got);
  // The note tells the user to authorize the dependency preparation once, or choose to run without
  // it, and then prepare again. It is compared word for word, so a new wording in the service has
  // to be changed here too.
  EXPECT_EQ(got->second.note, "需要先授权一次依赖准备（或明确选择不准备直接运行）；答完后重新准备");
  EXPECT_EQ(got->second.required_input["code"], "dependency_preparation_required");
}

// The plan is registered but not started, so no thread exists to notice the cancel: `cancel`
// itself has to set the terminal status. The second call then meets a terminal plan and is refused
// with that status.
TEST(Service, CancelBeforeTheThreadAndTwice) {
  PreparationService svc;
  PreparationPlan p = plan_of("pj", std::string("a.py"), TARGET_SCRIPT);
  svc.register_plan(p);
  Json first = svc.cancel(p.plan_id, "pj");
  EXPECT_TRUE(first["accepted"].get<bool>());
  auto got = svc.get(p.plan_id, "pj");
  EXPECT_EQ(got->second.status, "cancelled");
  EXPECT_EQ(got->second.note, "在起会话之前取消，没有执行任何脚本");
  EXPECT_EQ(svc.cancel(p.plan_id, "pj")["reason"], "cancelled");
}

// The registration order carries the test: a, panel, b, other. The first three share a.py, and
// panel differs from them by its asset target.
TEST(Service, SupersessionAndProjectCancel) {
  PreparationService svc;
  PreparationPlan a = plan_of("pj", std::string("a.py"), TARGET_SCRIPT);
  PreparationPlan panel = plan_of("pj", std::string("a.py"), TARGET_ASSET);
  PreparationPlan b = plan_of("pj", std::string("a.py"), TARGET_SCRIPT);
  PreparationPlan other = plan_of("pj", std::string("b.py"), TARGET_SCRIPT);
  for (auto* p : {&a, &panel, &b, &other}) svc.register_plan(*p);
  // The panel plan takes a number as well: b is the third plan registered and gets 3, not 2.
  EXPECT_EQ(svc.get(b.plan_id, "pj")->first->launch_order, 3);
  // b is younger and has the same project, script and script target, so it supersedes a. With b
  // ignored, only the panel plan is younger on that script, and it does not count.
  EXPECT_TRUE(svc.superseded(a.plan_id));
  EXPECT_FALSE(svc.superseded(a.plan_id, {b.plan_id}));  // a panel plan never supersedes
  EXPECT_FALSE(svc.superseded(b.plan_id));
  EXPECT_TRUE(svc.launch_blocked(a.plan_id));
  EXPECT_FALSE(svc.launch_blocked(b.plan_id));
  // Here the panel plan does count: `older_than` goes by registration order and does not leave out
  // asset targets as supersession does.
  EXPECT_EQ(svc.older_than(b.plan_id), (std::set<std::string>{a.plan_id, panel.plan_id}));
  // An unknown keep cancels nothing; a known one only what came before it.
  int heard = 0;
  svc.add_project_cancel_listener(
      [&](const std::string&, const std::optional<std::string>&, const std::optional<std::string>&) { heard++; });
  EXPECT_EQ(svc.cancel_project("pj", std::string("a.py"), std::string("prep-none")), 0);
  // The two are a and panel, both registered before b. b is kept, and other belongs to b.py.
  EXPECT_EQ(svc.cancel_project("pj", std::string("a.py"), b.plan_id), 2);
  EXPECT_EQ(svc.get(b.plan_id, "pj")->second.status, "pending");
  EXPECT_EQ(svc.get(other.plan_id, "pj")->second.status, "pending");
  // Without a script or a plan to keep, the rest of the project goes: b and other. The two
  // cancelled before are terminal and are not counted again.
  EXPECT_EQ(svc.cancel_project("pj"), 2);
  // One notice for each of the three `cancel_project` calls, including the first, which cancelled
  // nothing. A listener therefore can't take a notice as proof that a plan was cancelled.
  EXPECT_EQ(heard, 3);
}

TEST(Service, FinishedPlansAreSweptAfter900Seconds) {
  PreparationService svc;
  double now = 1000;
  // The clock reads `now` by reference, so assigning to `now` moves the time. It is installed
  // before the first registration, so that the finish of the old plan and its later age are
  // measured on the same clock.
  svc.set_clock_for_tests([&] { return now; });
  PreparationPlan old = plan_of("pj", std::nullopt, TARGET_ASSET);
  svc.register_plan(old);
  now = 1000 + 1;
  // The old plan finished at 1000, at its registration. This sweep runs at 1001 and finds it 1
  // second old, so it stays.
  svc.register_plan(plan_of("pj", std::nullopt, TARGET_ASSET));
  EXPECT_TRUE(svc.get(old.plan_id, "pj"));
  now = 1000 + FINISHED_KEEP_S + 1;
  // Still readable until the next registration sweeps it.
  EXPECT_TRUE(svc.get(old.plan_id, "pj"));
  // Now the clock stands at 1901, the old plan is 901 seconds old, and this registration drops it.
  svc.register_plan(plan_of("pj", std::nullopt, TARGET_ASSET));
  EXPECT_FALSE(svc.get(old.plan_id, "pj"));
}

TEST(Plans, PayloadHoldsNoMachinePath) {
  PreparationPlan p = plan_of("pj", std::string("a.py"), TARGET_SCRIPT);
  p.interpreter = "/secret/python";
  p.project_root = "/secret/project";
  // Two tokens, one of them a secret: the payload may give their count (2) and the configuration's
  // id, but not their text.
  p.run = Json{{"config_id", "rc_0123456789ab"}, {"argv", {"--token", "hunter2"}}, {"sensitive", true}};
  p.native_spec = Json{{"interpreter", "/secret/python"}};
  p.route = Json{{"execution", "safe"}};
  const Json payload = p.to_payload();
  const std::string text = payload.dump();
  EXPECT_EQ(text.find("/secret"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(payload["argv_count"], 2);
  EXPECT_EQ(payload["run_config"], "rc_0123456789ab");
  EXPECT_EQ(payload["route"], (Json{{"execution", "safe"}}));
  // A safe plan's payload has no `execution` key of its own; the word appears only inside the
  // route that was set above.
  EXPECT_FALSE(payload.contains("execution"));
  // The other arguments keep their defaults, so the bad execution value has to be rejected even
  // with an empty project root and no script.
  EXPECT_THROW(plan_for(PlanArgs{.execution = "fast"}), std::invalid_argument);
}

// A plan's launch context is the one its execution description derives
// (machine-independent, with the grant), and a native plan keeps the
// desktop-owned description itself; a panel's static file becomes its full
// source-artifact payload.
class LaunchIdentity : public quorvel::testing::TempFolders {
 protected:
  // The script lies in a subfolder on purpose: its own folder and the project root are then
  // different paths, and a test can tell which of them became the working directory.
  PreparationPlan plan(const std::string& execution, std::optional<std::string> entry, RunSel run = std::nullopt) {
    const fs::path project = root_ / "proj";
    fs::create_directories(project / "sub");
    std::ofstream(project / "sub" / "a.py") << "print(1)\n";
    PlanArgs a;
    a.project_id = "pj";
    a.project_root = project;
    a.script = "sub/a.py";
    a.entry = std::move(entry);
    a.target = TARGET_SCRIPT;
    a.run = std::move(run);
    a.execution = execution;
    return plan_for(a);
  }
};

TEST_F(LaunchIdentity, TheLaunchContextOfEachProfile) {
  const Json run{{"config_id", "rc_0123456789ab"}, {"argv", {"--name", "b"}}, {"sensitive", false}};
  const PreparationPlan safe = plan("safe", std::string("main"), run);
  // Planning looks for a real interpreter, so these tests need one that can be found on the
  // machine.
  ASSERT_FALSE(safe.interpreter.empty());
  // The context carries an empty `argv` next to `argv_count` 2: the tokens "--name" and "b" are
  // counted, not shown. The target is relative to the project, which keeps the context independent
  // of the machine.
  EXPECT_EQ(safe.launch_context, (Json{{"launch_context_version", 1},
                                       {"profile", "safe"},
                                       {"target_kind", "script"},
                                       {"target", "sub/a.py"},
                                       {"entry", "main"},
                                       {"argv", Json::array()},
                                       {"cwd_mode", "sandbox"},
                                       {"cwd_origin", "sandbox"},
                                       {"write_mode", "sandboxed"},
                                       {"passthrough_savefig", false},
                                       {"grant", safe.grant},
                                       {"argv_count", 2},
                                       {"run_config", "rc_0123456789ab"}}));
  EXPECT_TRUE(safe.native_spec.is_null());
  // Without an entry a safe run has no description yet.
  EXPECT_TRUE(plan("safe", std::nullopt).launch_context.is_null());

  // No entry is given here either, but a native plan gets its context all the same, with a null
  // entry.
  const PreparationPlan native = plan("native", std::nullopt, run);
  const Json& ctx = native.launch_context;
  EXPECT_EQ(ctx["profile"], "native");
  EXPECT_EQ(ctx["entry"], nullptr);
  // `cwd_mode` still reads "sandbox" although the desktop picks the folder and writes are
  // unrestricted. For a native plan `cwd_origin` and `write_mode` have to be read along with it.
  EXPECT_EQ((std::vector<Json>{ctx["cwd_mode"], ctx["cwd_origin"], ctx["write_mode"], ctx["passthrough_savefig"]}),
            (std::vector<Json>{"sandbox", "desktop.cwd", "unrestricted", true}));
  // The context lists only the names of the environment variables; the value "1" appears in the
  // native description below.
  EXPECT_EQ((std::vector<Json>{ctx["owner"], ctx["env_source"], ctx["env_keys"], ctx["stdin"]}),
            (std::vector<Json>{"desktop", "sidecar_inherited", Json::array({"PYTHONUNBUFFERED"}), "bridge"}));
  EXPECT_EQ((std::vector<Json>{ctx["argv"], ctx["argv_count"], ctx["run_config"]}),
            (std::vector<Json>{Json::array(), 2, "rc_0123456789ab"}));
  EXPECT_EQ(ctx.dump().find(root_.string()), std::string::npos) << ctx.dump();
  // The description the desktop launch starts: the script's own folder,
  // the bridge for input, the exact tokens.
  const Json& spec = native.native_spec;
  EXPECT_EQ(spec["cwd"], (root_ / "proj" / "sub").string());
  EXPECT_EQ(spec["raw_target"], (root_ / "proj" / "sub" / "a.py").string());
  EXPECT_EQ(spec["interpreter"], native.interpreter);
  EXPECT_EQ(spec["argv"], (Json{"--name", "b"}));
  EXPECT_EQ(spec["env"], (Json{{"PYTHONUNBUFFERED", "1"}}));
  EXPECT_EQ(spec["stdin"], "bridge");
  // `native_spec` holds absolute paths, so this fails as soon as the payload starts to include it.
  EXPECT_FALSE(native.to_payload().dump().find(root_.string()) != std::string::npos);
}

TEST_F(LaunchIdentity, TheStaticSourceIsTheFilesArtifact) {
  const fs::path project = root_ / "panels";
  fs::create_directories(project / "img");
  // These 15 bytes begin like a PNG but are no image: the file does not have to be decodable to
  // become a source. The binary mode below keeps them unchanged, so the size and the hash can be
  // computed from this string.
  const std::string bytes = "\x89PNG not really";
  std::ofstream(project / "img" / "Fig.PNG", std::ios::binary) << bytes;
  std::ofstream(project / "img" / "empty.png");
  PlanArgs a;
  a.project_id = "pj";
  a.project_root = project;
  // The id is given with a backslash and a capitalized extension. The source id comes out with a
  // forward slash and its case kept, and the kind as lower-case "png".
  a.original_artifact = "img\\Fig.PNG";
  a.original_path = project / "img" / "Fig.PNG";
  EXPECT_EQ(plan_for(a).static_source.dump(),
            (Json{{"source_id", "img/Fig.PNG"},
                  {"origin", "static"},
                  {"kind", "png"},
                  {"bytes_sha256", core::sha256_hex(bytes)},
                  {"size_bytes", static_cast<long long>(bytes.size())},
                  {"receipt_id", nullptr},
                  {"generation", nullptr},
                  {"patch_hash", nullptr},
                  {"receipt_identity", nullptr},
                  {"source_artifact_version", 1}})
                .dump());
  // An empty file and a missing one both end in no static source instead of an exception.
  a.original_path = project / "img" / "empty.png";
  EXPECT_TRUE(plan_for(a).static_source.is_null());
  a.original_path = project / "img" / "gone.png";
  EXPECT_TRUE(plan_for(a).static_source.is_null());
  // The file exists under the project root at this id, yet planning does not look there: without
  // the path there is no source.
  a.original_path = std::nullopt;  // only the id: nothing is read
  a.original_artifact = "img/Fig.PNG";
  EXPECT_TRUE(plan_for(a).static_source.is_null());
}

// The hook the pool calls between its two executions stops the second one
// when the plan no longer holds: the result says the script ran once.
class RetryHook : public quorvel::testing::TempFolders {
 protected:
  // A registered plan of a real script that still holds.
  PreparationPlan registered(PreparationService& svc) {
    project_ = root_ / "proj";
    fs::create_directories(project_);
    std::ofstream(project_ / "a.py") << "print(1)\n";
    PreparationPlan p = plan_of("pj", std::string("a.py"), TARGET_SCRIPT);
    p.project_root = project_.string();
    // Grant and revision are taken from the project as it is now, so the check before execution
    // finds no difference. Whatever a test changes afterwards is then the one reason for the plan
    // to go stale.
    p.grant = workdir::grant_for(project_.string());
    p.script_revision = script_revision(project_, "a.py");
    svc.register_plan(p);
    return p;
  }
  // Runs the plan with a runner that fails once, lets `between` happen (what
  // the pool's switch changes) and calls the hook before executing again;
  // answers how many executions ran.
  static int run_twice(PreparationService& svc, const std::string& plan_id, const std::function<void()>& between) {
    // Counted on the service's thread and read here after `join_all`, which makes the read well
    // ordered. When the hook throws, the exception leaves the runner before the second increment,
    // so the count is 1; otherwise it is 2.
    int executions = 0;
    svc.start(plan_id, [&](const PlanPtr&, const std::function<void()>& before_retry) {
      executions++;
      between();
      before_retry();
      executions++;
      // An empty outcome, without a session, is enough for the plan to finish as ready.
      return RunnerOutcome{};
    });
    svc.join_all();
    return executions;
  }
  fs::path project_;
};

TEST_F(RetryHook, AStalePlanStopsTheSecondExecution) {
  PreparationService svc;
  // The new script text is as long as the old one, so the change shows in the content digest and
  // not in the size.
  const PreparationPlan p = registered(svc);
  // The first execution failed; the script changes before the pool tries again.
  const int executions = run_twice(svc, p.plan_id, [&] { std::ofstream(project_ / "a.py") << "print(2)\n"; });
  auto got = svc.get(p.plan_id, "pj");
  ASSERT_TRUE(got);
  EXPECT_EQ(executions, 1);
  EXPECT_EQ(got->second.status, "error");
  EXPECT_EQ(got->second.error["code"], ERROR_STALE);
  EXPECT_EQ(got->second.error["reason"], "script_changed");
  // Tells this case from a plan found stale before it started: the user's script has already run
  // once and may have left effects.
  EXPECT_EQ(got->second.error["executed"], true);
  EXPECT_EQ(got->second.note, "缺包后自动换了解释器，计划随之过期（script_changed）：没有按新环境重跑；请重新准备");
  // The trace has to end with a closed execute phase that carries the same code and reason as the
  // error.
  EXPECT_EQ(got->second.trace.back(), (Json{{"phase", "execute"},
                                            {"status", "failed"},
                                            {"facts", {{"code", ERROR_STALE}, {"reason", "script_changed"}}}}));
}

TEST_F(RetryHook, APlanThatStillHoldsLetsTheSecondExecutionRun) {
  PreparationService svc;
  const PreparationPlan p = registered(svc);
  EXPECT_EQ(run_twice(svc, p.plan_id, [] {}), 2);
  EXPECT_EQ(svc.get(p.plan_id, "pj")->second.status, "ready");
}

TEST_F(RetryHook, EachRunLeavesAnExecutionTraceAndATaskDiagnostic) {
  // The run has to be traced whatever the test's environment holds, so the variable is saved and
  // then unset.
  quorvel::testing::SavedEnv env({"QUORVEL_NO_EXEC_TRACE"});
  ::unsetenv("QUORVEL_NO_EXEC_TRACE");
  auto traces = exectrace::recorder().store();
  traces->set_root_for_testing(root_ / "exec-trace");
  PreparationService svc;
  // Recorder and diagnostic store are shared by the whole process, and other tests use "pj". A
  // random project id keeps their records out of the lookups below.
  const std::string project = "pj-" + core::random_hex(6);
  project_ = root_ / "proj";
  fs::create_directories(project_);
  std::ofstream(project_ / "a.py") << "print(1)\n";
  // Takes the revision of the script as it stands at the call. The second plan is made after the
  // first run rewrote a.py, so it matches the new text and holds.
  auto plan = [&] {
    PreparationPlan p = plan_of(project, std::string("a.py"), TARGET_SCRIPT);
    p.project_root = project_.string();
    p.grant = workdir::grant_for(project_.string());
    p.script_revision = script_revision(project_, "a.py");
    svc.register_plan(p);
    return p;
  };
  const PreparationPlan failing = plan();
  run_twice(svc, failing.plan_id, [&] { std::ofstream(project_ / "a.py") << "print(2)\n"; });
  const PreparationPlan holding = plan();
  run_twice(svc, holding.plan_id, [] {});
  // Flushed before the root is put back, so that records still waiting are written to the
  // temporary folder.
  ASSERT_TRUE(traces->flush(30));
  traces->set_root_for_testing(std::nullopt);

  const std::string scope = *exectrace::scope_for(project);
  Json failed = exectrace::recorder().find("preparation", failing.plan_id, {scope});
  ASSERT_TRUE(failed.is_object());
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error_code"], ERROR_STALE);
  // The first span stands for the whole preparation and carries its outcome; the second is the
  // script run inside it, and that is the one named as the first failure.
  EXPECT_EQ(failed["spans"][0]["attributes"], (Json{{"outcome", "error"}}));
  EXPECT_EQ(failed["spans"][1]["name"], "script_run");
  EXPECT_EQ(failed["spans"][1]["kind"], "process");
  EXPECT_EQ(failed["spans"][1]["status"], "failed");
  EXPECT_EQ(failed["spans"][1]["attributes"], (Json{{"execution", "safe"}}));
  EXPECT_EQ(failed["first_failure"]["name"], "script_run");
  EXPECT_FALSE(failed["events"].empty());
  EXPECT_EQ(failed["events"][0]["attributes"]["phase"], "plan");
  Json ready = exectrace::recorder().find("preparation", holding.plan_id, {scope});
  EXPECT_EQ(ready["status"], "ok");
  EXPECT_EQ(ready["spans"][0]["attributes"], (Json{{"outcome", "ready"}}));

  auto first = taskdiag::store().get(project, taskdiag::KIND_PREPARATION, failing.plan_id);
  ASSERT_TRUE(first.entry);
  EXPECT_TRUE(first.entry->failed);
  EXPECT_EQ(first.entry->outcome, "error");
  Json snap = core::parse_json(first.entry->blob);
  // The equality is strict: the snapshot keeps these three fields of the error and nothing else,
  // and the script's name must not appear in it either.
  EXPECT_EQ(snap["error"], (Json{{"code", ERROR_STALE}, {"executed", true}, {"reason", "script_changed"}}));
  EXPECT_EQ(snap["stages"]["events"].back(), (Json{{"outcome", "failed"}, {"phase", "execute"}}));
  EXPECT_EQ(first.entry->blob.find("a.py"), std::string::npos);
  auto second = taskdiag::store().get(project, taskdiag::KIND_PREPARATION, holding.plan_id);
  ASSERT_TRUE(second.entry);
  // The test does not set `retry_of`. The link to the failed run before it, of the same project
  // and script, is made while recording.
  EXPECT_EQ(second.entry->retry_of, std::optional<std::string>(failing.plan_id));
  // Two runs of a.py leave one entry.
  EXPECT_EQ(taskdiag::store().attempted_scripts(project),
            (std::vector<std::pair<std::string, bool>>{{"a.py", true}}));
}

// The pool's switch to the user's own interpreter implies the project's
// working-directory default: the plan is made again in place for it (same
// id) and the grant is absorbed; the second execution runs, unless the plan
// made for the new interpreter needs an answer first.
TEST_F(RetryHook, AnImpliedGrantIsAbsorbedInPlace) {
  auto saved = workdir::installed_user_interpreter_probe();
  const Services saved_services = services();
  // Stands for the pool's switch. The probe reads it by reference, so setting it true in the
  // middle of a run changes the grant the project reads from then on.
  bool users_own = false;
  workdir::register_user_interpreter_probe([&](const std::string&) { return users_own; });
  const Json question{{"code", "dependency_preparation_required"}};
  for (const bool asks : {false, true}) {
    SCOPED_TRACE(asks ? "the new plan asks" : "the new plan holds");
    users_own = false;
    Services fake = saved_services;
    // The gate asks only after the switch. The first planning therefore sees no question and the
    // plan can start; the question can come up only when the plan is made again inside the hook.
    fake.gate = [&](const fs::path&, const std::string&) { return asks && users_own ? question : Json(nullptr); };
    set_services(fake);
    PreparationService svc;
    // Each pass has its own project folder, so nothing stored for the first can affect the second.
    const fs::path project = root_ / (asks ? "asks" : "holds");
    fs::create_directories(project);
    std::ofstream(project / "a.py") << "print(1)\n";
    PlanArgs a;
    a.project_id = "pj";
    a.project_root = project;
    a.script = "a.py";
    a.target = TARGET_SCRIPT;
    const PreparationPlan p = plan_for(a);
    ASSERT_FALSE(p.interpreter.empty());
    // Absorption requires an old grant that expressed nothing, so the plan has to begin without an
    // implied one.
    ASSERT_EQ(p.grant["implied_by"], Json(nullptr));
    svc.register_plan(p);
    // The pool switched to the user's interpreter.
    const int executions = run_twice(svc, p.plan_id, [&] { users_own = true; });
    auto got = svc.get(p.plan_id, "pj");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first->plan_id, p.plan_id);
    EXPECT_EQ(got->first->grant["implied_by"], "user_interpreter");
    bool absorbed = false;
    // The mark is expected in both passes: the grant is absorbed and the plan replaced before its
    // question stops the run. Marks without facts fall back to an empty object and are passed
    // over.
    for (const auto& m : got->second.trace)
      if (m.value("facts", Json::object()).value("grant_absorbed", "") == "user_interpreter") absorbed = true;
    EXPECT_TRUE(absorbed) << got->second.trace.dump();
    if (asks) {
      EXPECT_EQ(executions, 1);
      EXPECT_EQ(got->second.status, "needs_input");
      EXPECT_EQ(got->second.required_input, question);
      EXPECT_EQ(got->second.note,
                "缺包后自动换了解释器，新环境还需要先授权依赖准备 / 选择运行目录；没有按新环境重跑，答完后重新准备");
    } else {
      EXPECT_EQ(executions, 2);
      EXPECT_EQ(got->second.status, "ready") << got->second.error.dump();
    }
  }
  // The fake gate and the probe hold references to locals of this test, so they must not stay
  // installed after it returns.
  set_services(saved_services);
  workdir::register_user_interpreter_probe(saved);
}

// Only the user-interpreter default that a first run on the user's own
// Python implies is absorbed; every other grant change stays a change.
TEST_F(RetryHook, ImpliedGrantAbsorbable) {
  const fs::path project = root_ / "proj";
  fs::create_directories(project);
  const std::string root = project.string();
  auto saved = workdir::installed_user_interpreter_probe();
  bool users_own = true;
  workdir::register_user_interpreter_probe([&](const std::string&) { return users_own; });
  const Json untouched{{"cwd_write", {{"granted", false}, {"granted_at", nullptr}, {"mode", nullptr}}},
                       {"decided", false},
                       {"implied_by", nullptr}};
  // Read from the project instead of written by hand, because the function compares the new grant
  // with what the project reads now. The assertion after it pins the shape that the cases below
  // vary.
  const Json implied = workdir::grant_for(root);
  ASSERT_EQ(implied, (Json{{"cwd_write", {{"granted", true}, {"granted_at", nullptr}, {"mode", "project"}}},
                           {"decided", false},
                           {"implied_by", "user_interpreter"}}));
  // Each variant changes one field of a grant that would otherwise pass, so a refusal can be
  // traced to that field.
  Json expressed = untouched;
  expressed["cwd_write"]["mode"] = "sandbox";
  Json old_implied = untouched;
  old_implied["implied_by"] = "user_interpreter";
  Json root_mode = implied;
  root_mode["cwd_write"]["mode"] = "project_root";
  struct Case {
    const char* name;
    Json old_grant, new_grant;
    bool expect;
  };
  const std::vector<Case> cases = {
      {"the implied default", untouched, implied, true},
      {"the old grant said something", expressed, implied, false},
      {"the old grant was implied already", old_implied, implied, false},
      {"another new mode", untouched, root_mode, false},
      {"no change of scope", untouched, untouched, false},
      {"not a grant", Json(nullptr), implied, false},
  };
  for (const auto& c : cases) EXPECT_EQ(implied_grant_absorbable(project, c.old_grant, c.new_grant), c.expect) << c.name;
  // What the project reads now must be that same record.
  users_own = false;
  EXPECT_FALSE(implied_grant_absorbable(project, untouched, implied)) << "the project reads another grant";
  // Set back to true so that the decision made next is the only reason left to refuse. That
  // decision is stored for the project, which is why this check comes last.
  users_own = true;
  // A project that decided its working directory absorbs nothing.
  workdir::set_mode(root, "sandbox");
  EXPECT_FALSE(implied_grant_absorbable(project, untouched, implied)) << "decided";
  workdir::register_user_interpreter_probe(saved);
}

// Called with the source alone, the answer depends on nothing else. Sources that offer no switch,
// the empty one included, give an empty string.
TEST(Plans, CacheDeniedSwitch) {
  struct Case {
    const char* source;
    const char* expect;
  };
  for (const Case& c : std::vector<Case>{{"configured", "global"},
                                         {"system", "project"},
                                         {"project_venv", "project"},
                                         {"bundled", ""},
                                         {"managed_venv", ""},
                                         {"env_override", ""},
                                         {"", ""}})
    EXPECT_EQ(cache_denied_switch(c.source), c.expect) << c.source;
  // A project with no remembered record of its own: clearing the global
  // setting is enough.
  EXPECT_EQ(cache_denied_switch("configured", fs::path("/nonexistent-project"), "/usr/bin/python3"), "global");
}

class CacheDenied : public quorvel::testing::TempFolders {};

TEST_F(CacheDenied, AGlobalChoiceTheProjectAlsoRemembersSwitchesBoth) {
  const fs::path project = root_ / "proj";
  fs::create_directories(project);
  projectenv::RememberArgs r;
  r.python = "/usr/bin/python3";
  // The trigger marks the record as the user's own choice, and "both" depends on that: the default
  // record written at the end brings the answer back to "global".
  r.trigger = projectenv::TRIGGER_USER_SELECTED;
  ASSERT_TRUE(projectenv::remember(project, r));
  EXPECT_EQ(cache_denied_switch("configured", project, "/usr/bin/python3"), "both");
  // The remembered interpreter is a different one, so changing the global choice is enough. In the
  // next line the paths match, but only a "global" answer is ever widened to "both".
  EXPECT_EQ(cache_denied_switch("configured", project, "/opt/other/python3"), "global");
  EXPECT_EQ(cache_denied_switch("system", project, "/usr/bin/python3"), "project");
  // The default chain is no choice of the project's own.
  projectenv::remember_default(project);
  EXPECT_EQ(cache_denied_switch("configured", project, "/usr/bin/python3"), "global");
}

}  // namespace
}  // namespace quorvel::preparation
