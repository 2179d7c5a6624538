// The window `remote` onto another engine: one the user runs on a server
// with --no-browser and reaches through an SSH tunnel on a loopback port.
// The File menu opens the window on the shell's connect page; the page
// hands the pasted login address to `connect_remote`, which checks it,
// probes the other engine's GET /api/version over a plain HTTP/1.0 socket
// and then sends the same window to that engine's page. The window's
// RemoteSlot (generation and accepted port) ties every navigation and every
// pending connect to one incarnation of the window.
#pragma once

#include "appstate.h"
#include "commands.h"
#include "menulocale.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::shell::remote {

enum class ConnectError { BadUrl, NotLoopback, NoNonce, IsLocalEngine, Unreachable, NotQuorvel, TooOld, BadWindow };
// The page's code: "bad_url", "not_loopback", …
const char* code(ConnectError error);

constexpr const char* FEATURE = "desktop-remote-window";
constexpr const char* INIT_SCRIPT = "window.__QUORVEL_REMOTE_ENGINE__ = true;";

struct LoginAddress {
  uint16_t port = 80;
  std::string nonce;
  bool operator==(const LoginAddress&) const = default;
};

// An http address on 127.0.0.1 (white space around it trimmed) whose
// fragment holds dnonce=<letters, digits, "-", "_">; else bad_url,
// not_loopback or no_nonce. The path and the query are not looked at.
std::variant<LoginAddress, ConnectError> parse_remote_url(std::string_view text);

struct ProbeLimits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds io{5000};
  size_t max_bytes = 65536;
};
// The version text of the engine that answered (status 200, a JSON object
// with `version` and `features` holding FEATURE), else not_quorvel or
// too_old. `raw` is the whole answer as read.
std::variant<std::string, ConnectError> judge_version_answer(std::string_view raw);
// GET /api/version on 127.0.0.1:port; also unreachable. Blocks.
std::variant<std::string, ConnectError> probe_version(uint16_t port, const ProbeLimits& limits = {});

// "http://127.0.0.1:" port "/" ["?lang=" tag] "#dnonce=" nonce.
std::string remote_engine_url(uint16_t port, std::string_view nonce, const std::optional<std::string>& lang);
// "connect.html?lang=<tag>&product=Quorvel&dist=quorvel".
std::string connect_page_url(menulocale::MenuLocale locale);
std::string connect_window_title(menulocale::MenuLocale locale);
std::string remote_window_title(menulocale::MenuLocale locale, uint16_t port);

// What the remote window needs of the windows. Every member must be set.
struct WindowOps {
  // Un-minimises, shows and focuses an existing window `remote`: false
  // when there is none. On the event loop.
  std::function<bool()> raise;
  // Creates and focuses the window `remote` on the compiled page `page`
  // (its navigation bound to `generation`). On the event loop.
  std::function<void(const std::string& title, const std::string& page, uint64_t generation)> create;
  // From a task's thread: sets the window's title.
  std::function<void(const std::string& title)> set_title;
  // From a task's thread: runs the script in the window's page and waits;
  // false when the window is gone or the script could not run.
  std::function<bool(const std::string& script)> eval;
};

struct Remote {
  Remote(appstate::AppState& a, WindowOps w) : app(a), windows(std::move(w)) {}
  appstate::AppState& app;
  WindowOps windows;
  std::function<std::variant<std::string, ConnectError>(uint16_t port)> probe = [](uint16_t port) {
    return probe_version(port);
  };
  // The folder of `menu-locale`.
  std::function<std::optional<std::filesystem::path>()> config_dir;
};

// The menu's File → Connect to Remote Instance…: brings the window to the
// front, or opens it on the connect page as a new incarnation.
void open_connect_window(Remote& remote);
// The command's body: nothing once the window is on its way to the engine.
std::optional<ConnectError> connect_remote(Remote& remote, const std::string& calling_window, std::string_view url);
// Sends the window to the engine when `generation` is still current.
std::optional<ConnectError> open_remote_window(Remote& remote, uint64_t generation, uint16_t port,
                                               const std::string& title, const std::string& address);
// The window `remote` was destroyed: no connect or navigation of the old
// incarnation goes through any more.
void on_remote_destroyed(appstate::AppState& app);

// The command connect_remote.
void register_commands(Remote& remote, commands::Registry& registry);

}  // namespace quorvel::shell::remote
