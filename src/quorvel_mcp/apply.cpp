/*
 * Applies a full override list to a session and answers with what was applied, rejected or
 * released. Entries pass from canonicalisation through the contract check to the ledger's render,
 * and the resulting session is persisted before the answer is built. A compact receipt of that
 * answer stays on the session, where a later state read returns it without rendering. Both answers
 * consume the session's restored flag, so the first successful one reports it. The PNG path takes
 * a worker from the ledger and itself assigns no session fields.
 */
#include "quorvel_mcp/apply.h"

#include "core/hashing.h"
#include "core/patchcanon.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

namespace quorvel::mcp::apply {

using bridgeerrors::BridgeError;

bool take_restored(sessions::Session& s) {
  bool r = s.restored;
  s.restored = false;
  return r;
}

// Both counts come from the full answer rather than from the receipt, so they stay correct after
// the lists themselves are removed.
Json bounded_receipt(const Json& answer, size_t budget) {
  Json r = Json::object();
  for (const char* k : {"ok", "session_id", "stem", "restored", "applied", "rejected", "canonical_patch_count",
                        "contract_released", "patch_hash", "worker_generation", "render_revision", "timings",
                        "preview_png_error"})
    if (answer.contains(k)) r[k] = answer[k];
  r["warning_count"] = answer.contains("warnings") && answer["warnings"].is_array() ? answer["warnings"].size() : 0;
  r["rejected_count"] = answer.contains("rejected") && answer["rejected"].is_array() ? answer["rejected"].size() : 0;
  Json removed = Json::array();
  // The receipt is measured again before each removal, and the loop stops as soon as it fits. The
  // rejected list goes first because it grows with the input. The names of removed fields are part
  // of the measured size.
  for (const char* k : {"rejected", "timings", "preview_png_error"}) {
    if (core::dump_compact(r).size() <= budget) break;
    if (!r.contains(k)) continue;
    r.erase(k);
    removed.push_back(k);
    r["diagnostics_unavailable"] = removed;
  }
  return r;
}

bool same_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Integers and floats meet as doubles, so 45 equals 45.0. For 10.0 and 10.000001 the
    // difference of 1e-6 is under the limit of about 1e-5. The floor of 1.0 keeps the limit from
    // shrinking to zero near zero.
    double x = a.get<double>(), y = b.get<double>();
    return std::fabs(x - y) <= 1e-6 * std::max({std::fabs(x), std::fabs(y), 1.0});
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  // Strings, booleans, nulls and objects compare exactly; numbers inside an object get no
  // tolerance.
  return a == b;
}

namespace {

// A later entry overwrites an earlier one with the same key. Anything but an array gives an empty
// map, and entries that are not objects are skipped. A gid or prop that is not a string is keyed
// by its JSON text.
std::map<std::pair<std::string, std::string>, Json> last_values(const Json& patches) {
  std::map<std::pair<std::string, std::string>, Json> out;
  if (patches.is_array())
    for (const auto& e : patches) {
      if (!e.is_object()) continue;
      auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
      out[{text(core::json_at(e, "gid")), text(core::json_at(e, "prop"))}] = core::json_at(e, "value");
    }
  return out;
}

}  // namespace

Json contract_differences(const Json& committed, const Json& given) {
  auto before = last_values(committed), after = last_values(given);
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& [k, v] : before) keys.insert(k);
  for (const auto& [k, v] : after) keys.insert(k);
  Json out = Json::array();
  // Each key comes from at least one of the maps, so when one lookup fails the other iterator can
  // be dereferenced.
  for (const auto& k : keys) {
    auto b = before.find(k), a = after.find(k);
    if (a == after.end())
      out.push_back(Json{{"gid", k.first}, {"prop", k.second}, {"change", "dropped"}, {"value", b->second}});
    else if (b == before.end())
      out.push_back(Json{{"gid", k.first}, {"prop", k.second}, {"change", "added"}, {"value", a->second}});
    else if (!same_value(b->second, a->second))
      out.push_back(Json{{"gid", k.first}, {"prop", k.second}, {"change", "changed"}, {"before", b->second}, {"after", a->second}});
  }
  return out;
}

