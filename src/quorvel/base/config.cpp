/*
 * Keeps the user's settings in one JSON file and works out the configuration, data and project
 * folders. Reads go through load(), which parses the file anew and lets sanitize() guarantee the
 * types of the sections, so callers index them without checks. Changes load, edit and save under
 * locked(), which holds a process mutex and a lock file; plain reads take neither. The lock is not
 * re-entrant, so a block running under it may use load() and save() but no function that locks.
 * Paths used as keys first pass through normal_path(), so different spellings of a folder meet in
 * one entry.
 */
#include "quorvel/base/config.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/hashing.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <system_error>

namespace quorvel::config {

// sanitize() names the sections itself, so a new one must be added there too, or the next save
// drops it from the file.
const std::vector<std::string> SECTIONS = {"recent_projects", "pinned_projects", "projects", "ai",
                                           "updates",         "worker",          "telemetry", "experiments"};
const std::vector<std::string> PINNED_OPS = {"add", "remove", "move"};

namespace {

std::mutex g_config_lock;  // not re-entrant, as every writer must know
// Guards g_case_cache alone and is never held together with g_config_lock.
std::mutex g_case_lock;
// Keyed by absolute path. Entries are never dropped, so an answer holds until the process ends.
std::map<std::string, bool> g_case_cache;

// How long a configuration transaction waits for another process's lock.
constexpr auto CONFIG_LOCK_DEADLINE = std::chrono::seconds(10);

fs::path home_dir() {
  if (auto h = core::env_nonempty("HOME")) return *h;
  return "/";
}

// "/a/b/" gives "b". The root has no last component and gives "/" itself, so the name is never
// empty.
std::string folder_name_of(const std::string& path) {
  std::string p = normal_path(path);
  auto slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  return name.empty() ? p : name;
}

// Keeps the known sections of a stored record, each in its stored form
// when it has the right type.
Json sanitize(const Json& stored) {
  // The sections start out empty but with the right type, so a damaged or missing one cannot trip
  // a caller. Unknown top-level keys are not copied and vanish from the file at the next save.
  Json cfg = Json::object();
  cfg["recent_projects"] = Json::array();
  cfg["pinned_projects"] = Json::array();
  cfg["projects"] = Json::object();
  cfg["ai"] = Json::object();
  cfg["updates"] = Json::object();
  cfg["worker"] = Json::object();
  cfg["telemetry"] = Json::object();
  if (!stored.is_object()) return cfg;
  for (const char* list : {"recent_projects", "pinned_projects"}) {
    auto it = stored.find(list);
    if (it == stored.end() || !it->is_array()) continue;
    // Only the path is checked, which is what lets other functions read e["path"] as a string
    // directly. A name may still be missing or of another type.
    for (const auto& e : *it)
      if (e.is_object() && e.contains("path") && e["path"].is_string()) cfg[list].push_back(e);
  }
  for (const char* rec : {"projects", "ai", "updates", "worker", "telemetry"}) {
    auto it = stored.find(rec);
    if (it != stored.end() && it->is_object()) cfg[rec] = *it;
  }
  // Present only when stored, so a file without experiments does not gain an empty section;
  // readers have to look for it first.
  auto it = stored.find("experiments");
  if (it != stored.end() && it->is_object()) cfg["experiments"] = *it;
  return cfg;
}

// The configuration folder holds secrets (API keys of the ai section): it is
// created owner-only.
void ensure_config_dir() {
  fs::path dir = config_dir();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  core::makefolders::make(dir, ec);
  if (ec) throw std::system_error(ec, "cannot create " + dir.string());
  ::chmod(dir.c_str(), 0700);
}

// Runs a block under the in-process lock and the cross-process lock file.
template <typename F>
auto locked(F&& fn) {
  // The mutex queues the threads of this process before they compete for the lock file. The folder
  // must exist before the lock file can be made in it, and leaving the scope releases the file
  // lock first, then the mutex.
  std::lock_guard<std::mutex> guard(g_config_lock);
  ensure_config_dir();
  auto file_lock = core::FileLock::acquire(lock_path(), CONFIG_LOCK_DEADLINE);
  return fn();
}

// A null in the patch deletes the key and any other value replaces the old one whole, without
// merging deeper: {"a":{"x":1}} patched with {"a":{"y":2}} becomes {"a":{"y":2}}.
void merge_top_level(Json& target, const Json& patch) {
  if (!target.is_object()) target = Json::object();
  if (!patch.is_object()) return;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_null()) target.erase(it.key());
    else target[it.key()] = it.value();
  }
}

