/*
 * Checks the text of the supervisor protocol at both ends: request lines go through parse_request,
 * and the outcome is compared either field by field or as the line write_response_line produces
 * for it. Most expected lines are spelled out in full, so a changed key order, message text or
 * number form fails a test. The helpers only build input lines and expected answers, and the tests
 * share no state and need no worker.
 */
#include "protocol.h"

#include <gtest/gtest.h>

using namespace quorvel::zudiruz;

namespace {

// The response line of a request line that fails to parse.
std::string failure_line(const std::string& line) {
  // A line that parses after all yields "<parsed>", which equals no expected answer, so it shows
  // up as an ordinary mismatch instead of a null dereference.
  auto parsed = parse_request(line);
  auto* failure = std::get_if<ParseFailure>(&parsed);
  if (!failure) return "<parsed>";
  return write_response_line(SupervisorResponse::failure(failure->echo_id, failure->error));
}

// The id and the message are pasted in without escaping, so both must be free of quotes,
// backslashes and control characters. A null id becomes a JSON null.
std::string bad_line(const std::string& message, const char* id) {
  std::string rid = id ? std::string("\"") + id + "\"" : "null";
  return "{\"error\":{\"code\":\"bad_request\",\"message\":\"" + message +
         "\",\"retryable\":false,\"traceback\":\"\"},\"ok\":false,\"request_id\":" + rid +
         ",\"supervisor_protocol_version\":1}";
}

// The count includes the request object and the payload object, so it must be at least 2. For
// example, nest(4) puts two arrays, [[]], under "a".
std::string nest(size_t levels) {
  // The request object is the first level.
  std::string s = "{\"supervisor_protocol_version\":1,\"request_id\":\"r\",\"op\":\"x\",\"payload\":{\"a\":";
  for (size_t i = 0; i < levels - 2; ++i) s += '[';
  for (size_t i = 0; i < levels - 2; ++i) s += ']';
  return s + "}}";
}

}  // namespace

TEST(Protocol, MalformedRequestsGetTheirOneAnswer) {
  const std::string V = "\"supervisor_protocol_version\":1";
  // None stands for a version that is absent or not an unsigned integer: the string "1", 1.0 and
  // -1 all end up here, while 2 is readable and is reported as Some(2).
  const std::string VERSION_NONE = "不支持的 supervisor_protocol_version: None（本 zudiruz 说 v1）";
  // The version is checked before the id: version 2 with the id 5 or "" gets the version message,
  // and the unusable id is echoed as null. A usable id is echoed even when the version is wrong.
  const struct {
    std::string line;
    std::string want;
  } cases[] = {
      {"[1]", bad_line("请求必须是 JSON 对象", nullptr)},
      {"{\"request_id\":\"a\",\"op\":\"hello\"}", bad_line(VERSION_NONE, "a")},
      {"{\"supervisor_protocol_version\":2,\"request_id\":\"a\",\"op\":\"hello\"}",
       bad_line("不支持的 supervisor_protocol_version: Some(2)（本 zudiruz 说 v1）", "a")},
      {"{\"supervisor_protocol_version\":\"1\",\"request_id\":\"a\"}", bad_line(VERSION_NONE, "a")},
      {"{\"supervisor_protocol_version\":1.0,\"request_id\":\"a\"}", bad_line(VERSION_NONE, "a")},
      {"{\"supervisor_protocol_version\":-1,\"request_id\":\"a\"}", bad_line(VERSION_NONE, "a")},
      {"{\"supervisor_protocol_version\":2,\"request_id\":\"\"}",
       bad_line("不支持的 supervisor_protocol_version: Some(2)（本 zudiruz 说 v1）", nullptr)},
      {"{\"supervisor_protocol_version\":2,\"request_id\":5}",
       bad_line("不支持的 supervisor_protocol_version: Some(2)（本 zudiruz 说 v1）", nullptr)},
      {"{" + V + ",\"op\":\"hello\"}", bad_line("request_id 必须是非空字符串", nullptr)},
      {"{" + V + ",\"request_id\":\"a\"}", bad_line("op 必须是非空字符串", "a")},
      {"{" + V + ",\"request_id\":\"a\",\"op\":\"\"}", bad_line("op 必须是非空字符串", "a")},
      {"{" + V + ",\"request_id\":\"a\",\"op\":\"x\",\"payload\":[]}", bad_line("payload 必须是对象", "a")},
      {"{" + V + ",\"request_id\":\"a\",\"op\":\"x\",\"payload\":\"p\"}", bad_line("payload 必须是对象", "a")},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_line(c.line), c.want) << c.line;

  // These lines fail in the JSON reader itself, before any id can be taken from them, so the
  // echoed id is null although the nested line carries one.
  for (const std::string& line : std::vector<std::string>{"not json", "{\"a\":1} x", "{\"a\":NaN}", "{\"a\":\"\\ud800\"}", nest(128)}) {
    std::string got = failure_line(line);
    // A match of rfind at position 0 is a prefix test; the reader's own wording after the prefix
    // is left open.
    EXPECT_EQ(got.rfind("{\"error\":{\"code\":\"bad_request\",\"message\":\"JSON 解析失败: ", 0), 0u) << line;
    EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
    EXPECT_NE(got.find("\"request_id\":null"), std::string::npos) << got;
  }
  // Together with nest(128) above this fixes the depth limit: 127 levels pass and 128 fail.
  EXPECT_TRUE(std::holds_alternative<SupervisorRequest>(parse_request(nest(127))));
}

