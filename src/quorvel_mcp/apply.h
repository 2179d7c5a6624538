// Reading and changing what a session shows: apply a full override list
// and re-render (rejected entries come back with their reasons, never
// dropped silently), read the session's snapshot without rendering, and
// draw a high-resolution PNG of a list without changing the session.
#pragma once

#include "core/json.h"
#include "quorvel_mcp/sessions.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp::apply {

using core::Json;

inline constexpr size_t APPLY_RECEIPT_BUDGET_BYTES = 65536;
inline const std::vector<std::string> RENDER_PAYLOAD_KEYS = {"manifest", "svg", "preview_png_base64",
                                                             "preview_png_manifest"};

Json apply_overrides(sessions::Ledger& ledger, const std::string& session_id, const Json& patches,
                     std::optional<int> preview_dpi, bool user_authorized);
Json session_state(sessions::Ledger& ledger, const std::string& session_id);
// The PNG of the stem drawn with `patches`, as base64.
std::string preview_png(sessions::Ledger& ledger, sessions::Session& session, const Json& patches, int width_px);
// Values compare as the normaliser compares them: numbers within a
// relative 1e-6 (of the larger magnitude, at least 1), lists item by item.
bool same_value(const Json& a, const Json& b);
// The differences of `given` from `committed` by (gid, prop), the last
// entry of a key counting, sorted by key.
Json contract_differences(const Json& committed, const Json& given);
// The receipt of an apply answer within its byte budget.
Json bounded_receipt(const Json& answer, size_t budget = APPLY_RECEIPT_BUDGET_BYTES);
// The session's restored flag, cleared.
bool take_restored(sessions::Session& session);

}  // namespace quorvel::mcp::apply
