// The private Python archive shipped inside the signed macOS app, and the
// release acceptance run of that app (`--private-python-smoke`).
//
// On macOS the release build signs what it ships, so the shipped archive's
// SHA-256 differs from the lock's; a sealed manifest inside the app names
// the derived digest, and only a verified app may use it. This engine is
// never that packaged macOS build: the derived digest is refused here
// before anything is verified, and the acceptance run ends at its first
// check.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::privatepython_bundle {

namespace fs = std::filesystem;

inline constexpr const char* SMOKE_ARGUMENT = "--private-python-smoke";
inline constexpr const char* SMOKE_NEEDS_MACOS = "private Python app smoke requires the frozen macOS sidecar";

inline constexpr const char* MANIFEST_NAME = "private_python_bundle.json";
inline constexpr const char* CODESIGN = "/usr/bin/codesign";
inline constexpr int VERIFY_TIMEOUT_S = 60;
// Apple's anchor, the Developer ID intermediate marker in certificate 1 and
// the Developer ID Application marker in the leaf.
inline constexpr const char* DEVELOPER_ID_REQUIREMENT =
    "=anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists";

// A failed verification of the signed app.
class VerifyFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The nearest enclosing folder whose name ends in `.app`, from the fully
// resolved path (which must exist), or nothing.
std::optional<fs::path> containing_app(const fs::path& path);
// The four verifier calls over the engine executable and the whole app;
// throws VerifyFailed. `verifier` is the code-signing program.
void verify_app(const fs::path& app, const fs::path& executable, const fs::path& verifier = CODESIGN);
// The acceptance itself, for an engine executable and its internal data
// folder: the canonical archive and the sealed manifest inside the app, the
// manifest's identity, digest and size, a verified app, and a manifest that
// did not change meanwhile. Never raises.
bool accepts_in_app(const core::Json& identity, const fs::path& archive, const std::string& digest, int64_t size,
                    const fs::path& executable, const fs::path& internal_dir, const fs::path& verifier = CODESIGN);

// Whether the derived digest of exactly this shipped file may be used for
// the source with that identity (Source::identity()); never raises. Off the
// packaged macOS build, with QUORVEL_PRIVATE_PYTHON_BUNDLE set, or for a
// target that is not macOS, always false.
bool accepts(const core::Json& identity, const fs::path& archive, const std::string& digest, int64_t size);

// The acceptance run: exit status 0 and one JSON line on standard output,
// or 1 with the reason on standard error and nothing on standard output.
int smoke_main();

}  // namespace quorvel::privatepython_bundle
