// Names that sync clients and the operating system write into a project
// folder on their own (temporary, conflict and housekeeping files), and
// whether a project lies in a known sync folder. A fingerprint of a
// project skips these names so that a clean run is not reported as a
// change; the wording of a real change can then mention the sync drive.
// Names are judged alone, after Unicode case folding.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::syncnoise {

namespace fs = std::filesystem;

// The closed sets, every member in folded form.
extern const std::vector<std::string> EXACT_NAMES;      // 21 names
extern const std::vector<std::string> PATTERNS;         // 13 shell wildcard patterns
extern const std::vector<std::string> SYNC_FOLDER_NAMES;

// Full Unicode case folding of a UTF-8 text (malformed input folds as it can).
std::string fold(std::string_view name);
// Shell-style wildcard match of the whole text, character by character
// (`*`, `?`, `[...]` with ranges and `!`/`^` negation).
bool wildcard_match(std::string_view pattern, std::string_view text);

// Whether a file or folder name is sync-client or system noise.
bool is_sync_noise(std::string_view name);
// The known sync roots that apply on this machine, in a fixed order.
std::vector<fs::path> sync_roots();
// Whether a project folder lies in a known sync folder (paths only).
bool in_sync_folder(const fs::path& path);

}  // namespace quorvel::syncnoise
