/*
 * Keeps a working copy of the bundled tutorial project under the data folder and checks the
 * bundled resources themselves. The resource files are hashed into a manifest and the manifest
 * into a short digest; version and digest together name the folder of the copy, so changed
 * resources get a new folder. ensure_tutorial_copy holds a file lock while it either restores
 * missing files or builds a full copy beside the old one and swaps it in by renaming. copy_status
 * reports on the same folder without changing it, and validate_tutorial_resources gathers its
 * findings as a list of messages.
 */
#include "quorvel/project/open/tutorial.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/pyast/decode.h"
#include "quorvel/pyast/walk.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/base/config.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>
#include <unistd.h>

namespace quorvel::tutorial {

namespace {

// An empty value means the real folder is looked up. No lock guards it, so set it before other
// threads ask for the resource root.
std::optional<fs::path>& root_override() {
  static std::optional<fs::path> root;
  return root;
}

// Python's str() of a JSON value, as messages show found values.
std::string py_str(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// A number written as 1.0 parses as a float and is refused, so schema and version have to be
// written without a decimal point.
bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }
bool non_empty_string(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// Python's repr of a sorted list of texts: ['a', 'b'].
std::string py_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

// Hashes in blocks of 64 KiB, so memory use does not grow with the file. A file of 150000 bytes is
// read as 65536, 65536 and 18928.
std::string file_sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), p.string());
  core::Sha256 h;
  std::string buf(65536, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last, short read sets the fail bit although it did deliver bytes, so gcount decides what
    // is hashed, not the state of the stream.
    if (in.gcount() > 0) h.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // The loop ends on a read error just as it does at the end of the file. Without this check the
  // hash of a partly read file would pass for the real one.
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), p.string());
  return h.hex_digest();
}

// A file held by another program: on this platform a permission error.
bool in_use(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}
// File system exceptions are system errors and are judged by their code; any other exception
// counts as not in use.
bool in_use(const std::exception& e) {
  if (auto* se = dynamic_cast<const std::system_error*>(&e)) return in_use(se->code());
  return false;
}

std::string random8() { return core::random_hex(4); }

// For clean-up where a failure must not hide the real outcome. What stays behind here carries the
// .Tutorial- prefix, and the next ensure_tutorial_copy tries again to remove it.
void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

void copy_file_to(const fs::path& src, const fs::path& dest) {
  core::makefolders::make(dest.parent_path());
  fs::copy_file(src, dest, fs::copy_options::overwrite_existing);
}

// Any exception means no, whatever its type, so callers get a plain answer for a missing,
// unreadable or malformed registry alike.
bool registry_loads(const fs::path& dir) {
  try {
    registry::Registry r;
    r.load(dir);
    return true;
  } catch (...) {
    return false;
  }
}

// Looks only at presence, never at content, so a file the user has edited is not listed and a
// repair leaves it alone. A folder standing where a file belongs does count as missing.
std::vector<std::string> missing_files(const std::map<std::string, fs::path>& files, const fs::path& dest) {
  std::vector<std::string> out;
  for (const auto& [rel, _] : files) {
    std::error_code ec;
    if (!fs::is_regular_file(dest / fs::path(rel), ec)) out.push_back(rel);
  }
  return out;
}

// files holds the hashes of the bundled resources, not of what is in the copy now. The record lies
// beside the Tutorial folder, so it is not part of the project the user opens.
void write_record(const fs::path& version_dir, long long version, const std::string& digest,
                  const std::map<std::string, std::string>& manifest) {
  Json record = Json::object();
  record["tutorial_version"] = version;
  record["resource_digest"] = digest;
  record["copied_at"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  Json files = Json::object();
  for (const auto& [rel, sha] : manifest) files[rel] = sha;
  record["files"] = files;
  atomicio::write_json(version_dir / "state.json", record, 1);
}

std::vector<std::string> all_keys(const std::map<std::string, fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& [rel, _] : files) out.push_back(rel);
  return out;
}

