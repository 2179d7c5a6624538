// Direct worker sessions against the real worker under /usr/bin/python3 and
// against small fake workers, one per way a worker can fail.
#include "quorvel/workers/session/worker_session.h"
#include "testpaths.h"
#include "quorvel/workers/session/direct_session.h"
#include "quorvel/workers/session/failures.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/wire/protocol.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "quorvel/workers/records/receipt.h"

#include "core/atomicio.h"
#include "core/patchcanon.h"
#include "core/scopedtree.h"
#include "quorvel/capture/previews.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

namespace quorvel::pool {
namespace {

using quorvel::testing::SavedEnv;

// Stands in for the worker: one JSON line in per request, one JSON line out. QV_FAKE_MODE picks
// the failure. A mode with no branch of its own, such as "scripted", plays QV_FAKE_REPLIES in
// order and repeats the last entry once the list runs out; an empty list means a plain ok. A
// "stderr" key is taken out of the reply and written to stderr first. "exit0" ends before reading
// anything, while "exit_on_request" ends after a request has arrived.
const char* FAKE_WORKER = R"PY(
import json, os, sys, time
mode = os.environ.get("QV_FAKE_MODE", "")
replies = json.loads(os.environ.get("QV_FAKE_REPLIES", "[]"))
out = sys.stdout.buffer
if mode == "exit0":
    sys.exit(0)
i = 0
for line in sys.stdin.buffer:
    req = json.loads(line)
    if mode == "exit_on_request":
        os._exit(0)
    if mode == "non_json":
        out.write(b"hello\n"); out.flush(); continue
    if mode == "bad_utf8":
        out.write(b'{"ok": "\xff"}\n'); out.flush(); continue
    if mode == "array":
        out.write(b"[1, 2]\n"); out.flush(); continue
    if mode == "silent":
        sys.stderr.write("working\n"); sys.stderr.flush()
        time.sleep(3600)
    if mode == "close_stdout":
        os.close(1); time.sleep(3600)
    if mode == "wrong_id":
        reply = {"protocol_version": 1, "request_id": "r-other", "ok": True}
    elif mode == "version2":
        reply = {"protocol_version": 2, "request_id": req["request_id"], "ok": True}
    elif mode == "echo":
        reply = {"protocol_version": 1, "request_id": req["request_id"], "ok": True, "request": req}
    else:
        reply = dict(replies[min(i, len(replies) - 1)]) if replies else {"ok": True}
        i += 1
        if "stderr" in reply:
            sys.stderr.write(reply.pop("stderr")); sys.stderr.flush()
        reply.setdefault("protocol_version", 1)
        reply["request_id"] = req["request_id"]
    out.write(json.dumps(reply, ensure_ascii=False).encode("utf-8") + b"\n"); out.flush()
    if req.get("cmd") == "shutdown":
        break
)PY";

// One axes with a title and one line, so the patches below can address axes_0, axes_0.title and
// axes_0.lines_0. The file name plot.png is what gives the figure its stem "plot".
const char* PLOT = R"PY(
import matplotlib.pyplot as plt
fig, ax = plt.subplots()
ax.plot([0, 1, 2], [0, 1, 4], label="a")
ax.set_title("orig")
fig.savefig("plot.png")
)PY";

// Gives each test its own temp folder and a known set of process-wide settings: environment,
// budgets and services. Those are shared by the whole process, so a test that changes one relies
// on SetUp and TearDown to keep it from the next.
class PoolTest : public ::testing::Test {
 protected:
  // The QV_FAKE_ variables are not in this list. SetUp clears them instead, so a mode set by an
  // earlier test is not inherited by a worker started in the next one.
  SavedEnv saved_env{{"QUORVEL_DATA_DIR", "QUORVEL_RUNTIME_DIR"}};
  fs::path tmp;
  void SetUp() override {
    // Must come first: the data directory and the project folder are both built from this path.
    tmp = quorvel::core::new_temp_dir("qv-pool");
    ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
    ::setenv("QUORVEL_RUNTIME_DIR", (std::string(QUORVEL_BUILD_DIR) + "/runtime").c_str(), 1);
    ::unsetenv("QV_FAKE_MODE");
    ::unsetenv("QV_FAKE_REPLIES");
    fs::create_directories(tmp / "project");
    set_budgets({});
    Services s;
    // The default is the real worker from the build folder, with no interpreter resolver set.
    // Tests that need something else replace the whole Services value, as fake() does.
    s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
    set_services(s);
  }
  void TearDown() override {
    // Drops the hooks before the folder goes, since the one installed by fake() returns a path
    // inside tmp.
    set_services(Services{});
    set_budgets({});
    // With the error_code overload a file that cannot be removed does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the text is flushed and the file closed by the end of this
    // statement. Opening truncates: writing the same path twice replaces the content.
    std::ofstream(p) << text;
  }
  // A session on a fake worker in the given mode.
  std::unique_ptr<EngineWorker> fake(const std::string& mode, const Json& replies = Json::array()) {
    // A child process takes its environment when it starts, so script and variables are in place
    // before session() is called. They stay set afterwards; a second fake() call changes the mode
    // for workers started from then on.
    write(tmp / "fake.py", FAKE_WORKER);
    ::setenv("QV_FAKE_MODE", mode.c_str(), 1);
    ::setenv("QV_FAKE_REPLIES", core::dump_compact(replies).c_str(), 1);
    Services s;
    fs::path script = tmp / "fake.py";
    // Captures the path by value, because the hook lives on in the services after this function
    // has returned.
    s.worker_script = [script] { return script; };
    // Ignores its arguments and names a fixed interpreter. The fake imports nothing beyond the
    // standard library, so no plotting packages are needed there.
    s.resolve_for_worker = [](const std::string&, const std::string&, const Json&) {
      return ResolvedInterpreter{"/usr/bin/python3", "configured"};
    };
    set_services(s);
    return session("plot.py");
  }
  // The name picks the folder below the engine cache. Sessions created with the same name share
  // that folder, so tests that want separate output pass their own, such as "f1" and "f2".
  std::unique_ptr<EngineWorker> session(const std::string& script, const std::string& name = "s1") {
    WorkerOptions o;
    o.script_name = script;
    o.figures_dir = (tmp / "project").string();
    o.base_dir = engine_cache_dir() / name;
    return std::make_unique<EngineWorker>(o);
  }
  // Returns "" both when nothing was thrown and when the error carries an empty code, so it suits
  // checks for a definite code. Exceptions of other types pass through and fail the test.
  static std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const WorkerError& e) {
      return e.code();
    }
    return "";
  }
  // For tests that look at more than the code. When f does not throw, the failure is recorded but
  // the test goes on with an empty error, so the checks that follow fail as well instead of
  // crashing.
  static WorkerError error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const WorkerError& e) {
      return e;
    }
    ADD_FAILURE() << "no WorkerError";
    return WorkerError("");
  }
};

