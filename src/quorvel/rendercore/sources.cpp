/*
 * Remembers strings derived from files and hands one back while the file's stat fingerprint stays
 * the same. A caller looks up first, computes the value on a miss, then stores it with the
 * fingerprint that the lookup returned. The table and the recency list change together under one
 * mutex, while stat and path resolution run before it is taken.
 */
#include "quorvel/rendercore/sources.h"

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>

namespace quorvel::rendercore::sources {

namespace fs = std::filesystem;

namespace {
int64_t ns_of(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec; }
}  // namespace

std::optional<Fingerprint> file_fingerprint(const fs::path& path) {
  if (!FINGERPRINT_TRUSTED) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Fingerprint{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<int64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

FingerprintMemo::Slot FingerprintMemo::slot_of(const fs::path& path, const std::string& key) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  // Links to one file share a slot; a path that cannot be resolved falls back to its absolute
  // form, normalised as text.
  return {ec ? fs::absolute(path).lexically_normal().string() : real.string(), key};
}

std::pair<std::optional<Fingerprint>, std::optional<std::string>> FingerprintMemo::lookup(const fs::path& path,
                                                                                          const std::string& key) {
  auto fp = file_fingerprint(path);
  Slot slot = slot_of(path, key);
  std::lock_guard<std::mutex> g(mu_);
  if (fp) {
    auto it = table_.find(slot);
    if (it != table_.end() && it->second.first.first == *fp) {
      // splice moves the node without invalidating its iterator, so the one held in the table
      // stays good.
      order_.splice(order_.end(), order_, it->second.second);
      ++hits_;
      return {fp, it->second.first.second};
    }
  }
  ++misses_;
  return {fp, std::nullopt};
}

void FingerprintMemo::store(const fs::path& path, const std::optional<Fingerprint>& before, const std::string& value,
                            const std::string& key) {
  Slot slot = slot_of(path, key);
  bool settled = false;
  if (before) {
    int64_t last_change = std::max(std::get<3>(*before), std::get<4>(*before));
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // A file changed again within the clock's resolution could keep its fingerprint, so a recent
    // change is not stored: 1.5 s ago fails, 2 s passes. A timestamp in the future gives a
    // negative age and fails too.
    settled = now - last_change >= RACY_WINDOW_NS;
  }
  std::lock_guard<std::mutex> g(mu_);
  auto it = table_.find(slot);
  if (it != table_.end()) {
    order_.erase(it->second.second);
    table_.erase(it);
  }
  if (!settled) return;
  order_.push_back(slot);
  table_[slot] = {{*before, value}, std::prev(order_.end())};
  while (table_.size() > capacity_) {
    table_.erase(order_.front());
    order_.pop_front();
  }
}

void FingerprintMemo::clear() {
  // The hit and miss counters run on across a clear.
  std::lock_guard<std::mutex> g(mu_);
  table_.clear();
  order_.clear();
}

size_t FingerprintMemo::hits() const {
  std::lock_guard<std::mutex> g(mu_);
  return hits_;
}
size_t FingerprintMemo::misses() const {
  std::lock_guard<std::mutex> g(mu_);
  return misses_;
}
size_t FingerprintMemo::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return table_.size();
}

}  // namespace quorvel::rendercore::sources
