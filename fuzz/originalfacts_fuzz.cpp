// Densities declared by outside asset files (PNG pHYs, JPEG JFIF and Exif,
// TIFF resolution): reading them never fails.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "quorvel/rendercore/codecs/originalfacts.h"
#include "scratch.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  originalfacts::png_dpi(std::string_view(reinterpret_cast<const char*>(data), size));
  static const std::string path = quorvel::fuzzscratch::file("input.img");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  originalfacts::raster_dpi(path);
  return 0;
}
