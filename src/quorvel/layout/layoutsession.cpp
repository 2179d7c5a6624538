/*
 * Keeps one JSON state file that says, for each project and for work without a project, which
 * document slots are last, previous and pending, and which key owns a slot at which revision. A
 * change takes SessionLock, loads the state, edits the State in memory and writes it back before
 * the lock goes, so threads and processes do not overwrite each other's changes. Loading cleans
 * what it reads and can fall back to the backup; a reason left in State::readonly makes write
 * refuse. view_for takes the lock for short reads and retries until its group holds still. The
 * export defaults are a separate file with a mutex of their own.
 */
#include "quorvel/layout/layoutsession.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "core/threadcache.h"
#include "quorvel/base/config.h"
#include "quorvel/base/layoutdoc.h"
#include "quorvel/layout/docnames.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace quorvel::layoutsession {

namespace {

constexpr const char* LOGGER = "quorvel.layoutsession";
constexpr int MAX_SCRUB_DEPTH = 32;
// Counted in characters, not bytes. A longer revision is dropped on loading while its owner record
// stays, and an owner without a revision does not count as stale.
constexpr size_t MAX_REVISION_CHARS = 128;
const char* const POINTERS[] = {"last", "prev", "pending"};

// Set by the first failure, so a lock that keeps failing is logged once per process.
std::atomic<bool> g_lock_warned{false};

void warn_lock_unusable(const std::string& reason) {
  if (!g_lock_warned.exchange(true))
    log::warning(LOGGER, "跨进程文件锁不可用，相关保存会失败而不是退回进程内锁（%s）", reason);
}

// ---- parsing and cleaning ----

// Standard JSON that also reads NaN, Infinity and -Infinity (as
// infinities, which cleaning removes like any non-finite number).
std::optional<Json> parse_tolerant(const std::string& bytes) {
  // The bytes are copied with the bare words replaced by 1e999, which overflows to infinity when
  // parsed. For -Infinity the minus sign is copied first, giving -1e999. The same words inside a
  // string are left alone, which is why strings are tracked.
  std::string text;
  text.reserve(bytes.size());
  bool in_string = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (in_string) {
      text.push_back(c);
      // A backslash and the byte after it are copied as a pair, so an escaped quote does not end
      // the string early.
      if (c == '\\' && i + 1 < bytes.size()) text.push_back(bytes[++i]);
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      text.push_back(c);
    } else if (bytes.compare(i, 3, "NaN") == 0) {
      text += "1e999";
      // Two here and one from the loop's own step pass the three letters of NaN.
      i += 2;
    } else if (bytes.compare(i, 8, "Infinity") == 0) {
      text += "1e999";
      i += 7;
    } else {
      text.push_back(c);
    }
  }
  try {
    Json v = core::parse_json_overflow_inf(text);
    // A file whose top value is not an object is treated like one that does not parse, so load
    // goes on to the backup.
    if (!v.is_object()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

bool is_non_finite(const Json& v) { return v.is_number_float() && !std::isfinite(v.get<double>()); }

// The value without non-finite numbers and without anything nested deeper
// than MAX_SCRUB_DEPTH; nothing when the value itself goes.
std::optional<Json> scrub(const Json& v, int depth) {
  // Callers start at depth 1, so a container at depth 32 survives but its members, at 33, are
  // dropped and it ends up empty. The limit also bounds the recursion.
  if (depth > MAX_SCRUB_DEPTH) return std::nullopt;
  if (is_non_finite(v)) return std::nullopt;
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto s = scrub(it.value(), depth + 1)) out[it.key()] = std::move(*s);
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v)
      if (auto s = scrub(e, depth + 1)) out.push_back(std::move(*s));
    return out;
  }
  return v;
}

// Rebuilds the pointer from doc_id, name and at; other members are lost. A bad doc_id discards the
// whole pointer, while a bad name becomes an empty string and a bad time becomes 0, since the slot
// can still be found without them.
std::optional<Json> clean_pointer(const Json& p) {
  if (!p.is_object()) return std::nullopt;
  auto id = p.find("doc_id");
  if (id == p.end() || !id->is_string() || !valid_doc_id(id->get<std::string>())) return std::nullopt;
  Json out = Json::object();
  out["doc_id"] = *id;
  auto name = p.find("name");
  out["name"] = name != p.end() && name->is_string() ? core::utf8_prefix(name->get<std::string>(), MAX_NAME_CHARS)
                                                      : std::string();
  // Stays 0 for a missing, non-numeric or infinite time. A fraction is cut towards zero, so 1500.9
  // becomes 1500.
  long long at = 0;
  auto a = p.find("at");
  if (a != p.end() && a->is_number() && !a->is_boolean()) {
    if (a->is_number_integer()) at = a->get<long long>();
    else if (a->is_number_unsigned()) at = static_cast<long long>(a->get<unsigned long long>());
    else if (std::isfinite(a->get<double>())) at = static_cast<long long>(std::trunc(a->get<double>()));
  }
  out["at"] = at;
  return out;
}

