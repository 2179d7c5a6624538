/*
 * Remembers, for each asset id, the measured facts and the last listing text, in one map guarded
 * by one mutex. The two halves of an entry are stored separately, and storing one leaves the other
 * in place. A listing can recall its rows together, store new results in bulk and then drop the
 * ids it no longer lists. What is handed out is shared and const, so it stays valid after its
 * entry is replaced or erased.
 */
#include "quorvel/project/open/assetfacts.h"

#include "quorvel/project/open/project_refresh.h"

#include <algorithm>

namespace quorvel::assetfacts {

// Seconds and nanoseconds are folded into one number: 2 s and 5 ns give 2000000005, so two changes
// within one second can still differ.
Identity identity_of(const struct stat& st) {
  return Identity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
                  static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                  static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec};
}

std::shared_ptr<const Facts> Cache::find(const std::string& id, const std::string& kind,
                                         const Identity& identity) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return nullptr;
  return Remembered{true, it->second.identity, it->second.facts, it->second.listed}.facts_for(kind, identity);
}

void Cache::store(const std::string& id, const Identity& identity, Facts facts) {
  store(id, identity, std::make_shared<const Facts>(std::move(facts)));
}

// Creates the entry when the id is new. A listed text already there survives even a changed
// identity, which is why Listed carries an identity of its own.
void Cache::store(const std::string& id, const Identity& identity, std::shared_ptr<const Facts> facts) {
  std::lock_guard<std::mutex> g(mu_);
  Entry& e = entries_[id];
  e.identity = identity;
  e.facts = std::move(facts);
}

std::shared_ptr<const Listed> Cache::listed(const std::string& id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.listed;
}

void Cache::store_listed(const std::string& id, std::shared_ptr<const Listed> listed) {
  std::lock_guard<std::mutex> g(mu_);
  entries_[id].listed = std::move(listed);
}

// The ids are pointers, so the caller's strings must live until the call returns.
void Cache::store(std::vector<StoredFacts> items) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.reserve(std::max(entries_.size(), items.size()));
  for (StoredFacts& item : items) {
    Entry& e = entries_[*item.id];
    e.identity = item.identity;
    e.facts = std::move(item.facts);
  }
}

void Cache::store_listed(std::vector<StoredListed> items) {
  std::lock_guard<std::mutex> g(mu_);
  for (StoredListed& item : items) entries_[*item.id].listed = std::move(item.listed);
}

void Cache::retain(const std::unordered_set<std::string>& ids) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (ids.count(it->first)) ++it;
    else it = entries_.erase(it);
  }
}

// Only the id of each row is used here; the caller checks identity and kind through facts_for.
// Absent ids keep a default Remembered, so out[i] belongs to rows[i].
std::vector<Remembered> Cache::recall(const std::vector<std::pair<std::string, std::string>>& rows) const {
  std::vector<Remembered> out(rows.size());
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto it = entries_.find(rows[i].first);
    if (it == entries_.end()) continue;
    out[i] = Remembered{true, it->second.identity, it->second.facts, it->second.listed};
  }
  return out;
}

// The first lock ends with its block because retain takes the same non-recursive mutex and would
// otherwise deadlock.
void Cache::retain_rows(const std::vector<std::pair<std::string, std::string>>& rows, size_t held) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (entries_.size() == held) return;
  }
  std::unordered_set<std::string> ids;
  ids.reserve(rows.size());
  for (const auto& row : rows) ids.insert(row.first);
  retain(ids);
}

size_t Cache::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

// The state's lock lets only one caller create the cache. The cast back is unchecked, so
// asset_facts must hold nothing but a Cache.
std::shared_ptr<Cache> cache_of(const std::string& project_id) {
  const std::shared_ptr<project_refresh::RefreshState> state = project_refresh::state_of(project_id);
  std::lock_guard<std::recursive_mutex> g(state->lock);
  if (!state->asset_facts) state->asset_facts = std::make_shared<Cache>();
  return std::static_pointer_cast<Cache>(state->asset_facts);
}

}  // namespace quorvel::assetfacts
