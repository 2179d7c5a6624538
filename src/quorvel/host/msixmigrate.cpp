/*
 * Fills this product's data folder and configuration from the copies that packaged Windows
 * installs keep under LOCALAPPDATA/Packages, without replacing data files that already exist.
 * run_once merges each source's configuration, copies its databases and then the listed folders,
 * and records the outcome in a marker that ends later runs early once it is complete. The adopt
 * functions fetch one database or folder on demand and try each target once per Adopter. New data
 * is built under a temporary name beside its target and moved there by a rename that refuses to
 * overwrite, so a target never appears half written.
 */
#include "quorvel/host/msixmigrate.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/base/msixbreakaway.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>

namespace quorvel::msixmigrate {

// Kept apart from the plain items because they go through SQLite's backup: a byte copy of the main
// file alone can miss changes still held in the write-ahead log.
const std::vector<std::string> SQLITE_ITEMS = {"cache/ai_history.sqlite3"};
// Copied by run_once in this order under one shared deadline, so entries near the end are the
// first to be left for a later run.
const std::vector<std::string> EAGER_ITEMS = {
    "origin",   "state",           "ai",         "source-backed",          "script_backups", "runconfigs",
    "inputtranscripts", "scriptanswer-contexts", "profiles", "layouts", "exports", "contact_messages.json",
    "contact_assets",   "mcp-sessions",          "cache/ai_snapshots",     "cache/fix_snapshots"};
// run_once does not copy these. base_runtime_available fetches a single runtime below
// private-python when it is asked for.
const std::vector<std::string> LAZY_ROOTS = {"environments", "cli", "private-python"};
// Both exclusion lists are matched against file names inside copied trees, at any depth. Folder
// names are not tested, and adopt_dir takes a folder without this filter.
const std::vector<std::string> EXCLUDED_NAMES = {"tutorial-cleanup-pending", "msix-migration-v1.json"};
const std::vector<std::string> EXCLUDED_ENDINGS = {".lock", ".tmp", ".part", "-wal", "-shm", "-journal"};

namespace {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// How long run_once waits for the lock before it gives up for this start; adopt_sqlite waits up to
// its own budget instead.
constexpr auto LOCK_WAIT = std::chrono::milliseconds(50);
// The clock is looked at between steps, so this sets how finely a backup can be stopped. With
// 4096-byte pages a step is 256 KiB.
constexpr int BACKUP_PAGES_PER_STEP = 64;
constexpr int BACKUP_BUSY_PAUSE_MS = 50;
constexpr int SOURCE_BUSY_WAIT_MS = 200;
const char* const UNEXPECTED_FAILURE = "MSIX 数据迁移意外失败（不影响使用）";
// The order in which diagnostic_facts reports the counts.
const char* const COUNT_FIELDS[] = {"sources", "copied", "skipped_existing", "failed", "attempts",
                                    "adopted_dirs", "adopt_failed"};

// The steady clock keeps a change of the system time from moving a deadline. A budget of zero
// gives a deadline that has already passed.
Deadline deadline_in(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}
bool passed(Deadline d) { return Clock::now() >= d; }

// "skipped" means that the target existed and is no problem; "failed" and "deferred" both make
// run_once count an attempt. "deferred" is for databases only: a tree cut short is told by a false
// return value instead.
struct Tally {
  int copied = 0, skipped = 0, failed = 0, deferred = 0;
};

// The parts must be relative, since appending an absolute path replaces everything joined before
// it.
fs::path join_parts(fs::path base, const std::vector<std::string>& parts) {
  for (const auto& p : parts) base /= p;
  return base;
}
fs::path join_rel(const fs::path& base, const std::string& rel) { return base / fs::path(rel); }

// Looks at the entry itself, so a dangling link counts as existing and is not filled. An entry
// whose status cannot be read counts as absent; rename_no_replace still refuses if something is
// there.
bool exists_entry(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}
// A link to a folder is not a real folder, here and for files below, so linked source items are
// passed over.
bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}
bool is_real_file(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular;
}

bool excluded(const std::string& name) {
  if (std::find(EXCLUDED_NAMES.begin(), EXCLUDED_NAMES.end(), name) != EXCLUDED_NAMES.end()) return true;
  for (const auto& end : EXCLUDED_ENDINGS)
    if (core::ends_with(name, end)) return true;
  return false;
}

// The same folder means the same file system, which a rename needs, and the process id keeps two
// processes apart: a.json becomes "a.json.4711" plus the suffix.
fs::path tmp_beside(const fs::path& target) {
  fs::path tmp = target;
  tmp += "." + std::to_string(::getpid()) + TMP_SUFFIX;
  return tmp;
}

// Moves a finished temporary file or folder to a target that must not
// exist; false when the target is there (nothing is replaced).
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  // The kernel tests and moves in one step. A separate test before a plain rename would leave a
  // gap in which another process could create the target and lose it.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  throw std::system_error(errno, std::generic_category(), "rename " + to.string());
}

