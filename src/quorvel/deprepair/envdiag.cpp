/*
 * Keeps a small history of ended environment jobs for each project, in memory and in one JSON file
 * per project. Each job record passes through project_record when it is added, when it is read
 * from disk and when it is returned, so unknown fields and malformed values drop out. The public
 * calls change the memory copy under one state lock, and detached threads write it to disk
 * afterwards. A render for a project not yet in memory waits in a pending list until a background
 * load has brought in its history.
 */
#include "quorvel/deprepair/envdiag.h"

#include "core/atomicio.h"
#include "quorvel/maker/diagnostictext.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/deprepair/managedenv.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

namespace quorvel::envdiag {

const std::vector<std::string> OUTCOMES = {"done", "failed", "cancelled", "unknown"};
const std::vector<std::string> SOURCES = {"pypi", "custom", "mirror", "unknown"};
const std::vector<std::string> RENDER_SOURCES = {"system",       "bundled",      "configured",     "env_override",
                                                 "managed_venv", "project_venv", "current_process",
                                                 "managed_project_env"};
// project_record turns a code outside this list into null, so a new error code has to be added
// here before the history can show it.
const std::vector<std::string> ERROR_CODES = {
    "pip_unavailable",          "managed_env_broken",           "dependency_conflict",
    "dependency_not_found",     "dependency_install_busy",      "managed_env_unavailable",
    "dependency_hash_mismatch", "managed_env_write_failed",     "dependency_install_failed",
    "dependency_requires_build", "managed_env_create_failed",   "dependency_install_timeout",
    "dependency_install_cancelled", "dependency_consistency_failed", "dependency_import_still_failed",
    "dependency_network_unavailable", "dependency_worker_selftest_failed"};
const std::vector<std::string> PIP_ERROR_CODES = {"dependency_conflict",        "dependency_not_found",
                                                  "dependency_hash_mismatch",   "dependency_install_failed",
                                                  "dependency_requires_build",  "dependency_install_timeout",
                                                  "dependency_network_unavailable"};

namespace {

// Accepts 1 to 128 characters: a first and a last letter or digit with up to 126 others between
// them. The secret check looks for a prefix with a separator, so sk-abc is refused while
// scikit-learn passes.
bool valid_name(const Json& v) {
  static const std::regex shape(R"(^[A-Za-z0-9](?:[A-Za-z0-9._-]{0,126}[A-Za-z0-9])?$)");
  static const std::regex secret_word(R"(^(?:token|password|secret|sk)[-_])", std::regex::icase);
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  return std::regex_match(s, shape) && !std::regex_search(s, secret_word) && !diagnostictext::has_secret_value(s);
}

bool valid_version(const Json& v) {
  // An optional v, one digit, then up to 79 further characters: 1.2.3rc1 and v2 pass, abc does
  // not.
  static const std::regex shape(R"(^[vV]?[0-9][A-Za-z0-9.+!_-]{0,79}$)");
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  return std::regex_match(s, shape) && !diagnostictext::has_secret_value(s);
}

Json time_of(const Json& v) {
  if (!v.is_number() || v.is_boolean()) return nullptr;
  double t = v.get<double>();
  // Written as a negated range so that NaN, for which both comparisons are false, is refused as
  // well.
  if (!(t > 0 && t < 1e12)) return nullptr;
  return std::round(t * 1000) / 1000;
}

Json closed(const Json& v, const std::vector<std::string>& allowed, const Json& otherwise) {
  if (v.is_string() && core::contains(allowed, v.get<std::string>())) return v;
  return otherwise;
}

Json generation_of(const Json& v) {
  static const std::regex shape(R"(^[0-9a-f]{16}$)");
  if (v.is_string() && std::regex_match(v.get<std::string>(), shape)) return v;
  return nullptr;
}

const Json& field(const Json& record, const char* key) {
  // One shared null stands for a missing key, and being static it can be returned by reference.
  static const Json none;
  return record.is_object() && record.contains(key) ? record[key] : none;
}

// A list of names; null unless the input is a list.
Json names_of(const Json& v, bool* truncated) {
  if (!v.is_array()) return nullptr;
  // The limit counts input positions and not accepted names: refused names among the first 200 use
  // up places, and names from the 201st on are not looked at. Refused names alone do not set the
  // flag.
  if (v.size() > MAX_PACKAGES) *truncated = true;
  Json out = Json::array();
  for (size_t i = 0; i < v.size() && i < MAX_PACKAGES; ++i)
    if (valid_name(v[i])) out.push_back(v[i]);
  return out;
}

Json render_of(const Json& v) {
  if (!v.is_object()) return nullptr;
  return Json{{"at", time_of(field(v, "at"))},
              {"source", closed(field(v, "source"), RENDER_SOURCES, "unknown")},
              {"generation", generation_of(field(v, "generation"))}};
}

}  // namespace

Json project_record(const Json& record) {
  // A flag already set is carried over. Records are projected again on each load and return, and
  // by then a cut list has at most 200 items and would no longer show that it was cut.
  bool truncated = field(record, "packages_truncated") == Json(true);
  Json installed = nullptr;
  const Json& inst = field(record, "installed");
  if (inst.is_array()) {
    if (inst.size() > MAX_PACKAGES) truncated = true;
    installed = Json::array();
    for (size_t i = 0; i < inst.size() && i < MAX_PACKAGES; ++i) {
      const Json& item = inst[i];
      if (item.is_object() && valid_name(field(item, "name")) && valid_version(field(item, "version")))
        installed.push_back(Json{{"name", item["name"]}, {"version", item["version"]}});
    }
  }
  Json requested = names_of(field(record, "requested"), &truncated);
  Json failed = names_of(field(record, "failed"), &truncated);
  return Json{{"requested", requested},
              {"installed", installed},
              {"failed", failed},
              {"outcome", closed(field(record, "outcome"), OUTCOMES, "unknown")},
              {"source", closed(field(record, "source"), SOURCES, "unknown")},
              {"started_at", time_of(field(record, "started_at"))},
              {"finished_at", time_of(field(record, "finished_at"))},
              {"activated_at", time_of(field(record, "activated_at"))},
              {"adopted_at", time_of(field(record, "adopted_at"))},
              {"committed", field(record, "committed") == Json(true)},
              {"generation", generation_of(field(record, "generation"))},
              {"error_code", closed(field(record, "error_code"), ERROR_CODES, nullptr)},
              {"pip_error_type", closed(field(record, "pip_error_type"), PIP_ERROR_CODES, nullptr)},
              {"packages_truncated", truncated},
              {"render", render_of(field(record, "render"))}};
}

fs::path storage_dir() { return config::data_dir() / "cache" / "environment-diagnostics"; }

namespace {

// Locks nest in one direction: save takes write_lock and then state_lock, and code holding
// state_lock takes bg_mu only for a moment to count a new thread. Nothing here takes write_lock
// under state_lock; doing so could deadlock with a running save.
struct State {
  std::recursive_mutex state_lock;
  std::mutex write_lock;
  // key -> records, least recently used first.
  std::list<std::pair<std::string, std::vector<Json>>> cache;
  std::map<std::string, std::vector<Json>> pending;
  // Background work in flight, for wait_idle.
  std::mutex bg_mu;
  std::condition_variable bg_cv;
  int bg = 0;
};

State& S() {
  static State* s = new State();  // lives past static destruction: background threads may still run
  return *s;
}

template <typename F>
void in_background(F f) {
  {
    std::lock_guard<std::mutex> g(S().bg_mu);
    // Counted before the thread exists, so wait_idle cannot miss it. A task that starts another
    // one, such as a load that asks for a save, raises the count before its own end lowers it, so
    // the count does not reach zero in between.
    ++S().bg;
  }
  std::thread([f] {
    try {
      f();
    } catch (...) {
    }
    std::lock_guard<std::mutex> g(S().bg_mu);
    --S().bg;
    S().bg_cv.notify_all();
  }).detach();
}

std::string key_of(const fs::path& project) { return managedenv::project_fingerprint(project); }

std::vector<Json>* cached(const std::string& key) {
  for (auto& [k, v] : S().cache)
    if (k == key) return &v;
  return nullptr;
}

void save(const std::string& key);

void save_in_background(const std::string& key) {
  in_background([key] { save(key); });
}

std::vector<Json> read_history(const std::string& key) {
  std::vector<Json> out;
  const fs::path path = storage_dir() / (key + ".json");
  struct stat st {};
  // lstat looks at the link itself, so a link is refused and not followed. Links, other
  // non-regular files and files over the size limit read as an empty history.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode) || st.st_size > MAX_FILE_BYTES)
    return out;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = core::try_parse_json(ss.str());
  if (!parsed || !parsed->is_array()) return out;
  size_t start = parsed->size() > MAX_JOBS ? parsed->size() - MAX_JOBS : 0;
  for (size_t i = start; i < parsed->size(); ++i)
    if ((*parsed)[i].is_object()) out.push_back(project_record((*parsed)[i]));
  return out;
}

// Under the state lock: the project's history, loaded when not cached,
// marked most recently used, with finished and recent records only.
std::vector<Json>& load(const std::string& key) {
  auto& c = S().cache;
  auto it = std::find_if(c.begin(), c.end(), [&](const auto& p) { return p.first == key; });
  if (it == c.end()) {
    c.emplace_back(key, read_history(key));
    while (c.size() > MAX_PROJECTS) c.pop_front();
  } else {
    // Moves the node to the end without copying, which makes c.back() the wanted entry in both
    // branches.
    c.splice(c.end(), c, it);
  }
  auto& list = c.back().second;
  const double cutoff = core::now_seconds() - RETENTION_S;
  const size_t before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const Json& r) {
                              const Json& f = r["finished_at"];
                              return !f.is_number() || f.get<double>() < cutoff;
                            }),
             list.end());
  if (list.size() != before) save_in_background(key);
  return list;
}

