/*
 * Checks a page spec against a publication profile and turns the hits into a list of issues, which
 * it can also summarize or write as an indented JSON report. run drives the checks for the page,
 * the panels, the canvas texts and the placement, and each of them feeds one Sink that merges hits
 * of the same check id. Issues come out in the order of their first hit, so the order of the calls
 * is visible in the result. Absent values mostly fall back to defaults or switch a rule off, while
 * values of a wrong shape often raise PreflightError. summary_of builds the summary as a Json
 * value, and report_into writes the same structure directly as text, so the two have to change
 * together.
 */
#include "quorvel/publication/preflight.h"

#include "core/parallel.h"
#include "core/strutil.h"
#include "quorvel/publication/labelpattern.h"
#include "quorvel/publication/manifestread.h"
#include "quorvel/publication/profiles.h"
#include "quorvel/rendercore/text/glyphplan.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace quorvel::preflight {

namespace {

using issue::compact;
using issue::fixed;
using issue::Message;

using manifestread::field;
using manifestread::get;
using manifestread::num;

double num_or(const Json& v, double fallback) { return num(v).value_or(fallback); }

// Accepts a real JSON boolean only. is_false is not its opposite: for an absent value both give
// false, which is why an element without a visible prop counts as visible.
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }
bool is_false(const Json& v) { return v.is_boolean() && !v.get<bool>(); }

// Anything but a string becomes empty text, so comparisons with a role or a kind simply fail on
// malformed input instead of throwing.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
bool nonempty_text(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

// A value as text the way the checks quote it: a text as it is, anything
// else as its JSON form.
std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "None";
  return core::dump_compact(v);
}

// A gid as text: empty when absent.
std::string gid_of(const Json& element) {
  const Json& g = get(element, "gid");
  return g.is_null() ? std::string() : as_text(g);
}

// Returns a reference, either to the argument or to a shared empty array. The argument therefore
// has to outlive the loop over the result, and a temporary must first be stored in a named
// variable.
const Json& list_of(const Json& v) {
  static const Json empty = Json::array();
  return v.is_array() ? v : empty;
}

// Gives the axes part of a gid: axes_0.title and axes_0 both yield axes_0. A gid that does not
// start with axes_ yields empty text, so such elements share one group in check_panel_axes.
std::string axes_of(const std::string& gid) {
  if (!core::starts_with(gid, "axes_")) return "";
  const size_t dot = gid.find('.');
  return dot == std::string::npos ? gid : gid.substr(0, dot);
}

double r2(double v) { return issue::rounded(v, 2); }

std::string lower(const std::string& s) { return core::to_lower_unicode(s); }

// Matching is case-insensitive only if the other side goes through lower as well. Entries that are
// not text are dropped, and an absent list gives an empty set, which several callers read as a
// rule that is switched off.
std::set<std::string> lowered_set(const Json& list) {
  std::set<std::string> out;
  for (const Json& v : list_of(list))
    if (v.is_string()) out.insert(lower(v.get<std::string>()));
  return out;
}

std::unordered_set<std::string> hidden_legends(const Json& manifest) {
  std::unordered_set<std::string> out;
  for (const Json& el : list_of(get(manifest, "elements"))) {
    if (text_of(get(el, "role")) == "legend" && is_false(field(el, "visible"))) out.insert(as_text(get(el, "gid")));
  }
  return out;
}

// A legend entry can be marked visible while its legend is not, so for legend_text the owner is
// looked up too: axes_0.legend.texts_0 is not drawn when axes_0.legend is in the hidden set.
bool is_drawn(const Json& element, const std::unordered_set<std::string>& hidden) {
  if (is_false(field(element, "visible"))) return false;
  if (text_of(get(element, "role")) == "legend_text") {
    const std::string gid = text_of(get(element, "gid"));
    const size_t dot = gid.rfind('.');
    if (dot != std::string::npos && hidden.count(gid.substr(0, dot))) return false;
  }
  return true;
}

// The collector of one run: one issue per check id, in order of first hit;
// for ranked checks the worst hit words the issue.
class Sink {
 public:
  explicit Sink(const Json& profile) : profile_(profile) {}

  // Every hit adds its object ids and gids, but only the first hit or a strictly worse one sets
  // text, message and detail. A larger value of worse means a worse hit, so checks where small is
  // bad pass the negative: text of 6.5 pt and then 5 pt ranks as -6.5 and -5, and the issue ends
  // up quoting 5 pt.
  void add(const std::string& id, const std::string& text, Message message,
           const std::vector<std::string>& object_ids = {}, const std::vector<std::string>& gids = {},
           const Json& detail = nullptr, std::optional<double> worse = std::nullopt) {
    // The id is mapped to the index that the next entry will get, so a new entry has to be
    // appended before anything else touches entries_.
    auto [it, first] = index_.try_emplace(id, entries_.size());
    if (first) {
      Entry e;
      e.issue.id = id;
      e.issue.severity = profiles::severity_of(profile_, id);
      e.issue.text = text;
      e.issue.message = message;
      entries_.push_back(std::move(e));
    }
    Entry& e = entries_[it->second];
    for (const std::string& o : object_ids)
      if (e.seen_objects.insert(o).second) e.issue.object_ids.push_back(o);
    for (const std::string& g : gids)
      if (e.seen_gids.insert(g).second) e.issue.gids.push_back(g);
    bool new_worst = false;
    // A tie keeps the earlier wording, since the comparison is strict.
    if (worse && (!e.worst || *worse > *e.worst)) {
      e.worst = worse;
      new_worst = true;
    }
    // A repeated hit without a rank, or with a milder one, has done its work by adding the ids
    // above.
    if (!first && !new_worst) return;
    e.issue.text = text;
    e.issue.message = std::move(message);
    // Keys are overwritten one by one, so a key that a worse hit does not mention keeps its
    // earlier value.
    if (detail.is_object())
      for (auto d = detail.begin(); d != detail.end(); ++d) e.issue.detail[d.key()] = d.value();
  }

  // Moves the issues out of the entries, so the collector is spent afterwards and can be asked for
  // its result once.
  std::vector<Issue> result() {
    std::vector<Issue> out;
    out.reserve(entries_.size());
    for (Entry& e : entries_) out.push_back(std::move(e.issue));
    return out;
  }

 private:
  struct Entry {
    Issue issue;
    // The sets answer whether an id was already listed, and the vectors inside the issue keep the
    // order in which ids appeared.
    std::unordered_set<std::string> seen_objects, seen_gids;
    std::optional<double> worst;
  };
  // Held by reference: the profile must live as long as the collector, because severities are
  // looked up during add.
  const Json& profile_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<Entry> entries_;
};

Message msg(const char* key, Json params = Json::object()) { return Message{key, std::move(params)}; }

// ---------------------------------------------------------------- page

std::string label_part(const Json& col, const char* lang) {
  // Tries the label in the wanted language, then a plain text label, then the id of the column, so
  // the messages have a name even for a sparse profile.
  const Json& label = get(col, "label");
  if (label.is_object() && get(label, lang).is_string()) return get(label, lang).get<std::string>();
  if (label.is_string()) return label.get<std::string>();
  return text_of(get(col, "id"));
}