// Copies bytes, permission bits and time stamps to a new file.
void copy_bytes_to_new(const fs::path& source, const fs::path& dest) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) throw std::system_error(errno, std::generic_category(), "open " + source.string());
  // O_EXCL makes an existing destination an error, so callers clear the temporary name first. The
  // file stays private to its owner until the source's permission bits are set at the end.
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first because close may change errno.
    int e = errno;
    ::close(in);
    throw std::system_error(e, std::generic_category(), "create " + dest.string());
  }
  int err = 0;
  char buf[1 << 16];
  while (!err) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    // A write may take fewer bytes than offered. If 4096 of 65536 are taken, the next round writes
    // the remaining 61440 from buf + 4096.
    for (ssize_t off = 0; off < n && !err;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) err = errno;
      else off += w;
    }
  }
  struct stat st {};
  // Done after the last write, which would otherwise renew the modification time. Failing to carry
  // over the mode or the times does not fail the copy.
  if (!err && ::fstat(in, &st) == 0) {
    ::fchmod(out, st.st_mode & 0777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
  }
  ::close(in);
  // Some file systems report a failed write only on close, so this result counts as well.
  if (::close(out) != 0 && !err) err = errno;
  // The partial destination is left in place; the caller has to remove it.
  if (err) throw std::system_error(err, std::generic_category(), "copy " + source.string());
}

// Fill-only copy of one file through a temporary file beside the target.
void copy_one(const fs::path& source, const fs::path& target, Tally& t) {
  // Saves the copying when the target is there; the rename further down makes the binding
  // decision.
  if (exists_entry(target)) {
    ++t.skipped;
    return;
  }
  std::error_code ec;
  core::makefolders::make(target.parent_path(), ec);
  // This test follows links, so a parent that is a link to a folder is accepted.
  if (ec || !fs::is_directory(target.parent_path(), ec)) {
    ++t.failed;
    return;
  }
  fs::path tmp = tmp_beside(target);
  try {
    ::unlink(tmp.c_str());
    copy_bytes_to_new(source, tmp);
    // A target that appeared while the bytes were copied wins and counts as skipped. The unlink at
    // the end then removes the unused copy; after a successful move it finds nothing.
    if (exists_entry(target) || !rename_no_replace(tmp, target)) ++t.skipped;
    else ++t.copied;
  } catch (...) {
    ++t.failed;
  }
  ::unlink(tmp.c_str());
}

// The regular files of a tree as paths relative to its root: a folder's
// files in name order, then its subfolders in name order; links are neither
// followed nor listed.
void walk_sorted(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out) {
  // The whole listing is read before sorting because the file system gives no fixed order. A
  // folder that cannot be read adds no error, only fewer files.
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(root / rel, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  std::vector<fs::path> dirs, files;
  for (const auto& e : entries) {
    std::error_code tec;
    auto type = e.symlink_status(tec).type();
    if (type == fs::file_type::directory) dirs.push_back(rel / e.path().filename());
    else if (type == fs::file_type::regular) files.push_back(rel / e.path().filename());
  }
  // Files go before subfolders: a.txt, b/c.txt and z.txt come out as a.txt, z.txt, b/c.txt.
  out.insert(out.end(), files.begin(), files.end());
  for (const auto& d : dirs) walk_sorted(root, d, out);
}

// Fill-only copy of a tree, excluded names and endings left out. Answers
// false when the deadline stopped it.
bool copy_tree(const fs::path& source, const fs::path& target, Deadline deadline, Tally& t) {
  std::vector<fs::path> files;
  walk_sorted(source, fs::path(), files);
  for (const auto& rel : files) {
    if (excluded(rel.filename().string())) continue;
    // The clock is looked at only between files, so a file once begun is finished. A later run
    // skips what is already there and goes on from that point.
    if (passed(deadline)) return false;
    copy_one(source / rel, target / rel, t);
  }
  return true;
}

// Closes the handle on every way out. SQLite usually hands out a handle even when opening fails,
// and that one needs closing too.
struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db) sqlite3_close(db);
  }
};

