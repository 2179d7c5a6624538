#include "core/atomicio.h"
#include "quorvel/http/app.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/http/session.h"
#include "quorvel/http/testserver.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace quorvel;
using namespace quorvel::http;
namespace fs = std::filesystem;
using quorvel::testing::Served;

TEST(Router, RulesParametersAndMethods) {
  App app;
  app.get("/api/versions/<doc_id>", [](Request& r, Response& res) { res.set_json(Json{{"id", r.args["doc_id"]}}); });
  app.get("/assets/<path:name>", [](Request& r, Response& res) { res.set_json(Json{{"n", r.args["name"]}}); });
  EXPECT_EQ(app.route_rule_of("GET", "/api/versions/abc"), "/api/versions/<doc_id>");
  EXPECT_FALSE(app.route_rule_of("GET", "/api/versions/a/b"));
  EXPECT_FALSE(app.route_rule_of("POST", "/api/versions/abc"));
  EXPECT_EQ(app.route_rule_of("GET", "/assets/x/y.js"), "/assets/<path:name>");
  Request req;
  req.method = "GET";
  req.path = "/assets/a/b.css";
  Response res;
  app.handle(req, res);
  EXPECT_EQ(res.body, R"({"n": "a/b.css"})");
  req.method = "POST";
  app.handle(req, res);
  EXPECT_EQ(res.status, 405);
  EXPECT_TRUE(res.plain_page);
  req.path = "/none";
  app.handle(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(req.rule, "<unmatched>");
}

TEST(Errors, EveryEscapingFailureBecomesARecord) {
  Served s([](App& app) {
    app.get("/nan", [](Request&, Response& res) { res.set_json(Json{{"x", NAN}}); });
    app.get("/atomic-nan", [](Request&, Response&) { atomicio::write_json("/tmp/never", Json{{"x", INFINITY}}); });
    app.get("/atomic-disk", [](Request&, Response&) { atomicio::write_bytes("/proc/forbidden/x", "y"); });
    app.get("/plain", [](Request&, Response&) { throw std::logic_error("boom"); });
    app.get("/abort", [](Request&, Response&) { throw HttpAbort{403}; });
    app.get("/engine", [](Request&, Response&) { throw Error("render_queue_full", "busy", 503, nullptr, true); });
  });
  auto c = s.client();
  struct {
    const char* path;
    int status;
    const char* code;
  } cases[] = {{"/nan", 500, "internal_error"},       {"/atomic-nan", 400, "non_finite_number"},
               {"/atomic-disk", 500, "mkdir_failed"}, {"/plain", 500, "internal_error"},
               {"/abort", 403, nullptr},              {"/engine", 503, "render_queue_full"}};
  for (auto& k : cases) {
    auto r = c.Get(k.path);
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, k.status) << k.path;
    if (!k.code) {
      EXPECT_NE(r->body.find("<h1>Forbidden</h1>"), std::string::npos);
      continue;
    }
    Json body = Json::parse(r->body);
    EXPECT_EQ(body["code"], k.code) << k.path;
    EXPECT_EQ(r->body.find("/proc/forbidden"), std::string::npos) << "paths never reach error bodies";
  }
  EXPECT_EQ(c.Get("/nan")->body.find("NaN"), std::string::npos);
  Json plain = Json::parse(c.Get("/plain")->body);
  EXPECT_EQ(plain["error"], "logic_error: boom");
  EXPECT_EQ(plain["params"]["reason"], "logic_error: boom");
  EXPECT_EQ(c.Get("/engine")->get_header_value("Retry-After"), "1");
}

