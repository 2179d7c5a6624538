/*
 * Checks the port memory and the safe-start flag, first as pure functions over tables of cases and
 * then through real files in temporary folders. The table tests pin the exact accepted text and
 * the edges of each range. The file tests run their steps in order on one path, each step relying
 * on what the previous one left there, and also cover a folder standing where the file should be
 * and a missing configuration folder.
 */
#include "launchstate.h"
#include "testsupport.h"

#include "core/testtemp.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <set>

namespace quorvel::shell::launchstate {
namespace {

using testsupport::slurp;
using testsupport::write;

// Each text maps to the state it must give, or to none when the whole file is refused. A bad
// misses value refuses the file even if its port is good.
TEST(DesktopPort, AcceptedFormsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<DesktopPortState> state;
  };
  using S = DesktopPortState;
  // The edges are tested from both sides: port 1024 passes and 1023 fails, misses 4294967295
  // passes and 4294967296 fails. U+3000 and U+2028 are white space outside ASCII, so the trimming
  // has to know Unicode. A port of 23456.0 fails because it is parsed as a floating-point number.
  const std::vector<Case> cases = {
      {"{\"misses\":0,\"port\":23456}\n", S{23456, 0}},
      {"{\"port\":23456}", S{23456, 0}},
      {"{\"port\":23456,\"misses\":2}", S{23456, 2}},
      {" \n\t\u3000{ \"port\" : 23456 , \"misses\" : 1 }\r\n\u2028 ", S{23456, 1}},
      // Other keys are skipped whatever they hold, given twice included.
      {"{\"port\":23456,\"note\":[1,{\"port\":1}],\"note\":null}", S{23456, 0}},
      {"[23456]", S{23456, 0}},
      {"[23456,4294967295]", S{23456, 4294967295u}},
      {"{\"port\":1024}", S{1024, 0}},
      {"{\"port\":65535}", S{65535, 0}},
      // Refused.
      {"{\"port\":1023}", std::nullopt},
      {"{\"port\":80}", std::nullopt},
      {"[80,0]", std::nullopt},
      {"{\"port\":70000}", std::nullopt},
      {"{\"port\":-1}", std::nullopt},
      {"{\"port\":23456.0}", std::nullopt},
      {"{\"port\":\"23456\"}", std::nullopt},
      {"{\"port\":null}", std::nullopt},
      {"{\"misses\":0}", std::nullopt},
      {"{\"port\":23456,\"misses\":4294967296}", std::nullopt},
      {"{\"port\":23456,\"misses\":-1}", std::nullopt},
      {"{\"port\":23456,\"misses\":null}", std::nullopt},
      {"{\"port\":23456,\"misses\":true}", std::nullopt},
      {"{\"port\":23456,\"port\":23456}", std::nullopt},
      {"{\"port\":23456,\"misses\":0,\"misses\":0}", std::nullopt},
      {"[]", std::nullopt},
      {"[23456,0,0]", std::nullopt},
      {"[\"23456\"]", std::nullopt},
      {"23456", std::nullopt},
      {"\"23456\"", std::nullopt},
      {"{\"port\":23456} x", std::nullopt},
      {"{\"port\":23456}{}", std::nullopt},
      {"", std::nullopt},
      {"{\"port\":23456,}", std::nullopt},
      {"{\"port\":23456,\"x\":\"\xff\"}", std::nullopt},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the failing text in the report, as every case shares the same expectation line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_desktop_port(c.text), c.state);
  }
}

