/*
 * Runs the shell's GTK application with its WebKit windows and carries messages between pages and
 * shell. A page's call passes as a DOM event to a bridge script in a separate script world, from
 * there to the window's message handler and the command registry, and returns as a reply matched
 * by id. Events and channel messages go the other way, as scripts evaluated in that world. The
 * windows, menu and hooks sit in one unlocked record used on the main loop, which other threads
 * reach by posting or by a blocking wait. init comes before run, and windows can be made from the
 * setup hook on, once the web context exists.
 */
#include "webview.h"

#include "acl.h"
#include "addresses.h"
#include "appcontext.h"
#include "shellpaths.h"

#include "core/strutil.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <unistd.h>

namespace quorvel::shell::webview {

using core::Json;

namespace {

// The page script world that holds the bridge's private half and the
// message handler. It exists only in the top frame: sub-frames cannot
// reach the handler.
constexpr const char* WORLD = "quorvel";
// The same name is spelled out in WORLD_BRIDGE (`messageHandlers.quorvel`) and in the detail of
// the signal the constructor connects. All three must change together, or calls arrive nowhere.
constexpr const char* HANDLER = "quorvel";
// The one-way handler: a message sent here gets no reply. Its name too is repeated in WORLD_BRIDGE
// and in a signal detail.
constexpr const char* POST_HANDLER = "quorvelPost";

// The page's half: `window.__QUORVEL_SHELL__` and the drag regions.
const char* PAGE_BRIDGE = R"JS((function () {
  'use strict';
  if (window.__QUORVEL_SHELL__) return;
  var doc = document, seq = 0, pending = new Map(), handlers = new Map();
  function parse(e) { try { return JSON.parse(e.detail); } catch (_) { return null; } }
  doc.addEventListener('quorvel-shell-reply', function (e) {
    var m = parse(e), p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.value);
  });
  doc.addEventListener('quorvel-shell-event', function (e) {
    var m = parse(e), h = m && handlers.get(m.handler);
    if (h) { try { h({event: m.event, payload: m.payload}); } catch (err) { console.error(err); } }
  });
  var channels = new Map(), channelSeq = 0;
  doc.addEventListener('quorvel-shell-channel', function (e) {
    var m = parse(e), f = m && channels.get(m.channel);
    if (f) { try { f(m.message); } catch (err) { console.error(err); } }
  });
  // A function argument is a message channel: the shell sees the mark
  // {__quorvelChannel: n} in its place; the function is kept under n.
  function pack(args) {
    if (args === undefined) return {};
    if (!args || typeof args !== 'object' || Array.isArray(args)) return args;
    var out = {};
    Object.keys(args).forEach(function (k) {
      var v = args[k];
      if (typeof v === 'function') {
        var channel = ++channelSeq;
        channels.set(channel, v);
        out[k] = {__quorvelChannel: channel};
      } else {
        out[k] = v;
      }
    });
    return out;
  }
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = ++seq, text;
      try { text = JSON.stringify({id: id, cmd: String(command), args: pack(args)}); }
      catch (err) { reject(String(err)); return; }
      pending.set(id, {resolve: resolve, reject: reject});
      doc.dispatchEvent(new CustomEvent('quorvel-shell-call', {detail: text}));
    });
  }
  function listen(event, handler) {
    return invoke('plugin:event|listen', {event: event}).then(function (id) {
      handlers.set(id, handler);
      return function () {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', {event: event, eventId: id});
      };
    });
  }
  // A message to the shell, as a web view's postMessage takes it: only a
  // string has a text form; further arguments (the dropped files) carry
  // nothing the shell reads.
  function postMessage(message) {
    var text = typeof message === 'string' ? message : null;
    doc.dispatchEvent(new CustomEvent('quorvel-shell-post', {detail: JSON.stringify({text: text})}));
  }
  Object.defineProperty(window, '__QUORVEL_SHELL__', {
    value: Object.freeze({invoke: invoke, listen: listen, postMessage: postMessage}), writable: false,
    configurable: false
  });
  function inDragRegion(el) {
    for (var n = el, direct = true; n && n.nodeType === 1; n = n.parentElement, direct = false) {
      var v = n.getAttribute('data-quorvel-drag-region');
      if (v !== null) return v !== 'false' && (direct || v === 'deep');
    }
    return false;
  }
  function interactive(el) {
    return !!(el && el.closest && el.closest('button,a,input,select,textarea,label,[contenteditable]'));
  }
  doc.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !inDragRegion(e.target) || interactive(e.target)) return;
    var cmd = e.detail === 2 ? 'internal_toggle_maximize' : e.detail === 1 ? 'start_dragging' : null;
    if (cmd) invoke('plugin:window|' + cmd, {}).catch(function () {});
  });
})();)JS";

// The private half, in the shell's own world: posts calls to the shell and
// hands replies and events back to the page.
const char* WORLD_BRIDGE = R"JS((function () {
  'use strict';
  var doc = document, post = window.webkit.messageHandlers.quorvel;
  function answer(text) { doc.dispatchEvent(new CustomEvent('quorvel-shell-reply', {detail: text})); }
  doc.addEventListener('quorvel-shell-call', function (e) {
    var text = e.detail, id;
    if (typeof text !== 'string') return;
    try { id = JSON.parse(text).id; } catch (_) { return; }
    post.postMessage(text).then(answer, function (err) {
      answer(JSON.stringify({id: id, ok: false, value: String(err && err.message || err)}));
    });
  });
  doc.addEventListener('quorvel-shell-post', function (e) {
    if (typeof e.detail === 'string') window.webkit.messageHandlers.quorvelPost.postMessage(e.detail);
  });
  window.__quorvelDeliver = function (text) {
    doc.dispatchEvent(new CustomEvent('quorvel-shell-event', {detail: text}));
  };
  window.__quorvelChannel = function (text) {
    doc.dispatchEvent(new CustomEvent('quorvel-shell-channel', {detail: text}));
  };
})();)JS";

class WebWindow;