// Turns keys such as "foo_path" into agents.foo.path_override. The caller must hold the
// configuration lock and save when this returns true; false means nothing was changed.
bool run_legacy_migration_locked(Json& cfg) {
  Json& ai = cfg["ai"];
  // The keys are collected first because erasing them during the iteration would invalidate the
  // iterator.
  std::vector<std::string> legacy;
  for (auto it = ai.begin(); it != ai.end(); ++it)
    if (is_legacy_agent_key(it.key())) legacy.push_back(it.key());
  if (legacy.empty()) return false;
  Json agents = Json::object();
  if (ai.contains("agents") && ai["agents"].is_object())
    for (auto it = ai["agents"].begin(); it != ai["agents"].end(); ++it)
      if (it->is_object()) agents[it.key()] = it.value();
  for (const auto& key : legacy) {
    // Cuts off the five characters of "_path": "foo_path" has eight, which leaves "foo".
    std::string agent = key.substr(0, key.size() - 5);
    Json value = ai[key];
    ai.erase(key);
    // A record in the newer form wins; the old key is already erased by then, so the migration
    // does not run again for it.
    if (agents.contains(agent)) continue;
    Json rec = Json::object();
    if (value.is_string()) {
      std::string v = core::trim(value.get<std::string>());
      if (!v.empty()) rec["path_override"] = v;
    }
    agents[agent] = rec;
  }
  ai["agents"] = agents;
  return true;
}

}  // namespace

fs::path config_dir() {
  if (auto o = core::env_nonempty("QUORVEL_CONFIG_DIR")) return *o;
  if (auto x = core::env_nonempty("XDG_CONFIG_HOME")) return fs::path(*x) / "quorvel";
  return home_dir() / ".config" / "quorvel";
}

fs::path config_path() { return config_dir() / "config.json"; }

fs::path lock_path() { return config_dir() / "config.json.lock"; }

fs::path data_dir() {
  if (auto o = core::env_nonempty("QUORVEL_DATA_DIR")) return *o;
  if (auto x = core::env_nonempty("XDG_DATA_HOME")) return fs::path(*x) / "quorvel";
  return home_dir() / ".local" / "share" / "quorvel";
}

// Reports no failure: if the folder cannot be made, this returns quietly and the caller finds out
// when it writes there.
void ensure_private_data_dir() {
  const fs::path dir = data_dir();
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // Parents the user had not made yet (~/.local/share) keep the usual
    // rights; only the folder of our own is owner-only.
    core::makefolders::make(dir.parent_path(), ec);
    // Passing 0700 to mkdir means the folder never exists with wider rights. EEXIST covers another
    // process having made it in the meantime; the check below then tightens its rights if needed.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
  // Touches only a folder that belongs to this user, and removes the group and other bits while
  // keeping the owner's: 0755 becomes 0700, 0550 becomes 0500.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
}

// Creates nothing. A part that starts with a slash would replace all that comes before it, as
// path::operator/= does.
fs::path data_path(std::initializer_list<std::string> parts) {
  fs::path p = data_dir();
  for (const auto& part : parts) p /= part;
  return p;
}

// Works on the text alone: it does not ask the file system, follow links or make a relative path
// absolute. "/a/./b/../c/" becomes "/a/c", "///a" becomes "/a" and an empty path becomes ".".
std::string normal_path(const std::string& path) {
  if (path.empty()) return ".";
  bool absolute = path[0] == '/';
  // POSIX keeps exactly two leading slashes; three or more become one.
  int initial = absolute ? (path.size() > 1 && path[1] == '/' && (path.size() < 3 || path[2] != '/') ? 2 : 1) : 0;
  std::vector<std::string> out;
  for (const auto& comp : core::split(path, '/')) {
    if (comp.empty() || comp == ".") continue;
    // A ".." is kept only where a relative path has nothing left to drop, so "a/../../b" gives
    // "../b". At the root of an absolute path it is discarded: "/../a" gives "/a".
    if (comp != ".." || (!absolute && out.empty()) || (!out.empty() && out.back() == "..")) out.push_back(comp);
    else if (!out.empty()) out.pop_back();
  }
  std::string joined = core::join(out, "/");
  std::string result = std::string(static_cast<size_t>(initial), '/') + joined;
  return result.empty() ? "." : result;
}