// Limits the folder to the newest 64 histories and drops those past the retention time. Other file
// names and links are left alone, and the file just written is kept whatever its rank.
void prune(const fs::path& written) {
  static const std::regex stem(R"(^[0-9a-f]{16}$)");
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(storage_dir(), ec)) {
    std::error_code e2;
    if (e.path().extension() != ".json" || !std::regex_match(e.path().stem().string(), stem) || e.is_symlink(e2))
      continue;
    auto t = fs::last_write_time(e.path(), e2);
    if (!e2) files.emplace_back(t, e.path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::seconds(static_cast<long>(RETENTION_S));
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].second == written) continue;
    if (i >= MAX_PROJECTS || files[i].first < cutoff) {
      std::error_code e3;
      fs::remove(files[i].second, e3);
    }
  }
}

void save(const std::string& key) {
  // Held from the snapshot to the end of the write: two saves of one project cannot finish in the
  // wrong order and leave the older text on disk. The state lock covers only the snapshot, so
  // callers do not wait for the disk.
  std::lock_guard<std::mutex> w(S().write_lock);
  std::string text;
  {
    std::lock_guard<std::recursive_mutex> g(S().state_lock);
    auto* list = cached(key);
    // Without an entry in memory there is nothing to write; an empty list here would overwrite the
    // stored history.
    if (!list) return;
    Json arr = Json::array();
    for (const auto& r : *list) arr.push_back(r);
    core::DumpOptions o;
    o.ensure_ascii = true;
    text = core::dump_json(arr, o);
  }
  try {
    const fs::path path = storage_dir() / (key + ".json");
    std::error_code ec;
    core::makefolders::make(storage_dir(), ec);
    // A link in place of the file is replaced, never followed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) fs::remove(path, ec);
    atomicio::write_bytes(path, text, 0600);
    prune(path);
  } catch (...) {
  }
}

