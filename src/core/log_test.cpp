#include "core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace quorvel::log {
namespace {

class Counting : public Handler {
 public:
  explicit Counting(std::atomic<int>* n) : n_(n) {}
  void emit(const Record&) override { ++*n_; }

 private:
  std::atomic<int>* n_;
};

// A thread that goes on logging while the program ends, as a worker's
// reader or a release may: the handlers are closed at exit and its later
// lines go to stderr; nothing it reaches is destroyed under it (the
// sanitizers see a use of the destroyed list of handlers).
TEST(Log, AThreadStillLoggingWhileTheProgramEndsUsesNothingDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto* handled = new std::atomic<int>(0);
        add_handler(std::make_unique<Counting>(handled));
        std::thread([] {
          for (int i = 0;; ++i) {
            info("quorvel.test", "still logging %d", i);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }).detach();
        while (handled->load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quorvel::log
