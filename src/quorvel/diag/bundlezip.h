// Zip archives in memory for diagnostics bundles: writing members in order
// (deflated or stored) and reading an archive's directory and members
// back, over libzip. Nothing touches the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::bundlezip {

struct Member {
  std::string name;
  std::string bytes;
  bool stored = false;  // stored instead of deflated
  // Kept as given when set (a rewrite keeps each entry's time stamp and
  // external attributes); libzip's defaults otherwise.
  std::optional<int64_t> mtime;
  std::optional<std::pair<uint8_t, uint32_t>> attributes;  // opsys, external attributes
};
// The archive of the members, in their order, under their names. Large
// members are deflated on threads of their own (`in_parallel`); the bytes
// are those of deflating one member after the other. Throws
// std::runtime_error when libzip fails.
std::string write(const std::vector<Member>& members, bool in_parallel = true);

struct Entry {
  std::string name;
  bool directory = false;
  bool encrypted = false;
  uint16_t method = 0;  // the compression method (0 stored, 8 deflated)
  uint64_t size = 0;    // uncompressed
  uint64_t compressed = 0;
  int64_t mtime = 0;
  uint8_t opsys = 0;
  uint32_t attributes = 0;  // external attributes
};
// The directory of an archive in its order; nothing when it cannot be read
// as a zip (also when its consistency check fails).
std::optional<std::vector<Entry>> entries(std::string_view archive);
// One member's bytes, at most `limit` of them; nothing when it is missing,
// larger than the limit or unreadable.
std::optional<std::string> read(std::string_view archive, const std::string& name, uint64_t limit);

}  // namespace quorvel::bundlezip
