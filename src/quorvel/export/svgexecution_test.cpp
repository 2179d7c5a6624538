// The execution ledger: which execution of an owner is current, and which
// receipts it admitted for capture.
#include "quorvel/export/svgexecution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace quorvel::svgexecution;

TEST(ExecutionLedger, ObservesOnlyLaterExecutions) {
  Ledger l;
  Owner o = *owner("figs/plot.py", std::nullopt);
  int w1 = 0, w2 = 0;
  ASSERT_TRUE(l.observe(o, "e2", 200, &w1));
  // A late report of an older execution changes nothing; the same one is
  // answered with its state.
  EXPECT_FALSE(l.observe(o, "e1", 100, &w2));
  EXPECT_EQ(l.observe(o, "e2", 200, &w1)->execution_id, "e2");
  EXPECT_EQ(l.get(o)->execution_id, "e2");
  // Capture is admitted only for the current execution of the same worker.
  EXPECT_FALSE(l.admit(o, &w2, "e2", "sha256:r"));
  EXPECT_FALSE(l.admit(o, &w1, "e1", "sha256:r"));
  EXPECT_TRUE(l.admit(o, &w1, "e2", "sha256:r"));
  EXPECT_EQ(l.accepts(o, "sha256:r"), true);
  EXPECT_EQ(l.accepts(o, "sha256:old"), false);
  // Retired receipts are those of older snapshots, never admitted ones.
  l.retire(o, "e2", {"sha256:r", "sha256:old"});
  EXPECT_EQ(Ledger::fact(*l.get(o))["receipt_ids"], quorvel::core::Json::array({"sha256:old"}));
  // A newer execution replaces the state; an uncertain one refuses capture.
  ASSERT_TRUE(l.observe(o, "e3", 300, &w1));
  EXPECT_EQ(l.accepts(o, "sha256:r"), false);
  l.uncertain(o, &w1, 400);
  EXPECT_FALSE(l.admit(o, &w1, "e3", "sha256:n"));
}

TEST(ExecutionLedger, RunConfigurationsAreOwnersOfTheirOwn) {
  Ledger l;
  Owner plain = *owner("plot.py", std::nullopt), conf = *owner("plot.py", std::string("fast"));
  int w = 0;
  l.observe(plain, "e1", 100, &w);
  l.admit(plain, &w, "e1", "sha256:a");
  l.observe(conf, "e9", 900, &w);
  EXPECT_EQ(l.accepts(plain, "sha256:a"), true);
  EXPECT_FALSE(l.accepts(*owner("other.py", std::nullopt), "sha256:a").has_value());
  // Owners must be canonical project paths.
  EXPECT_FALSE(owner("../plot.py", std::nullopt));
  EXPECT_FALSE(owner("/abs/plot.py", std::nullopt));
  EXPECT_EQ(owner("plot.py", std::string(""))->run_config, std::nullopt);
}

TEST(ExecutionLedger, ALookupWaitsForTheCaptureOfItsFigureInFlight) {
  using namespace std::chrono_literals;
  Ledger l;
  // Nothing in flight: no wait.
  EXPECT_TRUE(l.await_capture("fig.pdf", 0ms));
  // Two captures may store under one id; the lookup waits for both, and a
  // capture of another figure does not hold it.
  l.capture_begins({"runtime:plot.py#fig", "fig.pdf"});
  l.capture_begins({"fig.pdf"});
  l.capture_begins({"other.pdf"});
  EXPECT_TRUE(l.await_capture("runtime:plot.py#other", 0ms));
  // The wait is bounded: still in flight when it gives up.
  EXPECT_FALSE(l.await_capture("fig.pdf", 50ms));
  l.capture_ends({"runtime:plot.py#fig", "fig.pdf"});
  EXPECT_FALSE(l.await_capture("fig.pdf", 0ms));
  EXPECT_TRUE(l.await_capture("runtime:plot.py#fig", 0ms));
  // It ends when the capture ends (done or failed alike), woken by it.
  std::thread ends([&] {
    std::this_thread::sleep_for(100ms);
    l.capture_ends({"fig.pdf"});
  });
  EXPECT_TRUE(l.await_capture("fig.pdf", 60s));
  ends.join();
  EXPECT_FALSE(l.await_capture("other.pdf", 0ms));
}

TEST(ExecutionLedger, ALookupWaitsAsLongAsTheFiguresAheadOfItsOwnKeepEnding) {
  using namespace std::chrono_literals;
  Ledger l;
  // A build of thirty figures, captured one after another: the last one is
  // looked up at once and its capture ends well after the idle bound, but a
  // figure ahead of it ends far more often than that.
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i) ids.push_back("fig" + std::to_string(i) + ".pdf");
  for (const auto& id : ids) l.capture_begins({id});
  std::thread captures([&] {
    for (const auto& id : ids) {
      std::this_thread::sleep_for(50ms);
      l.capture_ends({id});
    }
  });
  EXPECT_TRUE(l.await_capture(ids.back(), 1000ms));
  captures.join();
}
