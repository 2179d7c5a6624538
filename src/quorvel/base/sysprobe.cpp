/*
 * Gathers facts about the host and stores performance reports as files. The probes answer with an
 * empty optional or a JSON null where a fact cannot be had, and the memory parsers take plain text
 * so they can be used without the live system. save_report instead throws ReportRejected for
 * unacceptable input, and otherwise writes the received bytes unchanged under a time-stamped name.
 */
#include "quorvel/base/sysprobe.h"

#include "core/atomicio.h"
#include "core/makefolders.h"
#include "core/process.h"
#include "quorvel/base/brand.h"
#include "quorvel/base/config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <thread>

namespace quorvel::sysprobe {

std::optional<bool> pid_alive(long pid) { return core::pid_alive(pid); }

std::optional<long long> parse_meminfo(std::string_view text) {
  // The match is tied to a line start. The figure is in units of 1024 bytes, so 2048 kB gives
  // 2097152.
  static const std::regex re(R"((?:^|\n)MemAvailable:\s+(\d+)\s*kB)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return std::nullopt;
  try {
    long long v = std::stoll(m[1].str()) * 1024;
    if (v <= 0) return std::nullopt;
    return v;
  } catch (...) {
    // Reached when the digits do not fit a long long; the value then counts as unknown.
    return std::nullopt;
  }
}

std::optional<long long> parse_vm_stat(std::string_view text) {
  static const std::regex page_re(R"(page size of (\d+) bytes)");
  // Free, inactive and speculative pages are added up as available; active pages and other lines
  // are ignored.
  static const std::regex line_re(R"((?:^|\n)Pages (free|inactive|speculative):\s+(\d+)\.)");
  std::string s(text);
  std::smatch m;
  // The counts are in pages, so without the page size no byte figure can be given.
  if (!std::regex_search(s, m, page_re)) return std::nullopt;
  long long page = std::stoll(m[1].str());
  long long pages = 0;
  bool any = false;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), line_re); it != std::sregex_iterator(); ++it) {
    pages += std::stoll((*it)[2].str());
    any = true;
  }
  if (!any) return std::nullopt;
  long long v = pages * page;
  if (v <= 0) return std::nullopt;
  return v;
}

std::optional<long long> available_memory_bytes() {
  auto text = atomicio::try_read_file("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo(*text);
}

Json system_facts() {
  Json f = Json::object();
  f["quorvel_version"] = brand::VERSION;
  struct utsname u;
  bool have = ::uname(&u) == 0;
  f["os"] = "linux";
  f["arch"] = have ? Json(u.machine) : Json();
  // The library returns 0 when the count cannot be determined, which becomes null below.
  unsigned n = std::thread::hardware_concurrency();
  f["cpu_count"] = n ? Json(n) : Json();
  f["os_version"] = have ? Json(u.release) : Json();
  return f;
}

std::filesystem::path reports_dir() { return config::data_path({"perf-reports"}); }

std::filesystem::path save_report(std::string_view raw) {
  // Size is tested before anything scans or parses the text, so an oversized body costs no parsing
  // and is reported as too_large whatever it holds.
  if (raw.size() > MAX_REPORT_BYTES) throw ReportRejected("too_large");
  if (!core::is_valid_utf8(raw)) throw ReportRejected("malformed");
  auto parsed = core::try_parse_json(raw);
  if (!parsed) throw ReportRejected("malformed");
  if (!parsed->is_object() || parsed->value("schema", Json()) != REPORT_SCHEMA || !parsed->contains("segments") ||
      !(*parsed)["segments"].is_array())
    throw ReportRejected("schema");
  std::time_t t = std::time(nullptr);
  std::tm tm;
  // Fills a local struct, unlike localtime, whose shared buffer another thread could overwrite.
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  auto dir = reports_dir();
  std::string base = std::string("quorvel-perf-") + stamp;
  std::error_code ec;
  core::makefolders::make(dir, ec);
  // The name is claimed with an exclusive create, so two reports saved in
  // the same second by two threads never share a file.
  for (int i = 1;; ++i) {
    // The first try has no number; later ones end in "-2", "-3" and so on.
    auto path = dir / (i == 1 ? base + ".json" : base + "-" + std::to_string(i) + ".json");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next number; another error would recur for each name and
      // loop forever.
      if (errno == EEXIST) continue;
      atomicio::write_bytes(path, raw);  // reports the folder's failure
      return path;
    }
    ::close(fd);
    // The empty file created above holds the name while the content is written.
    atomicio::write_bytes(path, raw);
    return path;
  }
}

std::string host_os() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "other";
#endif
}

}  // namespace quorvel::sysprobe
