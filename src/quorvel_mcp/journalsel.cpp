/*
 * Turns the host's announced name into the client type used for catalogue requests, lists
 * journals, and settles which profile a call works with. The name is kept in one process-wide slug
 * under a lock; list_journals and journal_selection hand it to journalremote just before asking it
 * for data. resolve_profile builds on journal_selection, then returns the session's profile or
 * asks the store. Failures of the search, selection and store steps are rethrown as quorvel::Error
 * with a code.
 */
#include "quorvel_mcp/journalsel.h"

#include "core/strutil.h"
#include "quorvel/publication/journalremote.h"
#include "quorvel/publication/journals.h"
#include "quorvel/publication/profilestore.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace quorvel::mcp::journalsel {

namespace {

std::mutex g_lock;
std::optional<std::string> g_slug;

const char* const DISABLED = "期刊标准库对 Agent 的入口尚未开放；这次没有改动任何设置。";

// An input of nothing but dashes gives an empty string, which client_slug turns into no slug.
std::string strip_dashes(std::string s) {
  size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of('-');
  return s.substr(a, b - a + 1);
}

// The wait as a whole number of seconds, else null.
Json whole_seconds(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 90.0 becomes 90, while 90.5, NaN and infinity fall through to null; the 1e15 bound keeps the
    // cast to long long in range.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15) return static_cast<long long>(d);
  }
  return nullptr;
}

void hand_client_type() { journalremote::set_client_type(client_type()); }

}  // namespace

std::optional<std::string> client_slug(const Json& name) {
  if (!name.is_string()) return std::nullopt;
  std::string lower = core::to_lower_unicode(core::trim_unicode(name.get<std::string>()));
  std::string out;
  bool dash = false;
  // Works byte by byte, so each run of other bytes, non-ASCII letters included, becomes a single
  // dash: "My Editor 2.0" gives "my-editor-2-0".
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      dash = false;
    } else if (!dash) {
      out += '-';
      dash = true;
    }
  }
  out = strip_dashes(out);
  // Cutting at 31 can leave a dash at the end, hence the second strip.
  if (out.size() > 31) out.resize(31);
  out = strip_dashes(out);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string client_type() {
  std::lock_guard<std::mutex> g(g_lock);
  return "agent-" + g_slug.value_or("mcp");
}

void observe_mcp_client(roots::RootAuthority& authority, const Json& protocol_version, const Json& capabilities,
                        const Json& client_info) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    // A name that yields no slug clears the remembered one, so client_type goes back to
    // "agent-mcp".
    g_slug = client_slug(core::json_at(client_info, "name"));
  }
  // Called after the locked block has ended, so g_lock is not held while the authority runs.
  authority.observe_client(protocol_version, capabilities, client_info);
}

bool journal_catalog_enabled() { return journals::agents_enabled(); }

Json list_journals(const Json& query) {
  if (!journals::agents_enabled()) throw Error("journal_catalog_disabled", DISABLED, 400);
  hand_client_type();
  Json remote = nullptr;
  // A failed fetch is no error here: remote stays null, the search gets an empty Catalog, and the
  // answer carries no downloaded marks.
  try {
    remote = journalremote::agent_catalog();
  } catch (const std::exception&) {
    remote = nullptr;
  }
  Json answer;
  try {
    journals::Catalog cat = remote.is_object() ? journals::Catalog(remote) : std::nullopt;
    answer = journals::search_journals(query.is_string() ? query : Json(nullptr), cat);
  } catch (const Error& e) {
    throw Error(e.code().empty() ? "journal_catalog_schema" : e.code(), e.message(), 400);
  } catch (const std::exception& e) {
    throw Error("journal_catalog_schema", e.what(), 400);
  }
  if (remote.is_object()) {
    std::vector<std::string> loaded;
    try {
      loaded = journalremote::loaded_ids();
    } catch (const std::exception&) {
    }
    for (auto& j : answer["journals"])
      j["downloaded"] = std::find(loaded.begin(), loaded.end(), core::json_str(j, "id")) != loaded.end();
  }
  return answer;
}

