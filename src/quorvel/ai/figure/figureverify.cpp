/*
 * Compares two figure manifests, a baseline and a later one, and turns the differences into
 * CheckResult records. Both manifests are first indexed by gid, and assertions are then resolved
 * to elements, checked for a changed identity, evaluated and mapped to a verdict with a reason
 * code. Further passes compare data fingerprints, look for edits outside the chosen target, and
 * diff the layout issues found in each manifest. The indexes hold pointers into the caller's Json,
 * so both manifests must stay alive and unmodified during a call. What could not be measured is
 * reported as unknown instead of being counted as a pass or a failure.
 */
#include "quorvel/ai/figure/figureverify.h"

#include "core/strutil.h"
#include "quorvel/publication/interference.h"
#include "quorvel/publication/preflight.h"
#include "quorvel/publication/profilestore.h"

#include <algorithm>
#include <cmath>

namespace quorvel::figureverify {

namespace {

using Elements = std::map<std::string, const Json*>;

// The map stores addresses of array entries, so it is valid only while the manifest lives
// unchanged. With duplicate gids emplace keeps the first element, and elements without a string
// gid share the empty key. An elements value that is not an array gives an empty map.
Elements index_of(const Json& manifest) {
  Elements out;
  const Json& els = core::json_at(manifest, "elements");
  if (!els.is_array()) return out;
  for (const auto& e : els) {
    if (!e.is_object()) continue;
    const Json& g = core::json_at(e, "gid");
    out.emplace(g.is_string() ? g.get<std::string>() : "", &e);
  }
  return out;
}

const Json* find(const Elements& els, const std::string& gid) {
  auto it = els.find(gid);
  return it == els.end() ? nullptr : it->second;
}

// Returns the value of the first entry that has both this prop and a value; an entry naming the
// prop without a value is passed over and the search goes on. Null therefore covers a null
// element, no editable list and an unlisted property, so lookups can be chained straight from
// find().
const Json* editable(const Json* el, const std::string& prop) {
  if (!el) return nullptr;
  const Json& ed = core::json_at(*el, "editable");
  if (!ed.is_array()) return nullptr;
  for (const auto& e : ed)
    if (e.is_object() && core::json_str(e, "prop") == prop && e.contains("value")) return &e["value"];
  return nullptr;
}

// Empty stands for no known identity. identity_change() reads that as no evidence of a change,
// while the renumbering test in check() reads it as no proof that the subject was kept.
std::string identity_of(const Json* el) {
  if (!el) return "";
  const Json& i = core::json_at(*el, "identity");
  return i.is_string() ? i.get<std::string>() : "";
}

std::string role_of(const Json* el) { return el ? core::json_str(*el, "role") : ""; }

bool is_number(const Json& v) { return v.is_number(); }

// The type of the expected value picks the rule. Numbers match within TOLERANCE, a string starting
// with '#' matches without regard to ASCII case, so "#FF0000" equals "#ff0000", and the rest needs
// exact Json equality. A colour name and a hex code for the same colour do not match.
bool value_equal(const Json& actual, const Json& expected) {
  if (is_number(expected) && !expected.is_boolean())
    return is_number(actual) && !actual.is_boolean() &&
           std::fabs(actual.get<double>() - expected.get<double>()) <= TOLERANCE;
  if (expected.is_string() && core::starts_with(expected.get<std::string>(), "#") && actual.is_string())
    return core::to_lower_ascii(expected.get<std::string>()) == core::to_lower_ascii(actual.get<std::string>());
  return actual == expected;
}

// Accepts "axes_12" and "axes_12.title", and stores "axes_12" in both cases. "axes_" has no digits
// and "axes_1x" has a stray character after them, so both are refused. The output string is left
// untouched on refusal.
bool starts_axes_digits(const std::string& g, std::string* axes = nullptr) {
  if (!core::starts_with(g, "axes_")) return false;
  size_t i = 5;
  while (i < g.size() && std::isdigit(static_cast<unsigned char>(g[i]))) ++i;
  if (i == 5) return false;
  if (i < g.size() && g[i] != '.') return false;
  if (axes) *axes = g.substr(0, i);
  return true;
}

// Counts gids that are nothing but the axes prefix: "axes_0" counts, "axes_0.title" does not.
size_t axes_gid_count(const Elements& els) {
  size_t n = 0;
  for (const auto& [g, e] : els) {
    std::string a;
    if (starts_axes_digits(g, &a) && a == g) ++n;
  }
  return n;
}

// ------------------------------------------------------------ fingerprints

struct PartRead {
  const Json* part = nullptr;
  std::string unmeasured;  // why not, when part is null
};

// The tests run from the outside in: no fingerprint, a status other than "ok", then an absent
// part. Exactly one of part and unmeasured is filled on return, and callers pass the text on as
// the reason for not measuring.
PartRead part_of(const Json* el, const std::string& name) {
  PartRead r;
  const Json* fp = el ? core::json_member(*el, "data_fingerprint") : nullptr;
  if (!fp || !fp->is_object()) {
    r.unmeasured = "元素没有数据指纹";
    return r;
  }
  const std::string status = core::json_str(*fp, "status");
  if (status != "ok") {
    r.unmeasured = "数据指纹 " + status;
    return r;
  }
  const Json& parts = core::json_at(*fp, "parts");
  const Json* p = parts.is_object() ? core::json_member(parts, name.c_str()) : nullptr;
  if (!p || !p->is_object()) {
    r.unmeasured = "数据指纹缺 " + name;
    return r;
  }
  r.part = p;
  return r;
}

// The shape is compared as well as the digest, so equal digests with shapes [6] and [2, 3] still
// count as different data.
bool same_part(const Json& a, const Json& b) {
  return core::json_at(a, "sha256") == core::json_at(b, "sha256") && core::json_at(a, "shape") == core::json_at(b, "shape");
}

bool fingerprint_ok(const Json* el) {
  const Json* fp = el ? core::json_member(*el, "data_fingerprint") : nullptr;
  return fp && fp->is_object() && core::json_str(*fp, "status") == "ok";
}

// ------------------------------------------------------------- assertions

struct Eval {
  // The last two kinds must stay apart. check() turns missing into failed or unknown depending on
  // whether the baseline had the subject, whereas unmeasurable becomes unknown and carries its
  // note into not_covered.
  enum Kind { holds, fails, missing, unmeasurable } kind;
  std::string note;
};
Eval holds_if(bool b) { return {b ? Eval::holds : Eval::fails, ""}; }
const Eval MISSING{Eval::missing, ""};

struct Sides {
  // Both members are references, so a Sides may not outlive the two maps; check() builds one just
  // for the call to evaluate().
  const Elements& after;
  const Elements& before;
};

// A float such as 1.0 is refused, as is an array. The array case matters for label_alignment,
// whose "axes" is a list: there the result is nullopt and the list is read separately.
std::optional<int> int_param(const Json& a, const char* key) {
  const Json& v = core::json_at(a, key);
  if (!v.is_number_integer() || v.is_boolean()) return std::nullopt;
  return v.get<int>();
}
std::optional<std::string> str_param(const Json& a, const char* key) {
  const Json& v = core::json_at(a, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string axes_gid(int i) { return "axes_" + std::to_string(i); }

// The one line of the axes with that label; null for none or several.
const Json* line_by_label(const Elements& els, int axes, const std::string& label) {
  // The trailing dot keeps "axes_1." from matching elements of axes_10.
  const std::string prefix = axes_gid(axes) + ".";
  const Json* found = nullptr;
  int n = 0;
  for (const auto& [g, e] : els) {
    if (!core::starts_with(g, prefix) || role_of(e) != "line") continue;
    const Json* l = editable(e, "label");
    if (l && l->is_string() && l->get<std::string>() == label) {
      found = e;
      ++n;
    }
  }
  return n == 1 ? found : nullptr;
}

std::optional<std::string> gid_of(const Json* el) {
  if (!el) return std::nullopt;
  return core::json_str(*el, "gid");
}

// The subject gids of an assertion in one manifest (algorithm 1).
std::vector<std::string> subjects(const Json& a, const Elements& els) {
  // An empty result means the subject could not be resolved in this manifest. check() calls this
  // on the baseline and uses emptiness to tell a subject that was lost from one that was not there
  // to begin with.
  const std::string kind = core::json_str(a, "kind");
  const auto axes = int_param(a, "axes");
  auto present = [&](const std::string& g) -> std::vector<std::string> {
    return find(els, g) ? std::vector<std::string>{g} : std::vector<std::string>{};
  };
  if (kind == "line_label" || kind == "line_data_unchanged") {
    const auto idx = int_param(a, "index");
    if (!axes || !idx) return {};
    return present(axes_gid(*axes) + ".lines_" + std::to_string(*idx));
  }
  // A series is addressed by its label, so the gid returned is the one it has in this manifest.
  // evaluate() repeats the label lookup on each side instead of reusing this gid.
  if (a.contains("series")) {
    const auto s = str_param(a, "series");
    if (!axes || !s) return {};
    const auto g = gid_of(line_by_label(els, *axes, *s));
    return g ? std::vector<std::string>{*g} : std::vector<std::string>{};
  }
  // All or nothing: if one of the listed axes lacks the label, no subject is returned, since an
  // alignment cannot be judged on part of the list.
  if (kind == "label_alignment") {
    const Json& list = core::json_at(a, "axes");
    const auto which = str_param(a, "which");
    if (!list.is_array() || !which) return {};
    std::vector<std::string> out;
    for (const auto& i : list) {
      if (!i.is_number_integer()) return {};
      const std::string g = axes_gid(i.get<int>()) + "." + *which;
      if (!find(els, g)) return {};
      out.push_back(g);
    }
    return out;
  }
  if (a.contains("which") && axes) {
    const auto which = str_param(a, "which");
    return which ? present(axes_gid(*axes) + "." + *which) : std::vector<std::string>{};
  }
  // Without an axes number only the size checks have a subject, the figure element itself.
  if (!axes) {
    if (kind == "fig_size" || kind == "fig_size_unchanged") return present("figure");
    return {};
  }
  const auto idx = int_param(a, "index");
  if (core::starts_with(kind, "errorbar"))
    return idx ? present(axes_gid(*axes) + ".errorbar_" + std::to_string(*idx)) : std::vector<std::string>{};
  if (core::starts_with(kind, "bar"))
    return idx ? present(axes_gid(*axes) + ".barseries_" + std::to_string(*idx)) : std::vector<std::string>{};
  if (core::starts_with(kind, "image")) return present(axes_gid(*axes) + ".images_0");
  if (kind == "legend_loc") return present(axes_gid(*axes) + ".legend");
  if (kind == "axis_scale" || kind == "axis_scale_unchanged") return present(axes_gid(*axes));
  // Kinds that concern a whole axes, such as series_count_unchanged, end here without a subject.
  // If the number of axes changes, check() then has nothing to prove the numbering still fits and
  // answers unknown.
  return {};
}

// Absent elements are settled first, then absent measurements, and only two readable parts are
// compared. A fingerprint that could not be taken is thus reported as unmeasurable and not as
// changed data. If neither side is readable, the note of the first one is used.
Eval same_part_eval(const Json* a, const Json* b, const std::string& part) {
  if (!a || !b) return MISSING;
  const PartRead pa = part_of(a, part), pb = part_of(b, part);
  if (!pa.part) return {Eval::unmeasurable, pa.unmeasured};
  if (!pb.part) return {Eval::unmeasurable, pb.unmeasured};
  return holds_if(same_part(*pa.part, *pb.part));
}

// The box is read as left, top, width, height with top counted downwards, and the y edges are
// flipped to count upwards. For [0.1, 0.2, 0.3, 0.05], x1 is 0.4, y0 is 1 - 0.25 = 0.75 and y1 is
// 0.8. A malformed box or an unknown edge name gives nullopt.
std::optional<double> edge_of(const Json* el, const std::string& edge) {
  if (!el) return std::nullopt;
  const Json& b = core::json_at(*el, "bbox");
  if (!b.is_array() || b.size() != 4) return std::nullopt;
  for (const auto& v : b)
    if (!v.is_number()) return std::nullopt;
  const double x0 = b[0].get<double>(), top = b[1].get<double>(), w = b[2].get<double>(), h = b[3].get<double>();
  if (edge == "x0") return x0;
  if (edge == "x1") return x0 + w;
  if (edge == "y0") return 1 - (top + h);
  if (edge == "y1") return 1 - top;
  return std::nullopt;
}

std::optional<double> fig_dim(const Elements& els, const Json& a) {
  const Json* size = editable(find(els, "figure"), "size_mm");
  if (!size || !size->is_array() || size->size() != 2) return std::nullopt;
  const size_t i = core::json_str(a, "dim") == "height" ? 1 : 0;
  if (!(*size)[i].is_number()) return std::nullopt;
  return (*size)[i].get<double>() / 25.4;
}

// Judges the bare statement and knows nothing of identities or renumbered axes; check() must
// handle those around this call. Kinds ending in "_unchanged" read both sides, the others read the
// after side and "expected". An absent parameter, element or property gives MISSING.
Eval evaluate(const Json& a, const Sides& s) {
  const std::string kind = core::json_str(a, "kind");
  const auto axes = int_param(a, "axes");
  const auto idx = int_param(a, "index");
  const auto which = str_param(a, "which");
  const Json& expected = core::json_at(a, "expected");
  // Restricts "which" to the three text elements, so an assertion naming something else ends as
  // MISSING and is not looked up as a gid.
  auto text_gid = [&]() -> std::optional<std::string> {
    if (!axes || !which) return std::nullopt;
    if (*which != "title" && *which != "xlabel" && *which != "ylabel") return std::nullopt;
    return axes_gid(*axes) + "." + *which;
  };
  if (kind == "line_property" || kind == "line_property_unchanged" || kind == "series_data_unchanged") {
    const auto series = str_param(a, "series");
    if (!axes || !series) return MISSING;
    // The label is looked up separately on each side, so a line that moved from lines_0 to lines_1
    // is still compared with itself.
    const Json* now = line_by_label(s.after, *axes, *series);
    if (kind == "series_data_unchanged") return same_part_eval(now, line_by_label(s.before, *axes, *series), "xy");
    const auto prop = str_param(a, "prop");
    if (!prop) return MISSING;
    if (kind == "line_property") {
      static const std::set<std::string> props = {"color", "linestyle", "linewidth", "markersize"};
      // An unregistered property is reported as unmeasurable, so a misspelt or unsupported name
      // does not count against the figure. The "_unchanged" variant has no such list and simply
      // needs the property on both sides.
      if (!props.count(*prop)) return {Eval::unmeasurable, "未登记的曲线属性 " + *prop};
      const Json* v = editable(now, *prop);
      if (!v || !a.contains("expected")) return MISSING;
      return holds_if(value_equal(*v, expected));
    }
    const Json* v = editable(now, *prop);
    const Json* w = editable(line_by_label(s.before, *axes, *series), *prop);
    if (!v || !w) return MISSING;
    // Exact Json equality, without TOLERANCE and without folding the case of hex colours.
    return holds_if(*v == *w);
  }
  if (kind == "line_label" || kind == "line_data_unchanged") {
    if (!axes || !idx) return MISSING;
    // These two kinds address the line by position and not by label, which is why they can survive
    // a relabelling and appear in rename_aware_kinds().
    const std::string g = axes_gid(*axes) + ".lines_" + std::to_string(*idx);
    if (kind == "line_data_unchanged") return same_part_eval(find(s.after, g), find(s.before, g), "xy");
    const Json* v = editable(find(s.after, g), "label");
    if (!v || !a.contains("expected")) return MISSING;
    return holds_if(value_equal(*v, expected));
  }
  if (kind == "series_count_unchanged") {
    if (!axes) return MISSING;
    // Counts elements whose role is "line" under this axes, with the dot again separating axes_1
    // from axes_10.
    auto count = [&](const Elements& els) {
      size_t n = 0;
      for (const auto& [g, e] : els)
        if (core::starts_with(g, axes_gid(*axes) + ".") && role_of(e) == "line") ++n;
      return n;
    };
    return holds_if(count(s.after) == count(s.before));
  }
  if (kind == "text_equals" || kind == "text_contains" || kind == "text_unchanged" || kind == "fontsize" ||
      kind == "fontsize_unchanged") {
    const auto g = text_gid();
    if (!g) return MISSING;
    // One path serves text and font size; this flag selects both the property to read and, below,
    // a numeric comparison with TOLERANCE over an exact one.
    const bool size = core::starts_with(kind, "fontsize");
    const Json* v = editable(find(s.after, *g), size ? "fontsize" : "text");
    if (!v) return MISSING;
    if (kind == "text_unchanged" || kind == "fontsize_unchanged") {
      const Json* w = editable(find(s.before, *g), size ? "fontsize" : "text");
      if (!w) return MISSING;
      if (size) {
        if (!v->is_number() || !w->is_number()) return MISSING;
        return holds_if(std::fabs(v->get<double>() - w->get<double>()) <= TOLERANCE);
      }
      return holds_if(*v == *w);
    }
    if (kind == "fontsize") {
      if (!v->is_number() || !expected.is_number()) return MISSING;
      return holds_if(std::fabs(v->get<double>() - expected.get<double>()) <= TOLERANCE);
    }
    if (!expected.is_string() || !v->is_string()) return MISSING;
    // Compared directly and not through value_equal(), which would ignore case for text beginning
    // with '#'.
    if (kind == "text_equals") return holds_if(*v == expected);
    // A plain, case-sensitive substring search; an empty expected text is found in any text.
    return holds_if(v->get<std::string>().find(expected.get<std::string>()) != std::string::npos);
  }
  if (kind == "legend_loc") {
    if (!axes) return MISSING;
    const Json* v = editable(find(s.after, axes_gid(*axes) + ".legend"), "loc");
    if (!v || !a.contains("expected")) return MISSING;
    return holds_if(value_equal(*v, expected));
  }
  if (kind == "axis_scale" || kind == "axis_scale_unchanged") {
    const auto axis = str_param(a, "axis");
    if (!axes || !axis) return MISSING;
    // The axis letter is joined to the property name, so "x" reads "xscale".
    const std::string prop = *axis + "scale";
    const Json* v = editable(find(s.after, axes_gid(*axes)), prop);
    if (!v) return MISSING;
    if (kind == "axis_scale") return a.contains("expected") ? holds_if(value_equal(*v, expected)) : MISSING;
    const Json* w = editable(find(s.before, axes_gid(*axes)), prop);
    return w ? holds_if(*v == *w) : MISSING;
  }
  if (kind == "label_alignment") {
    const Json& list = core::json_at(a, "axes");
    const auto edge = str_param(a, "edge");
    const Json& tol = core::json_at(a, "tol");
    if (!list.is_array() || list.empty() || !which || !edge || !tol.is_number()) return MISSING;
    // Only the extremes are kept, because if the largest and smallest edge lie within the
    // tolerance, every pair does. Edges 0.10, 0.12 and 0.11 have a spread of 0.02 and fail a
    // tolerance of 0.015. The empty list was refused above, so both values are finite once the
    // loop ends.
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& i : list) {
      if (!i.is_number_integer()) return MISSING;
      const auto e = edge_of(find(s.after, axes_gid(i.get<int>()) + "." + *which), *edge);
      if (!e) return MISSING;
      lo = std::min(lo, *e);
      hi = std::max(hi, *e);
    }
    return holds_if(hi - lo <= tol.get<double>());
  }
  if (kind == "fig_size" || kind == "fig_size_unchanged") {
    const auto now = fig_dim(s.after, a);
    if (!now) return MISSING;
    if (kind == "fig_size") {
      if (!expected.is_number()) return MISSING;
      return holds_if(std::fabs(*now - expected.get<double>()) <= FIG_SIZE_TOLERANCE_IN);
    }
    const auto was = fig_dim(s.before, a);
    return was ? holds_if(std::fabs(*now - *was) <= FIG_SIZE_TOLERANCE_IN) : MISSING;
  }
  if (kind == "axes_count_unchanged") {
    auto count = [](const Elements& els) {
      size_t n = 0;
      for (const auto& [g, e] : els)
        if (role_of(e) == "axes" || role_of(e) == "axes3d") ++n;
      return n;
    };
    return holds_if(count(s.after) == count(s.before));
  }
  if (kind == "errorbar_data_unchanged" || kind == "errorbar_points_unchanged") {
    if (!axes || !idx) return MISSING;
    const std::string g = axes_gid(*axes) + ".errorbar_" + std::to_string(*idx);
    // The two kinds read different parts of the same fingerprint, so the error bars can change
    // while the points hold, and the reverse.
    return same_part_eval(find(s.after, g), find(s.before, g), kind == "errorbar_data_unchanged" ? "bars" : "points");
  }
  if (kind == "image_cmap" || kind == "image_data_unchanged" || kind == "image_clim_unchanged") {
    if (!axes) return MISSING;
    const std::string g = axes_gid(*axes) + ".images_0";
    if (kind == "image_data_unchanged") return same_part_eval(find(s.after, g), find(s.before, g), "array");
    if (kind == "image_cmap") {
      const Json* v = editable(find(s.after, g), "cmap");
      return v && a.contains("expected") ? holds_if(value_equal(*v, expected)) : MISSING;
    }
    // Both limits must be numbers on both sides. The loop stops at the first limit that differs,
    // so a changed vmin settles the result before vmax is read.
    for (const char* p : {"vmin", "vmax"}) {
      const Json* v = editable(find(s.after, g), p);
      const Json* w = editable(find(s.before, g), p);
      if (!v || !w || !v->is_number() || !w->is_number()) return MISSING;
      if (std::fabs(v->get<double>() - w->get<double>()) > 1e-9) return holds_if(false);
    }
    return holds_if(true);
  }
  if (core::starts_with(kind, "bar_")) {
    if (!axes || !idx) return MISSING;
    const std::string g = axes_gid(*axes) + ".barseries_" + std::to_string(*idx);
    if (kind == "bar_heights_unchanged") return same_part_eval(find(s.after, g), find(s.before, g), "bars");
    if (kind == "bar_count_unchanged") {
      const Json* a1 = find(s.after, g);
      const Json* b1 = find(s.before, g);
      if (!a1 || !b1) return MISSING;
      const PartRead pa = part_of(a1, "bars"), pb = part_of(b1, "bars");
      if (!pa.part) return {Eval::unmeasurable, pa.unmeasured};
      if (!pb.part) return {Eval::unmeasurable, pb.unmeasured};
      // Only the first dimension is compared, which is taken as the number of bars. Shapes [5, 4]
      // and [5, 3] hold, and changed heights do not matter here; bar_heights_unchanged covers
      // those.
      const Json& sa = core::json_at(*pa.part, "shape");
      const Json& sb = core::json_at(*pb.part, "shape");
      if (!sa.is_array() || sa.empty() || !sb.is_array() || sb.empty()) return MISSING;
      return holds_if(sa[0] == sb[0]);
    }
    const auto prop = str_param(a, "prop");
    if (!prop) return MISSING;
    // Assertions say "color" and "width" where the manifest says "facecolor" and "bar_width". Any
    // other name is unmeasurable for bar_property, but is used as it stands for
    // bar_property_unchanged.
    std::string mapped = *prop;
    if (*prop == "color") mapped = "facecolor";
    else if (*prop == "width") mapped = "bar_width";
    else if (kind == "bar_property") return {Eval::unmeasurable, "未登记的柱属性 " + *prop};
    const Json* v = editable(find(s.after, g), mapped);
    if (!v) return MISSING;
    if (kind == "bar_property") return a.contains("expected") ? holds_if(value_equal(*v, expected)) : MISSING;
    const Json* w = editable(find(s.before, g), mapped);
    return w ? holds_if(*v == *w) : MISSING;
  }
  // Kinds from not_observable() have no branch above; check() answers them before it gets here.
  return {Eval::unmeasurable, "未登记的断言类型 " + kind};
}

CheckResult record(const std::string& id, const std::string& layer, const std::string& stage, const std::string& role,
                   const std::string& verdict, const std::string& method, std::optional<std::string> reason = {},
                   Json observed = Json::object(), std::vector<std::string> not_covered = {}) {
  CheckResult::Details d;
  d.method = method;
  d.kind = "figure";
  d.reason_code = std::move(reason);
  d.observed = std::move(observed);
  d.not_covered = std::move(not_covered);
  return CheckResult(id, layer, stage, role, verdict, std::move(d));
}

}  // namespace

// Gives the layer each kind is reported under. A kind with a branch in evaluate() but no entry
// here would still be judged, yet check() would file it under L3, so the two must be extended
// together.
const std::map<std::string, std::string>& kinds() {
  static const std::map<std::string, std::string> k = {
      {"line_property", "L3"},           {"line_property_unchanged", "L3"}, {"series_data_unchanged", "L2"},
      {"line_label", "L3"},              {"line_data_unchanged", "L2"},     {"series_count_unchanged", "L2"},
      {"text_equals", "L3"},             {"text_contains", "L3"},           {"text_unchanged", "L2"},
      {"fontsize", "L3"},                {"fontsize_unchanged", "L3"},      {"legend_loc", "L3"},
      {"axis_scale", "L2"},              {"axis_scale_unchanged", "L2"},    {"label_alignment", "L3"},
      {"shared_x", "L2"},                {"fig_size", "L3"},                {"fig_size_unchanged", "L3"},
      {"axes_count_unchanged", "L1"},    {"errorbar_linewidth", "L3"},      {"errorbar_data_unchanged", "L2"},
      {"errorbar_points_unchanged", "L2"}, {"image_cmap", "L3"},            {"image_data_unchanged", "L2"},
      {"image_clim_unchanged", "L2"},    {"bar_property", "L3"},            {"bar_property_unchanged", "L3"},
      {"bar_heights_unchanged", "L2"},   {"bar_count_unchanged", "L2"}};
  return k;
}

// Kinds that are accepted but cannot be decided from a manifest. The text of an entry is handed
// out as the not_covered note.
const std::map<std::string, std::string>& not_observable() {
  static const std::map<std::string, std::string> n = {
      {"shared_x", "manifest 不带 axes 之间的共享关系"},
      {"errorbar_linewidth", "manifest 的误差棒 linewidth 字段取的是数据线，不是误差线（elinewidth）"}};
  return n;
}

// For these kinds a new label on the same data is no loss of the subject: line_label exists to
// change it, and line_data_unchanged looks only at the data. For other kinds check() treats a
// renamed subject as removed.
const std::set<std::string>& rename_aware_kinds() {
  static const std::set<std::string> r = {"line_label", "line_data_unchanged"};
  return r;
}

// A recursive comparison used for diffing editable values. Booleans are handled first, so true
// does not equal 1. Numbers use TOLERANCE at any depth, which lets [0, 1] and [0.0, 1.0] match,
// and hex strings ignore case.
bool same_value(const Json& a, const Json& b) {
  if (a.is_boolean() || b.is_boolean()) return a.is_boolean() && b.is_boolean() && a == b;
  if (a.is_number() && b.is_number()) return std::fabs(a.get<double>() - b.get<double>()) <= TOLERANCE;
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_value(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object() && b.is_object()) {
    // Equal sizes plus every key of a being present in b means the key sets are the same, so b
    // needs no loop of its own.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key()) || !same_value(it.value(), b[it.key()])) return false;
    }
    return true;
  }
  if (a.is_string() && b.is_string() && core::starts_with(a.get<std::string>(), "#"))
    return core::to_lower_ascii(a.get<std::string>()) == core::to_lower_ascii(b.get<std::string>());
  return a == b;
}

// Tells what happened when the same gid carries another identity. Say the element was "A" and is
// now "B": with different data it is REPLACED; with the same data it is SWAPPED if another
// baseline element with a fingerprint was "B", and RENAMED if none was. A default result means no
// change, or an identity unknown on either side.
IdentityChange identity_change(const std::string& gid, const Json& before_el, const Json& after_el,
                               const Json& baseline) {
  const std::string was = identity_of(&before_el), now = identity_of(&after_el);
  if (was.empty() || now.empty() || was == now) return {};
  // fingerprint_ok() has to come first, as it proves that data_fingerprint exists before it is
  // indexed on a const Json. Data that could not be measured on either side counts as not the
  // same, so the outcome is then REPLACED.
  const bool same_data = fingerprint_ok(&before_el) && fingerprint_ok(&after_el) &&
                         before_el["data_fingerprint"]["parts"] == after_el["data_fingerprint"]["parts"];
  if (!same_data) return {REPLACED, {}};
  std::vector<std::string> taken;
  for (const auto& [g, e] : index_of(baseline)) {
    if (g == gid) continue;
    const Json* fp = core::json_member(*e, "data_fingerprint");
    if (fp && fp->is_object() && identity_of(e) == now) taken.push_back(g);
  }
  if (!taken.empty()) return {SWAPPED, taken};
  return {RENAMED, {}};
}

// Judges one assertion. The steps are ordered: unobservable kinds leave first, then baseline
// subjects whose identity changed fail, then the statement is evaluated, and a possible
// renumbering of the axes overrules a result that would otherwise hold or fail.
CheckResult check(const Json& assertion, const Json& after, const Json& baseline, const std::string& role,
                  const std::string& stage) {
  const std::string kind = core::json_str(assertion, "kind");
  std::string id = core::json_str(assertion, "id");
  if (id.empty()) id = kind.empty() ? "?" : kind;
  const auto k = kinds().find(kind);
  const std::string layer = k == kinds().end() ? "L3" : k->second;
  auto rec = [&](const std::string& verdict, std::optional<std::string> reason = {},
                 std::vector<std::string> nc = {}) {
    return record(id, layer, stage, role, verdict, "manifest", std::move(reason), Json::object(), std::move(nc));
  };
  if (auto n = not_observable().find(kind); n != not_observable().end())
    return rec("unknown", "not_observable", {n->second});
  const Elements now = index_of(after), before = index_of(baseline);
  // Subjects are resolved in the baseline, since that is where the gids have the meaning the
  // assertion relies on.
  const auto base_subjects = subjects(assertion, before);
  for (const auto& g : base_subjects) {
    const Json* b = find(before, g);
    const Json* a = find(now, g);
    // A subject that is gone is not judged here; evaluate() normally finds it missing and the
    // failure is issued from that result.
    if (!a) continue;
    const auto change = identity_change(g, *b, *a, baseline);
    if (change.kind.empty()) continue;
    // Only a pure rename is excused. A swapped or replaced line still fails, even for the kinds
    // that tolerate a new label.
    if (change.kind == RENAMED && rename_aware_kinds().count(kind)) continue;
    return rec("failed", "subject_removed");
  }
  bool shifted = false;
  // When the number of axes changes, the numbers in the gids may point at other axes: after the
  // first of three is removed, the former axes_1 may be called axes_0. The result is kept only if
  // every baseline subject has a known identity and still has it now.
  if (assertion.contains("axes") && axes_gid_count(now) != axes_gid_count(before)) {
    // Starts as false without subjects, because then nothing can show that the numbering still
    // refers to the same axes.
    bool all_kept = !base_subjects.empty();
    for (const auto& g : base_subjects) {
      const std::string was = identity_of(find(before, g));
      if (was.empty() || identity_of(find(now, g)) != was) all_kept = false;
    }
    shifted = !all_kept;
  }
  const Eval e = evaluate(assertion, Sides{now, before});
  if (e.kind == Eval::unmeasurable) return rec("unknown", "not_observable", {e.note});
  // Tested before the renumbering, so a subject that the baseline had but that can no longer be
  // read is a failure even if the axes were renumbered.
  if (e.kind == Eval::missing)
    return base_subjects.empty() ? rec("unknown", "subject_not_found") : rec("failed", "subject_removed");
  // Overrules both holds and fails, because either may have been measured on the wrong axes.
  if (shifted) return rec("unknown", "subject_renumbered");
  return e.kind == Eval::holds ? rec("verified") : rec("failed", "assertion_failed");
}

std::vector<CheckResult> verify(const Json& goals, const Json& preserves, const Json& after, const Json& baseline,
                                const std::string& stage) {
  std::vector<CheckResult> out;
  // Looping over the addresses lets the role be derived from which list is being read. Goals come
  // first in the output, each list in its own order, and a list that is not an array adds nothing.
  for (const auto* list : {&goals, &preserves}) {
    if (!list->is_array()) continue;
    for (const auto& a : *list) out.push_back(check(a, after, baseline, list == &goals ? "goal" : "preserve", stage));
  }
  return out;
}

// Walks the baseline and yields one result for each element that has a fingerprint object there.
// Elements that exist only in the after manifest produce no result.
std::vector<CheckResult> data_unchanged(const Json& after, const Json& baseline, const std::string& stage) {
  std::vector<CheckResult> out;
  const Elements now = index_of(after), before = index_of(baseline);
  for (const auto& [g, b] : before) {
    const Json* fp = core::json_member(*b, "data_fingerprint");
    if (!fp || !fp->is_object()) continue;
    const std::string id = "data." + g;
    auto rec = [&](const std::string& verdict, std::optional<std::string> reason = {}, Json observed = Json::object()) {
      return record(id, "L2", stage, "preserve", verdict, "data_fingerprint", std::move(reason), std::move(observed));
    };
    const Json* a = find(now, g);
    if (!a) {
      out.push_back(rec("failed", "subject_removed"));
      continue;
    }
    // The identity is examined before the fingerprints, because equal data under a swapped label
    // is still a failure that a comparison of digests would miss. It also means that a changed
    // identity with unmeasured data fails as REPLACED and does not reach the unknown result below.
    const auto change = identity_change(g, *b, *a, baseline);
    if (change.kind == RENAMED) {
      // The data is the same and only the name is new, so the check passes and records both names
      // for the reader.
      out.push_back(rec("verified", std::nullopt,
                        Json{{"relabeled", {{"from_identity", identity_of(b)}, {"to_identity", identity_of(a)}}}}));
      continue;
    }
    if (change.kind == SWAPPED) {
      out.push_back(rec("failed", "label_swapped", Json{{"taken_from", change.taken_from}}));
      continue;
    }
    if (change.kind == REPLACED) {
      out.push_back(rec("failed", "subject_removed"));
      continue;
    }
    if (!fingerprint_ok(b) || !fingerprint_ok(a)) {
      out.push_back(rec("unknown", "not_measured"));
      continue;
    }
    const Json& pb = (*b)["data_fingerprint"]["parts"];
    const Json& pa = (*a)["data_fingerprint"]["parts"];
    // Collects differences from both directions: a baseline part that is absent or unequal now,
    // and a part that was added. Baseline parts xy and err against xy alone give err. The set
    // keeps the reported names sorted and unique.
    std::set<std::string> differ;
    if (pb.is_object())
      for (auto it = pb.begin(); it != pb.end(); ++it)
        if (!pa.is_object() || !pa.contains(it.key()) || !same_part(it.value(), pa[it.key()])) differ.insert(it.key());
    if (pa.is_object())
      for (auto it = pa.begin(); it != pa.end(); ++it)
        if (!pb.is_object() || !pb.contains(it.key())) differ.insert(it.key());
    if (differ.empty())
      out.push_back(rec("verified"));
    else
      out.push_back(rec("failed", "data_changed", Json{{"parts", std::vector<std::string>(differ.begin(), differ.end())}}));
  }
  return out;
}

// Compares one manifest with digests supplied by the caller instead of with a baseline manifest.
// Each expected item gives exactly one result.
std::vector<CheckResult> data_matches_expected(const Json& manifest, const Json& expected, const std::string& stage) {
  std::vector<CheckResult> out;
  if (!expected.is_array()) return out;
  const Elements els = index_of(manifest);
  for (const auto& item : expected) {
    const std::string label = core::json_str(item, "label");
    const std::string part = core::json_str(item, "part");
    const Json& want = core::json_at(item, "digest");
    const std::string id = "data." + label;
    auto rec = [&](const std::string& verdict, std::optional<std::string> reason = {}, Json observed = Json::object()) {
      return record(id, "L2", stage, "preserve", verdict, "data_fingerprint", std::move(reason), std::move(observed));
    };
    std::vector<const Json*> matches;
    for (const auto& [g, e] : els) {
      const Json* fp = core::json_member(*e, "data_fingerprint");
      // This is the label stored on the element itself, not the editable "label" property that
      // line_by_label() reads.
      const Json& l = core::json_at(*e, "label");
      if (fp && fp->is_object() && l.is_string() && l.get<std::string>() == label) matches.push_back(e);
    }
    // No match and several matches are both refused, since with two series of one label there is
    // no telling which was meant. The count in the observed data tells the two cases apart.
    if (matches.size() != 1) {
      out.push_back(rec("failed", "series_missing", Json{{"matches", matches.size()}}));
      continue;
    }
    const PartRead p = part_of(matches.front(), part);
    // The series exists but the part could not be read, which says nothing about the data, so the
    // result is unknown and not a mismatch.
    if (!p.part) {
      out.push_back(rec("unknown", "not_measured"));
      continue;
    }
    if (core::json_at(*p.part, "sha256") == core::json_at(want, "sha256") &&
        core::json_at(*p.part, "shape") == core::json_at(want, "shape"))
      out.push_back(rec("verified"));
    else
      out.push_back(rec("failed", "data_mismatch",
                        Json{{"shape", core::json_at(*p.part, "shape")}, {"expected_shape", core::json_at(want, "shape")}}));
  }
  return out;
}

// ------------------------------------------------------ outside the target

namespace {

struct Change {
  std::string gid;
  // Empty when the element as a whole appeared, vanished or took another identity; such a change
  // is not broken down into properties.
  std::optional<std::string> prop;
};

// Finds the letter from ".xtick", ".ytick" or ".ztick" anywhere in the gid, and returns an empty
// string when none is present.
std::string axis_letter_of_tick(const std::string& gid) {
  for (const char* l : {"x", "y", "z"})
    if (gid.find(std::string(".") + l + "tick") != std::string::npos) return l;
  return "";
}

// Orders the two limits, so an inverted axis [10, 0] is compared as (0, 10). Anything but two
// finite numbers gives nullopt.
std::optional<std::pair<double, double>> finite_pair(const Json* v) {
  if (!v || !v->is_array() || v->size() != 2 || !(*v)[0].is_number() || !(*v)[1].is_number()) return std::nullopt;
  double a = (*v)[0].get<double>(), b = (*v)[1].get<double>();
  if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
  if (a > b) std::swap(a, b);
  return std::make_pair(a, b);
}

bool autoscale_flag(const Json* el, const std::string& letter) {
  if (!el) return false;
  const Json& a = core::json_at(*el, "autoscale");
  const Json& f = core::json_at(a, letter.c_str());
  return f.is_boolean() && f.get<bool>();
}

// Decides whether new limits are merely what autoscaling yields. The flag must be on in both
// manifests, and the limits must agree with the expected range of the after element, so a range
// that departs from it remains a real change.
bool autoscaled_range(const Json* before, const Json* after, const std::string& prop) {
  const std::string letter = prop.substr(0, 1);
  if (!autoscale_flag(before, letter) || !autoscale_flag(after, letter)) return false;
  const Json& exp = core::json_at(core::json_at(*after, "autoscale"), "expected");
  const auto e = finite_pair(exp.is_object() ? core::json_member(exp, letter.c_str()) : nullptr);
  const auto r = finite_pair(editable(after, prop));
  if (!e || !r) return false;
  // The tolerance grows with the span but does not shrink below 1e-9: a span of 2000 allows 2e-6,
  // a span of 0.01 allows 1e-9.
  const double tol = 1e-9 * std::max(1.0, e->second - e->first);
  return std::fabs(e->first - r->first) <= tol && std::fabs(e->second - r->second) <= tol;
}

// A derived change is a consequence of another edit. range follows from axis limits or the data
// behind them, layout from the placement of the axes, and none marks a change that stands on its
// own and may serve as a cause for the others.
enum class Derived { none, range, layout };

// Classifies one change by role and property. The letter is written only for range changes and is
// later used to find axes that share that direction. A change of a whole element is never derived.
Derived derived_kind(const Change& c, const Json* before, const Json* after, std::string* letter) {
  if (!c.prop) return Derived::none;
  const std::string& p = *c.prop;
  const Json* el = after ? after : before;
  const std::string role = role_of(el);
  if (role == "ticks") {
    if (!before || !after) return Derived::none;
    // Tick settings count as derived only if the mode is "auto" on both sides; ticks that were
    // fixed by hand, before or after, are a real edit.
    auto mode = [&](const Json* e, const char* m) {
      const Json* v = editable(e, m);
      return v && v->is_string() && v->get<std::string>() == "auto";
    };
    const bool major = (p == "major_values" || p == "major_step") && mode(before, "major_mode") && mode(after, "major_mode");
    const bool minor = (p == "minor_step" || p == "minor_format" || p == "minor_values" || p == "minor_visible") &&
                       mode(before, "minor_mode") && mode(after, "minor_mode");
    if (major || minor) {
      *letter = axis_letter_of_tick(c.gid);
      return Derived::range;
    }
    return Derived::none;
  }
  // Every property of a tick label is taken to follow the range, so no mode is asked for here.
  if (role == "ticklabel") {
    *letter = axis_letter_of_tick(c.gid);
    return Derived::range;
  }
  if (role == "axes" && p == "position") return Derived::layout;
  if (role == "axes" && (p == "xlim" || p == "ylim")) {
    if (!before || !after) return Derived::none;
    *letter = p.substr(0, 1);
    // The limits of a colorbar follow its mappable and not autoscaling, so this test must come
    // before the autoscale check, which could reject them.
    if (core::json_bool(*before, "is_colorbar") && core::json_bool(*after, "is_colorbar")) return Derived::range;
    return autoscaled_range(before, after, p) ? Derived::range : Derived::none;
  }
  return Derived::none;
}

// Scope "axes" widens the target to its whole axes: for target "axes_1.title" the root is
// "axes_1", so "axes_1.legend" is inside and "axes_10" is not. Scopes other than "figure", "none"
// and "axes" cover the target and its children.
bool inside(const std::string& g, const std::string& scope, const std::optional<std::string>& target) {
  if (scope == "figure") return true;
  if (!target || target->empty() || scope == "none") return false;
  std::string root = *target;
  if (scope == "axes") {
    std::string a;
    if (starts_axes_digits(*target, &a)) root = a;
  }
  return g == root || core::starts_with(g, root + ".");
}

std::string axes_prefix(const std::string& g) {
  std::string a;
  return starts_axes_digits(g, &a) ? a : "";
}

}  // namespace

// Lists the changes between the manifests, gives each one its owners, sorts real changes from
// derived ones, and reports what is neither owned by the target nor explained by a real change
// inside it.
std::vector<CheckResult> changes_outside_target(const Json& after, const Json& baseline, const std::string& scope,
                                                const std::optional<std::string>& gid, const std::string& stage) {
  auto rec = [&](const std::string& verdict, std::optional<std::string> reason = {}, Json observed = Json::object()) {
    return std::vector<CheckResult>{record("scope.outside_target", "L2", stage, "preserve", verdict,
                                           "manifest_editable_diff", std::move(reason), std::move(observed))};
  };
  // With the whole figure as target nothing can lie outside it. Scope "none" goes on without a
  // gid, and then no change is owned by the target.
  if (scope == "figure" || (scope != "none" && (!gid || gid->empty())))
    return rec("not_applicable", "whole_figure_target");
  const Elements now = index_of(after), before = index_of(baseline);
  std::set<std::string> gids;
  for (const auto& [g, e] : now) gids.insert(g);
  for (const auto& [g, e] : before) gids.insert(g);
  std::vector<Change> changes;
  for (const auto& g : gids) {
    const Json* a = find(now, g);
    const Json* b = find(before, g);
    if (!a || !b) {
      changes.push_back({g, std::nullopt});
      continue;
    }
    const std::string ia = identity_of(a), ib = identity_of(b);
    // The gid now names another subject, so comparing properties would be meaningless; the element
    // is recorded as one change.
    if (!ia.empty() && !ib.empty() && ia != ib) {
      changes.push_back({g, std::nullopt});
      continue;
    }
    // Properties are gathered from both sides, so one that was added or dropped is noticed too.
    std::set<std::string> props;
    for (const Json* e : {a, b}) {
      const Json& ed = core::json_at(*e, "editable");
      if (!ed.is_array()) continue;
      for (const auto& it : ed)
        if (it.is_object() && core::json_at(it, "prop").is_string()) props.insert(core::json_str(it, "prop"));
    }
    for (const auto& p : props) {
      const Json* va = editable(a, p);
      const Json* vb = editable(b, p);
      if (!va || !vb || !same_value(*va, *vb)) changes.push_back({g, p});
    }
  }
  // Ownership reads the baseline overlaid by the new elements.
  Elements merged = before;
  // Elements that were removed keep their baseline entry, so their role and links can still be
  // read when their owners are sought.
  for (const auto& [g, e] : now) merged[g] = e;
  // A legend that matplotlib places itself ("best") on both sides.
  auto placed_best = [&](const std::string& g) {
    const Json* a = find(now, g);
    const Json* b = find(before, g);
    const Json* la = a ? editable(a, "loc") : nullptr;
    const Json* lb = b ? editable(b, "loc") : nullptr;
    return la && lb && *la == Json("best") && *lb == Json("best");
  };
  // Lists the element itself and then the elements whose edit would show up in it. A change is
  // owned if any of them lies inside the target, so editing a line also accounts for its entry in
  // the legend.
  auto owners = [&](const Change& c) {
    std::vector<std::string> out = {c.gid};
    const Json* el = find(merged, c.gid);
    if (!el) return out;
    const std::string role = role_of(el);
    const std::string p = c.prop.value_or("");
    if (role == "legend_text" && (p == "text" || core::starts_with(p, "handle_"))) {
      const std::string src = core::json_str(core::json_at(*el, "legend_entry"), "source_gid");
      if (!src.empty()) out.push_back(src);
    }
    // The legend's list of entries, and where "best" places it, follow the
    // texts of its entries: they are owned by the series of every entry
    // whose text changed.
    if (role == "legend" && (p == "entry_order" || (p == "loc_frac" && placed_best(c.gid)))) {
      const std::string prefix = c.gid + ".";
      for (const auto& o : changes) {
        // Entries that were added or removed have no prop and count as well, since they alter the
        // order and size of the legend just as a new text does.
        if (!core::starts_with(o.gid, prefix) || (o.prop && *o.prop != "text")) continue;
        const Json* t = find(merged, o.gid);
        if (!t || role_of(t) != "legend_text") continue;
        const std::string src = core::json_str(core::json_at(*t, "legend_entry"), "source_gid");
        if (!src.empty()) out.push_back(src);
      }
    }
    // Colour settings are shared: a colorbar leads to its mappable, and any element leads to the
    // members of its colour group, so editing one of them accounts for the others.
    if (p == "cmap" || p == "vmin" || p == "vmax") {
      if (role == "colorbar") {
        const std::string m = core::json_str(*el, "mappable_gid");
        if (!m.empty()) out.push_back(m);
      }
      for (const auto& g : core::json_strings(core::json_at(*el, "cmap_group_gids"))) out.push_back(g);
    }
    // A colorbar's label is also shown as an axis label of the axes it occupies. This branch leads
    // from the colorbar to those labels, and the one after it leads from the labels back to the
    // colorbar.
    if (role == "colorbar" && p == "label") {
      const std::string geom = core::json_str(*el, "geom_gid");
      if (!geom.empty()) {
        out.push_back(geom + ".xlabel");
        out.push_back(geom + ".ylabel");
      }
    }
    if (p == "text") {
      const std::string a = axes_prefix(c.gid);
      if (!a.empty() && (c.gid == a + ".xlabel" || c.gid == a + ".ylabel"))
        for (const auto& [g, e] : merged)
          if (role_of(e) == "colorbar" && core::json_str(*e, "geom_gid") == a) out.push_back(g);
    }
    return out;
  };
  auto owned = [&](const Change& c) {
    for (const auto& o : owners(c))
      if (inside(o, scope, gid)) return true;
    return false;
  };
  // A real change in an element of these roles does not add its axes to cause_axes, so editing a
  // title cannot excuse a shift of the axis limits.
  static const std::set<std::string> text_only = {"text", "title", "figure", "legend", "axis_label", "legend_text"};
  struct Judged {
    Change c;
    Derived d;
    std::string letter;
    bool owned;
  };
  // Two passes are needed: a derived change can only be forgiven once all real changes inside the
  // target are known, and these may come later in gid order.
  std::vector<Judged> judged;
  std::vector<Change> real_inside;
  std::set<std::string> cause_axes;
  for (const auto& c : changes) {
    std::string letter;
    const Derived d = derived_kind(c, find(before, c.gid), find(now, c.gid), &letter);
    const bool o = owned(c);
    judged.push_back({c, d, letter, o});
    if (d == Derived::none && o) {
      real_inside.push_back(c);
      const Json* el = find(merged, c.gid);
      const std::string a = axes_prefix(c.gid);
      if (!a.empty() && !text_only.count(role_of(el))) cause_axes.insert(a);
    }
  }
  std::vector<std::string> outside;
  std::set<std::string> listed;
  for (const auto& j : judged) {
    bool forgiven = false;
    if (j.d == Derived::layout) {
      // Any real change inside the target can move axes anywhere in the figure, so a single one is
      // enough and its place does not matter.
      forgiven = !real_inside.empty();
    } else if (j.d == Derived::range) {
      const std::string a = axes_prefix(j.c.gid);
      const Json* axes_el = a.empty() ? nullptr : find(merged, a);
      if (!a.empty() && axes_el && core::json_bool(*axes_el, "is_colorbar")) {
        // A colorbar's range follows a real change of the limits of a
        // colorbar occupying it, of its mappable or of its colour group.
        std::set<std::string> related;
        for (const auto& [g, e] : merged) {
          if (role_of(e) != "colorbar" || core::json_str(*e, "geom_gid") != a) continue;
          related.insert(g);
          const std::string m = core::json_str(*e, "mappable_gid");
          if (!m.empty()) related.insert(m);
          for (const auto& x : core::json_strings(core::json_at(*e, "cmap_group_gids"))) related.insert(x);
        }
        for (const auto& r : real_inside)
          if (r.prop && (*r.prop == "vmin" || *r.prop == "vmax") && related.count(r.gid)) forgiven = true;
      } else if (!a.empty()) {
        // Axes that share a direction are rescaled together. If a line in axes_0 was edited and
        // axes_1 lists axes_0 as a peer for x, new x limits on axes_1 are forgiven; y is looked up
        // separately.
        std::set<std::string> candidates = {a};
        if (axes_el && !j.letter.empty()) {
          const Json& peers = core::json_at(core::json_at(*axes_el, "autoscale"), "peers");
          if (peers.is_object())
            for (const auto& p : core::json_strings(core::json_at(peers, j.letter.c_str()))) candidates.insert(p);
        }
        for (const auto& cnd : candidates)
          if (cause_axes.count(cnd)) forgiven = true;
      }
    }
    // The insertion is evaluated last, so a gid enters the set only when it is to be reported, and
    // an element with several stray properties is listed once.
    if (!forgiven && !j.owned && listed.insert(j.c.gid).second) outside.push_back(j.c.gid);
  }
  if (outside.empty()) return rec("verified");
  // At most 20 gids are listed while the total stays exact: 35 strays give 20 elements and a total
  // of 35.
  std::vector<std::string> first(outside.begin(), outside.begin() + std::min<size_t>(20, outside.size()));
  // Reported as unknown and not as failed: the diff shows that something moved outside the target,
  // but not that it was unwanted.
  return rec("unknown", "changes_outside_target", Json{{"elements", first}, {"total", outside.size()}});
}

CheckResult layout_regressions(const Json& after, const Json& baseline, const Json& profile, const std::string& stage) {
  auto rec = [&](const std::string& verdict, std::optional<std::string> reason = {}, Json observed = Json::object()) {
    return record("L3.no_new_layout_issues", "L3", stage, "preserve", verdict, "interference+preflight",
                  std::move(reason), std::move(observed));
  };
  try {
    // A null profile means the default one is resolved. This happens inside the try block, so a
    // profile that throws while loading ends as unknown as well. Both manifests are judged with
    // the same profile, so a difference cannot come from the rules.
    const Json prof = profile.is_null() ? profilestore::resolve_spec() : profile;
    auto keys = [&](const Json& manifest) {
      // An issue is identified by its id and its gids alone. One that rises from "warn" to "error"
      // on the same elements is therefore not new, and repeated findings collapse into one.
      std::set<std::pair<std::string, std::vector<std::string>>> out;
      auto add = [&](const std::vector<issue::Issue>& issues) {
        for (const auto& i : issues) {
          if (i.severity != "error" && i.severity != "warn") continue;
          std::vector<std::string> g = i.gids;
          // Sorting makes the key independent of the order in which a detector names the elements,
          // so an overlap of A with B equals one of B with A.
          std::sort(g.begin(), g.end());
          out.emplace(i.id, g);
        }
      };
      add(interference::detect(manifest, prof));
      add(preflight::run(preflight::spec_from_manifest(manifest), prof));
      return out;
    };
    const auto was = keys(baseline);
    const auto now = keys(after);
    // Only issues absent from the baseline are collected; those that were there before are
    // tolerated and those that disappeared are ignored.
    Json issues = Json::array();
    for (const auto& k : now)
      if (!was.count(k)) issues.push_back(Json{{"id", k.first}, {"gids", k.second}});
    if (issues.empty()) return rec("verified");
    return rec("failed", "new_layout_issues", Json{{"issues", issues}});
  } catch (const std::exception&) {
    // An exception means that no comparison took place, so it is reported as unknown and does not
    // count against the figure.
    return rec("unknown", "verifier_error");
  }
}

}  // namespace quorvel::figureverify
