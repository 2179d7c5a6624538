#include "dispatch.h"
#include "roundtrip.h"
#include "session.h"

#include <gtest/gtest.h>

using namespace quorvel::zudiruz;

namespace {

Value parse(const std::string& text) {
  auto r = quorvel::rawjson::parse(text);
  EXPECT_TRUE(r.value) << text << ": " << r.error;
  return r.value ? *r.value : Value();
}

std::string line_of(const SupervisorResponse& r) { return write_response_line(r); }

// A session record with no thread behind it, for the queue operations.
struct Bench {
  Receiver<SupervisorResponse> responses;
  SessionHandle session;

  explicit Bench(std::uint64_t max_queue = 32, bool with_open_entry = true) {
    auto [tx, rx] = make_channel<SupervisorResponse>();
    responses = std::move(rx);
    auto shared = std::make_shared<SessionShared>();
    shared->response_sender = tx;
    shared->session_id = "s-1";
    shared->max_queue = max_queue;
    shared->lease = std::chrono::milliseconds(30000);
    if (with_open_entry) {
      QueuedRequest open;
      open.request_id = "open";
      open.merge_key.kind = MergeKey::Kind::Open;
      shared->queue.push_back(open);
    }
    session = std::make_shared<RenderSession>();
    session->session_id = "s-1";
    session->shared = shared;
  }

  static QueuedRequest entry(const std::string& id, const std::string& op, std::optional<std::string> stem) {
    QueuedRequest q;
    q.request_id = id;
    q.op = op;
    q.stem = stem;
    if (op == "render") {
      q.merge_key.kind = MergeKey::Kind::Key;
      q.merge_key.key = stem.value_or("");
    }
    return q;
  }

  std::vector<std::string> queue_ids() {
    std::vector<std::string> ids;
    for (const auto& q : session->shared->queue) ids.push_back(q.request_id);
    return ids;
  }

  std::vector<std::string> sent() {
    std::vector<std::string> lines;
    while (auto r = responses.try_recv()) lines.push_back(line_of(*r));
    return lines;
  }
};

}  // namespace

TEST(Session, RenderSupersedesTheQueuedRenderOfTheSameStem) {
  Bench b(3);
  EXPECT_FALSE(enqueue_request(*b.session, Bench::entry("A", "render", "fig1")));
  EXPECT_FALSE(enqueue_request(*b.session, Bench::entry("B", "build", std::nullopt)));
  // At its limit, a replacement still goes in: the length does not change.
  EXPECT_FALSE(enqueue_request(*b.session, Bench::entry("C", "render", "fig1")));
  EXPECT_EQ(b.queue_ids(), (std::vector<std::string>{"open", "C", "B"}));
  EXPECT_EQ(b.sent(), (std::vector<std::string>{
                          "{\"error\":{\"code\":\"queue_superseded\",\"message\":\"同一张图上有更新的渲染请求，这一条已被顶替\","
                          "\"retryable\":false,\"traceback\":\"\"},\"generation\":0,\"ok\":false,\"request_id\":\"A\","
                          "\"session_id\":\"s-1\",\"supervisor_protocol_version\":1}"}));
  auto full = enqueue_request(*b.session, Bench::entry("D", "build", std::nullopt));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->code, "queue_full");
  EXPECT_EQ(full->message, "渲染队列已满（3 条在排队），请稍后重试");
  EXPECT_TRUE(full->retryable);
}

TEST(Session, StemlessRendersShareOneKeyAndBuildsNeverMerge) {
  Bench b;
  enqueue_request(*b.session, Bench::entry("R1", "render", std::nullopt));
  enqueue_request(*b.session, Bench::entry("S1", "render", "fig"));
  enqueue_request(*b.session, Bench::entry("R2", "render", std::nullopt));
  enqueue_request(*b.session, Bench::entry("B1", "build", std::nullopt));
  enqueue_request(*b.session, Bench::entry("B2", "build", std::nullopt));
  EXPECT_EQ(b.queue_ids(), (std::vector<std::string>{"open", "R2", "S1", "B1", "B2"}));
  EXPECT_EQ(b.sent().size(), 1u);
}

