// The render IR: the one description of what a page finally draws, read by
// every writer of the render core (PDF, SVG, EPS overlay, rasters).
//
// It is a pure model: plain immutable values (built once, compared field by
// field), affine transforms, colour and unit helpers, the capability table
// (which operation each output format honours, and how), the operations of
// a node, the depth-first walk and the validator that refuses every invalid
// number, size, matrix or resource reference before a writer sees it. It
// depends on no PDF, font, image or numeric library.
//
// Coordinates: lengths are points (1/72 inch), the origin is the bottom-left
// corner of the page and y grows upward (PDF user space). Writers put the
// numbers into their output as they stand. Matrices are row-vector
// (a, b, c, d, e, f): x' = a·x + c·y + e, y' = b·x + d·y + f, the operand
// order of PDF's `cm`. Paint order is list order, bottom first.
//
// Closed vocabularies (cap, join, fill rule, kinds) are held as text so that
// a value read from outside can still be refused by `validate` with its code.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"

namespace quorvel::rendercore::ir {

// ------------------------------------------------------------------ values

// Row-vector affine matrix (a, b, c, d, e, f).
struct Matrix {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  bool operator==(const Matrix&) const = default;
};
inline constexpr Matrix IDENTITY{1, 0, 0, 1, 0, 0};

// A colour, each component in [0, 1].
struct RGB {
  double r = 0, g = 0, b = 0;
  bool operator==(const RGB&) const = default;
};

// A rectangle (x, y, w, h) in the units of its space, y up.
struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

inline constexpr std::array<const char*, 3> LINE_CAPS = {"butt", "round", "square"};
inline constexpr std::array<const char*, 3> LINE_JOINS = {"miter", "round", "bevel"};
inline constexpr std::array<const char*, 2> FILL_RULES = {"nonzero", "evenodd"};
inline constexpr std::array<const char*, 2> FONT_KINDS = {"truetype", "cff-cid"};
inline constexpr std::array<const char*, 6> FILE_KINDS = {"pdf", "png", "jpg", "jpeg", "tif", "tiff"};
inline constexpr std::array<const char*, 5> RASTER_KINDS = {"png", "jpg", "jpeg", "tif", "tiff"};
inline constexpr std::array<const char*, 2> ORIGINS = {"execution", "static"};

// Deepest allowed nesting; top-level nodes are depth 1.
inline constexpr int MAX_DEPTH = 16;
// Shear of synthetic italic (x' = x + 0.25·y in glyph space).
inline constexpr double SYNTH_ITALIC_SKEW = 0.25;

// One colour with a constant alpha (PDF ExtGState ca / CA).
struct Paint {
  RGB rgb;
  double alpha = 1.0;
  bool operator==(const Paint&) const = default;
};

struct Stroke {
  Paint paint;
  double width = 0;             // pt, ≥ 0 (0 is allowed)
  std::string cap = "butt";     // LINE_CAPS; its position is the PDF operand
  std::string join = "miter";   // LINE_JOINS; its position is the PDF operand
  std::vector<double> dash;     // pt; empty means solid
  double dash_phase = 0.0;
  double miter_limit = 10.0;    // ≥ 1
  bool operator==(const Stroke&) const = default;
};

// An operator letter and its numbers: "M" x y, "L" x y,
// "C" x1 y1 x2 y2 x y, "Z" (none).
struct Segment {
  std::string op;
  std::vector<double> args;
  bool operator==(const Segment&) const = default;
};

struct Path {
  std::vector<Segment> segments;  // non-empty, the first one "M"
  std::optional<Paint> fill;
  std::optional<Stroke> stroke;
  std::string fill_rule = "nonzero";  // FILL_RULES; also the clip rule
  std::string object_id;
  bool operator==(const Path&) const = default;
};

// One shaped glyph; all numbers in font units (÷ units per em × size = pt).
struct Glyph {
  int64_t gid = 0;     // glyph id in the face (0 is .notdef)
  std::string text;    // the cluster's source text on its first glyph, empty on the others
  int64_t x_advance = 0;
  int64_t x_offset = 0;
  int64_t y_offset = 0;  // y up
  bool operator==(const Glyph&) const = default;
};

// One glyph of vertical (top-to-bottom) shaping; not a node (the vertical
// layout makes each one a single-glyph ShapedText). Font units; y_advance
// is positive downward; the offsets move the horizontal glyph origin to the
// vertical one (pen at column centre x, top of the glyph cell y).
struct VGlyph {
  int64_t gid = 0;
  std::string text;
  int64_t y_advance = 0;
  int64_t x_offset = 0;
  int64_t y_offset = 0;
  bool operator==(const VGlyph&) const = default;
};

// Glyphs of one face at one size.
struct GlyphRun {
  std::string font;  // key of a FontResource in the page's resources
  double size = 0;   // pt, > 0
  std::vector<Glyph> glyphs;  // non-empty, logical order
  double rise = 0.0;          // baseline shift of the whole run, y up
  std::optional<std::string> actual_text;  // replacement text of the run for the text layer
  bool invisible = false;     // takes room and carries text, not painted
  bool synth_bold = false;    // fill plus stroke
  bool synth_italic = false;  // slanted by SYNTH_ITALIC_SKEW
  bool operator==(const GlyphRun&) const = default;
};

// The concatenated `text` of a run's glyphs.
std::string cluster_text(const GlyphRun& run);

// One line, or one piece of a line, of shaped text. The pen starts at x;
// each glyph advances it by x_advance × size / units_per_em, across runs.
struct ShapedText {
  double x = 0, y = 0;  // baseline start, y up
  std::vector<GlyphRun> runs;  // may be empty (draws nothing)
  Paint paint;
  std::string object_id;
  bool operator==(const ShapedText&) const = default;
};

// A bitmap resource placed into `rect`.
struct Image {
  std::string resource;  // key of a FileResource of a raster kind
  Rect rect;             // target box, local space; w, h > 0
  double opacity = 1.0;  // constant alpha of the bitmap (no group semantics)
  std::optional<Rect> crop;  // normalised to [0, 1], origin at the TOP-left of the source
  double rotate_cw_deg = 0.0;  // clockwise about the centre of rect
  bool flip_h = false, flip_v = false;
  std::string object_id;
  bool operator==(const Image&) const = default;
};

// One page of a foreign PDF placed as a whole into `rect`. What is inside
// it is never described ("internal" is always unknown).
struct ImportedPage {
  std::string resource;  // key of a FileResource of kind "pdf"
  Rect rect;
  double opacity = 1.0;  // drawn as a transparency group when < 1
  std::optional<Rect> crop;
  double rotate_cw_deg = 0.0;
  bool flip_h = false, flip_v = false;
  std::string object_id;
  int64_t page_index = 0;  // ≥ 0
  bool operator==(const ImportedPage&) const = default;
};

struct Node;

// Transform first, then the clip (in the transformed space), then the
// children: in PDF terms q, cm, clip W n, children, Q.
struct Group {
  std::vector<Node> children;
  Matrix transform = IDENTITY;  // local space → parent space
  std::optional<Path> clip;     // only its segments and fill rule count
  double opacity = 1.0;         // alpha of the group as a whole (transparency group)
  std::string object_id;
  bool operator==(const Group&) const;
};

// A node of the page: one of the five kinds.
struct Node {
  using Kind = std::variant<Group, Path, Image, ImportedPage, ShapedText>;
  Kind value;