Json string_list(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

// The first page's width and height in points, through the PDF back end.
std::pair<double, double> first_page_size(const fs::path& pdf) {
  // A PDF without pages gives 0 by 0, which the validation reports as an unreadable size. The box
  // holds two corners that need not start at zero: 10, 20, 310, 220 gives 300 by 200.
  QPDF q;
  q.setSuppressWarnings(true);
  q.processFile(pdf.string().c_str());
  auto pages = QPDFPageDocumentHelper(q).getAllPages();
  if (pages.empty()) return {0, 0};
  auto box = pages.front().getMediaBox().getArrayAsRectangle();
  return {box.urx - box.llx, box.ury - box.lly};
}

// Tells whether an absolute path could begin at i, which must be inside the text. Three forms
// count: a slash followed by a letter or underscore, "~/", and a drive letter with colon and
// backslash. "//" and "/2" do not match, so comments and divisions pass.
bool abs_path_start(const std::string& t, size_t i) {
  if (t[i] == '/' && i + 1 < t.size()) {
    unsigned char c = static_cast<unsigned char>(t[i + 1]);
    return std::isalpha(c) || c == '_';
  }
  if (t[i] == '~') return i + 1 < t.size() && t[i + 1] == '/';
  if (std::isalpha(static_cast<unsigned char>(t[i])))
    return i + 2 < t.size() && t[i + 1] == ':' && t[i + 2] == '\\';
  return false;
}

bool holds_absolute_path(const std::string& t) {
  for (size_t i = 0; i < t.size(); ++i) {
    bool boundary = i == 0;
    if (!boundary) {
      char p = t[i - 1];
      boundary = p == '\n' || p == '"' || p == '\'' || p == '=' || p == '(' || p == ' ' || p == '\t' ||
                 p == '\r' || p == '\f' || p == '\v';
    }
    if (boundary && abs_path_start(t, i)) return true;
  }
  return false;
}

// Only s is folded to lower case, so suffix must already be lower case: "DATA.CSV" matches ".csv",
// but nothing would ever match ".CSV".
bool ends_with_ci(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t k = 0; k < suffix.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - suffix.size() + k])) != suffix[k]) return false;
  return true;
}

}  // namespace

void set_resource_root_for_tests(const std::optional<fs::path>& root) { root_override() = root; }

// Climbs from the folder of the running executable: for /opt/app/bin/tool it tries /opt/app/bin,
// /opt/app, /opt and /, each with resources/tutorial_project added, and takes the first that
// exists.
fs::path resource_root() {
  if (root_override()) return *root_override();
  const fs::path rel = fs::path("resources") / "tutorial_project";
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (fs::path dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (fs::is_directory(dir / rel, ec)) return dir / rel;
      // The root folder is its own parent, so without this the loop would never end.
      if (dir == dir.parent_path()) break;
    }
    // Nothing was found, so the returned path does not exist. resource_files then gives an empty
    // map, and callers report the resources as missing.
    return exe.parent_path() / rel;
  }
  return rel;
}

// Walks the tree with its own stack and keys each file by its path relative to the base, with
// forward slashes. The map sorts the keys, so the digest made from them does not depend on the
// order in which the file system lists a folder. A missing base gives an empty map, not an error.
std::map<std::string, fs::path> resource_files(const std::optional<fs::path>& root) {
  const fs::path base = root ? *root : resource_root();
  std::map<std::string, fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return out;
  std::vector<std::pair<fs::path, std::string>> stack{{base, ""}};
  while (!stack.empty()) {
    // Copied, not referenced, because pop_back destroys the element on the next line.
    auto [dir, prefix] = stack.back();
    stack.pop_back();
    std::vector<fs::directory_entry> entries;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(*it);
    for (const auto& e : entries) {
      const std::string name = e.path().filename().string();
      // Skips hidden files and, since they are never pushed, everything inside hidden folders.
      // With the Python cache files left out below as well, running the scripts in place does not
      // change the digest.
      if (name.empty() || name[0] == '.') continue;
      std::error_code sec;
      if (e.is_directory(sec)) {
        if (name != "__pycache__") stack.push_back({e.path(), prefix + name + "/"});
      } else if (e.is_regular_file(sec)) {
        const std::string ext = e.path().extension().string();
        if (ext == ".pyc" || ext == ".pyo") continue;
        out[prefix + name] = e.path();
      }
    }
  }
  return out;
}

std::map<std::string, std::string> resource_manifest(const std::optional<fs::path>& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, path] : resource_files(root)) out[rel] = file_sha256(path);
  return out;
}

// Hashes path, zero byte, file hash and newline for each file, so renaming, adding, removing or
// changing a file gives another digest. Pass a manifest that is already at hand; without one,
// every resource file is read again.
std::string resource_digest(const std::optional<std::map<std::string, std::string>>& manifest) {
  const auto m = manifest ? *manifest : resource_manifest();
  core::Sha256 h;
  for (const auto& [rel, sha] : m) {
    h.update(rel);
    // The length is given because a zero byte ends a plain C string, and the separator would
    // vanish from the hash.
    h.update(std::string_view("\0", 1));
    h.update(sha);
    h.update("\n");
  }
  return h.hex_digest().substr(0, 12);
}

