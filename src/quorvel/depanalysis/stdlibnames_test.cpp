/*
 * Checks the module tables in two ways: against the list a real CPython 3.13 prints, when pyenv
 * has one, and by fixed sizes and memberships that need no interpreter.
 */
#include "quorvel/depanalysis/stdlibnames.h"

#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/depanalysis/testtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

TEST(StdlibNames, EqualTheListCPython313Publishes) {
  auto python = quorvel::testing::pyenv_python("3.13.");
  if (!python) GTEST_SKIP() << "no pyenv CPython 3.13 on this machine";
  core::SpawnOptions o;
  // `-I` keeps environment variables and the user's site folder out of the run, and `-B` stops it
  // from writing bytecode. The names are printed sorted because the vectors are compared element
  // by element; Python sorts by code point, which puts `cProfile` before `calendar`, as in the
  // table.
  o.argv = {python->string(), "-I", "-B", "-c", "import sys; print('\\n'.join(sorted(sys.stdlib_module_names)))"};
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> published;
  for (auto& line : core::split(r.out, '\n'))
    if (!line.empty()) published.push_back(line);
  // Order and duplicates count as well as membership.
  EXPECT_EQ(stdlibnames::CPYTHON_313_STDLIB, published);
}

TEST(StdlibNames, HostTableAndFixedLists) {
  const auto& host = stdlibnames::host_stdlib();
  EXPECT_EQ(host.size(), stdlibnames::CPYTHON_313_STDLIB.size() + 1);  // "__main__" is not published
  for (const char* n : {"__main__", "builtins", "__future__", "os", "tomllib", "_pyrepl", "winreg"})
    EXPECT_TRUE(host.count(n)) << n;
  EXPECT_FALSE(host.count("numpy"));
  EXPECT_FALSE(stdlibnames::is_published_stdlib("__main__"));
  EXPECT_EQ(stdlibnames::BUILTIN_NAMES.size(), 13u);
  EXPECT_EQ(stdlibnames::FROZEN_NAMES.size(), 3u);
  EXPECT_EQ(stdlibnames::PRELOADED_STDLIB.size(), 11u);
  for (const auto* list : {&stdlibnames::BUILTIN_NAMES, &stdlibnames::FROZEN_NAMES, &stdlibnames::PRELOADED_STDLIB})
    for (const auto& n : *list) EXPECT_TRUE(host.count(n)) << n;
}

}  // namespace
