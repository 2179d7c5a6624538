/*
 * Turns a page tree into one SVG document, writes it to disk and returns facts about what was
 * written. The walk over the nodes fills two text buffers, one for definitions and one for the
 * drawing, which are joined under the root once the walk is over. Fonts, glyph outlines, images
 * and imported pages are cached by resource key, so repeated uses share the loaded data. Imported
 * SVG takes another path: it becomes a small element tree that is copied, given ids of its own and
 * serialised into the drawing buffer. The joined text must pass the SVG parser before it reaches
 * the file.
 */
#include "quorvel/rendercore/svg/svgwriter.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <unordered_map>

#include "core/atomicio.h"
#include "core/hashing.h"
#include "core/strutil.h"
#include "quorvel/rendercore/codecs/raster.h"
#include "quorvel/rendercore/codecs/rasterio.h"
#include "quorvel/rendercore/plan/placement.h"
#include "quorvel/rendercore/svg/svgasset.h"
#include "quorvel/rendercore/svg/svgfonts.h"

namespace quorvel::rendercore::svgwriter {

namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* SVG_NS = "http://www.w3.org/2000/svg";
constexpr const char* XLINK_NS = "http://www.w3.org/1999/xlink";
constexpr const char* XML_NS = "http://www.w3.org/XML/1998/namespace";

const std::vector<std::pair<std::string, std::string>>& prefixes() {
  static const std::vector<std::pair<std::string, std::string>> p = {
      {XLINK_NS, "xlink"},
      {XML_NS, "xml"},
      {"http://www.w3.org/1999/02/22-rdf-syntax-ns#", "rdf"},
      {"http://purl.org/dc/elements/1.1/", "dc"},
      {"http://creativecommons.org/ns#", "cc"}};
  return p;
}

std::string prefix_of(const std::string& ns) {
  for (const auto& [uri, prefix] : prefixes())
    if (uri == ns) return prefix;
  return "ns";
}

// An element of the document being built. Namespaces are URIs; SVG (the
// default namespace) is "".
struct XNode {
  std::string ns, name;
  // A plain vector keeps the order of the source, so an imported element is written with its
  // attributes as they came.
  std::vector<std::array<std::string, 3>> attrs;  // namespace, local name, value
  std::vector<std::shared_ptr<XNode>> children;
  std::string head, tail;  // text before the first child, text after the end tag

  XNode(std::string n) : name(std::move(n)) {}
  // Overwrites a matching attribute where it stands, or appends a new one. It returns the element
  // itself, so calls can be chained.
  XNode& set(const std::string& name_, const std::string& value, const std::string& ns_ = "") {
    for (auto& a : attrs)
      if (a[0] == ns_ && a[1] == name_) {
        a[2] = value;
        return *this;
      }
    attrs.push_back({ns_, name_, value});
    return *this;
  }
  // The pointer leads into attrs and is good only until that vector changes; null means the
  // attribute is absent, which differs from an empty value.
  const std::string* get(const std::string& name_, const std::string& ns_ = "") const {
    for (const auto& a : attrs)
      if (a[0] == ns_ && a[1] == name_) return &a[2];
    return nullptr;
  }
  XNode& add(std::shared_ptr<XNode> child) {
    children.push_back(std::move(child));
    return *children.back();
  }
  XNode& add(const std::string& tag) { return add(std::make_shared<XNode>(tag)); }
};

// A deep copy, children included. The cached tree of an imported page must stay as parsed, because
// isolate changes ids in place and another placement needs the original ones.
std::shared_ptr<XNode> clone(const XNode& n) {
  auto c = std::make_shared<XNode>(n.name);
  c->ns = n.ns;
  c->attrs = n.attrs;
  c->head = n.head;
  c->tail = n.tail;
  for (const auto& ch : n.children) c->children.push_back(clone(*ch));
  return c;
}

// With root false the element leans on the default and XLink namespaces declared by the document's
// own root tag.
void serialise(const XNode& n, std::string& out, bool root, bool xlink) {
  std::string qname = n.ns.empty() || n.ns == SVG_NS ? n.name : prefix_of(n.ns) + ":" + n.name;
  out.push_back('<');
  out += qname;
  if (root) {
    out += " xmlns=\"http://www.w3.org/2000/svg\"";
    if (xlink) out += " xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
  }
  // Foreign namespaces (metadata only) are declared where they are used.
  std::set<std::string> declared;
  // The set belongs to one element, so a namespace used by its name and by several attributes is
  // declared once there, and a child that uses it declares it again. The xml prefix is bound by
  // the XML standard itself and needs no declaration.
  auto declare = [&](const std::string& ns) {
    if (ns.empty() || ns == SVG_NS || ns == XLINK_NS || ns == XML_NS || declared.count(ns)) return;
    declared.insert(ns);
    out += " xmlns:" + prefix_of(ns) + "=\"";
    svgasset::append_escaped(out, ns, true);
    out.push_back('"');
  };
  declare(n.ns);
  for (const auto& a : n.attrs) declare(a[0]);
  for (const auto& a : n.attrs) {
    out.push_back(' ');
    if (!a[0].empty()) out += prefix_of(a[0]) + ":";
    out += a[1];
    out += "=\"";
    svgasset::append_escaped(out, a[2], true);
    out.push_back('"');
  }
  if (n.children.empty() && n.head.empty()) {
    out += "/>";
  } else {
    out.push_back('>');
    svgasset::append_escaped(out, n.head, false);
    for (const auto& c : n.children) serialise(*c, out, false, false);
    out += "</" + qname + ">";
  }
  // The tail belongs after the end tag, so text between two siblings keeps its place.
  svgasset::append_escaped(out, n.tail, false);
}

// Searches the whole subtree, since one XLink attribute deep inside is enough to need the prefix
// on the root. Without that declaration the document would not be well formed under XML
// namespaces.
bool uses_xlink(const XNode& n) {
  for (const auto& a : n.attrs)
    if (a[0] == XLINK_NS) return true;
  for (const auto& c : n.children)
    if (uses_xlink(*c)) return true;
  return false;
}

[[noreturn]] void argument_error(const std::string& message) { throw quorvel::Error("invalid_argument", message, 400); }

// Channels are fractions of one, so 0.5 is written as 50 percent. Percentages keep more precision
// than whole steps from 0 to 255.
void append_color(std::string& out, const ir::RGB& c) {
  out += "rgb(";
  append_num(out, c.r * 100);
  out += "%,";
  append_num(out, c.g * 100);
  out += "%,";
  append_num(out, c.b * 100);
  out += "%)";
}

void append_matrix(std::string& out, const ir::Matrix& m) {
  out += "matrix(";
  // The order a to f is the one SVG's matrix() expects: x' = a*x + c*y + e and y' = b*x + d*y + f.
  const double values[] = {m.a, m.b, m.c, m.d, m.e, m.f};
  for (size_t i = 0; i < 6; ++i) {
    if (i) out.push_back(' ');
    append_num(out, values[i]);
  }
  out.push_back(')');
}

// Path data, escaped as an attribute value (numbers never need it).
void append_path_data(std::string& out, const std::vector<ir::Segment>& segs) {
  bool first = true;
  for (const auto& s : segs) {
    if (!first) out.push_back(' ');
    first = false;
    // The operator is followed directly by its first number. Single spaces separate the numbers
    // and the segments.
    svgasset::append_escaped(out, s.op, true);
    for (size_t i = 0; i < s.args.size(); ++i) {
      if (i) out.push_back(' ');
      append_num(out, s.args[i]);
    }
  }
}

// Elements written straight into a buffer, byte for byte as the tree
// serialiser writes them: attributes in the order given, values escaped,
// an element with nothing inside closed with "/>".
class Markup {
 public:
  std::string buf;