std::string quota_message(const Json& retry_after_s) {
  std::string m = "这本期刊今天的下载额度用完了";
  // Minutes are rounded down but never below one: 150 s reads as 2 and 20 s as 1. A null, zero or
  // negative wait gets the text without a number.
  Json w = whole_seconds(retry_after_s);
  if (!w.is_null() && w.get<long long>() > 0)
    m += "，约 " + std::to_string(std::max<long long>(1, w.get<long long>() / 60)) + " 分钟后再试";
  else
    m += "，稍后再试";
  return m + "；不要换设备令牌重试，也不要凭记忆编这本期刊的规范。";
}

Selection journal_selection(const Json& profile_id, const Json& journal, const Json& journal_id) {
  // Without a journal id the profile and the map pass through as given, even while the catalogue
  // is closed to agents.
  if (journal_id.is_null()) return Selection{profile_id, journal, nullptr};
  if (!journals::agents_enabled()) throw Error("journal_catalog_disabled", DISABLED, 400);
  journals::Catalog catalog = std::nullopt;
  // The remote is asked only when a textual journal id is the call's sole choice; any other
  // combination is left to select_for_agent with an empty catalogue.
  if (profile_id.is_null() && journal.is_null() && journal_id.is_string()) {
    hand_client_type();
    Json r = journalremote::agent_resolve(journal_id);
    std::string state = core::json_str(r, "state");
    if (state == "quota") {
      Json retry = whole_seconds(core::json_at(r, "retry_after_s"));
      throw Error("journal_quota_exceeded", quota_message(retry), 429, Json{{"retry_after_s", retry}});
    }
    if (state == "offline") {
      // Offline, a journal that no catalogue this machine has (the seed, a
      // synced index) lists is not one to fetch later: it is unknown.
      try {
        // Run only for its error: journal_unknown is raised as such, while success or another
        // failure ends in journal_offline below. A throw from inside this handler is not caught by
        // the next catch, since both belong to the same try.
        journals::select_for_agent(journal_id, std::nullopt, std::nullopt,
                                   core::json_at(r, "catalog").is_object() ? journals::Catalog(r["catalog"]) : journals::Catalog());
      } catch (const Error& e) {
        if (e.code() == "journal_unknown")
          throw Error("journal_unknown", e.message() + "（本机的期刊库里没有它；现在连不上期刊库服务，请核对 journal_id，或先调 quorvel_list_journals 查）",
                      400, Json{{"journal_id", journal_id}});
      } catch (const std::exception&) {
      }
      throw Error("journal_offline", "这本期刊的标准还没下载到本机，需要联网；联网后再试，或改用内置种子里已有的期刊。", 400);
    }
    if (state == "rejected")
      throw Error("journal_verification_failed",
                  "这本期刊的数据没有通过验签 / 校验，已整份弃用；不要采用任何来自它的数值。", 400);
    if (core::json_at(r, "catalog").is_object()) catalog = r["catalog"];
  }
  try {
    auto given = [](const Json& v) { return v.is_null() ? std::optional<Json>() : std::optional<Json>(v); };
    auto [pid, override_map, ref] = journals::select_for_agent(journal_id, given(profile_id), given(journal), catalog);
    return Selection{pid, override_map, ref};
  } catch (const Error& e) {
    throw Error(e.code().empty() ? "unknown_profile" : e.code(), e.message(), 400);
  } catch (const std::exception& e) {
    throw Error("unknown_profile", e.what(), 400);
  }
}

Json resolve_profile(const Json& session_profile, const Json& profile_id, const Json& journal, const Json& journal_id) {
  Selection sel = journal_selection(profile_id, journal, journal_id);
  // Only a call that settled on neither a profile nor a map gets the session's profile back
  // without a store lookup.
  if (sel.profile_id.is_null() && sel.journal.is_null() && session_profile.is_object()) return session_profile;
  std::string pid = sel.profile_id.is_string() ? sel.profile_id.get<std::string>()
                                                : core::json_str(session_profile, "profile_id");
  Json profile;
  try {
    profile = profilestore::resolve_spec(pid, sel.journal);
  } catch (const std::exception& e) {
    throw Error("unknown_profile", e.what(), 400);
  }
  if (!sel.journal_ref.is_null()) profile["journal_ref"] = sel.journal_ref;
  return profile;
}

}  // namespace quorvel::mcp::journalsel
