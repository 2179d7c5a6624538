/*
 * Checks the compiled-in context against literal values and against the page files the build left
 * on disk. The expected values are spelled out here instead of taken from the header's constants,
 * so changing the identity, version or icon list means editing both places. The updater test goes
 * further and unpacks the public key layer by layer.
 */
#include "appcontext.h"
#include "testpaths.h"

#include "testsupport.h"

#include "core/hashing.h"
#include "core/strutil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

namespace quorvel::shell::appcontext {
namespace {

using testsupport::slurp;

// The three pages, served as the bytes the build assembled (compressed by
// the brotli program, read back by the shell's decoder); no other path.
TEST(CompiledPages, ExactlyTheThreePages) {
  // Vector equality also fixes the order of the embedded table.
  EXPECT_EQ(page_paths(), (std::vector<std::string>{"/splash.html", "/error.html", "/connect.html"}));
  for (const char* name : {"splash.html", "error.html", "connect.html"}) {
    SCOPED_TRACE(name);
    auto body = page(std::string("/") + name);
    ASSERT_TRUE(body);
    const std::string assembled = slurp(std::filesystem::path(QUORVEL_SHELL_PAGES_DIR) / name);
    // Without this, an empty file and an empty page would compare equal and pass.
    ASSERT_FALSE(assembled.empty());
    EXPECT_EQ(*body, assembled);
    // An include directive still present would mean the page was embedded before its fragments
    // were merged in.
    EXPECT_EQ(body->find("<!--#include"), std::string::npos);
  }
  // Dereferenced unchecked: the ASSERT in the loop has already ended the test if this page is
  // absent.
  EXPECT_NE(page("/splash.html")->find("id=\"winctl\""), std::string::npos);
  // Matching is exact: a missing leading slash, a trailing slash or different case finds nothing,
  // and the include fragment isn't served as a page.
  for (const char* other : {"/", "/index.html", "splash.html", "/splash.html/", "/SPLASH.html", "/chrome.inc.html"})
    EXPECT_FALSE(page(other)) << other;
}

TEST(Configuration, IdentityAndPackageAgree) {
  const AppContext& c = app_context();
  EXPECT_EQ(c.config.product_name, "Quorvel");
  EXPECT_EQ(c.config.main_binary_name, "Quorvel");
  EXPECT_EQ(c.config.identifier, "com.quorvel.quorvel");
  EXPECT_EQ(c.config.identifier.size(), 19u);
  EXPECT_EQ(c.config.version, "0.21.1");
  EXPECT_EQ(c.package.name, c.config.product_name);
  // Ties the numeric version to the string one, which are set separately.
  EXPECT_EQ(c.package.version.text(), c.config.version);
  EXPECT_EQ(c.package.description, "Quorvel 桌面应用外壳");
  EXPECT_EQ(c.package.package_name, "quorvel-desktop");
  EXPECT_TRUE(c.package.authors.empty());
  EXPECT_TRUE(c.config.app.windows.empty());
  EXPECT_FALSE(c.config.app.csp);
  EXPECT_TRUE(c.config.app.capabilities.empty());
  EXPECT_EQ(c.config.frontend_dist, "shell");
  EXPECT_FALSE(c.config.dev_url);
  EXPECT_EQ(c.config.bundle_icons, (std::vector<std::string>{"icons/128x128.png", "icons/icon.png",
                                                              "../assets/icon/icon.icns", "../assets/icon/icon.ico"}));
  EXPECT_EQ(c.default_icon.width, 16);
  EXPECT_EQ(c.default_icon.height, 16);
  EXPECT_EQ(c.default_icon.rgba.size(), 1024u);
}

// One plug-in entry: the updater, with one endpoint, the minisign public
// key and the passive installer.
TEST(Configuration, UpdaterSettings) {
  const core::Json& plugins = app_context().config.plugins;
  ASSERT_TRUE(plugins.is_object());
  ASSERT_EQ(plugins.size(), 1u);
  const core::Json& u = plugins.at("updater");
  EXPECT_EQ(u.size(), 3u);
  EXPECT_EQ(u.at("windows"), (core::Json{{"installMode", "passive"}}));
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  const std::string endpoint = u.at("endpoints")[0].get<std::string>();
  EXPECT_TRUE(core::starts_with(endpoint, "https://"));
  EXPECT_TRUE(core::ends_with(endpoint, "/releases/latest/download/latest.json"));

  const std::string pubkey = u.at("pubkey").get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  // 152 base64 characters without padding decode to 152 / 4 * 3 = 114 bytes: two lines of 56
  // characters, each with its newline.
  auto file = core::base64_decode_strict(pubkey);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), 114u);
  const auto lines = core::split(*file, '\n');
  // The final newline yields a third, empty piece.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "");
  ASSERT_EQ(lines[0].size(), 56u);
  ASSERT_EQ(lines[1].size(), 56u);
  const std::string prefix = "untrusted comment: minisign public key: ";
  ASSERT_TRUE(core::starts_with(lines[0], prefix));
  const std::string id_text = lines[0].substr(prefix.size());
  // The prefix takes 40 of the line's 56 characters, leaving 16 hex digits for an eight-byte id.
  ASSERT_EQ(id_text.size(), 16u);
  EXPECT_EQ(id_text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  auto key = core::base64_decode_strict(lines[1]);
  ASSERT_TRUE(key);
  // 2 bytes of algorithm tag, 8 of key id and 32 of Ed25519 key.
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  // The comment names the key's id as minisign writes it (the eight id
  // bytes read as a little-endian number).
  std::string id_bytes = key->substr(2, 8);
  // Reversed because hex text puts the most significant byte first: id bytes 01 02 03 04 05 06 07
  // 08 must read 0807060504030201.
  std::string reversed(id_bytes.rbegin(), id_bytes.rend());
  std::string hex = core::to_hex(reversed);
  for (char& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(hex, id_text);
}

}  // namespace
}  // namespace quorvel::shell::appcontext
