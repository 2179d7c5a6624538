#include "quorvel/deps/stdlibnames.h"

#include "core/process.h"
#include "core/strutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;
using namespace quorvel;

namespace {

// A pyenv CPython 3.13 of this machine, or nothing.
std::optional<fs::path> pyenv_313() {
  auto home = core::env_nonempty("PYENV_ROOT").value_or(core::env_nonempty("HOME").value_or("/root") + "/.pyenv");
  std::vector<fs::path> found;
  for (const fs::path& base : {fs::path(home), fs::path("/root/.pyenv")}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base / "versions", ec))
      if (core::starts_with(e.path().filename().string(), "3.13.") && fs::exists(e.path() / "bin/python3"))
        found.push_back(e.path() / "bin/python3");
  }
  if (found.empty()) return std::nullopt;
  std::sort(found.begin(), found.end());
  return found.back();
}

TEST(StdlibNames, EqualTheListCPython313Publishes) {
  auto python = pyenv_313();
  if (!python) GTEST_SKIP() << "no pyenv CPython 3.13 on this machine";
  core::SpawnOptions o;
  o.argv = {python->string(), "-I", "-B", "-c", "import sys; print('\\n'.join(sorted(sys.stdlib_module_names)))"};
  o.stdin_mode = core::Stdio::Null;
  auto r = core::run_process(o, std::chrono::seconds(60));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> published;
  for (auto& line : core::split(r.out, '\n'))
    if (!line.empty()) published.push_back(line);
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
