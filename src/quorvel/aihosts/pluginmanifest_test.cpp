// The build manifest of the Codex plug-in: written for a plug-in folder made
// here, then the folder changed one way at a time.
#include "quorvel/aihosts/pluginmanifest.h"

#include "quorvel/aihosts/testsupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace quorvel::aihosts {
namespace {

namespace fs = std::filesystem;
using core::Json;

namespace pm = pluginmanifest;

// Builds a complete plug-in folder and then its manifest, so a test starts from a state that
// verify_dir() accepts. The member order matters: dir is initialised from root, and the
// constructor body needs both.
struct Plugin {
  fs::path root = core::test_temp_dir("manifest");
  fs::path dir = root / "codex-plugin";
  Plugin() {
    testing::make_plugin(dir);
    // The manifest is written after the files exist, because it lists what is in the folder at
    // that moment. The empty modes map leaves the git modes to be worked out without an override.
    pm::write_build_manifest(dir, {}, "abc123", "0123abcd", std::nullopt, Json{{"node", "22"}}, "0.21.0",
                             Json{{"run", 7}});
  }
  // Writes a file without refreshing the manifest, which is how a test makes the folder and
  // plugin-build.json disagree.
  void put(const std::string& rel, const std::string& text) const {
    fs::create_directories((dir / rel).parent_path());
    atomicio::write_bytes(dir / rel, text, std::nullopt, false);
  }
};

std::string joined(const std::vector<std::string>& v) { return core::join(v, "\n"); }

TEST(PluginManifest, TheDigestIsWhatAnOutsideComputationOfPathsModesAndHashesGives) {
  Plugin p;
  Json m = core::parse_json(atomicio::read_file(p.dir / pm::MANIFEST_FILE));
  // In alphabetical order "content_digest" would come before "schema", so this also holds the
  // writer and the parser to keeping the written key order.
  EXPECT_EQ(m.begin().key(), "schema");
  EXPECT_TRUE(pm::verify_dir(p.dir).empty()) << joined(pm::verify_dir(p.dir));
  // Python's hashlib over the folder itself, sharing nothing with the writer.
  core::SpawnOptions o;
  // Each row is path, NUL, mode, NUL, hash and a newline, hashed in sorted order. The manifest is
  // skipped because it contains the digest itself, and the script counts each file as 100644 since
  // make_plugin() sets no execute bit.
  o.argv = {"/usr/bin/python3", "-c",
            "import hashlib, os, sys\n"
            "root = sys.argv[1]; rows = []\n"
            "for d, dirs, files in os.walk(root):\n"
            "    for f in files:\n"
            "        rel = os.path.relpath(os.path.join(d, f), root).replace(os.sep, '/')\n"
            "        if rel == 'plugin-build.json': continue\n"
            "        rows.append((rel, '100644', hashlib.sha256(open(os.path.join(d, f), 'rb').read()).hexdigest()))\n"
            "h = hashlib.sha256()\n"
            "for r in sorted(rows): h.update(('%s\\0%s\\0%s\\n' % r).encode())\n"
            "print(h.hexdigest())\n",
            p.dir.string()};
  auto r = core::run_process(o, std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(core::trim(r.out), m["content_digest"].get<std::string>());
  // Rebuilding elsewhere gives the same digest; only the execute bit of one
  // file changes it.
  Plugin q;
  Json m2 = core::parse_json(atomicio::read_file(q.dir / pm::MANIFEST_FILE));
  EXPECT_EQ(m2["content_digest"], m["content_digest"]);
  ::chmod((q.dir / "mcp/launch").c_str(), 0755);
  q.put("mcp/launch", "#!/bin/sh\n");
  ::chmod((q.dir / "mcp/launch").c_str(), 0755);
  // The file on disk is executable, and the second call overrides that with 100644 through the
  // modes map. The bytes are the same both times, so the differing digests can come only from the
  // mode.
  Json a = pm::write_build_manifest(q.dir, {}, "abc123", "f", std::nullopt, Json::object(), "0.21.0", Json::object());
  Json b = pm::write_build_manifest(q.dir, {{"mcp/launch", "100644"}}, "abc123", "f", std::nullopt, Json::object(),
                                    "0.21.0", Json::object());
  EXPECT_NE(a["content_digest"], b["content_digest"]);
}

// Makes one change per case to a new folder and looks for the expected text among the reported
// problems. Cases with default options are checked as a release, the last two as an installed
// copy.
TEST(PluginManifest, EachChangeOfAReleaseIsNamed) {
  struct Case {
    std::string name;
    std::function<void(Plugin&)> change;
    std::string problem;  // a part of the single expected problem
    pm::VerifyOptions options;
  };
  pm::VerifyOptions installed;
  installed.installed = true;
  // "licenze" has as many letters as "license", so the size still matches and only the hash can
  // reveal the first change.
  std::vector<Case> cases = {
      {"changed byte", [](Plugin& p) { p.put("LICENSE", "licenze\n"); }, "LICENSE 的 sha256 对不上", {}},
      {"extra file", [](Plugin& p) { p.put("notes.txt", "x"); }, "目录里多出清单没有的文件：notes.txt", {}},
      {"missing file", [](Plugin& p) { fs::remove(p.dir / "assets/quorvel.svg"); }, "缺少必需文件 assets/quorvel.svg", {}},
      {"link", [](Plugin& p) { fs::create_symlink("LICENSE", p.dir / "L2"); }, "L2 是符号链接——插件目录里不许有链接", {}},
      {"null files",
       [](Plugin& p) {
         // The manifest stays valid JSON but loses its file list, so this exercises the shape
         // check rather than the parser.
         Json m = core::parse_json(atomicio::read_file(p.dir / pm::MANIFEST_FILE));
         m["files"] = nullptr;
         p.put(pm::MANIFEST_FILE, core::dump_json(m));
       },
       "plugin-build.json 的 files 不是非空数组", {}},
      {"absolute command in a release",
       [](Plugin& p) { p.put("codex.mcp.json", "{\"mcpServers\": {\"quorvel\": {\"command\": \"/usr/bin/python3\"}}}"); },
       "codex.mcp.json 里的 command 是一条路径（/usr/bin/python3）", {}},
      {"pinned to a path that is not there",
       [](Plugin& p) {
         // The args are those of the release, so the command is the only difference and the
         // complaint must be about the missing interpreter. The next case does the reverse: it
         // keeps python3 but empties args, which no pin may do.
         p.put("codex.mcp.json", "{\"mcpServers\": {\"quorvel\": {\"command\": \"/nonexistent/python\", \"args\": [\"mcp/server.py\"]}}}");
       },
       "codex.mcp.json 的 command 指向不存在的解释器 /nonexistent/python", installed},
      {"pinned with another change",
       [](Plugin& p) { p.put("codex.mcp.json", "{\"mcpServers\": {\"quorvel\": {\"command\": \"python3\", \"args\": []}}}"); },
       "codex.mcp.json 改动超出了 command 字段", installed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plugin p;
    c.change(p);
    auto problems = pm::verify_dir(p.dir, c.options);
    ASSERT_FALSE(problems.empty());
    bool found = false;
    for (const auto& x : problems) found = found || x.find(c.problem) != std::string::npos;
    EXPECT_TRUE(found) << joined(problems);
    // A link or a malformed manifest has to end the check at once, without follow-up problems from
    // comparing files. The other cases may report more than one problem.
    if (c.name == "link" || c.name == "null files") {
      EXPECT_EQ(problems.size(), 1u) << joined(problems);
    }
  }
}

TEST(PluginManifest, AnInstalledCopyMayBePinnedInBothPlacesToOneExistingInterpreter) {
  Plugin p;
  pm::VerifyOptions installed;
  installed.installed = true;
  // Pins the command in both files that carry it. The JSON is dumped anew with other line breaks
  // than the release has, which passes because the comparison uses the canonical form and not the
  // raw bytes.
  auto pin = [&](const std::string& json_cmd, const std::string& yaml_cmd) {
    std::string mcp = atomicio::read_file(p.dir / "codex.mcp.json");
    Json d = core::parse_json(mcp);
    d["mcpServers"]["quorvel"]["command"] = json_cmd;
    p.put("codex.mcp.json", core::dump_json(d, {core::DumpOptions::Separators::Python, 2}) + "\n");
    std::string y = atomicio::read_file(p.dir / "skills/quorvel-figure/agents/openai.yaml");
    // The six leading spaces pick the command under dependencies; the one under interface has only
    // two and must stay as it is.
    auto at = y.find("      command: ");
    auto end = y.find('\n', at);
    y = y.substr(0, at) + "      command: " + yaml_cmd + y.substr(end);
    p.put("skills/quorvel-figure/agents/openai.yaml", y);
  };
  pin("/usr/bin/python3", "/usr/bin/python3");
  EXPECT_TRUE(pm::verify_dir(p.dir, installed).empty()) << joined(pm::verify_dir(p.dir, installed));
  EXPECT_FALSE(pm::verify_dir(p.dir).empty());  // a release may not hold it
  // /bin/sh exists, so the missing-interpreter check stays quiet and the disagreement between the
  // two files is the single problem left.
  pin("/usr/bin/python3", "/bin/sh");
  auto problems = pm::verify_dir(p.dir, installed);
  ASSERT_EQ(problems.size(), 1u) << joined(problems);
  EXPECT_NE(problems[0].find("严格同源对只钉了一侧"), std::string::npos);
}

TEST(PluginManifest, OwnLauncherNeedsItsWindowsHalfAndTheExecuteMode) {
  Plugin p;
  p.put("mcp/launch", "#!/bin/sh\n");
  p.put("codex.mcp.json", "{\"mcpServers\": {\"quorvel\": {\"command\": \"./mcp/launch\"}}}");
  EXPECT_THROW(pm::describe(p.dir), pm::ManifestError);  // not executable, no launch.cmd
  ::chmod((p.dir / "mcp/launch").c_str(), 0755);
  EXPECT_THROW(pm::describe(p.dir), pm::ManifestError);  // still no launch.cmd
  p.put("mcp/launch.cmd", "@echo off\n");
  EXPECT_NO_THROW(pm::describe(p.dir));
  // The file is still executable on disk, so this shows that a mode passed in the map wins over
  // the one found there.
  EXPECT_THROW(pm::describe(p.dir, {{"mcp/launch", "100644"}}), pm::ManifestError);
}

TEST(PluginManifest, VersionsAndTheCanvas) {
  struct V {
    std::string text;
    std::optional<std::array<long, 3>> want;
  };
  // Surrounding spaces and a leading v are accepted, but there must be exactly three numbers with
  // nothing after them.
  for (const auto& v : std::vector<V>{{" v1.2.3 ", std::array<long, 3>{1, 2, 3}},
                                      {"0.21.1", std::array<long, 3>{0, 21, 1}},
                                      {"1.2", std::nullopt},
                                      {"1.2.3rc1", std::nullopt},
                                      {"1.2.3.4", std::nullopt}}) {
    EXPECT_EQ(pm::semver(v.text), v.want) << v.text;
  }
  fs::path d = core::test_temp_dir("canvas");
  std::string page = "<!-- quorvel-mcp-widget 00ff -->\n<div id=\"root\"></div>";
  // Pads the page to 99999 bytes, one below CANVAS_MIN_BYTES. The marker and the root element are
  // present, so only the size can be reported.
  page += std::string(99999 - page.size(), ' ');
  atomicio::write_bytes(d / "canvas.html", page);
  auto problems = pm::widget_problems(d / "canvas.html", std::nullopt);
  ASSERT_EQ(problems.size(), 1u) << joined(problems);
  EXPECT_EQ(problems[0], "画布只有 99999 字节（< 100000）——像是被截断的");
  // The page carries fingerprint 00ff while abcd is expected, and the stale canvas has to come
  // first in the list, ahead of the size problem.
  EXPECT_NE(pm::widget_problems(d / "canvas.html", std::string("abcd"))[0].find("画布过期"), std::string::npos);
}

TEST(PluginManifest, CanonicalFormsHideOnlyTheCommands) {
  // Line ends become LF, and only the command under dependencies is masked. In a single-quoted
  // YAML value a doubled quote stands for one, so 'py''3' is read as py'3.
  auto y1 = pm::canonical_yaml("interface:\r\n  command: keep\r\ndependencies:\r\n  command: 'py''3'\r\n");
  EXPECT_EQ(y1.commands, std::vector<std::string>{"py'3"});
  EXPECT_EQ(y1.bytes, "interface:\n  command: keep\ndependencies:\n  command: <command>\n");
  auto y2 = pm::canonical_yaml("dependencies:\n    command: \"/opt/py thon\"\n");
  EXPECT_EQ(y2.commands, std::vector<std::string>{"/opt/py thon"});
  EXPECT_EQ(y2.bytes, "dependencies:\n    command: <command>\n");
  auto m = pm::canonical_mcp("{\"mcpServers\": {\"q\": {\"command\": \"python3\", \"args\": [\"é\"]}}}");
  // Keys come out sorted and without spaces, which is why args now precedes command, and the é
  // stays as raw UTF-8 instead of an escape.
  EXPECT_EQ(m.bytes, "{\"mcpServers\":{\"q\":{\"args\":[\"é\"],\"command\":\"<command>\"}}}");
  // Without a server there is no command to mask, and that is an error rather than an empty list.
  EXPECT_THROW(pm::canonical_mcp("{\"mcpServers\": {}}"), pm::ManifestError);
}

}  // namespace
}  // namespace quorvel::aihosts
