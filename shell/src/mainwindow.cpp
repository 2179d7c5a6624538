/*
 * Creates the main and remote windows with GTK and webview, keeps their geometry and close guards,
 * and hands the engine, remote and menu code the callbacks through which they reach a window. The
 * flow begins in setup_app, which shows the main window before the engine starts, and ends in
 * on_app_exit, which saves geometry, stops the engine and then marks the exit clean. Between the
 * two, window events and page commands meet in the close guard table and screen density held by
 * AppState. Windows are looked up by label at each use, since one may have gone by then. Work that
 * begins on another thread reaches GTK through webview::post or webview::on_main_and_wait.
 */
#include "mainwindow.h"

#include "acl.h"
#include "addresses.h"
#include "appcontext.h"
#include "exitmarker.h"
#include "filedrop.h"
#include "menulocale.h"
#include "openrequest.h"
#include "shellpaths.h"
#include "windowrules.h"
#include "windowstate.h"

#include "core/strutil.h"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <thread>

namespace quorvel::shell::mainwindow {

using core::Json;

namespace {

// Both windows start from this wish and this minimum; fit_window_size adapts the pair to the
// monitor before either window is created.
constexpr windowrules::Size WISHED{1280, 860};
constexpr windowrules::Size MINIMUM{1024, 680};
constexpr const char* CHROME_SCRIPT = "window.__QUORVEL_WINDOW_CHROME__ = 'menu-button';";

// What the window-state store keeps of each window, updated as it moves.
windowstate::Store g_geometry;
// The latest file drop on the main window, until its page asks for it.
filedrop::DropPairing g_drops;

// Turns a monitor's work area into device pixels plus scale. A work area of 1920 x 1050 at scale 2
// becomes 3840 x 2100 with scale 2. A null monitor gives nullopt, so callers can pass on whatever
// GDK returned without checking it.
std::optional<windowrules::Monitor> monitor_of(GdkMonitor* m) {
  if (!m) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(m, &area);
  int scale = gdk_monitor_get_scale_factor(m);
  // GDK gives the work area in logical pixels.
  return windowrules::Monitor{static_cast<double>(area.width) * scale, static_cast<double>(area.height) * scale,
                              static_cast<double>(scale)};
}

// Serves sizing before a window exists: the monitor at the desktop origin is tried first, then the
// one GDK calls primary. Without a display or a monitor the result is nullopt.
std::optional<windowrules::Monitor> primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, 0, 0);
  if (!m) m = gdk_display_get_primary_monitor(display);
  return monitor_of(m);
}

// A widget that is not realized has no GdkWindow to ask about, so the monitor at the origin stands
// in for it.
std::optional<windowrules::Monitor> window_monitor(GtkWidget* w) {
  GdkDisplay* display = gtk_widget_get_display(w);
  GdkWindow* gdk = gtk_widget_get_window(w);
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!m) m = gdk_display_get_monitor_at_point(display, 0, 0);
  return monitor_of(m);
}

bool is_fullscreen(GtkWidget* w) {
  GdkWindow* gdk = gtk_widget_get_window(w);
  return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
}

// Dark is chosen when the settings prefer it or when the theme name contains "dark" in any case:
// "Adwaita-dark" counts even with the preference off. g_object_get hands over a copy of the name,
// which must be freed; g_free accepts the null left when there are no settings.
webview::Rgb theme_background() {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  bool dark = prefer_dark || (theme && core::to_lower_ascii(theme).find("dark") != std::string::npos);
  g_free(theme);
  return dark ? webview::Rgb{22, 22, 21} : webview::Rgb{242, 242, 239};
}

// A maximized or fullscreen window takes its size from the window manager, so it is left alone.
// Otherwise the window is resized only when keep_on_screen returns a target.
void keep_window_on_screen(GtkWidget* w, windowrules::Size minimum) {
  if (gtk_window_is_maximized(GTK_WINDOW(w)) || is_fullscreen(w)) return;
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w), &width, &height);
  if (auto target = windowrules::keep_on_screen(window_monitor(w), {double(width), double(height)}, minimum))
    gtk_window_resize(GTK_WINDOW(w), static_cast<int>(target->width), static_cast<int>(target->height));
}

