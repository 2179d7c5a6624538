// The supervisor client against the real quorvel-zudiruz of this build, and
// against small fake supervisors (Python) for every way a supervisor can
// fail: dying with calls pending, answering out of order, writing garbage,
// hanging, answering a newer protocol, and dying at every start.
#include "quorvel/workers/session/zudiruz_client.h"
#include "testpaths.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/scopedtree.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace quorvel::zudiruz_client {
namespace {

// Stands in for the supervisor: argv[1] picks the behaviour, argv[2] names a file counting the
// processes started. The first process finds no file, is instance 0 and writes 1; its replacement
// reads 1, so `instance` in an answer tells a restarted supervisor from the old one. Requests are
// handled one at a time on the main thread, so a sleep also leaves later pings unread, while a
// bare `continue` drops one request and keeps reading. A mode without a branch for the op falls
// through to the echo at the end.
const char* FAKE = R"PY(
import json, os, sys, threading, time
mode = sys.argv[1]
state = sys.argv[2]
instance = int(open(state).read()) if os.path.exists(state) else 0
open(state, "w").write(str(instance + 1))
record = os.environ.get("QV_FAKE_RECORD")
lock = threading.Lock()

def out(obj):
    with lock:
        sys.stdout.write((obj if isinstance(obj, str) else json.dumps(obj, ensure_ascii=False)) + "\n")
        sys.stdout.flush()

def ok(req, **fields):
    d = {"supervisor_protocol_version": 1, "request_id": req["request_id"], "ok": True}
    d.update(fields)
    out(d)

held = []
slow = None
for line in sys.stdin:
    if record:
        with open(record, "a") as f:
            f.write(line)
    req = json.loads(line)
    op = req["op"]
    if op == "shutdown":
        ok(req, closed_sessions=0)
        sys.exit(0)
    if op == "hello":
        if mode == "die_at_once":
            sys.exit(3)
        if mode == "v2":
            out({"supervisor_protocol_version": 2, "request_id": req["request_id"], "ok": True})
            continue
        ok(req, pid=os.getpid(), instance=instance)
        continue
    if mode == "hang_first" and instance == 0:
        time.sleep(3600)
    if mode == "busy" and op == "build":
        continue
    if mode == "late" and op == "slow":
        slow = req
        continue
    if mode == "late" and op == "fast":
        time.sleep(0.3)
        ok(slow, echo="slow")
        ok(req, echo="fast")
        continue
    if mode == "reverse" and op == "work":
        held.append(req)
        if len(held) == 3:
            for r in reversed(held):
                ok(r, echo=r["payload"])
            held = []
        continue
    if mode == "garbage":
        out("not json {")
        out("[1, 2]")
        out("")
        out({"request_id": "c-999999", "ok": True})
        out({"request_id": None, "ok": False})
    if mode == "die_on_build" and op == "build":
        held.append(req)
        if len(held) == 3:
            os._exit(5)
        continue
    if op == "ping":
        ok(req, pong=True, sessions=0, instance=instance)
        continue
    if op == "fail":
        out({"supervisor_protocol_version": 1, "request_id": req["request_id"], "ok": False, "session_id": "s-9",
             "error": {"code": "worker_timeout", "retryable": True, "message": "m", "traceback": "tb",
                       "known": ["a"]}})
        continue
    ok(req, echo=req.get("payload"), instance=instance)
)PY";