  Node() : value(Path{}) {}
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Node>>>
  Node(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit from any kind

  template <typename T>
  const T* as() const { return std::get_if<T>(&value); }
  // "Group", "Path", "Image", "ImportedPage" or "ShapedText".
  const char* kind_name() const;
  bool operator==(const Node&) const = default;
};

inline bool Group::operator==(const Group& o) const {
  return children == o.children && transform == o.transform && clip == o.clip && opacity == o.opacity &&
         object_id == o.object_id;
}

// An approved (or admitted user) face. Identity is the file's bytes plus
// the face index, never the family name.
struct FontResource {
  std::string face_id;
  std::string sha256;   // 64 lower-case hexadecimal digits
  std::string family;   // display only
  bool bold = false, italic = false;
  std::string kind;     // FONT_KINDS
  std::string postscript_name;
  int64_t units_per_em = 0;  // > 0
  int64_t face_index = 0;    // inside a collection file
  bool operator==(const FontResource&) const = default;
};

// A frozen source artifact, referenced by identity only (no path).
struct FileResource {
  std::string source_id;
  std::string kind;     // FILE_KINDS
  std::string sha256;   // of the bytes, 64 lower-case hexadecimal digits
  std::string origin;   // ORIGINS
  std::string semantic_identity;
  std::optional<std::string> svg_sha256;  // a verified same-figure SVG, when one exists
  bool operator==(const FileResource&) const = default;
};

using Resource = std::variant<FontResource, FileResource>;

// Resources by key, in insertion order (the order of validation).
struct Resources {
  std::vector<std::pair<std::string, Resource>> entries;

