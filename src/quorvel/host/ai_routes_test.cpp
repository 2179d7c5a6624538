// The draft, pending and history routes through the assembled engine, with
// the real AI history file in a temporary data folder. The assembly fills
// process-wide hooks, so the scenarios run in a child process of this test
// program (AiRoutesAssembled), started by AiRoutes.
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/ai/history/history.h"
#include "quorvel/base/sqlitedb.h"
#include "quorvel/base/testenv.h"
#include "quorvel/host/housekeeping.h"
#include "quorvel/host/wiring.h"
#include "quorvel/http/app.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/open/projects.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

namespace {

using namespace quorvel;
using core::Json;
namespace fs = std::filesystem;

const char* const AI_ROUTES_CHILD_ENV = "QUORVEL_TEST_AI_ROUTES_CHILD";

// The pid of a process that has ended and been reaped.
long long ai_routes_dead_pid() {
  core::SpawnOptions o;
  o.argv = {"/bin/true"};
  o.stdin_mode = o.stdout_mode = o.stderr_mode = core::Stdio::Null;
  auto p = core::Process::spawn(o);
  const long long pid = p.pid();
  p.wait();
  return pid;
}

// Keeps the log lines of one logger.
class AiRoutesLog : public log::Handler {
 public:
  void emit(const log::Record& r) override {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(r.message);
  }
  bool has(const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

class AiRoutesAssembled : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    if (!core::env_nonempty(AI_ROUTES_CHILD_ENV)) GTEST_SKIP() << "run in a child by AiRoutes";
    TempFolders::SetUp();
    figs_ = fs::weakly_canonical(root_ / "figs");
    fs::create_directories(figs_);
    std::ofstream(figs_ / "quorvel_registry.json") << R"({"scripts": {}})";
    auto log = std::make_unique<AiRoutesLog>();
    log_ = log.get();
    log::add_handler(std::move(log));
  }
  void TearDown() override {
    http::ProjectTable::instance().clear();
    if (core::env_nonempty(AI_ROUTES_CHILD_ENV)) TempFolders::TearDown();
  }

  void open() { http::open_project(figs_.string(), true); }
  std::string key() const { return figs_.string(); }

  struct Answer {
    int status;
    Json body;
    http::Response res;
  };
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              std::multimap<std::string, std::string> query = {}) {
    http::Request req;
    req.method = method;
    req.path = path;
    req.query = std::move(query);
    req.body = body;
    http::Response res;
    wiring::app().handle(req, res);
    auto parsed = core::try_parse_json(res.body);
    return {res.status, parsed ? *parsed : Json(res.body), res};
  }
  Answer put(const std::string& path, const Json& body) { return call("PUT", path, core::dump_json(body)); }
  static std::string cache_control(const Answer& a) {
    auto it = a.res.headers.find("Cache-Control");
    return it == a.res.headers.end() ? "" : it->second;
  }

  fs::path figs_;
  AiRoutesLog* log_ = nullptr;
};

TEST_F(AiRoutesAssembled, WithoutAProjectEveryRouteButTheRowRoutesAnswersNoProject) {
  http::ProjectTable::instance().clear();
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/ai/drafts"},          {"PUT", "/api/ai/drafts"},
      {"DELETE", "/api/ai/drafts"},       {"GET", "/api/ai/drafts/pending"},
      {"DELETE", "/api/ai/drafts/pending/req-0000001"},
      {"POST", "/api/ai/drafts/pending/req-0000001/accept"},
      {"GET", "/api/ai/history"},
  };
  const std::string body = R"({"file": "panel-a", "text": "t", "if_text": "t", "sent": {}})";
  for (const auto& [method, path] : routes) {
    auto a = call(method, path, body, {{"file", "panel-a"}});
    EXPECT_EQ(a.status, 409) << method << " " << path;
    EXPECT_EQ(a.body["code"], "no_project") << method << " " << path;
  }
  auto pending = put("/api/ai/drafts/pending/req-0000001", Json{{"file", "f"}, {"text", "t"}, {"sent", Json::object()}});
  EXPECT_EQ(pending.body["code"], "no_project");
  EXPECT_EQ(call("DELETE", "/api/ai/history/abc").body, (Json{{"ok", false}}));
  EXPECT_EQ(call("POST", "/api/ai/history/abc/pin", R"({"pinned": true})").body, (Json{{"ok", false}}));
}

