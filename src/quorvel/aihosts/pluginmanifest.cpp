/*
 * Describes a plugin folder in a build manifest and later checks a folder against that manifest.
 * write_build_manifest gets hashes, modes and commands from describe, which takes its file list
 * from walk; verify_dir walks the folder again and compares. A few config files may have their
 * command changed on installation, so canonical puts a placeholder in its place and the manifest
 * keeps a second hash of that form. Building throws ManifestError at the first fault it finds,
 * while verify_dir gathers most problems into a list of messages.
 */
#include "quorvel/aihosts/pluginmanifest.h"

#include "core/hashing.h"
#include "core/strutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace quorvel::aihosts::pluginmanifest {

namespace {

// Paths relative to the plugin folder. verify_dir works on its own copy of the list: it adds the
// MCP config file and drops LICENSE for a legacy plugin.
const std::vector<std::string>& required_files() {
  static const std::vector<std::string> r = {
      ".codex-plugin/plugin.json",          "mcp/server.py",
      "mcp/quorvel_mcp/server.py",          "mcp/quorvel_mcp/widget.py",
      CANVAS,                               "skills/quorvel-figure/SKILL.md",
      "skills/quorvel-figure/agents/openai.yaml", "skills/quorvel-figure/scripts/handoff.py",
      "assets/quorvel.svg",                 "LICENSE"};
  return r;
}

// Compares whole path parts, so mcp/__pycache__/x.txt is ignored and mcp/my__pycache__.txt is not.
bool ignored(const std::string& rel) {
  for (const auto& part : core::split(rel, '/'))
    if (part == "__pycache__" || part == ".DS_Store" || part == ".pytest_cache") return true;
  return core::ends_with(rel, ".pyc") || core::ends_with(rel, ".pyo");
}

// An empty file gives an empty string, not nullopt: the result depends on the input stream, and
// inserting nothing only marks the output stream as failed.
std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return s.str();
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// python3 is a bare name; ./mcp/launch and bin\py are paths. The backslash is tested by itself
// because a POSIX system does not see it as a separator.
bool path_like(const std::string& c) {
  return fs::path(c).is_absolute() || c.find('/') != std::string::npos || c.find('\\') != std::string::npos;
}

// A mode given by the caller wins over the disk. Otherwise the answer is whether this process may
// execute the launcher, so a missing launcher gives 100644.
std::string launcher_mode(const fs::path& dir, const Modes& modes) {
  if (auto it = modes.find(LAUNCHER); it != modes.end()) return it->second;
  return ::access((dir / LAUNCHER).c_str(), X_OK) == 0 ? "100755" : "100644";
}

// The one path a released config may name. The text must match exactly, both launcher files must
// exist and the mode must be executable; mcp/launch without the ./ is refused.
bool own_launcher(const fs::path& dir, const std::string& command, const std::string& mode) {
  return command == "./mcp/launch" && is_file(dir / LAUNCHER) && is_file(dir / LAUNCHER_CMD) && mode == "100755";
}

std::string first12(const std::string& s) { return s.substr(0, 12); }


// Capital letters are refused because digests are later compared as plain strings.
bool is_hex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string list_text(const std::set<std::string>& s) {
  Json a = Json::array();
  for (const auto& x : s) a.push_back(x);
  return core::dump_json(a);
}

}  // namespace

std::string sha256_bytes(std::string_view data) { return core::sha256_hex(data); }

std::string sha256_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + " 读不出来");
  core::Sha256 h;
  std::string buf(1048576, '\0');
  // The last read usually fails at the end of the file yet still delivers bytes, so gcount decides
  // what is hashed. A file of 1048577 bytes goes in as 1048576 and then 1.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // Reaching the end also leaves the stream failed; bad() singles out a real read error, which
  // would otherwise yield the digest of a truncated file.
  if (in.bad()) throw std::runtime_error(path.string() + " 读不出来");
  return h.hex_digest();
}

