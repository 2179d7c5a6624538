#include "quorvel/ai/history/history.h"

#include "core/atomicio.h"
#include "core/filelock.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/sqlitedb.h"
#include "quorvel/base/config.h"
#include "quorvel/base/sysprobe.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <tuple>

namespace quorvel::ai_history {

using sqlitedb::Begin;
using sqlitedb::Db;
using sqlitedb::Stmt;
using sqlitedb::Transaction;

const char* const OPEN_SESSION_SQL =
    "(status = 'running' OR (status IN ('cancelled', 'interrupted') AND ended_ms IS NULL))";

namespace {

// The tables and indexes as a new file gets them; each statement creates
// its object only when it is missing.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  project TEXT NOT NULL,
  canvas TEXT,
  panel TEXT,
  element TEXT,
  provider TEXT NOT NULL,
  model TEXT,
  effort TEXT,
  scope TEXT,
  target TEXT,
  script TEXT,
  prompt TEXT NOT NULL,
  transcript TEXT NOT NULL DEFAULT '[]',
  diff TEXT NOT NULL DEFAULT '',
  changed INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  error TEXT,
  started_ms INTEGER NOT NULL,
  ended_ms INTEGER,
  snapshot_path TEXT,
  pinned INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions (project, started_ms DESC);
CREATE TABLE IF NOT EXISTS ai_rev_counter (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  rev INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS ai_requests (
  project TEXT NOT NULL,
  client_request_id TEXT NOT NULL,
  session TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  PRIMARY KEY (project, client_request_id)
);
CREATE TABLE IF NOT EXISTS ai_drafts (
  project TEXT NOT NULL,
  file_id TEXT NOT NULL,
  text TEXT NOT NULL,
  revision INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  stamp INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (project, file_id)
);
CREATE TABLE IF NOT EXISTS ai_pending (
  project TEXT NOT NULL,
  file_id TEXT NOT NULL,
  rid TEXT NOT NULL,
  text TEXT NOT NULL,
  sent TEXT NOT NULL,
  script TEXT,
  draft_stamp INTEGER,
  created_ms INTEGER NOT NULL,
  PRIMARY KEY (project, file_id, rid)
);
)sql";

struct Column {
  const char* name;
  const char* declaration;
};

// The columns the migration appends to `sessions`, in table order.
constexpr std::array<Column, 16> LATER_SESSION_COLUMNS = {{
    {"refresh", "TEXT"},
    {"client_request_id", "TEXT"},
    {"owner_pid", "INTEGER"},
    {"task_type", "TEXT"},
    {"phase", "TEXT"},
    {"outcome", "TEXT"},
    {"verification", "TEXT"},
    {"envelope", "TEXT"},
    {"parent_task_id", "TEXT"},
    {"budget_used", "TEXT"},
    {"owner_token", "TEXT"},
    {"owner_beat_ms", "INTEGER"},
    {"cancel_requested_ms", "INTEGER"},
    {"cancel_token", "TEXT"},
    {"cancel_result", "TEXT"},
    {"rev", "INTEGER"},
}};

// The ALTER statements of the migration, one per column that may be
// missing; fixed texts, chosen by the column's place.
constexpr std::array<const char*, 16> ADD_SESSION_COLUMN = {{
    "ALTER TABLE sessions ADD COLUMN refresh TEXT",
    "ALTER TABLE sessions ADD COLUMN client_request_id TEXT",
    "ALTER TABLE sessions ADD COLUMN owner_pid INTEGER",
    "ALTER TABLE sessions ADD COLUMN task_type TEXT",
    "ALTER TABLE sessions ADD COLUMN phase TEXT",
    "ALTER TABLE sessions ADD COLUMN outcome TEXT",
    "ALTER TABLE sessions ADD COLUMN verification TEXT",
    "ALTER TABLE sessions ADD COLUMN envelope TEXT",
    "ALTER TABLE sessions ADD COLUMN parent_task_id TEXT",
    "ALTER TABLE sessions ADD COLUMN budget_used TEXT",
    "ALTER TABLE sessions ADD COLUMN owner_token TEXT",
    "ALTER TABLE sessions ADD COLUMN owner_beat_ms INTEGER",
    "ALTER TABLE sessions ADD COLUMN cancel_requested_ms INTEGER",
    "ALTER TABLE sessions ADD COLUMN cancel_token TEXT",
    "ALTER TABLE sessions ADD COLUMN cancel_result TEXT",
    "ALTER TABLE sessions ADD COLUMN rev INTEGER",
}};

void add_column(Db& db, const char* statement) {
  try {
    db.exec(statement);
  } catch (const sqlitedb::SqliteError& e) {
    // Another connection added it at the same moment.
    if (std::string(e.what()).find("duplicate column name") == std::string::npos) throw;
  }
}

bool has(const std::vector<std::string>& columns, const char* name) {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

void migrate(Db& db) {
  const auto columns = sqlitedb::table_columns(db, "sessions");
  for (size_t i = 0; i < LATER_SESSION_COLUMNS.size(); ++i)
    if (!has(columns, LATER_SESSION_COLUMNS[i].name)) add_column(db, ADD_SESSION_COLUMN[i]);
  db.exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_sessions_request ON sessions (project, client_request_id) "
      "WHERE client_request_id IS NOT NULL");
  db.exec("CREATE INDEX IF NOT EXISTS idx_sessions_rev ON sessions (rev)");
  db.exec("INSERT OR IGNORE INTO ai_rev_counter (id, rev) SELECT 1, COALESCE(MAX(rev), 0) FROM sessions");
  if (!has(sqlitedb::table_columns(db, "ai_drafts"), "stamp"))
    add_column(db, "ALTER TABLE ai_drafts ADD COLUMN stamp INTEGER NOT NULL DEFAULT 0");
  const auto pending = sqlitedb::table_columns(db, "ai_pending");
  if (!has(pending, "script")) add_column(db, "ALTER TABLE ai_pending ADD COLUMN script TEXT");
  if (!has(pending, "draft_stamp")) add_column(db, "ALTER TABLE ai_pending ADD COLUMN draft_stamp INTEGER");
  db.exec(
      "INSERT OR IGNORE INTO ai_requests (project, client_request_id, session, created_ms) "
      "SELECT project, client_request_id, id, started_ms FROM sessions WHERE client_request_id IS NOT NULL");
}

// The shape a set-up file has, made once per process on a fresh in-memory
// database.
const sqlitedb::Shape& wanted_shape() {
  static const sqlitedb::Shape shape = [] {
    Db db = Db::memory();
    db.exec_each(SCHEMA);
    migrate(db);
    return sqlitedb::read_shape(db);
  }();
  return shape;
}

bool contains_all(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  return std::includes(have.begin(), have.end(), want.begin(), want.end());
}

// The files whose every session request id this process has seen backed
// by the ledger (by device and inode). The ledger is written in the same
// transaction as every session of a request, so a file once found backed
// only loses that by an older engine's writes or a ledger purge; the next
// process to open it backfills then. Polled reads thus do not scan the
// whole history on every connection. A file is known by its path, device
// and inode.
using FileIdentity = std::tuple<std::string, unsigned long long, unsigned long long>;
std::mutex g_backed_mu;
std::set<FileIdentity> g_backed;

std::optional<FileIdentity> file_identity(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{p.string(), static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

bool known_backed(const fs::path& p) {
  auto id = file_identity(p);
  std::lock_guard<std::mutex> g(g_backed_mu);
  return id && g_backed.count(*id);
}

void note_backed(const fs::path& p) {
  auto id = file_identity(p);
  if (!id) return;
  std::lock_guard<std::mutex> g(g_backed_mu);
  g_backed.insert(*id);
}

// Whether the file lacks something of the wanted shape; only reads.
bool needs_setup(Db& db, const fs::path& file) {
  const auto have = sqlitedb::read_shape(db);
  const auto& want = wanted_shape();
  std::set<std::pair<std::string, std::string>> objects(have.objects.begin(), have.objects.end());
  for (const auto& o : want.objects)
    if (!objects.count(o)) return true;
  for (const auto& [table, columns] : want.columns) {
    auto it = std::find_if(have.columns.begin(), have.columns.end(), [&](const auto& c) { return c.first == table; });
    if (it == have.columns.end() || !contains_all(it->second, columns)) return true;
  }
  auto counter = db.prepare("SELECT 1 FROM ai_rev_counter WHERE id = 1");
  if (!counter.step()) return true;
  if (known_backed(file)) return false;
  auto unbacked = db.prepare(
      "SELECT 1 FROM sessions AS s WHERE s.client_request_id IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM ai_requests AS r WHERE r.project = s.project AND r.client_request_id = s.client_request_id) "
      "LIMIT 1");
  if (unbacked.step()) return true;
  note_backed(file);
  return false;
}

// ------------------------------------------------ a lock held by another program
//
// SQLite's own busy timeout waits the full time for every lock. Here a
// connection waits the full time only until a wait has run out once: the
// history is then marked held, and every later wait of this process is
// short, until one of them ends with the lock taken. An operation may ask
// for a shorter wait (the start-up sweep).

std::atomic<bool> g_held{false};
thread_local int t_depth = 0;
thread_local double t_patience = BUSY_TIMEOUT_S;
thread_local bool t_waited = false;
thread_local std::chrono::steady_clock::time_point t_wait_began;

// The wait a connection of this thread allows itself now, in seconds.
double current_wait_s() { return std::min(t_patience, g_held.load() ? HELD_WAIT_S : BUSY_TIMEOUT_S); }

int wait_for_lock(void*, int count) {
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) t_wait_began = now;
  t_waited = true;
  const double waited = std::chrono::duration<double>(now - t_wait_began).count();
  if (waited >= current_wait_s()) {
    g_held = true;
    return 0;
  }
  static constexpr int PAUSES_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  constexpr int N = static_cast<int>(sizeof PAUSES_MS / sizeof PAUSES_MS[0]);
  sqlite3_sleep(PAUSES_MS[std::min(count, N - 1)]);
  return 1;
}

void set_up(Db& db) {
  // Readers never wait for a writer with a write-ahead log; the mode stays
  // with the file.
  db.use_wal(current_wait_s());
  Transaction tx(db, Begin::Immediate);
  db.exec_each(SCHEMA);
  migrate(db);
  tx.commit();
}

// ------------------------------------------------ a file that is no history
//
// The file lives in the regenerable cache: one that is not a usable
// history (not a regular file, a link, not a database, damaged, or holding
// tables of another shape under our names) is moved aside, kept under a
// name with the time, and a new one is started. The move is noted beside
// the file, for the AI panel to tell the user.

// Columns that the migration adds to a table that lacks them; any other
// wanted column missing from an existing table makes the file foreign.
bool added_by_migration(const std::string& table, const std::string& column) {
  if (table == "sessions")
    return std::any_of(LATER_SESSION_COLUMNS.begin(), LATER_SESSION_COLUMNS.end(),
                       [&](const Column& c) { return column == c.name; });
  if (table == "ai_drafts") return column == "stamp";
  if (table == "ai_pending") return column == "script" || column == "draft_stamp";
  return false;
}

// Whether the file holds, under one of our names, an object of another
// kind or a table that set-up could not bring to the wanted shape.
bool foreign_shape(Db& db) {
  const auto have = sqlitedb::read_shape(db);
  const auto& want = wanted_shape();
  for (const auto& [type, name] : want.objects)
    for (const auto& [htype, hname] : have.objects)
      if (hname == name && htype != type) return true;
  for (const auto& [table, columns] : want.columns) {
    auto it = std::find_if(have.columns.begin(), have.columns.end(), [&](const auto& c) { return c.first == table; });
    if (it == have.columns.end()) continue;
    for (const auto& column : columns)
      if (!added_by_migration(table, column) && !std::binary_search(it->second.begin(), it->second.end(), column))
        return true;
  }
  return false;
}

// The files (by path, device and inode) whose pages this process has found
// sound; the whole check runs once per file and process.
std::mutex g_sound_mu;
std::set<std::tuple<std::string, unsigned long long, unsigned long long>> g_sound;

std::optional<std::tuple<std::string, unsigned long long, unsigned long long>> entry_identity(const fs::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return std::make_tuple(p.string(), static_cast<unsigned long long>(st.st_dev),
                         static_cast<unsigned long long>(st.st_ino));
}

// Why the entry at the path is no history file ("" when it may be one:
// missing or a regular file).
std::string entry_problem(const fs::path& file) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return "link";
  if (!S_ISREG(st.st_mode)) return "not_a_file";
  return "";
}

// Whether the open file's pages are damaged ("damaged", else ""). Errors
// that say nothing of the file (busy, I/O, full) pass on.
std::string content_problem(Db& db, const fs::path& file) {
  const auto id = entry_identity(file);
  {
    std::lock_guard<std::mutex> g(g_sound_mu);
    if (id && g_sound.count(*id)) return "";
  }
  auto check = db.prepare("PRAGMA quick_check");
  if (!check.step() || check.text(0) != "ok") return "damaged";
  std::lock_guard<std::mutex> g(g_sound_mu);
  if (id) g_sound.insert(*id);
  return "";
}

bool damage_error(const sqlitedb::SqliteError& e) {
  return e.code() == SQLITE_CORRUPT || e.code() == SQLITE_NOTADB || e.extended() == SQLITE_CANTOPEN_SYMLINK;
}

std::string damage_reason(const sqlitedb::SqliteError& e) {
  if (e.extended() == SQLITE_CANTOPEN_SYMLINK) return "link";
  return e.code() == SQLITE_NOTADB ? "not_a_database" : "damaged";
}

fs::path notice_path(const fs::path& file) { return file.parent_path() / (file.stem().string() + ".reset.json"); }

// The kept file as the user finds it: relative to the data folder when it
// lies in it, else its name.
std::string shown_name(const fs::path& kept) {
  const fs::path data = config::data_dir().lexically_normal();
  const fs::path rel = kept.lexically_normal().lexically_relative(data);
  if (!rel.empty() && *rel.begin() != ".." && rel.is_relative()) return rel.generic_string();
  return kept.filename().string();
}

constexpr size_t RESETS_KEPT = 10;

// Moves the entry at the path aside, with its journal files, unless it is no
// longer the entry that was judged (another engine moved it first), and
// notes the move. Under a lock of its own, so that two engines never move
// a new file that one of them has just started.
// `copied`, when given, is a copy of a file that opens only for reading,
// made beside it under a temporary name that the start-up sweep removes
// when a crash leaves it: it takes the file's place once the file is
// aside, unless a new history was started there meanwhile.
void move_aside(const fs::path& file, const std::optional<std::tuple<std::string, unsigned long long, unsigned long long>>& judged,
                const std::string& reason, const std::optional<fs::path>& copied = std::nullopt) {
  auto drop_copy = [&] {
    std::error_code ec;
    if (copied) fs::remove(*copied, ec);
  };
  std::optional<core::FileLock> lock;
  try {
    lock.emplace(core::FileLock::acquire(file.parent_path() / (file.filename().string() + ".lock"),
                                         std::chrono::milliseconds(static_cast<long long>(current_wait_s() * 1000))));
  } catch (...) {
    drop_copy();
    throw;
  }
  if (entry_identity(file) != judged) return drop_copy();
  const long long now = core::now_ms();
  const time_t secs = static_cast<time_t>(now / 1000);
  struct tm tm{};
  ::localtime_r(&secs, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tm);
  // A sound file that could not be written is not called damaged.
  const std::string base = file.stem().string() + (reason == "read_only" ? ".read-only-" : ".damaged-") + when;
  fs::path kept;
  for (int n = 0;; ++n) {
    kept = file.parent_path() / (base + (n ? "-" + std::to_string(n) : std::string()) + file.extension().string());
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(kept, ec)) && !fs::exists(fs::symlink_status(kept.string() + "-wal", ec))) break;
  }
  // rename() moves a link itself, never what it points at.
  if (::rename(file.c_str(), kept.c_str()) != 0) {
    drop_copy();
    if (reason == "read_only") throw HistoryReadOnly();
    throw std::runtime_error("the AI history file is unusable and could not be moved aside");
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string from = file.string() + suffix;
    struct stat st{};
    if (::lstat(from.c_str(), &st) == 0 && ::rename(from.c_str(), (kept.string() + suffix).c_str()) != 0) {
      std::error_code ec;
      fs::remove(from, ec);
    }
  }
  // The journal files went with the file, so none of them is taken for
  // the copy's.
  bool rows_kept = false;
  if (copied) {
    rows_kept = ::renameat2(AT_FDCWD, copied->c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0;
    if (!rows_kept) drop_copy();
  }
  if (rows_kept)
    log::warning("quorvel.ai", "AI 历史库不可用（%s），已移到 %s，记录已复制到新库", reason, kept.string());
  else
    log::warning("quorvel.ai", "AI 历史库不可用（%s），已移到 %s，重新建库", reason, kept.string());
  Json resets = Json::array();
  if (auto text = atomicio::try_read_file(notice_path(file))) {
    auto old = core::try_parse_json(*text);
    if (old && old->is_object() && old->contains("resets") && (*old)["resets"].is_array()) resets = (*old)["resets"];
  }
  Json entry{{"at_ms", now}, {"kept", shown_name(kept)}, {"reason", reason}};
  if (copied) entry["copied"] = rows_kept;
  resets.push_back(std::move(entry));
  while (resets.size() > RESETS_KEPT) resets.erase(resets.begin());
  try {
    atomicio::write_json(notice_path(file), Json{{"resets", resets}});
  } catch (const std::exception&) {
    // The history works on; only the notice is missing.
  }
}

// A sound file that opens only for reading: its rows copied into a new
// file beside it (in write-ahead-log mode, as set-up makes it), or nothing
// when they cannot be copied.
std::optional<fs::path> copy_rows(Db& db, const fs::path& file) {
  const fs::path tmp = atomicio::next_tmp_path(file);
  try {
    db.prepare("VACUUM INTO ?1").bind(1, tmp.string()).run();
    Db copy = Db::open(tmp, BUSY_TIMEOUT_S, sqlitedb::OpenMode::ReadWriteCreate, false);
    copy.use_wal(BUSY_TIMEOUT_S);
    return tmp;
  } catch (const std::exception& e) {
    log::warning("quorvel.ai", "AI 历史库的记录没能复制出来: %s", std::string(e.what()));
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(tmp.string() + suffix, ec);
    return std::nullopt;
  }
}

std::mutex g_seam_mu;
std::function<long long()> g_clock;
std::function<std::optional<bool>(long long)> g_probe;
Services g_services;

std::optional<bool> probe_pid(long long pid) {
  std::function<std::optional<bool>(long long)> probe;
  {
    std::lock_guard<std::mutex> g(g_seam_mu);
    probe = g_probe;
  }
  if (probe) return probe(pid);
  return sysprobe::pid_alive(static_cast<long>(pid));
}

std::string uuid4_hex() {
  std::string raw = core::random_bytes(16);
  raw[6] = static_cast<char>((static_cast<unsigned char>(raw[6]) & 0x0f) | 0x40);
  raw[8] = static_cast<char>((static_cast<unsigned char>(raw[8]) & 0x3f) | 0x80);
  return core::to_hex(raw);
}

bool regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Json decoded(const sqlitedb::Stmt& st, int i) {
  if (st.is_null(i)) return nullptr;
  auto v = core::try_parse_json(st.text(i));
  return v ? *v : Json(nullptr);
}

Json column_value(const sqlitedb::Stmt& st, int i) {
  switch (st.type(i)) {
    case SQLITE_INTEGER:
      return st.int64(i);
    case SQLITE_FLOAT:
      return st.real(i);
    case SQLITE_NULL:
      return nullptr;
    default:
      return st.text(i);
  }
}

std::optional<long long> opt_int(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<long long>();
}

std::optional<std::string> opt_str(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const char* const CHANGE_COLUMNS =
    "id, rev, status, phase, outcome, changed, error, started_ms, ended_ms, client_request_id, provider, scope, "
    "target, script, prompt, cancel_requested_ms, owner_pid, owner_token, owner_beat_ms";

}  // namespace

// ------------------------------------------------------------ identity

const std::string& owner_token() {
  static const std::string token = uuid4_hex();
  return token;
}

std::string new_session_id() { return uuid4_hex().substr(0, 12); }

fs::path default_path() { return config::data_path({"cache", "ai_history.sqlite3"}); }

void set_services(Services services) {
  std::lock_guard<std::mutex> g(g_seam_mu);
  g_services = std::move(services);
}

const Services& installed_services() { return g_services; }

void set_clock_for_test(std::function<long long()> now_ms) {
  std::lock_guard<std::mutex> g(g_seam_mu);
  g_clock = std::move(now_ms);
}

void set_liveness_probe_for_test(std::function<std::optional<bool>(long long)> probe) {
  std::lock_guard<std::mutex> g(g_seam_mu);
  g_probe = std::move(probe);
}

// ----------------------------------------------------------- internals

namespace detail {

long long now_ms() {
  std::function<long long()> clock;
  {
    std::lock_guard<std::mutex> g(g_seam_mu);
    clock = g_clock;
  }
  return clock ? clock() : core::now_ms();
}

std::string sql_text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out.append(p);
  return out;
}

long long current_pid() { return static_cast<long long>(::getpid()); }

Operation::Operation(double patience) : outer_patience_(t_patience), outermost_(t_depth == 0) {
  if (outermost_) {
    t_patience = patience;
    t_waited = false;
  } else {
    t_patience = std::min(t_patience, patience);
  }
  ++t_depth;
}

Operation::~Operation() {
  --t_depth;
  t_patience = outermost_ ? BUSY_TIMEOUT_S : outer_patience_;
}

void Operation::done() {
  // Waited, and got through: whoever held the lock let it go.
  if (outermost_ && t_waited) g_held = false;
}

void rethrow_translated() {
  try {
    throw;
  } catch (const sqlitedb::SqliteError& e) {
    if (e.is_busy()) throw HistoryBusy();
    if (e.code() == SQLITE_READONLY) throw HistoryReadOnly();
    throw;
  } catch (const Error& e) {
    // The lock of the move aside, held by another engine past the wait.
    if (e.code() == "lock_timeout") throw HistoryBusy();
    throw;
  }
}

Db connect(const DbPath& path) {
  const fs::path file = path ? *path : default_path();
  std::error_code ec;
  if (!path && !fs::exists(fs::symlink_status(file, ec))) {
    std::function<bool(const std::vector<std::string>&)> adopt;
    {
      std::lock_guard<std::mutex> g(g_seam_mu);
      adopt = g_services.adopt_sqlite;
    }
    if (adopt) {
      try {
        adopt({"cache", "ai_history.sqlite3"});
      } catch (...) {
        // The adoption never fails the open: a new file is made instead.
      }
    }
  }
  if (file.has_parent_path()) core::makefolders::make(file.parent_path(), ec);
  for (int attempt = 0;; ++attempt) {
    const auto judged = entry_identity(file);
    std::string problem = entry_problem(file);
    std::optional<fs::path> copied;
    if (problem.empty()) {
      try {
        Db db = Db::open(file, BUSY_TIMEOUT_S, sqlitedb::OpenMode::ReadWriteCreate, false);
        sqlite3_busy_handler(db.handle(), wait_for_lock, nullptr);
        problem = content_problem(db, file);
        // SQLite opens a file it may not write for reading alone; every
        // write would then fail.
        if (problem.empty() && sqlite3_db_readonly(db.handle(), "main") == 1) {
          problem = "read_only";
          if (attempt == 0) copied = copy_rows(db, file);
        }
        if (problem.empty()) {
          if (!needs_setup(db, file)) return db;
          // Only a file that lacks something may hold another shape.
          if (foreign_shape(db)) {
            problem = "foreign";
          } else {
            set_up(db);
            note_backed(file);
            return db;
          }
        }
      } catch (const sqlitedb::SqliteError& e) {
        if (!damage_error(e) || attempt > 0) throw;
        problem = damage_reason(e);
      }
    }
    if (attempt > 0) {
      if (problem == "read_only") throw HistoryReadOnly();
      throw std::runtime_error("the AI history file is unusable after it was moved aside");
    }
    move_aside(file, judged, problem, copied);
  }
}


long long stamp(Db& db, const std::string& id) {
  auto next = db.prepare("UPDATE ai_rev_counter SET rev = rev + 1 WHERE id = 1 RETURNING rev");
  if (!next.step()) throw sqlitedb::SqliteError(SQLITE_CORRUPT, SQLITE_CORRUPT, "the revision counter row is missing");
  const long long rev = next.int64(0);
  next.run();
  db.prepare("UPDATE sessions SET rev = ?1 WHERE id = ?2").bind_all(rev, id).run();
  return rev;
}

std::string json_text(const Json& value) { return core::dump_json(value); }

Json row_mapping(const Stmt& st) {
  Json out = Json::object();
  const int n = st.column_count();
  for (int i = 0; i < n; ++i) out[st.column_name(i)] = column_value(st, i);
  return out;
}

Json session_object(const Stmt& st) {
  Json out = Json::object();
  const int n = st.column_count();
  for (int i = 0; i < n; ++i) {
    const std::string name = st.column_name(i);
    if (name == "changed" && !st.is_null(i) && st.int64(i) == CHANGE_UNKNOWN) {
      out[name] = nullptr;
    } else if (name == "changed" || name == "pinned") {
      out[name] = !st.is_null(i) && st.int64(i) != 0;
    } else if (name == "transcript") {
      auto v = st.is_null(i) ? std::nullopt : core::try_parse_json(st.text(i));
      out[name] = v ? *v : Json::array();
    } else if (name == "refresh") {
      Json v = decoded(st, i);
      out[name] = v.is_object() ? v : Json(nullptr);
    } else if (name == "verification" || name == "envelope" || name == "budget_used") {
      out[name] = decoded(st, i);
    } else {
      out[name] = column_value(st, i);
    }
  }
  const auto snap = opt_str(out, "snapshot_path");
  out["revert_available"] = snap && !snap->empty() && regular_file(*snap);
  return out;
}

bool is_own(const Json& row) {
  OwnerRow r;
  r.owner_token = opt_str(row, "owner_token");
  r.owner_pid = opt_int(row, "owner_pid");
  return is_own(r);
}

bool is_own(const OwnerRow& row) {
  if (row.owner_token) return *row.owner_token == owner_token();
  return row.owner_pid && *row.owner_pid == current_pid();
}

}  // namespace detail

