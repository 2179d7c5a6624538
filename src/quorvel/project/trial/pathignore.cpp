/*
 * Keeps two things apart: the ignore list of a project, stored in the configuration, and a
 * short-lived table in memory that maps tokens to folders. Changes to the list run inside
 * config::transaction, so reading and writing it form one step, while the token table is guarded
 * by a mutex. Stored entries are plain texts and may be relative; effective turns them into
 * absolute folders and drops duplicates as well as the project root and its ancestors. Folders are
 * compared in the form that normalized gives, but stored and returned in their own spelling.
 */
#include "quorvel/project/trial/pathignore.h"

#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <algorithm>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <set>

namespace quorvel::pathignore {

namespace fs = std::filesystem;

const std::vector<std::string> ERROR_CODES = {ERROR_TOKEN_INVALID, ERROR_REJECTED};

namespace {

// Guards clock_fn, records and latest. The list functions do not take it, as the configuration
// transaction orders them.
std::mutex mu;
std::function<double()> clock_fn = core::monotonic_seconds;

// One token and the folder it stands for. project_key is the link-resolved form of the project,
// and expires counts in the seconds of clock_fn.
struct Record {
  std::string token;
  std::string project_key;
  std::string folder;
  double expires = 0;
};
std::list<Record> records;  // insertion order
// Project key to the folder issued last and its time of issue. Consuming a token leaves the entry
// in place; reset is what removes it.
std::map<std::string, std::pair<std::string, double>> latest;

// Leaves a configuration transaction without writing.
struct Unchanged {};

// Absolute, links not resolved, case-folded as the volume compares names.
std::string normalized(const std::string& path) {
  std::string p = config::normal_path(fs::absolute(path).string());
  return config::normalize_path_identity(p);
}

// Expects normalized paths and is also true for the root itself. The added slash keeps siblings
// out: /p/lib2 is not under /p/lib. For the root / no slash is added, because // would miss /usr.
bool under(const std::string& path, const std::string& root) {
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return path == r || core::starts_with(path, r == "/" ? "/" : r + "/");
}

// The project path resolved through links (a missing part kept as written).
std::string project_key(const std::string& project) {
  // If the links cannot be resolved, for example because they form a loop, the key falls back to
  // the cleaned-up path as written.
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(project), ec);
  if (ec) p = fs::absolute(project).lexically_normal();
  return config::normalize_path_identity(p.string());
}

// A relative entry is resolved against the project and not the working directory, so a stored
// .deps follows the project when it moves.
std::string absolute_of(const std::string& project, const std::string& entry) {
  fs::path p(entry);
  if (p.is_relative()) p = fs::absolute(project) / p;
  return config::normal_path(p.string());
}

// The stored entries of a configuration record (at most 16 texts).
std::vector<std::string> stored_in(const Json& cfg, const std::string& project) {
  std::vector<std::string> out;
  // The configuration key is the path without case folding or link resolution. write_list must
  // build it the same way, and project_key, which serves the token table, does not fit here.
  const std::string key = config::normal_path(project);
  if (!cfg.contains("projects") || !cfg["projects"].is_object()) return out;
  auto it = cfg["projects"].find(key);
  if (it == cfg["projects"].end() || !it->is_object()) return out;
  auto list = it->find(SETTINGS_KEY);
  if (list == it->end() || !list->is_array()) return out;
  for (const auto& v : *list) {
    // The limit counts accepted texts, so blanks and numbers in a hand-edited list use up no
    // places.
    if (static_cast<int>(out.size()) >= MAX_PATHS) break;
    if (v.is_string() && !v.get<std::string>().empty()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::vector<std::string> effective(const std::string& project, const std::vector<std::string>& stored) {
  std::vector<std::string> out;
  if (project.empty()) return out;
  const std::string root = normalized(project);
  std::set<std::string> seen;
  for (const auto& entry : stored) {
    std::string abs = absolute_of(project, entry);
    std::string n = normalized(abs);
    // With the arguments in this order, under is true when the entry is the project itself or one
    // of its ancestors.
    if (seen.count(n) || under(root, n)) continue;
    seen.insert(n);
    out.push_back(abs);
  }
  return out;
}

// A folder below the project is stored relative to it: /p/.deps in project /p becomes .deps. Other
// folders stay absolute.
std::string storable(const std::string& project, const std::string& folder) {
  std::string proj = config::normal_path(fs::absolute(project).string());
  std::string abs = config::normal_path(fs::absolute(folder).string());
  std::string np = normalized(proj), nf = normalized(abs);
  if (nf != np && under(nf, np)) return fs::path(abs).lexically_relative(proj).generic_string();
  return abs;
}

Json view(const std::string& project, const std::vector<std::string>& paths) {
  Json out = Json::array();
  const std::string np = project.empty() ? "" : normalized(project);
  for (const auto& p : paths) {
    if (!np.empty() && under(normalized(p), np) && normalized(p) != np) {
      out.push_back(fs::path(p).lexically_relative(config::normal_path(fs::absolute(project).string())).generic_string());
    } else {
      std::string name = fs::path(p).filename().string();
      out.push_back(name.empty() ? p : name);
    }
  }
  return Json{{"paths", out}};
}

void write_list(Json& cfg, const std::string& project, const Json& list) {
  const std::string key = config::normal_path(project);
  // The operator[] adds a null member when projects is missing, and this test then turns it into
  // an object.
  if (!cfg["projects"].is_object()) cfg["projects"] = Json::object();
  // Starts from the project's present record so that its other settings survive the write.
  Json current = cfg["projects"].contains(key) && cfg["projects"][key].is_object() ? cfg["projects"][key]
                                                                                   : Json::object();
  if (list.empty()) current.erase(SETTINGS_KEY);
  else current[SETTINGS_KEY] = list;
  cfg["projects"][key] = current;
}

// The caller must hold mu. A token issued at 1000 expires at 4600 exactly, since equality counts
// as expired. New records go to the back, so dropping from the front removes the oldest.
void purge_locked(double t) {
  for (auto it = records.begin(); it != records.end();) {
    if (it->expires <= t) it = records.erase(it);
    else ++it;
  }
  while (records.size() > MAX_RECORDS) records.pop_front();
}

bool usable_path(const std::string& path) { return !path.empty() && fs::path(path).is_absolute(); }

}  // namespace

std::vector<std::string> paths_for(const std::string& project) {
  if (project.empty()) return {};
  return effective(project, stored_in(config::load(), project));
}

Json state(const std::string& project) { return view(project, paths_for(project)); }

Json ignore_folder(const std::string& project, const std::string& path) {
  if (project.empty() || !usable_path(path)) throw IgnoreError(ERROR_REJECTED);
  const std::string root = normalized(project);
  const std::string n = normalized(path);
  if (under(root, n)) throw IgnoreError(ERROR_REJECTED);
  std::vector<std::string> after;
  // One transaction: a concurrent addition either lands before this read
  // or after this write, never between them.
  try {
    config::transaction([&](Json& cfg) {
      std::vector<std::string> stored = stored_in(cfg, project);
      std::vector<std::string> now_paths = effective(project, stored);
      // The comparison uses effective folders, so lib and /p/lib count as one. Unchanged leaves
      // the transaction before it writes, and the catch below turns it into a normal answer.
      for (const auto& p : now_paths) {
        if (normalized(p) == n) {
          after = now_paths;
          throw Unchanged{};
        }
      }
      // The limit counts stored texts, including those that effective would drop. Because the
      // duplicate check comes first, adding a folder that is already listed succeeds even with 16
      // entries.
      if (static_cast<int>(stored.size()) >= MAX_PATHS) throw IgnoreError(ERROR_REJECTED);
      Json list = Json::array();
      for (const auto& s : stored) list.push_back(s);
      list.push_back(storable(project, path));
      write_list(cfg, project, list);
      // The answer is worked out from the list just written, without loading the configuration
      // again.
      stored.push_back(storable(project, path));
      after = effective(project, stored);
    });
  } catch (const Unchanged&) {
  }
  return view(project, after);
}

// Compares the effective list before and after, so a folder that is already listed triggers no
// callback. If ignore_folder throws, the callback does not run either.
Json remember(const std::string& project, const std::string& path, const std::function<void()>& on_changed) {
  const std::vector<std::string> before = paths_for(project);
  Json out = ignore_folder(project, path);
  if (paths_for(project) != before && on_changed) on_changed();
  return out;
}

// Without a path the new list stays empty, and write_list then erases the setting. With one, both
// a relative and an absolute spelling of that folder go.
Json forget(const std::string& project, const std::optional<std::string>& path) {
  if (project.empty()) return view(project, {});
  config::transaction([&](Json& cfg) {
    Json list = Json::array();
    if (path) {
      const std::string n = normalized(*path);
      for (const auto& s : stored_in(cfg, project))
        if (normalized(absolute_of(project, s)) != n) list.push_back(s);
    }
    write_list(cfg, project, list);
  });
  return state(project);
}

std::optional<std::string> issue(const std::string& project, const std::string& path) {
  if (project.empty() || !usable_path(path)) return std::nullopt;
  const std::string key = project_key(project);
  const std::string abs = config::normal_path(fs::absolute(path).string());
  const std::string n = normalized(abs);
  // 24 random bytes give 32 characters, as base64 turns 3 bytes into 4 and no padding is needed.
  const std::string token = core::base64url_nopad(core::random_bytes(24));
  std::lock_guard<std::mutex> g(mu);
  const double t = clock_fn();
  // A folder has at most one live token per project: registering it again makes the earlier token
  // invalid.
  records.remove_if([&](const Record& r) { return r.project_key == key && normalized(r.folder) == n; });
  records.push_back({token, key, abs, t + TOKEN_TTL});
  latest[key] = {abs, t};
  // Purging after the append lets the limit take the oldest record and keep the new one.
  purge_locked(t);
  return token;
}

std::string path_of_token(const std::string& token, const std::string& project) {
  const std::string key = project_key(project);
  std::lock_guard<std::mutex> g(mu);
  // Expired records go first, so they cannot match below. An unknown token, an expired one and one
  // of another project end in the same error. A match stays usable until consume_token or its
  // expiry.
  purge_locked(clock_fn());
  for (const auto& r : records)
    if (r.token == token && r.project_key == key) return r.folder;
  throw IgnoreError(ERROR_TOKEN_INVALID);
}

void consume_token(const std::string& token) {
  std::lock_guard<std::mutex> g(mu);
  records.remove_if([&](const Record& r) { return r.token == token; });
}

std::optional<std::string> latest_path(const std::string& project) {
  const std::string key = project_key(project);
  std::lock_guard<std::mutex> g(mu);
  auto it = latest.find(key);
  // At exactly 3600 seconds the folder is still given, although a token of the same age has
  // already expired.
  if (it == latest.end() || clock_fn() - it->second.second > LATEST_TTL) return std::nullopt;
  return it->second.first;
}

void reset() {
  std::lock_guard<std::mutex> g(mu);
  records.clear();
  latest.clear();
}

void set_clock_for_tests(std::function<double()> clock) {
  std::lock_guard<std::mutex> g(mu);
  clock_fn = clock ? std::move(clock) : std::function<double()>(core::monotonic_seconds);
}

}  // namespace quorvel::pathignore
