/*
 * Reads an IR page from JSON and writes one back. Reader walks the document from the page down to
 * glyphs, passing along a position path, and throws IRError at the first value of the wrong shape.
 * Many values of the right shape but a bad range, such as a negative width or an infinity, are let
 * through, so a page that was read still has to go to validate. The writer functions mirror the
 * reader, so a field added to one side needs the same key on the other. as_double and tag are the
 * matching pair that carries NaN and the infinities through as strings.
 */
#include "quorvel/rendercore/ir/irjson.h"

#include <cmath>
#include <limits>

namespace quorvel::rendercore::ir {

using core::Json;

// Recurses through arrays and objects, so a nested value is shown whole: [1, "a", null] becomes
// [1, 'a', None].
std::string json_repr(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    // Kept apart from the signed case so that values above INT64_MAX print as they are and not as
    // negative numbers.
    case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float: return repr(v.get<double>());
    case Json::value_t::string: return repr(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& x : v) {
        out += (first ? "" : ", ") + json_repr(x);
        first = false;
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // An explicit iterator is used because a range-for over a JSON object yields the values
      // without their keys.
      for (auto it = v.begin(); it != v.end(); ++it) {
        out += (first ? "" : ", ") + repr(it.key()) + ": " + json_repr(it.value());
        first = false;
      }
      return out + "}";
    }
    // Reached for the library's kinds that have no JSON notation, such as binary and discarded
    // values.
    default: return "?";
  }
}

namespace {

// The one reader of a number where the model wants a double.
bool as_double(const Json& v, double& out) {
  // Integers count as well as floats, so 12 reads as 12.0, while true and false are not taken for
  // 1 and 0.
  if (v.is_number() && !v.is_boolean()) {
    out = v.get<double>();
    return true;
  }
  // Just these three spellings are accepted, case included. On any other string out is left
  // untouched, so callers must look at the result before they use it.
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "NaN") out = std::numeric_limits<double>::quiet_NaN();
    else if (s == "Infinity") out = std::numeric_limits<double>::infinity();
    else if (s == "-Infinity") out = -std::numeric_limits<double>::infinity();
    else return false;
    return true;
  }
  return false;
}

// The inverse of as_double for non-finite values. Without it the library would dump NaN and
// infinities as null, which the reader refuses as a number.
Json tag(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return v;
}

// Holds no data: the position path, and in many helpers the error code, arrive as arguments. That
// lets one helper report the same kind of mistake under the code that suits the field.
class Reader {
 public:
  // The order of the reads decides which error is reported when a document has several: width,
  // height, background, resources, then children.
  Page page(const Json& doc) {
    if (!doc.is_object()) throw IRError("bad_node", "page", "page 必须是对象: " + json_repr(doc));
    Page p;
    p.width_pt = num(doc, "width_pt", "宽", "page", std::nullopt);
    p.height_pt = num(doc, "height_pt", "高", "page", std::nullopt);
    // Three cases are kept apart: an absent key keeps the default colour, null means no
    // background, and an array sets one.
    if (doc.contains("background")) {
      const Json& bg = doc.at("background");
      if (bg.is_null()) p.background.reset();
      else p.background = rgb(bg, "page.background");
    }
    if (doc.contains("resources")) {
      const Json& res = doc.at("resources");
      if (!res.is_object()) throw IRError("resource_kind_mismatch", "page", "resources 必须是对象: " + json_repr(res));
      for (auto it = res.begin(); it != res.end(); ++it) p.resources.set(it.key(), resource(it.key(), it.value()));
    }
    // The empty prefix makes node paths start at "children[0]", while an error about the list
    // itself is placed at "page".
    p.children = nodes(member(doc, "children", "page", "bad_node"), "", "page");
    return p;
  }

 private:
  // Returns a reference into the document, so nothing is copied and obj must outlive its use. A
  // key that is present with null counts as found; the callers' type checks deal with it.
  static const Json& member(const Json& obj, const char* key, const std::string& path, const char* code) {
    auto it = obj.find(key);
    if (it == obj.end()) throw IRError(code, path, std::string("缺少字段 ") + key);
    return *it;
  }

