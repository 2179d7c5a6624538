#include "acl.h"

#include "addresses.h"

#include <algorithm>

namespace quorvel::shell::acl {

const std::array<const char*, 26> OWN_COMMANDS = {
    "arm_close_guard",       "codex_integration",     "connect_remote",        "current_engine_exit",
    "current_fullscreen",    "desktop_update_check",  "desktop_update_download", "desktop_update_install",
    "host_integration",      "native_file_drop",      "rescue_diag_preview",   "rescue_diag_save",
    "rescue_diag_send",      "rescue_reinstall",      "rescue_retry",          "rescue_status",
    "rescue_update_check",   "rescue_update_install", "resolve_close_request", "restart_engine",
    "reveal_export",         "reveal_project_dir",    "screen_ppi",            "set_menu_locale",
    "show_app_menu",         "take_previous_exit",
};

const std::array<const char*, 12> FRAMEWORK_COMMANDS = {
    "plugin:dialog|open",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:process|restart",
    "plugin:window|close",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_maximized",
    "plugin:window|minimize",
    "plugin:window|start_dragging",
    "plugin:window|toggle_maximize",
};

const std::array<const char*, 8> RESCUE_COMMANDS = {
    "rescue_diag_preview", "rescue_diag_save",    "rescue_diag_send",    "rescue_reinstall",
    "rescue_retry",        "rescue_status",       "rescue_update_check", "rescue_update_install",
};

std::string permission_id(bool allow, std::string_view command) {
  std::string id = allow ? "allow-" : "deny-";
  for (char c : command) id += c == '_' ? '-' : c;
  return id;
}

const Manifest& app_manifest() {
  static const Manifest manifest = [] {
    Manifest m;
    m.name = MANIFEST_NAME;
    for (bool allow : {true, false}) {
      for (const char* cmd : OWN_COMMANDS) {
        Permission p;
        p.identifier = permission_id(allow, cmd);
        (allow ? p.commands_allow : p.commands_deny).push_back(cmd);
        m.permissions.push_back(std::move(p));
      }
    }
    std::sort(m.permissions.begin(), m.permissions.end(),
              [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
    return m;
  }();
  return manifest;
}

namespace {

bool contains(const auto& list, std::string_view key) {
  return std::find_if(list.begin(), list.end(), [&](const char* c) { return key == c; }) != list.end();
}

Grant local_grant(const char* window) { return Grant{true, "", {window}, {}, std::nullopt}; }
Grant remote_grant(const char* window) { return Grant{false, REMOTE_PATTERN, {window}, {}, std::nullopt}; }

// Glob over labels: '*' any run, '?' one character.
bool glob_match(std::string_view pat, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == text[t])) {
      ++p, ++t;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++, mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1, t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool any_glob(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& g) { return glob_match(g, label); });
}

bool grant_matches(const Grant& g, const Caller& c) {
  if (g.local) {
    if (!is_local_url(c.url)) return false;
  } else {
    if (is_local_url(c.url) || !remote_url_matches(c.url, c.pinned_port)) return false;
  }
  return any_glob(g.windows, c.window) || any_glob(g.webviews, c.webview);
}

}  // namespace

const AccessTable& access_table() {
  static const AccessTable table = [] {
    AccessTable t;
    auto add = [&](const char* key, Grant g) { t.allow[key].push_back(std::move(g)); };
    // 1. main, local and remote pages: 17 own commands and the framework's twelve.
    for (const char* cmd : OWN_COMMANDS) {
      if (contains(RESCUE_COMMANDS, cmd) || std::string_view(cmd) == "connect_remote") continue;
      add(cmd, local_grant(MAIN));
      add(cmd, remote_grant(MAIN));
    }
    for (const char* cmd : FRAMEWORK_COMMANDS) {
      add(cmd, local_grant(MAIN));
      add(cmd, remote_grant(MAIN));
    }
    // 2. main, local pages only: the rescue commands.
    for (const char* cmd : RESCUE_COMMANDS) add(cmd, local_grant(MAIN));
    // 3. remote, remote pages only.
    for (const char* cmd : {"arm_close_guard", "resolve_close_request", "plugin:event|listen", "plugin:event|unlisten"})
      add(cmd, remote_grant(REMOTE));
    // 4. remote, local pages only.
    add("connect_remote", local_grant(REMOTE));
    return t;
  }();
  return table;
}

bool is_local_url(std::string_view url) {
  auto u = addresses::parse_url(url);
  return u && u->scheme == addresses::ASSET_SCHEME && u->host && *u->host == addresses::ASSET_HOST;
}

bool remote_url_matches(std::string_view url, std::optional<uint16_t> port) {
  if (!port) return false;
  auto u = addresses::parse_url(url);
  return u && u->scheme == "http" && u->host && *u->host == "127.0.0.1" && u->port && *u->port == *port;
}

std::optional<std::vector<Grant>> judge(const AccessTable& table, std::string_view key, const Caller& caller) {
  std::string k(key);
  if (auto d = table.deny.find(k); d != table.deny.end()) {
    for (const Grant& g : d->second)
      if (grant_matches(g, caller)) return std::nullopt;
  }
  auto a = table.allow.find(k);
  if (a == table.allow.end()) return std::nullopt;
  std::vector<Grant> kept;
  for (const Grant& g : a->second)
    if (grant_matches(g, caller)) kept.push_back(g);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::string refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

}  // namespace quorvel::shell::acl