// The result points into the manifest passed in, so that manifest must outlive it; do not pass a
// temporary. Returns nullptr when no element has the gid.
const Json* element(const Json& manifest, const std::string& gid) {
  for (const auto& e : manifest["elements"])
    if (e["gid"] == gid) return &e;
  return nullptr;
}

// Returns a copy, or JSON null when the property is not listed. A property whose value is null
// looks the same as a missing one.
Json prop(const Json& el, const std::string& name) {
  for (const auto& p : el["editable"])
    if (p["prop"] == name) return p["value"];
  return nullptr;
}

TEST(Envelope, FieldsAndWireNames) {
  // "override" is the caller's name for the command and travels as "render". The stem moves out of
  // the payload to the top level, and the patches add their hash there.
  Json c = {{"cmd", "override"}, {"stem", "fig"}, {"patches", Json::array()}, {"preview_dpi", 144}};
  Json e = build_envelope(c, 3, 7);
  std::vector<std::string> keys;
  for (auto& [k, v] : e.items()) keys.push_back(k);
  // Comparing vectors checks the order of the keys as well as their names, so a Json type that
  // sorted its keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol_version", "request_id", "worker_generation", "render_revision",
                                            "cmd", "payload", "stem", "canonical_patch_hash"}));
  EXPECT_EQ(e["cmd"], "render");
  EXPECT_EQ(e["worker_generation"], 3);
  EXPECT_EQ(e["render_revision"], 7);
  EXPECT_FALSE(e["payload"].contains("stem"));
  EXPECT_FALSE(e["payload"].contains("cmd"));
  // An empty patch list still gets a hash. The key is left out when the command has no patches at
  // all, as the loop below shows.
  EXPECT_EQ(e["canonical_patch_hash"], patchspec::patch_hash(Json::array()));
  std::string id = e["request_id"];
  // 34 is the two characters of "r-" plus 32 hex digits of a UUID without dashes. The version is
  // the 13th hex digit, hence index 2 + 12 = 14.
  ASSERT_EQ(id.size(), 34u);
  EXPECT_EQ(id.substr(0, 2), "r-");
  EXPECT_EQ(id[14], '4');  // a version 4 UUID
  EXPECT_NE(build_envelope(c)["request_id"], e["request_id"]);
  for (const char* name : {"render_png", "preview_png", "export", "build", "shutdown"}) {
    Json b = build_envelope({{"cmd", name}});
    EXPECT_EQ(b["cmd"], name);
    EXPECT_FALSE(b.contains("stem"));
    EXPECT_FALSE(b.contains("canonical_patch_hash"));
  }
  // A null stem counts as no stem: the key is dropped rather than sent as null.
  EXPECT_FALSE(build_envelope({{"cmd", "render_png"}, {"stem", nullptr}}).contains("stem"));
  // A command object without "cmd" is a caller's mistake and is reported as std::invalid_argument,
  // not as a WorkerError.
  EXPECT_THROW(build_envelope({{"stem", "x"}}), std::invalid_argument);
}

// Growth is emitted at most every 5 s, only to listeners that exist, and a
// failing listener neither stops the others nor the next emission.
TEST(ProgressListeners, ThrottleOnlyCountsEmissionsThatReachedSomeone) {
  ProgressListeners p;
  std::vector<double> heard;
  p.note_growth(100.0);  // nobody listens: not an emission
  // This exception has to stay inside note_growth. If it escaped, the loop below would end at its
  // first step.
  int failing = p.add([](double) { throw std::runtime_error("gone"); });
  int id = p.add([&](double t) { heard.push_back(t); });
  struct Step {
    double at;
    bool emitted;
  } steps[] = {{101.0, true}, {103.0, false}, {105.9, false}, {106.0, true}, {111.5, true}};
  // 101.0 is heard although growth was noted at 100.0, because nobody was listening then. 103.0
  // and 105.9 are 2 s and 4.9 s after it and stay quiet; 106.0 is exactly 5 s after it and goes
  // out, so the limit is inclusive. 111.5 is measured from 106.0.
  for (const auto& s : steps) {
    size_t before = heard.size();
    p.note_growth(s.at);
    EXPECT_EQ(heard.size() > before, s.emitted) << "growth at " << s.at;
  }
  EXPECT_EQ(heard, (std::vector<double>{101.0, 106.0, 111.5}));
  // Listeners are removed by the id that add() returned. With both gone, the growth at 200.0 has
  // no one to reach.
  p.remove(id);
  p.remove(failing);
  p.note_growth(200.0);
  p.add([&](double t) { heard.push_back(t); });
  p.note_growth(201.0);  // the growth at 200 reached nobody, so this one is heard
  EXPECT_EQ(heard.back(), 201.0);
}

