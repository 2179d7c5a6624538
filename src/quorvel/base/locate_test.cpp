/*
 * Checks installation lookup for Windows, macOS and Linux layouts on one machine. The layout cases
 * describe a platform by a fixed environment, a set of file paths and an optional registry answer,
 * and pass the running executable in SelfArgs, so paths are compared as plain strings. The
 * manifest cases use the real platform inside temporary folders instead, since they write, reread
 * and remove a file on disk.
 */
#include "quorvel/base/locate.h"

#include "core/atomicio.h"
#include "quorvel/base/config.h"
#include "quorvel/base/testenv.h"

#include <set>

using namespace quorvel;
using namespace quorvel::locate;

namespace {

// Builds a platform whose only existing files are those in the set. Lookup is by exact string, so
// case and separators must match what the code under test produces.
Platform fake(const std::string& name, core::Environment env, std::set<std::string> files,
              std::optional<std::string> registry = std::nullopt) {
  Platform p;
  p.name = name;
  p.env = std::move(env);
  // The lambda outlives this call, so it shares ownership of the set; copies of the platform then
  // use the same set.
  auto shared = std::make_shared<std::set<std::string>>(std::move(files));
  p.exists = [shared](const std::string& f) { return shared->count(f) > 0; };
  p.registry = [registry] { return registry; };
  return p;
}

// Supplies root_ for made-up program files and cfg_ as the configuration folder, which keeps
// manifest writes inside the test's own folders.
class Locate : public quorvel::testing::TempFolders {};

}  // namespace

TEST(LocateLayout, WindowsRootsStripTrailingSeparatorsAndDeduplicate) {
  // The empty PROGRAMFILES must yield no root at all, not a path that starts at the separator.
  auto p = fake("win32", {{"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local\\"}, {"PROGRAMFILES", ""}}, {});
  // The first extra carries quotes, a trailing backslash and a space. Cleaned up, it equals the
  // root derived from LOCALAPPDATA, so two roots remain instead of three.
  auto roots = install_roots(p, {"\"C:\\Users\\u\\AppData\\Local\\Quorvel\\\" ", "D:\\Apps\\Quorvel"});
  EXPECT_EQ(roots, (std::vector<std::string>{"C:\\Users\\u\\AppData\\Local\\Quorvel", "D:\\Apps\\Quorvel"}));
  EXPECT_EQ(cli_exe_for(p, "D:\\Q"), "D:\\Q\\sidecar\\Quorvel\\quorvel-cli.exe");
  // Windows paths split at either separator, whichever comes last.
  EXPECT_EQ(split(p, "C:\\a/b").second, "b");
  // A file directly under the root keeps the separator as its folder, while a bare name has an
  // empty folder.
  EXPECT_EQ(split(p, "\\x").first, "\\");
  EXPECT_EQ(split(p, "plain").first, "");
}

TEST(LocateLayout, WindowsProductBuildDescribesItsInstallation) {
  std::string root = "C:\\Q";
  // With an empty environment the root can only come from the executable's own path:
  // sidecar\Quorvel\Quorvel.exe lies three levels below C:\Q.
  auto p = fake("win32", {}, {root + "\\Quorvel.exe", root + "\\sidecar\\Quorvel\\quorvel-cli.exe"});
  SelfArgs gui{root + "\\sidecar\\Quorvel\\Quorvel.exe", true, std::nullopt, std::nullopt};
  Json d = describe_self(p, gui);
  EXPECT_EQ(d["cli"], root + "\\sidecar\\Quorvel\\quorvel-cli.exe");
  EXPECT_EQ(d["desktop"], root + "\\Quorvel.exe");
  EXPECT_EQ(d["install_dir"], root);
  EXPECT_EQ(d["source"], "app");
  // When the console build describes itself, it reports its own path as the cli.
  SelfArgs cli{root + "\\sidecar\\Quorvel\\quorvel-cli.exe", true, std::nullopt, std::nullopt};
  EXPECT_EQ(describe_self(p, cli)["cli"], root + "\\sidecar\\Quorvel\\quorvel-cli.exe");
}