  // The fallback applies to an absent key alone. With a fallback of 1.0, a missing opacity gives
  // 1.0 but an explicit null is refused. A missing required number is reported as None, the same
  // text that null gives.
  static double num(const Json& obj, const char* key, const std::string& what, const std::string& path,
                    std::optional<double> fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      if (fallback) return *fallback;
      throw not_a_number(path, what, "None");
    }
    double out;
    // out has no initial value, so it may be used only once as_double has succeeded.
    if (!as_double(*it, out)) throw not_a_number(path, what, json_repr(*it));
    return out;
  }

  // Callers have already checked that the value is an array and, where the size is fixed, its
  // length. The result has one entry per element, which is why they can index it directly.
  static std::vector<double> numbers(const Json& list, const std::string& what, const std::string& path) {
    std::vector<double> out;
    for (const auto& x : list) {
      double v;
      if (!as_double(x, v)) throw not_a_number(path, what, json_repr(x));
      out.push_back(v);
    }
    return out;
  }

  // Here null is treated like an absent key, unlike in num, flag and integer. An empty string that
  // is present is kept and not replaced by the fallback.
  static std::string text(const Json& obj, const char* key, const std::string& path, const char* code,
                          const std::string& fallback = "") {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw IRError(code, path, std::string(key) + " 必须是字符串: " + json_repr(*it));
    return it->get<std::string>();
  }

  // Null, 0 and 1 are all refused; only a JSON true or false passes, or an absent key.
  static bool flag(const Json& obj, const char* key, const std::string& path, const char* code, bool fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    if (!it->is_boolean()) throw IRError(code, path, std::string(key) + " 必须是真假值: " + json_repr(*it));
    return it->get<bool>();
  }

  // message is a prefix to which the offending value is appended, or None when a required key is
  // missing.
  static int64_t integer(const Json& obj, const char* key, const std::string& path, const char* code,
                         const std::string& message, std::optional<int64_t> fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) {
      if (fallback) return *fallback;
      throw IRError(code, path, message + "None");
    }
    // The test is on the JSON kind, not the value, so 1.0 is refused although it is whole. The
    // sign is not looked at: -1 is returned as it is.
    if (!(it->is_number_integer() || it->is_number_unsigned()) || it->is_boolean())
      throw IRError(code, path, message + json_repr(*it));
    // A larger unsigned value would turn negative in the conversion below, so 9223372036854775808
    // is refused here with its real digits in the message.
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      throw IRError(code, path, message + json_repr(*it));
    return it->get<int64_t>();
  }

  static RGB rgb(const Json& v, const std::string& path) {
    // The length check comes first because the three components are indexed below. Their range is
    // not checked here.
    if (!v.is_array() || v.size() != 3) throw IRError("bad_color", path, "颜色必须是三元组: " + json_repr(v));
    auto c = numbers(v, "颜色分量", path);
    return {c[0], c[1], c[2]};
  }

  static Paint paint(const Json& v, const std::string& path) {
    // Testing for rgb first keeps the at() below from throwing the library's own exception, which
    // callers waiting for IRError would miss.
    if (!v.is_object() || !v.contains("rgb")) throw IRError("bad_color", path, "不是 Paint: " + json_repr(v));
    return {rgb(v.at("rgb"), path), num(v, "alpha", "alpha", path, 1.0)};
  }

  // what names the field, "rect" or "crop", both in the shape message and for a component that is
  // not a number. Zero or negative sizes pass through here.
  static Rect rect(const Json& v, const char* what, const std::string& path) {
    if (!v.is_array() || v.size() != 4)
      throw IRError("non_positive_size", path, std::string(what) + " 必须是 (x, y, w, h): " + json_repr(v));
    auto r = numbers(v, what, path);
    return {r[0], r[1], r[2], r[3]};
  }

  // Serves path nodes and group clips alike. as_clip changes nothing but the error for a value
  // that is not an object; a clip needs no "type" key.
  static Path path_of(const Json& v, const std::string& path, bool as_clip) {
    if (!v.is_object()) {
      if (as_clip) throw IRError("bad_path", path, "clip 必须是 Path");
      throw IRError("bad_node", path, "不是节点: " + json_repr(v));
    }
    Path p;
    const Json& segs = member(v, "segments", path, "bad_path");
    if (!segs.is_array()) throw IRError("bad_path", path, "segments 必须是列表: " + json_repr(segs));
    for (const auto& s : segs) {
      // empty() has to be tested before s[0], since indexing an empty constant array is undefined.
      if (!s.is_array() || s.empty() || !s[0].is_string()) throw IRError("bad_path", path, "不认识的段: " + json_repr(s));
      Segment seg;
      seg.op = s[0].get<std::string>();
      // Element 0 is the op, so the arguments start at 1: ["L", 10, 0] gives two and ["Z"] none.
      // Neither the op's name nor the number of arguments is checked here.
      for (size_t i = 1; i < s.size(); ++i) {
        double d;
        if (!as_double(s[i], d)) throw not_a_number(path, "路径坐标", json_repr(s[i]));
        seg.args.push_back(d);
      }
      p.segments.push_back(std::move(seg));
    }
    // Null and an absent key both mean no paint, so a path with neither fill nor stroke can be
    // read.
    if (v.contains("fill") && !v.at("fill").is_null()) p.fill = paint(v.at("fill"), path);
    if (v.contains("stroke") && !v.at("stroke").is_null()) p.stroke = stroke(v.at("stroke"), path);
    p.fill_rule = text(v, "fill_rule", path, "bad_fill_rule", "nonzero");
    p.object_id = text(v, "object_id", path, "bad_node");
    return p;
  }

  static Stroke stroke(const Json& v, const std::string& path) {
    if (!v.is_object() || !v.contains("paint")) throw IRError("bad_stroke", path, "不是 Stroke: " + json_repr(v));
    Stroke s;
    s.paint = paint(v.at("paint"), path);
    // The width has no default and must be given, while cap, join, dash phase and miter limit fall
    // back to the values below.
    s.width = num(v, "width", "线宽", path, std::nullopt);
    s.cap = text(v, "cap", path, "bad_stroke", "butt");
    s.join = text(v, "join", path, "bad_stroke", "miter");
    // An absent dash leaves the list at its default; null is not an array and is refused. The
    // shape error is bad_path here, although the other strokes' texts use bad_stroke.
    if (v.contains("dash")) {
      const Json& d = v.at("dash");
      if (!d.is_array()) throw IRError("bad_path", path, "dash 必须是列表: " + json_repr(d));
      s.dash = numbers(d, "dash", path);
    }
    s.dash_phase = num(v, "dash_phase", "dash_phase", path, 0.0);
    s.miter_limit = num(v, "miter_limit", "miter_limit", path, 10.0);
    return s;
  }

  static Glyph glyph(const Json& v, const std::string& path) {
    if (!v.is_object()) throw IRError("bad_glyph", path, "不是字形: " + json_repr(v));
    Glyph g;
    // gid and x_advance are required, whereas the two offsets default to 0.
    g.gid = integer(v, "gid", path, "bad_glyph", "gid 必须是非负整数: ", std::nullopt);
    // The text() helper is not used because it would accept null. The check also has to come
    // before value(), which would throw the library's own type error on a wrong kind.
    if (v.contains("text") && !v.at("text").is_string())
      throw IRError("bad_glyph", path, "text 必须是字符串: " + json_repr(v.at("text")));
    g.text = v.value("text", std::string());
    const std::string adv = "advance / offset 必须是整数（字体单位）: ";
    g.x_advance = integer(v, "x_advance", path, "bad_glyph", adv, std::nullopt);
    g.x_offset = integer(v, "x_offset", path, "bad_glyph", adv, 0);
    g.y_offset = integer(v, "y_offset", path, "bad_glyph", adv, 0);
    return g;
  }

  // Glyph errors carry the run's path, without the glyph's index, so a bad glyph is reported at a
  // place such as "children[0].runs[0]".
  static GlyphRun run(const Json& v, const std::string& path) {
    if (!v.is_object()) throw IRError("bad_glyph", path, "不是 GlyphRun: " + json_repr(v));
    GlyphRun r;
    r.font = text(v, "font", path, "bad_glyph");
    r.size = num(v, "size", "字号", path, std::nullopt);
    const Json& gl = member(v, "glyphs", path, "bad_glyph");
    if (!gl.is_array()) throw IRError("bad_glyph", path, "glyphs 必须是列表: " + json_repr(gl));
    for (const auto& g : gl) r.glyphs.push_back(glyph(g, path));
    r.rise = num(v, "rise", "rise", path, 0.0);
    // The guard keeps an unset text apart from an empty one. Without it, text() would turn an
    // absent key or null into a set, empty string.
    if (v.contains("actual_text") && !v.at("actual_text").is_null()) r.actual_text = text(v, "actual_text", path, "bad_glyph");
    r.invisible = flag(v, "invisible", path, "bad_glyph", false);
    r.synth_bold = flag(v, "synth_bold", path, "bad_glyph", false);
    r.synth_italic = flag(v, "synth_italic", path, "bad_glyph", false);
    return r;
  }

  // Shared by Image and ImportedPage, which have these members under the same names. A new field
  // added here must exist in both types.
  template <typename T>
  static void placement_fields(T& n, const Json& v, const std::string& path) {
    n.resource = text(v, "resource", path, "unknown_resource");
    // rect must be present, while crop may be absent or null, which leaves it unset and not a
    // full-size rectangle.
    n.rect = rect(member(v, "rect", path, "non_positive_size"), "rect", path);
    n.opacity = num(v, "opacity", "alpha", path, 1.0);
    if (v.contains("crop") && !v.at("crop").is_null()) n.crop = rect(v.at("crop"), "crop", path);
    n.rotate_cw_deg = num(v, "rotate_cw_deg", "rotate_cw_deg", path, 0.0);
    n.flip_h = flag(v, "flip_h", path, "bad_node", false);
    n.flip_v = flag(v, "flip_v", path, "bad_node", false);
    n.object_id = text(v, "object_id", path, "bad_node");
  }

  // Reads the page's own list, so its nodes start at depth 1; nested lists are read by node()
  // itself, which raises the depth.
  std::vector<Node> nodes(const Json& list, const std::string& prefix, const std::string& owner) {
    if (!list.is_array()) throw IRError("bad_node", owner, "children 必须是列表: " + json_repr(list));
    std::vector<Node> out;
    for (size_t i = 0; i < list.size(); ++i)
      out.push_back(node(list[i], prefix + "children[" + std::to_string(i) + "]", 1));
    return out;
  }

  Node node(const Json& v, const std::string& path, int depth) {
    // Refuse absurd nesting while reading, so that a hostile document cannot
    // exhaust the stack before the validator's depth rule is reached.
    if (depth > MAX_DEPTH) throw IRError("bad_node", path, "嵌套超过 16 层");
    if (!v.is_object() || !v.contains("type") || !v.at("type").is_string())
      throw IRError("bad_node", path, "不是节点: " + json_repr(v));
    const std::string& type = v.at("type").get_ref<const std::string&>();
    if (type == "group") {
      Group g;
      // An absent transform keeps the group's default matrix. Null or a list of another length is
      // refused, under the same code as a matrix that cannot be inverted.
      if (v.contains("transform")) {
        const Json& t = v.at("transform");
        if (!t.is_array() || t.size() != 6)
          throw IRError("singular_matrix", path, "矩阵必须是六元组: " + json_repr(t));
        auto m = numbers(t, "矩阵分量", path);
        g.transform = {m[0], m[1], m[2], m[3], m[4], m[5]};
      }
      // The suffix sets clip errors apart from those of the group, as in "children[0].clip".
      if (v.contains("clip") && !v.at("clip").is_null()) g.clip = path_of(v.at("clip"), path + ".clip", true);
      g.opacity = num(v, "opacity", "alpha", path, 1.0);
      g.object_id = text(v, "object_id", path, "bad_node");
      const Json& children = member(v, "children", path, "bad_node");
      if (!children.is_array()) throw IRError("bad_node", path, "children 必须是列表: " + json_repr(children));
      // The path grows by one step per level, for example "children[0].children[1]", and depth + 1
      // is what makes the limit above take effect.
      for (size_t j = 0; j < children.size(); ++j)
        g.children.push_back(node(children[j], path + ".children[" + std::to_string(j) + "]", depth + 1));
      return g;
    }
    if (type == "path") return path_of(v, path, false);
    if (type == "text") {
      ShapedText t;
      t.x = num(v, "x", "x", path, std::nullopt);
      t.y = num(v, "y", "y", path, std::nullopt);
      // Unlike a path's fill, the paint of a text is required; a missing one is reported as
      // bad_color.
      t.paint = paint(member(v, "paint", path, "bad_color"), path);
      t.object_id = text(v, "object_id", path, "bad_node");
      const Json& runs = member(v, "runs", path, "bad_glyph");
      if (!runs.is_array()) throw IRError("bad_glyph", path, "runs 必须是列表: " + json_repr(runs));
      for (size_t k = 0; k < runs.size(); ++k) t.runs.push_back(run(runs[k], path + ".runs[" + std::to_string(k) + "]"));
      return t;
    }
    if (type == "image") {
      Image im;
      placement_fields(im, v, path);
      return im;
    }
    if (type == "imported_page") {
      ImportedPage ip;
      placement_fields(ip, v, path);
      // An absent index means the first page, 0. A negative one is not caught here.
      ip.page_index = integer(v, "page_index", path, "bad_node", "page_index 必须是非负整数: ", 0);
      return ip;
    }
    throw IRError("bad_node", path, "不认识的节点种类: " + repr(type));
  }

  // The key is quoted in the path, giving resources['F']. No file is opened and no digest
  // compared: the fields are copied as written.
  static Resource resource(const std::string& key, const Json& v) {
    std::string path = "resources[" + repr(key) + "]";
    const char* code = "resource_kind_mismatch";
    if (!v.is_object() || !v.contains("type")) throw IRError(code, path, "不是资源: " + json_repr(v));
    // A type that is not a string becomes empty, matches neither branch and reaches the final
    // throw, which prints the original value.
    std::string type = v.at("type").is_string() ? v.at("type").get<std::string>() : "";
    if (type == "font") {
      FontResource f;
      f.face_id = text(v, "face_id", path, code);
      // A missing or null digest reads as an empty string without an error. The code passed here
      // applies when the value is of another kind, such as a number.
      f.sha256 = text(v, "sha256", path, "unknown_resource");
      f.family = text(v, "family", path, code);
      f.bold = flag(v, "bold", path, code, false);
      f.italic = flag(v, "italic", path, code, false);
      f.kind = text(v, "kind", path, code);
      f.postscript_name = text(v, "postscript_name", path, code);
      // This is the one required field of a font besides type; the texts, flags and face_index all
      // have fallbacks.
      f.units_per_em = integer(v, "units_per_em", path, "bad_glyph", "units_per_em 必须是正整数: ", std::nullopt);
      f.face_index = integer(v, "face_index", path, code, "face_index 必须是整数: ", 0);
      return f;
    }
    if (type == "file") {
      FileResource r;
      r.source_id = text(v, "source_id", path, code);
      r.kind = text(v, "kind", path, code);
      r.sha256 = text(v, "sha256", path, "unknown_resource");
      r.origin = text(v, "origin", path, "unknown_resource");
      r.semantic_identity = text(v, "semantic_identity", path, code);
      // As with actual_text, the guard keeps an absent or null digest unset instead of set and
      // empty.
      if (v.contains("svg_sha256") && !v.at("svg_sha256").is_null()) r.svg_sha256 = text(v, "svg_sha256", path, code);
      return r;
    }
    throw IRError(code, path, "不认识的资源种类: " + json_repr(v.at("type")));
  }
};

