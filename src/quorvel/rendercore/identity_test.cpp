/*
 * Pins the exact JSON behind the render hash and the key order of the identities block, and checks
 * the length and repeatability of the font-policy version.
 */
#include "quorvel/rendercore/identity.h"

#include <gtest/gtest.h>

#include "core/hashing.h"

using namespace quorvel::rendercore;

TEST(Identity, RenderIdentityIsTheHashOfTheCanonicalPayload) {
  identity::RenderParams vec;
  vec.semantic = "sha256:abc";
  vec.fonts_version = "0123456789abcdef";
  // Keys stand in sorted order here although render_identity inserts identity_version first, and
  // unset fields must appear as null.
  const std::string want_payload =
      "{\"backend\":\"rendercore\",\"backend_version\":\"0.1\",\"fonts_version\":\"0123456789abcdef\","
      "\"identity_version\":1,\"ppi\":null,\"px\":null,\"renderer\":null,\"renderer_version\":null,"
      "\"semantic\":\"sha256:abc\",\"transparent\":null}";
  EXPECT_EQ(identity::render_identity(vec), "sha256:" + quorvel::core::sha256_hex(want_payload));

  identity::RenderParams raster = vec;
  raster.renderer = "pdfium";
  raster.renderer_version = "mupdf 1.0";
  raster.px = std::make_pair<int64_t, int64_t>(4961, 7016);
  raster.ppi = 600;
  raster.transparent = false;
  EXPECT_NE(identity::render_identity(raster), identity::render_identity(vec));
}

TEST(Identity, BlockKeepsTheFourSideBySide) {
  auto block = identity::identities("sha256:s", "sha256:r", "ab", std::nullopt);
  // Unlike the hashed payload, this dump keeps insertion order.
  EXPECT_EQ(block.dump(), "{\"identity_version\":1,\"semantic\":\"sha256:s\",\"render\":\"sha256:r\",\"artifact\":\"ab\","
                          "\"run\":null}");
  EXPECT_EQ(identity::reproducibility().size(), 3u);
}

TEST(Identity, FontPolicyVersionFollowsTheAllowlistBytes) {
  // Reads the allowlist from disk, so the test needs that file at fonts::allowlist_path().
  std::string v = identity::fonts_policy_version();
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(v, identity::fonts_policy_version());
}
