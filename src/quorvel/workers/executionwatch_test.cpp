// Execution watches and the per-worker execution facts: the recording rule
// and the watch's bookkeeping on an in-process session, the pipe path with
// the real worker under /usr/bin/python3 and with a small protocol-speaking
// fake worker, and a supervised session through the real quorvel-zudiruz.
#include "quorvel/workers/session/executionwatch.h"
#include "testpaths.h"
#include "quorvel/workers/session/direct_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/wire/sessionlog.h"

#include "core/log.h"
#include "core/scopedtree.h"
#include "quorvel/workers/runs/executionfact.h"
#include "quorvel/workers/render/testsession.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/pool/supervised_session.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <thread>

namespace quorvel::pool {
namespace {

// Same clock as the execution ids, so readings can be compared with the start time inside an id.
// On Linux the fake worker's time.monotonic_ns reads that clock too, which makes the values
// comparable across processes.
long long steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An id that started at `ns`.
std::string id_at(long long ns) {
  // Sixteen hex digits plus the terminator. For 2000 the head is "00000000000007d0", which
  // execution_started_ns turns back into 2000.
  char head[17];
  std::snprintf(head, sizeof head, "%016llx", static_cast<unsigned long long>(ns));
  // Copies just the sixteen digits, then appends a fresh watch key as the unique tail, so two ids
  // with the same start still differ.
  return std::string(head, 16) + executionfact::new_watch();
}

// Polls `done` until it holds or a generous deadline passes.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, so a condition that came true during the final sleep still counts.
  return done();
}

// Lists the names of the markers left in a directory. With the error_code overload a missing
// directory gives an empty list instead of an exception. The order is whatever the file system
// returns.
std::vector<std::string> marker_files(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(executionfact::MARKER_PREFIX, 0) == 0)
      out.push_back(e.path().filename().string());
  return out;
}

// A session played in process, of either control plane, with a safe
// description like the pool's sessions.
class PlaneSession : public quorvel::testing::StubSession {
 public:
  // Prepares what the watch code reads from a session: an existing out_dir for markers, an
  // interpreter and a safe description. The description matters because observers are told only
  // about sessions that have one.
  PlaneSession(const WorkerOptions& o, const char* plane) : StubSession(o), plane_(plane) {
    base = o.base_dir ? *o.base_dir : engine_cache_dir() / "stub";
    out_dir = base / "out";
    fs::create_directories(out_dir);
    python = "/usr/bin/python3";
    execsetup::SafeArgs a;
    a.interpreter = python;
    a.sandbox = (base / "sandbox").string();
    a.stem_aliases = Json::array();
    a.run_config = o.run ? o.run->config_id() : "";
    spec = execsetup::safe_spec(o.script_name, o.figures_dir, o.entry, a);
  }
  // The plane decides whether a session that is already built can still start an execution, so the
  // tests choose it per stub.
  const char* control_plane() const override { return plane_; }

 private:
  const char* plane_;
};

// Appends each log record to a vector owned by the test. The handler holds a bare pointer, so it
// must be removed before that vector goes out of scope.
class CaptureLog : public log::Handler {
 public:
  explicit CaptureLog(std::vector<log::Record>* into) : into_(into) {}
  void emit(const log::Record& r) override { into_->push_back(r); }

 private:
  std::vector<log::Record>* into_;
};

// Speaks worker protocol v1. Each request other than ping and shutdown
// takes the next action of QV_EXEC_ACTIONS: write the request's marker
// first ("marker"), never answer ("hang"), end the process ("exit"), and
// answer with the fields of "reply" ("execution_id": "marker" is the id it
// wrote).
const char* WATCH_FAKE_WORKER = R"PY(
import json, os, sys, time, uuid
actions = json.loads(os.environ.get("QV_EXEC_ACTIONS", "[]"))
out_dir = sys.argv[sys.argv.index("--out-dir") + 1]
out = sys.stdout.buffer
i = 0
for line in sys.stdin.buffer:
    req = json.loads(line)
    reply = {"protocol_version": 1, "request_id": req["request_id"], "ok": True}
    if req.get("cmd") in ("ping", "shutdown"):
        out.write(json.dumps(reply).encode() + b"\n"); out.flush()
        if req["cmd"] == "shutdown":
            break
        continue
    act = actions[min(i, len(actions) - 1)] if actions else {}
    i += 1
    key = req.get("payload", {}).get("execution_watch")
    sys.stderr.write("request %s\n" % req.get("cmd")); sys.stderr.flush()
    mid = None
    if act.get("marker") and key:
        mid = "%016x%s" % (time.monotonic_ns(), uuid.uuid4().hex)
        with open(os.path.join(out_dir, ".execution-" + key), "w") as f:
            f.write(mid)
    if act.get("hang"):
        time.sleep(3600)
    if act.get("exit"):
        os._exit(3)
    reply.update(act.get("reply", {}))
    if reply.get("execution_id") == "marker":
        reply["execution_id"] = mid
    out.write(json.dumps(reply).encode() + b"\n"); out.flush()
)PY";