  // Leaves the start tag unfinished. Attributes may follow until empty() or content() ends it.
  void open(const char* name) {
    buf.push_back('<');
    buf += name;
  }
  // The value is escaped here, but the attribute name is copied as it is, so names must be fixed,
  // valid ones.
  void attr(const char* name, std::string_view value) {
    begin_attr(name);
    svgasset::append_escaped(buf, value, true);
    buf.push_back('"');
  }
  void num_attr(const char* name, double value) {
    begin_attr(name);
    append_num(buf, value);
    buf.push_back('"');
  }
  void color_attr(const char* name, const ir::RGB& c) {
    begin_attr(name);
    append_color(buf, c);
    buf.push_back('"');
  }
  void matrix_attr(const char* name, const ir::Matrix& m) {
    begin_attr(name);
    append_matrix(buf, m);
    buf.push_back('"');
  }
  // The attribute's opening; the caller writes the value (escaped) and the
  // closing quote.
  void begin_attr(const char* name) {
    buf.push_back(' ');
    buf += name;
    buf += "=\"";
  }
  void empty() { buf += "/>"; }
  // Ends the start tag; the mark tells `close` whether anything followed.
  size_t content() {
    // The mark is the buffer's length just after the closing bracket of the start tag.
    buf.push_back('>');
    return buf.size();
  }
  void close(const char* name, size_t mark) {
    // An unchanged length means nothing was written inside. For example, "<g>" in an empty buffer
    // gives mark 3; if the length is still 3, the bracket is popped and the result is "<g/>". This
    // needs a buffer that has only grown since the mark was taken.
    if (buf.size() == mark) {
      buf.pop_back();
      buf += "/>";
    } else {
      buf += "</";
      buf += name;
      buf.push_back('>');
    }
  }
};

Json matrix_json(const ir::Matrix& m) { return Json::array({m.a, m.b, m.c, m.d, m.e, m.f}); }
Json rect_json(const ir::Rect& r) { return Json::array({r.x, r.y, r.w, r.h}); }

// Whether a code point may stand as text in the document.
bool text_safe(uint32_t cp) {
  if (cp == 0x20 || cp == 0xA0) return true;
  // Tabs and line breaks fall under the control characters here, so a run holding one is drawn as
  // outlines.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  // Private use characters have no shared meaning; a viewer that falls back to another font could
  // show anything for them.
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  // Planes 15 and 16 are private use as well, and the open upper end also refuses values beyond
  // Unicode's last code point.
  if (cp >= 0xF0000) return false;
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  return true;
}

struct FaceEntry {
  hbshaper::FacePtr face;
  // An index stays right while the list of facts grows, where a pointer into it might not.
  size_t fact;  // index into the fonts facts
  std::optional<std::string> families;  // its font-family list, once made
};

// What a glyph run reads back as when it can be written as real text. x is the first glyph's
// offset from the pen, already scaled to the font size.
struct Restored {
  std::string text;
  double x = 0;
  std::vector<double> ys;  // per character, only when any is not zero
};

// In every value, url(#id) (optionally quoted, spaces inside the
// parentheses) pointing to an id of the copy takes the prefixed id.
std::string rewrite_urls(const std::string& value, const std::string& prefix) {
  // With prefix "p-", the value "url( '#a' )" becomes "url(#p-a)": the spaces and quotes are
  // skipped, the id "a" is cut out and the reference is written anew without quotes.
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    if (value.compare(i, 3, "url") == 0) {
      size_t j = i + 3;
      while (j < value.size() && value[j] == ' ') ++j;
      if (j < value.size() && value[j] == '(') {
        size_t k = j + 1;
        while (k < value.size() && value[k] == ' ') ++k;
        char quote = 0;
        if (k < value.size() && (value[k] == '\'' || value[k] == '"')) quote = value[k++];
        if (k < value.size() && value[k] == '#') {
          size_t a = ++k;
          while (k < value.size() && value[k] != ')' && value[k] != ' ' && value[k] != '\'' && value[k] != '"') ++k;
          std::string id = value.substr(a, k - a);
          size_t m = k;
          if (quote && m < value.size() && value[m] == quote) ++m;
          while (m < value.size() && value[m] == ' ') ++m;
          // An empty id or a missing closing parenthesis is no complete reference, so control
          // falls through to the plain copy below.
          if (!id.empty() && m < value.size() && value[m] == ')') {
            out += "url(#" + prefix + id + ")";
            i = m + 1;
            continue;
          }
        }
      }
    }
    // Everything else, references to other targets included, is copied one character at a time.
    out.push_back(value[i++]);
  }
  return out;
}

