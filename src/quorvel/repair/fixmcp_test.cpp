// The fix-mode relay against a small HTTP stand-in of the engine on
// 127.0.0.1: the wire rules, what it forwards, and how failed, oversized
// and malformed answers reach the model; the argument checks of the
// subcommand.
#include "core/testservers.h"
#include "quorvel/base/testenv.h"
#include "quorvel/repair/fixmcp.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace quorvel;
using namespace quorvel::fixmcp;
using core::Json;

// A null args leaves "arguments" out of params altogether, which is not the same request as one
// carrying an empty object or array. The tests below use both forms.
Json call(const std::string& name, const Json& args = nullptr) {
  Json params{{"name", name}};
  if (!args.is_null()) params["arguments"] = args;
  return Json{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"}, {"params", params}};
}

TEST(FixMcp, TheWireAnswersWhatIsDueAndNothingElse) {
  quorvel::testing::LocalServer engine;
  Relay relay("fix", "fx a", "tok", loopback_transport(engine.port()));
  // handle_line() gives an empty result when nothing may be written back: for a blank line, for a
  // batch array and for a notification, which has no id to answer to.
  EXPECT_FALSE(relay.handle_line(""));
  EXPECT_FALSE(relay.handle_line("  [1, 2]"));
  EXPECT_FALSE(relay.handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  // The id is null because text that does not parse has no id to repeat.
  EXPECT_EQ(*relay.handle_line("garbage"),
            (Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "not JSON"}}}}));
  // A method that is not a string makes the request itself invalid, while a well-formed but
  // unknown name is refused with that name in the message.
  EXPECT_EQ((*relay.handle_line(R"({"id":1,"method":5})"))["error"]["code"], -32600);
  EXPECT_EQ((*relay.handle_line(R"({"id":1,"method":"x/y"})"))["error"]["message"], "unknown method x/y");
  const Json init = *relay.handle_line(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})");
  EXPECT_EQ(init["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(init["result"]["serverInfo"], (Json{{"name", "quorvel_fix"}, {"version", "1"}}));
  // The client's version is echoed when it names one; without params the relay offers its own.
  EXPECT_EQ((*relay.handle_line(R"({"id":2,"method":"initialize"})"))["result"]["protocolVersion"], PROTOCOL_VERSION);
  EXPECT_EQ((*relay.handle_line(R"({"id":3,"method":"ping"})"))["result"], Json::object());
  EXPECT_EQ((*relay.handle_line(call("finish", Json::array()).dump()))["error"]["code"], -32602);
  // Everything up to here is settled inside the relay, the refused array arguments included, so
  // the engine has seen no request yet.
  EXPECT_EQ(engine.count(), 0u);
  // A call without arguments relays an empty object, with the token header.
  engine.set_reply([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"content":"done","is_error":false})", "application/json");
  });
  const Json r = *relay.handle_line(call("finish").dump());
  EXPECT_EQ(r["result"], (Json{{"content", {{{"type", "text"}, {"text", "done"}}}}, {"isError", false}}));
  const auto seen = engine.seen().back();
  EXPECT_EQ(seen.path, "/api/ai/fix/fx a/tool");  // sent as fx%20a: a bare blank would break the request line
  EXPECT_EQ(Json::parse(seen.body), (Json{{"name", "finish"}, {"arguments", Json::object()}}));
  EXPECT_EQ(seen.headers.at("X-Quorvel-Fix-Token"), "tok");
}