// copy_database answers DbError with a byte copy and leaves a Deferred database for a later run.
enum class BackupResult { Done, Deferred, DbError };

// A consistent snapshot (write-ahead log included) by the online backup, in
// steps that the deadline can stop.
BackupResult backup_database(const fs::path& source, const fs::path& dest, Deadline deadline) {
  Db src, dst;
  if (sqlite3_open_v2(source.c_str(), &src.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return BackupResult::DbError;
  sqlite3_busy_timeout(src.db, SOURCE_BUSY_WAIT_MS);
  if (sqlite3_open_v2(dest.c_str(), &dst.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    return BackupResult::DbError;
  sqlite3_backup* b = sqlite3_backup_init(dst.db, "main", src.db, "main");
  if (!b) return BackupResult::DbError;
  BackupResult result = BackupResult::Done;
  while (true) {
    // At least one step is run whatever the deadline, so a database of up to 64 pages is finished
    // in the first. One of 150 pages takes three: 64, 64 and 22.
    int rc = sqlite3_backup_step(b, BACKUP_PAGES_PER_STEP);
    if (rc == SQLITE_DONE) break;
    // Another connection holds the database, so the same step is tried again after a pause; the
    // deadline test below bounds the retries.
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) sqlite3_sleep(BACKUP_BUSY_PAUSE_MS);
    else if (rc != SQLITE_OK) {
      result = BackupResult::DbError;
      break;
    }
    if (passed(deadline)) {
      result = BackupResult::Deferred;
      break;
    }
  }
  // Has to run on every path, before the two connections are closed. Its error only matters when
  // the loop believed the copy was complete.
  if (sqlite3_backup_finish(b) != SQLITE_OK && result == BackupResult::Done) result = BackupResult::DbError;
  return result;
}

// The side files go with the database, because a journal left over from an earlier try would be
// taken as belonging to a new database of the same name.
void remove_db_files(const fs::path& p) {
  for (const char* s : {"", "-journal", "-wal", "-shm"}) {
    fs::path f = p;
    f += s;
    ::unlink(f.c_str());
  }
}

// Fill-only copy of a database.
void copy_database(const fs::path& source, const fs::path& target, Deadline deadline, Tally& t) {
  if (exists_entry(target)) {
    ++t.skipped;
    return;
  }
  std::error_code ec;
  core::makefolders::make(target.parent_path(), ec);
  if (ec || !fs::is_directory(target.parent_path(), ec)) {
    ++t.failed;
    return;
  }
  // Tested after the target, so a database that is already in place counts as skipped even when no
  // time is left.
  if (passed(deadline)) {
    ++t.deferred;
    return;
  }
  fs::path tmp = tmp_beside(target);
  remove_db_files(tmp);
  try {
    BackupResult r = backup_database(source, tmp, deadline);
    if (r == BackupResult::DbError) {
      // An error after the deadline is put off rather than answered with a byte copy, which cannot
      // be stopped midway.
      if (passed(deadline)) {
        r = BackupResult::Deferred;
      } else {
        // Clears the half-written backup, since copy_bytes_to_new refuses an existing destination.
        remove_db_files(tmp);
        copy_bytes_to_new(source, tmp);
        r = BackupResult::Done;
      }
    }
    // Tested before the move, so an unfinished snapshot never reaches the target.
    if (r == BackupResult::Deferred) ++t.deferred;
    else if (exists_entry(target) || !rename_no_replace(tmp, target)) ++t.skipped;
    else ++t.copied;
  } catch (...) {
    ++t.failed;
  }
  remove_db_files(tmp);
}

// Copies the allowed items; false when the deadline stopped them.
bool copy_items(const fs::path& local, const fs::path& data, Deadline deadline, Tally& t) {
  for (const auto& item : EAGER_ITEMS) {
    fs::path src = join_rel(local, item);
    // An item that is missing, or is a link, is passed over without being counted.
    if (is_real_dir(src)) {
      if (!copy_tree(src, join_rel(data, item), deadline, t)) return false;
    } else if (is_real_file(src)) {
      if (passed(deadline)) return false;
      copy_one(src, join_rel(data, item), t);
    }
  }
  return true;
}

// A missing, negative or non-integer value reads as 0, so a damaged marker cannot throw here or
// lower a count.
long count_of(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_number_integer()) return 0;
  long v = it->get<long>();
  return v < 0 ? 0 : v;
}

// The stored marker, or nothing when absent, unreadable or of another schema.
std::optional<Json> read_marker() {
  auto text = atomicio::try_read_file(marker_path());
  if (!text) return std::nullopt;
  auto parsed = core::try_parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto s = parsed->find("schema");
  if (s == parsed->end() || !s->is_number_integer() || s->get<long>() != SCHEMA) return std::nullopt;
  return parsed;
}

// Gives a marker with a fixed set and order of fields, so callers can read each one without
// testing for it. Unknown fields are dropped, and nothing stored gives zeros and false.
Json normal_marker(const std::optional<Json>& stored) {
  Json m = Json::object();
  m["schema"] = SCHEMA;
  m["complete"] = stored && core::json_bool(*stored, "complete");
  for (const char* k : {"sources", "copied", "skipped_existing", "failed", "attempts"})
    m[k] = stored ? count_of(*stored, k) : 0;
  m["config_merged"] = stored && core::json_bool(*stored, "config_merged");
  m["adopted_dirs"] = stored ? count_of(*stored, "adopted_dirs") : 0;
  m["adopt_failed"] = stored ? count_of(*stored, "adopt_failed") : 0;
  return m;
}

// Writes the marker through a temporary file; a failure is ignored.
void write_marker(const Json& m) {
  fs::path path = marker_path();
  fs::path tmp = tmp_beside(path);
  // A lost marker only costs repeated work: the next run finds the targets in place and skips
  // them.
  try {
    std::error_code ec;
    core::makefolders::make(path.parent_path(), ec);
    std::string bytes = core::dump_json(m, {core::DumpOptions::Separators::Python, 1, false, false});
    ::unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A short write counts as a failure, and the previous marker stays.
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::close(fd) == 0 && ok;
    // Here replacing is wanted, so this is the plain rename, unlike the one for data files.
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return;
  } catch (...) {
  }
  ::unlink(tmp.c_str());
}

// The key must be one of the counts. With no marker yet this writes one that is not complete, so
// run_once still does its work later.
void add_to_marker(const char* key) {
  Json m = normal_marker(read_marker());
  m[key] = m[key].get<long>() + 1;
  write_marker(m);
}

std::string canonical_text(const Json& v) { return core::dump_json(v, {core::DumpOptions::Separators::Compact, -1, false, true}); }

// The present entries stay in front and source entries are added until the limit is reached. With
// a limit of 3, two present entries and three new ones, only the first new one is taken; a list
// already over the limit is not cut.
void fill_records(Json& cfg, const Json& source, const char* key, size_t limit) {
  auto it = source.find(key);
  if (it == source.end() || !it->is_array()) return;
  // A missing value or one of another kind becomes an empty list, which counts as a change even if
  // no entry follows.
  if (!cfg.contains(key) || !cfg[key].is_array()) cfg[key] = Json::array();
  Json& list = cfg[key];
  std::set<std::string> present;
  for (const auto& e : list)
    if (e.is_object() && e.contains("path") && e["path"].is_string()) present.insert(e["path"].get<std::string>());
  for (const auto& e : *it) {
    if (list.size() >= limit) break;
    if (!e.is_object() || !e.contains("path") || !e["path"].is_string()) continue;
    std::string path = e["path"].get<std::string>();
    if (present.count(path)) continue;
    // Also stops repeats within the source. Paths are compared as exact text, so "/p/a" and
    // "/p/a/" are two entries.
    present.insert(path);
    list.push_back(e);
  }
}

struct Abort {};     // the real configuration is damaged
// Both are thrown out of the transaction body to leave it before anything is saved.
struct NoChange {};  // nothing to write

}  // namespace

// Values already in cfg win, and the answer is whether cfg changed. Only the project lists, the
// projects and "ai" are handled here; merge_source_config adds a few other sections when there was
// no real file.
bool merge_config_into(Json& cfg, const Json& source) {
  if (!cfg.is_object() || !source.is_object()) return false;
  // Comparing the whole text before and after spares each branch below from reporting its own
  // changes.
  std::string before = canonical_text(cfg);
  fill_records(cfg, source, "recent_projects", config::RECENT_KEEP);
  fill_records(cfg, source, "pinned_projects", config::PINNED_KEEP);

  auto projects = source.find("projects");
  if (projects != source.end() && projects->is_object()) {
    if (!cfg.contains("projects") || !cfg["projects"].is_object()) cfg["projects"] = Json::object();
    // A project is taken whole or not at all: if cfg already has "/p/a", no missing setting inside
    // it is filled from the source.
    for (auto it = projects->begin(); it != projects->end(); ++it)
      if (it->is_object() && !cfg["projects"].contains(it.key())) cfg["projects"][it.key()] = it.value();
  }

  auto ai = source.find("ai");
  if (ai != source.end() && ai->is_object()) {
    if (!cfg.contains("ai") || !cfg["ai"].is_object()) cfg["ai"] = Json::object();
    Json& real = cfg["ai"];
    for (auto it = ai->begin(); it != ai->end(); ++it) {
      const std::string& key = it.key();
      // Providers are matched by id, and new ones are appended after the present ones. A source
      // value that is not a list falls through to the last branch and is taken only if the key is
      // missing.
      if (key == "providers" && it->is_array()) {
        if (!real.contains("providers") || !real["providers"].is_array()) {
          if (real.contains("providers")) continue;  // a value of another kind stays as it is
          real["providers"] = Json::array();
        }
        std::set<std::string> ids;
        for (const auto& p : real["providers"])
          if (p.is_object() && p.contains("id") && p["id"].is_string()) ids.insert(p["id"].get<std::string>());
        for (const auto& p : *it) {
          if (!p.is_object() || !p.contains("id") || !p["id"].is_string()) continue;
          std::string id = p["id"].get<std::string>();
          // Entries without a usable id cannot be matched, so they are left out, as are repeats.
          if (id.empty() || ids.count(id)) continue;
          ids.insert(id);
          real["providers"].push_back(p);
        }
      } else if (key == "agents" && it->is_object()) {
        if (!real.contains("agents")) real["agents"] = Json::object();
        // A present value of another kind is kept, as for the providers.
        if (!real["agents"].is_object()) continue;
        for (auto a = it->begin(); a != it->end(); ++a)
          if (!real["agents"].contains(a.key())) real["agents"][a.key()] = a.value();
      } else if (!real.contains(key)) {
        real[key] = it.value();
      }
    }
  }
  return canonical_text(cfg) != before;
}

fs::path marker_path() { return config::data_dir() / "state" / MARKER_NAME; }

// is_windows answers false here, so the process-wide Adopter is never eligible and its run and
// adopt calls return at once. The remaining logic runs only for an Adopter built with a Platform
// that answers otherwise.
Platform real_platform() {
  Platform p;
  p.is_windows = [] { return false; };
  p.has_package_identity = [] { return msixbreakaway::has_package_identity(); };
  p.local_app_data = [] { return core::env_nonempty("LOCALAPPDATA"); };
  p.log_debug = [](const std::string&) {};
  return p;
}

struct Adopter::State {
  Platform platform;
  // Held through a whole adopt_sqlite call, so a second thread waits and then finds the target or
  // the recorded try.
  std::mutex sqlite_lock;
  // Recursive, because the check callback of adopt_dir runs while it is held and may call
  // adopt_dir again on the same thread.
  std::recursive_mutex dir_lock;
  // Targets already tried, so that a failing source is not searched and copied again at each
  // request.
  std::set<std::string> tried_sqlite, tried_dirs;

  // Windows treats spellings that differ in case as one file, so they must give one key. The
  // result is used only as a key, never as a path.
  std::string fold(const fs::path& p) const {
    return platform.is_windows() ? core::to_lower_unicode(p.string()) : p.string();
  }

  // Merges one source's roaming config.json; nothing when there is none,
  // else whether it failed and whether it changed the configuration.
  void merge_source_config(const Source& src, int& failures, bool& changed) {
    if (!src.roaming) return;
    fs::path file = *src.roaming / "config.json";
    // No file is no failure; a file that exists but cannot be read or is not an object is one.
    if (!exists_entry(file)) return;
    auto text = atomicio::try_read_file(file);
    auto source = text ? core::try_parse_json(*text) : std::nullopt;
    if (!source || !source->is_object()) {
      ++failures;
      return;
    }
    try {
      config::transaction([&](Json& cfg) {
        fs::path real = config::config_path();
        bool existed = exists_entry(real);
        if (existed) {
          auto t = atomicio::try_read_file(real);
          auto parsed = t ? core::try_parse_json(*t) : std::nullopt;
          // A real file that cannot be read is never replaced.
          if (!parsed || !parsed->is_object()) throw Abort{};
        }
        bool did = merge_config_into(cfg, *source);
        // These sections are taken only when there was no real configuration, so settings already
        // made here are not touched. Once one source has been saved, the file exists and later
        // sources no longer supply them.
        if (!existed) {
          for (const char* section : {"updates", "worker", "telemetry", "experiments"}) {
            auto s = source->find(section);
            if (s == source->end() || !s->is_object()) continue;
            if (!cfg.contains(section) || !cfg[section].is_object() || cfg[section].empty()) {
              cfg[section] = *s;
              did = true;
            }
          }
        }
        if (!did) throw NoChange{};
        changed = true;
      });
    } catch (const NoChange&) {
      // Nothing to fill: nothing written.
    } catch (...) {
      // Damaged real configuration, lock not had, or the save failed.
      ++failures;
    }
  }
};

Adopter::Adopter(Platform platform) : state_(std::make_unique<State>()) { state_->platform = std::move(platform); }
// Defined here because destroying the unique_ptr needs the complete State, which only this file
// has.
Adopter::~Adopter() = default;

// A process with package identity runs inside the package itself and has nothing to fetch. A
// platform function that throws counts as not eligible.
bool Adopter::eligible() const {
  try {
    return state_->platform.is_windows() && !state_->platform.has_package_identity();
  } catch (...) {
    return false;
  }
}

std::vector<Source> Adopter::sources() const {
  std::vector<Source> out;
  try {
    if (!state_->platform.is_windows()) return out;
    auto local = state_->platform.local_app_data();
    if (!local || local->empty()) return out;
    std::vector<fs::path> packages;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path(*local) / "Packages", ec), end; !ec && it != end; it.increment(ec))
      packages.push_back(it->path());
    // Directory order is not fixed. Sorting by path, together with the stable sort below, gives
    // entries that compare equal the same order on each run.
    std::sort(packages.begin(), packages.end());
    std::vector<std::pair<long long, Source>> found;
    for (const auto& pkg : packages) {
      fs::path cache = pkg / "LocalCache";
      std::error_code dec;
      if (!fs::is_directory(cache, dec)) continue;
      Source s;
      long long newest = 0;
      // Either folder is enough to make a source: one with only Roaming supplies a configuration,
      // one with only Local supplies data.
      for (auto [name, slot] : {std::pair{"Roaming", &s.roaming}, std::pair{"Local", &s.local}}) {
        fs::path dir = cache / name / "Quorvel";
        std::error_code e2;
        if (!fs::is_directory(dir, e2)) continue;
        *slot = dir;
        auto t = fs::last_write_time(dir, e2);
        if (!e2) newest = std::max<long long>(newest, t.time_since_epoch().count());
      }
      if (s.roaming || s.local) found.emplace_back(newest, s);
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& f : found) out.push_back(f.second);
  } catch (...) {
  }
  return out;
}

