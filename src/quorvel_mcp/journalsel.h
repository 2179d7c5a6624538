// The MCP server's side of the journal catalogue: the host's short name as
// the catalogue's client type, whether the catalogue is open to agents,
// the journal list of quorvel_list_journals, and the profile choice of a
// call that names a journal id, with the remote catalogue's states turned
// into explicit errors (never a silent fall-back to other data).
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel_mcp/roots.h"

#include <optional>
#include <string>

namespace quorvel::mcp::journalsel {

using core::Json;

// trimmed, lower-cased, runs outside a-z0-9 to "-", at most 31 characters;
// nothing when empty.
std::optional<std::string> client_slug(const Json& name);
// "agent-" and the remembered slug, or "agent-mcp".
std::string client_type();
// Remembers the host's name and passes the declarations to the authority.
void observe_mcp_client(roots::RootAuthority& authority, const Json& protocol_version, const Json& capabilities,
                        const Json& client_info);
bool journal_catalog_enabled();

// {catalog_rev, journals[, downloaded marks]}. Throws quorvel::Error.
Json list_journals(const Json& query);

struct Selection {
  Json profile_id;  // null when none
  Json journal;     // null when none
  Json journal_ref; // null when none
};
// Throws quorvel::Error (journal_catalog_disabled, journal_quota_exceeded
// with params.retry_after_s, journal_offline, journal_verification_failed,
// journal_id_conflict, journal_unknown, unknown_profile).
Selection journal_selection(const Json& profile_id, const Json& journal, const Json& journal_id);
// The profile of one call: the session's own (`session_profile`, null for
// an open) when the call names none, else the store's profile for the
// given or the session's profile id with the journal map, carrying the
// journal's reference. Throws quorvel::Error as journal_selection, and
// unknown_profile when the store cannot resolve it.
Json resolve_profile(const Json& session_profile, const Json& profile_id, const Json& journal, const Json& journal_id);
// The message of a quota refusal for a suggested wait.
std::string quota_message(const Json& retry_after_s);

}  // namespace quorvel::mcp::journalsel
