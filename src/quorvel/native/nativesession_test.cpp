// The control transport and the session state machine against a fake
// runner: the test holds the other end of a connected socket pair, reads
// what the engine sends and writes the runner's frames.
#include "quorvel/native/nativesession.h"

#include "core/json.h"
#include "core/patchcanon.h"
#include "core/process.h"
#include "quorvel/base/testenv.h"
#include "quorvel/native/nativetransport.h"
#include "quorvel/native/testrunerror.h"
#include "quorvel/workers/pool/envlease.h"
#include "quorvel/workers/wire/worker_error.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace ns = quorvel::nativesession;
namespace nt = quorvel::nativetransport;
using quorvel::core::Json;

namespace {

// Runs `f` and turns its outcome into a string the tests can compare. A `RunError` gives its bare
// code, a `WorkerError` gives its code behind "worker:", and a normal return gives "ok". An
// exception of any other type passes through and fails the test.
std::string native_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const quorvel::runcodes::RunError& e) {
    return e.code();
  } catch (const quorvel::pool::WorkerError& e) {
    return "worker:" + e.code();
  }
  return "ok";
}

// The runner's end of the connection.
class Peer {
 public:
  // The peer owns the descriptor and the line reader only borrows it, so the destructor's close is
  // the one that ends this side.
  explicit Peer(int fd) : fd_(fd), reader_(fd) {}
  ~Peer() { ::close(fd_); }
  void send(const Json& frame) { send_raw(frame.dump() + "\n"); }
  void send_raw(const std::string& text) { ASSERT_TRUE(quorvel::core::write_no_sigpipe(fd_, text)); }
  // The next line the engine wrote, or nothing within `ms`.
  std::optional<Json> read(int ms = 3000) {
    // A timeout and the end of input both come back as nothing, so a test that expects silence
    // cannot tell them apart here. A line that is not JSON throws from `parse`.
    std::string line;
    auto st = reader_.read_line(line, std::chrono::milliseconds(ms));
    if (st != quorvel::core::LineReader::Status::Line) return std::nullopt;
    return Json::parse(line);
  }
  // Answers the next request with `extra` merged into an ok reply.
  Json answer(const Json& extra = Json::object()) {
    // Waits up to 3 seconds for the request, so it runs on a second thread while the test's own
    // thread blocks in the call being answered. The request id is copied because the transport
    // finds the waiting caller by it. Keys in `extra` overwrite the defaults, and the request is
    // returned for further checks.
    auto req = read();
    EXPECT_TRUE(req.has_value());
    if (!req) return nullptr;
    Json reply{{"protocol_version", 1}, {"request_id", (*req)["request_id"]}, {"ok", true}};
    for (auto& [k, v] : extra.items()) reply[k] = v;
    send(reply);
    return *req;
  }
  // Shuts only the writing half: the engine sees the end of input while this side can still read
  // what the engine sent.
  void close_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  int fd_;
  quorvel::core::LineReader reader_;
};

// The first descriptor goes to the transport and the second to a `Peer`. Each side closes its own.
std::pair<int, int> pair_of_sockets() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

// ------------------------------------------------------------ transport

struct TransportRig {
  // A started transport with its callbacks recorded. `mu` guards `events`, which the reader thread
  // fills. `closed` may be set only once, which holds because the transport reports its end a
  // single time.
  std::shared_ptr<nt::NativeTransport> t;
  std::unique_ptr<Peer> peer;
  std::mutex mu;
  std::vector<Json> events;
  std::promise<std::optional<nt::Reason>> closed;
  TransportRig() {
    auto [a, b] = pair_of_sockets();
    peer = std::make_unique<Peer>(b);
    t = std::make_shared<nt::NativeTransport>(
        a,
        [this](const Json& f) {
          std::lock_guard<std::mutex> g(mu);
          events.push_back(f);
        },
        [this](const std::optional<nt::Reason>& r) { closed.set_value(r); });
    t->start();
  }
  // Both callbacks use members of this rig, so the reader has to be through with them before those
  // members are destroyed. `close` makes its read return and `join_reader` waits until the close
  // callback is done.
  ~TransportRig() {
    t->close();
    t->join_reader(5);
  }
};

