/*
 * Adds the folders of the system's path listings to a search path and stores the result in a map
 * or in the process environment. apply_to_environ fetches the current PATH and passes it to
 * augmented_path, which calls listed_folders only for darwin and keeps the existing folders not
 * yet present. File errors are not reported: a listing that cannot be read contributes nothing.
 */
#include "quorvel/base/loginpath.h"

#include "core/atomicio.h"
#include "core/json.h"
#include "core/strutil.h"

#include <stdlib.h>

#include <algorithm>
#include <set>

namespace quorvel::loginpath {

namespace fs = std::filesystem;

namespace {

// UTF-8 text with every undecodable byte replaced by U+FFFD.
std::string decode_replacing(const std::string& bytes) {
  if (core::is_valid_utf8(bytes)) return bytes;
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the sequence length, for example 0xC3 gives 2 and 0xE2 gives 3; a stray
    // continuation byte gives 0 and is replaced.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len && i + len <= bytes.size() && core::is_valid_utf8(std::string_view(bytes).substr(i, len))) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Advancing by a single byte lets decoding resume at the next valid character: FF 61 becomes
      // U+FFFD followed by "a".
      ++i;
    }
  }
  return out;
}

void read_listing(const fs::path& file, std::vector<std::string>& out) {
  auto text = atomicio::try_read_file(file);
  if (!text) return;
  for (const auto& raw : core::split(decode_replacing(*text), '\n')) {
    std::string line = core::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line);
  }
}

}  // namespace

std::string current_platform() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "win32";
#else
  return "linux";
#endif
}

std::vector<std::string> listed_folders(const fs::path& root) {
  std::vector<std::string> out;
  read_listing(root / "paths", out);
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(root / "paths.d", ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // A separate error code keeps one entry's failed type check from ending the whole scan.
      std::error_code type_ec;
      if (it->is_regular_file(type_ec)) files.push_back(it->path());
    }
  }
  // Directory iteration has no defined order. Names compare as text, so "100-x" sorts before
  // "20-x".
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  for (const auto& f : files) read_listing(f, out);
  return out;
}

std::optional<std::string> augmented_path(const std::optional<std::string>& current, const fs::path& root,
                                          const std::optional<std::string>& platform) {
  if (platform.value_or(current_platform()) != "darwin") return current;
  std::vector<std::string> entries;
  if (current)
    for (auto& e : core::split(*current, ':'))
      if (!e.empty()) entries.push_back(e);
  std::set<std::string> present(entries.begin(), entries.end());
  bool added = false;
  for (const auto& folder : listed_folders(root)) {
    // Comparison is by exact text, so "/usr/bin/" and "/usr/bin" count as different folders.
    if (present.count(folder)) continue;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    entries.push_back(folder);
    // Keeps a folder that is listed twice from being appended twice.
    present.insert(folder);
    added = true;
  }
  // Returning the rebuilt list here would turn "/a::/b" into "/a:/b", a change although no folder
  // was added.
  if (!added) return current;
  return core::join(entries, ":");
}

bool apply_to_environ(core::Environment* env, const fs::path& root, const std::optional<std::string>& platform) {
  std::optional<std::string> current;
  if (env) {
    auto it = env->find("PATH");
    if (it != env->end()) current = it->second;
  } else {
    current = core::env_get("PATH");
  }
  auto next = augmented_path(current, root, platform);
  // An unset PATH differs from any value, so gaining a first one counts as a change.
  if (!next || next == current) return false;
  if (env) (*env)["PATH"] = *next;
  else ::setenv("PATH", next->c_str(), 1);
  return true;
}

}  // namespace quorvel::loginpath
