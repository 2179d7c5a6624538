// `quorvel-cli hosts` in a home folder made by the test: the real console
// build writes the editors' files, copies the skill and probes the real MCP
// server it wrote into the entry.
#include "quorvel/aihosts/hostconnect.h"

#include "core/hashing.h"
#include "quorvel/aihosts/testsupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

namespace quorvel::aihosts {
namespace {

namespace fs = std::filesystem;
using core::Json;

using testing::Home;

// Expected entries, digests and logged calls are all built from this path, so the command the CLI
// writes must match its spelling exactly. fs::absolute only puts the current directory in front of
// a relative path and does not resolve links.
std::string cli_path() { return fs::absolute(QUORVEL_CLI_EXE).string(); }

// Names come back in the order the steps ran, so comparing against a vector checks both which
// steps exist and their sequence.
std::vector<std::string> step_names(const Json& r) {
  std::vector<std::string> out;
  for (const auto& s : r["steps"]) out.push_back(s["step"].get<std::string>());
  return out;
}

// Returns a reference into `r`, so the record has to outlive the result; this is why callers store
// the record in a variable first. If a name occurs twice, the first step wins.
const Json& step_of(const Json& r, const std::string& name) {
  for (const auto& s : r["steps"])
    if (s["step"] == name) return s;
  // Static because the function returns a reference: a local null would be gone before the caller
  // could look at it.
  static const Json none;
  return none;
}

// Finds siblings whose name starts with the file's full name plus the backup mark, such as
// `mcp.json.quorvel-backup-…`. The parent folder must exist, since directory_iterator throws
// otherwise. The iteration order is unspecified, so callers use the count, or the element once
// they know there is just one.
std::vector<fs::path> backups(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    if (e.path().filename().string().rfind(file.filename().string() + ".quorvel-backup-", 0) == 0) out.push_back(e.path());
  return out;
}

// Key order and values as Python's own json module reads them.
std::string python_keys(const fs::path& file, const std::string& expr) {
  // A second, independent parser confirms that the file is strict JSON. `expr` is pasted into the
  // script as Python code with the document in `d`, so it must be a valid expression. The path
  // travels as argv[1] without a shell and needs no quoting. A leading byte order mark would make
  // json.load fail and show up as a nonzero status.
  core::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c",
            "import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); print(json.dumps(" + expr + "))",
            file.string()};
  auto r = core::run_process(o, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  return core::trim(r.out);
}

TEST(HostsConnect, CursorGetsTheEntrySkillAndHealthThenASecondRunSkipsEverything) {
  Home h;
  // Each part can be lost in a careless rewrite: the byte order mark, a key order that is not
  // alphabetical (`zeta` before `alpha`), a foreign server entry, an integer too large for 32
  // bits, and numbers written as 1.50 and 1e3.
  const std::string original = "\xEF\xBB\xBF{\"zeta\": 1.50, \"mcpServers\": {\"other\": {\"command\": \"x\"}}, \"big\": 12345678901234, \"alpha\": [1e3]}";
  h.write(".cursor/mcp.json", original);
  auto run = h.cli({"hosts", "connect", "cursor", "--json"});
  Json r = run.json();
  ASSERT_TRUE(r.is_object()) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(r["ok"], true);
  // The first run wrote a new entry, so an editor session already open has not loaded it. The
  // repeat run below changes nothing and reports `connected` instead.
  EXPECT_EQ(r["state"], "needs_new_session");
  EXPECT_EQ(step_names(r), (std::vector<std::string>{"config", "skill", "health"}));
  EXPECT_EQ(step_of(r, "skill")["skill"], "written");
  // The count must start with 1 to 9, so a server that starts but offers `0 个工具` fails here.
  EXPECT_TRUE(std::regex_match(step_of(r, "health")["detail"].get<std::string>(), std::regex("[1-9][0-9]* 个工具")))
      << step_of(r, "health");

  const fs::path file = h.path() / ".cursor/mcp.json";
  // Python dictionaries keep the order of the file, so this list shows that existing top-level
  // keys were not sorted or moved.
  EXPECT_EQ(python_keys(file, "list(d)"), R"(["zeta", "mcpServers", "big", "alpha"])");
  EXPECT_EQ(python_keys(file, "[d['zeta'], d['big'], d['alpha'], list(d['mcpServers'])]"),
            R"([1.5, 12345678901234, [1000.0], ["other", "quorvel"]])");
  // Compared as text: json.dumps puts a blank after each comma and colon, so dump_json must use
  // the same spacing, and the keys must stand in the order command, args, env.
  EXPECT_EQ(python_keys(file, "d['mcpServers']['quorvel']"),
            core::dump_json(Json{{"command", cli_path()}, {"args", {"mcp"}}, {"env", {{"QUORVEL_MCP_SCOPE", "local"}}}}));
  std::string text = h.read(file);
  // The rewritten file drops the byte order mark, while the backup checked below keeps it, because
  // the backup must equal the original byte for byte.
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(text.back(), '\n');
  auto b = backups(file);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(std::regex_search(b[0].filename().string(), std::regex(R"(\.quorvel-backup-\d{8}-\d{6}$)")));
  EXPECT_EQ(h.read(b[0]), original);
  Json rec = core::parse_json(h.read(".cursor/skills/quorvel-figure/.quorvel-skill.json"));
  EXPECT_EQ(rec["schema"], 1);
  // A literal, so it has to be changed together with the version that connect records for the
  // skill.
  EXPECT_EQ(rec["version"], "0.21.1");
  EXPECT_EQ(rec["written_by"], "quorvel-hosts");
  // A SHA-256 digest has 32 bytes, which gives 64 hexadecimal digits.
  EXPECT_EQ(rec["sha256"].get<std::string>().size(), 64u);
  EXPECT_TRUE(fs::is_regular_file(h.path() / ".cursor/skills/quorvel-figure/SKILL.md"));

  Json again = h.cli({"hosts", "connect", "cursor", "--json"}).json();
  EXPECT_EQ(again["state"], "connected") << again;
  EXPECT_TRUE(step_of(again, "config")["skipped"].get<bool>());
  EXPECT_TRUE(step_of(again, "skill")["skipped"].get<bool>());
  // A run that changes nothing must not add a backup either, otherwise repeated connects would
  // pile up files beside the configuration.
  EXPECT_EQ(backups(file).size(), 1u);
}

TEST(HostsConnect, EachEditorGetsItsOwnShapeAndPlaces) {
  // One row per editor. `folders` are created first so that the editor counts as installed;
  // `pointer` is applied to every path in `files`, so all files of a row hold the entry in the
  // same place.
  struct Case {
    std::string host;
    std::vector<std::string> folders;
    std::vector<std::string> files;  // every file that must hold the entry
    std::string pointer;             // where the entry lives in each
    Json entry_extra;                // fields beside command/args/env
    Json env;
  };
  std::vector<Case> cases = {
      {"vscode", {".config/Code/User"}, {".config/Code/User/mcp.json"}, "/servers/quorvel", {{"type", "stdio"}}, Json::object()},
      {"trae", {".config/Trae CN/User"}, {".config/Trae CN/User/mcp.json"}, "/mcpServers/quorvel", Json::object(),
       {{"QUORVEL_MCP_SCOPE", "local"}}},
      {"zcode", {".zcode"}, {".zcode/cli/config.json", ".zcode/workspace/default/.zcode/config.json"}, "/mcp/servers/quorvel",
       {{"type", "stdio"}, {"enabled", true}, {"timeoutMs", 120000}}, {{"QUORVEL_MCP_SCOPE", "local"}}},
      {"claude-desktop", {".config/Claude"}, {".config/Claude/claude_desktop_config.json"}, "/mcpServers/quorvel",
       Json::object(), {{"QUORVEL_MCP_SCOPE", "local"}}},
      // Only the old folder: both files are written.
      {"antigravity", {".gemini/antigravity"}, {".gemini/config/mcp_config.json", ".gemini/antigravity/mcp_config.json"},
       "/mcpServers/quorvel", Json::object(), {{"QUORVEL_MCP_SCOPE", "local"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // A new home for each row keeps one editor's folders and files from influencing the next.
    Home h;
    for (const auto& f : c.folders) fs::create_directories(h.path() / f);
    auto run = h.cli({"hosts", "connect", c.host, "--json"});
    Json r = run.json();
    ASSERT_TRUE(r.is_object()) << run.out << run.err;
    EXPECT_EQ(r["ok"], true) << r;
    for (const auto& f : c.files) {
      Json doc = core::parse_json(h.read(f));
      Json want = Json::object();
      // Builds the entry in its expected key order: `type` first, then command, args and env, then
      // the other extras. For zcode that gives type, command, args, env, enabled, timeoutMs. The
      // order matters wherever Json keeps insertion order, since such objects compare their
      // members in sequence.
      for (auto it = c.entry_extra.begin(); it != c.entry_extra.end(); ++it)
        if (it.key() == "type") want["type"] = *it;
      want["command"] = cli_path();
      want["args"] = {"mcp"};
      want["env"] = c.env;
      for (auto it = c.entry_extra.begin(); it != c.entry_extra.end(); ++it)
        if (it.key() != "type") want[it.key()] = *it;
      // The pointer `/mcp/servers/quorvel` walks three nested objects; `at` throws when a level is
      // absent, so a misplaced entry fails the test instead of reading as null.
      EXPECT_EQ(doc.at(Json::json_pointer(c.pointer)), want) << f;
      // For zcode the entry alone is not enough: each of its files must also have the MCP feature
      // switched on, outside the servers object.
      if (c.host == "zcode") {
        EXPECT_EQ(doc["features"]["mcp"], true);
      }
    }
    // Listing must recognise what connect has just written, which ties the shape being written to
    // the shape being looked for.
    Json list = h.cli({"hosts", "list", "--json"}).json();
    for (const auto& row : list["hosts"])
      if (row["id"] == c.host) {
        EXPECT_EQ(row["connected"], true) << row;
      }
  }
}

TEST(HostsConnect, AnUnreadableFileIsLeftByteForByteAndNoBackupIsMade) {
  struct Case {
    std::string name, text;
  };
  // Two texts are not strict JSON, though lenient editors accept them. `[1, 2]` does parse, but
  // its root is no object that could take a `servers` key, so it is refused with the same code.
  for (const auto& c : std::vector<Case>{{"comments", "{\n  // mine\n  \"servers\": {}\n}\n"},
                                         {"list", "[1, 2]\n"},
                                         {"trailing comma", "{\"servers\": {},}"}}) {
    SCOPED_TRACE(c.name);
    Home h;
    h.write(".config/Code/User/mcp.json", c.text);
    const fs::path file = h.path() / ".config/Code/User/mcp.json";
    // The time stamp also catches a rewrite with identical bytes, which the text comparison alone
    // would miss.
    auto before = fs::last_write_time(file);
    Json r = h.cli({"hosts", "connect", "vscode", "--json"}).json();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["state"], "failed");
    EXPECT_EQ(r["error_code"], "config_unreadable");
    // A failed config step ends the run: no skill is copied and no server is probed for an entry
    // that does not exist.
    EXPECT_EQ(step_names(r), std::vector<std::string>{"config"});
    EXPECT_EQ(h.read(file), c.text);
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_TRUE(backups(file).empty());
  }
}

TEST(HostsConnect, AnExplicitFolderIsCheckedBeforeAnythingIsWritten) {
  Home h;
  // The `.cursor` folder makes the editor count as installed, so each refusal below stems from the
  // project folder. `a:b` really exists, which leaves the colon as its only flaw.
  fs::create_directories(h.path() / ".cursor");
  fs::create_directories(h.path() / "proj");
  fs::create_directories(h.path() / "a:b");
  h.write("file.txt", "x");
  struct Case {
    std::string given, reason;
  };
  // The refused paths are absolute except `proj`, which names an existing folder but is relative.
  // The home's parent and `/` get the same reason as the home itself, because each of them
  // contains the whole home.
  const std::string home = h.path().string();
  for (const auto& c : std::vector<Case>{
           {home, "不能是整个主目录或磁盘根目录，请选一个具体的项目文件夹"},
           {h.path().parent_path().string(), "不能是整个主目录或磁盘根目录，请选一个具体的项目文件夹"},
           {"/", "不能是整个主目录或磁盘根目录，请选一个具体的项目文件夹"},
           {"proj", "要绝对路径"},
           {home + "/missing", "文件夹不存在"},
           {home + "/file.txt", "不是文件夹"},
           {home + "/a:b", "文件夹路径里不能有「:」（它在授权里是多个目录的分隔符），请换一个文件夹或改名"}}) {
    SCOPED_TRACE(c.given);
    Json r = h.cli({"hosts", "connect", "cursor", "--project-root", c.given, "--json"}).json();
    EXPECT_EQ(r["error_code"], "project_root_rejected");
    EXPECT_EQ(step_of(r, "project_root")["detail"], c.reason);
    EXPECT_FALSE(fs::exists(h.path() / ".cursor/mcp.json"));
  }
  // A leading tilde is accepted although the text is not an absolute path; the result and the
  // entry must both hold the expanded folder.
  Json ok = h.cli({"hosts", "connect", "cursor", "--project-root", "~/proj", "--json"}).json();
  EXPECT_EQ(ok["ok"], true) << ok;
  EXPECT_EQ(ok["project_root"], (h.path() / "proj").string());
  Json doc = core::parse_json(h.read(".cursor/mcp.json"));
  // An explicit folder replaces the scope variable rather than joining it: the environment holds
  // the roots variable and nothing else.
  EXPECT_EQ(doc["mcpServers"]["quorvel"]["env"], (Json{{"QUORVEL_MCP_ROOTS", (h.path() / "proj").string()}}));
  // An entry an explicit folder produced counts as connected.
  Json list = h.cli({"hosts", "list", "--json"}).json();
  EXPECT_EQ(list["hosts"][2]["id"], "cursor");
  EXPECT_EQ(list["hosts"][2]["connected"], true);
  // The skill overwrite never takes a folder.
  Json forced = h.cli({"hosts", "connect", "cursor", "--force-skill", "--project-root", "~/proj", "--json"}).json();
  EXPECT_EQ(forced["error_code"], "project_root_rejected");
}

TEST(HostsConnect, DisconnectRemovesTheEntryAndTheUnchangedSkillButKeepsAChangedOne) {
  Home h;
  fs::create_directories(h.path() / ".cursor");
  // Two editors, so that one skill copy can stay as written while the other is edited before
  // disconnecting.
  fs::create_directories(h.path() / ".workbuddy");
  ASSERT_EQ(h.cli({"hosts", "connect", "cursor", "--json"}).json()["ok"], true);
  ASSERT_EQ(h.cli({"hosts", "connect", "workbuddy", "--json"}).json()["ok"], true);
  // The copy now differs from what connect wrote. Disconnect must then leave the user's text in
  // place, report `modified`, and still count as successful.
  h.write(".workbuddy/skills/quorvel-figure/SKILL.md", "mine\n");

  Json r = h.cli({"hosts", "disconnect", "cursor", "--json"}).json();
  EXPECT_EQ(r["state"], "disconnected") << r;
  // Only the entry goes; the file and its now empty `mcpServers` object remain.
  EXPECT_EQ(core::parse_json(h.read(".cursor/mcp.json"))["mcpServers"], Json::object());
  EXPECT_FALSE(fs::exists(h.path() / ".cursor/skills/quorvel-figure"));
  EXPECT_EQ(step_of(r, "skill")["skill"], "removed");

  Json w = h.cli({"hosts", "disconnect", "workbuddy", "--json"}).json();
  EXPECT_EQ(w["ok"], true);
  EXPECT_EQ(step_of(w, "skill")["skill"], "modified");
  EXPECT_EQ(h.read(".workbuddy/skills/quorvel-figure/SKILL.md"), "mine\n");
  // The approval stays.
  EXPECT_EQ(core::parse_json(h.read(".workbuddy/mcp-approvals.json")).size(), 1u);

  // This editor was never connected here. Disconnecting it is a success with nothing to do, not an
  // error.
  Json none = h.cli({"hosts", "disconnect", "antigravity", "--json"}).json();
  EXPECT_EQ(step_of(none, "config")["detail"], "本来就没接入");
  EXPECT_EQ(none["state"], "disconnected");
}

TEST(HostsConnect, WorkBuddyApprovalUsesTheDigestOfCommandArgumentsAndVariableNames) {
  Home h;
  fs::create_directories(h.path() / ".workbuddy");
  Json r = h.cli({"hosts", "connect", "workbuddy", "--json"}).json();
  EXPECT_EQ(step_names(r), (std::vector<std::string>{"config", "trust", "skill", "health"})) << r;
  Json approvals = core::parse_json(h.read(".workbuddy/mcp-approvals.json"));
  // The hashed text joins command, arguments and variable names with bars. For a command `/opt/q`
  // it would be `/opt/q|mcp|`, the last part being empty because no variable name is included
  // here. The server name is appended after hashing and is not part of the digest.
  const std::string key = core::sha256_hex(cli_path() + "|mcp|") + "::quorvel";
  ASSERT_TRUE(approvals.contains(key)) << approvals;
  Json at = approvals[key];
  EXPECT_TRUE(at.is_number_integer());
  Json again = h.cli({"hosts", "connect", "workbuddy", "--json"}).json();
  EXPECT_TRUE(step_of(again, "trust")["skipped"].get<bool>());
  // The stored integer must survive a second connect: an approval already present is skipped, not
  // written anew.
  EXPECT_EQ(core::parse_json(h.read(".workbuddy/mcp-approvals.json"))[key], at);
}

// Replacing the path with a freshly renamed file would turn the link into a regular file and leave
// the target stale. The link must survive and the entry must appear in the file behind it.
TEST(HostsConnect, ALinkedConfigurationFileStaysALink) {
  Home h;
  fs::create_directories(h.path() / ".cursor");
  h.write("dotfiles/cursor-mcp.json", "{\"mcpServers\": {}}\n");
  fs::create_symlink(h.path() / "dotfiles/cursor-mcp.json", h.path() / ".cursor/mcp.json");
  Json r = h.cli({"hosts", "connect", "cursor", "--json"}).json();
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_TRUE(fs::is_symlink(h.path() / ".cursor/mcp.json"));
  EXPECT_TRUE(core::parse_json(h.read("dotfiles/cursor-mcp.json"))["mcpServers"].contains("quorvel"));
}

TEST(HostsConnect, ClaudeCodeIsRegisteredThroughItsOwnCommand) {
  Home h;
  const fs::path log = h.root() / "claude.log";
  h.program("claude", "#!/bin/sh\n"
                      "if [ \"$1\" = --version ]; then echo '2.0.1 (Claude Code)'; exit 0; fi\n"
                      "echo \"$*\" >> '" + log.string() + "'\n"
                      "if [ \"$1 $2\" = 'mcp list' ]; then cat '" + (h.root() / "list.txt").string() + "' 2>/dev/null; fi\n"
                      "exit 0\n");
  Json r = h.cli({"hosts", "connect", "claude-code", "--json"}).json();
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["state"], "needs_new_session");
  // `detect` and `register` take the place of `config`, since the entry goes in through the
  // program's own command and not through a merged file.
  EXPECT_EQ(step_names(r), (std::vector<std::string>{"detect", "register", "skill", "health"}));
  std::string calls = h.read(log);
  EXPECT_NE(calls.find("mcp remove --scope user quorvel\n"), std::string::npos) << calls;
  // The `--` separates the options of `claude` from the server command. The closing newline in the
  // searched text makes sure no further argument follows `mcp`.
  EXPECT_NE(calls.find("mcp add --scope user quorvel -- " + cli_path() + " mcp\n"), std::string::npos) << calls;
  EXPECT_TRUE(fs::is_directory(h.path() / ".claude/skills/quorvel-figure"));

  // The plug-in already provides the server: nothing is written.
  h.write(h.root() / "list.txt", "plugin:quorvel:quorvel: python3 mcp/server.py - ✓ Connected\n");
  // Without this, the `mcp add` line of the first connect would still be in the log and the last
  // check would fail. The next call other than `--version` creates the log again.
  fs::remove(log);
  Json p = h.cli({"hosts", "connect", "claude-code", "--json"}).json();
  EXPECT_EQ(step_of(p, "register")["detail"], "已通过 Quorvel 插件接入");
  EXPECT_EQ(step_names(p), (std::vector<std::string>{"detect", "register", "health"}));
  EXPECT_EQ(h.read(log).find("mcp add"), std::string::npos);
}

TEST(HostsCli, ListNamesTheNineHostsInOrderAndUsageErrorsPrintNoJson) {
  Home h;
  fs::create_directories(h.path() / ".cursor");
  auto run = h.cli({"hosts", "list", "--json"});
  Json r = run.json();
  ASSERT_TRUE(r.is_object()) << run.out << run.err;
  EXPECT_EQ(r["server"], true);
  std::vector<std::string> ids;
  for (const auto& row : r["hosts"]) {
    ids.push_back(row["id"]);
    EXPECT_TRUE(row.contains("installed") && row.contains("connected") && row.contains("skill")) << row;
  }
  // The positions are relied on elsewhere: index 2 is cursor here and in the folder test, and
  // index 7 is claude-desktop, whose skill is reported as `builtin` rather than as a copy on disk.
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "claude-code", "cursor", "vscode", "trae", "zcode", "workbuddy",
                                           "claude-desktop", "antigravity"}));
  EXPECT_EQ(r["hosts"][2]["installed"], true);
  EXPECT_EQ(r["hosts"][2]["skill"], "missing");
  EXPECT_EQ(r["hosts"][7]["skill"], "builtin");
  // Usage errors exit with 2 and leave standard output empty even with `--json`. A valid request
  // that fails for a known editor, like vscode below, exits with 1 and does print its record.
  for (const auto& args : std::vector<std::vector<std::string>>{{"hosts", "bogus", "--json"},
                                                                {"hosts", "connect", "--json"},
                                                                {"hosts", "connect", "notepad", "--json"}}) {
    auto u = h.cli(args);
    EXPECT_EQ(u.status, 2);
    EXPECT_EQ(u.out, "");
  }
  EXPECT_NE(h.cli({"hosts", "connect", "--json"}).err.find("connect / disconnect 要指定宿主"), std::string::npos);
  auto missing = h.cli({"hosts", "connect", "vscode", "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.json()["state"], "not_installed");
  EXPECT_EQ(missing.json()["error_code"], "host_not_installed");
}

TEST(HostsCli, SyncRewritesMissingSkillCopiesOfConnectedHostsOnly) {
  Home h;
  fs::create_directories(h.path() / ".cursor");
  fs::create_directories(h.path() / ".zcode");
  ASSERT_EQ(h.cli({"hosts", "connect", "cursor", "--json"}).json()["ok"], true);
  // The configuration entry stays while the skill copy goes, so the editor still counts as
  // connected and sync has something to restore. The `.zcode` folder alone makes that editor
  // installed, not connected.
  fs::remove_all(h.path() / ".cursor/skills/quorvel-figure");
  auto run = h.cli({"hosts", "sync", "--json"});
  Json r = run.json();
  ASSERT_TRUE(r.is_object()) << run.out << run.err;
  EXPECT_EQ(r["ok"], true);
  for (const auto& row : r["hosts"]) {
    if (row["id"] == "cursor") {
      EXPECT_EQ(row["state"], "synced");
      EXPECT_EQ(row["skill"], "written");
    } else {
      EXPECT_EQ(row["state"], "not_connected") << row;
    }
  }
  EXPECT_TRUE(fs::is_regular_file(h.path() / ".cursor/skills/quorvel-figure/SKILL.md"));
  // The three lines cover the three states in plain text: entry present, editor found without an
  // entry, and editor not found.
  auto text = h.cli({"hosts", "list"});
  EXPECT_NE(text.out.find("Cursor: 已接入\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("ZCode: 可接入\n"), std::string::npos);
  EXPECT_NE(text.out.find("VS Code: 未检测到\n"), std::string::npos);
  auto steps = h.cli({"hosts", "connect", "cursor"});
  EXPECT_NE(steps.out.find("[跳过] config: "), std::string::npos) << steps.out;
}

TEST(HostsCli, TheOldButtonsEntryIsMigratedOnce) {
  Home h;
  fs::create_directories(h.path() / ".cursor");
  fs::create_directories(h.path() / "old");
  const std::string old = (h.path() / "old").string();
  // The entry's folder equals `project_root` in the state file written next; together they
  // represent what the older button left behind. `keep` is an unrelated key that must survive the
  // migration.
  h.write(".cursor/mcp.json", core::dump_json(Json{{"mcpServers", {{"quorvel", {{"command", cli_path()}, {"args", {"mcp"}},
                                                                                {"env", {{"QUORVEL_MCP_ROOTS", old}}}}}}}}));
  h.write(".config/quorvel/hosts.json", core::dump_json(Json{{"project_root", old}, {"keep", 1}}));
  // Listing is enough to trigger the migration. The entry's folder gives way to the local scope,
  // and the state key moves to `migrated_project_root`.
  h.cli({"hosts", "list", "--json"});
  Json doc = core::parse_json(h.read(".cursor/mcp.json"));
  EXPECT_EQ(doc["mcpServers"]["quorvel"]["env"], (Json{{"QUORVEL_MCP_SCOPE", "local"}}));
  Json state = core::parse_json(h.read(".config/quorvel/hosts.json"));
  EXPECT_FALSE(state.contains("project_root"));
  EXPECT_EQ(state["migrated_project_root"], old);
  EXPECT_EQ(state["keep"], 1);
  // The count after the first list is the baseline: a second migration would rewrite the entry and
  // add another backup.
  size_t n = backups(h.path() / ".cursor/mcp.json").size();
  h.cli({"hosts", "list", "--json"});
  EXPECT_EQ(backups(h.path() / ".cursor/mcp.json").size(), n);
}

TEST(HostsConnect, TheHealthProbeWantsOnlyJsonLinesAndTheOpenTool) {
  Home h;
  struct Case {
    std::string name, script;
    bool ok;
    std::string detail;
  };
  const std::string init = R"(echo '{"jsonrpc": "2.0", "id": 1, "result": {}}')";
  // The tool list names `b` twice, so three items count as 2 distinct tools. In the failing cases
  // the detail must carry what the server printed, be it a stray line on standard output or text
  // on standard error.
  for (const auto& c : std::vector<Case>{
           {"complete", init + "\necho '{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {\"tools\": [{\"name\": \"quorvel_open_figure\"}, {\"name\": \"b\"}, {\"name\": \"b\"}]}}'",
            true, "2 个工具"},
           {"a line that is no JSON", init + "\necho 'starting up'", false, "starting up"},
           {"no open tool", init + "\necho '{\"jsonrpc\": \"2.0\", \"id\": 2, \"result\": {\"tools\": []}}'\necho 'no tools here' >&2",
            false, "no tools here"}}) {
    SCOPED_TRACE(c.name);
    // `cat` returns only at end of input, so the script answers after the probe has closed the
    // server's input. A probe that waited for the first answer before closing it would hang here.
    h.program("server", "#!/bin/sh\ncat > /dev/null\n" + c.script + "\n");
    Json s = hostconnect::health({(h.bin() / "server").string(), {}}, Json::object());
    EXPECT_EQ(s["ok"], c.ok) << s;
    EXPECT_NE(core::json_str(s, "detail").find(c.detail), std::string::npos) << s;
    if (!c.ok) {
      EXPECT_EQ(s["error_code"], "server_health_failed");
    }
  }
  // A program that cannot be started yields a failed step with the same code, not an exception.
  Json missing = hostconnect::health({(h.bin() / "absent").string(), {}}, Json::object());
  EXPECT_EQ(missing["error_code"], "server_health_failed");
}

TEST(HostsConnect, SameLaunchAcceptsAFolderEntryButNoExtraField) {
  Json wanted{{"command", "/q"}, {"args", {"mcp"}}, {"env", {{"QUORVEL_MCP_SCOPE", "local"}}}};
  Json folder = wanted;
  // The folder is not compared with anything in `wanted`: a roots variable is accepted in place of
  // the scope variable, whatever its value.
  folder["env"] = {{"QUORVEL_MCP_ROOTS", "/any"}};
  Json extra = wanted;
  // Even a field set to false makes the entry different, because its mere presence means someone
  // changed the entry.
  extra["disabled"] = false;
  Json reordered{{"env", {{"QUORVEL_MCP_SCOPE", "local"}}}, {"args", {"mcp"}}, {"command", "/q"}};
  EXPECT_TRUE(hostconnect::same_launch(wanted, wanted));
  EXPECT_TRUE(hostconnect::same_launch(folder, wanted));
  EXPECT_TRUE(hostconnect::same_launch(reordered, wanted));
  EXPECT_FALSE(hostconnect::same_launch(extra, wanted));
  // A value that is no object answers false instead of throwing, so a malformed entry simply
  // counts as different.
  EXPECT_FALSE(hostconnect::same_launch(Json("x"), wanted));
}

}  // namespace
}  // namespace quorvel::aihosts
