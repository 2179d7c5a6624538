// The listing's memory of asset facts: a fact is given back only for the
// same file identity and kind, and assets no longer listed are forgotten.
#include "quorvel/project/assetfacts.h"

#include <gtest/gtest.h>

namespace quorvel::assetfacts {
namespace {

TEST(AssetFacts, GivenBackOnlyForTheSameIdentityAndKind) {
  Cache cache;
  const Identity id{1, 2, 300, 4000, 5000};
  cache.store("a.pdf", id, Facts{"pdf", std::nullopt, Json{{"w_pt", 10}}, Json{{"logical_w_mm", 3.528}}});
  // ASSERT stops the test here on a miss, because the next line dereferences the result.
  ASSERT_TRUE(cache.find("a.pdf", "pdf", id));
  EXPECT_EQ(cache.find("a.pdf", "pdf", id)->probe, (Json{{"w_pt", 10}}));
  struct Case {
    const char* what;
    Identity identity;
    const char* kind;
  };
  // Each case differs from the stored entry in a single field, so leaving any one of them out of
  // the comparison makes its case fail.
  for (const Case& c : {Case{"device", {9, 2, 300, 4000, 5000}, "pdf"}, Case{"inode", {1, 9, 300, 4000, 5000}, "pdf"},
                        Case{"size", {1, 2, 301, 4000, 5000}, "pdf"}, Case{"mtime", {1, 2, 300, 4001, 5000}, "pdf"},
                        Case{"ctime", {1, 2, 300, 4000, 5001}, "pdf"}, Case{"kind", id, "raster"}})
    EXPECT_FALSE(cache.find("a.pdf", c.kind, c.identity)) << c.what;
  EXPECT_FALSE(cache.find("b.pdf", "pdf", id));
}

TEST(AssetFacts, RetainForgetsWhatIsNoLongerListed) {
  Cache cache;
  // Both assets share one identity, which shows that entries are told apart by asset id and not by
  // file identity.
  const Identity id{1, 2, 3, 4, 5};
  cache.store("a.svg", id, Facts{"svg", std::nullopt, nullptr, nullptr});
  cache.store("b.tif", id, Facts{"raster", std::string("tiff_unsupported"), nullptr, nullptr});
  cache.retain({"b.tif"});
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_FALSE(cache.find("a.svg", "svg", id));
  // The survivor must keep its unsupported code, so a file kept out of the listing is remembered
  // as well.
  EXPECT_EQ(cache.find("b.tif", "raster", id)->unsupported, std::optional<std::string>("tiff_unsupported"));
}

}  // namespace
}  // namespace quorvel::assetfacts
