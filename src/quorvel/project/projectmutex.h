// The per-project lock that guards every read-modify-write of a project's
// registry file (and, in its own subsystem, the remap rules and the landing
// of worker results): re-entrant, one per project keyed by the folder's real
// path normalised in case, created on first use and kept for the process's
// life. While it is held no worker-pool lock may be taken.
#pragma once

#include <filesystem>
#include <mutex>

namespace quorvel::projectmutex {

std::recursive_mutex& project_mutex(const std::filesystem::path& folder);

}  // namespace quorvel::projectmutex