// Pins the written bytes, then follows one file through creation, replacement and a replacement
// that must fail.
TEST(DesktopPort, WrittenFormReadsBack) {
  EXPECT_EQ(desktop_port_text({27001, 0}), "{\"misses\":0,\"port\":27001}\n");
  // The largest count must be printed in full as an unsigned number.
  EXPECT_EQ(desktop_port_text({1024, 4294967295u}), "{\"misses\":4294967295,\"port\":1024}\n");

  const fs::path dir = core::test_temp_dir("shell-port") / "config" / "com.quorvel.quorvel";
  const auto path = desktop_port_path(dir);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / "desktop-port");
  // None of the folders exists yet, and a missing file reads as no state.
  EXPECT_EQ(read_desktop_port(path), std::nullopt);
  // The missing folders are made; nothing but the file is left.
  write_desktop_port(path, {27001, 2});
  EXPECT_EQ(slurp(*path), "{\"misses\":2,\"port\":27001}\n");
  EXPECT_EQ(read_desktop_port(path), (DesktopPortState{27001, 2}));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  // A leftover desktop-port.tmp would show up in this set, so equality also proves that the rename
  // took place.
  EXPECT_EQ(names, std::set<std::string>{"desktop-port"});
  // A stale temporary file is truncated by the next write.
  write(dir / "desktop-port.tmp", std::string(100, 'x'));
  write_desktop_port(path, {27002, 0});
  // The 100 stale bytes are more than the new text, so a write without truncation would leave a
  // tail of x behind.
  EXPECT_EQ(slurp(*path), "{\"misses\":0,\"port\":27002}\n");
  EXPECT_FALSE(fs::exists(dir / "desktop-port.tmp"));

  // A folder where the file would be: nothing is read, the write fails quietly.
  fs::remove(*path);
  fs::create_directories(*path / "inside");
  // A folder opens no text to parse, so this reads the same as a missing file.
  EXPECT_EQ(read_desktop_port(path), std::nullopt);
  write_desktop_port(path, {27003, 0});
  EXPECT_TRUE(fs::is_directory(*path));
  // The temporary file was written in full before the rename onto the folder failed, so this
  // checks the clean-up after that failure.
  EXPECT_FALSE(fs::exists(dir / "desktop-port.tmp"));

  // No configuration folder: no path, nothing read or written.
  EXPECT_EQ(desktop_port_path(std::nullopt), std::nullopt);
  EXPECT_EQ(read_desktop_port(std::nullopt), std::nullopt);
  // There is no result to check: the call only has to return without touching an empty path.
  write_desktop_port(std::nullopt, {27004, 0});
}

TEST(DesktopPort, PreferredPortIsTheRememberedOneElseRandomInRange) {
  // The remembered port is tried again even after 2 misses; moving away from it is decided by
  // port_outcome alone.
  EXPECT_EQ(choose_preferred_port(DesktopPortState{23456, 2}), 23456);
  std::set<uint16_t> seen;
  // Every draw must lie in the range, so an ASSERT stops at the first one outside it.
  for (int i = 0; i < 2000; ++i) {
    uint16_t p = choose_preferred_port(std::nullopt);
    ASSERT_GE(p, 20000);
    ASSERT_LE(p, 29999);
    seen.insert(p);
  }
  // 2000 draws from 10000 ports give about 1810 different ones on average. The bound of 1500
  // leaves room for chance but fails a source that repeats itself or covers only a narrow range.
  EXPECT_GT(seen.size(), 1500u);
}

