/*
 * Checks the window rules as plain functions on values, with no display, window or real timer. The
 * close guard and density tests each carry one piece of state through a sequence of calls, so
 * their steps depend on the order they stand in. Timeouts are simulated by passing back the
 * generation an earlier close request returned.
 */
#include "windowrules.h"

#include <gtest/gtest.h>

namespace quorvel::shell::windowrules {
namespace {

using appstate::GuardState;

TEST(FitWindowSize, IntoTheWorkArea) {
  auto a = fit_window_size(Monitor{1366, 768, 1}, {1280, 860}, {1024, 680});
  EXPECT_DOUBLE_EQ(a.size.width, 1280);
  // 768 - 32 leaves 736, less than the wished 860.
  EXPECT_DOUBLE_EQ(a.size.height, 736);
  EXPECT_DOUBLE_EQ(a.minimum.width, 1024);
  EXPECT_DOUBLE_EQ(a.minimum.height, 680);
  auto b = fit_window_size(Monitor{1280, 720, 1.5}, {1280, 860}, {1024, 680});
  EXPECT_NEAR(b.size.width, 853.333, 0.001);
  // 720 / 1.5 - 32 = 448 is below even the minimum of 680, so size and minimum both end there.
  EXPECT_DOUBLE_EQ(b.size.height, 448);
  EXPECT_NEAR(b.minimum.width, 853.333, 0.001);
  EXPECT_DOUBLE_EQ(b.minimum.height, 448);
  for (auto bad : {std::optional<Monitor>(), std::optional<Monitor>(Monitor{0, 768, 1}),
                   std::optional<Monitor>(Monitor{1366, 768, 0})}) {
    auto c = fit_window_size(bad, {1280, 860}, {1024, 680});
    EXPECT_DOUBLE_EQ(c.size.width, 1280);
    EXPECT_DOUBLE_EQ(c.minimum.height, 680);
  }
  // A window smaller than its minimum is enlarged, not only shrunk to fit.
  auto grown = keep_on_screen(Monitor{1920, 1080, 1}, {800, 600}, {1024, 680});
  ASSERT_TRUE(grown);
  EXPECT_DOUBLE_EQ(grown->width, 1024);
  // 1280x860 lies between the minimum and the available 1920x1048, so there is nothing to change.
  EXPECT_FALSE(keep_on_screen(Monitor{1920, 1080, 1}, {1280, 860}, {1024, 680}));
}

TEST(CloseGuard, HandShake) {
  GuardTable t;
  // Never armed: the window just closes.
  EXPECT_FALSE(on_close_requested(t, "main"));
  arm(t, "other");
  EXPECT_TRUE(t.empty());
  arm(t, "main");
  auto g1 = on_close_requested(t, "main");
  ASSERT_TRUE(g1);
  EXPECT_EQ(t["main"].state, GuardState::Pending);
  // A newer request supersedes the older timer.
  auto g2 = on_close_requested(t, "main");
  ASSERT_TRUE(g2);
  EXPECT_FALSE(on_timeout(t, "main", *g1));
  // Held: the timer lets it be.
  EXPECT_FALSE(resolve(t, "main", Decision::Hold));
  // The second generation is still the current one here; it is the Held state that makes the
  // timeout fail.
  EXPECT_FALSE(on_timeout(t, "main", *g2));
  EXPECT_EQ(t["main"].state, GuardState::Held);
  // Cancel, then a new request is intercepted again.
  EXPECT_FALSE(resolve(t, "main", Decision::Cancel));
  auto g3 = on_close_requested(t, "main");
  ASSERT_TRUE(g3);
  // Unanswered: the timer allows it, and the next request passes.
  EXPECT_TRUE(on_timeout(t, "main", *g3));
  EXPECT_FALSE(on_close_requested(t, "main"));
  // Close answers allow at once.
  arm(t, "remote");
  ASSERT_TRUE(on_close_requested(t, "remote"));
  EXPECT_TRUE(resolve(t, "remote", Decision::Close));
  EXPECT_FALSE(on_close_requested(t, "remote"));
  reset(t, "remote");
  EXPECT_FALSE(t["remote"].armed);
  // A label without an entry answers false even for Close.
  EXPECT_FALSE(resolve(t, "nobody", Decision::Close));
  // Decision words match exactly, including their case.
  EXPECT_FALSE(parse_decision("HOLD"));
  EXPECT_FALSE(parse_decision(""));
  EXPECT_EQ(parse_decision("hold"), Decision::Hold);
}

TEST(ScreenDensity, WhatIsNews) {
  appstate::ScreenDensity d;
  EXPECT_FALSE(usable_ppi(40.0));
  EXPECT_FALSE(usable_ppi(1200.0));
  EXPECT_EQ(usable_ppi(96.0), 96.0);
  EXPECT_TRUE(store_ppi(d, 96.0));
  EXPECT_FALSE(store_ppi(d, 96.4));
  EXPECT_EQ(*d.ppi, 96.0);
  // Exactly 0.5 from the stored 96.0 counts; measured from the ignored 96.4 it would be only 0.1.
  EXPECT_TRUE(store_ppi(d, 96.5));
  EXPECT_TRUE(store_ppi(d, std::nullopt));
  EXPECT_FALSE(store_ppi(d, std::nullopt));
  EXPECT_TRUE(store_ppi(d, 110.0));
  appstate::ScreenDensity fresh;
  // The first measure is news even when it finds no density, because nothing had been measured
  // before.
  EXPECT_TRUE(store_ppi(fresh, std::nullopt));
}

}  // namespace
}  // namespace quorvel::shell::windowrules