using detail::connect;
using detail::now_ms;

// ------------------------------------------------------------ resets

Json reset_notice(const DbPath& path) {
  const fs::path file = path ? *path : default_path();
  auto text = atomicio::try_read_file(notice_path(file));
  auto notice = text ? core::try_parse_json(*text) : std::nullopt;
  if (!notice || !notice->is_object() || !notice->contains("resets") || !(*notice)["resets"].is_array())
    return Json::array();
  return (*notice)["resets"];
}

void dismiss_reset_notice(const DbPath& path) {
  std::error_code ec;
  fs::remove(notice_path(path ? *path : default_path()), ec);
}

// ------------------------------------------------------------ liveness

namespace {

// The one rule of an owner's life.
bool alive_by_rules(std::optional<long long> owner_pid, std::optional<long long> started_ms, long long now,
                    const std::optional<std::string>& token, std::optional<long long> beat,
                    detail::ProbeMemo* memo) {
  if (!owner_pid || *owner_pid == detail::current_pid()) return false;
  if (token && beat && now - *beat > OWNER_BEAT_DEAD_MS) return false;
  if (started_ms && now - *started_ms > RUNNING_OWNER_MAX_AGE_MS) return false;
  std::optional<bool> alive;
  bool asked = false;
  if (memo)
    for (const auto& [pid, answer] : memo->answers)
      if (pid == *owner_pid) {
        alive = answer;
        asked = true;
        break;
      }
  if (!asked) {
    alive = probe_pid(*owner_pid);
    if (memo) memo->answers.emplace_back(*owner_pid, alive);
  }
  // "Cannot tell" counts as alive: two processes never edit one script.
  return !(alive && !*alive);
}

}  // namespace