// The width is wrong only when it misses all exact columns. With columns of 90 and 180 mm and a
// tolerance of 0.5, a page of 90.4 passes and one of 91 is reported together with both columns.
// The aspect ratio is judged separately and can add a second issue.
void check_page(const Json& spec, const Json& profile, Sink& sink) {
  const Json& page = get(spec, "page");
  const double w = num_or(get(page, "w_mm"), 0), h = num_or(get(page, "h_mm"), 0);
  const Json& widths = get(profile, "widths_mm");
  const double tol = num_or(get(widths, "tolerance_mm"), DEFAULT_WIDTH_TOLERANCE_MM);

  struct Column {
    std::string id, zh, en;
    double width;
  };
  std::vector<Column> exact;
  // Kept in a named variable because the loop below holds references into it.
  const Json columns_all = profiles::derive_page_columns(profile);
  for (const Json& col : list_of(columns_all)) {
    const Json& q = get(col, "qualifier");
    // A column without a qualifier counts as exact. One with any other qualifier, or without a
    // numeric width, is no width that the page could be required to match.
    const bool is_exact = q.is_null() || (q.is_string() && q.get<std::string>() == "exact");
    const auto width = num(get(col, "width_mm"));
    if (!is_exact || !width) continue;
    exact.push_back({text_of(get(col, "id")), label_part(col, "zh"), label_part(col, "en"), *width});
  }
  // The check for an empty list is needed: all_of is true for no elements, so a profile without
  // exact columns would otherwise flag each page.
  if (!exact.empty() &&
      std::all_of(exact.begin(), exact.end(), [&](const Column& c) { return std::fabs(w - c.width) > tol; })) {
    std::vector<std::string> zh, want, cols;
    Json columns = Json::array();
    for (const Column& c : exact) {
      zh.push_back(c.zh + " " + compact(c.width));
      want.push_back(compact(c.width));
      cols.push_back(c.zh + " (" + c.en + ") " + compact(c.width));
      columns.push_back(Json{{"id", c.id}, {"width_mm", c.width}});
    }
    const auto single = num(get(widths, "single")), dbl = num(get(widths, "double"));
    sink.add("page-width", "页面宽 " + compact(w) + "mm 不是规范里的栏宽（" + core::join(zh, " / ") + " mm）",
             msg("pageWidth", {{"actual", compact(w)}, {"want", core::join(want, "/")}, {"columns", core::join(cols, " / ")}}),
             {}, {},
             Json{{"page_w_mm", r2(w)},
                  {"single_mm", single ? Json(*single) : Json(nullptr)},
                  {"double_mm", dbl ? Json(*dbl) : Json(nullptr)},
                  {"column", nullptr},
                  {"columns", columns}});
  }

  const Json& ratios = get(profile, "allowed_aspect_ratios");
  // Written as a negated comparison so that a NaN size stops here as well. From here on the
  // division by h is valid.
  if (!ratios.is_array() || ratios.empty() || !(w > 0) || !(h > 0)) return;
  const double atol = num_or(get(profile, "aspect_tolerance"), DEFAULT_ASPECT_TOLERANCE);
  const double actual = w / h;
  std::optional<double> best;
  std::string best_name;
  std::vector<std::string> allowed;
  // A separate pass for the names, because the loop after it may return early and the message has
  // to list the allowed ratios completely. An entry with an id is named even if its sides are
  // unusable.
  for (const Json& r : ratios) {
    if (!r.is_object()) throw PreflightError("allowed aspect ratio is not an object");
    const auto rw = num(get(r, "w")), rh = num(get(r, "h"));
    std::string name;
    if (get(r, "id").is_string())
      name = get(r, "id").get<std::string>();
    else if (rw && rh)
      name = compact(*rw) + ":" + compact(*rh);
    if (!name.empty()) allowed.push_back(name);
  }
  for (const Json& r : ratios) {
    const auto rw = num(get(r, "w")), rh = num(get(r, "h"));
    // Skips entries that would divide by zero or give a target of zero, which is itself a divisor
    // in the next step.
    if (!rw || *rw == 0 || !rh || *rh == 0) continue;
    const double target = *rw / *rh;
    // The distance is relative to the target. A page of 100 by 70 is 1.429, which against 4:3 is
    // (1.429 - 1.333) / 1.333, about 0.071.
    const double dist = std::fabs(actual - target) / target;
    if (!best || dist < *best) {
      best = dist;
      best_name = get(r, "id").is_string() ? get(r, "id").get<std::string>() : compact(*rw) + ":" + compact(*rh);
    }
    // One fitting ratio settles the check, so the closest one found so far matters only when none
    // fits.
    if (dist <= atol) return;
  }
  if (!best) return;
  const std::string ratio = fixed(actual, 3), allowed_text = core::join(allowed, "、");
  sink.add("page-aspect",
           "页面比例 " + ratio + "（" + compact(w) + "×" + compact(h) + "mm）不在规范允许的 " + allowed_text + " 之内",
           msg("pageAspect", {{"ratio", ratio}, {"w", compact(w)}, {"h", compact(h)}, {"allowed", allowed_text}}), {}, {},
           Json{{"aspect", r2(actual)}, {"closest", best_name}});
}

// ---------------------------------------------------------------- panels

long long whole_number(const Json& v, const char* what) {
  // Absent values and booleans count as 0, which callers treat as nothing to report or no limit.
  // Fractions are cut towards zero, so 2.9 gives 2, and text or other types raise an error.
  if (v.is_null() || v.is_boolean()) return 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number()) {
    const double d = v.get<double>();
    // Converting a double beyond the range of long long is undefined behaviour, so infinities, NaN
    // and magnitudes above 9e18 are refused before the cast.
    if (!std::isfinite(d) || std::fabs(d) > 9e18) throw PreflightError(std::string(what) + " is no whole number");
    return static_cast<long long>(std::trunc(d));
  }
  throw PreflightError(std::string(what) + " is no whole number");
}

// The four states are independent, so one panel can raise all of them. Overrides are ranked by
// their number, so with several panels the wording names the largest count while all affected
// panels are listed.
void check_panel_state(const Json& panel, Sink& sink) {
  const std::string pid = text_of(get(panel, "id"));
  if (is_true(get(panel, "missing")))
    sink.add("missing-asset", "面板引用的素材文件不在当前图库中，导出会失败或出空白", msg("missingAsset"), {pid});
  if (nonempty_text(get(panel, "render_error")))
    sink.add("render-error", "面板最近一次渲染失败，导出前请先修复", msg("renderError"), {pid}, {},
             Json{{"error", core::utf8_prefix(get(panel, "render_error").get<std::string>(), 200)}});
  if (is_true(get(panel, "stale")))
    sink.add("stale-render", "面板的脚本已更新但尚未重建，导出的会是旧图", msg("staleRender"), {pid});
  const long long n = whole_number(get(panel, "unapplied_overrides"), "unapplied_overrides");
  if (n > 0)
    sink.add("unapplied-override", "面板有 " + std::to_string(n) + " 条图内修改尚未应用到渲染上，成图会与画布不一致",
             msg("unappliedOverride", {{"count", n}}), {pid}, {}, Json{{"count", n}}, static_cast<double>(n));
}

void check_panel_raster(const Json& panel, const Json& profile, Sink& sink) {
  const std::string pid = text_of(get(panel, "id"));
  const Json& rect = get(panel, "rect_mm");
  double placed = 0;
  if (!rect.is_null()) {
    // Only the width is read here, which is the third number, so three elements are enough at this
    // point.
    if (!rect.is_array() || rect.size() < 3) throw PreflightError("raster panel rect_mm needs three elements");
    placed = num_or(rect[2], 0);
  }
  const double min_dpi = num_or(get(profile, "min_raster_dpi"), DEFAULT_MIN_RASTER_DPI);
  const Json& px = get(panel, "px_w");
  std::optional<double> px_w;
  // Null or a boolean means the pixel width is unknown and the resolution is not judged. Any other
  // type that is not a number is an error.
  if (px.is_number())
    px_w = px.get<double>();
  else if (!px.is_null() && !px.is_boolean())
    throw PreflightError("raster panel px_w is not a number");
  // The width in mm is turned into inches: 1000 pixels placed 100 mm wide are 1000 / (100 / 25.4)
  // = 254 dpi. Without a positive placed width there is nothing to divide by.
  if (px_w && *px_w != 0 && placed > 0) {
    const double dpi = *px_w / (placed / 25.4);
    if (dpi < min_dpi) {
      // Ranked by the negative resolution, so among several panels the coarsest one words the
      // issue.
      sink.add("raster-dpi", "位图面板的等效分辨率 " + fixed(dpi, 0) + "dpi 低于规范的 " + compact(min_dpi) + "dpi",
               msg("rasterDpi", {{"dpi", std::to_string(static_cast<long long>(std::trunc(dpi + 0.5)))},
                                 {"min", compact(min_dpi)}}),
               {pid}, {}, Json{{"dpi", r2(dpi)}, {"min_dpi", min_dpi}}, -dpi);
    }
  }
  // Added for each raster panel whatever its resolution, since lettering inside a bitmap has no
  // sizes that could be read.
  sink.add("raster-text-not-verifiable",
           "位图面板内部的文字字号无法自动核验（没有矢量文字层），请人工确认其最终字号大于规范下限",
           msg("rasterTextNotVerifiable"), {pid});
}

// Reached for panels that are not raster and whose manifest is no object. It takes the place of
// the font, axes and clipping checks, which all read the manifest.
void check_missing_manifest(const Json& panel, Sink& sink) {
  sink.add("panel-text-not-verifiable",
           "矢量面板还没有引擎 manifest（未渲染 / 非脚本产物），图内文字字号与字体无法自动核验",
           msg("panelTextNotVerifiable"), {text_of(get(panel, "id"))});
}

// ---------------------------------------------------------------- typography

constexpr const char* WEIGHT_ROLES[] = {"text",  "title", "axis_label", "legend_text",
                                        "ticklabel", "ticks", "legend",     "colorbar"};

// The order of use matters: text is tested against floor first and against strict only if it
// passes, so one text is reported under one of the two ids.
struct Limits {
  double strict, floor, maximum;
};
// Both lower limits share the same fallback. In a profile that gives neither they coincide, and
// then the check for font-too-small has no range left to catch.
Limits limits_of(const Json& profile) {
  return {num_or(get(profile, "min_effective_font_size_pt"), profiles::FALLBACK_MIN_FONT_SIZE_PT),
          num_or(get(profile, "absolute_min_font_size_pt"), profiles::FALLBACK_MIN_FONT_SIZE_PT),
          num_or(get(profile, "max_font_size_pt"), DEFAULT_MAX_FONT_SIZE_PT)};
}

// The first matching entry wins. The pointer leads into the profile and is valid only as long as
// that profile is alive and unchanged.
const Json* first_advisory(const Json& profile, const char* role) {
  for (const Json& a : list_of(get(profile, "advisories"))) {
    if (text_of(get(a, "check")) == "font-size-recommended" && text_of(get(a, "role")) == role) return &a;
  }
  return nullptr;
}

// Runs before any size is compared, so an incomplete advisory raises an error even when the text
// at hand is large enough.
void check_advisory_fields(const Json& a) {
  if (!num(get(a, "value_pt"))) throw PreflightError("font-size advisory without value_pt");
  if (!get(a, "journal").is_string()) throw PreflightError("font-size advisory without journal");
  if (!get(a, "quote").is_string()) throw PreflightError("font-size advisory without quote");
}