// Accepts a leading v and surrounding white space, so " v1.2.3 " gives 1, 2, 3, while 1.2.3-beta
// gives nothing.
std::optional<std::array<long, 3>> semver(const std::string& text) {
  static const std::regex re(R"(^\s*v?(\d+)\.(\d+)\.(\d+)\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  std::array<long, 3> out{};
  for (int i = 0; i < 3; ++i) {
    // Nine digits reach 999999999 at most, which fits a 32-bit long, so stol cannot overflow.
    if (m[i + 1].length() > 9) return std::nullopt;
    out[i] = std::stol(m[i + 1].str());
  }
  return out;
}

std::vector<std::string> walk(const fs::path& plugin_dir) {
  std::vector<std::string> out;
  std::vector<std::string> all;
  for (fs::recursive_directory_iterator it(plugin_dir), end; it != end; ++it) {
    std::string rel = it->path().lexically_relative(plugin_dir).generic_string();
    // Comes before the ignore filter, so a link inside a cache folder is refused as well. The
    // iterator does not descend into linked folders, and their content would otherwise go
    // unlisted.
    if (it->is_symlink()) throw ManifestError(rel + " 是符号链接——插件目录里不许有链接");
    all.push_back(rel);
  }
  // Iteration order is unspecified; sorting gives the manifest's file list a repeatable order.
  std::sort(all.begin(), all.end());
  for (const auto& rel : all)
    if (is_file(plugin_dir / rel) && !ignored(rel)) out.push_back(rel);
  return out;
}

// Each triple is path, mode and sha256. Sorting a copy makes the caller's order irrelevant, and
// the NUL bytes keep the end of one field from being read as the start of the next.
std::string content_digest(const std::vector<std::array<std::string, 3>>& triples) {
  auto sorted = triples;
  std::sort(sorted.begin(), sorted.end());
  core::Sha256 h;
  for (const auto& t : sorted) {
    h.update(t[0]);
    h.update(std::string_view("\0", 1));
    h.update(t[1]);
    h.update(std::string_view("\0", 1));
    h.update(t[2]);
    h.update("\n");
  }
  return h.hex_digest();
}

// Names the files whose command may differ after installation. The pattern allows exactly one
// folder level: skills/a/agents/openai.yaml matches and skills/a/b/agents/openai.yaml does not.
bool is_pinnable(const std::string& rel) {
  static const std::regex re(R"(^skills/[^/]+/agents/openai\.yaml$)");
  return rel == "codex.mcp.json" || rel == ".mcp.json" || std::regex_match(rel, re);
}

// Handles the two YAML quoting styles. In single quotes a doubled quote stands for one, so 'it''s'
// becomes it's. Double quotes are read as a JSON string, and text that does not parse comes back
// with its quotes. The size test keeps a lone quote character from counting as a pair.
std::string unquote(const std::string& v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    std::string inner = v.substr(1, v.size() - 2), out;
    for (size_t i = 0; i < inner.size(); ++i) {
      out += inner[i];
      if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'') ++i;
    }
    return out;
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    auto j = core::try_parse_json(v);
    if (j && j->is_string()) return j->get<std::string>();
  }
  return v;
}

// Configs that differ only in command, key order or spacing end up with the same bytes. With
// python3 or /opt/py as the command, the server entry reads <command> in both, while a changed
// argument still shows. The original commands are returned beside the bytes so that callers can
// judge them separately.
Canonical canonical_mcp(const std::string& data) {
  Json doc;
  try {
    doc = core::parse_json(data);
  } catch (const std::exception& e) {
    throw ManifestError(e.what());
  }
  const Json* servers = doc.is_object() ? core::json_member(doc, "mcpServers") : nullptr;
  if (!servers || !servers->is_object() || servers->empty()) throw ManifestError("MCP 配置里没有 mcpServers");
  Canonical c;
  for (auto it = doc["mcpServers"].begin(); it != doc["mcpServers"].end(); ++it) {
    if (!it->is_object() || !(*it)["command"].is_string()) throw ManifestError("MCP 配置的 server 条目缺 command");
    c.commands.push_back((*it)["command"].get<std::string>());
    (*it)["command"] = "<command>";
  }
  core::DumpOptions o;
  o.separators = core::DumpOptions::Separators::Compact;
  o.sort_keys = true;
  c.bytes = core::dump_json(doc, o);
  return c;
}

