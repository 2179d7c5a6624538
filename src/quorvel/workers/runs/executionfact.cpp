/*
 * Makes and checks execution ids and watch keys, and passes an id between processes through a
 * marker file. An id starts with the clock reading, so started_ns can recover it from the text
 * alone. The writer and the reader build the same file name from the watch key, and both check
 * their input first. Nothing is kept in memory here; the marker file is the only shared state.
 */
#include "quorvel/workers/runs/executionfact.h"

#include "core/hashing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace quorvel::executionfact {

namespace {

// Uppercase digits are refused, so each value has a single spelling and ids can be compared as
// text.
bool hex_text(std::string_view value, size_t digits) {
  if (value.size() != digits) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The 32 digits of a random version-4 UUID.
std::string uuid4_hex() {
  std::string u = core::random_hex(16);
  u[12] = '4';
  // The variant digit must be 8, 9, a or b, so the low two bits of the random digit choose one: e
  // is 14, 14 & 3 = 2, giving a.
  u[16] = "89ab"[std::stoi(u.substr(16, 1), nullptr, 16) & 3];
  return u;
}

}  // namespace

bool valid_watch(std::string_view value) { return hex_text(value, WATCH_DIGITS); }
bool valid_id(std::string_view value) { return hex_text(value, ID_DIGITS); }

std::string new_id() {
  // steady_clock is CLOCK_MONOTONIC on Linux, the clock Python's
  // time.monotonic_ns() reads in the workers.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count();
  // Sixteen digits plus the terminating NUL, which the string built below leaves out.
  char head[17];
  std::snprintf(head, sizeof head, "%016llx", static_cast<unsigned long long>(ns));
  return std::string(head, 16) + uuid4_hex();
}

std::string new_watch() { return uuid4_hex(); }

long long started_ns(std::string_view value) {
  if (!valid_id(value)) return 0;
  // Sixteen checked hex digits fill at most 64 bits, so the conversion can neither fail nor
  // overflow.
  unsigned long long v = std::stoull(std::string(value.substr(0, 16)), nullptr, 16);
  // Beyond the signed range no monotonic clock reaches; such an id sorts last.
  if (v > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
    return std::numeric_limits<long long>::max();
  return static_cast<long long>(v);
}

fs::path marker_path(const fs::path& directory, std::string_view watch) {
  if (!valid_watch(watch)) throw std::invalid_argument(INVALID_IDENTITY);
  return directory / (std::string(MARKER_PREFIX) + std::string(watch));
}

bool write(const fs::path& directory, std::string_view watch, std::string_view execution_id) noexcept {
  try {
    if (!valid_id(execution_id) || !valid_watch(watch)) return false;
    fs::path path = marker_path(directory, watch);
    // Truncation comes before the write, so a reader may briefly find an empty file; read() treats
    // that as no id.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t n;
    do {
      n = ::write(fd, execution_id.data(), execution_id.size());
    } while (n < 0 && errno == EINTR);
    // A short write counts as failure and is not continued.
    bool ok = n == static_cast<ssize_t>(execution_id.size()) && ::fsync(fd) == 0;
    // The close stands on the left of && so that it runs even after a failed write or sync.
    ok = ::close(fd) == 0 && ok;
    return ok;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> read(const fs::path& directory, std::string_view watch) {
  if (!valid_watch(watch)) return std::nullopt;
  fs::path path = directory / (std::string(MARKER_PREFIX) + std::string(watch));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte larger than an id, so a longer file yields 49 bytes and fails the length check
  // instead of passing as a cut-off id.
  char buf[MARKER_READ_SIZE];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  std::string_view text(buf, got);
  // Hexadecimal digits are ASCII, so a text that is an id is ASCII too.
  if (!valid_id(text)) return std::nullopt;
  return std::string(text);
}

}  // namespace quorvel::executionfact
