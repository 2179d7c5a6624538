/*
 * Checks the three model wires and the HTTP transport under them. The wire tests parse a canned
 * reply into a Turn, put that Turn into a short history and build the next request from it, so one
 * pass covers reading a reply and replaying it. The helpers supply the tools, history and
 * arguments they share. The transport tests call post_json against servers on this machine and
 * look at what arrived there. Failures surface as RunnerFailure, whose reason, detail and usage
 * are compared as exact values.
 */
#include "quorvel/agentrunner/wires.h"

#include "core/testtemp.h"
#include "quorvel/agentrunner/testmodels.h"
#include "quorvel/base/httpsclient.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel {
namespace {

using core::Json;
using wires::Msg;
using wires::ToolCall;
using wires::ToolResult;
using wires::ToolSpec;
using wires::Turn;

// Returns the keys in iteration order. The tests compare them with lists such as model,
// max_tokens, system, which are not alphabetical, so a body whose keys get sorted fails.
std::vector<std::string> wires_keys(const Json& obj) {
  std::vector<std::string> k;
  for (auto it = obj.begin(); it != obj.end(); ++it) k.push_back(it.key());
  return k;
}

// Two tools are the least that can show a marker placed on the last one and missing from the
// first.
std::vector<ToolSpec> wires_tools() {
  return {ToolSpec{"read_file", "Read.", Json{{"type", "object"}}}, ToolSpec{"check", "Check.", Json{{"type", "object"}}}};
}

// A conversation: the first message, one assistant turn with a valid and
// an invalid call, the two results (one with an image).
std::vector<Msg> wires_history(const Turn& turn) {
  // The positions matter to the callers: index 0 is the user, 1 the assistant turn and 2 the tool
  // results. Wires that put the system text into the list shift them by one.
  std::vector<Msg> h{wires::user_msg("Target script: fig.py")};
  Msg a;
  a.role = "assistant";
  a.turn = turn;
  h.push_back(a);
  Msg t;
  t.role = "tool";
  ToolResult r1;
  r1.call_id = "c1";
  r1.content = "print(1)";
  ToolResult r2;
  // The ids c1 and c2 must equal the call ids in the Turn handed in, because a result is tied to
  // its call by id alone.
  r2.call_id = "c2";
  r2.content = "bad";
  r2.is_error = true;
  // The image sits on the failed result, so a single result exercises the error flag, the text and
  // the image parts together.
  r2.images.push_back(media::Image{"image/png", "AAAA", "", 4096, 3});
  t.results = {r1, r2};
  h.push_back(t);
  return h;
}

wires::BuildArgs wires_args(const std::vector<ToolSpec>& tools, const std::vector<Msg>& history) {
  wires::BuildArgs a;
  a.base_url = "http://127.0.0.1:9/";
  a.api_key = "sk-test-key-123456";
  a.model = "m";
  a.system = "SYS";
  // Only addresses are stored, so tools and history must outlive the build call. Callers keep both
  // in named locals; a temporary passed here would be gone before the wire reads it.
  a.tools = &tools;
  a.history = &history;
  a.max_output_tokens = 8192;
  return a;
}

TEST(Wires, AnthropicRequestsCacheTheStablePartsAndReplayInvalidCallsEmpty) {
  wires::AnthropicWire wire;
  // The second call carries its input as text instead of an object. It still counts as a call, but
  // its args stay unset.
  Json native = Json::array({Json{{"type", "thinking"}, {"thinking", "hm"}, {"signature", "s"}},
                             Json{{"type", "tool_use"}, {"id", "c1"}, {"name", "read_file"}, {"input", Json{{"path", "a"}}}},
                             Json{{"type", "tool_use"}, {"id", "c2"}, {"name", "read_file"}, {"input", "{broken"}}});
  Turn turn = wire.parse(Json{{"content", native}, {"stop_reason", "tool_use"}, {"usage", Json::object()}});
  ASSERT_EQ(turn.tool_calls.size(), 2u);
  EXPECT_FALSE(turn.tool_calls[1].args);
  auto tools = wires_tools();
  auto history = wires_history(turn);
  auto req = wire.build(wires_args(tools, history));
  EXPECT_EQ(req.url, "http://127.0.0.1:9/v1/messages");
  // By default the key travels in two headers, x-api-key and a bearer Authorization. The wire made
  // with true further down sends two headers in all, with Authorization first.
  EXPECT_EQ(req.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"x-api-key", "sk-test-key-123456"},
                             {"Authorization", "Bearer sk-test-key-123456"},
                             {"anthropic-version", "2023-06-01"}}));
  EXPECT_EQ(wires_keys(req.body), (std::vector<std::string>{"model", "max_tokens", "system", "messages", "tools"}));
  EXPECT_EQ(req.body["system"][0], (Json{{"type", "text"}, {"text", "SYS"}, {"cache_control", {{"type", "ephemeral"}}}}));
  // A cache marker covers the request prefix up to the block that holds it, so one on the last
  // tool takes in the tools before it as well.
  EXPECT_FALSE(req.body["tools"][0].contains("cache_control"));
  EXPECT_EQ(req.body["tools"][1]["cache_control"], (Json{{"type", "ephemeral"}}));
  EXPECT_EQ(req.body["tools"][1]["input_schema"], (Json{{"type", "object"}}));
  const Json& replay = req.body["messages"][1]["content"];
  EXPECT_EQ(replay[0]["signature"], "s");  // thinking blocks keep their signatures
  EXPECT_EQ(replay[2]["id"], "c2");
  // The invalid call is replayed with an empty object and not dropped: the history still holds a
  // result for c2, and the API rejects a result without its matching call.
  EXPECT_EQ(replay[2]["input"], Json::object());
  const Json& results = req.body["messages"][2]["content"];
  // Comparing the whole object also proves that a successful result carries no is_error key.
  EXPECT_EQ(results[0], (Json{{"type", "tool_result"}, {"tool_use_id", "c1"}, {"content", "print(1)"}}));
  EXPECT_EQ(results[1]["is_error"], true);
  // A result with an image turns from a plain string into a list of parts, with a text label just
  // before the image.
  EXPECT_EQ(results[1]["content"][1], (Json{{"type", "text"}, {"text", "Image"}}));
  EXPECT_EQ(results[1]["content"][2]["source"]["media_type"], "image/png");

  // With no tools the key is left out altogether, not sent as an empty list.
  std::vector<ToolSpec> none;
  std::vector<Msg> first{wires::user_msg("hi")};
  auto bare = wire.build(wires_args(none, first));
  EXPECT_FALSE(bare.body.contains("tools"));
  EXPECT_EQ(bare.body["messages"][0], (Json{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "hi"}}}}}));
  auto bearer = wires::AnthropicWire(true).build(wires_args(none, first));
  EXPECT_EQ(bearer.headers.size(), 2u);
  EXPECT_EQ(bearer.headers[0].first, "Authorization");
}

