// A script's input questions with the real worker under /usr/bin/python3:
// nobody to answer fails the build at once with script_needs_input; a
// person answers through the table of waiting questions (here the test's
// front end answers, where a window would); a later build of the same
// script replays the transcript without asking and a changed context asks
// again with the old answer as suggestion; a password is shown as a secret
// and asked again; the reading kinds buffer as a script expects; a
// one-shot replay answers exactly the hot build's answers, directly or
// through the supervisor. Below, the table's answers on a rendezvous
// folder without a worker: a time-out claim beats a late answer, two
// answers race, a password reply is owner-only and never remembered.
#include "quorvel/inputs/inputbroker.h"
#include "testpaths.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"
#include "quorvel/inputs/inputpending.h"
#include "quorvel/inputs/inputtranscript.h"
#include "quorvel/inputs/rendezvous.h"
#include "quorvel/inputs/scriptanswers.h"
#include "quorvel/workers/session/direct_session.h"
#include "quorvel/workers/runs/lastrun.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/wire/sessionlog.h"
#include "quorvel/workers/pool/supervised_session.h"
#include "quorvel/workers/wire/worker_error.h"
#include "quorvel/workers/session/worker_services.h"
#include "quorvel/workers/session/zudiruz_client.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace quorvel::inputbroker {
namespace {

// A menu, then three reading kinds.
const char* ASKS = R"PY(
import sys
import matplotlib.pyplot as plt
print("1) line  2) bars")
style = input("Style? ")
label = sys.stdin.readline().strip()
notes = sys.stdin.read()
fig, ax = plt.subplots()
ax.plot([1, 2, 3]) if style == "line" else ax.bar([1, 2, 3], [3, 1, 2])
ax.set_title(label + notes)
fig.savefig("plot.png")
)PY";

const char* PASSWORD = R"PY(
import getpass
import matplotlib.pyplot as plt
token = getpass.getpass("Token: ")
fig, ax = plt.subplots()
ax.plot([0, len(token)])
fig.savefig("plot.png")
)PY";

// The buffering a script relies on, checked by the script itself.
const char* BUFFERED = R"PY(
import getpass
import sys
import matplotlib.pyplot as plt
first = sys.stdin.readline()
assert first == "alpha\n", first
nxt = input("Next? ")
assert nxt == "beta", nxt
assert sys.stdin.readline(0) == ""
part = sys.stdin.readline(2)
assert part == "ga", part
rest = sys.stdin.readline()
assert rest == "mma\n", rest
whole = sys.stdin.read()
assert whole == "one\ntwo", whole
assert sys.stdin.read() == ""
last = input("Last? ")
assert last == "end", last
token = getpass.getpass()
assert token == "pw", token
fig, ax = plt.subplots()
ax.plot([1, 2])
fig.savefig("plot.png")
)PY";

struct Event {
  std::string name;
  Json payload;
};

class InputBroker : public quorvel::testing::TempFolders {
 protected:
  quorvel::testing::SavedEnv saved_env{{"QUORVEL_RUNTIME_DIR", "QUORVEL_SCRIPT_INPUT_TIMEOUT"}};
  fs::path proj;
  std::mutex mu;
  std::vector<Event> events;
  std::atomic<bool> answerer{false};
  std::map<long long, std::optional<std::string>> answers;  // by index; nothing: end of input
  std::shared_ptr<zudiruz_client::ZudiruzClient> client;