// The threshold is the body minimum when there is one, otherwise the script minimum. With a body
// value of 7 and a script value of 5, text of 6 pt is advised against, and the 5 appears in the
// wording alone. This runs beside the hard limits, so a small text can raise both kinds of issue.
void advise_font(const Json& profile, double eff, Sink& sink, const std::vector<std::string>& object_ids,
                 const std::vector<std::string>& gids, double detail_eff) {
  const Json* body = first_advisory(profile, "body_min");
  const Json* script = first_advisory(profile, "script_min");
  const Json* lead = body ? body : script;
  if (!lead) return;
  if (body) check_advisory_fields(*body);
  if (script) check_advisory_fields(*script);
  const double threshold = num(get(*lead, "value_pt")).value();
  // The same tolerance as for the hard limits applies, so a size that is short by a rounding error
  // is accepted here too.
  if (!(eff < threshold - profiles::FONT_FLOOR_TOL_PT)) return;
  const std::string journal = get(*lead, "journal").get<std::string>();
  std::vector<std::string> quotes;
  if (body) quotes.push_back(get(*body, "quote").get<std::string>());
  if (script) quotes.push_back(get(*script, "quote").get<std::string>());
  const std::string quote = core::join(quotes, " … ");
  const std::string b = body ? compact(num(get(*body, "value_pt")).value()) : "";
  const std::string s = script ? compact(num(get(*script, "value_pt")).value()) : "";
  const char* key;
  std::string sentence;
  if (body && script) {
    key = "fontSizeAdvisedBoth";
    sentence = journal + " 说明 " + b + " pt 为正文最小字号，" + s + " pt 为上下标最小字号";
  } else if (body) {
    key = "fontSizeAdvisedBody";
    sentence = journal + " 说明 " + b + " pt 为正文最小字号";
  } else {
    key = "fontSizeAdvisedScript";
    sentence = journal + " 说明 " + s + " pt 为上下标最小字号";
  }
  sink.add("font-size-recommended", sentence + "（原文：" + quote + "）",
           msg(key, {{"journal", journal}, {"body", b}, {"script", s}, {"quote", quote}}), object_ids, gids,
           Json{{"effective_pt", r2(detail_eff)},
                {"body_min_pt", body ? get(*body, "value_pt") : Json(nullptr)},
                {"script_min_pt", script ? get(*script, "value_pt") : Json(nullptr)}},
           -eff);
}

std::string latin_of(const Json& profile) {
  const Json& l = get(get(profile, "font_family"), "latin");
  return l.is_string() ? l.get<std::string>() : "Times New Roman";
}
// Gives null where latin_of puts in a default name: the finished sentence needs some name, while
// the message parameters show that the profile names none.
Json want_of(const Json& profile) {
  const Json& l = get(get(profile, "font_family"), "latin");
  return l.is_string() ? l : Json(nullptr);
}

std::string chars_of(const Json& list) {
  std::string out;
  for (const Json& c : list) out += as_text(c);
  return out;
}

// Goes over the elements twice, sizes first and then family, glyphs and weight. Because issues are
// kept in order of their first hit, the size issues of a panel come before the others. A size is
// judged as it will be printed: 8 pt in a panel scaled by 0.75 counts as 6 pt.
void check_panel_fonts(const Json& panel, const Json& profile, Sink& sink) {
  const Json& manifest = get(panel, "manifest");
  if (!manifest.is_object()) return;
  const std::string pid = text_of(get(panel, "id"));
  const double scale = num_or(get(panel, "scale"), 1);
  const Limits lim = limits_of(profile);
  const double tol = profiles::FONT_FLOOR_TOL_PT;
  const auto hidden = hidden_legends(manifest);
  const Json& elements = list_of(get(manifest, "elements"));

  for (const Json& el : elements) {
    // The legend as a container is left out of the size checks, as its entries are elements of
    // their own and are measured one by one.
    if (!el.is_object() || !is_drawn(el, hidden) || text_of(get(el, "role")) == "legend") continue;
    const auto size = num(field(el, "fontsize"));
    if (!size) continue;
    const double eff = *size * scale;
    const std::vector<std::string> ids{pid}, gids{gid_of(el)};
    // The lower limit has to be tested first. The other way round, text under the floor would be
    // caught by the milder check.
    if (eff < lim.floor - tol) {
      sink.add("font-below-absolute-floor",
               "图内文字的最终有效字号 " + fixed(eff, 2) + "pt 低于绝对下限 " + compact(lim.floor) + "pt",
               msg("fontBelowFloor", {{"effective", fixed(eff, 2)}, {"floor", compact(lim.floor)}}), ids, gids,
               Json{{"effective_pt", r2(eff)}, {"floor_pt", lim.floor}}, -eff);
    } else if (eff < lim.strict - tol) {
      sink.add("font-too-small", "图内文字的最终有效字号 " + fixed(eff, 2) + "pt 低于规范下限 " + compact(lim.strict) + "pt",
               msg("fontTooSmall", {{"effective", fixed(eff, 2)}, {"min", compact(lim.strict)}}), ids, gids,
               Json{{"effective_pt", r2(eff)}, {"min_pt", lim.strict}}, -eff);
    }
    // Independent of the branches above, and ranked by the size itself because here large is bad.
    if (eff > lim.maximum) {
      sink.add("font-too-large",
               "图内文字的最终有效字号 " + fixed(eff, 2) + "pt 超过 " + compact(lim.maximum) + "pt，通常大于正文字号",
               msg("fontTooLarge", {{"effective", fixed(eff, 2)}, {"max", compact(lim.maximum)}}), ids, gids,
               Json{{"effective_pt", r2(eff)}, {"max_pt", lim.maximum}}, eff);
    }
    advise_font(profile, eff, sink, ids, gids, eff);
  }

  const Json& ff = get(profile, "font_family");
  // An empty set of accepted families switches the family check off. The set for Chinese, Japanese
  // and Korean text works the other way: if a fallback is required and nothing is accepted, each
  // face is refused.
  const auto accepted = lowered_set(get(ff, "latin_accepted"));
  const auto flagged = lowered_set(get(ff, "latin_substitutes_flagged"));
  const Json& cjk = get(profile, "cjk_fallback");
  const bool cjk_required = is_true(get(cjk, "required"));
  const auto cjk_accepted = lowered_set(get(cjk, "accepted"));
  const Json& weights = get(profile, "text_weight_policy");

  for (const Json& el : elements) {
    if (!el.is_object() || !is_drawn(el, hidden)) continue;
    const std::vector<std::string> ids{pid}, gids{gid_of(el)};
    const std::string role = text_of(get(el, "role"));
    const std::string family = manifestread::drawn_family(el);
    if (!family.empty()) {
      const std::string fam_l = lower(family);
      // The flagged list does not decide whether there is an issue, only whether the wording
      // explains the family as a common substitute.
      if (!accepted.empty() && !accepted.count(fam_l)) {
        const bool known = flagged.count(fam_l) > 0;
        sink.add("font-family-substituted",
                 "图内文字用的是 " + family + "，规范要求 " + latin_of(profile) +
                     (known ? "（该字体是常见的替代品，说明目标字体没装上）" : ""),
                 msg(known ? "fontFamilySubstitutedKnown" : "fontFamilySubstituted",
                     {{"family", family}, {"want", want_of(profile)}}),
                 ids, gids, Json{{"family", family}});
      }
      if (cjk_required && has_cjk(field(el, "text"))) {
        const Json& cf = get(el, "cjk_family");
        // cjk_family, when present, names the face that draws these characters, and that face is
        // judged. Without it the family of the element is judged, and the message says that a
        // fallback is lacking instead of not accepted.
        const bool has_face = nonempty_text(cf);
        const std::string face = has_face ? cf.get<std::string>() : family;
        if (!cjk_accepted.count(lower(face))) {
          if (has_face)
            sink.add("cjk-fallback-missing",
                     "含中日韩字符的文字由 " + face + " 画出（正文字体 " + family + "），它不在规范接受的中文字体里",
                     msg("cjkFallbackUnaccepted", {{"family", family}, {"face", face}}), ids, gids,
                     Json{{"family", family}, {"face", face}});
          else
            sink.add("cjk-fallback-missing",
                     "含中日韩字符的文字用的是 " + family + "，没有可用的中文 fallback，导出 PDF 里会是方框",
                     msg("cjkFallbackMissing", {{"family", family}}), ids, gids,
                     Json{{"family", family}, {"face", face}});
        }
      }
    }
    const Json& missing = get(el, "glyphs_missing");
    if (missing.is_array() && !missing.empty()) {
      const std::string chars = chars_of(missing);
      // Ranked by the number of characters, so the element with the most missing ones is quoted.
      // The substituted characters below have no rank, and the first element found words that
      // issue.
      sink.add("glyph-missing", "图内文字有字符当前字体画不出来，导出后是方框：" + chars,
               msg("glyphMissing", {{"chars", chars}, {"count", std::to_string(missing.size())}}), ids, gids,
               Json{{"chars", missing}, {"family", family}}, static_cast<double>(missing.size()));
    }
    const Json& fallback = get(el, "glyphs_fallback");
    if (fallback.is_array() && !fallback.empty()) {
      const std::string chars = chars_of(fallback);
      sink.add("glyph-substituted", "图内文字有字符不是用它自己的字体画的（自动回退）：" + chars,
               msg("glyphSubstituted", {{"chars", chars}, {"count", std::to_string(fallback.size())}}), ids, gids,
               Json{{"chars", fallback}, {"family", family}});
    }
    const std::string want = text_of(get(weights, role.c_str()));
    // Only the two named weights can be demanded, and only for the roles in the table. An element
    // whose weight is not given as text is not judged.
    if ((want == "bold" || want == "normal") && profiles::member_of(WEIGHT_ROLES, role)) {
      const Json& got = field(el, "weight");
      if (nonempty_text(got) && got.get<std::string>() != want) {
        const std::string g = got.get<std::string>();
        sink.add("text-weight-policy", "规范建议 " + role + " 的字重为 " + want + "（当前 " + g + "）",
                 msg("textWeightPolicy", {{"role", role}, {"want", want}, {"got", g}}), ids, gids,
                 Json{{"role", role}, {"want", want}, {"got", g}});
      }
    }
  }
}

