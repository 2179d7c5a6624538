// Test helper of the dependency tests: a temporary folder with a home folder of
// its own (HOME points into it for the test), and files and links made in
// it by path.
#pragma once

#include "core/process.h"
#include "core/strutil.h"
#include "core/testtemp.h"
#include "quorvel/base/testenv.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

// The newest pyenv CPython of a minor version on this machine ("3.13."),
// or nothing.
inline std::optional<std::filesystem::path> pyenv_python(const std::string& version_prefix = "3.13.") {
  namespace fs = std::filesystem;
  auto home = core::env_nonempty("PYENV_ROOT").value_or(core::env_nonempty("HOME").value_or("/root") + "/.pyenv");
  std::vector<fs::path> found;
  for (const fs::path& base : {fs::path(home), fs::path("/root/.pyenv")}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base / "versions", ec))
      if (core::starts_with(e.path().filename().string(), version_prefix) && fs::exists(e.path() / "bin/python3"))
        found.push_back(e.path() / "bin/python3");
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end());
  return found.back();
}

class DepsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::weakly_canonical(core::test_temp_dir("deps"));
    home_ = root_ / "home";
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }

  // Writes a file (folders made as needed) and gives its path.
  std::filesystem::path write(const std::filesystem::path& rel, const std::string& text = "") {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  std::filesystem::path mkdir(const std::filesystem::path& rel) {
    std::filesystem::create_directories(root_ / rel);
    return root_ / rel;
  }
  // A symbolic link at `rel` whose text is `target`.
  void link(const std::string& target, const std::filesystem::path& rel) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    ASSERT_EQ(::symlink(target.c_str(), (root_ / rel).c_str()), 0) << rel;
  }

  SavedEnv saved_{{"HOME"}};
  std::filesystem::path root_, home_;
};

}  // namespace quorvel::testing
