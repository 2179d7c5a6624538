// Killing a test program at a chosen moment: the test runs its own program
// again with one test selected (the child), which stops itself at that
// moment after writing a marker file; the test then kills the child with
// SIGKILL, as a user or the system kills an engine, and looks at what was
// left. Test code only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"

namespace quorvel::core::testkill {

// The variable that tells a child test where to write its marker.
inline constexpr const char* MARKER_ENV = "QUORVEL_TEST_KILL_MARKER";

// In the child: the marker file to write at the moment, or nothing when
// this test program was not started as a child (the test then skips).
inline std::optional<std::filesystem::path> marker() {
  const char* m = std::getenv(MARKER_ENV);
  if (!m || !*m) return std::nullopt;
  return std::filesystem::path(m);
}

// In the child, at the moment: writes `text` into the marker (whole, by a
// rename) and waits to be killed; ends the process by itself after
// `bound` should the test that started it be gone.
[[noreturn]] inline void stop_here(const std::string& text, std::chrono::seconds bound = std::chrono::seconds(120)) {
  const auto m = *marker();
  {
    std::ofstream out(m.string() + ".part", std::ios::binary);
    out << text;
  }
  std::filesystem::rename(m.string() + ".part", m);
  std::this_thread::sleep_for(bound);
  ::_exit(3);
}

struct Child {
  std::optional<Process> process;
  std::string text;  // what the child wrote into its marker
};

// Starts this program again with only `test` selected and waits (up to
// `bound`, a limit and not a measurement) until the child's marker exists.
// The child's process is in `process`; it has no marker text when it ended
// or the bound passed first.
inline Child start_child(const std::string& test, const std::filesystem::path& marker_file,
                         std::chrono::seconds bound = std::chrono::seconds(120)) {
  Child c;
  SpawnOptions o;
  o.argv = {self_executable(), "--gtest_filter=" + test};
  Environment env = current_environment();
  env[MARKER_ENV] = marker_file.string();
  o.env = env;
  o.stdin_mode = Stdio::Null;
  o.stdout_mode = Stdio::Null;
  o.stderr_mode = Stdio::Null;
  c.process.emplace(Process::spawn(o));
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    if (std::filesystem::exists(marker_file, ec)) {
      std::ifstream in(marker_file, std::ios::binary);
      c.text.assign(std::istreambuf_iterator<char>(in), {});
      return c;
    }
    if (c.process->poll()) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return c;
}

// SIGKILL to the child alone (not its group: what it started must end by
// its own means), then reaps it.
inline void kill9(Child& c) {
  ::kill(c.process->pid(), SIGKILL);
  c.process->wait();
}

// The names in `dir` that start with one of `prefixes`.
inline std::vector<std::string> names_in(const std::filesystem::path& dir, const std::vector<std::string>& prefixes) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto& p : prefixes)
      if (name.compare(0, p.size(), p) == 0) {
        found.push_back(name);
        break;
      }
  }
  return found;
}

}  // namespace quorvel::core::testkill
