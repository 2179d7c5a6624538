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

}  // namespace quorvel::core