// Size and position are applied before maximize and fullscreen, so that leaving those states
// brings back the stored rectangle. Without a stored entry the window keeps the size it was
// created with, and the screen check still runs.
void restore_main_window_state(GtkWidget* w) {
  auto store = windowstate::read_store(windowstate::store_path(shellpaths::config_dir()));
  if (auto it = store.find(acl::MAIN); it != store.end()) {
    const auto& g = it->second;
    gtk_window_resize(GTK_WINDOW(w), g.width, g.height);
    gtk_window_move(GTK_WINDOW(w), g.x, g.y);
    if (g.maximized) gtk_window_maximize(GTK_WINDOW(w));
    if (g.fullscreen) gtk_window_fullscreen(GTK_WINDOW(w));
    // Seeds the live record with the stored one. remember_geometry updates just the flags while
    // the window is maximized, so without this a session spent maximized would save no usable
    // restored size.
    g_geometry[acl::MAIN] = g;
  }
  keep_window_on_screen(w, MINIMUM);
}

// Colour and geometry are set while the window is still hidden, so it does not appear in the wrong
// colour or jump to its place afterwards.
void show_main_window(webview::Window& main) {
  main.set_background(theme_background());
  restore_main_window_state(main.gtk_window());
  gtk_widget_show(main.gtk_window());
}

// Device pixels divided by physical width in inches. A monitor 1920 logical pixels wide at scale 2
// and 344 mm across gives 3840 / (344 / 25.4), about 283.5. Monitors can report a width of 0 mm,
// which is refused here before the division; usable_ppi has the last word on the value.
std::optional<double> raw_screen_ppi(GtkWidget* w) {
  GdkDisplay* display = gtk_widget_get_display(w);
  GdkWindow* gdk = gtk_widget_get_window(w);
  GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
  if (!m) return std::nullopt;
  int width_mm = gdk_monitor_get_width_mm(m);
  GdkRectangle geometry;
  gdk_monitor_get_geometry(m, &geometry);
  if (width_mm <= 0 || geometry.width <= 0) return std::nullopt;
  double pixels = static_cast<double>(geometry.width) * gdk_monitor_get_scale_factor(m);
  return windowrules::usable_ppi(pixels / (width_mm / 25.4));
}

// Runs at start and on each move, so store_ppi compares with the stored density and the page hears
// of it only when there is news. An unknown density is sent as null, which tells the page to drop
// an earlier value.
void emit_screen_ppi(engine::Shell& shell, webview::Window& window) {
  if (window.label() != acl::MAIN) return;
  auto ppi = raw_screen_ppi(window.gtk_window());
  bool news = shell.app.screen_density.with([&](appstate::ScreenDensity& d) { return windowrules::store_ppi(d, ppi); });
  if (news) window.emit("quorvel:screen-ppi", Json{{"ppi", ppi ? Json(*ppi) : Json(nullptr)}});
}

// Runs on every move. The flags are refreshed first, and the rectangle only in the normal state,
// so a maximized window keeps its last normal size and position in the record.
void remember_geometry(webview::Window& window) {
  GtkWidget* w = window.gtk_window();
  if (!gtk_widget_get_realized(w)) return;
  auto& g = g_geometry[window.label()];
  g.maximized = gtk_window_is_maximized(GTK_WINDOW(w));
  g.fullscreen = is_fullscreen(w);
  // The restored size is the one the window had before it was maximised.
  if (g.maximized || g.fullscreen) return;
  gtk_window_get_size(GTK_WINDOW(w), &g.width, &g.height);
  gtk_window_get_position(GTK_WINDOW(w), &g.x, &g.y);
}

