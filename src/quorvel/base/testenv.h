// Test helpers: environment variables put back after a test, and a
// temporary configuration and data folder for one test.
#pragma once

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

class TempFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("qtest-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_, cfg_, data_;
};

}  // namespace quorvel::testing
