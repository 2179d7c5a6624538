// The phase trace of one export job (or preparation): a bounded list of
// phase records that tells where the work is now and in which phase it
// first went wrong. It carries no content (no paths, scripts or figure
// text): facts are scalars and short texts, so public projections (reports,
// telemetry, diagnostics) may carry it unchanged. When full, records are
// dropped from the middle, so the head (where it started) and the tail
// (where it broke) always stay.
#pragma once

#include "core/json.h"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::trace {

using core::Json;

constexpr int TRACE_VERSION = 1;
constexpr size_t DEFAULT_LIMIT = 64;
constexpr size_t TEXT_MAX = 120;

inline constexpr std::array<std::string_view, 13> PHASES = {
    "plan",   "check",   "spawn",   "execute", "receipt", "prepare", "source",
    "compile", "compose", "raster", "inspect", "publish", "report"};
inline constexpr std::array<std::string_view, 3> OUTCOMES = {"ok", "failed", "cancelled"};

// A scalar as a trace keeps it: null, booleans and whole numbers stay,
// doubles are rounded to 3 decimals, texts over 120 characters become their
// first 119 and "…", anything else becomes the name of its type.
Json scalar(const Json& value);

class Trace {
 public:
  // Throws std::invalid_argument for a limit below 2.
  explicit Trace(size_t limit = DEFAULT_LIMIT);
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Appends one record and returns a copy of it. Throws
  // std::invalid_argument for a phase or outcome outside the closed lists.
  Json mark(std::string_view phase, std::string_view outcome = "ok", std::string_view code = "",
            const Json& facts = nullptr);
  Json fail(std::string_view phase, std::string_view code, const Json& facts = nullptr);
  Json cancel(std::string_view phase, const Json& facts = nullptr);

  std::optional<std::string> current_phase() const;
  std::optional<std::string> failed_phase() const;
  std::optional<std::string> failed_code() const;
  bool truncated() const;
  size_t dropped() const;
  size_t limit() const { return limit_; }
  // The steady-clock instant the trace was created.
  std::chrono::steady_clock::time_point started() const { return start_; }
  // trace_version, events, limit, truncated, dropped, current_phase,
  // failed_phase, failed_code.
  Json to_payload() const;

 private:
  size_t limit_;
  std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  Json events_ = Json::array();
  size_t dropped_ = 0;
  std::optional<std::string> failed_phase_, failed_code_;
};

}  // namespace quorvel::trace
