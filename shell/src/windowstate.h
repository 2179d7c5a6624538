// The saved size, position and maximised and full-screen state of the
// shell's windows, in `.window-state.json` of the configuration folder:
// read when the main window is shown, written when the application exits.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quorvel::shell::windowstate {

struct Geometry {
  int width = 0, height = 0;
  int x = 0, y = 0;
  bool maximized = false;
  bool fullscreen = false;
};

using Store = std::map<std::string, Geometry>;

std::optional<std::filesystem::path> store_path(const std::optional<std::filesystem::path>& config_dir);
// A missing or unreadable file, or an entry of the wrong shape, reads as
// no entry.
Store read_store(const std::optional<std::filesystem::path>& path);
// Replaces the file; false when it cannot be written.
bool write_store(const std::filesystem::path& path, const Store& store);

core::Json to_json(const Store& store);
Store from_json(const core::Json& json);

}  // namespace quorvel::shell::windowstate