// Collects all problems it can reach instead of stopping at the first; an empty list means the
// metadata can be used. Later code reads these fields without testing their types again, so a
// check dropped here turns into an exception there.
std::vector<std::string> check_metadata(const Json& meta) {
  if (!meta.is_object()) return {"tutorial_meta.json 不是 JSON 对象"};
  std::vector<std::string> p;
  // A missing key reads as null, so it fails the same type check as a wrong value and is shown as
  // None in the message.
  auto get = [&](const char* k) { return meta.contains(k) ? meta[k] : Json(); };
  const Json schema = get("schema");
  if (!(is_int(schema) && schema.get<long long>() == META_SCHEMA))
    p.push_back("tutorial_meta.json schema 应为 1，实际 " + py_str(schema));
  const Json version = get("tutorial_version");
  if (!(is_int(version) && version.get<long long>() >= 1))
    p.push_back("tutorial_version 应为 ≥1 的整数，实际 " + py_str(version));
  for (const char* k : {"project_name", "document_name"})
    if (!non_empty_string(get(k))) p.push_back(std::string(k) + " 缺失或不是非空字符串");
  const Json doc_id = get("document_id");
  bool id_ok = non_empty_string(doc_id);
  if (id_ok)
    for (unsigned char c : doc_id.get<std::string>())
      if (!(std::isalnum(c) || c == '_' || c == '-')) id_ok = false;
  if (!id_ok) p.push_back("document_id 必须只含字母 / 数字 / 下划线 / 连字符，实际 " + py_str(doc_id));
  const Json stems = get("expected_stems");
  bool stems_ok = stems.is_array();
  if (stems_ok)
    for (const auto& s : stems) stems_ok = stems_ok && non_empty_string(s);
  if (!stems_ok) p.push_back("expected_stems 必须是非空字符串列表");
  const Json prefs = get("editable_role_preferences");
  bool prefs_ok = prefs.is_array();
  if (prefs_ok)
    for (const auto& s : prefs) prefs_ok = prefs_ok && s.is_string();
  // Unlike expected_stems, this list may hold empty strings.
  if (!prefs_ok) p.push_back("editable_role_preferences 必须是字符串列表");
  const Json panels = get("panels");
  if (!panels.is_array() || panels.size() < 2) {
    p.push_back("panels 至少要有两张（教程要演示多选排列）");
  } else {
    for (size_t i = 0; i < panels.size(); ++i) {
      const Json& panel = panels[i];
      const std::string at = "panels[" + std::to_string(i) + "]";
      if (!panel.is_object()) {
        p.push_back(at + " 不是对象");
        // The field checks below need an object, so this panel gets just the one message.
        continue;
      }
      for (const char* k : {"key", "file", "stem", "script"})
        if (!panel.contains(k) || !non_empty_string(panel[k])) p.push_back(at + "." + k + " 缺失");
      if (!panel.contains("editable_roles") || !panel["editable_roles"].is_array())
        p.push_back(at + ".editable_roles 必须是列表");
    }
  }
  return p;
}

// Separates two failures by their code: tutorial_resources_missing when the file cannot be read,
// tutorial_resources_invalid when it is not JSON or check_metadata objects. What it returns has
// passed those checks.
Json tutorial_metadata() {
  const fs::path path = resource_root() / META_FILENAME;
  std::string text;
  try {
    text = atomicio::read_file(path);
  } catch (const std::exception& e) {
    throw TutorialError("tutorial_resources_missing", std::string("教程资源读不到：") + e.what());
  }
  Json meta;
  try {
    meta = Json::parse(text);
  } catch (const std::exception& e) {
    throw TutorialError("tutorial_resources_invalid", std::string("教程元数据不是合法 JSON：") + e.what());
  }
  const auto problems = check_metadata(meta);
  if (!problems.empty()) throw TutorialError("tutorial_resources_invalid", join(problems, "；"));
  return meta;
}

fs::path tutorial_root() { return config::data_path({"tutorial"}); }

// Version 3 with digest ab12cd34ef56 gives v3-ab12cd34ef56. New resources therefore get a folder
// of their own even when nobody raises the version.
std::string version_dirname(long long version, const std::string& digest) {
  return "v" + std::to_string(version) + "-" + digest;
}

// Leaving out an argument costs a fresh read of the metadata or a hash over all resources, so
// callers that have the values pass them on.
fs::path tutorial_version_dir(const std::optional<Json>& meta, const std::optional<std::string>& digest) {
  const Json m = meta ? *meta : tutorial_metadata();
  const std::string d = digest ? *digest : resource_digest();
  return tutorial_root() / version_dirname(m["tutorial_version"].get<long long>(), d);
}

fs::path tutorial_destination(const std::optional<Json>& meta, const std::optional<std::string>& digest) {
  return tutorial_version_dir(meta, digest) / "Tutorial";
}

// A marker file that says old tutorial layouts still await cleaning up. ensure_tutorial_copy
// writes it before a new copy goes into place and leaves it there after success.
fs::path cleanup_pending_path() { return config::data_path({"state", "tutorial-cleanup-pending"}); }

// Resolves symlinks, so processes that reach the data folder by different routes lock the same
// file. If that fails, the path is used as configured.
fs::path tutorial_lock_path() {
  std::error_code ec;
  fs::path data = fs::weakly_canonical(config::data_dir(), ec);
  if (ec) data = config::data_dir();
  return data / "state" / "tutorial.lock";
}

