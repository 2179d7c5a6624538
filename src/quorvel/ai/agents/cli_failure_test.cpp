/*
 * Tests the failure classifier through real pipes, by way of cli_classify, and through
 * ScriptedStream, which replays given chunks and then ends or fails. The cases cover the phrases,
 * a phrase split between chunks, a read that fails and text long enough to leave the overlap.
 */
#include "quorvel/ai/agents/cli_failure.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>

namespace {

using namespace quorvel::cli_failure;

// Hands out the texts in order, then fails or ends; counts closes.
class ScriptedStream : public Stream {
 public:
  ScriptedStream(std::deque<std::string> chunks, bool fail_after) : chunks_(std::move(chunks)), fail_(fail_after) {}
  std::optional<std::string> read(size_t n) override {
    EXPECT_LE(n, CHUNK_CHARS);
    if (chunks_.empty()) {
      if (fail_) return std::nullopt;
      return std::string();
    }
    std::string s = chunks_.front();
    chunks_.pop_front();
    return s;
  }
  void close() override { ++closed; }
  int closed = 0;

 private:
  std::deque<std::string> chunks_;
  bool fail_;
};

// The write end is closed before consume starts, because the read end reports the end of the text
// only once no writer is left.
std::string cli_classify(const std::string& text) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Written by a thread-free route: the text fits the pipe's buffer.
  EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  FdStream s(fds[0]);
  return consume(s);
}

TEST(CliFailure, EachCategoryHasItsPhrasesAndSeveralOrNoneAreOther) {
  struct Case {
    const char* text;
    const char* category;
  };
  const Case cases[] = {
      {"", "other"},
      {"Error: connect ECONNREFUSED 127.0.0.1:443\n", "network"},
      {"bash: codex: command not found\n", "not_installed"},
      {"zsh: claude: command not found", "not_installed"},
      {"bash: python: command not found\n", "other"},
      {"401 Unauthorized\nand then connection refused\n", "other"},
      {"the key was unauthorizedly used", "other"},
      {"{\"type\":\"authentication_error\"}", "auth"},
      {"Invalid API key given", "auth"},
      {"error: unknown option '--frob'", "bad_config"},
      {"Segmentation fault (core dumped)", "crash"},
      {"FATAL ERROR: Reached heap limit", "crash"},
      {"Network is unreachable, twice: network is unreachable", "network"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_classify(c.text), c.category) << c.text;
}

TEST(CliFailure, APhraseSplitBetweenChunksIsFound) {
  // " segmentation" has 13 characters, so 4083 fillers bring the first chunk to exactly 4096 and "
  // fault" falls into the next one.
  std::string first(CHUNK_CHARS - std::string(" segmentation").size(), 'x');
  first += " segmentation";
  ScriptedStream s({first, " fault\n"}, false);
  EXPECT_EQ(consume(s), "crash");
  EXPECT_EQ(s.closed, 1);
  // A long stream through a real pipe, the phrase across the boundary.
  EXPECT_EQ(cli_classify(first + " fault\n" + std::string(20000, 'y')), "crash");
}

TEST(CliFailure, AReadThatFailsHalfWayIsOtherAndTheStreamIsClosed) {
  ScriptedStream s({"Segmentation fault\n"}, true);
  EXPECT_EQ(consume(s), "other");
  EXPECT_EQ(s.closed, 1);
  // A directory can be opened for reading, but read on it fails, which exercises FdStream's error
  // path on a real descriptor.
  FdStream bad(::open("/", O_RDONLY | O_DIRECTORY));
  EXPECT_EQ(consume(bad), "other");
}

TEST(CliFailure, TheClassifierKeepsOnlyItsOverlap) {
  Classifier c;
  c.feed(std::string(10000, 'a') + " econnrefused");
  // The second feed pushes the phrase far out of the 128-character overlap, so the answer can come
  // only from the categories already recorded.
  c.feed(std::string(10000, 'b'));
  EXPECT_EQ(c.result(), "network");
}

}  // namespace
