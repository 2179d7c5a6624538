/*
 * Checks the scan budget, the link and redirect tests and the bounded file reads against the
 * default limits and small trees. Budget cases move counters and, where time matters, a clock
 * variable the test sets itself, so nothing sleeps. Path and read cases build real folders, links
 * and a pipe in a fresh temporary folder and delete it at the end. The walker cases switch Windows
 * semantics on by hand, so its rules can be checked on a POSIX system.
 */
#include "quorvel/project/common/scanbudget.h"
#include "core/scopedtree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace quorvel::scanbudget;

TEST(ScanBudget, EntriesSourceAndLedger) {
  Budget b;
  // The default max_entries is 100000 and inclusive: that many charges pass, and the next one is
  // refused and writes its own row into the ledger.
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(b.charge_entry());
  EXPECT_FALSE(b.charge_entry());
  EXPECT_EQ(b.stopped(), std::string("entry_budget"));
  EXPECT_EQ(b.issues().dump(), R"([{"code":"entry_budget","severity":"partial","scope":"walk","count":1}])");

  Budget s;
  EXPECT_EQ(s.charge_source(1048576), std::nullopt);
  // One byte over max_file_bytes is refused without being charged, so the total still stands at
  // the first file's 1048576 bytes.
  EXPECT_EQ(s.charge_source(1048577), std::string("file_too_large"));
  EXPECT_EQ(s.source_bytes.load(), 1048576);
  // With the file above this makes 32 files of 1048576 bytes, exactly the 33554432 of
  // max_source_bytes, so a single further byte is too much.
  for (int i = 0; i < 31; ++i) ASSERT_EQ(s.charge_source(1048576), std::nullopt);
  EXPECT_EQ(s.charge_source(1), std::string("source_byte_budget"));

  Budget l;
  for (int i = 0; i < 3; ++i) l.note("unreadable_dir", "partial", "dir", "a");
  // The three equal notes above share one row, so these 42 distinct ones bring the ledger to 43.
  // MAX_ISSUES keeps 40 rows; the remaining 3 are only counted, in an overflow row that makes the
  // list 41 long.
  for (int i = 0; i < 42; ++i) l.note("unreadable_file", "partial", "entry", "f" + std::to_string(i));
  auto rows = l.issues();
  EXPECT_EQ(rows[0]["count"], 3);
  EXPECT_EQ(rows.size(), 41u);
  EXPECT_EQ(rows.back().dump(), R"({"code":"more_issues","severity":"partial","scope":"walk","count":3})");
}

TEST(ScanBudget, CancelClockAndSubBudget) {
  bool cancel = false;
  double now = 0;
  Budget b(Limits{}, [&] { return cancel; }, [&] { return now; });
  cancel = true;
  // Cancel is already set, yet 63 charges pass: the callback takes effect at the 64th, so a walk
  // may go on for some entries after a cancel.
  for (int i = 0; i < 63; ++i) EXPECT_TRUE(b.charge_entry());
  EXPECT_FALSE(b.charge_entry());
  // The clock is now past max_seconds too, but the answer stays with cancelled.
  now = 100;
  EXPECT_EQ(b.stop_reason(), std::string("cancelled"));

  Budget parent(Limits{}, nullptr, [&] { return now; });
  // 18.5 of the parent's 20 seconds are spent, so the sub-budget gets the 1.5 left rather than the
  // system cap of 3.
  now += 18.5;
  Budget sub = system_sub_budget(parent);
  EXPECT_DOUBLE_EQ(sub.limits().max_seconds, 1.5);
  EXPECT_EQ(sub.limits().max_entries, 2000);
  // At 23.5 seconds the remainder would be -3.5; it is held at 0.
  now += 5;
  EXPECT_DOUBLE_EQ(system_sub_budget(parent).limits().max_seconds, 0.0);
  // Folding turns the partial row into a note under the system scope and leaves the cancelled row
  // out, so a system walk cut short does not mark the parent's own result as partial.
  sub.note("symlinked_dir", "partial", "machine", "");
  sub.note("cancelled", "partial", "walk", "");
  fold_system_issues(parent, sub);
  EXPECT_EQ(parent.issues().dump(), R"([{"code":"symlinked_dir","severity":"note","scope":"system","count":1}])");
  EXPECT_EQ(parent.snapshot()["limits"]["scripts"], 400);
}