// Brings both paths into one normal form before comparing them. Any error gives false, so a path
// that cannot be resolved is treated as not belonging to the tutorial.
bool is_tutorial_path(const fs::path& path) {
  try {
    auto identity = [](const fs::path& p) {
      std::error_code ec;
      fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
      if (ec) throw std::system_error(ec);
      return config::normalize_path_identity(config::normal_path(r.string()));
    };
    const std::string root = identity(tutorial_root());
    const std::string target = identity(path);
    // The added slash keeps a sibling such as tutorial-old from matching by its prefix.
    return target == root || target.rfind(root + "/", 0) == 0;
  } catch (...) {
    return false;
  }
}

// Works only between threads of this process and may be taken again by the thread that holds it.
// ensure_tutorial_copy takes the file lock, not this one.
std::recursive_mutex& tutorial_lock() {
  static std::recursive_mutex lock;
  return lock;
}

namespace {
std::mutex& port_mutex() {
  static std::mutex m;
  return m;
}
// Touched only while port_mutex is held.
LayoutSessionPort& port_slot() {
  static LayoutSessionPort port;
  return port;
}
}  // namespace

void set_layout_session_port(LayoutSessionPort port) {
  std::lock_guard<std::mutex> g(port_mutex());
  port_slot() = std::move(port);
}

// Copies the port under the lock and fills the gaps in the copy, so both functions can always be
// called, the stored port stays as it was set, and neither function runs with the mutex held.
LayoutSessionPort layout_session_port() {
  LayoutSessionPort port;
  {
    std::lock_guard<std::mutex> g(port_mutex());
    port = port_slot();
  }
  if (!port.delete_slot) {
    port.delete_slot = [](const fs::path& slot, std::vector<std::string>& cleared) {
      std::error_code ec;
      // remove gives false without an error when there was nothing to delete. That still counts as
      // success below, but the name is added to cleared only when a file really went.
      if (fs::remove(slot, ec)) {
        cleared.push_back(slot.filename().string());
        return true;
      }
      if (!ec) return true;  // already gone
      log::warning("quorvel.tutorial", "重置教程：清不掉 %s（%s）", slot.string(), ec.message());
      return false;
    };
  }
  if (!port.forget_project) port.forget_project = [](const std::string&, const std::string&) {};
  return port;
}

// Lists the layouts the user saved in the example project, leaving out the bundled document. No
// value means it could not be determined, which is not the same as an empty list:
// ensure_tutorial_copy refuses a confirmed reset in that case instead of losing layouts it could
// not see. A stem found in both folders is listed twice.
std::optional<std::vector<std::string>> saved_layouts(const fs::path& dest, const Json& meta) {
  try {
    const std::string own = meta.value("document_name", std::string());
    std::vector<std::string> names;
    for (const char* folder : {"quorvelfile", "canvases"}) {
      const fs::path dir = dest / folder;
      std::error_code ec;
      auto st = fs::status(dir, ec);
      // A folder that is not there simply holds no layouts; any other error leaves the answer
      // open.
      if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return std::nullopt;
      if (!fs::exists(st)) continue;
      std::vector<fs::path> entries;
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        entries.push_back(it->path());
      // A listing that broke off could hide a layout, so the names gathered so far are not
      // returned.
      if (ec) return std::nullopt;
      for (const auto& e : entries) {
        if (e.extension().string() != ".json") continue;
        const std::string stem = e.stem().string();
        if (stem == own || !layoutdoc::is_user_document_stem(stem)) continue;
        std::error_code qec;
        auto est = fs::status(e, qec);
        // The file vanished between the listing and this query, so it is no longer a layout.
        if (qec == std::errc::no_such_file_or_directory) continue;
        if (qec) return std::nullopt;
        if (fs::is_regular_file(est)) names.push_back(stem);
      }
    }
    // Sorted because the reset compares this list element by element with a sorted expectation.
    std::sort(names.begin(), names.end());
    return names;
  } catch (...) {
    return std::nullopt;
  }
}

// Measures the copy that belongs to the current resources; a copy made from other resources lies
// in another version folder and is not looked at. All resource files are hashed on each call to
// find that folder.
Json copy_status(const std::optional<Json>& meta_in) {
  const Json meta = meta_in ? *meta_in : tutorial_metadata();
  const auto files = resource_files();
  std::map<std::string, std::string> manifest;
  for (const auto& [rel, path] : files) manifest[rel] = file_sha256(path);
  const std::string digest = resource_digest(manifest);
  const fs::path dest = tutorial_destination(meta, digest);
  Json out = Json::object();
  std::error_code ec;
  auto st = fs::status(dest, ec);
  // Something other than a folder at this path also counts as no copy.
  const bool absent = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
                      (!ec && !fs::is_directory(st));
  // The folder cannot be examined. It is reported as existing with layouts null, so a caller
  // cannot take it for an empty place without user work.
  if (ec && !absent) {
    out["exists"] = true;
    out["complete"] = false;
    out["missing"] = string_list(all_keys(files));
    out["registry_ok"] = false;
    out["layouts"] = nullptr;
  } else if (absent) {
    out["exists"] = false;
    out["complete"] = false;
    out["missing"] = string_list(all_keys(files));
    out["registry_ok"] = false;
    out["layouts"] = Json::array();
  } else {
    const auto missing = missing_files(files, dest);
    const bool reg = registry_loads(dest);
    out["exists"] = true;
    // Having every file is not enough: a registry that does not load also makes the copy
    // incomplete.
    out["complete"] = missing.empty() && reg;
    out["missing"] = string_list(missing);
    out["registry_ok"] = reg;
    auto layouts = saved_layouts(dest, meta);
    out["layouts"] = layouts ? string_list(*layouts) : Json(nullptr);
  }
  out["version"] = meta["tutorial_version"];
  out["resource_digest"] = digest;
  return out;
}

