#include "quorvel/capture/bakedbaseline.h"

#include "core/atomicio.h"
#include "core/digests.h"
#include "core/error.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/patchcanon.h"

#include <sys/stat.h>

#include <ctime>
#include <iomanip>
#include <sstream>

namespace quorvel::bakedbaseline {

namespace {

constexpr const char* LOGGER = "quorvel.baked";

std::string local_time_text(std::time_t t, const char* format) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The single-version shape {"patches", "updated_at"} read as one version.
void upgrade_entries(Json& table) {
  for (auto& [stem, entry] : table.items()) {
    if (!entry.is_object() || !entry.contains("patches")) continue;
    Json ts = entry.value("updated_at", Json(""));
    Json version = Json::object();
    version["ts"] = ts.is_string() ? ts : Json("");
    version["patches"] = entry["patches"];
    entry = Json{{"versions", Json::array({version})}};
  }
}

}  // namespace

std::recursive_mutex& shared_lock() {
  static std::recursive_mutex lock;
  return lock;
}

BakedBaselineStore::BakedBaselineStore(fs::path root, std::optional<fs::path> legacy, std::recursive_mutex* lock)
    : root_(std::move(root)), legacy_(std::move(legacy)), lock_(lock ? lock : &own_lock_) {}

fs::path BakedBaselineStore::path_for(const std::string& project_id) const { return root_ / (project_id + ".json"); }

// The table of a file; nothing when it is missing (`unreadable` false) or
// cannot be read, parsed, or is not an object (`unreadable` true).
std::optional<Json> BakedBaselineStore::read_table(const fs::path& path, bool& unreadable) {
  unreadable = false;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return std::nullopt;
  auto text = atomicio::try_read_file(path);
  std::optional<Json> parsed = text ? core::try_parse_json(*text) : std::nullopt;
  if (!parsed || !parsed->is_object()) {
    unreadable = true;
    return std::nullopt;
  }
  return parsed;
}

void BakedBaselineStore::migrate(const std::string& project_id, const StemKnown& stem_known) {
  Json kept = Json::object();
  if (legacy_) {
    bool bad = false;
    if (auto legacy = read_table(*legacy_, bad))
      for (const auto& [stem, entry] : legacy->items())
        if (entry.is_object() && stem_known && stem_known(stem)) kept[stem] = entry;
  }
  fs::path target = path_for(project_id);
  try {
    std::error_code ec;
    core::makefolders::make(root_, ec);
    atomicio::write_json(target, kept, 1);
  } catch (const std::exception&) {
    log::warning(LOGGER, "baked 基线迁移写盘失败: %s", target.string());
    return;
  }
  if (!kept.empty())
    log::info(LOGGER, "baked 基线迁移: %d 个 stem → %s", static_cast<long long>(kept.size()),
              target.filename().string());
}

Json BakedBaselineStore::load(const std::string& project_id, const StemKnown& stem_known) {
  Json table;
  {
    std::lock_guard<std::recursive_mutex> g(*lock_);
    fs::path path = path_for(project_id);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) migrate(project_id, stem_known);
    bool unreadable = false;
    auto read = read_table(path, unreadable);
    if (!read) return Json::object();
    table = std::move(*read);
  }
  upgrade_entries(table);
  return table;
}