TEST(Session, OpenEntryCountsTowardTheLimit) {
  Bench b(1);
  auto full = enqueue_request(*b.session, Bench::entry("A", "build", std::nullopt));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->message, "渲染队列已满（1 条在排队），请稍后重试");
}

TEST(Session, CancelCloseAndReferences) {
  Bench b;
  enqueue_request(*b.session, Bench::entry("A", "build", std::nullopt));
  EXPECT_EQ(cancel_request(*b.session, "open"), "queued_removed");
  EXPECT_EQ(cancel_request(*b.session, "open"), "unknown");
  auto sent = b.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("\"code\":\"cancelled\",\"message\":\"请求在排队时被取消\""), std::string::npos);
  EXPECT_NE(sent[0].find("\"request_id\":\"open\""), std::string::npos);

  b.session->shared->in_flight_id = "X";  // taken by the session thread
  EXPECT_EQ(cancel_request(*b.session, "X"), "in_flight_killed");
  EXPECT_TRUE(b.session->shared->cancel_in_flight);

  EXPECT_EQ(acquire_reference(*b.session), 2u);
  EXPECT_FALSE(release_reference(*b.session));
  EXPECT_EQ(b.session->refs, 1u);
  EXPECT_TRUE(release_reference(*b.session));
  EXPECT_EQ(b.session->refs, 0u);
  EXPECT_TRUE(release_reference(*b.session));

  post_close_request(*b.session, std::string("c"), false, std::chrono::milliseconds(10));
  auto dead = enqueue_request(*b.session, Bench::entry("E", "build", std::nullopt));
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->code, "session_dead");
  EXPECT_EQ(dead->message, "渲染会话 s-1 已关闭，请重新打开");
}

TEST(Session, EvictabilityFollowsWorkAndLease) {
  Bench b(32, false);
  EXPECT_TRUE(is_evictable(*b.session));
  acquire_reference(*b.session);  // a lease of 30 s
  EXPECT_FALSE(is_evictable(*b.session));
  enqueue_request(*b.session, Bench::entry("A", "build", std::nullopt));  // clears the lease
  EXPECT_FALSE(is_evictable(*b.session));
  b.session->shared->queue.clear();
  EXPECT_TRUE(is_evictable(*b.session));
  std::string info;
  quorvel::rawjson::write_compact(session_info(*b.session), info);
  EXPECT_EQ(info, "{\"generation\":0,\"in_flight\":null,\"label\":\"\",\"queued\":0,\"refs\":2,\"session_id\":\"s-1\",\"spec_hash\":\"\"}");
}

TEST(Session, WorkerErrorReplies) {
  const struct {
    const char* reply;
    const char* error_object;
  } cases[] = {
      {"{\"ok\":false,\"error\":{\"code\":\"x\",\"hint\":3}}",
       "{\"code\":\"x\",\"hint\":3,\"message\":\"worker 错误\",\"retryable\":false,\"traceback\":\"\"}"},
      {"{\"ok\":false,\"error\":{\"code\":\"boom\",\"message\":\"m\",\"retryable\":true,\"traceback\":\"tb\",\"path\":\"p\"}}",
       "{\"code\":\"boom\",\"message\":\"m\",\"path\":\"p\",\"retryable\":true,\"traceback\":\"tb\"}"},
      {"{\"ok\":false,\"error\":\"plain\",\"traceback\":\"t\"}",
       "{\"code\":\"internal\",\"message\":\"plain\",\"retryable\":false,\"traceback\":\"t\"}"},
      {"{\"ok\":\"yes\",\"traceback\":\"t\"}",
       "{\"code\":\"internal\",\"message\":\"worker 错误\",\"retryable\":false,\"traceback\":\"t\"}"},
      {"[1]", "{\"code\":\"internal\",\"message\":\"worker 错误\",\"retryable\":false,\"traceback\":\"\"}"},
      {"{\"error\":{\"code\":7,\"message\":null,\"retryable\":1}}",
       "{\"code\":\"internal\",\"message\":\"worker 错误\",\"retryable\":false,\"traceback\":\"\"}"},
  };
  for (const auto& c : cases) {
    std::string out;
    quorvel::rawjson::write_compact(write_error_object(worker_error_info(parse(c.reply))), out);
    EXPECT_EQ(out, c.error_object) << c.reply;
  }
}

