#include "quorvel/publication/interference.h"

#include "core/parallel.h"
#include "core/strutil.h"
#include "quorvel/publication/manifestread.h"
#include "quorvel/publication/profiles.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <unordered_map>

namespace quorvel::interference {

namespace {

using issue::fixed;
using issue::rounded;

using manifestread::get;
const Json& prop(const Json& element, const char* name) { return manifestread::field(element, name); }

std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

template <size_t N>
bool in(const char* const (&set)[N], const std::string& s) {
  return profiles::member_of(set, s);
}

std::optional<Rect> rect_of(const Json& v) {
  if (!v.is_array() || v.size() != 4) return std::nullopt;
  double b[4];
  for (size_t i = 0; i < 4; ++i) {
    if (!v[i].is_number()) return std::nullopt;
    b[i] = v[i].get<double>();
    if (!std::isfinite(b[i])) return std::nullopt;
  }
  return Rect{b[0], b[1], b[0] + b[2], b[1] + b[3]};
}

bool intersects(const Rect& a, const Rect& b) {
  return std::min(a[2], b[2]) - std::max(a[0], b[0]) > 0 && std::min(a[3], b[3]) - std::max(a[1], b[1]) > 0;
}

bool contains(const Rect& outer, const Rect& inner) {
  return outer[0] <= inner[0] && outer[1] <= inner[1] && outer[2] >= inner[2] && outer[3] >= inner[3];
}

// The overlap in millimetres when it counts (at least MIN_OVERLAP_MM in
// both directions).
std::optional<std::pair<double, double>> overlap_mm(const Rect& a, const Rect& b, double W, double H) {
  const double ow = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  const double oh = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  if (!(ow > 0) || !(oh > 0)) return std::nullopt;
  const double w = ow * W, h = oh * H;
  if (w < MIN_OVERLAP_MM || h < MIN_OVERLAP_MM) return std::nullopt;
  return std::make_pair(w, h);
}

std::string severity(const Json& profile, const char* id) {
  if (!profile.is_object() || profile.empty()) return profiles::DEFAULT_SEVERITY;
  return profiles::severity_of(profile, id);
}

struct Elem {
  size_t index;  // manifest order
  std::string gid, role, label;
  Rect rect;
};

std::string label_of(const Json& el, const std::string& gid) {
  const Json& l = get(el, "label");
  if (l.is_string() && !l.get<std::string>().empty()) return l.get<std::string>();
  return gid;
}

// Objects and lists of the findings are put together member by member: a
// dense figure has tens of thousands of findings, and the brace-list form
// of the JSON library copies and inspects every value first.
Json pair_of(Json a, Json b) {
  Json::array_t list;
  list.reserve(2);
  list.push_back(std::move(a));
  list.push_back(std::move(b));
  return Json(std::move(list));
}

Json overlap_detail(double w, double h, const std::string& role_a, const std::string& role_b) {
  Json::object_t d;
  d.reserve(5);
  d.emplace_back("overlap_mm", pair_of(rounded(w, 3), rounded(h, 3)));
  d.emplace_back("overlap_mm2", rounded(w * h, 3));
  d.emplace_back("certain", true);
  d.emplace_back("basis", "bbox");
  d.emplace_back("roles", pair_of(role_a, role_b));
  return Json(std::move(d));
}

// The params of an overlap: the two gids and the two sizes.
Json overlap_params(const std::string& a, const std::string& b, std::string w, std::string h) {
  Json::object_t p;
  p.reserve(4);
  p.emplace_back("a", a);
  p.emplace_back("b", b);
  p.emplace_back("w", std::move(w));
  p.emplace_back("h", std::move(h));
  return Json(std::move(p));
}

// A uniform grid over the bounding box of some rectangles, its cells about
// the size of their average (at most `most` cells a side).
struct GridFrame {
  double minx = 0, miny = 0, spanx = 1, spany = 1;
  long nx = 1, ny = 1;
  GridFrame(const std::vector<Rect>& rects, long most) {
    if (rects.empty()) return;
    minx = miny = INFINITY;
    double maxx = -INFINITY, maxy = -INFINITY, sw = 0, sh = 0;
    for (const Rect& r : rects) {
      minx = std::min(minx, r[0]);
      miny = std::min(miny, r[1]);
      maxx = std::max(maxx, r[2]);
      maxy = std::max(maxy, r[3]);
      sw += std::max(0.0, r[2] - r[0]);
      sh += std::max(0.0, r[3] - r[1]);
    }
    const double n = static_cast<double>(rects.size());
    spanx = std::max(maxx - minx, 1e-12);
    spany = std::max(maxy - miny, 1e-12);
    nx = std::clamp<long>(static_cast<long>(spanx / std::max(sw / n, spanx / most)), 1, most);
    ny = std::clamp<long>(static_cast<long>(spany / std::max(sh / n, spany / most)), 1, most);
  }
  long cx(double x) const { return std::clamp<long>(static_cast<long>((x - minx) / spanx * nx), 0, nx - 1); }
  long cy(double y) const { return std::clamp<long>(static_cast<long>((y - miny) / spany * ny), 0, ny - 1); }
};

// Candidate pairs (i < j) of rectangles that meet with positive area, by a
// uniform grid over their bounding box: each pair is produced once, in the
// cell that holds the top-left corner of its intersection.
std::vector<std::pair<uint32_t, uint32_t>> meeting_pairs(const std::vector<Rect>& rects) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  const size_t n = rects.size();
  if (n < 2) return out;
  const GridFrame grid(rects, 4096);
  auto cx = [&](double x) { return grid.cx(x); };
  auto cy = [&](double y) { return grid.cy(y); };
  std::unordered_map<uint64_t, std::vector<uint32_t>> cells;
  cells.reserve(n * 2);
  for (uint32_t i = 0; i < n; ++i) {
    const Rect& r = rects[i];
    if (!(r[2] > r[0]) || !(r[3] > r[1])) continue;  // no area: meets nothing
    for (long x = cx(r[0]); x <= cx(r[2]); ++x)
      for (long y = cy(r[1]); y <= cy(r[3]); ++y) cells[static_cast<uint64_t>(x) * 4096u + y].push_back(i);
  }
  for (const auto& [key, members] : cells) {
    const long x = static_cast<long>(key / 4096u), y = static_cast<long>(key % 4096u);
    for (size_t a = 0; a < members.size(); ++a)
      for (size_t b = a + 1; b < members.size(); ++b) {
        const Rect& p = rects[members[a]];
        const Rect& q = rects[members[b]];
        if (!intersects(p, q)) continue;
        if (cx(std::max(p[0], q[0])) != x || cy(std::max(p[1], q[1])) != y) continue;
        out.emplace_back(std::min(members[a], members[b]), std::max(members[a], members[b]));
      }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The plot areas that a box meets with positive area, found through a
// uniform grid sized to the areas themselves, so that every text looks at
// the few areas near it instead of all of them.
class AreaGrid {
 public:
  explicit AreaGrid(const std::vector<Rect>& rects) : rects_(rects), frame_(rects, 256) {
    if (rects.empty()) return;
    cells_.resize(static_cast<size_t>(frame_.nx * frame_.ny));
    for (uint32_t i = 0; i < rects.size(); ++i) {
      const Rect& r = rects[i];
      if (!(r[2] > r[0]) || !(r[3] > r[1])) continue;  // no area: meets nothing
      for (long x = frame_.cx(r[0]); x <= frame_.cx(r[2]); ++x)
        for (long y = frame_.cy(r[1]); y <= frame_.cy(r[3]); ++y) cells_[cell(x, y)].push_back(i);
    }
  }

  // The areas that `q` meets, in their own order.
  const std::vector<uint32_t>& meeting(const Rect& q) {
    found_.clear();
    if (cells_.empty() || !(q[2] > frame_.minx) || !(q[3] > frame_.miny) || !(q[0] < frame_.minx + frame_.spanx) ||
        !(q[1] < frame_.miny + frame_.spany))
      return found_;
    for (long x = frame_.cx(q[0]); x <= frame_.cx(q[2]); ++x)
      for (long y = frame_.cy(q[1]); y <= frame_.cy(q[3]); ++y)
        for (uint32_t i : cells_[cell(x, y)])
          if (intersects(rects_[i], q)) found_.push_back(i);
    std::sort(found_.begin(), found_.end());
    found_.erase(std::unique(found_.begin(), found_.end()), found_.end());
    return found_;
  }

 private:
  size_t cell(long x, long y) const { return static_cast<size_t>(x * frame_.ny + y); }

  const std::vector<Rect>& rects_;
  GridFrame frame_;
  std::vector<std::vector<uint32_t>> cells_;
  std::vector<uint32_t> found_;
};

bool point_in(const Rect& r, double x, double y) { return x >= r[0] && x <= r[2] && y >= r[1] && y <= r[3]; }

// Liang-Barsky: whether the segment meets the rectangle (touching counts).
bool segment_hits(const Rect& r, double x0, double y0, double x1, double y1) {
  const double dx = x1 - x0, dy = y1 - y0;
  double t0 = 0, t1 = 1;
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {x0 - r[0], r[2] - x0, y0 - r[1], r[3] - y0};
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0) return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0)
      t0 = std::max(t0, t);
    else
      t1 = std::min(t1, t);
  }
  return t0 <= t1;
}