TEST_F(AiRoutesAssembled, ADraftIsStoredOrderedByStampAndTooLargeTextLeavesATombstone) {
  open();
  auto first = put("/api/ai/drafts", Json{{"file", "panel-a"}, {"text", "hi"}, {"stamp", 5}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, (Json{{"revision", 1}, {"stamp", 5}}));
  auto again = put("/api/ai/drafts", Json{{"file", "panel-a"}, {"text", "other"}, {"stamp", 5}});
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body,
            (Json{{"stale", true}, {"revision", 1}, {"stamp", 5}, {"text_hash", ai_history::text_hash("hi")}}));
  auto view = call("GET", "/api/ai/drafts", "", {{"file", "panel-a"}});
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(cache_control(view), "no-store");
  EXPECT_EQ(view.body["draft"]["text"], "hi");
  EXPECT_EQ(view.body["stamp"], 5);

  std::string fits;
  while (fits.size() < 20480) fits += fits.size() + 3 <= 20480 ? "图" : "a";
  EXPECT_EQ(put("/api/ai/drafts", Json{{"file", "panel-a"}, {"text", fits}, {"stamp", 6}}).status, 200);
  auto big = put("/api/ai/drafts", Json{{"file", "panel-a"}, {"text", fits + "a"}, {"stamp", 7}});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, (Json{{"error", "指令过长，没有保存"},
                            {"code", "ai_draft_too_large"},
                            {"params", {{"limit_kb", 20}, {"stamp", 7}}}}));
  view = call("GET", "/api/ai/drafts", "", {{"file", "panel-a"}});
  EXPECT_TRUE(view.body["draft"].is_null());
  EXPECT_EQ(view.body["stamp"], 7);
  // Without a stamp the engine's own stamp is used and reported.
  auto unstamped = put("/api/ai/drafts", Json{{"file", "panel-a"}, {"text", "x"}});
  EXPECT_EQ(unstamped.status, 200);
  EXPECT_GT(unstamped.body["stamp"].get<long long>(), 7);
  auto del = call("DELETE", "/api/ai/drafts", R"({"file": "panel-a", "if_text": "x"})");
  EXPECT_EQ(del.body, (Json{{"deleted", true}}));
  EXPECT_EQ(call("DELETE", "/api/ai/drafts", R"({"file": "panel-a", "if_text": "x"})").body, (Json{{"deleted", false}}));
}

TEST_F(AiRoutesAssembled, HostileDraftsArePlainRefusals) {
  open();
  const Json bad_bodies[] = {
      Json{{"file", "panel-a"}, {"text", "t"}, {"stamp", -1}},
      Json{{"file", "panel-a"}, {"text", "t"}, {"stamp", true}},
      Json{{"file", "panel-a"}, {"text", "t"}, {"stamp", 1.5}},
      Json{{"file", "panel-a"}, {"text", "t"}, {"stamp", "5"}},
      Json{{"file", std::string(1025, 'f')}, {"text", "t"}},
      Json{{"file", ""}, {"text", "t"}},
      Json{{"file", std::string("pan\0el", 6)}, {"text", "t"}},
      Json{{"file", 7}, {"text", "t"}},
      Json{{"file", "panel-a"}, {"text", 3}},
      Json{{"file", "panel-a"}},
      Json::array({1, 2}),
  };
  for (const auto& b : bad_bodies) {
    auto a = put("/api/ai/drafts", b);
    EXPECT_EQ(a.status, 400) << b.dump();
    EXPECT_TRUE(a.res.plain_page) << b.dump();
  }
  EXPECT_EQ(call("PUT", "/api/ai/drafts", "not json").status, 400);
  // 1,024 characters of CJK (3,072 bytes) are a valid file id.
  std::string wide;
  for (int i = 0; i < 1024; ++i) wide += "图";
  EXPECT_EQ(put("/api/ai/drafts", Json{{"file", wide}, {"text", "t"}}).status, 200);
  EXPECT_EQ(call("GET", "/api/ai/drafts", "", {{"file", wide}}).body["draft"]["text"], "t");
  EXPECT_EQ(call("GET", "/api/ai/drafts").status, 400);
  EXPECT_EQ(call("DELETE", "/api/ai/drafts", R"({"file": "panel-a", "if_text": null})").status, 400);
  // A JSON null body counts as empty: the text is missing.
  EXPECT_EQ(call("PUT", "/api/ai/drafts", "null").status, 400);
}

