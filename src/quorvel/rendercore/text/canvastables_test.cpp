#include "quorvel/rendercore/text/canvastables.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <fstream>


namespace ct = quorvel::rendercore::canvastables;

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

// The checked-in table file is what the engine's tables and faces give now;
// regenerate them with build/quorvel-tables resources.
TEST(CanvasTables, CheckedInFileMatchesTheEngine) {
  std::filesystem::path res = QUORVEL_RESOURCES_DIR;
  EXPECT_EQ(slurp(res / ct::TABLES_FILE), ct::file_text(ct::canvas_tables()))
      << "resources/canvas_tables.json is stale: run build/quorvel-tables resources";
}

TEST(CanvasTables, HoldTheSharedConstants) {
  auto t = ct::canvas_tables();
  EXPECT_EQ(t["richtext"]["script_size"], 0.62);
  EXPECT_EQ(t["richtext"]["superscript_base"]["\u00b2"], "2");
  EXPECT_EQ(t["richtext"]["glance"]["symbols"].size(), 109u);
  EXPECT_EQ(t["typography"]["elided"], 0xFDD0);
  EXPECT_EQ(t["line_breaking"]["unit_above"], 0x2E80);
  EXPECT_EQ(t["vertical"]["upright"].size(), 33u);
  EXPECT_EQ(t["glyph_layers"]["order"][3], "missing");
  // Liberation Serif's OS/2 typographic ascender and descender, 1420 and
  // -442 of 2048 units.
  EXPECT_EQ(t["typography"]["face_metrics"]["serif"]["regular"], quorvel::core::Json::array({1420.0 / 2048, -442.0 / 2048}));
  EXPECT_EQ(t["typography"]["face_metrics"]["monospace"].size(), 4u);
}
