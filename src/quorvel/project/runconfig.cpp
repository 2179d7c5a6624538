/*
 * Keeps one JSON store per project in the data folder, holding for each script its discovered and
 * captured stems, a launch record and a default configuration. Each change loads the whole store,
 * edits it in memory and writes it back only if something differed, all under one mutex. A missing
 * file counts as an empty store. A store that cannot be loaded is treated by purpose: recording
 * stems logs a warning and gives up, reading a default answers nothing, and reading or amending
 * launch records throws RunConfigError.
 */
#include "quorvel/project/runconfig.h"

#include <sys/stat.h>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/log.h"
#include "quorvel/base/config.h"
#include "quorvel/http/errors.h"

#include <cmath>

#include <mutex>

namespace quorvel::runconfig {

using core::Json;

namespace {

// The store names the user's projects and scripts: owner-only, in an
// owner-only folder.
void write_store(const fs::path& path, const Json& store) {
  if (!fs::is_directory(path.parent_path())) {
    fs::create_directories(path.parent_path());
    ::chmod(path.parent_path().c_str(), 0700);
  }
  atomicio::write_bytes(path, atomicio::dumps_json(store, 2), 0600);
}

// One lock serves the stores of all projects. It is not recursive, so code that holds it must not
// call another function here that takes it.
std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

constexpr const char* LOGGER = "quorvel.runconfig";

std::string identity(const fs::path& project) { return config::project_identity(project); }

// The stored object, or an empty store for a missing file; throws for an
// unreadable or malformed one.
Json load_store(const fs::path& path) {
  auto text = atomicio::try_read_file(path);
  // A file that exists but cannot be read must not pass for an empty store, or the next write
  // would replace its content.
  if (!text) {
    std::error_code ec;
    if (fs::exists(path, ec)) throw std::runtime_error("unreadable");
    return Json{{"version", 1}, {"project", ""}, {"scripts", Json::object()}};
  }
  Json j = core::parse_json(*text);
  if (!j.is_object() || !j.contains("scripts") || !j["scripts"].is_object()) throw std::runtime_error("bad format");
  return j;
}

// Anything but an array gives an empty set, and items that are not strings are skipped: ["b", 3,
// "a", "b"] gives a and b. The set's order also keeps the lists written by to_list sorted.
std::set<std::string> texts(const Json& list) {
  std::set<std::string> out;
  if (list.is_array())
    for (const auto& v : list)
      if (v.is_string()) out.insert(v.get<std::string>());
  return out;
}

// Joins the legacy stems and the captures of every configuration. entry must be an object, since
// value throws for other types. captures is a named copy because items() only refers to the object
// it walks.
std::set<std::string> known_by_history(const Json& entry) {
  std::set<std::string> out = texts(entry.value("legacy", Json::array()));
  const Json captures = entry.value("captures", Json::object());
  if (captures.is_object())
    for (const auto& [id, list] : captures.items()) {
      auto s = texts(list);
      out.insert(s.begin(), s.end());
    }
  return out;
}

Json to_list(const std::set<std::string>& s) {
  Json a = Json::array();
  for (const auto& v : s) a.push_back(v);
  return a;
}

}  // namespace

fs::path store_path(const fs::path& project) {
  // The first 24 of the hash's 64 hex digits name the file, so the same identity leads to the same
  // store and does not itself appear in the name.
  return config::data_path({"runconfigs", core::sha256_hex(identity(project)).substr(0, 24) + ".json"});
}

void record_discovered(const fs::path& project, const StemsByScript& stems) {
  // With no stems at all, return before a store is loaded or created.
  bool any = false;
  for (const auto& [script, set] : stems) any = any || !set.empty();
  if (!any) return;
  std::lock_guard<std::mutex> lock(store_lock());
  try {
    const fs::path path = store_path(project);
    Json store = load_store(path);
    store["project"] = identity(project);
    bool changed = false;
    for (const auto& [script, set] : stems) {
      if (set.empty()) continue;
      Json& entry = store["scripts"][script];
      if (!entry.is_object()) entry = Json::object();
      // Stems already in legacy or captures do not count as discoveries. If a is captured and b
      // discovered, a new set of a and c leaves b and c. Stems are only added, so comparing sizes
      // is enough to see a change.
      const std::set<std::string> known = known_by_history(entry);
      std::set<std::string> discovered = texts(entry.value("discovered", Json::array()));
      const size_t before = discovered.size();
      for (const auto& s : set)
        if (!known.count(s)) discovered.insert(s);
      if (discovered.size() != before || !entry.contains("discovered")) {
        entry["discovered"] = to_list(discovered);
        changed = true;
      }
    }
    if (changed) {
      write_store(path, store);
    }
  } catch (const std::exception& e) {
    log::warning(LOGGER, "discovery history could not be recorded: %s", e.what());
  }
}

// Answers an empty set both for an unknown script and for a store that cannot be loaded, so
// callers cannot tell the two apart.
std::set<std::string> discovered_stems(const fs::path& project, const std::string& script) {
  try {
    Json store = load_store(store_path(project));
    const Json& entry = store["scripts"].value(script, Json::object());
    if (!entry.is_object()) return {};
    return texts(entry.value("discovered", Json::array()));
  } catch (const std::exception&) {
    return {};
  }
}

void record_captures(const fs::path& project, const std::string& script, const std::set<std::string>& stems,
                     const std::string& config_id) {
  std::lock_guard<std::mutex> lock(store_lock());
  try {
    const fs::path path = store_path(project);
    Json store = load_store(path);
    store["project"] = identity(project);
    Json& entry = store["scripts"][script];
    if (!entry.is_object()) entry = Json::object();
    if (!entry["captures"].is_object()) entry["captures"] = Json::object();
    std::set<std::string> captured = texts(entry["captures"].value(config_id, Json::array()));
    std::set<std::string> discovered = texts(entry.value("discovered", Json::array()));
    const auto before_c = captured.size();
    const auto before_d = discovered.size();
    // A captured stem leaves discovered: with a captured and b discovered, capturing b gives a and
    // b captured and nothing discovered. One set only grows and the other only shrinks, so equal
    // sizes mean equal content.
    for (const auto& s : stems) {
      captured.insert(s);
      discovered.erase(s);
    }
    // The contains test lets a first capture without stems still be saved, as an empty list under
    // config_id.
    if (captured.size() == before_c && discovered.size() == before_d && entry["captures"].contains(config_id)) return;
    entry["captures"][config_id] = to_list(captured);
    entry["discovered"] = to_list(discovered);
    write_store(path, store);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "capture history could not be recorded: %s", e.what());
  }
}