// Something that is not an object becomes an empty group. Members other than the three pointers
// are kept after scrubbing, so they survive the next write.
Json clean_group(const Json& g) {
  Json out = Json::object();
  if (!g.is_object()) return out;
  for (auto it = g.begin(); it != g.end(); ++it) {
    const std::string& k = it.key();
    if (k == "last" || k == "prev" || k == "pending") {
      if (auto p = clean_pointer(it.value())) out[k] = std::move(*p);
    } else if (auto s = scrub(it.value(), 1)) {
      out[k] = std::move(*s);
    }
  }
  // Keeps the rule that prev names another slot than last, which promote also keeps.
  if (out.contains("last") && out.contains("prev") && out["last"]["doc_id"] == out["prev"]["doc_id"]) out.erase("prev");
  return out;
}

// A missing, boolean or fractional version does not count as newer, so such a file is read as the
// current format and may be written back.
bool is_future(const Json& obj) {
  auto v = obj.find("version");
  if (v == obj.end() || v->is_boolean()) return false;
  if (v->is_number_integer()) return v->get<long long>() > FORMAT_VERSION;
  if (v->is_number_unsigned()) return true;
  return false;
}

// Sorts the top-level members into the State and drops entries of the wrong shape one by one, so a
// single bad record does not cost the rest of the file.
State clean(const Json& obj) {
  State s;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (k == "projects") {
      if (!v.is_object()) continue;
      for (auto p = v.begin(); p != v.end(); ++p) {
        if (p.key().empty() || !p.value().is_object()) continue;
        // A project whose group cleans to nothing is left out, which matches forget_locked
        // dropping emptied groups.
        Json g = clean_group(p.value());
        if (!g.empty()) s.projects[p.key()] = std::move(g);
      }
    } else if (k == "no_project") {
      s.no_project = clean_group(v);
    } else if (k == "owners") {
      if (!v.is_object()) continue;
      // An owner is null or a non-empty string, the forms that owner_conflict compares with
      // Key::stored().
      for (auto o = v.begin(); o != v.end(); ++o)
        if (valid_doc_id(o.key()) &&
            (o.value().is_null() || (o.value().is_string() && !o.value().get_ref<const std::string&>().empty())))
          s.owners[o.key()] = o.value();
    } else if (k == "owner_revisions") {
      if (!v.is_object()) continue;
      for (auto o = v.begin(); o != v.end(); ++o)
        if (valid_doc_id(o.key()) && o.value().is_string() && !o.value().get_ref<const std::string&>().empty() &&
            docnames::char_count(o.value().get<std::string>()) <= MAX_REVISION_CHARS)
          s.owner_revisions[o.key()] = o.value();
    } else if (k != "version") {
      // Unknown members go to extra, and write puts them back. The version is left out because
      // write sets its own.
      if (auto sc = scrub(v, 1)) s.extra[k] = std::move(*sc);
    }
  }
  return s;
}

// ---- corrupt copies ----

struct Preserver {
  // When set, keep reports success without touching the disk, so a read-only load is not marked
  // corrupt_not_preserved merely because it saved nothing.
  bool readonly = false;
  std::set<std::string> touched;  // written or matched during this load

  // True means that a byte-identical copy is on disk, or that the caller is read-only. Callers use
  // it to decide whether the damaged file may be overwritten later. Failures are logged and
  // answered with false, not thrown.
  bool keep(const std::string& bytes, const std::string& label) {
    if (readonly) return true;
    try {
      const fs::path dir = config::data_path({"state"});
      const std::string digest = core::sha256_hex(bytes).substr(0, 12);
      bool kept = false;
      std::error_code ec;
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The digest in the name only narrows the search, being cut to 12 hex digits; the full
        // comparison of bytes below decides. Finding an earlier copy keeps repeated loads of one
        // damaged file from piling up duplicates.
        if (!core::starts_with(name, CORRUPT_PREFIX) || name.find(digest) == std::string::npos) continue;
        struct stat st;
        // lstat does not follow links, so a symbolic link to matching bytes is not accepted as a
        // kept copy.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto have = atomicio::try_read_file(it->path());
        if (have && *have == bytes) {
          kept = true;
          touched.insert(name);
          break;
        }
      }
      if (!kept) {
        const std::string name =
            std::string(CORRUPT_PREFIX) + std::to_string(core::now_ms()) + "-" + digest + "-" + label + ".json";
        atomicio::write_bytes(dir / name, bytes);
        // The new copy counts only once it reads back identical.
        auto back = atomicio::try_read_file(dir / name);
        if (!back || *back != bytes) {
          log::warning(LOGGER, "会话状态的损坏副本读回不一致: %s", name);
        } else {
          kept = true;
          touched.insert(name);
        }
      }
      std::vector<std::string> copies;
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (core::starts_with(name, CORRUPT_PREFIX)) copies.push_back(name);
      }
      // The time in milliseconds follows the prefix, so sorting by name puts the oldest copies
      // first while the times have equally many digits.
      std::sort(copies.begin(), copies.end());
      if (copies.size() > static_cast<size_t>(MAX_CORRUPT_COPIES)) {
        // With two copies over the limit, indexes 0 and 1 are candidates for removal. A touched
        // one is skipped without taking another in its place, so the folder may stay above the
        // limit.
        for (size_t i = 0; i + MAX_CORRUPT_COPIES < copies.size(); ++i) {
          // One Preserver serves a whole load, so keeping the backup's bytes cannot push out the
          // copy just made of the primary.
          if (touched.count(copies[i])) continue;
          std::error_code rec;
          fs::remove(dir / copies[i], rec);
        }
      }
      if (!kept) log::warning(LOGGER, "会话状态的损坏字节没能留存（%s）", label);
      return kept;
    } catch (const std::exception& e) {
      log::warning(LOGGER, "会话状态的损坏字节没能留存（%s）: %s", label, e.what());
      return false;
    }
  }
};