TEST(ScanBudget, RedirectedComponent) {
  fs::path root = quorvel::core::new_temp_dir("quorvel-scan");
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root / "a", root / "x");
  fs::create_directories(root / ".venv" / "bin");
  fs::create_symlink("/usr/bin/python3", root / ".venv" / "bin" / "python");
  EXPECT_EQ(redirected_component(root, root), std::nullopt);
  EXPECT_EQ(redirected_component(root, "/elsewhere/y"), std::nullopt);
  // `..` is reported at its own level, as spelled and not resolved; a missing level ends the
  // question with nothing.
  EXPECT_EQ(redirected_component(root, root / "a" / ".." / "b"), std::string("a/.."));
  EXPECT_EQ(redirected_component(root, root / "missing" / "deeper"), std::nullopt);
  EXPECT_EQ(redirected_component(root, root / "x" / "y" / "python"), std::string("x"));
  // The python of a virtual environment is commonly a link, which allow_final_link lets pass as
  // the last component.
  EXPECT_EQ(redirected_component(root, root / ".venv" / "bin" / "python", true), std::nullopt);
  EXPECT_EQ(redirected_component(root, root / ".venv" / "bin" / "python"), std::string(".venv/bin/python"));
  fs::remove_all(root);
}

TEST(ScanBudget, MachinePathWalker) {
  // Off Windows semantics nothing is examined.
  EXPECT_EQ(PathWalker(false).redirected("\\\\server\\share\\python.exe"), std::nullopt);
  // With them, shares and network drives are refused at the drive, asking
  // the drive type once per letter and never touching the file system.
  int asked = 0;
  Budget b;
  PathWalker w(true, &b, [&](const std::string& root) -> std::optional<int> {
    ++asked;
    EXPECT_EQ(root, "Z:\\");
    return 4;
  });
  EXPECT_EQ(w.redirected("\\\\server\\share\\python.exe"), std::string("\\\\server\\share"));
  // The answer keeps the letter as typed, while the drive type is remembered under the upper-cased
  // one, so z: and Z: cost one query. A remembered refusal is still noted, hence the count of 3
  // with the share.
  EXPECT_EQ(w.redirected("z:\\tools\\python.exe"), std::string("z:"));
  EXPECT_EQ(w.redirected("Z:\\other"), std::string("Z:"));
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(b.entries.load(), 0);
  EXPECT_EQ(b.issues().dump(), R"([{"code":"symlinked_dir","severity":"note","scope":"machine","count":3}])");
  // A failing query refuses the drive; `..` is refused at its level.
  PathWalker f(true, nullptr, [](const std::string&) -> std::optional<int> { return std::nullopt; });
  EXPECT_EQ(f.redirected("C:\\x"), std::string("C:"));
  // A missing level ends the walk: nothing exists behind it.
  PathWalker d(true);
  // Off Windows the default query answers 3, fixed, so the drive passes and the walk stops at the
  // absent first level, before it gets to the `..`.
  EXPECT_EQ(d.redirected("C:\\a\\..\\b"), std::nullopt);
}

TEST(ScanBudget, WalkerLevelsOnPosixPaths) {
  // The walker's level logic, on paths this system can lstat.
  fs::path root = quorvel::core::new_temp_dir("quorvel-walker");
  fs::create_directories(root / "real" / "bin");
  fs::create_directory_symlink(root / "real", root / "link");
  Budget b;
  PathWalker w(true, &b);
  EXPECT_EQ(w.redirected((root / "real" / "bin" / "python").string()), std::nullopt);
  EXPECT_EQ(w.redirected((root / "link" / "bin" / "python").string()), (root / "link").string());
  const long charged = b.entries.load();
  // Remembered: no level is examined twice.
  EXPECT_EQ(w.redirected((root / "link" / "bin").string()), (root / "link").string());
  EXPECT_EQ(w.redirected((root / "real" / "bin").string()), std::nullopt);
  EXPECT_EQ(b.entries.load(), charged);
  // `..` is refused at its level, after the level before it was examined.
  EXPECT_EQ(w.redirected((root / "real" / ".." / "x").string()), (root / "real" / "..").string());
  fs::remove_all(root);
}

