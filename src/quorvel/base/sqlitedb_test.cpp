/*
 * Exercises the SQLite layer against in-memory and temporary file databases. The tests cover
 * statement and binding rules, rollback and commit as seen from a second connection, two threads
 * racing to switch a file to WAL, and a writer that meets a held lock.
 */
#include "quorvel/base/sqlitedb.h"

#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/base/testenv.h"

namespace {

using namespace quorvel::sqlitedb;

class SqliteDb : public quorvel::testing::TempFolders {};

TEST_F(SqliteDb, APreparedTextHoldsOneStatementAndValuesAreOnlyBound) {
  Db db = Db::memory();
  db.exec("CREATE TABLE t (a TEXT PRIMARY KEY, b INTEGER)");
  // The text is refused while being prepared, before anything runs, so the table is still there
  // for the lines below.
  EXPECT_THROW(db.prepare("SELECT 1; DROP TABLE t"), SqliteError);
  // A hostile text stays a value.
  const std::string hostile = "x'); DROP TABLE t; --";
  db.prepare("INSERT INTO t (a, b) VALUES (?1, ?2)").bind_all(hostile, 7).run();
  auto st = db.prepare("SELECT a, b FROM t WHERE a = ?1");
  st.bind(1, hostile);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), hostile);
  EXPECT_EQ(st.int64(st.column_index("b")), 7);
  EXPECT_FALSE(st.step());
  try {
    // Column b accepts NULL, so the repeated key is the one constraint this insert can break.
    db.prepare("INSERT INTO t (a, b) VALUES (?1, NULL)").bind(1, hostile).run();
    FAIL() << "the key was taken";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_unique_violation()) << e.what();
  }
}

TEST_F(SqliteDb, ATransactionRollsBackUnlessCommittedAndExecEachNeverCommitsInBetween) {
  const auto path = root_ / "t.sqlite3";
  {
    Db db = Db::open(path, 1.0);
    db.exec("CREATE TABLE t (a INTEGER)");
    {
      Transaction tx(db, Begin::Immediate);
      // The trailing comment compiles to no statement, which takes exec_each through its early
      // exit.
      db.exec_each("INSERT INTO t VALUES (1); INSERT INTO t VALUES (2);\n -- done\n");
      EXPECT_TRUE(db.in_transaction());
    }
    auto n = db.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(n.step());
    // The block above ended without a commit, so both inserted rows are gone.
    EXPECT_EQ(n.int64(0), 0);
    Transaction tx(db, Begin::Deferred);
    db.exec("INSERT INTO t VALUES (3)");
    tx.commit();
  }
  Db again = Db::open(path, 1.0, OpenMode::ReadOnly);
  auto n = again.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(n.step());
  // Of the three inserts, only the committed row 3 reaches the file that this second connection
  // reads.
  EXPECT_EQ(n.int64(0), 1);
  EXPECT_EQ(table_columns(again, "t"), std::vector<std::string>{"a"});
  EXPECT_TRUE(table_columns(again, "missing").empty());
  auto shape = read_shape(again);
  // The table has no key and thus no index, leaving the table itself as the single object.
  ASSERT_EQ(shape.objects.size(), 1u);
  EXPECT_EQ(shape.objects[0], (std::pair<std::string, std::string>{"table", "t"}));
}

// Two engines opening a new file at once both switch it to the write-ahead
// log; the loser of that race must wait for the winner, not fail.
TEST_F(SqliteDb, TwoConnectionsSwitchingANewFileToWalBothSucceed) {
  // The race depends on timing, so it is repeated, with a new file per round because WAL mode
  // stays with a file once set.
  for (int round = 0; round < 200; ++round) {
    const auto path = root_ / ("wal-" + std::to_string(round) + ".sqlite3");
    // Holds both threads until each has its connection open, so that the two switches start
    // together.
    std::latch start(2);
    // Each thread writes only its own element and the results are read after the joins, so no lock
    // is needed.
    std::vector<std::string> failures(2), modes(2);
    std::vector<std::thread> openers;
    for (int i = 0; i < 2; ++i)
      openers.emplace_back([&, i] {
        try {
          Db db = Db::open(path, 10.0);
          start.arrive_and_wait();
          db.use_wal(10.0);
          auto st = db.prepare("PRAGMA journal_mode");
          if (st.step()) modes[i] = st.text(0);
        } catch (const std::exception& e) {
          // An exception leaving the thread function would end the process, so its text is carried
          // back to the main thread.
          failures[i] = e.what();
        }
      });
    for (auto& t : openers) t.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(failures[i], "") << "round " << round;
      EXPECT_EQ(modes[i], "wal") << "round " << round;
    }
  }
}

TEST_F(SqliteDb, ASecondWriterWaitsOnlyItsBusyTimeout) {
  const auto path = root_ / "w.sqlite3";
  Db first = Db::open(path, 0.0);
  first.exec("CREATE TABLE t (a INTEGER)");
  // Immediate takes the write lock without writing anything, and it is held to the end of the
  // test.
  Transaction hold(first, Begin::Immediate);
  // 0.05 s becomes a busy timeout of 50 ms, after which BEGIN IMMEDIATE gives up.
  Db second = Db::open(path, 0.05);
  try {
    Transaction tx(second, Begin::Immediate);
    FAIL() << "the write lock was held";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.is_busy()) << e.what();
  }
}

}  // namespace
