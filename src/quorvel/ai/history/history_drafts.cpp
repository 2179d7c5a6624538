// The request ledger, the drafts and the pending submissions of the
// assistant's input box.
#include "quorvel/ai/history/history.h"
#include "quorvel/base/sqlitedb.h"

#include <algorithm>
#include <cstdio>

namespace quorvel::ai_history {

using sqlitedb::Begin;
using sqlitedb::Db;
using sqlitedb::Transaction;

namespace {

// Both factors are long long, so multiplying by a number of days is done in 64 bits; 30 days are
// 2,592,000,000 ms, more than a 32-bit int holds.
constexpr long long DAY_MS = 86400LL * 1000LL;

// The age deletions of drafts and pending rows, then this project's drafts
// beyond the 30 written last.
void prune(Db& db, const std::string& project, long long now) {
  // A row stamped exactly at the cut stays, because both deletions compare with a strict
  // less-than. They cover all projects, unlike the count limit below.
  const long long cut = now - DRAFT_KEEP_DAYS * DAY_MS;
  db.prepare("DELETE FROM ai_drafts WHERE updated_ms < ?1").bind(1, cut).run();
  db.prepare("DELETE FROM ai_pending WHERE created_ms < ?1").bind(1, cut).run();
  // Tombstones (rows with empty text) count towards the limit too. When several rows share one
  // millisecond the higher rowid wins. A dropped row takes its stamp and revision with it, so the
  // file's next write begins again at revision 1.
  db.prepare(
        "DELETE FROM ai_drafts WHERE project = ?1 AND rowid NOT IN (SELECT rowid FROM ai_drafts WHERE project = ?1 "
        "ORDER BY updated_ms DESC, rowid DESC LIMIT ?2)")
      .bind_all(project, DRAFT_MAX_PER_PROJECT)
      .run();
}

// Brings a path to one spelling without touching the disk: backslashes become slashes, runs of
// slashes shrink to one, then leading "./" parts go. Letter case and ".." parts are kept.
std::string normal_script(std::string_view p) {
  std::string s;
  s.reserve(p.size());
  for (char c : p) {
    const char d = c == '\\' ? '/' : c;
    // Collapsing has to come before the "./" removal. ".//a.py" becomes "./a.py" and then "a.py";
    // in the other order it would end as "/a.py" and count as absolute.
    if (d == '/' && !s.empty() && s.back() == '/') continue;
    s.push_back(d);
  }
  while (s.size() >= 2 && s[0] == '.' && s[1] == '/') s.erase(0, 2);
  return s;
}

// Expects the output of normal_script, so it looks for forward slashes alone. "/a.py" and
// "C:/a.py" are absolute, "C:a.py" is not.
bool absolute_script(const std::string& s) {
  if (!s.empty() && s[0] == '/') return true;
  return s.size() >= 3 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':' &&
         s[2] == '/';
}

}  // namespace

namespace detail {

// Claims a request id for a session, or tells who holds it: {true, session} for a new claim,
// {false, holder} for one made earlier. It opens no transaction itself; reserve_request and
// put_pending call it inside an immediate one, so that no other writer can come between the insert
// and the lookup.
std::pair<bool, std::string> reserve_in(Db& db, const std::string& project, const std::string& rid,
                                        const std::string& session, long long now) {
  try {
    db.prepare("INSERT INTO ai_requests (project, client_request_id, session, created_ms) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(project, rid, session, now)
        .run();
    return {true, session};
  } catch (const sqlitedb::SqliteError& e) {
    // Just the duplicate key means "already taken"; a busy or damaged database must still reach
    // the caller as an error.
    if (!e.is_unique_violation()) throw;
  }
  auto st = db.prepare("SELECT session FROM ai_requests WHERE project = ?1 AND client_request_id = ?2");
  st.bind_all(project, rid);
  if (!st.step()) throw sqlitedb::SqliteError(19, 19, "the holder of a request id vanished");
  return {false, st.text(0)};
}

}  // namespace detail

// -------------------------------------------------------------- ledger

std::pair<bool, std::string> reserve_request(const std::string& project, const std::string& client_request_id,
                                             const std::string& session, const DbPath& path) {
  return detail::guarded([&]() -> std::pair<bool, std::string> {
    Db db = detail::connect(path);
    const long long now = detail::now_ms();
    // The write lock is taken at the start, so two processes that claim the same id run one after
    // the other and the second one reads the first one's session.
    Transaction tx(db, Begin::Immediate);
    auto result = detail::reserve_in(db, project, client_request_id, session, now);
    tx.commit();
    return result;
  });
}

// Looks in the sessions table, so the answer is gone once the history row is deleted;
// find_request_record below asks the ledger, which keeps the id longer.
std::optional<Json> find_by_request(const std::string& project, const std::string& client_request_id,
                                    const DbPath& path) {
  return detail::guarded([&]() -> std::optional<Json> {
    Db db = detail::connect(path);
    auto st = db.prepare("SELECT * FROM sessions WHERE project = ?1 AND client_request_id = ?2");
    st.bind_all(project, client_request_id);
    if (!st.step()) return std::nullopt;
    return detail::session_object(st);
  });
}

std::optional<Json> find_request_record(const std::string& project, const std::string& client_request_id,
                                        const DbPath& path) {
  return detail::guarded([&]() -> std::optional<Json> {
    Db db = detail::connect(path);
    auto st = db.prepare("SELECT session, created_ms FROM ai_requests WHERE project = ?1 AND client_request_id = ?2");
    st.bind_all(project, client_request_id);
    if (!st.step()) return std::nullopt;
    return Json{{"session", st.text(0)}, {"created_ms", st.int64(1)}};
  });
}

int purge_requests(int keep_days, const DbPath& path) {
  return detail::guarded([&]() -> int {
    Db db = detail::connect(path);
    // Unlike the cut for drafts, this one includes the boundary: with keep_days 30, a row created
    // exactly 30 days ago is deleted.
    db.prepare("DELETE FROM ai_requests WHERE created_ms <= ?1").bind(1, detail::now_ms() - keep_days * DAY_MS).run();
    return static_cast<int>(db.changes());
  }, START_UP_WAIT_S);
}

int purge_drafts(const DbPath& path) {
  return detail::guarded([&]() -> int {
    Db db = detail::connect(path);
    const long long cut = detail::now_ms() - DRAFT_KEEP_DAYS * DAY_MS;
    Transaction tx(db, Begin::Deferred);
    db.prepare("DELETE FROM ai_drafts WHERE updated_ms < ?1").bind(1, cut).run();
    // changes() reports the latest statement alone, so the count is taken after each of the two
    // deletions and added up.
    long long n = db.changes();
    db.prepare("DELETE FROM ai_pending WHERE created_ms < ?1").bind(1, cut).run();
    n += db.changes();
    tx.commit();
    return static_cast<int>(n);
  }, START_UP_WAIT_S);
}

// -------------------------------------------------------------- drafts

std::string text_hash(std::string_view text) {
  unsigned long long h = 0xcbf29ce484222325ULL;
  // The bytes must be unsigned: a plain char may be negative for UTF-8 bytes from 0x80 up, and its
  // sign extension would change the upper bits of the hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Sixteen hex digits and the closing null; the format pads with zeros, so the length is the same
  // for each hash.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", h);
  return out;
}

Json get_draft(const std::string& project, const std::string& file_id, const DbPath& path) {
  return detail::guarded([&]() -> Json {
    Db db = detail::connect(path);
    // One read transaction around both queries, so that the draft and the pending rows come from
    // the same state of the file even if another process accepts a submission in between.
    Transaction read(db, Begin::Deferred);
    Json draft = nullptr;
    long long stamp = 0;
    {
      auto st = db.prepare(
          "SELECT text, revision, updated_ms, stamp FROM ai_drafts WHERE project = ?1 AND file_id = ?2");
      st.bind_all(project, file_id);
      if (st.step()) {
        stamp = st.int64(3);
        // An empty text is a tombstone: the draft is reported as null, but its stamp still goes
        // out at the top level, so that a client can pick a higher one for its next write. A file
        // without a row reports stamp 0.
        if (!st.text(0).empty())
          draft = Json{{"text", st.text(0)}, {"revision", st.int64(1)}, {"updated_ms", st.int64(2)}, {"stamp", stamp}};
      }
    }
    Json pendings = Json::array();
    {
      auto st = db.prepare(
          "SELECT rid, text, sent, created_ms FROM ai_pending WHERE project = ?1 AND file_id = ?2 "
          "ORDER BY created_ms, rid");
      st.bind_all(project, file_id);
      while (st.step()) {
        auto sent = core::try_parse_json(st.text(2));
        // A row whose `sent` does not parse is left out here and in list_pendings, yet put_pending
        // still counts it and lets it block.
        if (!sent) continue;
        pendings.push_back(Json{{"rid", st.text(0)}, {"text", st.text(1)}, {"sent", *sent}, {"created_ms", st.int64(3)}});
      }
    }
    read.commit();
    return Json{{"draft", draft}, {"pendings", pendings}, {"stamp", stamp}};
  });
}

// Stores a draft if its stamp is newer than the stored one. An empty text is stored as a tombstone
// and raises the revision like any other write, so a late older write still meets a stamp to lose
// against.
Json put_draft(const std::string& project, const std::string& file_id, const std::string& text,
               std::optional<long long> stamp, const DbPath& path) {
  return detail::guarded([&]() -> Json {
    const long long now = detail::now_ms();
    const bool too_large = text.size() > DRAFT_MAX_BYTES;
    Db db = detail::connect(path);
    // Comparing the stamp and writing the row must happen under one write lock, or two writers
    // could both pass the comparison and the older text could land last.
    Transaction tx(db, Begin::Immediate);
    long long stored_revision = 0;
    // Below any stamp from 0 up, so the first write of a file passes the comparison even with
    // stamp 0.
    long long stored_stamp = -1;
    std::string stored_text;
    {
      auto st = db.prepare("SELECT revision, stamp, text FROM ai_drafts WHERE project = ?1 AND file_id = ?2");
      st.bind_all(project, file_id);
      if (st.step()) {
        stored_revision = st.int64(0);
        stored_stamp = st.int64(1);
        stored_text = st.text(2);
      }
    }
    long long used;
    if (!stamp) {
      // Without a stamp the clock supplies one, in thousandths of a millisecond. If the stored
      // stamp is already at or ahead of that, one more than the stored stamp is used, so such a
      // write is not judged stale.
      used = std::max(now * 1000, stored_stamp + 1);
    } else if (*stamp <= stored_stamp) {
      tx.commit();
      // An equal stamp is stale too: with 10 stored, a write with 10 changes nothing. The
      // revision, stamp and hash describe the stored row, so the caller can tell whether its own
      // text is the one that was kept.
      return Json{{"stale", true}, {"revision", stored_revision}, {"stamp", stored_stamp}, {"text_hash", text_hash(stored_text)}};
    } else {
      used = *stamp;
    }
    const long long revision = stored_revision + 1;
    db.prepare(
          "INSERT OR REPLACE INTO ai_drafts (project, file_id, text, revision, updated_ms, stamp) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
        .bind_all(project, file_id, too_large ? std::string() : text, revision, now, used)
        .run();
    // Runs after the write so that the new row counts towards the limit and, carrying the latest
    // time, is kept.
    prune(db, project, now);
    tx.commit();
    // Thrown after the commit on purpose: the tombstone has to stay, or an older text would come
    // back as the current draft. The exception carries the stamp that was stored.
    if (too_large) throw DraftTooLarge(DRAFT_MAX_BYTES, used);
    return Json{{"revision", revision}, {"stamp", used}};
  });
}

// Empties the draft if it still holds exactly the expected text. Comparison and change are one
// UPDATE, so no edit can slip in between. The stamp goes up by one: after deleting a draft of
// stamp 100 the row has 101, a repeated write with 100 is stale and one with 102 passes.
bool delete_draft_if(const std::string& project, const std::string& file_id, const std::string& expected_text,
                     const DbPath& path) {
  return detail::guarded([&]() -> bool {
    if (expected_text.empty()) return false;
    Db db = detail::connect(path);
    db.prepare(
          "UPDATE ai_drafts SET text = '', revision = revision + 1, updated_ms = ?1, stamp = stamp + 1 "
          "WHERE project = ?2 AND file_id = ?3 AND text = ?4 AND text <> ''")
        .bind_all(detail::now_ms(), project, file_id, expected_text)
        .run();
    return db.changes() > 0;
  });
}

// ------------------------------------------------------------- pending

Json list_pendings(const std::string& project, const DbPath& path) {
  return detail::guarded([&]() -> Json {
    Db db = detail::connect(path);
    auto st = db.prepare(
        "SELECT file_id, rid, text, sent, script, created_ms FROM ai_pending WHERE project = ?1 "
        "ORDER BY created_ms, rid");
    st.bind(1, project);
    Json out = Json::array();
    while (st.step()) {
      auto sent = core::try_parse_json(st.text(3));
      if (!sent) continue;
      out.push_back(Json{{"file", st.text(0)},
                         {"rid", st.text(1)},
                         {"text", st.text(2)},
                         {"sent", *sent},
                         {"script", st.is_null(4) ? Json(nullptr) : Json(st.text(4))},
                         {"created_ms", st.int64(5)}});
    }
    return out;
  });
}

// Records a submission as unresolved before its outcome is known. The steps are: retire the
// superseded ids, then check the limit and the blocking rows unless this id is already pending,
// then write the row. A throw from any check leaves the file unchanged, because everything runs in
// one transaction.
void put_pending(const std::string& project, const std::string& file_id, const std::string& rid,
                 const std::string& text, const Json& sent, const PendingOptions& o, const DbPath& path) {
  return detail::guarded([&]() -> void {
    if (text.size() > PENDING_MAX_BYTES) throw DraftTooLarge(PENDING_MAX_BYTES, std::nullopt);
    const long long now = detail::now_ms();
    Db db = detail::connect(path);
    Transaction tx(db, Begin::Immediate);
    // Comes before the checks so that the replaced rows no longer count or block. The new id may
    // stand in the list itself and is skipped; reserving it would refuse the very request being
    // submitted.
    for (const auto& old : o.supersedes) {
      if (old == rid) continue;
      auto [reserved, holder] = detail::reserve_in(db, project, old, SUPERSEDED, now);
      // An old id held by a real session means that its request got through, so it can no longer
      // be replaced. One that is already marked SUPERSEDED passes, which lets the same submission
      // be repeated.
      if (!reserved && holder != SUPERSEDED) throw SupersedeConflict(old);
      db.prepare("DELETE FROM ai_pending WHERE project = ?1 AND rid = ?2").bind_all(project, old).run();
    }
    bool exists;
    {
      auto st = db.prepare("SELECT 1 FROM ai_pending WHERE project = ?1 AND file_id = ?2 AND rid = ?3");
      st.bind_all(project, file_id, rid);
      exists = st.step();
    }
    // A repeat of an id that is already pending for this file replaces its own row and needs
    // neither check.
    if (!exists) {
      {
        auto st = db.prepare("SELECT count(*) FROM ai_pending WHERE project = ?1 AND file_id = ?2");
        st.bind_all(project, file_id);
        const long long count = st.step() ? st.int64(0) : 0;
        // Checked before the blocking rows: any other row of this file blocks as well, so in the
        // other order a full file would be reported as PendingUnresolved.
        if (count >= PENDING_MAX_PER_FILE) throw PendingLimit(count);
      }
      const bool by_script = o.script && !o.script->empty();
      Json blocking = Json::array();
      std::vector<std::string> rids;
      // Reads the whole project, since two spellings of one script can only be matched by
      // same_script and not by equality in SQL. Without a script in the options, rows are compared
      // by file alone.
      auto st = db.prepare(
          "SELECT file_id, rid, text, sent, script FROM ai_pending WHERE project = ?1 AND rid <> ?2 "
          "ORDER BY created_ms, rid");
      st.bind_all(project, rid);
      while (st.step()) {
        const std::string other_file = st.text(0);
        const auto other_script = st.opt_text(4);
        const bool same = other_file == file_id ||
                          (by_script && other_script && !other_script->empty() && same_script(*other_script, *o.script));
        if (!same) continue;
        auto other_sent = core::try_parse_json(st.text(3));
        // A `sent` that cannot be parsed is passed on as an empty object; dropping the row would
        // let a second submission through.
        blocking.push_back(Json{{"file", other_file},
                                {"rid", st.text(1)},
                                {"text", st.text(2)},
                                {"sent", other_sent ? *other_sent : Json::object()},
                                {"script", other_script ? Json(*other_script) : Json(nullptr)}});
        rids.push_back(st.text(1));
      }
      if (!rids.empty()) throw PendingUnresolved(std::move(blocking), std::move(rids));
    }
    // draft_stamp remembers which version of the draft was sent, for accept_pending to compare. A
    // repeated id gets a new created_ms and so moves to the end of the listings.
    db.prepare(
          "INSERT OR REPLACE INTO ai_pending (project, file_id, rid, text, sent, script, draft_stamp, created_ms) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
        .bind_all(project, file_id, rid, text, detail::json_text(sent), o.script, o.draft_stamp, now)
        .run();
    prune(db, project, now);
    tx.commit();
  });
}

bool clear_pending(const std::string& project, const std::string& file_id, const std::string& rid,
                   const DbPath& path) {
  return detail::guarded([&]() -> bool {
    Db db = detail::connect(path);
    db.prepare("DELETE FROM ai_pending WHERE project = ?1 AND file_id = ?2 AND rid = ?3")
        .bind_all(project, file_id, rid)
        .run();
    return db.changes() > 0;
  });
}

// Goes by the request id alone, whichever file the row belongs to; clear_pending above needs the
// file to match as well.
bool drop_rejected_pending(const std::string& project, const std::string& rid, const DbPath& path) {
  return detail::guarded([&]() -> bool {
    Db db = detail::connect(path);
    Transaction tx(db, Begin::Immediate);
    db.prepare("DELETE FROM ai_pending WHERE project = ?1 AND rid = ?2").bind_all(project, rid).run();
    const bool dropped = db.changes() > 0;
    tx.commit();
    return dropped;
  });
}

// Removes a pending row and empties the draft it was sent from, in one transaction. The draft goes
// just when its stamp is still the one noted at submission: sent at 50 and untouched, it becomes a
// tombstone with 51; edited to 51 in the meantime, it stays.
Json accept_pending(const std::string& project, const std::string& file_id, const std::string& rid,
                    const DbPath& path) {
  return detail::guarded([&]() -> Json {
    Db db = detail::connect(path);
    const long long now = detail::now_ms();
    Transaction tx(db, Begin::Immediate);
    std::optional<long long> draft_stamp;
    {
      auto st = db.prepare("SELECT draft_stamp FROM ai_pending WHERE project = ?1 AND file_id = ?2 AND rid = ?3");
      st.bind_all(project, file_id, rid);
      // Nothing is written up to here. Accepting the same id twice ends here the second time and
      // leaves the draft alone.
      if (!st.step()) return Json{{"cleared", false}, {"draft_deleted", false}};
      draft_stamp = st.opt_int64(0);
    }
    db.prepare("DELETE FROM ai_pending WHERE project = ?1 AND file_id = ?2 AND rid = ?3")
        .bind_all(project, file_id, rid)
        .run();
    bool draft_deleted = false;
    // A submission without a noted stamp cannot show which text it carried, so the draft is kept.
    if (draft_stamp) {
      db.prepare(
            "UPDATE ai_drafts SET text = '', revision = revision + 1, updated_ms = ?1, stamp = stamp + 1 "
            "WHERE project = ?2 AND file_id = ?3 AND stamp = ?4 AND text <> ''")
          .bind_all(now, project, file_id, *draft_stamp)
          .run();
      draft_deleted = db.changes() > 0;
    }
    tx.commit();
    return Json{{"cleared", true}, {"draft_deleted", draft_deleted}};
  });
}

// Compares by spelling, not by asking the file system. Equal normal forms match; otherwise one
// path must be absolute and end in the other, whole path parts only.
bool same_script(std::string_view a, std::string_view b) {
  const std::string x = normal_script(a);
  const std::string y = normal_script(b);
  if (x == y) return true;
  const bool ax = absolute_script(x);
  const bool ay = absolute_script(y);
  // Two absolute paths or two relative ones that differ are different scripts: "fig/a.py" does not
  // match "a.py".
  if (ax == ay) return false;
  const std::string& abs = ax ? x : y;
  const std::string& rel = ax ? y : x;
  // An empty path would make the tail a lone "/", which any absolute path ending in a slash would
  // match.
  if (rel.empty()) return false;
  // The leading slash forces the match to start at a path part: "/work/ab.py" does not end in
  // "/b.py", while "/work/fig/a.py" ends in "/fig/a.py".
  const std::string tail = "/" + rel;
  // The length check comes first, as the subtraction would wrap around for a path shorter than the
  // tail.
  return abs.size() >= tail.size() && abs.compare(abs.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace quorvel::ai_history