// Missing and failed are kept apart because a missing state file allows a fresh start, while one
// that exists but cannot be read must not be overwritten.
enum class ReadKind { missing, failed, bytes };

ReadKind read_bytes(const fs::path& p, std::string& out, std::string& error) {
  try {
    out = atomicio::read_file(p);
    return ReadKind::bytes;
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return ReadKind::missing;
    error = e.what();
    return ReadKind::failed;
  }
}

// Step 6 of loading: the backup's state and read-only reason.
std::pair<std::optional<State>, std::string> read_backup(Preserver& keep) {
  // An empty reason means the backup does not stand in the way of writing. That covers a missing
  // backup and a corrupt one whose bytes were kept, both of which come without a state.
  std::string bytes, error;
  switch (read_bytes(backup_path(), bytes, error)) {
    case ReadKind::missing:
      return {std::nullopt, ""};
    case ReadKind::failed:
      log::warning(LOGGER, "会话状态的备份读不出来: %s", error);
      return {std::nullopt, "backup_unreadable"};
    case ReadKind::bytes:
      break;
  }
  auto parsed = parse_tolerant(bytes);
  if (!parsed) {
    log::warning(LOGGER, "会话状态的备份已损坏");
    return {std::nullopt, keep.keep(bytes, "bak") ? "" : "backup_corrupt_not_preserved"};
  }
  State s = clean(*parsed);
  if (is_future(*parsed)) {
    log::warning(LOGGER, "会话状态的备份来自更新的版本 %s", (*parsed)["version"].dump());
    // The cleaned state is still handed back for showing; the reason is what blocks a write in the
    // older format.
    return {s, "future_version"};
  }
  return {s, ""};
}

std::pair<State, std::string> from_backup(Preserver& keep, bool primary_kept) {
  auto [bak, reason] = read_backup(keep);
  State s = bak ? *bak : State{};
  // A corrupt primary without a usable backup is "degraded" even when readonly stays empty. Such a
  // state can still be written, which replaces the damaged file whose bytes were kept.
  std::string status = bak && reason.empty() ? "recovered" : "degraded";
  // A reason from the backup comes before one from the primary; either is enough to make write
  // refuse.
  if (!reason.empty()) s.readonly = reason;
  else if (!primary_kept) s.readonly = "corrupt_not_preserved";
  return {s, status};
}

// Orders the members by name, so the file does not depend on the order in which records were
// added. Nested values keep their own order.
Json sorted_object(const Json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = obj.at(k);
  return out;
}

// Timed, so that waiting for another thread and waiting for another process can share one
// deadline. It is not recursive: code that holds a SessionLock must not call functions here that
// take it again.
std::timed_mutex& session_mutex() {
  static std::timed_mutex m;
  return m;
}

// Orders threads of this process around the export defaults; that file is not covered by
// SessionLock.
std::mutex& defaults_mutex() {
  static std::mutex m;
  return m;
}

// ---- pointers ----

Json* group_in(State& s, const Key& key, bool create) {
  // Gives a pointer into the state, so edits through it are what write later saves. Null is
  // possible only with create false, for a project without a group.
  if (!key.project) return &s.no_project;
  auto it = s.projects.find(*key.project);
  if (it != s.projects.end()) return &*it;
  if (!create) return nullptr;
  s.projects[*key.project] = Json::object();
  return &s.projects[*key.project];
}

Json group_copy(const State& s, const Key& key) {
  if (!key.project) return s.no_project;
  auto it = s.projects.find(*key.project);
  // An unknown project reads as an empty object, so view_for can compare copies without a special
  // case.
  return it == s.projects.end() ? Json::object() : *it;
}

long long at_of(const Json& group, const char* name) {
  auto it = group.find(name);
  if (it == group.end() || !it->is_object()) return 0;
  auto a = it->find("at");
  return a != it->end() && a->is_number_integer() ? a->get<long long>() : 0;
}

// Later than both last and pending even when the clock stood still or went back: with last at
// 1000, pending at 1500 and the clock at 1200 the answer is 1501.
long long next_at(const Json& group) {
  return std::max(core::now_ms(), std::max(at_of(group, "last"), at_of(group, "pending")) + 1);
}

std::string pointer_doc(const Json& group, const char* name) {
  auto it = group.find(name);
  if (it == group.end() || !it->is_object()) return "";
  return core::json_str(*it, "doc_id");
}

