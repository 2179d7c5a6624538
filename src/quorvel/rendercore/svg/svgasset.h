// The static SVG boundary and the reader of SVG assets. Only UTF-8 XML that
// is a static SVG drawing (plus the inert RDF metadata that matplotlib
// writes) is accepted, within a budget that bounds the cost of reading it;
// a refused document is refused whole, with a stable reason code that never
// echoes document content or paths. `read` is what the panel listing and the
// panel file routes use: it validates the exact bytes it returns and
// measures the drawing in points.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace quorvel::rendercore::svgasset {

struct SVGBudget {
  int64_t max_bytes = 33554432;
  int64_t max_depth = 128;
  int64_t max_elements = 200000;
  int64_t max_attributes = 64;
  int64_t max_attribute_chars = 25165824;
  int64_t max_text_chars = 4194304;
  int64_t max_image_bytes = 16777216;
  int64_t max_image_pixels = 100000000;
  int64_t max_expanded_elements = 1000000;
  bool operator==(const SVGBudget&) const = default;
};

constexpr std::array<const char*, 15> ERROR_CODES = {
    "svg_resource_limit",   "svg_encoding_unsupported", "svg_dtd_forbidden",       "svg_processing_instruction_forbidden",
    "svg_unparseable",      "svg_invalid_root",         "svg_foreign_namespace",   "svg_unsafe_element",
    "svg_unsafe_css",       "svg_unsafe_attribute",     "svg_invalid_id",          "svg_external_resource",
    "svg_invalid_image",    "svg_missing_reference",    "svg_reference_cycle"};

constexpr double MAX_SIDE_PT = 144000.0;

// A refusal of the boundary; the code is also the message.
class SVGError : public quorvel::Error {
 public:
  explicit SVGError(const std::string& code) : quorvel::Error(code, code, 422) {}
};

// A refused SVG asset: code svg_asset_unsupported, message the reason,
// params {reason} (a boundary code or svg_dimensions). Answered 422.
class UnsupportedSVG : public quorvel::Error {
 public:
  explicit UnsupportedSVG(const std::string& reason);
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

struct Attribute {
  std::string ns;  // namespace name, empty for none
  std::string name;
  std::string value;
};

struct Element {
  std::string ns;
  std::string name;
  std::vector<Attribute> attributes;
  std::vector<size_t> children;  // indexes into the document's elements
  std::string text;              // all character data directly inside
  std::string head;              // character data before the first child
  std::string tail;              // character data after this element's end, inside its parent
  const std::string* attr(std::string_view local) const;  // un-namespaced attribute
};

// A parsed document: elements in document order, the root first.
struct Document {
  std::vector<Element> elements;
  const Element& root() const { return elements.front(); }
};

// Parses and validates a document; every local reference resolves and no
// reference walk can loop. Throws SVGError.
std::shared_ptr<const Document> parse_svg(std::string_view bytes, const SVGBudget& budget = {});
// The same for a file read in chunks (never held whole): a file over the
// byte budget is refused without being read to its end. Operating-system
// failures throw std::system_error.
std::shared_ptr<const Document> parse_svg_file(const std::filesystem::path& path, const SVGBudget& budget = {},
                                               size_t chunk_bytes = 1048576);
// The bytes without matplotlib's stock DOCTYPE declaration (only that one,
// only right after the prolog); otherwise unchanged.
std::string strip_matplotlib_doctype(std::string_view bytes);

// The lower-case hexadecimal SHA-256 of the document's canonical form: the
// stock DOCTYPE removed, SVG metadata dropped, ids renamed i0, i1, ... in
// order of first appearance (with their local references), then the tree
// serialised again. Two saves of one figure that differ only in the
// metadata date and salted ids share it. Throws SVGError.
std::string canonical_digest(std::string_view bytes, const SVGBudget& budget = {});

// At most `max_bytes` + 1 bytes of a file: enough to refuse a larger one
// without reading it. Operating-system failures throw std::system_error.
std::string read_bounded(const std::filesystem::path& path, int64_t max_bytes);
// A length split into its number and unit (lower-case letters or %), as
// SVG roots write width and height: optional white space, an optional
// plus, digits with an optional fraction (or a fraction alone), an optional
// exponent, optional white space, the unit, optional white space. None
// when the text is not of that form.
std::optional<std::pair<double, std::string>> split_length(std::string_view raw);
// Appends text escaped for XML character data, or for a double-quoted
// attribute value (line breaks and tabs as character references).
void append_escaped(std::string& out, std::string_view text, bool attribute);

struct Asset {
  std::string bytes;  // the validated bytes, DOCTYPE removed
  double w_pt = 0, h_pt = 0;
  core::Json facts() const;  // {kind: svg, w_pt, h_pt}
};
// Reads a static SVG asset afresh. Throws UnsupportedSVG; operating-system
// failures propagate as std::system_error.
Asset read(const std::filesystem::path& path);
// read(path).facts(), by measure_svg: a listing measures thousands of
// assets, each once, and keeps none.
core::Json measure(const std::filesystem::path& path);
// The verdict of parse_svg and then the size of size_pt, in one pass that
// builds no tree: throws the SVGError parse_svg throws for the same bytes
// and budget, then UnsupportedSVG svg_dimensions where size_pt would.
std::pair<double, double> measure_svg(std::string_view bytes, const SVGBudget& budget = {});
// The measured size of a parsed root in points; throws UnsupportedSVG
// svg_dimensions.
std::pair<double, double> size_pt(const Element& root);

}  // namespace quorvel::rendercore::svgasset