// Gives each test its own folder for the script, launchers, instance counts, log and recording.
// Clients are locals of the test body, so they are destroyed, and their supervisors closed, before
// TearDown removes that folder.
class ZudiruzClientTest : public ::testing::Test {
 protected:
  fs::path tmp;
  void SetUp() override {
    tmp = quorvel::core::new_temp_dir("qv-zclient");
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before a launcher can run it.
    std::ofstream(tmp / "fake.py") << FAKE;
    set_session_capacity(std::nullopt);  // a pool test of this program may have set one
  }
  void TearDown() override {
    // The capacity and the environment belong to the whole process; left set, they would change
    // the hello or the recording of tests that run later.
    set_session_capacity(std::nullopt);
    ::unsetenv("QV_FAKE_RECORD");
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the teardown.
    fs::remove_all(tmp, ec);
  }
  Tuning tuning() {
    Tuning t;
    // Keeps the supervisor's standard error out of the real data folder, which an empty path would
    // select.
    t.log_path = tmp / "zudiruz.log";
    return t;
  }
  // An executable that runs the fake supervisor in `mode`.
  std::string fake(const std::string& mode) {
    // Files are named by mode, so two clients of the same mode in one test share a launcher and go
    // on with the same instance count.
    fs::path p = tmp / ("fake-" + mode);
    // `exec` replaces the shell with Python, so the process id the client holds, checks and kills
    // is that of the fake itself, not of a shell in front of it.
    std::ofstream(p) << "#!/bin/sh\nexec /usr/bin/python3 " << (tmp / "fake.py").string() << " " << mode << " "
                     << (tmp / ("state-" + mode)).string() << "\n";
    ::chmod(p.c_str(), 0755);
    return p.string();
  }
  static std::string real() { return std::string(QUORVEL_BUILD_DIR) + "/quorvel-zudiruz"; }
  // Runs `f` and hands back the error it must throw. When nothing is thrown the test is marked
  // failed but goes on with an empty error; an exception of another type is not caught here.
  static ZudiruzError error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const ZudiruzError& e) {
      return e;
    }
    ADD_FAILURE() << "no ZudiruzError";
    return ZudiruzError("");
  }
  // Slack is zero by default because the wait is timeout plus slack: with the client's usual 30 s,
  // a budget of 0.2 would wait 30.2 s before failing.
  static CallOptions budget(double timeout_s, double slack_s = 0) {
    CallOptions c;
    c.timeout_s = timeout_s;
    c.slack_s = slack_s;
    return c;
  }
};

// The supervisor keeps as many sessions as the pool asks for: the limit goes
// out with the first hello and again, on the running supervisor, before the
// first call after it changed.
TEST_F(ZudiruzClientTest, TheSupervisorIsToldThePoolsSessionCapacityAndEachChange) {
  ZudiruzClient c(real(), tuning());
  set_session_capacity(6);
  c.call("ping");
  EXPECT_EQ(c.hello()["max_sessions"], 6);
  const auto pid = c.pid();
  set_session_capacity(9);
  c.call("ping");
  // The stored hello answer follows the renegotiation, so it shows the limit now in force and not
  // the one from the start.
  EXPECT_EQ(c.hello()["max_sessions"], 9);
  EXPECT_EQ(c.pid(), pid);  // the same supervisor, told again
  EXPECT_EQ(c.starts(), 1);
  // What the supervisor itself now answers to a bare hello.
  EXPECT_EQ(c.call("hello")["max_sessions"], 9);
}

TEST_F(ZudiruzClientTest, RealSupervisorAnswersAndIsShutDown) {
  ZudiruzClient c(real(), tuning());
  Json pong = c.call("ping");
  EXPECT_EQ(pong["pong"], true);
  EXPECT_EQ(pong["sessions"], 0);
  EXPECT_EQ(c.hello()["zudiruz_version"], "0.21.1");
  // With no capacity set, the call asks for 3 sessions.
  EXPECT_EQ(c.hello()["max_sessions"], 3);
  EXPECT_EQ(c.hello()["acquire_lease_ms"], ACQUIRE_LEASE_MS);
  EXPECT_TRUE(c.call("sessions")["sessions"].empty());

  // The client does not check op names itself: the refusal comes back as an answer, which is why
  // `request_sent` is true below.
  ZudiruzError e = error_of([&] { c.call("frobnicate"); });
  EXPECT_EQ(e.code(), "unknown_op");
  EXPECT_EQ(e.message(), "未知操作: frobnicate");
  EXPECT_FALSE(e.retryable_flag());
  EXPECT_EQ(e.extra["request_sent"], true);
  e = error_of([&] {
    CallOptions o;
    o.session_id = "s-77";
    c.call("render", o);
  });
  EXPECT_EQ(e.code(), "unknown_session");
  EXPECT_TRUE(e.retryable_flag());

  // Taken before the close, since the id is needed afterwards to check that the process is gone.
  pid_t pid = *c.pid();
  EXPECT_EQ(core::pid_alive(pid), true);
  c.close();
  EXPECT_FALSE(c.ready());
  // Closed means reaped: the process id is free again.
  EXPECT_EQ(core::pid_alive(pid), false);
  // The next call starts a new supervisor.
  EXPECT_EQ(c.call("ping")["pong"], true);
  // Closing does not disable the client, and the count of starts runs on across it.
  EXPECT_EQ(c.starts(), 2);
}

