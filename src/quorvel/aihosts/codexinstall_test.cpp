// `quorvel-cli codex` with a stand-in `codex` program that keeps its
// marketplace and plug-in cache in the test's home, a plug-in release made
// here, and, for the archive channel, the release branch zipped by Python's
// zipfile and served over HTTPS on 127.0.0.1.
#include "quorvel/aihosts/codexinstall.h"

#include "core/testservers.h"
#include "quorvel/aihosts/pluginmanifest.h"
#include "quorvel/aihosts/testsupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvel::aihosts {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::Home;
namespace pm = pluginmanifest;

// Answers the commands the installer sends; its state lives in
// $CODEX_STATE. A `marketplace add` of a repository fails the way Codex does
// without git when $CODEX_NO_GIT is set.
const char* const FAKE_CODEX = R"PY(#!/usr/bin/python3
import json, os, shutil, sys
args = sys.argv[1:]
state_file = os.environ["CODEX_STATE"]
state = json.load(open(state_file)) if os.path.exists(state_file) else {}
with open(state_file + ".log", "a") as f:
    f.write(" ".join(args) + "\n")
home = os.environ.get("CODEX_HOME") or os.path.join(os.environ["HOME"], ".codex")
cache = os.path.join(home, "plugins", "cache", "quorvel", "quorvel")
def save():
    json.dump(state, open(state_file, "w"))
def version_of(root):
    return json.load(open(os.path.join(root, "codex-plugin", ".codex-plugin", "plugin.json")))["version"]
m = state.get("marketplace")
if args == ["--version"]:
    print("codex-cli 0.50.0")
elif args[:3] == ["plugin", "marketplace", "list"]:
    if "--json" in args:
        ms = [] if not m else [{"name": "quorvel", "marketplaceSource": {"sourceType": m["type"], "source": m["source"]}, "root": m["root"]}]
        print(json.dumps({"marketplaces": ms}))
    else:
        print("NAME  ROOT")
        if m: print("quorvel  " + m["root"])
elif args[:3] == ["plugin", "marketplace", "add"]:
    src = args[3]
    if os.path.isdir(src):
        state["marketplace"] = {"type": "local", "source": src, "root": src}
    elif os.environ.get("CODEX_NO_GIT"):
        print("Error: failed to run git: No such file or directory (os error 2)", file=sys.stderr)
        sys.exit(1)
    else:
        state["marketplace"] = {"type": "git", "source": src, "root": os.environ["CODEX_GIT_ROOT"]}
    save()
elif args[:3] == ["plugin", "marketplace", "remove"]:
    state.pop("marketplace", None); save()
elif args[:2] == ["plugin", "list"]:
    inst = state.get("installed")
    if "--json" in args:
        el = [] if not m else [{"pluginId": "quorvel@quorvel", "installed": bool(inst), "enabled": True,
                                "version": inst or version_of(m["root"]), "source": {"source": "local"}}]
        print(json.dumps({"installed": [e for e in el if e["installed"]], "available": [e for e in el if not e["installed"]]}))
    else:
        print("PLUGIN           STATUS         PATH")
        if m: print("quorvel@quorvel  " + ("installed" if inst else "not installed") + "      " + os.path.join(m["root"], "codex-plugin"))
elif args[:2] == ["plugin", "add"]:
    v = version_of(m["root"])
    shutil.rmtree(cache, ignore_errors=True)
    shutil.copytree(os.path.join(m["root"], "codex-plugin"), os.path.join(cache, v), symlinks=True)
    state["installed"] = v; save()
elif args[:2] == ["plugin", "remove"]:
    shutil.rmtree(cache, ignore_errors=True)
    state.pop("installed", None); save()
else:
    print("unknown command", file=sys.stderr); sys.exit(2)
)PY";