// Works line by line and does not parse YAML, so apart from commands and CRLF line ends the text
// is kept as it is, comments and indentation included. Only command lines under the top-level
// dependencies key are replaced.
Canonical canonical_yaml(const std::string& data) {
  if (!core::is_utf8(data)) throw ManifestError("不是 UTF-8");
  std::string text;
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    text += data[i];
  }
  static const std::regex cmd(R"(^( *command:[ \t]*)(.*)$)");
  Canonical c;
  std::vector<std::string> lines = core::split(text, '\n');
  bool in_deps = false;
  for (auto& line : lines) {
    // A line that starts with a letter, digit or underscore opens a new top-level key and settles
    // in_deps again. Indented lines, blank lines and comments leave it alone.
    if (!line.empty() && (std::isalnum(static_cast<unsigned char>(line[0])) || line[0] == '_'))
      in_deps = core::starts_with(line, "dependencies:");
    std::smatch m;
    // A line such as "    command: 'py3'" adds py3 to commands and becomes "    command:
    // <command>", keeping its indentation. A command without a value stays unchanged.
    if (in_deps && std::regex_match(line, m, cmd) && !core::trim(m[2].str()).empty()) {
      c.commands.push_back(unquote(core::trim(m[2].str())));
      line = m[1].str() + "<command>";
    }
  }
  c.bytes = core::join(lines, "\n");
  return c;
}

// Expects a path that is_pinnable accepts; whatever does not end in .json is handled as YAML.
Canonical canonical(const std::string& rel, const std::string& data) {
  if (core::ends_with(rel, ".json")) return canonical_mcp(data);
  return canonical_yaml(data);
}

// The plugin's own declaration comes first, and one that names a file outside the two known ones
// throws. Without a string there, the first of the two that exists is taken.
std::string mcp_config_rel(const fs::path& plugin_dir) {
  auto text = read_bytes(plugin_dir / ".codex-plugin" / "plugin.json");
  if (text) {
    auto j = core::try_parse_json(*text);
    if (j && j->is_object() && (*j)["mcpServers"].is_string()) {
      std::string t = (*j)["mcpServers"].get<std::string>();
      if (core::starts_with(t, "./")) t.erase(0, 2);
      if (t != "codex.mcp.json" && t != ".mcp.json")
        throw ManifestError("Codex 清单的 mcpServers 指向 " + t + "，不是 codex.mcp.json / .mcp.json 之一");
      return t;
    }
  }
  for (const char* n : {"codex.mcp.json", ".mcp.json"})
    if (is_file(plugin_dir / n)) return n;
  // With neither file present a name is still returned, so verify_dir can report it as a missing
  // required file.
  return "codex.mcp.json";
}

Described describe(const fs::path& plugin_dir, const Modes& modes) {
  Described d;
  const std::string lmode = launcher_mode(plugin_dir, modes);
  for (const auto& rel : walk(plugin_dir)) {
    // The manifest cannot hold its own hash, and one left from an earlier build must not be
    // listed.
    if (rel == MANIFEST_FILE) continue;
    FileEntry e;
    e.path = rel;
    e.sha256 = sha256_file(plugin_dir / rel);
    e.size = fs::file_size(plugin_dir / rel);
    auto it = modes.find(rel);
    // Apart from the launcher, a file the caller gives no mode for is recorded as 100644, whatever
    // its permission bits on disk are.
    e.mode = it != modes.end() ? it->second : (rel == LAUNCHER ? lmode : "100644");
    d.files.push_back(e);
    if (is_pinnable(rel)) {
      auto data = read_bytes(plugin_dir / rel);
      if (!data) throw ManifestError(rel + " 读不出来");
      Canonical c = canonical(rel, *data);
      // A path from the building machine would mean nothing elsewhere, so it stops the build here,
      // before write_build_manifest opens its output.
      for (const auto& cmd : c.commands)
        if (path_like(cmd) && !own_launcher(plugin_dir, cmd, lmode))
          throw ManifestError(rel + " 里的 command 是一条路径（" + cmd +
                              "）——发行件里只许是裸名字或插件自带且可执行的 ./mcp/launch，绝对路径只属于装它的那台机器");
      d.pinnable[rel] = Json{{"canonical_sha256", sha256_bytes(c.bytes)}, {"commands", c.commands}};
    }
  }
  return d;
}

