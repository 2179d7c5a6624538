/*
 * Checks which log arguments come out marked as plain text and which stay unmarked, and that the
 * right to make a mark stays in one place. The first test builds a table through the maker
 * functions, then registers one route rule and looks it up again. The second reads the source tree
 * as text at run time, so it depends on QUORVEL_SOURCE_DIR pointing at the sources.
 */
#include "quorvel/base/logsafe.h"

#include <gtest/gtest.h>

#include <array>

namespace quorvel::logsafe {
namespace {

constexpr std::array<std::string_view, 2> LOGSAFE_TEST_FORMATS = {"pdf", "png"};

TEST(LogSafe, MarksOnlyMembersOfTheGivenSet) {
  struct Case {
    log::Arg arg;
    bool plain;
    const char* text;
  };
  // A vector of strings reaches the span overload of `known`, while the set below reaches the
  // std::set overload, so both paths are exercised.
  const std::vector<std::string> owned = {"platform", "openssl"};
  const std::set<std::string> codes = {"pip_failed"};
  std::vector<Case> cases = {
      {known("pdf", LOGSAFE_TEST_FORMATS), true, "pdf"},
      {known("gif", LOGSAFE_TEST_FORMATS), false, "gif"},
      {known("openssl", owned), true, "openssl"},
      {known("/home/u/x.py", owned), false, "/home/u/x.py"},
      {known("成功", {"成功", "失败"}), true, "成功"},
      {known("pip_failed", codes), true, "pip_failed"},
      {known("", codes), false, ""},
      {known("GET", HTTP_METHODS), true, "GET"},
      {known("get", HTTP_METHODS), false, "get"},
      {known_each({"pdf", "png"}, LOGSAFE_TEST_FORMATS), true, "pdf, png"},
      {known_each({"pdf", "my figure"}, LOGSAFE_TEST_FORMATS), false, "pdf, my figure"},
      {known_each({}, LOGSAFE_TEST_FORMATS), true, ""},
      {route(std::nullopt), true, "<no-route>"},
      {route(std::string("/api/unregistered/<x>")), false, "/api/unregistered/<x>"},
      {version("v1.2.3rc4"), true, "v1.2.3rc4"},
      {version("0.21.1"), true, "0.21.1"},
      {version("1.2.3.post7"), true, "1.2.3.post7"},
      {version("1.2.dev3"), true, "1.2.dev3"},
      {version("1.2.3-beta"), false, "1.2.3-beta"},
      {version("1.2.3.4.5"), false, "1.2.3.4.5"},
      {version("1234567.1"), false, "1234567.1"},
      {version("1.2rc"), false, "1.2rc"},
      {version(""), false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.arg.plain(), c.plain) << c.text;
    // The text is compared for unmarked rows too: a value that is refused a mark still has to keep
    // its text.
    EXPECT_EQ(c.arg.text, c.text);
  }
  // Registration comes before the lookup because an unknown rule stays unmarked, as the
  // "/api/unregistered/<x>" row above shows.
  note_route_rule("/api/native/sessions/<session_id>");
  EXPECT_TRUE(route(std::string("/api/native/sessions/<session_id>")).plain());
  // Numbers are plain on their own.
  EXPECT_TRUE(log::Arg(42).plain());
  EXPECT_FALSE(log::Arg(std::string("text")).plain());
}

}  // namespace
}  // namespace quorvel::logsafe

#include "testpaths.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvel::logsafe {
namespace {

// The mark's key is named nowhere but in the log module and here: any other
// file that wanted to make a plain text would have to name it.
TEST(LogSafe, NoOtherFileMakesAMark) {
  namespace fs = std::filesystem;
  const fs::path top = QUORVEL_SOURCE_DIR;
  std::vector<std::string> found;
  for (const char* dir : {"src", "zudiruz", "shell", "fuzz", "bench"}) {
    if (!fs::exists(top / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(top / dir)) {
      const std::string ext = e.path().extension().string();
      // Only these three extensions are read, so the name in a build script or a text file is not
      // counted.
      if (!e.is_regular_file() || (ext != ".h" && ext != ".cpp" && ext != ".inc")) continue;
      std::ifstream f(e.path());
      std::stringstream ss;
      ss << f.rdbuf();
      // This is a plain substring search, so a mention in a comment counts as well. This file
      // finds itself through the literal here.
      if (ss.str().find("PlainKey") == std::string::npos) continue;
      found.push_back(fs::relative(e.path(), top).string());
    }
  }
  // Directory iteration has no fixed order, so the paths are sorted to match the alphabetical list
  // below.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"src/core/log.h", "src/quorvel/base/logsafe.cpp",
                                             "src/quorvel/base/logsafe_test.cpp"}));
  std::ifstream log_h(top / "src/core/log.h");
  std::stringstream text;
  text << log_h.rdbuf();
  const std::string s = text.str();
  // The opening brace in the pattern skips a mere forward declaration of the class.
  const size_t key = s.find("class PlainKey {");
  // Stops here when the class is not found, since substr below would throw on npos.
  ASSERT_NE(key, std::string::npos);
  const std::string body = s.substr(key, s.find("};", key) - key);
  // First and last position are equal for a single match, but also when there is none (both npos).
  // The next check rules out the second case.
  EXPECT_EQ(body.find("friend"), body.rfind("friend")) << "the key has one friend";
  EXPECT_NE(body.find("friend class ::quorvel::logsafe::Marks;"), std::string::npos);
  // Members of a class are private by default, so without this word they stay closed to all but
  // the friend.
  EXPECT_EQ(body.find("public"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::logsafe
