// Preflight and export of a bridge session: the engine's preflight and
// interference checks of the live manifest against a publication profile
// (plus the resolution this export asks for), and the export through the
// engine's export request and job, the session's worker serialising the
// live figure with the session's patches into the job's staging folder.
#pragma once

#include "core/json.h"
#include "quorvel_mcp/sessions.h"

#include <optional>
#include <string>
#include <vector>

namespace quorvel::mcp::publish {

using core::Json;

inline const std::vector<std::string> EXPORT_FORMATS = {"pdf", "png", "svg", "eps", "tiff"};

struct ProfileArgs {
  Json profile_id = nullptr, journal = nullptr, journal_id = nullptr;
  bool any() const { return !profile_id.is_null() || !journal.is_null() || !journal_id.is_null(); }
};

Json run_preflight(sessions::Ledger& ledger, const std::string& session_id, const ProfileArgs& profile,
                   const std::optional<std::vector<std::string>>& export_formats = std::nullopt,
                   std::optional<int> export_dpi = std::nullopt);
// The session's cached default preflight when it still matches, else null.
Json cached_preflight(const sessions::Session& session);
std::string format_preflight(const sessions::Session& session, const Json& profile, const Json& issues,
                             const Json& summary);
// The issue the requested export resolution causes, or null.
Json export_raster_issues(const Json& profile, const std::vector<std::string>& formats, std::optional<int> dpi);

// The formats asked for, trimmed, lower-cased and without repeats; throws
// bad_format for one that is not an export format.
std::vector<std::string> parse_formats(const Json& given);
// The profile's default export formats (pdf when it names none).
std::vector<std::string> default_formats(const Json& profile);
// A resolution as a positive whole number; throws bad_dpi.
int parse_dpi(const Json& dpi);
// The profile of this call (the session's unless an argument names one);
// throws the profile's codes.
Json resolve_profile(const sessions::Session& session, const ProfileArgs& profile);

// The normalised status of a session, or null when it was never normalised.
Json normalized_status(const sessions::Session& session);

struct ExportArgs {
  Json formats = Json::array();
  Json dpi = 600;
  Json stem = nullptr, out_dir = nullptr;
  ProfileArgs profile;
  bool explicit_confirm = false;
  bool proof = true;
  // {contract_id, expect_mm, font_family} of a normalisation: every staged
  // file is checked against them before it may be published. Null: the
  // session's own when it holds a normalised state that is not stale.
  Json acceptance = nullptr;
};
// The acceptance parameters an export of the session checks its files
// against: the given ones, else those of a normalised state that is not
// stale, else null.
Json acceptance_for(const sessions::Session& session, const Json& given);
Json export_session(sessions::Ledger& ledger, const std::string& session_id, const ExportArgs& args);

}  // namespace quorvel::mcp::publish
