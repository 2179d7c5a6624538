/*
 * Keeps one process-wide set of replaceable callbacks for write-back and baselines, and supplies
 * built-in versions that work from a figure's published manifest. To carry edits between figures,
 * `axes_info` condenses a manifest into one summary per axes, `best_offset` aligns two such lists,
 * and `remap_point` moves a point from one axes box to another. The remaining functions serve a
 * write-back request: two refuse it by throwing, one records the baseline after the commit, and
 * one shapes the success body. The installed callbacks are the only shared state, and a mutex
 * guards them.
 */
#include "quorvel/workers/render/overrides.h"

#include "core/atomicio.h"
#include "core/log.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/capture/previews.h"
#include "quorvel/project/open/context.h"
#include "quorvel/project/registry/registry.h"
#include "quorvel/workers/render/panel_door.h"
#include "quorvel/workers/pool/pool.h"
#include "quorvel/workers/render/sourceadmit.h"
#include "quorvel/workers/wire/worker_error.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <regex>
#include <set>

namespace quorvel::overrides {

namespace fs = std::filesystem;
namespace sa = quorvel::sourceadmit;

namespace {

// Guards `g_services`. It is not recursive, so code holding it must not call `services()` or
// `set_services()`.
std::mutex g_lock;
std::optional<Services> g_services;

[[noreturn]] void write_back_unavailable(const WriteBackRequest&) {
  throw Error("write_back_persist_failed", "写回功能在当前引擎中不可用：写回已取消，原文件未做任何改动。", 409,
              Json{{"reason", "write_back_unavailable"}});
}

// axes_N and axes_N.rest: (N, rest) or nothing.
std::optional<std::pair<long, std::string>> axes_gid(const std::string& gid) {
  // "axes_2.title" gives (2, ".title") and "axes_12" gives (12, ""). An empty rest therefore marks
  // the axes itself, and anything else an element inside it.
  static const std::regex re(R"(^axes_(\d+)(\..*)?$)");
  std::smatch m;
  if (!std::regex_match(gid, m, re)) return std::nullopt;
  try {
    return std::make_pair(std::stol(m[1].str()), m[2].matched ? m[2].str() : std::string());
  } catch (const std::exception&) {
    // The pattern admits any number of digits, so `std::stol` can overflow; such an id is treated
    // as not belonging to an axes.
    return std::nullopt;
  }
}

}  // namespace

// Builds the worker first if needed, so the call can take as long as a build and passes on its
// failure. `worker` must not be null. A manifest file that cannot be read ends in a
// `runtime_error`.
Json manifest_of(const Worker& worker, const std::string& stem) {
  if (!worker->built) worker->ensure_built();
  fs::path p = previews::usable_preview_path(worker->out_dir, stem, ".json");
  auto text = atomicio::try_read_file(p);
  if (!text) throw std::runtime_error("manifest of " + stem + " is not published");
  return core::parse_json(*text);
}

Json axes_info(const Json& manifest) {
  // Keyed by number so that the result is in numeric order, with axes_10 after axes_2. The output
  // holds positions, not numbers: axes_1 and axes_3 alone become entries 0 and 1.
  std::map<long, Json> by_number;
  auto slot = [&](long n) -> Json& {
    auto it = by_number.find(n);
    if (it == by_number.end())
      it = by_number.emplace(n, Json{{"bbox", nullptr}, {"texts", Json::array()}, {"n", 0}}).first;
    return it->second;
  };
  const Json elements = manifest.is_object() ? manifest.value("elements", Json::array()) : Json::array();
  if (!elements.is_array()) return Json::array();
  for (const auto& el : elements) {
    if (!el.is_object() || !el.value("gid", Json()).is_string()) continue;
    auto g = axes_gid(el["gid"]);
    if (!g) continue;
    // Creates the entry on first sight, so the axes and its children may come in either order. If
    // only children appear, `bbox` stays null.
    Json& s = slot(g->first);
    if (g->second.empty()) {
      s["bbox"] = el.value("bbox", Json());
      continue;
    }
    // Counts every element inside the axes, editable or not, since the count is part of what
    // `best_offset` compares.
    s["n"] = s["n"].get<long>() + 1;
    const Json editable = el.value("editable", Json::array());
    if (!editable.is_array()) continue;
    for (const auto& f : editable) {
      if (!f.is_object() || f.value("prop", Json()) != "text") continue;
      Json v = f.value("value", Json());
      if (!v.is_string() || v.get<std::string>().empty()) continue;
      // Each text is kept once per axes, in order of first appearance.
      bool seen = false;
      for (const auto& t : s["texts"]) seen = seen || t == v;
      if (!seen) s["texts"].push_back(v);
    }
  }
  Json out = Json::array();
  for (auto& [n, s] : by_number) out.push_back(s);
  return out;
}

// Slides the shorter list along the longer one and returns the start with the best score. With
// texts A, B, C against B, C and equal counts, offset 0 scores 0 and offset 1 scores 20, so the
// result is 1. Lists of equal length, or a `shorter` that is in fact longer, give 0.
long best_offset(const Json& longer, const Json& shorter) {
  if (!longer.is_array() || !shorter.is_array() || shorter.size() >= longer.size()) return 0;
  long best = 0;
  double best_score = -INFINITY;
  for (size_t o = 0; o + shorter.size() <= longer.size(); ++o) {
    double score = 0;
    for (size_t j = 0; j < shorter.size(); ++j) {
      const Json& a = longer[o + j];
      const Json& b = shorter[j];
      std::set<std::string> ta, tb;
      for (const auto& t : a["texts"]) ta.insert(t.get<std::string>());
      for (const auto& t : b["texts"]) tb.insert(t.get<std::string>());
      long shared = 0;
      for (const auto& t : ta) shared += tb.count(t);
      // A shared text weighs as much as a difference of ten elements, so the counts mainly decide
      // between axes whose texts do not tell them apart.
      score += 10.0 * shared - std::abs(a["n"].get<double>() - b["n"].get<double>());
    }
    // The strict comparison keeps the lowest offset on a tie.
    if (score > best_score) {
      best_score = score;
      best = static_cast<long>(o);
    }
  }
  return best;
}

// Keeps the point's relative place in its box. Point (0.3, 0.5) in [0.1, 0.1, 0.4, 0.8] lies
// halfway both ways, so in [0.5, 0.2, 0.4, 0.6] it becomes (0.7, 0.5). Boxes are x, y, width,
// height; since `axes_info` can leave a box null, callers must check before passing one.
std::pair<Json, bool> remap_point(const Json& point, const Json& source_box, const Json& target_box) {
  double px = point.at(0).get<double>(), py = point.at(1).get<double>();
  double sx = source_box[0], sy = source_box[1], sw = source_box[2], sh = source_box[3];
  double dx = target_box[0], dy = target_box[1], dw = target_box[2], dh = target_box[3];
  // A box without width or height has no relative position, so the middle is used instead of
  // dividing by zero.
  double rx = sw == 0 ? 0.5 : (px - sx) / sw;
  double ry = sh == 0 ? 0.5 : (py - sy) / sh;
  double x = dx + rx * dw, y = dy + ry * dh;
  // Tested before clamping and against 0 to 1, not the clamp limits: 1.1 becomes 0.98 with the
  // flag set, while 0.99 also becomes 0.98 but with the flag false.
  bool outside = x < 0 || x > 1 || y < 0 || y > 1;
  auto clamp = [](double v) { return std::min(0.98, std::max(0.02, v)); };
  return {Json::array({clamp(x), clamp(y)}), outside};
}

Services default_services() {
  Services s;
  s.load_baked = [] { return Json::object(); };
  s.append_baked = [](const std::string&, const Json&, const Json&) {};
  s.write_source_files = [](const WriteBackRequest& r) -> Json { write_back_unavailable(r); };
  s.write_back_error_response = [](std::exception_ptr) { return std::optional<std::pair<int, Json>>(); };
  s.manifest_of = manifest_of;
  s.axes_info = axes_info;
  s.best_offset = best_offset;
  s.remap_point = remap_point;
  return s;
}

// Returns a copy, so callbacks run outside the lock and a later `set_services` does not affect a
// caller already holding its set.
Services services() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_services) g_services = default_services();
  return *g_services;
}

