// A script's input questions with the real worker under /usr/bin/python3:
// nobody to answer fails the build at once with script_needs_input; answers
// given during a build (here by the test, where a person would answer) are
// recorded, and a one-shot replay answers exactly those, directly or
// through the supervisor, without asking anyone; a changed question or a
// password question is not replayed.
#include "quorvel/inputs/inputbroker.h"

#include "core/atomicio.h"
#include "quorvel/base/testenv.h"
#include "quorvel/workers/direct_session.h"
#include "quorvel/workers/pool.h"
#include "quorvel/workers/sessionlog.h"
#include "quorvel/workers/supervised_session.h"
#include "quorvel/workers/worker_error.h"
#include "quorvel/workers/worker_services.h"
#include "quorvel/workers/zudiruz_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace quorvel::inputbroker {
namespace {

const char* ASKS = R"PY(
import sys
import matplotlib.pyplot as plt
n = int(input("How many points? "))
label = sys.stdin.readline().strip()
fig, ax = plt.subplots()
ax.plot(range(n))
ax.set_title(label)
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

class InputBroker : public quorvel::testing::TempFolders {
 protected:
  quorvel::testing::SavedEnv saved_env{{"QUORVEL_RUNTIME_DIR"}};
  fs::path proj;
  std::mutex mu;
  std::vector<std::pair<Question, std::string>> offered;
  std::shared_ptr<zudiruz_client::ZudiruzClient> client;