// Both refusals are thrown before the render call, so a refused list leaves the contract and the
// last receipt as they were.
Json apply_overrides(sessions::Ledger& ledger, const std::string& session_id, const Json& patches,
                     std::optional<int> preview_dpi, bool user_authorized) {
  sessions::SessionPtr s = ledger.get(session_id);
  // Canonicalising comes before the array check so that the bad_patches error can carry the
  // diagnostics.
  auto [canonical, drops] = patchspec::canonicalize_with_diagnostics(patches);
  Json rejected = Json::array();
  for (const auto& d : drops) rejected.push_back(Json{{"index", d.index}, {"reason", d.reason}, {"entry", d.entry}});
  if (!patches.is_array()) throw BridgeError("patches 必须是数组", "bad_patches", Json{{"rejected", rejected}});
  std::vector<bool> dropped(patches.size(), false);
  for (const auto& d : drops)
    if (d.index >= 0 && static_cast<size_t>(d.index) < patches.size()) dropped[d.index] = true;
  Json clean = Json::array();
  // With entry 1 of four dropped this holds 0, 2, 3, so index 1 reported by the worker maps back
  // to 2.
  std::vector<long> given_index;  // of each clean entry, in the given list
  for (size_t i = 0; i < patches.size(); ++i)
    if (!dropped[i]) {
      clean.push_back(patches[i]);
      given_index.push_back(static_cast<long>(i));
    }
  bool release = false;
  if (s->contract.is_object()) {
    // The comparison uses the cleaned list: a committed key whose only new entry was malformed
    // counts as dropped and needs authorisation.
    Json violations = contract_differences(s->patches, clean);
    if (!violations.empty()) {
      if (!user_authorized)
        throw BridgeError(
            "这个会话已按修改约定完成规范化：改动超出约定范围（或会撤掉规范化的编辑）。要改，请在用户明确提出新要求后带 "
            "user_authorized=true 再调（合同解除、验收报告作废）；只是想再规范化一次，调 quorvel_normalize_figure。",
            "requires_authorization",
            Json{{"contract_id", core::json_at(s->contract, "contract_id")},
                 {"violations", violations},
                 {"allowed", s->contract.value("allowed", Json(nullptr))},
                 {"allowed_adjust", s->contract.value("allowed_adjust", Json(nullptr))}});
      // Only noted here. The contract is cleared after the render, so a render that throws leaves
      // it in force.
      release = true;
    } else {
      // The committed edit sent back (a host's JSON may read 45.0 as 45):
      // the committed list stays, and with it the accepted patch hash.
      clean = s->patches;
      // The map described the caller's list, which is no longer the one rendered. Left empty, it
      // makes the range test below fail, and the worker's indexes stand unchanged.
      given_index.clear();
    }
  }
  Json render = ledger.render(*s, clean, preview_dpi);
  // Entries the worker could not apply are rejected like malformed ones,
  // with the worker's reason as their code, at their index in the given list.
  if (render.contains("unapplied")) {
    for (Json d : render["unapplied"]) {
      long at = d.value("index", -1L);
      if (at >= 0 && static_cast<size_t>(at) < given_index.size()) d["index"] = given_index[at];
      rejected.push_back(std::move(d));
    }
    // Removed so that the final copy of render fields does not put it into the answer beside the
    // merged rejected list.
    render.erase("unapplied");
    std::vector<Json> items(rejected.begin(), rejected.end());
    // Entries without an index sort first, as -1. Stability keeps a canonicaliser's rejection
    // ahead of a worker's at the same index.
    std::stable_sort(items.begin(), items.end(),
                     [](const Json& a, const Json& b) { return a.value("index", -1L) < b.value("index", -1L); });
    rejected = Json(items);
  }
  if (release) {
    s->contract = nullptr;
    s->normalized = nullptr;
  }
  // A normalisation report describes one patch list, so it is marked stale once the session's hash
  // differs. After a release the report is null and this test is skipped.
  if (s->normalized.is_object() && core::json_str(s->normalized, "patch_hash") != s->patch_hash())
    s->normalized["stale"] = true;
  ledger.persist(*s);
  Json out{{"ok", true},
           {"session_id", s->id},
           {"stem", s->stem},
           {"restored", take_restored(*s)},
           {"applied", s->patches.size()},
           {"rejected", rejected},
           {"canonical_patch_count", patchspec::canonicalize(s->patches).size()},
           {"contract_released", release}};
  // Render fields are copied last and replace an answer field of the same name.
  for (auto it = render.begin(); it != render.end(); ++it) out[it.key()] = it.value();
  s->apply_receipt = bounded_receipt(out);
  return out;
}

Json session_state(sessions::Ledger& ledger, const std::string& session_id) {
  sessions::SessionPtr s = ledger.get(session_id);
  // Thrown before the restored flag is taken, so a failed read does not use it up.
  if (!s->manifest.is_object())
    throw BridgeError("会话还没有 manifest（先 apply 一次 override 或重新 open）", "no_manifest");
  Json out{{"ok", true},
           {"session_id", s->id},
           {"project", s->project},
           {"stem", s->stem},
           {"script", s->script},
           {"entry", s->entry},
           {"cost", s->cost},
           {"profile", s->profile},
           {"patches", s->patches},
           {"patch_hash", s->patch_hash()},
           {"render_revision", s->rev},
           {"manifest", s->manifest},
           {"svg", s->svg},
           {"warnings", s->warnings},
           {"restored", take_restored(*s)}};
  // Absent values are left out of the answer instead of being sent as null.
  if (!s->apply_receipt.is_null()) out["last_apply"] = s->apply_receipt;
  if (!s->preview.is_null()) out["preview"] = s->preview;
  if (!s->preview_png_base64.is_null()) {
    out["preview_png_base64"] = s->preview_png_base64;
    out["preview_png_manifest"] = s->preview_png_manifest;
  }
  return out;
}

std::string preview_png(sessions::Ledger& ledger, sessions::Session& s, const Json& patches, int width_px) {
  // Seven characters cover the "sha256:" prefix; the next twelve name the list, so equal hashes
  // give equal tags. A hash shorter than seven characters would make substr throw.
  std::string tag = "v" + patchspec::patch_hash(patches).substr(7, 12);
  pool::SessionPtr w = ledger.acquire(s);
  std::filesystem::path png;
  // An error without a code becomes preview_failed. Both handlers send a traceback field, empty
  // when the failure did not come from the worker, so the payload keeps one shape.
  try {
    png = w->preview_png(s.stem, patches, width_px, tag);
  } catch (const pool::WorkerError& e) {
    throw BridgeError(e.message(), e.code().empty() ? "preview_failed" : e.code(), Json{{"traceback", e.traceback_text}});
  } catch (const quorvel::Error& e) {
    throw BridgeError(e.message(), e.code().empty() ? "preview_failed" : e.code(), Json{{"traceback", ""}});
  }
  // A separate try, so that an image that was drawn but could not be read has its own code.
  try {
    return core::base64_encode(w->read_png(png));
  } catch (const std::exception& e) {
    throw BridgeError("位图出来了却读不出来 " + png.string() + ": " + e.what(), "preview_unreadable");
  }
}

}  // namespace quorvel::mcp::apply
