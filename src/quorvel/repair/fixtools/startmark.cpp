/*
 * Records the regular files of a session's folders at its start and later tells whether a program
 * file is new or altered. session_folders supplies the candidates, take stores their real paths
 * with a stamp per file, and changed_since reads that mark. In a recorded folder the stamp
 * decides; elsewhere the change time is compared with the start.
 */
#include "quorvel/repair/fixtools/startmark.h"

#include <cstdlib>
#include <sys/stat.h>

namespace quorvel::fixtools::startmark {

namespace {

std::string real_folder(const fs::path& p) {
  std::error_code ec;
  const fs::path r = fs::canonical(p, ec);
  if (ec || !fs::is_directory(r, ec)) return {};
  return r.string();
}

}  // namespace

std::vector<fs::path> session_folders(const std::vector<std::string>& env_prefixes) {
  std::vector<fs::path> out;
  for (const auto& p : env_prefixes) {
    if (p.empty()) continue;
    out.emplace_back(p);
    out.emplace_back(fs::path(p) / "bin");
    out.emplace_back(fs::path(p) / "Scripts");
  }
  // The commands' environment keeps this process's search path as it is.
  const char* path = std::getenv("PATH");
  const std::string search = !path || !*path ? std::string("/bin:/usr/bin") : std::string(path);
  // The bound includes search.size() so that the last entry is handled. In "/a::/b" the empty
  // middle entry is not absolute and is dropped.
  for (size_t i = 0; i <= search.size();) {
    const size_t j = std::min(search.find(':', i), search.size());
    const fs::path dir = search.substr(i, j - i);
    i = j + 1;
    if (dir.is_absolute()) out.push_back(dir);
  }
  return out;
}

std::shared_ptr<const StartMark> take(const std::vector<fs::path>& folders) {
  auto mark = std::make_shared<StartMark>();
  // A change within the tick the mark starts in could not be told from one
  // after it: the file clock passes it first.
  mark->started_ns = core::file_clock_after_now();
  // Shared by all folders, and entries read from a folder that is then given up stay spent.
  size_t left = MARK_ENTRIES_MAX;
  for (const auto& f : folders) {
    const std::string folder = real_folder(f);
    if (folder.empty() || mark->folders.count(folder)) continue;
    std::map<std::string, core::FileStamp> found;
    bool whole = true;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (left == 0) {
        whole = false;
        break;
      }
      --left;
      const fs::path p = it->path();
      struct stat st {};
      if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found[p.string()] = core::file_stamp(st);
    }
    // A partly read folder must not be recorded, or changed_since would take its unread files for
    // new ones.
    if (!whole || ec) continue;
    mark->folders.insert(folder);
    mark->files.merge(found);
  }
  return mark;
}

bool changed_since(const StartMark& mark, const fs::path& real) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const core::FileStamp now = core::file_stamp(st);
  if (mark.folders.count(real.parent_path().string())) {
    const auto it = mark.files.find(real.string());
    return it == mark.files.end() || !(it->second == now);
  }
  return now.ctime_ns >= mark.started_ns;
}

}  // namespace quorvel::fixtools::startmark
