/*
 * Finds the R and MATLAB scripts that sit beside output files, and lists those of a whole project.
 * Lookups for an asset go through one `DirCache`: `sibling_names` picks candidates from the cached
 * listing, then `signature_of` records their size and time, or `sibling_of` checks their detected
 * language. A listing is not refreshed, so a script created after its folder was read stays unseen
 * until a new cache is made. `inventory` walks the root itself and uses no cache.
 */
#include "quorvel/project/registry/foreignsource.h"

#include "quorvel/project/registry/discover.h"
#include "quorvel/project/registry/sourcelang.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

namespace quorvel::foreignsource {

const std::set<std::string>& DirCache::names(const std::string& folder) {
  auto it = names_.find(folder);
  if (it != names_.end()) return it->second;
  // The map entry exists before the folder is opened, so a missing or unreadable folder is
  // remembered as empty and not tried again.
  std::set<std::string>& out = names_[folder];
  const fs::path dir = folder.empty() ? root_ : root_ / folder;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // Only R and MATLAB names are ever asked for: other entries need no stat.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos ||
        std::find(discover::FOREIGN_SUFFIXES.begin(), discover::FOREIGN_SUFFIXES.end(), name.substr(dot)) ==
            discover::FOREIGN_SUFFIXES.end())
      continue;
    struct stat st;
    // lstat does not follow links, so a symbolic link to a script stays out of the listing.
    if (::lstat((dir / name).c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) out.insert(name);
  }
  ::closedir(d);
  return out;
}

std::vector<std::string> sibling_names(DirCache& cache, const std::string& asset_id) {
  const size_t slash = asset_id.find_last_of("/\\");
  std::string folder = slash == std::string::npos ? std::string() : asset_id.substr(0, slash);
  std::replace(folder.begin(), folder.end(), '\\', '/');
  const auto& listed = cache.names(folder);
  // Most folders hold no foreign script at all.
  if (listed.empty()) return {};
  const std::string name = slash == std::string::npos ? asset_id : asset_id.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // For `out/Fig1.pdf` the stem is `Fig1` and one candidate is `out/Fig1.R`; a name such as
  // `.hidden` is its own stem.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  std::vector<std::string> out;
  for (const auto& suffix : discover::FOREIGN_SUFFIXES) {
    if (listed.count(stem + suffix)) out.push_back(folder.empty() ? stem + suffix : folder + "/" + stem + suffix);
  }
  return out;
}

Json signature_of(const fs::path& root, DirCache& cache, const std::vector<std::string>& asset_ids) {
  Json out = Json::array();
  for (const auto& id : asset_ids) {
    for (const auto& rel : sibling_names(cache, id)) {
      struct stat st;
      // A file can vanish after its folder was listed; it then adds no row.
      if (::stat((root / rel).c_str(), &st) != 0) continue;
      out.push_back(Json::array({rel, static_cast<long long>(st.st_size),
                                 static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec}));
    }
  }
  return out;
}

std::optional<Json> sibling_of(const fs::path& root, DirCache& cache, const std::string& asset_id) {
  std::vector<Json> kept;
  for (const auto& rel : sibling_names(cache, asset_id)) {
    auto lang = sourcelang::detect_file(root / rel);
    if (lang && (*lang == "r" || *lang == "matlab")) kept.push_back(Json{{"script", rel}, {"language", *lang}});
  }
  // Two matching scripts beside one asset are ambiguous, so the answer is nothing rather than the
  // first.
  if (kept.size() != 1) return std::nullopt;
  return kept.front();
}

Json inventory(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> facts;
  for (const auto& path : discover::iter_foreign_scripts(root)) {
    auto lang = sourcelang::detect_file(path);
    if (lang && (*lang == "r" || *lang == "matlab")) facts.emplace_back(discover::rel_key(path, root), *lang);
  }
  std::sort(facts.begin(), facts.end());
  Json out = Json::array();
  for (const auto& [script, lang] : facts) out.push_back(Json{{"script", script}, {"language", lang}});
  return out;
}

}  // namespace quorvel::foreignsource