TEST(LocateLayout, MacBundleRootIsAboveResources) {
  std::string app = "/Applications/Quorvel.app";
  auto p = fake("darwin", {{"HOME", "/Users/u"}}, {app + "/Contents/MacOS/Quorvel"});
  // Five levels up from this executable, past Quorvel, sidecar, Resources and Contents, is the
  // bundle that counts as the installation folder.
  SelfArgs a{app + "/Contents/Resources/sidecar/Quorvel/Quorvel", true, std::nullopt, std::nullopt};
  Json d = describe_self(p, a);
  EXPECT_EQ(d["install_dir"], app);
  EXPECT_EQ(d["desktop"], app + "/Contents/MacOS/Quorvel");
  // The per-user Applications folder comes second, at index 1.
  EXPECT_EQ(install_roots(p)[1], "/Users/u/Applications/Quorvel.app");
}

TEST(LocateLayout, FindCliOrder) {
  // The user's explicit choice wins even when wrong.
  auto p = fake("win32", {{"QUORVEL_CLI", " C:\\nope.exe "}}, {});
  // The lookup stub answers an empty string, meaning nothing found, so the search path of the host
  // cannot influence the result.
  Json r = find_cli(p, [](const std::string&) { return std::string(); });
  // The variable is trimmed but not tested for existence: this path is not in the file set and is
  // still returned.
  EXPECT_EQ(r["cmd"], Json::array({"C:\\nope.exe"}));
  EXPECT_EQ(r["source"], "env");
  // Only the desktop app, no console build: an upgrade is needed.
  auto d = fake("win32", {{"LOCALAPPDATA", "C:\\L"}}, {"C:\\L\\Quorvel\\Quorvel.exe"});
  r = find_cli(d, [](const std::string&) { return std::string(); });
  EXPECT_TRUE(r["cmd"].is_null());
  EXPECT_EQ(r["desktop"], "C:\\L\\Quorvel\\Quorvel.exe");
  EXPECT_EQ(r["searched"].size(), 1u);
  // An installation known only to the registry.
  auto reg = fake("win32", {}, {"E:\\Q\\sidecar\\Quorvel\\quorvel-cli.exe"}, std::string("\"E:\\Q\""));
  // The registry value arrives in quotes, which must be gone before
  // sidecar\Quorvel\quorvel-cli.exe is appended to it.
  r = find_cli(reg, [](const std::string&) { return std::string(); });
  EXPECT_EQ(r["source"], "registry");
  // Off Windows the registry answer is ignored, even when there is one.
  EXPECT_EQ(hkcu_install_dirs(fake("linux", {}, {}, std::string("/x"))).size(), 0u);
}

TEST(LocateLayout, DesktopAppOrder) {
  // A product build: the user's choice, then this installation's shell,
  // then the known install root's; a named shell that is not there is
  // passed over.
  std::string root = "C:\\Q";
  auto p = fake("win32", {{"QUORVEL_DESKTOP_APP", " C:\\mine\\Quorvel.exe "}, {"LOCALAPPDATA", "C:\\L"}},
                {"C:\\mine\\Quorvel.exe", root + "\\Quorvel.exe", "C:\\L\\Quorvel\\Quorvel.exe"});
  SelfArgs gui{root + "\\sidecar\\Quorvel\\Quorvel.exe", true, std::nullopt, std::nullopt};
  EXPECT_EQ(desktop_app_candidates(p, gui), (std::vector<std::string>{"C:\\mine\\Quorvel.exe", root + "\\Quorvel.exe",
                                                                       "C:\\L\\Quorvel\\Quorvel.exe"}));
  p.env["QUORVEL_DESKTOP_APP"] = "C:\\gone.exe";
  // A named shell stays in the candidate list even when missing, so the existence check that
  // passes over C:\gone.exe has to happen here.
  EXPECT_EQ(find_desktop_app(p, gui), root + "\\Quorvel.exe");
  // A build tree: the shell beside the engine, and none without it.
  auto tree = fake("linux", {}, {"/b/quorvel-desktop"});
  SelfArgs built{"/b/quorvel-cli", false, std::nullopt, std::nullopt};
  EXPECT_EQ(find_desktop_app(tree, built), "/b/quorvel-desktop");
  // The same file set with the engine in another folder: /b/quorvel-desktop is not beside
  // /c/quorvel-cli, so nothing is found.
  SelfArgs alone{"/c/quorvel-cli", false, std::nullopt, std::nullopt};
  EXPECT_EQ(find_desktop_app(tree, alone), std::nullopt);
}

