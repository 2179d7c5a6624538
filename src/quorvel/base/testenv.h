// Test helpers: environment variables put back after a test, and a
// temporary configuration and data folder for one test.
#pragma once

#include "core/threadcache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing {

// Puts environment variables back as they were when it was made.
class SavedEnv {
 public:
  explicit SavedEnv(std::vector<std::string> names) {
    for (auto& n : names) {
      const char* v = ::getenv(n.c_str());
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }
  SavedEnv(const SavedEnv&) = delete;
  SavedEnv& operator=(const SavedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A folder of the test's own, named by the process and the test (the names
// of parameterised tests hold slashes: they become '_'), with configuration
// and data folders inside. The child of a death test that runs the test
// again ("threadsafe" style) ends without its TearDown: it takes a folder
// inside its parent's, which the parent's TearDown removes.
class TempFolders : public ::testing::Test {
 protected:
  static std::filesystem::path folder_of(pid_t pid) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "qtest-" + std::to_string(pid) + "-" + info->test_suite_name() + "-" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    return std::filesystem::temp_directory_path() / name;
  }
  void SetUp() override {
    if (GTEST_FLAG_GET(internal_run_death_test).empty())
      root_ = folder_of(getpid());
    else
      root_ = folder_of(getppid()) / ("death-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    cfg_ = root_ / "config";
    data_ = root_ / "data";
    setenv("QUORVEL_CONFIG_DIR", cfg_.c_str(), 1);
    setenv("QUORVEL_DATA_DIR", data_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUORVEL_CONFIG_DIR");
    unsetenv("QUORVEL_DATA_DIR");
    // A replaced file's old name is removed on a kept thread after its
    // write returned: the folder goes once those removals are done.
    core::wait_for_releases(30);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_, cfg_, data_;
};

}  // namespace quorvel::testing
