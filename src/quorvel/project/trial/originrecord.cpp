/*
 * Keeps small JSON records that tie the SHA-256 of a figure's bytes to the Python, matplotlib and
 * backend that drew it. A hand-off payload is checked, its PNG products are hashed, and record
 * merges one entry per product into the file named after the hash. Writers take a lock within the
 * process and then one between processes; lookup takes neither and reads whatever file is in
 * place. Entries are checked again on reading, so a damaged or edited file counts as no record.
 * Old files are pruned when a new one is about to be added.
 */
#include "quorvel/project/trial/originrecord.h"

#include "core/atomicio.h"
#include "core/error.h"
#include "core/filelock.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/envpaths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <regex>

namespace quorvel::originrecord {

namespace {

constexpr const char* LOGGER = "quorvel.origin";

// Timed, so that a thread stuck behind another gives up after g_lock_timeout and drops its record
// instead of hanging.
std::timed_mutex g_write_mu;
// One budget for both locks together, 5000 ms by default.
std::chrono::milliseconds g_lock_timeout{static_cast<long long>(LOCK_TIMEOUT_S * 1000)};

// Capitals are refused, so one digest has one spelling and one file name. The length is 64 for
// SHA-256 and 40 for SHA-1.
bool is_hex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The whole string has to match: "3.11.4" passes, while an empty string, "-1" or text of more than
// 64 characters does not.
bool version_text(const Json& v) {
  static const std::regex form("[A-Za-z0-9][A-Za-z0-9.+_-]{0,63}");
  return v.is_string() && std::regex_match(v.get<std::string>(), form);
}

bool backend_text(const Json& v) {
  static const std::regex form("[A-Za-z0-9_.-]{1,64}(://[A-Za-z0-9_.-]{1,96})?");
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  return std::regex_match(s, form) && s.find("..") == std::string::npos;
}

// A relative path with "/" separators and no ".." component.
bool relative_clean(const std::string& p) {
  // The colon test catches drive forms such as "C:x", which have no leading separator but are not
  // relative to the project.
  if (p.empty() || p[0] == '/' || p[0] == '\\' || (p.size() >= 2 && p[1] == ':')) return false;
  std::string s = p;
  // Only this copy is converted, so that "a\..\b" is caught as well; callers convert their own
  // string. Whole components are compared, so "a..b" passes.
  std::replace(s.begin(), s.end(), '\\', '/');
  for (const auto& part : core::split(s, '/'))
    if (part == "..") return false;
  return true;
}

// The SHA-256 of a regular file's bytes, hashed in 64 KiB chunks; nothing
// above the size limit or on any failure.
std::optional<std::pair<std::string, long long>> hash_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  // Checking the size first avoids reading a huge file merely to reject it.
  const auto size = fs::file_size(path, ec);
  if (ec || static_cast<long long>(size) > MAX_HASH_BYTES) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  core::Sha256 h;
  std::string buf(65536, '\0');
  long long total = 0;
  while (in) {
    // The last read is usually short and sets the fail flag, but gcount still reports its bytes.
    // They are hashed before the loop condition is tested again.
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    total += got;
    // The file may grow after its size was taken, so the limit is applied to the bytes actually
    // read too.
    if (total > MAX_HASH_BYTES) return std::nullopt;
    h.update(std::string_view(buf.data(), static_cast<size_t>(got)));
  }
  // Reaching the end also leaves the stream failed; bad() singles out a real read error, whose
  // partial digest must not be returned.
  if (in.bad()) return std::nullopt;
  return std::make_pair(h.hex_digest(), total);
}

// Applies the rules of writing to what is read back. Later code takes project, source_id and
// recorded_at as strings without checking, and relies on this.
bool entry_valid(const Json& e) {
  if (!e.is_object() || core::json_str(e, "recorded_by") != "handoff") return false;
  for (const char* k : {"project", "source_id", "recorded_at"})
    if (!e.contains(k) || !e[k].is_string() || e[k].get<std::string>().empty()) return false;
  Json facts = Json{{"python_version", e.value("python_version", Json(nullptr))},
                    {"matplotlib_version", e.value("matplotlib_version", Json(nullptr))},
                    {"backend", e.value("backend", Json(nullptr))}};
  if (e.contains("figure_dpi")) facts["figure_dpi"] = e["figure_dpi"];
  auto clean = sanitize_process_facts(facts);
  // sanitize_process_facts drops a bad figure_dpi silently. An entry with figure_dpi 0 therefore
  // comes back without the field, and that difference is what rejects it here.
  return clean && (!e.contains("figure_dpi") || clean->contains("figure_dpi"));
}

// The file's valid entries; nothing when the file is missing or invalid as a whole.
std::optional<Json> read_entries(const fs::path& file, const std::string& sha) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!core::is_valid_utf8(text)) return std::nullopt;
  auto data = core::try_parse_json(text);
  if (!data || !data->is_object() || data->value("version", Json(nullptr)) != Json(SCHEMA_VERSION)) return std::nullopt;
  const Json bytes = data->value("bytes_sha256", Json(nullptr));
  // The hash inside must equal the one asked for, so a record file copied or renamed to another
  // hash counts for nothing.
  if (!bytes.is_string() || !is_hex(bytes.get<std::string>(), 64) || bytes.get<std::string>() != sha) return std::nullopt;
  if (!data->contains("entries") || !(*data)["entries"].is_array()) return std::nullopt;
  // A bad entry is left out without spoiling the others. The result can thus be an empty array,
  // which is not the same as nothing.
  Json out = Json::array();
  for (const auto& e : (*data)["entries"])
    if (entry_valid(e)) out.push_back(e);
  return out;
}

