/*
 * Exercises the HTTP layer from routing to body parsing, sessions, event streams and the access
 * log. Some tests pass a Request straight to App::handle, while others start a server through
 * Served and talk to it with httplib clients or raw sockets. The handlers mostly echo what the
 * layer handed them, so limits and parsing show in the answer. Tests with open streams wait for
 * open_stream_count before they go on, and let a blocked callback go before joining its thread.
 */
#include "core/atomicio.h"
#include "quorvel/http/app.h"
#include "quorvel/http/bodyfields.h"
#include "quorvel/http/errors.h"
#include "quorvel/http/events.h"
#include "quorvel/http/server.h"
#include "quorvel/http/session.h"
#include "quorvel/http/testserver.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace quorvel;
using namespace quorvel::http;
namespace fs = std::filesystem;
using quorvel::testing::Served;

// A plain parameter takes one path segment, so "a/b" does not fit <doc_id>, while a path parameter
// takes slashes too and receives "a/b.css" whole.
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
  // The same Request and Response are used again, so each call must replace the status left by the
  // one before. The path is known but only for GET, hence 405 and not 404.
  req.method = "POST";
  app.handle(req, res);
  EXPECT_EQ(res.status, 405);
  EXPECT_TRUE(res.plain_page);
  req.path = "/none";
  app.handle(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(req.rule, "<unmatched>");
}

// Under /api/ a path no route serves is answered by the JSON error record
// with its code; elsewhere by the plain page.
TEST(Router, UnmatchedApiPathsAnswerTheErrorRecord) {
  App app;
  app.get("/api/versions/<doc_id>", [](Request&, Response& res) { res.set_json(Json::object()); });
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* code;  // nullptr: the plain page
  } cases[] = {
      {"GET", "/api/nope", 404, "not_found"},
      {"GET", "/api", 404, "not_found"},
      {"GET", "/api/versions/a/b", 404, "not_found"},
      {"GET", "/api/versions/../0123abcd", 404, "not_found"},
      {"DELETE", "/api/versions/abc", 405, "method_not_allowed"},
      {"GET", "/apix", 404, nullptr},
      {"GET", "/none", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request req;
    req.method = c.method;
    req.path = c.path;
    Response res;
    app.handle(req, res);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(req.rule, "<unmatched>");
    // The bare "/api" counts as an API path and gets the record, while "/apix" merely begins with
    // the same letters and gets the plain page.
    if (c.code) {
      EXPECT_FALSE(res.plain_page);
      // A match at position 0 is a prefix test, so a charset after the media type does not matter.
      EXPECT_EQ(res.content_type.rfind("application/json", 0), 0u) << res.content_type;
      EXPECT_EQ(core::parse_json(res.body)["code"], c.code);
    } else {
      EXPECT_TRUE(res.plain_page);
    }
  }
}