// Asks the window to close instead of destroying it, and does nothing if the label no longer has a
// window, as can happen after a guard's timeout.
void close_window(const std::string& label) {
  if (webview::Window* w = webview::find_window(label)) w->request_close();
}

// SIGTERM and SIGINT end the shell as closing the main window does.
gboolean on_quit_signal(gpointer) {
  // g_unix_signal_add delivers signals through the GLib main loop, not in signal context, which is
  // why a GTK window may be destroyed here. G_SOURCE_CONTINUE keeps the source installed for a
  // repeated signal.
  webview::destroy_window(acl::MAIN);
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Must run on the GTK thread. A false return means the main window could not be created; neither
// the signal sources nor the engine have been started by then.
bool setup_app(engine::Shell& shell, const std::function<void()>& before_engine_start) {
  const auto config_dir = shellpaths::config_dir();
  shell.app.menu_locale.set(
      menulocale::initial_menu_locale(menulocale::menu_locale_path(config_dir), menulocale::system_languages()));
  const std::string lang = menulocale::tag(shell.app.menu_locale.get());

  // The exit marker: the previous session's verdict first, then this one runs.
  auto marker = exitmarker::ExitMarker::open(shellpaths::data_dir(), appcontext::VERSION);
  shell.app.previous_exit.set(marker.read_previous_state());
  // The marker goes to running only if this call stored it in the state, since on_app_exit fetches
  // it from there to mark it clean.
  if (shell.app.exit_marker.set(marker)) marker.mark_running();

  auto fitted = windowrules::fit_window_size(primary_monitor(), WISHED, MINIMUM);
  webview::WindowSpec spec;
  spec.label = acl::MAIN;
  spec.title = "Quorvel";
  spec.url = addresses::local_page("splash.html?lang=" + lang);
  spec.size = fitted.size;
  spec.min_size = fitted.minimum;
  spec.decorated = false;
  // Created hidden so that show_main_window can restore geometry and set the background first.
  spec.visible = false;
  spec.init_script = CHROME_SCRIPT;
  // The guard keeps this raw pointer for the window's lifetime; main allocates the state once and
  // does not free it.
  appstate::AppState* app = &shell.app;
  spec.navigation_guard = [app](const std::string& url) { return engine::main_navigation_guard(*app, url); };
  spec.new_window_guard = [](const std::string& url) { return engine::new_window_guard(url); };
  // A drop reaches the shell twice, as native paths here and as a message from the page below.
  // Both are stamped with the same clock and go into g_drops, which pairs them; the verdict then
  // goes to the page as an event.
  spec.native_drop = [](std::vector<std::string> paths) {
    g_drops.native_drop(std::move(paths), filedrop::Clock::now());
  };
  spec.page_message = [](std::optional<std::string> text) {
    filedrop::on_page_message(g_drops, text, filedrop::Clock::now(), [](const Json& verdict) {
      if (webview::Window* w = webview::find_window(acl::MAIN)) w->emit("quorvel:file-drop", verdict);
    });
  };
  webview::Window* main = webview::create_window(spec);
  if (!main) return false;
  filedrop::mark_bridge_installed();

  show_main_window(*main);
  emit_screen_ppi(shell, *main);
  gtk_window_present(GTK_WINDOW(main->gtk_window()));
  g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
  g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
  // The hook comes before the engine start, so in main the start-up update run is launched first.
  before_engine_start();
  engine::spawn_start_engine(shell);
  return true;
}

// Called off the main thread, this blocks until the user answers. The dialog itself does not
// block: the closure returns once it is shown, and the response handler calls done later. The
// result lives in a shared_ptr because the caller and the dialog both hold it.
rescue::SaveChoice save_dialog(const std::string& default_name) {
  auto choice = std::make_shared<rescue::SaveChoice>();
  // Failed is the starting value, so an accepted dialog that yields neither a filename nor a URI
  // still reports failure.
  choice->what = rescue::SaveChoice::What::Failed;
  const bool ran = webview::on_main_and_wait([choice, default_name](std::function<void(bool)> done) {
    webview::Window* main = webview::find_window(acl::MAIN);
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        nullptr, main ? GTK_WINDOW(main->gtk_window()) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    gtk_file_chooser_set_current_name(chooser, default_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "ZIP");
    gtk_file_filter_add_pattern(filter, "*.zip");
    gtk_file_chooser_add_filter(chooser, filter);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // Owned by the signal connection: the destroy notifier passed to g_signal_connect_data deletes
    // it when the closure goes away.
    struct Pending {
      std::shared_ptr<rescue::SaveChoice> choice;
      std::function<void(bool)> done;
    };
    auto* pending = new Pending{choice, std::move(done)};
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer user) {
          auto* p = static_cast<Pending*>(user);
          if (response == GTK_RESPONSE_ACCEPT) {
            // GTK returns no filename for a place without a local path, such as some network
            // mounts; the URI is used then, so location may hold either form.
            if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              p->choice->what = rescue::SaveChoice::What::Chosen;
              p->choice->location = file;
              g_free(file);
            } else if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(d))) {
              p->choice->what = rescue::SaveChoice::What::Chosen;
              p->choice->location = uri;
              g_free(uri);
            }
          } else {
            // Covers the Cancel button and also closing the dialog by its window controls or
            // Escape.
            p->choice->what = rescue::SaveChoice::What::Cancelled;
          }
          // Destroying the dialog drops the handler that owns Pending, so the callback is moved to
          // a local first. It gets true even after a cancel: that means the dialog was answered,
          // and the answer itself is in choice.
          auto finish = std::move(p->done);
          gtk_widget_destroy(GTK_WIDGET(d));
          finish(true);
        }),
        pending, +[](gpointer user, GClosure*) { delete static_cast<Pending*>(user); }, GConnectFlags(0));
    gtk_widget_show(dialog);
  });
  // A fresh value is returned here instead of reading choice, which the main thread may still
  // hold.
  if (!ran) return rescue::SaveChoice{rescue::SaveChoice::What::Failed, {}};
  return *choice;
}

