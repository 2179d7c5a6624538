// The application context compiled into quorvel-desktop: identity, the
// configuration record, the updater plug-in's settings, the package
// information, the default window icon and the pages compiled into the
// shell. Everything here is fixed at build time and read-only; it is built
// once at start and read by every thread without a lock.
#pragma once

#include "core/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::shell::appcontext {

constexpr const char* PRODUCT_NAME = "Quorvel";
constexpr const char* MAIN_BINARY_NAME = "Quorvel";
constexpr const char* VERSION = "0.21.1";
// Names the shell's per-user folders; the engine finds sidecar.log by the
// same identifier and folder rule.
constexpr const char* IDENTIFIER = "com.quorvel.quorvel";
constexpr const char* FRONTEND_DIST = "shell";
constexpr const char* PACKAGE_NAME = "quorvel-desktop";
constexpr const char* DESCRIPTION = "Quorvel 桌面应用外壳";
// The project's repository page (a setting of the build): the About box's
// website and the base of the help links.
#ifndef QUORVEL_REPO_URL
#define QUORVEL_REPO_URL "https://github.com/Quorvel/Quorvel"
#endif
constexpr const char* REPO_URL = QUORVEL_REPO_URL;
// The public code host's release manifest (the one updater endpoint).
constexpr const char* RELEASE_MANIFEST_URL = "https://github.com/Quorvel/Quorvel/releases/latest/download/latest.json";
// In a build with test seams, these variables replace the manifest URL
// and the public key (core/testseams).
constexpr const char* UPDATER_ENDPOINT_SEAM = "QUORVEL_TEST_UPDATER_ENDPOINT";
constexpr const char* UPDATER_PUBKEY_SEAM = "QUORVEL_TEST_UPDATER_PUBKEY";
// Base64 of the minisign public key file that verifies installers.
constexpr const char* UPDATER_PUBKEY =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDMzRUI3QkMzNUM1MzVFMkIKUldRclhsTmN3M3ZyTXpleW5LNmpITUpq"
    "bG1GOUI0M2ZkMkk0dkkxRzVRbEY0WjZNQmtYb205NE8K";

struct SemVer {
  int major = 0, minor = 0, patch = 0;
  std::string pre, build;
  std::string text() const;
};

// The application record: the configuration declares no window and no
// security policy; the shell's code creates its windows.
struct AppRecord {
  std::vector<std::string> windows;          // none
  std::optional<std::string> csp;            // none, release and development
  std::optional<std::string> dev_csp;        // none
  bool freeze_prototype = false;
  bool global_script_object = false;
  bool private_api = false;
  bool gtk_application_id = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_scope;      // empty
  std::string isolation = "none";
  std::vector<std::string> capabilities;     // none; the access table applies
  std::vector<std::string> extra_headers;    // none
  bool tray_icon = false;
};

struct Config {
  std::string product_name, main_binary_name, version, identifier;
  AppRecord app;
  std::string frontend_dist;
  std::optional<std::string> dev_url;
  std::vector<std::string> bundle_icons;
  // Plug-in name to its settings; exactly one entry, "updater".
  core::Json plugins;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Icon {
  int width = 16, height = 16;
  std::string rgba;  // width * height * 4 bytes
};

struct AppContext {
  Config config;
  PackageInfo package;
  Icon default_icon;
};

// Built on first use; never changes.
const AppContext& app_context();

// The updater's settings as compiled in (endpoints, pubkey, windows.installMode).
core::Json updater_settings();

// The pages compiled into the shell, stored Brotli-compressed: exactly
// "/splash.html", "/error.html" and "/connect.html". `page` answers the
// decompressed bytes, or nothing for any other path (no index page).
std::vector<std::string> page_paths();
std::optional<std::string> page(std::string_view path);

}  // namespace quorvel::shell::appcontext
