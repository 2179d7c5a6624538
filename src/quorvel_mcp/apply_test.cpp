/*
 * Checks the contract comparison and the receipt's size limit on hand-built JSON, with no session,
 * ledger or worker. The comparison cases share one committed list and vary the given one; the
 * receipt cases put a large answer beside a tiny one.
 */
#include "quorvel_mcp/apply.h"

#include <gtest/gtest.h>

namespace quorvel::mcp::apply {
namespace {

Json patch(const char* gid, const char* prop, Json value) { return Json{{"gid", gid}, {"prop", prop}, {"value", value}}; }

TEST(Apply, ContractDifferencesByKeyWithTheNormalisersValueRule) {
  Json committed = Json::array({patch("a", "size", 10.0), patch("b", "text", "x"), patch("c", "pos", {1.0, 2.0})});
  struct Case {
    const char* name;
    Json given;
    Json changes;
  };
  // Expected changes are written as gid/prop/change in key order. In "later entry wins" the size
  // 3.0 is overwritten by 10.0, so nothing differs. In "dropped and added" the missing b and the
  // new d give one change each.
  const std::vector<Case> cases = {
      {"identical", committed, Json::array()},
      {"within tolerance", Json::array({patch("a", "size", 10.000001), patch("b", "text", "x"), patch("c", "pos", {1.0, 2.0000001})}),
       Json::array()},
      {"later entry wins", Json::array({patch("a", "size", 3.0), patch("a", "size", 10.0), patch("b", "text", "x"), patch("c", "pos", {1.0, 2.0})}),
       Json::array()},
      {"changed", Json::array({patch("a", "size", 11.0), patch("b", "text", "x"), patch("c", "pos", {1.0, 2.0})}),
       Json::array({"a/size/changed"})},
      {"dropped and added", Json::array({patch("a", "size", 10.0), patch("c", "pos", {1.0, 2.0}), patch("d", "color", "red")}),
       Json::array({"b/text/dropped", "d/color/added"})},
  };
  for (const auto& c : cases) {
    Json got = Json::array();
    for (const auto& d : contract_differences(committed, c.given))
      got.push_back(d["gid"].get<std::string>() + "/" + d["prop"].get<std::string>() + "/" + d["change"].get<std::string>());
    EXPECT_EQ(got, c.changes) << c.name;
  }
}

TEST(Apply, AReceiptOverItsBudgetDropsTheRejectedListButKeepsItsCount) {
  Json rejected = Json::array();
  // 400 entries of at least 200 characters exceed 80000 bytes, well over the default budget of
  // 65536.
  for (int i = 0; i < 400; ++i) rejected.push_back(Json{{"index", i}, {"reason", "bad_gid"}, {"entry", std::string(200, 'e')}});
  Json answer{{"ok", true}, {"session_id", "s-000000000000"}, {"rejected", rejected}, {"timings", {{"x", 1}}},
              {"warnings", Json::array({"w"})}, {"patch_hash", "sha256:x"}};
  Json r = bounded_receipt(answer);
  EXPECT_FALSE(r.contains("rejected"));
  EXPECT_EQ(r["rejected_count"], 400);
  EXPECT_EQ(r["warning_count"], 1);
  // Removing the rejected list alone brings the receipt under budget, so the loop stops there and
  // the timings survive.
  EXPECT_EQ(r["diagnostics_unavailable"], Json::array({"rejected"}));
  EXPECT_EQ(r["timings"], answer["timings"]);
  Json small = bounded_receipt(Json{{"ok", true}, {"rejected", Json::array()}});
  EXPECT_FALSE(small.contains("diagnostics_unavailable"));
}

}  // namespace
}  // namespace quorvel::mcp::apply
