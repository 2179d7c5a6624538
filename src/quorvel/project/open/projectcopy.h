// A writable copy of a project folder in a folder of the user's choice:
// ordinary files only (no links, no special files), contents without the
// source's read-only modes, a size guard before the first byte, and no
// partial copy left behind on failure.
#pragma once

#include "core/error.h"
#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::projectcopy {

namespace fs = std::filesystem;

constexpr long long MAX_FILES = 50000;
constexpr long long MAX_BYTES = 2147483648LL;
constexpr size_t SKIPPED_SAMPLE = 5;

// Codes: project_copy_too_large, project_copy_dest_invalid,
// project_copy_dest_unwritable, project_copy_failed.
class CopyError : public Error {
 public:
  CopyError(const std::string& code, const std::string& message, core::Json params = core::Json::object())
      : Error(code, message, code == "project_copy_too_large" ? 413 : 400, std::move(params)) {}
};

struct CopyResult {
  fs::path path;
  long long files = 0;
  long long bytes = 0;
  long long skipped = 0;
  std::vector<std::string> skipped_paths;
};

// (files, bytes) of a tree; throws project_copy_too_large as soon as a
// limit is passed.
std::pair<long long, long long> measure(const fs::path& source);
CopyResult copy_project(const fs::path& source, const std::string& parent);

}  // namespace quorvel::projectcopy
