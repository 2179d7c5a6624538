// File fingerprints and the memo that reuses values derived from a file
// while the file is provably unchanged. A memo never serves as an identity:
// freezing and rendering always check byte hashes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

namespace quorvel::rendercore::sources {

constexpr int64_t RACY_WINDOW_NS = 2000000000;
constexpr bool FINGERPRINT_TRUSTED = true;  // false only on Windows
constexpr size_t MEMO_SIZE = 4096;

// (device, inode, size, mtime ns, ctime ns).
using Fingerprint = std::tuple<uint64_t, uint64_t, int64_t, int64_t, int64_t>;

std::optional<Fingerprint> file_fingerprint(const std::filesystem::path& path);

// A bounded LRU table from (real path, key) to (fingerprint, value).
class FingerprintMemo {
 public:
  explicit FingerprintMemo(size_t capacity = MEMO_SIZE) : capacity_(capacity) {}
  // The current fingerprint and, when it equals the stored one, the value.
  std::pair<std::optional<Fingerprint>, std::optional<std::string>> lookup(const std::filesystem::path& path,
                                                                           const std::string& key = "");
  // Stores only a fingerprint taken before the value was computed, of a
  // file last changed at least RACY_WINDOW_NS ago; otherwise forgets the slot.
  void store(const std::filesystem::path& path, const std::optional<Fingerprint>& before, const std::string& value,
             const std::string& key = "");
  void clear();
  size_t hits() const;
  size_t misses() const;
  size_t size() const;

 private:
  using Slot = std::pair<std::string, std::string>;
  static Slot slot_of(const std::filesystem::path& path, const std::string& key);
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<Slot> order_;  // most recent at the back
  std::map<Slot, std::pair<std::pair<Fingerprint, std::string>, std::list<Slot>::iterator>> table_;
  size_t hits_ = 0, misses_ = 0;
};

}  // namespace quorvel::rendercore::sources
