// The user's external model endpoints, the provider records: entries of
// the `ai` section of config.json that say where a model API lives, which
// key or account token opens it, which models it offers and which coding
// agent speaks to it. This is the one place that reads and writes them.
//
// Secrets (`api_key`, and `access` and `refresh` of an account record's
// `oauth`) live in the credential store (base/credstore); config.json
// holds a reference in their place, whose `store` says which store holds
// the secret. Reading resolves the references, so every operation here sees
// the values; a secret an older file still holds in plain text is moved
// into the store at the next write. Every record write is one transaction
// of the `ai` section on a resolved copy: no configuration read and no
// network inside it.
//
// It also turns a record into what a child needs: extra arguments and
// environment variables for Codex CLI or Claude Code, or the connection of
// the built-in executor. A record whose base URL would carry its key in
// clear text (plain http outside loopback and private networks) is refused
// by save and create and gives no overrides and no built-in connection.
#pragma once

#include "core/error.h"
#include "core/json.h"
#include "quorvel/ai/connections/catalog.h"
#include "quorvel/ai/connections/record.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ai_providers {

using core::Json;

constexpr const char* CODEX_PROVIDER_ID = "quorvel";
constexpr const char* CODEX_KEY_ENV = "QUORVEL_CODEX_API_KEY";
constexpr const char* INCOMPATIBLE_CODEX_CHAT = "codex_chat_removed";
constexpr const char* MIGRATE_CODEX_RESPONSES = "codex_responses";
constexpr const char* MIGRATE_CLAUDE = "claude";
constexpr const char* DEEPSEEK_PRESET = "deepseek-codex";
constexpr const char* DASHSCOPE_PRESET = "dashscope";
// The vendors' public API hosts that select a migration kind.
constexpr const char* DEEPSEEK_HOST = "api.deepseek.com";
constexpr const char* DASHSCOPE_HOST = "dashscope.aliyuncs.com";
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> RETIRED_MODELS = {
    {{"deepseek-chat", "deepseek-flash"}, {"deepseek-reasoner", "deepseek-v4-pro"}}};
constexpr size_t ID_MAX = 40;
constexpr size_t LABEL_MAX = 60;

// A validation failure of set_active, migrate or logout: the message is
// the user-facing text ("未知 agent: codexx").
class ProviderError : public std::invalid_argument {
 public:
  explicit ProviderError(const std::string& message) : std::invalid_argument(message) {}
};

// A base URL a key may not go to: `reason` is url_refusal's code
// (insecure_url or bad_response).
class UrlRefused : public std::invalid_argument {
 public:
  explicit UrlRefused(std::string reason) : std::invalid_argument(reason), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// The endpoint agents (codex, claude), in registry order.
std::vector<std::string> agents();
// The endpoint family of an agent (openai, anthropic), or nothing.
std::optional<std::string> family_of(std::string_view agent);

// The id slug: runs of other characters than ASCII letters, digits, "_"
// and "-" become one "-", trimmed of "-", lower-cased, 40 characters;
// empty gives "provider".
std::string slug(std::string_view text);
// A record cleaned against the ids already taken.
Record clean(const Record& record, const std::vector<std::string>& taken);

// The `ai` section with every secret resolved.
Json section();
// The single write path: `fn` gets a resolved deep copy of the `ai`
// section, sets `result` and returns a patch (top-level keys to replace; a
// null value removes the key). Secrets of the patch's `providers` are put
// into the credential store; entries no longer named are removed after the
// write. `fn` must not read the configuration nor touch the network.
Json transact(const std::function<Json(const Json& section, Json& result)>& fn);

std::vector<Record> list_providers();
// The record with that id, or nothing (also for an empty id).
std::optional<Record> get(std::string_view id);
// Adds or merge-saves a record (its members that are not null are laid
// over the stored ones); gives the whole list. `auth` and `oauth` are
// ignored; an empty `api_key` keeps the stored key. Throws UrlRefused.
std::vector<Record> save(const Record& record);
// Always adds a new record (a taken id gets "-2"); gives the cleaned
// record. Throws UrlRefused.
Record create(const Record& record);
// Removes the record and every active_provider entry naming it; gives the list.
std::vector<Record> delete_provider(std::string_view id);
// Throws ProviderError "未知 agent: " / "供应商不存在: "; gives the active map.
Json set_active(std::string_view agent, const std::optional<std::string>& id);
// The agent's active_provider entry (a string or null).
Json active_id(std::string_view agent);
// The record a task of the agent uses (algorithm of resolution): an empty
// id means the agent's own login and gives nothing.
std::optional<Record> resolve(std::string_view agent, const std::optional<std::string>& id = std::nullopt);
// The view the user interface sees: no secret, no reference; has_key,
// key_hint, key_store, icon_key, incompatible, migratable added.
Json public_view(const Record& record);

std::optional<std::string> incompatibility(const Record& record);
std::optional<std::string> migration_kind(const Record& record);
Json migration_preset(const Record& record);
// Throws ProviderError "该接口无法自动迁移: " + id; gives the migrated record.
Record migrate(std::string_view id);
Record migrate_to_claude(std::string_view id);

// Account state, used only by the device-code login.
Record store_oauth(const Json& defaults, const Json& oauth);
// Null or an empty object signs out (only provider and region stay);
// nothing when the record is missing or not an account record.
std::optional<Record> update_oauth(std::string_view id, const Json& oauth);

// Checks (and, in one transaction, corrects) the API root of an OpenAI
// family record. Network: call it outside every lock.
Record ensure_api_root(const Record& record);

struct SpawnOverrides {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool any() const { return !args.empty() || !env.empty(); }
};
// The extra arguments and variables for a child of `agent` using `record`
// (none: nothing). For the built-in agent: the built-in arguments and the
// key variable. Nothing for a record whose base URL url_refusal refuses.
SpawnOverrides spawn_overrides(std::string_view agent, const std::optional<Record>& record,
                               const std::optional<std::string>& model = std::nullopt,
                               const std::optional<std::string>& effort = std::nullopt);

struct BuiltinConn {
  std::string wire;  // anthropic, openai-responses
  std::string base_url;
  std::string api_key;  // the key, or an account's access token
  std::string model;
  std::string auth;  // key, bearer
};
std::optional<BuiltinConn> builtin_conn(const Record& record, const std::optional<std::string>& model = std::nullopt);

// What effort values an endpoint takes: only official origins offer them,
// from the agent program's own catalogue, else the vendor catalogue, kept
// to what the wire can send.
class EffortResolver {
 public:
  EffortResolver(std::string agent, std::string base_url);
  bool official() const { return official_; }
  ai_catalog::EffortSupport support(const std::optional<std::string>& model) const;

 private:
  std::string agent_, base_url_, wire_;
  bool official_ = false;
  std::map<std::string, ai_catalog::EffortSupport> program_;
};
std::vector<std::string> builtin_effort_args(const Record& record, const std::optional<std::string>& effort,
                                             const std::optional<std::string>& model = std::nullopt);

// {models, source, reason}; a stored key only goes to its record's origin.
Json live_models(const std::optional<std::string>& id, const std::optional<std::string>& base_url,
                 const std::optional<std::string>& key, bool refresh = false);
Json models_for(std::string_view agent, const std::optional<std::string>& id = std::nullopt);

// The secrets of a record (key or tokens) are present.
bool has_secret(const Record& record);
// "…" and the key's last four characters, or "" for a shorter key.
std::string key_hint(const Record& record);

}  // namespace quorvel::ai_providers