// Covers the line, paragraph, no-break and ideographic spaces besides the ASCII blanks. Zero-width
// characters are not in the list and are kept as content.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// White space runs made one blank, the ends trimmed, cut to `limit`
// characters followed by an ellipsis when longer.
std::string collapse_cut(const std::string& text, size_t limit) {
  // Works on code points and not on bytes, so the cut cannot split a character.
  std::u32string cps = rendercore::glyphplan::decode_utf8(text);
  std::u32string out;
  bool pending = false;
  for (char32_t c : cps) {
    if (is_space(c)) {
      // A blank is only remembered here and written when another character follows. Leading blanks
      // find nothing written yet, and trailing ones are never followed, so both vanish: a padded
      // text with a line break between a and b becomes a, one blank, b.
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(U' ');
    pending = false;
    out.push_back(c);
  }
  std::string s;
  const size_t n = std::min(out.size(), limit);
  for (size_t i = 0; i < n; ++i) core::append_utf8(s, out[i]);
  // The ellipsis comes on top of the limit, so the result can be one character longer than the
  // limit.
  if (out.size() > limit) s += "…";
  return s;
}

std::string shown_src(const Json& src) { return "$" + collapse_cut(as_text(src), 40) + "$"; }
// Null is handled here because as_text would turn it into the word None.
std::string shown_why(const Json& why) { return collapse_cut(why.is_null() ? "" : as_text(why), 80); }

const char* source_font_message(const std::string& reason) {
  static const std::pair<const char*, const char*> table[] = {
      {"not_found", "textSourceFontNotFound"},
      {"embedding_restricted", "textSourceFontEmbeddingRestricted"},
      {"too_large", "textSourceFontTooLarge"},
      {"unsupported_format", "textSourceFontUnsupportedFormat"},
      {"unreadable", "textSourceFontUnreadable"},
      {"invalid", "textSourceFontInvalid"},
      {"unsupported", "textSourceFontUnsupported"}};
  for (const auto& [r, key] : table)
    if (reason == r) return key;
  // An unknown or empty reason is worded as an unreadable font, so a new reason code still gives a
  // usable message.
  return "textSourceFontUnreadable";
}

// Canvas texts are set directly in page units, so no panel scale enters. A text without a numeric
// size counts as 0 pt and is compared with the limits like the others. Family and size use the
// same limits and lists as the panel texts.
void check_texts(const Json& spec, const Json& profile, Sink& sink) {
  const Limits lim = limits_of(profile);
  const double tol = profiles::FONT_FLOOR_TOL_PT;
  const Json& ff = get(profile, "font_family");
  const auto accepted = lowered_set(get(ff, "latin_accepted"));
  const auto flagged = lowered_set(get(ff, "latin_substitutes_flagged"));
  const Json& cjk = get(profile, "cjk_fallback");
  const bool cjk_required = is_true(get(cjk, "required"));
  // Nothing records which face draws a canvas text, so the check further down can ask only whether
  // the profile accepts any face at all.
  const bool cjk_none = list_of(get(cjk, "accepted")).empty();

  for (const Json& t : list_of(get(spec, "texts"))) {
    if (is_true(get(t, "hidden"))) continue;
    const std::vector<std::string> ids{text_of(get(t, "id"))};
    const double size = num_or(get(t, "size_pt"), 0);
    const std::string family = text_of(get(t, "font_family"));
    if (size < lim.floor - tol) {
      sink.add("font-below-absolute-floor", "画布文字 " + compact(size) + "pt 低于绝对下限 " + compact(lim.floor) + "pt",
               msg("textBelowFloor", {{"size", compact(size)}, {"floor", compact(lim.floor)}}), ids, {},
               Json{{"effective_pt", r2(size)}, {"floor_pt", lim.floor}}, -size);
    } else if (size < lim.strict - tol) {
      sink.add("font-too-small", "画布文字 " + compact(size) + "pt 低于规范下限 " + compact(lim.strict) + "pt",
               msg("textTooSmall", {{"size", compact(size)}, {"min", compact(lim.strict)}}), ids, {},
               Json{{"effective_pt", r2(size)}, {"min_pt", lim.strict}}, -size);
    }
    advise_font(profile, size, sink, ids, {}, size);
    if (!family.empty() && !accepted.empty() && !accepted.count(lower(family))) {
      const bool known = flagged.count(lower(family)) > 0;
      sink.add("font-family-substituted",
               "画布文字用的是 " + family + "，规范要求 " + latin_of(profile) + (known ? "（该字体是常见的替代品）" : ""),
               msg(known ? "textFontFamilySubstitutedKnown" : "textFontFamilySubstituted",
                   {{"family", family}, {"want", want_of(profile)}}),
               ids, {}, Json{{"family", family}});
    }
    const std::string text = text_of(get(t, "text"));
    // The diagnostics compare the text with the coverage of the canvas fonts, so they are run only
    // for texts that are not drawn with their source font.
    if (!is_true(get(t, "source_font_in_use")) && !text.empty()) {
      const Json& interp = get(t, "interpretation");
      const Json& format = get(t, "text_format");
      const auto [missing, substituted] = rendercore::glyphplan::text_diagnostics(
          text, rendercore::glyphplan::canvas_coverage(), interp.is_string() ? interp.get<std::string>() : "auto",
          format.is_string() ? format.get<std::string>() : "");
      if (!missing.empty()) {
        const std::string chars = core::join(missing, "");
        sink.add("glyph-missing", "画布文字有字符画不出来，导出后是方框：" + chars,
                 msg("textGlyphMissing", {{"chars", chars}, {"count", std::to_string(missing.size())}}), ids, {},
                 Json{{"chars", missing}, {"family", family}}, static_cast<double>(missing.size()));
      }
      if (!substituted.empty()) {
        const std::string chars = core::join(substituted, "");
        sink.add("glyph-substituted", "画布文字有字符不是用所选字体画的（自动回退）：" + chars,
                 msg("textGlyphSubstituted", {{"chars", chars}, {"count", std::to_string(substituted.size())}}), ids,
                 {}, Json{{"chars", substituted}, {"family", family}});
      }
    }
    if (cjk_required && cjk_none && has_cjk(get(t, "text")))
      sink.add("cjk-fallback-missing", "画布中文文字没有可用的中文字体 fallback", msg("textCjkFallbackMissing"), ids);
    const Json& sfm = get(t, "source_font_missing");
    if (sfm.is_object() && nonempty_text(get(sfm, "family"))) {
      const std::string font = get(sfm, "family").get<std::string>();
      const std::string reason = text_of(get(sfm, "reason"));
      // Names the family for the message when the text has none. It does not change which font is
      // used.
      const std::string fallback = family.empty() ? "serif" : family;
      sink.add("source-font-unavailable",
               "画布文字用的字体 " + font + " 在这台电脑上用不了（" + reason + "），导出按 " + fallback + " 画",
               msg(source_font_message(reason), {{"font", font}, {"fallback", fallback}}), ids, {},
               Json{{"font", font}, {"reason", reason}});
    }
    // Pointers into the spec, which stays unchanged during the checks. Entries without a source
    // are left out, as the message would have nothing to quote.
    std::vector<const Json*> formulas;
    for (const Json& m : list_of(get(t, "math_errors")))
      if (m.is_object() && m.contains("src") && !m["src"].is_null()) formulas.push_back(&m);
    if (!formulas.empty()) {
      const size_t n = formulas.size();
      Json detail = Json::array();
      for (const Json* m : formulas) detail.push_back(Json{{"src", as_text((*m)["src"])}, {"why", shown_why(get(*m, "why"))}});
      const std::string src = shown_src((*formulas[0])["src"]);
      // One issue per text and not per formula: the sentence quotes the first formula, and the
      // detail lists all of them. The rank is the number of formulas.
      sink.add("math-unrenderable",
               "画布文字里有 " + std::to_string(n) + " 个公式排不出来，导出时按源码原样画：" + src,
               msg("textMathUnrenderable",
                   {{"count", std::to_string(n)}, {"src", src}, {"why", shown_why(get(*formulas[0], "why"))}}),
               ids, {}, Json{{"formulas", detail}}, static_cast<double>(n));
    }
  }
}

// ---------------------------------------------------------------- style

constexpr const char* FIT_WORDS[] = {"fit", "拟合", "regression", "回归", "trend", "linear"};
// Roles whose linewidth is compared with line_widths_pt. Frames and legend handles are not here,
// since they use other props and are handled in branches of their own.
constexpr const char* DATA_WIDTH_ROLES[] = {"line", "scatter", "fill", "bar_series", "bar", "errorbar", "arrow_patch"};

std::vector<double> presets_of(const Json& v, const char* what) {
  std::vector<double> out;
  for (const Json& p : list_of(v)) {
    const auto n = num(p);
    // A value that is no number is an error and is not skipped, because a silently shorter list
    // would report widths that the profile allows.
    if (!n) throw PreflightError(std::string(what) + " holds a value that is not a number");
    out.push_back(*n);
  }
  return out;
}

std::string presets_text(const std::vector<double>& presets) {
  std::vector<std::string> parts;
  for (double p : presets) parts.push_back(compact(p));
  return core::join(parts, "/");
}

// Distance of a width to its nearest preset, when it is off all of them.
std::optional<double> off_preset(double eff, const std::vector<double>& presets, double tol) {
  double nearest = INFINITY;
  bool on = false;
  for (double v : presets) {
    const double d = std::fabs(eff - v);
    if (d <= tol) on = true;
    nearest = std::min(nearest, d);
  }
  // With presets 0.5 and 1 and a tolerance of 0.05, a width of 0.52 gives nothing and 0.7 gives
  // 0.2, which becomes the rank of the hit. The test for an empty list keeps the infinite start
  // value from being returned.
  if (on || presets.empty()) return std::nullopt;
  return nearest;
}

std::string palette_name(const Json& v, const char* fallback) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::vector<std::string> parts;
    for (const Json& x : v) parts.push_back(as_text(x));
    return core::join(parts, ", ");
  }
  return fallback;
}