// State shared by the window class and the free functions below. It has no lock, so code on
// another thread has to go through post before it reads or changes it.
struct Framework {
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  // The remote window's own store, made when that window first opens.
  WebKitWebContext* remote_context = nullptr;
  // Set by init from a reference, so the registry must outlive the run of the application.
  commands::Registry* registry = nullptr;
  commands::PinnedPort pinned;
  Hooks hooks;
  // Set by the first command line this process handles itself. run calls the exit hook only when
  // it is set, so a launch that merely handed its arguments to a running instance skips that hook.
  bool started = false;
  // Windows by label. create_window adds the entry, and on_destroy removes it and deletes the
  // object, so a pointer taken from here must not be kept across a turn of the loop. Keep the
  // label and look it up again, as the asynchronous callbacks do.
  std::map<std::string, WebWindow*> windows;
  // Unset means no menu was installed, which differs from an installed menu without entries:
  // popup_app_menu refuses the first and accepts the second.
  std::optional<std::vector<appmenu::MenuEntry>> menu;
  appmenu::AboutDetails about;
};

Framework g;

// Waiters of eval_and_wait, failed together when the application ends.
struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ok = false;
  // The first result stands and later ones are ignored. A job that reports after run has already
  // failed its waiter therefore changes nothing.
  void finish(bool value) {
    std::lock_guard<std::mutex> lock(mutex);
    if (done) return;
    done = true;
    ok = value;
    cv.notify_all();
  }
};
// Guards g_waiters and g_ending together. run locks a waiter's own mutex while holding this one,
// so no code may take this one while holding a waiter's mutex.
std::mutex g_waiters_mutex;
std::set<std::shared_ptr<Waiter>> g_waiters;
// Set once, when the loop has ended. From then on on_main_and_wait refuses at once, because
// nothing would run its job.
bool g_ending = false;

void fill_menu(GtkWidget* shell, const std::vector<appmenu::MenuEntry>& entries, const std::string& window,
               const std::set<std::string>& disabled = {});
WebKitWebContext* context_for(const std::string& label);