bool id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == ':' || c == '-';
}

// A stylesheet the boundary admitted (flat rules, simple selectors),
// scoped under the wrapper and with its ids prefixed.
std::string rewrite_stylesheet(const std::string& css, const std::string& wrapper, const std::string& prefix) {
  // With wrapper "w" and prefix "w-", "text,#a{fill:url(#b)}" becomes "#w text,#w
  // #w-a{fill:url(#w-b)}". A style element applies to the whole document, so without the wrapper
  // in front the rules would also restyle the page around the import.
  std::vector<std::string> rules;
  size_t i = 0;
  while (true) {
    size_t open = css.find('{', i);
    if (open == std::string::npos) break;
    // The first closing brace ends the rule, which holds only because the rules are flat.
    size_t close = css.find('}', open);
    if (close == std::string::npos) break;
    std::string selectors = css.substr(i, open - i);
    std::string body = css.substr(open + 1, close - open - 1);
    i = close + 1;
    std::vector<std::string> scoped;
    for (const auto& raw : core::split(selectors, ',')) {
      std::string sel = core::trim(raw);
      std::string rewritten;
      for (size_t k = 0; k < sel.size(); ++k) {
        rewritten.push_back(sel[k]);
        // In a selector a hash starts an id. Colours such as #fff stand in the body, which goes
        // through rewrite_urls alone and keeps them.
        if (sel[k] == '#') rewritten += prefix;
      }
      scoped.push_back("#" + wrapper + " " + rewritten);
    }
    rules.push_back(core::join(scoped, ",") + "{" + rewrite_urls(body, prefix) + "}");
  }
  return core::join(rules, "\n");
}

// Gives every id in the tree, and the references to it from links, url() values and stylesheets,
// the same prefix. Run it once per copy, as a second run would add the prefix again.
void isolate(XNode& n, const std::string& wrapper, const std::string& prefix) {
  for (auto& a : n.attrs) {
    if (a[0].empty() && a[1] == "id") {
      a[2] = prefix + a[2];
    } else if (a[1] == "href" && (a[0].empty() || a[0] == XLINK_NS) && !a[2].empty() && a[2][0] == '#') {
      // Only a link that starts with a hash points into the copy. Other links, such as embedded
      // data, go to the branch below and keep their target.
      a[2] = "#" + prefix + a[2].substr(1);
    } else {
      a[2] = rewrite_urls(a[2], prefix);
    }
  }
  // The rules sit in the text of the style element, not in an attribute, so the loop above does
  // not reach them.
  if ((n.ns.empty() || n.ns == SVG_NS) && n.name == "style") n.head = rewrite_stylesheet(n.head, wrapper, prefix);
  for (auto& c : n.children) isolate(*c, wrapper, prefix);
}

std::shared_ptr<XNode> from_document(const svgasset::Document& doc, size_t at) {
  const auto& e = doc.elements[at];
  auto n = std::make_shared<XNode>(e.name);
  // Both spellings of the SVG namespace become the empty string, so count_text can test for that
  // alone.
  n->ns = e.ns == SVG_NS ? "" : e.ns;  // un-namespaced elements become SVG
  for (const auto& a : e.attributes) n->attrs.push_back({a.ns, a.name, a.value});
  n->head = e.head;
  n->tail = e.tail;
  for (size_t c : e.children) n->children.push_back(from_document(doc, c));
  // Element 0 is the root; text after its end tag would otherwise land in the middle of the page.
  if (at == 0) n->tail.clear();
  return n;
}

// Counts text elements at any depth. A tspan inside one is not counted separately.
int count_text(const XNode& n) {
  int k = n.ns.empty() && n.name == "text" ? 1 : 0;
  for (const auto& c : n.children) k += count_text(*c);
  return k;
}

// A parsed import as kept in the cache: the untouched tree and the width and height of its view
// box.
struct Imported {
  std::shared_ptr<XNode> tree;
  double w = 0, h = 0;
};

// One object makes one document. The counter, caches and facts are not reset, and the page,
// provider and inputs are held by reference, so they must outlive it.
class SvgWriter {
 public:
  SvgWriter(const ir::Page& page, hbshaper::HbFaceProvider& provider, const Inputs& inputs)
      : page_(page), provider_(provider), inputs_(inputs) {}

