#include "quorvel/project/scanbudget.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace quorvel::scanbudget;

TEST(ScanBudget, EntriesSourceAndLedger) {
  Budget b;
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(b.charge_entry());
  EXPECT_FALSE(b.charge_entry());
  EXPECT_EQ(b.stopped(), std::string("entry_budget"));
  EXPECT_EQ(b.issues().dump(), R"([{"code":"entry_budget","severity":"partial","scope":"walk","count":1}])");

  Budget s;
  EXPECT_EQ(s.charge_source(1048576), std::nullopt);
  EXPECT_EQ(s.charge_source(1048577), std::string("file_too_large"));
  EXPECT_EQ(s.source_bytes.load(), 1048576);
  for (int i = 0; i < 31; ++i) ASSERT_EQ(s.charge_source(1048576), std::nullopt);
  EXPECT_EQ(s.charge_source(1), std::string("source_byte_budget"));

  Budget l;
  for (int i = 0; i < 3; ++i) l.note("unreadable_dir", "partial", "dir", "a");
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
  for (int i = 0; i < 63; ++i) EXPECT_TRUE(b.charge_entry());
  EXPECT_FALSE(b.charge_entry());
  now = 100;
  EXPECT_EQ(b.stop_reason(), std::string("cancelled"));

  Budget parent(Limits{}, nullptr, [&] { return now; });
  now += 18.5;
  Budget sub = system_sub_budget(parent);
  EXPECT_DOUBLE_EQ(sub.limits().max_seconds, 1.5);
  EXPECT_EQ(sub.limits().max_entries, 2000);
  now += 5;
  EXPECT_DOUBLE_EQ(system_sub_budget(parent).limits().max_seconds, 0.0);
  sub.note("symlinked_dir", "partial", "machine", "");
  sub.note("cancelled", "partial", "walk", "");
  fold_system_issues(parent, sub);
  EXPECT_EQ(parent.issues().dump(), R"([{"code":"symlinked_dir","severity":"note","scope":"system","count":1}])");
  EXPECT_EQ(parent.snapshot()["limits"]["scripts"], 400);
}

TEST(ScanBudget, RedirectedComponent) {
  char tmpl[] = "/tmp/quorvel-scan-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::create_directories(root / "a" / "b");
  fs::create_directory_symlink(root / "a", root / "x");
  fs::create_directories(root / ".venv" / "bin");
  fs::create_symlink("/usr/bin/python3", root / ".venv" / "bin" / "python");
  EXPECT_EQ(redirected_component(root, root), std::nullopt);
  EXPECT_EQ(redirected_component(root, "/elsewhere/y"), std::nullopt);
  EXPECT_EQ(redirected_component(root, root / "a" / ".." / "b"), std::string("a/.."));
  EXPECT_EQ(redirected_component(root, root / "missing" / "deeper"), std::nullopt);
  EXPECT_EQ(redirected_component(root, root / "x" / "y" / "python"), std::string("x"));
  EXPECT_EQ(redirected_component(root, root / ".venv" / "bin" / "python", true), std::nullopt);
  EXPECT_EQ(redirected_component(root, root / ".venv" / "bin" / "python"), std::string(".venv/bin/python"));
  fs::remove_all(root);
}