// A FuncFormatter is a user callback that every draw of the figure calls.
const char* FORMATTED = R"PY(
import matplotlib.pyplot as plt
from matplotlib.ticker import FuncFormatter
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 2], [0, 1, 4])
ax.xaxis.set_major_formatter(FuncFormatter(lambda x, pos: "%.1f" % x))
fig.savefig("formatted.png")
)PY";

// Counterpart to the script above: drawing this figure calls back into no user code, so a render
// after the build has no execution to report.
const char* PLAIN = R"PY(
import matplotlib.pyplot as plt
fig, ax = plt.subplots(figsize=(3, 2))
ax.plot([0, 1, 2], [0, 1, 4])
fig.savefig("plain.png")
)PY";

// Gives each test its own data directory, a project with two scripts, and the fake worker's
// source. Tests start with the real worker script; those that need scripted replies switch with
// fake_worker before they create a session.
class ExecutionWatchTest : public ::testing::Test {
 protected:
  fs::path tmp;
  quorvel::testing::SavedEnv saved_env{{"QUORVEL_DATA_DIR", "QUORVEL_RUNTIME_DIR", "QV_EXEC_ACTIONS"}};
  void SetUp() override {
    tmp = quorvel::core::new_temp_dir("qv-execwatch");
    ::setenv("QUORVEL_DATA_DIR", (tmp / "data").c_str(), 1);
    ::setenv("QUORVEL_RUNTIME_DIR", (std::string(QUORVEL_BUILD_DIR) + "/runtime").c_str(), 1);
    fs::create_directories(tmp / "project");
    std::ofstream(tmp / "project" / "formatted.py") << FORMATTED;
    std::ofstream(tmp / "project" / "plain.py") << PLAIN;
    std::ofstream(tmp / "fake.py") << WATCH_FAKE_WORKER;
    set_budgets({});
    real_worker();
    // The observer is process-wide, so a test must not begin with one that an earlier test
    // registered.
    register_execution_observer(nullptr);
  }
  void TearDown() override {
    // Observers in these tests capture local variables by reference, so none may stay registered
    // once the test body has returned.
    register_execution_observer(nullptr);
    set_services(Services{});
    std::error_code ec;
    // With the error_code a failed cleanup is ignored instead of throwing out of TearDown.
    fs::remove_all(tmp, ec);
  }
  // Replaces the whole set of services, which also drops the fixed interpreter that fake_worker
  // installs.
  void real_worker() {
    Services s;
    s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
    set_services(s);
  }
  // Points the services at the fake script and passes its actions through the environment. A
  // worker reads them once at startup, so this has to be called before the session starts its
  // process.
  void fake_worker(const Json& actions) {
    ::setenv("QV_EXEC_ACTIONS", core::dump_compact(actions).c_str(), 1);
    Services s;
    fs::path script = tmp / "fake.py";
    // The path is captured by value because the services keep the callback after this function
    // returns.
    s.worker_script = [script] { return script; };
    // Skips interpreter resolution, so the fake runs under a known Python whatever the project
    // contains.
    s.resolve_for_worker = [](const std::string&, const std::string&, const Json&) {
      return ResolvedInterpreter{"/usr/bin/python3", "configured"};
    };
    set_services(s);
  }
  // Each name gets its own base directory under the engine cache, which keeps one session's
  // markers and log apart from another's.
  WorkerOptions options(const std::string& script, const std::string& name) {
    WorkerOptions o;
    o.script_name = script;
    o.figures_dir = (tmp / "project").string();
    o.base_dir = engine_cache_dir() / name;
    return o;
  }
  std::unique_ptr<PlaneSession> stub(const char* plane = "python", const std::string& name = "stub") {
    return std::make_unique<PlaneSession>(options("plain.py", name), plane);
  }
  std::shared_ptr<zudiruz_client::ZudiruzClient> supervisor() {
    zudiruz_client::Tuning t;
    t.log_path = tmp / "zudiruz.log";
    return std::make_shared<zudiruz_client::ZudiruzClient>((std::string(QUORVEL_BUILD_DIR) + "/quorvel-zudiruz"), t);
  }
  // Returns the code of a WorkerError, or an empty string when the call succeeds. Other exceptions
  // pass through.
  static std::string code_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const WorkerError& e) {
      return e.code();
    }
    return "";
  }
};