// Covers the decision itself by table, then checks that the file is touched only when there is a
// new state.
TEST(DesktopPort, OutcomeOfALaunch) {
  struct Case {
    const char* what;
    uint16_t preferred, bound;
    std::optional<DesktopPortState> remembered;
    std::optional<DesktopPortState> written;
  };
  using S = DesktopPortState;
  // In the last column none means that nothing is written, not that the state is erased. The moves
  // happen at 2 + 1 = 3 misses and also at 7 + 1 = 8, so the threshold is a minimum and not an
  // exact match. With port 1000 bound, the count grows to 3 but the old port stays.
  const std::vector<Case> cases = {
      {"remembered port hit, no misses: nothing written", 23456, 23456, S{23456, 0}, std::nullopt},
      {"remembered port hit after misses", 23456, 23456, S{23456, 2}, S{23456, 0}},
      {"random port hit", 27001, 27001, std::nullopt, S{27001, 0}},
      {"random port missed: nothing written", 27001, 40000, std::nullopt, std::nullopt},
      {"first miss", 23456, 51234, S{23456, 0}, S{23456, 1}},
      {"second miss", 23456, 51234, S{23456, 1}, S{23456, 2}},
      {"third miss moves to the actual port", 23456, 51234, S{23456, 2}, S{51234, 0}},
      {"a miss past the third too", 23456, 51234, S{23456, 7}, S{51234, 0}},
      {"an actual port below 1024 is never adopted", 23456, 1000, S{23456, 2}, S{23456, 3}},
      {"the count stops at its top", 23456, 1000, S{23456, 4294967295u}, S{23456, 4294967295u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(port_outcome(c.preferred, c.bound, c.remembered), c.written);
  }

  // Through the file: a hit with no misses leaves the file as it was.
  const fs::path dir = core::test_temp_dir("shell-port-outcome");
  const auto path = desktop_port_path(dir);
  write(*path, " {\"port\":23456} \n");
  record_port_outcome(path, 23456, 23456, read_desktop_port(path));
  // The odd spacing and the absent misses would both be lost in a rewrite, so identical bytes
  // prove that none happened.
  EXPECT_EQ(slurp(*path), " {\"port\":23456} \n");
  record_port_outcome(path, 23456, 51234, read_desktop_port(path));
  // The file named no misses, which reads as 0, so this miss makes 1.
  EXPECT_EQ(slurp(*path), "{\"misses\":1,\"port\":23456}\n");
  // A damaged file stays damaged after a missed random port.
  write(*path, "[1,2,3]");
  record_port_outcome(path, 27001, 40000, read_desktop_port(path));
  // Three elements are one too many, so nothing is remembered. Port 27001 then counts as a random
  // draw, and missing it writes nothing over the damaged text.
  EXPECT_EQ(slurp(*path), "[1,2,3]");
}

TEST(SafeStart, TimesAndForms) {
  struct Case {
    std::string text;
    std::optional<uint64_t> time;
  };
  // The largest 64-bit value passes and the next one is refused instead of wrapping to 0. One
  // leading plus is accepted, but a second sign, an exponent, a hexadecimal prefix or a space
  // between digits is not.
  const std::vector<Case> cases = {
      {"1700000000\n", 1700000000u},
      {"+1700000000", 1700000000u},
      {" \t1700000000\r\n\u3000", 1700000000u},
      {"0", 0u},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"17e8", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_safe_start_time(c.text), c.time);
  }
}

// Each case writes a flag and consumes it twice: the first answer depends on the text, the second
// must be false.
TEST(SafeStart, ConsumedOnceWhateverItHolds) {
  const fs::path dir = core::test_temp_dir("shell-safe") / "config";
  const auto path = safe_start_once_path(dir);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir / "safe-start-once");
  // A fixed time passed in as the clock makes the ages below exact to the second.
  const uint64_t now = 1700000000;
  struct Case {
    std::string text;
    bool granted;
  };
  // An age of 600 is granted and 601 is not; one second in the future is refused. The last text
  // holds bytes that are not UTF-8, so it is refused before any number is read.
  const std::vector<Case> cases = {
      {std::to_string(now) + "\n", true},
      {std::to_string(now - 600) + "\n", true},
      {std::to_string(now - 601) + "\n", false},
      {std::to_string(now + 1) + "\n", false},
      {"+" + std::to_string(now - 10), true},
      {"-" + std::to_string(now), false},
      {"soon", false},
      {"", false},
      {"\xff\xfe" + std::to_string(now), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fs::create_directories(dir);
    write(*path, c.text);
    EXPECT_EQ(consume_safe_start_once(path, now), c.granted);
    // Checked for refused flags as well as granted ones: the file must go in both cases.
    EXPECT_FALSE(fs::exists(*path));
    // A second consumption right after grants nothing.
    EXPECT_FALSE(consume_safe_start_once(path, now));
  }

  // Written by the retry, then honoured once.
  fs::remove_all(dir);
  // The folder was just removed, so this succeeds only if the writer makes it again.
  EXPECT_TRUE(write_safe_start_once(path, now));
  EXPECT_EQ(slurp(*path), std::to_string(now) + "\n");
  // now + 600 is the last second at which the flag still counts.
  EXPECT_TRUE(consume_safe_start_once(path, now + 600));
  EXPECT_FALSE(fs::exists(*path));

  // Something that cannot be read as a file is removed too.
  fs::create_directories(*path);
  // The path now names an empty folder: reading it fails, yet it exists, so it is removed and no
  // safe start is granted.
  EXPECT_FALSE(consume_safe_start_once(path, now));
  EXPECT_FALSE(fs::exists(*path));

  // No configuration folder: never a safe start, nothing written.
  EXPECT_EQ(safe_start_once_path(std::nullopt), std::nullopt);
  EXPECT_FALSE(write_safe_start_once(std::nullopt, now));
  EXPECT_FALSE(consume_safe_start_once(std::nullopt, now));
  // A flag that cannot be written says so.
  fs::create_directories(*path);
  // A folder cannot be opened for writing, and the flag is written straight to its path, so the
  // failure reaches the caller.
  EXPECT_FALSE(write_safe_start_once(path, now));
}

TEST(SafeStart, ClockIsUnixSeconds) {
  // time() reads the kernel's coarse clock, which may lag the precise one
  // by a tick: across a second's turn the precise seconds can be one ahead.
  const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
  // Taken between two readings of time(), so the test needs no fixed date and tolerates a second
  // passing while it runs.
  const uint64_t now = now_unix_secs();
  const uint64_t after = static_cast<uint64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after + 1);
}

}  // namespace
}  // namespace quorvel::shell::launchstate