  WriteFacts write(const fs::path& out) {
    // Must come first: later code dereferences resource lookups and picks variant members without
    // checking them again.
    ir::validate(page_);
    if (inputs_.text_policy != "text" && inputs_.text_policy != "outlines")
      argument_error("Unknown SVG text policy: " + inputs_.text_policy);
    facts_.text_policy = inputs_.text_policy;
    facts_.width = page_.width_pt;
    facts_.height = page_.height_pt;
    // The definitions and what follows them are written into two buffers,
    // joined under the root at the end (whether the root declares the
    // XLink prefix is known only then).
    body_.buf.reserve(1 << 16);
    // Drawn outside the flipped group, so it uses SVG's own top-left origin, and written first, so
    // it lies beneath the rest.
    if (page_.background) {
      check_operation("page_background", "");
      body_.open("rect");
      body_.attr("x", "0");
      body_.attr("y", "0");
      body_.num_attr("width", page_.width_pt);
      body_.num_attr("height", page_.height_pt);
      body_.color_attr("fill", *page_.background);
      body_.empty();
    }
    body_.open("g");
    // Page coordinates grow upwards and SVG's grow downwards. The matrix maps y to height - y: on
    // a page 100 high, y = 10 lands at 90.
    body_.matrix_attr("transform", {1, 0, 0, -1, 0, page_.height_pt});
    size_t flip = body_.content();
    for (const auto& child : page_.children) emit(child);
    body_.close("g", flip);

    std::string doc;
    doc.reserve(body_.buf.size() + defs_.buf.size() + 512);
    doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"";
    if (xlink_) doc += " xmlns:xlink=\"http://www.w3.org/1999/xlink\"";
    // Size and view box carry the same numbers, with the size in points, so one user unit is one
    // point.
    doc += " version=\"1.1\" width=\"";
    append_num(doc, page_.width_pt);
    doc += "pt\" height=\"";
    append_num(doc, page_.height_pt);
    doc += "pt\" viewBox=\"0 0 ";
    append_num(doc, page_.width_pt);
    doc.push_back(' ');
    append_num(doc, page_.height_pt);
    doc += "\">";
    if (defs_.buf.empty()) {
      doc += "<defs/>";
    } else {
      doc += "<defs>";
      doc += defs_.buf;
      doc += "</defs>";
    }
    doc += body_.buf;
    doc += "</svg>\n";
    // Assigning a fresh string releases the memory, which clear() need not do. The text now lives
    // in doc.
    defs_.buf = std::string();
    body_.buf = std::string();
    try {
      // The result is dropped; what counts is whether parsing throws. A refusal here leaves the
      // output path untouched, since the file is written afterwards.
      svgasset::parse_svg(doc);
    } catch (const svgasset::SVGError& e) {
      throw WriterError("source_unreadable", "The written SVG does not pass the static SVG boundary",
                        Json{{"why", e.code()}});
    }
    atomicio::write_bytes(out, doc);
    // Hash and size are taken from the same string that was written.
    facts_.sha256 = core::sha256_hex(doc);
    facts_.bytes = static_cast<int64_t>(doc.size());
    return facts_;
  }

 private:
  // All kinds share one counter, so ids differ by number alone: a first clip is quorvel-clip-1 and
  // a glyph after it quorvel-glyph-2.
  std::string new_id(const char* kind) { return std::string("quorvel-") + kind + "-" + std::to_string(++counter_); }

  void check_operation(const std::string& op, const std::string& object_id) {
    const auto& cap = ir::capability("svg", op);
    if (cap.level == ir::CAP_UNSUPPORTED) throw UnsupportedCapability(op, cap.reason, object_id);
  }

  void check_node(const ir::Node& node, const std::string& object_id) {
    // Whether an imported page can be written depends on the SVG supplied for it, which
    // emit_imported checks itself.
    for (const auto& op : ir::operations_of(node))
      if (op != "imported_page") check_operation(op, object_id);
  }

  void href_attr(Markup& m, const std::string& id) {
    // Recorded at the moment of use; write reads the flag when it builds the root tag, after the
    // whole walk.
    xlink_ = true;
    m.begin_attr("xlink:href");
    m.buf.push_back('#');
    svgasset::append_escaped(m.buf, id, true);
    m.buf.push_back('"');
  }

  void emit(const ir::Node& node) {
    // The capability check precedes the writing of each node. Siblings are written in page order,
    // which is also SVG's painting order: later ones cover earlier ones.
    if (const auto* p = node.as<ir::Path>()) {
      check_node(node, p->object_id);
      emit_path(*p);
    } else if (const auto* g = node.as<ir::Group>()) {
      check_node(node, g->object_id);
      emit_group(*g);
    } else if (const auto* t = node.as<ir::ShapedText>()) {
      check_node(node, t->object_id);
      emit_text(*t);
    } else if (const auto* im = node.as<ir::Image>()) {
      check_node(node, im->object_id);
      emit_image(*im);
    } else if (const auto* ip = node.as<ir::ImportedPage>()) {
      check_node(node, ip->object_id);
      emit_imported(*ip);
    }
  }

  void emit_path(const ir::Path& p) {
    // SVG draws nothing for a stroke of width zero, so a hairline would vanish silently. It is
    // refused instead.
    if (p.stroke && p.stroke->width == 0)
      throw UnsupportedCapability("path_stroke", "svg_hairline_unsupported", p.object_id);
    Markup& e = body_;
    e.open("path");
    e.begin_attr("d");
    append_path_data(e.buf, p.segments);
    e.buf.push_back('"');
    // SVG fills with black by default, so a path without a fill has to say "none".
    if (p.fill) e.color_attr("fill", p.fill->rgb);
    else e.attr("fill", "none");
    if (p.stroke) e.color_attr("stroke", p.stroke->paint.rgb);
    else e.attr("stroke", "none");
    e.attr("fill-rule", p.fill_rule);
    if (p.fill) e.num_attr("fill-opacity", p.fill->alpha);
    if (p.stroke) {
      const auto& s = *p.stroke;
      e.num_attr("stroke-opacity", s.paint.alpha);
      e.num_attr("stroke-width", s.width);
      e.attr("stroke-linecap", s.cap);
      e.attr("stroke-linejoin", s.join);
      e.num_attr("stroke-miterlimit", s.miter_limit);
      // Without dashes both attributes are left out, and SVG then draws a solid line.
      if (!s.dash.empty()) {
        e.begin_attr("stroke-dasharray");
        for (size_t i = 0; i < s.dash.size(); ++i) {
          if (i) e.buf.push_back(' ');
          append_num(e.buf, s.dash[i]);
        }
        e.buf.push_back('"');
        e.num_attr("stroke-dashoffset", s.dash_phase);
      }
    }
    e.empty();
    ++facts_.paths;
  }