// Brings the running window forward, then passes on what the second process was asked to open.
void forward_second_instance(engine::Shell& shell, const std::vector<std::string>& args) {
  webview::Window* main = webview::find_window(acl::MAIN);
  if (main) {
    gtk_window_deiconify(GTK_WINDOW(main->gtk_window()));
    gtk_widget_show(main->gtk_window());
    gtk_window_present(GTK_WINDOW(main->gtk_window()));
  }
  // Element 0 is the program name, as in argv, and is dropped: {"quorvel", "a"} is parsed as
  // {"a"}. An empty list stays empty, since begin() + 1 would be out of range.
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  if (auto request = openrequest::parse_open_args(rest); request && main)
    main->emit("quorvel:open", openrequest::to_json(*request));
}

// True holds the window open while its page decides, false lets it close. The page answers through
// resolve_close_request; if it stays silent, the detached timer lets the close through.
bool on_close_requested(engine::Shell& shell, webview::Window& window) {
  const std::string label = window.label();
  if (label != acl::MAIN && label != acl::REMOTE) return false;
  auto generation = shell.app.close_guards.with(
      [&](windowrules::GuardTable& table) { return windowrules::on_close_requested(table, label); });
  if (!generation) return false;
  window.emit("quorvel:close-requested", nullptr);
  appstate::AppState* app = &shell.app;
  uint64_t gen = *generation;
  // The thread outlives this call, so it copies the label and the generation. The generation lets
  // on_timeout tell the request that started this timer from a later one on the same window.
  bool timer = engine::start_detached_thread([app, label, gen] {
    std::this_thread::sleep_for(std::chrono::seconds(windowrules::CLOSE_GUARD_TIMEOUT_S));
    bool allowed =
        app->close_guards.with([&](windowrules::GuardTable& table) { return windowrules::on_timeout(table, label, gen); });
    if (!allowed) return;
    std::fprintf(stderr, "[close-guard] %s 的前端未在 %ds 内应答，放行关闭\n", label.c_str(),
                 windowrules::CLOSE_GUARD_TIMEOUT_S);
    // The timer thread must not touch GTK, so the close is posted to the main thread, and the
    // window is looked up there.
    webview::post([label] { close_window(label); });
  });
  if (!timer) {
    // Without its timer the page could keep the window open for ever.
    app->close_guards.with([&](windowrules::GuardTable& table) { table[label].state = appstate::GuardState::Allowed; });
    return false;
  }
  return true;
}