namespace {

http::RunConfigError unreadable_store() {
  return http::RunConfigError("run_config_unreadable", "运行配置存储读不了", "unreadable");
}

Json load_or_refuse(const fs::path& path) {
  try {
    return load_store(path);
  } catch (const std::exception&) {
    throw unreadable_store();
  }
}

bool is_text(const Json& r, const char* key) { return r.contains(key) && r[key].is_string(); }

bool valid_reference(const Json& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  // The length is rc_ plus 12 lowercase hex digits: rc_0123456789ab passes, rc_0123456789AB does
  // not.
  if (s.size() != 15 || s.compare(0, 3, "rc_") != 0) return false;
  return s.find_first_not_of("0123456789abcdef", 3) == std::string::npos;
}

}  // namespace

// Applied to stored records when they are read or amended. profile, launch_id, generation,
// project_decided and basis_observed may be missing but need the right type when present; the
// other fields are required. A missing object reads as null and so fails is_object. run_config
// must be present, though it may be null.
bool valid_launch_record(const Json& r) {
  if (!r.is_object()) return false;
  if (!r.contains("version") || !r["version"].is_number_integer()) return false;
  if (r.contains("profile") && !r["profile"].is_string()) return false;
  if (!r.contains("recorded_at") || !r["recorded_at"].is_number() || !std::isfinite(r["recorded_at"].get<double>()))
    return false;
  if (r.contains("launch_id") && !r["launch_id"].is_string()) return false;
  const Json interp = r.value("interpreter", Json(nullptr));
  if (!interp.is_object() || !is_text(interp, "path") || !is_text(interp, "source")) return false;
  if (interp.contains("generation") && !interp["generation"].is_string()) return false;
  if (interp.contains("project_decided") && !interp["project_decided"].is_boolean()) return false;
  const Json launcher = r.value("launcher", Json(nullptr));
  if (!launcher.is_object() || !is_text(launcher, "kind")) return false;
  for (const char* k : {"env_state", "cwd_mode", "binding_revision"})
    if (!is_text(r, k)) return false;
  if (!r.contains("run_config") || !(r["run_config"].is_null() || valid_reference(r["run_config"]))) return false;
  if (!r.contains("run_sensitive") || !r["run_sensitive"].is_boolean()) return false;
  const Json source = r.value("source", Json(nullptr));
  if (!source.is_object() || !is_text(source, "script_sha1")) return false;
  const Json basis = source.value("basis", Json(nullptr));
  if (!basis.is_object()) return false;
  for (const auto& [k, v] : basis.items())
    if (!v.is_string() && !v.is_null()) return false;
  if (source.contains("basis_observed") && !source["basis_observed"].is_boolean()) return false;
  return true;
}

