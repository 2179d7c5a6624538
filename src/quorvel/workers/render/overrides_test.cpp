/*
 * Checks the pure JSON functions of the override mapping on small literal manifests, without a
 * project or a worker. Manifests are reduced to per-axes summaries by axes_info, and best_offset
 * then compares two such summary lists to find where the shorter one lines up. The remaining cases
 * cover moving a point from one box to another and shaping the write-back answer.
 */
#include "quorvel/workers/render/overrides.h"

#include <gtest/gtest.h>

namespace ov = quorvel::overrides;
using quorvel::core::Json;

namespace {

// The inner list at position i becomes axes_i plus one text child per title, so {{"A"}, {"B"}}
// gives axes_0, axes_0.text_0, axes_1 and axes_1.text_0. An empty inner list still yields its axes
// element.
Json axes(const std::vector<std::vector<std::string>>& titles_per_axes) {
  Json elements = Json::array();
  for (size_t i = 0; i < titles_per_axes.size(); ++i) {
    std::string gid = "axes_" + std::to_string(i);
    elements.push_back(Json{{"gid", gid}, {"bbox", Json::array({0.1 * i, 0.1, 0.2, 0.5})}});
    int k = 0;
    for (const auto& t : titles_per_axes[i])
      elements.push_back(Json{{"gid", gid + ".text_" + std::to_string(k++)},
                              {"editable", Json::array({Json{{"prop", "text"}, {"value", t}}})}});
  }
  return Json{{"elements", elements}};
}

}  // namespace

TEST(OverrideMapping, AxesSummaries) {
  // axes_1 and axes_3 are summarised, while "figure" and "axes_10x" match no axes number. axes_3
  // exists only through its children, hence the null bbox below. Its two children count in n, but
  // the empty text is left out of texts, as is the colour value "red".
  Json m = {{"elements", Json::array({
                             Json{{"gid", "axes_1"}, {"bbox", Json::array({0, 0, 1, 1})}},
                             Json{{"gid", "axes_1.title"},
                                  {"editable", Json::array({Json{{"prop", "text"}, {"value", "T"}},
                                                            Json{{"prop", "color"}, {"value", "red"}}})}},
                             Json{{"gid", "axes_3.line_0"}, {"editable", Json::array()}},
                             Json{{"gid", "axes_3.label"},
                                  {"editable", Json::array({Json{{"prop", "text"}, {"value", ""}}})}},
                             Json{{"gid", "figure"}},
                             Json{{"gid", "axes_10x"}},
                         })}};
  Json info = ov::axes_info(m);
  // ASSERT stops the test on a wrong size, since the lines below index both entries.
  ASSERT_EQ(info.size(), 2u);  // numbers that occur nowhere leave no gap
  EXPECT_EQ(info[0]["bbox"], Json::array({0, 0, 1, 1}));
  EXPECT_EQ(info[0]["texts"], Json::array({"T"}));
  EXPECT_EQ(info[0]["n"], 1);
  EXPECT_TRUE(info[1]["bbox"].is_null());
  EXPECT_EQ(info[1]["texts"], Json::array());
  EXPECT_EQ(info[1]["n"], 2);
}

TEST(OverrideMapping, BestOffset) {
  Json big = ov::axes_info(axes({{"A"}, {"B"}, {"C"}, {"D"}}));
  // C and D sit at positions 2 and 3 of the longer list, so the shorter list matches after
  // skipping two.
  EXPECT_EQ(ov::best_offset(big, ov::axes_info(axes({{"C"}, {"D"}}))), 2);
  EXPECT_EQ(ov::best_offset(big, ov::axes_info(axes({{"B"}}))), 1);
  // Equal scores: the smallest offset.
  EXPECT_EQ(ov::best_offset(big, ov::axes_info(axes({{"x"}}))), 0);
  // A shorter "longer" list: 0.
  EXPECT_EQ(ov::best_offset(ov::axes_info(axes({{"A"}})), big), 0);
}

TEST(OverrideMapping, RemapPoint) {
  // (0.2, 0.3) is the centre of the source box, so it must land on the target's centre: 0.5 + 0.5
  // * 0.4 = 0.7 on both coordinates.
  auto [centre, c1] = ov::remap_point(Json::array({0.2, 0.3}), Json::array({0.1, 0.2, 0.2, 0.2}),
                                      Json::array({0.5, 0.5, 0.4, 0.4}));
  EXPECT_NEAR(centre[0].get<double>(), 0.7, 1e-12);
  EXPECT_NEAR(centre[1].get<double>(), 0.7, 1e-12);
  EXPECT_FALSE(c1);
  // x = 1.0 lies two widths into a source box 0.5 wide, and 2 * 0.55 gives the 1.1.
  auto [far, c2] = ov::remap_point(Json::array({1.0, 0.5}), Json::array({0, 0, 0.5, 1}), Json::array({0, 0, 0.55, 1}));
  EXPECT_EQ(far[0], 0.98);  // 1.1 clamped, flagged
  EXPECT_TRUE(c2);
  // Equal boxes leave x at 0.01, which is still moved to 0.02; the flag therefore does not report
  // every clamp.
  auto [near, c3] = ov::remap_point(Json::array({0.01, 0.5}), Json::array({0, 0, 1, 1}), Json::array({0, 0, 1, 1}));
  EXPECT_EQ(near[0], 0.02);  // clamped without the flag
  EXPECT_FALSE(c3);
  // A source width of 0 allows no division, so x becomes 0.2 + 0.4 / 2 = 0.4 whatever the point
  // was.
  auto [flat, c4] = ov::remap_point(Json::array({0.9, 0.5}), Json::array({0.3, 0, 0, 1}), Json::array({0.2, 0, 0.4, 1}));
  EXPECT_NEAR(flat[0].get<double>(), 0.4, 1e-12);  // zero width: the target's centre
  EXPECT_FALSE(c4);
}

TEST(OverrideMapping, WriteBackResponse) {
  // No warnings are given here, yet the body must carry an empty array; the empty post_check and
  // file_identity must vanish instead.
  Json result = {{"updated", Json::array({"a.pdf"})}, {"backup_dir", "/b"}, {"patch_hash", "sha256:x"},
                 {"source_sha1", Json::object()},     {"manifest_hash", "m"}, {"verification", Json::object()},
                 {"post_check", ""},                   {"file_identity", Json::object()}};
  Json body = ov::write_back_response(result, Json{{"baked", true}});
  EXPECT_EQ(body["warnings"], Json::array());
  EXPECT_EQ(body["baked"], true);
  EXPECT_FALSE(body.contains("post_check"));
  EXPECT_FALSE(body.contains("file_identity"));
  result["post_check"] = "size_mismatch";
  EXPECT_EQ(ov::write_back_response(result, Json::object())["post_check"], "size_mismatch");
}