// A failed call still comes back as a result with isError set, which the model can read and react
// to. A failed tools/list has no tool result to carry the text, so it becomes a JSON-RPC error.
TEST(FixMcp, FailedOversizedAndMalformedAnswersBecomeToolErrors) {
  struct Case {
    int status;
    std::string body, code;
  } cases[] = {
      {403, R"({"error":"fix_tool_forbidden"})", "http_403"},
      {200, "[1]", "bad_response"},
      {200, "not json", "bad_response"},
      {200, "{\"content\":\"" + std::string(MAX_ANSWER_BYTES, 'x') + "\"}", "response_too_large"},
  };
  // "[1]" parses but is not an object. The last body is valid JSON of MAX_ANSWER_BYTES + 14 bytes,
  // counting the wrapper around the filler, so only its size can get it refused.
  for (const auto& c : cases) {
    quorvel::testing::LocalServer engine([&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    Relay relay("fix", "fx_a", "tok", loopback_transport(engine.port()));
    const Json r = *relay.handle_line(call("read_file", Json{{"path", "x"}}).dump());
    EXPECT_EQ(r["result"], (Json{{"content", {{{"type", "text"}, {"text", "Quorvel could not run this tool (" + c.code + ")."}}}},
                                 {"isError", true}}))
        << c.code;
    const Json list = *relay.handle_line(R"({"id":9,"method":"tools/list"})");
    EXPECT_EQ(list["error"], (Json{{"code", -32603}, {"message", "quorvel_unavailable:" + c.code}})) << c.code;
  }
  // This relies on nothing listening on port 1, so that the connection fails before there is any
  // HTTP status.
  Relay gone("fix", "fx_a", "tok", loopback_transport(1));
  EXPECT_EQ((*gone.handle_line(call("finish").dump()))["result"]["content"][0]["text"],
            "Quorvel could not run this tool (unreachable).");
}

// The engine answers every path alike here, so the recorded path, body and header are what prove
// the routing.
TEST(FixMcp, ConvertModeListsItsOneToolWithoutAskingAndForwardsOnlyTheContent) {
  quorvel::testing::LocalServer engine([](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"ok":true,"bytes":12})", "application/json");
  });
  Relay relay("convert", "cv1", "ctok", loopback_transport(engine.port()));
  const Json list = *relay.handle_line(R"({"id":1,"method":"tools/list"})");
  ASSERT_EQ(list["result"]["tools"].size(), 1u);
  EXPECT_EQ(list["result"]["tools"][0]["name"], "write_conversion_target");
  EXPECT_EQ(engine.count(), 0u);
  // The extra path argument must not reach the engine: the body checked below holds the content
  // alone, so the model cannot choose where the file goes.
  const Json r = *relay.handle_line(call("write_conversion_target", Json{{"content", "print(1)\n"}, {"path", "/etc/x"}}).dump());
  EXPECT_EQ(r["result"]["isError"], false);
  // The 12 comes from the engine's reply; the content sent is only 9 bytes long.
  EXPECT_EQ(r["result"]["content"][0]["text"],
            "Wrote 12 bytes to the conversion target. The file is in place; do not write it again unless you must "
            "replace it.");
  const auto seen = engine.seen().back();
  EXPECT_EQ(seen.path, "/api/ai/convert/cv1/target");
  EXPECT_EQ(Json::parse(seen.body), (Json{{"content", "print(1)\n"}}));
  EXPECT_EQ(seen.headers.at("X-Quorvel-Convert-Token"), "ctok");
  // Fix mode forwards finish, but in convert mode the name is unknown, and the refusal is a tool
  // result rather than a JSON-RPC error.
  EXPECT_EQ((*relay.handle_line(call("finish").dump()))["result"]["content"][0]["text"], "Unknown tool.");
}

TEST(FixMcp, OnlyTheLoopbackAddressWithAnEmptyPathIsAccepted) {
  for (const char* good : {"http://127.0.0.1:5089", "http://127.0.0.1:5089/"}) EXPECT_EQ(loopback_port(good), 5089);
  // Each address breaks one rule: a host name instead of the literal address, a path, another
  // scheme, no port, an empty port, a port above 65535, and user info before the host.
  for (const char* bad : {"http://localhost:5089", "http://127.0.0.1:5089/api", "https://127.0.0.1:5089",
                          "http://127.0.0.1", "http://127.0.0.1:", "http://127.0.0.1:99999", "http://user@127.0.0.1:1"})
    EXPECT_FALSE(loopback_port(bad)) << bad;
  quorvel::testing::SavedEnv saved({ENV_TOKEN, CONVERT_TOKEN_ENV});
  ::setenv(ENV_TOKEN, "tok", 1);
  ::unsetenv(CONVERT_TOKEN_ENV);
  using Args = std::vector<std::string>;
  // In order: no id, both ids, a host that is not the literal address, a convert id without its
  // token, a flag without its value, and a plain request for help. Each one ends with exit code 2.
  for (const Args& args : {Args{"--url", "http://127.0.0.1:1"},
                           Args{"--url", "http://127.0.0.1:1", "--fix-id", "a", "--convert-id", "b"},
                           Args{"--url", "http://localhost:1", "--fix-id", "a"},
                           Args{"--url", "http://127.0.0.1:1", "--convert-id", "b"},  // its token is unset
                           Args{"--url", "http://127.0.0.1:1", "--fix-id"}, Args{"--help"}})
    EXPECT_EQ(cli(args), 2) << core::Json(args);
}

}  // namespace