bool owner_alive(std::optional<long long> owner_pid, std::optional<long long> started_ms, long long now,
                 const std::optional<std::string>& token, std::optional<long long> beat) {
  return alive_by_rules(owner_pid, started_ms, now, token, beat, nullptr);
}

bool row_owner_alive(const Json& row, std::optional<long long> now) {
  return alive_by_rules(opt_int(row, "owner_pid"), opt_int(row, "started_ms"), now ? *now : now_ms(),
                        opt_str(row, "owner_token"), opt_int(row, "owner_beat_ms"), nullptr);
}

bool detail::row_owner_alive(const OwnerRow& row, long long now, ProbeMemo& memo) {
  return alive_by_rules(row.owner_pid, row.started_ms, now, row.owner_token, row.owner_beat_ms, &memo);
}

// ------------------------------------------------------------ sessions

std::pair<bool, std::string> record_start(const StartRecord& s, const DbPath& path) {
  return detail::guarded([&]() -> std::pair<bool, std::string> {
    const long long pid = s.owner_pid ? *s.owner_pid : detail::current_pid();
    std::optional<std::string> token;
    if (s.owner_token) token = *s.owner_token;
    else if (pid == detail::current_pid()) token = owner_token();
    Db db = connect(path);
    const long long now = now_ms();
    Transaction tx(db, Begin::Immediate);
    if (s.client_request_id && !s.client_request_id->empty()) {
      auto [reserved, holder] = detail::reserve_in(db, s.project, *s.client_request_id, s.id, now);
      if (!reserved) return {false, holder};
    }
    if (s.script && !s.script->empty()) {
      auto open = db.prepare(detail::sql_text({"SELECT ", detail::OWNER_COLUMNS,
                                               " FROM sessions WHERE project = ?1 AND script = ?2 AND ",
                                               OPEN_SESSION_SQL}));
      open.bind_all(s.project, *s.script);
      detail::ProbeMemo memo;
      while (open.step())
        if (detail::row_owner_alive(detail::owner_row(open), now, memo)) throw ScriptBusy(*s.script);
    }
    std::optional<std::string> envelope;
    if (!s.envelope.is_null()) envelope = detail::json_text(s.envelope);
    std::optional<long long> beat;
    if (token) beat = now;
    auto ins = db.prepare(
        "INSERT INTO sessions (id, project, canvas, panel, element, provider, model, effort, scope, target, script, "
        "prompt, status, started_ms, snapshot_path, client_request_id, owner_pid, task_type, phase, envelope, "
        "parent_task_id, owner_token, owner_beat_ms, rev) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
        "'running', ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, NULL)");
    ins.bind_all(s.id, s.project, s.canvas, s.panel, s.element, s.provider, s.model, s.effort, s.scope, s.target,
                 s.script, s.prompt, now, s.snapshot_path, s.client_request_id, pid, s.task_type, s.phase, envelope,
                 s.parent_task_id, token, beat);
    ins.run();
    detail::stamp(db, s.id);
    tx.commit();
    return {true, s.id};
  });
}