TEST(Wires, AnthropicThinkingBudgetsRaiseTheOutputLimit) {
  wires::AnthropicWire wire;
  std::vector<ToolSpec> none;
  std::vector<Msg> first{wires::user_msg("hi")};
  auto a = wires_args(none, first);
  a.thinking = "budget";
  a.effort = "medium";
  auto req = wire.build(a);
  // Thinking tokens count against max_tokens, so the budget is added to the wanted output: 8192 +
  // 4096 = 12288. Without that, thinking would eat into the room for the answer.
  EXPECT_EQ(req.body["max_tokens"], 12288);
  EXPECT_EQ(req.body["thinking"], (Json{{"type", "enabled"}, {"budget_tokens", 4096}}));
  // Raising the limit must not move the key; it stays second, right after model.
  EXPECT_EQ(wires_keys(req.body)[1], "max_tokens");
  a.effort = "max";
  EXPECT_EQ(wire.build(a).body["thinking"]["budget_tokens"], 12000);
  // Adaptive thinking has no fixed budget, so the effort goes to output_config and max_tokens
  // stays at the 8192 asked for.
  a.thinking = "adaptive";
  a.effort = "high";
  auto ad = wire.build(a);
  EXPECT_EQ(ad.body["thinking"], (Json{{"type", "adaptive"}}));
  EXPECT_EQ(ad.body["output_config"], (Json{{"effort", "high"}}));
  EXPECT_EQ(ad.body["max_tokens"], 8192);
}

