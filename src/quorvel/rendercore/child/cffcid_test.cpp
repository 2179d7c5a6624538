// The glyph-to-CID table of CFF fonts inside OpenType files, held to
// fontTools on real subsets (the kind matplotlib embeds), and never a crash
// on a cut or damaged font.
#include "quorvel/rendercore/child/cffcid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json.h"
#include "core/scopedtree.h"
#include "testpaths.h"

namespace fs = std::filesystem;
namespace cffcid = quorvel::rendercore::cffcid;

namespace {

struct Subset {
  std::string font;
  std::vector<uint16_t> cids;  // from fontTools' glyph order: cidNNNNN names
  bool cid_keyed = false;
};

// A fontTools subset of a system font for a few characters, with the CID
// of each glyph as fontTools names them.
std::optional<Subset> subset_of(const std::string& path, const std::string& text) {
  if (!fs::exists(path)) return std::nullopt;
  fs::path dir = quorvel::core::new_temp_dir("quorvel-cffcid");
  const std::string script =
      "import json, sys\n"
      "from fontTools import subset\n"
      "from fontTools.ttLib import TTFont\n"
      "opts = subset.Options(); opts.font_number = 0\n"
      "f = TTFont(sys.argv[1], fontNumber=0)\n"
      "s = subset.Subsetter(opts); s.populate(text=sys.argv[2]); s.subset(f)\n"
      "f.save(sys.argv[3] + '/sub.otf')\n"
      "top = TTFont(sys.argv[3] + '/sub.otf')['CFF '].cff.topDictIndex[0]\n"
      "names = TTFont(sys.argv[3] + '/sub.otf').getGlyphOrder()\n"
      "json.dump({'cid_keyed': hasattr(top, 'ROS'), 'cids': [0 if n == '.notdef' else int(n[3:]) "
      "if n.startswith('cid') else -1 for n in names]}, open(sys.argv[3] + '/cids.json', 'w'))\n";
  std::ofstream(dir / "sub.py") << script;
  std::string cmd = std::string(QUORVEL_TEST_PYTHON) + " " + (dir / "sub.py").string() + " '" + path + "' '" + text +
                    "' " + dir.string();
  int rc = std::system(cmd.c_str());
  Subset out;
  if (rc == 0) {
    std::stringstream font, cids;
    font << std::ifstream(dir / "sub.otf", std::ios::binary).rdbuf();
    cids << std::ifstream(dir / "cids.json").rdbuf();
    out.font = font.str();
    auto j = quorvel::core::Json::parse(cids.str());
    out.cid_keyed = j["cid_keyed"].get<bool>();
    for (const auto& c : j["cids"]) out.cids.push_back(static_cast<uint16_t>(c.get<int>()));
  }
  fs::remove_all(dir);
  if (rc != 0) return std::nullopt;
  return out;
}

}  // namespace

TEST(CffCid, CidKeyedSubsetsGiveFontToolsCids) {
  for (const char* face : {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                           "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc"}) {
    SCOPED_TRACE(face);
    auto sub = subset_of(face, "月平均气温变化 0123(°C)");
    ASSERT_TRUE(sub) << "fonts-noto-cjk and python3-fonttools are needed";
    ASSERT_TRUE(sub->cid_keyed);
    EXPECT_TRUE(cffcid::is_opentype_cff(sub->font));
    auto cids = cffcid::glyph_cids(sub->font);
    ASSERT_TRUE(cids);
    EXPECT_EQ(*cids, sub->cids);
    // The CIDs are the font's own, not its glyph indexes.
    EXPECT_NE(cids->back(), cids->size() - 1);

    // Every cut of the font, and every byte of its head damaged, gives no
    // table or some table, never a read past the bytes.
    for (size_t n = 0; n < sub->font.size(); n += n < 2048 ? 1 : 97) {
      auto cut = cffcid::glyph_cids(std::string_view(sub->font).substr(0, n));
      if (cut) EXPECT_LE(cut->size(), cids->size());
    }
    for (size_t i = 0; i < std::min<size_t>(sub->font.size(), 1024); ++i) {
      std::string bad = sub->font;
      bad[i] = static_cast<char>(bad[i] ^ 0xff);
      (void)cffcid::glyph_cids(bad);
    }
  }
}

TEST(CffCid, NameKeyedAndOtherFontsGiveNone) {
  auto sub = subset_of("/usr/share/fonts/opentype/urw-base35/NimbusSans-Regular.otf", "Monthly mean 0123");
  ASSERT_TRUE(sub) << "fonts-urw-base35 (with Ghostscript) is needed";
  EXPECT_FALSE(sub->cid_keyed);
  EXPECT_TRUE(cffcid::is_opentype_cff(sub->font));
  EXPECT_FALSE(cffcid::glyph_cids(sub->font));
  // A TrueType font and bytes that are no font.
  std::string ttf("\0\1\0\0\0\0\0\0\0\0\0\0", 12);
  EXPECT_FALSE(cffcid::is_opentype_cff(ttf));
  EXPECT_FALSE(cffcid::glyph_cids(ttf));
  EXPECT_FALSE(cffcid::glyph_cids(""));
  EXPECT_FALSE(cffcid::glyph_cids("OTTO"));
}
