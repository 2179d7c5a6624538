/*
 * Does the arithmetic and the checks behind the page model: matrices, colours, what a format can
 * draw, flattening the node tree and refusing malformed pages. To report what a format lacks,
 * unsupported_for flattens the page with walk, asks operations_of about each node and looks the
 * answers up in a table built on first use. validate descends the tree by its own recursion,
 * checking depth on the way and throwing at the first broken rule. Both routes spell node
 * positions alike, as in children[2].children[0], so an error can be matched to a walk item. The
 * pointers and references they hand out borrow from the page, which must outlive them.
 */
#include "quorvel/rendercore/ir/ir.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>

#include "core/json.h"

namespace quorvel::rendercore::ir {

// ------------------------------------------------------------------ records

std::string cluster_text(const GlyphRun& run) {
  std::string out;
  for (const auto& g : run.glyphs) out += g.text;
  return out;
}

// The names are indexed by the variant's position, so their order must match the alternatives of
// Node::Kind. Adding or moving a kind means changing both lists together.
const char* Node::kind_name() const {
  static constexpr const char* NAMES[] = {"Group", "Path", "Image", "ImportedPage", "ShapedText"};
  return NAMES[value.index()];
}

// A linear scan that compares keys exactly. The pointer aims into the entries vector, so a later
// set that appends may reallocate and leave it dangling.
const Resource* Resources::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

// Replacing in place keeps the entry's position, so overwriting a key does not change the order in
// which resources are validated. Keys stay unique as long as entries are added through here.
void Resources::set(std::string key, Resource value) {
  for (auto& [k, v] : entries)
    if (k == key) {
      v = std::move(value);
      return;
    }
  entries.emplace_back(std::move(key), std::move(value));
}

// --------------------------------------------------------------- transforms

Matrix compose(const Matrix& m1, const Matrix& m2) {
  // Order matters: translate(10, 0) followed by scale(2, 2) gives e = 10·2 + 0·0 + 0 = 20, so the
  // origin lands at x = 20. With the operands swapped it would land at x = 10.
  return {m1.a * m2.a + m1.b * m2.c,
          m1.a * m2.b + m1.b * m2.d,
          m1.c * m2.a + m1.d * m2.c,
          m1.c * m2.b + m1.d * m2.d,
          m1.e * m2.a + m1.f * m2.c + m2.e,
          m1.e * m2.b + m1.f * m2.d + m2.f};
}

std::pair<double, double> apply(const Matrix& m, double x, double y) {
  return {m.a * x + m.c * y + m.e, m.b * x + m.d * y + m.f};
}

Matrix translate(double tx, double ty) { return {1, 0, 0, 1, tx, ty}; }
Matrix scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }

// Under the row-vector convention the sine sits in b and its negative in c. At 90° the point (1,
// 0) goes to about (0, 1), with a tiny cosine residue left in x.
Matrix rotate_ccw(double deg) {
  double r = deg * M_PI / 180.0;
  double c = std::cos(r), s = std::sin(r);
  return {c, s, -s, c, 0, 0};
}

// The pivot is moved to the origin, the turn is made there, and the pivot is moved back. The
// nesting follows compose's first-then-second order, so the point (cx, cy) stays where it was, up
// to rounding.
Matrix rotate_about(double deg_ccw, double cx, double cy) {
  return compose(compose(translate(-cx, -cy), rotate_ccw(deg_ccw)), translate(cx, cy));
}

double determinant(const Matrix& m) { return m.a * m.d - m.b * m.c; }

// Inverts the linear part through the determinant, then sends the negated translation through that
// inverse. For {2, 0, 0, 2, 20, 0} the determinant is 4, a becomes 0.5 and e becomes -(20·0.5) =
// -10, so x = 20 maps back to 0. There is no check for a zero determinant.
Matrix invert(const Matrix& m) {
  double det = determinant(m);
  double a = m.d / det, b = -m.b / det, c = -m.c / det, d = m.a / det;
  return {a, b, c, d, -(m.e * a + m.f * c), -(m.e * b + m.f * d)};
}

// ------------------------------------------------------------------ helpers