TEST_F(ExecutionWatchTest, RecordingMovesOnlyForward) {
  auto w = stub();
  std::vector<log::Record> records;
  log::add_handler(std::make_unique<CaptureLog>(&records));
  std::vector<std::string> seen;
  register_execution_observer([&](WorkerSession& worker, const std::string& id) {
    EXPECT_EQ(&worker, w.get());
    seen.push_back(id);
    // The id is stored before the throw, so the failing call still counts in seen.
    if (seen.size() == 2) throw std::runtime_error("observer broke");
  });
  std::string early = id_at(1000), late = id_at(2000), later = id_at(3000);
  EXPECT_EQ(execution_started_ns(late), 2000);
  EXPECT_TRUE(record_execution(*w, late));
  // Observed out of order: the earlier one and the same one change nothing.
  EXPECT_FALSE(record_execution(*w, early));
  // Equal ids are rejected as well, so an execution seen first in its marker and again in the
  // reply notifies the observer once.
  EXPECT_FALSE(record_execution(*w, late));
  EXPECT_FALSE(record_execution(*w, "not an id"));
  ExecutionSnapshot f = execution_facts(*w);
  EXPECT_EQ(f.execution_id, late);
  EXPECT_EQ(f.execution_started_ns, 2000);
  EXPECT_EQ(seen, std::vector<std::string>{late});

  // An unknown dispatch sent at 2500: an execution that started before it
  // leaves the mark, one that started after it clears it.
  {
    std::lock_guard<std::recursive_mutex> g(w->execution_mu);
    // These fields are shared with the code that records executions, so they are written under
    // execution_mu.
    w->execution_unknown_started_ns = 2500;
    w->execution_observation_unknown = true;
  }
  // 2400 is later than the recorded 2000, so the record moves on, but it is earlier than 2500, so
  // the mark stays. The observer's exception does not change the result.
  EXPECT_TRUE(record_execution(*w, id_at(2400)));  // the observer throws this time
  EXPECT_TRUE(execution_facts(*w).execution_observation_unknown);
  EXPECT_TRUE(record_execution(*w, later));
  f = execution_facts(*w);
  EXPECT_FALSE(f.execution_observation_unknown);
  // Only the flag is cleared; the time of the unknown dispatch is kept.
  EXPECT_EQ(f.execution_unknown_started_ns, 2500);
  EXPECT_EQ(f.execution_id, later);
  // One call each for 2000, 2400 and 3000; the rejected ids caused none.
  EXPECT_EQ(seen.size(), 3u);
  int warnings = 0;
  for (const auto& r : records)
    if (r.level == log::Level::Warning && r.message == "Execution observer failed") ++warnings;
  EXPECT_EQ(warnings, 1);
  // The handler points at the local records vector, so it has to go before the test returns.
  log::clear_handlers();

  // A worker without a safe description records but tells no observer.
  auto bare = stub("python", "bare");
  // Dropping the description leaves recording intact but keeps this session from the observer, so
  // seen stays at three.
  bare->spec.reset();
  EXPECT_TRUE(record_execution(*bare, later));
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(ExecutionWatchTest, KeysAndWhoCanStart) {
  auto direct = stub("python", "direct");
  auto supervised = stub("zudiruz", "supervised");
  // keyed says whether the command gets a watch at all. can_start says whether the request could
  // begin an execution: on the "python" plane only while the session is unbuilt, on the "zudiruz"
  // plane even after the build.
  struct Case {
    WorkerSession* worker;
    bool built;
    std::string command;
    bool keyed, can_start;
  };
  std::vector<Case> cases = {
      {direct.get(), false, "build", true, true},       {direct.get(), true, "override", true, false},
      {direct.get(), true, "render_png", true, false},  {supervised.get(), true, "render", true, true},
      {supervised.get(), true, "export", true, true},   {supervised.get(), false, "preview_png", true, true},
      {direct.get(), false, "shutdown", false, false},  {supervised.get(), false, "ping", false, false},
  };
  for (const auto& c : cases) {
    // The rows share two sessions, so the built state is set again before each watch is made.
    c.worker->built = c.built;
    ExecutionWatch watch(*c.worker, c.command);
    EXPECT_EQ(watch.key().has_value(), c.keyed) << c.command;
    if (watch.key()) {
      EXPECT_TRUE(executionfact::valid_watch(*watch.key()));
      EXPECT_EQ(watch.can_start(), c.can_start) << c.command;
      // A live watch is registered in its session under its key. Its destructor takes it out
      // again, which the checks after the loop rely on.
      EXPECT_EQ(c.worker->execution_watches.count(*watch.key()), 1u);
    }
  }
  EXPECT_TRUE(direct->execution_watches.empty());
  EXPECT_TRUE(supervised->execution_watches.empty());
  auto nowhere = stub("python", "nowhere");
  // Without an output directory a worker has nowhere to put a marker, so the watch gets no key.
  nowhere->out_dir.clear();
  EXPECT_FALSE(ExecutionWatch(*nowhere, "build").key());
}

TEST_F(ExecutionWatchTest, AWatchSettlesByReplyOrMarkerOrStaysUnknown) {
  // One row per way a dispatch can end. unknown expects the mark that something may have run
  // unseen; recorded expects an execution id on the session. No row expects both.
  struct Case {
    const char* name;
    bool send;
    Json ack;  // null: no acknowledgement
    bool marker;
    std::optional<std::string> error;
    bool unknown, recorded;
  };
  std::vector<Case> cases = {
      {"reply says nothing ran", true, Json{{"execution_id", nullptr}}, false, std::nullopt, false, false},
      {"reply names the run", true, Json{{"execution_id", "ID"}}, false, std::nullopt, false, true},
      {"marker read at the end", true, nullptr, true, std::string("session_dead"), false, true},
      {"no fact after a send", true, nullptr, false, std::string("session_dead"), true, false},
      {"no fact, normal end", true, Json{{"other", 1}}, false, std::nullopt, true, false},
      {"an id that is not one", true, Json{{"execution_id", "XYZ"}}, false, std::string("cancelled"), true, false},
      {"queue full", true, nullptr, false, std::string("queue_full"), false, false},
      {"superseded in the queue", true, nullptr, false, std::string("queue_superseded"), false, false},
      {"never sent", false, nullptr, false, std::string("session_dead"), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto w = stub("python", "case" + std::to_string(++n));
    long long before = steady_ns();
    {
      ExecutionWatch watch(*w, "build");
      ASSERT_TRUE(watch.key());
      // Sending is what makes the request count as in flight. The "never sent" row skips it, and
      // the same session_dead error then leaves no mark.
      if (c.send) watch.sent();
      EXPECT_EQ(execution_inflight_unobserved(*w), c.send) << c.name;
      if (c.marker) {
        // Written before finish, which reads the marker when no reply has settled the watch.
        ASSERT_TRUE(executionfact::write(w->out_dir, *watch.key(), executionfact::new_id()));
      }
      Json ack = c.ack;
      // "ID" stands for a fresh valid id made at run time. "XYZ" is passed on as it is, fails
      // validation and so settles nothing.
      if (ack.is_object() && ack.value("execution_id", Json()) == "ID") ack["execution_id"] = executionfact::new_id();
      if (!ack.is_null()) watch.acknowledge(ack);
      // The error code decides the open cases: queue_full and queue_superseded mean the request
      // did not get to run, while session_dead and cancelled leave that open after a send.
      watch.finish(c.error);
    }
    long long after = steady_ns();
    ExecutionSnapshot f = execution_facts(*w);
    EXPECT_EQ(f.execution_observation_unknown, c.unknown) << c.name;
    EXPECT_EQ(f.execution_id.has_value(), c.recorded) << c.name;
    if (c.unknown) {
      // The mark carries the time of the dispatch, so it must lie between the two clock readings
      // around the watch.
      EXPECT_LE(before, f.execution_unknown_started_ns) << c.name;
      EXPECT_LE(f.execution_unknown_started_ns, after) << c.name;
    }
    EXPECT_FALSE(execution_inflight_unobserved(*w)) << c.name;
    EXPECT_TRUE(w->execution_watches.empty()) << c.name;
    // Markers are removed when the watch ends, whichever way it was settled.
    EXPECT_TRUE(marker_files(w->out_dir).empty()) << c.name;
  }
}

// Two requests overlap on one session, and only the first gets a marker. This shows that each
// watch is settled on its own.
TEST_F(ExecutionWatchTest, LiveMarkersAreReadByRefreshAndByTheStopHook) {
  auto w = stub("zudiruz");
  // The execution started before either request went out.
  std::optional<std::string> id = executionfact::new_id();
  {
    ExecutionWatch first(*w, "render");
    ExecutionWatch second(*w, "render");
    first.sent();
    second.sent();
    // Nothing has written a marker yet, so a refresh has no id to return.
    EXPECT_FALSE(refresh_execution(*w));
    ASSERT_TRUE(executionfact::write(w->out_dir, *first.key(), *id));
    // Refresh finds the first request's marker while both watches are still live and records its
    // id without a reply.
    EXPECT_EQ(refresh_execution(*w), id);
    // The stop hook: the first is settled by its marker, the second is unknown.
    stopped_execution(*w);
    ExecutionSnapshot f = execution_facts(*w);
    EXPECT_TRUE(f.execution_observation_unknown);
    // The id was made before either send, so the second request's dispatch time is later than the
    // execution's start and its mark is not cleared by that id.
    EXPECT_GT(f.execution_unknown_started_ns, f.execution_started_ns);
    // The second request is still in flight without a fact until it ends.
    EXPECT_TRUE(execution_inflight_unobserved(*w));
  }
  EXPECT_FALSE(execution_inflight_unobserved(*w));
  // The unknown second request does not erase the last execution that was really seen.
  EXPECT_EQ(execution_facts(*w).execution_id, id);
  EXPECT_TRUE(marker_files(w->out_dir).empty());
}

TEST_F(ExecutionWatchTest, TheOwnersSessionsAreRefreshedWithoutTheirBuilds) {
  // The pool's sessions and hooks are process-wide, so they are reset before and after this test.
  reset_for_tests();
  // The path does not have to exist, because the factory below returns in-process stubs and starts
  // no program.
  set_zudiruz_path_probe([] { return std::optional<std::string>("/fake/quorvel-zudiruz"); });
  set_supervised_factory([](const WorkerOptions& o, const std::map<std::string, std::string>&) {
    return std::static_pointer_cast<WorkerSession>(std::make_shared<PlaneSession>(o, "zudiruz"));
  });
  auto acquire = [&](const std::string& script, std::optional<execsetup::RunSelection> run = std::nullopt) {
    AcquireArgs a;
    a.script_name = script;
    a.figures_dir = (tmp / "project").string();
    a.run = std::move(run);
    return get(a);
  };
  SessionPtr plain = acquire("plain.py");
  SessionPtr other = acquire("formatted.py");
  // Same script as plain but with a run selection, which makes it a separate session with its own
  // execution facts.
  SessionPtr variant = acquire("plain.py", execsetup::RunSelection("cfg-1", {"--n", "2"}));
  std::string id = executionfact::new_id();
  {
    ExecutionWatch watch(*plain, "render");
    watch.sent();
    ASSERT_TRUE(executionfact::write(plain->out_dir, *watch.key(), id));
    // The folder is spelled "project/." on purpose: it must find the session acquired under
    // "project". The run variant of the script is not returned.
    std::vector<SessionPtr> got = refresh_owner_execution((tmp / "project" / ".").string(), "plain.py", std::nullopt);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], plain);
    EXPECT_EQ(execution_facts(*plain).execution_id, id);
    // The reply repeats the id that the refresh already recorded, so the watch ends settled.
    watch.acknowledge(Json{{"execution_id", id}});
  }
  std::vector<SessionPtr> runs =
      refresh_owner_execution((tmp / "project").string(), "plain.py", execsetup::RunSelection("cfg-1", {"--n", "2"}));
  // A session is returned because it belongs to this script and run, even though it has no
  // execution yet.
  EXPECT_EQ(runs, std::vector<SessionPtr>{variant});
  EXPECT_TRUE(refresh_owner_execution((tmp / "elsewhere").string(), "plain.py", std::nullopt).empty());
  EXPECT_FALSE(execution_facts(*other).execution_id);
  // Refreshing reads markers only; it must not trigger a build.
  EXPECT_FALSE(plain->built);
  // The sessions are shut down while the factory and probe are still in place; the hooks are
  // withdrawn afterwards.
  shutdown_all(std::nullopt, true);
  set_supervised_factory(nullptr);
  set_zudiruz_path_probe(nullptr);
  reset_for_tests();
}

