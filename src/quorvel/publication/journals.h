// The journal catalogue: which figure rules a journal imposes, each with the
// source page it was read from and a short verbatim quote. A journal is an
// override on the neutral base profile `journal-base-v1` plus its sources.
// The module loads a catalogue (the seed journals.json beside the engine, or
// one assembled by the remote catalogue), validates it completely in a fixed
// order, folds one journal's rules into a journal override, and answers the
// questions that AI agents ask (is the catalogue open to them, which
// journals match a name, which profile and override a journal selects).
// Rules a journal does not state stay absent. Pure functions; nothing is
// cached.
#pragma once

#include "core/json.h"
#include "quorvel/publication/profiles.h"

#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

namespace quorvel::journals {

using core::Json;
using Catalog = std::optional<Json>;

inline constexpr const char* BASE_PROFILE_ID = "journal-base-v1";
// Whether the agent entry is open; read by agents_enabled on every call.
inline constexpr bool JOURNAL_CATALOG_AGENTS = true;

// The closed set of codes of JournalCatalogError.
inline constexpr const char* ERROR_CODES[] = {
    "journal_catalog_schema",      "journal_source_invalid",        "journal_source_coverage",
    "journal_publisher_unknown",   "journal_alias_conflict",        "journal_rule_value_missing",
    "journal_rule_src_missing",    "journal_rule_src_unknown",      "journal_rule_quote_empty",
    "journal_rule_anchor_invalid", "journal_rule_path_unknown",     "journal_rule_value_type",
    "journal_rule_qualifier_invalid", "journal_rule_stage_invalid", "journal_rule_mark_invalid",
    "journal_rule_unset_invalid",  "journal_rule_snapshot_invalid", "journal_merge_invalid",
    "journal_unknown",             "journal_catalog_disabled",      "journal_id_conflict"};
// Codes of answers to AI agents, three of them from the remote states.
inline constexpr const char* AGENT_ERROR_CODES[] = {"journal_catalog_disabled", "journal_id_conflict",
                                                    "journal_quota_exceeded", "journal_offline",
                                                    "journal_verification_failed"};

// A catalogue failure: a profile error with a code of ERROR_CODES.
class JournalCatalogError : public profiles::ProfileError {
 public:
  JournalCatalogError(const std::string& code, const std::string& message) : ProfileError(code, message) {}
};

// QUORVEL_JOURNALS_FILE when set and not blank, else resources/profiles/
// journals.json beside the engine.
std::filesystem::path journals_path();

// The validated catalogue: the one given, or the seed read afresh.
Json load_catalog(const Catalog& catalog = std::nullopt);
// The document unchanged when valid; the first fault raises.
Json validate_catalog(const Json& catalog);
long long catalog_rev(const Catalog& catalog = std::nullopt);
// {journal_id, label, publisher, publisher_label, issn, aliases} by id.
Json list_journals(const Catalog& catalog = std::nullopt);
// The folded override of one journal; `journal_unknown` for another id.
Json journal_override(const std::string& journal_id, const Catalog& catalog = std::nullopt);
// The base profile loaded with that override.
Json journal_profile(const std::string& journal_id, const Catalog& catalog = std::nullopt);
// {id, catalog_rev, retrieved}.
Json journal_ref(const std::string& journal_id, const Catalog& catalog = std::nullopt);
// Rule key to field-source record for every effective rule, by key.
Json journal_sources(const std::string& journal_id, const Catalog& catalog = std::nullopt);

// (base profile id, folded override, journal_ref). `profile_id` and
// `journal` are the caller's other selectors: given at all (not absent),
// they conflict with a journal id.
std::tuple<std::string, Json, Json> select_for_agent(const Json& journal_id,
                                                     const std::optional<Json>& profile_id = std::nullopt,
                                                     const std::optional<Json>& journal = std::nullopt,
                                                     const Catalog& catalog = std::nullopt);
// {catalog_rev, journals: [{id, label, publisher (its label), aliases}]}.
Json search_journals(const Json& query = nullptr, const Catalog& catalog = std::nullopt);

// The link that opens a source at an anchor or page.
std::string source_link(const Json& source, const std::string& anchor);
bool agents_enabled();
// NFKC, trimmed, lower-cased: the key by which names are compared.
std::string match_key(const std::string& name);

}  // namespace quorvel::journals