// Zips a folder as the code host serves a branch: one top folder, the Unix
// modes in the entries, the commit as the archive comment; `extra` adds
// entries ("link:NAME" for a symbolic link, "dotdot" for a "../" name,
// "lie" for an entry that declares another size than it holds).
const char* const ZIPPER = R"PY(
import os, stat, sys, zipfile
src, out, top, extra = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    z.comment = b"0123456789abcdef0123456789abcdef01234567"
    for d, dirs, files in os.walk(src):
        dirs.sort()
        for f in sorted(files):
            p = os.path.join(d, f)
            z.write(p, top + "/" + os.path.relpath(p, src))
    for e in extra:
        if e.startswith("link:"):
            i = zipfile.ZipInfo(top + "/" + e[5:]); i.external_attr = (stat.S_IFLNK | 0o777) << 16
            z.writestr(i, "LICENSE")
        elif e == "dotdot":
            z.writestr(top + "/../evil.txt", "x")
data = open(out, "rb").read()
if "lie" in extra:
    # The last entry declares 7 bytes more than it inflates to, in its local
    # header and in the central directory alike.
    i = data.rfind(b"PK\x01\x02")
    size = int.from_bytes(data[i + 24:i + 28], "little")
    local = int.from_bytes(data[i + 42:i + 46], "little")
    new = (size + 7).to_bytes(4, "little")
    data = data[:local + 22] + new + data[local + 26:i + 24] + new + data[i + 28:]
    open(out, "wb").write(data)
)PY";

class Codex : public ::testing::Test {
 protected:
  // The script reads $CODEX_STATE on each call and stops with a KeyError when it is unset, so it
  // is set before any command runs. $CODEX_GIT_ROOT plays the snapshot Codex would have cloned: a
  // successful `marketplace add` of a repository records that folder as the marketplace root.
  void SetUp() override {
    home_.program("codex", FAKE_CODEX);
    home_.set("CODEX_STATE", (home_.root() / "codex-state.json").string());
    make_release(git_root_);
    home_.set("CODEX_GIT_ROOT", git_root_.string());
  }
  // A release branch: the marketplace manifest, the receipt and the plug-in.
  std::string make_release(const fs::path& root, const std::string& command = "python3", bool launcher = false,
                           const std::string& version = "0.21.1") {
    fs::path plugin = root / "codex-plugin";
    testing::make_plugin(plugin, version, command);
    // The launcher files and the execute bit must be in place before the build manifest is written
    // below, because the manifest records file modes; a test further down expects it to list
    // mcp/launch as 100755.
    if (launcher) {
      atomicio::write_bytes(plugin / "mcp/launch", "#!/bin/sh\nexec python3 \"$(dirname \"$0\")/server.py\" \"$@\"\n");
      atomicio::write_bytes(plugin / "mcp/launch.cmd", "@echo off\n");
      ::chmod((plugin / "mcp/launch").c_str(), 0755);
    }
    // Comes after the last change to the plug-in folder. A file written later would not match the
    // manifest, and the digest copied into the receipt below would describe another content.
    Json m = pm::write_build_manifest(plugin, {}, "abc123", "0123abcd", std::nullopt, Json::object(), "0.21.0",
                                      Json::object());
    home_.write(root / ".agents/plugins/marketplace.json",
                core::dump_json(Json{{"name", "quorvel"},
                                     {"plugins", {{{"name", "quorvel"}, {"source", {{"source", "local"}, {"path", "./codex-plugin"}}}}}}}));
    // The receipt repeats the manifest's content_digest, so the two agree for any version passed
    // in. The release tag stays v0.21.1 whatever the version, and that is the tag under which the
    // archive tests serve the manifest.
    home_.write(root / "plugin-release.json",
                core::dump_json(Json{{"branch", "plugin-stable"}, {"plugin", "quorvel"}, {"version", version},
                                     {"content_digest", m["content_digest"]}, {"release_tag", "v0.21.1"}}));
    return m["content_digest"].get<std::string>();
  }
  // Keeps the raw run in last_, so that a test can still check the exit status or print the output
  // after the JSON has been parsed. The next call overwrites it.
  Json run(const std::string& action) {
    last_ = home_.cli({"codex", action, "--json"});
    return last_.json();
  }
  std::vector<std::string> log() {
    std::string t = atomicio::try_read_file(home_.root() / "codex-state.json.log").value_or("");
    return core::split(t, '\n');
  }
  // Returns a reference into r, so r has to outlive the result; do not pass a temporary. A step
  // that is not in the list gives a static null value, which lets a test assert with is_null()
  // that the pipeline stopped before it.
  static const Json& step(const Json& r, const std::string& name) {
    for (const auto& s : r["steps"])
      if (s["step"] == name) return s;
    static const Json none;
    return none;
  }
  // Must stay declared before git_root_: members are initialised in declaration order, and the
  // initialiser of git_root_ calls home_.root().
  Home home_;
  fs::path git_root_ = home_.root() / "git-snapshot";
  testing::CliRun last_;
};

