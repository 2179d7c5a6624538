/*
 * Checks placements against matrices worked out by hand, within 1e-9 where rounding can enter and
 * exactly for clips and boxes.
 */
#include "quorvel/rendercore/plan/placement.h"

#include <gtest/gtest.h>

namespace placement_ns = quorvel::rendercore::placement;
namespace ir = quorvel::rendercore::ir;

namespace {

void near6(const ir::Matrix& m, std::array<double, 6> w) {
  const double got[6] = {m.a, m.b, m.c, m.d, m.e, m.f};
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], w[i], 1e-9) << i;
}

void near4(const std::array<double, 4>& g, std::array<double, 4> w) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(g[i], w[i], 1e-9) << i;
}

}  // namespace

TEST(Placement, Cases) {
  auto p = placement_ns::place({0, 0, 1, 1}, {100, 200, 50, 30});
  near6(p.matrix, {50, 0, 0, 30, 100, 200});
  EXPECT_EQ(p.clip, (ir::Rect{0, 0, 1, 1}));
  near4(p.bbox, {100, 200, 150, 230});

  // A clockwise quarter turn: the source's top-left lands on the target's
  // top-right.
  p = placement_ns::place({0, 0, 1, 1}, {100, 200, 50, 30}, std::nullopt, 90);
  // The source's top left (0, 1) goes to x = 50 + 100 = 150 and y = 230.
  near6(p.matrix, {0, -30, 50, 0, 100, 230});
  auto [x, y] = ir::apply(p.matrix, 0, 1);
  EXPECT_NEAR(x, 150, 1e-9);
  EXPECT_NEAR(y, 230, 1e-9);
  near4(p.bbox, {100, 200, 150, 230});

  // The crop is 100 by 50, the target's own size, so the scale is 1 and only the shift from (50,
  // 40) to (10, 20) remains.
  p = placement_ns::place({0, 0, 200, 100}, {10, 20, 100, 50}, ir::Rect{0.25, 0.1, 0.5, 0.5});
  EXPECT_EQ(p.clip, (ir::Rect{50, 40, 100, 50}));
  near6(p.matrix, {1, 0, 0, 1, -40, -20});
  near4(p.bbox, {10, 20, 110, 70});

  p = placement_ns::place({0, 0, 1, 1}, {0, 0, 40, 20}, std::nullopt, 0, true);
  near6(p.matrix, {-40, 0, 0, 20, 40, 0});

  // -90 is 270 and 450 is 90.
  for (auto [given, same] : std::vector<std::pair<double, double>>{{-90, 270}, {450, 90}}) {
    // The target is not square, so a forgotten swap of its sides would change the matrix.
    auto a = placement_ns::place({0, 0, 1, 1}, {0, 0, 4, 2}, std::nullopt, given).matrix;
    auto b = placement_ns::place({0, 0, 1, 1}, {0, 0, 4, 2}, std::nullopt, same).matrix;
    near6(a, {b.a, b.b, b.c, b.d, b.e, b.f});
  }
}

TEST(Placement, RotationSwapsAndVisibleBox) {
  for (auto [deg, swaps] : std::vector<std::pair<double, bool>>{
           {90, true}, {270, true}, {-90, true}, {0, false}, {180, false}, {45, false}, {135, false}, {44.9, false}})
    EXPECT_EQ(placement_ns::rotation_swaps(deg), swaps) << deg;
  // The matrix sends (x, y) to (2y, 540 - 2x): x runs from 20 to 340 and y from -30 to 510, hence
  // 320 by 540.
  EXPECT_EQ(placement_ns::visible_box({15, 10, 285, 170}, ir::Matrix{0, -2, 2, 0, 0, 540}), (ir::Rect{20, -30, 320, 540}));
  EXPECT_EQ(placement_ns::visible_box({15, 10, 285, 170}), (ir::Rect{15, 10, 270, 160}));
}
