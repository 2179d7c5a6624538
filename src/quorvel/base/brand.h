// Product identity constants and the product version.
#pragma once

#include <string>

namespace quorvel::brand {

constexpr const char* VERSION = "0.21.1";
constexpr const char* PRODUCT_NAME = "Quorvel";
constexpr const char* PACKAGE_KIND = "quorvel-package";
constexpr const char* PROOF_KIND = "quorvel-proof";
constexpr const char* PACKAGE_EXT = ".quorvel";
constexpr const char* DIST_NAME = "quorvel";
constexpr const char* REPO_OWNER = "Quorvel";
constexpr const char* REPO_NAME = "Quorvel";
// The maker's addresses are configuration values of the build.
#ifndef QUORVEL_REPO_URL
#define QUORVEL_REPO_URL "https://github.com/Quorvel/Quorvel"
#endif
#ifndef QUORVEL_FEEDBACK_EMAIL
#define QUORVEL_FEEDBACK_EMAIL "feedback@quorvel.invalid"
#endif
// Must not end in a slash, since the functions below append "/releases", ".git" and "/archive/..."
// directly.
constexpr const char* REPO_URL = QUORVEL_REPO_URL;
inline std::string RELEASES_URL() { return std::string(REPO_URL) + "/releases"; }
// Built from REPO_OWNER and REPO_NAME, so a build that sets QUORVEL_REPO_URL changes
// RELEASES_URL() but not this address.
inline std::string RELEASES_API() {
  return std::string("https://api.github.com/repos/") + REPO_OWNER + "/" + REPO_NAME + "/releases/latest";
}
constexpr const char* FEEDBACK_EMAIL = QUORVEL_FEEDBACK_EMAIL;
inline std::string CODEX_MARKETPLACE() { return std::string(REPO_OWNER) + "/" + REPO_NAME; }
constexpr const char* CODEX_SPARSE_PATHS[] = {".agents/plugins"};
constexpr const char* CODEX_MARKETPLACE_NAME = "quorvel";
constexpr const char* CODEX_PLUGIN_NAME = "quorvel";
// Joins the plug-in name and the marketplace name with an @; change it together with the two
// constants above.
constexpr const char* CODEX_PLUGIN_REF = "quorvel@quorvel";
// The same folder name as PLUGIN_DIR in pluginmanifest.h, which repeats it to stay independent of
// the engine.
constexpr const char* CODEX_PLUGIN_SUBDIR = "codex-plugin";
constexpr const char* CODEX_PLUGIN_STABLE_BRANCH = "plugin-stable";
inline std::string CODEX_PLUGIN_SOURCE_URL() { return std::string(REPO_URL) + ".git"; }
inline std::string CODEX_PLUGIN_STABLE_ARCHIVE_URL() {
  return std::string(REPO_URL) + "/archive/refs/heads/" + CODEX_PLUGIN_STABLE_BRANCH + ".zip";
}
// GitHub packs a branch archive under one top folder named after repository and branch, here
// "Quorvel-plugin-stable". A renamed branch changes this and the archive address together.
inline std::string CODEX_PLUGIN_STABLE_ARCHIVE_DIR() {
  return std::string(REPO_NAME) + "-" + CODEX_PLUGIN_STABLE_BRANCH;
}
constexpr const char* CODEX_PLUGIN_BUILD_ASSET = "codex-plugin-build.json";
constexpr const char* DESKTOP_BUNDLE_ID = "com.quorvel.quorvel";

// "Quorvel/0.21.1", the user agent of outgoing requests.
inline std::string user_agent() { return std::string(PRODUCT_NAME) + "/" + VERSION; }

}  // namespace quorvel::brand
