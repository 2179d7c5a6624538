// quorvel-desktop: the desktop shell. Builds its state and the framework,
// runs the window event loop on the main thread, and stops the engine when
// the loop ends.
#include "acl.h"
#include "app_update.h"
#include "appcontext.h"
#include "appmenu.h"
#include "appstate.h"
#include "commands.h"
#include "crashdump.h"
#include "engine.h"
#include "filedrop.h"
#include "filemanager.h"
#include "hostcalls.h"
#include "mainwindow.h"
#include "openrequest.h"
#include "remote.h"
#include "rescue.h"
#include "launchstate.h"
#include "shell_report.h"
#include "shellpaths.h"
#include "startup_update.h"
#include "surface.h"
#include "updatefacility.h"
#include "webview.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace quorvel::shell;

namespace {

// The compiled-in context is built on a thread with an 8 MiB stack, joined at once.
void build_context_on_large_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        (void)appcontext::app_context();
        (void)acl::app_manifest();
        (void)acl::access_table();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::exit(101);
  }
  pthread_join(thread, nullptr);
}

// The restart ends this process through the event loop's end; the caller
// waits for that end.
[[noreturn]] void restart_shell() {
  webview::restart();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any window, thread or child exists. This platform has no
  // package identity to leave: start-up goes on as a non-packaged
  // installation.
  crashdump::install_crash_dumps(shellpaths::crash_dump_dir(), crashdump::PROGRAM_NAME);
  // What a shell or an installer run that was killed left in the temporary
  // folder: their private and update folders, once every owner is gone.
  shellpaths::sweep_private_dirs();
  updatefacility::sweep_update_folders();
  std::vector<std::string> args(argv + 1, argv + argc);
  // Never destroyed: detached engine threads may still look at them while
  // the process ends.
  auto& app = *new appstate::AppState(openrequest::parse_open_args(args));
  auto& rescue = *new appstate::RescueState();
  auto& update = *new app_update::UpdateState();
  // An installation ends the process itself: it leaves the marker clean.
  update.before_install_exit = [&app] {
    if (auto marker = app.exit_marker.get()) marker->mark_clean();
    shellpaths::remove_private_dir();
  };
  auto& shell = *new engine::Shell(app, rescue, mainwindow::window_port(), engine::start_detached_thread);
  auto& remote = *new remote::Remote(app, mainwindow::remote_window_ops(shell));
  remote.config_dir = shellpaths::config_dir;
  auto& menu = *new appmenu::AppMenu(app, mainwindow::menu_ops(remote));
  auto& registry = *new commands::Registry();
  webview::register_framework_commands(registry);
  engine::register_commands(shell, registry);
  mainwindow::register_commands(shell, registry);
  auto mark_clean = [&app] {
    if (auto marker = app.exit_marker.get()) marker->mark_clean();
  };
  rescue::Services rescue_services;
  rescue_services.update = &update;
  rescue_services.config_dir = shellpaths::config_dir;
  rescue_services.unix_now = [] { return static_cast<int64_t>(launchstate::now_unix_secs()); };
  rescue_services.stop_engine = [&app] { engine::take_and_stop_engine(app); };
  rescue_services.mark_clean = mark_clean;
  rescue_services.restart = [] { restart_shell(); };
  rescue_services.save_dialog = mainwindow::save_dialog;
  rescue_services.send_io.sleep_ms = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  rescue::register_commands(rescue, registry, std::move(rescue_services));
  filedrop::register_commands(registry);
  appmenu::register_commands(menu, registry);
  remote::register_commands(remote, registry);
  hostcalls::register_commands(registry);
  app_update::register_commands(update, registry, webview::send_to_channel);
  surface::register_commands(shell, registry, filemanager::show_items);
  for (const std::string& key : surface::unregistered_commands(registry)) {
    std::fprintf(stderr, "command without a body: %s\n", key.c_str());
    return 101;
  }

  build_context_on_large_stack();
  webview::init(appcontext::IDENTIFIER, registry,
                [&app](const std::string& window) { return engine::pinned_port(app, window); });

  webview::Hooks hooks;
  hooks.setup = [&shell, &menu, &update, mark_clean] {
    // The start-up update run, when its switch asks for it, beside the engine's start.
    auto update_run = [&update, mark_clean] {
      startup_update::RunIo io;
      io.write_line = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
      io.mark_clean = mark_clean;
      io.end_process = [](int code) {
        shellpaths::remove_private_dir();
        std::fflush(nullptr);
        ::_exit(code);
      };
      io.restart = [] { restart_shell(); };
      startup_update::start_if_asked(update, std::move(io));
    };
    if (!mainwindow::setup_app(shell, update_run)) return false;
    appmenu::install_at_start(menu);
    return true;
  };
  hooks.menu_event = [&menu](const std::string& id) { appmenu::on_menu_event(menu, id); };
  hooks.second_instance = [&shell](const std::vector<std::string>& a, const std::string&) {
    mainwindow::forward_second_instance(shell, a);
  };
  hooks.close_requested = [&shell](webview::Window& w) { return mainwindow::on_close_requested(shell, w); };
  hooks.moved = [&shell](webview::Window& w) { mainwindow::on_moved(shell, w); };
  hooks.destroyed = [&shell](webview::Window& w) { mainwindow::on_destroyed(shell, w); };
  // After the engine has stopped and the exit marker is clean: an update
  // the background download left is installed now, without a relaunch.
  hooks.exit = [&shell, &update] {
    mainwindow::on_app_exit(shell);
    app_update::install_on_exit(update);
  };
  return webview::run(argc, argv, std::move(hooks));
}
