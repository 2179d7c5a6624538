/*
 * Reads, writes and judges the two small files that pass facts from one launch to the next. For
 * the port, read_desktop_port feeds choose_preferred_port before the engine starts, and
 * record_port_outcome later compares the wish with the port really bound, writing only if the
 * state changes. The safe-start flag is written by one launch and deleted by the next that asks
 * for it. Unreadable or invalid content counts as nothing remembered, not as an error.
 */
#include "launchstate.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/json.h"
#include "core/strutil.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace quorvel::shell::launchstate {

namespace {

// write may take only part of the text, so the loop goes on from off: if 12 of 30 bytes were
// taken, the next call offers the other 18. An interrupted call is repeated; a result of 0 counts
// as failure, which keeps the loop from spinning.
bool write_all(int fd, std::string_view text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Creates or truncates the file and writes the whole text.
bool write_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  return ok;
}

// The error is dropped because opening the file in a missing folder fails anyway and reports it.
void make_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
}

// An integer member in [0, max]; none for any other value.
std::optional<uint64_t> bounded_integer(const nlohmann::json& v, uint64_t max) {
  if (!v.is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so values above the signed range are
  // compared here without a cast; -1 takes the signed path below.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u <= max ? std::optional<uint64_t>(u) : std::nullopt;
  }
  long long s = v.get<long long>();
  if (s < 0 || static_cast<uint64_t>(s) > max) return std::nullopt;
  return static_cast<uint64_t>(s);
}

uint32_t random_u32() {
  try {
    std::string r = core::random_bytes(4);
    uint32_t v = 0;
    for (unsigned char c : r) v = (v << 8) | c;
    return v;
  } catch (const std::exception&) {
    std::random_device device;
    return device();
  }
}

}  // namespace

bool replace_state_file(const fs::path& target, std::string_view text) {
  make_parent(target);
  fs::path tmp = target;
  tmp += ".tmp";
  if (!write_file(tmp, text)) return false;
  // The temporary file is in the same folder, so the rename replaces the target in one step and a
  // reader finds either the old text or the new.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

std::optional<fs::path> desktop_port_path(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  return *config_dir / "desktop-port";
}

std::optional<DesktopPortState> parse_desktop_port(std::string_view raw) {
  if (!core::is_utf8(raw)) return std::nullopt;
  const std::string text = core::trim_unicode(raw);
  if (core::json_nesting_depth(text, core::JSON_MAX_DEPTH + 1) > core::JSON_MAX_DEPTH) return std::nullopt;
  // `port` or `misses` given twice makes the file invalid; other keys may repeat.
  bool repeated = false;
  int port_keys = 0, misses_keys = 0;
  // The parser silently keeps one value of a repeated key, so repeats are counted while it reads.
  // Depth 1 is the outermost object: a "port" nested inside another member is not counted.
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (key == "port" && ++port_keys > 1) repeated = true;
      if (key == "misses" && ++misses_keys > 1) repeated = true;
    }
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text, watch, false);
  if (repeated || j.is_discarded()) return std::nullopt;
  // misses starts at 0 for a file that lacks it, but a present value that is out of range turns it
  // into none, which refuses the file below.
  std::optional<uint64_t> port, misses = 0;
  if (j.is_object()) {
    auto p = j.find("port");
    if (p == j.end()) return std::nullopt;
    port = bounded_integer(*p, 65535);
    if (auto m = j.find("misses"); m != j.end()) misses = bounded_integer(*m, 0xffffffffu);
  } else if (j.is_array()) {
    // The array form is [port] or [port, misses].
    if (j.empty() || j.size() > 2) return std::nullopt;
    port = bounded_integer(j[0], 65535);
    if (j.size() == 2) misses = bounded_integer(j[1], 0xffffffffu);
  } else {
    return std::nullopt;
  }
  if (!port || !misses || *port < LOWEST_REMEMBERED_PORT) return std::nullopt;
  return DesktopPortState{static_cast<uint16_t>(*port), static_cast<uint32_t>(*misses)};
}

