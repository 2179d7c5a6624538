/*
 * Turns a confirmed preview into a changed script, and a stored backup into a restored one. A
 * commit redeems its token, resolves the script, takes that path's guard and only then compares
 * digests, plans again and passes the new bytes to scriptbackup::replace. A restore follows the
 * same guarded route, with its bytes coming from the backup or from undoing the recorded edits.
 * Both ask the busy check before the guard and again under it. The installed services and the
 * token table are process-wide, each behind its own mutex, and script_busy must be installed
 * before an edit can pass.
 */
#include "quorvel/inputs/scriptedit.h"

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/envpaths.h"
#include "quorvel/inputs/inputremap.h"
#include "quorvel/inputs/scriptlock.h"
#include "quorvel/workers/runs/execsetup.h"
#include "quorvel/workers/render/sourceadmit.h"

#include <memory>

namespace quorvel::scriptedit {

const std::vector<std::string> ERROR_CODES = {
    "script_edit_nothing_to_change", "script_edit_unreadable",  "script_edit_self_check_failed",
    "script_edit_token_invalid",     "script_edit_preview_stale", "script_edit_needs_ui",
    "script_restore_conflict",       "script_restore_stale"};

namespace {

constexpr const char* LOGGER = "quorvel.scriptedit";

using scriptbackup::ScriptEditError;

// Guards only the pointer. The Services object behind it is const and is replaced whole, so
// readers use it without the lock.
std::mutex g_services_mu;
std::shared_ptr<const Services> g_services = std::make_shared<const Services>();

// The caller gets a shared snapshot: its callback runs outside the mutex and stays alive even if
// set_services swaps the pointer meanwhile.
std::shared_ptr<const Services> services() {
  std::lock_guard<std::mutex> g(g_services_mu);
  return g_services;
}

// Unknown, expired, foreign and wrong-project tokens all end in this one error, so the caller
// cannot tell which it was.
[[noreturn]] void token_invalid() { throw ScriptEditError("script_edit_token_invalid", "确认已失效，请重新预览"); }

// The error_code overload makes a missing or unreadable path count as "not a folder" instead of
// throwing.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Digest and bytes come from a single read, so the digest describes exactly the bytes that restore
// later passes to undo_edits_of.
std::string current_digest(const fs::path& path, std::string* bytes) {
  *bytes = atomicio::read_file(path);
  return scriptbackup::sha256(*bytes);
}

std::string text_of(const Json& record, const char* key) { return core::json_str(record, key); }

}  // namespace

void set_services(Services s) {
  std::lock_guard<std::mutex> g(g_services_mu);
  g_services = std::make_shared<const Services>(std::move(s));
}

Services installed_services() {
  std::lock_guard<std::mutex> g(g_services_mu);
  return g_services ? *g_services : Services{};
}

bool services_complete() { return static_cast<bool>(services()->script_busy); }

std::string TokenStore::issue(const std::string& binding, const Json& fields) {
  // 24 bytes are 192 bits, which at 6 bits a character fill 32 characters exactly.
  const std::string token = core::base64url_nopad(core::random_bytes(24));
  std::lock_guard<std::mutex> g(lock_);
  const double now = core::monotonic_seconds();
  // A token that is never redeemed leaves the table only through this sweep, at the next issue
  // after it expires.
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.expires < now) it = records_.erase(it);
    else ++it;
  }
  records_[token] = Entry{binding, now + TOKEN_TTL_S, fields};
  return token;
}

Json TokenStore::redeem(const Json& token, const std::string& binding) {
  std::optional<Entry> entry;
  if (token.is_string()) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = records_.find(token.get<std::string>());
    if (it != records_.end()) {
      // Copy and erase share one lock hold, so of two concurrent redeems of a token just one finds
      // it. The checks come after the erase, so a wrong binding also spends the token.
      entry = it->second;
      records_.erase(it);
    }
  }
  // The empty test must stay first, as the other two read through the optional.
  if (!entry || entry->expires < core::monotonic_seconds() || !core::constant_time_equal(entry->binding, binding))
    token_invalid();
  return entry->fields;
}

TokenStore& tokens() {
  // Allocated once and never destroyed, so threads still running at process exit do not meet a
  // dead store.
  static TokenStore* store = new TokenStore;
  return *store;
}