TEST(Session, NoncesCookiesAndLimits) {
  double now = 1000;
  SessionState st("launch", std::string("secret"), true, [&] { return now; });
  EXPECT_FALSE(st.redeem("wrong"));
  auto cookie = st.redeem("launch");
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(st.valid_cookie(*cookie));
  EXPECT_FALSE(st.redeem("launch"));
  // Relaunch nonces: eight pending at most, oldest dropped first.
  std::vector<std::string> nonces;
  for (int i = 0; i < 9; ++i) nonces.push_back(st.issue_nonce());
  EXPECT_EQ(st.pending_count(), 8u);
  EXPECT_FALSE(st.redeem(nonces[0]));
  EXPECT_TRUE(st.redeem(nonces[1]));
  now += 301;
  EXPECT_FALSE(st.redeem(nonces[2])) << "expired after 300 s";
  // Nine cookies: the first one stops working.
  SessionState many("n0", std::nullopt, false, [&] { return now; });
  std::vector<std::string> cookies;
  cookies.push_back(*many.redeem("n0"));
  for (int i = 0; i < 8; ++i) cookies.push_back(*many.redeem(many.issue_nonce()));
  EXPECT_FALSE(many.valid_cookie(cookies[0]));
  EXPECT_TRUE(many.valid_cookie(cookies[8]));
  EXPECT_FALSE(many.valid_api_secret(""));
  EXPECT_FALSE(many.valid_api_secret("secret"));
  EXPECT_TRUE(st.valid_api_secret("secret"));
  EXPECT_EQ(new_token().size(), 43u);
}

TEST(Session, StatusTokenOpensOnlyTheRenderStatusRoute) {
  auto state = std::make_shared<SessionState>("n");
  Served s([&](App& app) {
    install_session_security(app, [&] { return state; });
    app.get("/api/handoff/render-status", [](Request&, Response& res) { res.set_json(Json{{"ok", true}}); });
    app.post("/api/handoff/render-status", [](Request&, Response& res) { res.set_json(Json{{"ok", true}}); });
    app.get("/api/panels", [](Request&, Response& res) { res.set_json(Json{{"ok", true}}); });
  });
  state->port = s.port();
  auto c = s.client();
  httplib::Headers h{{"X-Quorvel-Auth", state->status_token()}};
  EXPECT_EQ(c.Get("/api/handoff/render-status", h)->status, 200);
  EXPECT_EQ(c.Post("/api/handoff/render-status", h, "", "application/json")->status, 401);
  EXPECT_EQ(c.Get("/api/panels", h)->status, 401);
  auto relaunch = c.Post("/api/session/relaunch", "{\"secret\": \"\"}", "application/json");
  EXPECT_EQ(relaunch->status, 404);  // no local secret in this state
  EXPECT_EQ(Json::parse(relaunch->body)["code"], "no_session_mode");
}

TEST(Events, AStuckStreamCostsOnlyItsOwnEvents) {
  Served s([](App& app) { install_events(app); });
  // The stuck stream: the request is sent and never read.
  std::atomic<bool> release{false};
  httplib::Client stuck_client("127.0.0.1", s.port());
  std::thread stuck([&] {
    stuck_client.set_read_timeout(60, 0);
    stuck_client.Get("/api/events", [&](const char*, size_t) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    });
  });
  std::string seen;
  std::atomic<bool> done{false};
  httplib::Client reader("127.0.0.1", s.port());
  std::thread live([&] {
    reader.Get("/api/events", [&](const char* d, size_t n) {
      seen.append(d, n);
      return seen.find("\"i\": 299}") == std::string::npos;
    });
    done = true;
  });
  while (open_stream_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 300; ++i) {
    sse_publish("test.tick", Json{{"i", i}});
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  live.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(seen.rfind(": connected\n\n", 0), 0u);
  EXPECT_NE(seen.find("event: test.tick\ndata: {\"i\": 0}\n\n"), std::string::npos);
  release = true;
  stuck.join();
}

TEST(Events, FramesAreOneLineOfStrictJson) {
  EXPECT_EQ(sse_frame("a.b", Json{{"t", "行\n2"}}), "event: a.b\ndata: {\"t\": \"行\\n2\"}\n\n");
}