void BakedBaselineStore::append(const std::string& project_id, const std::string& stem, const Json& patches,
                                const StemKnown& stem_known, const Json& files) {
  std::lock_guard<std::recursive_mutex> g(*lock_);
  fs::path path = path_for(project_id);
  bool unreadable = false;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec))) read_table(path, unreadable);
  if (unreadable) {
    // Keep the history that could not be read: a later repair of the file
    // can still recover it. The new table starts beside it.
    std::string base = project_id + ".unreadable-" + local_time_text(std::time(nullptr), "%Y%m%d-%H%M%S");
    fs::path aside = root_ / (base + ".json");
    for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = root_ / (base + "-" + std::to_string(n) + ".json");
    fs::rename(path, aside, ec);
    if (ec)
      throw Error("baked_baseline_unreadable", "写回历史文件读不出，也没能移到一旁保存：" + ec.message(), 500);
    log::warning(LOGGER, "baked 基线文件读不出，已移到一旁: %s", aside.filename().string());
  }
  Json table = load(project_id, stem_known);
  Json& entry = table[stem];
  if (!entry.is_object()) entry = Json::object();
  if (!entry.contains("versions") || !entry["versions"].is_array()) entry["versions"] = Json::array();
  Json version = Json::object();
  version["ts"] = local_time_text(std::time(nullptr), TS_FORMAT);
  version["patches"] = patches;
  version["patch_hash"] = patchspec::patch_hash(patches.is_array() ? patches : Json::array());
  if (files.is_object() && !files.empty()) version["files"] = files;
  Json& versions = entry["versions"];
  versions.push_back(version);
  while (versions.size() > static_cast<size_t>(KEEP_VERSIONS)) versions.erase(versions.begin());
  core::makefolders::make(root_, ec);
  atomicio::write_json(path, table, 1);
}

std::optional<Json> baseline_version(const std::string& stem, const Json& table) {
  if (!table.is_object()) return std::nullopt;
  auto it = table.find(stem);
  if (it == table.end() || !it->is_object()) return std::nullopt;
  auto v = it->find("versions");
  if (v == it->end() || !v->is_array() || v->empty()) return std::nullopt;
  return v->back();
}

Json baseline_patches(const std::string& stem, const Json& table) {
  auto v = baseline_version(stem, table);
  if (!v || !v->is_object()) return Json::array();
  Json p = v->value("patches", Json::array());
  return p.is_array() ? p : Json::array();
}

std::optional<std::string> sha1_of(const fs::path& path) { return core::file_sha1_hex(path.string()); }

namespace {

std::optional<std::pair<long long, long long>> stat_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return std::make_pair(ns, static_cast<long long>(st.st_size));
}

std::optional<long long> whole(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_unsigned()) return static_cast<long long>(v.get<unsigned long long>());
  return std::nullopt;
}

}  // namespace

std::optional<Json> file_identity(const fs::path& path) {
  auto st = stat_of(path);
  auto sha = sha1_of(path);
  if (!st || !sha) return std::nullopt;
  return Json{{"sha1", *sha}, {"mtime_ns", st->first}, {"size", st->second}};
}

bool baseline_matches_file(const Json& version, const fs::path& path) {
  auto st = stat_of(path);
  if (!st) return false;
  if (version.is_object() && version.contains("files") && version["files"].is_object()) {
    const Json& files = version["files"];
    auto it = files.find(path.filename().string());
    if (it != files.end() && it->is_object()) {
      auto size = whole(it->value("size", Json()));
      if (!size || *size != st->second) return false;
      auto mtime = whole(it->value("mtime_ns", Json()));
      if (mtime && *mtime == st->first) return true;
      Json want = it->value("sha1", Json());
      if (!want.is_string()) return false;
      auto have = sha1_of(path);
      return have && *have == want.get<std::string>();
    }
  }
  Json ts = version.is_object() ? version.value("ts", Json()) : Json();
  if (!ts.is_string()) return true;
  std::tm tm{};
  std::istringstream in(ts.get<std::string>());
  in >> std::get_time(&tm, TS_FORMAT);
  if (in.fail() || in.peek() != std::char_traits<char>::eof()) return true;
  tm.tm_isdst = -1;
  std::time_t at = std::mktime(&tm);
  if (at == static_cast<std::time_t>(-1)) return true;
  double file_s = static_cast<double>(st->first) / 1e9;
  return file_s <= static_cast<double>(at) + TS_GRACE_S;
}

}  // namespace quorvel::bakedbaseline
