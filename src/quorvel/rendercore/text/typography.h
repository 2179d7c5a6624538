// Text layout of canvas text objects: the one road by which an annotation
// becomes positioned, shaped glyphs for the export writers. Widths that line
// breaking and alignment measure are sums of the very glyph advances that
// are drawn, so measuring and drawing cannot drift apart.
//
// Works in page points with the origin at the top left and y growing
// downwards (the canvas's own orientation); the render plan flips into the
// IR's y-up space once. Horizontal text only; vertical text (`vertical`)
// reuses the face sets, line breaking, pieces and records declared here.
//
// Faces: the approved faces, or a user's face the plan hands in. There is
// no hidden fallback: a character neither the body nor the CJK face covers
// is drawn as the body face's .notdef box, keeps the user's character in the
// text layer, and is reported in `missing`. Formulas arrive typeset (a map
// from `math_key` to a result) or are drawn as their `$`-wrapped source.
//
// Line breaking is greedy over units (every character above U+2E80 alone,
// other words with their trailing space); it measures each unit once and
// keeps the line's width as a running sum, so a paragraph of n words costs
// O(n) shaping calls.
//
// The constants here are a contract with the web interface's preview.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "quorvel/rendercore/ir/ir.h"
#include "quorvel/rendercore/text/glyphplan.h"
#include "quorvel/rendercore/text/hbshaper.h"
#include "quorvel/rendercore/text/richtext.h"
#include "quorvel/rendercore/text/sourcefont.h"

namespace quorvel::rendercore::typography {

inline constexpr std::array<const char*, 3> CANVAS_TEXT_FAMILIES = {"serif", "sans-serif", "monospace"};
inline constexpr const char* CANVAS_TEXT_DEFAULT_FAMILY = "serif";
inline constexpr char32_t COVERAGE_MAX_CP = 0x30000;
inline constexpr const char* WRITING_VERTICAL = "vertical";
// Every character above this one is a line-breaking unit of its own.
inline constexpr char32_t CJK_BREAK = 0x2E80;
// Placeholder in logical text after the first character of an expansion.
inline constexpr char32_t ELIDED = 0xFDD0;
// Script value of a formula slot segment; slot characters are SLOT_BASE + n.
inline constexpr const char* MATH = "math";
inline constexpr char32_t SLOT_BASE = 0x100000;
inline constexpr double DEFAULT_SIZE_PT = 9;
inline constexpr double DEFAULT_LINE_HEIGHT = 1.25;

// ------------------------------------------------------------------- faces

class Face {
 public:
  virtual ~Face() = default;
  virtual const ir::FontResource& resource() const = 0;
  // Fractions of the em from the OS/2 typographic values (descender < 0).
  virtual double ascender() const = 0;
  virtual double descender() const = 0;
  virtual bool covers(char32_t cp) const = 0;
  // Horizontal glyphs, font units; the cluster text on a cluster's first glyph.
  virtual std::vector<ir::Glyph> shape(std::string_view text) const = 0;
  virtual int64_t advance(uint32_t gid) const = 0;
  // Whether shape_vertical is offered (every real face offers it).
  virtual bool has_vertical() const { return false; }
  virtual std::vector<ir::VGlyph> shape_vertical(std::string_view text) const { return {}; }
  // Flags the writers act on (a SynthFace sets them).
  virtual bool synth_bold() const { return false; }
  virtual bool synth_italic() const { return false; }
};
using FacePtr = std::shared_ptr<const Face>;

// A loaded HarfBuzz face as a layout face.
class HbLayoutFace : public Face {
 public:
  explicit HbLayoutFace(hbshaper::FacePtr face) : face_(std::move(face)) {}
  const ir::FontResource& resource() const override { return face_->resource(); }
  double ascender() const override { return face_->ascender(); }
  double descender() const override { return face_->descender(); }
  bool covers(char32_t cp) const override { return face_->covers(cp); }
  std::vector<ir::Glyph> shape(std::string_view text) const override { return face_->shape(text); }
  int64_t advance(uint32_t gid) const override { return face_->advance(gid); }
  bool has_vertical() const override { return true; }
  std::vector<ir::VGlyph> shape_vertical(std::string_view text) const override {
    return face_->shape_vertical(text);
  }
  const hbshaper::FacePtr& hb() const { return face_; }

 private:
  hbshaper::FacePtr face_;
};
FacePtr layout_face(hbshaper::FacePtr face);  // null for null

// A face with synthetic bold and/or italic; all else is the wrapped face's.
class SynthFace : public Face {
 public:
  SynthFace(FacePtr face, bool bold, bool italic) : face_(std::move(face)), bold_(bold), italic_(italic) {}
  const ir::FontResource& resource() const override { return face_->resource(); }
  double ascender() const override { return face_->ascender(); }
  double descender() const override { return face_->descender(); }
  bool covers(char32_t cp) const override { return face_->covers(cp); }
  std::vector<ir::Glyph> shape(std::string_view text) const override { return face_->shape(text); }
  int64_t advance(uint32_t gid) const override { return face_->advance(gid); }
  bool has_vertical() const override { return face_->has_vertical(); }
  std::vector<ir::VGlyph> shape_vertical(std::string_view text) const override {
    return face_->shape_vertical(text);
  }
  bool synth_bold() const override { return bold_; }
  bool synth_italic() const override { return italic_; }
  const FacePtr& wrapped() const { return face_; }

