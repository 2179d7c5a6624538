// Files and folders dropped from the desktop onto the main window. The page
// gets the drop as a browser drop event whose file objects carry no paths;
// the shell sees the same drop natively (GTK drag-and-drop, text/uri-list),
// keeps its paths for 2 s, and when the page posts its message
// {"quorvel":"file-drop"} hands them, once, to the classifier: one Python
// script to open, a script in another language, a folder to open as a
// project, or nothing usable. The verdict goes to the window `main` as
// `quorvel:file-drop`. `native_file_drop` tells the page whether the bridge
// is installed.
#pragma once

#include "commands.h"

#include "core/json.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::filedrop {

// The verdict on the dropped paths, in the order they came: a script
// (`kind` "script" or "foreign_script", `folder`, `script`, `name`,
// `ignored`), a folder (`kind`, `folder`, `name`, `ignored`) or
// "unsupported" (`kind`, `name`). Nothing when no path is usable.
std::optional<core::Json> classify_drop(const std::vector<std::string>& paths);

// The part of a file name after its last dot; none for a name without a
// dot, one that starts with its only dot, or "..".
std::optional<std::string> extension_of(std::string_view name);

// Whether a page's message asks for the verdict: its text form (none when
// the page posted something other than a string) is a JSON object whose
// `quorvel` is "file-drop".
bool is_file_drop_message(const std::optional<std::string>& text);

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds PAIRING_WINDOW{2};

// The paths of the latest native drop, kept for PAIRING_WINDOW and handed
// out once. Used on the event loop only.
class DropPairing {
 public:
  void native_drop(std::vector<std::string> paths, Clock::time_point now);
  std::vector<std::string> take(Clock::time_point now);

 private:
  std::vector<std::string> paths_;
  Clock::time_point at_{};
};

// The page's message: pairs it with the latest native drop and sends the
// verdict through `emit`. Anything else is ignored silently.
void on_page_message(DropPairing& pairing, const std::optional<std::string>& text, Clock::time_point now,
                     const std::function<void(const core::Json& verdict)>& emit);

// The process-wide fact that the bridge of the main window is installed.
bool bridge_installed();
void mark_bridge_installed();

// The command native_file_drop.
void register_commands(commands::Registry& registry);

}  // namespace quorvel::shell::filedrop
