#include "quorvel/native/handoff.h"

#include "core/process.h"
#include "quorvel/base/brand.h"

namespace quorvel::handoff {

namespace fs = std::filesystem;

namespace {

// The folder without its trailing separators ("/" stays).
fs::path without_trailing_separators(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

}  // namespace

std::optional<fs::path> sidecar_log_path() {
  std::optional<fs::path> base;
  if (auto x = core::env_nonempty("XDG_DATA_HOME"); x && fs::path(*x).is_absolute())
    base = without_trailing_separators(*x);
  else if (auto h = core::env_nonempty("HOME"))
    base = without_trailing_separators(*h) / ".local" / "share";
  if (!base) return std::nullopt;
  return *base / brand::DESKTOP_BUNDLE_ID / "logs" / "sidecar.log";
}

}  // namespace quorvel::handoff
