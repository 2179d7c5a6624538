// The engine's small ledger of render outcomes, which a hand-off command
// asks after launching the interface: did the panel it opened really get
// drawn? The render routes note every outcome they produce anyway (for
// every panel, whether or not a hand-off is waiting); nothing here runs a
// script. At most 128 outcomes are kept, each for at most 600 s, keyed by
// the project's real path (path identity rule) and the stem.
#pragma once

#include "core/json.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::handoffreceipt {

using core::Json;

inline constexpr const char* CODE_RENDER_FAILED = "render_failed";
inline constexpr size_t MAX_ENTRIES = 128;
inline constexpr double TTL_S = 600.0;
inline constexpr size_t MAX_ACK_ID = 1024;

// Wall-clock seconds since the epoch; tests pass their own.
using Clock = std::function<double()>;

// A rendered result: {status "ok", stem, registry_match, manifest_elements}.
void record_ok(const std::string& project, const std::string& stem, bool registry_match, long long manifest_elements,
               const Clock& clock = nullptr);
// A failed result: {status "failed", code}; a code that is not 1 to 64
// lowercase letters, digits or underscores starting with a letter is
// stored as "render_failed".
void record_failed(const std::string& project, const std::string& stem, const std::string& code,
                   const Clock& clock = nullptr);
// A display acknowledgement {id, status, manifest_elements | code}, or
// nothing when the body is not a valid one.
std::optional<Json> parse_ack(const Json& body);
// Records a parsed acknowledgement: ok as a rendered result, failed as a
// failed one, displayed as {status "unverified", reason "already_displayed"}.
void record_ack(const std::string& project, const std::string& stem, const Json& ack, bool registry_match,
                const Clock& clock = nullptr);
// A copy of the first result recorded for (project, stem) at or after
// `since`, else {status "pending"}.
Json query(const std::string& project, const std::string& stem, double since, const Clock& clock = nullptr);

// ---- The command's side: polling an engine for the verdict -------------

inline constexpr double SINCE_SKEW_S = 2.0;
inline constexpr double REQUEST_TIMEOUT_S = 1.0;
inline constexpr double POLL_INTERVAL_S = 0.25;
inline constexpr size_t MAX_RESPONSE_BYTES = 4096;

// The value in seconds when it is a finite number above 0, else 0.
double finite_budget(double value);
// {status "unverified", reason, verified false, waited_ms}.
Json unverified(const std::string& reason, long long waited_ms = 0);
// The engines to ask, as (port, credential): the desktop sidecars' status
// tokens in file-name order, then the browser engine's secret on `port`.
std::vector<std::pair<int, std::string>> candidates(std::optional<int> port);
// One engine's answer: {status pending}, a cleaned result, or nothing.
std::optional<Json> fetch(int port, const std::string& credential, const std::string& project,
                          const std::string& stem, double since);
std::optional<Json> clean_result(const Json& answer);
// The verdict of a result (or of nothing, with `reason`).
Json summarize(const std::string& stem, const std::optional<Json>& got, long long waited_ms,
               const std::string& reason);
// Polls until an outcome arrives or the budget is spent; the verdict.
Json wait(const std::string& project, const std::string& stem, double since, double budget_s,
          std::optional<int> port);

// Empties the ledger (tests).
void reset_for_tests();

}  // namespace quorvel::handoffreceipt