// With last A, promoting B gives prev A and last B; promoting B again leaves prev as it is. The
// entry is taken by value because it may be a copy of pending, which is erased here.
void promote(Json& group, Json entry) {
  const std::string last = pointer_doc(group, "last");
  if (!last.empty() && last != entry["doc_id"].get<std::string>()) group["prev"] = group["last"];
  group["last"] = std::move(entry);
  group.erase("pending");
}

// Removes every record and pointer of the slots; drops emptied groups.
std::pair<std::vector<std::string>, bool> forget_locked(State& s, const std::vector<std::string>& ids) {
  // The set removes repeated ids, so a slot is reported once at most.
  std::set<std::string> gone(ids.begin(), ids.end());
  std::vector<std::string> removed;
  bool changed = false;
  for (const auto& id : gone) {
    // Only slots with an owner record are reported as removed; a lost pointer or revision just
    // sets changed.
    if (s.owners.contains(id)) {
      s.owners.erase(id);
      removed.push_back(id);
      changed = true;
    }
    if (s.owner_revisions.contains(id)) {
      s.owner_revisions.erase(id);
      changed = true;
    }
  }
  // A removed last is not replaced by prev; the place stays empty until the next promotion.
  auto scrub_group = [&](Json& g) {
    for (const char* p : POINTERS)
      if (gone.count(pointer_doc(g, p))) {
        g.erase(p);
        changed = true;
      }
  };
  scrub_group(s.no_project);
  // Keys are collected first because erasing a project inside the loop could invalidate its
  // iterator.
  std::vector<std::string> empty;
  for (auto it = s.projects.begin(); it != s.projects.end(); ++it) {
    scrub_group(it.value());
    if (it.value().empty()) empty.push_back(it.key());
  }
  for (const auto& k : empty) s.projects.erase(k);
  std::sort(removed.begin(), removed.end());
  return {removed, changed};
}

// The lock is gone once this returns, so the result is a snapshot that others may already have
// changed. It must not be written back.
std::pair<State, std::string> locked_read() {
  SessionLock lock;
  return load(false);
}

Json degraded_view() {
  return Json{{"last", nullptr}, {"prev", nullptr}, {"pending", nullptr}, {"index", "degraded"}};
}

}  // namespace

// ---- locks ----

fs::path canonical_state_dir() {
  std::error_code ec;
  // Links are resolved so that processes reaching one data folder by different paths lock the same
  // file. If resolving fails, the configured path is used.
  fs::path data = fs::weakly_canonical(fs::absolute(config::data_dir()), ec);
  if (ec) data = config::data_dir();
  return data / "state";
}

fs::path doclock_path(int stripe) { return canonical_state_dir() / "doclocks" / (std::to_string(stripe) + ".lock"); }

// Takes a deadline, not a duration, so earlier waiting counts: when the mutex used 3 of 5 seconds,
// 2000 ms are left for the file. A deadline already past becomes a wait of zero.
core::FileLock acquire_file_lock(const fs::path& path, Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() < 0) left = std::chrono::milliseconds(0);
  try {
    return core::FileLock::acquire(path, left);
  } catch (const Error& e) {
    // A timeout means another holder is busy, so it does not use up the one warning about locks
    // that do not work. Callers get the same exception type for both.
    if (e.code() == "lock_timeout") throw SessionStateUnavailable("跨进程锁在期限内没拿到: " + path.filename().string());
    warn_lock_unusable(e.message());
    throw SessionStateUnavailable("跨进程文件锁不可用: " + e.message());
  }
}

void release_file_lock(core::FileLock& lock) { lock.release(); }

// ---- files and keys ----

fs::path state_path() { return config::data_path({"state", FILENAME}); }
fs::path backup_path() { return config::data_path({"state", std::string(FILENAME) + BACKUP_SUFFIX}); }
fs::path export_defaults_path() { return config::data_path({"state", "export-defaults.json"}); }
fs::path lock_path() { return canonical_state_dir() / "layout-sessions.lock"; }

std::string project_key(const fs::path& folder) { return config::normalize_path_identity(folder.string()); }

bool valid_doc_id(const std::string& value) { return docnames::valid_doc_id(value); }

// Leaves out extra and readonly, so callers see neither unknown members nor the reason for a write
// block.
Json State::public_copy() const {
  return Json{{"projects", projects}, {"no_project", no_project}, {"owners", owners}, {"owner_revisions", owner_revisions}};
}

