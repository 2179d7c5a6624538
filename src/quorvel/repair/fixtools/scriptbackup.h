// The on-disk copy of a project's scripts that a command run outside the
// sandbox promises to put back: written whole before the program starts,
// so that an engine that dies while the command runs leaves it behind for
// the next one. One folder per command, `scripts_<step>` in the session's
// snapshot folder (mode 0700): each script's bytes in a file of its own
// (mode 0600, written atomically) and, written last, `manifest.json` with
// the project's real path and, per script, its real path, its path
// relative to the project, its permission bits, size and SHA-256. A folder
// without a readable manifest, or whose files do not match it, is no
// backup.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::fixtools::scriptbackup {

namespace fs = std::filesystem;

struct Script {
  fs::path path;    // real path
  std::string rel;  // relative to the project (forward slashes), or the file name for one outside it
  std::string bytes;
  unsigned mode = 0644;
};

// The backup folder of the command at `step` of a session.
fs::path folder(const std::string& session_id, long long step);

// Writes the backup into `dir` (replacing any older one there). False, and
// nothing left behind, when it could not be written whole.
bool write(const fs::path& dir, const fs::path& project_real, const std::vector<Script>& scripts);

// The backup in `dir`, every script's bytes checked against the manifest;
// nothing when it is missing, unreadable or does not match.
std::optional<std::vector<Script>> read(const fs::path& dir);

// The scripts of a backup whose file now differs from it (changed, deleted
// or unreadable), in backup order.
std::vector<Script> differing(const std::vector<Script>& scripts);

// Removes the folder; false when some of it is left.
bool remove_folder(const fs::path& dir);

}  // namespace quorvel::fixtools::scriptbackup
