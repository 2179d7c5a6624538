/*
 * Keeps one small JSON record per project in the data folder and a copy of it in memory. Both note
 * and last turn the project folder into an identity, take the one mutex and go through loaded,
 * which reads the file the first time an identity is asked for. Later questions are answered from
 * memory, so a record changed on disk goes unseen until reset_for_tests clears the map. A changed
 * outcome rewrites the project's whole file while the mutex is still held, so memory and file
 * change in the same order.
 */
#include "quorvel/workers/runs/lastrun.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <map>
#include <mutex>

namespace quorvel::lastrun {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* LOGGER = "quorvel.lastrun";
// Scripts kept per project; the oldest outcomes go first.
constexpr size_t MAX_SCRIPTS = 2000;

struct Project {
  bool loaded = false;
  std::map<std::string, Outcome> scripts;
};

std::mutex g_mu;
std::map<std::string, Project> g_projects;

// The identity is hashed, so whatever characters it holds, the file name is 24 hex digits.
fs::path file_of(const std::string& identity) {
  return config::data_path({"cache", "last-runs", core::sha256_hex(identity).substr(0, 24) + ".json"});
}

Project& loaded(const std::string& identity) {
  Project& p = g_projects[identity];
  if (p.loaded) return p;
  // Set before reading: a missing, malformed or other-version record then counts as loaded and
  // empty and is not read again at each call.
  p.loaded = true;
  auto text = atomicio::try_read_file(file_of(identity));
  auto doc = text ? core::try_parse_json(*text) : std::nullopt;
  if (!doc || !doc->is_object() || doc->value("version", Json()) != Json(1)) return p;
  const Json scripts = doc->value("scripts", Json::object());
  if (!scripts.is_object()) return p;
  for (const auto& [script, v] : scripts.items()) {
    if (!v.is_object() || !v.contains("code") || !v["code"].is_string()) continue;
    Outcome o;
    o.code = v["code"].get<std::string>();
    if (v.contains("at") && v["at"].is_number()) o.at = v["at"].get<double>();
    p.scripts[script] = o;
  }
  return p;
}

void save(const std::string& identity, const Project& p) {
  Json scripts = Json::object();
  for (const auto& [script, o] : p.scripts) scripts[script] = Json{{"code", o.code}, {"at", o.at}};
  const fs::path file = file_of(identity);
  core::makefolders::make(file.parent_path());
  atomicio::write_json(file, Json{{"version", 1}, {"scripts", scripts}});
}

}  // namespace

void note(const std::string& project_root, const std::string& script, const std::string& code) {
  if (project_root.empty() || script.empty()) return;
  try {
    const std::string identity = config::project_identity(project_root);
    std::lock_guard<std::mutex> g(g_mu);
    Project& p = loaded(identity);
    auto it = p.scripts.find(script);
    // An equal code returns before the time is touched, so `at` tells when the outcome last
    // changed, not when the script last ran.
    if (it != p.scripts.end() && it->second.code == code) return;
    p.scripts[script] = Outcome{code, core::now_seconds()};
    // Usually one pass: a 2001st script pushes out the entry with the smallest time. Entries read
    // without a time have 0 and go first.
    while (p.scripts.size() > MAX_SCRIPTS) {
      auto oldest = p.scripts.begin();
      for (auto i = p.scripts.begin(); i != p.scripts.end(); ++i)
        if (i->second.at < oldest->second.at) oldest = i;
      p.scripts.erase(oldest);
    }
    save(identity, p);
  } catch (const std::exception& e) {
    log::warning(LOGGER, "脚本上次运行的结果没能记下: %s: %s", script, e.what());
  }
}

std::optional<Outcome> last(const std::string& project_root, const std::string& script) {
  if (project_root.empty() || script.empty()) return std::nullopt;
  try {
    const std::string identity = config::project_identity(project_root);
    std::lock_guard<std::mutex> g(g_mu);
    const Project& p = loaded(identity);
    auto it = p.scripts.find(script);
    if (it == p.scripts.end()) return std::nullopt;
    return it->second;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool finished_well(const std::string& project_root, const std::string& script) {
  auto o = last(project_root, script);
  return o && o->ok();
}

void reset_for_tests() {
  std::lock_guard<std::mutex> g(g_mu);
  g_projects.clear();
}

}  // namespace quorvel::lastrun
