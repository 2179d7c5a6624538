// Shadowing package detection: whether a failed import is really the
// project's own incomplete copy of a package (a folder whose __init__.py
// imports a module that only its build generates), found on the search
// path before or after the installed packages, and a plain-English note
// for the repair session saying whether installing a package of that name
// can help. Read-only: the error text and the file system, never the
// project's code run or imported, no process, no network.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::importshadow {

namespace fs = std::filesystem;
using core::Json;

inline constexpr const char* KIND_REGULAR = "regular";
inline constexpr const char* KIND_NAMESPACE = "namespace";
inline constexpr const char* RELATION_MISSING_SUBMODULE = "missing_submodule";
inline constexpr const char* RELATION_MISSING_NAME = "missing_name";
inline constexpr const char* ORDER_BEFORE_SITE = "before_site";
inline constexpr const char* ORDER_AFTER_SITE = "after_site";
inline constexpr size_t MAX_INIT_BYTES = 65536;
extern const std::vector<std::string> MODULE_SUFFIXES;  // .py .pyc .so .pyd .dylib
extern const std::vector<std::string> BUILD_FILES;      // setup.py pyproject.toml setup.cfg CMakeLists.txt meson.build
extern const std::vector<std::string> PATH_EXTENDERS;   // extend_path declare_namespace

struct Finding {
  std::string kind;          // KIND_*
  std::string package;       // the parent package of the failing import
  std::string missing;       // the dotted name that failed
  std::string project_path;  // the package folder relative to its root, "/" at the end
  std::string relation;      // RELATION_*
  std::string search_order;  // ORDER_*
  bool init_imports_it = false;
  bool project_has_build_files = false;
  std::string note;
  // {kind, package, missing, project_path, relation, search_order,
  // init_imports_it, project_has_build_files, note}
  Json to_json() const;
};

// Which copy of a dotted package the interpreter would take among roots.
struct Selection {
  fs::path root;               // the representative root
  std::vector<fs::path> roots;  // every root that takes part
  std::string kind;            // KIND_*
};
std::optional<Selection> select_package(std::string_view dotted, const std::vector<fs::path>& roots);

// The finding for the error text of a failed run, or nothing. `roots`
// come before the installed packages on the failed process's search path
// (empty entries ignored), `late_roots` after them; `project_on_path` is
// false for a trial import in a scratch folder. Raises nothing.
std::optional<Finding> detect(const std::optional<std::string>& text, const std::vector<fs::path>& roots,
                              bool project_on_path = true, const std::vector<fs::path>& late_roots = {});

// The finding's note.
std::string describe(const Finding& finding);

}  // namespace quorvel::importshadow
