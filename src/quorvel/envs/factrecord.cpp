#include "quorvel/envs/factrecord.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/envs/launcher.h"
#include "quorvel/envs/projectenv.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>

namespace quorvel::factrecord {

namespace fs = std::filesystem;

namespace {

constexpr const char* LOGGER = "quorvel.envs";
constexpr int SCHEMA = 1;

fs::path record_path() { return config::data_path({"cache", FILE_NAME}); }

std::string key_of(const std::string& kind, const std::string& python) { return kind + "|" + python; }

Json read_records() {
  std::ifstream in(record_path(), std::ios::binary);
  if (!in) return Json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto doc = core::try_parse_json(text.str());
  if (!doc || !doc->is_object() || doc->value("schema", 0) != SCHEMA || !doc->contains("records") ||
      !(*doc)["records"].is_object())
    return Json::object();
  return std::move((*doc)["records"]);
}

// One writer of this process at a time; other processes by the lock file.
std::mutex& write_mu() {
  static std::mutex& m = *new std::mutex;
  return m;
}

void update(const std::function<void(Json& records)>& change) {
  try {
    std::lock_guard<std::mutex> g(write_mu());
    std::error_code ec;
    fs::create_directories(record_path().parent_path(), ec);
    auto lock = core::FileLock::acquire(record_path().string() + ".lock", std::chrono::milliseconds(2000));
    Json records = read_records();
    change(records);
    atomicio::write_bytes(record_path(), atomicio::dumps_json(Json{{"schema", SCHEMA}, {"records", records}}), 0600,
                          false);
  } catch (const std::exception& e) {
    log::debug(LOGGER, "解释器信息没能记下: %s", e.what());
  }
}

}  // namespace

Json path_state(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Json::array({path});
  auto ns = [](const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; };
  return Json::array({path, static_cast<long long>(st.st_ino), ns(st.st_mtim), ns(st.st_ctim),
                      static_cast<long long>(st.st_size)});
}

Json identity(const std::string& python, const std::vector<std::string>& folders) {
  Json states = Json::array();
  for (const auto& f : folders) states.push_back(path_state(f));
  return Json{{"interpreter", projectenv::interpreter_fingerprint(python)},
              {"context", launcher::context_key(python)},
              {"folders", states}};
}

std::optional<Json> recall(const std::string& kind, const std::string& python,
                           const std::function<Json(const Json& facts)>& identity_of) {
  try {
    Json records = read_records();
    const auto it = records.find(key_of(kind, python));
    if (it == records.end() || !it->is_object() || !it->contains("facts") || !it->contains("identity")) return std::nullopt;
    const Json& facts = (*it)["facts"];
    if (identity_of(facts) != (*it)["identity"]) return std::nullopt;
    return facts;
  } catch (const std::exception& e) {
    log::debug(LOGGER, "解释器信息的记录读不了: %s", e.what());
    return std::nullopt;
  }
}

void remember(const std::string& kind, const std::string& python, const Json& identity, const Json& facts) {
  update([&](Json& records) {
    records.erase(key_of(kind, python));
    while (records.size() >= MAX_RECORDS) records.erase(records.begin());
    records[key_of(kind, python)] = Json{{"identity", identity}, {"facts", facts}};
  });
}

void forget(const std::string& kind, const std::optional<std::string>& python) {
  if (!fs::exists(record_path())) return;
  update([&](Json& records) {
    if (python) {
      records.erase(key_of(kind, *python));
      return;
    }
    const std::string prefix = kind + "|";
    Json kept = Json::object();
    for (auto it = records.begin(); it != records.end(); ++it)
      if (!core::starts_with(it.key(), prefix)) kept[it.key()] = it.value();
    records = std::move(kept);
  });
}

}  // namespace quorvel::factrecord