  // Defines a clip path and refers to it from the start tag being written
  // into the body.
  void clip_onto(const std::vector<ir::Segment>& segs, const std::string& rule) {
    // Call this between open and content on the body, because it ends by adding an attribute to
    // the start tag still open there. The definition itself goes into the other buffer, so the two
    // do not mix.
    std::string id = new_id("clip");
    defs_.open("clipPath");
    defs_.attr("id", id);
    // The path is read in the coordinates of the element that refers to it, its own transform
    // included.
    defs_.attr("clipPathUnits", "userSpaceOnUse");
    defs_.content();
    defs_.open("path");
    defs_.begin_attr("d");
    append_path_data(defs_.buf, segs);
    defs_.buf.push_back('"');
    defs_.attr("clip-rule", rule);
    defs_.empty();
    defs_.buf += "</clipPath>";
    body_.begin_attr("clip-path");
    body_.buf += "url(#";
    svgasset::append_escaped(body_.buf, id, true);
    body_.buf += ")\"";
  }

  void emit_group(const ir::Group& g) {
    body_.open("g");
    body_.matrix_attr("transform", g.transform);
    // Opacity on the group fades its finished picture as a whole, so overlapping children do not
    // show through each other.
    body_.num_attr("opacity", g.opacity);
    // Has to come before content(), while the start tag can still take attributes.
    if (g.clip) clip_onto(g.clip->segments, g.clip->fill_rule);
    size_t mark = body_.content();
    ++facts_.groups;
    if (g.opacity < 1) ++facts_.transparency_groups;
    for (const auto& c : g.children) emit(c);
    body_.close("g", mark);
  }

  FaceEntry& face_of(const std::string& key) {
    // Each font key is loaded and checked once and gets one entry in the facts, in order of first
    // use.
    auto it = faces_.find(key);
    if (it != faces_.end()) return it->second;
    const auto* r = page_.resources.find(key);
    const auto& resource = std::get<ir::FontResource>(*r);  // validated
    hbshaper::FacePtr face;
    try {
      face = provider_.face_by_resource(resource);
    } catch (const std::exception& e) {
      throw WriterError("font_identity", e.what(), Json{{"font", key}});
    }
    // Glyph ids mean something only in the exact font the page was shaped with, so the whole
    // resource is compared and not just the key.
    if (!face || !(face->resource() == resource))
      throw WriterError("font_identity", "Font resource identity does not match", Json{{"font", key}});
    if (face->kind() != "truetype" && face->kind() != "cff-cid")
      throw WriterError("font_format", "Unsupported font format: " + face->kind());
    // The flags start false and are raised as runs are written. A face used both ways ends with
    // "outlined" and "as_text" both true.
    facts_.fonts.push_back(Json{{"face_id", resource.face_id},
                                {"sha256", resource.sha256},
                                {"outlined", false},
                                {"as_text", false},
                                {"embedded", false}});
    // References into an unordered_map survive its growth, so a caller may keep the entry while
    // others are added.
    return faces_.emplace(key, FaceEntry{face, facts_.fonts.size() - 1, std::nullopt}).first->second;
  }

  // Rebuilds the characters of a run from its glyphs, or returns nothing if a single one cannot
  // stand as text. The caller then draws the whole run as outlines, so a run is never split
  // between the two forms.
  std::optional<Restored> restore(const ir::GlyphRun& run, const hbshaper::HbFace& face) {
    if (run.glyphs.empty() || run.glyphs.front().text.empty()) return std::nullopt;
    // Converts font units to page units: at size 12 with 1000 units per em, s is 0.012 and an
    // offset of 100 becomes 1.2.
    double s = run.size / face.upem();
    Restored r;
    r.x = run.glyphs.front().x_offset * s;
    std::vector<double> ys;
    double y = 0;
    for (const auto& g : run.glyphs) {
      // Glyph 0 is the font's missing-glyph shape, so no character can be trusted to reproduce it.
      if (g.gid == 0) return std::nullopt;
      // A glyph without characters of its own adds nothing to the text, and its offset is not
      // carried over.
      if (g.text.empty()) continue;
      // The sign turns because the text element flips its axis back to y downwards.
      y = -g.y_offset * s;
      size_t i = 0;
      while (i < g.text.size()) {
        // The decoder moves i forward, as nothing else in the loop does. A negative result marks
        // malformed UTF-8.
        long cp = core::decode_utf8(g.text, i);
        if (cp < 0 || !text_safe(static_cast<uint32_t>(cp)) || !face.covers(static_cast<uint32_t>(cp)))
          return std::nullopt;
        core::append_utf8(r.text, static_cast<char32_t>(cp));
        ys.push_back(y);
      }
    }
    // One offset other than zero keeps the whole list, since SVG matches y values to characters by
    // position.
    for (double v : ys)
      if (v != 0) {
        r.ys = ys;
        break;
      }
    return r;
  }

  // Draws each glyph as a reference to a shared path. The path stays in font units and the
  // reference scales and places it, so one definition serves all sizes. p and y are the pen and
  // the baseline on the page.
  void outlines(const ir::GlyphRun& run, FaceEntry& fe, const std::string& key, double p, double y,
                const ir::Paint& paint) {
    const auto& face = *fe.face;
    double s = run.size / face.upem();
    // The skew goes into the matrix's c entry, which moves a point sideways in proportion to its
    // height: x' = s*x + k*y.
    double k = run.synth_italic ? s * ir::SYNTH_ITALIC_SKEW : 0;
    facts_.fonts[fe.fact]["outlined"] = true;
    double pen = p;
    for (const auto& gl : run.glyphs) {
      // The key has no size or style, because both are applied by the reference and not by the
      // definition.
      auto gkey = std::make_pair(key, gl.gid);
      auto it = glyph_ids_.find(gkey);
      if (it == glyph_ids_.end()) {
        auto outline = face.outline(static_cast<uint32_t>(gl.gid));
        if (!outline)
          throw WriterError("font_format", "Glyph has no outline", Json{{"font", key}, {"gid", gl.gid}});
        std::string id = new_id("glyph");
        defs_.open("path");
        defs_.attr("id", id);
        defs_.begin_attr("d");
        append_path_data(defs_.buf, *outline);
        defs_.buf.push_back('"');
        defs_.empty();
        it = glyph_ids_.emplace(gkey, id).first;
      }
      body_.open("use");
      href_attr(body_, it->second);
      // No flip is needed here: font outlines grow upwards, as page coordinates do inside the
      // flipped group.
      body_.matrix_attr("transform", {s, 0, k, s, pen + gl.x_offset * s, y + run.rise + gl.y_offset * s});
      if (run.synth_bold) {
        body_.color_attr("stroke", paint.rgb);
        body_.num_attr("stroke-opacity", paint.alpha);
        // The matrix scales the stroke too, so the width is divided by s first. At s = 0.012, a
        // wanted width of 0.3 is written as 25.
        body_.num_attr("stroke-width", ir::synth_bold_width(run.size) / s);
        body_.attr("stroke-linejoin", "round");
      }
      body_.empty();
      pen += gl.x_advance * s;
      ++facts_.outlined_glyphs;
      if (gl.gid == 0) ++facts_.notdef_codes;
    }
  }