// The status is "ok", "missing", "recovered" from the backup, or "degraded". Whether the state may
// be written is decided by readonly, not by the status.
std::pair<State, std::string> load(bool readonly_caller) {
  Preserver keep;
  keep.readonly = readonly_caller;
  std::string bytes, error;
  switch (read_bytes(state_path(), bytes, error)) {
    case ReadKind::missing: {
      auto [bak, reason] = read_backup(keep);
      // A good backup is not restored when the primary is merely missing; the state starts empty.
      // A backup that is unreadable, newer, or corrupt and not kept still blocks writing, because
      // write would replace it.
      if (reason.empty()) return {State{}, "missing"};
      State s = bak ? *bak : State{};
      s.readonly = reason;
      return {s, "degraded"};
    }
    case ReadKind::failed: {
      log::warning(LOGGER, "会话状态读不出来: %s", error);
      State s;
      // The backup is not consulted here: the primary exists and may be intact, so an older copy
      // must not take its place.
      s.readonly = "unreadable";
      return {s, "degraded"};
    }
    case ReadKind::bytes:
      break;
  }
  auto parsed = parse_tolerant(bytes);
  if (parsed) {
    State s = clean(*parsed);
    if (is_future(*parsed)) {
      log::warning(LOGGER, "会话状态来自更新的版本 %s，只读不写", (*parsed)["version"].dump());
      // Writing would stamp the older version on the file, so a newer state is shown but not
      // saved.
      s.readonly = "future_version";
      return {s, "degraded"};
    }
    return {s, "ok"};
  }
  log::warning(LOGGER, "会话状态文件已损坏，改用备份");
  // The damaged bytes are kept before anything else, since the next write replaces the file that
  // holds them.
  const bool kept = keep.keep(bytes, "primary");
  return from_backup(keep, kept);
}

void write(const State& state, const BeforeNamesMove& before_names_move) {
  // Checked before anything is staged, so a refused write leaves both files untouched and
  // before_names_move uncalled.
  if (!state.readonly.empty())
    throw SessionStateUnavailable("会话状态此刻不能安全写回（" + state.readonly + "）");
  Json payload = Json::object();
  // Unknown members go in first, so the known ones set afterwards win over any of the same name.
  Json extra = sorted_object(state.extra);
  for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
  payload["version"] = FORMAT_VERSION;
  payload["projects"] = sorted_object(state.projects);
  payload["no_project"] = state.no_project;
  payload["owners"] = sorted_object(state.owners);
  payload["owner_revisions"] = sorted_object(state.owner_revisions);
  // The state file is whole on disk before its name moves, so that a crash
  // leaves the old state or the new one; the backup, a second copy of the
  // same bytes, follows it unsynced. Neither rename is synced: a state lost
  // with a crash is an older one, which every record of it allows (an
  // owner revision that no longer matches its slot awaits verification).
  // A caller's step runs while the bytes are on the way to the disk, and
  // the state is synced beside the step's own sync, on a thread of its
  // own: the two syncs then wait for one journal commit of the disk, where
  // a sync after the caller's step would wait for a commit and a cache
  // flush of its own. The state's names still move only after both.
  const std::string bytes = atomicio::dumps_json(payload, 1);
  const bool overlap = before_names_move != nullptr;
  atomicio::StagedWrite primary(state_path(), bytes, overlap);
  primary.release_replaced_later();
  std::optional<atomicio::StagedWrite> backup;
  // A backup that fails is logged and given up; the write still succeeds with the primary alone.
  auto backup_failed = [&](const std::exception& e) {
    log::warning(LOGGER, "会话状态的备份没写上: %s", e.what());
    backup.reset();
  };
  try {
    backup.emplace(backup_path(), bytes, overlap);
    backup->release_replaced_later();
  } catch (const std::exception& e) {
    backup_failed(e);
  }
  if (overlap) {
    core::KeptJob<void> syncing;
    const auto sync_state = [&] {
      // Repeated calls by the step start a single sync.
      if (!syncing.valid()) syncing = core::start_on_kept_thread([&] { primary.sync(); }, "session-sync");
    };
    try {
      before_names_move(sync_state);
    } catch (...) {
      // The job refers to primary on this stack, so it must end before the exception unwinds it.
      // The state file's name has not moved, so a failed step leaves the old state in force.
      syncing.wait();
      throw;
    }
    // If the step did not call sync_state, the sync happens here, so the name moves after a sync
    // either way.
    if (syncing.valid()) syncing.get();
    else primary.sync();
  }
  primary.publish(false);
  if (backup) try {
      backup->publish_unsynced();
    } catch (const std::exception& e) {
      backup_failed(e);
    }
}

// The mutex comes first, so threads of one process queue there and one at a time goes for the file
// lock. Callbacks such as slot_check, remove and still_exists run while this lock is held and must
// not lead back to it.
SessionLock::SessionLock() {
  const Deadline deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(LOCK_TIMEOUT_S));
  if (!session_mutex().try_lock_until(deadline))
    throw SessionStateUnavailable("会话状态被本进程的另一个请求占着超过 5 秒");
  try {
    file_ = acquire_file_lock(lock_path(), deadline);
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the mutex has to be released
    // by hand.
    session_mutex().unlock();
    throw;
  }
}

SessionLock::~SessionLock() {
  // Released in reverse order, so the next thread to get the mutex does not find this process
  // still holding the file.
  if (file_) file_->release();
  session_mutex().unlock();
}

// Takes no lock and stores no corrupt copies, so it works without waiting and leaves the folder as
// it is.
std::pair<Json, std::string> read_readonly() {
  auto [s, status] = load(true);
  return {s.public_copy(), status};
}

std::string read_status() { return load(true).second; }

Json snapshot() { return locked_read().first.public_copy(); }