TEST(Wires, AnthropicRepliesParseUsageStopsAndRefusals) {
  wires::AnthropicWire wire;
  // Two text blocks show that the texts are joined with nothing between them. The odd stop reason
  // shows an unknown value being reduced to the plain form endturn while stop becomes other.
  Json body{{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}},
            {"stop_reason", "End Turn!"},
            {"usage", {{"input_tokens", 100}, {"cache_read_input_tokens", 900}, {"cache_creation_input_tokens", 50},
                       {"output_tokens", 7}}}};
  Turn t = wire.parse(body);
  EXPECT_EQ(t.text, "ab");
  // The API counts cached tokens apart from input_tokens, so the total is their sum: 100 + 900 +
  // 50 = 1050. The cached figure keeps just the 900 that were read.
  EXPECT_EQ(t.usage.input_tokens, 1050);
  EXPECT_EQ(t.usage.cached_input_tokens, 900);
  EXPECT_TRUE(t.usage.reported);
  EXPECT_EQ(t.stop, "other");
  EXPECT_EQ(t.stop_value, "endturn");
  // With one main count gone and the other not a number, the usage is no longer marked as
  // reported, although the cache counts are still there.
  body["usage"].erase("input_tokens");
  body["usage"]["output_tokens"] = true;  // a boolean is no count
  EXPECT_FALSE(wire.parse(body).usage.reported);
  body["stop_reason"] = "max_tokens";
  EXPECT_EQ(wire.parse(body).stop, "max_tokens");
  body["stop_reason"] = "refusal";
  try {
    wire.parse(body);
    // FAIL leaves the test function at once, so a parse that does not throw cannot slip past the
    // checks in the handler.
    FAIL();
  } catch (const wires::RunnerFailure& f) {
    EXPECT_EQ(std::string(f.what()), "refused:refusal");
    // The failure carries the usage, so the tokens of a refused reply can still be counted. The
    // missing input_tokens adds nothing here, which leaves 900 + 50 = 950.
    ASSERT_TRUE(f.usage);
    EXPECT_EQ(f.usage->input_tokens, 950);
  }
  try {
    // Content that is a string and not a list makes the reply unusable, yet its usage is read and
    // handed on with the failure.
    wire.parse(Json{{"content", "x"}, {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}});
    FAIL();
  } catch (const wires::RunnerFailure& f) {
    EXPECT_EQ(f.detail, "bad_response");
    EXPECT_EQ(f.usage->input_tokens, 5);
  }
}

