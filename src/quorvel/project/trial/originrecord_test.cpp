/*
 * Exercises the origin records: JSON files, each named by the SHA-256 of a figure's bytes, that
 * say which Python, matplotlib and backend made the figure. The tests write real files under a
 * temporary project, record them directly or through a hand-off payload, and then check both what
 * lookup answers and what the stored JSON holds. The fixture keeps the project in a figs folder
 * below the temporary root and puts the lock timeout back after each test, because that setting
 * outlives a single test.
 */
#include "quorvel/project/trial/originrecord.h"

#include "core/filelock.h"
#include "core/hashing.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

using namespace quorvel;
namespace fs = std::filesystem;
using core::Json;

namespace {

const Json FACTS = Json{{"python_version", "3.11.4"}, {"matplotlib_version", "3.8.0"}, {"backend", "agg"}};

class Origin : public quorvel::testing::TempFolders {
 protected:
  void SetUp() override {
    TempFolders::SetUp();
    dir_ = root_ / "figs";
    fs::create_directories(dir_);
  }
  // ABusyLockSkipsTheRecord shortens the timeout. Restoring 5000 ms here works even when that test
  // stops early at a failed ASSERT.
  void TearDown() override {
    originrecord::set_lock_timeout_for_tests(std::chrono::milliseconds(5000));
    TempFolders::TearDown();
  }
  // Returns the SHA-256 of the bytes, which is the key that record and lookup take. The stream is
  // a temporary, so the file is flushed and closed before the function returns.
  std::string write(const std::string& rel, const std::string& bytes) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << bytes;
    return core::sha256_hex(bytes);
  }
  // Wraps the products in an otherwise valid hand-off, so that a test varies nothing but the
  // products.
  Json payload(Json products) {
    return Json{{"schema", 1}, {"process", FACTS}, {"products", std::move(products)}, {"script", "plot.py"}};
  }
  fs::path dir_;
};

TEST_F(Origin, HandOffRecordsOnlyPngProductsInsideTheProject) {
  const std::string a = write("out/A.PNG", "png-a");
  write("b.pdf", "pdf");
  write("plot.py", "print(1)\n");
  // A directory with an image suffix: the name alone must not make it a product.
  fs::create_directories(dir_ / "folder.png");
  std::ofstream(root_ / "outside.png") << "x";
  // The link itself lies inside the project but its target does not, so it has to count as
  // skipped.
  fs::create_symlink(root_ / "outside.png", dir_ / "link.png");
  // Seven products go in and one is recorded. The upper-case .PNG passes; the PDF, the absolute
  // and the ../ path to the outside file, the link, the folder and the number 7 make up the six
  // skipped.
  Json r = originrecord::record_handoff(
      dir_, payload({"out/A.PNG", "b.pdf", (root_ / "outside.png").string(), "../outside.png", "link.png", "folder.png", 7}));
  EXPECT_EQ(r, (Json{{"recorded", 1}, {"skipped", 6}}));
  auto facts = originrecord::lookup(a, dir_);
  ASSERT_TRUE(facts);
  EXPECT_EQ(*facts, (Json{{"python_version", "3.11.4"}, {"matplotlib_version", "3.8.0"}, {"backend", "agg"},
                          {"recorded_by", "handoff"}}));
  std::ifstream in(originrecord::origin_dir() / (a + ".json"));
  Json file = Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  const Json& e = file["entries"][0];
  EXPECT_EQ(e["source_id"], "out/A.PNG");
  EXPECT_EQ(e["script"]["rel"], "plot.py");
  EXPECT_EQ(e["script"]["sha1"], core::sha1_hex("print(1)\n"));
  EXPECT_EQ(e["size_bytes"], 5);
  // 25 characters fit a UTC time to the second: 19 for YYYY-MM-DDTHH:MM:SS and 6 for the offset
  // +00:00.
  EXPECT_TRUE(e["recorded_at"].get<std::string>().size() == 25 && e["recorded_at"].get<std::string>().substr(19) == "+00:00");
  // One changed byte: no clue.
  EXPECT_FALSE(originrecord::lookup(write("out/A.PNG", "png-b"), dir_));
}

