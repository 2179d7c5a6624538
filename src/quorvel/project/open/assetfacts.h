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
#include <utility>
#include <vector>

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

// The listing's text of one asset's panel entry and what it was made of:
// the asset's identity and kind, its figure stem and registry record, and
// the capability table it took its capability from (held, so that its
// address is never another table's).
struct Listed {
  Identity identity;
  std::string kind;
  std::string stem;
  std::optional<Json> info;
  std::shared_ptr<const void> capabilities;
  std::string text;
};

// What the cache holds for one asset id at one moment (nothing when absent).
struct Remembered {
  bool present = false;
  Identity identity;
  std::shared_ptr<const Facts> facts;
  std::shared_ptr<const Listed> listed;
  // The facts when they are for this identity and kind (as `find` decides).
  std::shared_ptr<const Facts> facts_for(const std::string& kind, const Identity& now) const {
    return facts && identity == now && facts->kind == kind ? facts : nullptr;
  }
};

class Cache {
 public:
  // What is remembered of each id, in order: one lookup per id under one
  // lock (a listing asks for every asset at once).
  std::vector<Remembered> recall(const std::vector<std::pair<std::string, std::string>>& rows) const;
  // The facts remembered for the asset when its identity and kind are unchanged.
  std::shared_ptr<const Facts> find(const std::string& id, const std::string& kind, const Identity& identity) const;
  void store(const std::string& id, const Identity& identity, Facts facts);
  // The same, for facts already held: the cache shares them, no copy made.
  void store(const std::string& id, const Identity& identity, std::shared_ptr<const Facts> facts);
  // The entry text last listed for the asset, if any (the caller checks
  // that what it was made of still holds).
  std::shared_ptr<const Listed> listed(const std::string& id) const;
  void store_listed(const std::string& id, std::shared_ptr<const Listed> listed);
  // Many of the stores above under one lock, in order (a listing stores
  // for every asset it measured).
  struct StoredFacts {
    const std::string* id;
    Identity identity;
    std::shared_ptr<const Facts> facts;
  };
  struct StoredListed {
    const std::string* id;
    std::shared_ptr<const Listed> listed;
  };
  void store(std::vector<StoredFacts> items);
  void store_listed(std::vector<StoredListed> items);
  // Forgets every asset not in `ids`.
  void retain(const std::unordered_set<std::string>& ids);
  // Forgets every asset not among the rows' ids. `held`: how many of those
  // ids the listing found or stored in the cache; when the cache holds
  // exactly that many, nothing else is in it and no set is built.
  void retain_rows(const std::vector<std::pair<std::string, std::string>>& rows, size_t held);

  size_t size() const;

 private:
  struct Entry {
    Identity identity;
    std::shared_ptr<const Facts> facts;
    std::shared_ptr<const Listed> listed;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// The cache of an open project; it goes with the project's refresh state.
std::shared_ptr<Cache> cache_of(const std::string& project_id);

}  // namespace quorvel::assetfacts