// Answers the marker just written, or nothing when the process is not eligible, the work is
// already complete, another engine holds the lock or something unexpected failed.
std::optional<Json> Adopter::run_once(double budget_s) {
  try {
    if (!eligible()) return std::nullopt;
    // A cheap look without the lock, so that finished installs do not wait for it at each start.
    auto prev = read_marker();
    if (prev && core::json_bool(*prev, "complete")) return std::nullopt;
    // Only one of two engines that start together does the work; the
    // other skips it for now.
    std::optional<core::FileLock> lock;
    try {
      lock.emplace(core::FileLock::acquire(config::data_dir() / "state" / LOCK_NAME, LOCK_WAIT));
    } catch (...) {
      return std::nullopt;
    }
    // Read again because the engine that held the lock may have completed the work in the
    // meantime.
    prev = read_marker();
    if (prev && core::json_bool(*prev, "complete")) return std::nullopt;

    fs::path data = config::data_dir();
    // Starts only after the lock is held, so waiting for it does not use up the budget. It covers
    // the plain items of all sources together.
    Deadline deadline = deadline_in(budget_s);
    Tally t;
    int config_failures = 0;
    bool config_changed = false;
    bool finished = true;
    auto srcs = sources();
    for (const auto& src : srcs) {
      state_->merge_source_config(src, config_failures, config_changed);
      if (!src.local) continue;
      // The databases get a fresh budget for each source, so a long list of plain files cannot use
      // up their time. If an earlier source supplied the target, copy_database only counts a skip.
      Deadline critical = deadline_in(CRITICAL_BUDGET_S);
      for (const auto& item : SQLITE_ITEMS) {
        fs::path s = join_rel(*src.local, item);
        if (is_real_file(s)) copy_database(s, join_rel(data, item), critical, t);
      }
      // Out of time: the remaining sources are not visited in this run, and their configuration is
      // not merged either.
      if (!copy_items(*src.local, data, deadline, t)) {
        finished = false;
        break;
      }
    }

    Json before = normal_marker(prev);
    int failures = t.failed + config_failures;
    bool problems = failures > 0 || t.deferred > 0;
    // Running out of time on plain files is no problem in this sense and uses up no attempt, so a
    // large folder may take as many runs as it needs.
    long attempts = before["attempts"].get<long>() + (problems ? 1 : 0);
    Json m = Json::object();
    m["schema"] = SCHEMA;
    // One failing file keeps the marker open until attempts reaches MAX_ATTEMPTS, after which the
    // migration counts as complete despite it. A run cut short by the deadline is never complete.
    m["complete"] = finished && (!problems || attempts >= MAX_ATTEMPTS);
    m["sources"] = static_cast<long>(srcs.size());
    // Copies add up over the runs, while skipped and failed describe only the last one. Ten files
    // copied first, then four more, give copied 14 and skipped_existing 10.
    m["copied"] = before["copied"].get<long>() + t.copied;
    m["skipped_existing"] = t.skipped;
    m["failed"] = failures;
    m["attempts"] = attempts;
    m["config_merged"] = config_changed || before["config_merged"].get<bool>();
    m["adopted_dirs"] = before["adopted_dirs"];
    m["adopt_failed"] = before["adopt_failed"];
    write_marker(m);
    return m;
  } catch (...) {
    // The log function may be unset or may throw, and neither must escape to the caller.
    try {
      if (state_->platform.log_debug) state_->platform.log_debug(UNEXPECTED_FAILURE);
    } catch (...) {
    }
    return std::nullopt;
  }
}

