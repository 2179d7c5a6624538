// Byte budgets of tool results: a result within its budget is never
// touched; an oversized one loses fields in a fixed order, and the result
// says what was removed, why and where to fetch it. Sizes are measured as
// compact UTF-8 JSON of the whole result, as hosts measure them.
#pragma once

#include "core/json.h"

#include <cstddef>
#include <string>

namespace quorvel::mcp::budgets {

using core::Json;

inline constexpr size_t HOST_EVENT_RESULT_CAP_BYTES = 1048576;
inline constexpr size_t CANVAS_INLINE_BUDGET_BYTES = 786432;
inline constexpr size_t APPLY_SUMMARY_BUDGET_BYTES = 16384;
inline constexpr size_t ERROR_RESULT_BUDGET_BYTES = 65536;
inline constexpr size_t INLINE_ELISION_RESERVE_BYTES = 2048;
inline constexpr size_t FIELD_THRESHOLD_BYTES = 1024;
inline constexpr const char* CONTENT_TRUNCATED_MARKER =
    "…（文字已截断：结果超过回执预算；当前状态用 quorvel_session_state、预检报告用 quorvel_preflight 取）";

size_t serialized_bytes(const Json& value);
// The person's text of an error payload: its error and the next step.
std::string human_error(const Json& payload);
// The first and last `keep` bytes of a text around a marker.
std::string bounded_error_text(const std::string& text, size_t keep);
void fit_inline_budget(Json& result, size_t budget = CANVAS_INLINE_BUDGET_BYTES);
void fit_error_budget(Json& result, size_t budget = ERROR_RESULT_BUDGET_BYTES);
void fit_apply_error_budget(Json& result);

}  // namespace quorvel::mcp::budgets