  // The font-family list of a face, made once per face.
  const std::string& families(FaceEntry& fe) {
    if (!fe.families) {
      const auto& face = *fe.face;
      const auto& res = face.resource();
      std::string family = face.record().info.family_name;
      // A font may carry no family name; its PostScript name then takes the first place in the
      // list.
      if (family.empty()) family = res.postscript_name;
      fe.families = svgfonts::family_list(family, res.family);
    }
    return *fe.families;
  }

  void emit_text(const ir::ShapedText& t) {
    body_.open("g");
    body_.color_attr("fill", t.paint.rgb);
    body_.num_attr("fill-opacity", t.paint.alpha);
    size_t mark = body_.content();
    double pen = t.x;
    for (const auto& run : t.runs) {
      // Loaded even for an invisible run, because the advance below needs the face's units per em.
      FaceEntry& fe = face_of(run.font);
      const auto& face = *fe.face;
      if (!run.invisible) {
        std::optional<Restored> r;
        if (inputs_.text_policy == "text") r = restore(run, face);
        if (r) {
          const auto& res = face.resource();
          Markup& e = body_;
          e.open("text");
          // Undoes the page's flip for this element, which would otherwise show the letters upside
          // down. The origin is the pen position on the raised baseline.
          e.matrix_attr("transform", {1, 0, 0, -1, pen, t.y + run.rise});
          e.num_attr("x", r->x);
          e.attr("font-family", families(fe));
          e.num_attr("font-size", run.size);
          e.attr("text-rendering", "geometricPrecision");
          // Without this, XML viewers may collapse repeated spaces and drop leading ones, which
          // would shift the characters after them.
          e.attr("xml:space", "preserve");
          if (!r->ys.empty()) {
            e.begin_attr("y");
            for (size_t i = 0; i < r->ys.size(); ++i) {
              if (i) e.buf.push_back(' ');
              append_num(e.buf, r->ys[i]);
            }
            e.buf.push_back('"');
          }
          // The family name alone would select the regular weight, so a face that is bold itself
          // asks for 700 just as a synthetic one does.
          if (res.bold || run.synth_bold) e.attr("font-weight", "700");
          if (res.italic || run.synth_italic) e.attr("font-style", "italic");
          if (r->text.empty()) {
            e.empty();
          } else {
            e.buf.push_back('>');
            svgasset::append_escaped(e.buf, r->text, false);
            e.buf += "</text>";
          }
          facts_.fonts[fe.fact]["as_text"] = true;
          ++facts_.text_runs;
        } else {
          outlines(run, fe, run.font, pen, t.y, t.paint);
          if (inputs_.text_policy == "text") ++facts_.text_fallback_runs;
        }
      }
      // Advances are summed as whole font units and scaled once, so rounding does not build up:
      // 500 and 250 at size 12 with 1000 units per em move the pen by 9.
      int64_t advance = 0;
      for (const auto& gl : run.glyphs) advance += gl.x_advance;
      // The next run starts where the page's own advances put it, whatever width the viewer's font
      // gives this one. Invisible runs move the pen too.
      pen += advance * run.size / face.upem();
    }
    body_.close("g", mark);
    ++facts_.text_objects;
  }

  std::shared_ptr<const std::string> source_bytes(const std::string& key, const std::string& object_id) {
    const auto& res = std::get<ir::FileResource>(*page_.resources.find(key));
    Json params{{"resource", key}, {"object_id", object_id}, {"figure", res.source_id}};
    auto it = inputs_.files.find(key);
    if (it == inputs_.files.end() || !it->second)
      throw WriterError("source_bytes_missing", "Source bytes were not supplied", params);
    // The hash is checked at every placement, including those whose image or tree is already
    // cached.
    if (core::sha256_hex(*it->second) != res.sha256)
      throw WriterError("source_identity", "Source bytes do not match the frozen identity", params);
    return it->second;
  }

  // Opens the placed group in the body (its start tag ended); returns the
  // mark for closing it.
  size_t placed(const ir::Rect& source, const ir::Rect& rect, const std::optional<ir::Rect>& crop, double rotate,
                bool flip_h, bool flip_v, double opacity, placement::Placement& out) {
    // The caller gets the placement back through out and needs its matrix and clip for the facts.
    out = placement::place(source, rect, crop, rotate, flip_h, flip_v);
    body_.open("g");
    body_.matrix_attr("transform", out.matrix);
    body_.num_attr("opacity", opacity);
    const auto& c = out.clip;
    // A closed rectangle from the clip's corner. It applies in the source's own coordinates, since
    // the group's transform covers it as well.
    clip_onto({{"M", {c.x, c.y}}, {"L", {c.x + c.w, c.y}}, {"L", {c.x + c.w, c.y + c.h}}, {"L", {c.x, c.y + c.h}}, {"Z", {}}},
              "nonzero");
    return body_.content();
  }

  // An image already defined in the document. Later placements need just its id and these values
  // for their facts.
  struct Embedded {
    std::string id;
    int width = 0, height = 0, channels = 0;
    std::string mime;
  };