TEST(NativeTransport, ATimedOutRequestPoisonsTheTransportAndItsLateAnswerIsAnOrphan) {
  TransportRig rig;
  nt::TransportError* seen = nullptr;
  bool unknown = false;
  std::string code;
  try {
    // Nobody answers, so the call gives up after 200 ms. The request itself was written and waits
    // in the socket until the peer reads it below.
    rig.t->request(Json{{"cmd", "build"}}, 1, 0, 0.2);
  } catch (const nt::TransportError& e) {
    seen = nullptr;
    code = e.code();
    unknown = e.outcome_unknown;
  }
  (void)seen;
  EXPECT_EQ(code, "native_relay_failed");
  EXPECT_TRUE(unknown);
  ASSERT_TRUE(rig.t->poison().has_value());
  // The message cuts the seconds down to a whole number, so 0.2 shows as 0.
  EXPECT_EQ(rig.t->poison()->detail, "请求超时（0s）");
  // The late answer lands as an orphan.
  auto req = rig.peer->read();
  ASSERT_TRUE(req);
  rig.peer->send(Json{{"protocol_version", 1}, {"request_id", (*req)["request_id"]}, {"ok", true}});
  // The reader counts the orphan on its own thread, so the test polls for at most 200 × 5 ms, one
  // second.
  for (int i = 0; i < 200 && rig.t->orphan_responses() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(rig.t->orphan_responses(), 1);
  // The next request fails without being sent.
  EXPECT_EQ(native_code_of([&] { rig.t->request(Json{{"cmd", "build"}}, 1, 0, 5); }), "native_relay_failed");
  EXPECT_FALSE(rig.peer->read(200).has_value());
}

TEST(NativeTransport, AnswersOutOfStepPoisonAndTheRunnersErrorsPassAsWorkerErrors) {
  struct Case {
    const char* name;
    Json reply;  // request_id filled in unless it holds one
    std::string code;
    bool poisoned;
  };
  // The first four replies break the protocol, so nothing later on the connection can be relied on
  // and the transport is poisoned. The last two are well-formed failures that still match their
  // request, so the transport stays usable. With no error object the code is empty, which
  // `native_code_of` shows as "worker:".
  const std::vector<Case> cases = {
      {"version 2", Json{{"protocol_version", 2}, {"ok", true}}, "native_relay_failed", true},
      {"ok missing", Json{{"protocol_version", 1}}, "native_relay_failed", true},
      {"ok not a bool", Json{{"protocol_version", 1}, {"ok", 1}}, "native_relay_failed", true},
      {"error not an object", Json{{"protocol_version", 1}, {"ok", false}, {"error", "x"}}, "native_relay_failed", true},
      {"runner error", Json{{"protocol_version", 1}, {"ok", false}, {"error", {{"code", "bad_request"}, {"message", "m"}}}},
       "worker:bad_request", false},
      {"runner error without text", Json{{"protocol_version", 1}, {"ok", false}}, "worker:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransportRig rig;
    // `request` blocks the test's thread, so the reply has to come from another one.
    std::thread runner([&] {
      auto req = rig.peer->read();
      ASSERT_TRUE(req);
      Json reply = c.reply;
      reply["request_id"] = (*req)["request_id"];
      rig.peer->send(reply);
    });
    std::string message;
    // The inner catch keeps the message and rethrows, so that `native_code_of` still sees the
    // exception and returns its code.
    std::string code = native_code_of([&] {
      try {
        rig.t->request(Json{{"cmd", "render"}, {"stem", "s"}, {"patches", Json::array()}}, 1, 3, 5);
      } catch (const quorvel::pool::WorkerError& e) {
        message = e.message();
        throw;
      }
    });
    runner.join();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(rig.t->poison().has_value(), c.poisoned);
    if (c.code == "worker:") EXPECT_EQ(message, "native bridge 错误");
  }
}

TEST(NativeTransport, EventsGoToTheHandlerAndTheEndOfInputClosesWithoutReason) {
  TransportRig rig;
  rig.peer->send(Json{{"bridge_event", "barrier"}, {"request_id", "r-1"}});
  rig.peer->send(Json{{"bridge_hello", 1}, {"pid", 7}});
  // A line of white space is skipped. It counts neither as an event nor as an orphan.
  rig.peer->send_raw("   \n");
  rig.peer->close_write();
  // The close callback runs after the last frame was handled, so once the future is ready both
  // events are in the list.
  auto reason = rig.closed.get_future().get();
  EXPECT_FALSE(reason.has_value());
  std::lock_guard<std::mutex> g(rig.mu);
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[0]["bridge_event"], "barrier");
  EXPECT_EQ(rig.t->orphan_responses(), 0);
  EXPECT_TRUE(rig.t->closed());
}

TEST(NativeTransport, ABadFrameEndsTheReaderWithItsReason) {
  // The first line fails to parse and the second parses to an array. Only the start of the detail
  // is compared, because the parser's own text follows the first prefix.
  for (const auto& [raw, detail] : std::vector<std::pair<std::string, std::string>>{
           {"{nope\n", "坏帧: "}, {"[1, 2]\n", "帧不是 JSON 对象"}}) {
    TransportRig rig;
    rig.peer->send_raw(raw);
    auto reason = rig.closed.get_future().get();
    ASSERT_TRUE(reason.has_value());
    EXPECT_EQ(reason->code, "native_relay_failed");
    EXPECT_EQ(reason->detail.substr(0, detail.size()), detail);
    // The reader's reason became the poison before the close callback ran. Poison is checked ahead
    // of the closed flag, so the code is the relay failure and not a disconnect.
    EXPECT_EQ(native_code_of([&] { rig.t->request(Json{{"cmd", "build"}}, 1, 0, 1); }), "native_relay_failed");
  }
}

// -------------------------------------------------------------- session

class FakeOwner : public ns::ProcessOwner {
 public:
  // One flag answers both questions, and the test flips it to play the moment the process is known
  // to be gone. It is atomic because session code on another thread may read it.
  bool confirmed() const override { return confirmed_; }
  bool finished() const override { return confirmed_; }
  ns::CancelResult cancel() override { return {true, 0, "process_group"}; }
  bool terminate_sync() override { return true; }
  std::atomic<bool> confirmed_{false};
};

// The 16 leading digits put the ids in order: `EXEC_OLD` has 0, `EXEC_A` has 1 and `EXEC_B` has 2.
// The tests on late and newer releases depend on that order.
const std::string EXEC_A = "0000000000000001" + std::string(32, 'a');
const std::string EXEC_B = "0000000000000002" + std::string(32, 'b');
const std::string EXEC_OLD = "0000000000000000" + std::string(32, 'c');

// Drives a real session over a socket pair. `open` builds it, `frame` and `to_barrier` move it
// along with the runner's messages, and `TearDown` stops the reader before the members go.
class Session : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    // Leases are kept outside the session, so one left by an earlier test would upset the counts
    // here.
    quorvel::envlease::reset_for_tests();
  }
  void TearDown() override {
    // The reader has finished before the fixture it reports to goes.
    if (s_) {
      // The callback is removed first because closing the transport ends the session, and a report
      // of that would land in the fixture's `events_`.
      s_->set_on_change(nullptr);
      if (auto t = s_->transport()) {
        t->close();
        t->join_reader(5);
      }
    }
    peer_.reset();
    TempFolders::TearDown();
  }
  // Leaves the session in `STARTING_PYTHON` with its reader running and one lease held. With
  // `owned` set it gets a `FakeOwner` and counts as a desktop run; otherwise its public state
  // names the terminal as owner. The token in the metadata is there so that a test can search the
  // public state for it.
  void open(bool owned = false) {
    Json d{{"native_id", std::string(32, 'f')},
           {"out_dir", (root_ / "out").string()},
           {"metadata", {{"project_root", root_.string()}, {"interpreter", "/usr/bin/python3"}, {"target_kind", "script"},
                         {"target_display", "fig.py"}, {"arg_count", 0}, {"token", "never"}}}};
    s_ = ns::NativeSession::create("native-" + std::string(32, 'f'), d);
    // Changes caused by frames are reported from the reader thread, hence the lock.
    s_->set_on_change([this](const ns::SessionPtr&, const Json& e) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(e);
    });
    if (owned) {
      owner_ = std::make_shared<FakeOwner>();
      s_->set_owner(owner_);
    }
    quorvel::envlease::acquire_native("/usr/bin/python3", s_->session_id);
    auto [a, b] = pair_of_sockets();
    peer_ = std::make_unique<Peer>(b);
    s_->make_transport(a)->start();
    s_->enter(ns::STARTING_PYTHON);
  }
  void frame(const Json& f, const std::string& wait_state = "") {
    // The sequence is taken before sending, so a frame that leaves the state as it was, such as a
    // second barrier, can still be waited for. The wait lasts at most 400 × 5 ms, two seconds, and
    // then returns without failing; the caller's next expectation shows the miss.
    const long long before = s_->public_state()["sequence"].get<long long>();
    peer_->send(f);
    for (int i = 0; i < 400; ++i) {
      if (s_->public_state()["sequence"].get<long long>() > before &&
          (wait_state.empty() || s_->state() == wait_state))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // For frames that should be ignored. They give no change to wait for, so the test allows a fixed
  // time and then checks that nothing moved.
  void settle(int ms = 100) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  // Plays the shortest way to a barrier: hello, start of `EXEC_A`, then a barrier holding the one
  // figure "fig". Each step waits for its state before the next is sent.
  void to_barrier() {
    frame(Json{{"bridge_hello", 1}, {"pid", 4242}}, ns::WAITING_FOR_FIGURE);
    frame(Json{{"bridge_event", "execution_started"}, {"execution_id", EXEC_A}, {"script", "fig.py"}}, ns::RUNNING_SCRIPT);
    frame(Json{{"bridge_event", "barrier"}, {"reason", "show"}, {"stems", {"fig"}}, {"figure_facts", Json::array()},
               {"script_error", nullptr}},
          ns::BARRIER);
  }
  std::vector<std::string> leases() { return quorvel::envlease::native_sessions_on("/usr/bin/python3"); }

  ns::SessionPtr s_;
  std::shared_ptr<FakeOwner> owner_;
  std::unique_ptr<Peer> peer_;
  // Guards `events_`, which is written by the change callback and read by the tests.
  std::mutex mu_;
  std::vector<Json> events_;
};

TEST_F(Session, RequestsOutsideABarrierFailAtOnceAndSendNothing) {
  open();
  frame(Json{{"bridge_hello", 1}, {"pid", 4242}}, ns::WAITING_FOR_FIGURE);
  EXPECT_EQ(s_->child_pid(), 4242);
  frame(Json{{"bridge_event", "execution_started"}, {"execution_id", EXEC_A}, {"script", "fig.py"}}, ns::RUNNING_SCRIPT);
  EXPECT_EQ(native_code_of([&] { s_->ensure_built(); }), "native_session_not_at_barrier");
  EXPECT_EQ(native_code_of([&] { s_->override("fig", Json::array()); }), "native_session_not_at_barrier");
  EXPECT_EQ(native_code_of([&] { s_->resume(); }), "native_session_not_at_barrier");
  // A silence of 200 ms stands for "nothing was sent".
  EXPECT_FALSE(peer_->read(200).has_value());
  // The refused override was not counted as a revision.
  EXPECT_EQ(s_->rev.load(), 0);
  // The public state never holds the descriptor's token.
  EXPECT_EQ(s_->public_state().dump().find("never"), std::string::npos);
}

TEST_F(Session, ExecutionFactsAndReleasesFollowTheirRules) {
  open();
  to_barrier();
  // Later checks are relative to this value, so they do not depend on what the first barrier did
  // to the epoch.
  const long long epoch = s_->snapshot_epoch();
  // A second start is ignored; a second barrier keeps the epoch.
  peer_->send(Json{{"bridge_event", "execution_started"}, {"execution_id", EXEC_B}, {"script", "fig.py"}});
  settle();
  EXPECT_EQ(s_->current_execution_id(), EXEC_A);
  // The state is already `BARRIER`, so it is the raised sequence that shows this frame was
  // handled.
  frame(Json{{"bridge_event", "barrier"}, {"reason", "end"}, {"stems", {"fig", "g"}}}, ns::BARRIER);
  EXPECT_EQ(s_->snapshot_epoch(), epoch);
  EXPECT_EQ(s_->public_state()["barrier_reason"], "end");
  // An older execution's release is ignored, a newer one replaces it.
  peer_->send(Json{{"bridge_event", "released"}, {"execution_id", EXEC_OLD}, {"script", "fig.py"}});
  settle();
  EXPECT_EQ(s_->state(), ns::BARRIER);
  frame(Json{{"bridge_event", "released"}, {"execution_id", EXEC_B}, {"script", "fig.py"}}, ns::RUNNING_SCRIPT);
  EXPECT_EQ(s_->current_execution_id(), EXEC_B);
  // Leaving the barrier raises the epoch by exactly one, even though the release named an
  // execution the session had not started with.
  EXPECT_EQ(s_->snapshot_epoch(), epoch + 1);
  // Without an execution id a release is accepted in any live state.
  frame(Json{{"bridge_event", "released"}}, ns::RUNNING_SCRIPT);
  EXPECT_EQ(s_->state(), ns::RUNNING_SCRIPT);
}

TEST_F(Session, TheEndOfInputAtABarrierRaisesTheEpochAndEndsTheSession) {
  open();
  to_barrier();
  const long long epoch = s_->snapshot_epoch();
  EXPECT_EQ(leases().size(), 1u);
  // The reader meets the end of input and closes without a reason, which the session takes as its
  // end. The epoch rises because the figures held at the barrier are gone, and the lease is given
  // back.
  peer_->close_write();
  EXPECT_EQ(s_->wait_for_state({ns::ENDED}, 3), ns::ENDED);
  EXPECT_EQ(s_->snapshot_epoch(), epoch + 1);
  EXPECT_TRUE(leases().empty());
  EXPECT_FALSE(s_->alive());
}

TEST_F(Session, AContinueThatTimesOutRaisesTheEpochAndPoisons) {
  open();
  to_barrier();
  const long long epoch = s_->snapshot_epoch();
  // The timeouts belong to the namespace and not to this session, so they are set again right
  // after the call to keep later tests from running with 0.2 seconds.
  ns::set_timeouts({0.2, 0.2, 0.2});
  // The runner never answers.
  EXPECT_EQ(native_code_of([&] { s_->resume(); }), "native_relay_failed");
  ns::set_timeouts({});
  // The runner may have acted on the continue although no answer came. The epoch therefore rises,
  // while the state stays at the barrier because no release was reported.
  EXPECT_EQ(s_->snapshot_epoch(), epoch + 1);
  EXPECT_EQ(s_->state(), ns::BARRIER);
  ASSERT_TRUE(peer_->read().has_value());  // the continue went out once
  // The poisoned transport refuses everything after it, unsent.
  EXPECT_EQ(native_code_of([&] { s_->ensure_built(); }), "native_relay_failed");
  EXPECT_FALSE(peer_->read(200).has_value());
  EXPECT_TRUE(s_->diagnostics()["transport_poisoned"].get<bool>());
}

TEST_F(Session, AFigureThatOwesARestoreTakesOnlyItsOwedPatchList) {
  open();
  to_barrier();
  const Json owed = Json::array({Json{{"gid", "t"}, {"prop", "text"}, {"value", "x"}}});
  // The answer reports one change that could not be undone. The override still succeeds and counts
  // as revision 1, but from here on the figure owes this patch list.
  std::thread runner([&] { peer_->answer(Json{{"unrestored", 1}}); });
  EXPECT_EQ(native_code_of([&] { s_->override("fig", owed); }), "ok");
  runner.join();
  EXPECT_EQ(s_->rev.load(), 1);
  // Any other list, an export, a preview and a release are refused unsent.
  EXPECT_EQ(native_code_of([&] { s_->override("fig", Json::array()); }), "native_figure_inconsistent");
  EXPECT_EQ(native_code_of([&] { s_->export_("fig", Json::array(), "/tmp/x.pdf"); }), "native_figure_inconsistent");
  EXPECT_EQ(native_code_of([&] { s_->preview_png("fig", Json::array(), 100, "t"); }), "native_figure_inconsistent");
  EXPECT_EQ(native_code_of([&] { s_->resume(); }), "native_figure_inconsistent");
  EXPECT_EQ(native_code_of([&] { s_->detach(); }), "native_figure_inconsistent");
  EXPECT_FALSE(peer_->read(200).has_value());
  // The owed list itself is sent; restored, the figure owes nothing.
  std::thread again([&] {
    // The plain ok reply carries no `unrestored`, and that is what clears the debt. The hash check
    // shows that the list sent is the owed one.
    Json req = peer_->answer();
    EXPECT_EQ(req["cmd"], "render");
    EXPECT_EQ(req["canonical_patch_hash"], quorvel::patchspec::patch_hash(owed));
  });
  EXPECT_EQ(native_code_of([&] { s_->override("fig", owed); }), "ok");
  again.join();
  std::thread cont([&] { peer_->answer(Json{{"released", true}, {"execution_id", EXEC_A}, {"script", "fig.py"}}); });
  EXPECT_EQ(native_code_of([&] { s_->resume(); }), "ok");
  cont.join();
  // The answer to the continue brings the session only to `CONTINUING`; no `released` event was
  // sent in this test.
  EXPECT_EQ(s_->state(), ns::CONTINUING);
}

TEST_F(Session, TerminateEndsWithFiveAndALaterExitAddsAnotherEnd) {
  open();
  to_barrier();
  // The call returns before the peer has read anything, so it does not wait for an answer. The
  // session sets `ENDED` and exit code 5 by itself.
  EXPECT_EQ(s_->terminate(), Json({{"terminated", true}}));
  auto sent = peer_->read();
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["cmd"], "terminate");
  EXPECT_EQ(s_->state(), ns::ENDED);
  EXPECT_EQ(s_->public_state()["exit_code"], 5);
  // No state is waited for, since the session has already ended; the raised sequence is enough.
  // The reported code 0 then replaces the 5.
  frame(Json{{"bridge_event", "exit"}, {"code", 0}, {"figures", 1}});
  EXPECT_EQ(s_->public_state()["exit_code"], 0);
  std::lock_guard<std::mutex> g(mu_);
  int ended = 0;
  // Only events that carry an exit code are counted: one from `terminate` and one from the later
  // exit frame.
  for (const auto& e : events_) ended += e["state"] == "ended" && e.contains("exit_code");
  EXPECT_EQ(ended, 2);
}