// Accepts `quorvel:menu` and `plugin/a-b_1`, and refuses the empty name and `a b`. The cast
// matters because isalnum is undefined for a negative char, which a byte of UTF-8 text can be.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// One top-level window with its web view. The object belongs to its GTK window: the signal
// handlers hold a raw pointer to it, and on_destroy deletes it, so nothing else may delete it.
class WebWindow : public Window {
 public:
  // The order matters: the scripts and message handlers go into the content manager before the
  // view exists, and the address is loaded last, when every signal is connected. Loading earlier
  // could let a navigation pass without its guard or a commit go unrecorded.
  WebWindow(const WindowSpec& spec) : spec_(spec), label_(spec.label) {
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The window's own script and the bridge are injected as one script, the window's part first,
    // so what it defines is there when the bridge runs. The newline keeps a line comment at the
    // end of the first part from swallowing the bridge.
    std::string page_script = spec.init_script + "\n" + PAGE_BRIDGE;
    webkit_user_content_manager_add_script(
        ucm, webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    // This world shares the page's DOM but has its own globals, so page scripts see neither the
    // message handlers nor `__quorvelDeliver`. The two halves meet in events on `document`, whose
    // detail is JSON text. Both are injected at document start, before the page's own scripts can
    // call.
    webkit_user_content_manager_add_script(
        ucm, webkit_user_script_new_for_world(WORLD_BRIDGE, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, WORLD, nullptr, nullptr));
    // Connected before the handler is registered, so that no message can arrive while nobody
    // listens.
    g_signal_connect(ucm, "script-message-with-reply-received::quorvel", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, HANDLER, WORLD);
    g_signal_connect(ucm, "script-message-received::quorvelPost", G_CALLBACK(on_post), this);
    webkit_user_content_manager_register_script_message_handler_in_world(ucm, POST_HANDLER, WORLD);

    // A view's context can be set only while it is constructed, so the choice of cookie store is
    // made here for the window's whole life.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_for(spec.label),
                                         "user-content-manager", ucm, nullptr));
    // The view holds its own reference to the content manager; this drops the one from its
    // creation.
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    // Refuses `window.open` calls that no user action caused. Those that remain reach
    // on_decide_policy as new-window actions.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(view_, "notify::uri", G_CALLBACK(on_uri_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_page_process_ended), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_application(GTK_WINDOW(window_), g.app);
    gtk_window_set_title(GTK_WINDOW(window_), spec.title.c_str());
    gtk_window_set_decorated(GTK_WINDOW(window_), spec.decorated);
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(spec.size.width),
                                static_cast<int>(spec.size.height));
    // One positive side is enough to set the hint: a minimum of 400 by 0 limits the width and
    // leaves the height unlimited.
    if (spec.min_size.width > 0 || spec.min_size.height > 0) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(spec.min_size.width);
      hints.min_height = static_cast<int>(spec.min_size.height);
      gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    set_icon();
    if (spec.menu_bar) {
      box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      gtk_container_add(GTK_CONTAINER(window_), box_);
      // The view is packed from the end and the menu bar from the start, so the bar lands above
      // the view even when rebuild_menu_bar replaces it long after the view was packed.
      gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
      gtk_widget_show(box_);
      rebuild_menu_bar();
    } else {
      gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    }
    // The drag handlers are connected only for a window that has the callback, which is why
    // deliver_drop calls it without testing it.
    if (spec.native_drop) {
      g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
      g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    }
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    gtk_widget_show(GTK_WIDGET(view_));
    if (spec.visible) gtk_widget_show(window_);
    // Last on purpose: this first load already passes the navigation guard and sets the committed
    // address.
    webkit_web_view_load_uri(view_, spec.url.c_str());
  }

  const std::string& label() const override { return label_; }
  GtkWidget* gtk_window() const override { return window_; }
  WebKitWebView* web_view() const override { return view_; }
  // The address of the document shown, not of a load still under way. It is empty until the first
  // commit.
  std::string url() const override { return committed_; }
  // Counts committed documents. A reload of the same address gives a new number, so a holder of
  // the old one can tell that its page is gone.
  uint64_t document() const { return document_; }

  // Runs the script in the bridge's world, not the page's, and drops its value. `done` gets true
  // when the script ran without an exception. The callback is moved to the heap because the result
  // arrives on a later turn of the loop, and the completion frees it.
  void eval(const std::string& script, std::function<void(bool)> done) override {
    auto* cb = new std::function<void(bool)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, WORLD, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(bool)>> fn(static_cast<std::function<void(bool)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) g_object_unref(value);
          bool ok = error == nullptr;
          if (error) g_error_free(error);
          (*fn)(ok);
        },
        cb);
  }

  // Sends one message per matching listener, each with its own id. With listeners 1 and 3 on the
  // same event, the page gets two deliveries, for handler 1 and handler 3. A payload that cannot
  // be written as JSON drops the event for this window without an error.
  void emit(const std::string& event, const Json& payload) override {
    for (const auto& [id, name] : listeners_) {
      if (name != event) continue;
      Json message{{"handler", id}, {"event", event}, {"payload", payload}};
      std::string text;
      try {
        text = core::dump_compact(message);
      } catch (const std::exception&) {
        return;
      }
      // The JSON goes in as a quoted string literal that the page's half parses, so the payload is
      // never run as script. The leading test makes the call a no-op in a document without the
      // bridge.
      eval("window.__quorvelDeliver && window.__quorvelDeliver(" + addresses::js_string_literal(text) + ")",
           [](bool) {});
    }
  }

  bool has_listener(const std::string& event) const override {
    for (const auto& [id, name] : listeners_)
      if (name == event) return true;
    return false;
  }

  // Goes through `delete-event`, so the close hook can hold the window open. destroy_window skips
  // that question.
  void request_close() override { gtk_window_close(GTK_WINDOW(window_)); }

  // Colours both the view behind its page and the GTK window around it. For 255, 128, 0 the view
  // gets 1.0, 0.502, 0.0 and the window the rule colour `#ff8000`.
  void set_background(Rgb c) override {
    GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", c.r, c.g, c.b);
    gtk_css_provider_load_from_data(css, rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  // The window's menu bar, built again from the installed menu.
  void rebuild_menu_bar() {
    // Only a window made with a menu bar has the box, so set_app_menu may call this on every
    // window.
    if (!box_) return;
    if (menu_bar_) gtk_widget_destroy(menu_bar_);
    menu_bar_ = nullptr;
    if (!g.menu) return;
    menu_bar_ = gtk_menu_bar_new();
    fill_menu(menu_bar_, *g.menu, label_);
    // The indexed items were destroyed together with the old bar. Their pointers must go before
    // the new ones are entered, or ids missing from the new menu would keep pointing at freed
    // widgets.
    bar_items_.clear();
    index_bar_items(menu_bar_, *g.menu);
    // Opening one of its menus asks the page which items it can carry out
    // now; the others are greyed out.
    GList* tops = gtk_container_get_children(GTK_CONTAINER(menu_bar_));
    for (GList* l = tops; l; l = l->next)
      g_signal_connect(l->data, "select", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                         static_cast<WebWindow*>(data)->refresh_menu_bar();
                       }),
                       this);
    g_list_free(tops);
    gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
    gtk_widget_show_all(menu_bar_);
    refresh_menu_bar();
  }

  // Asks the page (in its own script world, where it keeps its menu
  // handlers) which forwarded items it cannot carry out, and greys them.
  void refresh_menu_bar() {
    // Asynchronous: the menu opens with the previous state, and the answer greys or restores its
    // items a moment later.
    if (!menu_bar_) return;
    static const char* ASK =
        "(function(){try{var f=window.__quorvelMenuDisabled;"
        "return typeof f==='function'?JSON.stringify(f()):null;}catch(e){return null;}})()";
    // The label is carried instead of `this`, since the window may be destroyed before the page
    // answers.
    auto* label = new std::string(label_);
    // Unlike eval, this runs in the page's default world, where `__quorvelMenuDisabled` is
    // defined. A page without that function, or whose function throws, yields null and so leaves
    // `answer` unset.
    webkit_web_view_evaluate_javascript(
        view_, ASK, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::string> label(static_cast<std::string*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::optional<std::string> answer;
          if (value) {
            if (jsc_value_is_string(value)) {
              gchar* text = jsc_value_to_string(value);
              answer = text;
              g_free(text);
            }
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          auto it = g.windows.find(*label);
          // Comparing the view as well as the label keeps an old page's answer from a newer window
          // opened under the same label.
          if (it != g.windows.end() && it->second->web_view() == WEBKIT_WEB_VIEW(source))
            it->second->grey_menu_bar(answer);
        },
        label);
  }

  // Works out the greyed ids from the page's answer and from whether it listens for `quorvel:menu`
  // at all. Items whose id does not start with `menu-` keep their state. The others are set both
  // ways, so an item greyed earlier comes back.
  void grey_menu_bar(const std::optional<std::string>& answer) {
    if (!g.menu) return;
    const std::set<std::string> greyed = appmenu::menu_bar_disabled(*g.menu, answer, has_listener("quorvel:menu"));
    for (const auto& [id, item] : bar_items_)
      if (id.rfind("menu-", 0) == 0) gtk_widget_set_sensitive(item, greyed.count(id) == 0);
  }

  // The bar's items by id, walked beside the entries they were built from.
  void index_bar_items(GtkWidget* shell, const std::vector<appmenu::MenuEntry>& entries) {
    // Relies on fill_menu appending exactly one widget per entry, separators included, in the same
    // order. An entry skipped there would shift every later id onto its neighbour's widget.
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    GList* at = children;
    for (const appmenu::MenuEntry& e : entries) {
      if (!at) break;
      GtkWidget* item = GTK_WIDGET(at->data);
      if (e.kind == appmenu::MenuEntry::Kind::Submenu) {
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) index_bar_items(sub, e.entries);
      } else if (e.kind == appmenu::MenuEntry::Kind::Item) {
        // Standard items are left out, so grey_menu_bar cannot reach them.
        bar_items_[e.id] = item;
      }
      at = at->next;
    }
    g_list_free(children);
  }

  // Ids start at 1 and go on counting across documents. After ids 1 and 2 and a reload, the next
  // is 3, so a late unlisten from the old page cannot remove a listener of the new one.
  int64_t add_listener(const std::string& event) {
    int64_t id = ++listener_seq_;
    listeners_[id] = event;
    return id;
  }
  // An unknown id, or one already removed, is ignored.
  void remove_listener(int64_t id) { listeners_.erase(id); }

 private:
  // The pixels are 8-bit RGBA, four bytes each, with no padding between rows: an icon 32 pixels
  // wide has rows of 128 bytes. The buffer must hold height times that many bytes.
  void set_icon() {
    const auto& icon = appcontext::app_context().default_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }

  // Handles one call from the bridge. It returns TRUE to tell WebKit that the reply is given here,
  // whether at once or later from another thread.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    auto message = core::try_parse_json(text);
    // An error reply rejects the promise in WORLD_BRIDGE, which then answers the page with the id
    // it read itself. The page's call fails instead of staying pending.
    if (!message || !message->is_object() || !message->contains("id") || !(*message)["id"].is_number_integer() ||
        !message->contains("cmd") || !(*message)["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed shell call");
      return TRUE;
    }
    commands::Call call;
    call.key = (*message)["cmd"].get<std::string>();
    call.args = message->contains("args") ? (*message)["args"] : Json::object();
    // Who calls, and from which page, is the webview's word, never the message's.
    call.window = self->label_;
    call.webview = self->label_;
    // Address and document number are taken now, at the time of the call. A command that ends
    // after the page has moved on still carries those of the page that asked.
    call.url = self->committed_;
    call.document = self->document_;
    const int64_t id = (*message)["id"].get<int64_t>();
    JSCContext* context = jsc_value_get_context(value);
    // Context and reply must outlive this handler, since the answer may come later. The job posted
    // by `respond` gives both references back, so a command has to answer for them to be released.
    g_object_ref(context);
    webkit_script_message_reply_ref(reply);
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto respond = [context, reply, id, answered](commands::Answer answer) {
      // A command may answer twice or from two threads. The exchange lets the first through and
      // stops the rest, which would otherwise use the reply after its release.
      if (answered->exchange(true)) return;
      // The answer may come from a worker thread, while the script values and the reply belong to
      // the main loop's thread.
      post([context, reply, id, answer] {
        std::string out;
        try {
          out = core::dump_compact(Json{{"id", id}, {"ok", answer.ok}, {"value", answer.value}});
        } catch (const std::exception&) {
          // An answer that cannot be written as JSON still gets a reply under the same id, so the
          // page's promise is rejected rather than left pending.
          out = core::dump_compact(Json{{"id", id}, {"ok", false}, {"value", "non_finite_number"}});
        }
        JSCValue* v = jsc_value_new_string(context, out.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    };
    commands::dispatch(*g.registry, g.pinned, call, respond,
                       [](std::function<void()> task) {
                         // When no thread can be started, the task runs right here. That holds up
                         // the loop for its duration, but the call is still answered.
                         if (!engine::start_detached_thread(task)) task();
                       });
    return TRUE;
  }

  // Receives the one-way messages, wrapped by the page's half as `{"text": ...}` with null for
  // anything that was not a string. Anything else is dropped silently, as there is no reply to
  // carry an error.
  static void on_post(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (!self->spec_.page_message) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    char* raw = jsc_value_to_string(value);
    auto envelope = core::try_parse_json(raw ? raw : "");
    g_free(raw);
    if (!envelope || !envelope->is_object()) return;
    self->spec_.page_message(core::json_text(*envelope, "text"));
  }

  // A drop's data may arrive before the drop (WebKit asks for it while the
  // pointer moves) or after it: the paths are handed on once both are in.
  void drop_seen(GdkDragContext* context) {
    // A context not seen before starts a new gathering and discards what a drag that only passed
    // over the window had left behind.
    if (context != drop_context_) {
      drop_context_ = context;
      drop_paths_.reset();
      dropped_ = false;
    }
  }
  void deliver_drop() {
    // Called after each of the two halves arrives; the second one passes. Data then drop, and drop
    // then data, thus both deliver once.
    if (!dropped_ || !drop_paths_) return;
    // The paths are moved out and the state reset before the callback runs, so a callback that
    // lets the loop turn finds the window ready for the next drag.
    std::vector<std::string> paths = std::move(*drop_paths_);
    drop_context_ = nullptr;
    drop_paths_.reset();
    dropped_ = false;
    spec_.native_drop(std::move(paths));
  }

  static void on_drag_data(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer self_ptr) {
    auto* self = static_cast<WebWindow*>(self_ptr);
    gchar** uris = gtk_selection_data_get_uris(data);
    // The dragged data was not a list of URIs, for example plain text. Nothing is recorded, so a
    // drop of it calls no callback.
    if (!uris) return;
    self->drop_seen(context);
    std::vector<std::string> paths;
    for (gchar** u = uris; *u; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.emplace_back(file);
        g_free(file);
      }
    }
    g_strfreev(uris);
    self->drop_paths_ = std::move(paths);
    self->deliver_drop();
  }

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint, gpointer self_ptr) {
    auto* self = static_cast<WebWindow*>(self_ptr);
    self->drop_seen(context);
    self->dropped_ = true;
    self->deliver_drop();
    // The webview goes on with the drop: the page gets its drop event.
    return FALSE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Other decisions, such as how to treat a response, are left to WebKit by returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri ? uri : "";
    bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    engine::GuardAction verdict = new_window ? self->spec_.new_window_guard(url) : self->spec_.navigation_guard(url);
    if (verdict == engine::GuardAction::OpenExternal) open_external_link(url);
    // Only a navigation the guard lets proceed stays in the view. A new window is declined
    // whatever the verdict, and so is an address just handed to the desktop, which would otherwise
    // open in both places.
    if (verdict == engine::GuardAction::Proceed && !new_window) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // Keeps the address and number by which the page's calls are judged. From start to commit the
  // old document is still shown, and its calls go on counting under the old address.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
      self->provisional_ = true;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      // A new document: its calls are judged by its address from now on,
      // and the old document's listeners are gone with it.
      self->provisional_ = false;
      const char* uri = webkit_web_view_get_uri(view);
      self->committed_ = uri ? uri : "";
      self->listeners_.clear();
      ++self->document_;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      self->provisional_ = false;
    }
  }

  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
    // The document shown before stays, and so does its committed address. Clearing the flag lets
    // on_uri_changed follow that document again; FALSE leaves the failure itself to WebKit.
    static_cast<WebWindow*>(data)->provisional_ = false;
    return FALSE;
  }

  // The page's process ended under the window (a crash of the graphics
  // driver it paints with, the memory limit): the window would stay blank
  // for good. It loads its page again, as a reload by the user would, at
  // most a few times a minute, so that a page that ends its process at once
  // does not keep the window loading.
  static void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                           : "ended";
    const auto now = std::chrono::steady_clock::now();
    // Restarts within the last minute, oldest first. With restarts at 0, 10 and 20 seconds, an end
    // at 30 seconds finds three and the page stays down. At 61 seconds the first has expired, two
    // remain, and the page is loaded again.
    auto& times = self->page_restarts_;
    while (!times.empty() && now - times.front() > std::chrono::minutes(1)) times.erase(times.begin());
    // The listeners lived in the ended process. They are dropped here as well as on commit,
    // because the page may not be loaded again.
    self->listeners_.clear();
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || times.size() >= MAX_PAGE_RESTARTS_A_MINUTE) {
      std::fprintf(stderr, "[webview] %s 的页面进程已结束（%s），不再重新载入\n", self->label_.c_str(), why);
      return;
    }
    times.push_back(now);
    std::fprintf(stderr, "[webview] %s 的页面进程已结束（%s），重新载入页面\n", self->label_.c_str(), why);
    webkit_web_view_reload(view);
  }

  // During a provisional load the view already reports the address being loaded. Taking it then
  // would judge the old document's calls by the new page's address.
  static void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // A change within the shown document (fragment, history state).
    if (self->provisional_ || self->committed_.empty()) return;
    const char* uri = webkit_web_view_get_uri(view);
    if (uri) self->committed_ = uri;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // TRUE keeps the window open and FALSE lets GTK destroy it. Without a hook the window closes.
    return g.hooks.close_requested && g.hooks.close_requested(*self) ? TRUE : FALSE;
  }

  // Sent for a change of size as well as of position, so the `moved` hook hears both, and through
  // on_scale a change of scale factor too.
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (g.hooks.moved) g.hooks.moved(*self);
    return FALSE;
  }

  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    if (g.hooks.moved) g.hooks.moved(*self);
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebWindow*>(data);
    // Out of the map first, so that a lookup made by the hook no longer finds this window. The
    // hook still gets the live object, and the deletion comes last because both the hook and the
    // label test use it.
    g.windows.erase(self->label_);
    if (g.hooks.destroyed) g.hooks.destroyed(*self);
    if (self->label_ == acl::MAIN) g_application_quit(G_APPLICATION(g.app));
    delete self;
  }

  // A copy, since the guards and callbacks in it are called for as long as the window lives.
  WindowSpec spec_;
  std::string label_;
  GtkWidget* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  std::map<std::string, GtkWidget*> bar_items_;
  WebKitWebView* view_ = nullptr;
  // Compared only, never used: the drag whose drop is being gathered.
  GdkDragContext* drop_context_ = nullptr;
  // Unset until the drag's data has arrived. An empty list means it arrived and named no local
  // file.
  std::optional<std::vector<std::string>> drop_paths_;
  bool dropped_ = false;
  std::string committed_;
  static constexpr size_t MAX_PAGE_RESTARTS_A_MINUTE = 3;
  std::vector<std::chrono::steady_clock::time_point> page_restarts_;
  // True from the start of a load to its commit or failure.
  bool provisional_ = false;
  std::map<int64_t, std::string> listeners_;
  int64_t listener_seq_ = 0;
  uint64_t document_ = 0;
};

