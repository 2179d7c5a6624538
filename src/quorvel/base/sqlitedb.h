// A thin RAII layer over SQLite: a connection that closes itself, prepared
// statements whose values are only ever bound (never spliced into SQL
// text), and transactions that roll back unless committed. Failures of the
// library are thrown as `SqliteError` with SQLite's own result code and
// message; nothing here retries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvel::sqlitedb {

namespace fs = std::filesystem;

// A failure reported by SQLite: `code` is the primary result code
// (SQLITE_BUSY, SQLITE_CONSTRAINT, ...), `extended` the extended one.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, int extended, const std::string& message)
      : std::runtime_error(message), code_(code), extended_(extended) {}
  int code() const { return code_; }
  int extended() const { return extended_; }
  // A uniqueness or primary-key violation.
  bool is_unique_violation() const;
  bool is_busy() const;

 private:
  int code_;
  int extended_;
};

class Db;

// One prepared statement. Parameters are numbered from 1; a bound text is
// copied by SQLite. Columns are numbered from 0 or found by name.
class Stmt {
 public:
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int index, std::nullptr_t);
  Stmt& bind(int index, long long value);
  Stmt& bind(int index, int value) { return bind(index, static_cast<long long>(value)); }
  Stmt& bind(int index, double value);
  Stmt& bind(int index, std::string_view value);
  Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Stmt& bind(int index, bool value) { return bind(index, static_cast<long long>(value ? 1 : 0)); }
  template <class T>
  Stmt& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, nullptr);
    return bind(index, *value);
  }
  // Binds the values to parameters 1, 2, ... in order.
  template <class... A>
  Stmt& bind_all(const A&... values) {
    int i = 0;
    (bind(++i, values), ...);
    return *this;
  }

  // Runs to the next row: true when a row is there, false when done.
  bool step();
  // Steps until done (for statements that give no rows).
  void run();
  // Ready to step again with new bindings.
  void reset();

  int column_count() const;
  std::string column_name(int i) const;
  // The index of a result column, or -1.
  int column_index(std::string_view name) const;
  bool is_null(int i) const;
  long long int64(int i) const;
  double real(int i) const;
  std::string text(int i) const;
  std::optional<long long> opt_int64(int i) const;
  std::optional<std::string> opt_text(int i) const;
  // The storage class of the value: SQLITE_INTEGER, SQLITE_FLOAT,
  // SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int type(int i) const;

 private:
  friend class Db;
  Stmt(Db* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check(int rc) const;
  Db* db_;
  sqlite3_stmt* stmt_;
};

enum class OpenMode { ReadWriteCreate, ReadOnly };

// One connection. Not shared between threads.
class Db {
 public:
  // Opens (creating when allowed) the file, waiting up to `busy_timeout_s`
  // whenever another connection holds a lock it needs. Without
  // `follow_link`, a symbolic link at the path is refused
  // (SQLITE_CANTOPEN_SYMLINK) instead of opened. The error's message does
  // not name the path.
  static Db open(const fs::path& path, double busy_timeout_s, OpenMode mode = OpenMode::ReadWriteCreate,
                 bool follow_link = true);
  // A private in-memory database.
  static Db memory();

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Exactly one statement (trailing blanks and one `;` allowed), compiled
  // here; text after it is an error, so that a prepared text never holds a
  // second statement.
  Stmt prepare(std::string_view sql);
  // Runs one statement without parameters.
  void exec(std::string_view sql);
  // Runs the statements of a text one after another, each compiled by
  // SQLite's own parser from where the previous one ended, inside whatever
  // transaction is open (unlike sqlite3_exec's scripts, nothing commits in
  // between).
  void exec_each(std::string_view script);
  // Puts the file in write-ahead-log mode (the mode stays with the file).
  // Two connections switching a new file at once can deadlock, which
  // SQLite answers at once with SQLITE_BUSY, bypassing the busy timeout:
  // the switch is asked again until the file is in the mode or `wait_s`
  // has passed (then the SqliteError is thrown).
  void use_wal(double wait_s);
  // Rows changed by the last INSERT, UPDATE or DELETE.
  long long changes() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }
  std::string last_message() const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  friend class Stmt;
  [[noreturn]] void fail(int rc) const;
  sqlite3* db_;
};

enum class Begin { Deferred, Immediate };

// A transaction on a connection: begun when made, rolled back when it
// ends without `commit` (also while an exception unwinds).
class Transaction {
 public:
  Transaction(Db& db, Begin kind);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();
  void rollback();

 private:
  Db& db_;
  bool open_ = true;
};

// The schema of a database for comparisons: every catalogue object whose
// name does not begin with "sqlite_" as (type, name), and per table its
// column names.
struct Shape {
  std::vector<std::pair<std::string, std::string>> objects;  // sorted
  std::vector<std::pair<std::string, std::vector<std::string>>> columns;  // by table, names sorted
};
Shape read_shape(Db& db);
// The column names of a table, in their physical order; empty when absent.
std::vector<std::string> table_columns(Db& db, std::string_view table);

}  // namespace quorvel::sqlitedb