bool contains_fit_word(const std::string& label) {
  // The words are searched anywhere inside the lowered label, so entries of FIT_WORDS have to be
  // in lower case to be found.
  const std::string l = lower(label);
  for (const char* w : FIT_WORDS)
    if (l.find(w) != std::string::npos) return true;
  return false;
}

// Reads the rules once, then visits each element, judging it by its role and collecting what
// belongs together by axes. Rules that need a whole group, such as tick counts, error bars or line
// styles, are applied after the loop, when the groups are complete.
void check_panel_axes(const Json& panel, const Json& profile, Sink& sink) {
  const Json& manifest = get(panel, "manifest");
  if (!manifest.is_object()) return;
  const std::string pid = text_of(get(panel, "id"));
  const std::vector<std::string> ids{pid};
  const double scale = num_or(get(panel, "scale"), 1);
  const std::vector<double> presets = presets_of(get(profile, "line_widths_pt"), "line_widths_pt");
  const double tol = num_or(get(profile, "line_width_tolerance_pt"), DEFAULT_LINE_WIDTH_TOLERANCE_PT);
  const Json& axis = get(profile, "axis_policy");
  const std::string tick_dir = text_of(get(axis, "tick_direction"));
  const bool enclosed = is_true(get(axis, "enclosed_spines"));
  // Comes out as 0 when the profile sets no limit, and 0 is taken below as no limit.
  const long long max_ticks = whole_number(get(axis, "max_tick_labels"), "max_tick_labels");
  const Json& regex = get(axis, "label_format_regex");
  const bool has_regex = regex.is_string() && !regex.get<std::string>().empty();
  // Compiled when the first non-empty axis label is met and then reused. A profile with an invalid
  // expression therefore raises an error only for a panel that has such a label.
  std::optional<labelpattern::Pattern> pattern;
  const Json& label_format = get(axis, "label_format");
  const std::vector<double> frame_presets = presets_of(get(axis, "frame_linewidth_pt"), "frame_linewidth_pt");
  const Json& legend_policy = get(profile, "legend_policy");
  const auto lo = num(get(legend_policy, "min_font_size_pt")), hi = num(get(legend_policy, "max_font_size_pt"));
  const Json& palette = get(profile, "palette_policy");
  const auto discouraged = lowered_set(get(palette, "discouraged_colormaps"));
  // The semantic groups are merged into one set: the check asks whether a colormap occurs in some
  // group, not whether it suits the data at hand.
  std::set<std::string> recommended;
  if (get(palette, "by_semantic").is_object())
    for (const auto& [k, group] : get(palette, "by_semantic").items()) {
      (void)k;
      for (const std::string& c : lowered_set(group)) recommended.insert(c);
    }
  const auto hidden = hidden_legends(manifest);
  const auto entry_sizes = legend_entry_sizes(manifest);
  const Json& elements = list_of(get(manifest, "elements"));
  // Holds the owners of single bars, found by cutting the last part of the gid. A bar_series in
  // this set is left out of the width check, since its bars are measured themselves and would
  // otherwise be reported twice.
  std::unordered_set<std::string> barred;
  for (const Json& el : elements) {
    if (text_of(get(el, "role")) != "bar") continue;
    const std::string gid = gid_of(el);
    const size_t dot = gid.rfind('.');
    if (dot != std::string::npos) barred.insert(gid.substr(0, dot));
  }
  const std::string presets_str = presets_text(presets);

  std::map<std::string, std::set<std::string>> group_roles;  // ordered by code point
  // Points into the manifest of the panel, which is not modified while the checks run.
  std::map<std::string, std::vector<const Json*>> group_lines;
  std::map<std::string, long long> tick_groups;

  // Shared by frames, legend handles and data lines, which differ in presets and wording but all
  // report under one id. The rank is the distance to the nearest preset, so across all three kinds
  // the width that is furthest off words the issue.
  auto width_hit = [&](const Json& el, const std::string& gid, double w, const std::vector<double>& against,
                       const char* what, const char* key, const std::string& against_text) {
    const double eff = w * scale;
    const auto dist = off_preset(eff, against, tol);
    if (!dist) return;
    sink.add("line-width-off-preset",
             std::string(what) + fixed(eff, 2) + "pt 不在规范档位 " + against_text + "pt 上",
             msg(key, {{"effective", fixed(eff, 2)}, {"presets", against_text}}), ids, {gid},
             Json{{"effective_pt", r2(eff)}}, *dist);
    (void)el;
  };

  for (const Json& el : elements) {
    if (!el.is_object()) continue;
    const std::string gid = gid_of(el);
    const std::string role = text_of(get(el, "role"));
    const std::string group = axes_of(gid);
    group_roles[group].insert(role);

    if (role == "legend" && is_drawn(el, hidden)) {
      if (is_false(get(legend_policy, "frame")) && is_true(field(el, "frameon")))
        sink.add("legend-frame", "图例带边框，规范要求图例无框", msg("legendFrame"), ids, {gid});
      // Both ends of the range have to be given, otherwise the legend size is not judged.
      if (lo && hi) {
        const auto it = entry_sizes.find(gid);
        if (it != entry_sizes.end()) {
          std::optional<double> worst_d;
          double worst_eff = 0;
          for (double s : it->second) {
            const double eff = s * scale;
            // The small margin absorbs rounding from the scaling. For a range of 6 to 8, entries
            // of 5 and 9.5 are off by 1 and 1.5, so 9.5 is the one reported for this legend.
            if (eff < *lo - 1e-9 || eff > *hi + 1e-9) {
              const double d = std::max(*lo - eff, eff - *hi);
              if (!worst_d || d > *worst_d) {
                worst_d = d;
                worst_eff = eff;
              }
            }
          }
          if (worst_d)
            sink.add("legend-font-size",
                     "图例字号最终有效值 " + fixed(worst_eff, 2) + "pt 不在规范的 " + compact(*lo) + "–" + compact(*hi) +
                         "pt 之间",
                     msg("legendFontSize", {{"effective", fixed(worst_eff, 2)}, {"min", compact(*lo)}, {"max", compact(*hi)}}),
                     ids, {gid}, Json{{"effective_pt", r2(worst_eff)}}, *worst_d);
        }
      }
    } else if (role == "ticks") {
      const Json& dir = field(el, "direction");
      if (!tick_dir.empty() && dir.is_string() && dir.get<std::string>() != tick_dir) {
        const std::string got = dir.get<std::string>();
        sink.add("tick-direction", "刻度朝向为 " + got + "，规范要求 " + tick_dir,
                 msg("tickDirection", {{"got", got}, {"want", tick_dir}}), ids, {gid},
                 Json{{"direction", got}, {"want", tick_dir}});
      }
    } else if (role == "ticklabel") {
      // Cuts the running number off the end, so axes_0.xticklabels_3 counts towards
      // axes_0.xticklabels and the x and y axes are counted apart.
      const size_t us = gid.rfind('_');
      tick_groups[us == std::string::npos ? gid : gid.substr(0, us)] += 1;
    } else if (role == "axes") {
      if (enclosed) {
        std::vector<std::string> sides;
        Json missing = Json::array();
        for (const char* side : {"top", "right", "bottom", "left"}) {
          const std::string prop = std::string("spine_") + side;
          // A side is missing only when its prop is explicitly false. A manifest that says nothing
          // about a spine does not raise the issue.
          if (is_false(field(el, prop.c_str()))) {
            sides.push_back(side);
            missing.push_back(side);
          }
        }
        if (!sides.empty()) {
          const std::string joined = core::join(sides, ", ");
          sink.add("spines-not-enclosed", "坐标轴未封闭（缺 " + joined + " 边），规范要求封闭坐标轴",
                   msg("spinesNotEnclosed", {{"sides", joined}}), ids, {gid}, Json{{"missing", missing}});
        }
      }
      const auto w = num(field(el, "spine_linewidth"));
      // Independent of whether the frame has to be closed: the width is checked as soon as the
      // profile gives frame presets.
      if (w && !frame_presets.empty())
        width_hit(el, gid, *w, frame_presets, "外框线宽最终有效值 ", "frameWidthOffPreset", presets_text(frame_presets));
    } else if (role == "axis_label") {
      if (has_regex) {
        const std::string label = core::trim(text_of(field(el, "text")));
        if (!label.empty()) {
          // An invalid expression is not reported by the compilation itself here but by the
          // outcome of the match, which is why the error is tested there.
          if (!pattern) pattern = labelpattern::Pattern::compile(regex.get<std::string>());
          const auto outcome = pattern->match_start(label);
          if (outcome == labelpattern::Outcome::BadPattern)
            throw PreflightError("label_format_regex is no valid regular expression: " + pattern->error());
          if (outcome == labelpattern::Outcome::NoMatch) {
            const std::string shown = core::utf8_prefix(label, 30);
            // The readable form of the rule is preferred for the sentence, and the expression
            // itself stands in when the profile has none. The message parameter stays null in that
            // case.
            const std::string form = label_format.is_string() ? label_format.get<std::string>() : regex.get<std::string>();
            sink.add("axis-label-format", "坐标轴标题「" + shown + "」不是规范的「" + form + "」形式",
                     msg("axisLabelFormat", {{"label", shown}, {"want", label_format.is_string() ? label_format : Json(nullptr)}}),
                     ids, {gid}, Json{{"text", core::utf8_prefix(label, 60)}});
          }
        }
      }
    } else if (role == "legend_text" && is_drawn(el, hidden)) {
      const auto w = num(field(el, "handle_linewidth"));
      // A handle bound to follow_source takes no width of its own, so it is left out. Zero widths
      // are skipped too, as nothing is drawn with them.
      if (w && *w > 0 && !presets.empty() && text_of(field(el, "binding")) != "follow_source")
        width_hit(el, gid, *w, presets, "图例示意线宽最终有效值 ", "lineWidthOffPreset", presets_str);
    } else if (role == "image" || role == "colorbar") {
      const Json& cm = field(el, "cmap");
      if (nonempty_text(cm)) {
        const std::string cmap = cm.get<std::string>();
        // Tested first, so a discouraged colormap is not also reported as lying outside the
        // recommended ones. Without recommended groups the second test is off.
        if (discouraged.count(lower(cmap))) {
          const Json& rec = get(palette, "recommended");
          sink.add("discouraged-colormap",
                   "色谱 " + cmap + " 不是感知均匀的，规范推荐 " + palette_name(rec, "Scientific colour maps"),
                   msg("discouragedColormap", {{"cmap", cmap}, {"recommended", rec}}), ids, {gid},
                   Json{{"cmap", cmap}});
        } else if (!recommended.empty() && !recommended.count(lower(cmap))) {
          const Json& url = get(palette, "url");
          sink.add("palette-semantic",
                   "色谱 " + cmap + " 不在推荐的科学色系里（按 sequential / diverging / categorical 语义选：" +
                       (url.is_string() ? url.get<std::string>() : "") + "）",
                   msg("paletteSemantic", {{"cmap", cmap}, {"url", url}}), ids, {gid}, Json{{"cmap", cmap}});
        }
      }
    }
    // Stands outside the chain of roles above because it applies to a set of roles, some of which
    // the chain does not mention.
    if (profiles::member_of(DATA_WIDTH_ROLES, role) && !(role == "bar_series" && barred.count(gid))) {
      const auto w = num(field(el, "linewidth"));
      if (w && *w > 0 && !presets.empty()) width_hit(el, gid, *w, presets, "线宽最终有效值 ", "lineWidthOffPreset", presets_str);
    }
    if (role == "line") group_lines[group].push_back(&el);
  }

  if (max_ticks != 0)
    for (const auto& [group, count] : tick_groups)
      if (count > max_ticks)
        sink.add("tick-label-count",
                 group + " 有 " + std::to_string(count) + " 个刻度标签，规范建议控制在 " + std::to_string(max_ticks) + " 个以内",
                 msg("tickLabelCount", {{"axis", group}, {"count", count}, {"max", max_ticks}}), ids, {group},
                 Json{{"count", count}}, static_cast<double>(count));

  // The map is ordered by name, so issues from several axes arrive in the same order on each run.
  for (const auto& [group, roles] : group_roles) {
    if (roles.count("bar_series") && !roles.count("errorbar"))
      sink.add("bar-without-errorbar", "柱状图没有误差棒——如果这些柱子是多次测量的均值，规范期望标出误差",
               msg("barWithoutErrorbar"), ids, {group});
    const auto lines_it = group_lines.find(group);
    if (lines_it == group_lines.end()) continue;
    const auto& lines = lines_it->second;
    // The label of a line is the only sign of a fit. A filled band anywhere in the same axes is
    // accepted as its interval.
    if (!roles.count("fill") && std::any_of(lines.begin(), lines.end(), [](const Json* l) {
          const Json& label = field(*l, "label");
          return contains_fit_word(label.is_null() ? "" : as_text(label));
        }))
      sink.add("fit-without-ci", "有拟合曲线但没有置信区间填充带——投稿时通常要求给出拟合的不确定度", msg("fitWithoutCi"),
               ids, {group});
    const long long n = static_cast<long long>(lines.size());
    if (n >= 2) {
      bool any_marker = false;
      std::set<std::string> styles;
      for (const Json* l : lines) {
        const Json& m = field(*l, "marker");
        std::string marker = m.is_null() ? "" : as_text(m);
        // An empty marker, None and none all mean that the line has no marker.
        if (marker.empty()) marker = "None";
        if (marker != "None" && marker != "none") any_marker = true;
        const Json& ls = field(*l, "linestyle");
        std::string style = ls.is_null() ? "" : as_text(ls);
        styles.insert(style.empty() ? "-" : style);
      }
      // Without markers the lines have to be told apart by style, which needs as many styles as
      // lines. Three lines drawn solid, dashed and solid have two styles and are reported. An
      // empty style counts as solid.
      if (!any_marker && static_cast<long long>(styles.size()) < n)
        sink.add("palette-line-markers",
                 std::to_string(n) + " 条曲线全部没有 marker，黑白打印或色觉障碍读者难以区分，可考虑点线图或不同线型",
                 msg("paletteLineMarkers", {{"count", n}}), ids, {group}, Json{{"lines", n}}, static_cast<double>(n));
    }
  }
}

