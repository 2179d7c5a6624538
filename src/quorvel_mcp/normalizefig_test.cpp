#include "quorvel_mcp/normalizefig.h"

#include <gtest/gtest.h>

namespace quorvel::mcp::normalizefig {
namespace {

Json manifest() {
  return Json::parse(R"({"size_mm": [89, 60], "elements": [
      {"gid": "ax0", "bbox": [0.1, 0.1, 0.9, 0.9]},
      {"gid": "ax0.legend", "bbox": [0.6, 0.6, 0.8, 0.8], "anchor": [0.7, 0.7]},
      {"gid": "fig.title"}]})");
}

TEST(ReplayCheck, AnUnchangedFigureComparesEveryElement) {
  Json a = replay_answer("s-1", "Fig1", "h", manifest(), manifest());
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["compared_elements"], 3);
  EXPECT_EQ(a["hot_manifest_hash"], a["fresh_manifest_hash"]);
  EXPECT_EQ(a["hot_manifest_hash"].get<std::string>().rfind("sha256:", 0), 0u);
}

TEST(ReplayCheck, EachDivergenceIsNamedByGidAndField) {
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    Json want;  // the divergence list
  };
  for (const auto& c : std::vector<Case>{
           {"size within tolerance", [](Json& m) { m["size_mm"][0] = 89.009; }, Json::array()},
           {"size", [](Json& m) { m["size_mm"][1] = 61; },
            Json::parse(R"([{"gid": "figure", "field": "size_mm.h", "hot": 60, "fresh": 61}])")},
           {"box item", [](Json& m) { m["elements"][0]["bbox"][2] = 0.91; },
            Json::parse(R"([{"gid": "ax0", "field": "bbox[2]", "hot": 0.9, "fresh": 0.91}])")},
           {"anchor of another length is not compared", [](Json& m) { m["elements"][1]["anchor"] = {0.1}; }, Json::array()},
           {"element gone and new", [](Json& m) { m["elements"][2]["gid"] = "fig.suptitle"; },
            Json::parse(R"([{"gid": "fig.title", "field": "missing_in_fresh", "hot": "present", "fresh": null},
                            {"gid": "fig.suptitle", "field": "missing_in_hot", "hot": null, "fresh": "present"}])")}}) {
    SCOPED_TRACE(c.name);
    Json fresh = manifest();
    c.change(fresh);
    EXPECT_EQ(compare_manifests(manifest(), fresh).first, c.want);
  }
}

}  // namespace
}  // namespace quorvel::mcp::normalizefig
