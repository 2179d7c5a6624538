// The archive channel of the Codex plug-in: where Codex cannot start git,
// the release branch is fetched as the code host's zip archive, checked
// whole (entry names, sizes actually inflated, one top folder, the release
// receipt, the build manifest, the recorded file modes, and the content
// digest of the release's build asset) and only then swapped into a managed
// folder in the data folder by renames, under an exclusive lock. Also the
// recovery of a managed folder that a killed swap left missing, and the
// channel an installation came through.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::aihosts::codexarchive {

namespace fs = std::filesystem;
using core::Json;

constexpr size_t ARCHIVE_MAX = 67108864;
constexpr size_t UNPACKED_MAX = 268435456;
constexpr size_t ENTRIES_MAX = 5000;
constexpr size_t ASSET_MAX = 8388608;

// Every failure of this channel: one sentence for the user.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string repo_url();
std::string archive_url();
std::string asset_url(const std::string& release_tag);
fs::path base_dir();
fs::path archive_marketplace_dir();

struct Unpacked {
  fs::path top;
  Json commit = nullptr;
  std::map<std::string, std::string> modes;  // path below the top folder -> git mode
};
// Checks every entry before writing anything, then writes below `into`.
Unpacked unpack(const std::string& data, const fs::path& into);
// The receipt of a checked branch snapshot; throws ArchiveError.
Json verify_stable_snapshot(const fs::path& root);
// Under the lock: fetch, check, swap in; the snapshot record.
Json fetch_stable_snapshot();

struct Recovery {
  bool exists = true;
  bool restored = false;
  std::vector<std::string> stuck;
};
Recovery recover_managed_marketplace(const std::string& root);
// Paths that could not be removed (or restored).
std::vector<std::string> remove_one_shot_dirs(const fs::path& base, const fs::path& dest);

struct Channel {
  std::string channel;
  Json source;
};
Channel plugin_channel(const std::string& marketplace_root);
bool has_valid_receipt(const fs::path& root);

// Takes the lock and lets it go at once: whether another process holds it
// (nothing when the lock cannot be tried at all).
std::optional<bool> probe_busy();

}  // namespace quorvel::aihosts::codexarchive