// ------------------------------------------------------------------ writer

Json rgb_json(const RGB& c) { return Json::array({tag(c.r), tag(c.g), tag(c.b)}); }
Json paint_json(const Paint& p) { return Json{{"rgb", rgb_json(p.rgb)}, {"alpha", tag(p.alpha)}}; }
Json rect_json(const Rect& r) { return Json::array({tag(r.x), tag(r.y), tag(r.w), tag(r.h)}); }

// with_type is false for a clip, which is stored under its own key and needs no node type.
Json path_json(const Path& p, bool with_type) {
  Json out = Json::object();
  if (with_type) out["type"] = "path";
  Json segs = Json::array();
  for (const auto& s : p.segments) {
    // Json::array keeps a lone op a one-element list, so a closing segment is written as ["Z"] and
    // then has no arguments to add.
    Json seg = Json::array({s.op});
    for (double v : s.args) seg.push_back(tag(v));
    segs.push_back(std::move(seg));
  }
  out["segments"] = std::move(segs);
  // An unset fill or stroke leaves its key out, and path_of reads the missing key back as unset.
  if (p.fill) out["fill"] = paint_json(*p.fill);
  if (p.stroke) {
    const Stroke& s = *p.stroke;
    Json dash = Json::array();
    for (double d : s.dash) dash.push_back(tag(d));
    // An empty dash is still written, as [], and reads back as an empty list.
    out["stroke"] = Json{{"paint", paint_json(s.paint)}, {"width", tag(s.width)}, {"cap", s.cap}, {"join", s.join},
                         {"dash", dash}, {"dash_phase", tag(s.dash_phase)}, {"miter_limit", tag(s.miter_limit)}};
  }
  out["fill_rule"] = p.fill_rule;
  out["object_id"] = p.object_id;
  return out;
}

