// The private Python archive shipped inside the signed macOS app, and the
// release acceptance run of that app (`--private-python-smoke`).
//
// On macOS the release build signs what it ships, so the shipped archive's
// SHA-256 differs from the lock's; a sealed manifest inside the app names
// the derived digest, and only a verified app may use it. This engine is
// never that packaged macOS build: the derived digest is refused here and
// the acceptance run ends at its first check.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace quorvel::privatepython_bundle {

namespace fs = std::filesystem;

inline constexpr const char* SMOKE_ARGUMENT = "--private-python-smoke";
inline constexpr const char* SMOKE_NEEDS_MACOS = "private Python app smoke requires the frozen macOS sidecar";

// Whether the derived digest of exactly this shipped file may be used for
// the source with that identity (Source::identity()); never raises. Off the
// packaged macOS build, with QUORVEL_PRIVATE_PYTHON_BUNDLE set, or for a
// target that is not macOS, always false.
bool accepts(const core::Json& identity, const fs::path& archive, const std::string& digest, int64_t size);

// The acceptance run: exit status 0 and one JSON line on standard output,
// or 1 with the reason on standard error and nothing on standard output.
int smoke_main();

}  // namespace quorvel::privatepython_bundle