void on_moved(engine::Shell& shell, webview::Window& window) {
  remember_geometry(window);
  emit_screen_ppi(shell, window);
}

// The guard entry belongs to the label, not to one window. Resetting it keeps a remote window
// opened later from inheriting the state of the one just destroyed.
void on_destroyed(engine::Shell& shell, webview::Window& window) {
  if (window.label() != acl::REMOTE) return;
  shell.app.close_guards.with([](windowrules::GuardTable& table) { windowrules::reset(table, acl::REMOTE); });
  remote::on_remote_destroyed(shell.app);
}

// The order matters. end_starts comes before the stop so that a start still under way cannot bring
// up an engine after the stop, and the marker turns clean only once the engine has stopped, so an
// end before that point does not count as clean.
void on_app_exit(engine::Shell& shell) {
  if (auto path = windowstate::store_path(shellpaths::config_dir()); path && !g_geometry.empty()) {
    if (!windowstate::write_store(*path, g_geometry)) std::fprintf(stderr, "save window state: write failed\n");
  }
  engine::end_starts(shell);
  engine::take_and_stop_engine(shell.app);
  if (auto marker = shell.app.exit_marker.get()) marker->mark_clean();
  shellpaths::remove_private_dir();
}

void register_commands(engine::Shell& shell, commands::Registry& registry) {
  using commands::Answer;
  using commands::Call;
  appstate::AppState* app = &shell.app;
  // Each guard command acts on c.window, the window that made the call, so the main and remote
  // pages work on their own entries.
  registry.add("arm_close_guard", {commands::Runs::Inline, [app](const Call& c) {
                                     app->close_guards.with([&](windowrules::GuardTable& t) { windowrules::arm(t, c.window); });
                                     return Answer::of(nullptr);
                                   }});
  registry.add("resolve_close_request", {commands::Runs::Inline, [app](const Call& c) {
                                           std::string word = commands::text_arg(c, "decision");
                                           auto decision = windowrules::parse_decision(word);
                                           // An unknown word is answered with an error before the
                                           // table is touched, so the pending request stays as it
                                           // was.
                                           if (!decision) return Answer::error("未知的关窗答复：" + word);
                                           bool close = app->close_guards.with([&](windowrules::GuardTable& t) {
                                             return windowrules::resolve(t, c.window, *decision);
                                           });
                                           // Done after with() has returned, because closing can
                                           // lead back into on_close_requested, which enters the
                                           // same table.
                                           if (close) close_window(c.window);
                                           return Answer::of(nullptr);
                                         },
                                         {{"decision", commands::ArgKind::Text}}});
  registry.add("current_fullscreen", {commands::Runs::Inline, [](const Call& c) {
                                        if (auto refused = commands::require_main(c)) return *refused;
                                        return Answer::of(false);
                                      }});
  registry.add("screen_ppi", {commands::Runs::Inline, [app](const Call& c) {
                                if (auto refused = commands::require_main(c)) return *refused;
                                auto d = app->screen_density.get();
                                return Answer::of(d.ppi ? Json(*d.ppi) : Json(nullptr));
                              }});
}

