// The listing's memory of asset facts: a fact is given back only for the
// same file identity and kind, and assets no longer listed are forgotten.
#include "quorvel/project/open/assetfacts.h"

#include <gtest/gtest.h>

namespace quorvel::assetfacts {
namespace {

TEST(AssetFacts, GivenBackOnlyForTheSameIdentityAndKind) {
  Cache cache;
  const Identity id{1, 2, 300, 4000, 5000};
  cache.store("a.pdf", id, Facts{"pdf", std::nullopt, Json{{"w_pt", 10}}, Json{{"logical_w_mm", 3.528}}});
  ASSERT_TRUE(cache.find("a.pdf", "pdf", id));
  EXPECT_EQ(cache.find("a.pdf", "pdf", id)->probe, (Json{{"w_pt", 10}}));
  struct Case {
    const char* what;
    Identity identity;
    const char* kind;
  };
  for (const Case& c : {Case{"device", {9, 2, 300, 4000, 5000}, "pdf"}, Case{"inode", {1, 9, 300, 4000, 5000}, "pdf"},
                        Case{"size", {1, 2, 301, 4000, 5000}, "pdf"}, Case{"mtime", {1, 2, 300, 4001, 5000}, "pdf"},
                        Case{"ctime", {1, 2, 300, 4000, 5001}, "pdf"}, Case{"kind", id, "raster"}})
    EXPECT_FALSE(cache.find("a.pdf", c.kind, c.identity)) << c.what;
  EXPECT_FALSE(cache.find("b.pdf", "pdf", id));
}

TEST(AssetFacts, SharedFactsAreKeptAsTheyAreUnderTheSameRules) {
  Cache cache;
  const Identity id{1, 2, 300, 4000, 5000};
  auto facts = std::make_shared<const Facts>(Facts{"svg", std::nullopt, Json{{"w_pt", 7}}, Json{{"logical_w_mm", 2.5}}});
  cache.store("a.svg", id, facts);
  EXPECT_EQ(cache.find("a.svg", "svg", id), facts);  // the very object, not a copy
  EXPECT_FALSE(cache.find("a.svg", "pdf", id));
  EXPECT_FALSE(cache.find("a.svg", "svg", Identity{1, 2, 301, 4000, 5000}));
  // A later store of either form replaces it.
  cache.store("a.svg", id, Facts{"svg", std::nullopt, Json{{"w_pt", 8}}, Json{{"logical_w_mm", 3.0}}});
  ASSERT_TRUE(cache.find("a.svg", "svg", id));
  EXPECT_NE(cache.find("a.svg", "svg", id), facts);
  EXPECT_EQ(cache.find("a.svg", "svg", id)->probe, (Json{{"w_pt", 8}}));
  EXPECT_EQ(facts->probe, (Json{{"w_pt", 7}}));
}

TEST(AssetFacts, RetainForgetsWhatIsNoLongerListed) {
  Cache cache;
  const Identity id{1, 2, 3, 4, 5};
  cache.store("a.svg", id, Facts{"svg", std::nullopt, nullptr, nullptr});
  cache.store("b.tif", id, Facts{"raster", std::string("tiff_unsupported"), nullptr, nullptr});
  cache.retain({"b.tif"});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.find("a.svg", "svg", id));
  EXPECT_EQ(cache.find("b.tif", "raster", id)->unsupported, std::optional<std::string>("tiff_unsupported"));
}

TEST(AssetFacts, RecallGivesWhatFindAndListedGiveInRowOrder) {
  Cache cache;
  const Identity id{1, 2, 3, 4, 5};
  cache.store("a.pdf", id, Facts{"pdf", std::nullopt, Json{{"w_pt", 1}}, nullptr});
  cache.store_listed("b.png", std::make_shared<const Listed>(Listed{id, "raster", "b", std::nullopt, nullptr, "{}"}));
  const std::vector<std::pair<std::string, std::string>> rows = {{"b.png", "raster"}, {"x.svg", "svg"}, {"a.pdf", "pdf"}};
  const std::vector<Remembered> got = cache.recall(rows);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(got[0].present);
  EXPECT_FALSE(got[0].facts);
  ASSERT_TRUE(got[0].listed);
  EXPECT_EQ(got[0].listed->text, "{}");
  EXPECT_FALSE(got[1].present);
  ASSERT_TRUE(got[2].present);
  EXPECT_EQ(got[2].facts_for("pdf", id), cache.find("a.pdf", "pdf", id));
  EXPECT_FALSE(got[2].facts_for("raster", id));
  EXPECT_FALSE(got[2].facts_for("pdf", Identity{1, 2, 3, 4, 6}));
  EXPECT_FALSE(got[2].listed);
}

TEST(AssetFacts, RetainRowsForgetsWhatIsNotListedWhateverTheHint) {
  const Identity id{1, 2, 3, 4, 5};
  const std::vector<std::pair<std::string, std::string>> rows = {{"a.svg", "svg"}, {"c.png", "raster"}};
  // `held` as a listing counts it (2: both listed ids are held) and wrong
  // counts: a count that does not match the cache makes it look at the ids.
  for (size_t held : {size_t{2}, size_t{0}, size_t{5}}) {
    Cache cache;
    for (const char* name : {"a.svg", "b.tif", "c.png"}) cache.store(name, id, Facts{"svg", std::nullopt, nullptr, nullptr});
    cache.retain_rows(rows, held);
    EXPECT_EQ(cache.size(), 2u) << held;
    EXPECT_FALSE(cache.find("b.tif", "svg", id)) << held;
    EXPECT_TRUE(cache.find("a.svg", "svg", id)) << held;
  }
  // Nothing but listed ids in the cache: the count matches, all stay.
  Cache cache;
  cache.store("a.svg", id, Facts{"svg", std::nullopt, nullptr, nullptr});
  cache.retain_rows(rows, 1);
  EXPECT_EQ(cache.size(), 1u);
}

// Stores of many ids at once leave what one store after another leaves,
// a later item of the same id winning.
TEST(AssetFacts, StoresOfManyIdsAtOnceAreStoresOneAfterAnother) {
  const Identity id{1, 2, 3, 4, 5}, moved{1, 2, 3, 4, 6};
  const std::string a = "a.svg", b = "b.png";
  auto facts = [](int w) { return std::make_shared<const Facts>(Facts{"svg", std::nullopt, Json{{"w_pt", w}}, nullptr}); };
  auto listed = [&](const char* text) {
    return std::make_shared<const Listed>(Listed{id, "svg", "a", std::nullopt, nullptr, text});
  };
  Cache cache;
  cache.store(a, id, Facts{"svg", std::nullopt, Json{{"w_pt", 1}}, nullptr});
  cache.store_listed(a, listed("{0}"));
  const auto second = facts(2), third = facts(3);
  cache.store(std::vector<Cache::StoredFacts>{{&a, moved, second}, {&b, id, facts(4)}, {&a, id, third}});
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(a, "svg", id), third);
  EXPECT_FALSE(cache.find(a, "svg", moved));
  ASSERT_TRUE(cache.find(b, "svg", id));
  EXPECT_EQ(cache.find(b, "svg", id)->probe, (Json{{"w_pt", 4}}));
  ASSERT_TRUE(cache.listed(a));
  EXPECT_EQ(cache.listed(a)->text, "{0}");  // facts stored leave the listed text
  cache.store_listed(std::vector<Cache::StoredListed>{{&b, listed("{1}")}, {&a, listed("{2}")}, {&b, listed("{3}")}});
  EXPECT_EQ(cache.listed(a)->text, "{2}");
  EXPECT_EQ(cache.listed(b)->text, "{3}");
  EXPECT_EQ(cache.find(a, "svg", id), third);  // and the listed texts leave the facts
  cache.store(std::vector<Cache::StoredFacts>{});
  cache.store_listed(std::vector<Cache::StoredListed>{});
  EXPECT_EQ(cache.size(), 2u);
}

}  // namespace
}  // namespace quorvel::assetfacts