namespace {

// Accepts both letter cases; -1 marks a character that is no hexadecimal digit, which hex2rgb
// turns into black.
int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

// Strips the leading signs, widens the three-digit form by doubling each digit, then reads two
// digits per component. "#f80" becomes "ff8800", so r = 255/255 = 1, g = 136/255 ≈ 0.533 and b =
// 0. Digits after the sixth are not read.
RGB hex2rgb(std::string_view value) {
  size_t start = 0;
  while (start < value.size() && value[start] == '#') ++start;
  std::string s(value.substr(start));
  // Tests the original argument, not the stripped text. A value made only of "#" leaves s empty
  // and reaches black through the bounds check in the loop instead.
  if (value.empty()) s = "000000";
  if (s.size() == 3) s = std::string{s[0], s[0], s[1], s[1], s[2], s[2]};
  double comp[3];
  for (int i = 0; i < 3; ++i) {
    size_t at = 2 * static_cast<size_t>(i);
    if (at >= s.size()) return {0, 0, 0};
    size_t len = std::min<size_t>(2, s.size() - at);
    int v = 0;
    for (size_t j = 0; j < len; ++j) {
      int h = hex_value(s[at + j]);
      if (h < 0) return {0, 0, 0};
      v = v * 16 + h;
    }
    comp[i] = v / 255.0;
  }
  return {comp[0], comp[1], comp[2]};
}

// An inch is 25.4 mm and 72 pt, so 10 mm gives about 28.35 pt.
double mm2pt(double mm) { return mm * 72.0 / 25.4; }

// The clamp holds the ratio of width to size constant outside 9 to 36 pt, while the width itself
// keeps growing with the size. At 18 pt, t = 9/27 = 1/3, the ratio is 1/24 - (1/96)/3 = 11/288,
// and the width is 0.6875 pt.
double synth_bold_width(double size) {
  double t = std::clamp((size - 9.0) / 27.0, 0.0, 1.0);
  return size * (1.0 / 24 - (1.0 / 24 - 1.0 / 32) * t);
}

// ------------------------------------------------------------ capabilities

namespace {

const char* SVG_REASON = "Native paths, outlined shaped text and embedded images";
const char* SVG_IMPORT_REASON = "A static PDF requires a verified same-Figure SVG representation";
const char* EPS_REASON = "没有 PostScript 写入器；EPS 只有 worker 的 matplotlib 写得出";

// The last return covers the page background, fills, strokes and clips. An operation added to
// OPERATIONS gets that same text unless it has a branch of its own.
std::string pdf_reason(std::string_view op) {
  if (op == "text") return "vector writer: searchable text in embedded subset fonts";
  if (op == "image") return "vector writer: bitmaps as image XObjects";
  if (op == "imported_page") return "vector writer: foreign pages as form XObjects";
  if (op == "flip") return "vector writer: mirroring as negative scale";
  if (op == "group_opacity") return "vector writer: transparency groups";
  if (op == "object_alpha") return "vector writer: constant alpha";
  return "vector writer: paths, clips and page colour";
}

using Table = std::map<std::string, std::map<std::string, Capability, std::less<>>, std::less<>>;

// The table is filled on the first call and not changed afterwards, which is why capability can
// return references into it. The transparent comparators let it be searched with a string_view
// without building a string.
const Table& table() {
  static const Table t = [] {
    Table out;
    for (const char* op : OPERATIONS) {
      std::string o = op;
      out["pdf"][o] = {CAP_NATIVE, pdf_reason(o)};
      out["png"][o] = {CAP_RASTERIZED, "rasterised from the canonical PDF by the render child"};
      out["tiff"][o] = {CAP_RASTERIZED, "rasterised from the canonical PDF by the render child"};
      // This is the general answer for SVG. unsupported_for makes an exception for a single
      // imported page that comes with an SVG representation.
      out["svg"][o] = o == "imported_page" ? Capability{CAP_UNSUPPORTED, SVG_IMPORT_REASON}
                                           : Capability{CAP_NATIVE, SVG_REASON};
      out["eps"][o] = {CAP_UNSUPPORTED, EPS_REASON};
    }
    return out;
  }();
  return t;
}

void add_once(std::vector<std::string>& ops, const char* op) {
  if (std::find(ops.begin(), ops.end(), op) == ops.end()) ops.emplace_back(op);
}

}  // namespace

// Uses find rather than operator[], so an unknown name is an error instead of a new, empty entry.
const Capability& capability(std::string_view format, std::string_view operation) {
  auto f = table().find(format);
  if (f == table().end()) throw std::out_of_range("unknown format: " + std::string(format));
  auto o = f->second.find(operation);
  if (o == f->second.end()) throw std::out_of_range("unknown operation: " + std::string(operation));
  return o->second;
}

// Reports what the node itself needs; a group's children are not included, since walk yields them
// as separate items. A path whose fill and stroke are both translucent gives path_fill,
// object_alpha, path_stroke, with object_alpha listed once. Opacity below 1 counts as object_alpha
// on an image but as group_opacity on an imported page or a group.
std::vector<std::string> operations_of(const Node& node) {
  std::vector<std::string> ops;
  if (auto* p = node.as<Path>()) {
    if (p->fill) {
      add_once(ops, "path_fill");
      if (p->fill->alpha < 1) add_once(ops, "object_alpha");
    }
    if (p->stroke) {
      add_once(ops, "path_stroke");
      if (p->stroke->paint.alpha < 1) add_once(ops, "object_alpha");
    }
  } else if (auto* t = node.as<ShapedText>()) {
    add_once(ops, "text");
    if (t->paint.alpha < 1) add_once(ops, "object_alpha");
  } else if (auto* im = node.as<Image>()) {
    add_once(ops, "image");
    if (im->opacity < 1) add_once(ops, "object_alpha");
    if (im->flip_h || im->flip_v) add_once(ops, "flip");
  } else if (auto* ip = node.as<ImportedPage>()) {
    add_once(ops, "imported_page");
    if (ip->opacity < 1) add_once(ops, "group_opacity");
    if (ip->flip_h || ip->flip_v) add_once(ops, "flip");
  } else if (auto* g = node.as<Group>()) {
    if (g->clip) add_once(ops, "clip");
    if (g->opacity < 1) add_once(ops, "group_opacity");
  }
  return ops;
}

namespace {

// The generic lambda must compile for each alternative, so a new node kind needs an object_id
// member too.
std::string object_id_of(const Node& node) {
  return std::visit([](const auto& n) { return n.object_id; }, node.value);
}

}  // namespace

// The background comes first, then the nodes in walk order. An unknown format throws from
// capability at the first lookup, so a page without a background or any operations returns an
// empty list for any format name.
std::vector<Unsupported> unsupported_for(const Page& page, std::string_view format) {
  std::vector<Unsupported> out;
  if (page.background) {
    const auto& cap = capability(format, "page_background");
    // The background belongs to no node, hence the empty object id.
    if (cap.level == CAP_UNSUPPORTED) out.push_back({"page_background", cap.reason, ""});
  }
  // Keyed by operation and object id, so nodes sharing an id, including several with an empty one,
  // are reported once per operation. Two unnamed filled paths give a single path_fill entry for
  // EPS.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& item : walk(page)) {
    const Node& node = *item.node;
    for (const auto& op : operations_of(node)) {
      if (format == "svg" && op == "imported_page") {
        const auto* ip = node.as<ImportedPage>();
        const Resource* r = page.resources.find(ip->resource);
        const auto* fr = r ? std::get_if<FileResource>(r) : nullptr;
        // Must run before the table lookup, which would refuse the page. The exception needs a
        // non-empty SVG hash and the first page of the source; any other page index is still
        // reported.
        if (fr && fr->svg_sha256 && !fr->svg_sha256->empty() && ip->page_index == 0) continue;
      }
      const auto& cap = capability(format, op);
      if (cap.level != CAP_UNSUPPORTED) continue;
      std::string id = object_id_of(node);
      if (!seen.insert({op, id}).second) continue;
      out.push_back({op, cap.reason, id});
    }
  }
  return out;
}

