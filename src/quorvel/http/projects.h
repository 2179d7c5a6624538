// Opening a figures folder as a project: its context in the table of open
// projects, the recent list, and the facts the start-up prints.
#pragma once

#include "quorvel/http/context.h"

#include <filesystem>
#include <string>

namespace quorvel::http {

struct OpenResult {
  ProjectPtr ctx;
  int scripts = 0;  // Python scripts of the folder
};

// Opens (or reuses) the project of a folder; throws std::runtime_error when
// the folder is no folder.
OpenResult open_project(const std::filesystem::path& folder, bool make_default);

}  // namespace quorvel::http