// Without reset, an existing copy is only repaired and files that are present keep their content.
// With reset, or when there is no copy yet, a full new one is built and swapped in.
// expected_layouts is what the user agreed to lose and matters only for a reset. Failures after
// the lock is taken carry a code that tells a file in use from other errors where the cause shows
// it.
TutorialProject ensure_tutorial_copy(bool reset, const std::optional<std::vector<std::string>>& expected_layouts) {
  const fs::path lock_path = tutorial_lock_path();
  // Built by a lambda called on the spot, so that a failed acquire can be turned into a
  // TutorialError while the lock itself lives until the function returns. Everything below depends
  // on holding it.
  core::FileLock lock = [&] {
    try {
      std::error_code ec;
      // The error is not looked at here; if the folder is missing, taking the lock is what fails.
      core::makefolders::make(lock_path.parent_path(), ec);
      return core::FileLock::acquire(lock_path, std::chrono::seconds(TUTORIAL_LOCK_TIMEOUT_S));
    } catch (const std::exception& e) {
      throw TutorialError("tutorial_locked", std::string("另一个 Quorvel 正在准备教程副本，稍后再试：") + e.what());
    }
  }();

  const Json meta = tutorial_metadata();
  const auto files = resource_files();
  if (files.empty()) throw TutorialError("tutorial_resources_missing", "包内没有教程资源目录");
  std::map<std::string, std::string> manifest;
  for (const auto& [rel, path] : files) manifest[rel] = file_sha256(path);
  const std::string digest = resource_digest(manifest);
  const long long version = meta["tutorial_version"].get<long long>();
  const fs::path version_dir = tutorial_root() / version_dirname(version, digest);
  const fs::path dest = version_dir / "Tutorial";

  TutorialProject result;
  result.path = dest;
  result.version = version;
  result.resource_digest = digest;
  result.metadata = meta;

  std::error_code ec;
  if (fs::is_directory(version_dir, ec)) {
    // Gathered first and deleted afterwards, because removing entries during the walk would change
    // the folder under the iterator. The prefix matches both the .tmp and the .old folders of a
    // run that was cut short.
    std::vector<fs::path> leftovers;
    for (auto it = fs::directory_iterator(version_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code dec;
      if (it->path().filename().string().rfind(".Tutorial-", 0) == 0 && it->is_directory(dec))
        leftovers.push_back(it->path());
    }
    for (const auto& p : leftovers) remove_tree_quietly(p);
  }

  // Checked under the lock and before the copy is moved. If the user confirmed losing layouts A
  // and B and has since saved C, the lists differ and the reset stops. A list that cannot be
  // determined stops it too.
  if (reset && expected_layouts) {
    auto now = saved_layouts(dest, meta);
    auto expected = *expected_layouts;
    std::sort(expected.begin(), expected.end());
    if (!now || *now != expected)
      throw TutorialError("tutorial_layouts_changed", "示例项目里的另存排版在确认之后有变化，重置未执行");
  }

  const bool exists = fs::is_directory(dest, ec);
  if (!reset && exists) {
    auto missing = missing_files(files, dest);
    // A registry that is present but does not load is replaced like a missing one. missing_files
    // lists it only when it is not a regular file, so it cannot be in the list twice.
    if (files.count(REGISTRY_FILENAME) && fs::is_regular_file(dest / REGISTRY_FILENAME, ec) && !registry_loads(dest))
      missing.push_back(REGISTRY_FILENAME);
    std::sort(missing.begin(), missing.end());
    for (const auto& rel : missing) {
      const fs::path target = dest / fs::path(rel);
      // The temporary file lies in the folder of its target, so the rename stays on one file
      // system and a half-written file never carries the real name.
      const fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + random8() + ".tmp");
      try {
        copy_file_to(files.at(rel), tmp);
        fs::rename(tmp, target);
      } catch (const std::exception& e) {
        std::error_code rec;
        fs::remove(tmp, rec);
        // Files restored before this one stay in place, so the next call has only the rest to do.
        throw TutorialError(in_use(e) ? "tutorial_locked" : "tutorial_copy_failed",
                            "修复教程文件 " + rel + " 失败：" + e.what());
      }
      result.repaired.push_back(rel);
    }
    try {
      // An intact copy keeps its old record, and with it the time of copying.
      if (!result.repaired.empty() || !fs::exists(version_dir / "state.json")) write_record(version_dir, version, digest, manifest);
    } catch (const std::exception& e) {
      throw TutorialError("tutorial_copy_failed", std::string("修复教程文件 state.json 失败：") + e.what());
    }
    return result;
  }

  // Built inside the version folder, on the same file system as its final place, so that a rename
  // can publish it whole. Until then nobody sees a partly filled Tutorial folder.
  const fs::path tmp = version_dir / (".Tutorial-" + random8() + ".tmp");
  try {
    core::makefolders::make(version_dir);
    fs::create_directory(tmp);
    for (const auto& [rel, src] : files) copy_file_to(src, tmp / fs::path(rel));
  } catch (const std::exception& e) {
    remove_tree_quietly(tmp);
    throw TutorialError("tutorial_copy_failed", std::string("复制教程项目失败：") + e.what());
  }

  std::optional<fs::path> old;
  if (exists) {
    const fs::path aside = version_dir / (".Tutorial-" + random8() + ".old");
    // Moved aside instead of deleted, so it can come back if a later step fails.
    fs::rename(dest, aside, ec);
    if (ec) {
      remove_tree_quietly(tmp);
      const std::string exc = std::system_error(ec).what();
      if (in_use(ec))
        throw TutorialError("tutorial_locked",
                            "教程项目里有文件正被其他程序占用（通常是打开着的 PDF 或文件夹预览），关掉之后再试：" + exc);
      throw TutorialError("tutorial_copy_failed", "无法替换旧的教程副本：" + exc);
    }
    old = aside;
  }
  // Undoes the move on the failure paths below. Does nothing when there was no old copy, and an
  // error here does not replace the one about to be thrown.
  auto put_old_back = [&] {
    if (old) {
      std::error_code bec;
      fs::rename(*old, dest, bec);
    }
  };

  const fs::path marker = cleanup_pending_path();
  // Remembered so that a failed swap takes back only a marker written by this call. One left from
  // an earlier call still stands for cleaning up that has not happened.
  const bool marker_was_there = fs::exists(marker, ec);
  try {
    core::makefolders::make(marker.parent_path());
    // Written before the swap, so whenever the new copy is visible the request to clean up its old
    // layouts is already on disk.
    atomicio::write_bytes(marker, "pending\n");
  } catch (const std::exception& e) {
    remove_tree_quietly(tmp);
    put_old_back();
    throw TutorialError("tutorial_copy_failed", std::string("无法记录教程旧排版清理：") + e.what());
  }

  // The new copy becomes visible with this one step. On failure the temporary folder goes first,
  // then the marker, and the old copy returns to its place.
  fs::rename(tmp, dest, ec);
  if (ec) {
    remove_tree_quietly(tmp);
    if (!marker_was_there) {
      std::error_code mec;
      fs::remove(marker, mec);
    }
    put_old_back();
    throw TutorialError(in_use(ec) ? "tutorial_locked" : "tutorial_copy_failed",
                        std::string("放置新的教程副本失败：") + std::system_error(ec).what());
  }

  try {
    write_record(version_dir, version, digest, manifest);
  } catch (const std::exception& e) {
    // The new copy is already in place and stays there; the old one set aside is left for the next
    // call to remove.
    throw TutorialError("tutorial_copy_failed", std::string("复制教程项目失败：") + e.what());
  }
  if (old) remove_tree_quietly(*old);
  // A reset with no earlier copy counts as created, so exactly one of the two flags is true on
  // this path.
  result.created = !old.has_value();
  result.reset = old.has_value();
  return result;
}

