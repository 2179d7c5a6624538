/*
 * Pins the run-code table from the outside: its size, the exit code and status behind sampled
 * codes, message filling, the JSON payload and the folding of child statuses. The table test walks
 * CODES and looks each one up in MESSAGES, using placeholders() to compare the two languages. The
 * remaining tests build RunError or call message_for directly, so a change of wording, key order
 * or default exit code shows up here.
 */
#include "quorvel/native/runcodes.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace rc = quorvel::runcodes;
using quorvel::core::Json;

namespace {

// Returns a set, so two translations may use their fields in a different order or repeat one and
// still compare equal.
std::set<std::string> placeholders(const std::string& text) {
  std::set<std::string> out;
  // Group 1 leaves the braces out: "({seconds}s)" yields "seconds".
  static const std::regex re(R"(\{([a-z_]+)\})");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.insert((*it)[1].str());
  return out;
}

TEST(RunCodes, TableIsClosedAndBothLanguagesNameTheSamePlaceholders) {
  ASSERT_EQ(rc::CODES.size(), 39u);
  ASSERT_EQ(rc::MESSAGES.size(), 39u);
  for (const auto& code : rc::CODES) {
    const auto& t = rc::MESSAGES.at(code);
    EXPECT_FALSE(t.zh.empty()) << code;
    EXPECT_FALSE(t.en.empty()) << code;
    EXPECT_EQ(placeholders(t.zh), placeholders(t.en)) << code;
  }
  // Exit codes and statuses of the table, the default 4 included.
  const std::vector<std::tuple<const char*, int, int>> rows = {
      {rc::RUN_COMMAND_MISSING, 2, 400},       {rc::NATIVE_HANDOFF_INVALID, 4, 404},
      {rc::NATIVE_ATTACH_CANCELLED, 3, 409},   {rc::NATIVE_AUTH_FAILED, 4, 403},
      {rc::NATIVE_RELAY_FAILED, 4, 502},       {rc::NATIVE_PROCESS_NOT_OWNED, 2, 409},
      {rc::NATIVE_INPUT_INVALID, 2, 400},      {rc::DESKTOP_RUN_LAUNCH_INVALID, 2, 400},
      {rc::NATIVE_SESSION_OFFLINE, 4, 409},    {rc::NO_FIGURE_CAPTURED, 4, 400},
      {rc::NATIVE_SESSION_UNKNOWN, 4, 404},    {rc::ENVIRONMENT_IN_USE_BY_NATIVE_SESSION, 4, 400}};
  for (const auto& [code, exit, status] : rows) {
    EXPECT_EQ(rc::RunError(code).exit_code(), exit) << code;
    EXPECT_EQ(rc::RunError(code).status(), status) << code;
  }
  // The exit code 4 checked for this code above is therefore the default, not an entry of its own.
  EXPECT_EQ(rc::EXIT_FOR_CODE.count(rc::NO_FIGURE_CAPTURED), 0u);
}

TEST(RunCodes, MessagesFillTheirFieldsOrStayAsStored) {
  // "fr" has no text of its own here; the Chinese one is used.
  EXPECT_EQ(rc::message_for(rc::NATIVE_ATTACH_TIMEOUT, "fr", {{"seconds", 300}}),
            "等 Quorvel 桌面连接超时（300s）——你的脚本一行都没有运行。");
  EXPECT_EQ(rc::message_for(rc::NATIVE_ATTACH_TIMEOUT, "en"),
            "Timed out waiting for the Quorvel desktop to connect ({seconds}s) — not a single line of your script "
            "was run.");
  // One missing field leaves the whole template unfilled: {version} stays although its value was
  // given.
  EXPECT_EQ(rc::message_for(rc::UNSUPPORTED_PYTHON_VERSION, "en", {{"version", "3.9.18"}}),
            "This Python is {version}; Quorvel Run needs {minimum} or newer.");
  EXPECT_EQ(rc::RunError(rc::UNSUPPORTED_PYTHON_VERSION, {{"version", "3.9.18"}, {"minimum", "3.10"}}).message(),
            "这个 Python 是 3.9.18，Quorvel Run 需要 3.10 或更高。");
  EXPECT_THROW(rc::message_for("no_such_code"), std::out_of_range);
  EXPECT_THROW(rc::RunError("no_such_code"), std::out_of_range);
}

TEST(RunCodes, PayloadKeepsItsOwnKeysAndFlattensTheFields) {
  Json p = rc::RunError(rc::NATIVE_ATTACH_TIMEOUT, {{"seconds", 300}, {"rejected", 2}}).payload();
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // The order is part of the check: own keys first, then the fields in the order they were given.
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "code", "error", "params", "seconds", "rejected"}));
  EXPECT_EQ(p["ok"], false);
  EXPECT_EQ(p["params"], (Json{{"seconds", 300}, {"rejected", 2}}));
  EXPECT_EQ(p["seconds"], 300);
  // This field shares its name with a key of the payload. The payload's own "code" wins, and the
  // value 1 survives only under "params", hence four keys instead of five.
  Json b = rc::RunError(rc::BRIDGE_CHILD_EXITED, {{"code", 1}}).payload();
  EXPECT_EQ(b["code"], "bridge_child_exited");
  EXPECT_EQ(b["params"], (Json{{"code", 1}}));
  EXPECT_EQ(b["error"], "你的 Python 还没连上控制通道就退出了（退出码 1）。");
  EXPECT_EQ(b.size(), 4u);
}

TEST(RunCodes, ChildStatusFoldsSignals) {
  // A negative status is a signal number, folded to 128 plus the signal: -2 gives 130.
  EXPECT_EQ(rc::exit_code_of(-2), 130);
  EXPECT_EQ(rc::exit_code_of(-9), 137);
  EXPECT_EQ(rc::exit_code_of(0), 0);
  EXPECT_EQ(rc::exit_code_of(3), 3);
}

}  // namespace