  void SetUp() override {
    TempFolders::SetUp();
    ::setenv("QUORVEL_RUNTIME_DIR", (std::string(QUORVEL_BUILD_DIR) + "/runtime").c_str(), 1);
    proj = root_ / "project";
    fs::create_directories(proj);
    pool::reset_for_tests();
    lastrun::reset_for_tests();
    pool::Services s;
    s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
    s.serving_inputs = [](pool::WorkerSession& w, const std::function<void()>& f) { serving(w, f); };
    s.inputs_finished = [](pool::WorkerSession& w, const Json& records) { finished(w, records); };
    pool::set_services(s);
    inputpending::Frontend f;
    // Where a window would answer: at once, from the table by index.
    f.publish = [this](const std::string& name, const fs::path&, const Json& payload) {
      std::optional<std::optional<std::string>> reply;
      {
        std::lock_guard<std::mutex> g(mu);
        events.push_back({name, payload});
        if (name == inputpending::EVENT_REQUESTED) {
          auto it = answers.find(payload["index"].get<long long>());
          if (it != answers.end()) reply = it->second;
        }
      }
      if (reply) inputpending::answer(payload["id"].get<std::string>(), *reply);
    };
    f.has_answerer = [this](const fs::path&) { return answerer.load(); };
    inputpending::set_frontend(f);
  }
  void TearDown() override {
    pool::shutdown_all(std::nullopt, true);
    pool::set_supervised_factory(nullptr);
    pool::set_zudiruz_path_probe(nullptr);
    pool::reset_for_tests();
    client.reset();
    inputpending::set_frontend({});
    pool::set_services(pool::Services{});
    TempFolders::TearDown();
  }
  void person(std::map<long long, std::optional<std::string>> a) {
    std::lock_guard<std::mutex> g(mu);
    answerer = true;
    answers = std::move(a);
    events.clear();
  }
  void nobody() {
    std::lock_guard<std::mutex> g(mu);
    answerer = false;
    answers.clear();
    events.clear();
  }
  std::vector<Json> named(const std::string& name) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  std::unique_ptr<pool::EngineWorker> hot(const std::string& name) {
    pool::WorkerOptions o;
    o.script_name = "plot.py";
    o.figures_dir = proj.string();
    o.base_dir = pool::engine_cache_dir() / name;
    return std::make_unique<pool::EngineWorker>(o);
  }
  pool::SessionPtr replay(const Json& used) {
    pool::OneShotArgs a;
    a.script_name = "plot.py";
    a.figures_dir = proj.string();
    a.script_inputs = used;
    // As a write-back's replay runs: the script file itself is protected.
    a.isolate_writes = std::vector<std::string>{(proj / "plot.py").string()};
    return pool::one_shot(a);
  }
  // The build's failure; fails the test when it succeeds.
  pool::WorkerError failure(pool::WorkerSession& w) {
    try {
      w.ensure_built();
    } catch (const pool::WorkerError& e) {
      return e;
    }
    ADD_FAILURE() << "the build succeeded";
    return pool::WorkerError("", "", "");
  }
};

TEST_F(InputBroker, NobodyToAnswerFailsTheBuildAtOnce) {
  atomicio::write_bytes(proj / "plot.py", ASKS);
  auto w = hot("h0");
  pool::WorkerError e = failure(*w);
  EXPECT_EQ(e.code(), "script_needs_input") << e.what();
  EXPECT_EQ(e.extra["reason"], REASON_NO_CLIENT);
  EXPECT_EQ(e.extra["prompt"], "Style? ");
  EXPECT_EQ(e.extra["input_kind"], "input");
  EXPECT_EQ(e.extra["input_facts"]["asked"], 1);
  EXPECT_EQ(w->last_input_facts["no_answer"], REASON_NO_CLIENT);
  EXPECT_EQ(*facts_projection(w->last_input_facts),
            (Json{{"asked", 1}, {"shown", 0}, {"answered", 0}, {"eof", 0}, {"autofilled", 0}, {"replayed", 0},
                  {"timed_out", 0}, {"stopped", 0}, {"secret", 0}, {"no_answer", REASON_NO_CLIENT},
                  {"transcript_replay", false}}));
  EXPECT_FALSE(fs::exists(w->out_dir / rendezvous::DIRNAME));
  EXPECT_TRUE(named(inputpending::EVENT_REQUESTED).empty());
  w->shutdown();
}