std::optional<Json> read_export_defaults() {
  std::lock_guard<std::mutex> g(defaults_mutex());
  // A missing file, a damaged one and one without a defaults object all give nothing; the caller
  // cannot tell them apart.
  auto bytes = atomicio::try_read_file(export_defaults_path());
  if (!bytes) return std::nullopt;
  try {
    Json v = layoutdoc::loads_document(*bytes);
    if (!v.is_object()) return std::nullopt;
    auto d = v.find("defaults");
    if (d == v.end() || !d->is_object()) return std::nullopt;
    return *d;
  } catch (...) {
    return std::nullopt;
  }
}

Json write_export_defaults(const Json& value) {
  if (!value.is_object()) throw std::invalid_argument("导出默认值必须是 JSON 对象");
  std::string text;
  try {
    text = atomicio::dumps_json(value);
  } catch (const atomicio::AtomicWriteError&) {
    throw std::invalid_argument("导出默认值必须是 JSON 对象");
  }
  // Measures the value as serialised alone; the file, with its wrapper and indentation, can be
  // somewhat larger.
  if (text.size() > MAX_EXPORT_DEFAULTS_BYTES) throw std::invalid_argument("导出默认值太大");
  std::lock_guard<std::mutex> g(defaults_mutex());
  std::string bytes, error;
  switch (read_bytes(export_defaults_path(), bytes, error)) {
    case ReadKind::failed:
      throw SessionStateUnavailable("导出默认值读不动，拒绝覆盖：" + error);
    case ReadKind::bytes:
      // Only a newer version blocks the overwrite. Old content that does not parse is simply
      // replaced.
      if (auto old = core::try_parse_json(bytes); old && old->is_object() && is_future(*old))
        throw SessionStateUnavailable("导出默认值来自更新的 Quorvel，拒绝覆盖");
      break;
    case ReadKind::missing:
      break;
  }
  atomicio::write_json(export_defaults_path(), Json{{"version", 1}, {"defaults", value}}, 1);
  return value;
}

// ---- pointers and owners ----

bool owner_conflict(const State& state, const std::string& doc_id, const Key& key) {
  // A slot without an owner record conflicts with no key.
  auto it = state.owners.find(doc_id);
  return it != state.owners.end() && *it != key.stored();
}

bool owner_is_stale(const State& state, const std::string& doc_id, const std::optional<std::string>& current_revision) {
  // Needs both a recorded and a current revision: recorded "r1" against current "r2" is stale, but
  // when either is absent the record stands.
  auto it = state.owner_revisions.find(doc_id);
  return it != state.owner_revisions.end() && current_revision && it->get<std::string>() != *current_revision;
}

OwnerStatus owner_status_in(const State& state, const std::string& doc_id, const Key& key,
                            const std::optional<std::string>& current_revision) {
  if (!state.owners.contains(doc_id)) return {};
  // Staleness is asked first: once the slot's content has changed behind the record, it gives
  // "unverified" even when the recorded owner is this key.
  if (owner_is_stale(state, doc_id, current_revision)) return {"unverified", false};
  if (!owner_conflict(state, doc_id, key)) return {"this", true};
  return {"other", true};
}

std::optional<std::string> owner_verdict(const std::string& doc_id, const Key& key,
                                         const std::optional<std::string>& current_revision) {
  return owner_status_in(locked_read().first, doc_id, key, current_revision).verdict;
}

Json owners() { return locked_read().first.owners; }

// The slots named by a pointer in some group, whichever project it belongs to.
// remove_slot_unless_protected refuses to remove these.
std::set<std::string> protected_in(const State& state) {
  std::set<std::string> out;
  auto add = [&](const Json& g) {
    for (const char* p : POINTERS) {
      std::string d = pointer_doc(g, p);
      if (!d.empty()) out.insert(d);
    }
  };
  add(state.no_project);
  for (const auto& g : state.projects) add(g);
  return out;
}

std::set<std::string> protected_doc_ids() { return protected_in(locked_read().first); }