// An optional field of the wrong form does not fail the request; it counts as not given. Only a
// plain unsigned integer is a timeout, so 1500.0 and 1e3 give 0. The largest 64-bit value is kept,
// and one more gives 0 rather than wrapping.
TEST(Protocol, FieldsOfARequest) {
  const struct {
    std::string extra;
    std::uint64_t timeout;
    bool has_session;
  } cases[] = {
      {"\"timeout_ms\":1500.0", 0, false},
      {"\"timeout_ms\":-1", 0, false},
      {"\"timeout_ms\":1e3", 0, false},
      {"\"timeout_ms\":\"1500\"", 0, false},
      {"\"timeout_ms\":18446744073709551615", 18446744073709551615ull, false},
      {"\"timeout_ms\":18446744073709551616", 0, false},
      {"\"timeout_ms\":1500,\"session_id\":\"s-1\"", 1500, true},
      {"\"session_id\":7", 0, false},
      {"\"session_id\":\"\"", 0, false},
  };
  for (const auto& c : cases) {
    // The null payload must come out as an empty object, so handlers can look up members without a
    // null check.
    auto parsed = parse_request("{\"supervisor_protocol_version\":1,\"request_id\":\"a\",\"op\":\"render\"," + c.extra +
                                ",\"payload\":null,\"request_id\":\"b\"}");
    ASSERT_TRUE(std::holds_alternative<SupervisorRequest>(parsed)) << c.extra;
    const auto& req = std::get<SupervisorRequest>(parsed);
    EXPECT_EQ(req.request_id, "b");  // a repeated key keeps its last value
    EXPECT_EQ(req.timeout_ms, c.timeout) << c.extra;
    EXPECT_EQ(req.session_id.has_value(), c.has_session) << c.extra;
    EXPECT_TRUE(req.payload.is_object());
    EXPECT_EQ(req.payload.size(), 0u);
  }
}

TEST(Protocol, ResponseLines) {
  SupervisorResponse unknown = SupervisorResponse::failure("c-7", ErrorInfo::make("unknown_op", false, "未知操作: frobnicate"));
  EXPECT_EQ(write_response_line(unknown),
            "{\"error\":{\"code\":\"unknown_op\",\"message\":\"未知操作: frobnicate\",\"retryable\":false,\"traceback\":\"\"},"
            "\"ok\":false,\"request_id\":\"c-7\",\"supervisor_protocol_version\":1}");

  Value fields = Value::object();
  // Result fields win over the envelope's own "ok" and "request_id". The number keeps its text,
  // 1.50, and of the two control bytes only \x01 is escaped while \x7f goes out raw.
  fields.set("ok", Value::string("mine"));
  fields.set("request_id", Value::number_text("1.50"));
  fields.set("zz", Value::string("tab\tdel\x7f\x01"));
  SupervisorResponse r = SupervisorResponse::success("a", fields);
  r.with_session("s-1", 2);
  EXPECT_EQ(write_response_line(r),
            "{\"generation\":2,\"ok\":\"mine\",\"request_id\":1.50,\"session_id\":\"s-1\","
            "\"supervisor_protocol_version\":1,\"zz\":\"tab\\tdel\x7f\\u0001\"}");

  ErrorInfo e = ErrorInfo::make("x", true, "m");
  // Error extras follow the opposite rule: "message" cannot replace the error's own text, while
  // the unknown key "hint" joins the object.
  e.extra = Value::object();
  e.extra.set("message", Value::string("not mine"));
  e.extra.set("hint", Value::number_text("3"));
  EXPECT_EQ(write_response_line(SupervisorResponse::failure(std::nullopt, e)),
            "{\"error\":{\"code\":\"x\",\"hint\":3,\"message\":\"m\",\"retryable\":true,\"traceback\":\"\"},"
            "\"ok\":false,\"request_id\":null,\"supervisor_protocol_version\":1}");

  // A text that cannot be written gives the fixed line.
  EXPECT_EQ(write_response_line(SupervisorResponse::success("a", Value::string("\xff"))),
            write_response_line(SupervisorResponse::success("a", Value())));
  // The byte \xff is never valid UTF-8, so the object cannot be serialised and the whole response
  // is replaced, including its id.
  Value bad = Value::object();
  bad.set("t", Value::string("\xff"));
  EXPECT_STREQ(write_response_line(SupervisorResponse::success("a", bad)).c_str(), FALLBACK_RESPONSE_LINE);
}

TEST(Protocol, BlankLinesAndQuotedLiterals) {
  // Beyond ASCII these are U+3000, U+00A0 and U+2003; \x0b is the vertical tab.
  for (const char* blank : {"", " ", "\t \t", "\xE3\x80\x80", "\xC2\xA0 \xE2\x80\x83", "\x0b"})
    EXPECT_TRUE(is_blank_line(blank)) << blank;
  // U+200B, the zero width space, lacks the Unicode White_Space property, so a line holding just
  // that is not blank.
  for (const char* not_blank : {"x", " {} ", "\xE2\x80\x8B"}) EXPECT_FALSE(is_blank_line(not_blank)) << not_blank;
  EXPECT_EQ(quoted_literal("r-1"), "\"r-1\"");
  EXPECT_EQ(quoted_literal("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}
