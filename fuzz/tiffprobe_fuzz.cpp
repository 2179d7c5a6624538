// The TIFF probe on outside files: every answer is a header within the
// support range or an UnsupportedTiff refusal.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "quorvel/rendercore/codecs/tiffprobe.h"
#include "scratch.h"

using namespace quorvel::rendercore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = quorvel::fuzzscratch::file("input.tif");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    auto h = tiffprobe::check(path);
    if (tiffprobe::unsupported_reason(h)) __builtin_trap();
    tiffprobe::density(h);
  } catch (const tiffprobe::UnsupportedTiff&) {
  }
  return 0;
}
