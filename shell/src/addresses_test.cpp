/*
 * Pins the address functions to exact strings and verdicts. The functions depend on their
 * arguments alone, so the tests need no window, engine or fixture. Where many inputs share one
 * expectation form, a table of cases is walked by a loop; parsing and script quoting are checked
 * with single expectations instead.
 */
#include "addresses.h"

#include <gtest/gtest.h>

namespace quorvel::shell::addresses {
namespace {

const std::string NONCE(64, 'a');

// The case with "é" shows two things: the letter is encoded as its two UTF-8 bytes, and '-', '.',
// '_' and '~' are encoded as well, although URLs allow them unescaped.
TEST(EngineUrl, QueryPartsInOrderAndEncoded) {
  struct Case {
    EngineQuery query;
    std::string expected;
  } cases[] = {
      {{}, "http://127.0.0.1:24567/#dnonce=" + NONCE},
      {{"fig_1", std::nullopt, std::nullopt, "en-US"}, "http://127.0.0.1:24567/?open=fig%5F1&lang=en-US#dnonce=" + NONCE},
      {{std::nullopt, "sub/plot a.py", std::string(32, 'f'), std::nullopt},
       "http://127.0.0.1:24567/?pick=sub%2Fplot%20a%2Epy&native=" + std::string(32, 'f') + "#dnonce=" + NONCE},
      {{"é-._~", std::nullopt, std::nullopt, std::nullopt}, "http://127.0.0.1:24567/?open=%C3%A9%2D%2E%5F%7E#dnonce=" + NONCE},
      {{std::nullopt, std::nullopt, std::nullopt, "zh-CN"}, "http://127.0.0.1:24567/?lang=zh-CN#dnonce=" + NONCE},
      // A stem wins over a script.
      {{"s", "p.py", std::nullopt, std::nullopt}, "http://127.0.0.1:24567/?open=s#dnonce=" + NONCE},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_url(24567, c.query, NONCE), c.expected);
}

TEST(RescuePage, AbsoluteWithEncodedMessageAndLog) {
  EXPECT_EQ(rescue_page("a b\n(1)", "/tmp/x y/sidecar.log", true),
            "quorvel://localhost/error.html?msg=a%20b%0A%281%29&log=%2Ftmp%2Fx%20y%2Fsidecar%2Elog&lang=en-US");
  // Empty texts still leave "msg=" and "log=" in the address, so the set of parameters does not
  // change with the input.
  EXPECT_EQ(rescue_page("", "", false), "quorvel://localhost/error.html?msg=&log=&lang=zh-CN");
}

TEST(ClassifyNavigation, Verdicts) {
  using N = Navigation;
  struct Case {
    const char* url;
    std::optional<uint16_t> port;
    N expected;
  } cases[] = {
      {"quorvel://localhost/splash.html?lang=zh-CN", 24567, N::Allow},
      {"quorvel://localhost/error.html?msg=x", std::nullopt, N::Allow},
      {"QUORVEL://LOCALHOST/connect.html", std::nullopt, N::Allow},
      {"quorvel://other/splash.html", 24567, N::Deny},
      {"http://127.0.0.1:24567/", 24567, N::Allow},
      {"http://127.0.0.1:24567/?open=a#dnonce=b", 24567, N::Allow},
      {"http://127.0.0.1:24567", 24567, N::Allow},
      {"http://127.0.0.1:24567/index.html", 24567, N::Deny},
      {"http://127.0.0.1:24568/", 24567, N::Deny},
      {"http://127.0.0.1/", 24567, N::Deny},
      {"http://127.0.0.1:24567/", std::nullopt, N::Deny},
      {"https://example.com/paper", 24567, N::External},
      {"https://127.0.0.1:24567/", 24567, N::External},
      {"mailto:authors@example.com", 24567, N::External},
      {"http://localhost:24567/", 24567, N::External},
      {"http://example.com/", std::nullopt, N::External},
      {"file:///etc/passwd", 24567, N::Deny},
      {"data:text/html,hi", 24567, N::Deny},
      {"about:blank", 24567, N::Deny},
      {"javascript:alert(1)", 24567, N::Deny},
      {"127.0.0.1:24567/", 24567, N::Deny},
      {"no scheme", 24567, N::Deny},
      {"", 24567, N::Deny},
  };
  // The address is added to the failure message, since the loop's line number alone would not tell
  // which case failed.
  for (const Case& c : cases) EXPECT_EQ(classify_navigation(c.url, c.port), c.expected) << c.url;
}

TEST(ParseUrl, AuthorityAndParts) {
  auto u = parse_url("HTTP://User:pw@127.0.0.1:8080/a/b?x=1#frag");
  // ASSERT rather than EXPECT, so the test stops here before an empty result is dereferenced
  // below.
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(*u->host, "127.0.0.1");
  EXPECT_EQ(*u->port, 8080u);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(*u->query, "x=1");
  EXPECT_EQ(*u->fragment, "frag");
  u = parse_url("http://[::1]:9/");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u->host, "[::1]");
  EXPECT_EQ(*u->port, 9u);
  // Three separate refusals: a number above 65535, a character that is not a digit, and text
  // without a scheme.
  EXPECT_FALSE(parse_url("http://127.0.0.1:99999/"));
  EXPECT_FALSE(parse_url("http://127.0.0.1:8a/"));
  EXPECT_FALSE(parse_url("//127.0.0.1/"));
}

TEST(JsStringLiteral, EscapesAndRefusal) {
  EXPECT_EQ(js_string_literal("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
  EXPECT_EQ(js_string_literal("a\nb\x01"), "\"a\\nb\\u0001\"");
  // The byte 0xFF cannot occur in UTF-8, so this takes the path that returns the empty literal.
  EXPECT_EQ(js_string_literal("\xff"), "''");
  EXPECT_EQ(location_replace_script("http://127.0.0.1:1/#dnonce=x"),
            "window.location.replace(\"http://127.0.0.1:1/#dnonce=x\")");
}

}  // namespace
}  // namespace quorvel::shell::addresses