// Eight threads race into a client that has no supervisor yet; one of them must start it while the
// others wait for that same start and hello.
TEST_F(ZudiruzClientTest, ConcurrentCallersShareOneStartAndOneHello) {
  ::setenv("QV_FAKE_RECORD", (tmp / "record").c_str(), 1);
  ZudiruzClient c(fake("echo"), tuning());
  std::vector<std::thread> threads;
  std::vector<Json> answers(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      CallOptions o;
      o.payload = Json{{"i", i}};
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed; `i`
      // is captured by value because the loop goes on changing it.
      answers[i] = c.call("work", o);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i]["echo"]["i"], i);
  EXPECT_EQ(c.starts(), 1);
  std::string record = atomicio::read_file(tmp / "record");
  size_t hellos = 0;
  // Stepping one past each match keeps `find` from returning the same place for ever.
  for (size_t at = 0; (at = record.find("\"op\":\"hello\"", at)) != std::string::npos; ++at) ++hellos;
  EXPECT_EQ(hellos, 1u);
  // Every line arrived whole: each parses on its own.
  size_t lines = 0;
  std::istringstream in(record);
  for (std::string line; std::getline(in, line); ++lines) EXPECT_TRUE(core::try_parse_json(line)) << line;
  // One hello and eight work requests.
  EXPECT_EQ(lines, 9u);
}

TEST_F(ZudiruzClientTest, RequestLines) {
  ::setenv("QV_FAKE_RECORD", (tmp / "record").c_str(), 1);
  ZudiruzClient c(fake("echo"), tuning());
  CallOptions full;
  full.session_id = "s-1";
  full.stem = "图一";
  full.payload = Json{{"patches", Json::array()}, {"width", 1.50}};
  // Milliseconds are cut, not rounded up: 1.5009 s is 1500.9 ms and goes out as 1500.
  full.timeout_s = 1.5009;
  full.idle_timeout_s = 1200;
  c.call("render", full);
  CallOptions zero;
  zero.timeout_s = 0.0004;  // rounds down to nothing: not sent
  c.call("build", zero);
  std::istringstream in(atomicio::read_file(tmp / "record"));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  // Hello draws its id from the same counter as other requests, so the first call of a client is
  // c-2. Its timeout_ms is the 15 s hello budget.
  EXPECT_EQ(lines[0],
            R"({"supervisor_protocol_version":1,"request_id":"c-1","op":"hello","payload":{"max_sessions":3,)"
            R"("max_queue":32,"acquire_lease_ms":30000},"timeout_ms":15000})");
  EXPECT_EQ(lines[1],
            R"({"supervisor_protocol_version":1,"request_id":"c-2","op":"render","payload":{"patches":[],"width":1.5},)"
            R"("session_id":"s-1","stem":"图一","timeout_ms":1500,"idle_timeout_ms":1200000})");
  // Absent options leave no key behind, whereas the payload is sent even when empty. The timeout
  // of 0.4 ms became 0 and was dropped.
  EXPECT_EQ(lines[2], R"({"supervisor_protocol_version":1,"request_id":"c-3","op":"build","payload":{}})");
}