TEST(Wires, ChatSendsNoEffortNoCacheControlAndReplaysReasoningOnlyWhenThere) {
  wires::OpenAIChatWire wire;
  // The path holds a non-ASCII character of three UTF-8 bytes, to show later that the arguments
  // are written back as raw UTF-8 and not as an escape.
  Json reply = testing::chat_body("", {{"c1", "read_file", Json{{"path", "\xE5\x9B\xBE.py"}}}});
  // The helper makes valid calls, so the broken one is added by hand: its arguments are text that
  // does not parse as JSON.
  reply["choices"][0]["message"]["tool_calls"].push_back(
      Json{{"id", "c2"}, {"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{nope"}}}});
  // An empty reasoning text counts as none: native stays unset and the replayed message has no
  // reasoning_content key.
  reply["choices"][0]["message"]["reasoning_content"] = "";
  Turn t = wire.parse(reply);
  EXPECT_FALSE(t.native);
  EXPECT_EQ(t.stop, "tool_use");
  auto tools = wires_tools();
  auto history = wires_history(t);
  auto a = wires_args(tools, history);
  a.effort = "low";  // never sent on this wire
  auto req = wire.build(a);
  EXPECT_EQ(req.url, "http://127.0.0.1:9/chat/completions");
  EXPECT_EQ(req.headers.size(), 1u);
  EXPECT_EQ(wires_keys(req.body), (std::vector<std::string>{"model", "max_tokens", "messages", "tools"}));
  // Searching the dumped text finds the words at any depth, which a check of the top-level keys
  // would miss.
  const std::string text = core::dump_compact(req.body);
  EXPECT_EQ(text.find("cache_control"), std::string::npos);
  EXPECT_EQ(text.find("effort"), std::string::npos);
  const Json& msgs = req.body["messages"];
  EXPECT_EQ(msgs[0], (Json{{"role", "system"}, {"content", "SYS"}}));
  // An assistant message with calls but no text sends null as its content. Index 2 follows the
  // system message and the user message.
  EXPECT_TRUE(msgs[2]["content"].is_null());
  EXPECT_FALSE(msgs[2].contains("reasoning_content"));
  EXPECT_EQ(msgs[2]["tool_calls"][0]["function"]["arguments"], "{\"path\": \"\xE5\x9B\xBE.py\"}");
  // Arguments are JSON text on this wire, so the empty object for the invalid call is the string
  // {} and not an object.
  EXPECT_EQ(msgs[2]["tool_calls"][1]["function"]["arguments"], "{}");
  EXPECT_EQ(msgs[3], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "print(1)"}}));
  // Chat tool messages take text, so the image follows the two tool messages in a user message of
  // its own. Its label names the call, as nothing else ties the image to c2.
  EXPECT_EQ(msgs[5]["role"], "user");
  EXPECT_EQ(msgs[5]["content"][0]["text"], "Tool c2: Image");
  EXPECT_EQ(msgs[5]["content"][1]["image_url"]["url"], "data:image/png;base64,AAAA");
  EXPECT_EQ(req.body["tools"][0]["type"], "function");

  reply["choices"][0]["message"]["reasoning_content"] = "thought";
  Turn r = wire.parse(reply);
  // The length of the reasoning text: thought has 7 characters.
  EXPECT_EQ(r.thinking_chars, 7);
  auto h2 = wires_history(r);
  EXPECT_EQ(wire.build(wires_args(tools, h2)).body["messages"][2]["reasoning_content"], "thought");
  // The constructor argument chooses the key that carries the output limit. A name it does not
  // accept throws at construction, before a request is built.
  EXPECT_EQ(wires::OpenAIChatWire("max_completion_tokens").build(wires_args(tools, h2)).body.contains("max_completion_tokens"),
            true);
  EXPECT_THROW(wires::OpenAIChatWire("tokens"), std::invalid_argument);
}

TEST(Wires, ChatRefusalsAndStops) {
  wires::OpenAIChatWire wire;
  Json reply = testing::chat_body("hello");
  reply["choices"][0]["message"]["refusal"] = "  ";
  EXPECT_EQ(wire.parse(reply).stop, "end");  // a blank refusal is none
  reply["choices"][0]["message"]["refusal"] = "I can't";
  EXPECT_THROW(wire.parse(reply), wires::RunnerFailure);
  // The finish reason alone makes this a refusal, even though the message has text.
  Json filtered = testing::chat_body("x", {}, "content_filter");
  try {
    wire.parse(filtered);
    FAIL();
  } catch (const wires::RunnerFailure& f) {
    EXPECT_EQ(f.reason, "refused");
    EXPECT_EQ(f.detail, "content_filter");
  }
  EXPECT_EQ(wire.parse(testing::chat_body("x", {}, "length")).stop, "max_tokens");
  Json nulled = testing::chat_body("x");
  // A null finish reason is not an error. It gives stop other and the value none, as clean_stop
  // does for a value that is not text.
  nulled["choices"][0]["finish_reason"] = nullptr;
  Turn t = wire.parse(nulled);
  EXPECT_EQ(t.stop, "other");
  EXPECT_EQ(t.stop_value, "none");
  try {
    // A reply without a choice has no message to read and fails as bad_response.
    wire.parse(Json{{"choices", Json::array()}});
    FAIL();
  } catch (const wires::RunnerFailure& f) {
    EXPECT_EQ(f.detail, "bad_response");
  }
}

