// The shell's folders on this platform: its configuration folder
// ($XDG_CONFIG_HOME/com.quorvel.quorvel), its log folder
// ($XDG_DATA_HOME/com.quorvel.quorvel/logs, the folder of sidecar.log, which
// the engine finds by the same rule), its install folder (the folder of the
// running program), and a private folder of the user's own for the files
// that pass between the shell and its engine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorvel::shell::shellpaths {

namespace fs = std::filesystem;

// None when neither the XDG variable nor HOME gives a folder.
std::optional<fs::path> config_dir();
// $XDG_DATA_HOME/com.quorvel.quorvel: the exit marker, and the folders below.
std::optional<fs::path> data_dir();
std::optional<fs::path> log_dir();
// $XDG_DATA_HOME/CrashDumps (else ~/.local/share/CrashDumps): the shell's
// crash dumps, where the engine's diagnostics look for them too.
std::optional<fs::path> crash_dump_dir();
// The webview's own data (the pages' local storage), beside the logs.
std::optional<fs::path> webview_data_dir();
// quorvel-logs in the temporary folder: the log folder when none is known.
fs::path fallback_log_dir();
std::optional<fs::path> install_dir();

// $XDG_RUNTIME_DIR when it is a real folder owned by this user with no
// rights for group or others; otherwise a fresh folder made once by
// mkdtemp (0700) in the temporary folder, removed by
// `remove_private_dir`. Nothing when no such folder can be had.
std::optional<fs::path> private_dir();
// Removes the mkdtemp folder of this process and what is left in it.
void remove_private_dir();
// The mkdtemp folders are `<temp>/quorvel-shell-*`, each naming the shell
// that made it; this removes those whose shell is gone (killed, or ended
// without its orderly exit). Run at start.
inline constexpr const char* PRIVATE_FOLDER_PREFIX = "quorvel-shell-";
void sweep_private_dirs();
// Whether a folder is one of this user's own: not a link, owned by the
// user, without rights for group or others.
bool is_private_folder(const fs::path& dir);
// The runtime folder when it is an absolute path to such a folder.
std::optional<fs::path> usable_runtime_dir(const std::optional<std::string>& xdg_runtime_dir);

}  // namespace quorvel::shell::shellpaths