TEST(Session, TimeoutMessages) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  SessionShared sh;
  const struct {
    std::uint64_t elapsed;
    std::chrono::steady_clock::duration silent;
    std::optional<milliseconds> idle;
    std::string message;
  } cases[] = {
      {42, seconds(0), std::nullopt,
       "渲染超时（等了 42 秒）。脚本可能陷入死循环，或这一步本身极慢；渲染会话已重启，可以重试。"},
      {130, seconds(125), milliseconds(60000),
       "脚本连着 2 分钟没有任何输出，当作卡住处理，渲染会话已重启。展开输出看它最后停在哪一步；如果它本来就要静默算很久，在那一段里打一行进度输出，Quorvel 就会一直等下去。"},
      {3599, seconds(10), milliseconds(60000),
       "脚本已经跑了 0 小时还没结束，到了上限，渲染会话已重启。它一直有输出，所以不是卡死——多半是循环停不下来。展开输出看它在重复什么。"},
      {7300, seconds(59) + milliseconds(999), milliseconds(60000),
       "脚本已经跑了 2 小时还没结束，到了上限，渲染会话已重启。它一直有输出，所以不是卡死——多半是循环停不下来。展开输出看它在重复什么。"},
  };
  for (const auto& c : cases) {
    ErrorInfo e = timeout_error(sh, c.elapsed, c.silent, c.idle);
    EXPECT_EQ(e.code, "worker_timeout");
    EXPECT_TRUE(e.retryable);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(Envelope, SortedCompactWithTheClientsNumberText) {
  auto counter_of = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1), nullptr, 16); };
  std::string a = make_worker_request_id(), b = make_worker_request_id();
  EXPECT_EQ(a.rfind("r-", 0), 0u);
  EXPECT_EQ(a.find_first_not_of("r-0123456789abcdef"), std::string::npos) << a;
  EXPECT_EQ(counter_of(b), counter_of(a) + 1);

  Envelope ping = encode_worker_envelope("ping", 1, 0, "r-x-0", std::nullopt, Value::object());
  EXPECT_EQ(ping.line, "{\"cmd\":\"ping\",\"payload\":{},\"protocol_version\":1,\"render_revision\":0,"
                       "\"request_id\":\"r-x-0\",\"worker_generation\":1}");
  EXPECT_FALSE(ping.canonical_patch_hash);

  Value payload = parse("{\"z\":1.50,\"a\":1e3,\"patches\":" + std::string(
      "[{\"prop\": \"fontsize\", \"gid\": \"axes_0\", \"value\": 12}, {\"gid\": \"figure\", \"prop\": \"size_mm\", "
      "\"value\": [180, 120.0]}, {\"gid\": \"axes_0\", \"prop\": \"fontsize\", \"value\": 14.0, \"identity\": \"axes:0\"}, "
      "{\"gid\": \"\", \"prop\": \"text\", \"value\": \"x\"}, {\"gid\": \"axes_0\", \"prop\": \"title\", \"value\": "
      "{\"text\": \"Temperature (°C)\", \"loc\": \"left\"}}, {\"gid\": \"axes_0\", \"prop\": \"xlim\", \"value\": [0, "
      "2.5e-05]}, {\"gid\": \"axes_1\", \"prop\": \"label\", \"value\": \"t\", \"identity\": null}]") + "}");
  Envelope render = encode_worker_envelope("render", 2, 3, "r-y-1", std::string("fig"), payload);
  const std::string hash = "sha256:5bc805b681b7e7b04b48c30513a039339bb35947403e907e93f9de5c96631fd4";
  ASSERT_TRUE(render.canonical_patch_hash);
  EXPECT_EQ(*render.canonical_patch_hash, hash);
  EXPECT_EQ(render.line.rfind("{\"canonical_patch_hash\":\"" + hash + "\",\"cmd\":\"render\",\"payload\":{\"a\":1e3,\"patches\":[", 0), 0u);
  EXPECT_NE(render.line.find("],\"z\":1.50},\"protocol_version\":1,\"render_revision\":3,\"request_id\":\"r-y-1\","
                             "\"stem\":\"fig\",\"worker_generation\":2}"),
            std::string::npos);

  const std::string empty_hash = "sha256:4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";
  for (const char* odd : {"5", "null", "\"x\"", "{\"gid\":\"a\"}"}) {
    Envelope e = encode_worker_envelope("render", 1, 0, "r", std::string(""), parse(std::string("{\"patches\":") + odd + "}"));
    EXPECT_EQ(e.canonical_patch_hash, empty_hash) << odd;
    EXPECT_EQ(e.line.find("\"stem\""), std::string::npos);
  }
}