std::optional<Json> launch_record(const fs::path& project, const std::string& script) {
  std::lock_guard<std::mutex> lock(store_lock());
  const Json store = load_or_refuse(store_path(project));
  const Json launches = store.value("launches", Json::object());
  // A malformed record reads as no record, while a malformed store has already thrown above.
  if (!launches.is_object() || !launches.contains(script) || !valid_launch_record(launches[script]))
    return std::nullopt;
  return launches[script];
}

std::optional<std::string> default_config(const fs::path& project, const std::string& script) {
  std::lock_guard<std::mutex> lock(store_lock());
  try {
    Json store = load_store(store_path(project));
    const Json defaults = store.value("defaults", Json::object());
    if (defaults.is_object() && defaults.contains(script) && defaults[script].is_string())
      return defaults[script].get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void commit_success(const fs::path& project, const std::string& script, const std::optional<Json>& record,
                    const std::optional<std::string>& default_config_id, bool update_default) {
  std::lock_guard<std::mutex> lock(store_lock());
  const fs::path path = store_path(project);
  Json store;
  try {
    store = load_store(path);
  } catch (const std::exception&) {
    // With a store that cannot be loaded, the call returns quietly unless a default was passed in,
    // and then it throws. The file is left as it is either way.
    if (!default_config_id) return;
    throw unreadable_store();
  }
  const Json before = store;
  store["project"] = identity(project);
  // Both objects are created so that the edits below have something to work on, and dropped again
  // if they end up empty. Otherwise an empty object alone would make the store differ from before
  // and cause a write.
  if (!store["launches"].is_object()) store["launches"] = Json::object();
  if (!store["defaults"].is_object()) store["defaults"] = Json::object();
  // Without an id, update_default erases the script's default; when it is false the stored default
  // stays. The launch record has no such switch: passing none erases it.
  if (update_default) {
    if (default_config_id) store["defaults"][script] = *default_config_id;
    else store["defaults"].erase(script);
  }
  if (record) store["launches"][script] = *record;
  else store["launches"].erase(script);
  if (store["launches"].empty()) store.erase("launches");
  if (store["defaults"].empty()) store.erase("defaults");
  if (store != before) write_store(path, store);
}

bool amend_launch_records(const fs::path& project,
                          const std::function<std::optional<Json>(const std::string&, const Json&)>& fn) {
  // fn runs with store_lock held, so it must not call functions here that take the lock. It gets a
  // copy of each record and answers a replacement, or nothing to keep the record. Records that
  // fail valid_launch_record are skipped and stay in the store.
  std::lock_guard<std::mutex> lock(store_lock());
  const fs::path path = store_path(project);
  Json store = load_or_refuse(path);
  if (!store.contains("launches") || !store["launches"].is_object()) return false;
  bool changed = false;
  for (auto& [script, record] : store["launches"].items()) {
    if (!valid_launch_record(record)) continue;
    auto next = fn(script, Json(record));
    if (next && *next != record) {
      record = *next;
      changed = true;
    }
  }
  if (changed) write_store(path, store);
  return changed;
}

}  // namespace quorvel::runconfig
