/*
 * Decides which single item the file manager is asked to show, or why none can be. Each command
 * first works out a target that holds either a path or an error text. `show` then returns the text
 * as the answer or passes the path on, so a failed check never reaches the file manager.
 */
#include "reveal.h"

#include <algorithm>

namespace quorvel::shell::reveal {

namespace {

// A NUL would cut the text the system sees short of the one the page gave.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::optional<std::string> show(const Target& target, const ShowItems& show_items) {
  if (auto* error = std::get_if<std::string>(&target)) return *error;
  return show_items({std::get<fs::path>(target)});
}

}  // namespace

Target export_target(const std::string& dir, const std::string& name) {
  // A name that passes holds no separator, so the join below cannot climb out of the folder.
  if (name.empty() || name == ".." || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || has_nul(name))
    return std::string(BAD_FILE_NAME);
  std::error_code ec;
  if (dir.empty() || has_nul(dir)) return std::string(NO_EXPORT_DIR);
  fs::path folder = fs::canonical(dir, ec);
  if (ec) return std::string(NO_EXPORT_DIR);
  fs::path file = folder / name;
  // Follows links, so a link to a regular file passes; the path returned is still the link's.
  if (!fs::is_regular_file(file, ec)) return std::string(NO_FILE);
  return file;
}

bool script_name(const std::string& name) {
  if (name.empty() || name.front() == '.') return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  return ext.size() == 2 && (ext[0] == 'p' || ext[0] == 'P') && (ext[1] == 'y' || ext[1] == 'Y');
}

Target project_dir_target(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::string(NOT_ABSOLUTE);
  if (has_nul(path)) return std::string(NOT_FOUND);
  std::error_code ec;
  fs::path folder = fs::canonical(path, ec);
  if (ec) return std::string(NOT_FOUND);
  if (!fs::is_directory(folder, ec)) return std::string(NOT_A_DIRECTORY);

  std::vector<std::string> scripts;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Separate from `ec`, so an entry that cannot be examined is skipped without ending the loop.
    std::error_code kind;
    if (script_name(name) && fs::is_regular_file(it->path(), kind)) scripts.push_back(name);
  }
  // A listing that fails counts as no entries.
  if (ec) scripts.clear();
  if (scripts.empty()) return folder;
  // Directory order is unspecified, so the smallest name is taken; by bytes, "Z.Py" comes before
  // "b.py".
  return folder / *std::min_element(scripts.begin(), scripts.end());
}

std::optional<std::string> reveal_export(const std::string& dir, const std::string& name, const ShowItems& show_items) {
  return show(export_target(dir, name), show_items);
}

std::optional<std::string> reveal_project_dir(const std::string& path, const ShowItems& show_items) {
  return show(project_dir_target(path), show_items);
}

}  // namespace quorvel::shell::reveal
