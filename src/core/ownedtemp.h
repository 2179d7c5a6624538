// Private temporary folders that say who owns them: a folder made with
// mkdtemp (0700) is named after the process that made it
// (`<prefix><pid>-<start ticks>-XXXXXX`) and may list further processes
// that work in it, so that a later process can tell, after a kill, that
// every owner is gone and remove what was left. A folder is removed only
// when it is a real folder of this user with no rights for group or others,
// its name has the expected prefix and form, and every owner has ended.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::core {

inline constexpr const char* OWNERS_FILE = ".owners";

// A fresh folder below `parent` owned by this process; nothing when it
// cannot be made.
std::optional<std::filesystem::path> make_owned_dir(const std::filesystem::path& parent, const std::string& prefix);
// Adds a live process (a child that goes on working in the folder) to its
// owners; false when it cannot be recorded.
bool add_owner(const std::filesystem::path& dir, long pid);
// Whether every owner of the folder has ended; false when its name is not
// of the form above or its list of owners cannot be read.
bool owners_gone(const std::filesystem::path& dir, const std::string& prefix);
// Removes every `<parent>/<prefix>*` folder whose owners are all gone;
// gives how many were removed.
size_t sweep_owned_dirs(const std::filesystem::path& parent, const std::string& prefix);

// The system's temporary folder: TMPDIR when it is an absolute path, else
// /tmp.
std::filesystem::path system_temp_dir();

inline constexpr const char* PRIVATE_TEMP_PREFIX = "quorvel-work-";

// This process's private scratch folder: an owned folder (0700) in the
// system's temporary folder, `quorvel-work-<pid>-<start ticks>-XXXXXX`,
// made on the first call and the same for the rest of the process's life.
// Whatever holds the user's data or the engine's work between two steps
// lives in it, never in the shared temporary folder itself. It is removed
// with everything in it when the process exits normally; after a kill the
// next process that makes its own, and the engine at its start, remove it
// (`sweep_private_temp_dirs`). Throws std::system_error when it cannot be
// made.
std::filesystem::path private_temp_dir();
// Removes the private scratch folders of processes that have ended; gives
// how many were removed.
size_t sweep_private_temp_dirs();

}  // namespace quorvel::core
