/*
 * Places text in columns in two passes that must agree. layout first has break_lines cut the text
 * into columns, measuring with the callable from column_measure, then walks each column's segments
 * again and turns them into positioned items. Both passes choose sideways or upright shaping by
 * the same steps (split_orientation, layer_runs, vglyphs), so a change to one needs the same
 * change in the other, or columns come out longer or shorter than the breaker assumed. layout_text
 * is the entry that filters out blank text before layout runs.
 */
#include "quorvel/rendercore/text/vertical.h"

#include <algorithm>
#include <cmath>

namespace quorvel::rendercore::vertical {

namespace ty = typography;
namespace rt = richtext;

namespace {

// Glyph advances are in font units while ascender and descender are fractions of the em, so this
// factor converts between the two.
double upem_of(const ty::Face& face) { return double(face.resource().units_per_em); }

// Layer runs of a text under a face set, as code-point strings.
std::vector<std::pair<std::u32string, std::string>> layer_runs(const std::u32string& text, const ty::FaceSet& faces) {
  auto cov = ty::coverage(faces);
  std::vector<std::pair<std::u32string, std::string>> out;
  for (char32_t c : text) {
    std::string layer = glyphplan::layer_of(c, cov);
    // A run ends only where the layer changes, so a later return to an earlier layer starts a new
    // run and text order is kept.
    if (out.empty() || out.back().second != layer) out.push_back({{}, layer});
    out.back().first.push_back(c);
  }
  return out;
}

// Sums in whole font units and scales once: two advances of 1000 at 1000 units per em and size 10
// give 20. No glyphs give 0.
double vertical_length(const std::vector<ir::VGlyph>& glyphs, const ty::Face& face, double size) {
  int64_t sum = 0;
  for (const auto& g : glyphs) sum += g.y_advance;
  return double(sum) * size / upem_of(face);
}

}  // namespace

// The ranges must stay in ascending order and must not overlap, because is_upright searches them
// by bisection. The table is built on the first call and the reference stays valid afterwards.
const std::vector<std::pair<char32_t, char32_t>>& upright_ranges() {
  static const std::vector<std::pair<char32_t, char32_t>> r = {
      {0x00A7, 0x00A7},   {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x00B1, 0x00B1},   {0x00BC, 0x00BE},
      {0x00D7, 0x00D7},   {0x00F7, 0x00F7},   {0x1100, 0x11FF},   {0x2030, 0x2031},   {0x203B, 0x203C},
      {0x2047, 0x2049},   {0x2460, 0x24FF},   {0x2E80, 0x2FDF},   {0x2FF0, 0x303F},   {0x3040, 0x30FF},
      {0x3100, 0x312F},   {0x3130, 0x318F},   {0x3190, 0x31FF},   {0x3200, 0x33FF},   {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7FF},   {0xF900, 0xFAFF},
      {0xFE10, 0xFE1F},   {0xFE30, 0xFE4F},   {0xFE50, 0xFE6F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},
      {0x1B000, 0x1B16F}, {0x1F200, 0x1F2FF}, {0x20000, 0x3FFFF}};
  return r;
}

bool is_upright(char32_t cp) {
  const auto& r = upright_ranges();
  // Finds the first range starting after cp, so the range before it is the only one that can hold
  // cp. For 0x2FE0 that is 0x2E80 to 0x2FDF, whose end is too low, so the answer is false.
  auto it = std::upper_bound(r.begin(), r.end(), cp, [](char32_t c, const auto& e) { return c < e.first; });
  // A code point below the first range, such as 'A', has no range before it, and stepping back
  // from begin() would be undefined.
  if (it == r.begin()) return false;
  --it;
  return cp <= it->second;
}

std::vector<OrientedRun> split_orientation(const std::u32string& text, std::optional<std::u32string> logical) {
  const std::u32string& log = logical ? *logical : text;
  std::vector<OrientedRun> out;
  for (size_t k = 0; k < text.size(); ++k) {
    bool up = is_upright(text[k]);
    if (out.empty() || out.back().upright != up) out.push_back(OrientedRun{{}, {}, up});
    out.back().text.push_back(text[k]);
    // Logical characters are paired with the text by index. Past the end of a shorter logical
    // string the runs get none, and a longer one's surplus is not used.
    if (k < log.size()) out.back().logical.push_back(log[k]);
  }
  return out;
}

std::vector<ir::VGlyph> vglyphs(const ty::Face& face, std::string_view text) {
  if (face.has_vertical()) return face.shape_vertical(text);
  double upem = upem_of(face);
  std::vector<ir::VGlyph> out;
  for (const auto& g : face.shape(text)) {
    ir::VGlyph v;
    v.gid = g.gid;
    v.text = g.text;
    // One cell is the face's full height: with ascender 0.88, descender -0.12 and 1000 units per
    // em, the advance is 1000 and the y offset below is -880.
    v.y_advance = int64_t(std::nearbyint((face.ascender() - face.descender()) * upem));
    // Moves the glyph left by half its advance to centre it on the column. The floor comes before
    // the minus, so an advance of 501 gives -250, not -251.
    v.x_offset = -int64_t(std::floor(double(g.x_advance) / 2));
    v.y_offset = -int64_t(std::nearbyint(face.ascender() * upem));
    out.push_back(v);
  }
  return out;
}

// The callable keeps its own copy of the face set but only the bare slots pointer, so the slots
// must outlive it.
ty::SegmentMeasure column_measure(const ty::FaceSet& faces, double size, const ty::MathSlots* slots) {
  return [faces, size, slots](const ty::Segment& seg) -> double {
    if (seg.script == ty::MATH) return slots ? slots->width(seg, size) : 0;
    ty::FaceSet sfs = faces.styled(seg.style.italic, seg.style.bold);
    // A sideways run takes up its horizontal width along the column, so ordinary horizontal
    // shaping measures it.
    auto horizontal = [&](const std::u32string& text, double at) {
      double w = 0;
      for (const auto& p : ty::shape_segment(text, sfs, at)) w += p.width();
      return w;
    };
    // Script segments skip the orientation split: even characters from the upright ranges are
    // measured sideways, at the reduced size.
    if (!seg.script.empty()) return horizontal(seg.text, rt::run_metrics(seg.script, size).size);
    double len = 0;
    for (const auto& part : split_orientation(seg.text)) {
      if (!part.upright) {
        len += horizontal(part.text, size);
        continue;
      }
      // Each layer run is scaled by its own face, since units per em may differ between faces.
      for (const auto& [run, layer] : layer_runs(part.text, sfs)) {
        const ty::FacePtr& face = sfs.face_of(layer);
        len += vertical_length(vglyphs(*face, ty::to_utf8(run)), *face, size);
      }
    }
    return len;
  };
}

std::optional<ty::TextBlock> layout_text(const core::Json& object, const ty::FaceSet& faces, const core::Json* math) {
  std::string text = object.is_object() && object.contains("text") && object["text"].is_string()
                         ? object["text"].get<std::string>()
                         : "";
  std::u32string t = ty::from_utf8(text);
  // all_of is true for an empty string, so a missing or non-string "text" also ends here.
  if (std::all_of(t.begin(), t.end(), [](char32_t c) { return rt::is_white_space(c); })) return std::nullopt;
  return layout(object, faces, ty::text_params(object, math));
}

ty::TextBlock layout(const core::Json& object, const ty::FaceSet& faces, const ty::TextParams& params) {
  std::string text = object.is_object() && object.contains("text") && object["text"].is_string()
                         ? object["text"].get<std::string>()
                         : "";
  ir::Rect box = ty::object_box(object);
  double size = params.size;
  // The breaker's limit is the box height less the padding at both ends, where horizontal text
  // would use the width.
  double col_len = box.h - 2 * params.padding;
  double pitch = size * params.line_height;
  ty::MathSlots* slots = params.slots.get();
  auto measure = column_measure(faces, size, slots);
  auto columns = ty::break_lines(text, faces, size, col_len, params.interpretation, params.text_format, slots,
                                 measure);
  double asc = faces.primary->ascender(), desc = faces.primary->descender();
  std::string align = object.is_object() && object.contains("align") && object["align"].is_string()
                          ? object["align"].get<std::string>()
                          : "";
  ty::TextBlock block;
  std::u32string probe;
  for (size_t i = 0; i < columns.size(); ++i) {
    const ty::Unit& col = columns[i];
    // An empty column adds nothing to the block, but i still counts it, so a blank line leaves a
    // gap one pitch wide.
    if (col.empty()) continue;
    ty::VColumn out;
    // Distance from the column's first item, before alignment. Each item takes the current value
    // and then advances it by its own length.
    double pos = 0;
    std::u32string logical;
    auto add_side = [&](ty::ShapedPiece piece) {
      // Read before the piece is moved into an item or merged, as the width is needed again to
      // advance pos.
      double w = piece.width();
      if (!out.items.empty() && out.items.back().kind == "side" && out.items.back().piece &&
          ty::same_run(*out.items.back().piece, piece)) {
        ty::VItem& prev = out.items.back();
        // Only the length grows. The item keeps its pos, and the new piece starts exactly where
        // the old one ended, so no gap arises.
        prev.length += w;
        prev.piece->text += piece.text;
        prev.piece->glyphs.insert(prev.piece->glyphs.end(), piece.glyphs.begin(), piece.glyphs.end());
        prev.piece->logical += piece.logical;
      } else {
        ty::VItem item;
        item.kind = "side";
        item.pos = pos;
        item.length = w;
        item.piece = std::move(piece);
        out.items.push_back(std::move(item));
      }
      pos += w;
    };
    for (const auto& seg : col) {
      if (seg.script == ty::MATH) {
        // Each character of a formula segment stands for one formula, and the slots give its
        // width, box and source.
        for (char32_t c : seg.text) {
          double fw = slots->width(ty::Segment{std::u32string(1, c), ty::MATH, {}, ty::PLAIN}, size);
          ty::VItem item;
          item.kind = "math";
          item.pos = pos;
          item.length = fw;
          item.size = size;
          item.math = ty::MathPlacement{0, &slots->box(c), slots->source(c)};
          item.piece = ty::math_text_piece(faces.primary, slots->source(c), fw, size);
          out.items.push_back(std::move(item));
          pos += fw;
        }
        continue;
      }
      // Formula segments have already left the loop body, so they add nothing to the logical text
      // or the probe.
      logical += seg.logical;
      probe += ty::cjk_probe(ty::Unit{seg});
      ty::FaceSet sfs = faces.styled(seg.style.italic, seg.style.bold);
      // column_measure uses the plain size for unscripted text, so the size returned for an empty
      // script must equal it.
      auto m = rt::run_metrics(seg.script, size);
      if (!seg.script.empty()) {
        for (auto& piece : ty::shape_segment(seg.text, sfs, m.size, m.shift, seg.logical)) add_side(std::move(piece));
        continue;
      }
      for (const auto& part : split_orientation(seg.text, seg.logical)) {
        if (!part.upright) {
          for (auto& piece : ty::shape_segment(part.text, sfs, m.size, m.shift, part.logical))
            add_side(std::move(piece));
          continue;
        }
        for (const auto& [run, layer] : layer_runs(part.text, sfs)) {
          ty::VItem item;
          item.kind = "upright";
          item.pos = pos;
          // The item records the face that shaped its glyphs, because glyph ids have meaning only
          // within that face.
          item.face = sfs.face_of(layer);
          item.size = m.size;
          item.glyphs = vglyphs(*item.face, ty::to_utf8(run));
          item.length = vertical_length(item.glyphs, *item.face, m.size);
          pos += item.length;
          out.items.push_back(std::move(item));
        }
      }
    }
    // Alignment works along the column: "right" means the bottom. With a column length of 100 and
    // 60 used, "center" shifts by 20, "right" by 40 and other values by 0.
    double offset = align == "center" ? (col_len - pos) / 2 : align == "right" ? col_len - pos : 0;
    out.length = pos;
    // Columns are counted from the right edge: in a box from 0 to 100 without padding, at pitch
    // 12.5, the first two centres are 93.75 and 81.25.
    out.cx = box.x + box.w - params.padding - (double(i) + 0.5) * pitch;
    out.top = box.y + params.padding + offset;
    // Baseline of the sideways runs. Turned clockwise, ascenders point right, so the baseline sits
    // left of the centre: ascender 0.9 and descender -0.3 at size 10 shift it by 3.
    out.side_x = out.cx - size * (asc + desc) / 2;
    out.logical = ty::to_utf8(ty::user_text(logical));
    block.columns.push_back(std::move(out));
  }
  ty::finish_block(block, object, faces, params, probe);
  return block;
}

}  // namespace quorvel::rendercore::vertical