fs::path record_file(const std::string& sha) { return origin_dir() / (sha + ".json"); }

// Whether an entry's artifact is still there with these bytes.
bool entry_live(const Json& e, const std::string& sha) {
  const fs::path file = fs::path(core::json_str(e, "project")) / core::json_str(e, "source_id");
  auto h = hash_file(file);
  return h && h->first == sha;
}

// Runs under the write lock, just before a new record file is added. It does nothing below
// MAX_RECORDS files; otherwise it removes the records without a live artifact, then the oldest of
// the rest.
void prune() {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  std::error_code ec;
  for (fs::directory_iterator it(origin_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A record name is 64 hex digits plus ".json", 69 characters, so the lock file and other
    // strays are passed over.
    if (name.size() != 69 || !core::ends_with(name, ".json")) continue;
    std::error_code e2;
    // If the time cannot be read, the standard library returns the smallest time, so the file
    // sorts as the oldest.
    files.emplace_back(fs::last_write_time(it->path(), e2), it->path());
  }
  if (ec) return;  // a listing failure skips pruning
  if (files.size() < MAX_RECORDS) return;
  std::sort(files.begin(), files.end());
  std::vector<fs::path> kept;
  for (const auto& [t, path] : files) {
    const std::string sha = path.stem().string();
    auto entries = read_entries(path, sha);
    bool live = false;
    if (entries)
      for (const auto& e : *entries)
        if (entry_live(e, sha)) {
          live = true;
          break;
        }
    std::error_code e3;
    // A dead file that could not be removed stays in the count, since it still takes up a place.
    if (!live && fs::remove(path, e3)) continue;
    kept.push_back(path);
  }
  // Leaves 255 files, so the new one makes 256. With 258 kept, i runs over 0, 1 and 2 and the
  // three oldest go. The subtraction cannot wrap, because the loop ends before i passes the size.
  for (size_t i = 0; kept.size() - i > MAX_RECORDS - 1; ++i) {
    std::error_code e4;
    fs::remove(kept[i], e4);
  }
}

std::string utc_now() {
  // 2026-01-02T03:04:05+00:00
  std::string s = core::utc_iso_seconds();
  // One fixed form of the time lets lookup find the newest entry by comparing strings.
  if (core::ends_with(s, "Z")) s = s.substr(0, s.size() - 1) + "+00:00";
  return s;
}

}  // namespace

fs::path origin_dir() { return config::data_dir() / "origin"; }
fs::path lock_path() { return origin_dir() / ".lock"; }

std::string project_key(const fs::path& root) { return config::normalize_path_identity(fs::canonical(root).string()); }

void set_lock_timeout_for_tests(std::chrono::milliseconds timeout) { g_lock_timeout = timeout; }

// Builds a new object from the known fields, so anything else a caller sends, such as a path, is
// not carried into the record.
std::optional<Json> sanitize_process_facts(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  const Json py = raw.value("python_version", Json(nullptr));
  const Json mpl = raw.value("matplotlib_version", Json(nullptr));
  const Json backend = raw.value("backend", Json(nullptr));
  if (!version_text(py) || !version_text(mpl) || !backend_text(backend)) return std::nullopt;
  Json out = Json{{"python_version", py}, {"matplotlib_version", mpl}, {"backend", backend}};
  if (raw.contains("figure_dpi")) {
    const Json& d = raw["figure_dpi"];
    if (d.is_number() && !d.is_boolean()) {
      const double v = d.get<double>();
      // A figure_dpi outside 1 to 10000 is dropped while the required facts still stand.
      if (std::isfinite(v) && v >= 1 && v <= 10000) out["figure_dpi"] = d;
    }
  }
  return out;
}

