/*
 * Rewrites rooted Windows paths into their extended-length form by text alone and recognises "name
 * too long" errors. Windows takes a path with the extended prefix literally, so `extended` has to
 * turn slashes round and resolve "." and ".." before it adds the prefix. `long_path` applies it
 * only in a Windows build.
 */
#include "quorvel/base/longpath.h"

#include <cerrno>
#include <vector>

namespace quorvel::longpath {

namespace {

#ifdef _WIN32
constexpr bool RUNNING_ON_WINDOWS = true;
#else
constexpr bool RUNNING_ON_WINDOWS = false;
#endif

class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return "Windows error " + std::to_string(code); }
};

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

const std::error_category& windows_category() {
  // Error categories are compared by address, so one shared object is needed for the comparison in
  // `is_too_long` to hold.
  static const WindowsCategory category;
  return category;
}

std::string extended(const std::string& path, std::optional<bool> windows) {
  if (!windows.value_or(RUNNING_ON_WINDOWS)) return path;
  if (path.rfind(EXTENDED_PREFIX, 0) == 0 || path.rfind("\\\\.\\", 0) == 0) return path;

  // Work goes on in a copy, so that the early returns below give back the caller's text with its
  // own slashes.
  std::string p = path;
  for (char& c : p)
    if (c == '/') c = '\\';

  // The drive: a letter and a colon followed by the root, or a share
  // \\server\share. Anything else (no drive, or drive-relative) stays.
  std::string drive;
  size_t rest_at = 0;
  bool unc = false;
  if (p.size() >= 2 && is_letter(p[0]) && p[1] == ':') {
    // "C:file.txt" depends on the current folder of drive C, which the text alone cannot tell.
    if (p.size() < 3 || p[2] != '\\') return path;
    drive = p.substr(0, 2);
    rest_at = 3;
  } else if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    size_t server_end = p.find('\\', 2);
    if (server_end == std::string::npos || server_end == 2) return path;
    size_t share_start = server_end + 1;
    while (share_start < p.size() && p[share_start] == '\\') ++share_start;
    size_t share_end = p.find('\\', share_start);
    if (share_end == std::string::npos) share_end = p.size();
    if (share_end == share_start) return path;
    // For \\server\share\a, server_end is 8, share_start 9 and share_end 14, which gives the drive
    // \\server\share.
    drive = p.substr(0, server_end) + "\\" + p.substr(share_start, share_end - share_start);
    rest_at = share_end;
    unc = true;
  } else {
    return path;
  }

  // Components resolved by text alone; ".." never climbs above the root.
  std::vector<std::string> parts;
  size_t i = rest_at;
  // The bound includes p.size(), so "C:\" with rest_at 3 makes one pass with an empty component,
  // which is dropped.
  while (i <= p.size()) {
    size_t j = p.find('\\', i);
    if (j == std::string::npos) j = p.size();
    std::string comp = p.substr(i, j - i);
    if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!comp.empty() && comp != ".") {
      parts.push_back(comp);
    }
    i = j + 1;
  }
  // The root backslash is added even without components, so "C:\" keeps it and does not become
  // drive-relative.
  std::string normal = drive + "\\";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) normal += "\\";
    normal += parts[k];
  }
  // The UNC prefix already ends in a backslash, so the two leading ones of the share are cut off.
  if (unc) return std::string(EXTENDED_UNC_PREFIX) + normal.substr(2);
  return std::string(EXTENDED_PREFIX) + normal;
}

std::filesystem::path long_path(const std::filesystem::path& path) {
  if (!RUNNING_ON_WINDOWS) return path;
  return std::filesystem::path(extended(path.string(), true));
}

bool is_too_long(const std::error_code& error) {
  if (!error) return false;
  // The category is checked before the number, because 206 means this only among Windows errors.
  if (error.category() == windows_category()) return error.value() == WINDOWS_FILENAME_EXCED_RANGE;
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return error.value() == ENAMETOOLONG;
  return false;
}

bool is_too_long(const std::exception& error) {
  // Filesystem errors derive from std::system_error and carry a code. Other exceptions answer
  // false, whatever their message says.
  if (const auto* sys = dynamic_cast<const std::system_error*>(&error)) return is_too_long(sys->code());
  return false;
}

}  // namespace quorvel::longpath