namespace {

SessionHandle idle_session(const std::string& id, Clock::time_point used, const ResponseSender& tx) {
  auto shared = std::make_shared<SessionShared>();
  shared->response_sender = tx;
  shared->session_id = id;
  shared->last_used = used;
  auto s = std::make_shared<RenderSession>();
  s->session_id = id;
  s->spec_hash = "h-" + id;
  s->shared = shared;
  return s;
}

}  // namespace

TEST(Dispatch, EvictsTheLeastRecentlyUsedIdleSessionFirstInTableOrder) {
  auto [tx, rx] = make_channel<SupervisorResponse>();
  Supervisor sup;
  sup.response_sender = tx;
  const auto t0 = Clock::now();
  for (const char* id : {"s-2", "s-10", "s-3", "s-4"}) {
    sup.sessions[id] = idle_session(id, t0, tx);
    sup.spec_index["h-" + std::string(id)] = id;
  }
  sup.sessions["s-3"]->shared->last_used = t0 - std::chrono::seconds(1);  // but busy:
  sup.sessions["s-3"]->shared->in_flight_id = "x";
  sup.sessions["s-4"]->shared->lease_until = t0 + std::chrono::hours(1);
  auto left = [&] {
    std::vector<std::string> ids;
    for (const auto& [id, s] : sup.sessions) ids.push_back(id);
    return ids;
  };
  sup.max_sessions = 3;
  evict_idle_sessions(sup, std::nullopt);
  // Equal instants: "s-10" sorts before "s-2" and goes first.
  EXPECT_EQ(left(), (std::vector<std::string>{"s-2", "s-3", "s-4"}));
  // A protected, a busy and a leased session are never evicted.
  sup.max_sessions = 1;
  evict_idle_sessions(sup, std::string("s-2"));
  EXPECT_EQ(left(), (std::vector<std::string>{"s-2", "s-3", "s-4"}));
  EXPECT_EQ(sup.spec_index.count("h-s-10"), 0u);
  EXPECT_FALSE(rx.try_recv());  // nobody is told
}

TEST(Dispatch, ImmediateAnswersOfTheSupervisor) {
  auto [tx, rx] = make_channel<SupervisorResponse>();
  Supervisor sup;
  sup.response_sender = tx;
  auto request = [](const std::string& op, const std::string& payload) {
    SupervisorRequest r;
    r.request_id = "q";
    r.op = op;
    r.payload = parse(payload);
    return r;
  };
  auto text = [&](const std::string& op, const std::string& payload) {
    auto r = handle_request(sup, request(op, payload));
    return r ? write_response_line(*r) : std::string("<deferred>");
  };
  EXPECT_EQ(text("ping", "{}"), "{\"ok\":true,\"pong\":true,\"request_id\":\"q\",\"sessions\":0,\"supervisor_protocol_version\":1}");
  EXPECT_EQ(text("shutdown", "{}"), "{\"closed_sessions\":0,\"ok\":true,\"request_id\":\"q\",\"supervisor_protocol_version\":1}");
  EXPECT_TRUE(sup.shutting_down);
  EXPECT_EQ(text("cancel", "{\"target_request_id\":\"nobody\"}"),
            "{\"ok\":true,\"outcome\":\"unknown\",\"request_id\":\"q\",\"supervisor_protocol_version\":1,\"target_request_id\":\"nobody\"}");
  EXPECT_EQ(text("frobnicate", "{}"),
            "{\"error\":{\"code\":\"unknown_op\",\"message\":\"未知操作: frobnicate\",\"retryable\":false,\"traceback\":\"\"},"
            "\"ok\":false,\"request_id\":\"q\",\"supervisor_protocol_version\":1}");
}