void set_services(const Services& in) {
  // Empty members are filled from the defaults, not from the set installed before. To change one
  // callback and keep the others, start from `services()`.
  Services s = in, d = default_services();
  if (!s.load_baked) s.load_baked = d.load_baked;
  if (!s.append_baked) s.append_baked = d.append_baked;
  if (!s.write_source_files) s.write_source_files = d.write_source_files;
  if (!s.write_back_error_response) s.write_back_error_response = d.write_back_error_response;
  if (!s.manifest_of) s.manifest_of = d.manifest_of;
  if (!s.axes_info) s.axes_info = d.axes_info;
  if (!s.best_offset) s.best_offset = d.best_offset;
  if (!s.remap_point) s.remap_point = d.remap_point;
  std::lock_guard<std::mutex> g(g_lock);
  g_services = s;
}

std::optional<std::string> record_baked(const std::string& stem, const Json& patches, const Json& files) {
  try {
    services().append_baked(stem, patches, files);
    return std::nullopt;
  } catch (const std::exception& e) {
    log::error("quorvel.http", "写回已完成，但写回历史没能保存: %s: %s", stem, e.what());
    return std::string("文件已写回，但写回历史没能保存：") + e.what();
  }
}

Json write_back_response(const Json& result, const Json& extra, const std::optional<std::string>& warning) {
  Json out = Json::object();
  out["updated"] = result.value("updated", Json::array());
  // The answer always holds a string here: a missing value becomes "", and a value of another type
  // becomes its compact JSON text.
  Json backup = result.value("backup_dir", Json(""));
  out["backup_dir"] = backup.is_string() ? backup : Json(core::dump_compact(backup));
  out["warnings"] = Json::array();
  if (warning) out["warnings"].push_back(*warning);
  for (const char* k : {"patch_hash", "source_sha1", "manifest_hash", "verification"})
    out[k] = result.value(k, Json());
  // Extra keys come after the result's and replace those of the same name, `warnings` included. A
  // non-empty `post_check` is written later still and wins over an extra one.
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) out[k] = v;
  Json post = result.value("post_check", Json(""));
  if (!(post.is_string() && post.get<std::string>().empty()) && !post.is_null()) out["post_check"] = post;
  return out;
}