TEST_F(AiRoutesAssembled, PendingSubmissionsAreRefusedWhileAnotherOfTheFileOrScriptIsUnresolved) {
  open();
  auto first = put("/api/ai/drafts/pending/req-aaaa0001",
                   Json{{"file", "panel-a"}, {"text", "bold"}, {"sent", {{"target", "title"}}}, {"script", "./fig//a.py"},
                        {"draft_stamp", 5}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, (Json{{"ok", true}}));
  auto blocked = put("/api/ai/drafts/pending/req-bbbb0001",
                     Json{{"file", "panel-b"}, {"text", "red"}, {"sent", Json::object()}, {"script", "fig/a.py"}});
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(blocked.body["code"], "ai_pending_unresolved");
  EXPECT_EQ(blocked.body["error"], "这份脚本还有一条已发出的指令没确认");
  EXPECT_EQ(blocked.body["params"], Json::object());
  EXPECT_EQ(blocked.body["rids"], Json::array({"req-aaaa0001"}));
  EXPECT_EQ(blocked.body["pendings"][0],
            (Json{{"file", "panel-a"}, {"rid", "req-aaaa0001"}, {"text", "bold"}, {"sent", {{"target", "title"}}},
                  {"script", "./fig//a.py"}}));
  // Superseding the old id lets the new one through; the old id is marked.
  auto through = put("/api/ai/drafts/pending/req-bbbb0001",
                     Json{{"file", "panel-b"}, {"text", "red"}, {"sent", Json::object()}, {"script", "fig/a.py"},
                          {"supersedes", {"req-aaaa0001"}}});
  EXPECT_EQ(through.status, 200) << through.body;
  EXPECT_EQ(ai_history::find_request_record(key(), "req-aaaa0001").value()["session"], "~superseded");
  auto listing = call("GET", "/api/ai/drafts/pending");
  EXPECT_EQ(cache_control(listing), "no-store");
  ASSERT_EQ(listing.body["pendings"].size(), 1u);
  EXPECT_EQ(listing.body["pendings"][0]["rid"], "req-bbbb0001");
  // A superseded id that a real session holds is a conflict.
  ai_history::reserve_request(key(), "req-real0001", "s1");
  auto conflict = put("/api/ai/drafts/pending/req-cccc0001",
                      Json{{"file", "panel-c"}, {"text", "t"}, {"sent", Json::object()}, {"supersedes", {"req-real0001"}}});
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.body, (Json{{"error", "上一次的修改其实已经开始了"}, {"code", "ai_supersede_conflict"},
                                 {"params", Json::object()}}));
  // Accepting and clearing.
  auto accepted = call("POST", "/api/ai/drafts/pending/req-bbbb0001/accept", R"({"file": "panel-b"})");
  EXPECT_EQ(accepted.body, (Json{{"cleared", true}, {"draft_deleted", false}}));
  EXPECT_EQ(call("DELETE", "/api/ai/drafts/pending/req-bbbb0001", "", {{"file", "panel-b"}}).body,
            (Json{{"cleared", false}}));
}