TEST(ScanBudget, ReadRegularText) {
  fs::path root = quorvel::core::new_temp_dir("quorvel-read");
  fs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "a.py") << "# -*- coding: latin-1 -*-\nx = '\xe9'\n";
  std::ofstream(root / "bad.py") << "# coding: no-such-codec\n";
  std::ofstream(root / "plain.txt") << "ok \xff";
  fs::create_directory_symlink(root / "sub", root / "via");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // Gives the message of a refused read, or an empty string when the read succeeded.
  auto message = [&](const std::vector<std::string>& parts, ReadOptions o = {}) -> std::string {
    try {
      read_regular_text(root, parts, o);
      return "";
    } catch (const std::system_error& e) {
      return e.what();
    }
  };
  ReadOptions py;
  py.python_source = true;
  EXPECT_EQ(read_regular_text(root, {"sub", "a.py"}, py), "# -*- coding: latin-1 -*-\nx = '\xc3\xa9'\n");
  EXPECT_EQ(read_regular_text(root, {"plain.txt"}), "ok \xef\xbf\xbd");
  // An unknown codec fails a strict source read instead of falling back to replaced bytes.
  EXPECT_NE(message({"bad.py"}, py).find("source decode failed: "), std::string::npos);
  // A pipe is refused at once instead of blocking the walk.
  EXPECT_NE(message({"pipe"}).find("not a bounded regular file"), std::string::npos);
  EXPECT_NE(message({"sub"}).find("not a bounded regular file"), std::string::npos);
  EXPECT_NE(message({".."}).find("bad path component: '..'"), std::string::npos);
  EXPECT_NE(message({"sub/a.py"}).find("bad path component"), std::string::npos);
  ReadOptions small;
  // plain.txt holds 4 bytes, one over this cap: it is refused whole, but cut to its first 3 bytes
  // with prefix_only.
  small.max_bytes = 3;
  EXPECT_NE(message({"plain.txt"}, small).find("not a bounded regular file"), std::string::npos);
  ReadOptions prefix = small;
  prefix.prefix_only = true;
  EXPECT_EQ(read_regular_text(root, {"plain.txt"}, prefix), "ok ");
  EXPECT_NE(message({"pipe"}, prefix).find("not a bounded regular file"), std::string::npos);
  small.max_bytes = std::nullopt;
  // Four bytes read become six, because the undecodable one turns into the three-byte U+FFFD.
  EXPECT_EQ(read_regular_text(root, {"plain.txt"}, small).size(), 6u);
  // Following reads through the user's links; no_follow refuses them.
  EXPECT_EQ(message({"via", "a.py"}), "");
  ReadOptions nf;
  nf.no_follow = true;
  EXPECT_NE(message({"via", "a.py"}, nf).find("redirect refused: 'via'"), std::string::npos);

  // The non-following is-file predicate, charging one entry per question.
  int charged = 0;
  bool allow = true;
  auto isfile = no_follow_isfile(root, [&] {
    ++charged;
    return allow;
  });
  EXPECT_TRUE(isfile(root / "sub" / "a.py"));
  EXPECT_FALSE(isfile(root / "via" / "a.py"));
  EXPECT_FALSE(isfile(root / "sub"));
  EXPECT_FALSE(isfile(root / "pipe"));
  EXPECT_FALSE(isfile(root / "missing.py"));
  EXPECT_FALSE(isfile("/etc/passwd"));
  EXPECT_FALSE(isfile(root / "sub" / ".." / ".." / "etc"));
  // Refused questions are charged as well, those about paths outside the root included.
  EXPECT_EQ(charged, 7);
  allow = false;
  EXPECT_FALSE(isfile(root / "sub" / "a.py"));
  fs::remove_all(root);
}