void require_script_idle(const fs::path& script_path, const std::string& script) {
  auto s = services();
  // An unset check stops the edit instead of counting as idle.
  if (!s->script_busy)
    throw Error("script_edit_service_unset", "script edits need the coding-agent busy check", 500);
  if (s->script_busy(script_path))
    throw ScriptEditError("script_busy", "编码 Agent 正在改这份脚本", Json{{"script", script}});
}

fs::path script_edit_target(const fs::path& root, const Json& script) {
  // A value that is not a string becomes "" here and ends as script_not_found, like an empty name.
  const std::string s = script.is_string() ? script.get<std::string>() : "";
  if (s.empty() || sourceadmit::is_runtime_id(s))
    throw ScriptEditError("script_not_found", "项目里没有这个脚本", Json{{"script", script.is_string() ? script : Json("")}});
  fs::path path = scriptbackup::resolve(root, s);
  require_script_idle(path, s);
  return path;
}

InputPathPlan input_path_plan(const fs::path& root, const std::string& script, const fs::path& script_path,
                              const Json& entry, const Json& chosen, const Json& chosen_kind) {
  if (!entry.is_string() || !chosen.is_string())
    throw inputremap::RemapError(inputremap::CODE_REQUESTED_INVALID, "需要 entry 与 chosen");
  const std::string c = inputremap::chosen_path(chosen);
  std::string kind = chosen_kind.is_string() ? chosen_kind.get<std::string>() : "";
  // "auto" is settled by the disk at this moment, so the same choice can give another kind once
  // the folder is gone.
  if (kind == "auto") kind = is_folder(c) ? "dir" : "file";
  if (kind != "file" && kind != "dir")
    throw inputremap::RemapError(inputremap::CODE_REQUESTED_INVALID, "chosen_kind 只能是 file / dir / auto");
  const std::string e = entry.get<std::string>();
  const Json missing = inputremap::static_missing(script, root);
  // Stays empty when the entry is not among the missing paths; both checks against the wanted kind
  // are then skipped.
  std::string wanted;
  for (const auto& m : missing)
    if (m["path"] == entry) {
      wanted = m["probe_kind"].get<std::string>();
      break;
    }
  auto wrong_kind = [&](bool folder) {
    throw inputremap::RemapError(inputremap::CODE_CHOSEN_INVALID,
                                 std::string(folder ? "这里要的是文件夹：" : "这里要的是文件：") + c, Json{{"path", c}});
  };
  // Only a file chosen for a wanted folder is refused this early. A folder chosen for a wanted
  // file may still hold it, which the mapped path below decides.
  if (wanted == inputremap::PROBE_DIR && kind != "dir") wrong_kind(true);
  Json rule = inputremap::derive_location(e, chosen, kind == "dir");
  // The rule is tried on the entry itself: it must map to something, lie under the rule's "to",
  // and exist there as the wanted kind. If a folder is wanted and the mapped path is a regular
  // file, ok is false and the choice is refused.
  if (wanted == inputremap::PROBE_FILE || wanted == inputremap::PROBE_DIR) {
    auto mapped = execsetup::remap_target(Json::array({rule}), e, true);
    std::optional<fs::path> pinned;
    if (mapped) pinned = envpaths::contained_path(fs::path(rule["to"].get<std::string>()), fs::path(*mapped));
    std::error_code ec;
    const bool ok = pinned && (wanted == inputremap::PROBE_DIR ? fs::is_directory(*pinned, ec)
                                                               : fs::is_regular_file(*pinned, ec));
    if (!ok) wrong_kind(wanted == inputremap::PROBE_DIR);
  }
  // The entry goes first; if it is itself missing, it occurs twice in this list.
  std::vector<std::string> paths{e};
  for (const auto& m : missing) paths.push_back(m["path"].get<std::string>());
  const std::string bytes = atomicio::read_file(script_path);
  InputPathPlan out;
  out.rule = Json{{"kind", rule["kind"]}, {"from", rule["from"]}, {"to", rule["to"]}};
  out.plan = pathrewrite::plan(bytes, out.rule, paths, script_path.parent_path(), root);
  out.chosen_kind = kind;
  return out;
}