TEST(ExitReports, Descriptions) {
  struct Case {
    std::optional<ExitReport> r;
    bool windows;
    std::string starts;
  };
  // The three ExitReport values are exit code, signal and whether the process lingered after
  // leaving its pipe. 3221225477 is 0xC0000005, too large for a signed 32-bit int, hence the LL.
  // Code 3 reads as abort() with the windows flag and as a plain exit code without it; signal 7
  // shows the fallback to the bare number.
  std::vector<Case> cases = {
      {std::nullopt, false, "退出状态未知"},
      {ExitReport{std::nullopt, std::nullopt, true}, false, "关掉了协议管道但没有退出"},
      {ExitReport{0, std::nullopt, false}, false, "自己以退出码 0 结束了"},
      {ExitReport{3221225477LL, std::nullopt, false}, true, "access violation（0xC0000005）"},
      {ExitReport{3, std::nullopt, false}, true, "abort()"},
      {ExitReport{3, std::nullopt, false}, false, "退出码 3"},
      {ExitReport{std::nullopt, 9, false}, false, "SIGKILL"},
      {ExitReport{std::nullopt, 7, false}, false, "被信号 7 终止"},
  };
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix check.
  for (const auto& c : cases) EXPECT_EQ(describe_exit(c.r, c.windows).rfind(c.starts, 0), 0u) << c.starts;
  // An unknown exit counts as not its own doing, and so does signal 9, while signal 11, a crash,
  // does. For exit code 1 the answer depends on the second argument.
  EXPECT_FALSE(exited_on_its_own(std::nullopt));
  EXPECT_FALSE(exited_on_its_own(ExitReport{std::nullopt, 9, false}));
  EXPECT_TRUE(exited_on_its_own(ExitReport{std::nullopt, 11, false}));
  EXPECT_FALSE(exited_on_its_own(ExitReport{1, std::nullopt, false}, true));
  EXPECT_TRUE(exited_on_its_own(ExitReport{1, std::nullopt, false}, false));
  // A log tail made up of blanks and line ends counts as empty, so the message says so instead of
  // announcing output that is not there.
  std::string empty = session_dead_message(ExitReport{0, std::nullopt, false}, "  \n", "/x/worker.log");
  EXPECT_NE(empty.find("worker.log 这一代是空的：/x/worker.log"), std::string::npos);
  std::string full = session_dead_message(std::nullopt, "Traceback", "/x/worker.log");
  EXPECT_NE(full.find("它最后的输出在下面（完整日志：/x/worker.log）"), std::string::npos);
}