bool segments_hit_rect(const Json& paths, const Rect& r) {
  for (const Json& path : paths) {
    const Json& pts = get(path, "points");
    if (!pts.is_array()) continue;
    std::vector<std::pair<double, double>> kept;
    for (const Json& p : pts) {
      if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) continue;
      const double x = p[0].get<double>(), y = p[1].get<double>();
      if (std::isfinite(x) && std::isfinite(y)) kept.emplace_back(x, y);
    }
    if (kept.size() == 1) {
      if (point_in(r, kept[0].first, kept[0].second)) return true;
      continue;
    }
    for (size_t i = 0; i + 1 < kept.size(); ++i)
      if (segment_hits(r, kept[i].first, kept[i].second, kept[i + 1].first, kept[i + 1].second)) return true;
    const Json& closed = get(path, "closed");
    if (closed.is_boolean() && closed.get<bool>() && kept.size() > 2 &&
        segment_hits(r, kept.back().first, kept.back().second, kept[0].first, kept[0].second))
      return true;
  }
  return false;
}

Issue make(const std::string& severity, const char* id, std::string text, const char* key, Json params,
           const std::string& panel_id, std::vector<std::string> gids, Json detail) {
  Issue i;
  i.id = id;
  i.severity = severity;
  i.text = std::move(text);
  i.message = issue::Message{key, std::move(params)};
  i.object_ids = {panel_id};
  i.gids = std::move(gids);
  i.detail = std::move(detail);
  return i;
}

