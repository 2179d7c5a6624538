// The system file manager, asked over the session bus
// (org.freedesktop.FileManager1.ShowItems) to show items selected in
// their folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::shell::filemanager {

// Nothing on success, else the text of the D-Bus failure. Blocks until
// the file manager answers.
std::optional<std::string> show_items(const std::vector<std::filesystem::path>& items);

}  // namespace quorvel::shell::filemanager
