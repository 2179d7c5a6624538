// The import-folder tool: a script puts its own private dependency folder,
// built for another Python version, first on its import path. Changing
// Python cannot help, so `ignore_import_folder` makes the project skip the
// folder the engine registered at the failure (never one the model names),
// after the user agreed on its card; the script and the folder stay as
// they are, and rollback or the project's settings undo it.
#pragma once

#include "quorvel/repair/fixtools/base.h"

#include <string>

namespace quorvel::fixtools::importpath {

inline constexpr size_t SUMMARY_MAX = 300;

// The folder as cards and models see it: relative to the project with
// forward slashes inside it, else only its last component.
std::string shown_folder(const FixContext& ctx, const std::string& folder);

ToolResult ignore_import_folder(FixContext& ctx, const Json& args);
FixTool tool();

}  // namespace quorvel::fixtools::importpath