 private:
  FacePtr face_;
  bool bold_, italic_;
};
// The face wrapped only when bold or italic is asked; else the face itself.
FacePtr synthesized(FacePtr face, bool bold, bool italic);
// Same resource and same synthetic flags (the test of `same_run`).
bool same_face(const FacePtr& a, const FacePtr& b);

// The faces of the approved set by canvas family.
class FaceProvider {
 public:
  virtual ~FaceProvider() = default;
  // Throws the fonts error when the approved set lacks the face.
  virtual FacePtr face_for(std::string_view family, bool bold, bool italic) = 0;
  // The CJK face of a canvas family, or null.
  virtual FacePtr cjk_face(std::string_view family, bool bold) = 0;
  // The face of an admitted user font; sourcefont::UserFontUnavailable
  // otherwise. A provider without user fonts answers not_found.
  virtual FacePtr user_face(const sourcefont::FaceRef& ref) { throw sourcefont::UserFontUnavailable("not_found"); }
  // Whether face_for and cjk_face may be called from several threads at
  // once (the page compiler then lays out text objects in parallel).
  virtual bool thread_safe() const { return false; }
};

// The approved provider of hbshaper as a FaceProvider.
class HbLayoutProvider : public FaceProvider {
 public:
  explicit HbLayoutProvider(hbshaper::HbFaceProvider& provider) : provider_(provider) {}
  FacePtr face_for(std::string_view family, bool bold, bool italic) override;
  FacePtr cjk_face(std::string_view family, bool bold) override;
  FacePtr user_face(const sourcefont::FaceRef& ref) override;
  bool thread_safe() const override { return true; }  // the face provider locks its own state
  hbshaper::HbFaceProvider& hb() { return provider_; }

 private:
  hbshaper::HbFaceProvider& provider_;
};

// Note the argument order (italic, bold) of the variants and of `styled`.
using FaceVariant = std::function<FacePtr(bool italic, bool bold)>;

struct FaceSet {
  FacePtr primary;
  FacePtr cjk;  // may be null
  FaceVariant variant;
  FaceVariant cjk_variant;

  // The face set for an inline styled segment.
  FaceSet styled(bool italic, bool bold) const;
  // The CJK face for "cjk" (when there is one), the body face otherwise.
  const FacePtr& face_of(std::string_view layer) const;
};

// A chooser of the user's own face for a (bold, italic) style, or null.
using UserFaceChooser = std::function<FacePtr(bool bold, bool italic)>;

// The value when it is a canvas family, else "serif".
std::string latin_family_value(const core::Json& value);
std::string latin_family(std::string_view value);
// The face set of a text object. Inline styles can add bold or italic to the
// object's own, never remove them. Provider errors pass through.
FaceSet faces_for(FaceProvider& provider, std::string_view family, bool bold, bool italic,
                  UserFaceChooser user_face = {}, UserFaceChooser user_cjk = {});

glyphplan::Coverage coverage(const FaceSet& faces);
// The text cut into runs of one layer.
std::vector<glyphplan::GlyphRun> text_plan(std::string_view text, const FaceSet& faces);
std::vector<std::string> missing_glyphs(std::string_view text, const FaceSet& faces);
// {primary, cjk, fallback} as lists of [first, last] from 32 up to `upper`.
core::Json coverage_ranges(const FaceSet& faces, char32_t upper = COVERAGE_MAX_CP);

// ----------------------------------------------------------------- results

struct ShapedPiece {
  FacePtr face;
  std::string layer;  // primary, cjk or missing
  std::string text;   // UTF-8, what is drawn
  std::vector<ir::Glyph> glyphs;
  double size = 0;  // pt
  double rise = 0;  // pt, positive upwards
  std::string logical;  // the user's text of the piece, placeholders removed
  bool invisible = false;