bool record(const fs::path& project_root, const std::string& source_id, const std::string& sha256, long long size,
            const Json& process, const std::optional<std::string>& script, const std::optional<std::string>& script_sha1) {
  // The hash becomes a file name, so its form is checked before anything else.
  if (!is_hex(sha256, 64)) return false;
  auto facts = sanitize_process_facts(process);
  if (!facts || !relative_clean(source_id)) return false;
  try {
    std::string sid = source_id;
    std::replace(sid.begin(), sid.end(), '\\', '/');
    Json entry = Json{{"project", project_key(project_root)},
                      {"source_id", sid},
                      {"python_version", (*facts)["python_version"]},
                      {"matplotlib_version", (*facts)["matplotlib_version"]},
                      {"backend", (*facts)["backend"]}};
    if (facts->contains("figure_dpi")) entry["figure_dpi"] = (*facts)["figure_dpi"];
    entry["size_bytes"] = size;
    entry["recorded_by"] = "handoff";
    entry["recorded_at"] = utc_now();
    // An unusable script path costs the entry its script field and nothing more.
    if (script && relative_clean(*script)) {
      std::string rel = *script;
      std::replace(rel.begin(), rel.end(), '\\', '/');
      Json s = Json{{"rel", rel}};
      if (script_sha1 && is_hex(*script_sha1, 40)) s["sha1"] = *script_sha1;
      entry["script"] = s;
    }
    // The write lock: this process first, then the other processes.
    const auto start = std::chrono::steady_clock::now();
    // Declared before the file lock and so released after it: no other thread here gets in while
    // the file lock is still held.
    std::unique_lock<std::timed_mutex> mine(g_write_mu, std::defer_lock);
    if (!mine.try_lock_for(g_lock_timeout)) {
      log::warning(LOGGER, "来源记录被本进程的另一个线程占着超过 %s 秒（忽略，只是线索）",
                   std::to_string(g_lock_timeout.count() / 1000.0));
      return false;
    }
    // The lock file lives in this folder, so the folder has to exist before the lock is taken.
    core::makefolders::make(origin_dir());
    // What the first wait used is taken off the second: after 1.2 s on the mutex, 3.8 s remain. An
    // overrun is raised to zero below.
    const auto left = g_lock_timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start);
    std::optional<core::FileLock> theirs;
    try {
      theirs.emplace(core::FileLock::acquire(lock_path(), std::max(left, std::chrono::milliseconds(0))));
    } catch (const Error& e) {
      log::warning(LOGGER, "来源记录拿不到跨进程锁（忽略，只是线索）：%s", e.code());
      return false;
    }
    // Reading, merging and writing from here on happen under both locks, so two writers cannot
    // lose each other's entries.
    const fs::path file = record_file(sha256);
    std::error_code ec;
    const bool existed = fs::exists(file, ec);
    Json kept = Json::array();
    // The earlier entry for the same project and source is left out, so recording again replaces
    // it and moves it to the end. An unreadable file yields no old entries and is overwritten.
    if (existed)
      if (auto old = read_entries(file, sha256))
        for (const auto& e : *old)
          if (!(e["project"] == entry["project"] && e["source_id"] == entry["source_id"])) kept.push_back(e);
    // Updating an existing file does not raise the count, so pruning would be wasted hashing.
    // Running before the write also keeps the new file out of the candidates.
    if (!existed) prune();
    Json entries = Json::array();
    // Keeps the last 7 old entries to make room for the new one. With 8 kept, from is 1, so the
    // entry at the front is dropped.
    const size_t from = kept.size() > MAX_ENTRIES_PER_SHA - 1 ? kept.size() - (MAX_ENTRIES_PER_SHA - 1) : 0;
    for (size_t i = from; i < kept.size(); ++i) entries.push_back(kept[i]);
    entries.push_back(entry);
    // Since lookup reads without a lock, the file has to be replaced as a whole and not written in
    // place.
    atomicio::write_json(file, Json{{"version", SCHEMA_VERSION}, {"bytes_sha256", sha256}, {"entries", entries}});
    return true;
  } catch (const std::exception& e) {
    log::warning(LOGGER, "来源记录写不进去（忽略，只是线索）：%s", std::string(e.what()));
    return false;
  }
}