CommitResult commit(const std::string& project_id, const scriptbackup::Store& store, const std::string& binding,
                    const Json& token) {
  // Redeemed before any other check, so a commit that fails further on has used up its token and
  // needs a new preview.
  Json record = tokens().redeem(token, binding);
  if (text_of(record, "project") != project_id) token_invalid();
  const std::string script = text_of(record, "script");
  const fs::path path = script_edit_target(store.root, Json(script));
  scriptlock::ScriptGuard guard(path);
  // Asked again because an agent may have started while this thread waited for the guard.
  require_script_idle(path, script);
  std::string bytes;
  if (current_digest(path, &bytes) != text_of(record, "before"))
    throw ScriptEditError("script_changed_since_preview", "预览之后脚本被改过了，请重新预览", Json{{"script", script}});
  InputPathPlan p = input_path_plan(store.root, script, path, record["entry"], record["chosen"], record["chosen_kind"]);
  // The plan depends on the disk as well as on the script, so unchanged script bytes can still
  // give a different result when the data has moved.
  if (p.plan.after_sha != text_of(record, "after"))
    throw ScriptEditError("script_edit_preview_stale", "预览之后数据的位置变了，请重新预览", Json{{"script", script}});
  Json meta = Json::object();
  meta["edits"] = p.plan.edits_json();
  meta["encoding"] = p.plan.encoding;
  meta["entry"] = record["entry"];
  auto git = scriptbackup::git_state(path);
  // Without a git state the key is still written, as null.
  meta["git"] = git ? *git : Json(nullptr);
  // replace gets the previewed digest too and refuses with script_changed_since_preview if the
  // script no longer matches it.
  Json backup = scriptbackup::replace(store, script, p.plan.new_bytes, KIND, text_of(record, "before"), meta);
  log::info(LOGGER, "改写脚本里的数据路径: %s 处（%s）", p.plan.edits.size(), script);
  return {script, backup};
}

RestoreResult restore(const scriptbackup::Store& store, const Json& backup_id, const std::string& mode,
                      const Json& expected_sha256) {
  auto [record, original] = scriptbackup::load(store, backup_id);
  // The script's name comes from the stored record, not from the caller, and passes the same
  // target checks as in a commit.
  const std::string script = text_of(record, "script");
  const fs::path path = script_edit_target(store.root, Json(script));
  scriptlock::ScriptGuard guard(path);
  require_script_idle(path, script);
  std::string current;
  const std::string digest = current_digest(path, &current);
  // The caller must name the digest it last saw. Anything else, a non-string included, is refused
  // before the mode is looked at.
  if (!expected_sha256.is_string() || expected_sha256.get<std::string>() != digest)
    throw ScriptEditError("script_restore_stale", "脚本在这之后又被改过，请刷新后重新选择复原方式",
                          Json{{"script", script}});
  RestoreResult out;
  out.script = script;
  // Read without adding members: a record may lack "after", and a member
  // added to the record would move "before" away.
  const Json& before = core::json_at(record, "before");
  const Json& after = core::json_at(record, "after");
  // A missing sha256 reads as null, which never equals the digest string. On a match nothing is
  // written, whatever the mode, and out.backup stays unset.
  if (before.is_object() && before.value("sha256", Json()) == Json(digest)) {
    out.unchanged = true;
    return out;
  }
  std::string new_bytes;
  // At the "after" bytes nothing has been changed since the edit, so the original goes back in
  // full even when the mode is undo_edits. Otherwise the mode decides, and "full" also drops later
  // changes.
  if ((after.is_object() && after.value("sha256", Json()) == Json(digest)) || mode == "full")
    new_bytes = original;
  else if (mode == "undo_edits")
    new_bytes = pathrewrite::undo_edits_of(current, record);
  else
    throw ScriptEditError("script_restore_conflict", "mode 只能是 full / undo_edits", Json{{"script", script}});
  // The bytes being replaced get a backup record of their own, so a restore can itself be
  // restored.
  out.backup = scriptbackup::replace(store, script, new_bytes, "restore", digest,
                                     Json{{"restores", record["id"]}, {"mode", mode}});
  log::info(LOGGER, "复原脚本: %s（%s）", script, mode);
  return out;
}

}  // namespace quorvel::scriptedit