Json write_build_manifest(const fs::path& plugin_dir, const Modes& modes, const std::string& source_sha,
                          const std::string& fingerprint, const std::optional<std::string>& lockfile_sha256,
                          const Json& toolchain, const std::string& min_quorvel_version, const Json& audit) {
  auto text = read_bytes(plugin_dir / ".codex-plugin" / "plugin.json");
  auto pj = text ? core::try_parse_json(*text) : std::nullopt;
  std::string version = pj && pj->is_object() ? core::json_str(*pj, "version") : "";
  // semver alone would let v1.2.3 through; the manifest refuses the prefix because verify_dir
  // later compares versions as exact text.
  if (!semver(version) || version.find_first_of(" v") != std::string::npos)
    throw ManifestError("plugin.json 的 version 不合法：" + version);
  std::string name = pj && pj->is_object() ? core::json_str(*pj, "name") : "";
  if (name != "quorvel") throw ManifestError("plugin.json 的 name 不是 quorvel：" + name);
  Described d = describe(plugin_dir, modes);
  Json files = Json::array();
  std::vector<std::array<std::string, 3>> triples;
  for (const auto& f : d.files) {
    files.push_back(Json{{"path", f.path}, {"sha256", f.sha256}, {"size", f.size}, {"mode", f.mode}});
    triples.push_back({f.path, f.mode, f.sha256});
  }
  Json m{{"schema", SCHEMA},
         {"plugin", "quorvel"},
         {"plugin_version", version},
         {"min_quorvel_version", min_quorvel_version},
         {"source_sha", source_sha},
         {"build_inputs_fingerprint", fingerprint},
         {"lockfile_sha256", lockfile_sha256 ? Json(*lockfile_sha256) : Json(nullptr)},
         {"toolchain", toolchain.is_object() ? toolchain : Json::object()},
         {"files", files},
         {"pinnable", d.pinnable},
         {"content_digest", content_digest(triples)},
         {"audit", audit.is_object() ? audit : Json::object()}};
  core::DumpOptions o;
  o.indent = 2;
  std::ofstream out(plugin_dir / MANIFEST_FILE, std::ios::binary | std::ios::trunc);
  out << core::dump_json(m, o) << "\n";
  if (!out) throw ManifestError(std::string(MANIFEST_FILE) + " 写不进去");
  return m;
}

// verify_dir reads these fields with get<std::string>() and no checks of its own, so a field it
// comes to rely on must be tested here first. pinnable may be absent, but if present each entry
// needs its hash and its command list.
void check_manifest_shape(const Json& data, const std::string& where) {
  for (const char* k : {"plugin_version", "source_sha", "content_digest"}) {
    const Json& v = core::json_at(data, k);
    if (!v.is_string() || v.get<std::string>().empty())
      throw ManifestError(where + " 的 " + k + " 缺失或不是字符串");
  }
  const Json& files = core::json_at(data, "files");
  if (!files.is_array() || files.empty()) throw ManifestError(where + " 的 files 不是非空数组");
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string at = where + " 的 files[" + std::to_string(i) + "]";
    if (!files[i].is_object()) throw ManifestError(at + " 不是对象");
    for (const char* k : {"path", "sha256", "mode"}) {
      const Json& v = core::json_at(files[i], k);
      if (!v.is_string() || v.get<std::string>().empty()) throw ManifestError(at + " 缺 " + k);
    }
    if (!is_hex64(files[i]["sha256"].get<std::string>())) throw ManifestError(at + ".sha256 形状不对");
    std::string mode = files[i]["mode"].get<std::string>();
    if (mode != "100644" && mode != "100755") throw ManifestError(at + ".mode 不是 100644/100755");
  }
  if (data.contains("pinnable")) {
    const Json& p = data["pinnable"];
    if (!p.is_object()) throw ManifestError(where + " 的 pinnable 不是对象");
    for (auto it = p.begin(); it != p.end(); ++it)
      if (!it->is_object() || !core::json_at(*it, "canonical_sha256").is_string() ||
          !core::json_at(*it, "commands").is_array())
        throw ManifestError(where + " 的 pinnable[" + it.key() + "] 形状不对");
  }
}

