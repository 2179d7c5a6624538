/*
 * Wraps SQLite connections, statements and transactions in owning objects and turns failing result
 * codes into SqliteError. Db compiles text into Stmt objects, which keep a pointer back to it and
 * report failures through Db::fail. Transaction issues its BEGIN and COMMIT through the same Db,
 * and the schema readers at the end are built from prepared statements. A Db must therefore stay
 * alive and in place while its statements or transactions are in use.
 */
#include "quorvel/base/sqlitedb.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace quorvel::sqlitedb {

// The extended code is needed because the primary SQLITE_CONSTRAINT also covers NOT NULL, CHECK
// and foreign-key failures.
bool SqliteError::is_unique_violation() const {
  return extended_ == SQLITE_CONSTRAINT_PRIMARYKEY || extended_ == SQLITE_CONSTRAINT_UNIQUE;
}

bool SqliteError::is_busy() const { return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED; }

// ------------------------------------------------------------------ Db

Db Db::open(const fs::path& path, double busy_timeout_s, OpenMode mode, bool follow_link) {
  sqlite3* raw = nullptr;
  // NOMUTEX drops SQLite's own locking of the connection, so one connection must not be used by
  // two threads at once.
  const int flags = (mode == OpenMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX | (follow_link ? 0 : SQLITE_OPEN_NOFOLLOW);
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails; owning it before the check lets
  // the throw below close it.
  Db db(raw);
  if (rc != SQLITE_OK) {
    // No handle comes back when SQLite could not allocate one, so the text then has to come from
    // the result code alone.
    const std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    const int extended = raw ? sqlite3_extended_errcode(raw) : rc;
    // The path stays out of the message: it may reach an answer.
    throw SqliteError(rc & 0xff, extended, message);
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(std::lround(busy_timeout_s * 1000.0)));
  return db;
}

Db Db::memory() { return open(":memory:", 0.0); }

Db::Db(Db&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // The v2 close tolerates statements that are not yet finalized: SQLite delays the real close
    // until the last of them is gone.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

// The low byte of an extended code is its primary code: SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067
// & 0xff gives 19, SQLITE_CONSTRAINT.
void Db::fail(int rc) const {
  throw SqliteError(rc & 0xff, db_ ? sqlite3_extended_errcode(db_) : rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

std::string Db::last_message() const { return db_ ? sqlite3_errmsg(db_) : ""; }

namespace {

// A comment after the semicolon is not blank here, so prepare refuses "SELECT 1; -- x".
bool blank_tail(const char* tail, const char* end) {
  for (const char* p = tail; p < end; ++p)
    if (!(*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r' || *p == ';')) return false;
  return true;
}

}  // namespace

Stmt Db::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) fail(rc);
  // Ownership is taken before the two checks below, so a statement refused by them is still
  // finalized.
  Stmt stmt(const_cast<Db*>(this), raw);
  // SQLite reports success with no statement for empty or comment-only text, so the error code is
  // supplied here.
  if (!raw) throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "no statement in the text");
  if (tail && !blank_tail(tail, sql.data() + sql.size()))
    throw SqliteError(SQLITE_MISUSE, SQLITE_MISUSE, "more than one statement in a prepared text");
  return stmt;
}

void Db::exec(std::string_view sql) { prepare(sql).run(); }

void Db::use_wal(double wait_s) {
  // The deadline is looked at only after a failed try, so a wait of zero still makes one attempt.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  for (;;) {
    try {
      std::string mode;
      {
        // The inner block finalizes this query before the switch, because SQLite refuses to change
        // to WAL while another read is active on the connection.
        auto st = prepare("PRAGMA journal_mode");
        if (st.step()) mode = st.text(0);
      }
      if (mode == "wal") return;
      exec("PRAGMA journal_mode = WAL");
      return;
    } catch (const SqliteError& e) {
      // The other connection holds the lock until its own switch ends.
      if (!e.is_busy() || std::chrono::steady_clock::now() >= until) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Each statement is compiled after the one before it has run, so it can use a table created
// earlier in the script. On failure the earlier statements keep their effect unless the caller has
// a transaction open to roll back.
void Db::exec_each(std::string_view script) {
  const char* p = script.data();
  const char* end = script.data() + script.size();
  while (p < end) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, p, static_cast<int>(end - p), &raw, &tail);
    if (rc != SQLITE_OK) fail(rc);
    if (!raw) break;  // only blanks and comments were left
    Stmt stmt(this, raw);
    stmt.run();
    p = tail;
  }
}

long long Db::changes() const { return sqlite3_changes64(db_); }

bool Db::in_transaction() const { return !sqlite3_get_autocommit(db_); }

// ---------------------------------------------------------------- Stmt

Stmt::Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

void Stmt::check(int rc) const {
  if (rc != SQLITE_OK) db_->fail(rc);
}

Stmt& Stmt::bind(int index, std::nullptr_t) {
  check(sqlite3_bind_null(stmt_, index));
  return *this;
}

Stmt& Stmt::bind(int index, long long value) {
  check(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Stmt& Stmt::bind(int index, double value) {
  check(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

// A view whose data pointer is null binds SQL NULL, whereas an empty view with a valid pointer
// binds empty text.
Stmt& Stmt::bind(int index, std::string_view value) {
  check(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

bool Stmt::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->fail(rc);
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  // The return code only repeats the failure of the last step, which step has already thrown.
  // Resetting alone would keep the old values, hence the clearing; a parameter left unbound
  // afterwards reads as NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Stmt::column_count() const { return sqlite3_column_count(stmt_); }

std::string Stmt::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

// The comparison is case-sensitive, and the first match wins when two result columns share a name.
int Stmt::column_index(std::string_view name) const {
  const int n = column_count();
  for (int i = 0; i < n; ++i)
    if (column_name(i) == name) return i;
  return -1;
}

int Stmt::type(int i) const { return sqlite3_column_type(stmt_, i); }

bool Stmt::is_null(int i) const { return type(i) == SQLITE_NULL; }

// A NULL column reads as 0 here and as empty text in text(); the opt_ variants tell the two apart.
long long Stmt::int64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Stmt::real(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Stmt::text(int i) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return "";
  // The length is asked after sqlite3_column_text, which may convert the value; using it keeps any
  // zero bytes inside the text.
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

std::optional<long long> Stmt::opt_int64(int i) const {
  if (is_null(i)) return std::nullopt;
  return int64(i);
}

std::optional<std::string> Stmt::opt_text(int i) const {
  // The type is tested before the text is read, since SQLite leaves a column's type undefined
  // after a conversion.
  if (is_null(i)) return std::nullopt;
  return text(i);
}

// --------------------------------------------------------- Transaction

Transaction::Transaction(Db& db, Begin kind) : db_(db) {
  // Immediate takes the write lock now, so a rival writer fails here rather than midway. If BEGIN
  // throws, the object was never constructed and no rollback follows.
  db_.exec(kind == Begin::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

// Calls sqlite3_exec directly because Db::exec throws, which a destructor must not do, least of
// all during unwinding.
Transaction::~Transaction() {
  if (!open_) return;
  // A failed statement may already have ended the transaction.
  if (db_.in_transaction()) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // Cleared only once COMMIT has succeeded, so a COMMIT that fails as busy is still rolled back by
  // the destructor.
  open_ = false;
}

void Transaction::rollback() {
  open_ = false;
  if (db_.in_transaction()) db_.exec("ROLLBACK");
}

// --------------------------------------------------------------- shape

std::vector<std::string> table_columns(Db& db, std::string_view table) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
  st.bind(1, table);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

Shape read_shape(Db& db) {
  Shape shape;
  // An underscore is a wildcard in LIKE, so it is escaped; otherwise a table named "sqlitex" would
  // be left out too.
  auto st = db.prepare("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  std::vector<std::string> tables;
  while (st.step()) {
    shape.objects.emplace_back(st.text(0), st.text(1));
    if (st.text(0) == "table") tables.push_back(st.text(1));
  }
  std::sort(shape.objects.begin(), shape.objects.end());
  std::sort(tables.begin(), tables.end());
  for (const auto& t : tables) {
    auto cols = table_columns(db, t);
    // Sorted names make two tables that differ only in column order compare as equal.
    std::sort(cols.begin(), cols.end());
    shape.columns.emplace_back(t, std::move(cols));
  }
  return shape;
}

}  // namespace quorvel::sqlitedb