// The counterpart of placement_fields, with the same keys. It adds to out, where the caller has
// already put the node type.
template <typename T>
void placement_json(Json& out, const T& n) {
  out["resource"] = n.resource;
  out["rect"] = rect_json(n.rect);
  out["opacity"] = tag(n.opacity);
  if (n.crop) out["crop"] = rect_json(*n.crop);
  out["rotate_cw_deg"] = tag(n.rotate_cw_deg);
  out["flip_h"] = n.flip_h;
  out["flip_v"] = n.flip_v;
  out["object_id"] = n.object_id;
}

Json node_json(const Node& n) {
  if (const auto* g = n.as<Group>()) {
    // The library takes a braced list of pairs that begin with a string as an object, so this
    // starts as {"type": "group"}.
    Json out{{"type", "group"}};
    const Matrix& m = g->transform;
    out["transform"] = Json::array({tag(m.a), tag(m.b), tag(m.c), tag(m.d), tag(m.e), tag(m.f)});
    if (g->clip) out["clip"] = path_json(*g->clip, false);
    out["opacity"] = tag(g->opacity);
    out["object_id"] = g->object_id;
    Json children = Json::array();
    // Recurses without a depth limit of its own. A tree deeper than MAX_DEPTH is written out but
    // refused when it is read back.
    for (const auto& c : g->children) children.push_back(node_json(c));
    out["children"] = std::move(children);
    return out;
  }
  if (const auto* p = n.as<Path>()) return path_json(*p, true);
  if (const auto* t = n.as<ShapedText>()) {
    Json runs = Json::array();
    for (const auto& r : t->runs) {
      Json glyphs = Json::array();
      for (const auto& g : r.glyphs)
        glyphs.push_back(Json{{"gid", g.gid}, {"text", g.text}, {"x_advance", g.x_advance}, {"x_offset", g.x_offset},
                              {"y_offset", g.y_offset}});
      // Sizes and rise go through tag because they are doubles; the glyph fields are integers or
      // text and need no tag.
      Json rj{{"font", r.font}, {"size", tag(r.size)}, {"glyphs", glyphs}, {"rise", tag(r.rise)}};
      // The key is left out when the text is unset, but an empty text that is set is written, so
      // both cases survive a round trip.
      if (r.actual_text) rj["actual_text"] = *r.actual_text;
      rj["invisible"] = r.invisible;
      rj["synth_bold"] = r.synth_bold;
      rj["synth_italic"] = r.synth_italic;
      runs.push_back(std::move(rj));
    }
    return Json{{"type", "text"}, {"x", tag(t->x)}, {"y", tag(t->y)}, {"runs", runs}, {"paint", paint_json(t->paint)},
                {"object_id", t->object_id}};
  }
  if (const auto* im = n.as<Image>()) {
    Json out{{"type", "image"}};
    placement_json(out, *im);
    return out;
  }
  // Reached when the node is none of the four kinds above. The pointer is used without a test, so
  // a new node kind needs its own branch before this line.
  const auto& ip = *n.as<ImportedPage>();
  Json out{{"type", "imported_page"}};
  placement_json(out, ip);
  out["page_index"] = ip.page_index;
  return out;
}

}  // namespace