std::optional<long long> record_end(const std::string& id, const std::string& status, const EndRecord& end,
                                    const DbPath& path) {
  return detail::guarded([&]() -> std::optional<long long> {
    Db db = connect(path);
    const long long now = now_ms();
    Transaction tx(db, Begin::Immediate);
    const Json transcript = end.transcript.is_null() ? Json::array() : end.transcript;
    std::optional<std::string> refresh, outcome, verification, budget;
    if (!end.refresh.is_null()) refresh = detail::json_text(end.refresh);
    if (end.task) {
      if (end.task->outcome.is_string()) outcome = end.task->outcome.get<std::string>();
      if (!end.task->verification.is_null()) verification = detail::json_text(end.task->verification);
      if (!end.task->budget_used.is_null()) budget = detail::json_text(end.task->budget_used);
    }
    auto up = db.prepare(
        "UPDATE sessions SET status = ?1, diff = ?2, changed = ?3, error = ?4, transcript = ?5, ended_ms = ?6, "
        "refresh = ?7, outcome = COALESCE(?8, outcome), verification = COALESCE(?9, verification), "
        "budget_used = COALESCE(?10, budget_used), phase = CASE WHEN ?11 THEN NULL ELSE phase END WHERE id = ?12");
    up.bind_all(status, end.diff, end.changed, end.error, detail::json_text(transcript), now, refresh, outcome,
                verification, budget, end.task.has_value(), id);
    up.run();
    if (db.changes() == 0) return std::nullopt;
    const long long rev = detail::stamp(db, id);
    tx.commit();
    return rev;
  });
}

