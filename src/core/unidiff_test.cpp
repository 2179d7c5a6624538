#include "core/unidiff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quorvel::core {
namespace {

// What Python's difflib writes for the same texts.
std::string difflib(const std::string& a, const std::string& b) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("unidiff_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a", std::ios::binary) << a;
  std::ofstream(dir / "b", std::ios::binary) << b;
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

}  // namespace
}  // namespace quorvel::core
