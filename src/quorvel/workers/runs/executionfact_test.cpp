// Execution ids and marker files, with the worker's own module as the other
// process that reads the same clock.
#include "quorvel/workers/runs/executionfact.h"
#include "testpaths.h"

#include "core/process.h"
#include "core/scopedtree.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace quorvel::executionfact {
namespace {

// Reads the same clock as new_id(), so its values can bracket the start times held in ids.
long long steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The first 16 digits are 0xff, a start time of 255. The remaining 32 only need to be lowercase
// hex, as valid_id does not check the UUID version.
const std::string ID = "00000000000000ff" + std::string("0123456789abcdef") + "4123456789abcdef";
const std::string KEY = "0123456789abcdef0123456789abcdef";

// Gives each test its own folder and removes it afterwards.
class Markers : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    dir = quorvel::core::new_temp_dir("qv-execfact");
  }
  // One test takes write permission away from the folder; it is restored first, since the marker
  // in it could not be deleted otherwise.
  void TearDown() override {
    ::chmod(dir.c_str(), 0700);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Goes around write(), which refuses invalid ids, so that malformed contents can be planted.
  void put(const std::string& bytes) { std::ofstream(dir / (".execution-" + KEY), std::ios::binary) << bytes; }
};

TEST(ExecutionFact, KeysAndIds) {
  struct Case {
    std::string value;
    bool watch, id;
  };
  std::vector<Case> cases = {
      {std::string(32, 'a'), true, false},
      {KEY, true, false},
      {ID, false, true},
      {std::string(32, 'A'), false, false},
      {std::string(48, 'F'), false, false},
      {std::string(32, 'g'), false, false},
      {std::string(31, 'a'), false, false},
      {std::string(33, 'a'), false, false},
      {std::string(47, '0'), false, false},
      {std::string(49, '0'), false, false},
      {"", false, false},
      {" " + std::string(31, 'a'), false, false},
      {std::string(31, 'a') + '\0', false, false},
      {ID.substr(0, 46) + "\xc3\xa9", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_watch(c.value), c.watch) << c.value;
    EXPECT_EQ(valid_id(c.value), c.id) << c.value;
  }
  EXPECT_EQ(started_ns(ID), 255);
  // All 64 bits set lies beyond the signed range, so the result is clamped instead of turning
  // negative.
  EXPECT_EQ(started_ns("ffffffffffffffff" + ID.substr(16)), std::numeric_limits<long long>::max());
  for (const char* bad : {"", "x", "00000000000000FF0123456789abcdef4123456789abcdef"}) EXPECT_EQ(started_ns(bad), 0);
}

TEST(ExecutionFact, NewIdsAndKeys) {
  // Readings before and after enclose both ids, so each start time must lie between them.
  long long before = steady_ns();
  std::string a = new_id(), b = new_id();
  long long after = steady_ns();
  for (const auto& v : {a, b}) {
    ASSERT_TRUE(valid_id(v)) << v;
    // Sixteen clock digits come first, so digit 12 of the UUID is at index 28.
    EXPECT_EQ(v[28], '4') << v;  // the UUID part is version 4
    EXPECT_LE(before, started_ns(v));
    EXPECT_LE(started_ns(v), after);
  }
  // Only the random parts must differ; two quick calls may read the same clock value, hence also
  // the "less or equal" below.
  EXPECT_NE(a.substr(16), b.substr(16));
  EXPECT_LE(started_ns(a), started_ns(b));
  std::string k = new_watch();
  EXPECT_TRUE(valid_watch(k)) << k;
  EXPECT_NE(k, new_watch());
}

