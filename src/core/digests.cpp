#include "core/digests.h"

#include "core/hashing.h"

#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <cstdint>
#include <fstream>
#include <memory>

namespace quorvel::core {

namespace {

// A file's digest by one of nettle's hashes: its context, its init, update
// and digest functions and its size.
template <class Ctx, void (*Init)(Ctx*), void (*Update)(Ctx*, size_t, const uint8_t*),
          void (*Digest)(Ctx*, size_t, uint8_t*), size_t Size>
std::optional<std::string> file_digest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  Ctx ctx;
  Init(&ctx);
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    Update(&ctx, static_cast<size_t>(in.gcount()), reinterpret_cast<const uint8_t*>(buf));
    if (!in) break;
  }
  if (in.bad()) return std::nullopt;
  uint8_t out[Size];
  Digest(&ctx, Size, out);
  return to_hex(std::string_view(reinterpret_cast<char*>(out), Size));
}

}  // namespace

std::optional<std::string> file_sha256_hex(const std::string& path) {
  return file_digest<sha256_ctx, sha256_init, sha256_update, sha256_digest, SHA256_DIGEST_SIZE>(path);
}
std::optional<std::string> file_sha1_hex(const std::string& path) {
  return file_digest<sha1_ctx, sha1_init, sha1_update, sha1_digest, SHA1_DIGEST_SIZE>(path);
}

std::string canonical_json(const Json& value) {
  return dump_json(value, {DumpOptions::Separators::Compact, -1, false, true});
}

std::string canonical_sha256(const Json& value) { return "sha256:" + sha256_hex(canonical_json(value)); }

}  // namespace quorvel::core