  void SetUp() override {
    TempFolders::SetUp();
    ::setenv("QUORVEL_RUNTIME_DIR", QUORVEL_BUILD_DIR "/runtime", 1);
    proj = root_ / "project";
    fs::create_directories(proj);
    pool::reset_for_tests();
    pool::Services s;
    s.worker_script = [] { return fs::path(QUORVEL_BUILD_DIR) / "worker.py"; };
    s.serving_inputs = [](pool::WorkerSession& w, const std::function<void()>& f) { serving(w, f); };
    pool::set_services(s);
  }
  void TearDown() override {
    pool::shutdown_all(std::nullopt, true);
    pool::set_supervised_factory(nullptr);
    pool::set_zudiruz_path_probe(nullptr);
    pool::reset_for_tests();
    client.reset();
    set_hooks({});
    pool::set_services(pool::Services{});
    TempFolders::TearDown();
  }
  // Where a person would answer: the test answers from a table by index.
  void answer_with(std::map<long long, std::string> answers) {
    {
      std::lock_guard<std::mutex> g(mu);
      offered.clear();
    }
    Hooks h;
    h.offer = [this, answers](const Question& q, const std::string& reason, const std::optional<std::string>&) {
      std::lock_guard<std::mutex> g(mu);
      offered.emplace_back(q, reason);
      auto it = answers.find(q.index);
      if (it == answers.end()) return false;
      write_reply(q.folder, q.index, Json{{"answer", it->second}}, q.kind == "getpass");
      return true;
    };
    set_hooks(h);
  }
  size_t offers() {
    std::lock_guard<std::mutex> g(mu);
    return offered.size();
  }
  std::unique_ptr<pool::EngineWorker> hot(const std::string& name) {
    pool::WorkerOptions o;
    o.script_name = "plot.py";
    o.figures_dir = proj.string();
    o.base_dir = pool::engine_cache_dir() / name;
    return std::make_unique<pool::EngineWorker>(o);
  }
  pool::SessionPtr replay(const Json& answers) {
    pool::OneShotArgs a;
    a.script_name = "plot.py";
    a.figures_dir = proj.string();
    a.script_inputs = answers;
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
  EXPECT_EQ(e.extra["prompt"], "How many points? ");
  EXPECT_EQ(e.extra["input_kind"], "input");
  EXPECT_EQ(w->last_input_facts["asked"], 1);
  EXPECT_EQ(w->last_input_facts["no_answer"], REASON_NO_CLIENT);
  EXPECT_FALSE(fs::exists(w->out_dir / DIRNAME));
  w->shutdown();
}

TEST_F(InputBroker, AnswersOfTheHotBuildAreReplayedAndNeverAskedAgain) {
  atomicio::write_bytes(proj / "plot.py", ASKS);
  answer_with({{1, "5"}, {2, "Growth"}});
  auto w = hot("h1");
  w->ensure_built();
  EXPECT_EQ(offers(), 2u);
  const Json used = w->last_build_script_inputs;
  ASSERT_EQ(used.size(), 2u) << used.dump();
  EXPECT_EQ(used[0]["kind"], "input");
  EXPECT_EQ(used[0]["prompt"], "How many points? ");
  EXPECT_EQ(used[0]["answer"], "5");
  EXPECT_EQ(used[1]["kind"], "readline");
  EXPECT_EQ(used[1]["answer"], "Growth");
  EXPECT_EQ(used[0]["context"].get<std::string>().rfind("ctx1:", 0), 0u);
  w->shutdown();

  // Nobody may be asked during a replay.
  answer_with({});
  struct Plane {
    const char* name;
    std::function<void()> select;
  } planes[] = {
      {"python", [] { pool::set_zudiruz_path_probe([] { return std::optional<std::string>(); }); }},
      {"zudiruz",
       [this] {
         pool::set_zudiruz_path_probe([] { return std::optional<std::string>(QUORVEL_BUILD_DIR "/quorvel-zudiruz"); });
         zudiruz_client::Tuning t;
         t.log_path = root_ / "zudiruz.log";
         client = std::make_shared<zudiruz_client::ZudiruzClient>(QUORVEL_BUILD_DIR "/quorvel-zudiruz", t);
         pool::set_supervised_factory([this](const pool::WorkerOptions& o, const std::map<std::string, std::string>& env) {
           return std::static_pointer_cast<pool::WorkerSession>(std::make_shared<pool::ZudiruzWorker>(o, client, env));
         });
       }},
  };
  for (const auto& p : planes) {
    SCOPED_TRACE(p.name);
    p.select();
    pool::SessionPtr r = replay(used);
    r->ensure_built();
    EXPECT_EQ(r->last_input_facts["replayed"], 2);
    // The same record (the supervisor may pass it on with its keys sorted).
    auto fields = [](const Json& list) {
      std::vector<std::string> out;
      for (const auto& e : list)
        for (const char* k : {"index", "kind", "prompt", "context", "answer"}) out.push_back(e.value(k, Json()).dump());
      return out;
    };
    EXPECT_EQ(fields(r->last_build_script_inputs), fields(used));
    EXPECT_EQ(r->control_plane(), std::string(p.name));
    pool::discard(r);
  }
  EXPECT_EQ(offers(), 0u);

  // A question that changed is not answered from another one's record.
  atomicio::write_bytes(proj / "plot.py", std::string(ASKS).replace(std::string(ASKS).find("How many"), 8, "How much"));
  pool::SessionPtr r = replay(used);
  pool::WorkerError e = failure(*r);
  EXPECT_EQ(e.code(), "script_needs_input");
  EXPECT_EQ(e.extra["reason"], REASON_REPLAY_MISSING);
  EXPECT_EQ(offers(), 0u);
  pool::discard(r);
  // A replay with no answers at all asks nobody either.
  r = replay(Json::array());
  EXPECT_EQ(failure(*r).extra["reason"], REASON_REPLAY_MISSING);
  pool::discard(r);
}

TEST_F(InputBroker, APasswordIsNeverKeptAndMustBeGivenAgain) {
  atomicio::write_bytes(proj / "plot.py", PASSWORD);
  answer_with({{1, "s3cret"}});
  auto w = hot("h2");
  w->ensure_built();
  const Json used = w->last_build_script_inputs;
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0]["secret"], true);
  EXPECT_TRUE(used[0]["answer"].is_null());
  EXPECT_EQ(used.dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(w->last_input_facts["secret"], 1);
  w->shutdown();

  // The replay offers the question with its reason; nobody answers.
  answer_with({});
  pool::SessionPtr r = replay(used);
  pool::WorkerError e = failure(*r);
  EXPECT_EQ(e.extra["reason"], REASON_MASKED_INPUT_REQUIRED);
  EXPECT_EQ(e.extra["input_kind"], "getpass");
  ASSERT_EQ(offers(), 1u);
  EXPECT_EQ(offered[0].second, REASON_MASKED_INPUT_REQUIRED);
  pool::discard(r);
}

TEST(ReplayAnswers, Matching) {
  Json rec = Json::array({Json{{"index", 1}, {"kind", "input"}, {"prompt", "n?"}, {"context", "ctx1:a"}, {"answer", "3"}},
                          Json{{"index", 2}, {"kind", "input"}, {"prompt", "m?"}, {"context", "ctx1:b"}, {"answer", nullptr}},
                          Json{{"index", 3}, {"prompt", "p?"}, {"context", "ctx1:c"}, {"answer", nullptr}, {"secret", true}},
                          Json{{"index", 4}, {"prompt", "q?"}, {"answer", "x"}},
                          "not an entry"});
  ReplayAnswers p = ReplayAnswers::of(rec);
  EXPECT_EQ(p.answers().size(), 4u);
  EXPECT_FALSE(p.ask_on_mismatch());
  auto q = [](long long i, const char* prompt, const char* kind, std::optional<std::string> ctx) {
    Question x;
    x.index = i;
    x.prompt = prompt;
    x.kind = kind;
    x.context = std::move(ctx);
    return x;
  };
  struct Case {
    Question question;
    const char* verdict;
  } cases[] = {
      {q(1, "n?", "input", "ctx1:a"), "answer"},
      {q(1, "n?", "readline", "ctx1:a"), "mismatch"},
      {q(1, "N?", "input", "ctx1:a"), "mismatch"},
      {q(1, "n?", "input", "ctx1:z"), "mismatch"},
      {q(2, "m?", "input", "ctx1:b"), "eof"},
      {q(3, "p?", "getpass", "ctx1:c"), "secret"},  // no recorded kind: any kind
      {q(4, "q?", "input", std::nullopt), "mismatch"},  // a record without context never matches
      {q(5, "n?", "input", "ctx1:a"), "mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.match(c.question).verdict, c.verdict) << c.question.index;
  EXPECT_TRUE(p.match(q(5, "n?", "input", "ctx1:a")).entry.is_null());
  EXPECT_EQ(p.match(q(1, "N?", "input", "ctx1:a")).entry["answer"], "3");
  Question priv = q(1, "n?", "input", "ctx1:a");
  priv.prompt_id = std::string(64, 'a');
  EXPECT_EQ(p.match(priv).verdict, "mismatch");
  EXPECT_FALSE(policy_of(nullptr));
  EXPECT_EQ(policy_of(Json{{"replay", rec}})->answers().size(), 4u);
  ReplayAnswers cold = ReplayAnswers::transcript(rec, "t1");
  EXPECT_TRUE(cold.ask_on_mismatch());
  EXPECT_EQ(cold.transcript_id(), std::optional<std::string>("t1"));
}

}  // namespace
}  // namespace quorvel::inputbroker