TEST_F(Session, QuestionsOfADesktopOwnedRunAreAnsweredOnce) {
  open(true);
  to_barrier();
  frame(Json{{"bridge_event", "released"}}, ns::RUNNING_SCRIPT);
  // An unknown kind is treated as "input", and the prompt of 1500 characters is cut to 1000.
  frame(Json{{"bridge_event", "input_request"}, {"request_id", "in-1"}, {"kind", "odd"},
             {"prompt", std::string(1500, 'p')}, {"ordinal", 1}});
  auto pending = s_->pending_input();
  ASSERT_TRUE(pending);
  EXPECT_EQ((*pending)["kind"], "input");
  EXPECT_EQ((*pending)["prompt"].get<std::string>().size(), 1000u);
  {
    std::lock_guard<std::mutex> g(mu_);
    EXPECT_EQ(events_.back().dump().find("ppp"), std::string::npos);  // no prompt in events
  }
  // Too long by one byte, then exactly the limit.
  std::string answer(ns::INPUT_ANSWER_LIMIT + 1, 'a');
  EXPECT_EQ(quorvel::testing::run_error_of([&] { s_->answer_input("in-1", Json(answer)); }, true),
            "native_input_invalid {\"reason\":\"答复太长\"}");
  // An answer that is not a string is refused with the same code. Neither refusal uses up the
  // question, as the answer of exactly the limit is still accepted below.
  EXPECT_EQ(native_code_of([&] { s_->answer_input("in-1", Json(1)); }), "native_input_invalid");
  answer.pop_back();
  // The runner reads while the answer is written.
  std::optional<Json> line;
  // A long answer may not fit into the socket's buffer, and the write would then block until
  // somebody reads.
  std::thread reader([&] { line = peer_->read(); });
  EXPECT_EQ(native_code_of([&] { s_->answer_input("in-1", Json(answer)); }), "ok");
  reader.join();
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["input_reply"]["text"].get<std::string>().size(), ns::INPUT_ANSWER_LIMIT);
  // The accepted answer closed the question, so a second one finds nothing pending.
  EXPECT_EQ(native_code_of([&] { s_->answer_input("in-1", Json("again")); }), "native_input_not_pending");
  // getpass questions are masked.
  frame(Json{{"bridge_event", "input_request"}, {"request_id", "in-2"}, {"kind", "getpass"}, {"prompt", "pw"}});
  EXPECT_TRUE((*s_->pending_input())["masked"].get<bool>());
}

