/*
 * Marks where the current run's output begins in a log and reads the log's last lines. The start
 * offset is kept in a small file beside the log, and size and tail reads first resolve the path
 * and refuse one outside the engine cache folder.
 */
#include "quorvel/workers/wire/sessionlog.h"

#include "core/atomicio.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <fcntl.h>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace quorvel::pool {

fs::path engine_cache_dir() { return config::data_dir() / "cache" / "engine"; }

long long start_log_generation(const fs::path& log_path) {
  std::error_code ec;
  long long size = 0;
  auto s = fs::file_size(log_path, ec);
  if (!ec) size = static_cast<long long>(s);
  // A failed write is ignored: the caller still gets the offset, though a later
  // log_generation_start may not find it.
  try {
    atomicio::write_bytes(log_path.parent_path() / LOG_GENERATION_FILE, std::to_string(size));
  } catch (...) {
  }
  return size;
}

long long log_generation_start(const fs::path& log_path) {
  auto text = atomicio::try_read_file(log_path.parent_path() / LOG_GENERATION_FILE);
  if (!text) return 0;
  std::string t = core::trim(*text);
  // At most 18 digits are accepted, so std::stoll cannot overflow.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return 0;
  long long v = std::stoll(t);
  std::error_code ec;
  auto size = fs::file_size(log_path, ec);
  // An offset past the end no longer fits the log, as after a truncation, so reading falls back to
  // the beginning.
  if (ec || static_cast<unsigned long long>(v) > size) return 0;
  return v;
}

bool strictly_inside(const fs::path& real, const fs::path& root_real) {
  std::string r = root_real.string(), p = real.string();
  if (r.empty()) return false;
  if (r.back() == '/') r.pop_back();
  // The separator check keeps siblings out: with root /a/b, /a/b/c passes but /a/bc does not, nor
  // does /a/b itself.
  return p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}
fs::path real_of(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  return ec ? fs::path() : r;
}

std::optional<fs::path> contained_log(const fs::path& path, const std::optional<fs::path>& root) {
  fs::path real = real_of(path);
  fs::path root_real = real_of(root ? *root : engine_cache_dir());
  if (real.empty() || root_real.empty() || !strictly_inside(real, root_real)) return std::nullopt;
  return real;
}

long long log_size(const fs::path& path) {
  auto c = contained_log(path);
  if (!c) return 0;
  std::error_code ec;
  auto s = fs::file_size(*c, ec);
  return ec ? 0 : static_cast<long long>(s);
}


std::string log_tail_from(const fs::path& path, long long offset, int n) {
  auto c = contained_log(path);
  if (!c) return "";
  // The path is already resolved, so a final component that is a symbolic link by now makes the
  // open fail and the tail empty.
  int fd = ::open(c->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  std::string data;
  if (::lseek(fd, offset, SEEK_SET) == offset) {
    char buf[65536];
    ssize_t r;
    while ((r = ::read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(r));
  }
  ::close(fd);
  std::string text = core::decode_utf8_lossy(data);
  std::vector<std::string> lines;
  std::stringstream ss(text);
  std::string l;
  while (std::getline(ss, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  // With 45 lines and n = 30, output starts at index 15; shorter logs are returned whole.
  size_t start = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0;
  std::string out;
  for (size_t i = start; i < lines.size(); ++i) {
    if (i > start) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace quorvel::pool