TEST(Wires, ResponsesStoresNothingAndParsesStatuses) {
  wires::OpenAIResponsesWire wire;
  Json reply = testing::responses_body("", {{"c1", "read_file", Json{{"path", "a"}}}});
  // These arguments are valid JSON but a list. Arguments must be an object, so the call is as
  // invalid as one that does not parse.
  reply["output"].push_back(Json{{"type", "function_call"}, {"call_id", "c2"}, {"name", "read_file"}, {"arguments", "[1]"}});
  reply["output"].push_back(Json{{"type", "reasoning"}, {"summary", {{{"type", "summary_text"}, {"text", "abc"}}}}});
  Turn t = wire.parse(reply);
  EXPECT_EQ(t.thinking_chars, 3);
  EXPECT_FALSE(t.tool_calls[1].args);
  auto tools = wires_tools();
  auto history = wires_history(t);
  auto a = wires_args(tools, history);
  a.effort = "minimal";
  auto req = wire.build(a);
  EXPECT_EQ(req.url, "http://127.0.0.1:9/responses");
  EXPECT_EQ(wires_keys(req.body), (std::vector<std::string>{"model", "instructions", "input", "max_output_tokens", "store",
                                                            "tools", "reasoning", "include"}));
  // As the server keeps nothing between requests, the reasoning has to come back in encrypted form
  // with the reply and be sent again, hence the include entry below.
  EXPECT_EQ(req.body["store"], false);
  EXPECT_EQ(req.body["include"], Json::array({"reasoning.encrypted_content"}));
  // The list is flat: index 0 is the user message, 1 to 3 are the replayed output items and 4 and
  // 5 the two results.
  const Json& input = req.body["input"];
  EXPECT_EQ(input[2]["arguments"], "{}");  // the invalid call, same id
  EXPECT_EQ(input[2]["call_id"], "c2");
  EXPECT_EQ(input[4], (Json{{"type", "function_call_output"}, {"call_id", "c1"}, {"output", "print(1)"}}));
  EXPECT_EQ(input[5]["output"][2], (Json{{"type", "input_image"}, {"image_url", "data:image/png;base64,AAAA"}, {"detail", "auto"}}));
  // The name, description and parameters sit at the top level of the tool here, beside type.
  EXPECT_EQ(req.body["tools"][0], (Json{{"type", "function"}, {"name", "read_file"}, {"description", "Read."}, {"parameters", {{"type", "object"}}}}));

  // Turns the outcome of a parse into one string. It gives none when nothing is thrown, so a
  // missing failure shows up as a plain mismatch. Json is taken by value, which lets callers
  // change and reuse their body.
  auto fails = [&](Json body) -> std::string {
    try {
      wire.parse(body);
      return "none";
    } catch (const wires::RunnerFailure& f) {
      return f.reason + ":" + f.detail;
    }
  };
  Json inc{{"status", "incomplete"}, {"incomplete_details", {{"reason", "content_filter"}}}, {"output", Json::array()}};
  EXPECT_EQ(fails(inc), "refused:incomplete_content_filter");
  // Fifty characters are beyond what server_code lets through, so the reason is replaced by
  // unknown and not copied into the detail.
  inc["incomplete_details"]["reason"] = std::string(50, 'r');
  EXPECT_EQ(fails(inc), "refused:incomplete_unknown");
  // Running out of output tokens is a normal stop with a partial reply, unlike the other
  // incomplete reasons tried above.
  inc["incomplete_details"]["reason"] = "max_output_tokens";
  EXPECT_EQ(wire.parse(inc).stop, "max_tokens");
  EXPECT_EQ(fails(Json{{"status", "failed"}, {"error", {{"code", "server_error"}}}}), "network:failed_server_error");
  // An error that is not an object has no code to add, so the detail is just failed.
  EXPECT_EQ(fails(Json{{"status", "failed"}, {"error", "x"}}), "network:failed");
  EXPECT_EQ(fails(Json{{"status", "queued"}}), "network:status_queued");
  EXPECT_EQ(fails(Json{{"status", "completed"}, {"output", {{{"type", "message"}, {"content", {{{"type", "refusal"}}}}}}}}),
            "refused:refusal");
  EXPECT_EQ(fails(Json{{"status", "completed"}}), "network:bad_response");
}

