// Test-only: the approved fonts of the build tree, discovered once per test
// program, and one face provider over them.
#pragma once

#include <filesystem>
#include "testpaths.h"
#include <memory>
#include <mutex>

#include "quorvel/rendercore/text/hbshaper.h"

namespace rctext {

inline std::filesystem::path fonts_root() { return std::filesystem::path(QUORVEL_BUILD_DIR) / "resources" / "fonts"; }

inline quorvel::rendercore::hbshaper::HbFaceProvider& provider() {
  static std::once_flag once;
  static std::unique_ptr<quorvel::rendercore::hbshaper::HbFaceProvider> p;
  std::call_once(once, [] {
    auto allow = quorvel::rendercore::fonts::load_allowlist(std::filesystem::path(QUORVEL_RESOURCES_DIR) /
                                                           "fonts_allowlist.json");
    p = std::make_unique<quorvel::rendercore::hbshaper::HbFaceProvider>(
        quorvel::rendercore::fonts::FontRegistry::discover(fonts_root(), allow));
  });
  return *p;
}

}  // namespace rctext
