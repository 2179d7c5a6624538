/*
 * Runs the preview cache against real files and a real render host, each test in its own temporary
 * folder. The render and fast-hit counters show which path a request took, since the returned file
 * path is the same either way. Several tests depend on file age, because a freshly written source
 * is not remembered and gets hashed again. The last loops over the cache folder check that working
 * files are gone after success and after failure.
 */
#include "quorvel/rendercore/preview.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/hashing.h"
#include "quorvel/rendercore/rendercore_testsupport.h"
#include "quorvel/rendercore/child/renderhost.h"

using namespace quorvel::rendercore;
namespace fs = std::filesystem;

namespace {

struct Fixture {
  fs::path dir = rctest::make_temp_dir("preview");
  // Not created here: the cache makes the folder on its first write.
  fs::path cache = dir / "cache";
  std::shared_ptr<RenderHost> host = std::make_shared<RenderHost>();
  PreviewSettings settings() {
    PreviewSettings s;
    s.cache_dir = cache;
    s.host = host;
    s.allowlist = fs::path(QUORVEL_RESOURCES_DIR) / "fonts_allowlist.json";
    return s;
  }
};

// The width is stored big-endian at bytes 16 to 19, after the 8-byte signature and the chunk's
// 4-byte length and 4-byte type. The casts matter: a width of 200 ends in byte 200, which a signed
// char would read as -56. The file must have at least 20 bytes.
int png_width(const fs::path& p) {
  std::string b = rctest::read_all(p);
  return (uint8_t(b[16]) << 24) | (uint8_t(b[17]) << 16) | (uint8_t(b[18]) << 8) | uint8_t(b[19]);
}

}  // namespace

TEST(PreviewCache, KeyTextAndFontsPolicyVersion) {
  std::string want = quorvel::core::sha1_hex(
      "panel.pdf|" + std::string(64, 'a') + "|page0|400|white|rendercore-0.1|pdfium-mupdf 1|fonts-0123456789abcdef");
  EXPECT_EQ(PreviewCache::cache_key("panel.pdf", std::string(64, 'a'), 0, 400, false, "mupdf 1", "0123456789abcdef"),
            want);
  fs::path allow = fs::path(QUORVEL_RESOURCES_DIR) / "fonts_allowlist.json";
  // The policy version is the first 16 hex digits of the list's SHA-256, so any edit to that file
  // changes the preview keys.
  EXPECT_EQ(fonts_policy_version(allow), quorvel::core::sha256_hex(rctest::read_all(allow)).substr(0, 16));
  EXPECT_THROW(fonts_policy_version("/nonexistent/fonts_allowlist.json"), std::system_error);
}

TEST(PreviewCache, ContentKeyedRendersOnceAndKeepsOldPreviews) {
  Fixture f;
  PreviewCache cache(f.settings());
  fs::path src = f.dir / "panel.pdf";
  fs::copy_file(rctest::pdfs().figure, src);
  fs::path a = cache.get("panel.pdf", src, 200);
  EXPECT_EQ(png_width(a), 200);
  EXPECT_EQ(cache.renders(), 1u);
  // Touched but unchanged: the same preview, no render.
  fs::last_write_time(src, fs::file_time_type::clock::now());
  EXPECT_EQ(cache.get("panel.pdf", src, 200), a);
  EXPECT_EQ(cache.renders(), 1u);
  // Other bytes: a new preview; the old one stays until pruned.
  fs::copy_file(rctest::pdfs().wide, src, fs::copy_options::overwrite_existing);
  fs::path b = cache.get("panel.pdf", src, 200);
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_EQ(cache.renders(), 2u);
  // A zero-byte file under a preview's name is rebuilt.
  std::ofstream(a, std::ios::trunc).close();
  fs::copy_file(rctest::pdfs().figure, src, fs::copy_options::overwrite_existing);
  // Going back to the first bytes leads to the first key, whose file is now empty and has to be
  // rendered again under the same name.
  EXPECT_EQ(cache.get("panel.pdf", src, 200), a);
  EXPECT_GT(fs::file_size(a), 0u);
  // No staged copy or temporary preview is left behind.
  for (auto& de : fs::directory_iterator(f.cache))
    EXPECT_EQ(de.path().extension(), ".png") << de.path();
}