TEST(ExecutionFact, WorkerIdsStartOnTheEnginesClock) {
  core::SpawnOptions so;
  so.argv = {QUORVEL_TEST_PYTHON, "-B", "-c",
             "import sys; sys.path.insert(0, sys.argv[1]); import executionfact; print(executionfact.new_id())",
             (std::string(QUORVEL_SOURCE_DIR) + "/worker")};
  so.stdin_mode = core::Stdio::Null;
  // The child runs entirely between the two readings, so its id falls between them only if both
  // processes share one clock.
  long long before = steady_ns();
  core::RunResult r = core::run_process(so, std::chrono::seconds(60));
  long long after = steady_ns();
  ASSERT_EQ(r.status, 0) << r.err;
  // Python's print ends the line with a newline, which would make the id invalid.
  std::string id = r.out.substr(0, r.out.find('\n'));
  ASSERT_TRUE(valid_id(id)) << r.out;
  EXPECT_LE(before, started_ns(id));
  EXPECT_LE(started_ns(id), after);
}

TEST_F(Markers, WriteAndReadBack) {
  EXPECT_EQ(marker_path(dir, KEY), dir / (".execution-" + KEY));
  ASSERT_TRUE(write(dir, KEY, ID));
  std::ifstream in(marker_path(dir, KEY), std::ios::binary);
  // Reads the raw bytes, so a trailing newline or other addition would show.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, ID);
  EXPECT_EQ(read(dir, KEY), ID);
  std::string other = new_id();
  // Writing again under the same key replaces the former id.
  ASSERT_TRUE(write(dir, KEY, other));
  EXPECT_EQ(read(dir, KEY), other);
}

TEST_F(Markers, InvalidIdentitiesAndUnwritablePlaces) {
  // The "../" key has exactly 32 characters, so it is its characters and not its length that get
  // it refused; a key can therefore not lead out of the folder.
  for (const std::string& key : {std::string(32, 'A'), std::string(31, 'a'), "../" + std::string(29, 'a'),
                                 std::string()}) {
    try {
      marker_path(dir, key);
      ADD_FAILURE() << "accepted " << key;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Invalid execution observation identity");
    }
    EXPECT_FALSE(write(dir, key, ID)) << key;
    EXPECT_FALSE(read(dir, key)) << key;
  }
  for (const std::string& id : {std::string(48, 'A'), ID + "0", ID.substr(1), std::string()})
    EXPECT_FALSE(write(dir, KEY, id)) << id;
  // The refused calls must not leave even an empty marker behind.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_FALSE(write(dir / "missing" / "deeper", KEY, ID));
  // Root ignores the permission bits, so the check would fail there.
  if (::geteuid() != 0) {
    ::chmod(dir.c_str(), 0500);
    EXPECT_FALSE(write(dir, KEY, ID));
  }
}

TEST_F(Markers, ContentsThatReadAsAbsent) {
  struct Case {
    std::string bytes;
    bool reads;
  };
  // The near misses matter most: a newline makes 49 bytes, a doubled id is cut at 49, and the NUL
  // and non-ASCII cases keep the right length of 48 and fail only on their characters.
  std::vector<Case> cases = {
      {ID, true},
      {ID + "\n", false},
      {ID + "0", false},
      {ID + ID, false},
      {ID.substr(0, 47), false},
      {"00000000000000FF" + ID.substr(16), false},
      {std::string(), false},
      {ID.substr(0, 46) + "\xc3\xa9", false},
      {std::string(48, '\xff'), false},
      {std::string(ID.data(), 24) + std::string(1, '\0') + ID.substr(25), false},
  };
  for (const auto& c : cases) {
    put(c.bytes);
    EXPECT_EQ(read(dir, KEY).has_value(), c.reads) << c.bytes;
  }
  fs::remove(marker_path(dir, KEY));
  EXPECT_FALSE(read(dir, KEY));
  // On Linux a directory can be opened for reading but the read itself fails, which covers the
  // error path after a successful open.
  fs::create_directory(marker_path(dir, KEY));  // not a file
  EXPECT_FALSE(read(dir, KEY));
}

}  // namespace
}  // namespace quorvel::executionfact