double size_entry(const Json& size, size_t i) {
  if (!size.is_array() || size.size() <= i || !size[i].is_number()) return 0;
  const double v = size[i].get<double>();
  return std::isfinite(v) ? v : 0;
}

}  // namespace

bool is_visible(const Json& element) {
  const Json& v = prop(element, "visible");
  return !(v.is_boolean() && !v.get<bool>());
}

std::optional<Rect> visible_rect(const Json& element) {
  if (!is_visible(element)) return std::nullopt;
  auto box = rect_of(get(element, "bbox"));
  if (!box) return std::nullopt;
  if (const auto clip = rect_of(get(element, "clip_bbox"))) {
    if (!intersects(*box, *clip)) return std::nullopt;
    box = Rect{std::max((*box)[0], (*clip)[0]), std::max((*box)[1], (*clip)[1]), std::min((*box)[2], (*clip)[2]),
               std::min((*box)[3], (*clip)[3])};
  }
  return box;
}

std::string owner_axes(const std::string& gid) {
  if (!core::starts_with(gid, "axes_")) return "";
  const size_t dot = gid.find('.');
  return dot == std::string::npos ? gid : gid.substr(0, dot);
}

std::string legend_of(const std::string& gid) {
  const size_t dot = gid.rfind('.');
  if (dot == std::string::npos) return "";
  if (!core::starts_with(std::string_view(gid).substr(dot + 1), "texts_")) return "";
  const std::string rest = gid.substr(0, dot);
  if (core::ends_with(rest, ".legend") || rest.find("legend_") != std::string::npos) return rest;
  return "";
}

bool is_top_level_axes(const Json& element) {
  const std::string role = text_of(get(element, "role"));
  if (role != "axes" && role != "axes3d") return false;
  const Json& ed = get(element, "editable");
  if (!ed.is_array()) return false;
  for (const Json& e : ed)
    if (e.is_object() && text_of(get(e, "prop")) == "position") return !get(e, "value").is_null();
  return false;
}

