#include "quorvel_mcp/rpc.h"

#include "quorvel_mcp/testsupport.h"
#include "core/patchcanon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <sys/wait.h>

namespace quorvel::mcp::rpc {
namespace {

using testing::HostPipes;

struct ReadCase {
  const char* name;
  std::string input;
  int code;                // 0: a message is read
  const char* message_prefix;
};

TEST(RpcRead, TableOfLines) {
  const std::vector<ReadCase> cases = {
      {"array is no batch", "[{\"id\":1}]\n", INVALID_REQUEST, "JSON-RPC 消息必须是对象"},
      {"bare string", "\"x\"\n", INVALID_REQUEST, "JSON-RPC 消息必须是对象"},
      {"cut object", "{\"id\": 1, \"met\n", PARSE_ERROR, "不是合法 JSON: "},
      {"spaces then object", "     \n\t\n{\"id\":1}\n", 0, ""},
      {"carriage return", "{\"id\":1}\r\n", 0, ""},
      {"last line without line feed", "{\"id\":1}", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostPipes p;
    p.send_raw(c.input);
    p.close_input();
    StdioConnection conn(p.server_in, p.server_out);
    if (c.code == 0) {
      auto m = conn.read();
      ASSERT_TRUE(m);
      EXPECT_EQ((*m)["id"], 1);
      EXPECT_FALSE(conn.read());
    } else {
      try {
        conn.read();
        ADD_FAILURE() << "no error";
      } catch (const RpcError& e) {
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message.rfind(c.message_prefix, 0), 0u) << e.message;
      }
    }
  }
}

TEST(RpcRead, ABadLineLeavesTheNextOneReadable) {
  HostPipes p;
  p.send_raw("{\"a\":\n{\"id\":7}\n");
  p.close_input();
  StdioConnection conn(p.server_in, p.server_out);
  EXPECT_THROW(conn.read(), RpcError);
  auto m = conn.read();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["id"], 7);
}

TEST(RpcRead, TenThousandEmptyLinesThenARequest) {
  HostPipes p;
  StdioConnection conn(p.server_in, p.server_out);
  std::thread writer([&] {
    p.send_raw(std::string(10000, '\n') + "{\"id\":2}\n");
    p.close_input();
  });
  auto m = conn.read();
  writer.join();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["id"], 2);
}

TEST(RpcRead, InvalidUtf8BecomesReplacementCharacters) {
  HostPipes p;
  p.send_raw("{\"name\":\"a\xff\xfe" "b\"}\n");
  p.close_input();
  StdioConnection conn(p.server_in, p.server_out);
  auto m = conn.read();
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["name"], "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

// JSON's grammar allows an escape of a lone surrogate, which is no text:
// the message is read with it as U+FFFD, as undecodable bytes are, and
// answered by its id. Pairs, and escaped backslashes before a "u", stay.
TEST(RpcRead, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    const char* text;
    std::string s;
  } cases[] = {
      {R"({"id": 17, "s": "\ud800"})", R},
      {R"({"id": 17, "s": "\udc00x"})", R + "x"},
      {R"({"id": 17, "s": "\uD83D\u0041"})", R + "A"},
      {R"({"id": 17, "s": "\ud83d\ude00\ud800"})", "\xF0\x9F\x98\x80" + R},
      {R"({"id": 17, "s": "\\ud800"})", "\\ud800"},
      {R"({"id": 17, "s": "\ud800", "n": NaN})", R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Json m = parse_message(c.text);
    EXPECT_EQ(m["id"], 17);
    EXPECT_EQ(m["s"], c.s);
  }
  // A surrogate in a line that is no JSON leaves it no JSON.
  EXPECT_THROW(parse_message(R"({"id": 17, "s": "\ud800)"), RpcError);
}

TEST(RpcRead, NonFiniteLiteralsAreNumbers) {
  Json m = parse_message("{\"a\": NaN, \"b\": Infinity, \"c\": -Infinity, \"s\": \"NaN Infinity\"}");
  EXPECT_TRUE(std::isnan(m["a"].get<double>()));
  EXPECT_EQ(m["b"].get<double>(), INFINITY);
  EXPECT_EQ(m["c"].get<double>(), -INFINITY);
  EXPECT_EQ(m["s"], "NaN Infinity");
}

// A message nested deeper than the reader takes is still read with its id:
// only what lies below the limit becomes a marker, deep enough that a patch
// value holding it is refused as too deep. Text that is no JSON stays a
// parse error however deep.
TEST(RpcRead, AMessageDeeperThanTheLimitKeepsItsId) {
  auto nested = [](int levels, const std::string& inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
  };
  auto message = [](const std::string& value) {
    return "{\"jsonrpc\":\"2.0\",\"id\":41,\"method\":\"tools/call\",\"params\":{\"name\":\"quorvel_apply_overrides\","
           "\"arguments\":{\"session_id\":\"s-1\",\"patches\":[{\"gid\":\"g\",\"prop\":\"p\",\"value\":" +
           value + "}]}}}";
  };
  struct Case {
    const char* name;
    std::string value;
  };
  for (const Case& c : {Case{"200 levels", nested(200, "1")}, Case{"objects and strings with brackets",
                                                                  nested(60, "{\"a\":" + nested(90, "\"]}[{\\\"\"") + "}")},
                        Case{"NaN deep inside", nested(150, "NaN")}}) {
    SCOPED_TRACE(c.name);
    Json m = parse_message(message(c.value));
    EXPECT_EQ(m["id"], 41);
    EXPECT_EQ(m["method"], "tools/call");
    const Json& patches = m["params"]["arguments"]["patches"];
    auto [canon, drops] = patchspec::canonicalize_with_diagnostics(patches);
    EXPECT_TRUE(canon.empty());
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].reason, "value_too_deep");
  }
  // Up to the limit nothing changes.
  const std::string at_limit = message(nested(127 - 6, "1"));
  Json m = parse_message(at_limit);
  EXPECT_EQ(core::dump_json(m, {core::DumpOptions::Separators::Compact}), at_limit);
  for (const std::string& bad : {message(nested(200, "1,")), message(nested(200, "1") + "]"),
                                 message(std::string(200, '[') + "1")}) {
    try {
      parse_message(bad);
      ADD_FAILURE() << "read: " << bad.substr(0, 80);
    } catch (const RpcError& e) {
      EXPECT_EQ(e.code, PARSE_ERROR);
    }
  }
}