bool record_task_phase(const std::string& id, const std::string& phase, const DbPath& path) {
  return detail::guarded([&]() -> bool {
    Db db = connect(path);
    Transaction tx(db, Begin::Immediate);
    db.prepare("UPDATE sessions SET phase = ?1 WHERE id = ?2 AND status = 'running'").bind_all(phase, id).run();
    const bool moved = db.changes() > 0;
    if (moved) detail::stamp(db, id);
    tx.commit();
    return moved;
  });
}

void update_status(const std::string& id, const std::string& status, const DbPath& path) {
  return detail::guarded([&]() -> void {
    Db db = connect(path);
    Transaction tx(db, Begin::Immediate);
    db.prepare("UPDATE sessions SET status = ?1 WHERE id = ?2").bind_all(status, id).run();
    if (db.changes() > 0) detail::stamp(db, id);
    tx.commit();
  });
}

bool set_pinned(const std::string& id, bool pinned, const DbPath& path) {
  return detail::guarded([&]() -> bool {
    Db db = connect(path);
    db.prepare("UPDATE sessions SET pinned = ?1 WHERE id = ?2").bind_all(pinned, id).run();
    return db.changes() > 0;
  });
}

bool delete_session(const std::string& id, const DbPath& path) {
  return detail::guarded([&]() -> bool {
    Db db = connect(path);
    db.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, id).run();
    return db.changes() > 0;
  });
}

