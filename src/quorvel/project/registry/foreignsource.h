// Project facts about R and MATLAB scripts: the foreign script beside an
// output file with the same stem, and the list of all of them. The engine
// never runs these scripts; they never enter the registry.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quorvel::foreignsource {

namespace fs = std::filesystem;
using core::Json;

// Names of the regular files with a foreign script suffix (`.R`, `.r`,
// `.m`) directly in each project folder, each folder listed once; belongs
// to one computation.
class DirCache {
 public:
  explicit DirCache(fs::path root) : root_(std::move(root)) {}
  const fs::path& root() const { return root_; }
  // `folder` is project-relative ("" for the root).
  const std::set<std::string>& names(const std::string& folder);

 private:
  fs::path root_;
  std::map<std::string, std::set<std::string>> names_;
};

// Project-relative paths of the `.R`, `.r`, `.m` files beside an asset.
std::vector<std::string> sibling_names(DirCache& cache, const std::string& asset_id);
// [path, size, mtime_ns] of every candidate file of the assets.
Json signature_of(const fs::path& root, DirCache& cache, const std::vector<std::string>& asset_ids);
// {script, language} of the one foreign script beside the asset, or nothing.
std::optional<Json> sibling_of(const fs::path& root, DirCache& cache, const std::string& asset_id);
// Every foreign script fact of the project, sorted by script.
Json inventory(const fs::path& root);

}  // namespace quorvel::foreignsource