std::vector<Issue> detect(const Json& manifest, const Json& profile, const std::string& panel_id) {
  std::vector<Issue> overlaps, over_axes, legends;
  const Json& size = get(manifest, "size_mm");
  const double W = size_entry(size, 0), H = size_entry(size, 1);
  if (!(W > 0) || !(H > 0)) return {};
  const Json& elements = get(manifest, "elements");
  if (!elements.is_array()) return {};

  std::vector<Elem> texts, areas, legend_elems;
  std::unordered_map<std::string, std::vector<Elem>> data_by_owner;
  std::unordered_map<std::string, Rect> raw_axes;
  std::unordered_map<size_t, const Json*> by_index;
  for (size_t i = 0; i < elements.size(); ++i) {
    const Json& el = elements[i];
    if (!el.is_object()) continue;
    const Json& g = get(el, "gid");
    const std::string gid = g.is_string() ? g.get<std::string>() : "";
    const std::string role = text_of(get(el, "role"));
    if (role == "axes" || role == "axes3d")
      if (const auto raw = rect_of(get(el, "bbox")); raw && !raw_axes.count(gid)) raw_axes[gid] = *raw;
    const auto vr = visible_rect(el);
    if (!vr) continue;
    Elem e{i, gid, role, label_of(el, gid), *vr};
    by_index[i] = &el;
    if (in(TEXT_ROLES, role)) texts.push_back(e);
    if (is_top_level_axes(el)) areas.push_back(e);
    if (role == "legend" && !owner_axes(gid).empty()) legend_elems.push_back(e);
    if (in(DATA_ROLES, role)) data_by_owner[owner_axes(gid)].push_back(e);
  }
  std::stable_sort(texts.begin(), texts.end(), [](const Elem& a, const Elem& b) { return a.gid < b.gid; });

  // A check's severity is the profile's, the same for every finding.
  const std::string overlap_severity = severity(profile, CHECK_TEXT_OVERLAP);
  const std::string over_axes_severity = severity(profile, CHECK_TEXT_OVER_AXES);
  const std::string legend_severity = severity(profile, CHECK_LEGEND_OVER_DATA);

  // Text over text.
  std::vector<Rect> rects;
  rects.reserve(texts.size());
  for (const Elem& t : texts) rects.push_back(t.rect);
  const auto pairs = meeting_pairs(rects);
  auto find_overlaps = [&](size_t from, size_t to, std::vector<Issue>& into) {
    into.reserve(to - from);
    for (size_t k = from; k < to; ++k) {
      const auto [i, j] = pairs[k];
      const Elem& a = texts[i];
      const Elem& b = texts[j];
      const std::string la = legend_of(a.gid), lb = legend_of(b.gid);
      if (!la.empty() && la == lb) continue;
      if ((!la.empty() && la == b.gid) || (!lb.empty() && lb == a.gid)) continue;
      const auto ov = overlap_mm(a.rect, b.rect, W, H);
      if (!ov) continue;
      const auto [w, h] = *ov;
      const std::string fw = fixed(w, 1), fh = fixed(h, 1);
      std::string text;
      text.reserve(64 + a.label.size() + b.label.size());
      text.append("文字互相重叠 ").append(fw).append("×").append(fh).append(" mm（").append(a.label).append(" 与 ");
      text.append(b.label).append("）");
      into.push_back(make(overlap_severity, CHECK_TEXT_OVERLAP, std::move(text), "textOverlap",
                          overlap_params(a.gid, b.gid, fw, fh), panel_id, {a.gid, b.gid},
                          overlap_detail(w, h, a.role, b.role)));
    }
  };
  // Many candidate pairs are judged in a few parts side by side, joined in
  // order.
  const size_t parts = pairs.size() >= 8192 ? std::clamp<size_t>(core::usable_cpus(), 1, 8) : 1;
  if (parts == 1) {
    find_overlaps(0, pairs.size(), overlaps);
  } else {
    const size_t n = pairs.size();
    std::vector<std::vector<Issue>> found(parts);
    std::vector<std::future<void>> jobs;
    for (size_t p = 1; p < parts; ++p)
      jobs.push_back(std::async(std::launch::async, [&, p] {
        find_overlaps(n / parts * p, p + 1 == parts ? n : n / parts * (p + 1), found[p]);
      }));
    find_overlaps(0, n / parts, found[0]);
    for (auto& job : jobs) job.get();
    size_t total = 0;
    for (const auto& f : found) total += f.size();
    overlaps.reserve(total);
    for (auto& f : found) overlaps.insert(overlaps.end(), std::make_move_iterator(f.begin()), std::make_move_iterator(f.end()));
  }

  // Decoration text over a foreign plot area: only the areas a text meets
  // can take part (a finding needs an overlap of positive area).
  std::vector<Rect> area_rects;
  area_rects.reserve(areas.size());
  for (const Elem& a : areas) area_rects.push_back(a.rect);
  AreaGrid area_grid(area_rects);
  for (const Elem& t : texts) {
    if (!in(DECORATION_ROLES, t.role) && t.role != "legend") continue;
    const std::string own = owner_axes(t.gid);
    const auto own_raw = own.empty() ? raw_axes.end() : raw_axes.find(own);
    for (const uint32_t k : area_grid.meeting(t.rect)) {
      const Elem& area = areas[k];
      if (area.gid == own) continue;
      if (own_raw != raw_axes.end()) {
        const auto ar = raw_axes.find(area.gid);
        const Rect area_raw = ar != raw_axes.end() ? ar->second : area.rect;
        if (contains(own_raw->second, area_raw) || contains(area_raw, own_raw->second)) continue;
      }
      const auto ov = overlap_mm(t.rect, area.rect, W, H);
      if (!ov) continue;
      const auto [w, h] = *ov;
      const std::string fw = fixed(w, 1), fh = fixed(h, 1);
      over_axes.push_back(make(over_axes_severity, CHECK_TEXT_OVER_AXES,
                               t.label + " 压进了 " + area.label + " 的绘图区 " + fw + "×" + fh + " mm",
                               "textOverAxes",
                               overlap_params(t.gid, area.gid, fw, fh), panel_id,
                               {t.gid, area.gid}, overlap_detail(w, h, t.role, "axes")));
    }
  }

  // Legend over the data of its own axes.
  for (const Elem& lg : legend_elems) {
    const auto it = data_by_owner.find(owner_axes(lg.gid));
    if (it == data_by_owner.end()) continue;
    std::vector<std::string> certain, risk;
    for (const Elem& d : it->second) {
      if (!intersects(d.rect, lg.rect)) continue;
      const Json& geo = get(*by_index[d.index], "geometry");
      const Json& paths = get(geo, "paths");
      if (geo.is_object() && paths.is_array() && !in(BBOX_BASIS_ROLES, d.role)) {
        if (segments_hit_rect(paths, lg.rect)) certain.push_back(d.gid);
      } else {
        risk.push_back(d.gid);
      }
    }
    if (certain.empty() && risk.empty()) continue;
    const bool is_certain = !certain.empty();
    const std::vector<std::string>& targets = is_certain ? certain : risk;
    std::vector<std::string> first4(targets.begin(), targets.begin() + std::min<size_t>(4, targets.size()));
    const std::string joined = core::join(first4, "、");
    std::vector<std::string> gids{lg.gid};
    gids.insert(gids.end(), targets.begin(), targets.end());
    const Rect& r = lg.rect;
    legends.push_back(make(
        legend_severity, CHECK_LEGEND_OVER_DATA,
        is_certain ? "图例压住了数据（" + joined + "）" : "图例可能压住数据（只有包围盒相交，量不到几何：" + joined + "）",
        is_certain ? "legendOverData" : "legendOverDataRisk",
        Json{{"legend", lg.gid}, {"targets", joined}, {"count", std::to_string(targets.size())}}, panel_id,
        std::move(gids),
        Json{{"certain", is_certain},
             {"basis", is_certain ? "geometry" : "bbox"},
             {"targets", targets},
             {"risk_only", is_certain ? Json(risk) : Json::array()},
             {"legend_rect_mm", Json::array({rounded(r[0] * W, 3), rounded(r[1] * H, 3), rounded((r[2] - r[0]) * W, 3),
                                             rounded((r[3] - r[1]) * H, 3)})}}));
  }

  std::vector<Issue> out = std::move(overlaps);
  out.insert(out.end(), std::make_move_iterator(over_axes.begin()), std::make_move_iterator(over_axes.end()));
  out.insert(out.end(), std::make_move_iterator(legends.begin()), std::make_move_iterator(legends.end()));
  return out;
}

namespace {

std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return core::dump_compact(v);
}

std::optional<double> measure_of(const Json& detail) {
  for (const char* key : {"overlap_mm2", "overflow_mm", "count"}) {
    const Json& v = get(detail, key);
    if (v.is_number() && std::isfinite(v.get<double>())) return v.get<double>();
  }
  const Json& t = get(detail, "targets");
  if (t.is_array()) return static_cast<double>(t.size());
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::vector<std::string>> issue_key(const Issue& issue) {
  std::vector<std::string> gids = issue.gids;
  std::sort(gids.begin(), gids.end());
  return {issue.id, gids};
}

std::pair<std::string, std::vector<std::string>> issue_key(const Json& issue) {
  std::vector<std::string> gids;
  for (const Json& g : get(issue, "gids").is_array() ? get(issue, "gids") : Json::array()) gids.push_back(as_text(g));
  std::sort(gids.begin(), gids.end());
  return {as_text(get(issue, "id")), gids};
}

std::optional<double> measure(const Issue& issue) { return measure_of(issue.detail); }
std::optional<double> measure(const Json& issue) { return measure_of(get(issue, "detail")); }

}  // namespace quorvel::interference
