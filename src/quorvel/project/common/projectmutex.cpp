/*
 * Turns a folder into a normalised key and hands out the one lock kept under that key in a table
 * local to the function.
 */
#include "quorvel/project/common/projectmutex.h"

#include "quorvel/base/config.h"

#include <map>
#include <memory>
#include <string>

namespace quorvel::projectmutex {

std::string project_key(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::weakly_canonical(std::filesystem::absolute(folder, ec), ec);
  // On an error the key is made from the folder as given.
  if (ec) real = folder;
  return config::normalize_path_identity(real.string());
}

std::recursive_mutex& project_mutex(const std::filesystem::path& folder) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> table;
  const std::string key = project_key(folder);
  std::lock_guard<std::mutex> lock(guard);
  auto& slot = table[key];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  // Entries are never erased, so the reference outlives the guard.
  return *slot;
}

}  // namespace quorvel::projectmutex