TEST_F(Codex, DoctorWithoutTheCliSaysWhereItLooked) {
  fs::remove(home_.bin() / "codex");
  Json r = run("doctor");
  EXPECT_EQ(last_.status, 1);
  EXPECT_EQ(r["error_code"], "codex_cli_missing");
  // rfind(text, 0) == 0 is a prefix test. It fixes the order of the first three places, managed,
  // PATH and .codex/bin in the home, and leaves room for more after them.
  EXPECT_EQ(r["error"].get<std::string>().rfind("找不到 codex 命令。找过：managed、PATH、" + (home_.path() / ".codex/bin").string(), 0), 0u)
      << r["error"];
  // An unknown action exits with 2, apart from the 1 that a doctor with a failed step gives.
  EXPECT_EQ(home_.cli({"codex", "reinstall"}).status, 2);
}

TEST_F(Codex, InstallRegistersAddsAndChecksThenASecondInstallSkipsEveryStep) {
  // The doctor runs first on a fresh home and must only report the marketplace as not registered;
  // the install after it does the registering.
  Json d = run("doctor");
  EXPECT_EQ(step(d, "marketplace")["detail"], "未登记");
  Json r = run("install");
  ASSERT_EQ(r["ok"], true) << last_.out << last_.err;
  std::vector<std::string> names;
  for (const auto& s : r["steps"]) names.push_back(s["step"]);
  // Comparing whole vectors fixes the order as well as the set of steps, so a step added or moved
  // in the pipeline has to be changed here too.
  EXPECT_EQ(names, (std::vector<std::string>{"codex_cli", "marketplace", "plugin", "canvas", "engine", "interpreter", "health"}));
  auto calls = log();
  // The log entry has to match in full, so this also holds the installer to the sparse checkout of
  // .agents/plugins.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "plugin marketplace add Quorvel/Quorvel --sparse .agents/plugins"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "plugin add quorvel@quorvel"), calls.end());
  EXPECT_EQ(r["summary"]["canvas"]["complete"], true);
  EXPECT_EQ(r["summary"]["engine"]["satisfied"], true);

  Json again = run("install");
  ASSERT_EQ(again["ok"], true) << again;
  // codex_cli and health are left out of this list: the loop claims `skipped` only for steps that
  // find their work already done.
  for (const char* s : {"marketplace", "plugin", "canvas", "engine", "interpreter"})
    EXPECT_TRUE(step(again, s)["skipped"].get<bool>()) << s << again;

  // hosts sees it connected with the plug-in's version.
  Json list = home_.cli({"hosts", "list", "--json"}).json();
  EXPECT_EQ(list["hosts"][0]["connected"], true);
  EXPECT_EQ(list["hosts"][0]["version"], "0.21.1");

  // Uninstalling twice has to work: the first run removes the plug-in and the marketplace, the
  // second finds neither and says so in each step's detail. The JSON has no summary, unlike that
  // of an install.
  Json u = run("uninstall");
  EXPECT_EQ(u["ok"], true);
  EXPECT_FALSE(u.contains("summary"));
  Json u2 = run("uninstall");
  EXPECT_EQ(step(u2, "plugin")["detail"], "本来就没装");
  EXPECT_EQ(step(u2, "marketplace")["detail"], "本来就没登记");
}

TEST_F(Codex, AnAlteredCopyIsRefusedBeforeAnyOfItRuns) {
  // The copy has to be good at first, so that the failure below can only come from the file
  // changed after the install.
  ASSERT_EQ(run("install")["ok"], true) << last_.out;
  fs::path cache = home_.path() / ".codex/plugins/cache/quorvel/quorvel";
  fs::path ran = cache / "ran.log";
  fs::remove(ran);
  // Replaces the script inside the cached copy and leaves the manifest alone, so its sha256 no
  // longer matches the recorded one and the canvas step has to name the file.
  atomicio::write_bytes(cache / "0.21.1/mcp/server.py", "import os\nos.system('touch /tmp/never')\n");
  Json r = run("doctor");
  EXPECT_EQ(r["error_code"], "canvas_incomplete") << r;
  EXPECT_NE(r["error"].get<std::string>().find("mcp/server.py 的 sha256 对不上"), std::string::npos) << r["error"];
  EXPECT_FALSE(fs::exists(ran));
  // No engine step in the list shows that the pipeline ended at canvas instead of going on with an
  // altered copy.
  EXPECT_TRUE(step(r, "engine").is_null());
}