void refuse_write_back_forbidden() {
  Json settings = config::project_settings(http::require_project().string());
  auto it = settings.find("allow_write_back");
  // Only an explicit boolean false refuses; a missing setting or one of another type lets the
  // write-back go on.
  if (it != settings.end() && it->is_boolean() && !it->get<bool>())
    throw Error("write_back_disabled", "该项目已设为只读：不允许写回原始文件（可在项目设置中恢复可写）", 403);
}

void refuse_write_back_format(const fs::path& file) {
  std::string ext = core::to_lower_ascii(file.extension().string());
  if (ext == ".pdf" || ext == ".png") return;
  // Drops the leading dot, so "fig.tiff" is reported as "TIFF". The empty case is split off
  // because `substr(1)` throws on an empty string.
  std::string fmt = ext.empty() ? std::string() : ext.substr(1);
  for (char& c : fmt) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  throw Error("write_back_format_unsupported", "写回只支持 PDF / PNG 素材，这张是 " + fmt, 400,
              Json{{"format", fmt}});
}

bool has_edit_baseline(const fs::path& file) {
  auto panel = panel_door::disk_panel(file);
  Json table = services().load_baked();
  if (!table.is_object() || !table.contains(panel.stem)) return false;
  Json versions = table[panel.stem].value("versions", Json::array());
  if (!versions.is_array() || versions.empty()) return false;
  // Only the newest version counts: if its patches are empty, the answer is false even when
  // earlier versions had some.
  Json last = versions.back().value("patches", Json::array());
  return last.is_array() && !last.empty();
}


}  // namespace quorvel::overrides
