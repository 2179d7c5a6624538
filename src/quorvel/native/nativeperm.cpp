/*
 * Keeps a project's remembered permissions as one JSON object inside its settings. Every call
 * loads that object afresh through entries_of, and remember and forget store the changed whole
 * through write_back. Entries of another schema stay stored: is_remembered ignores them, while
 * listing still shows them with current_schema false.
 */
#include "quorvel/native/nativeperm.h"

#include "quorvel/base/config.h"
#include "quorvel/native/runinvocation.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace quorvel::nativeperm {

namespace {

// A missing setting or one that is not an object reads as an empty object, so callers need no
// check of their own.
Json entries_of(const std::string& root) {
  Json settings = config::project_settings(root);
  auto it = settings.find(SETTING);
  return it != settings.end() && it->is_object() ? *it : Json::object();
}

void write_back(const std::string& root, const Json& entries) {
  // An empty map is stored as null, which entries_of reads back as empty.
  config::set_project_settings(root, Json{{SETTING, entries.empty() ? Json(nullptr) : entries}});
}

bool current(const Json& entry) {
  // The type is tested before get, so a schema stored as text makes the entry outdated instead of
  // throwing.
  return entry.is_object() && entry.contains("schema") && entry["schema"].is_number_integer() &&
         entry["schema"].get<long long>() == runinvocation::PERMISSION_SCHEMA;
}

}  // namespace

bool is_remembered(const std::string& root, const std::string& key) {
  if (key.empty()) return false;
  Json entries = entries_of(root);
  auto it = entries.find(key);
  return it != entries.end() && current(*it);
}

Json remember(const std::string& root, const std::string& key, const std::string& interpreter) {
  Json entries = entries_of(root);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  Json entry{{"schema", runinvocation::PERMISSION_SCHEMA}, {"interpreter", interpreter}, {"granted_at", now}};
  // Replaces any entry under the same key, which also renews an outdated schema and the grant
  // time.
  entries[key] = entry;
  write_back(root, entries);
  return entry;
}

int forget(const std::string& root, const std::string& key) {
  Json entries = entries_of(root);
  int removed = 0;
  if (key.empty()) {
    // Counts all stored values, including malformed ones that listing leaves out.
    removed = static_cast<int>(entries.size());
    entries = Json::object();
  } else if (entries.contains(key)) {
    entries.erase(key);
    removed = 1;
  }
  write_back(root, entries);
  return removed;
}

Json listing(const std::string& root) {
  Json out = Json::array();
  Json entries = entries_of(root);
  std::vector<std::string> keys;
  for (const auto& [k, v] : entries.items())
    if (v.is_object()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    const Json& e = entries[k];
    // The value is fetched as plain JSON first because a typed read throws on a mismatch; an
    // interpreter stored as 5 is listed as "".
    out.push_back(Json{{"permission_key", k},
                       {"interpreter", e.value("interpreter", Json("")).is_string() ? e.value("interpreter", "") : ""},
                       {"granted_at", e.value("granted_at", Json(nullptr))},
                       {"schema", e.value("schema", Json(nullptr))},
                       {"current_schema", current(e)}});
  }
  return out;
}

}  // namespace quorvel::nativeperm