// Judges a script by its syntax tree without running it. It reports imports of network modules,
// calls to functions that read data, and texts that look like data files or lead out of the
// folder. rel serves only for the messages.
std::vector<std::string> script_problems(const std::string& rel, const std::string& text) {
  namespace py = quorvel::pyast;
  auto parsed = py::parse_source(text);
  if (!parsed.ok()) {
    std::string exc = parsed.refusal.message;
    if (parsed.refusal.lineno > 0) exc += " (" + rel + ", line " + std::to_string(parsed.refusal.lineno) + ")";
    // Without a tree there is nothing to walk, so the syntax error is the only finding.
    return {rel + " 编译失败：" + exc};
  }
  static const std::set<std::string> NET = {"http", "ftplib", "socket", "urllib", "requests"};
  static const std::set<std::string> READERS = {"get",       "load",       "open",       "post",       "loadtxt",
                                                "urlopen",   "fromfile",   "read_csv",   "read_json",  "genfromtxt",
                                                "read_excel", "read_table", "urlretrieve", "read_parquet"};
  static const std::vector<std::string> DATA = {".csv", ".tsv", ".npy",  ".npz", ".txt",    ".xlsx",   ".xls",
                                                ".h5",  ".hdf5", ".dat", ".pkl", ".pickle", ".parquet"};
  // Cuts a dotted name at the first dot, so urllib.request is judged as urllib; a name without a
  // dot stays whole.
  auto top = [](std::string_view name) { return std::string(name.substr(0, name.find('.'))); };
  std::vector<std::string> out;
  py::walk_breadth_first(parsed.tree->root, [&](const py::Node* n) {
    using K = py::Kind;
    if (n->kind == K::Import) {
      for (const py::Node* a : n->list(py::Import_f::names)) {
        std::string name(a->ident(py::alias_f::name));
        if (NET.count(top(name))) out.push_back(rel + " import 了网络模块 " + name);
      }
    } else if (n->kind == K::ImportFrom) {
      // A relative import such as "from . import x" names no module and is passed over.
      if (n->has_ident(py::ImportFrom_f::module)) {
        std::string name(n->ident(py::ImportFrom_f::module));
        if (NET.count(top(name))) out.push_back(rel + " import 了网络模块 " + name);
      }
    } else if (n->kind == K::Call) {
      const py::Node* f = n->node(py::Call_f::func);
      // Takes only the last part of the called name: open(...) gives open and np.loadtxt(...)
      // gives loadtxt. This also catches get on an ordinary dictionary. Other callees, such as the
      // result of another call, leave the name empty and match nothing.
      std::string name;
      if (f->kind == K::Name) name = f->ident(py::Name_f::id);
      else if (f->kind == K::Attribute) name = f->ident(py::Attribute_f::attr);
      if (READERS.count(name))
        out.push_back(rel + " 第 " + std::to_string(n->lineno) + " 行调用了 " + name + "()：教程脚本不许读外部数据");
    } else if (n->kind == K::Constant) {
      const py::Value* v = n->value(py::Constant_f::value);
      if (v && v->type == py::Value::Type::Str) {
        std::string s(v->text.view());
        // Finds "../x" and "a/../x"; two dots inside a name, as in "a..b", do not count.
        bool hit = s.rfind("../", 0) == 0 || s.find("/../") != std::string::npos;
        for (const auto& suf : DATA) hit = hit || ends_with_ci(s, suf);
        if (hit) out.push_back(rel + " 第 " + std::to_string(n->lineno) + " 行引用了外部数据 " + s);
      }
    }
    return true;
  });
  return out;
}