bool Adopter::adopt_sqlite(const std::vector<std::string>& parts, double budget_s) {
  try {
    std::lock_guard<std::mutex> guard(state_->sqlite_lock);
    fs::path target = join_parts(config::data_dir(), parts);
    std::string key = state_->fold(target);
    // An existing target or an ineligible process does not use up the one try, since the key is
    // recorded only below.
    if (state_->tried_sqlite.count(key) || exists_entry(target) || !eligible()) return false;
    state_->tried_sqlite.insert(key);
    // The same lock as run_once, so the two do not copy to one target at the same time. A budget
    // of 0.5 waits up to 500 milliseconds, and a negative one counts as 0.
    core::FileLock lock =
        core::FileLock::acquire(config::data_dir() / "state" / LOCK_NAME,
                                std::chrono::milliseconds(static_cast<long>(std::max(0.0, budget_s) * 1000)));
    // The holder of the lock may have supplied the target during the wait.
    if (exists_entry(target)) return false;
    Tally t;
    for (const auto& src : sources()) {
      if (!src.local) continue;
      fs::path s = join_parts(*src.local, parts);
      if (!is_real_file(s)) continue;
      copy_database(s, target, deadline_in(budget_s), t);
      // The first source that yields the target ends the search, and so does a target made by
      // someone else.
      if (exists_entry(target)) break;
    }
    return t.copied > 0;
  } catch (...) {
    return false;
  }
}