// The fake answers nothing until it holds three work requests, then replies last to first. The
// calls must therefore be in flight together; made one after another, the first would run out of
// budget.
TEST_F(ZudiruzClientTest, AnswersOutOfOrderReachTheirOwnCallers) {
  ZudiruzClient c(fake("reverse"), tuning());
  c.ensure_started();
  std::vector<std::thread> threads;
  std::vector<Json> answers(3);
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      CallOptions o;
      o.payload = Json{{"who", i}};
      answers[i] = c.call("work", o);
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answers[i]["echo"]["who"], i);
}

// Before each real answer the fake writes text that is not JSON, an array, an empty line, an
// answer to an unknown id and one with a null id. The second call shows that the reader survived
// the first batch.
TEST_F(ZudiruzClientTest, GarbageAndStrayLinesAreSkipped) {
  ZudiruzClient c(fake("garbage"), tuning());
  CallOptions o;
  o.payload = Json{{"x", 1}};
  EXPECT_EQ(c.call("work", o)["echo"]["x"], 1);
  EXPECT_EQ(c.call("work", o)["echo"]["x"], 1);
  EXPECT_EQ(c.starts(), 1);
}

// Code, message, retryable and traceback move from the error object into members, and the session
// id comes from the top level of the answer. Fields without a member, such as `known`, stay in
// `extra`.
TEST_F(ZudiruzClientTest, ErrorAnswersKeepTheirFacts) {
  ZudiruzClient c(fake("echo"), tuning());
  ZudiruzError e = error_of([&] { c.call("fail"); });
  EXPECT_EQ(e.code(), "worker_timeout");
  EXPECT_EQ(e.message(), "m");
  EXPECT_TRUE(e.retryable_flag());
  EXPECT_EQ(e.traceback_text, "tb");
  EXPECT_EQ(e.session_id, "s-9");
  EXPECT_EQ(e.extra["known"], Json::array({"a"}));
  EXPECT_EQ(e.extra["request_sent"], true);
}

TEST_F(ZudiruzClientTest, SupervisorDeathFailsEveryPendingCallAtOnce) {
  ZudiruzClient c(fake("die_on_build"), tuning());
  c.ensure_started();
  std::vector<std::thread> threads;
  std::vector<std::string> codes(3);
  std::vector<Json> sent(3);
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] {
      // Budgets of ten minutes: only the supervisor's end can fail them.
      ZudiruzError e = error_of([&] { c.call("build", budget(600)); });
      codes[i] = e.code();
      // Kept as Json because the value has three states: false, true, or null for a write that
      // failed midway.
      sent[i] = e.extra["request_sent"];
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(codes[i], "zudiruz_dead");
    EXPECT_EQ(sent[i], true);
  }
  EXPECT_FALSE(c.ready());
  // A supervisor that died is restarted by the next call.
  EXPECT_EQ(c.call("ping")["instance"], 1);
}

TEST_F(ZudiruzClientTest, SlowCallOnABusySupervisorDoesNotRestartIt) {
  Tuning t = tuning();
  // The fake ignores build but answers ping. A generous probe keeps a slow machine from making
  // this busy supervisor look hung.
  t.ping_probe_s = 30;
  ZudiruzClient c(fake("busy"), t);
  c.ensure_started();
  pid_t pid = *c.pid();
  ZudiruzError e = error_of([&] { c.call("build", budget(0.2)); });
  EXPECT_EQ(e.code(), "zudiruz_unavailable");
  // The message gives whole seconds, so a budget of 0.2 s reads as 0.
  EXPECT_EQ(e.message(), "zudiruz 在 0 秒内没有回应（op=build）");
  EXPECT_EQ(e.extra["request_sent"], true);
  EXPECT_TRUE(e.retryable_flag());
  EXPECT_EQ(c.starts(), 1);
  EXPECT_EQ(*c.pid(), pid);
  EXPECT_EQ(c.call("ping")["instance"], 0);
}