// Returns early where later checks would lack their basis: no files, no metadata, bad metadata, no
// usable registry. From then on it collects everything it finds. A file that cannot be read is
// thrown on as an exception instead of being listed, because that says nothing about the content.
std::vector<std::string> validate_tutorial_resources(const std::optional<fs::path>& root_in) {
  const fs::path base = root_in ? *root_in : resource_root();
  const auto files = resource_files(base);
  if (files.empty()) return {"教程资源目录不存在或为空：" + base.string()};
  if (!files.count(META_FILENAME)) return {std::string("缺少 ") + META_FILENAME};
  Json meta;
  try {
    // Only JSON errors are caught here, so a failed read passes through to the caller.
    meta = Json::parse(atomicio::read_file(files.at(META_FILENAME)));
  } catch (const nlohmann::json::exception& e) {
    return {std::string(META_FILENAME) + " 不是合法 JSON：" + e.what()};
  }
  auto problems = check_metadata(meta);
  if (!problems.empty()) return problems;
  if (!files.count(REGISTRY_FILENAME)) return {std::string("缺少 ") + REGISTRY_FILENAME};
  registry::Registry reg;
  try {
    reg.load_data(Json::parse(atomicio::read_file(files.at(REGISTRY_FILENAME))), REGISTRY_FILENAME);
  } catch (const std::system_error&) {
    // Has to come before the general handler, since a system error is also a std::exception and
    // would otherwise be reported as an invalid registry.
    throw;
  } catch (const std::exception& e) {
    return {std::string("注册表不合法：") + e.what()};
  }

  std::vector<std::string> p;
  const auto scripts = reg.all_scripts();
  // Lets the second loop check the scripts that lie in the folder unregistered without reporting
  // the registered ones twice.
  std::set<std::string> checked;
  for (const auto& script : scripts) {
    if (!files.count(script)) {
      p.push_back("注册表声明的脚本不存在：" + script);
      continue;
    }
    checked.insert(script);
    for (auto& s : script_problems(script, atomicio::read_file(files.at(script)))) p.push_back(s);
  }
  for (const auto& [rel, path] : files) {
    if (fs::path(rel).extension() == ".py" && !checked.count(rel))
      for (auto& s : script_problems(rel, atomicio::read_file(path))) p.push_back(s);
  }

  std::set<std::string> registered;
  for (const auto& script : scripts)
    for (const auto& stem : reg.stems_of(script)) registered.insert(stem);
  std::set<std::string> expected;
  for (const auto& s : meta["expected_stems"]) expected.insert(s.get<std::string>());
  // Compared as sets in both directions: a stem missing on either side is a problem, while order
  // and repeats are not.
  if (registered != expected)
    p.push_back("expected_stems " + py_list({expected.begin(), expected.end()}) + " 与注册表 " +
                py_list({registered.begin(), registered.end()}) + " 不一致");
  // A set, so a stem shared by several panels is named once.
  std::set<std::string> outside;
  for (const auto& panel : meta["panels"]) {
    const std::string stem = panel["stem"].get<std::string>();
    if (!expected.count(stem)) outside.insert(stem);
  }
  if (!outside.empty()) p.push_back("panels 里的 stem 不在 expected_stems 内：" + py_list({outside.begin(), outside.end()}));
  for (const auto& panel : meta["panels"]) {
    // These reads cannot fail, because check_metadata has already required all four fields to be
    // non-empty strings.
    const std::string key = panel["key"].get<std::string>(), file = panel["file"].get<std::string>(),
                      stem = panel["stem"].get<std::string>(), script = panel["script"].get<std::string>();
    if (file != stem + ".pdf") p.push_back("panels[" + key + "].file 应为 " + stem + ".pdf");
    if (std::find(scripts.begin(), scripts.end(), script) == scripts.end()) {
      p.push_back("panels[" + key + "].script " + script + " 不在注册表里");
    } else {
      auto outs = reg.stems_of(script);
      if (std::find(outs.begin(), outs.end(), stem) == outs.end())
        p.push_back("panels[" + key + "].stem " + stem + " 不是 " + script + " 的产物");
    }
  }
  for (const auto& stem : expected) {
    const std::string rel = stem + ".pdf";
    if (!files.count(rel)) {
      p.push_back("缺少 " + rel);
      continue;
    }
    try {
      auto [w, h] = first_page_size(files.at(rel));
      // Written as a negation so that a size that is not a number fails as well as zero or a
      // negative one.
      if (!(w > 0 && h > 0)) p.push_back(rel + " 读不出页面尺寸");
    } catch (const std::exception& e) {
      p.push_back(rel + " 不是可读的 PDF：" + e.what());
    }
  }

  const std::string doc_rel = "quorvelfile/" + meta["document_name"].get<std::string>() + ".json";
  if (!files.count(doc_rel)) {
    p.push_back("缺少教程画布文档 " + doc_rel);
  } else {
    // Stays empty when loading fails, which skips the checks that need a parsed document while the
    // ones after them still run.
    std::optional<Json> doc;
    try {
      doc = layoutdoc::validate_document(layoutdoc::loads_document(atomicio::read_file(files.at(doc_rel))));
    } catch (const std::system_error&) {
      throw;
    } catch (const std::exception& e) {
      p.push_back(doc_rel + " 不是合法的项目文档：" + e.what());
    }
    if (doc) {
      const Json& schema = (*doc)["schema"];
      if (!(is_int(schema) && schema.get<long long>() == layoutdoc::SCHEMA_CURRENT)) {
        p.push_back(doc_rel + " schema " + py_str(schema) + " 不是当前的 3");
      } else {
        // A document without a project object passes; if there is one, its id must be present and
        // equal to document_id.
        if (doc->contains("project") && (*doc)["project"].is_object()) {
          const Json& proj = (*doc)["project"];
          if (!proj.contains("id") || proj["id"] != meta["document_id"])
            p.push_back(doc_rel + " 的 project.id 应与 document_id 一致");
        }
        for (const auto& canvas : (*doc)["canvases"]) {
          if (!canvas.is_object() || !canvas.contains("objects") || !canvas["objects"].is_array()) continue;
          for (const auto& obj : canvas["objects"]) {
            // Only panels refer to files; other kinds of object are passed over.
            if (!obj.is_object() || obj.value("type", Json()) != "panel") continue;
            const Json fid = obj.value("fileId", Json());
            // fileId must equal a key of the file map, that is, a path relative to the resource
            // root with forward slashes.
            if (!fid.is_string() || !files.count(fid.get<std::string>()))
              p.push_back(doc_rel + " 引用了不存在的素材 " + py_str(fid));
          }
        }
      }
    }
  }

  long long total = 0;
  for (const auto& [rel, path] : files) {
    const auto size = static_cast<long long>(fs::file_size(path));
    total += size;
    // Both limits are inclusive: a file of exactly MAX_FILE_BYTES passes, and so does a total of
    // exactly MAX_TOTAL_BYTES.
    if (size > MAX_FILE_BYTES)
      p.push_back(rel + " 太大（" + std::to_string(size) + " 字节 > " + std::to_string(MAX_FILE_BYTES) + "）");
    const std::string ext = fs::path(rel).extension().string();
    // The extension is tested first, so PDFs and other binary files are not read and searched for
    // paths.
    if ((ext == ".py" || ext == ".json" || ext == ".md" || ext == ".txt") && holds_absolute_path(atomicio::read_file(path)))
      p.push_back(rel + " 里出现了绝对路径");
  }
  if (total > MAX_TOTAL_BYTES)
    p.push_back("教程资源总大小 " + std::to_string(total) + " 字节超过上限 " + std::to_string(MAX_TOTAL_BYTES));
  return p;
}

}  // namespace quorvel::tutorial