// Checks shape alone; the caller still has to run validate on the result.
Page page_from_json(const Json& doc) { return Reader().page(doc); }

Page page_from_json_text(std::string_view text) {
  Json doc;
  // Any parser failure is turned into an IRError, so callers have one type to handle. The call to
  // page_from_json stays outside the try; inside it, the reader's own errors would be caught too
  // and relabelled as text that is not JSON.
  try {
    doc = core::parse_json_overflow_inf(text);
  } catch (const std::exception& e) {
    throw IRError("bad_node", "page", std::string("不是 JSON: ") + e.what());
  }
  return page_from_json(doc);
}

Json page_to_json(const Page& page) {
  Json out{{"width_pt", tag(page.width_pt)}, {"height_pt", tag(page.height_pt)}};
  // Null is written instead of dropping the key, because an absent background reads back as the
  // default. Json(nullptr) gives both arms of the conditional the same type.
  out["background"] = page.background ? rgb_json(*page.background) : Json(nullptr);
  Json res = Json::object();
  for (const auto& [key, r] : page.resources.entries) {
    if (const auto* f = std::get_if<FontResource>(&r)) {
      res[key] = Json{{"type", "font"}, {"face_id", f->face_id}, {"sha256", f->sha256}, {"family", f->family},
                      {"bold", f->bold}, {"italic", f->italic}, {"kind", f->kind},
                      {"postscript_name", f->postscript_name}, {"units_per_em", f->units_per_em},
                      {"face_index", f->face_index}};
    } else {
      // Everything that is not a font is taken to be a file; std::get would throw
      // std::bad_variant_access for a further kind, which would need its own branch.
      const auto& fr = std::get<FileResource>(r);
      Json j{{"type", "file"}, {"source_id", fr.source_id}, {"kind", fr.kind}, {"sha256", fr.sha256},
             {"origin", fr.origin}, {"semantic_identity", fr.semantic_identity}};
      // Left out when unset, which the reader turns back into an unset value.
      if (fr.svg_sha256) j["svg_sha256"] = *fr.svg_sha256;
      res[key] = std::move(j);
    }
  }
  out["resources"] = std::move(res);
  Json children = Json::array();
  for (const auto& c : page.children) children.push_back(node_json(c));
  out["children"] = std::move(children);
  return out;
}

}  // namespace quorvel::rendercore::ir
