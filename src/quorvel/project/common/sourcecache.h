// What the static readers of a script share: the identity of a file's
// current contents (its real path, modification time in nanoseconds and
// size), a bounded read of its bytes, and a small most-recently-used cache
// of results under that identity.
#pragma once

#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvel::sourcecache {

namespace fs = std::filesystem;

struct FileKey {
  std::string real;
  long long mtime_ns = 0;
  long long size = 0;
  bool operator==(const FileKey& o) const { return real == o.real && mtime_ns == o.mtime_ns && size == o.size; }
};

// The key of a file, nothing when it cannot be resolved or examined.
std::optional<FileKey> key_of(const fs::path& path);
// At most `limit` bytes of a file; nothing when it cannot be read.
std::optional<std::string> read_prefix(const fs::path& path, size_t limit);

// Results under file keys, at most `capacity`, the least recently used
// dropped first; safe to share between threads.
template <class T>
class Lru {
 public:
  explicit Lru(size_t capacity) : capacity_(capacity) {}
  std::shared_ptr<const T> get(const FileKey& k) {
    std::lock_guard<std::mutex> g(lock_);
    for (auto it = items_.begin(); it != items_.end(); ++it)
      if (it->first == k) {
        items_.splice(items_.begin(), items_, it);
        return it->second;
      }
    return nullptr;
  }
  void put(const FileKey& k, std::shared_ptr<const T> v) {
    std::lock_guard<std::mutex> g(lock_);
    items_.remove_if([&](const auto& e) { return e.first == k; });
    items_.emplace_front(k, std::move(v));
    while (items_.size() > capacity_) items_.pop_back();
  }
  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    items_.clear();
  }

 private:
  size_t capacity_;
  std::mutex lock_;
  std::list<std::pair<FileKey, std::shared_ptr<const T>>> items_;  // most recently used first
};

}  // namespace quorvel::sourcecache