  // The resource of a key, or null.
  const Resource* find(std::string_view key) const;
  // Appends, or replaces the resource of an existing key in place.
  void set(std::string key, Resource value);
  bool empty() const { return entries.empty(); }
  bool operator==(const Resources&) const = default;
};

struct Page {
  double width_pt = 0, height_pt = 0;  // > 0
  std::vector<Node> children;          // top-level nodes in paint order
  Resources resources;
  std::optional<RGB> background = RGB{1, 1, 1};  // absent: a transparent page
  bool operator==(const Page&) const = default;
};

// --------------------------------------------------------------- transforms

// m1 first, then m2 (p' = p·m1·m2).
Matrix compose(const Matrix& m1, const Matrix& m2);
std::pair<double, double> apply(const Matrix& m, double x, double y);
Matrix translate(double tx, double ty);
Matrix scale(double sx, double sy);
// Counter-clockwise about the origin in the y-up space; quarter turns are
// not snapped.
Matrix rotate_ccw(double deg);
// translate(−cx, −cy), rotate_ccw(deg_ccw), translate(cx, cy).
Matrix rotate_about(double deg_ccw, double cx, double cy);
double determinant(const Matrix& m);
// The inverse; the caller makes sure the matrix is invertible.
Matrix invert(const Matrix& m);

// ------------------------------------------------------------------ helpers

// "#rrggbb" or "#rgb" (leading "#" optional, all stripped) → colour / 255;
// empty means black, anything unreadable gives black; never fails.
RGB hex2rgb(std::string_view value);
double mm2pt(double mm);
// Stroke width in pt of synthetic bold: size/24 at 9 pt and below, size/32
// at 36 pt and above, linear in between.
double synth_bold_width(double size);

// ------------------------------------------------------------ capabilities

inline constexpr std::array<const char*, 10> OPERATIONS = {
    "page_background", "path_fill", "path_stroke", "clip",          "group_opacity",
    "object_alpha",    "text",      "image",       "imported_page", "flip"};
inline constexpr const char* CAP_NATIVE = "native";
inline constexpr const char* CAP_RASTERIZED = "rasterized";
inline constexpr const char* CAP_UNSUPPORTED = "unsupported";
inline constexpr std::array<const char*, 5> FORMATS = {"pdf", "png", "tiff", "svg", "eps"};

struct Capability {
  std::string level;   // CAP_NATIVE, CAP_RASTERIZED or CAP_UNSUPPORTED
  std::string reason;
  bool operator==(const Capability&) const = default;
};

// The entry of the capability table; std::out_of_range for an unknown
// format or operation.
const Capability& capability(std::string_view format, std::string_view operation);

// The operations one node uses, without duplicates, in first-use order.
std::vector<std::string> operations_of(const Node& node);

struct Unsupported {
  std::string operation, reason, object_id;
  bool operator==(const Unsupported&) const = default;
};
// What `format` cannot honour for this page, in order of discovery, each
// (operation, object id) once; empty means the format renders it fully.
std::vector<Unsupported> unsupported_for(const Page& page, std::string_view format);

// ------------------------------------------------------------- walk, check

struct WalkItem {
  std::string path;  // children[2].children[0]
  const Node* node;
  int depth;         // top-level nodes are 1
};
// Every node with its position path, depth first, in paint order (a group
// before its children). Clips are not nodes. MAX_DEPTH is not enforced here.
std::vector<WalkItem> walk(const Page& page);

inline constexpr std::array<const char*, 12> IR_ERROR_CODES = {
    "non_finite", "non_positive_size", "singular_matrix", "bad_alpha", "bad_color",
    "bad_path", "bad_fill_rule", "bad_stroke", "unknown_resource", "resource_kind_mismatch",
    "bad_glyph", "bad_node"};

// The validation error: a code of IR_ERROR_CODES, the position path of the
// offending node (possibly empty) and a message; its text is
// "{path}: {message}", or the message alone. params {path}.
class IRError : public quorvel::Error {
 public:
  IRError(const std::string& code, const std::string& path, const std::string& message);
  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string path_, detail_;
};

// Returns the page when it is valid; otherwise throws IRError at the first
// broken rule (in the documented order).
const Page& validate(const Page& page);

// How the validator writes values inside its messages (Python's literal
// notation: 1.0, nan, 'text', (1.0, 2.0)); shared with readers of outside
// representations so that their refusals read the same.
std::string repr(double v);
std::string repr(std::string_view text);
std::string repr(const std::vector<double>& values);
// The refusal of a value that is not a number at all: non_finite
// "{what} 不是数: {value}".
IRError not_a_number(const std::string& path, const std::string& what, const std::string& value_repr);

}  // namespace quorvel::rendercore::ir