// Tests the file system by swapping the case of a name: for /data/Proj it checks whether
// /data/pROJ is the same file. If nothing on the path can be tested, the answer is false.
bool path_is_case_insensitive(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  std::string key = abs.string();
  {
    std::lock_guard<std::mutex> g(g_case_lock);
    auto it = g_case_cache.find(key);
    if (it != g_case_cache.end()) return it->second;
  }
  bool answer = false;  // this platform's convention: case-sensitive
  fs::path cur = abs;
  while (true) {
    std::string name = cur.filename().string();
    std::string swapped = name;
    for (char& c : swapped) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    struct stat a, b;
    // A name without ASCII letters or one that does not exist proves nothing, so the loop climbs
    // to the parent. A folder not yet made is thus judged by its nearest testable ancestor.
    if (swapped != name && ::stat(cur.c_str(), &a) == 0) {
      fs::path other = cur.parent_path() / swapped;
      // Device and inode must both match, because on a case-sensitive disk the swapped name may
      // exist as a separate folder.
      answer = ::stat(other.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
      break;
    }
    fs::path parent = cur.parent_path();
    if (parent == cur || parent.empty()) break;
    cur = parent;
  }
  // The lock was released during the stat calls, so two threads may work out the same path at
  // once; the later one simply stores its answer again.
  std::lock_guard<std::mutex> g(g_case_lock);
  g_case_cache[key] = answer;
  return answer;
}

std::string normalize_path_identity(const std::string& path) {
  return path_is_case_insensitive(path) ? core::to_lower_unicode(path) : path;
}

// Meant for comparing folders rather than opening them, since the result may be lower-cased.
std::string project_identity(const fs::path& folder) {
  std::error_code ec;
  fs::path abs = fs::absolute(folder, ec);
  return normalize_path_identity(normal_path((ec ? folder : abs).string()));
}

fs::path project_store_dir(const fs::path& project) { return project / PROJECT_STORE_DIRNAME; }

// Without a project the fallback is used. A stored export_dir comes next and is returned without
// being created; otherwise the project's own export folder is made, and the fallback serves again
// if that fails.
fs::path project_export_dir(const std::optional<fs::path>& project, const std::optional<fs::path>& fallback) {
  fs::path fb = fallback ? *fallback : data_path({"exports"});
  if (!project) return fb;
  Json settings = project_settings(project->string());
  if (settings.contains("export_dir") && settings["export_dir"].is_string()) {
    std::string d = settings["export_dir"].get<std::string>();
    if (!d.empty()) {
      // Expands "~" and "~/out" but leaves "~other/out" as it is, since only this user's home is
      // known here.
      if (d[0] == '~' && (d.size() == 1 || d[1] == '/')) d = home_dir().string() + d.substr(1);
      return d;
    }
  }
  fs::path dir = project_store_dir(*project) / "export";
  // Made inside the project's own folder only: a project folder that was
  // moved away is not brought back by asking where its exports go.
  std::error_code ec;
  if (!fs::is_directory(*project, ec)) return dir;
  // create_directory makes one level at a time, so the store folder has to come before the export
  // folder. Errors are ignored here because the is_directory check below decides.
  fs::create_directory(project_store_dir(*project), ec);
  fs::create_directory(dir, ec);
  if (!fs::is_directory(dir, ec)) return fb;
  return dir;
}

// A file that cannot be read and one that does not parse both give the empty sections; the caller
// is not told which it was.
Json load() {
  auto text = atomicio::try_read_file(config_path());
  if (!text) return sanitize(nullptr);
  auto parsed = core::try_parse_json(*text);
  return sanitize(parsed ? *parsed : Json());
}

// Takes no lock itself, so it must be called from inside locked(), transaction() or with_lock(),
// or another writer's change could be overwritten.
void save(const Json& cfg) {
  ensure_config_dir();
  std::string bytes = core::dump_json(cfg, {core::DumpOptions::Separators::Python, 1, false, false});
  // The Windows sharing-violation retries of the rename have no
  // counterpart here: a rename over an open file succeeds on POSIX.
  atomicio::replace_private_file(config_path(), bytes, 0600);
}

// The file is loaded inside the lock, so the block sees the latest changes of other processes. If
// the block throws, nothing is saved.
void transaction(const std::function<void(Json&)>& block) {
  locked([&] {
    Json cfg = load();
    block(cfg);
    save(cfg);
    return 0;
  });
}

void with_lock(const std::function<void()>& block) {
  locked([&] {
    block();
    return 0;
  });
}

// Only a stored true counts; 1 or "true" leaves the experiment off.
bool experiment_enabled(const std::string& name) {
  Json cfg = load();
  auto it = cfg.find("experiments");
  if (it == cfg.end() || !it->is_object()) return false;
  auto v = it->find(name);
  return v != it->end() && v->is_boolean() && v->get<bool>();
}

void touch_recent(const std::string& path, const std::optional<std::string>& name) {
  std::string key = normal_path(path);
  transaction([&](Json& cfg) {
    Json entry = Json::object();
    entry["path"] = key;
    entry["name"] = name && !name->empty() ? *name : folder_name_of(key);
    entry["last_opened"] = core::now_ms();
    // The new entry goes in first and counts towards RECENT_KEEP. Older entries for the same path
    // are skipped, so the project moves to the front instead of appearing twice.
    Json list = Json::array({entry});
    for (const auto& e : cfg["recent_projects"]) {
      if (static_cast<int>(list.size()) >= RECENT_KEEP) break;
      if (normal_path(e["path"].get<std::string>()) != key) list.push_back(e);
    }
    cfg["recent_projects"] = list;
  });
}

bool remove_recent(const std::string& path) {
  std::string key = normal_path(path);
  return locked([&] {
    Json cfg = load();
    Json list = Json::array();
    bool removed = false;
    for (const auto& e : cfg["recent_projects"]) {
      if (normal_path(e["path"].get<std::string>()) == key) removed = true;
      else list.push_back(e);
    }
    if (removed) {
      cfg["recent_projects"] = list;
      save(cfg);
    }
    return removed;
  });
}

Json recent_projects() { return load()["recent_projects"]; }
Json pinned_projects() { return load()["pinned_projects"]; }

std::optional<std::string> last_project() {
  Json list = recent_projects();
  if (list.empty()) return std::nullopt;
  // touch_recent() puts the newest project in front, so the first entry is the last one opened.
  return list[0]["path"].get<std::string>();
}

Json edit_pinned(const std::string& op, const std::string& path, const PinnedMove& move) {
  if (op != "add" && op != "remove" && op != "move") throw std::invalid_argument("unknown pinned operation: " + op);
  std::string key = normal_path(path);
  return locked([&]() -> Json {
    Json cfg = load();
    Json& list = cfg["pinned_projects"];
    auto index_of = [&](const std::string& p) -> long {
      for (size_t i = 0; i < list.size(); ++i)
        if (normal_path(list[i]["path"].get<std::string>()) == p) return static_cast<long>(i);
      return -1;
    };
    long idx = index_of(key);
    if (op == "add") {
      // Checked before the limit, so adding a project that is already pinned succeeds even when
      // the list is full, and keeps its place and name.
      if (idx >= 0) return list;
      if (static_cast<int>(list.size()) >= PINNED_KEEP) throw PinnedFullError();
      std::string name = folder_name_of(key);
      for (const auto& r : cfg["recent_projects"]) {
        if (normal_path(r["path"].get<std::string>()) == key && r.contains("name") && r["name"].is_string() &&
            !r["name"].get<std::string>().empty()) {
          name = r["name"].get<std::string>();
          break;
        }
      }
      list.push_back(Json{{"path", key}, {"name", name}});
      save(cfg);
      return list;
    }
    if (idx < 0) return list;
    if (op == "remove") {
      list.erase(static_cast<size_t>(idx));
      save(cfg);
      return list;
    }
    long dest;
    if (move.to_path) {
      dest = index_of(normal_path(*move.to_path));
      if (dest < 0) return list;
    } else {
      // The target is clamped to the list: with four entries, index 1 and delta 9 give 3, and
      // delta -5 gives 0. No delta means no move.
      dest = idx + move.delta.value_or(0);
      dest = std::max(0L, std::min(dest, static_cast<long>(list.size()) - 1));
    }
    if (dest == idx) return list;
    Json entry = list[static_cast<size_t>(idx)];
    // After the erase the same index still gives the wanted final place: moving A to index 2 in A
    // B C D leaves B C D, and inserting there gives B C A D.
    list.erase(static_cast<size_t>(idx));
    list.insert(list.begin() + dest, entry);
    save(cfg);
    return list;
  });
}

Json project_settings(const std::string& project) {
  Json cfg = load();
  std::string key = normal_path(project);
  auto it = cfg["projects"].find(key);
  if (it == cfg["projects"].end() || !it->is_object()) return Json::object();
  return *it;
}

Json set_project_settings(const std::string& project, const Json& patch) {
  std::string key = normal_path(project);
  Json merged;
  transaction([&](Json& cfg) {
    Json current = cfg["projects"].contains(key) && cfg["projects"][key].is_object() ? cfg["projects"][key]
                                                                                     : Json::object();
    merge_top_level(current, patch);
    // The record stays, possibly empty, even when the patch has removed its last setting.
    cfg["projects"][key] = current;
    merged = current;
  });
  return merged;
}

std::optional<std::string> worker_python() {
  Json cfg = load();
  auto it = cfg["worker"].find("python");
  if (it == cfg["worker"].end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

void set_worker_python(const std::optional<std::string>& path) {
  transaction([&](Json& cfg) {
    if (path && !path->empty()) cfg["worker"]["python"] = *path;
    else cfg["worker"].erase("python");
  });
}

std::string environment_adoption() {
  Json cfg = load();
  auto it = cfg["worker"].find("environment_adoption");
  if (it == cfg["worker"].end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Json ai_settings() { return load()["ai"]; }

// At least one letter or digit must come before "_path", so the bare "_path" does not match, nor
// does a key with capitals.
bool is_legacy_agent_key(const std::string& key) {
  static const std::regex re("^[a-z0-9][a-z0-9_-]*_path$");
  return std::regex_match(key, re);
}

Json ai_agent_settings() {
  Json ai = ai_settings();
  bool legacy = false;
  // Looks without the lock first, so an ordinary read does not wait for other processes. The
  // migration then loads the file again under the lock, since another process may have finished it
  // already.
  for (auto it = ai.begin(); it != ai.end(); ++it)
    if (is_legacy_agent_key(it.key())) legacy = true;
  if (legacy) {
    locked([&] {
      Json cfg = load();
      if (run_legacy_migration_locked(cfg)) save(cfg);
      return 0;
    });
    ai = ai_settings();
  }
  Json out = Json::object();
  if (ai.contains("agents") && ai["agents"].is_object())
    for (auto it = ai["agents"].begin(); it != ai["agents"].end(); ++it)
      if (it->is_object()) out[it.key()] = it.value();
  return out;
}

// The migration has to come first: once a record for this agent exists, an old "_path" value for
// it would be discarded instead of carried over.
Json set_ai_agent_settings(const std::string& agent, const Json& patch) {
  ai_agent_settings();  // runs the one-time migration before taking the lock
  Json result;
  transaction([&](Json& cfg) {
    Json& ai = cfg["ai"];
    if (!ai.contains("agents") || !ai["agents"].is_object()) ai["agents"] = Json::object();
    Json rec = ai["agents"].contains(agent) && ai["agents"][agent].is_object() ? ai["agents"][agent] : Json::object();
    merge_top_level(rec, patch);
    ai["agents"][agent] = rec;
    result = rec;
  });
  return result;
}

// fn runs under the lock with a copy of the ai section, and only the patch it returns takes
// effect. It must not call a function that locks the configuration.
Json update_ai_settings(const std::function<Json(Json)>& fn) {
  Json result;
  transaction([&](Json& cfg) {
    Json patch = fn(cfg["ai"]);
    merge_top_level(cfg["ai"], patch);
    result = cfg["ai"];
  });
  return result;
}

Json set_ai_settings(const Json& patch) {
  return update_ai_settings([&](Json) { return patch; });
}

bool convert_unsandboxed_windows() {
  Json ai = ai_settings();
  auto it = ai.find(CONVERT_UNSANDBOXED_KEY);
  return it != ai.end() && it->is_boolean() && it->get<bool>();
}

bool set_convert_unsandboxed_windows(bool value) {
  set_ai_settings(Json{{CONVERT_UNSANDBOXED_KEY, value}});
  return value;
}

}  // namespace quorvel::config