// A render nobody asked for (a neighbour drawn ahead) never puts its
// question in front of the person looking at another figure: the build
// ends at its first question, and the script's last run says so.
TEST_F(InputBroker, ABuildNobodyAskedForNeverAsksAPerson) {
  atomicio::write_bytes(proj / "plot.py", ASKS);
  person({{1, "line"}, {2, "Growth"}, {3, "rate"}});
  auto w = hot("n1");
  pool::WorkerError e("", "", "");
  {
    pool::AcquirePurpose purpose(pool::PURPOSE_NEIGHBOUR);
    e = failure(*w);
  }
  EXPECT_EQ(e.code(), "script_needs_input") << e.what();
  EXPECT_EQ(e.extra["reason"], REASON_NO_CLIENT);
  EXPECT_TRUE(named(inputpending::EVENT_REQUESTED).empty());
  EXPECT_TRUE(inputpending::pending().empty());
  EXPECT_EQ(lastrun::last(proj.string(), "plot.py")->code, "script_needs_input");
  EXPECT_FALSE(lastrun::finished_well(proj.string(), "plot.py"));
  w->shutdown();
  // Opened by the user, the same script asks and then has finished well.
  auto w2 = hot("n2");
  w2->ensure_built();
  EXPECT_EQ(named(inputpending::EVENT_REQUESTED).size(), 3u);
  EXPECT_TRUE(lastrun::finished_well(proj.string(), "plot.py"));
  w2->shutdown();
}

// Stop in the input dialog ends the waiting build as stopped by the user,
// on both control planes' shared path, not as a dead session.
TEST_F(InputBroker, StoppingAWaitingScriptEndsItsBuildAsStopped) {
  atomicio::write_bytes(proj / "plot.py", ASKS);
  nobody();
  answerer = true;
  auto w = hot("s1");
  // What the stop route's pool call does to the session that owns the
  // question's folder.
  std::thread stop_it([&] {
    for (int i = 0; i < 600 && inputpending::pending().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& p : inputpending::pending()) {
      inputpending::discard(p->id, "stopped");
      w->stopped_by_user = true;
      w->force_kill();
    }
  });
  pool::WorkerError e = failure(*w);
  stop_it.join();
  EXPECT_EQ(e.code(), pool::SCRIPT_STOPPED) << e.what();
  EXPECT_EQ(lastrun::last(proj.string(), "plot.py")->code, pool::SCRIPT_STOPPED);
}