TEST_F(Session, ATerminalOwnedRunAnswersItsOwnQuestionsAndIsNeverCancelled) {
  open();
  to_barrier();
  frame(Json{{"bridge_event", "released"}}, ns::RUNNING_SCRIPT);
  // Sent without `frame`, because the session is expected to ignore the question.
  peer_->send(Json{{"bridge_event", "input_request"}, {"request_id", "in-1"}, {"kind", "input"}});
  settle();
  EXPECT_FALSE(s_->pending_input().has_value());
  EXPECT_EQ(native_code_of([&] { s_->answer_input("in-1", Json("x")); }), "native_input_not_pending");
  EXPECT_EQ(native_code_of([&] { s_->cancel_owned(); }), "native_process_not_owned");
  EXPECT_EQ(s_->public_state()["owner"], "terminal");
}

TEST_F(Session, ShutdownOfAnOwnedRunKeepsTheLeaseUntilTheOwnerConfirms) {
  open(true);
  to_barrier();
  // The session lets go of the connection, but the owned process may still be running. So it
  // becomes `DETACHED`, not `ENDED`, and keeps its lease.
  s_->shutdown();
  EXPECT_EQ(s_->state(), ns::DETACHED);
  // Gives the reader time to report the closed connection, which must not release the lease
  // either.
  settle();
  EXPECT_EQ(leases().size(), 1u);
  // Set before the exit is reported, so that a session asking its owner during the call finds it
  // confirmed.
  owner_->confirmed_ = true;
  s_->on_owner_exit(0, true);
  EXPECT_TRUE(leases().empty());
  EXPECT_TRUE(s_->public_state()["cancelled"].get<bool>());
}

}  // namespace