int purge(int keep_days, const DbPath& path) {
  return detail::guarded([&]() -> int {
    Db db = connect(path);
    const long long cut = now_ms() - static_cast<long long>(keep_days) * 86400LL * 1000LL;
    db.prepare("DELETE FROM sessions WHERE pinned = 0 AND started_ms <= ?1").bind(1, cut).run();
    return static_cast<int>(db.changes());
  }, START_UP_WAIT_S);
}

Json list_sessions(const std::string& project, const ListQuery& q, const DbPath& path) {
  return detail::guarded([&]() -> Json {
    Db db = connect(path);
    // One fixed text: the filters are switched by bound values.
    const std::string where = detail::sql_text(
        {" FROM sessions WHERE project = ?1 AND (?2 = '' OR prompt LIKE ?3 OR target LIKE ?3) "
         "AND (?4 = '' OR (?4 = 'open' AND ",
         OPEN_SESSION_SQL, ") OR (?4 <> 'open' AND status = ?4)) AND (?5 = 0 OR pinned = 1)"});
    const std::string pattern = "%" + q.query + "%";
    Transaction read(db, Begin::Deferred);
    auto count = db.prepare(detail::sql_text({"SELECT count(*)", where}));
    count.bind_all(project, q.query, pattern, q.status, q.pinned_only);
    long long total = count.step() ? count.int64(0) : 0;
    auto rows = db.prepare(detail::sql_text({"SELECT *", where, " ORDER BY pinned DESC, started_ms DESC LIMIT ?6 OFFSET ?7"}));
    rows.bind_all(project, q.query, pattern, q.status, q.pinned_only, q.limit, q.offset);
    Json sessions = Json::array();
    while (rows.step()) sessions.push_back(detail::session_object(rows));
    read.commit();
    return Json{{"total", total}, {"sessions", sessions}};
  });
}

