/*
 * Identifies a file's current contents by real path, size and nanosecond modification time, so
 * that two links to one file share a key, and reads a bounded prefix of its bytes.
 */
#include "quorvel/project/common/sourcecache.h"

#include <sys/stat.h>

#include <cstdio>

namespace quorvel::sourcecache {

std::optional<FileKey> key_of(const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  struct stat st {};
  if (ec || ::stat(real.c_str(), &st) != 0) return std::nullopt;
  return FileKey{real.string(), static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                 static_cast<long long>(st.st_size)};
}

std::optional<std::string> read_prefix(const fs::path& path, size_t limit) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out(limit, '\0');
  size_t have = 0;
  while (have < limit) {
    const size_t n = std::fread(out.data() + have, 1, limit - have, f);
    if (n == 0) break;
    have += n;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  // A shorter file is cut to what arrived: 10 bytes read under a limit of 64 give 10.
  out.resize(have);
  return out;
}

}  // namespace quorvel::sourcecache