// Which deaths are worth one more attempt on a new worker: a signal that
// ends a process from outside, and nothing the engine did itself.
TEST(Classification, KilledFromOutside) {
  struct Case {
    const char* name;
    const char* code;
    Json extra;
    bool retry;
  };
  // Builds the extra data of a dead session. Entries in `more` are written over the defaults:
  // {"lingered", true} replaces the false, and {"by_engine", true} is added beside it, inside
  // "exit".
  auto exit = [](Json sig, Json more = Json::object()) {
    Json e{{"code", nullptr}, {"signal", sig}, {"lingered", false}};
    for (auto& [k, v] : more.items()) e[k] = v;
    return Json{{"exit", e}};
  };
  // The refused rows with signal 9 differ from the accepted SIGKILL row in one respect each: a
  // marker or the error code. "evicted" and "retired" sit next to "exit", not in it, which is why
  // those rows unwrap exit(9)["exit"] and place the marker outside.
  const std::vector<Case> cases{
      {"SIGKILL", "session_dead", exit(9), true},
      {"SIGTERM", "session_dead", exit(15), true},
      {"a crash", "session_dead", exit(11), false},
      {"an abort", "session_dead", exit(6), false},
      {"an exit code", "session_dead", Json{{"exit", {{"code", 1}, {"signal", nullptr}, {"lingered", false}}}}, false},
      {"killed by the engine", "session_dead", exit(9, {{"by_engine", true}}), false},
      {"left its pipe but lingered", "session_dead", exit(9, {{"lingered", true}}), false},
      {"no exit known", "session_dead", Json{{"exit", nullptr}}, false},
      {"evicted", "session_dead", Json{{"evicted", true}, {"exit", exit(9)["exit"]}}, false},
      {"retired", "session_dead", Json{{"retired", true}, {"exit", exit(9)["exit"]}}, false},
      {"a cancel", "cancelled", exit(9), false},
      {"a time-out", "worker_timeout", exit(9), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(killed_from_outside(WorkerError("m", "", c.code, "", "fig.py", c.extra)), c.retry) << c.name;
}

TEST(Classification, MissingModulesAndRoutes) {
  // Either kind of quote is accepted around the name. A dotted name gives "", so a missing
  // submodule is not taken for a package to install.
  EXPECT_EQ(missing_module("ModuleNotFoundError: No module named 'rdkit'"), "rdkit");
  EXPECT_EQ(missing_module("No module named \"scipy\""), "scipy");
  EXPECT_EQ(missing_module("No module named 'matplotlib.backends.foo'"), "");
  EXPECT_EQ(stdlib_install_route("winreg"), "unsupported_platform");
  EXPECT_EQ(stdlib_install_route("fcntl", true), "unsupported_platform");
  EXPECT_EQ(stdlib_install_route("rdkit"), "");
  // A name sent as a structured field has to look like a plain identifier: a leading digit or a
  // dot turns it into "".
  EXPECT_EQ(structured_missing_module("9abc"), "");
  EXPECT_EQ(structured_missing_module("rd_kit2"), "rd_kit2");
  EXPECT_EQ(structured_missing_module("a.b"), "");
  // The flag and the name are separate results: a dependency can be reported missing without
  // saying which one.
  auto d = structured_missing_dependency(Json{{"missing_dependency", true}});
  EXPECT_TRUE(d.first);
  EXPECT_EQ(d.second, "");
  // The structured flag alone is enough to turn "script_error" into "missing_dependency". With no
  // name there is no install route either, and the message says that the name is not shown.
  WorkerError nameless = worker_error("boom", "script_error", "", Json{{"missing_dependency", true}});
  EXPECT_EQ(nameless.code(), "missing_dependency");
  EXPECT_EQ(nameless.install_route, "");
  EXPECT_NE(nameless.message().find("不显示包名"), std::string::npos);
  // Here the extra data is empty and the name comes from the traceback text. The dotted name below
  // yields no module, so that error keeps its "script_error" code.
  WorkerError rd = worker_error("failed", "script_error", "Traceback\nModuleNotFoundError: No module named 'rdkit'", {});
  EXPECT_EQ(rd.code(), "missing_dependency");
  EXPECT_EQ(rd.module, "rdkit");
  EXPECT_EQ(rd.message().rfind("脚本用到的 rdkit 在当前渲染环境里没有。", 0), 0u);
  WorkerError dotted = worker_error("x", "script_error", "No module named 'matplotlib.backends.foo'", {});
  EXPECT_EQ(dotted.code(), "script_error");
  // A name of the engine's modules without the loader's frame is a dependency.
  EXPECT_EQ(worker_error("x", "script_error", "No module named 'previews'", {}).code(), "missing_dependency");
  // Of 25000 characters 20000 are kept, and the flag reports that the text was cut.
  auto tail = traceback_tail(std::string(25000, 'a'));
  EXPECT_TRUE(tail.second);
  EXPECT_EQ(tail.first.size(), 20000u);
  // The names are read from Python source text, across a line break and with both kinds of quote.
  // One entry that is not a plain string, such as f(x), voids the whole list rather than just that
  // entry.
  EXPECT_EQ(engine_module_names_in("x = 1\n_ENGINE_MODULES = (\"a\", 'b',\n  \"c\")\n"),
            (std::set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(engine_module_names_in("_ENGINE_MODULES = (\"a\", f(x))\n").empty());
  // The folder contains a backslash, so the hint is not accepted and the code stays as it was. The
  // same facts with a forward slash change the code and are passed on as recovery parameters.
  WorkerError abi = worker_error("m", "script_error", "",
                                 Json{{"foreign_abi_folder", {{"folder", "lib\\x"}, {"abi", "cp39"}, {"current", "cp311"}}}});
  EXPECT_EQ(abi.code(), "script_error");
  WorkerError abi2 = worker_error("m", "script_error", "",
                                  Json{{"foreign_abi_folder", {{"folder", "lib/x"}, {"abi", "cp39"}, {"current", "cp311"}}}});
  EXPECT_EQ(abi2.code(), "import_folder_abi_mismatch");
  EXPECT_EQ(recovery_params(abi2), (Json{{"folder", "lib/x"}, {"abi", "cp39"}, {"current", "cp311"}}));
  // The entry with an empty op is skipped and the other two are joined. The values come out as
  // strings: the absent required_execution becomes "", and the number 1 is not a boolean true, so
  // it reads as "false".
  Json blocked = file_operation_blocked_params(
      Json{{"operations", Json::array({{{"op", "remove"}}, {{"op", ""}}, {{"op", "rename"}}})}, {"adapter_available", 1}});
  EXPECT_EQ(blocked, (Json{{"operations", "remove, rename"}, {"required_execution", ""}, {"adapter_available", "false"}}));
}

// Takes one session through its whole life, so the steps depend on their order: the build supplies
// the runtime facts and the stem, the first override brings rev to 1, and shutdown comes last.
TEST_F(PoolTest, RealWorkerBuildRenderExportShutdown) {
  write(tmp / "project" / "plot.py", PLOT);
  auto w = session("plot.py");
  EXPECT_EQ(w->python_source, "bundled");
  EXPECT_EQ(w->spec->fields().cwd_mode, "sandbox");
  Json built = w->ensure_built();
  ASSERT_TRUE(w->built);
  // An ASSERT rather than an EXPECT, because the next line indexes the first entry.
  ASSERT_EQ(w->last_build_descriptors.size(), 1u);
  EXPECT_EQ(w->last_build_descriptors[0]["stem"], "plot");
  ASSERT_TRUE(w->last_build_runtime);
  // The pid that the worker reports about itself has to be that of the child this session started.
  EXPECT_EQ((*w->last_build_runtime)["pid"], *w->child_pid());
  // A fresh build is recorded as the state with no patches, so it has the hash of an empty list.
  EXPECT_EQ(w->last_patch_hash, patchspec::patch_hash(Json::array()));
  // The receipt of this build: the self-report came from this very process
  // and says where the script ran.
  receipt::ExecutionReceipt rc = receipt::current(*w);
  EXPECT_EQ(rc.completeness(), "complete");
  EXPECT_EQ(rc->pid_check, std::optional<std::string>("ok"));
  EXPECT_EQ(rc->control_plane, "python_pool");
  EXPECT_EQ(rc->instance.size(), 48u);
  Json local = rc.to_payload(true);
  // Both sides are canonicalized because the temp folder may be reached through a symbolic link,
  // which would give one folder two spellings.
  EXPECT_EQ(fs::weakly_canonical(local["runtime"]["cwd"].get<std::string>()), fs::weakly_canonical(w->sandbox));
  EXPECT_TRUE(local["runtime"]["packages"].contains("matplotlib"));
  EXPECT_EQ(rc.public_facts()["python_implementation"], "CPython");
  EXPECT_FALSE(rc.to_payload()["runtime"].contains("executable"));

  // One patch for each shape of value: a string outside ASCII, a pair of numbers on an axis, a
  // colour, and the size of the figure itself.
  Json patches = Json::array({{{"gid", "axes_0.title"}, {"prop", "text"}, {"value", "新标题"}},
                              {{"gid", "axes_0"}, {"prop", "xlim"}, {"value", {0, 10}}},
                              {{"gid", "axes_0.lines_0"}, {"prop", "color"}, {"value", "#ff0000"}},
                              {{"gid", "figure"}, {"prop", "size_mm"}, {"value", {120, 80}}}});
  Json r = w->override("plot", patches, std::nullopt, true);
  EXPECT_EQ(w->rev, 1);
  EXPECT_EQ(w->last_patch_hash_by_stem["plot"], patchspec::patch_hash(patches));
  const Json& m = r["manifest"];
  ASSERT_NE(element(m, "axes_0.title"), nullptr);
  EXPECT_EQ(prop(*element(m, "axes_0.title"), "text"), "新标题");
  EXPECT_EQ(prop(*element(m, "axes_0"), "xlim"), Json::array({0.0, 10.0}));
  // Compares the first seven characters, "#" and six digits, so a colour reported with an alpha
  // part still matches.
  EXPECT_EQ(prop(*element(m, "axes_0.lines_0"), "color").get<std::string>().substr(0, 7), "#ff0000");
  EXPECT_NEAR(m["size_mm"][0].get<double>(), 120, 0.5);
  EXPECT_NE(r["svg"].get<std::string>().find("<svg"), std::string::npos);
  EXPECT_TRUE(r["timings"].contains("total_ms"));
  EXPECT_TRUE(r["timings"].contains("queue_wait_ms"));
  EXPECT_TRUE(r["timings"].contains("canvas_draw_ms"));

  fs::path pdf = w->export_dir / "plot.pdf", png = w->export_dir / "plot.png";
  w->export_("plot", patches, pdf.string());
  w->export_("plot", patches, png.string(), "png", 100);
  // A PDF starts with the text "%PDF-". The first byte of a PNG is not ASCII, so its name is
  // compared from offset 1.
  EXPECT_EQ(atomicio::read_file(pdf).substr(0, 5), "%PDF-");
  EXPECT_EQ(atomicio::read_file(png).substr(1, 3), "PNG");
  fs::path rendered = w->render_png("plot", 300);
  EXPECT_EQ(w->read_png(rendered).substr(1, 3), "PNG");
  fs::path variant = w->preview_png("plot", Json::array(), 200, "t1");
  EXPECT_EQ(w->read_png(variant).substr(1, 3), "PNG");
  Json snap = w->preview_png_snapshot("plot", patches, 200);
  EXPECT_TRUE(snap.contains("png"));
  EXPECT_TRUE(snap["manifest"].contains("elements"));
  EXPECT_TRUE(fs::exists(w->svg_path("plot")));

  // A link planted in the output folder cannot make the engine read outside it.
  write(tmp / "secret.txt", "secret");
  // The link itself lies in out_dir, so a check of its name alone would let it pass; the refusal
  // has to depend on where the link leads. The next check uses a plain path outside.
  fs::create_symlink(tmp / "secret.txt", w->out_dir / "evil.png");
  EXPECT_EQ(code_of([&] { w->read_png(w->out_dir / "evil.png"); }), OUTPUT_OUTSIDE_SESSION);
  EXPECT_EQ(code_of([&] { w->read_png(tmp / "secret.txt"); }), OUTPUT_OUTSIDE_SESSION);

  // An unknown stem is an answer from a working worker: the request fails and the process lives
  // on.
  EXPECT_EQ(code_of([&] { w->override("nope", Json::array()); }), "unknown_stem");
  EXPECT_TRUE(w->alive());
  w->shutdown();
  EXPECT_FALSE(w->alive());
  // Neither call is wrapped in a handler, so this also checks that closing a session that has
  // already ended does not throw.
  w->shutdown();
  w->force_kill();
}

TEST_F(PoolTest, RealWorkerScriptFailures) {
  struct Case {
    std::string source;
    std::string code;
  };
  // The third and fourth scripts both draw nothing. What separates their codes is that one of them
  // printed something, and that output is kept with the error.
  std::vector<Case> cases = {
      {"import rdkit_absent_for_test\n", "missing_dependency"},
      {"import sys\nsys.exit(3)\n", "script_exited"},
      {"print('no data here')\n", "no_figures_captured"},
      {"", "no_figures_captured_silent"},
      // The worker's own facts: the data file it could not find, and a TeX
      // tool chain that is not installed here.
      {"import numpy as np\nvalues = np.loadtxt('absent.csv')\n", "missing_input"},
      {"import matplotlib\nmatplotlib.rcParams['text.usetex'] = True\nimport matplotlib.pyplot as plt\n"
       "plt.title('$x$')\nplt.savefig('t.png')\n",
       "tex_command_missing"},
  };
  int n = 0;
  const bool has_latex = ::system("command -v latex >/dev/null 2>&1") == 0;
  for (const auto& c : cases) {
    std::string name = "s" + std::to_string(++n) + ".py";
    if (c.code == "tex_command_missing" && has_latex) continue;  // the tool chain is there after all
    write(tmp / "project" / name, c.source);
    // A new name for each case gives it its own folder, away from the output of the case before.
    auto w = session(name, "f" + std::to_string(n));
    // A script that draws nothing may still build without an error; the failure then shows when
    // its stem is asked for. So both calls sit in one lambda. The stem is the name without ".py",
    // as in "s1.py" to "s1".
    WorkerError e = error_of([&] {
      w->ensure_built();
      w->override(name.substr(0, name.size() - 3), Json::array());
    });
    EXPECT_EQ(e.code(), c.code) << c.source << e.message();
    EXPECT_EQ(e.script_name, name);
    if (c.code == "missing_dependency") {
      EXPECT_EQ(e.module, "rdkit_absent_for_test");
      EXPECT_EQ(e.python_source, "bundled");
    }
    if (c.code == "no_figures_captured") {
      EXPECT_NE(e.traceback_text.find("no data here"), std::string::npos);
    }
    if (c.code == "missing_input") {
      EXPECT_NE(e.message().find("absent.csv"), std::string::npos) << e.message();
      // The loadtxt call is on the second line of that script, and the message has to name that
      // line.
      EXPECT_NE(e.message().find(name + " 第 2 行"), std::string::npos) << e.message();
      EXPECT_EQ(e.extra["missing_input"]["requested"], "absent.csv");
    }
    if (c.code == "tex_command_missing") {
      EXPECT_EQ(recovery_params(e), (Json{{"command", "latex"}}));
    }
    // A failing script does not cost the session its worker process.
    EXPECT_TRUE(w->alive());
    w->shutdown();
  }
}

TEST_F(PoolTest, MissingEngineFileOfTheWorker) {
  // A capture module, and the program module the starter loads.
  for (std::string missing : {"figmanifest", "workercore"}) {
    SCOPED_TRACE(missing);
    fs::path copy = tmp / ("engine-" + missing);
    fs::create_directories(copy);
    // Copies the engine's Python files except the one under test. Working on a copy leaves the
    // build folder whole for the other tests.
    for (const auto& e : fs::directory_iterator(QUORVEL_BUILD_DIR))
      if (e.path().extension() == ".py" && e.path().filename() != missing + ".py")
        fs::copy_file(e.path(), copy / e.path().filename());
    Services s;
    // By value, since `copy` ends with this round of the loop while the hook stays in the
    // services.
    s.worker_script = [copy] { return copy / "worker.py"; };
    set_services(s);
    write(tmp / "project" / "plot.py", PLOT);
    auto w = session("plot.py");
    WorkerError e = error_of([&] { w->ensure_built(); });
    // Both gaps give the same code, although one file is missed by the capture code and the other
    // by the starter. It must not come out as "missing_dependency", which would send the user to
    // install a package.
    EXPECT_EQ(e.code(), "engine_files_incomplete");
    EXPECT_EQ(e.engine_module, missing);
    EXPECT_EQ(e.message(), "Quorvel 的程序文件不完整（缺少 " + missing + "），请重新安装。");
  }
}

TEST_F(PoolTest, UserInterpreterWithoutMatplotlib) {
  std::string py = core::which("python3");
  // Needs a python3 on PATH other than /usr/bin/python3. It must also lack matplotlib, as the
  // checks below expect that module to be reported missing.
  if (py.empty() || py == "/usr/bin/python3") GTEST_SKIP() << "no second interpreter on PATH";
  Services s;
  s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
  s.resolve_for_worker = [py](const std::string&, const std::string&, const Json&) {
    return ResolvedInterpreter{py, "system"};
  };
  set_services(s);
  write(tmp / "project" / "plot.py", PLOT);
  auto w = session("plot.py");
  EXPECT_EQ(w->spec->fields().interpreter, py);
  WorkerError e = error_of([&] { w->ensure_built(); });
  EXPECT_EQ(e.code(), "missing_dependency");
  EXPECT_EQ(e.module, "matplotlib");
  EXPECT_EQ(e.python_source, "system");
}

TEST_F(PoolTest, FakeWorkerProtocolFailures) {
  struct Case {
    std::string mode;
    std::string code;
    std::string text;
  };
  // Both exit modes end with status 0, before and after a request was read, and both count as a
  // dead session. "array" is valid JSON but not an object, and "wrong_id" is a well-formed reply
  // to some other request; these are protocol errors.
  std::vector<Case> cases = {
      {"exit0", "session_dead", "自己以退出码 0 结束了"},
      {"exit_on_request", "session_dead", "worker.log 这一代是空的"},
      {"non_json", "protocol_mismatch", "非 JSON 的内容"},
      {"bad_utf8", "protocol_mismatch", "非 UTF-8 的字节"},
      {"array", "protocol_mismatch", "非 JSON 对象的内容"},
      {"wrong_id", "protocol_mismatch", "request_id=\"r-other\"，期待 r-"},
      {"version2", "protocol_mismatch", "protocol_version=2"},
      {"close_stdout", "session_dead", "关掉了协议管道但没有退出"},
  };
  for (const auto& c : cases) {
    auto w = fake(c.mode);
    WorkerError e = error_of([&] { w->ensure_built(); });
    EXPECT_EQ(e.code(), c.code) << c.mode;
    EXPECT_NE(e.message().find(c.text), std::string::npos) << c.mode << ": " << e.message();
    // After a protocol error the session gives up its worker too, even though the fake itself was
    // still running and reading.
    EXPECT_FALSE(w->alive()) << c.mode;
    if (c.mode == "exit0") {
      ASSERT_TRUE(e.extra.contains("exit"));
      EXPECT_EQ(e.extra["exit"], (Json{{"code", 0}, {"signal", nullptr}, {"lingered", false}}));
      EXPECT_NE(e.message().find(w->log_path.string()), std::string::npos);
    }
    if (c.mode == "non_json") EXPECT_EQ(e.traceback_text, "hello");
    // These three bytes are U+FFFD in UTF-8: the byte 0xff is replaced in the quoted text, which
    // keeps that text valid.
    if (c.mode == "bad_utf8") EXPECT_NE(e.traceback_text.find("\xEF\xBF\xBD"), std::string::npos);
    // The fake closed its stdout and went to sleep, so there was an end of the pipe without an
    // exit.
    if (c.mode == "close_stdout") EXPECT_TRUE(e.extra["exit"]["lingered"].get<bool>());
    // The session is already dead here, so this also checks that a kill after the end is accepted.
    w->force_kill();
  }
}

TEST_F(PoolTest, SilentBuildIsGivenUp) {
  // Has to precede the build, which would otherwise run under the default budgets. TearDown puts
  // the defaults back.
  set_budgets({1.0, 60.0, 0.1});
  auto w = fake("silent");
  WorkerError e = error_of([&] { w->ensure_built(); });
  EXPECT_EQ(e.code(), "worker_build_timeout");
  // The message counts whole minutes, so a wait shorter than one minute reads as 0. The time-out
  // below does the same with seconds: 0.3 becomes 0.
  EXPECT_NE(e.message().find("plot.py 连着 0 分钟没有任何输出"), std::string::npos) << e.message();
  // What the fake wrote to stderr before it went quiet is kept with the error, without its line
  // end.
  EXPECT_EQ(e.traceback_text, "working");
  EXPECT_FALSE(w->alive());
  EXPECT_TRUE(w->build_failed);
  auto w2 = fake("silent");
  // This request brings its own limit of 0.3 s, and its code is "worker_timeout", distinct from
  // the one for a build that is given up.
  WorkerError t = error_of([&] { w2->request(Json{{"cmd", "render_png"}, {"stem", "plot"}, {"width", 10}}, 0.3); });
  EXPECT_EQ(t.code(), "worker_timeout");
  EXPECT_NE(t.message().find("渲染超时（等了 0 秒）"), std::string::npos);
}

TEST_F(PoolTest, FailureRepliesAreClassified) {
  // The fake plays these in order, one per request: the first answers the build, the other five
  // the overrides below. Adding or moving a request shifts all the replies after it.
  Json replies = Json::array({
      {{"ok", true}, {"descriptors", Json::array()}},
      {{"ok", false}, {"error", {{"code", "unknown_stem"}, {"message", "stem 不存在: x"}, {"known", Json::array()}}}},
      {{"ok", false}, {"error", "flat failure"}, {"traceback", "tb"}},
      {{"ok", false}, {"error", {{"code", "script_needs_arguments"}, {"message", "m"}, {"argv_count", 2}}},
       {"stderr", "usage: plot.py [-h] N\n"}},
      {{"ok", false}},
      {{"ok", false}, {"error", {{"code", "preview_poisoned"}, {"message", "poisoned"}, {"detail", 1}}}},
  });
  auto w = fake("scripted", replies);
  w->ensure_built();
  WorkerError a = error_of([&] { w->override("x", Json::array()); });
  // The worker said "unknown_stem", but the build had listed no figures at all, so the error is
  // turned into the one that tells the user why. The remaining field "known" survives in the extra
  // data.
  EXPECT_EQ(a.code(), "no_figures_captured_silent");
  EXPECT_EQ(a.extra["known"], Json::array());
  WorkerError b = error_of([&] { w->override("x", Json::array()); });
  // An error given as a bare string has no code; the string becomes the message unchanged.
  EXPECT_EQ(b.code(), "");
  EXPECT_EQ(b.message(), "flat failure");
  EXPECT_EQ(b.traceback_text, "tb");
  WorkerError c = error_of([&] { w->override("x", Json::array()); });
  EXPECT_EQ(c.code(), "script_needs_arguments");
  // This reply has no traceback, so the stderr text written just before it takes that place. The
  // count 2 becomes the string "2" in the recovery parameters.
  EXPECT_EQ(c.traceback_text, "usage: plot.py [-h] N");
  EXPECT_EQ(recovery_params(c), (Json{{"argv_count", "2"}}));
  WorkerError d = error_of([&] { w->override("x", Json::array()); });
  // With no error object at all a general message is used.
  EXPECT_EQ(d.message(), "worker 错误");
  // Four overrides have failed by now and none of them advanced rev, which counts the ones that
  // worked.
  EXPECT_EQ(w->rev, 0);
  EXPECT_TRUE(w->alive());
  WorkerError p = error_of([&] { w->override("x", Json::array()); });
  EXPECT_EQ(p.code(), "preview_poisoned");
  // Unlike the failures before it, this code ends the worker. The code and message are lifted out
  // of the error object, and what is left, here "detail", becomes the extra data.
  EXPECT_EQ(p.extra, (Json{{"detail", 1}}));
  EXPECT_FALSE(w->alive());
}

TEST_F(PoolTest, RequestsCarryRunSelectionAndWatch) {
  // Called for its side effects: it installs the fake script, the mode and the services. Its own
  // session is dropped, because this test needs options that session() does not set.
  auto w0 = fake("echo");
  w0->force_kill();
  WorkerOptions o;
  o.script_name = "plot.py";
  o.figures_dir = (tmp / "project").string();
  o.base_dir = engine_cache_dir() / "run";
  o.run.emplace("cfg-1", std::vector<std::string>{"--n", "3"}, true);
  o.generation = 4;
  EngineWorker w(o);
  EXPECT_EQ(w.spec->fields().run_config, "cfg-1");
  Json r = w.request(Json{{"cmd", "build"}});
  // The echo mode sends back the request as it arrived, so these checks see what went over the
  // pipe.
  const Json& req = r["request"];
  EXPECT_EQ(req["worker_generation"], 4);
  EXPECT_EQ(req["payload"]["run"]["argv"], Json::array({"--n", "3"}));
  EXPECT_EQ(req["payload"]["run"]["input_key"], o.run->input_key());
  EXPECT_EQ(req["payload"]["execution_watch"].get<std::string>().size(), 32u);
  // The build carried a watch token of 32 characters; a shutdown runs no user code and carries
  // none.
  Json s = w.request(Json{{"cmd", "shutdown"}});
  EXPECT_FALSE(s["request"]["payload"].contains("execution_watch"));
  // The tokens never reach the command line.
  for (const auto& a : execsetup::worker_argv(*w.spec, "w.py", "out")) EXPECT_NE(a, "--n");
}

TEST_F(PoolTest, EvictedAndUnbuiltRefusals) {
  // The echo mode answers ok to whatever it is sent, so the errors in this test must come from the
  // session itself.
  auto w = fake("echo");
  EXPECT_EQ(code_of([&] { w->export_("plot", Json::array(), "/tmp/x.svg", "svg", 72, {std::nullopt, true}); }),
            "svg_source_unavailable");
  w->evicted = true;
  WorkerError e = error_of([&] { w->ensure_built(); });
  EXPECT_EQ(e.code(), "session_dead");
  // The marker travels in the extra data, where killed_from_outside looks for it and declines a
  // retry.
  EXPECT_EQ(e.extra, (Json{{"evicted", true}}));
  EXPECT_TRUE(w->alive());
  w->shutdown();
}

// A session the pool retired sends nothing more to its worker: the
// request is refused as not run (the panel door retries it on a fresh
// session), while its own close still goes through.
TEST_F(PoolTest, ARetiredSessionRunsNothingMore) {
  auto w = fake("echo");
  w->retired = true;
  WorkerError e = error_of([&] { w->ensure_built(); });
  EXPECT_EQ(e.code(), "session_dead");
  EXPECT_EQ(e.extra, (Json{{"retired", true}}));
  EXPECT_FALSE(w->built);
  EXPECT_TRUE(w->alive());
  // The refusal applies to work, not to closing: without that exception a retired session could
  // not end its worker politely.
  w->shutdown();
  EXPECT_FALSE(w->alive());
}

TEST_F(PoolTest, PngPathsOutsideTheOutputFolderAreRefused) {
  // The outside path is in the second reply, and the last reply repeats, so whatever is sent after
  // the first request gets it.
  Json replies = Json::array({{{"ok", true}}, {{"ok", true}, {"path", "/etc/passwd"}}});
  auto w = fake("scripted", replies);
  EXPECT_EQ(code_of([&] { w->render_png("plot", 100); }), OUTPUT_OUTSIDE_SESSION);
}

TEST_F(PoolTest, ForceKillEndsABlockedRequest) {
  auto w = fake("silent");
  std::string code;
  std::thread t([&] { code = code_of([&] { w->ensure_built(); }); });
  // The build is blocked in its read; wait until the fake has said it works.
  for (int i = 0; i < 500 && log_size(w->log_path) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Comes from a different thread than the blocked request, so it must not wait for that request
  // to finish.
  w->force_kill();
  // The join has to come before `code` is read, because the other thread writes it.
  t.join();
  EXPECT_EQ(code, "session_dead");
  EXPECT_FALSE(w->alive());
  w->shutdown();
}

TEST_F(PoolTest, QueuedRequestReportsItsWait) {
  // A single reply serves the build and both renders, since the last entry repeats.
  Json replies = Json::array({{{"ok", true}, {"stderr", "x\n"}}});
  auto w = fake("scripted", replies);
  w->ensure_built();
  // Sized before the threads start, so each writes its own slot and the vector never moves under
  // them.
  std::vector<Json> got(2);
  std::thread a([&] { got[0] = w->request(Json{{"cmd", "render_png"}, {"stem", "plot"}, {"width", 1}}); });
  std::thread b([&] { got[1] = w->request(Json{{"cmd", "render_png"}, {"stem", "plot"}, {"width", 1}}); });
  a.join();
  b.join();
  // Either thread may be the one that waited, so the checks hold for both orders. The fake sends
  // no timings, so these come from the session. A total no smaller than the wait means the wait is
  // part of it.
  for (const auto& r : got) {
    EXPECT_TRUE(r["timings"].contains("queue_wait_ms"));
    EXPECT_GE(r["timings"]["total_ms"].get<double>(), r["timings"]["queue_wait_ms"].get<double>());
  }
}

TEST_F(PoolTest, SessionLogGenerations) {
  fs::path dir = engine_cache_dir() / "logs";
  fs::create_directories(dir);
  fs::path log = dir / "worker.log";
  write(log, "old line\n");
  // "old line" and its line end are 9 bytes, so the new generation starts at offset 9 and the old
  // text stays in the file before it.
  EXPECT_EQ(start_log_generation(log), 9);
  EXPECT_EQ(log_generation_start(log), 9);
  // Opened for appending; write() would truncate the file and the offset 9 would no longer fit.
  std::ofstream(log, std::ios::app) << "new 1\nnew 2\n";
  EXPECT_EQ(log_tail_from(log, 9), "new 1\nnew 2");
  // The third argument limits the number of lines, counted from the end.
  EXPECT_EQ(log_tail_from(log, 9, 1), "new 2");
  // The log holds 9 + 12 = 21 bytes, so a recorded start of 99999 lies beyond its end. It is
  // ignored and the log is read from 0.
  write(dir / LOG_GENERATION_FILE, "99999");
  EXPECT_EQ(log_generation_start(log), 0);
  // A log reached through a link that leaves the engine cache reads as empty.
  write(tmp / "outside.log", "secret\n");
  fs::create_symlink(tmp / "outside.log", dir / "linked.log");
  EXPECT_EQ(log_tail_from(dir / "linked.log", 0), "");
  EXPECT_EQ(log_size(dir / "linked.log"), 0);
}

}  // namespace
}  // namespace quorvel::pool
