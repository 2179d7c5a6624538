/*
 * Works out the shell's folders from the XDG variables, HOME, TMPDIR and the path of the running
 * program. The lookups for configuration, data, logs and the webview only build names and create
 * nothing. The private folder has state: the first private_dir call picks or makes it, the result
 * is kept under a mutex, and remove_private_dir clears it again.
 */
#include "shellpaths.h"

#include "core/ownedtemp.h"

#include "appcontext.h"

#include "core/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace quorvel::shell::shellpaths {

namespace {

// The folder without its trailing separators ("/" stays).
fs::path trimmed(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// An empty or relative value of the variable counts as unset, so "rel" with HOME "/h/" gives
// /h/.config for the configuration folder.
std::optional<fs::path> xdg(const char* var, const char* home_rel) {
  if (auto x = core::env_nonempty(var); x && fs::path(*x).is_absolute()) return trimmed(*x);
  if (auto h = core::env_nonempty("HOME")) return trimmed(*h) / home_rel;
  return std::nullopt;
}

fs::path temp_dir() {
  if (auto t = core::env_nonempty("TMPDIR"); t && fs::path(*t).is_absolute()) return *t;
  return "/tmp";
}

std::mutex g_private_mutex;
std::optional<fs::path> g_private;
bool g_private_made = false;

}  // namespace

std::optional<fs::path> config_dir() {
  auto base = xdg("XDG_CONFIG_HOME", ".config");
  if (!base) return std::nullopt;
  return *base / appcontext::IDENTIFIER;
}

std::optional<fs::path> data_dir() {
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / appcontext::IDENTIFIER;
}

std::optional<fs::path> log_dir() {
  auto base = data_dir();
  if (!base) return std::nullopt;
  return *base / "logs";
}

std::optional<fs::path> crash_dump_dir() {
  auto base = xdg("XDG_DATA_HOME", ".local/share");
  if (!base) return std::nullopt;
  return *base / "CrashDumps";
}

std::optional<fs::path> webview_data_dir() {
  auto base = data_dir();
  if (!base) return std::nullopt;
  return *base / "webview";
}

fs::path fallback_log_dir() { return temp_dir() / "quorvel-logs"; }

std::optional<fs::path> install_dir() {
  std::string exe = core::self_executable();
  if (exe.empty()) return std::nullopt;
  return fs::path(exe).parent_path();
}

bool is_private_folder(const fs::path& dir) {
  struct stat st;
  // lstat looks at a link itself, so a link to a good folder fails S_ISDIR. Mode 0700 passes the
  // 077 mask, while 0710 leaves 010 and is refused.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

std::optional<fs::path> usable_runtime_dir(const std::optional<std::string>& r) {
  if (!r || r->empty() || !fs::path(*r).is_absolute() || !is_private_folder(*r)) return std::nullopt;
  return fs::path(*r);
}

std::optional<fs::path> private_dir() {
  std::lock_guard<std::mutex> lock(g_private_mutex);
  // The first answer is kept, so a later change of XDG_RUNTIME_DIR does not move the folder while
  // files are in use there.
  if (g_private) return g_private;
  if (auto r = usable_runtime_dir(core::env_get("XDG_RUNTIME_DIR"))) {
    g_private = *r;
    return g_private;
  }
  auto made = core::make_owned_dir(temp_dir(), PRIVATE_FOLDER_PREFIX);
  if (!made) return std::nullopt;
  g_private = *made;
  // Marks the folder as one made here. The runtime folder belongs to the user's session, and
  // remove_private_dir must leave it alone.
  g_private_made = true;
  return g_private;
}

void sweep_private_dirs() { core::sweep_owned_dirs(temp_dir(), PRIVATE_FOLDER_PREFIX); }

void remove_private_dir() {
  std::lock_guard<std::mutex> lock(g_private_mutex);
  if (!g_private_made || !g_private) return;
  std::error_code ec;
  fs::remove_all(*g_private, ec);
  g_private.reset();
  g_private_made = false;
}

}  // namespace quorvel::shell::shellpaths