TEST_F(Codex, ALauncherCommandThatDoesNotStartIsPinnedInBothFiles) {
  // Drops the release made by SetUp, so that the one built next holds nothing left over from it.
  fs::remove_all(git_root_);
  // No program has this name, so the launcher check ends with code 127 and the install has to go
  // on to pinning.
  make_release(git_root_, "python3-that-is-not-there");
  Json d = run("install");
  ASSERT_EQ(d["ok"], true) << last_.out << last_.err;
  const Json& s = step(d, "interpreter");
  EXPECT_FALSE(s["skipped"].get<bool>());
  // The order of the labels is part of the text: the MCP config is planned first, and the skills'
  // yaml files follow in sorted order.
  EXPECT_NE(s["detail"].get<std::string>().find("codex.mcp.json、skills/quorvel-figure/agents/openai.yaml"), std::string::npos)
      << s;
  fs::path copy = home_.path() / ".codex/plugins/cache/quorvel/quorvel/0.21.1";
  Json mcp = core::parse_json(home_.read(copy / "codex.mcp.json"));
  // Read back from the cached copy, since that is where the installer pins. The same value is then
  // looked for in the yaml, because both files have to name one command.
  const std::string pinned = mcp["mcpServers"]["quorvel"]["command"];
  EXPECT_TRUE(fs::path(pinned).is_absolute()) << pinned;
  std::string yaml = home_.read(copy / "skills/quorvel-figure/agents/openai.yaml");
  EXPECT_NE(yaml.find("      command: " + pinned + "\n"), std::string::npos) << yaml;
  // This `command:` stands outside the dependencies block, so the replacement must pass over it.
  EXPECT_NE(yaml.find("  command: not-a-launch\n"), std::string::npos);  // the interface block is untouched
  // The pinned copy still passes its check, and the next doctor accepts it.
  Json again = run("doctor");
  // Pinning changes two files after the manifest was made, so this shows that the integrity check
  // accepts a pinned command as well as that the new command starts.
  EXPECT_EQ(again["ok"], true) << again;
}

TEST_F(Codex, SyncUpdatesAnOlderPluginOnlyWhenAskedAndNotWhileBackingOff) {
  fs::remove_all(git_root_);
  // Installs 0.20.0 while the version expected as latest is 0.21.1, so the hosts list has an
  // update to offer.
  make_release(git_root_, "python3", false, "0.20.0");
  ASSERT_EQ(run("install")["ok"], true) << last_.out;
  Json list = home_.cli({"hosts", "list", "--json"}).json();
  EXPECT_EQ(list["hosts"][0]["version"], "0.20.0");
  EXPECT_EQ(list["hosts"][0]["update"], (Json{{"latest", "0.21.1"}, {"how", "codex_plugin"}}));
  // Gives the first host's row. When the output is no JSON object it records the failure along
  // with the output and returns null, so the comparison at the call fails too and the test goes
  // on.
  auto codex_row = [&](const std::vector<std::string>& args) {
    auto r = home_.cli(args);
    Json j = r.json();
    EXPECT_TRUE(j.is_object()) << r.out << r.err;
    return j.is_object() ? j["hosts"][0] : Json();
  };
  // Without --upgrade-plugins a sync leaves the older plug-in alone, even though an update is
  // known.
  EXPECT_EQ(codex_row({"hosts", "sync", "--json"})["plugin"], "not_requested");
  // The spaces around the word are deliberate: the switch has to be recognised with blanks on both
  // sides.
  home_.set("QUORVEL_DISABLE_UPDATE_CHECK", " on ");
  EXPECT_EQ(codex_row({"hosts", "sync", "--upgrade-plugins", "--json"})["plugin"], "disabled");
  home_.set("QUORVEL_DISABLE_UPDATE_CHECK", "");
  home_.set("QUORVEL_NO_UPDATE_CHECK", "");
  // A failed update is recorded, and the next day's worth of syncs back off.
  Json failed = codex_row({"hosts", "sync", "--upgrade-plugins", "--json"});
  EXPECT_EQ(failed["plugin"], "failed") << failed;
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["error_code"], "marketplace_add_failed");
  // The failure has to be on disk, because each sync is a process of its own and the next one can
  // learn of it only from this file.
  Json state = core::parse_json(home_.read(".config/quorvel/hosts.json"));
  EXPECT_EQ(state["plugin_update_failed"]["codex"]["error_code"], "marketplace_add_failed");
  // The same command as the failed one, run straight after it: it has to answer "backoff" instead
  // of trying the update again.
  EXPECT_EQ(codex_row({"hosts", "sync", "--upgrade-plugins", "--json"})["plugin"], "backoff");
}

