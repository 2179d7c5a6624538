// Small platform probes that never raise and never guess: process
// liveness, available physical memory, machine facts, and the store of
// front-end performance reports.
#pragma once

#include "core/json.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::sysprobe {

using core::Json;

constexpr const char* REPORT_SCHEMA = "quorvel-perf-probe/1";
constexpr size_t MAX_REPORT_BYTES = 16777216;

// A refused report; what() is one of too_large, malformed, schema.
class ReportRejected : public std::invalid_argument {
 public:
  explicit ReportRejected(const std::string& reason) : std::invalid_argument(reason) {}
};

// The operating system this engine was built for: "windows", "macos",
// "linux" or "other".
std::string host_os();

std::optional<bool> pid_alive(long pid);
std::optional<long long> available_memory_bytes();
std::optional<long long> parse_meminfo(std::string_view text);
std::optional<long long> parse_vm_stat(std::string_view text);
Json system_facts();
std::filesystem::path reports_dir();
std::filesystem::path save_report(std::string_view raw);

}  // namespace quorvel::sysprobe