// ------------------------------------------------------------------- walk

std::vector<WalkItem> walk(const Page& page) {
  // An explicit stack replaces recursion, so deep nesting does not use up the call stack. Children
  // are pushed last to first so that the first is popped first: for a group A holding B and C,
  // followed by D, the result is A, B, C, D.
  std::vector<WalkItem> out;
  std::vector<WalkItem> stack;
  // The test happens before the decrement, so an empty list skips the loop and the unsigned index
  // does not wrap while it is in use.
  for (size_t i = page.children.size(); i-- > 0;)
    stack.push_back({"children[" + std::to_string(i) + "]", &page.children[i], 1});
  while (!stack.empty()) {
    // The item is moved out before the pop because the pushes below may reallocate the stack, and
    // a reference into it would then dangle.
    WalkItem item = std::move(stack.back());
    stack.pop_back();
    if (const auto* g = item.node->as<Group>()) {
      for (size_t j = g->children.size(); j-- > 0;)
        stack.push_back({item.path + ".children[" + std::to_string(j) + "]", &g->children[j], item.depth + 1});
    }
    // This move comes last because the children's paths are built from item.path above.
    out.push_back(std::move(item));
  }
  return out;
}

// --------------------------------------------------------------- validation

IRError::IRError(const std::string& code, const std::string& path, const std::string& message)
    : quorvel::Error(code, path.empty() ? message : path + ": " + message, 422, core::Json{{"path", path}}),
      path_(path),
      detail_(message) {}

