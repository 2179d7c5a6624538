#include "quorvel/deps/privatepython_bundle.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/sysprobe.h"
#include "quorvel/envs/runtime.h"

#include <cstdio>

namespace quorvel::privatepython_bundle {

namespace {

// The packaged desktop build on macOS, the only build that ships a signed
// archive with a sealed manifest.
bool packaged_macos() { return sysprobe::host_os() == "macos" && runtime::is_frozen(); }

}  // namespace

bool accepts(const core::Json& identity, const fs::path&, const std::string&, int64_t) {
  try {
    if (!packaged_macos()) return false;
    if (core::env_nonempty(runtime::PRIVATE_PYTHON_BUNDLE_ENV)) return false;
    if (!identity.is_object() || !core::starts_with(core::json_str(identity, "target"), "macos-")) return false;
    // The code-signing verification of the app needs the packaged macOS
    // build, which this engine is not; without it nothing is accepted.
    return false;
  } catch (...) {
    return false;
  }
}

int smoke_main() {
  // The run proves the road of the final signed macOS app; every other
  // build ends here, before anything is read or written.
  std::fprintf(stderr, "%s\n", SMOKE_NEEDS_MACOS);
  return 1;
}

}  // namespace quorvel::privatepython_bundle
