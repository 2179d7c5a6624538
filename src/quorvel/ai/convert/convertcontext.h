// The read-only evidence a conversion agent gets of what the source script
// reads: a bounded copy of nominated project files (helper scripts, colour
// tables, data, fonts) under `project_context/` of the candidate workspace,
// described by the manifest `context.json`. Files are nominated from the
// user's selection, the static import scan and the string literals of the
// source and of each copied text file; nothing is run or imported, no
// project walk is made and no link is followed. Text copies pass the secret
// scrub; the manifest keeps both digests. The same manifest later tells
// whether the project still holds exactly what the agent saw.
#pragma once

#include "core/json.h"
#include "quorvel/pyast/ast.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::convertcontext {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* DIRECTORY = "project_context";
inline constexpr const char* MANIFEST = "context.json";
constexpr int VERSION = 1;
constexpr size_t MAX_FILES = 64;
constexpr uintmax_t MAX_FILE_BYTES = 4194304;
constexpr uintmax_t MAX_BYTES = 16777216;
constexpr int MAX_DEPTH = 4;
constexpr size_t MAX_REFERENCES = 512;
constexpr size_t MAX_SELECTED_FILES = 16;
constexpr size_t MAX_LITERAL_CHARS = 1024;
inline constexpr const char* CODE_REFERENCE_INVALID = "convert_reference_invalid";

inline constexpr const char* LIMIT_DYNAMIC =
    "Dynamic paths, directory enumeration and external resources are not resolved.";
inline constexpr const char* LIMIT_IMPORTS = "Python import discovery was incomplete.";
inline constexpr const char* LIMIT_REFERENCES = "Reference nomination budget reached.";

// Reasons of `omitted`.
inline constexpr const char* OUTSIDE_PROJECT = "outside_project";
inline constexpr const char* REDIRECT_OR_PARENT = "redirect_or_parent_path";
inline constexpr const char* HIDDEN_PATH = "hidden_path";
inline constexpr const char* ENVIRONMENT = "environment";
inline constexpr const char* SENSITIVE_PATH = "sensitive_path";
inline constexpr const char* NOT_LOCAL_REGULAR = "not_local_regular_file";
inline constexpr const char* FILE_BUDGET = "file_budget";
inline constexpr const char* RESOURCE_CHANGED = "resource_changed";
inline constexpr const char* UNREADABLE = "unreadable";
inline constexpr const char* CONTEXT_BUDGET = "context_budget";

// A selection that cannot be copied in full; what() is the code.
class ReferenceInvalid : public std::invalid_argument {
 public:
  explicit ReferenceInvalid(const std::string& detail = "")
      : std::invalid_argument(CODE_REFERENCE_INVALID), detail(detail) {}
  std::string detail;
};

// What this module takes of AI repair's read scope (a later folder):
// whether a path may be read under the scope of the user's home folder and
// `root`, and the secret scrub of a text. Filled by the wiring; until then
// every path counts as sensitive and nothing is copied.
struct Services {
  std::function<bool(const fs::path& root, const fs::path& path)> readable;
  std::function<std::string(std::string_view text)> scrub;
};
void set_services(Services services);
const Services& installed_services();

// The user's explicit references, validated: none (null) gives nothing;
// otherwise a list of at most 16 relative paths that must all be readable
// in full within the budget. Throws ReferenceInvalid.
std::vector<std::string> selected_paths(const fs::path& root, const Json& value);

// Copies the nominated files into `workspace`/project_context and writes
// `workspace`/context.json; answers the manifest. Throws ReferenceInvalid
// when a selected file cannot be copied.
Json snapshot(const fs::path& root, const std::string& source_rel, std::string_view source_bytes,
              const fs::path& workspace, const std::vector<std::string>& reference_files = {});

// Whether the project still holds exactly what the manifest lists (every
// file hashed again) and, with a workspace, whether its copies are intact.
// False on any doubt.
bool unchanged(const fs::path& root, const Json& manifest, const std::optional<fs::path>& snapshot_dir = std::nullopt);

// Whether a string constant of the script names the workspace (a folder
// that disappears after adoption), with backslashes read as slashes.
bool transient_reference(const pyast::Node* module, const fs::path& workspace);

}  // namespace quorvel::convertcontext
