// A folder removed with everything in it when the scope ends, on every path
// out (a return or an exception); a failure to remove is ignored, since the
// folder is scratch space and the work it served is already done or lost.
#pragma once

#include <filesystem>
#include <system_error>
#include <utility>

namespace quorvel::core {

class ScopedTree {
 public:
  explicit ScopedTree(std::filesystem::path path) : path_(std::move(path)) {}
  ~ScopedTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTree(const ScopedTree&) = delete;
  ScopedTree& operator=(const ScopedTree&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace quorvel::core