Json record_handoff(const fs::path& project_root, const Json& payload) {
  const Json bad = Json{{"recorded", 0}, {"skipped", 0}, {"reason", "bad_payload"}};
  if (!payload.is_object() || payload.value("schema", Json(nullptr)) != Json(1)) return bad;
  // The facts belong to the payload as a whole: if they are bad, no product is recorded.
  auto facts = sanitize_process_facts(payload.value("process", Json(nullptr)));
  if (!facts || !payload.contains("products") || !payload["products"].is_array()) return bad;
  std::error_code ec;
  // The real root is needed below, where each product's source_id is worked out relative to it.
  const fs::path root = fs::canonical(project_root, ec);
  if (ec) return bad;
  std::optional<std::string> script, script_sha1;
  if (payload.contains("script") && payload["script"].is_string()) {
    const std::string rel = payload["script"].get<std::string>();
    // Trouble with the script does not refuse the payload; the products are then recorded without
    // it.
    if (!rel.empty() && fs::path(rel).is_relative())
      if (auto real = envpaths::contained_path(root, rel))
        if (fs::is_regular_file(*real, ec)) {
          std::ifstream in(*real, std::ios::binary);
          std::string bytes((std::istreambuf_iterator<char>(in)), {});
          // Reading through the buffer iterators leaves the stream's flags alone, so this tells a
          // file that opened from one that did not. An empty script still gets a hash.
          if (in || in.eof()) {
            script = rel;
            script_sha1 = core::sha1_hex(bytes);
          }
        }
  }
  long recorded = 0, skipped = 0;
  size_t n = 0;
  for (const auto& p : payload["products"]) {
    // Products past the 64th are neither recorded nor counted: a payload of 70 reports 64 in
    // total.
    if (n++ >= MAX_PRODUCTS) break;
    bool ok = false;
    if (p.is_string()) {
      const std::string rel = p.get<std::string>();
      // The extension is compared in lower case, so "plot.PNG" is accepted.
      if (!rel.empty() && fs::path(rel).is_relative() && core::to_lower_ascii(fs::path(rel).extension().string()) == ".png")
        if (auto real = envpaths::contained_path(root, rel))
          if (auto h = hash_file(*real))
            ok = record(root, real->lexically_relative(root).generic_string(), h->first, h->second, *facts, script,
                        script_sha1);
    }
    // Skipped covers a non-string product, a wrong extension, a failed hash and a refusal by
    // record, such as a lock timeout.
    ok ? ++recorded : ++skipped;
  }
  return Json{{"recorded", recorded}, {"skipped", skipped}};
}

std::optional<Json> lookup(const std::string& sha256, const std::optional<fs::path>& project_root) {
  if (!is_hex(sha256, 64)) return std::nullopt;
  auto entries = read_entries(record_file(sha256), sha256);
  if (!entries || entries->empty()) return std::nullopt;
  std::optional<std::string> key;
  if (project_root) {
    try {
      // A project folder that no longer resolves throws here. The key then stays empty and the
      // search goes straight to the entries of any project.
      key = project_key(*project_root);
    } catch (const std::exception&) {
    }
  }
  // Points into entries, which outlives its use.
  const Json* best = nullptr;
  auto pick = [&](bool same_project) {
    for (const auto& e : *entries) {
      if (same_project && e["project"] != *key) continue;
      // The comparison is strict, so of two entries from the same second the one earlier in the
      // file wins.
      if (!best || e["recorded_at"].get<std::string>() > (*best)["recorded_at"].get<std::string>()) best = &e;
    }
  };
  if (key) pick(true);
  // Other projects are considered only if the given one has no entry, even when theirs are newer.
  if (!best) pick(false);
  if (!best) return std::nullopt;
  // The project, source and script fields stay in the record and are not handed to the caller.
  Json out = Json{{"python_version", (*best)["python_version"]},
                  {"matplotlib_version", (*best)["matplotlib_version"]},
                  {"backend", (*best)["backend"]},
                  {"recorded_by", (*best)["recorded_by"]}};
  if (best->contains("figure_dpi")) out["figure_dpi"] = (*best)["figure_dpi"];
  return out;
}

}  // namespace quorvel::originrecord