// Under the state lock: attaches a render to every finished record that
// has none and finished at or before it.
void apply(const std::string& key, std::vector<Json>& list, const Json& observation) {
  bool any = false;
  const double at = observation["at"].is_number() ? observation["at"].get<double>() : 0;
  for (auto& r : list) {
    // An earlier render is kept, so the record holds the first one after the job. A job that
    // finishes at 100 takes a render at 100 or 105, not one at 99.
    if (!r["render"].is_null() || !r["finished_at"].is_number() || r["finished_at"].get<double>() > at) continue;
    r["render"] = render_of(observation);
    any = true;
  }
  if (any) save_in_background(key);
}

}  // namespace

void record_job(const fs::path& project, const Json& record) {
  try {
    const std::string key = key_of(project);
    std::lock_guard<std::recursive_mutex> g(S().state_lock);
    // The stored history must be in memory before the append; otherwise the save would replace the
    // file with this one record.
    auto& list = load(key);
    list.push_back(project_record(record));
    while (list.size() > MAX_JOBS) list.erase(list.begin());
    save_in_background(key);
  } catch (...) {
  }
}

void record_render(const fs::path& project, const std::string& source, const std::string& generation) {
  try {
    const Json observation{{"at", core::now_seconds()}, {"source", source}, {"generation", generation}};
    const std::string key = key_of(project);
    std::lock_guard<std::recursive_mutex> g(S().state_lock);
    auto p = S().pending.find(key);
    if (p != S().pending.end()) {
      if (p->second.size() < MAX_PENDING) p->second.push_back(observation);
      return;
    }
    // The calling render does not wait for a disk read: the load runs in the background, and the
    // pending renders are applied in order once it is done. Up to 16 of them wait; further ones
    // are dropped.
    if (!cached(key)) {
      S().pending[key] = {observation};
      in_background([key] {
        std::lock_guard<std::recursive_mutex> g2(S().state_lock);
        auto& list = load(key);
        for (const auto& o : S().pending[key]) apply(key, list, o);
        S().pending.erase(key);
      });
      return;
    }
    apply(key, load(key), observation);
  } catch (...) {
  }
}

std::vector<Json> recent(const fs::path& project) {
  try {
    const std::string key = key_of(project);
    std::lock_guard<std::recursive_mutex> g(S().state_lock);
    // The reference points into the cache and holds only under the lock, so the caller gets
    // copies, taken backwards because the list is stored oldest first.
    const auto& list = load(key);
    std::vector<Json> out;
    for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(project_record(*it));
    return out;
  } catch (...) {
    return {};
  }
}

void wait_idle() {
  std::unique_lock<std::mutex> g(S().bg_mu);
  S().bg_cv.wait(g, [] { return S().bg == 0; });
}

void reset_for_tests() {
  // Waits first, since a background load still running could fill the cache again after it was
  // cleared.
  wait_idle();
  std::lock_guard<std::recursive_mutex> g(S().state_lock);
  S().cache.clear();
  S().pending.clear();
}

}  // namespace quorvel::envdiag