TEST_F(InputBroker, APersonsAnswersAreRememberedAndReplayedUntilTheContextChanges) {
  atomicio::write_bytes(proj / "plot.py", ASKS);
  person({{1, "line"}, {2, "Growth"}, {3, "rate"}});
  auto w = hot("h1");
  w->ensure_built();
  auto shown = named(inputpending::EVENT_REQUESTED);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0]["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(shown[0]["script"], "plot.py");
  EXPECT_EQ(shown[0]["input_kind"], "input");
  EXPECT_EQ(shown[0]["prompt"], "Style? ");
  EXPECT_EQ(shown[0]["stdout_tail"], "1) line  2) bars\nStyle? ");
  EXPECT_EQ(shown[0]["secret"], false);
  EXPECT_TRUE(shown[0]["suggestion"].is_null());
  EXPECT_EQ(shown[1]["input_kind"], "readline");
  EXPECT_EQ(shown[2]["input_kind"], "read");
  auto closed = named(inputpending::EVENT_CLOSED);
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed[0], (Json{{"id", shown[0]["id"]}, {"reason", "answered"}}));
  EXPECT_EQ(w->last_input_facts["answered"], 3);
  EXPECT_EQ(w->last_input_facts["shown"], 3);
  EXPECT_EQ(w->last_input_transcript["count"], 3);
  EXPECT_TRUE(inputpending::pending().empty());
  const Json kept = scriptanswers::entries(proj, "plot.py");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[1], (Json{{"index", 2}, {"prompt", ""}, {"answer", "Growth"}, {"kind", "readline"}}));
  w->shutdown();

  // The next build from nothing replays the transcript: nobody is asked.
  nobody();
  auto w2 = hot("h2");
  w2->ensure_built();
  EXPECT_TRUE(named(inputpending::EVENT_REQUESTED).empty());
  auto filled = named(inputpending::EVENT_AUTOFILLED);
  ASSERT_EQ(filled.size(), 3u);
  EXPECT_EQ(filled[0], (Json{{"script", "plot.py"}, {"index", 1}, {"prompt", "Style? "}, {"answer", "line"}}));
  EXPECT_EQ(w2->last_input_facts["replayed"], 3);
  EXPECT_EQ(w2->last_input_facts["transcript"], w->last_input_transcript["id"]);
  EXPECT_EQ(facts_projection(w2->last_input_facts)->at("transcript_replay"), true);
  w2->shutdown();

  // Another menu before the question: the old answer is only a suggestion.
  std::string changed = ASKS;
  changed.replace(changed.find("1) line  2) bars"), 16, "1) bars  2) line");
  atomicio::write_bytes(proj / "plot.py", changed);
  auto w3 = hot("h3");
  pool::WorkerError e = failure(*w3);
  EXPECT_EQ(e.extra["reason"], REASON_TRANSCRIPT_MISMATCH);
  person({{1, "bars"}, {2, "Growth"}, {3, "rate"}});
  auto w4 = hot("h4");
  w4->ensure_built();
  shown = named(inputpending::EVENT_REQUESTED);
  ASSERT_GE(shown.size(), 1u);
  EXPECT_EQ(shown[0]["suggestion"], "line");
  EXPECT_EQ(shown[0]["recheck"], "context_changed");
  EXPECT_EQ(scriptanswers::entries(proj, "plot.py")[0]["answer"], "bars");
  w4->shutdown();

  // Without a transcript the remembered answers fill in, where their
  // context matches.
  inputtranscript::forget(proj, "plot.py", std::nullopt);
  nobody();
  auto w5 = hot("h5");
  w5->ensure_built();
  EXPECT_EQ(w5->last_input_facts["autofilled"], 3);
  EXPECT_TRUE(w5->last_input_facts["transcript"].is_null());
  EXPECT_EQ(named(inputpending::EVENT_AUTOFILLED).size(), 3u);
  w5->shutdown();
}

TEST_F(InputBroker, APasswordIsShownAsASecretNeverKeptAndAskedAgain) {
  atomicio::write_bytes(proj / "plot.py", PASSWORD);
  person({{1, "s3cret"}});
  auto w = hot("p1");
  w->ensure_built();
  auto shown = named(inputpending::EVENT_REQUESTED);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["secret"], true);
  EXPECT_EQ(shown[0]["input_kind"], "getpass");
  EXPECT_TRUE(shown[0]["suggestion"].is_null());
  const Json used = w->last_build_script_inputs;
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0]["secret"], true);
  EXPECT_TRUE(used[0]["answer"].is_null());
  EXPECT_FALSE(fs::exists(scriptanswers::answers_path(proj)));
  EXPECT_EQ(atomicio::read_file(inputtranscript::store_path(proj)).find("s3cret"), std::string::npos);
  EXPECT_EQ(w->last_input_transcript["secret"], 1);
  w->shutdown();

  // The transcript's replay shows the question again; nobody answers.
  nobody();
  answerer = true;
  auto w2 = hot("p2");
  std::thread stop_it([&] {
    for (int i = 0; i < 600 && inputpending::pending().empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& p : inputpending::pending()) inputpending::answer(p->id, std::nullopt);
  });
  pool::WorkerError e = failure(*w2);
  stop_it.join();
  ASSERT_EQ(named(inputpending::EVENT_REQUESTED).size(), 1u);
  EXPECT_EQ(named(inputpending::EVENT_REQUESTED)[0]["secret"], true);
  EXPECT_EQ(w2->last_input_facts["eof"], 1);
  EXPECT_EQ(e.code(), "script_error") << e.what();  // getpass raised EOFError in the script
  w2->shutdown();
  nobody();
  auto w3 = hot("p3");
  EXPECT_EQ(failure(*w3).extra["reason"], REASON_MASKED_INPUT_REQUIRED);
  w3->shutdown();
}

