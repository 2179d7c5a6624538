// Raster decoding of outside bytes: the first byte picks the asset kind,
// the rest are the file. Every answer must be a picture or a coded refusal.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quorvel/rendercore/codecs/rasterio.h"

using namespace quorvel::rendercore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char* kinds[] = {"png", "jpg", "tif", "bin"};
  std::string kind = kinds[data[0] % 4];
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // A small budget keeps each run's memory bounded.
  const int64_t budget = 4000000;
  try {
    rasterio::header_info(bytes, kind);
  } catch (const rasterio::RasterDecodeError&) {
  }
  try {
    rasterio::decode(bytes, kind, budget);
  } catch (const rasterio::RasterDecodeError&) {
  }
  try {
    rasterio::preview(bytes, kind, 1 + data[0] % 97, data[0] & 1, budget);
  } catch (const rasterio::RasterDecodeError&) {
  }
  try {
    rasterio::jpeg_passthrough(bytes, kind, budget);
  } catch (const rasterio::RasterDecodeError&) {
  }
  return 0;
}
