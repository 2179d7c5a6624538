// Making folders without bringing back a folder the user moved away.
//
// The engine writes into the folders of the projects it has open (their
// `quorvelfile/` store, their exports, backups of their scripts). A project
// folder that is renamed, moved to another drive or deleted while the
// engine runs must stay gone: a late write that made every missing folder
// of its path would put an empty project back where the user's folder was.
//
// A folder the engine must never make is kept with `keep(folder)`; every
// folder the engine makes is made with `make(path)`. Below a kept folder,
// `make` opens the kept folder itself and makes the rest inside what it
// opened, so a kept folder that is gone fails the call with ENOENT (and one
// moved away during the call gets its new folders where it now is). Other
// paths are made as std::filesystem::create_directories makes them.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace quorvel::core::makefolders {

// `folder` is one the engine never makes once it exists no more (a
// project's own folder). Kept for the life of the process.
void keep(const std::filesystem::path& folder);

// The kept folder that holds `path` (or is it), if any: the deepest one.
std::optional<std::filesystem::path> kept_above(const std::filesystem::path& path);

// Makes `path` and the folders above it that are missing, except a kept
// folder. True when a folder was made; on failure `ec` is set (ENOENT for a
// kept folder that is gone) and false is answered.
bool make(const std::filesystem::path& path, std::error_code& ec);
// The same, throwing std::filesystem::filesystem_error.
bool make(const std::filesystem::path& path);

// Makes a folder the user asked for by its path (a new project), kept or
// not: this is how a folder once moved away comes back, at the user's word.
bool make_asked(const std::filesystem::path& path, std::error_code& ec);

}  // namespace quorvel::core::makefolders