// The engine works on its own threads, so these callbacks cross to the main one. The existence
// check and the script evaluation wait for a result; the emit is posted with copies of its
// arguments and returns at once, and is dropped if the window has gone by then.
engine::WindowPort window_port() {
  engine::WindowPort port;
  port.main_exists = [] {
    return webview::on_main_and_wait(
        [](std::function<void(bool)> done) { done(webview::find_window(acl::MAIN) != nullptr); });
  };
  port.eval_in_main = [](const std::string& script) { return webview::eval_and_wait(acl::MAIN, script); };
  port.emit_to_main = [](const std::string& event, const Json& payload) {
    webview::post([event, payload] {
      if (webview::Window* main = webview::find_window(acl::MAIN)) main->emit(event, payload);
    });
  };
  return port;
}

remote::WindowOps remote_window_ops(engine::Shell& shell) {
  appstate::AppState* app = &shell.app;
  remote::WindowOps ops;
  // False tells the caller there is no remote window to bring forward.
  ops.raise = [] {
    webview::Window* w = webview::find_window(acl::REMOTE);
    if (!w) return false;
    gtk_window_deiconify(GTK_WINDOW(w->gtk_window()));
    gtk_widget_show(w->gtk_window());
    gtk_window_present(GTK_WINDOW(w->gtk_window()));
    return true;
  };
  ops.create = [app](const std::string& title, const std::string& page, uint64_t generation) {
    auto fitted = windowrules::fit_window_size(primary_monitor(), WISHED, MINIMUM);
    webview::WindowSpec spec;
    spec.label = acl::REMOTE;
    spec.title = title;
    spec.url = addresses::local_page(page);
    spec.size = fitted.size;
    spec.min_size = fitted.minimum;
    spec.init_script = remote::INIT_SCRIPT;
    spec.menu_bar = true;
    // The generation is fixed when the window is created, so the guard judges each navigation
    // against the connection this window was opened for.
    spec.navigation_guard = [app, generation](const std::string& url) {
      return engine::remote_navigation_guard(*app, generation, url);
    };
    spec.new_window_guard = [](const std::string& url) { return engine::new_window_guard(url); };
    webview::Window* w = webview::create_window(spec);
    if (!w) {
      std::fprintf(stderr, "open remote window: the window could not be created\n");
      return;
    }
    gtk_window_present(GTK_WINDOW(w->gtk_window()));
  };
  ops.set_title = [](const std::string& title) {
    // Title changes are posted, while raise and create touch GTK directly and so belong on the
    // main thread.
    webview::post([title] {
      if (webview::Window* w = webview::find_window(acl::REMOTE))
        gtk_window_set_title(GTK_WINDOW(w->gtk_window()), title.c_str());
    });
  };
  ops.eval = [](const std::string& script) { return webview::eval_and_wait(acl::REMOTE, script); };
  return ops;
}

appmenu::MenuOps menu_ops(remote::Remote& remote) {
  remote::Remote* r = &remote;
  appmenu::MenuOps ops;
  // The optional string carries an error message; installing the menu here has none to report.
  ops.install = [](menulocale::MenuLocale locale) -> std::optional<std::string> {
    webview::set_app_menu(appmenu::build_menu(locale), appmenu::about_details(locale));
    return std::nullopt;
  };
  ops.installed = [] { return webview::has_app_menu(); };
  ops.popup = [](const std::string& window, double x, double y, const std::set<std::string>& disabled) {
    return webview::popup_app_menu(window, x, y, disabled);
  };
  ops.focused_windows = [] { return webview::focused_windows(); };
  ops.emit = [](const std::string& window, const std::string& event, const Json& payload) {
    if (webview::Window* w = webview::find_window(window)) w->emit(event, payload);
  };
  ops.open_link = [](const std::string& url) { return webview::open_uri(url); };
  ops.open_connect_window = [r] { remote::open_connect_window(*r); };
  ops.config_dir = [] { return shellpaths::config_dir(); };
  return ops;
}

}  // namespace quorvel::shell::mainwindow