TEST_F(AiRoutesAssembled, TheNinthPendingOfAFileAndBadPendingBodiesAreRefused) {
  open();
  ai_history::head_rev();  // the file exists
  auto db = sqlitedb::Db::open(ai_history::default_path(), 5);
  for (int i = 0; i < 8; ++i)
    db.prepare("INSERT INTO ai_pending (project, file_id, rid, text, sent, created_ms) VALUES (?1, 'f', ?2, 't', '{}', ?3)")
        .bind_all(key(), "req-fill000" + std::to_string(i), i)
        .run();
  auto limit = put("/api/ai/drafts/pending/req-ninth001", Json{{"file", "f"}, {"text", "t"}, {"sent", Json::object()}});
  EXPECT_EQ(limit.status, 409);
  EXPECT_EQ(limit.body, (Json{{"error", "还有已发出的指令没确认"}, {"code", "ai_pending_limit"}, {"params", {{"count", 8}}}}));
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("req-supr00" + std::to_string(10 + i));
  const Json ok_body{{"file", "g"}, {"text", "t"}, {"sent", Json::object()}};
  auto with = [&](const char* key, Json value) {
    Json b = ok_body;
    b[key] = std::move(value);
    return b;
  };
  const std::pair<std::string, Json> bad[] = {
      {"/api/ai/drafts/pending/req-001", ok_body},  // seven characters
      {"/api/ai/drafts/pending/req.00001", ok_body},
      {"/api/ai/drafts/pending/req-g0000001", with("supersedes", seventeen)},
      {"/api/ai/drafts/pending/req-g0000001", with("supersedes", Json::array({"short"}))},
      {"/api/ai/drafts/pending/req-g0000001", with("supersedes", "req-aaaa0001")},
      {"/api/ai/drafts/pending/req-g0000001", with("draft_stamp", -1)},
      {"/api/ai/drafts/pending/req-g0000001", with("draft_stamp", false)},
      {"/api/ai/drafts/pending/req-g0000001", with("sent", "target")},
      {"/api/ai/drafts/pending/req-g0000001", with("text", nullptr)},
      {"/api/ai/drafts/pending/req-g0000001", with("script", std::string(1025, 's'))},
      {"/api/ai/drafts/pending/req-g0000001", with("script", std::string("a\0b", 3))},
      {"/api/ai/drafts/pending/req-g0000001", with("file", "")},
  };
  for (const auto& [path, body] : bad) EXPECT_EQ(put(path, body).status, 400) << path << " " << body.dump().substr(0, 80);
  std::vector<std::string> sixteen(seventeen.begin(), seventeen.end() - 1);
  EXPECT_EQ(put("/api/ai/drafts/pending/req-g0000001", with("supersedes", sixteen)).status, 200);
  std::string big(20481, 'x');
  auto too_large = put("/api/ai/drafts/pending/req-h0000001", Json{{"file", "h"}, {"text", big}, {"sent", Json::object()}});
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(too_large.body["params"], (Json{{"limit_kb", 20}}));
}