// Answers requests for the shell's own scheme from the built-in pages. An address that does not
// parse, another host or an unknown path all finish with the same not-found error; every path must
// finish the request, or the load would hang.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  auto url = addresses::parse_url(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::string> body;
  if (url && url->host && *url->host == addresses::ASSET_HOST) body = appcontext::page(url->path);
  if (!body) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // Copies the page's text, so `body` may go when this returns although WebKit reads the stream
  // later.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A web context over its own data folder (cookies, local storage, cache),
// `sub` inside the shell's webview folder; ephemeral when there is none.
WebKitWebContext* new_context(const char* sub) {
  // An empty `sub` means the folder itself, so the main store is the webview folder and the remote
  // one its `remote` subfolder, each with a `cache` folder inside.
  WebKitWebsiteDataManager* data = nullptr;
  if (auto dir = shellpaths::webview_data_dir()) {
    if (*sub) *dir /= sub;
    std::string base = dir->string(), cache = (*dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // A scheme belongs to one context, so it is registered for each new one; without that, the
  // built-in pages would not load in the remote window's context.
  webkit_web_context_register_uri_scheme(context, addresses::ASSET_SCHEME, serve_page, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        addresses::ASSET_SCHEME);
  return context;
}

void make_context() { g.context = new_context(""); }

// Every engine sets its session cookie for 127.0.0.1 whatever its port, and
// cookies do not tell ports apart: the remote window keeps its cookies (and
// its stored page state) in a store of its own, so that signing in to a
// remote engine never replaces the main window's session.
WebKitWebContext* context_for(const std::string& label) {
  // The main context must exist by now, so no window may be made before the first command line.
  // The remote one is kept once made, so a remote window opened again finds its cookies.
  if (label != acl::REMOTE) return g.context;
  if (!g.remote_context) g.remote_context = new_context("remote");
  return g.remote_context;
}

// Runs in the first instance for its own launch and for each later one, which GApplication
// forwards here. The first brings up the shell; a later one is passed on with its arguments,
// program name included, and its working directory. The return value becomes the exit status of
// the launch that sent it.
int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer) {
  if (!g_application_command_line_get_is_remote(line) && !g.started) {
    g.started = true;
    make_context();
    // By now the main web context is made, so the hook may open windows. The loop goes on after
    // this function returns for as long as a window is attached to the application.
    if (!g.hooks.setup()) {
      std::fprintf(stderr, "Quorvel 桌面壳初始化失败\n");
      std::exit(101);
    }
    return 0;
  }
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  const gchar* cwd = g_application_command_line_get_cwd(line);
  if (g.hooks.second_instance) g.hooks.second_instance(args, cwd ? cwd : "");
  return 0;
}

// Every window in the map is made by create_window as a WebWindow, so the unchecked cast holds. A
// null pointer stays null.
WebWindow* as_web(Window* w) { return static_cast<WebWindow*>(w); }

}  // namespace