void check_panel_clipping(const Json& panel, Sink& sink) {
  const Json& manifest = get(panel, "manifest");
  if (!manifest.is_object()) return;
  const Json& size = get(manifest, "size_mm");
  double w = 0, h = 0;
  if (size.is_array()) {
    if (size.size() > 0) w = num_or(size[0], 0);
    if (size.size() > 1) h = num_or(size[1], 0);
  }
  // Boxes are fractions of the figure, so without a positive size there is no way to express an
  // overflow in millimetres.
  if (!(w > 0) || !(h > 0)) return;
  const std::string pid = text_of(get(panel, "id"));
  for (const Json& el : list_of(get(manifest, "elements"))) {
    if (!el.is_object()) continue;
    // Measured in the figure's own millimetres, before the scale of the panel is applied.
    const auto over = element_overflow(el, w, h);
    if (!over) continue;
    const std::string mm = compact(over->second);
    sink.add("element-outside-figure", "元素超出图幅 " + mm + " mm（" + over->first + "），导出时超出的部分会被裁掉",
             msg("elementOutsideFigure", {{"mm", mm}}), {pid}, {gid_of(el)},
             Json{{"overflow_mm", over->second}, {"side", over->first}}, over->second);
  }
}

// ---------------------------------------------------------------- placement

struct Obj {
  std::string id, type;
  double x, y, w, h;
  bool hidden;
};

// Collects the ids for each kind of problem first and reports each kind once. Hidden objects are
// left out of the page, margin and overlap tests and are listed in an issue of their own.
void check_geometry(const Json& spec, Sink& sink) {
  const Json& page = get(spec, "page");
  const double pw = num_or(get(page, "w_mm"), 0), ph = num_or(get(page, "h_mm"), 0),
               m = num_or(get(page, "margin_mm"), 0);
  std::vector<Obj> objs;
  for (const Json& o : list_of(get(spec, "objects"))) {
    // An object without rect_mm stays a box of zero size in the corner of the page. Having no
    // area, it cannot overlap a panel.
    Obj ob{text_of(get(o, "id")), text_of(get(o, "type")), 0, 0, 0, 0, is_true(get(o, "hidden"))};
    const Json& r = get(o, "rect_mm");
    if (!r.is_null()) {
      if (!r.is_array() || r.size() < 4) throw PreflightError("object rect_mm needs four numbers");
      double v[4];
      for (int i = 0; i < 4; ++i) {
        const auto n = num(r[i]);
        if (!n) throw PreflightError("object rect_mm needs four numbers");
        v[i] = *n;
      }
      ob.x = v[0], ob.y = v[1], ob.w = v[2], ob.h = v[3];
    }
    objs.push_back(std::move(ob));
  }
  std::vector<std::string> out;
  std::unordered_set<std::string> out_set;
  // The tolerance lets an object that ends exactly on the page edge pass despite rounding.
  for (const Obj& o : objs)
    if (!o.hidden && (o.x < -EPS_MM || o.y < -EPS_MM || o.x + o.w > pw + EPS_MM || o.y + o.h > ph + EPS_MM)) {
      out.push_back(o.id);
      out_set.insert(o.id);
    }
  if (!out.empty()) sink.add("out-of-page", "对象超出页面范围，超出部分不会出现在成图里", msg("outOfPage"), out);
  // With a margin of 0 the test is skipped. Objects already reported as out of the page are left
  // out, so one object does not appear in both issues.
  if (m > 0) {
    std::vector<std::string> ids;
    for (const Obj& o : objs)
      if (!o.hidden && !out_set.count(o.id) &&
          (o.x < m - EPS_MM || o.y < m - EPS_MM || o.x + o.w > pw - m + EPS_MM || o.y + o.h > ph - m + EPS_MM))
        ids.push_back(o.id);
    if (!ids.empty())
      sink.add("outside-margin", "对象越过了 " + compact(m) + "mm 安全区页边距", msg("outsideMargin", {{"margin", compact(m)}}),
               ids);
  }
  std::vector<const Obj*> panels;
  for (const Obj& o : objs)
    if (!o.hidden && o.type == "panel") panels.push_back(&o);
  std::vector<std::string> overl;
  for (size_t i = 0; i < panels.size(); ++i)
    for (size_t j = i + 1; j < panels.size(); ++j) {
      const Obj& a = *panels[i];
      const Obj& b = *panels[j];
      const double ow = std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x);
      const double oh = std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y);
      // Both sides must be positive on their own, since two negative gaps would also give a
      // positive product. The shared area has to exceed 1 square mm: a strip of 0.01 by 50 mm is
      // 0.5 and passes, one of 0.5 by 10 mm is 5 and is reported.
      if (ow > 0 && oh > 0 && ow * oh > 1) {
        // A panel that overlaps several others is pushed once per partner. The collector drops the
        // repeats.
        overl.push_back(a.id);
        overl.push_back(b.id);
      }
    }
  if (!overl.empty()) sink.add("overlap", "面板互相重叠，确认是有意的压盖再导出", msg("overlap"), overl);
  std::vector<std::string> hid;
  for (const Obj& o : objs)
    if (o.hidden) hid.push_back(o.id);
  if (!hid.empty()) sink.add("hidden", "隐藏的对象不会出现在导出中", msg("hidden"), hid);
}

}  // namespace