  void emit_image(const ir::Image& im) {
    auto bytes = source_bytes(im.resource, im.object_id);
    const auto& res = std::get<ir::FileResource>(*page_.resources.find(im.resource));
    auto it = images_.find(im.resource);
    if (it == images_.end()) {
      Json params{{"figure", res.source_id}, {"object_id", im.object_id}};
      Embedded em;
      std::string payload;
      try {
        // The size comes from the header, so an oversized image is refused before any pixels are
        // decoded.
        auto [w, h] = rasterio::header_size(*bytes, res.kind);
        // Widened before multiplying: 50000 by 50000 is 2.5 billion, more than a 32-bit int holds.
        if (static_cast<int64_t>(w) * h > SOURCE_MAX_PIXELS)
          throw rasterio::RasterDecodeError("raster_too_large", "Source exceeds pixel budget");
        // Runs on a cache miss only, so an image placed ten times counts once towards the
        // document's budget.
        pixels_ += static_cast<int64_t>(w) * h;
        if (pixels_ > DOCUMENT_MAX_PIXELS)
          throw WriterError("source_unreadable", "Document exceeds pixel budget", Json{{"why", "raster_budget_exceeded"}});
        auto jpeg = rasterio::jpeg_passthrough(*bytes, res.kind);
        if (jpeg) {
          em.width = jpeg->width;
          em.height = jpeg->height;
          em.channels = jpeg->components;
          em.mime = "image/jpeg";
          // A JPEG that qualifies is embedded byte for byte, which avoids a second lossy step;
          // other sources are decoded and stored as PNG.
          payload = *bytes;
        } else {
          auto buf = rasterio::decode(*bytes, res.kind);
          em.width = buf.width();
          em.height = buf.height();
          em.channels = buf.channels();
          em.mime = "image/png";
          payload = encode_png(buf);
        }
      } catch (const WriterError&) {
        // The budget error already has its code and reason, so it passes on as it is.
        throw;
      } catch (const quorvel::Error& e) {
        params["why"] = e.code();
        throw WriterError("source_unreadable", e.what(), params);
      } catch (const std::exception& e) {
        params["why"] = "decode_failed";
        throw WriterError("source_unreadable", e.what(), params);
      }
      em.id = new_id("image");
      // The attribute is written by hand below and not through href_attr, so the flag has to be
      // set here.
      xlink_ = true;
      defs_.open("image");
      defs_.attr("id", em.id);
      defs_.attr("x", "0");
      defs_.attr("y", "0");
      // The definition fills a unit square whatever the pixel shape, and "none" lets it stretch.
      // Size and proportions come from the placement alone.
      defs_.attr("width", "1");
      defs_.attr("height", "1");
      defs_.attr("preserveAspectRatio", "none");
      defs_.attr("xlink:href", "data:" + em.mime + ";base64," + core::base64_encode(payload));
      defs_.empty();
      it = images_.emplace(im.resource, em).first;
    }
    placement::Placement pl;
    size_t mark = placed({0, 0, 1, 1}, im.rect, im.crop, im.rotate_cw_deg, im.flip_h, im.flip_v, im.opacity, pl);
    body_.open("use");
    href_attr(body_, it->second.id);
    // SVG puts an image's top row at y = 0, but this square has y pointing up. Mapping y to 1 - y
    // moves that row to 1, the top.
    body_.matrix_attr("transform", {1, 0, 0, -1, 0, 1});
    body_.empty();
    body_.close("g", mark);
    // One entry per placement, so an image used twice is listed twice with its own matrix and
    // clip.
    facts_.images.push_back(Json{{"width", it->second.width},
                                 {"height", it->second.height},
                                 {"channels", it->second.channels},
                                 {"encoding", it->second.mime},
                                 {"resource", im.resource},
                                 {"object_id", im.object_id},
                                 {"matrix", matrix_json(pl.matrix)},
                                 {"clip", rect_json(pl.clip)}});
  }