TEST_F(Origin, BadPayloadsAndFacts) {
  write("a.png", "x");
  // Five payloads, each with one thing wrong: an unknown schema, no process facts, a backend with
  // a parent step, a backend with a slash, and products given as bare text. Each one is refused as
  // a whole.
  for (Json p : {Json{{"schema", 2}, {"process", FACTS}, {"products", {"a.png"}}},
                 Json{{"schema", 1}, {"products", {"a.png"}}},
                 Json{{"schema", 1}, {"process", {{"python_version", "3.11"}, {"matplotlib_version", "3.8"}, {"backend", "a/../b"}}},
                      {"products", {"a.png"}}},
                 Json{{"schema", 1}, {"process", {{"python_version", "3.11"}, {"matplotlib_version", "3.8"}, {"backend", "x/y"}}},
                      {"products", {"a.png"}}},
                 Json{{"schema", 1}, {"process", FACTS}, {"products", "a.png"}}})
    EXPECT_EQ(originrecord::record_handoff(dir_, p)["reason"], "bad_payload") << p.dump();
  EXPECT_TRUE(originrecord::sanitize_process_facts(
      Json{{"python_version", "3.12.1"}, {"matplotlib_version", "3.9.0rc1"}, {"backend", "module://mplcairo.qt"}}));
  // Surplus members do not fail the facts: figure_dpi given as a boolean and the unknown extra are
  // dropped, and the three others stay.
  auto f = originrecord::sanitize_process_facts(Json{{"python_version", "3.12"}, {"matplotlib_version", "3.9"},
                                                     {"backend", "agg"}, {"figure_dpi", true}, {"extra", 1}});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (Json{{"python_version", "3.12"}, {"matplotlib_version", "3.9"}, {"backend", "agg"}}));
  // A path in the place of a version makes the whole set fail, instead of dropping that one
  // member.
  EXPECT_FALSE(originrecord::sanitize_process_facts(Json{{"python_version", "/usr/bin/python"}, {"matplotlib_version", "3"},
                                                         {"backend", "agg"}}));
}

TEST_F(Origin, EntriesPerContentAndTheProjectPreference) {
  const std::string sha = write("a.png", "same bytes");
  EXPECT_TRUE(originrecord::record(dir_, "a.png", sha, 10, FACTS));
  EXPECT_TRUE(originrecord::record(dir_, "a.png", sha, 10, FACTS));  // replaces its own entry
  // With a.png this makes nine source ids for one hash, while the file keeps eight, so the oldest
  // entry leaves. The copies are never written to disk, and record accepts them all the same.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(originrecord::record(dir_, "copy" + std::to_string(i) + ".png", sha, 10, FACTS));
  std::ifstream in(originrecord::origin_dir() / (sha + ".json"));
  Json file = Json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
  ASSERT_EQ(file["entries"].size(), 8u);
  EXPECT_EQ(file["entries"][0]["source_id"], "copy0.png");  // a.png was pushed out
  EXPECT_FALSE(originrecord::record(dir_, "../a.png", sha, 10, FACTS));
  // The digest names the record file, so text that is no SHA-256 digest is refused.
  EXPECT_FALSE(originrecord::record(dir_, "a.png", "ABC", 10, FACTS));
  // Another project's newer entry loses to this project's own.
  const fs::path other = root_ / "other";
  fs::create_directories(other);
  Json old_facts = FACTS;
  old_facts["backend"] = "pdf";
  EXPECT_TRUE(originrecord::record(other, "a.png", sha, 10, old_facts));
  EXPECT_EQ((*originrecord::lookup(sha, dir_))["backend"], "agg");
  EXPECT_EQ((*originrecord::lookup(sha, other))["backend"], "pdf");
  EXPECT_FALSE(originrecord::lookup(std::string(64, 'a')));
}

TEST_F(Origin, PruningKeepsLiveRecords) {
  fs::create_directories(originrecord::origin_dir());
  const std::string live = write("live.png", "live");
  EXPECT_TRUE(originrecord::record(dir_, "live.png", live, 4, FACTS));
  // These 255 files with empty entry lists and the record of live.png make 256 before fresh.png is
  // recorded. That last call has to clear out the empty ones.
  for (int i = 0; i < 255; ++i) {
    const std::string sha = core::sha256_hex("gone" + std::to_string(i));
    std::ofstream(originrecord::origin_dir() / (sha + ".json"))
        << Json{{"version", 1}, {"bytes_sha256", sha}, {"entries", Json::array()}}.dump();
  }
  const std::string fresh = write("fresh.png", "fresh");
  EXPECT_TRUE(originrecord::record(dir_, "fresh.png", fresh, 5, FACTS));
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(originrecord::origin_dir()))
    if (e.path().extension() == ".json") ++n;
  // Of 257 files, two remain: the records whose figures still exist in the project.
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(originrecord::lookup(live, dir_));
  EXPECT_TRUE(originrecord::lookup(fresh, dir_));
}

TEST_F(Origin, ABusyLockSkipsTheRecord) {
  const std::string sha = write("a.png", "x");
  fs::create_directories(originrecord::origin_dir());
  originrecord::set_lock_timeout_for_tests(std::chrono::milliseconds(300));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The lock is held by another process, so the test covers exclusion between processes and not
  // just between threads.
  pid_t child = fork();
  if (child == 0) {
    // The child holds the lock for as long as this object lives. Its 30 seconds of sleep far
    // outlast the 300 ms that the parent is ready to wait.
    auto lock = core::FileLock::acquire(originrecord::lock_path(), std::chrono::milliseconds(5000));
    // One byte through the pipe tells the parent that acquire has returned. Without it the parent
    // could call record before the child has the lock.
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    sleep(30);
    // _exit skips the exit handlers that the child inherited from the test process.
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_FALSE(originrecord::record(dir_, "a.png", sha, 1, FACTS));
  // Once the killed child has been reaped its lock is gone, so the same call that was refused
  // above now succeeds.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(originrecord::record(dir_, "a.png", sha, 1, FACTS));
}

}  // namespace