// ---------------------------------------------------------------- public

std::vector<Issue> run(const Json& spec, const Json& profile) {
  // One collector serves all checks, which is what lets hits from different panels merge into one
  // issue per id.
  Sink sink(profile);
  check_page(spec, profile, sink);
  for (const Json& panel : list_of(get(spec, "panels"))) {
    // Skips all panel checks, so a hidden panel cannot block an export. Hidden objects are still
    // listed by the geometry check.
    if (is_true(get(panel, "hidden"))) continue;
    check_panel_state(panel, sink);
    // The kind is asked before the manifest, so a raster panel gets the bitmap checks even if it
    // carries a manifest.
    if (text_of(get(panel, "kind")) == "raster") {
      check_panel_raster(panel, profile, sink);
    } else if (!get(panel, "manifest").is_object()) {
      check_missing_manifest(panel, sink);
    } else {
      check_panel_fonts(panel, profile, sink);
      check_panel_axes(panel, profile, sink);
      check_panel_clipping(panel, sink);
    }
  }
  check_texts(spec, profile, sink);
  check_geometry(spec, sink);
  return sink.result();
}

namespace {

// The four known severities always have a bucket, so their lists and counts exist even when empty.
// A severity outside these four gets a count at the end, in order of appearance, but no list. An
// export is blocked exactly when there is an error.
Json summary_of(const std::vector<std::pair<std::string, Json>>& items) {
  std::vector<std::string> order{"error", "warn", "not_verifiable", "suggestion"};
  std::map<std::string, Json> buckets;
  for (const std::string& s : order) buckets[s] = Json::array();
  for (const auto& [sev, js] : items) {
    if (!buckets.count(sev)) {
      buckets[sev] = Json::array();
      order.push_back(sev);
    }
    buckets[sev].push_back(js);
  }
  Json counts = Json::object();
  for (const std::string& s : order) counts[s] = buckets[s].size();
  Json out = Json::object();
  out["errors"] = buckets["error"];
  out["warnings"] = buckets["warn"];
  out["not_verifiable"] = buckets["not_verifiable"];
  out["suggestions"] = buckets["suggestion"];
  out["counts"] = counts;
  out["blocking"] = !buckets["error"].empty();
  return out;
}

}  // namespace

Json summarize(const std::vector<Issue>& issues) {
  std::vector<std::pair<std::string, Json>> items;
  items.reserve(issues.size());
  for (const Issue& i : issues) items.emplace_back(i.severity, i.to_json());
  return summary_of(items);
}

// Takes issues that are already JSON and puts them into the lists as they are. Something that is
// not an array counts as no issues, while an entry without a severity is refused, because it could
// not be assigned to a list.
Json summarize(const Json& issues) {
  std::vector<std::pair<std::string, Json>> items;
  for (const Json& i : list_of(issues)) {
    const Json& sev = get(i, "severity");
    if (!sev.is_string()) throw PreflightError("issue without severity");
    items.emplace_back(sev.get<std::string>(), i);
  }
  return summary_of(items);
}