TEST_F(InputBroker, TheReadingKindsBufferAsAScriptExpects) {
  atomicio::write_bytes(proj / "plot.py", BUFFERED);
  person({{1, "alpha\nbeta"}, {2, "gamma"}, {3, "one\ntwo"}, {4, "end"}, {5, "pw"}});
  auto w = hot("b1");
  Json reply = w->ensure_built();
  std::vector<std::string> kinds;
  for (const auto& r : w->last_build_script_inputs) kinds.push_back(r["kind"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"readline", "readline", "read", "input", "getpass"}));
  EXPECT_EQ(w->last_input_facts["asked"], 5);
  w->shutdown();
}

TEST_F(InputBroker, AOneShotReplayAnswersTheHotBuildsAnswersOnBothPlanes) {
  atomicio::write_bytes(proj / "plot.py", ASKS);
  person({{1, "line"}, {2, "Growth"}, {3, "x"}});
  auto w = hot("o1");
  w->ensure_built();
  const Json used = w->last_build_script_inputs;
  ASSERT_EQ(used.size(), 3u);
  w->shutdown();

  nobody();
  struct Plane {
    const char* name;
    std::function<void()> select;
  } planes[] = {
      {"python", [] { pool::set_zudiruz_path_probe([] { return std::optional<std::string>(); }); }},
      {"zudiruz",
       [this] {
         pool::set_zudiruz_path_probe([] { return std::optional<std::string>((std::string(QUORVEL_BUILD_DIR) + "/quorvel-zudiruz")); });
         zudiruz_client::Tuning t;
         t.log_path = root_ / "zudiruz.log";
         client = std::make_shared<zudiruz_client::ZudiruzClient>((std::string(QUORVEL_BUILD_DIR) + "/quorvel-zudiruz"), t);
         pool::set_supervised_factory([this](const pool::WorkerOptions& o, const std::map<std::string, std::string>& env) {
           return std::static_pointer_cast<pool::WorkerSession>(std::make_shared<pool::ZudiruzWorker>(o, client, env));
         });
       }},
  };
  const std::string transcripts = atomicio::read_file(inputtranscript::store_path(proj));
  for (const auto& p : planes) {
    SCOPED_TRACE(p.name);
    p.select();
    pool::SessionPtr r = replay(used);
    r->ensure_built();
    EXPECT_EQ(r->last_input_facts["replayed"], 3);
    EXPECT_EQ(r->control_plane(), std::string(p.name));
    pool::discard(r);
  }
  EXPECT_TRUE(named(inputpending::EVENT_REQUESTED).empty());
  // A replay is not a new execution of the figures: no new transcript.
  EXPECT_EQ(atomicio::read_file(inputtranscript::store_path(proj)), transcripts);

  // A question that changed is not answered from another one's record,
  // and nobody is asked even when a window could answer.
  person({});
  atomicio::write_bytes(proj / "plot.py", std::string(ASKS).replace(std::string(ASKS).find("Style?"), 6, "Kind?"));
  pool::SessionPtr r = replay(used);
  EXPECT_EQ(failure(*r).extra["reason"], REASON_REPLAY_MISSING);
  EXPECT_TRUE(named(inputpending::EVENT_REQUESTED).empty());
  pool::discard(r);
}