  double width() const;
  std::optional<std::string> actual_text() const;
};

struct Style {
  bool italic = false, bold = false;
  bool operator==(const Style&) const = default;
};
inline constexpr Style PLAIN{};

// One segment of a unit or line: rendered text, script ("", "sup", "sub" or
// MATH), logical text of the same length, style.
struct Segment {
  std::u32string text;
  std::string script;
  std::u32string logical;
  Style style;
  bool operator==(const Segment&) const = default;
};
using Unit = std::vector<Segment>;

struct MathPlacement {
  double x = 0;                       // left edge of the formula
  const core::Json* result = nullptr;  // the typeset result ({ok, width, segments}), in the formula table
  std::string source;
};

struct LaidOutLine {
  double x = 0, baseline = 0, width = 0;
  std::vector<ShapedPiece> pieces;
  std::string logical;
  std::vector<MathPlacement> math;
  std::vector<double> piece_x;
};

struct VItem {
  std::string kind;  // upright, side or math
  double pos = 0, length = 0;
  FacePtr face;      // upright
  double size = 0;   // upright and math
  std::vector<ir::VGlyph> glyphs;  // upright
  std::optional<ShapedPiece> piece;  // side, or a formula's text layer
  std::optional<MathPlacement> math;  // math (x unused)
};

struct VColumn {
  double cx = 0, side_x = 0, top = 0, length = 0;
  std::vector<VItem> items;
  std::string logical;
};

struct TextBlock {
  std::vector<LaidOutLine> lines;
  ir::Rect box;  // x, y (top, downwards), width, height, points
  double size = 0;
  std::string color = "#000000";
  bool underline = false;
  std::vector<std::string> missing;
  std::vector<std::string> cjk_chars;
  std::vector<std::pair<std::string, std::string>> math_failures;  // (source, reason)
  std::vector<VColumn> columns;  // right to left; vertical text only
};

// The formulas of one layout call. Results are not copied: they stay in
// the table the lookup reads, which outlives the layout and its block.
class MathSlots {
 public:
  using Lookup = std::function<const core::Json*(const std::string& source)>;
  explicit MathSlots(Lookup lookup) : lookup_(std::move(lookup)) {}
  // The next slot character for a good result; none (and the failure noted
  // once) otherwise.
  std::optional<char32_t> slot(const std::string& source);
  const core::Json& box(char32_t slot) const { return *boxes_.at(slot); }
  const std::string& source(char32_t slot) const { return sources_.at(slot); }
  // Sum over the segment's slot characters of the result's width × size.
  double width(const Segment& segment, double size) const;
  const std::vector<std::pair<std::string, std::string>>& failed() const { return failed_; }

 private:
  Lookup lookup_;
  std::map<char32_t, const core::Json*> boxes_;
  std::map<char32_t, std::string> sources_;
  std::vector<std::pair<std::string, std::string>> failed_;
};

// --------------------------------------------------------------- operations

// The pieces of one segment, one per layer run, shaped apart.
std::vector<ShapedPiece> shape_segment(const std::u32string& text, const FaceSet& faces, double size,
                                       double rise = 0, std::optional<std::u32string> logical = std::nullopt);
// Sum of the piece widths of plain text (no markup read), points.
double mixed_width(std::string_view text, const FaceSet& faces, double size);
double text_width(std::string_view text, double size, const FaceSet& faces);
// Logical text without ELIDED placeholders.
std::u32string user_text(const std::u32string& logical);
// The characters whose layer tells whether a CJK face was used.
std::u32string cjk_probe(const Unit& unit);
// family, U+0000, source.
std::string math_key(std::string_view source, std::string_view family);

struct TextParams {
  std::shared_ptr<MathSlots> slots;  // null without formula results
  double size = DEFAULT_SIZE_PT;
  double line_height = DEFAULT_LINE_HEIGHT;
  double padding = 0;  // pt
  std::string interpretation = richtext::DEFAULT_INTERPRETATION;
  std::string text_format;
};
// `math` is the map of formula results, or null.
TextParams text_params(const core::Json& object, const core::Json* math);

// The segments of one line of runs.
std::vector<Segment> interpreted_pieces(const std::vector<richtext::TextRun>& runs, const FaceSet& faces,
                                        std::string_view interpretation, MathSlots* slots);

// Length of one segment along the line (or column); a unit's measure is the
// sum over its segments.
using SegmentMeasure = std::function<double(const Segment&)>;
// The horizontal measure: formula widths, else mixed_width at the script's size.
SegmentMeasure horizontal_measure(const FaceSet& faces, double size, const MathSlots* slots);
// Trailing white space removed (segments and characters, logical alike).
Unit trim_trailing(const Unit& unit);
// The lines of a text, greedy-filled into `box_width`.
std::vector<Unit> break_lines(std::string_view text, const FaceSet& faces, double size, double box_width,
                              std::string_view interpretation, std::string_view text_format = "",
                              MathSlots* slots = nullptr, SegmentMeasure measure = {});

// The laid-out block, or none for empty or white-space-only text. Throws
// std::invalid_argument for a vertical object; face errors pass through.
std::optional<TextBlock> layout_text(const core::Json& object, const FaceSet& faces, const core::Json* math);

// Two pieces continue one run: equal face, size, rise and layer.
bool same_run(const ShapedPiece& a, const ShapedPiece& b);
// The invisible text-layer piece of a formula, spelling `$source$`, or none.
std::optional<ShapedPiece> math_text_piece(const FacePtr& face, const std::string& source, double formula_width,
                                           double size);

// Shared with the vertical layout: the box of an object in points.
ir::Rect object_box(const core::Json& object);
// Shared with the vertical layout: missing, cjk_chars and failures of a block.
void finish_block(TextBlock& block, const core::Json& object, const FaceSet& faces, const TextParams& params,
                  const std::u32string& probe);
std::string to_utf8(const std::u32string& text);
std::u32string from_utf8(std::string_view text);

}  // namespace quorvel::rendercore::typography
