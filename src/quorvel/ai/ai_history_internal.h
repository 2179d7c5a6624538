// What the sources of the AI history database share: the connection with
// its setup, the clock and liveness seams, revision stamps, row readers,
// the closing of dead owners and the request reservation. Only the
// module's own sources include it.
#pragma once

#include "quorvel/ai/ai_history.h"
#include "quorvel/base/sqlitedb.h"

#include <optional>
#include <string>

namespace quorvel::ai_history::detail {

// Opens a connection on the database (the default one when none is given),
// creating and migrating the file when its shape asks for it.
sqlitedb::Db connect(const DbPath& db);
// The wall clock in milliseconds (replaceable by tests).
long long now_ms();
long long current_pid();

// Takes the next revision (inside an immediate transaction) and writes it
// into the row; gives it.
long long stamp(sqlitedb::Db& db, const std::string& id);

// The current row as a mapping of its columns, values as stored.
Json row_mapping(const sqlitedb::Stmt& st);
// The current row as a session object (JSON columns decoded, flags as
// booleans, revert_available added).
Json session_object(const sqlitedb::Stmt& st);
// A JSON text stored by this module: non-ASCII kept, Python's separators.
std::string json_text(const Json& value);

// Whether a row belongs to this process generation.
bool is_own(const Json& row);
// Closes the open rows of dead owners (of the project when given) inside
// the caller's immediate transaction; skips rows of this generation when
// asked. The number of running rows turned interrupted.
int close_dead_owners(sqlitedb::Db& db, long long now, const std::optional<std::string>& project, bool skip_own);

// The ledger reservation inside the caller's transaction.
std::pair<bool, std::string> reserve_in(sqlitedb::Db& db, const std::string& project, const std::string& rid,
                                        const std::string& session, long long now);

}  // namespace quorvel::ai_history::detail