std::optional<Json> read_manifest(const fs::path& plugin_dir) {
  fs::path file = plugin_dir / MANIFEST_FILE;
  std::error_code ec;
  // Only a missing manifest gives nullopt, which verify_dir reports in its own words; a manifest
  // that exists but cannot be used throws. The status is that of the entry itself, so a dangling
  // link does not pass for missing.
  if (!fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  const std::string where = MANIFEST_FILE;
  auto text = read_bytes(file);
  if (!text) throw ManifestError(where + " 读不出来：读取失败");
  Json data;
  try {
    data = core::parse_json(*text);
  } catch (const std::exception& e) {
    throw ManifestError(where + " 读不出来：" + e.what());
  }
  if (!data.is_object() || core::json_at(data, "schema") != Json(SCHEMA)) throw ManifestError(where + " 的 schema 不是 1");
  check_manifest_shape(data, where);
  return data;
}

// A missing or empty page returns at once, since the other tests would add only noise; the later
// findings are collected together. Without expect, the stamp must be present but its value is not
// compared, which is how verify_dir calls it.
std::vector<std::string> widget_problems(const fs::path& path, const std::optional<std::string>& expect) {
  std::error_code ec;
  if (!fs::exists(path, ec))
    return {"画布缺失：" + path.string() + "（用画布构建脚本生成 mcp/widget/canvas.html）"};
  auto data = read_bytes(path);
  if (!data || data->empty()) return {"画布是空文件：" + path.string()};
  std::vector<std::string> out;
  // Cutting at 200 bytes may split a multi-byte character, hence the lossy decoding.
  std::string head = core::decode_utf8_lossy(data->substr(0, 200));
  static const std::regex stamp(R"(^<!-- quorvel-mcp-widget ([0-9a-f]+) -->)");
  std::smatch m;
  if (!std::regex_search(head, m, stamp))
    out.push_back("画布没有 quorvel-mcp-widget 指纹戳（截断或旧格式）：" + path.string());
  else if (expect && m[1].str() != *expect)
    out.push_back("画布过期：戳里是 " + m[1].str() + "，当前源码指纹 " + *expect + "——重建一次");
  if (data->find("<div id=\"root\">") == std::string::npos)
    out.push_back("画布损坏：里面没有 <div id=\"root\">（不是完整的单文件页面）");
  // Only the first 4096 bytes are searched for leftover references, so the same text further down
  // the page is not reported.
  std::string first = data->substr(0, 4096);
  if (first.find("canvas.js\"") != std::string::npos || first.find("canvas.css\"") != std::string::npos)
    out.push_back("画布损坏：还留着外链引用（没内联完成）");
  // The message spells out the limit, so it has to change together with CANVAS_MIN_BYTES.
  if (data->size() < CANVAS_MIN_BYTES)
    out.push_back("画布只有 " + std::to_string(data->size()) + " 字节（< 100000）——像是被截断的");
  return out;
}

// A path that is no folder, a failed walk or an unusable manifest ends the check with that single
// message; otherwise problems are gathered so that one run shows them together. legacy stops after
// the command checks and needs no manifest. installed permits pinned commands that a release may
// not contain.
std::vector<std::string> verify_dir(const fs::path& dir, const VerifyOptions& opt) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return {dir.string() + " 不是目录"};
  std::vector<std::string> files;
  try {
    files = walk(dir);
  } catch (const std::exception& e) {
    return {e.what()};
  }
  std::vector<std::string> problems = widget_problems(dir / CANVAS, std::nullopt);
  std::optional<Json> manifest;
  if (!opt.legacy) {
    try {
      manifest = read_manifest(dir);
    } catch (const ManifestError& e) {
      return {e.what()};
    }
  }
  std::map<std::string, Json> listed;
  if (manifest)
    for (const auto& f : (*manifest)["files"]) listed[f["path"].get<std::string>()] = f;
  // Required files.
  std::vector<std::string> required = required_files();
  if (opt.legacy) required.erase(std::remove(required.begin(), required.end(), "LICENSE"), required.end());
  try {
    required.push_back(mcp_config_rel(dir));
  } catch (const ManifestError& e) {
    problems.push_back(e.what());
  }
  for (const auto& r : required)
    if (!is_file(dir / r)) problems.push_back("缺少必需文件 " + r);
  // Commands of the pinnable files.
  Modes modes;
  // The recorded mode of the launcher takes precedence; without a manifest entry launcher_mode
  // asks the disk.
  if (auto it = listed.find(LAUNCHER); it != listed.end()) modes[LAUNCHER] = it->second["mode"].get<std::string>();
  const std::string lmode = launcher_mode(dir, modes);
  std::set<std::string> mcp_cmds, yaml_cmds;
  for (const auto& rel : files) {
    if (!is_pinnable(rel)) continue;
    Canonical c;
    try {
      auto data = read_bytes(dir / rel);
      if (!data) throw ManifestError("读不出来");
      c = canonical(rel, *data);
    } catch (const std::exception& e) {
      problems.push_back(rel + " 解析不了：" + e.what());
      continue;
    }
    for (const auto& cmd : c.commands) {
      (core::ends_with(rel, ".json") ? mcp_cmds : yaml_cmds).insert(cmd);
      // The command has already joined its set, so the comparison of both sides further down also
      // sees those that pass here.
      if (!opt.command_policy || !path_like(cmd) || own_launcher(dir, cmd, lmode)) continue;
      if (!opt.installed) {
        problems.push_back(rel + " 里的 command 是一条路径（" + cmd + "），发行件里只许裸名字或插件自带且可执行的 ./mcp/launch");
      } else {
        // ./mcp/launch is looked up inside the plugin folder; an absolute path is used as it
        // stands.
        fs::path target = core::starts_with(cmd, "./") ? dir / cmd.substr(2) : fs::path(cmd);
        if (!is_file(target)) problems.push_back(rel + " 的 command 指向不存在的解释器 " + cmd);
      }
    }
  }
  // Installation has to change both sides alike. With /opt/py in the MCP config and python3 in the
  // YAML file only one side was changed. Sets are compared, so order and repeats do not matter.
  if (opt.installed && !mcp_cmds.empty() && !yaml_cmds.empty() && mcp_cmds != yaml_cmds)
    problems.push_back("MCP 配置的 command " + list_text(mcp_cmds) + " 与 openai.yaml 的 " + list_text(yaml_cmds) +
                       " 不一致——严格同源对只钉了一侧");
  if (opt.legacy) return problems;
  if (!manifest) {
    problems.push_back("缺少构建清单 plugin-build.json（不是由 plugin_stage 组装的插件）");
    return problems;
  }
  const Json& m = *manifest;
  const std::string mversion = m["plugin_version"].get<std::string>();
  if (opt.version && *opt.version != mversion)
    problems.push_back("版本对不上：清单 " + mversion + "，期望 " + *opt.version);
  if (opt.source_sha && *opt.source_sha != m["source_sha"].get<std::string>())
    problems.push_back("source SHA 对不上：清单 " + m["source_sha"].get<std::string>() + "，期望 " + *opt.source_sha +
                       "——这份插件不是那个 commit 造的");
  {
    auto text = read_bytes(dir / ".codex-plugin" / "plugin.json");
    auto pj = text ? core::try_parse_json(*text) : std::nullopt;
    if (!pj || !pj->is_object()) problems.push_back("plugin.json 读不出来：不是 JSON 对象");
    else if (core::json_at(*pj, "version") != Json(mversion))
      problems.push_back("plugin.json 的 version（" + core::json_str(*pj, "version", core::json_at(*pj, "version").dump()) +
                         "）与清单（" + mversion + "）不一致");
  }
  std::set<std::string> present(files.begin(), files.end());
  // describe leaves the manifest out of its list, so it would otherwise be reported as an extra
  // file. Cache files never get this far, as walk drops them.
  present.erase(MANIFEST_FILE);
  for (const auto& [p, f] : listed)
    if (!present.count(p)) problems.push_back("清单里有、目录里没有：" + p);
  for (const auto& p : present)
    if (!listed.count(p)) problems.push_back("目录里多出清单没有的文件：" + p);
  const Json pinnable = m.contains("pinnable") ? m["pinnable"] : Json::object();
  for (const auto& f : m["files"]) {
    const std::string p = f["path"].get<std::string>();
    // Already reported as missing above.
    if (!present.count(p)) continue;
    std::string disk;
    try {
      disk = sha256_file(dir / p);
    } catch (const std::exception& e) {
      problems.push_back(std::string(e.what()));
      continue;
    }
    const std::string want = f["sha256"].get<std::string>();
    if (disk == want) continue;
    // An installed config may differ from the release, but only in its commands: the canonical
    // hash must still match the recorded one, and then each command is judged by itself.
    if (opt.installed && is_pinnable(p)) {
      Canonical c;
      try {
        auto data = read_bytes(dir / p);
        if (!data) throw ManifestError("读不出来");
        c = canonical(p, *data);
      } catch (const std::exception& e) {
        problems.push_back(p + " 解析不了：" + e.what());
        continue;
      }
      const Json* pe = core::json_member(pinnable, p.c_str());
      if (!pe || core::json_str(*pe, "canonical_sha256") != sha256_bytes(c.bytes)) {
        problems.push_back(p + " 改动超出了 command 字段（其它内容与发行时不同）");
        continue;
      }
      auto released = core::json_strings((*pe)["commands"]);
      for (const auto& cmd : c.commands) {
        // If the release had python3, then python3 passes, /usr/bin/python3 passes when that file
        // exists, and python3.12 is reported because it is neither the released value nor an
        // absolute path.
        if (std::find(released.begin(), released.end(), cmd) != released.end()) continue;
        if (!fs::path(cmd).is_absolute())
          problems.push_back(p + " 的 command 被改成了 " + cmd + "：既不是发行原值也不是绝对路径");
        else if (!is_file(cmd))
          problems.push_back(p + " 的 command 指向不存在的解释器 " + cmd);
      }
      // The difference has been dealt with, so the general mismatch message below must not follow.
      continue;
    }
    problems.push_back(p + " 的 sha256 对不上（清单 " + first12(want) + "…，磁盘 " + first12(disk) + "…）" +
                       (opt.installed ? "——发行文件被改过" : ""));
  }
  // Recomputed from the manifest's own entries, not from the disk, so an edited path, mode or hash
  // in the list shows even when the file was changed to match.
  std::vector<std::array<std::string, 3>> triples;
  for (const auto& f : m["files"])
    triples.push_back({f["path"].get<std::string>(), f["mode"].get<std::string>(), f["sha256"].get<std::string>()});
  const std::string digest = m["content_digest"].get<std::string>();
  if (content_digest(triples) != digest)
    problems.push_back("清单的 content_digest 与它自己列的文件算不出同一个值（清单被改过）");
  // The test above shows only that the manifest agrees with itself; this one ties it to a value
  // the caller brings.
  if (opt.expect_content_digest && *opt.expect_content_digest != digest)
    problems.push_back("content_digest 对不上：清单 " + first12(digest) + "…，期望 " + first12(*opt.expect_content_digest) + "…");
  return problems;
}

}  // namespace quorvel::aihosts::pluginmanifest