TEST_F(AiRoutesAssembled, TheHistoryListsPagesAndMendsNonIntegerPaging) {
  open();
  for (int i = 0; i < 3; ++i) {
    ai_history::StartRecord s;
    s.id = "row" + std::to_string(i);
    s.provider = "codex";
    s.project = key();
    s.prompt = i == 1 ? "make it blue" : "make it red";
    ai_history::record_start(s);
    ai_history::record_end(s.id, "done");
  }
  auto all = call("GET", "/api/ai/history");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(cache_control(all), "no-store");
  EXPECT_EQ(all.body["total"], 3);
  EXPECT_FALSE(all.body.contains("truncated"));
  EXPECT_EQ(call("GET", "/api/ai/history", "", {{"q", "blue"}}).body["total"], 1);
  EXPECT_EQ(call("GET", "/api/ai/history", "", {{"limit", "1"}}).body["sessions"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/ai/history", "", {{"offset", "-3"}}).body["sessions"].size(), 3u);
  EXPECT_EQ(call("GET", "/api/ai/history", "", {{"offset", "2"}, {"limit", " 500 "}}).body["sessions"].size(), 1u);
  for (const char* bad : {"1.5", "abc", "", "1e3", "0x10", "--1"}) {
    EXPECT_EQ(call("GET", "/api/ai/history", "", {{"limit", bad}}).status, 400) << bad;
    EXPECT_EQ(call("GET", "/api/ai/history", "", {{"offset", bad}}).status, 400) << bad;
  }
  // Pin and delete act on the id alone.
  EXPECT_EQ(call("POST", "/api/ai/history/row0/pin", R"({"pinned": 1})").body, (Json{{"ok", true}}));
  EXPECT_EQ(call("GET", "/api/ai/history", "", {{"pinned", "1"}}).body["total"], 1);
  EXPECT_EQ(call("GET", "/api/ai/history", "", {{"pinned", "true"}}).body["total"], 3);
  EXPECT_EQ(call("POST", "/api/ai/history/row0/pin", "null").status, 400);
  EXPECT_EQ(call("DELETE", "/api/ai/history/row0").body, (Json{{"ok", true}}));
  EXPECT_EQ(call("DELETE", "/api/ai/history/row0").body, (Json{{"ok", false}}));
}

TEST_F(AiRoutesAssembled, TheOpenListingReapsDeadOwnersAndIsCutAt2000) {
  open();
  {
    // 2,001 open rows of a live process sharing the data folder (the
    // supervisor-less parent of this child), one of a dead process.
    ai_history::head_rev();
    auto db = sqlitedb::Db::open(ai_history::default_path(), 5);
    sqlitedb::Transaction tx(db, sqlitedb::Begin::Immediate);
    auto ins = db.prepare(
        "INSERT INTO sessions (id, project, provider, prompt, status, started_ms, owner_pid, owner_token, "
        "owner_beat_ms) VALUES (?1, ?2, 'codex', 'p', 'running', ?3, ?4, ?5, ?3)");
    const long long now = core::now_ms();
    for (int i = 0; i < 2001; ++i) {
      ins.bind_all("live" + std::to_string(i), key(), now - i, static_cast<long long>(::getppid()),
                   "0123456789abcdef0123456789abcdef");
      ins.run();
      ins.reset();
    }
    tx.commit();
  }
  const long long dead_pid = ai_routes_dead_pid();
  ai_history::StartRecord s;
  s.id = "dead1";
  s.provider = "codex";
  s.project = key();
  s.owner_pid = dead_pid;
  s.owner_token = std::optional<std::string>("fedcba9876543210fedcba9876543210");
  ai_history::record_start(s);
  auto open_listing = call("GET", "/api/ai/history", "", {{"status", "open"}});
  EXPECT_EQ(open_listing.status, 200);
  EXPECT_EQ(open_listing.body["total"], 2001);
  EXPECT_EQ(open_listing.body["sessions"].size(), 2000u);
  EXPECT_EQ(open_listing.body["truncated"], true);
  EXPECT_TRUE(log_->has("运行中的 AI 会话 2001 条，超过硬上限 2000，已截断"));
  EXPECT_EQ(ai_history::get("dead1").value()["status"], "interrupted");
  // With a query it is an ordinary page.
  auto queried = call("GET", "/api/ai/history", "", {{"status", "open"}, {"q", "p"}});
  EXPECT_EQ(queried.body["sessions"].size(), 20u);
  EXPECT_FALSE(queried.body.contains("truncated"));
}

TEST_F(AiRoutesAssembled, TheStartUpSweepClosesDeadSessionsAndAgesOutOldRows) {
  const long long dead_pid = ai_routes_dead_pid();
  ai_history::StartRecord s;
  s.id = "left";
  s.provider = "codex";
  s.project = "/p";
  s.owner_pid = dead_pid;
  ai_history::record_start(s);
  auto db = sqlitedb::Db::open(ai_history::default_path(), 5);
  const long long old = core::now_ms() - 181LL * 86400000;
  db.prepare("INSERT INTO sessions (id, project, provider, prompt, status, started_ms, ended_ms) VALUES "
             "('ancient', '/p', 'codex', 'p', 'done', ?1, ?1)")
      .bind(1, old)
      .run();
  db.prepare("INSERT INTO ai_requests VALUES ('/p', 'req-ancient1', 'ancient', ?1)").bind(1, old).run();
  db.prepare("INSERT INTO ai_drafts VALUES ('/p', 'f', 'old', 1, ?1, 1)").bind(1, old).run();
  EXPECT_EQ(housekeeping::sweep_ai_history(), 1);
  EXPECT_TRUE(log_->has("上次运行遗留的 1 个 AI 会话已标记为中断"));
  EXPECT_EQ(ai_history::get("left").value()["status"], "interrupted");
  EXPECT_FALSE(ai_history::get("ancient"));
  EXPECT_FALSE(ai_history::find_request_record("/p", "req-ancient1"));
  EXPECT_EQ(ai_history::get_draft("/p", "f")["stamp"], 0);
}

TEST(AiRoutes, RunThroughTheAssembledEngineInAChild) {
  if (core::env_nonempty(AI_ROUTES_CHILD_ENV)) GTEST_SKIP() << "this is the child";
  auto env = core::current_environment();
  env[AI_ROUTES_CHILD_ENV] = "1";
  core::SpawnOptions opt;
  opt.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=AiRoutesAssembled.*"};
  opt.env = env;
  opt.stdin_mode = core::Stdio::Null;
  opt.stdout_mode = core::Stdio::Inherit;
  opt.stderr_mode = core::Stdio::Inherit;
  auto child = core::Process::spawn(opt);
  EXPECT_EQ(child.wait(), 0) << "a scenario of AiRoutesAssembled failed (its output is above)";
}

}  // namespace