std::string repr(double v) { return core::python_float_repr_any(v); }

// Escapes the single quote and the backslash and copies other bytes unchanged, so line breaks and
// non-ASCII text appear in messages as they are.
std::string repr(std::string_view text) {
  std::string out = "'";
  for (char ch : text) {
    if (ch == '\'' || ch == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  return out + "'";
}

// A single value keeps a trailing comma, as in (3.0,), which is how Python tells a one-element
// tuple from a bracketed number.
std::string repr(const std::vector<double>& values) {
  std::string out = "(";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + repr(values[i]);
  if (values.size() == 1) out += ",";
  return out + ")";
}

// Builds the error and returns it without throwing, so the caller writes the throw. value_repr
// must already be formatted text.
IRError not_a_number(const std::string& path, const std::string& what, const std::string& value_repr) {
  return IRError("non_finite", path, what + " 不是数: " + value_repr);
}

namespace {

// A segment without numbers is written ('Z',) and a move ('M', 1.0, 2.0).
std::string repr_segment(const Segment& s) {
  std::string out = "(" + repr(s.op);
  for (double v : s.args) out += ", " + repr(v);
  if (s.args.empty()) out += ",";
  return out + ")";
}

std::string repr_rect(const Rect& r) { return repr(std::vector<double>{r.x, r.y, r.w, r.h}); }

std::string repr_kinds(const char* const* begin, const char* const* end) {
  std::string out = "(";
  for (auto it = begin; it != end; ++it) out += (it == begin ? "" : ", ") + repr(std::string_view(*it));
  if (end - begin == 1) out += ",";
  return out + ")";
}

// Comparing a string_view with a C string compares the characters, not the addresses. Case
// matters, so "PNG" is not in a set holding "png".
template <size_t N>
bool in_set(const std::array<const char*, N>& set, std::string_view v) {
  for (const char* s : set)
    if (v == s) return true;
  return false;
}

// Checks the shape only: 64 characters, with upper-case digits refused. The hash is not compared
// with any bytes.
bool well_formed_sha(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Checks the size, then the background, then the resources, and the nodes last. By the time a node
// refers to a resource, that entry has already passed its own checks, so text and placement test
// only that it exists and has the right kind.
class Validator {
 public:
  explicit Validator(const Page& page) : page_(page) {}

  void run() {
    // Finiteness is tested before the sign so that NaN or infinity is reported as non_finite, not
    // as a bad size.
    finite(page_.width_pt, "宽", "page");
    finite(page_.height_pt, "高", "page");
    if (!(page_.width_pt > 0) || !(page_.height_pt > 0))
      throw IRError("non_positive_size", "page",
                    "页面宽高必须为正: " + repr(page_.width_pt) + " × " + repr(page_.height_pt));
    // The background has no alpha, so it borrows 1.0 to go through the same colour check as other
    // paints.
    if (page_.background) paint(Paint{*page_.background, 1.0}, "page.background");
    for (const auto& [key, res] : page_.resources.entries) resource(key, res);
    for (size_t i = 0; i < page_.children.size(); ++i)
      node(page_.children[i], "children[" + std::to_string(i) + "]", 1);
  }

 private:
  static void finite(double v, const std::string& what, const std::string& path) {
    if (!std::isfinite(v)) throw IRError("non_finite", path, what + " 不是有限数: " + repr(v));
  }

  // The finite check has to come first: NaN is neither below 0 nor above 1, so the range test
  // alone would let it through.
  static void alpha(double v, const std::string& path) {
    finite(v, "alpha", path);
    if (v < 0 || v > 1) throw IRError("bad_alpha", path, "alpha 必须在 [0, 1]: " + repr(v));
  }

  // Each component is tested for finiteness before any range, so (2, NaN, 0) is reported as
  // non_finite rather than bad_color.
  static void paint(const Paint& p, const std::string& path) {
    std::vector<double> rgb{p.rgb.r, p.rgb.g, p.rgb.b};
    for (double c : rgb) finite(c, "颜色分量", path);
    for (double c : rgb)
      if (c < 0 || c > 1) throw IRError("bad_color", path, "颜色分量必须在 [0, 1]: " + repr(rgb));
    alpha(p.alpha, path);
  }

  void resource(const std::string& key, const Resource& res) {
    std::string path = "resources[" + repr(key) + "]";
    if (key.empty()) throw IRError("unknown_resource", path, "资源 key 必须是非空字符串: " + repr(key));
    if (const auto* f = std::get_if<FontResource>(&res)) {
      if (!in_set(FONT_KINDS, f->kind))
        throw IRError("resource_kind_mismatch", path, "字体程序格式不在闭集里: " + repr(f->kind));
      if (f->units_per_em <= 0)
        throw IRError("bad_glyph", path, "units_per_em 必须是正整数: " + std::to_string(f->units_per_em));
      if (!well_formed_sha(f->sha256))
        throw IRError("unknown_resource", path, "字体资源的 sha256 不合形状: " + repr(f->sha256));
    } else {
      // Resource has two alternatives, so what is not a font must be a file here. A third
      // alternative would make this get throw and needs its own branch.
      const auto& r = std::get<FileResource>(res);
      if (!in_set(FILE_KINDS, r.kind))
        throw IRError("resource_kind_mismatch", path, "文件种类不在闭集里: " + repr(r.kind));
      if (!well_formed_sha(r.sha256))
        throw IRError("unknown_resource", path, "文件资源的 sha256 不合形状: " + repr(r.sha256));
      if (!in_set(ORIGINS, r.origin)) throw IRError("unknown_resource", path, "origin 不在闭集里: " + repr(r.origin));
    }
  }

  void node(const Node& n, const std::string& path, int depth) {
    // Checked before anything else in the node, which also bounds the recursion: a node at depth
    // 17 is refused before its children are visited.
    if (depth > MAX_DEPTH) throw IRError("bad_node", path, "嵌套超过 16 层");
    if (const auto* g = n.as<Group>()) {
      const Matrix& m = g->transform;
      std::vector<double> six{m.a, m.b, m.c, m.d, m.e, m.f};
      for (double v : six) finite(v, "矩阵分量", path);
      // The absolute value lets mirrored matrices with a negative determinant pass, while
      // scale(1e-7, 1e-7), at about 1e-14, is refused. The negated comparison also catches a NaN
      // determinant, which finite but huge components can produce when both products overflow.
      if (!(std::fabs(determinant(m)) >= 1e-12))
        throw IRError("singular_matrix", path, "矩阵不可逆: " + repr(six));
      alpha(g->opacity, path);
      if (g->clip) {
        // Only the segments and the fill rule of a clip are checked. The opaque black fill is
        // there so that path_rules does not refuse the path for drawing nothing; any paint set on
        // the clip itself is ignored.
        Path clip;
        clip.segments = g->clip->segments;
        clip.fill_rule = g->clip->fill_rule;
        clip.fill = Paint{RGB{0, 0, 0}, 1.0};
        path_rules(clip, path + ".clip");
      }
      for (size_t j = 0; j < g->children.size(); ++j)
        node(g->children[j], path + ".children[" + std::to_string(j) + "]", depth + 1);
    } else if (const auto* p = n.as<Path>()) {
      path_rules(*p, path);
    } else if (const auto* t = n.as<ShapedText>()) {
      text(*t, path);
    } else if (const auto* im = n.as<Image>()) {
      placement("Image", im->resource, im->rect, im->crop, im->opacity, im->rotate_cw_deg, path,
                RASTER_KINDS.data(), RASTER_KINDS.data() + RASTER_KINDS.size());
    } else if (const auto* ip = n.as<ImportedPage>()) {
      static constexpr const char* PDF_ONLY[] = {"pdf"};
      placement("ImportedPage", ip->resource, ip->rect, ip->crop, ip->opacity, ip->rotate_cw_deg, path, PDF_ONLY,
                PDF_ONLY + 1);
      if (ip->page_index < 0)
        throw IRError("bad_node", path, "page_index 必须是非负整数: " + std::to_string(ip->page_index));
    }
  }

  static void path_rules(const Path& p, const std::string& path) {
    // Must come before the check of the first operator below, since front() on an empty vector is
    // undefined.
    if (p.segments.empty()) throw IRError("bad_path", path, "路径没有任何段");
    for (const auto& s : p.segments) {
      // Each operator takes an exact count of numbers, so repeated coordinate pairs under one
      // letter are refused and must be split into separate segments.
      size_t arity;
      if (s.op == "M" || s.op == "L") arity = 2;
      else if (s.op == "C") arity = 6;
      else if (s.op == "Z") arity = 0;
      else throw IRError("bad_path", path, "不认识的段: " + repr_segment(s));
      if (s.args.size() != arity)
        throw IRError("bad_path", path,
                      "段 " + s.op + " 需要 " + std::to_string(arity) + " 个数: " + repr_segment(s));
      for (double v : s.args) finite(v, "路径坐标", path);
    }
    if (p.segments.front().op != "M")
      throw IRError("bad_path", path, "路径必须以 M 开头: " + repr_segment(p.segments.front()));
    if (!in_set(FILL_RULES, p.fill_rule))
      throw IRError("bad_fill_rule", path, "fill_rule 只能是 ('nonzero', 'evenodd'): " + repr(p.fill_rule));
    if (!p.fill && !p.stroke) throw IRError("bad_path", path, "既不填充也不描边的路径画不出任何东西");
    if (p.fill) paint(*p.fill, path);
    if (p.stroke) {
      const Stroke& s = *p.stroke;
      paint(s.paint, path);
      finite(s.width, "线宽", path);
      // Zero width passes; only negative widths are refused.
      if (s.width < 0) throw IRError("bad_stroke", path, "线宽不能为负: " + repr(s.width));
      if (!in_set(LINE_CAPS, s.cap) || !in_set(LINE_JOINS, s.join))
        throw IRError("bad_stroke", path, "cap / join 不在闭集里: " + repr(s.cap) + " / " + repr(s.join));
      finite(s.miter_limit, "miter_limit", path);
      if (s.miter_limit < 1) throw IRError("bad_stroke", path, "miter_limit 必须 ≥ 1: " + repr(s.miter_limit));
      if (!s.dash.empty()) {
        for (double d : s.dash) finite(d, "dash", path);
        // A zero length is fine next to a positive one: [3, 0] passes while [0, 0] and [3, -1] do
        // not. The phase is checked only when there is a dash, and it may be negative.
        bool negative = std::any_of(s.dash.begin(), s.dash.end(), [](double d) { return d < 0; });
        bool positive = std::any_of(s.dash.begin(), s.dash.end(), [](double d) { return d > 0; });
        if (negative || !positive)
          throw IRError("bad_path", path, "dash 段长不能为负、也不能全 0: " + repr(s.dash));
        finite(s.dash_phase, "dash_phase", path);
      }
    }
  }

  // An empty run list is valid, but a run without glyphs is not. Advances and offsets are integers
  // and need no finiteness check, and a glyph id is tested for being negative, not against the
  // number of glyphs in the font.
  void text(const ShapedText& t, const std::string& path) {
    finite(t.x, "x", path);
    finite(t.y, "y", path);
    paint(t.paint, path);
    for (size_t k = 0; k < t.runs.size(); ++k) {
      const GlyphRun& run = t.runs[k];
      std::string rp = path + ".runs[" + std::to_string(k) + "]";
      const Resource* r = page_.resources.find(run.font);
      if (!r) throw IRError("unknown_resource", rp, "字体资源 " + repr(run.font) + " 不在 page.resources 里");
      if (!std::holds_alternative<FontResource>(*r))
        throw IRError("resource_kind_mismatch", rp, repr(run.font) + " 不是字体资源");
      finite(run.size, "字号", rp);
      if (!(run.size > 0)) throw IRError("bad_glyph", rp, "字号必须为正: " + repr(run.size));
      finite(run.rise, "rise", rp);
      if (run.glyphs.empty()) throw IRError("bad_glyph", rp, "run 没有字形");
      for (const auto& g : run.glyphs)
        if (g.gid < 0) throw IRError("bad_glyph", rp, "gid 必须是非负整数: " + std::to_string(g.gid));
    }
  }

  // Shared by images and imported pages. The allowed kinds arrive as a pointer range so that lists
  // of different lengths fit, and node_name only serves the message.
  void placement(const char* node_name, const std::string& key, const Rect& rect, const std::optional<Rect>& crop,
                 double opacity, double rotate, const std::string& path, const char* const* kinds_begin,
                 const char* const* kinds_end) {
    const Resource* r = page_.resources.find(key);
    if (!r) throw IRError("unknown_resource", path, "资源 " + repr(key) + " 不在 page.resources 里");
    const auto* fr = std::get_if<FileResource>(r);
    if (!fr) throw IRError("resource_kind_mismatch", path, repr(key) + " 不是文件资源");
    if (std::find_if(kinds_begin, kinds_end, [&](const char* k) { return fr->kind == k; }) == kinds_end)
      throw IRError("resource_kind_mismatch", path,
                    std::string(node_name) + " 需要 " + repr_kinds(kinds_begin, kinds_end) + " 之一的源，" + repr(key) +
                        " 是 " + repr(fr->kind));
    // The position may be negative or lie outside the page; only the width and height have to be
    // positive.
    for (double v : {rect.x, rect.y, rect.w, rect.h}) finite(v, "rect", path);
    if (!(rect.w > 0) || !(rect.h > 0))
      throw IRError("non_positive_size", path, "rect 的宽高必须为正: " + repr_rect(rect));
    if (crop) {
      const Rect& c = *crop;
      for (double v : {c.x, c.y, c.w, c.h}) finite(v, "crop", path);
      // Leaves a little room for rounding in the sums: x = 0.6 with w = 0.4000000005 passes, while
      // w = 0.41 is refused. The lower edge has no such slack, so any negative x or y fails.
      const double top = 1.000000001;
      if (!(c.w > 0) || !(c.h > 0) || c.x < 0 || c.y < 0 || c.x + c.w > top || c.y + c.h > top)
        throw IRError("non_positive_size", path, "crop 必须落在 [0,1]² 里且宽高为正: " + repr_rect(c));
    }
    alpha(opacity, path);
    // Any finite angle is accepted, including negative ones and those beyond a full turn.
    finite(rotate, "rotate_cw_deg", path);
  }

  const Page& page_;
};

}  // namespace

// Returns the same object it was given, not a copy, so the call can be placed inside an
// expression. With a temporary page the result must not be kept past that expression.
const Page& validate(const Page& page) {
  Validator(page).run();
  return page;
}

}  // namespace quorvel::rendercore::ir