TEST(RpcWrite, ShapesAndEncoding) {
  HostPipes p;
  StdioConnection conn(p.server_in, p.server_out);
  conn.result(1, Json{{"file", "图 1.pdf"}});
  EXPECT_EQ(p.line(), "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {\"file\": \"图 1.pdf\"}}");
  conn.error(nullptr, RpcError(INVALID_PARAMS, "坏"));
  EXPECT_EQ(p.line(), "{\"jsonrpc\": \"2.0\", \"id\": null, \"error\": {\"code\": -32602, \"message\": \"坏\"}}");
  conn.request("quorvel-roots-1", "roots/list", std::nullopt);
  EXPECT_EQ(p.line(), "{\"jsonrpc\": \"2.0\", \"id\": \"quorvel-roots-1\", \"method\": \"roots/list\"}");
  conn.error(3, RpcError(INTERNAL_ERROR, "x", Json{{"k", 1}}));
  EXPECT_EQ(p.next()["error"]["data"], (Json{{"k", 1}}));
}

TEST(RpcWrite, ANonFiniteNumberWritesNothing) {
  HostPipes p;
  StdioConnection conn(p.server_in, p.server_out);
  EXPECT_THROW(conn.result(1, Json{{"x", std::nan("")}}), core::NonFiniteNumber);
  conn.result(2, Json::object());
  EXPECT_EQ(p.next()["id"], 2);  // the failed message left no bytes before this one
}

// In a child: after the take-over, what the process prints on fd 1 lands
// on standard error and only protocol messages reach the real output.
TEST(RpcHijack, OtherOutputGoesToStandardError) {
  HostPipes out, err;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out.server_out, 1);
    dup2(err.server_out, 2);
    hijack_stdout();
    int first = captured_stdout();
    hijack_stdout();  // a second call keeps the first capture
    if (captured_stdout() != first) _exit(3);
    std::printf("stray text\n");
    std::fflush(stdout);
    if (system("echo child text") != 0) _exit(4);
    StdioConnection conn(0, -1);
    conn.result(1, Json::object());
    _exit(0);
  }
  close(out.server_out);
  out.server_out = -1;
  close(err.server_out);
  err.server_out = -1;
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out.line(), "{\"jsonrpc\": \"2.0\", \"id\": 1, \"result\": {}}");
  EXPECT_EQ(out.line(), "");  // nothing else
  EXPECT_EQ(err.line(), "stray text");
  EXPECT_EQ(err.line(), "child text");
}

}  // namespace
}  // namespace quorvel::mcp::rpc