std::string desktop_port_text(const DesktopPortState& s) {
  return "{\"misses\":" + std::to_string(s.misses) + ",\"port\":" + std::to_string(s.port) + "}\n";
}

std::optional<DesktopPortState> read_desktop_port(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  auto text = atomicio::try_read_file(*path);
  if (!text) return std::nullopt;
  return parse_desktop_port(*text);
}

void write_desktop_port(const std::optional<fs::path>& path, const DesktopPortState& state) {
  if (!path) return;
  (void)replace_state_file(*path, desktop_port_text(state));
}

uint16_t choose_preferred_port(const std::optional<DesktopPortState>& remembered) {
  if (remembered) return remembered->port;
  const uint16_t low = static_cast<uint16_t>(random_u32() & 0xffffu);
  // A draw of 54321 leaves 4321 and gives port 24321.
  return static_cast<uint16_t>(RANDOM_PORT_MIN + low % RANDOM_PORT_SPAN);
}

std::optional<DesktopPortState> port_outcome(uint16_t preferred, uint16_t bound,
                                             const std::optional<DesktopPortState>& remembered) {
  if (bound == preferred) {
    if (remembered && remembered->port == preferred && remembered->misses == 0) return std::nullopt;
    return DesktopPortState{preferred, 0};
  }
  // A random port the engine did not get is forgotten.
  if (!remembered) return std::nullopt;
  // The count stays at its top value, since wrapping to 0 would look like a port that was never
  // missed.
  const uint32_t misses = remembered->misses == 0xffffffffu ? remembered->misses : remembered->misses + 1;
  // With 2 misses remembered, one more makes 3 and the bound port takes over with a count of 0. A
  // bound port below 1024 is not adopted, because parse_desktop_port would refuse it at the next
  // start.
  if (misses >= MISSES_BEFORE_MOVING && bound >= LOWEST_REMEMBERED_PORT) return DesktopPortState{bound, 0};
  return DesktopPortState{preferred, misses};
}

void record_port_outcome(const std::optional<fs::path>& path, uint16_t preferred, uint16_t bound,
                         const std::optional<DesktopPortState>& remembered) {
  if (auto next = port_outcome(preferred, bound, remembered)) write_desktop_port(path, *next);
}

std::optional<fs::path> safe_start_once_path(const std::optional<fs::path>& config_dir) {
  if (!config_dir) return std::nullopt;
  return *config_dir / "safe-start-once";
}

std::optional<uint64_t> parse_safe_start_time(std::string_view raw) {
  return core::parse_u64_decimal(core::trim_unicode(raw));
}

bool write_safe_start_once(const std::optional<fs::path>& path, uint64_t now) {
  if (!path) return false;
  // Unlike the port file, the flag is written in place, without a temporary file.
  make_parent(*path);
  return write_file(*path, std::to_string(now) + "\n");
}

bool consume_safe_start_once(const std::optional<fs::path>& path, uint64_t now) {
  if (!path) return false;
  auto text = atomicio::try_read_file(*path);
  std::error_code ec;
  if (!text || !core::is_utf8(*text)) {
    // A flag that cannot be read is gone all the same; a missing one is no error.
    struct stat st;
    if (::stat(path->c_str(), &st) == 0) fs::remove(*path, ec);
    return false;
  }
  // Removed before its time is judged, so that an expired or malformed flag does not linger for
  // later starts.
  fs::remove(*path, ec);
  auto written = parse_safe_start_time(*text);
  if (!written) return false;
  // The first test must come first: for a time in the future the unsigned subtraction would wrap
  // to a huge number. Written at 1000, the flag holds up to 1600 and fails at 1601.
  return *written <= now && now - *written <= SAFE_START_VALID_SECS;
}

uint64_t now_unix_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

}  // namespace quorvel::shell::launchstate