TEST_F(InputBroker, AnUnreadableTranscriptStoreStopsTheBuildBeforeItStarts) {
  atomicio::write_bytes(proj / "plot.py", ASKS);
  atomicio::write_bytes(inputtranscript::store_path(proj), "{\"version\": 2}");
  auto w = hot("t1");
  pool::WorkerError e = failure(*w);
  EXPECT_EQ(e.code(), TRANSCRIPT_FAILED_CODE);
  EXPECT_TRUE(w->build_failed);
  w->shutdown();
}

// The table's answers on a rendezvous folder that no worker watches.
class WaitingQuestions : public InputBroker {
 protected:
  fs::path folder;
  void SetUp() override {
    InputBroker::SetUp();
    folder = root_ / "out" / rendezvous::DIRNAME;
    fs::create_directories(folder);
  }
  inputpending::PendingPtr ask(long long index, const std::string& kind) {
    auto p = std::make_shared<inputpending::Pending>();
    p->project_root = proj;
    p->script = "plot.py";
    p->index = index;
    p->prompt = "q? ";
    p->kind = kind;
    p->directory = folder;
    p->context = "ctx1:q";
    p->facts = std::make_shared<inputpending::InputFacts>();
    inputpending::add(p);
    return p;
  }
};

TEST_F(WaitingQuestions, ATimeOutClaimBeatsALateAnswer) {
  auto p = ask(1, "input");
  ASSERT_TRUE(rendezvous::claim(folder, 1, rendezvous::CLAIM_TIMEOUT));
  EXPECT_FALSE(inputpending::answer(p->id, "late"));
  EXPECT_FALSE(inputpending::get_pending(p->id));
  EXPECT_FALSE(fs::exists(folder / rendezvous::reply_name(1)));
  EXPECT_FALSE(fs::exists(scriptanswers::answers_path(proj)));
  EXPECT_EQ(named(inputpending::EVENT_CLOSED), (std::vector<Json>{Json{{"id", p->id}, {"reason", "timed_out"}}}));
  EXPECT_EQ(p->facts->payload()["timed_out"], 1);
  EXPECT_TRUE(p->wait_closed(0));
}

TEST_F(WaitingQuestions, OfTwoAnswersOnlyTheFirstIsDelivered) {
  for (int round = 1; round <= 20; ++round) {
    auto p = ask(round, "input");
    std::atomic<int> delivered{0};
    std::thread a([&] { delivered += inputpending::answer(p->id, "A") ? 1 : 0; });
    std::thread b([&] { delivered += inputpending::answer(p->id, "B") ? 1 : 0; });
    a.join();
    b.join();
    EXPECT_EQ(delivered.load(), 1) << round;
    EXPECT_EQ(rendezvous::claimed_by(folder, round), std::string(rendezvous::CLAIM_ANSWER));
    const Json reply = Json::parse(atomicio::read_file(folder / rendezvous::reply_name(round)));
    EXPECT_EQ(scriptanswers::entries(proj, "plot.py").back()["answer"], reply["answer"]);
  }
  EXPECT_FALSE(inputpending::discard("no-such-id", "stopped"));
}

TEST_F(WaitingQuestions, APasswordReplyIsOwnerOnlyAndNeverRemembered) {
  auto p = ask(1, "getpass");
  ASSERT_TRUE(inputpending::answer(p->id, "s3cret"));
  struct stat st {};
  ASSERT_EQ(::stat((folder / rendezvous::reply_name(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(scriptanswers::answers_path(proj)));

  // A plain answer too long to remember keeps the question waiting.
  auto q = ask(2, "input");
  EXPECT_THROW(inputpending::answer(q->id, std::string(10001, 'x')), std::invalid_argument);
  EXPECT_TRUE(inputpending::get_pending(q->id));
  EXPECT_FALSE(rendezvous::claimed_by(folder, 2));
  EXPECT_TRUE(inputpending::answer(q->id, "ok"));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((folder / rendezvous::reply_name(2)).c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0077, 0u);  // a plain reply is not made private
}

}  // namespace
}  // namespace quorvel::inputbroker
