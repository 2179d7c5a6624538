/*
 * Finds closed standard descriptors by asking fcntl for their flags and opens a replacement on the
 * same number. One path uses the null device for all three; the other prefers the log for output
 * and errors and leaves descriptor 0 alone. The flag it may set is what stdout_is_app_log reads
 * later.
 */
#include "quorvel/host/streams.h"

#include "core/makefolders.h"
#include "quorvel/base/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>

namespace quorvel::streams {

namespace {
std::atomic<bool> g_stdout_log{false};

bool fd_missing(int fd) { return ::fcntl(fd, F_GETFD) < 0; }

void put_on(int target, int fd) {
  if (fd < 0) return;
  // open gives the lowest free number: with 0 in use and 1 closed it returns 1 itself, and closing
  // that would undo the replacement.
  if (fd != target) {
    ::dup2(fd, target);
    ::close(fd);
  }
}
}  // namespace

void reopen_missing_standard_streams() {
  for (int fd : {0, 1, 2}) {
    if (!fd_missing(fd)) continue;
    put_on(fd, ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
  }
}

bool redirect_missing_output_streams() {
  bool out_missing = fd_missing(1), err_missing = fd_missing(2);
  if (!out_missing && !err_missing) return false;
  // Keep descriptors 1 and 2 from being handed out by the opens below.
  int hold1 = out_missing ? ::open("/dev/null", O_WRONLY) : -1;
  int hold2 = err_missing ? ::open("/dev/null", O_WRONLY) : -1;
  std::error_code ec;
  auto dir = config::data_path({"cache"});
  core::makefolders::make(dir, ec);
  int log = ::open((dir / "app.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  bool to_log = log >= 0;
  if (!to_log) log = ::open("/dev/null", O_WRONLY);
  if (out_missing) ::dup2(log, 1);
  if (err_missing) ::dup2(log, 2);
  if (log > 2) ::close(log);
  if (hold1 > 2) ::close(hold1);
  if (hold2 > 2) ::close(hold2);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // With only descriptor 2 missing the function still gives true, but this flag stays false.
  if (to_log && out_missing) g_stdout_log = true;
  return to_log;
}

bool stdout_is_app_log() { return g_stdout_log; }

void use_utf8_streams() {}

}  // namespace quorvel::streams
