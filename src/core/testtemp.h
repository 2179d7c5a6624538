// Temporary folders of tests: each one made by `test_temp_dir` is removed
// when the process that made it ends normally, so that a run of the suites
// leaves nothing behind in the system's temporary folder. A child the test
// forks that exits on its own removes nothing of its parent's.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/hashing.h"

namespace quorvel::core {

namespace test_temp_detail {
struct Made {
  std::mutex mu;
  std::vector<std::filesystem::path> dirs;
  pid_t owner = ::getpid();
  ~Made() {
    if (::getpid() != owner) return;
    for (const auto& d : dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
};
inline Made& made() {
  static Made m;
  return m;
}
}  // namespace test_temp_detail

// A new folder named PREFIX-<random> in the system's temporary folder.
inline std::filesystem::path test_temp_dir(const std::string& prefix) {
  auto& m = test_temp_detail::made();
  std::filesystem::path p = std::filesystem::temp_directory_path() / (prefix + "-" + random_hex(6));
  std::filesystem::create_directories(p);
  std::lock_guard<std::mutex> g(m.mu);
  m.dirs.push_back(p);
  return p;
}

}  // namespace quorvel::core
