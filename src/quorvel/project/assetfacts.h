// What the panel listing learned of each asset (its probe, its original
// spec, or the code that keeps it out of the listing), remembered per
// project by the file's identity: device, inode, size, modification and
// change time. A listing measures again only the files whose identity
// moved, so a warm listing costs one stat per asset.
#pragma once

#include "core/json.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quorvel::assetfacts {

namespace fs = std::filesystem;
using core::Json;

struct Identity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  long long size = 0;
  long long mtime_ns = 0;
  long long ctime_ns = 0;
  bool operator==(const Identity&) const = default;
};
Identity identity_of(const struct stat& st);

struct Facts {
  std::string kind;
  std::optional<std::string> unsupported;  // the code that keeps it out of the listing
  Json probe;
  Json spec;
};

class Cache {
 public:
  // The facts remembered for the asset when its identity and kind are unchanged.
  std::optional<Facts> find(const std::string& id, const std::string& kind, const Identity& identity) const;
  void store(const std::string& id, const Identity& identity, Facts facts);
  // Forgets every asset not in `ids`.
  void retain(const std::unordered_set<std::string>& ids);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::pair<Identity, Facts>> entries_;
};

// The cache of an open project; it goes with the project's refresh state.
std::shared_ptr<Cache> cache_of(const std::string& project_id);

}  // namespace quorvel::assetfacts
