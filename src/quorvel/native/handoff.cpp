#include "quorvel/native/handoff.h"

#include "core/process.h"
#include "quorvel/base/brand.h"

namespace quorvel::handoff {

namespace fs = std::filesystem;

std::optional<fs::path> sidecar_log_path() {
  std::optional<fs::path> base;
  if (auto x = core::env_nonempty("XDG_DATA_HOME"); x && fs::path(*x).is_absolute()) base = fs::path(*x);
  else if (auto h = core::env_nonempty("HOME")) base = fs::path(*h) / ".local" / "share";
  if (!base) return std::nullopt;
  return *base / brand::DESKTOP_BUNDLE_ID / "logs" / "sidecar.log";
}

}  // namespace quorvel::handoff
