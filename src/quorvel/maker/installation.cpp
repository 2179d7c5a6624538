#include "quorvel/maker/installation.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/locate.h"

#include <filesystem>
#include <mutex>

namespace quorvel::installation {

namespace fs = std::filesystem;

namespace {
std::mutex g_mu;
std::optional<std::string> g_method;
}  // namespace

std::string current_version() { return brand::VERSION; }

std::string install_method_at(const std::string& exe, const std::optional<std::string>& pipx_home) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::path(exe), ec);
  if (ec) resolved = fs::path(exe);
  // The engine's own folder; a checkout has its top-level build file in the
  // folder that holds it or the one above.
  fs::path own = resolved.parent_path();
  for (const fs::path& folder : {own.parent_path(), own.parent_path().parent_path()}) {
    if (!folder.empty() && fs::is_regular_file(folder / "CMakeLists.txt", ec)) return "source";
  }
  // The installation prefix: the environment whose script folder holds it.
  fs::path prefix = own.parent_path();
  for (const auto& part : prefix)
    if (part == "pipx") return "pipx";
  if (pipx_home && !pipx_home->empty() && core::starts_with(prefix.string(), *pipx_home)) return "pipx";
  return "pip";
}

std::string install_method() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_method) return *g_method;
  }
  return install_method_at(core::self_executable(), core::env_get("PIPX_HOME"));
}

std::string install_kind_of(bool frozen, const std::string& method) { return frozen ? "desktop" : method; }

std::string install_kind() { return install_kind_of(locate::is_frozen(), install_method()); }

void set_method_for_testing(const std::optional<std::string>& method) {
  std::lock_guard<std::mutex> g(g_mu);
  g_method = method;
}

}  // namespace quorvel::installation
