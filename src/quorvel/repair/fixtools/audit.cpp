/*
 * Turns tool calls into single JSON lines, appends them to a log and reads them back. Callers pass
 * arguments through summarize_args, which replaces most text by its length; audit_line then
 * selects and cuts the fields, and AuditLog::record appends the line under a shared mutex, moving
 * a full file aside first. Reading skips whatever is not a JSON object and can filter by session.
 */
#include "quorvel/repair/fixtools/audit.h"

#include "core/atomicio.h"
#include "core/makefolders.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"

#include <fstream>
#include <mutex>

namespace quorvel::fixtools {

namespace fs = std::filesystem;

namespace {

// One mutex serves all AuditLog objects of the process, so two logs on the same path cannot mix
// their size check, rename and append.
std::mutex& audit_mutex() {
  static std::mutex m;
  return m;
}

std::string cut(const std::string& s, size_t n) { return core::utf8_prefix(s, n); }

// Lets an `env` or `snapshot` value be logged as it stands only if it looks like an identifier;
// one with a space or slash is logged by its length.
bool id_shaped(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

std::string kind_of(const Json& v) { return v.is_array() ? "<list>" : "<dict>"; }

}  // namespace

Json summarize_args(const Json& args) {
  if (!args.is_object()) return Json{{"_", "not_an_object"}};
  Json out = Json::object();
  for (auto& [key, v] : args.items()) {
    // Keys come from the call too, so they are cut as well; the tests below use the uncut `key`.
    const std::string k = cut(key, 40);
    if (v.is_boolean() || v.is_number() || v.is_null()) {
      out[k] = v;
    } else if (v.is_string()) {
      const std::string s = v.get<std::string>();
      if (key == "path" || key == "root") {
        out[k] = cut(s, 300);
      } else if ((key == "mode" && (s == "safe" || s == "native" || s == "script")) ||
                 (key == "source" && (s == "app" || s == "worker"))) {
        out[k] = s;
      } else if ((key == "env" || key == "snapshot") && id_shaped(s)) {
        out[k] = s;
      } else {
        // Any other text leaves only its length: `pip list` becomes `<str len=8>`.
        out[k] = "<str len=" + std::to_string(core::utf8_code_points(s)) + ">";
      }
    } else {
      out[k] = kind_of(v);
    }
  }
  return out;
}

fs::path default_audit_path() { return config::data_path({"ai", "fix_audit.jsonl"}); }

std::string audit_line(const AuditRecord& r, double ts) {
  const Json& res = r.result;
  const Json ok = res.is_object() && res.contains("ok") ? res["ok"] : Json(false);
  // Missing and null entries give an empty string, and other types are dumped as JSON, since
  // get<std::string>() would throw on a number and lose the whole line.
  auto text = [&](const char* key) {
    if (!res.is_object() || !res.contains(key) || res[key].is_null()) return std::string();
    return res[key].is_string() ? res[key].get<std::string>() : res[key].dump();
  };
  Json line = Json::object();
  line["ts"] = core::round_places(ts, 3);
  line["session"] = r.session;
  line["step"] = r.step;
  line["tool"] = r.tool;
  line["tier"] = r.tier;
  line["args"] = r.args;
  line["approved_by"] = r.approved_by;
  line["result"] = Json{{"ok", core::truthy(ok)}, {"code", cut(text("code"), 60)}, {"summary", cut(text("summary"), 120)}};
  if (r.approved_step) line["approved_step"] = *r.approved_step;
  if (!r.snapshot.empty()) line["snapshot"] = cut(r.snapshot, 64);
  // An unknown sandbox, command tier or phase drops that field, not the line.
  if (r.sandbox == "none" || r.sandbox == "outside" || r.sandbox == "hardened") line["sandbox"] = r.sandbox;
  if (r.command_tier && (*r.command_tier == 1 || *r.command_tier == 2)) line["command_tier"] = *r.command_tier;
  if (r.phase == "start" || r.phase == "end" || r.phase == "recovered") line["phase"] = r.phase;
  if (!r.project.empty()) line["project"] = r.project;
  if (!r.script.empty()) line["script"] = cut(r.script, 300);
  return core::dump_json(line, {core::DumpOptions::Separators::Python, -1, false, false});
}

AuditLog::AuditLog(std::optional<fs::path> path, uint64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

fs::path AuditLog::path() const { return path_ ? *path_ : default_audit_path(); }

void AuditLog::record(const AuditRecord& r) const noexcept {
  try {
    const std::string line = audit_line(r, core::now_seconds()) + "\n";
    const fs::path p = path();
    std::lock_guard<std::mutex> g(audit_mutex());
    std::error_code ec;
    core::makefolders::make(p.parent_path(), ec);
    if (ec) return;
    // On a first write the file does not exist and this sets `ec`, which just means there is
    // nothing to rotate.
    const auto size = fs::file_size(p, ec);
    // Tested before the append, so the last line may carry the file past the limit. The rename
    // replaces an earlier `.1`; if it fails, the line is dropped so that the file stops growing.
    if (!ec && size >= max_bytes_) {
      fs::path old = p;
      old += ".1";
      fs::rename(p, old, ec);
      if (ec) return;
    }
    std::ofstream out(p, std::ios::binary | std::ios::app);
    if (!out) return;
    out << line;
  } catch (...) {
    // A lost line never reaches the repair.
  }
}

std::vector<Json> audit_records(const fs::path& file) {
  std::vector<Json> out;
  const auto bytes = atomicio::try_read_file(file);
  if (!bytes) return out;
  const std::string text = core::decode_utf8_lossy(*bytes);  // the lines below point into it
  for (auto line : core::py_splitlines(text)) {
    auto j = core::try_parse_json(line);
    // A line cut short by an interrupted write fails to parse and is skipped; the others are still
    // returned.
    if (j && j->is_object()) out.push_back(std::move(*j));
  }
  return out;
}

std::vector<Json> audit_tail(const std::set<std::string>& sessions, size_t limit, std::optional<fs::path> path) {
  std::vector<Json> kept;
  if (sessions.empty()) return kept;
  try {
    for (auto& j : audit_records(path ? *path : default_audit_path())) {
      const Json* s = core::json_member(j, "session");
      if (!s || !s->is_string() || !sessions.count(s->get<std::string>())) continue;
      kept.push_back(std::move(j));
    }
  } catch (...) {
    return {};
  }
  // With 250 lines and a limit of 200, the first 50 go. Without the test, a shorter list would put
  // the end iterator before its beginning.
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<long>(limit));
  return kept;
}

}  // namespace quorvel::fixtools