std::optional<Json> latest_change_to(const std::string& project, const std::string& script, const DbPath& path) {
  return detail::guarded([&]() -> std::optional<Json> {
    Db db = connect(path);
    auto st = db.prepare(
        "SELECT id, script, status, started_ms, ended_ms FROM sessions WHERE project = ?1 AND changed = 1 AND "
        "script IS NOT NULL AND script <> '' ORDER BY started_ms DESC LIMIT 200");
    st.bind(1, project);
    while (st.step())
      if (same_script(st.text(1), script)) return detail::row_mapping(st);
    return std::nullopt;
  });
}

Json recent_task_rows(const std::string& project, const std::string& task_type, long long since_ms, int limit,
                      const DbPath& path) {
  return detail::guarded([&]() -> Json {
    Db db = connect(path);
    auto st = db.prepare(
        "SELECT id, script, status, outcome, started_ms FROM sessions WHERE project = ?1 AND task_type = ?2 AND "
        "started_ms >= ?3 ORDER BY started_ms DESC LIMIT ?4");
    st.bind_all(project, task_type, since_ms, limit);
    Json out = Json::array();
    while (st.step()) out.push_back(detail::row_mapping(st));
    return out;
  });
}

std::optional<Json> get(const std::string& id, const DbPath& path) {
  return detail::guarded([&]() -> std::optional<Json> {
    Db db = connect(path);
    auto st = db.prepare("SELECT * FROM sessions WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return detail::session_object(st);
  });
}

long long head_rev(const DbPath& path) {
  return detail::guarded([&]() -> long long {
    Db db = connect(path);
    auto st = db.prepare("SELECT rev FROM ai_rev_counter WHERE id = 1");
    return st.step() ? st.int64(0) : 0;
  });
}

Json changes_since(const std::string& project, long long since, int limit, const DbPath& path) {
  return detail::guarded([&]() -> Json {
    Db db = connect(path);
    Transaction read(db, Begin::Deferred);
    auto top_st = db.prepare("SELECT rev FROM ai_rev_counter WHERE id = 1");
    const long long top = top_st.step() ? top_st.int64(0) : 0;
    // `+project`: the revision index walks from `since`; the project's index
    // would read every row of the project and sort them.
    auto st = db.prepare(detail::sql_text(
        {"SELECT ", CHANGE_COLUMNS, " FROM sessions WHERE +project = ?1 AND rev > ?2 AND rev <= ?3 ORDER BY rev LIMIT ?4"}));
    st.bind_all(project, since, top, static_cast<long long>(limit) + 1);
    Json rows = Json::array();
    while (st.step()) rows.push_back(detail::row_mapping(st));
    read.commit();
    const bool more = rows.size() > static_cast<size_t>(std::max(limit, 0));
    if (more) rows.erase(rows.begin() + std::max(limit, 0), rows.end());
    long long head = top;
    if (more && !rows.empty()) head = rows.back()["rev"].get<long long>();
    return Json{{"head", head}, {"more", more}, {"rows", rows}};
  });
}

}  // namespace quorvel::ai_history