  void emit_imported(const ir::ImportedPage& ip) {
    // Called for its checks alone: the source must be present and match its hash although its SVG
    // form is what gets drawn.
    source_bytes(ip.resource, ip.object_id);
    const auto& res = std::get<ir::FileResource>(*page_.resources.find(ip.resource));
    auto rep = inputs_.imported_svgs.find(ip.resource);
    // The SVG form stands for the first page only, so any other page index is refused.
    if (rep == inputs_.imported_svgs.end() || !rep->second || !res.svg_sha256 || res.svg_sha256->empty() ||
        ip.page_index != 0)
      throw UnsupportedCapability("imported_page", "svg_source_unavailable", ip.object_id);
    // The SVG form has a hash of its own, separate from that of the source it was made from.
    if (core::sha256_hex(*rep->second) != *res.svg_sha256)
      throw WriterError("source_identity", "SVG bytes do not match the frozen companion identity",
                        Json{{"resource", ip.resource}, {"object_id", ip.object_id}});
    auto it = imported_.find(ip.resource);
    if (it == imported_.end()) {
      Json params{{"resource", ip.resource}, {"object_id", ip.object_id}};
      std::shared_ptr<const svgasset::Document> doc;
      // Under the "text" policy a form that keeps its text is tried first. If it is absent or
      // refused, doc stays empty and the checked form is parsed below.
      if (inputs_.text_policy == "text") {
        auto tv = inputs_.imported_text_svgs.find(ip.resource);
        if (tv != inputs_.imported_text_svgs.end() && tv->second) {
          try {
            doc = svgasset::parse_svg(*tv->second);
          } catch (const svgasset::SVGError&) {
            doc.reset();  // the representation itself stands in
          }
        }
      }
      if (!doc) {
        try {
          doc = svgasset::parse_svg(*rep->second);
        } catch (const svgasset::SVGError& e) {
          params["why"] = e.code();
          throw WriterError("source_unreadable", "The SVG representation is refused", params);
        }
      }
      Imported imp;
      imp.tree = from_document(*doc, 0);
      int texts = count_text(*imp.tree);
      // Text elements cannot be turned into outlines here, so the outline policy refuses the page
      // instead of leaving live text in it.
      if (texts && inputs_.text_policy != "text")
        throw UnsupportedCapability("text", "svg_source_text_not_outlined", ip.object_id);
      facts_.imported_text_elements += texts;
      std::vector<double> box;
      bool good = false;
      if (const std::string* vb = imp.tree->get("viewBox")) {
        std::string s = *vb;
        // The view box may separate its numbers by commas or spaces: "0,0 200 100" gives a width
        // of 200 and a height of 100.
        for (char& c : s)
          if (c == ',') c = ' ';
        good = true;
        for (const auto& tok : core::split(s, ' ')) {
          std::string t = core::trim(tok);
          if (t.empty()) continue;
          char* end = nullptr;
          double v = std::strtod(t.c_str(), &end);
          // The number must use up the whole token, so "100px" makes the box unusable.
          if (end != t.c_str() + t.size() || !std::isfinite(v)) good = false;
          box.push_back(v);
        }
        good = good && box.size() == 4 && box[2] > 0 && box[3] > 0;
      }
      if (!good) {
        params["why"] = "svg_viewbox";
        throw WriterError("source_unreadable", "The SVG representation has no usable view box", params);
      }
      // The box's origin is not needed here, as the viewBox attribute stays on the copy and shifts
      // the content itself.
      imp.w = box[2];
      imp.h = box[3];
      it = imported_.emplace(ip.resource, imp).first;
    }
    const Imported& imp = it->second;
    auto copy = clone(*imp.tree);
    placement::Placement pl;
    size_t mark = placed({0, 0, imp.w, imp.h}, ip.rect, ip.crop, ip.rotate_cw_deg, ip.flip_h, ip.flip_v, ip.opacity, pl);
    // A new id for each placement, so two copies of one page never share ids. Under wrapper
    // quorvel-source-5, an id "a" becomes quorvel-source-5-a.
    std::string wrapper_id = new_id("source");
    body_.open("g");
    body_.attr("id", wrapper_id);
    // The source draws with y downwards inside a page that points up, so y becomes height - y.
    body_.matrix_attr("transform", {1, 0, 0, -1, 0, imp.h});
    body_.content();
    isolate(*copy, wrapper_id, wrapper_id + "-");
    // Replaces the source's own size, perhaps given in other units, with that of its view box. One
    // unit inside then equals one unit of the placement's source rectangle.
    copy->set("x", "0").set("y", "0").set("width", num(imp.w)).set("height", num(imp.h));
    copy->set("preserveAspectRatio", "none");
    // The copy is written without declaring XLink, so the document's root has to do it.
    if (uses_xlink(*copy)) xlink_ = true;
    serialise(*copy, body_.buf, false, false);
    body_.buf += "</g>";
    body_.close("g", mark);
    if (ip.opacity < 1) ++facts_.transparency_groups;
    facts_.imported_pages.push_back(Json{{"resource", ip.resource},
                                         {"object_id", ip.object_id},
                                         {"matrix", matrix_json(pl.matrix)},
                                         {"clip", rect_json(pl.clip)},
                                         {"opacity", ip.opacity}});
  }

  const ir::Page& page_;
  hbshaper::HbFaceProvider& provider_;
  const Inputs& inputs_;
  WriteFacts facts_;
  // Definitions and drawing grow side by side, because a clip, glyph or image may be defined in
  // the middle of writing the element that uses it.
  Markup defs_, body_;
  bool xlink_ = false;
  int counter_ = 0;
  int64_t pixels_ = 0;
  std::unordered_map<std::string, FaceEntry> faces_;
  // An ordered map, since the standard library has no hash for pairs. Keyed by font key and glyph
  // id.
  std::map<std::pair<std::string, int64_t>, std::string> glyph_ids_;
  std::unordered_map<std::string, Embedded> images_;
  std::unordered_map<std::string, Imported> imported_;
};

}  // namespace

// The string form, for attributes set on the element tree.
std::string num(double value) {
  std::string s;
  append_num(s, value);
  return s;
}

void append_num(std::string& out, double value) {
  // SVG has no notation for NaN or infinity, so such a value stops the write with an error before
  // the file is touched.
  if (!std::isfinite(value)) argument_error("Non-finite SVG coordinate: " + core::python_float_repr_any(value));
  // As "%.9f" into a 64-byte buffer did.
  core::append_fixed_trimmed(out, value, 9, 63);
}

// Operation, reason and object id also go into the details, so a caller need not take the message
// apart.
UnsupportedCapability::UnsupportedCapability(const std::string& operation, const std::string& reason,
                                             const std::string& object_id)
    : WriterError("unsupported_capability", "SVG writer cannot represent " + operation + ": " + reason,
                  Json{{"operation", operation}, {"reason", reason}, {"object_id", object_id}}) {}

Json WriteFacts::to_json() const {
  return Json{{"page", Json::array({width, height})},
              {"fonts", fonts},
              {"text_objects", text_objects},
              {"text_runs", text_runs},
              {"text_fallback_runs", text_fallback_runs},
              {"outlined_glyphs", outlined_glyphs},
              {"notdef_codes", notdef_codes},
              {"text_policy", text_policy},
              {"imported_text_elements", imported_text_elements},
              {"paths", paths},
              {"groups", groups},
              {"transparency_groups", transparency_groups},
              {"imported_pages", imported_pages},
              {"images", images},
              {"sha256", sha256},
              {"bytes", bytes}};
}

WriteFacts write_svg(const ir::Page& page, const fs::path& out, hbshaper::HbFaceProvider& provider,
                     const Inputs& inputs) {
  // A fresh writer for each call, so ids start from 1 again and no cache passes from one page to
  // the next.
  SvgWriter w(page, provider, inputs);
  return w.write(out);
}

}  // namespace quorvel::rendercore::svgwriter