// Runs both scripts through the real worker. Their builds each run user code once, but only the
// formatted figure calls user code again when it is redrawn.
TEST_F(ExecutionWatchTest, RealWorkerReportsBuildsAndRendersThatRanUserCode) {
  struct Case {
    std::string script, stem;
    bool render_executes;
  };
  for (const Case& c : {Case{"formatted.py", "formatted", true}, Case{"plain.py", "plain", false}}) {
    SCOPED_TRACE(c.script);
    std::vector<std::pair<std::string, std::vector<std::string>>> seen;  // id, marker contents at the call
    EngineWorker w(options(c.script, c.stem));
    register_execution_observer([&](WorkerSession& worker, const std::string& id) {
      std::vector<std::string> contents;
      // The prefix ".execution-" has eleven characters, so substr(11) leaves the watch key that
      // read expects.
      for (const auto& name : marker_files(worker.out_dir))
        if (auto got = executionfact::read(worker.out_dir, name.substr(11))) contents.push_back(*got);
      seen.emplace_back(id, contents);
    });
    Json build = w.ensure_built();
    ASSERT_TRUE(w.last_build_execution_id);
    ExecutionSnapshot f = execution_facts(w);
    EXPECT_EQ(f.execution_id, w.last_build_execution_id);
    EXPECT_EQ(build["execution_id"], *w.last_build_execution_id);
    // The build's id can arrive by marker and by reply, yet the observer hears of it once.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, *w.last_build_execution_id);
    // The marker still held the id when the observer was called, so markers are removed only after
    // the notification.
    EXPECT_EQ(seen[0].second, std::vector<std::string>{*w.last_build_execution_id});
    EXPECT_TRUE(marker_files(w.out_dir).empty());

    // An empty edit list still redraws the figure, which is enough to call the formatter.
    Json render = w.override(c.stem, Json::array());
    ExecutionSnapshot r = execution_facts(w);
    if (c.render_executes) {
      ASSERT_TRUE(render["execution_id"].is_string());
      EXPECT_EQ(r.execution_id, render["execution_id"].get<std::string>());
      // The render has an id of its own with a later start, so it replaces the build's id in the
      // session's facts.
      EXPECT_GT(r.execution_started_ns, f.execution_started_ns);
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[1].second, std::vector<std::string>{*r.execution_id});
    } else {
      EXPECT_TRUE(render["execution_id"].is_null());
      // A null id says that nothing ran, so the build's execution stays the latest one.
      EXPECT_EQ(r.execution_id, f.execution_id);
      EXPECT_EQ(seen.size(), 1u);
    }
    EXPECT_FALSE(r.execution_observation_unknown);
    EXPECT_EQ(w.last_build_execution_id, f.execution_id);  // the build's own id stays
    EXPECT_TRUE(marker_files(w.out_dir).empty());
    w.shutdown();
    // Shutdown carries no watch, so ending the worker leaves no unknown dispatch behind.
    EXPECT_FALSE(execution_facts(w).execution_observation_unknown);
    // The observer refers to this iteration's seen vector and must be gone before the next one
    // begins.
    register_execution_observer(nullptr);
  }
}