// Builds the answer from several short reads and accepts it only if the key's group stayed the
// same throughout. After three unsettled attempts it gives the degraded view instead of a mixed
// one.
Json view_for(const Key& key, const RevOf& rev_of, const LockOf& lock_of) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto [state, status] = locked_read();
    if (status == "degraded") return degraded_view();
    const Json baseline = group_copy(state, key);
    Json latest = baseline;
    bool changed = false, unstable = false;
    Json answer = Json{{"last", nullptr}, {"prev", nullptr}, {"pending", nullptr}};
    for (const char* name : POINTERS) {
      bool resolved = false;
      for (int pa = 0; pa < 3 && !resolved; ++pa) {
        auto p = latest.find(name);
        if (p == latest.end() || !p->is_object()) {
          resolved = true;
          break;
        }
        Json entry = *p;
        const std::string slot = entry["doc_id"];
        std::shared_ptr<void> guard;
        State fresh = state;
        if (lock_of) {
          // The slot's lock is taken before the session lock and held until this pass ends, so the
          // revision is read under it. The state is read again because the pointer may have moved
          // during the wait.
          guard = lock_of(slot);
          auto [s2, st2] = locked_read();
          if (st2 == "degraded") return degraded_view();
          fresh = std::move(s2);
          Json g2 = group_copy(fresh, key);
          // Any difference from the baseline discards the whole attempt at the end, since pointers
          // already answered may belong to the older group.
          if (g2 != baseline) changed = true;
          latest = g2;
          auto p2 = latest.find(name);
          if (p2 == latest.end() || !p2->is_object()) {
            resolved = true;
            break;
          }
          if (core::json_str(*p2, "doc_id") != slot) continue;  // moved: retry with the new slot's lock
          entry = *p2;
        }
        std::optional<std::string> rev;
        if (rev_of) {
          try {
            rev = rev_of(slot);
          } catch (const std::system_error&) {
            // An unreadable revision counts as unknown: the owner is then not stale, and the entry
            // is shown with a null revision.
            rev = std::nullopt;
          }
        }
        // A pointer to a slot that another key owns, or whose owner record is stale, is answered
        // as null; the stored pointer stays.
        if (!owner_conflict(fresh, slot, key) && !owner_is_stale(fresh, slot, rev)) {
          if (rev_of) entry["revision"] = rev ? Json(*rev) : Json(nullptr);
          answer[name] = entry;
        }
        resolved = true;
      }
      if (!resolved) {
        unstable = true;
        break;
      }
    }
    auto [final_state, final_status] = locked_read();
    if (final_status == "degraded") return degraded_view();
    // Compares this key's group alone, so changes in other projects do not force a retry.
    if (!unstable && !changed && group_copy(final_state, key) == baseline) {
      answer["index"] = final_status;
      return answer;
    }
  }
  return degraded_view();
}

Json last_for(const Key& key, const RevOf& rev_of) { return view_for(key, rev_of)["last"]; }

Json set_last(const Key& key, const std::string& doc_id, const std::string& name_in, bool slot_ok,
              const std::optional<std::string>&, const std::function<bool()>& slot_check) {
  if (!valid_doc_id(doc_id)) throw std::invalid_argument("doc_id 形状不对");
  // Shortened before the comparison with pending below; otherwise an overlong name would differ
  // from its stored form and be written again each time.
  const std::string name = core::utf8_prefix(name_in, MAX_NAME_CHARS);
  SessionLock lock;
  auto [state, status] = load(false);
  if (owner_conflict(state, doc_id, key)) throw ForeignLayoutError(doc_id);
  Json& group = *group_in(state, key, true);
  // Asked under the session lock; it can turn a yes into a no, not the reverse.
  if (slot_ok && slot_check && !slot_check()) slot_ok = false;
  if (slot_ok) {
    Json entry{{"doc_id", doc_id}, {"name", name}, {"at", next_at(group)}};
    // Saving the current slot again refreshes its name and time and leaves prev alone.
    if (pointer_doc(group, "last") == doc_id) group["last"] = entry;
    else promote(group, entry);
    group.erase("pending");
    write(state);
    return Json{{"last", group["last"]}, {"state", "durable"}};
  }
  auto pend = group.find("pending");
  // Repeating the same pending request writes nothing and keeps its first time. The slot becomes
  // last when commit_slot finds it pending.
  const bool same = pend != group.end() && pend->is_object() && core::json_str(*pend, "doc_id") == doc_id &&
                    core::json_str(*pend, "name") == name;
  if (!same) {
    group["pending"] = Json{{"doc_id", doc_id}, {"name", name}, {"at", core::now_ms()}};
    write(state);
  }
  Json last = group.contains("last") ? group["last"] : Json(nullptr);
  return Json{{"last", last}, {"pending", group["pending"]}, {"state", "pending"}};
}

// Records the owner and revision of a saved slot and turns a matching pending pointer into last,
// in one write. publish_body runs inside that write, before the state file's name moves, so it is
// not called when input is skipped or nothing changed.
Json commit_slot(const std::string& doc_id, const Key& key, const std::string& revision,
                 const BeforeNamesMove& publish_body, std::vector<std::string>* owned) {
  if (key.unknown || !valid_doc_id(doc_id) || revision.empty())
    return Json{{"owner", "skipped"}, {"promoted", false}};
  SessionLock lock;
  auto [state, status] = load(false);
  bool changed = false;
  std::string owner = "unchanged";
  auto o = state.owners.find(doc_id);
  auto r = state.owner_revisions.find(doc_id);
  // Another owner's record is replaced, not refused; the conflict check belongs to set_last.
  if (o == state.owners.end() || *o != key.stored() || r == state.owner_revisions.end() || *r != revision) {
    state.owners[doc_id] = key.stored();
    state.owner_revisions[doc_id] = revision;
    owner = "recorded";
    changed = true;
  }
  bool promoted = false;
  if (Json* group = group_in(state, key, false); group && pointer_doc(*group, "pending") == doc_id) {
    // Copied before promote, which erases pending from the group.
    Json entry = (*group)["pending"];
    entry["at"] = next_at(*group);
    promote(*group, entry);
    promoted = changed = true;
  }
  if (changed) write(state, publish_body);
  // Filled after the write, so a failed commit adds nothing; the ids are appended to what the
  // caller already has.
  if (owned)
    for (auto it = state.owners.begin(); it != state.owners.end(); ++it) owned->push_back(it.key());
  return Json{{"owner", owner}, {"promoted", promoted}};
}