TEST(Wires, StopCodesAndServerCodesAreCutToSafeShapes) {
  EXPECT_EQ(wires::clean_stop("End Turn!"), "endturn");
  EXPECT_EQ(wires::clean_stop(5), "none");
  EXPECT_EQ(wires::clean_stop("!!!"), "empty");
  // A long stop reason is shortened to 24 characters, whereas server_code swaps an overlong code
  // for unknown: 41 characters are refused whole, not cut.
  EXPECT_EQ(wires::clean_stop(std::string(40, 'a')), std::string(24, 'a'));
  EXPECT_EQ(wires::server_code("rate.limit-1_x"), "rate.limit-1_x");
  EXPECT_EQ(wires::server_code("has space"), "unknown");
  EXPECT_EQ(wires::server_code(""), "unknown");
  EXPECT_EQ(wires::server_code(std::string(41, 'a')), "unknown");
  EXPECT_EQ(wires::server_code(3), "unknown");
}

TEST(Wires, TruncatedRepliesKeepOnlyReplayableReasoning) {
  Turn a;
  a.native = Json::array({Json{{"type", "thinking"}, {"thinking", "x"}, {"signature", "sig"}},
                          Json{{"type", "redacted_thinking"}, {"data", "d"}},
                          Json{{"type", "text"}, {"text", "cut"}},
                          Json{{"type", "thinking"}, {"thinking", "y"}, {"signature", "late"}}});
  // Three of the four blocks hold reasoning but two may stay: the signed block after the text is
  // not kept with the leading ones.
  auto ka = wires::truncated_continuation("anthropic", a);
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->native->size(), 2u);
  // Calls of a cut reply are not carried over, since no results would answer them.
  EXPECT_TRUE(ka->tool_calls.empty());
  a.native = Json::array({Json{{"type", "thinking"}, {"thinking", "x"}, {"signature", ""}}});
  // A thinking block with an empty signature cannot be replayed. With nothing else left there is
  // no continuation at all, not an empty one.
  EXPECT_FALSE(wires::truncated_continuation("anthropic", a));
  Turn c;
  c.native = Json{{"reasoning_content", "r"}};
  EXPECT_EQ(wires::truncated_continuation("openai-chat", c)->native, (Json{{"reasoning_content", "r"}}));
  Turn r;
  r.native = Json::array({Json{{"type", "reasoning"}, {"id", "rs"}}, Json{{"type", "message"}}});
  EXPECT_EQ(wires::truncated_continuation("openai-responses", r)->native->size(), 1u);
  // A wire name the function does not know also gives no continuation.
  EXPECT_FALSE(wires::truncated_continuation("demo", r));
}