// Must come before run, which uses the application made here. The flag has a later launch's
// arguments delivered to the running instance instead of being handled in its own process.
void init(const std::string& application_id, commands::Registry& registry, commands::PinnedPort pinned) {
  g.registry = &registry;
  g.pinned = std::move(pinned);
  g.app = gtk_application_new(application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(g.app, "command-line", G_CALLBACK(on_command_line), nullptr);
}

namespace {
// Atomic because restart may be called from a thread other than the one that reads it in run.
std::atomic<bool> g_restart{false};
}  // namespace

// Blocks until the application quits, then releases blocked threads, calls the exit hook, and
// either replaces the process or returns the status. The hook comes before the exec, after which
// none of this program's code would run.
int run(int argc, char** argv, Hooks hooks) {
  g.hooks = std::move(hooks);
  int status = g_application_run(G_APPLICATION(g.app), argc, argv);
  {
    std::lock_guard<std::mutex> lock(g_waiters_mutex);
    // Set under the same lock that registration takes. A thread has either registered and is
    // failed here, or finds the flag and gives up; without this it could wait forever for a loop
    // that no longer turns.
    g_ending = true;
    for (auto& w : g_waiters) w->finish(false);
    g_waiters.clear();
  }
  if (g.started && g.hooks.exit) g.hooks.exit();
  if (g_restart.load()) {
    // The same program with the same arguments, in place of this process:
    // its descriptors (the session bus among them) close on exec.
    std::fflush(nullptr);
    ::execv("/proc/self/exe", argv);
    // Reached only when the exec failed, since a successful one does not return.
    std::fprintf(stderr, "restart: %s\n", std::strerror(errno));
    return 1;
  }
  return status;
}

void quit() {
  if (g.app) g_application_quit(G_APPLICATION(g.app));
}

void restart() {
  // Set before the quit is posted, so run finds it however soon the loop ends.
  g_restart.store(true);
  post([] { quit(); });
}

Window* create_window(const WindowSpec& spec) {
  // A label in use returns the window already there, and the new spec is ignored. Destroy the old
  // window first to apply another spec.
  if (g.windows.count(spec.label)) return g.windows[spec.label];
  auto* w = new WebWindow(spec);
  g.windows[spec.label] = w;
  return w;
}

Window* find_window(const std::string& label) {
  auto it = g.windows.find(label);
  return it == g.windows.end() ? nullptr : it->second;
}

void destroy_window(const std::string& label) {
  // Destroys at once, without asking the close hook. on_destroy then takes the window off the map
  // and deletes it, so pointers to it are invalid after this call. An unknown label does nothing.
  if (Window* w = find_window(label)) gtk_widget_destroy(w->gtk_window());
}

// Runs `fn` on the main loop's thread. Called from another thread it queues the job and returns;
// called on the thread that owns the main context, GLib runs the job before post returns. The
// second callback frees the job after it has run.
void post(std::function<void()> fn) {
  auto* job = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Blocks the calling thread until the job reports or the application ends, which counts as false.
// It must not be called on the main loop's thread with a job that reports later, as eval does: the
// wait would hold up the very loop that brings the result.
bool on_main_and_wait(std::function<void(std::function<void(bool)> done)> job) {
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard<std::mutex> lock(g_waiters_mutex);
    if (g_ending) return false;
    // Registered before the job is posted, so that the end of the loop finds this waiter even if
    // the job never gets to run.
    g_waiters.insert(waiter);
  }
  // The job's callback shares ownership of the waiter, so a report that comes after this function
  // has returned still writes to a live object.
  post([job, waiter] { job([waiter](bool ok) { waiter->finish(ok); }); });
  std::unique_lock<std::mutex> lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  bool ok = waiter->ok;
  // Given back before the other mutex is taken. run takes the two in the opposite order, and
  // holding both here could lock the two threads against each other.
  lock.unlock();
  std::lock_guard<std::mutex> guard(g_waiters_mutex);
  g_waiters.erase(waiter);
  return ok;
}

// May be called from any thread: the message is written as text here and only the text is posted.
// A message that cannot be written as JSON is dropped.
void send_to_channel(const commands::Channel& channel, const Json& message) {
  std::string text;
  try {
    text = core::dump_compact(Json{{"channel", channel.id}, {"message", message}});
  } catch (const std::exception&) {
    return;
  }
  post([channel, text] {
    WebWindow* w = as_web(find_window(channel.window));
    // Channel numbers start at 1 again in each document. Without this test, a late message for
    // channel 1 of the old page would reach an unrelated function of the new one.
    if (!w || w->document() != channel.document) return;
    w->eval("window.__quorvelChannel && window.__quorvelChannel(" + addresses::js_string_literal(text) + ")",
            [](bool) {});
  });
}

// False covers three cases: no window of that label, a script that threw, and the application
// ending meanwhile. The blocking rule of on_main_and_wait applies here too.
bool eval_and_wait(const std::string& label, const std::string& script) {
  return on_main_and_wait([label, script](std::function<void(bool)> done) {
    Window* w = find_window(label);
    if (!w) return done(false);
    w->eval(script, std::move(done));
  });
}

// An empty result means success; otherwise it holds the error's text.
std::optional<std::string> open_uri(const std::string& url) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

void open_external_link(const std::string& url) {
  if (auto error = open_uri(url)) std::fprintf(stderr, "open external link %s: %s\n", url.c_str(), error->c_str());
}

namespace {

// What a picked item does: report its id, or carry out its standard role
// in the window whose menu it is.
struct Pick {
  bool standard = false;
  std::string id;
  appmenu::Role role = appmenu::Role::About;
  std::string window;
};

// Looks the window up again, as it may have closed since the pick; then nothing happens. Quit is
// settled before that lookup, because it concerns the main window whichever menu it came from.
void carry_out(appmenu::Role role, const std::string& label) {
  using appmenu::Role;
  if (role == Role::Quit) {
    // Asked of the main window as its Close Window is: its page may hold
    // the close for unsaved edits. Once it goes, the loop ends.
    if (Window* main = find_window(acl::MAIN)) main->request_close();
    else g_application_quit(G_APPLICATION(g.app));
    return;
  }
  Window* w = find_window(label);
  if (!w) return;
  switch (role) {
    case Role::About:
      gtk_show_about_dialog(GTK_WINDOW(w->gtk_window()), "program-name", g.about.name.c_str(), "version",
                            g.about.version.c_str(), "comments", g.about.description.c_str(), "website",
                            g.about.website.c_str(), "logo", gtk_window_get_icon(GTK_WINDOW(w->gtk_window())),
                            nullptr);
      break;
    case Role::CloseWindow: w->request_close(); break;
    case Role::Cut: webkit_web_view_execute_editing_command(w->web_view(), WEBKIT_EDITING_COMMAND_CUT); break;
    case Role::Copy: webkit_web_view_execute_editing_command(w->web_view(), WEBKIT_EDITING_COMMAND_COPY); break;
    case Role::Paste: webkit_web_view_execute_editing_command(w->web_view(), WEBKIT_EDITING_COMMAND_PASTE); break;
    case Role::SelectAll:
      webkit_web_view_execute_editing_command(w->web_view(), WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    // Handled above; listed so that the switch names every role.
    case Role::Quit: break;
  }
}

void on_pick(GtkMenuItem*, gpointer data) {
  const Pick& pick = *static_cast<Pick*>(data);
  if (!pick.standard) {
    if (g.hooks.menu_event) g.hooks.menu_event(pick.id);
    return;
  }
  // After the menu has closed and given the focus back.
  appmenu::Role role = pick.role;
  // Copied out because the Pick is freed with its menu item, which may go before the posted job
  // runs.
  std::string window = pick.window;
  post([role, window] { carry_out(role, window); });
}

GtkWidget* menu_item(const appmenu::MenuEntry& e, const std::string& window, const std::set<std::string>& disabled) {
  using Kind = appmenu::MenuEntry::Kind;
  // A separator carries no Pick but is still a widget of its own, which index_bar_items counts on.
  if (e.kind == Kind::Separator) return gtk_separator_menu_item_new();
  GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
  if (e.kind == Kind::Submenu) {
    GtkWidget* sub = gtk_menu_new();
    fill_menu(sub, e.entries, window, disabled);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    return item;
  }
  if (e.accelerator) {
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(appmenu::gtk_accelerator(*e.accelerator).c_str(), &key, &mods);
    // Only shows the shortcut beside the label; no accelerator group is attached, so pressing the
    // keys does not activate the item through this. A text that does not parse leaves `key` at 0
    // and no shortcut is shown.
    if (key) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, mods);
  }
  if (e.kind == Kind::Item && disabled.count(e.id)) gtk_widget_set_sensitive(item, FALSE);
  // Owned by the signal connection: the notifier passed below deletes it when the item is
  // destroyed.
  auto* pick = new Pick{e.kind == Kind::Standard, e.id, e.role, window};
  g_signal_connect_data(item, "activate", G_CALLBACK(on_pick), pick,
                        [](gpointer data, GClosure*) { delete static_cast<Pick*>(data); }, GConnectFlags(0));
  return item;
}

void fill_menu(GtkWidget* shell, const std::vector<appmenu::MenuEntry>& entries, const std::string& window,
               const std::set<std::string>& disabled) {
  for (const appmenu::MenuEntry& e : entries) {
    GtkWidget* item = menu_item(e, window, disabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
    gtk_widget_show(item);
  }
}

}  // namespace

void set_app_menu(std::vector<appmenu::MenuEntry> menu, appmenu::AboutDetails about) {
  // Stored before the windows rebuild, since they read it from here. Windows opened later pick it
  // up in their constructor.
  g.menu = std::move(menu);
  g.about = std::move(about);
  for (auto& [label, w] : g.windows) w->rebuild_menu_bar();
}

bool has_app_menu() { return g.menu.has_value(); }

// Shows the installed menu at a point of the page, given in the view's coordinates. Returns the
// reason when it could not be shown, else nothing; what the user picks is reported later through
// on_pick.
std::optional<std::string> popup_app_menu(const std::string& label, double x, double y,
                                          const std::set<std::string>& disabled) {
  if (!g.menu) return std::string("no application menu");
  WebWindow* w = as_web(find_window(label));
  if (!w) return std::string("window not found");
  GtkWidget* view = GTK_WIDGET(w->web_view());
  GdkWindow* gdk = gtk_widget_get_window(w->gtk_window());
  if (!gdk || !gtk_widget_get_mapped(view)) return std::string("the window is not shown");
  int left = 0, top = 0;
  // From the view's coordinates to the window's, as the menu is placed against the GDK window.
  // With the view 28 pixels below the top, (10.4, 20.6) rounds to (10, 21) and becomes (10, 49).
  gtk_widget_translate_coordinates(view, w->gtk_window(), static_cast<int>(std::lround(x)),
                                   static_cast<int>(std::lround(y)), &left, &top);
  GtkWidget* menu = gtk_menu_new();
  fill_menu(menu, *g.menu, label, disabled);
  gtk_menu_attach_to_widget(GTK_MENU(menu), view, nullptr);
  // Destroyed once closed, after the picked item has run.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     g_idle_add([](gpointer data) -> gboolean {
                       gtk_widget_destroy(GTK_WIDGET(data));
                       return G_SOURCE_REMOVE;
                     }, m);
                   }),
                   nullptr);
  // The page's click that asked for the menu is long gone: the popup gets a
  // press of the pointer as its trigger, so that it can take the pointer
  // and the keyboard.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // Freeing the event drops a reference to its window, so one is added for it here. Without it,
  // gdk_event_free would take a reference that the GTK window still needs.
  trigger->button.window = GDK_WINDOW(g_object_ref(gdk));
  trigger->button.send_event = TRUE;
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = 1;
  trigger->button.x = left;
  trigger->button.y = top;
  gdk_event_set_device(trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk))));
  GdkRectangle at{left, top, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  // GTK leaves the menu hidden when it cannot grab the input. `deactivate` will then not come to
  // clean up, so the menu is destroyed here.
  if (!gtk_widget_get_visible(menu)) {
    gtk_widget_destroy(menu);
    return std::string("the menu could not take the pointer and the keyboard");
  }
  return std::nullopt;
}

