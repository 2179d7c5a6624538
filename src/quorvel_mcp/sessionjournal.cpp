/*
 * Keeps each session as one JSON file named after its id and treats whatever it reads back with
 * suspicion. save stamps version and time, writes the file, then runs prune with the same clock
 * value. load returns a record after checking its shape, version, id and age, and otherwise gives
 * nothing. valid_id runs before a caller's id becomes a path.
 */
#include "quorvel_mcp/sessionjournal.h"

#include "core/atomicio.h"
#include "core/makefolders.h"
#include "core/strutil.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace quorvel::mcp::sessionjournal {

namespace {

bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }
bool is_number(const Json& v) { return v.is_number(); }  // booleans are their own kind here

fs::path record_path(const fs::path& folder, const std::string& id) { return folder / (id + ".json"); }

}  // namespace

// The pattern admits no slash or dot, so an accepted id cannot lead record_path out of the folder.
bool valid_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() != 14 || s.compare(0, 2, "s-") != 0) return false;
  return std::all_of(s.begin() + 2, s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path save(const fs::path& folder, const Json& record, std::optional<double> now) {
  const Json& id = core::json_at(record, "id");
  if (!valid_id(id)) throw std::invalid_argument("invalid session id: " + (id.is_string() ? id.get<std::string>() : id.dump()));
  double t = now ? *now : core::now_seconds();
  Json body = record;
  auto rc = core::json_text(record, "run_config");
  // load ties the version to run_config, so both stamps overwrite whatever the caller's record
  // held under these keys.
  body["v"] = (rc && !rc->empty()) ? VERSION_RUN_CONFIG : VERSION;
  body["saved_at"] = t;
  std::error_code ec;
  core::makefolders::make(folder, ec);
  if (ec) throw std::system_error(ec, "creating " + folder.string());
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);  // a failure is ignored
  fs::path path = record_path(folder, id.get<std::string>());
  atomicio::replace_private_file(path, core::dump_compact(body), 0600);
  prune(folder, t);
  return path;
}

std::optional<Json> load(const fs::path& folder, const std::string& id, std::optional<double> now) {
  if (!valid_id(id)) return std::nullopt;
  auto text = atomicio::try_read_file(record_path(folder, id));
  if (!text) return std::nullopt;
  auto v = core::try_parse_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const Json& r = *v;
  const Json& ver = core::json_at(r, "v");
  if (!is_int(ver) || !core::json_at(r, "id").is_string() || !core::json_at(r, "project").is_string() ||
      !core::json_at(r, "stem").is_string() || !core::json_at(r, "profile").is_object() ||
      !core::json_at(r, "patches").is_array() || !is_number(core::json_at(r, "saved_at")))
    return std::nullopt;
  long long vv = ver.get<long long>();
  // The id inside must match the file name, so a file renamed to another valid id is refused.
  if ((vv != VERSION && vv != VERSION_RUN_CONFIG) || r["id"].get<std::string>() != id) return std::nullopt;
  // Version 2 needs a string run_config and version 1 must have none; either mismatch is refused.
  if ((vv == VERSION_RUN_CONFIG) != core::json_at(r, "run_config").is_string()) return std::nullopt;
  double t = now ? *now : core::now_seconds();
  // A record aged exactly TTL_SECONDS still loads, since the comparison is strict.
  if (t - r["saved_at"].get<double>() > TTL_SECONDS) return std::nullopt;
  for (const char* k : {"contract", "normalized"}) {
    const Json* m = core::json_member(r, k);
    if (m && !m->is_null() && !m->is_object()) return std::nullopt;
  }
  return r;
}

bool remove(const fs::path& folder, const std::string& id) {
  if (!valid_id(id)) return false;
  std::error_code ec;
  // A missing file sets no error but yields false, so true means that a file was really deleted.
  return fs::remove(record_path(folder, id), ec) && !ec;
}

std::vector<std::string> prune(const fs::path& folder, std::optional<double> now) {
  double t = now ? *now : core::now_seconds();
  std::vector<std::pair<double, std::string>> kept;
  std::vector<std::string> removed;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return removed;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json" || !valid_id(p.stem().string())) continue;
    // An unreadable or corrupt file, or one without a numeric time, counts as saved at 0 and so
    // falls to the age test.
    double saved = 0;
    if (auto text = atomicio::try_read_file(p))
      if (auto v = core::try_parse_json(*text))
        if (const Json* s = core::json_member(*v, "saved_at"); s && s->is_number()) saved = s->get<double>();
    if (t - saved > TTL_SECONDS) {
      std::error_code rc;
      fs::remove(p, rc);
      removed.push_back(p.stem().string());
    } else {
      kept.emplace_back(saved, p.stem().string());
    }
  }
  // Pairs sort by time first, then by id, which puts the oldest records at the front.
  std::sort(kept.begin(), kept.end());
  // With 65 kept, i = 0 removes one and i = 1 stops at 64. The unsigned difference cannot wrap,
  // because the loop ends once it reaches MAX_RECORDS.
  for (size_t i = 0; kept.size() - i > MAX_RECORDS; ++i) {
    std::error_code rc;
    fs::remove(record_path(folder, kept[i].second), rc);
    removed.push_back(kept[i].second);
  }
  return removed;
}

}  // namespace quorvel::mcp::sessionjournal
