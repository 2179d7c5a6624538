#include "quorvel_mcp/normalizefig.h"

#include "quorvel/capture/replaycompare.h"

#include <cmath>
#include <map>
#include <set>

namespace quorvel::mcp::normalizefig {

namespace {

bool number(const Json& v) { return v.is_number() && !v.is_boolean(); }

Json size_of(const Json& manifest, int i) {
  const Json& s = core::json_at(manifest, "size_mm");
  if (s.is_array() && s.size() > static_cast<size_t>(i)) return s[i];
  if (s.is_object()) return core::json_at(s, i == 0 ? "w" : "h");
  return nullptr;
}

Json record(const std::string& gid, const std::string& field, const Json& hot, const Json& fresh) {
  return Json{{"gid", gid}, {"field", field}, {"hot", hot}, {"fresh", fresh}};
}

}  // namespace

std::pair<Json, long> compare_manifests(const Json& hot, const Json& fresh) {
  Json out = Json::array();
  for (int i = 0; i < 2; ++i) {
    Json a = size_of(hot, i), b = size_of(fresh, i);
    if (!number(a) || !number(b) || std::fabs(a.get<double>() - b.get<double>()) > SIZE_TOL_MM)
      out.push_back(record("figure", i == 0 ? "size_mm.w" : "size_mm.h", a, b));
  }
  std::map<std::string, const Json*> by_gid;
  for (const auto& e : core::json_at(fresh, "elements"))
    if (auto g = core::json_text(e, "gid")) by_gid[*g] = &e;
  std::set<std::string> matched;
  long compared = 0;
  for (const auto& e : core::json_at(hot, "elements")) {
    auto g = core::json_text(e, "gid");
    if (!g) continue;
    auto it = by_gid.find(*g);
    if (it == by_gid.end()) {
      out.push_back(record(*g, "missing_in_fresh", "present", nullptr));
      continue;
    }
    matched.insert(*g);
    ++compared;
    for (const char* field : {"bbox", "anchor"}) {
      const Json& a = core::json_at(e, field);
      const Json& b = core::json_at(*it->second, field);
      if (!a.is_array() || !b.is_array() || a.size() != b.size()) continue;
      for (size_t k = 0; k < a.size(); ++k)
        if (!number(a[k]) || !number(b[k]) || std::fabs(a[k].get<double>() - b[k].get<double>()) > GEOM_TOL)
          out.push_back(record(*g, std::string(field) + "[" + std::to_string(k) + "]", a[k], b[k]));
    }
  }
  for (const auto& [g, e] : by_gid)
    if (!matched.count(g)) out.push_back(record(g, "missing_in_hot", nullptr, "present"));
  return {out, compared};
}

std::string manifest_hash(const Json& manifest) { return replaycompare::manifest_hash(manifest); }

Json replay_answer(const std::string& session_id, const std::string& stem, const std::string& patch_hash,
                   const Json& hot, const Json& fresh) {
  auto [divergence, compared] = compare_manifests(hot, fresh);
  return Json{{"ok", divergence.empty()},
              {"session_id", session_id},
              {"stem", stem},
              {"patch_hash", patch_hash},
              {"compared_elements", compared},
              {"divergence", divergence},
              {"fresh_manifest_hash", manifest_hash(fresh)},
              {"hot_manifest_hash", manifest_hash(hot)}};
}

}  // namespace quorvel::mcp::normalizefig