TEST(PreviewCache, SimultaneousRequestsRenderOnce) {
  Fixture f;
  PreviewCache cache(f.settings());
  fs::path src = f.dir / "dense.pdf";
  fs::copy_file(rctest::pdfs().dense, src);
  std::vector<std::thread> ts;
  std::vector<fs::path> got(6);
  // Each thread writes only its own element of got, so the vector needs no lock.
  for (int i = 0; i < 6; ++i) ts.emplace_back([&, i] { got[i] = cache.get("dense.pdf", src, 400); });
  for (auto& t : ts) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  // Requests that waited for the staging lock find the finished preview and return it.
  EXPECT_EQ(cache.renders(), 1u);
}

TEST(PreviewCache, FastPathAfterTheRacyWindow) {
  Fixture f;
  PreviewCache cache(f.settings());
  fs::path src = f.dir / "old.pdf";
  fs::copy_file(rctest::pdfs().figure, src);
  // The memo only trusts files that have not changed for two seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto a = cache.get("old.pdf", src, 120);
  EXPECT_EQ(cache.get("old.pdf", src, 120), a);
  // The first call finds no remembered hash and renders; only the second is a fast hit.
  EXPECT_EQ(cache.fast_hits(), 1u);
}

TEST(PreviewCache, HeldPreviewsSurvivePrune) {
  Fixture f;
  auto s = f.settings();
  // With one byte as the budget, no preview fits, so a prune removes whatever is not pinned.
  s.max_bytes = 1;
  PreviewCache cache(s);
  fs::path src = f.dir / "p.pdf";
  fs::copy_file(rctest::pdfs().figure, src);
  fs::path held = cache.get("p.pdf", src, 150, false, 0, true);
  fs::path other = cache.get("p.pdf", src, 160);  // its own write prunes the unpinned rest
  rctest::write_text(f.cache / "x.1-2.part.png", "partial");
  rctest::write_text(f.cache / "stage.1-2.src.part", "staged");
  EXPECT_TRUE(fs::exists(held));
  cache.prune();
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(f.cache / "x.1-2.part.png"));
  EXPECT_TRUE(fs::exists(f.cache / "stage.1-2.src.part"));
  cache.release(held);
  // Only the released preview is left to delete; the two partial files do not have preview names
  // and are not counted.
  EXPECT_EQ(cache.prune(), 1u);
  EXPECT_FALSE(fs::exists(held));
}

TEST(PreviewCache, FailuresRaiseWithTheirCodes) {
  Fixture f;
  PreviewCache cache(f.settings());
  fs::path bad = f.dir / "bad.pdf";
  // The extension alone sends this file to the render child, whose failure code must arrive
  // unchanged in PreviewError.
  fs::copy_file(rctest::pdfs().notpdf, bad);
  try {
    cache.get("bad.pdf", bad, 100);
    FAIL();
  } catch (const PreviewError& e) {
    EXPECT_EQ(e.code(), "render_failed");
  }
  // A raster asset is decoded in the engine: the render child answers no
  // request for it, yet its key carries the rasteriser's version.
  fs::path png = f.dir / "a.png";
  rctest::write_text(png, encode_png(RasterBuffer::from_bytes(200, 100, 3, std::string(200 * 100 * 3, '\x40'))));
  // Read after the bad.pdf request, which already fetched the renderer version that the cache
  // remembers, so the raster preview needs no ping of its own.
  int before = f.host->requests();
  auto p = cache.get("a.png", png, 50);
  EXPECT_EQ(png_width(p), 50);
  EXPECT_EQ(f.host->requests(), before);
  EXPECT_EQ(p, cache.path_for(cache.key_for("a.png", png, 50, false, 0)));
  // Bytes that are not the asset's kind, or not an image at all, fail with
  // the decoder's code.
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  };
  // The kind comes from the extension. PNG bytes named .jpg are therefore a mismatch, although
  // they would decode under their own kind.
  std::vector<Case> cases = {
      {"text.png", "not an image", "raster_unreadable"},
      {"png.jpg", rctest::read_all(png), "raster_kind_mismatch"},
  };
  for (const auto& c : cases) {
    fs::path src = f.dir / c.name;
    rctest::write_text(src, c.bytes);
    try {
      cache.get(c.name, src, 50);
      ADD_FAILURE() << c.name;
    } catch (const PreviewError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
    }
  }
  // A missing source fails before any rendering, so it surfaces as a system error and not as a
  // PreviewError.
  EXPECT_THROW(cache.get("missing.pdf", f.dir / "missing.pdf", 100), std::system_error);
  for (auto& de : fs::directory_iterator(f.cache)) EXPECT_EQ(de.path().extension(), ".png") << de.path();
}