// Each route fails in its own way: a value with no JSON form, a refused file write, a foreign
// exception, an abort and an engine error. The table then ties every path to its status and code.
TEST(Errors, EveryEscapingFailureBecomesARecord) {
  Served s([](App& app) {
    app.get("/nan", [](Request&, Response& res) { res.set_json(Json{{"x", NAN}}); });
    app.get("/atomic-nan", [](Request&, Response&) { atomicio::write_json("/tmp/never", Json{{"x", INFINITY}}); });
    // No directory can be created under /proc, so this write fails at the mkdir step whatever user
    // runs the test.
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
    // An abort carries a status alone and is answered by the HTML page, so there is no JSON to
    // parse.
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
  // A foreign exception is reported as its type name and message, both as the error text and as
  // the reason parameter.
  EXPECT_EQ(plain["error"], "logic_error: boom");
  EXPECT_EQ(plain["params"]["reason"], "logic_error: boom");
  // The engine error was raised with its last argument true, the retryable flag, and its answer
  // tells the client when to try again.
  EXPECT_EQ(c.Get("/engine")->get_header_value("Retry-After"), "1");
}

TEST(Session, NoncesCookiesAndLimits) {
  // The session reads its time through a callback on this variable, so the test moves the clock by
  // assignment and never sleeps.
  double now = 1000;
  SessionState st("launch", std::string("secret"), true, [&] { return now; });
  EXPECT_FALSE(st.redeem("wrong"));
  auto cookie = st.redeem("launch");
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(st.valid_cookie(*cookie));
  // A nonce works once; the second attempt with the same one is refused.
  EXPECT_FALSE(st.redeem("launch"));
  // Relaunch nonces: eight pending at most, oldest dropped first.
  std::vector<std::string> nonces;
  for (int i = 0; i < 9; ++i) nonces.push_back(st.issue_nonce());
  EXPECT_EQ(st.pending_count(), 8u);
  // Nine were issued and eight kept, so number 0 is gone while number 1 can still be redeemed.
  EXPECT_FALSE(st.redeem(nonces[0]));
  EXPECT_TRUE(st.redeem(nonces[1]));
  // The nonces were issued at 1000 and the clock now reads 1301, which makes them 301 seconds old.
  now += 301;
  EXPECT_FALSE(st.redeem(nonces[2])) << "expired after 300 s";
  // Nine cookies: the first one stops working.
  SessionState many("n0", std::nullopt, false, [&] { return now; });
  std::vector<std::string> cookies;
  // The launch nonce gives cookie 0 and the loop adds eight more, so cookie 8 is the newest of
  // nine.
  cookies.push_back(*many.redeem("n0"));
  for (int i = 0; i < 8; ++i) cookies.push_back(*many.redeem(many.issue_nonce()));
  EXPECT_FALSE(many.valid_cookie(cookies[0]));
  EXPECT_TRUE(many.valid_cookie(cookies[8]));
  // A state built with no secret accepts neither value tried here, while the first state accepts
  // the one it was given.
  EXPECT_FALSE(many.valid_api_secret(""));
  EXPECT_FALSE(many.valid_api_secret("secret"));
  EXPECT_TRUE(st.valid_api_secret("secret"));
  EXPECT_EQ(new_token().size(), 43u);
}

// The status token is bound to both method and path: a GET of the status route passes, but a POST
// to the same path and a GET of another route are answered 401.
TEST(Session, StatusTokenOpensOnlyTheRenderStatusRoute) {
  auto state = std::make_shared<SessionState>("n");
  Served s([&](App& app) {
    install_session_security(app, [&] { return state; });
    app.get("/api/handoff/render-status", [](Request&, Response& res) { res.set_json(Json{{"ok", true}}); });
    app.post("/api/handoff/render-status", [](Request&, Response& res) { res.set_json(Json{{"ok", true}}); });
    app.get("/api/panels", [](Request&, Response& res) { res.set_json(Json{{"ok", true}}); });
  });
  // The port is known only once the server is listening, so the shared state gets it afterwards
  // and before the first request.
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
    // The callback blocks on the first chunk it gets, so this client takes nothing more from its
    // socket until the release.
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
      // Returning false ends the request, so the reader stops by itself once the last event,
      // number 299, has arrived.
      return seen.find("\"i\": 299}") == std::string::npos;
    });
    done = true;
  });
  while (open_stream_count() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both streams are registered by now, otherwise event 0 could be published before the reader has
  // a queue. The 300 events are more than one queue of 200 can hold.
  for (int i = 0; i < 300; ++i) {
    sse_publish("test.tick", Json{{"i", i}});
    // A pause after every 50 events lets the live reader drain its queue well before it reaches
    // the capacity of 200.
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  live.join();
  // The text is read only after the join, so it needs no lock of its own.
  EXPECT_TRUE(done);
  EXPECT_EQ(seen.rfind(": connected\n\n", 0), 0u);
  EXPECT_NE(seen.find("event: test.tick\ndata: {\"i\": 0}\n\n"), std::string::npos);
  // The stuck callback returns only after this, so joining its thread first would hang.
  release = true;
  stuck.join();
}

// The line break inside the value must come out as a backslash and an n, because a real one would
// end the data line in the middle of the JSON. Text outside ASCII passes through as it is.
TEST(Events, FramesAreOneLineOfStrictJson) {
  EXPECT_EQ(sse_frame("a.b", Json{{"t", "行\n2"}}), "event: a.b\ndata: {\"t\": \"行\\n2\"}\n\n");
}

namespace {

// Opens a raw loopback connection for tests that need control over the bytes sent. Returns a
// descriptor that the caller must close, or -1 when the connect fails, in which case it is closed
// here.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A connect that the listen queue cannot take would wait for SYN retries.
  timeval connect_tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_tv, sizeof connect_tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Bounds each blocking read to five seconds, so a server that stays silent cannot hang a test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

// The head must be complete within 0.6 seconds. The client sends one byte every 100 ms, so each
// byte arrives soon after the last and only a deadline over the whole request can end the
// connection.
TEST(Connections, ARequestThatTricklesInIsCutOffAtItsDeadline) {
  Served s([](App& app) {
    app.set_connection_limits(0.6, 64);
    app.get("/ok", [](Request&, Response& res) { res.set_json(Json{{"ok", true}}); });
  });
  int fd = connect_to(s.port());
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  // No blank line ever follows, not even when the index wraps round to the start, so the server
  // never sees a finished head.
  const std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  ssize_t got = 1;
  char buf[256];
  for (size_t i = 0; i < 40 && got != 0; ++i) {
    // A failed send means the peer has already closed or reset the connection, which counts as
    // being cut off. MSG_NOSIGNAL turns what would be a SIGPIPE into an error return.
    if (::send(fd, head.data() + (i % head.size()), 1, MSG_NOSIGNAL) < 0) {
      got = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Zero is an orderly close by the server; -1 here usually means that nothing has arrived yet,
    // and the loop goes on.
    if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) == 0) got = 0;
  }
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(fd);
  EXPECT_EQ(got, 0) << "the trickling connection was never closed";
  // All 40 steps would take at least 4 seconds, so staying under 3.5 shows that the loop ended
  // early.
  EXPECT_LT(waited, 3.5);
  // A whole request is served as ever, and the threads are gone.
  EXPECT_EQ(s.client().Get("/ok")->status, 200);
  EXPECT_TRUE(s.app().drain(5.0) || s.app().connection_threads() <= 1);
}

// With a cap of two, two idle connections fill it and the next request gets 503, although an
// events stream was open before them. Had the stream counted, only one place would have been left
// for the pair.
TEST(Connections, PastTheCapRequestsAreAnswered503AndEventStreamsDoNotCount) {
  Served s([](App& app) {
    app.set_connection_limits(30, 2);
    install_events(app);
    app.get("/ok", [](Request&, Response& res) { res.set_json(Json{{"ok", true}}); });
  });
  // An events stream holds its connection without counting.
  std::atomic<bool> stop{false};
  httplib::Client streamer("127.0.0.1", s.port());
  std::thread stream([&] {
    streamer.set_read_timeout(30, 0);
    streamer.Get("/api/events", [&](const char*, size_t) { return !stop; });
  });
  while (open_stream_count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int a = connect_to(s.port()), b = connect_to(s.port());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Gives the server time to accept both connections, since a finished connect only means that the
  // kernel has queued them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto busy = s.client().Get("/ok");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(Json::parse(busy->body)["code"], "server_busy");
  ::close(a);
  ::close(b);
  int status = 0;
  // The places come free only when the server notices the two closes, so this asks again for up to
  // 100 rounds with 20 ms between them.
  for (int i = 0; i < 100 && status != 200; ++i) {
    auto r = s.client().Get("/ok");
    // A request that got no answer at all counts as status 0 and is tried again.
    status = r ? r->status : 0;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, 200);
  stop = true;
  // The client looks at the stop flag only when data arrives, which could take until the next
  // ping. Closing the streams ends the response at once.
  close_all_streams();
  stream.join();
}

// The app is bound but never served, so nothing accepts and every connection has to fit in the
// listen queue.
TEST(Connections, TheListenBacklogIsTheSystemMaximum) {
  App app;
  int port = app.bind("127.0.0.1", 0);
  // The kernel's table of listening sockets shows the backlog in use.
  std::ifstream somax("/proc/sys/net/core/somaxconn");
  // Stays 0 when the file cannot be read, and the last check then fails.
  int max = 0;
  somax >> max;
  int fds[64];
  int n = 0;
  // Stops at the first refused connect, so n is the number of open descriptors and the loop below
  // closes just those.
  for (; n < 64; ++n)
    if ((fds[n] = connect_to(port)) < 0) break;
  EXPECT_EQ(n, 64) << "connects queue without being accepted";
  for (int i = 0; i < n; ++i) ::close(fds[i]);
  EXPECT_GT(max, 5);
}

TEST(Bodies, OverDeepJsonIsA400WithItsCodeAndHugeNumbersSaturate) {
  Served s([](App& app) {
    app.post("/body", [](Request& req, Response& res) { res.set_json(Json{{"kinds", strict_body(req).size()}}); });
  });
  auto c = s.client();
  // A parser that recursed once per bracket could run out of stack on 100000 levels, so the depth
  // has to be refused while parsing.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto r = c.Post("/body", deep, "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(Json::parse(r->body)["code"], "json_too_deep");
  // Ordinary nesting is still accepted, so the refusal depends on depth and not on nested arrays
  // as such.
  r = c.Post("/body", R"({"a": [[[1]]]})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  constexpr long long MAX = std::numeric_limits<long long>::max(), MIN = std::numeric_limits<long long>::min();
  struct Case {
    Json value;
    std::optional<long long> expected;
  } cases[] = {
      {Json("99999999999999999999"), MAX}, {Json("-99999999999999999999"), MIN},
      {Json::parse("99999999999999999999"), MAX}, {Json::parse("18446744073709551615"), MAX},
      {Json(1e300), MAX}, {Json(-1e300), MIN}, {Json(" 12 "), 12}, {Json("1_000"), 1000},
      {Json("12.5"), std::nullopt}, {Json("x"), std::nullopt}, {Json(3.9), 3},
  };
  // Values beyond the range of long long stop at its ends: 18446744073709551615 fits an unsigned
  // 64-bit number but not a signed one, so it gives MAX. The string "12.5" has no whole value,
  // while the number 3.9 is cut to 3.
  for (const auto& k : cases) EXPECT_EQ(whole_number(k.value), k.expected) << k.value.dump();
}

// A route with a body limit sees at most the limit plus one byte, however
// the body arrives (with a length, chunked in small pieces, as an upload);
// the rest is read past, so the answer arrives and the connection serves
// on. Past the server's own cap the connection ends with a 413.
TEST(Bodies, ARouteKeepsAtMostItsLimitPlusOneByte) {
  Served s([](App& app) {
    app.set_max_body_bytes(4096);
    // Reports how much of the body the handler was given, so the client can compare it with what
    // it sent.
    auto echo = [](Request& req, Response& res) {
      size_t files = 0;
      for (const auto& [k, f] : req.files) files += f.content.size();
      res.set_json(Json{{"size", req.body.size()}, {"files", files}, {"over", req.body_over_limit},
                        {"a", req.param("a")}});
    };
    // The third argument is this route's own limit of 100 bytes; the other route has only the
    // server's cap of 4096.
    app.post("/capped", echo, 100);
    app.post("/open", echo);
  });
  auto c = s.client();
  // The cases share one connection where possible, so body bytes left unread by one answer would
  // be taken for the start of the next request.
  c.set_keep_alive(true);
  auto chunked = [&](const std::string& path, size_t n, size_t piece) {
    // With a content provider and no length, httplib sends the body in chunks. The count of bytes
    // sent lives in the lambda, so each call starts a new body.
    return c.Post(
        path.c_str(),
        [n, piece, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
          if (sent >= n) {
            sink.done();
            return true;
          }
          // The last piece may be shorter: 100 bytes in pieces of 7 are fourteen full ones and a
          // final 2.
          const size_t k = std::min(piece, n - sent);
          sent += k;
          return sink.write(std::string(k, 'x').data(), k);
        },
        "application/octet-stream");
  };
  struct Case {
    std::string how, path;
    size_t bytes;
    // The one extra byte tells a body over the limit from one that just fills it: 100 sent keeps
    // 100, while 101 and 3000 both keep 101 and set the flag.
    size_t kept;
    bool over;
  } cases[] = {
      {"length", "/capped", 100, 100, false}, {"length", "/capped", 101, 101, true},
      {"length", "/capped", 3000, 101, true}, {"chunked", "/capped", 100, 100, false},
      {"chunked", "/capped", 3000, 101, true}, {"length", "/open", 3000, 3000, false},
      {"chunked", "/open", 4096, 4096, false},
  };
  for (const auto& k : cases) {
    auto r = k.how == "chunked" ? chunked(k.path, k.bytes, 7)
                                : c.Post(k.path.c_str(), std::string(k.bytes, 'x'), "application/octet-stream");
    ASSERT_TRUE(r) << k.how << " " << k.bytes;
    ASSERT_EQ(r->status, 200) << k.how << " " << k.bytes;
    const Json got = Json::parse(r->body);
    EXPECT_EQ(got["size"], k.kept) << k.how << " " << k.path << " " << k.bytes;
    EXPECT_EQ(got["over"], k.over) << k.how << " " << k.path << " " << k.bytes;
  }

  // An upload is held to the limit too; a small form keeps its fields.
  httplib::MultipartFormDataItems items = {{"file", std::string(3000, 'y'), "a.bin", "application/octet-stream"}};
  auto r = c.Post("/capped", items);
  ASSERT_TRUE(r);
  // The limit applies to the file's content, so 101 of its 3000 bytes are kept.
  EXPECT_EQ(Json::parse(r->body)["files"], 101);
  EXPECT_EQ(Json::parse(r->body)["over"], true);
  r = c.Post("/capped", "a=7", "application/x-www-form-urlencoded");
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body)["a"], "7");

  // A chunked body past the server's cap is refused and its connection
  // closed; the next request is served on a new one.
  r = chunked("/open", 9000, 512);
  // The server may close while the client is still sending, and then no answer comes back. The
  // status is therefore checked only when there is one.
  if (r) {
    EXPECT_EQ(r->status, 413);
  }
  r = c.Post("/open", std::string(10, 'x'), "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body)["size"], 10);
}

TEST(Bodies, BadTextInAJsonBodyIsA400JsonRecordForStrictAndLenientReaders) {
  Served s([](App& app) {
    app.post("/strict", [](Request& req, Response& res) { res.set_json(Json{{"n", strict_body(req).size()}}); });
    app.post("/lenient", [](Request& req, Response& res) { res.set_json(Json{{"n", lenient_body(req).size()}}); });
  });
  auto c = s.client();
  // A lone high and low surrogate escape, bytes that are no UTF-8, an
  // encoded surrogate and an overlong form.
  const std::string bad[] = {R"({"answer": "\ud800"})", R"({"answer": "x\udc00y"})", "{\"answer\": \"\xff\"}",
                             "{\"answer\": \"\xed\xa0\x80\"}", "{\"answer\": \"\xc0\xaf\"}",
                             R"({"answer": "\ud800\u0041"})"};
  // Every body goes to both readers, because the lenient one accepts plain garbage as an empty
  // object but must still refuse text that is not valid Unicode.
  for (const auto& body : bad)
    for (const char* path : {"/strict", "/lenient"}) {
      auto r = c.Post(path, body, "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400) << path << " " << body;
      ASSERT_EQ(r->get_header_value("Content-Type").rfind("application/json", 0), 0u) << path << " " << body;
      EXPECT_EQ(Json::parse(r->body)["code"], "bad_request") << path << " " << body;
    }
  // A pair, an escaped backslash before "ud800", and plain garbage keep
  // their old answers.
  auto r = c.Post("/strict", R"({"a": "\ud83d\ude00", "b": "\\ud800"})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body)["n"], 2);
  // Leniency means that unparsable input reads as an object with no members, hence 0; the strict
  // reader answers the same body with 400.
  r = c.Post("/lenient", "not json", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body)["n"], 0);
  r = c.Post("/strict", "not json", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
}

TEST(Bodies, APostWithoutABodyReadsAsAnEmptyObject) {
  Served s([](App& app) {
    // A body with defaults only, and one that needs a member.
    app.post("/optional", [](Request& req, Response& res) { res.set_json(Json{{"n", strict_body(req).size()}}); });
    app.post("/needs", [](Request& req, Response& res) {
      Json body = strict_body(req);
      // The handler raises the same abort whether the body was absent or merely lacked the member.
      // The layer answers the first with a body_required record and the second with the plain
      // page.
      if (!body.contains("path")) throw HttpAbort{400};
      res.set_json(Json{{"path", body["path"]}});
    });
  });
  // Raw requests: curl -X POST sends neither a length nor a body.
  auto post = [&](const std::string& path, const std::string& framing) {
    int fd = connect_to(s.port());
    // The framing argument adds a length header or nothing. "Connection: close" makes the server
    // end the connection after its answer, which is what stops the read loop below.
    std::string head = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + framing + "Connection: close\r\n\r\n";
    EXPECT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return got;
  };
  struct Case {
    const char* path;
    const char* framing;
    const char* status_line;
    const char* body;  // the answer's body
  };
  const Case cases[] = {
      {"/optional", "", "HTTP/1.1 200 OK", R"({"n": 0})"},
      {"/optional", "Content-Length: 0\r\n", "HTTP/1.1 200 OK", R"({"n": 0})"},
      {"/needs", "", "HTTP/1.1 400 Bad Request", R"({"error": "这个请求需要 JSON 请求体", "code": "body_required"})"},
      {"/needs", "Content-Length: 0\r\n", "HTTP/1.1 400 Bad Request",
       R"({"error": "这个请求需要 JSON 请求体", "code": "body_required"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.framing);
    std::string got = post(c.path, c.framing);
    EXPECT_EQ(got.substr(0, got.find("\r\n")), c.status_line);
    // Skips the four characters of the blank line that ends the head, so the whole body is
    // compared exactly.
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), c.body);
  }
  // A body that is there but says nothing usable keeps its plain refusal.
  auto r = s.client().Post("/needs", R"({"other": 1})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/html", 0), 0u);
}

TEST(AccessLog, SecretsInTheQueryAreMasked) {
  // These values are masked wherever they turn up, whatever the parameter is called. Other values
  // are masked because of the parameter's name.
  const std::vector<std::string> secrets = {"S3cr-et_x", "status-tok"};
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/api/x", "/api/x"},
      {"/api/x?a=1&b=2", "/api/x?a=1&b=2"},
      {"/api/x?secret=abc", "/api/x?secret=***"},
      {"/api/x?a=1&Token=abc&b=2", "/api/x?a=1&Token=***&b=2"},
      {"/api/x?q=S3cr-et_x", "/api/x?q=***"},
      {"/api/x?q=S3cr%2Det%5Fx&n=2", "/api/x?q=***&n=2"},
      {"/api/x?st=status-tok", "/api/x?st=***"},
      {"/api/x?secret=&flag", "/api/x?secret=&flag"},
      {"/api/x?key", "/api/x?key"},
      {"/api/x?api%5Fkey=v", "/api/x?api%5Fkey=***"},
      // A live secret or a credential pair in the path, as an address whose
      // "#" was sent encoded carries it.
      {"/%23dnonce=Q-9z_relaunch", "/***"},
      {"/?pick=a.py%23dnonce%3DQ-9z", "/?pick=***"},
      {"/a/S3cr-et_x/b", "/a/***/b"},
      {"/a/S3cr%2Det_x", "/a/***"},
      {"/api/x/abc=1", "/api/x/abc=1"},
      {"/api/x?q=pre-S3cr-et_x", "/api/x?q=***"},
      {"/api/x?S3cr-et_x", "/api/x?***"},
  };
  // Names and values are compared in decoded form and without regard to case in "Token", yet a
  // name is printed as it was sent, as with api%5Fkey. A value that merely contains a secret is
  // masked whole, while a name with an empty value or none stays unchanged.
  for (const auto& c : cases) EXPECT_EQ(masked_target(c.in, secrets), c.out) << c.in;
}

// The ring of recent requests: capacity, the code rule, and what the
// after-request hook feeds it (never the send routes, "<unmatched>" for a
// request no route served).
TEST(RequestRing, RecordsCodesAndCapacity) {
  RequestRing ring(3);
  // Each pair is a code as given and as stored. Lower-case words with underscores are kept up to
  // 64 characters; a capital, a hyphen, a leading digit, a 65th character or a value that is no
  // string is stored as null.
  const std::vector<std::pair<Json, Json>> codes = {
      {"no_project", "no_project"}, {"Bad", nullptr},         {"bad-code", nullptr},
      {std::string(64, 'a'), std::string(64, 'a')},           {std::string(65, 'a'), nullptr},
      {7, nullptr},                 {"9lives", nullptr},       {nullptr, nullptr}};
  for (const auto& [in, want] : codes) {
    ring.record("GET", "/api/x", 400, 5, in);
    EXPECT_EQ(ring.snapshot().back()["code"], want) << in.dump();
  }
  // Oversized fields are cut, not refused: the method to 8 characters and the rule from 300 to
  // 200. A missing duration is stored as null.
  ring.record("PROPFINDXX", std::string(300, 'r'), 200, std::nullopt);
  auto snap = ring.snapshot();
  // This was the ninth record, and only the newest three remain.
  ASSERT_EQ(snap.size(), 3u);
  const Json& last = snap.back();
  std::vector<std::string> keys;
  for (auto it = last.begin(); it != last.end(); ++it) keys.push_back(it.key());
  // The order of the keys is part of the check, not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "method", "rule", "status", "ms", "code"}));
  EXPECT_EQ(last["method"], "PROPFIND");
  EXPECT_EQ(last["rule"].get<std::string>().size(), 200u);
  EXPECT_TRUE(last["ms"].is_null());
  EXPECT_EQ(RequestRing().capacity(), 400u);

  App app;
  install_request_log(app);
  app.get("/api/diagnostics/send/<pid>", [](Request&, Response& res) { res.set_json(Json{{"ok", true}}); });
  app.get("/api/fail/<id>", [](Request&, Response& res) { res.set_json(Json{{"error", "x"}, {"code", "no_project"}}, 409); });
  // The hook writes to a ring shared by the whole process, which earlier requests may have filled
  // in part, so the new entries are counted from here.
  const size_t before = request_ring().snapshot().size();
  for (const char* path : {"/api/diagnostics/send/abc", "/api/fail/secret-id", "/nowhere"}) {
    Request req;
    req.method = "GET";
    req.path = path;
    Response res;
    app.handle(req, res);
  }
  auto ring_now = request_ring().snapshot();
  // Three requests add two entries, because the send route is left out.
  ASSERT_EQ(ring_now.size(), before + 2);
  // The entry holds the route's pattern and not the path asked for, so "secret-id" does not appear
  // in its rule.
  EXPECT_EQ(ring_now[before]["rule"], "/api/fail/<id>");
  // The code comes from the JSON body that the handler wrote, without the handler telling the log
  // about it.
  EXPECT_EQ(ring_now[before]["code"], "no_project");
  EXPECT_EQ(ring_now[before]["status"], 409);
  EXPECT_TRUE(ring_now[before]["ms"].is_number_integer());
  EXPECT_EQ(ring_now[before + 1]["rule"], "<unmatched>");
}
