// The main window `main` and the shell's window events: the set-up hook
// that builds the window on the splash page and starts the engine, its
// colour, size and saved state, the close guard, the screen density
// report, a second launch brought to the front, the file-drop bridge of the
// main window, the remote window and the application menu over the
// framework, and the window commands arm_close_guard,
// resolve_close_request, current_fullscreen and screen_ppi.
#pragma once

#include "appmenu.h"
#include "commands.h"
#include "engine.h"
#include "remote.h"
#include "rescue.h"
#include "webview.h"

#include <functional>
#include <string>
#include <vector>

namespace quorvel::shell::mainwindow {

// The framework's set-up hook; false when the window cannot be built.
// `before_engine_start` runs once the window is up, just before the
// engine's start-up thread begins.
bool setup_app(engine::Shell& shell, const std::function<void()>& before_engine_start);
// The native save dialog over the main window, from a thread other than
// the event loop; waits for the user.
rescue::SaveChoice save_dialog(const std::string& default_name);
// A second launch of the program (its arguments, program path first).
void forward_second_instance(engine::Shell& shell, const std::vector<std::string>& args);
// True keeps the window open (the page is asked first).
bool on_close_requested(engine::Shell& shell, webview::Window& window);
void on_moved(engine::Shell& shell, webview::Window& window);
void on_destroyed(engine::Shell& shell, webview::Window& window);
// After the event loop: saves the window state, stops the engine.
void on_app_exit(engine::Shell& shell);

void register_commands(engine::Shell& shell, commands::Registry& registry);

// The window port of the engine's life over the framework.
engine::WindowPort window_port();
// The remote window over the framework: the window `remote` with the
// application menu as its menu bar, its navigation bound to its generation.
remote::WindowOps remote_window_ops(engine::Shell& shell);
// The application menu over the framework.
appmenu::MenuOps menu_ops(remote::Remote& remote);

}  // namespace quorvel::shell::mainwindow