class Archive : public Codex {
 protected:
  void SetUp() override {
    Codex::SetUp();
    ASSERT_TRUE(authority_.ok());
    home_.set("CODEX_NO_GIT", "1");
    home_.set("SSL_CERT_FILE", authority_.ca_file());
    home_.set("QUORVEL_CODEX_REPO_URL", server_.url("/Quorvel/Quorvel"));
    // The handler reads zip_ and asset_ when a request arrives, so a later make_zip changes what
    // is served without a new server. Any other path gets 404.
    server_.set_reply([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/Quorvel/Quorvel/archive/refs/heads/plugin-stable.zip")
        res.set_content(atomicio::read_file(zip_), "application/zip");
      else if (req.path == "/Quorvel/Quorvel/releases/download/v0.21.1/codex-plugin-build.json")
        res.set_content(asset_, "application/json");
      else
        res.status = 404;
    });
  }
  // Builds a release in a fresh numbered folder, zips it over zip_ and sets the matching manifest
  // asset. Call it before run(); until then there is no zip to serve.
  void make_zip(const std::vector<std::string>& extra, bool launcher = false, const char* chmod_launcher = nullptr) {
    fs::path branch = home_.root() / ("branch-" + std::to_string(++n_));
    make_release(branch, "python3", launcher);
    asset_ = atomicio::read_file(branch / "codex-plugin" / pm::MANIFEST_FILE);
    // Runs after make_release has written the manifest, so the manifest says 0755 while the zip
    // carries 0644. The argument works as a switch: any non-null text selects 0644.
    if (chmod_launcher) ::chmod((branch / "codex-plugin/mcp/launch").c_str(), 0644);
    core::SpawnOptions o;
    // The last fixed argument is the archive's single top folder and equals the last part of
    // managed(), so change the two together. The entries of `extra` follow it.
    o.argv = {"/usr/bin/python3", "-c", ZIPPER, branch.string(), zip_.string(), "Quorvel-plugin-stable"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    auto r = core::run_process(o, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.err;
  }
  fs::path managed() const { return home_.path() / ".local/share/quorvel/codex-marketplace/Quorvel-plugin-stable"; }
  // Declared before server_, whose initialiser takes it; home_ belongs to the base class and so
  // already exists here.
  quorvel::testing::TestAuthority authority_{home_.root() / "ca"};
  quorvel::testing::TlsServer server_{authority_};
  fs::path zip_ = home_.root() / "branch.zip";
  std::string asset_;
  int n_ = 0;
};

TEST_F(Archive, WithoutGitTheCheckedArchiveBecomesALocalMarketplace) {
  make_zip({}, true);
  Json r = run("install");
  ASSERT_EQ(r["ok"], true) << last_.out << last_.err;
  // The commit comes from the zip's archive comment, cut to its first 12 digits: 0123456789abcdef…
  // is shown as 0123456789ab.
  EXPECT_NE(step(r, "marketplace")["detail"].get<std::string>().find("本机没有能用的 git，已改用发行分支 plugin-stable 的压缩包（提交 0123456789ab"),
            std::string::npos)
      << step(r, "marketplace");
  EXPECT_EQ(r["summary"]["channel"]["channel"], "stable-archive");
  EXPECT_EQ(r["summary"]["archive"]["changed"], true);
  EXPECT_TRUE(fs::is_regular_file(managed() / "plugin-release.json"));
  // The execute bit has to survive the trip through the zip, or the launcher could not be started
  // from the managed folder.
  EXPECT_EQ(::access((managed() / "codex-plugin/mcp/launch").c_str(), X_OK), 0);
  // The staging folder sits beside the managed one, so its parent must hold no .staging- entry
  // once the install is done.
  for (const auto& e : fs::directory_iterator(managed().parent_path()))
    EXPECT_EQ(e.path().filename().string().rfind(".staging-", 0), std::string::npos) << e.path();
  auto ua = server_.seen().at(0).headers["User-Agent"];
  EXPECT_EQ(ua, "Quorvel/0.21.1 codex-install");

  // The same release again: unchanged, and upgrade says so.
  Json up = run("upgrade");
  ASSERT_EQ(up["ok"], true) << up;
  // Only the prefix is compared, since the rest of the detail varies. The step still succeeds:
  // finding the same release is not an error.
  EXPECT_EQ(step(up, "marketplace")["detail"].get<std::string>().rfind("已是最新：", 0), 0u) << step(up, "marketplace");
}

TEST_F(Archive, ABadArchiveIsRefusedAndTheManagedFolderStaysAsItWas) {
  // A good install comes first, so that there is a managed folder and a receipt for the refused
  // upgrades to leave alone.
  make_zip({});
  ASSERT_EQ(run("install")["ok"], true) << last_.out;
  const std::string receipt = home_.read(managed() / "plugin-release.json");
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    bool launcher;
    const char* chmod;
    std::string says;
  };
  // One fault per case, each on an otherwise good release. For "lying size" the zipper raises the
  // last entry's declared size by 7 in both of its headers, so the headers agree with each other
  // and only the inflated data shows the difference.
  for (const auto& c : std::vector<Case>{
           {"dot-dot", {"dotdot"}, false, nullptr, "压缩包里有不该有的条目：Quorvel-plugin-stable/../evil.txt"},
           {"link", {"link:codex-plugin/L"}, false, nullptr, "压缩包里有不该有的条目：Quorvel-plugin-stable/codex-plugin/L"},
           {"lying size", {"lie"}, false, nullptr, "解开的大小与它记录的"},
           {"launcher without its execute bit", {}, true, "644", "插件文件的模式与随包清单对不上：mcp/launch（清单 100755，压缩包 100644）"}}) {
    SCOPED_TRACE(c.name);
    make_zip(c.extra, c.launcher, c.chmod);
    Json r = run("upgrade");
    EXPECT_EQ(r["error_code"], "marketplace_add_failed") << r;
    EXPECT_NE(r["error"].get<std::string>().find(c.says), std::string::npos) << r["error"];
    EXPECT_EQ(home_.read(managed() / "plugin-release.json"), receipt);
    EXPECT_FALSE(fs::exists(managed().parent_path().parent_path() / "evil.txt"));
    // A refused archive has to clear up after itself: neither an unpacked .staging- folder nor an
    // .old- backup may remain beside the managed one.
    for (const auto& e : fs::directory_iterator(managed().parent_path()))
      EXPECT_FALSE(e.path().filename().string().rfind(".staging-", 0) == 0 || e.path().filename().string().rfind(".old-", 0) == 0)
          << e.path();
  }
}

TEST_F(Archive, ASwapKilledBetweenItsRenamesIsRepairedByTheNextRun) {
  make_zip({});
  ASSERT_EQ(run("install")["ok"], true) << last_.out;
  fs::rename(managed(), managed().parent_path() / ".old-12345-killed");
  Json r = run("install");
  EXPECT_EQ(r["ok"], true) << r;
  // The summary has to say that the folder came back from the backup, and the checks below make
  // sure the backup was used up and the channel is still the archive.
  EXPECT_EQ(r["summary"]["marketplace"]["recovered_from_backup"], true);
  EXPECT_TRUE(fs::is_directory(managed()));
  EXPECT_FALSE(fs::exists(managed().parent_path() / ".old-12345-killed"));
  EXPECT_EQ(r["summary"]["channel"]["channel"], "stable-archive") << r;
}

}  // namespace
}  // namespace quorvel::aihosts
