// Scratch space of a fuzz target: one folder of this process in the
// system's temporary folder (TMPDIR when set), removed with everything in
// it when the process ends normally, so that a replay in the test suite
// leaves nothing behind and runs side by side never share a file.
#pragma once

#include <filesystem>
#include <string>

#include "core/testtemp.h"

namespace quorvel::fuzzscratch {

// The folder, made on first use.
inline const std::filesystem::path& folder() {
  static const std::filesystem::path dir = core::test_temp_dir("quorvel-fuzz");
  return dir;
}

// A file NAME inside the folder.
inline std::string file(const std::string& name) { return (folder() / name).string(); }

}  // namespace quorvel::fuzzscratch
