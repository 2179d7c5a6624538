// The glyph-to-CID table of an OpenType CFF font, as embedded in PDFs that
// users place: never a read past the bytes, and a table only for a CFF
// inside an OpenType file, with glyph 0 at CID 0.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quorvel/rendercore/child/cffcid.h"

using namespace quorvel::rendercore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view font(reinterpret_cast<const char*>(data), size);
  auto cids = cffcid::glyph_cids(font);
  if (cids && (!cffcid::is_opentype_cff(font) || cids->empty() || (*cids)[0] != 0)) __builtin_trap();
  return 0;
}
