// The two reveal commands: an exported file shown selected in its folder,
// and a project folder opened with its first Python script selected (or
// the folder itself selected in its parent when it holds none). The checks
// and the choice of the item are here; showing it is the file manager's,
// through the function the caller passes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::shell::reveal {

namespace fs = std::filesystem;

// Asks the system file manager to show the items selected in their
// folders: nothing on success, else the text of its failure.
using ShowItems = std::function<std::optional<std::string>(const std::vector<fs::path>& items)>;

constexpr const char* BAD_FILE_NAME = "非法文件名";
constexpr const char* NO_EXPORT_DIR = "导出目录不存在";
constexpr const char* NO_FILE = "文件不存在";
constexpr const char* NOT_ABSOLUTE = "not_absolute";
constexpr const char* NOT_FOUND = "not_found";
constexpr const char* NOT_A_DIRECTORY = "not_a_directory";

// The item to show, or the answer that stops the command.
using Target = std::variant<fs::path, std::string>;

// The file `name` in the folder `dir`, links followed.
Target export_target(const std::string& dir, const std::string& name);
// The project folder's first Python script by name, or the folder itself.
Target project_dir_target(const std::string& path);
// Whether a folder entry's name counts as a Python script (its kind is
// checked apart).
bool script_name(const std::string& name);

// The command's answer: nothing on success, else its error text.
std::optional<std::string> reveal_export(const std::string& dir, const std::string& name, const ShowItems& show);
std::optional<std::string> reveal_project_dir(const std::string& path, const ShowItems& show);

}  // namespace quorvel::shell::reveal