TEST_F(Locate, ManifestRoundTripStaleAndProtocol) {
  Platform p = current();
  std::string cli = (root_ / "quorvel-cli").string();
  // The platform tests the real file system, so the cli must exist on disk to survive the reading;
  // the desktop path deliberately does not.
  atomicio::write_bytes(cli, "#!");
  std::string path = write_manifest(Json{{"version", "0.21.1"}, {"cli", cli}, {"desktop", "/gone/Quorvel"},
                                         {"install_dir", nullptr}, {"source", "installer"}},
                                    p);
  EXPECT_EQ(path, (cfg_ / "install.json").string());
  std::string text = atomicio::read_file(path);
  EXPECT_EQ(text.back(), '\n');
  // The record passed in has no protocol; writing adds it as the first key, with an indent of two
  // spaces.
  EXPECT_EQ(text.substr(0, 17), "{\n  \"protocol\": 1");
  auto m = read_manifest(p);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["cli"], cli);
  EXPECT_TRUE((*m)["desktop"].is_null());
  // One vanished path does not discard the manifest: that entry reads as null and the whole is
  // flagged stale.
  EXPECT_EQ((*m)["stale"], true);
  // A protocol other than PROTOCOL_VERSION makes the manifest unreadable as a whole, even though
  // it names a cli.
  atomicio::write_bytes(path, R"({"protocol": 2, "cli": "/x"})");
  EXPECT_FALSE(read_manifest(p));
  EXPECT_TRUE(remove_manifest(p));
  EXPECT_FALSE(remove_manifest(p));
}

TEST_F(Locate, RefreshKeepsWhatThisProcessCannotSee) {
  Platform p = current();
  std::string desktop = (root_ / "Quorvel").string();
  atomicio::write_bytes(desktop, "bin");
  // The installer's record knows a desktop and an installation folder that the test process cannot
  // work out from its own location.
  write_manifest(Json{{"version", "0.1"}, {"cli", nullptr}, {"desktop", desktop}, {"install_dir", "/opt/q"},
                      {"source", "installer"}},
                 p);
  ASSERT_TRUE(refresh_manifest(p));
  auto m = read_manifest(p);
  EXPECT_EQ((*m)["desktop"], desktop);
  EXPECT_EQ((*m)["install_dir"], "/opt/q");
  EXPECT_EQ((*m)["source"], "app");
  // No version is passed, so the running build's replaces the 0.1 on file; this literal has to
  // follow the product version.
  EXPECT_EQ((*m)["version"], "0.21.1");
}

TEST(LocateLayout, ReinstallMarkerOnlyOnWindows) {
  // The marker is present in the file set, so the false answers come from the platform alone.
  auto lin = fake("linux", {{"QUORVEL_CONFIG_DIR", "/c"}}, {"/c/reinstall-marker"});
  EXPECT_FALSE(is_reinstall(lin));
  EXPECT_FALSE(consume(lin));
  auto win = fake("win32", {{"APPDATA", "C:\\A"}}, {"C:\\A\\Quorvel\\reinstall-marker"});
  EXPECT_TRUE(is_reinstall(win));
}
