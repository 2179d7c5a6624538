/*
 * Checks the diff and the merge against outside tools run on the same texts: Python's difflib for
 * the one, git merge-file for the other. Each helper writes its inputs to a temporary directory,
 * runs the tool through the shell, reads back the redirected output and removes the directory. The
 * tests therefore need both programs at the absolute paths used here.
 */
#include "core/unidiff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>
#include <vector>

namespace quorvel::core {
namespace {

// What Python's difflib writes for the same texts.
std::string difflib(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("unidiff_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The stream is a temporary, closed at the end of the statement, so the bytes are on file before
  // the command reads them.
  std::ofstream(dir / "a", std::ios::binary) << a;
  std::ofstream(dir / "b", std::ios::binary) << b;
  // The shell's double quotes hold the whole script, so the Python inside may use only single
  // quotes. The labels are fixed here and must match those the test passes to unified_diff.
  const std::string cmd =
      "/usr/bin/python3 -c \"import difflib,sys;a=open(sys.argv[1]).read();b=open(sys.argv[2]).read();"
      "sys.stdout.write(''.join(difflib.unified_diff(a.splitlines(True),b.splitlines(True),'x (before)','x (after)')))\" " +
      (dir / "a").string() + " " + (dir / "b").string() + " > " + (dir / "out").string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out", std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  fs::remove_all(dir);
  return out;
}

TEST(UnifiedDiff, matches_difflib_on_edits_far_apart_close_together_and_at_the_ends) {
  std::string base;
  for (int i = 1; i <= 30; ++i) base += "line " + std::to_string(i) + "\n";
  auto replace = [&](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {base, replace(base, "line 2\n", "line two\n")},
      {base, replace(replace(base, "line 5\n", "five\n"), "line 25\n", "")},
      {base, replace(replace(base, "line 10\n", "ten\n"), "line 15\n", "fifteen\nmore\n")},
      {base, base + "tail\n"},
      {"", "new\n"},
      {"a\nb\nc\n", "x\ny\n"},
  };
  for (const auto& [a, b] : cases) EXPECT_EQ(unified_diff(a, b, "x (before)", "x (after)"), difflib(a, b));
  EXPECT_EQ(unified_diff(base, base, "a", "b"), "");
}

// What git's merge-file makes of the same texts, or nothing when it finds
// a conflict.
std::optional<std::string> git_merge(const std::string& base, const std::string& ours, const std::string& theirs) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("merge3_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "o", std::ios::binary) << base;
  std::ofstream(dir / "a", std::ios::binary) << ours;
  std::ofstream(dir / "b", std::ios::binary) << theirs;
  // merge-file takes its files in the order ours, base, theirs; -p sends the result to standard
  // output instead of overwriting the first file.
  const std::string cmd = "/usr/bin/git merge-file -p " + (dir / "a").string() + " " + (dir / "o").string() + " " +
                          (dir / "b").string() + " > " + (dir / "out").string();
  const int rc = std::system(cmd.c_str());
  std::ifstream in(dir / "out", std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), {});
  fs::remove_all(dir);
  // The exit status counts the conflicts, so only zero stands for a merged text.
  if (rc != 0) return std::nullopt;
  return out;
}

TEST(MergeLines, keeps_both_sides_changes_as_git_merge_file_does_and_refuses_a_conflict) {
  std::string base;
  for (int i = 1; i <= 12; ++i) base += "line " + std::to_string(i) + "\n";
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // (what, ours, theirs, merges)
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> cases = {
      {"a line added at the end, another changed", base + "# mine\n", replace(base, "line 3\n", "three\n"), true},
      {"changes far apart", replace(base, "line 10\n", "ten\n"), replace(base, "line 2\n", ""), true},
      {"lines added at the top and the bottom", "top\n" + base, base + "bottom\n", true},
      {"the same change on both sides", replace(base, "line 5\n", "five\n"), replace(base, "line 5\n", "five\n"), true},
      {"one side only", base, replace(base, "line 7\n", "seven\nmore\n"), true},
      {"one line changed two ways", replace(base, "line 6\n", "six\n"), replace(base, "line 6\n", "VI\n"), false},
      {"both add at the end", base + "a\n", base + "b\n", false},
  };
  // When both add at the end, the twelve shared lines are copied first; the leftover pieces "a\n"
  // and "b\n" differ from the empty base piece and from each other, so nothing is returned.
  for (const auto& [what, ours, theirs, merges] : cases) {
    const auto merged = merge_lines(base, ours, theirs);
    EXPECT_EQ(merged.has_value(), merges) << what;
    EXPECT_EQ(merged, git_merge(base, ours, theirs)) << what;
  }
  // A last line without its line feed is kept as it is.
  EXPECT_EQ(merge_lines("a\nb\nc", "a\nb\nc\nd", "A\nb\nc"), std::optional<std::string>("A\nb\nc\nd"));
}

}  // namespace
}  // namespace quorvel::core