// Labels in sorted order, as the map keeps them; empty when no window of the shell is active.
std::vector<std::string> focused_windows() {
  std::vector<std::string> labels;
  for (const auto& [label, w] : g.windows)
    if (gtk_window_is_active(GTK_WINDOW(w->gtk_window()))) labels.push_back(label);
  return labels;
}

namespace {

// The window a window command acts on: the caller's own (a `label`
// naming another window is refused).
WebWindow* calling_window(const commands::Call& call) {
  // A missing `label` is accepted, as is the caller's own. The caller is known from the webview
  // and not from the message, so a page cannot act on another window by naming it.
  if (auto label = commands::optional_text_arg(call, "label"); label && *label != call.window)
    throw commands::ArgumentError("a window command acts on the calling window only");
  Window* w = find_window(call.window);
  if (!w) throw std::runtime_error("window not found");
  return as_web(w);
}

bool is_maximized(WebWindow* w) { return gtk_window_is_maximized(GTK_WINDOW(w->gtk_window())); }

void toggle_maximize(WebWindow* w) {
  if (is_maximized(w)) gtk_window_unmaximize(GTK_WINDOW(w->gtk_window()));
  else gtk_window_maximize(GTK_WINDOW(w->gtk_window()));
}

// Without a target every window is served, and within each only the listeners of this event. A
// target that matches no window delivers nothing and reports nothing.
void emit_everywhere(const std::string& event, const Json& payload, const std::optional<std::string>& target) {
  for (const auto& [label, w] : g.windows)
    if (!target || *target == label) w->emit(event, payload);
}

// A missing payload becomes JSON null, so listeners always find the field.
Json payload_arg(const commands::Call& call) {
  if (!call.args.is_object() || !call.args.contains("payload")) return nullptr;
  return call.args["payload"];
}

std::string event_arg(const commands::Call& call) {
  std::string event = commands::text_arg(call, "event");
  if (!valid_event_name(event))
    throw commands::ArgumentError("invalid args `event` for command `" + call.key +
                                  "`: event names hold only letters, digits, '-', '/', ':' and '_'");
  return event;
}

}  // namespace

