/*
 * Keeps copies of one skill tree in editor folders under the home directory and remembers nothing
 * about them between calls: the state of a copy is read back from disk. tree_sha256 gives the
 * source and a copy comparable digests, the record inside a copy stores the digest it was written
 * with, and classify sets these against each other. install_skill, skill_state and remove_skill
 * act on classify's answer, and write_one swaps in a new copy through a temporary sibling folder.
 * run_script_cli stands apart and shares only the lookup of the source tree.
 */
#include "quorvel/aihosts/hostskills.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/ai/agents/agentplatform.h"
#include "quorvel/base/brand.h"
#include "quorvel/envs/runtime.h"
#include "quorvel_mcp/guide.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>

namespace quorvel::aihosts::hostskills {

namespace {

namespace ap = agentplatform;

fs::path home() { return fs::path(ap::home()); }

const std::map<std::string, std::vector<std::string>>& folder_table() {
  static const std::map<std::string, std::vector<std::string>> t = {
      {"claude-code", {".claude/skills"}}, {"cursor", {".cursor/skills"}},
      {"vscode", {".copilot/skills"}},     {"zcode", {".zcode/skills"}},
      {"antigravity", {".gemini/config/skills"}},
      {"trae", {".trae-cn/skills", ".trae/skills"}},
      {"workbuddy", {".workbuddy/skills"}}};
  return t;
}

// copy_tree and tree_sha256 both use these two filters and must keep doing so, because write_one
// compares the digest of the source with that of the fresh copy. They also let a copy stay
// unmodified after Python has left bytecode caches in it.
bool skipped_dir(const fs::path& p) { return p.filename() == "__pycache__"; }
bool skipped_file(const fs::path& p) { return core::ends_with(p.filename().string(), ".pyc"); }

std::string joined(const std::vector<fs::path>& paths) {
  std::vector<std::string> s;
  for (const auto& p : paths) s.push_back(p.string());
  return core::join(s, "；");
}

struct Record {
  std::string sha256;
  std::string version;
};

// Gives nothing when the record cannot be read, is not a JSON object, has another schema or
// writer, or lacks sha256. classify then calls the folder modified, so loosening a check here
// widens what remove_skill may delete.
std::optional<Record> read_record(const fs::path& copy) {
  auto text = atomicio::try_read_file(copy / RECORD_FILE);
  if (!text) return std::nullopt;
  auto v = core::try_parse_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  if (core::json_at(*v, "schema") != Json(1) || core::json_at(*v, "written_by") != Json(WRITTEN_BY)) return std::nullopt;
  auto sha = core::json_text(*v, "sha256");
  if (!sha) return std::nullopt;
  return Record{*sha, core::json_str(*v, "version")};
}

// Copies the source tree, leaving out caches and records; a link is copied
// as what it points to.
void copy_tree(const fs::path& from, const fs::path& to) {
  core::makefolders::make(to);
  for (fs::directory_iterator it(from), end; it != end; ++it) {
    const fs::path& p = it->path();
    fs::path dest = to / p.filename();
    if (it->is_directory()) {  // follows a link to a folder
      if (skipped_dir(p)) continue;
      copy_tree(p, dest);
    } else {
      if (skipped_file(p) || p.filename() == RECORD_FILE) continue;
      fs::copy_file(p, dest, fs::copy_options::overwrite_existing);
    }
  }
}

std::string record_text(const std::string& digest) {
  Json r{{"schema", 1}, {"version", std::string(brand::VERSION).empty() ? "0" : brand::VERSION},
         {"sha256", digest}, {"written_by", WRITTEN_BY}};
  return atomicio::dumps_json(r, 2) + "\n";
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Writes one copy whole: the path holds the complete new copy or the
// untouched old one, never a half-written folder. Throws with the reason.
void write_one(const fs::path& source, const std::string& digest, const fs::path& copy) {
  fs::path parent = copy.parent_path();
  core::makefolders::make(parent);
  const std::string pid = std::to_string(::getpid());
  // Both names sit beside the copy, so the renames stay within one parent folder. For process 4242
  // they are .quorvel-figure.tmp-4242 and .quorvel-figure.old-4242.
  fs::path tmp = parent / ("." + std::string(SKILL_NAME) + ".tmp-" + pid);
  fs::path old = parent / ("." + std::string(SKILL_NAME) + ".old-" + pid);
  remove_quietly(tmp);
  remove_quietly(old);
  // Declared before the copying starts, so a throw from a later step also clears up. After a
  // successful swap tmp is gone and old holds the replaced copy.
  struct Cleanup {
    fs::path tmp, old;
    ~Cleanup() {
      remove_quietly(old);
      remove_quietly(tmp);
    }
  } cleanup{tmp, old};
  copy_tree(source, tmp);
  atomicio::write_bytes(tmp / RECORD_FILE, record_text(digest), std::nullopt, false);
  // Hashes what reached the disk while the destination is still untouched, so an incomplete copy
  // stops here. The record is already inside, but tree_sha256 leaves out the one at the root.
  if (tree_sha256(tmp) != digest) throw std::runtime_error("写出来的内容和来源不一致");
  std::error_code ec;
  bool had = fs::symlink_status(copy, ec).type() != fs::file_type::not_found && !ec;
  // A folder cannot be renamed over one that has content, so the old copy has to step aside first.
  if (had) fs::rename(copy, old);
  try {
    fs::rename(tmp, copy);
  } catch (...) {
    if (had) fs::rename(old, copy, ec);
    throw;
  }
}

}  // namespace

bool supports(const std::string& host) { return folder_table().count(host) > 0; }

bool builtin(const std::string& host) { return host == "claude-desktop"; }

// Empty for an unknown host, and for trae when neither editor folder exists. For the other hosts
// the folder is returned whether or not it exists, since write_one creates it.
std::vector<fs::path> skill_folders(const std::string& host) {
  std::vector<fs::path> out;
  auto it = folder_table().find(host);
  if (it == folder_table().end()) return out;
  const fs::path h = home();
  for (const auto& rel : it->second) {
    if (host == "trae") {
      std::error_code ec;
      fs::path editor = h / fs::path(rel).parent_path();
      if (!fs::is_directory(editor, ec)) continue;
    }
    out.push_back(h / rel);
  }
  return out;
}

std::optional<fs::path> skill_source() {
  if (auto d = mcp::guide::skill_dir()) return fs::path(*d);
  return std::nullopt;
}

// Hashes relative names, lengths and contents, so equal trees give equal digests wherever they
// lie. Empty folders add nothing, and a link counts by its target text.
std::string tree_sha256(const fs::path& root) {
  std::vector<std::pair<std::string, fs::path>> entries;
  fs::recursive_directory_iterator it(root), end;  // never follows links
  for (; it != end; ++it) {
    const fs::path& p = it->path();
    fs::file_status st = it->symlink_status();
    if (st.type() == fs::file_type::directory) {
      if (skipped_dir(p)) it.disable_recursion_pending();
      continue;
    }
    std::string rel = p.lexically_relative(root).generic_string();
    if (rel == RECORD_FILE || skipped_file(p)) continue;
    entries.emplace_back(rel, p);
  }
  // Directory iteration has no fixed order, so the digest depends on this sort.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  core::Sha256 h;
  for (const auto& [rel, p] : entries) {
    std::string data;
    if (fs::is_symlink(fs::symlink_status(p))) data = "L" + fs::read_symlink(p).string();
    else data = "F" + atomicio::read_file(p);
    h.update(rel);
    // The length 1 is needed because the bare literal would convert to an empty view. A file a.txt
    // holding A goes in as a.txt, NUL, 2, NUL, FA; the 2 counts the leading F.
    h.update(std::string_view("\0", 1));
    h.update(std::to_string(data.size()));
    h.update(std::string_view("\0", 1));
    h.update(data);
  }
  return h.hex_digest();
}

// Without a source digest an unchanged copy comes out as stale. That is enough for remove_skill,
// which only has to tell missing and modified from the rest.
std::string classify(const fs::path& copy, const std::optional<std::string>& source_digest) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(copy, ec);
  if (ec || st.type() == fs::file_type::not_found) return "missing";
  if (st.type() != fs::file_type::directory) return "modified";
  auto rec = read_record(copy);
  if (!rec) return "modified";
  try {
    if (tree_sha256(copy) != rec->sha256) return "modified";
  } catch (const std::exception&) {
    // A tree that cannot be read in full cannot be shown to be unchanged, so it is treated as
    // changed.
    return "modified";
  }
  if (source_digest && *source_digest == rec->sha256) return "current";
  return "stale";
}

std::string skill_state(const std::string& host) {
  if (builtin(host)) return "builtin";
  auto folders = skill_folders(host);
  if (folders.empty()) return "missing";
  std::optional<std::string> digest;
  if (auto src = skill_source()) {
    try {
      digest = tree_sha256(*src);
    } catch (const std::exception&) {
    }
  }
  std::vector<std::string> classes;
  for (const auto& f : folders) classes.push_back(classify(f / SKILL_NAME, digest));
  // The first rank found in any folder speaks for the host: with one trae copy current and the
  // other missing, the answer is missing.
  for (const char* rank : {"modified", "stale", "missing"})
    if (std::find(classes.begin(), classes.end(), rank) != classes.end()) return rank;
  return "current";
}

// The source digest is taken once and serves the comparison, the record and the check after
// copying. A failed write returns at once, and copies already written to earlier folders stay.
SkillResult install_skill(const std::string& host, bool force) {
  if (builtin(host)) return {true, "builtin", true, "这个编辑器没有技能目录，AI 用 quorvel_guide 读说明", ""};
  if (!supports(host)) return {true, "none", true, "", ""};
  auto folders = skill_folders(host);
  if (folders.empty()) return {true, "none", true, "没找到这个编辑器的技能目录", ""};
  auto source = skill_source();
  if (!source) return {false, "failed", false, "这份 Quorvel 里没有技能文件", "skill_source_missing"};
  std::string digest;
  try {
    digest = tree_sha256(*source);
  } catch (const std::exception& e) {
    return {false, "failed", false, source->string() + "：" + e.what(), "skill_source_missing"};
  }
  std::vector<fs::path> copies;
  size_t kept = 0, skipped = 0;
  bool updated = false;
  for (const auto& folder : folders) {
    fs::path copy = folder / SKILL_NAME;
    copies.push_back(copy);
    std::string cls = classify(copy, digest);
    if (cls == "modified") {
      std::error_code ec;
      // Even force covers only a real folder; a link or plain file in the copy's place is kept.
      bool real_folder = fs::symlink_status(copy, ec).type() == fs::file_type::directory;
      if (!force || !real_folder) {
        ++kept;
        continue;
      }
    }
    if (cls == "current") {
      ++skipped;
      continue;
    }
    try {
      write_one(*source, digest, copy);
    } catch (const std::exception& e) {
      return {false, "failed", false, copy.string() + "：" + e.what(), "skill_write_failed"};
    }
    if (cls != "missing") updated = true;
  }
  std::string detail = joined(copies);
  // folders was not empty, so a count of 0 cannot match here. With two folders, one kept and one
  // current, neither full count matches and the answer is modified with skipped false.
  if (skipped == copies.size()) return {true, "skipped", true, detail, ""};
  if (kept == copies.size()) return {true, "modified", true, detail + "（内容被改过或不是 Quorvel 写的，没有覆盖）", ""};
  if (kept > 0) return {true, "modified", false, detail + "（其中有改过的目录没有覆盖）", ""};
  return {true, updated ? "updated" : "written", false, detail, ""};
}

SkillResult remove_skill(const std::string& host) {
  if (!supports(host)) return {true, "none", true, "", ""};
  std::vector<fs::path> kept, removed;
  for (const auto& folder : skill_folders(host)) {
    fs::path copy = folder / SKILL_NAME;
    std::string cls = classify(copy, std::nullopt);
    if (cls == "missing") continue;
    if (cls == "modified") {
      kept.push_back(copy);
      continue;
    }
    std::error_code ec;
    fs::remove_all(copy, ec);
    if (ec) return {false, "failed", false, copy.string() + "：" + ec.message(), "skill_write_failed"};
    removed.push_back(copy);
  }
  // One kept folder is enough for modified; skipped is then true only if nothing was removed.
  if (!kept.empty())
    return {true, "modified", removed.empty(), "保留（内容被改过或不是 Quorvel 写的）：" + joined(kept), ""};
  if (removed.empty()) return {true, "none", true, "本来就没有", ""};
  return {true, "removed", false, joined(removed), ""};
}

// Takes the first record with a version, in table order, and compares no digests, so an edited
// copy still reports the version it was written with.
std::optional<std::string> installed_version(const std::string& host) {
  for (const auto& folder : skill_folders(host)) {
    auto rec = read_record(folder / SKILL_NAME);
    if (rec && !rec->version.empty()) return rec->version;
  }
  return std::nullopt;
}

int run_script_cli(const std::vector<std::string>& args) {
  auto line = [](const char* code, const char* error) {
    Json j{{"ok", false}, {"error_code", code}, {"error", error}};
    std::string s = core::dump_json(j) + "\n";
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
    return 2;
  };
  static const std::vector<std::string> names = {"prefs", "handoff", "update_check"};
  const std::string name = args.empty() ? std::string() : args[0];
  // The name must be in the fixed list before it becomes part of a path. Missing arguments give an
  // empty name, which is refused here too, so args.begin() + 1 below is valid.
  if (std::find(names.begin(), names.end(), name) == names.end())
    return line("skill_script_unknown", "只认 prefs / handoff / update_check");
  auto source = skill_source();
  std::error_code ec;
  fs::path script = source ? *source / "scripts" / (name + ".py") : fs::path();
  if (!source || !fs::is_regular_file(script, ec)) return line("skill_source_missing", "这份 Quorvel 里没有技能脚本");
  auto python = runtime::bundled_python();
  if (!python) return line("skill_source_missing", "这份 Quorvel 里没有能跑技能脚本的 Python");
  // The interpreter runs the script as its main program with the script's
  // folder first on its import path, and turns its exit value into the exit
  // code (none 0, an integer itself, anything else printed and 1).
  core::SpawnOptions o;
  // The -s option keeps the user's own site-packages folder off the import path.
  o.argv = {*python, "-s", script.string()};
  o.argv.insert(o.argv.end(), args.begin() + 1, args.end());
  o.stdin_mode = core::Stdio::Inherit;
  o.stdout_mode = core::Stdio::Inherit;
  o.stderr_mode = core::Stdio::Inherit;
  o.new_process_group = false;
  try {
    auto p = core::Process::spawn(o);
    int rc = p.wait();
    return rc < 0 ? 1 : rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

}  // namespace quorvel::aihosts::hostskills