namespace {

// Text written at some depth moved `extra` levels further in: raw line
// feeds occur only between tokens (strings escape theirs), so each gets
// the added indent.
void append_deeper(std::string& out, std::string_view text, int extra) {
  const size_t pad = static_cast<size_t>(extra) * 2;
  size_t from = 0;
  // Copies up to and including each line feed and then adds two blanks per level. The first line
  // gets none, as the caller has already placed the position where the text starts.
  for (size_t nl; (nl = text.find('\n', from)) != std::string_view::npos; from = nl + 1) {
    out.append(text.data() + from, nl + 1 - from);
    out.append(pad, ' ');
  }
  out.append(text.data() + from, text.size() - from);
}

// A list of already written items, each written at depth + 1, as the
// indented writer lays out an array at `depth` (an empty one is "[]"); the
// items are moved `extra` levels further in.
void append_list(std::string& out, const std::vector<std::string_view>& items, const std::vector<size_t>& picks,
                 int depth, int extra, const std::function<void(std::string&)>* spill) {
  // The picks are positions in the items, so the same written text can be used in the full list
  // and again in a list of the summary.
  if (picks.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (size_t k = 0; k < picks.size(); ++k) {
    if (k) out += ',';
    out += '\n';
    out.append(static_cast<size_t>(depth + 1) * 2, ' ');
    const std::string_view item = items[picks[k]];
    if (extra)
      append_deeper(out, item, extra);
    else
      out.append(item);
    // The callback may empty the text built so far, so nothing in this function may look back at
    // what was appended before.
    if (spill) (*spill)(out);
  }
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += ']';
}

}  // namespace

namespace {

// The items of issues [from, to) appended to `items`, each at depth 2,
// with where each starts.
void write_items(const std::vector<Issue>& issues, size_t from, size_t to, std::string& items,
                 std::vector<size_t>& starts) {
  // The starts belong to this text alone. An item ends where the next one starts, and the last
  // ends with the text.
  for (size_t k = from; k < to; ++k) {
    // Room for all of them, judged by the first thousand (the first few
    // may list every gid of a figure), up to 512 MB, so that a long list
    // is not copied over and over as it grows.
    if (k - from == 1024 && to - from > 4096) {
      // Average length of the first 1024 items times the number of items, plus an eighth. At 512
      // bytes each and 100000 items that is 51.2 million bytes, and 57.6 million are reserved.
      // Dividing first keeps the intermediate product small.
      const size_t want = items.size() / 1024 * (to - from) / 8 * 9;
      if (want <= (size_t{1} << 29)) items.reserve(want);
    }
    // Has to be taken before the item is appended, since the length at this moment is where the
    // item begins.
    starts.push_back(items.size());
    issues[k].append_indented(items, 2);
  }
}

// The report appended to `out`; `spill`, when given, may take what `out`
// holds after each listed issue (and empties it).
void report_into(std::string& out, const Json& profile, const std::vector<Issue>& issues,
                 const std::function<void(std::string&)>* spill) {
  // Every issue is written once, straight from its record, as an item of
  // the top-level list (depth 2); the summary's lists (depth 3) copy those
  // texts one level further in. A long list is written in a few parts side
  // by side, each item then read where its part holds it (a failure of the
  // earliest failing part is the one raised, as writing them one after the
  // other would raise it).
  const size_t n = issues.size();
  // Below 8192 issues everything is written by the calling thread. Above that there are at most
  // eight parts, fewer on a machine with fewer processors.
  const size_t parts = n >= 8192 ? std::clamp<size_t>(core::usable_cpus(), 1, 8) : 1;
  // Sized in full before a task starts, so the outer vectors do not move while tasks write. Each
  // task touches only the slots with its own number and needs no lock.
  std::vector<std::string> texts(parts);
  std::vector<std::vector<size_t>> starts(parts);
  auto lo = [&](size_t p) { return n / parts * p; };
  // The last part also takes the remainder: 10000 issues in 3 parts give 3333, 3333 and 3334.
  auto hi = [&](size_t p) { return p + 1 == parts ? n : n / parts * (p + 1); };
  // Declared after the buffers and lambdas that the tasks refer to, and so destroyed before them.
  // If the part on this thread throws, the destructors of the futures wait for the other tasks
  // while that data still exists.
  std::vector<std::future<void>> jobs;
  for (size_t p = 1; p < parts; ++p)
    jobs.push_back(std::async(std::launch::async, [&, p] { write_items(issues, lo(p), hi(p), texts[p], starts[p]); }));
  write_items(issues, lo(0), hi(0), texts[0], starts[0]);
  // Waits for each part and passes on its exception. The views below may be taken only after this,
  // because a text that still grows can move in memory.
  for (auto& job : jobs) job.get();
  std::vector<std::string_view> items;
  items.reserve(n);
  size_t written = 0;
  for (size_t p = 0; p < parts; ++p) {
    const std::string_view text = texts[p];
    written += text.size();
    for (size_t k = 0; k < starts[p].size(); ++k) {
      const size_t end = k + 1 < starts[p].size() ? starts[p][k + 1] : text.size();
      items.push_back(text.substr(starts[p][k], end - starts[p][k]));
    }
  }
  // The same order as in summary_of. The first four have to match the names written further down,
  // which are paired with the buckets by position.
  std::vector<std::string> order{"error", "warn", "not_verifiable", "suggestion"};
  std::vector<std::vector<size_t>> buckets(order.size());
  std::vector<size_t> all(issues.size());
  for (size_t k = 0; k < issues.size(); ++k) {
    all[k] = k;
    const auto at = std::find(order.begin(), order.end(), issues[k].severity);
    // Computed before the vector can grow, since growing would invalidate the iterator. For a new
    // severity it equals the old size, which is exactly the index of the bucket added next.
    const size_t b = static_cast<size_t>(at - order.begin());
    if (at == order.end()) {
      order.push_back(issues[k].severity);
      buckets.emplace_back();
    }
    buckets[b].push_back(k);
  }
  Json counts = Json::object();
  for (size_t b = 0; b < order.size(); ++b) counts[order[b]] = buckets[b].size();

  // Without a callback the whole report stays in memory: each issue is written twice, once in the
  // list and once in the summary, and the extra quarter leaves room for indentation. With one, the
  // text is handed on in pieces, and a small buffer is enough.
  out.reserve(spill ? (size_t{2} << 20) : written * 2 + written / 4 + 4096);
  out += "{\n  \"profile\": ";
  append_deeper(out, core::dump_indent(profile, 2), 1);
  out += ",\n  \"issues\": ";
  append_list(out, items, all, 1, 0, spill);
  out += ",\n  \"summary\": {";
  const char* names[] = {"errors", "warnings", "not_verifiable", "suggestions"};
  // Only the four known severities are listed, as in summary_of. Others show up in the counts
  // alone.
  for (size_t b = 0; b < 4; ++b) {
    out += "\n    \"";
    out += names[b];
    out += "\": ";
    append_list(out, items, buckets[b], 2, 1, spill);
    out += ',';
  }
  out += "\n    \"counts\": ";
  // The counts were written as a document of their own and sit two levels deep in the report, so
  // they are moved by two.
  append_deeper(out, core::dump_indent(counts, 2), 2);
  out += buckets[0].empty() ? ",\n    \"blocking\": false\n  }\n}" : ",\n    \"blocking\": true\n  }\n}";
}

}  // namespace

std::string report_text(const Json& profile, const std::vector<Issue>& issues) {
  std::string out;
  report_into(out, profile, issues, nullptr);
  return out;
}

void write_report(const Json& profile, const std::vector<Issue>& issues,
                  const std::function<void(std::string_view)>& sink) {
  std::string out;
  const std::function<void(std::string&)> spill = [&sink](std::string& held) {
    // Text is held back until there is 1 MB, so the receiver gets few large pieces and not one per
    // issue. It has to use or copy a piece during the call, because the buffer is cleared right
    // after.
    if (held.size() < (size_t{1} << 20)) return;
    sink(held);
    held.clear();
  };
  report_into(out, profile, issues, &spill);
  // The rest is never empty, because the end of the summary is appended after the last point where
  // the callback can run.
  sink(out);
}

// Wraps a single figure as a page of its own scaled size with one panel that fills it, so that run
// can check it like any layout. A margin of 0 switches the margin test off.
Json spec_from_manifest(Json manifest, const std::string& panel_id, const std::string& kind, double scale) {
  double sw = 0, sh = 0;
  const Json& size = get(manifest, "size_mm");
  // An absent or empty size is accepted and gives a page of 0 by 0. A size that is present but
  // incomplete is an error.
  if (!size.is_null() && !(size.is_array() && size.empty())) {
    if (!size.is_array() || size.size() < 2 || !num(size[0]) || !num(size[1]))
      throw PreflightError("manifest size_mm needs two numbers");
    sw = num(size[0]).value();
    sh = num(size[1]).value();
  }
  const double w = sw * scale, h = sh * scale;
  const Json rect = Json::array({0, 0, w, h});
  // Room for every member first: an object that grows copies its members
  // (their names are const), and the manifest among them is the whole figure.
  Json panel = Json::object();
  panel.get_ref<Json::object_t&>().reserve(12);
  panel["id"] = panel_id;
  panel["name"] = manifest.is_object() && manifest.contains("stem") ? manifest["stem"] : Json(panel_id);
  panel["kind"] = kind;
  panel["rect_mm"] = rect;
  panel["scale"] = scale;
  // The size and the stem have to be read before this point, because the move takes the contents
  // out of the parameter.
  panel["manifest"] = std::move(manifest);
  // These values describe a panel without problems, so check_panel_state finds nothing to report
  // for it.
  panel["px_w"] = nullptr;
  panel["missing"] = false;
  panel["stale"] = false;
  panel["render_error"] = nullptr;
  panel["unapplied_overrides"] = 0;
  panel["hidden"] = false;
  Json spec = Json::object();
  spec.get_ref<Json::object_t&>().reserve(4);
  spec["page"] = Json{{"w_mm", issue::rounded(w, 4)}, {"h_mm", issue::rounded(h, 4)}, {"margin_mm", 0}};
  spec["panels"] = Json::array();
  spec["panels"].push_back(std::move(panel));
  spec["texts"] = Json::array();
  // The placement checks read objects and not panels, so the panel is entered here as well, with
  // the same rectangle.
  spec["objects"] = Json::array({Json{{"id", panel_id}, {"type", "panel"}, {"rect_mm", rect}, {"hidden", false}}});
  return spec;
}

// Groups the font sizes by legend: axes_0.legend.texts_2 adds its size under axes_0.legend. The
// sizes are as written in the manifest, and the caller applies the panel scale. A legend with no
// drawn, sized entry has no key at all.
std::map<std::string, std::vector<double>> legend_entry_sizes(const Json& manifest) {
  std::map<std::string, std::vector<double>> out;
  const auto hidden = hidden_legends(manifest);
  for (const Json& el : list_of(get(manifest, "elements"))) {
    if (!el.is_object() || text_of(get(el, "role")) != "legend_text" || !is_drawn(el, hidden)) continue;
    const std::string gid = text_of(get(el, "gid"));
    const size_t dot = gid.rfind('.');
    // Only children named texts_ are entries. Other legend_text elements, whatever their size, do
    // not enter the range check.
    if (dot == std::string::npos || !core::starts_with(std::string_view(gid).substr(dot + 1), "texts_")) continue;
    const auto size = num(field(el, "fontsize"));
    if (size) out[gid.substr(0, dot)].push_back(*size);
  }
  return out;
}

bool has_cjk(const Json& value) {
  if (!value.is_string()) return false;
  // Covers radicals, kana, ideographs with their compatibility forms, and full-width forms. The
  // punctuation block from U+3000 to U+303F and Hangul are not included, so a text holding nothing
  // but corner brackets does not count.
  for (char32_t c : rendercore::glyphplan::decode_utf8(value.get_ref<const std::string&>())) {
    if ((c >= 0x2E80 && c <= 0x2EFF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
        (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF))
      return true;
  }
  return false;
}

namespace {

// Either four finite numbers or nothing. A box with one bad value is treated as no box, which
// keeps NaN out of the comparisons that follow.
std::optional<std::array<double, 4>> box4(const Json& v) {
  if (!v.is_array() || v.size() != 4) return std::nullopt;
  std::array<double, 4> out{};
  for (size_t i = 0; i < 4; ++i) {
    if (!v[i].is_number()) return std::nullopt;
    out[i] = v[i].get<double>();
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, double>> element_overflow(const Json& element, double w_mm, double h_mm) {
  const std::string role = text_of(get(element, "role"));
  if (role == "figure" || role == "ticks") return std::nullopt;
  if (is_false(field(element, "visible"))) return std::nullopt;
  const auto box = box4(get(element, "bbox"));
  if (!box) return std::nullopt;
  double x0 = (*box)[0], y0 = (*box)[1], x1 = x0 + (*box)[2], y1 = y0 + (*box)[3];
  // Only the visible part counts: data running past the figure but clipped to its axes is not cut
  // off by the page edge. If the box and the clip area do not intersect, nothing of the element is
  // seen and there is no overflow.
  if (const auto clip = box4(get(element, "clip_bbox"))) {
    x0 = std::max(x0, (*clip)[0]);
    y0 = std::max(y0, (*clip)[1]);
    x1 = std::min(x1, (*clip)[0] + (*clip)[2]);
    y1 = std::min(y1, (*clip)[1] + (*clip)[3]);
    if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  }
  const std::pair<const char*, double> sides[] = {
      {"left", -x0 * w_mm}, {"top", -y0 * h_mm}, {"right", (x1 - 1) * w_mm}, {"bottom", (y1 - 1) * h_mm}};
  auto worst = sides[0];
  // The comparison is strict, so equal overflows keep the earlier side in the order left, top,
  // right, bottom.
  for (int i = 1; i < 4; ++i)
    if (sides[i].second > worst.second) worst = sides[i];
  // The limit is applied to the exact value, and rounding comes afterwards, so an overflow is not
  // lost or gained by rounding.
  if (!(worst.second > FIGURE_CLIP_EPS_MM)) return std::nullopt;
  return std::make_pair(std::string(worst.first), r2(worst.second));
}

}  // namespace quorvel::preflight
