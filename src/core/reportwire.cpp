/*
 * Turns an HTTP status into one failure code, consulting the body's code only for 409, 422, 429
 * and 503. An unknown or empty code still gets an answer from its status.
 */
#include "core/reportwire.h"

namespace quorvel::core {

std::string classify_report_answer(int status, std::string_view code) {
  if (status == 429) return code == "daily_quota_exceeded" ? "daily_quota_exceeded" : "rate_limited";
  if (status == 503) return code == "uploads_disabled" ? "uploads_disabled" : "storage_unavailable";
  if (status == 413) return "too_large";
  if (status == 410) return "expired";
  if (status == 404) return "not_found";
  if (status == 409) {
    if (code == "upload_missing") return "upload_missing";
    // These three share one result, so callers cannot tell them apart; any other 409 code, such as
    // in_progress, is unexpected.
    if (code == "idempotency_conflict" || code == "session_closed" || code == "cancelled") return "session_closed";
    return "unexpected_response";
  }
  if (status == 422) {
    if (code == "notes_disabled") return "notes_disabled";
    if (code == "rejected") return "rejected";
    return "client_error";
  }
  if (status == 400 || status == 415) return "client_error";
  if (status >= 300 && status <= 399) return "redirect_blocked";
  return "unexpected_response";
}

}  // namespace quorvel::core