// Adds the window and event commands that the page bridge calls. They are all registered as inline
// because their bodies touch GTK widgets and the window map. A thrown ArgumentError carries the
// text for a bad argument.
void register_framework_commands(commands::Registry& registry) {
  using commands::Answer;
  using commands::Call;
  using commands::Runs;
  auto inline_command = [&](const char* key, std::function<Answer(const Call&)> body) {
    registry.add(key, {Runs::Inline, std::move(body)});
  };
  inline_command("plugin:window|minimize", [](const Call& c) {
    gtk_window_iconify(GTK_WINDOW(calling_window(c)->gtk_window()));
    return Answer::of(nullptr);
  });
  // Two names for one action: the page bridge sends the internal one on a double click in a drag
  // region.
  for (const char* key : {"plugin:window|toggle_maximize", "plugin:window|internal_toggle_maximize"}) {
    inline_command(key, [](const Call& c) {
      toggle_maximize(calling_window(c));
      return Answer::of(nullptr);
    });
  }
  inline_command("plugin:window|is_maximized", [](const Call& c) { return Answer::of(is_maximized(calling_window(c))); });
  inline_command("plugin:window|close", [](const Call& c) {
    // Only asks for the close. The answer is the same when the close hook then holds the window
    // open.
    calling_window(c)->request_close();
    return Answer::of(nullptr);
  });
  inline_command("plugin:window|start_dragging", [](const Call& c) {
    WebWindow* w = calling_window(c);
    GdkDisplay* display = gtk_widget_get_display(w->gtk_window());
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    // The page's mouse press is not available as a GDK event here, so the drag starts from the
    // pointer's present position with button 1 assumed to be held.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->gtk_window()), 1, x, y, GDK_CURRENT_TIME);
    return Answer::of(nullptr);
  });
  inline_command("plugin:event|listen", [](const Call& c) {
    std::string event = event_arg(c);
    // The id returned is the `handler` that emit sends with each delivery, and the page's half
    // keeps its function under it.
    return Answer::of(calling_window(c)->add_listener(event));
  });
  inline_command("plugin:event|unlisten", [](const Call& c) {
    // The name is checked but not compared with the listener's: the removal goes by id alone,
    // within the calling window.
    event_arg(c);
    const Json* id = c.args.is_object() && c.args.contains("eventId") ? &c.args["eventId"] : nullptr;
    if (!id || !id->is_number_integer())
      throw commands::ArgumentError("invalid args `eventId` for command `" + c.key + "`: expected an integer");
    calling_window(c)->remove_listener(id->get<int64_t>());
    return Answer::of(nullptr);
  });
  inline_command("plugin:event|emit", [](const Call& c) {
    std::string event = event_arg(c);
    emit_everywhere(event, payload_arg(c), std::nullopt);
    return Answer::of(nullptr);
  });
  inline_command("plugin:event|emit_to", [](const Call& c) {
    std::string event = event_arg(c);
    const Json target = c.args.is_object() && c.args.contains("target") ? c.args["target"] : Json(nullptr);
    // The target may be the label itself or an object holding it: `"main"` and `{"label": "main"}`
    // mean the same. Anything else leaves the label empty and is refused.
    std::string label = target.is_string() ? target.get<std::string>()
                        : target.is_object() ? core::json_str(target, "label")
                                             : std::string();
    if (label.empty()) throw commands::ArgumentError("invalid args `target` for command `" + c.key + "`: expected a label");
    emit_everywhere(event, payload_arg(c), label);
    return Answer::of(nullptr);
  });
}

}  // namespace quorvel::shell::webview
