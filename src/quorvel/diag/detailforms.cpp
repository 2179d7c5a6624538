#include "quorvel/diag/detailforms.h"

#include "core/strutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


namespace quorvel::detailforms {

namespace {

const char* const KEPT_EXTENSIONS[] = {".py",  ".dmp", ".ips",  ".log",  ".pdf",  ".png",  ".svg",
                                       ".txt", ".wer", ".zip",  ".hdmp", ".json", ".mdmp", ".crash"};

std::optional<FileId> id_of(const struct stat& st) {
  return FileId{static_cast<std::uintmax_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec,
                static_cast<std::uintmax_t>(st.st_ino)};
}


std::string lower_suffix(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "";
  return core::to_lower_ascii(name.substr(dot));
}

}  // namespace

std::optional<FileId> register_file(const fs::path& path, bool follow_links) {
  struct stat st{};
  if ((follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
  return id_of(st);
}

ReadResult capped_read(const fs::path& path, const FileId& id, size_t cap, bool whole) {
  if (whole && id.size > cap) return {std::nullopt, "skipped_over_budget"};
  const size_t expected = whole ? static_cast<size_t>(id.size) : std::min<size_t>(static_cast<size_t>(id.size), cap);
  const size_t ask = whole ? expected + 1 : expected;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {std::nullopt, "read_failed"};
  auto same = [&] {
    struct stat st{};
    return ::fstat(fd, &st) == 0 && id_of(st) == id;
  };
  ReadResult out;
  if (!same()) {
    out.failure = "changed_while_reading";
  } else {
    std::string data(ask, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < ask) {
      const ssize_t n = ::read(fd, data.data() + got, ask - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    if (failed) out.failure = "read_failed";
    else if (got != expected || !same()) out.failure = "changed_while_reading";
    else {
      data.resize(got);
      out.data = std::move(data);
    }
  }
  ::close(fd);
  return out;
}




std::string member_name(std::string_view raw, const Scrubber& scrub, std::set<std::string>* taken, std::string_view sep) {
  const std::string scrubbed = scrub.text(raw);
  std::string joined;
  for (char c : scrubbed) {
    if (c == '/') joined.append(sep);
    else joined += c;
  }
  std::string name = safe_name(joined);
  if (scrubbed != raw) {
    const std::string suffix = lower_suffix(raw);
    bool kept = false;
    for (const char* e : KEPT_EXTENSIONS) kept = kept || suffix == e;
    if (kept && core::to_lower_ascii(name.substr(name.size() >= suffix.size() ? name.size() - suffix.size() : 0)) != suffix)
      name = core::utf8_prefix(name, SAFE_NAME_CHARS - suffix.size()) + suffix;
  }
  if (taken) {
    if (taken->count(name)) {
      const size_t dot = name.rfind('.');
      const bool has_suffix = dot != std::string::npos && dot != 0;
      const std::string stem = has_suffix ? name.substr(0, dot) : name;
      const std::string ext = has_suffix ? name.substr(dot) : "";
      for (int n = 2;; ++n) {
        std::string candidate = stem + "-" + std::to_string(n) + ext;
        if (!taken->count(candidate)) {
          name = std::move(candidate);
          break;
        }
      }
    }
    taken->insert(name);
  }
  return name;
}


std::string head_lines(std::string_view data, size_t cap) {
  std::string_view head = data.substr(0, cap);
  const size_t nl = head.rfind('\n');
  if (nl != std::string_view::npos && nl != 0) head = head.substr(0, nl + 1);
  return std::string(head);
}



std::string lossy_text(std::string_view bytes) { return core::decode_utf8_lossy(bytes); }

}  // namespace quorvel::detailforms
