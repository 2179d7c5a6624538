// The shell's small webview framework over GTK 3 and WebKitGTK: one
// single-instance application (through D-Bus), labelled windows each with
// one webview, the compiled pages under quorvel://localhost/, navigation
// and new-window guards, a top-frame page script, and the page bridge
// `window.__QUORVEL_SHELL__` (`invoke(command, args)`,
// `listen(event, handler)` and `postMessage(message)`), whose messages
// reach the command dispatcher with the window's label and the page's
// address as the webview knows them, the application menu (popped up, or a
// window's menu bar) and native file drops. Everything here runs on the
// event-loop thread unless it says so.
#pragma once

#include "appmenu.h"
#include "commands.h"
#include "engine.h"
#include "windowrules.h"

#include "core/json.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace quorvel::shell::webview {

struct Rgb {
  unsigned char r = 0, g = 0, b = 0;
};

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  windowrules::Size size{800, 600};
  windowrules::Size min_size{0, 0};
  bool decorated = true;
  bool visible = true;
  // Run in the top frame's page at document start, before the page's own scripts.
  std::string init_script;
  std::function<engine::GuardAction(const std::string& url)> navigation_guard;
  std::function<engine::GuardAction(const std::string& url)> new_window_guard;
  // The application menu as the window's menu bar.
  bool menu_bar = false;
  // Set: the paths of every file drop on the webview (text/uri-list).
  std::function<void(std::vector<std::string> paths)> native_drop;
  // Set: what the page posts with `window.__QUORVEL_SHELL__.postMessage`
  // (none when it posted something other than a string).
  std::function<void(std::optional<std::string> text)> page_message;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual GtkWidget* gtk_window() const = 0;
  virtual WebKitWebView* web_view() const = 0;
  // The address of the page now shown (committed), as the webview reports it.
  virtual std::string url() const = 0;
  // Evaluates a script in the page; `done(false)` when it could not run.
  virtual void eval(const std::string& script, std::function<void(bool)> done) = 0;
  // Delivers an event to the page's listeners of that name.
  virtual void emit(const std::string& event, const core::Json& payload) = 0;
  virtual bool has_listener(const std::string& event) const = 0;
  // A close request, as the window manager's close button makes it.
  virtual void request_close() = 0;
  virtual void set_background(Rgb colour) = 0;
};

struct Hooks {
  // The primary instance's start; false fails the start.
  std::function<bool()> setup;
  // A second launch's arguments (program path first) and working folder.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_instance;
  // A close request of a window: true keeps the window open.
  std::function<bool(Window& window)> close_requested;
  // The window moved or changed its scale factor.
  std::function<void(Window& window)> moved;
  std::function<void(Window& window)> destroyed;
  // After the event loop has ended.
  std::function<void()> exit;
  // The id of a picked item of the application menu (standard items are
  // carried out by the framework and never reported).
  std::function<void(const std::string& id)> menu_event;
};

// Builds the application once; `registry` answers the pages' calls and
// `pinned` names each window's one engine port.
void init(const std::string& application_id, commands::Registry& registry, commands::PinnedPort pinned);
// Runs the event loop on the calling (main) thread until the application
// ends; answers the exit code.
int run(int argc, char** argv, Hooks hooks);
void quit();
// From any thread: ends the event loop and, after the exit hook, runs the
// program again with the same arguments in place of this process.
void restart();

Window* create_window(const WindowSpec& spec);
Window* find_window(const std::string& label);
void destroy_window(const std::string& label);

// From any thread: runs `fn` on the event-loop thread.
void post(std::function<void()> fn);
// From a thread other than the event loop: runs `job` on the event loop
// and waits until it calls its `done`; false when it answers false or the
// application ends first.
bool on_main_and_wait(std::function<void(std::function<void(bool)> done)> job);
// From any thread: delivers a message to the function a page passed as a
// message channel, in order; dropped when the window or the document that
// passed it is gone.
void send_to_channel(const commands::Channel& channel, const core::Json& message);
// Evaluates a script in a window and waits for the outcome; false when the
// window is gone, the script could not run, or the application is ending.
bool eval_and_wait(const std::string& label, const std::string& script);

// Opens an address in the user's default browser; a failure is written to
// standard error.
void open_external_link(const std::string& url);
// The same, answering the failure's text.
std::optional<std::string> open_uri(const std::string& url);

// The application menu: installed in place of the current one (the menu
// bars of the windows made with `menu_bar` are rebuilt), popped up in a
// window at a logical position of its content area (nothing, or the
// error's text), and whether one is installed.
void set_app_menu(std::vector<appmenu::MenuEntry> menu, appmenu::AboutDetails about);
bool has_app_menu();
std::optional<std::string> popup_app_menu(const std::string& label, double x, double y,
                                          const std::set<std::string>& disabled = {});
// The labels of the windows that have the keyboard focus.
std::vector<std::string> focused_windows();

// The framework's own commands (window buttons, drag, events).
void register_framework_commands(commands::Registry& registry);

}  // namespace quorvel::shell::webview