// Fetches a whole folder or nothing. The check, if given, judges the finished copy under its
// temporary name, so it must not depend on the final path.
bool Adopter::adopt_dir(const std::vector<std::string>& parts, const std::function<bool(const fs::path&)>& check) {
  try {
    fs::path target = join_parts(config::data_dir(), parts);
    std::string key = state_->fold(target);
    {
      // A short look that is released again, so the eligibility test runs without the lock; the
      // same condition is tested once more when the lock is taken for good.
      std::lock_guard<std::recursive_mutex> g(state_->dir_lock);
      if (state_->tried_dirs.count(key)) return false;
    }
    if (exists_entry(target) || !eligible()) return false;
    std::lock_guard<std::recursive_mutex> guard(state_->dir_lock);
    if (state_->tried_dirs.count(key) || exists_entry(target)) return false;
    state_->tried_dirs.insert(key);
    auto marker = read_marker();
    // A completed run that saw no sources means there is nothing to find, which saves searching
    // the packages.
    if (marker && core::json_bool(*marker, "complete") && count_of(*marker, "sources") == 0) return false;

    for (const auto& src : sources()) {
      if (!src.local) continue;
      fs::path s = join_parts(*src.local, parts);
      if (!is_real_dir(s)) continue;
      fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) +
                                             TMP_SUFFIX);
      bool adopted = false;
      try {
        std::error_code ec;
        // Removes what an earlier process with the same id may have left; its files would make the
        // copies below fail.
        fs::remove_all(tmp, ec);
        core::makefolders::make(tmp);
        std::vector<fs::path> files;
        walk_sorted(s, fs::path(), files);
        bool sizes_ok = true;
        for (const auto& rel : files) {
          core::makefolders::make((tmp / rel).parent_path());
          copy_bytes_to_new(s / rel, tmp / rel);
          std::error_code e1, e2;
          // Catches a source file that changed length while it was being copied, which would leave
          // the folder inconsistent.
          if (fs::file_size(s / rel, e1) != fs::file_size(tmp / rel, e2) || e1 || e2) sizes_ok = false;
        }
        bool usable = sizes_ok && (!check || check(tmp));
        // The rename makes the folder appear complete in one step, or not at all if the target has
        // come into being.
        adopted = usable && !exists_entry(target) && rename_no_replace(tmp, target);
      } catch (...) {
        adopted = false;
      }
      std::error_code ec;
      fs::remove_all(tmp, ec);
      if (adopted) {
        add_to_marker("adopted_dirs");
        return true;
      }
      // Counted for each source that fails before the next is tried, so one call can add several
      // failures and still end with an adoption.
      add_to_marker("adopt_failed");
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool Adopter::base_runtime_available(const std::string& home) {
  try {
    std::error_code ec;
    if (fs::is_directory(home, ec)) return true;
    // Worked out on the text alone, since home does not exist at this point. With data folder /d,
    // /d/private-python/runtimes/x/bin gives private-python, runtimes, x, bin; a path outside
    // begins with ".." and is refused below.
    fs::path rel = fs::path(home).lexically_normal().lexically_relative(config::data_dir().lexically_normal());
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    if (parts.size() < 3 || parts[0] != "private-python" || parts[1] != "runtimes" || parts[2].empty() ||
        parts[2] == "." || parts[2] == "..")
      return false;
    // The answer is not used: another thread may have fetched the runtime first, so only the
    // folder test that follows decides.
    adopt_dir({parts[0], parts[1], parts[2]});
    return fs::is_directory(home, ec);
  } catch (...) {
    return false;
  }
}

// Built on first use, and only once even with several threads. All the free functions below share
// it, so the record of tried targets holds for the whole process.
Adopter& process_adopter() {
  static Adopter adopter(real_platform());
  return adopter;
}

std::optional<Json> run_once(double budget_s) { return process_adopter().run_once(budget_s); }
bool adopt_sqlite(const std::vector<std::string>& parts, double budget_s) {
  return process_adopter().adopt_sqlite(parts, budget_s);
}
bool adopt_dir(const std::vector<std::string>& parts, const std::function<bool(const fs::path&)>& check) {
  return process_adopter().adopt_dir(parts, check);
}
bool base_runtime_available(const std::string& home) { return process_adopter().base_runtime_available(home); }

// The state is "none" without a usable marker, "done" when it is complete and "partial" otherwise.
// Only numbers and flags are given out, no paths.
Json diagnostic_facts() {
  Json facts = Json::object();
  try {
    auto marker = read_marker();
    if (!marker) {
      facts["state"] = "none";
      return facts;
    }
    Json m = normal_marker(marker);
    facts["state"] = m["complete"].get<bool>() ? "done" : "partial";
    for (const char* k : COUNT_FIELDS) {
      facts[k] = m[k];
      // The flag is not one of the counts, so it is placed by hand after "attempts".
      if (std::string(k) == "attempts") facts["config_merged"] = m["config_merged"];
    }
  } catch (...) {
    // Starts over so that no half-filled set of facts is returned.
    facts = Json::object();
    facts["state"] = "none";
  }
  return facts;
}

}  // namespace quorvel::msixmigrate