TEST(Wires, BaseAddressesThatMayReceiveTheKey) {
  struct Case {
    const char* url;
    const char* code;  // empty: accepted
  } cases[] = {
      {"https://api.example.com", ""},
      {"https://api.example.com/v1/", ""},
      {"http://127.0.0.1:8080", ""},
      {"http://localhost:1234/v1", ""},
      {"http://192.168.1.20:8000", ""},
      {"http://127.0.0.2:8000", "base_url_scheme"},
      {"http://8.8.8.8", "base_url_scheme"},
      {"ftp://127.0.0.1", "base_url_scheme"},
      {"https://api.example.com/?x=1", "bad_base_url"},
      {"https://api.example.com/#f", "bad_base_url"},
      {"https://user:pw@api.example.com", "bad_base_url"},
      {"http://user:pw@127.0.0.1", "bad_base_url"},
      {"http://127.0.0.1:70000", "bad_base_url"},
      {"", "bad_base_url"},
      {"not a url", "bad_base_url"},
  };
  for (const auto& c : cases) {
    auto got = wires::check_base_url(c.url);
    // Streaming the address names the failing row, as the codes repeat across rows.
    EXPECT_EQ(got.value_or(""), c.code) << c.url;
  }
}

TEST(Wires, PostJsonSendsOneJsonPostAndReturnsEveryStatus) {
  testing::MockModel mock;
  // The one queued answer serves both posts of this test; the second, to localhost, gets 302 as
  // well.
  mock.queue(testing::Answer{302, "{}", "application/json", {{"Location", "/elsewhere"}}});
  auto reply = wires::post_json(mock.base() + "/v1/messages", {{"content-type", "application/json; charset=utf-8"}, {"x-api-key", "k"}},
                                Json{{"model", "m"}, {"text", "\xE5\x9B\xBE"}}, 30.0);
  EXPECT_EQ(reply.status, 302);
  // Reply header names are looked up in lower case, although the server sent Location.
  EXPECT_EQ(reply.headers["location"], "/elsewhere");
  ASSERT_EQ(mock.count(), 1u);  // never followed
  auto seen = mock.seen()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/messages");
  EXPECT_EQ(seen.headers["Accept"], "application/json");
  EXPECT_EQ(seen.headers["User-Agent"], "quorvel-agent-runner/1");
  EXPECT_EQ(seen.headers["content-type"], "application/json; charset=utf-8");  // the wire's header wins
  EXPECT_EQ(seen.headers.count("Content-Type"), 0u);
  EXPECT_EQ(seen.headers["x-api-key"], "k");
  // The body is compared byte for byte: a space follows each colon and comma, and non-ASCII text
  // is sent raw.
  EXPECT_EQ(seen.body, "{\"model\": \"m\", \"text\": \"\xE5\x9B\xBE\"}");
  // localhost is 127.0.0.1 by the policy, and its name stays the Host.
  const std::string port = std::to_string(mock.port());
  EXPECT_EQ(wires::post_json("http://LocalHost.:" + port + "/v1/x", {}, Json::object(), 30.0).status, 302);
  ASSERT_EQ(mock.count(), 2u);
  // The host name is lower-cased, but its trailing dot is kept.
  EXPECT_EQ(mock.seen()[1].headers["Host"], "localhost.:" + port);
}

TEST(Wires, PostJsonRefusesOversizeBodiesAndBadAddressesWithoutSending) {
  testing::MockModel mock;
  // Braces around spaces make a body of exactly the limit that is still valid JSON. The second
  // answer is one byte longer, which tests both sides of the bound.
  std::string exact(wires::MAX_RESPONSE_BYTES, ' ');
  exact.front() = '{';
  exact.back() = '}';
  mock.queue(testing::Answer{200, exact});
  mock.queue(testing::Answer{200, exact + " "});
  EXPECT_EQ(wires::post_json(mock.base() + "/x", {}, Json::object(), 30.0).body.size(), wires::MAX_RESPONSE_BYTES);
  // Appends :retry for a retryable failure, so one string comparison covers the flag too.
  auto code = [&](const std::string& url) -> std::string {
    try {
      wires::post_json(url, {}, Json::object(), 30.0);
      return "none";
    } catch (const wires::RunnerFailure& f) {
      return f.reason + ":" + f.detail + (f.retryable ? ":retry" : "");
    }
  };
  EXPECT_EQ(code(mock.base() + "/x"), "network:response_too_large");
  // Taken after the two real transfers; an unchanged count then proves that the refused addresses
  // never reached the server.
  const size_t before = mock.count();
  EXPECT_EQ(code("http://127.0.0.2:" + std::to_string(mock.port()) + "/x"), "network:base_url_scheme");
  EXPECT_EQ(code("http://user:pw@127.0.0.1:" + std::to_string(mock.port()) + "/x"), "network:bad_base_url");
  EXPECT_EQ(mock.count(), before);
  int closed;
  {
    // The server lives just long enough to be given a port. Once it is gone nothing listens there,
    // and the connection is refused.
    testing::LocalServer gone;
    closed = gone.port();
  }
  EXPECT_EQ(code("http://127.0.0.1:" + std::to_string(closed) + "/x"), "network:ConnectionRefusedError:retry");
}