// The slow call gives up after 0.2 s, and the ping that follows is answered, so the process stays.
// On `fast` the fake first sends the overdue answer to `slow`; matched by arrival instead of by
// id, it would reach the wrong caller.
TEST_F(ZudiruzClientTest, LateAnswerIsDroppedAndTheNextCallGetsItsOwn) {
  ZudiruzClient c(fake("late"), tuning());
  EXPECT_EQ(error_of([&] { c.call("slow", budget(0.2)); }).code(), "zudiruz_unavailable");
  EXPECT_EQ(c.call("fast", budget(60))["echo"], "fast");
  EXPECT_EQ(c.starts(), 1);
}

TEST_F(ZudiruzClientTest, HungSupervisorIsKilledAndRestarted) {
  Tuning t = tuning();
  // The sleeping fake never reads the ping, so the failing call takes about 0.2 s plus this 0.3 s
  // before the kill.
  t.ping_probe_s = 0.3;
  ZudiruzClient c(fake("hang_first"), t);
  c.ensure_started();
  pid_t hung = *c.pid();
  ZudiruzError e = error_of([&] { c.call("build", budget(0.2)); });
  EXPECT_EQ(e.code(), "zudiruz_unavailable");
  EXPECT_EQ(e.extra["request_sent"], true);
  // The hung process is gone and a fresh one already answers.
  EXPECT_EQ(core::pid_alive(hung), false);
  // The replacement is started within the failing call itself, before any further call asks for
  // one.
  EXPECT_EQ(c.starts(), 2);
  EXPECT_TRUE(c.ready());
  EXPECT_EQ(c.call("ping")["instance"], 1);
}

TEST_F(ZudiruzClientTest, RestartLimit) {
  // Four supervisors that die at once, then the fifth start is refused and
  // the client stays disabled.
  ZudiruzClient c(fake("die_at_once"), tuning());
  for (int i = 0; i < 4; ++i) {
    ZudiruzError e = error_of([&] { c.call("ping"); });
    // The hello was written, but the flag speaks of the caller's own request, which never went
    // out.
    EXPECT_EQ(e.extra["request_sent"], false);
    EXPECT_FALSE(c.disabled());
  }
  // One first start plus the three restarts allowed by default.
  EXPECT_EQ(c.starts(), 4);
  EXPECT_EQ(error_of([&] { c.call("ping"); }).message(), "zudiruz 反复崩溃，已停用");
  EXPECT_TRUE(c.disabled());
  ZudiruzError later = error_of([&] { c.call("ping"); });
  EXPECT_EQ(later.code(), "zudiruz_unavailable");
  EXPECT_EQ(later.message(), "zudiruz 已在本次进程内禁用");
  EXPECT_EQ(later.extra["request_sent"], false);
  EXPECT_EQ(c.starts(), 4);

  // A death counts as quick by when it happened, not by when the next call
  // noticed it: supervisors that die at once, asked for well after their
  // minimum uptime, still give the supervisor up.
  fs::path gone = tmp / "exits-at-once";
  std::ofstream(gone) << "#!/bin/sh\nexit 3\n";
  ::chmod(gone.c_str(), 0755);
  Tuning slow = tuning();
  slow.min_uptime_s = 1;
  ZudiruzClient late(gone.string(), slow);
  for (int i = 0; i < 5; ++i) {
    // The pause exceeds the 1 s minimum uptime. Measured up to the next call, each run would seem
    // to last 1.5 s, the count would start afresh and the client would never be disabled.
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    error_of([&] { late.call("ping"); });
  }
  EXPECT_TRUE(late.disabled());
  EXPECT_EQ(late.starts(), 4);

  // Deaths after a long enough run restart the count each time.
  Tuning t = tuning();
  // With a minimum of zero no run is too short, so six deaths in a row stay clear of the limit of
  // three restarts.
  t.min_uptime_s = 0;
  ZudiruzClient d(fake("die_at_once"), t);
  for (int i = 0; i < 6; ++i) error_of([&] { d.call("ping"); });
  EXPECT_FALSE(d.disabled());
  EXPECT_EQ(d.starts(), 6);
}

