// The per-project lock that guards every read-modify-write of a project's
// registry file (and, in its own subsystem, the remap rules and the landing
// of worker results): re-entrant, one per project keyed by the folder's real
// path normalised in case, created on first use and kept for the process's
// life. While it is held no worker-pool lock may be taken.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace quorvel::projectmutex {

std::recursive_mutex& project_mutex(const std::filesystem::path& folder);
// The key of a project folder: its real path, normalised in case as the
// volume compares names. Two spellings of one folder share one key.
std::string project_key(const std::filesystem::path& folder);

}  // namespace quorvel::projectmutex
