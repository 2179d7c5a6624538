// The stem-to-script registry of one project: the JSON file
// `quorvel_registry.json` in the figures folder (read under the legacy name
// `zr_registry.json` when the current one is absent), validated and indexed.
// One `Registry` per open project, reloaded in place; readers always see one
// whole snapshot. The only writer of the file is `discover::write_config`.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::registry {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* REGISTRY_NAME = "quorvel_registry.json";
constexpr const char* LEGACY_REGISTRY_NAME = "zr_registry.json";
constexpr const char* INLINE_ENTRY = "__main__";
extern const std::vector<std::string> VALID_COSTS;  // heavy, light, medium

// No registry file under either name.
class RegistryNotFound : public Error {
 public:
  explicit RegistryNotFound(const std::string& message) : Error("registry_not_found", message, 404) {}
};
// A registry file that cannot be read, is not JSON or breaks a rule.
class InvalidRegistry : public Error {
 public:
  explicit InvalidRegistry(const std::string& message) : Error("invalid_registry", message, 400) {}
};

// `__main__` or a Python identifier (keywords pass); non-text is invalid.
bool valid_entry(const Json& entry);
fs::path registry_path(const fs::path& figures_dir);
std::optional<fs::path> existing_registry_path(const fs::path& figures_dir);
// Whether a `stems` value counts as no stems (absent, null, false, 0, "", [], {}).
bool empty_value(const Json& v);
// The quoted form used in messages: a text in single quotes (Python's repr),
// other values in their Python-like text form.
std::string quoted(const Json& v);

Json clean_artifacts(const Json& raw, const std::vector<std::string>& stems);
Json clean_stem_aliases(const Json& raw, const std::vector<std::string>& stems);
// Path -> stem over all scripts' cleaned tables, keeping only paths claimed once.
Json unambiguous_artifacts(const std::vector<Json>& per_script);

class Registry {
 public:
  Registry();
  // Reads the existing file (current name first); throws RegistryNotFound
  // or InvalidRegistry. Answers the path read.
  fs::path load(const fs::path& figures_dir);
  // Validates and indexes a parsed object; nothing changes on failure.
  void load_data(const Json& data, const std::string& source = "<memory>");
  bool loaded() const;
  std::string source() const;
  // {script, entry, cost, notes} of the stem's owner, or nothing.
  std::optional<Json> for_stem(const std::string& stem) const;
  // for_stem info plus `stem` for a project-relative file on disk.
  std::optional<Json> for_artifact(const std::string& rel) const;
  std::string artifact_stem(const std::string& rel) const;
  Json artifacts_of(const std::string& script) const;
  std::vector<std::string> all_scripts() const;
  Json stem_aliases_of(const std::string& script) const;
  std::string display_name(const std::string& stem) const;
  std::vector<std::string> stems_of(const std::string& script) const;
  // script -> cleaned entry, in file order.
  Json entries() const;
  // A number that changes with every load (the same content loaded again
  // counts as a change).
  unsigned long long generation() const;

 private:
  struct Snapshot {
    Json scripts = Json::object();    // script -> cleaned entry, in file order
    Json artifacts = Json::object();  // path -> stem, in file order
    // Lookups by key: stem -> owning script, path -> stem, script -> its
    // entry in `scripts` (which never changes once the snapshot is built).
    std::unordered_map<std::string, std::string> index;
    std::unordered_map<std::string, std::string> artifact_index;
    std::unordered_map<std::string, const Json*> records;
    const Json* record(const std::string& script) const;
    std::string source = "<未加载>";
    unsigned long long generation = 0;
    Snapshot() = default;
    Snapshot(const Snapshot&) = delete;  // `records` points into `scripts`
    Snapshot& operator=(const Snapshot&) = delete;
  };
  std::shared_ptr<const Snapshot> snap() const;
  mutable std::mutex mu_;
  std::shared_ptr<const Snapshot> snap_;
};

std::shared_ptr<Registry> open_registry(const fs::path& figures_dir);
// Saved name -> registered stem pairs of one script, sorted by saved name,
// read afresh; empty for any failure.
std::vector<std::pair<std::string, std::string>> stem_aliases_for(const fs::path& figures_dir,
                                                                  const std::string& script);
// The process-wide instance for callers that hold no project.
Registry& default_registry();

}  // namespace quorvel::registry