TEST_F(ExecutionWatchTest, AMarkerIsSeenWhileTheRequestRuns) {
  // The fake writes its marker and then hangs, so the id can reach the session only through the
  // marker.
  fake_worker(Json::array({{{"marker", true}, {"hang", true}}}));
  EngineWorker w(options("plain.py", "seen"));
  std::string code;
  // ensure_built blocks until the worker answers or dies, so it runs on its own thread while the
  // test watches the facts.
  std::thread t([&] { code = code_of([&] { w.ensure_built(); }); });
  ASSERT_TRUE(eventually([&] { return execution_facts(w).execution_id.has_value(); }));
  // The request is still in flight, but its execution has been observed, so it no longer counts as
  // unobserved.
  EXPECT_FALSE(execution_inflight_unobserved(w));
  // The kill is what ends the blocked call; joining first would wait on a worker that sleeps for
  // an hour.
  w.force_kill();
  t.join();
  EXPECT_EQ(code, "session_dead");
  // The session died, but the marker had already settled the dispatch, so no mark is set.
  EXPECT_FALSE(execution_facts(w).execution_observation_unknown);
  EXPECT_TRUE(marker_files(w.out_dir).empty());
}

TEST_F(ExecutionWatchTest, AWorkerThatDiesBeforeAnyMarkerLeavesTheDispatchUnknown) {
  // The outcome depends on whether the request could have started an execution. An unbuilt worker
  // may have run the script before it died; a render on a built direct worker could not have.
  struct Case {
    const char* name;
    Json actions;
    bool build_first, kill, unknown;
  };
  // A successful reply with a null id, so the build itself leaves no execution and no mark.
  Json ok = {{"reply", {{"execution_id", nullptr}}}};
  std::vector<Case> cases = {
      {"unbuilt, killed", Json::array({{{"hang", true}}}), false, true, true},
      {"unbuilt, exits", Json::array({{{"exit", true}}}), false, false, true},
      {"built render, killed", Json::array({ok, {{"hang", true}}}), true, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_worker(c.actions);
    EngineWorker w(options("plain.py", "dies" + std::to_string(++n)));
    if (c.build_first) w.ensure_built();
    long long before = steady_ns();
    // Taken after the optional build, so only the note of the next request can make the log grow.
    long long log_before = log_size(w.log_path);
    std::string code;
    std::thread t([&] {
      code = code_of([&] {
        if (c.build_first) w.override("plain", Json::array());
        else w.ensure_built();
      });
    });
    // The fake notes every request in the log before it acts on it.
    ASSERT_TRUE(eventually([&] { return log_size(w.log_path) > log_before; }));
    // The request had already been sent when the fake logged it, so this reading is an upper limit
    // for the recorded dispatch time.
    long long noticed = steady_ns();
    // Only a hanging worker can be examined in flight; the one that exits may be gone by now.
    if (c.kill) {
      EXPECT_EQ(execution_inflight_unobserved(w), c.unknown);
      w.force_kill();
    }
    t.join();
    EXPECT_EQ(code, "session_dead");
    ExecutionSnapshot f = execution_facts(w);
    EXPECT_EQ(f.execution_observation_unknown, c.unknown);
    EXPECT_FALSE(f.execution_id);
    if (c.unknown) {
      EXPECT_LE(before, f.execution_unknown_started_ns);
      EXPECT_LE(f.execution_unknown_started_ns, noticed);
    }
    EXPECT_TRUE(marker_files(w.out_dir).empty());
  }
}

TEST_F(ExecutionWatchTest, FailureRepliesSettleTheDispatchByTheirErrorObject) {
  // Four replies used up by four build attempts. The fake counts its actions in memory, so the
  // same process has to serve all of them, and each failure leaves the session unbuilt for the
  // next try.
  fake_worker(Json::array({
      {{"reply", {{"ok", false}, {"error", {{"code", "queue_full"}, {"message", "m"}}}}}},
      {{"reply", {{"ok", false}, {"error", {{"code", "script_error"}, {"message", "m"}, {"execution_id", nullptr}}}}}},
      {{"marker", true},
       {"reply", {{"ok", false}, {"error", {{"code", "script_error"}, {"message", "m"}, {"execution_id", "marker"}}}}}},
      {{"reply", {{"ok", false}, {"error", {{"code", "script_error"}, {"message", "m"}}}}}},
  }));
  EngineWorker w(options("plain.py", "replies"));
  // queue_full means the build did not start, so the missing execution_id is no reason for a mark.
  EXPECT_EQ(code_of([&] { w.ensure_built(); }), "queue_full");
  EXPECT_FALSE(execution_facts(w).execution_observation_unknown);
  // The error carries an explicit null id, which settles the dispatch as having run nothing.
  code_of([&] { w.ensure_built(); });
  EXPECT_FALSE(execution_facts(w).execution_observation_unknown);
  EXPECT_FALSE(execution_facts(w).execution_id);
  // A failed script still ran: the error names the id from the marker, and that execution is
  // recorded.
  code_of([&] { w.ensure_built(); });
  ExecutionSnapshot ran = execution_facts(w);
  EXPECT_TRUE(ran.execution_id);
  EXPECT_FALSE(ran.execution_observation_unknown);
  long long before = steady_ns();
  code_of([&] { w.ensure_built(); });  // says nothing about execution
  ExecutionSnapshot f = execution_facts(w);
  EXPECT_TRUE(f.execution_observation_unknown);
  EXPECT_GE(f.execution_unknown_started_ns, before);
  // The new mark sits beside the last known execution and does not replace it.
  EXPECT_EQ(f.execution_id, ran.execution_id);
  EXPECT_TRUE(marker_files(w.out_dir).empty());
  w.shutdown();
}

// Covers the supervised path twice: with the real worker, where ids and error details must pass
// through the supervisor, and with the fake one, where a render after the build can end unknown.
TEST_F(ExecutionWatchTest, SupervisedSessionsReportAndCanBeUnknownAfterTheirBuild) {
  auto client = supervisor();
  // The real worker: the build's id arrives through the supervisor's answer.
  {
    // Its own scope ends this session before the fake services are installed for the second one.
    ZudiruzWorker w(options("formatted.py", "zreal"), client);
    // The watch key reaches the worker unchanged: its marker holds the id.
    std::vector<std::string> markers;
    register_execution_observer([&](WorkerSession& worker, const std::string&) {
      for (const auto& name : marker_files(worker.out_dir))
        if (auto got = executionfact::read(worker.out_dir, name.substr(11))) markers.push_back(*got);
    });
    w.ensure_built();
    ASSERT_TRUE(w.last_build_execution_id);
    EXPECT_EQ(execution_facts(w).execution_id, w.last_build_execution_id);
    EXPECT_EQ(markers, std::vector<std::string>{*w.last_build_execution_id});
    register_execution_observer(nullptr);
    Json render = w.override("formatted", Json::array());
    EXPECT_EQ(execution_facts(w).execution_id, render["execution_id"].get<std::string>());
    EXPECT_TRUE(marker_files(w.out_dir).empty());
    // A failure's error object reaches the engine through the supervisor's error.
    WorkerError e("");
    try {
      // Asks for a stem the script did not produce, to get an error reply from a live worker that
      // is already built.
      w.override("nosuchstem", Json::array());
      ADD_FAILURE() << "no error";
    } catch (const WorkerError& err) {
      e = err;
    }
    EXPECT_EQ(e.code(), "unknown_stem");
    // The presence of the field is what counts: even a null value tells the engine what happened,
    // so the check below finds no unknown dispatch.
    EXPECT_TRUE(e.extra.contains("execution_id"));
    EXPECT_FALSE(execution_facts(w).execution_observation_unknown);
    EXPECT_TRUE(w.shutdown());
  }
  // A built supervised session whose render never answers: killed, unknown.
  // The supervisor starts workers from the description's environment only.
  Json actions = Json::array({{{"reply", {{"execution_id", nullptr}}}}, {{"hang", true}}});
  // Installs the fake script and interpreter. The actions themselves reach the worker through the
  // extra environment given to the session below.
  fake_worker(actions);
  ZudiruzWorker w(options("plain.py", "zfake"), client, {{"QV_EXEC_ACTIONS", core::dump_compact(actions)}});
  // Uses up the first action, so the render below meets the hang.
  w.ensure_built();
  long long before = steady_ns();
  long long log_before = log_size(w.log_path);
  std::string code;
  std::thread t([&] { code = code_of([&] { w.override("plain", Json::array()); }); });
  ASSERT_TRUE(eventually([&] { return log_size(w.log_path) > log_before; }));
  long long noticed = steady_ns();
  // Unlike the direct worker in the earlier test, a built supervised session can still start an
  // execution, so this render counts as unobserved.
  EXPECT_TRUE(execution_inflight_unobserved(w));
  w.force_kill();
  t.join();
  // Only some worker error is required here; the exact code is left open.
  EXPECT_FALSE(code.empty());
  ExecutionSnapshot f = execution_facts(w);
  EXPECT_TRUE(f.execution_observation_unknown);
  EXPECT_LE(before, f.execution_unknown_started_ns);
  // As before, the dispatch time lies between the reading before the call and the moment the
  // fake's log grew.
  EXPECT_LE(f.execution_unknown_started_ns, noticed);
}

}  // namespace
}  // namespace quorvel::pool