bool record_owner(const std::string& doc_id, const Key& key, const std::optional<std::string>& revision) {
  if (!valid_doc_id(doc_id)) return false;
  SessionLock lock;
  auto [state, status] = load(false);
  auto o = state.owners.find(doc_id);
  if (o != state.owners.end() && *o == key.stored()) {
    auto r = state.owner_revisions.find(doc_id);
    // The same owner without a new revision leaves the recorded revision in place and writes
    // nothing.
    if (!revision || (r != state.owner_revisions.end() && *r == *revision)) return false;
  }
  state.owners[doc_id] = key.stored();
  // A change of owner without a revision drops the old one, which described the previous owner's
  // record.
  if (revision) state.owner_revisions[doc_id] = *revision;
  else state.owner_revisions.erase(doc_id);
  write(state);
  return true;
}

std::vector<std::string> forget_documents(const std::vector<std::string>& doc_ids) {
  SessionLock lock;
  auto [state, status] = load(false);
  auto [removed, changed] = forget_locked(state, doc_ids);
  // A slot that had only pointers still causes a write, though it is not in the returned list.
  if (changed) write(state);
  return removed;
}

bool remove_slot_unless_protected(const std::string& doc_id, const std::function<bool()>& remove) {
  SessionLock lock;
  auto [state, status] = load(false);
  // A degraded state may lack pointers, so it cannot show that a slot is unprotected; nothing is
  // removed then.
  if (status == "degraded" || protected_in(state).count(doc_id)) return false;
  if (!remove()) return false;
  auto [removed, changed] = forget_locked(state, {doc_id});
  if (changed) {
    // The slot is already gone and cannot be brought back, so a failed write is logged and the
    // answer stays true.
    try {
      write(state);
    } catch (const std::exception& e) {
      log::warning(LOGGER, "清理后会话状态没跟上（%s）", e.what());
    }
  }
  return true;
}

// Unlike remove_slot_unless_protected, this deletes whatever the pointers or the load status say.
// Records are dropped only after remove succeeds, and a state that refuses writing is merely
// logged.
bool delete_slot(const std::string& doc_id, const std::function<bool()>& remove) {
  SessionLock lock;
  auto [state, status] = load(false);
  const bool gone = remove();
  if (!gone) return false;
  auto [removed, changed] = forget_locked(state, {doc_id});
  if (changed) {
    try {
      write(state);
    } catch (const std::exception& e) {
      log::warning(LOGGER, "删除槽位后会话状态没跟上（%s）", e.what());
    }
  }
  return true;
}

namespace {

// Drops from the state the owner records of slots that no longer exist;
// how many.
int drop_gone_owners(State& state, const std::set<std::string>& existing,
                     const std::function<bool(const std::string& slot)>& still_exists) {
  std::vector<std::string> gone;
  // The listing may be older than the locked state, so a slot absent from it is asked about once
  // more before its record goes. Slots in the listing are not asked about.
  for (auto it = state.owners.begin(); it != state.owners.end(); ++it)
    if (!existing.count(it.key()) && !still_exists(it.key())) gone.push_back(it.key());
  for (const auto& id : gone) {
    state.owners.erase(id);
    state.owner_revisions.erase(id);
  }
  return static_cast<int>(gone.size());
}

}  // namespace

int drop_owners_not_in(const std::set<std::string>& existing,
                       const std::function<bool(const std::string& slot)>& still_exists) {
  SessionLock lock;
  auto [state, status] = load(false);
  // Records are not pruned from a degraded state, which may hold only part of them.
  if (status == "degraded") return 0;
  const int dropped = drop_gone_owners(state, existing, still_exists);
  if (dropped) write(state);
  return dropped;
}

PruneView prune_view(const std::set<std::string>& existing,
                     const std::function<bool(const std::string& slot)>& still_exists) {
  SessionLock lock;
  auto [state, status] = load(false);
  PruneView view;
  // Copied before the pruning, so the view still lists owners of slots that are gone. A degraded
  // state gives a view too, but is not pruned.
  view.owners = state.owners;
  view.protected_ids = protected_in(state);
  if (status != "degraded" && drop_gone_owners(state, existing, still_exists)) write(state);
  return view;
}

// Drops the key's whole group and the owner records of the given slots, whoever owns them.
// Pointers to those slots in other groups stay, unlike with forget_documents.
bool forget_project(const Key& key, const std::vector<std::string>& doc_ids) {
  SessionLock lock;
  auto [state, status] = load(false);
  bool changed = false;
  if (!key.project) {
    if (!state.no_project.empty()) {
      // The group for work without a project is emptied, not erased, because State holds it as a
      // fixed member.
      state.no_project = Json::object();
      changed = true;
    }
  } else if (state.projects.contains(*key.project)) {
    state.projects.erase(*key.project);
    changed = true;
  }
  for (const auto& id : doc_ids) {
    if (state.owners.contains(id)) {
      state.owners.erase(id);
      changed = true;
    }
    if (state.owner_revisions.contains(id)) {
      state.owner_revisions.erase(id);
      changed = true;
    }
  }
  if (changed) write(state);
  return changed;
}

}  // namespace quorvel::layoutsession
