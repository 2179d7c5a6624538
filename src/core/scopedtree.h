// Scratch folders: a new one in this process's private scratch folder, and a folder
// removed with everything in it when the scope ends, on every path out (a
// return or an exception); a failure to remove is ignored, since the folder
// is scratch space and the work it served is already done or lost.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/ownedtemp.h"

#include "core/makefolders.h"

namespace quorvel::core {

// A new, empty folder PREFIX-XXXXXX that only its owner can enter, in
// `parent` (made when missing), by default this process's private scratch
// folder (core/ownedtemp: 0700 in the system's temporary folder, swept
// after a kill). Throws std::system_error when it cannot be made.
inline std::filesystem::path new_temp_dir(const std::string& prefix, std::filesystem::path parent = {}) {
  if (parent.empty()) {
    parent = private_temp_dir();
  } else {
    core::makefolders::make(parent);
  }
  std::string templ = (parent / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + templ);
  return templ;
}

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
