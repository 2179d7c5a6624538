// The table of compiled pages, generated at build time from shell/src/pages
// (each page Brotli-compressed by scripts of the build, see embed_pages.cmake).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::shell::embedded {

struct Page {
  const char* path;          // "/splash.html"
  const uint8_t* compressed;
  size_t compressed_size;
  size_t size;               // decompressed
};

extern const Page PAGES[];
extern const size_t PAGE_COUNT;

}  // namespace quorvel::shell::embedded