// The fake says ok but names protocol 2, so the version alone decides. The caller's ping is never
// written, and the second attempt gets a new process instead of the refused one.
TEST_F(ZudiruzClientTest, NewerProtocolIsRefusedAndReplacedNextTime) {
  ZudiruzClient c(fake("v2"), tuning());
  ZudiruzError e = error_of([&] { c.call("ping"); });
  EXPECT_EQ(e.code(), "protocol_mismatch");
  EXPECT_EQ(e.message(), "zudiruz 说的是 supervisor 协议 v2，本版 Quorvel 说 v1");
  EXPECT_EQ(e.extra["request_sent"], false);
  error_of([&] { c.call("ping"); });
  EXPECT_EQ(c.starts(), 2);
}

// On Linux a parent-death signal is tied to the thread that created the child, not to its whole
// process. A supervisor started directly from a short-lived caller with such a signal would die
// along with that thread.
TEST_F(ZudiruzClientTest, SupervisorOutlivesTheThreadThatStartedIt) {
  ZudiruzClient c(real(), tuning());
  std::thread([&] { c.ensure_started(); }).join();
  pid_t pid = *c.pid();
  // Give a die-with-parent signal of the ended thread every chance to land.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(core::pid_alive(pid), true);
  EXPECT_EQ(c.call("ping")["pong"], true);
  EXPECT_EQ(c.starts(), 1);
  EXPECT_EQ(*c.pid(), pid);
}

TEST_F(ZudiruzClientTest, FindingTheProgram) {
  const char* saved = ::getenv("QUORVEL_ZUDIRUZ");
  // Copied into a string because the pointer from getenv may not survive the setenv calls below.
  std::optional<std::string> keep = saved ? std::optional<std::string>(saved) : std::nullopt;
  std::string beside = (fs::path(core::self_executable()).parent_path() / EXE_NAME).string();
  std::string present = fake("echo");
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> found;
  };
  // Values are trimmed and compared without regard to case, and an empty one counts as unset. A
  // path that does not exist yields nothing; it does not fall back to the program beside the test
  // executable.
  std::vector<Case> cases = {
      {std::nullopt, beside},       {"OFF", std::nullopt},         {" no ", std::nullopt},
      {"False", std::nullopt},      {"0", std::nullopt},           {(tmp / "missing").string(), std::nullopt},
      {present, present},           {"  " + present + " ", present}, {"", beside},
  };
  for (const auto& c : cases) {
    if (c.value) ::setenv("QUORVEL_ZUDIRUZ", c.value->c_str(), 1);
    else ::unsetenv("QUORVEL_ZUDIRUZ");
    EXPECT_EQ(find_zudiruz(), c.found) << c.value.value_or("<unset>");
  }
  if (keep) ::setenv("QUORVEL_ZUDIRUZ", keep->c_str(), 1);
  else ::unsetenv("QUORVEL_ZUDIRUZ");
}

// Order matters, as the first executable found wins: resources, then the engine's own folder, then
// `_internal`. The test creates none of these folders, so the list must not depend on what exists.
TEST_F(ZudiruzClientTest, PlacesOfAShippedSupervisor) {
  EXPECT_EQ(zudiruz_places("/opt/quorvel/quorvel-cli"),
            (std::vector<fs::path>{fs::path("/opt/quorvel/resources") / EXE_NAME, fs::path("/opt/quorvel") / EXE_NAME,
                                   fs::path("/opt/quorvel/_internal") / EXE_NAME}));
}

}  // namespace
}  // namespace quorvel::zudiruz_client