TEST(Wires, PostJsonOverHttpsFailsOnAnUntrustedCertificateAndReturnsRedirects) {
  auto dir = core::test_temp_dir("wires-tls");
  testing::UntrustedTlsServer untrusted(dir / "untrusted");
  try {
    wires::post_json(untrusted.url("/v1/messages"), {}, Json::object(), 30.0);
    FAIL();
  } catch (const wires::RunnerFailure& f) {
    EXPECT_EQ(f.detail, "tls_cert");
    // A retry would meet the same certificate, so this failure is final, unlike a refused
    // connection.
    EXPECT_FALSE(f.retryable);
  }
  // A server a test authority signed: trusted through the client's CA file,
  // and through SSL_CERT_FILE by the platform context of the model wires.
  testing::TestAuthority ca(dir / "ca");
  ASSERT_TRUE(ca.ok());
  testing::MockModel server(&ca);
  server.queue(testing::Answer(200, "{\"tls\": \"ok\"}"));
  server.queue(testing::Answer(302, "", "text/plain", {{"Location", "/v1/messages"}}));
  // The client takes the authority per request through ca_file. post_json has no such parameter,
  // which is why the second half goes through the environment.
  httpsclient::Request direct;
  direct.method = "POST";
  direct.url = server.base() + "/v1/messages";
  direct.body = "{}";
  direct.ca_file = ca.ca_file();
  direct.timeout_s = 30;
  EXPECT_EQ(httpsclient::perform(direct).status, 200);
  // Saves both variables before they are changed. SSL_CERT_DIR is cleared so that the file alone
  // decides what is trusted.
  testing::SavedEnv env({"SSL_CERT_FILE", "SSL_CERT_DIR"});
  ::setenv("SSL_CERT_FILE", ca.ca_file().c_str(), 1);
  ::unsetenv("SSL_CERT_DIR");
  auto moved = wires::post_json(server.base() + "/moved", {}, Json::object(), 30.0);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.headers["location"], "/v1/messages");
  EXPECT_EQ(server.count(), 2u);  // never followed
}

TEST(Wires, AnInterruptStopsAHeldTransferAtOnce) {
  testing::MockModel mock;
  // The closed gate holds the answer back, so the transfer is still waiting when the stop arrives.
  mock.close_gate();
  httpsclient::Interrupt stop;
  // Waiting for the request first makes sure the stop hits a running transfer and not one that has
  // yet to begin.
  std::thread stopper([&] {
    mock.wait_for_requests(1);
    stop.stop();
  });
  // The 600 second limit is far longer than the test should take, so the exception has to come
  // from the stop and not from a timeout.
  EXPECT_THROW(wires::post_json(mock.base() + "/x", {}, Json::object(), 600.0, wires::MAX_RESPONSE_BYTES, &stop),
               httpsclient::Stopped);
  // The thread refers to mock and stop, so it must end before either is destroyed.
  stopper.join();
  mock.open_gate();
  // A transfer started after the stop does not start.
  EXPECT_THROW(wires::post_json(mock.base() + "/x", {}, Json::object(), 600.0, wires::MAX_RESPONSE_BYTES, &stop),
               httpsclient::Stopped);
}

}  // namespace
}  // namespace quorvel
