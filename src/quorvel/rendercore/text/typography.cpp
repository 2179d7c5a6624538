/*
 * Lays out horizontal canvas text: it picks faces, turns markup into segments, breaks them into
 * lines and shapes them into positioned pieces. layout_text drives the path: break_lines calls
 * interpreted_pieces, cuts the result into units and fills lines using a SegmentMeasure, after
 * which the lines are shaped and placed. A segment carries drawn text and logical text of matching
 * length, with ELIDED filling the positions where one user character was drawn as several.
 * Formulas travel through breaking as single slot characters handed out by MathSlots, which also
 * collects the failures that finish_block reports at the end.
 */
#include "quorvel/rendercore/text/typography.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/strutil.h"

namespace quorvel::rendercore::typography {

namespace rt = richtext;

namespace {

bool is_missing(const char* layer) { return std::string_view(layer) == "missing"; }

// Follows the floating-point environment's rounding mode, which by default sends ties to the even
// neighbour: 2.5 gives 2 and 3.5 gives 4.
double round_half_even(double v) { return std::nearbyint(v); }

// Empty text counts as white too, so an empty segment is blank for line filling and an object
// without text yields no block.
bool all_white(const std::u32string& s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) { return rt::is_white_space(c); });
}

// A number of an object, or `fallback` when absent or not a number.
double num_or(const core::Json& object, const char* key, double fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

std::string str_or(const core::Json& object, const char* key, const std::string& fallback = "") {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// The user's characters of a logical text grouped with their ELIDED tails.
std::vector<std::pair<size_t, size_t>> user_chars(const std::u32string& logical) {
  // With logical text of a, an expanded letter, ELIDED, b, the groups are (0,1), (1,2), (3,1).
  // Breaking by these groups keeps the drawn characters of one user character on the same line.
  std::vector<std::pair<size_t, size_t>> out;  // (start, length)
  for (size_t k = 0; k < logical.size(); ++k) {
    if (logical[k] == ELIDED && !out.empty()) ++out.back().second;
    else out.push_back({k, 1});
  }
  return out;
}

const std::u32string* expansion_of(char32_t c) {
  for (const auto& [k, v] : rt::letterlike_expansion())
    if (k == c) return &v;
  return nullptr;
}

}  // namespace

std::string to_utf8(const std::u32string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) core::append_utf8(out, c);
  return out;
}

std::u32string from_utf8(std::string_view text) { return glyphplan::decode_utf8(text); }

// ------------------------------------------------------------------- faces

FacePtr layout_face(hbshaper::FacePtr face) {
  if (!face) return nullptr;
  return std::make_shared<HbLayoutFace>(std::move(face));
}

FacePtr synthesized(FacePtr face, bool bold, bool italic) {
  if (!face || (!bold && !italic)) return face;
  return std::make_shared<SynthFace>(std::move(face), bold, italic);
}

// layout_face makes a new wrapper on each call, so pointers alone would tell apart two wrappers of
// one font. The resource and the synthetic style flags decide instead; two null faces count as the
// same.
bool same_face(const FacePtr& a, const FacePtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->resource() == b->resource() && a->synth_bold() == b->synth_bold() &&
         a->synth_italic() == b->synth_italic();
}

FacePtr HbLayoutProvider::face_for(std::string_view family, bool bold, bool italic) {
  return layout_face(provider_.face_for(family, bold, italic));
}

FacePtr HbLayoutProvider::cjk_face(std::string_view family, bool bold) {
  return layout_face(provider_.cjk_face(family, bold));
}

FacePtr HbLayoutProvider::user_face(const sourcefont::FaceRef& ref) { return layout_face(provider_.user_face(ref)); }

FaceSet FaceSet::styled(bool italic, bool bold) const {
  if (!italic && !bold) return *this;
  FacePtr body = variant ? variant(italic, bold) : primary;
  FacePtr cjk_face = cjk_variant ? cjk_variant(italic, bold) : cjk;
  if (body == primary && cjk_face == cjk) return *this;
  // The variants are passed on as they are, and those made by faces_for start from the base style.
  // Styling an already styled set therefore does not add up: italic first and bold afterwards
  // gives bold on the base, not bold italic.
  return FaceSet{body, cjk_face, variant, cjk_variant};
}

// Any layer name but "cjk" resolves to the primary face, "missing" included, so characters that no
// face covers are still shaped, with the primary face.
const FacePtr& FaceSet::face_of(std::string_view layer) const {
  if (layer == "cjk" && cjk) return cjk;
  return primary;
}

std::string latin_family(std::string_view value) {
  for (const char* f : CANVAS_TEXT_FAMILIES)
    if (value == f) return f;
  return CANVAS_TEXT_DEFAULT_FAMILY;
}

std::string latin_family_value(const core::Json& value) {
  if (!value.is_string()) return CANVAS_TEXT_DEFAULT_FAMILY;
  return latin_family(value.get_ref<const std::string&>());
}

// The returned variants hold the provider by reference, so it must outlive the set and its copies.
// Everything else they need, the memo included, is captured by value or shared. A user face comes
// first for each style, and the provider is asked when the chooser is unset or returns null.
FaceSet faces_for(FaceProvider& provider, std::string_view family, bool bold, bool italic,
                  UserFaceChooser user_face, UserFaceChooser user_cjk) {
  std::string fam = latin_family(family);
  // Each (bold, italic) is resolved once per face set and its variants.
  struct Memo {
    std::mutex mu;
    std::map<std::pair<bool, bool>, FacePtr> body, cjk;
  };
  auto memo = std::make_shared<Memo>();
  auto body = [&provider, fam, user_face, memo](bool b, bool i) -> FacePtr {
    {
      std::lock_guard<std::mutex> lock(memo->mu);
      auto it = memo->body.find({b, i});
      if (it != memo->body.end()) return it->second;
    }
    FacePtr face = user_face ? user_face(b, i) : nullptr;
    if (!face) face = provider.face_for(fam, b, i);
    // The lock is not held while a face is being resolved, so two threads may both resolve the
    // same style. emplace keeps the entry stored first and both callers get that one, which keeps
    // the pointers equal for later comparisons. A null result is stored as well and is not looked
    // up again.
    std::lock_guard<std::mutex> lock(memo->mu);
    return memo->body.emplace(std::make_pair(b, i), face).first->second;
  };
  auto cjk = [&provider, fam, user_cjk, memo](bool b, bool i) -> FacePtr {
    {
      std::lock_guard<std::mutex> lock(memo->mu);
      auto it = memo->cjk.find({b, i});
      if (it != memo->cjk.end()) return it->second;
    }
    FacePtr face = user_cjk ? user_cjk(b, i) : nullptr;
    // The provider's CJK lookup takes a bold flag but no italic one, so the slant alone is
    // synthesized here. A face from user_cjk is used as it comes.
    if (!face) face = synthesized(provider.cjk_face(fam, b), false, i);
    std::lock_guard<std::mutex> lock(memo->mu);
    return memo->cjk.emplace(std::make_pair(b, i), face).first->second;
  };
  FaceSet set;
  set.primary = body(bold, italic);
  set.cjk = cjk(bold, italic);
  // Styles are merged, not replaced: with a bold base, an italic run asks for bold italic. The
  // argument order also turns round here, (italic, bold) outside and (bold, italic) for the
  // resolvers.
  set.variant = [body, bold, italic](bool it, bool bd) { return body(bold || bd, italic || it); };
  set.cjk_variant = [cjk, bold, italic](bool it, bool bd) { return cjk(bold || bd, italic || it); };
  return set;
}

glyphplan::Coverage coverage(const FaceSet& faces) {
  glyphplan::Coverage c;
  // The predicates capture copies of the face pointers, so they stay usable after the FaceSet is
  // gone. A null face covers nothing.
  FacePtr primary = faces.primary, cjk = faces.cjk;
  c.primary = [primary](char32_t cp) { return primary && primary->covers(cp); };
  c.cjk = [cjk](char32_t cp) { return cjk && cjk->covers(cp); };
  return c;
}

std::vector<glyphplan::GlyphRun> text_plan(std::string_view text, const FaceSet& faces) {
  return glyphplan::plan(text, coverage(faces));
}

std::vector<std::string> missing_glyphs(std::string_view text, const FaceSet& faces) {
  return glyphplan::missing_chars(text, coverage(faces));
}

core::Json coverage_ranges(const FaceSet& faces, char32_t upper) {
  auto cov = coverage(faces);
  auto ranges = [&](const glyphplan::Predicate& p) {
    core::Json out = core::Json::array();
    for (auto [a, b] : glyphplan::ranges_of(p, 32, upper)) out.push_back({uint32_t(a), uint32_t(b)});
    return out;
  };
  return core::Json{{"primary", ranges(cov.primary)}, {"cjk", ranges(cov.cjk)}, {"fallback", core::Json::array()}};
}

// ------------------------------------------------------------------ pieces

double ShapedPiece::width() const {
  if (!face) return 0;
  int64_t sum = 0;
  for (const auto& g : glyphs) sum += g.x_advance;
  // Advances are summed as integers in font units and scaled once: 1200 units at size 10 with 1000
  // units per em give 12.
  return double(sum) * size / double(face->resource().units_per_em);
}

// An invisible piece reports its logical text whenever there is any, while a visible one does so
// just when it differs from what is drawn, as after a letter was expanded.
std::optional<std::string> ShapedPiece::actual_text() const {
  if (invisible) return logical.empty() ? std::nullopt : std::optional<std::string>(logical);
  if (!logical.empty() && logical != text) return logical;
  return std::nullopt;
}

// Size and rise are compared exactly. The invisible flag is not part of the test, so a caller that
// merges pieces has to check it separately, as layout_text does.
bool same_run(const ShapedPiece& a, const ShapedPiece& b) {
  return same_face(a.face, b.face) && a.size == b.size && a.rise == b.rise && a.layer == b.layer;
}

std::u32string user_text(const std::u32string& logical) {
  std::u32string out;
  out.reserve(logical.size());
  for (char32_t c : logical)
    if (c != ELIDED) out.push_back(c);
  return out;
}

std::vector<ShapedPiece> shape_segment(const std::u32string& text, const FaceSet& faces, double size, double rise,
                                       std::optional<std::u32string> logical) {
  // The logical text is indexed in step with the drawn text, so the same (k, j - k) cut serves
  // both; ELIDED marks are dropped afterwards. Without a logical text, the drawn one stands in. A
  // set with a primary face is required, because the chosen face is used without a null test.
  const std::u32string& log = logical ? *logical : text;
  auto cov = coverage(faces);
  std::vector<ShapedPiece> out;
  size_t k = 0;
  while (k < text.size()) {
    const char* layer = glyphplan::layer_of(text[k], cov);
    size_t j = k + 1;
    while (j < text.size() && std::string_view(glyphplan::layer_of(text[j], cov)) == layer) ++j;
    ShapedPiece p;
    p.face = faces.face_of(layer);
    p.layer = layer;
    p.text = to_utf8(text.substr(k, j - k));
    p.glyphs = p.face->shape(p.text);
    p.size = size;
    p.rise = rise;
    if (k < log.size()) p.logical = to_utf8(user_text(log.substr(k, j - k)));
    out.push_back(std::move(p));
    k = j;
  }
  return out;
}

double mixed_width(std::string_view text, const FaceSet& faces, double size) {
  double w = 0;
  for (const auto& p : shape_segment(from_utf8(text), faces, size)) w += p.width();
  return w;
}

double text_width(std::string_view text, double size, const FaceSet& faces) { return mixed_width(text, faces, size); }

// Collects what is needed to tell which characters fall to the CJK layer. Normally that is the
// user's own character, but where a letterlike one was replaced in drawing, the first drawn
// character is taken, and its ELIDED tail is skipped. Formula slots are left out since they are
// not text.
std::u32string cjk_probe(const Unit& unit) {
  std::u32string out;
  for (const auto& seg : unit) {
    if (seg.script == MATH) continue;
    for (size_t k = 0; k < seg.logical.size(); ++k) {
      char32_t lc = seg.logical[k];
      if (lc == ELIDED) continue;
      if (k < seg.text.size() && seg.text[k] != lc && expansion_of(lc)) out.push_back(seg.text[k]);
      else out.push_back(lc);
    }
  }
  return out;
}

// The zero byte keeps family and source apart: without it, family "ab" with source "c" would share
// a key with family "a" and source "bc". The math table has to be keyed in the same form for
// lookups to succeed.
std::string math_key(std::string_view source, std::string_view family) {
  std::string key(family);
  key.push_back('\0');
  key.append(source);
  return key;
}

// ------------------------------------------------------------------ slots

std::optional<char32_t> MathSlots::slot(const std::string& source) {
  const core::Json* result = lookup_ ? lookup_(source) : nullptr;
  bool ok = result && result->is_object() && result->contains("ok") && (*result)["ok"].is_boolean() &&
            (*result)["ok"].get<bool>();
  if (!ok) {
    std::string reason = "not_typeset";
    if (result && result->is_object() && result->contains("error") && (*result)["error"].is_string() &&
        !(*result)["error"].get<std::string>().empty())
      reason = (*result)["error"].get<std::string>();
    std::pair<std::string, std::string> entry{source, reason};
    // A formula that fails several times for the same reason is listed once. The empty return
    // tells interpreted_pieces to set the source as ordinary text.
    if (std::find(failed_.begin(), failed_.end(), entry) == failed_.end()) failed_.push_back(entry);
    return std::nullopt;
  }
  // Slots are numbered by the count of boxes so far: the first formula gets SLOT_BASE, the next
  // SLOT_BASE + 1. A repeated source gets a new slot each time. Just the pointer to the result is
  // kept, so the looked-up JSON must outlive the slots.
  char32_t c = SLOT_BASE + char32_t(boxes_.size());
  boxes_[c] = result;
  sources_[c] = source;
  return c;
}

double MathSlots::width(const Segment& segment, double size) const {
  double w = 0;
  for (char32_t c : segment.text) {
    auto it = boxes_.find(c);
    if (it == boxes_.end()) continue;
    const core::Json& r = *it->second;
    // The stored width is relative to the font size: 2.5 at size 10 counts as 25. A result without
    // a numeric width, or a character that is no slot, adds nothing.
    if (r.contains("width") && r["width"].is_number()) w += r["width"].get<double>() * size;
  }
  return w;
}

TextParams text_params(const core::Json& object, const core::Json* math) {
  TextParams p;
  p.size = num_or(object, "size_pt", DEFAULT_SIZE_PT);
  double lh = num_or(object, "line_height", 0);
  // An explicit 0 is treated like an absent line height. The padding below goes from millimetres
  // to points, so 25.4 becomes 72.
  p.line_height = lh == 0 ? DEFAULT_LINE_HEIGHT : lh;
  p.padding = num_or(object, "padding_mm", 0) * 72.0 / 25.4;
  p.interpretation = str_or(object, "interpretation");
  if (p.interpretation.empty()) p.interpretation = rt::DEFAULT_INTERPRETATION;
  p.text_format = str_or(object, "text_format");
  if (math) {
    std::string family =
        latin_family_value(object.is_object() && object.contains("font_family") ? object["font_family"] : core::Json());
    const core::Json* table = math;
    // The lambda captures the table's address, not its contents, so the caller must keep the math
    // JSON alive and unchanged while these parameters are in use. The family was first reduced by
    // latin_family_value, so an unknown font name looks formulas up under the default family. With
    // no table there are no slots, and formulas are set as text.
    p.slots = std::make_shared<MathSlots>([table, family](const std::string& source) -> const core::Json* {
      if (!table->is_object()) return nullptr;
      auto it = table->find(math_key(source, family));
      return it == table->end() ? nullptr : &*it;
    });
  }
  return p;
}

// ---------------------------------------------------------------- segments

std::vector<Segment> interpreted_pieces(const std::vector<rt::TextRun>& runs, const FaceSet& faces,
                                        std::string_view interpretation, MathSlots* slots) {
  std::vector<Segment> out;
  static const glyphplan::Coverage* shipped = nullptr;
  static std::once_flag once;
  // Built once per process and not freed, so the reference below remains valid. The letterlike
  // test uses this fixed coverage and not the faces passed in, whereas body and drawable below
  // follow the faces of the run's own style.
  std::call_once(once, [] { shipped = new glyphplan::Coverage(glyphplan::canvas_coverage()); });
  const glyphplan::Predicate& letterlike = shipped->primary;
  for (const auto& run : runs) {
    if (run.math) {
      if (slots) {
        if (auto s = slots->slot(run.text)) {
          out.push_back(Segment{std::u32string(1, *s), MATH, std::u32string(1, *s), PLAIN});
          continue;
        }
      }
      // A formula without a slot falls back to its source between dollar signs. It carries no MATH
      // script, so it is measured, broken and shaped like any other text.
      std::u32string t = from_utf8("$" + run.text + "$");
      out.push_back(Segment{t, "", t, PLAIN});
      continue;
    }
    FaceSet sfs = faces.styled(run.italic, run.bold);
    auto cov = coverage(sfs);
    auto body = [&cov](char32_t c) { return cov.primary(c); };
    auto drawable = [&cov](char32_t c) { return !is_missing(glyphplan::layer_of(c, cov)); };
    Style style{run.italic, run.bold};
    std::u32string user = from_utf8(run.text);
    size_t u = 0;  // position in the user's text
    for (const auto& r : rt::interpret_runs({run}, body, drawable, interpretation, letterlike)) {
      std::u32string drawn = from_utf8(r.text);
      // Text of a run that already has a script is not paired with the user's characters; what is
      // drawn is also its logical text.
      if (!run.script.empty()) {
        out.push_back(Segment{drawn, r.script, drawn, style});
        continue;
      }
      std::u32string logical;
      size_t pos = 0;
      while (pos < drawn.size()) {
        char32_t uc = u < user.size() ? user[u] : drawn[pos];
        const std::u32string* e = u < user.size() ? expansion_of(uc) : nullptr;
        // Walks the drawn and the user's text side by side. Where the drawn text continues with
        // the expansion of the user's character, that character is recorded once and followed by
        // ELIDED for the rest: a letter drawn as three characters gives itself and two marks. The
        // last condition excludes a letter that expands to itself. The user position u runs on
        // across the pieces of one run, so pieces must be handled in order.
        if (e && drawn.compare(pos, e->size(), *e) == 0 && !(e->size() == 1 && (*e)[0] == uc)) {
          logical.push_back(uc);
          for (size_t k = 1; k < e->size(); ++k) logical.push_back(ELIDED);
          pos += e->size();
        } else {
          logical.push_back(uc);
          ++pos;
        }
        ++u;
      }
      out.push_back(Segment{drawn, r.script, logical, style});
    }
  }
  return out;
}

namespace {

// The lines of markup: runs cut at line feeds.
std::vector<std::vector<rt::TextRun>> markup_lines(std::string_view text, std::string_view format) {
  std::vector<std::vector<rt::TextRun>> lines;
  // Here the text is cut first and parsed line by line, so markup cannot span a line feed. For
  // "latex" the whole text is parsed first and the runs are cut afterwards, which lets a style
  // continue over several lines.
  if (format != "latex") {
    for (const auto& line : core::split(text, '\n')) lines.push_back(rt::parse_runs(line, format));
    if (lines.empty()) lines.emplace_back();
    return lines;
  }
  lines.emplace_back();
  for (const auto& run : rt::parse_runs(text, format)) {
    // A formula is kept whole, even with a line feed in its source, because cutting it would
    // change the key under which it is looked up.
    if (run.math) {
      lines.back().push_back(run);
      continue;
    }
    size_t start = 0;
    while (true) {
      size_t nl = run.text.find('\n', start);
      std::string piece = run.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!piece.empty()) {
        rt::TextRun r = run;
        r.text = piece;
        lines.back().push_back(r);
      }
      // Text "ab\n\ncd" gives three lines, the middle one without runs; it stays in the list so
      // that the blank line keeps its height in the layout.
      if (nl == std::string::npos) break;
      lines.emplace_back();
      start = nl + 1;
    }
  }
  return lines;
}

// Units of one line: CJK and slot characters alone, words with their space.
std::vector<Unit> units_of(const std::vector<Segment>& segments) {
  std::vector<Unit> units;
  Unit word;
  auto close = [&] {
    if (!word.empty()) units.push_back(std::move(word));
    word.clear();
  };
  for (const auto& seg : segments) {
    for (size_t k = 0; k < seg.text.size(); ++k) {
      char32_t c = seg.text[k];
      char32_t lc = k < seg.logical.size() ? seg.logical[k] : c;
      if (c > CJK_BREAK) {
        close();
        units.push_back(Unit{Segment{std::u32string(1, c), seg.script, std::u32string(1, lc), seg.style}});
        continue;
      }
      // A change of script or style starts a new segment but not a new unit, so a word that is
      // half italic remains unbreakable between its halves.
      if (!word.empty() && word.back().script == seg.script && word.back().style == seg.style) {
        word.back().text.push_back(c);
        word.back().logical.push_back(lc);
      } else {
        word.push_back(Segment{std::u32string(1, c), seg.script, std::u32string(1, lc), seg.style});
      }
      // The space ends the word it follows and belongs to it. In "a  b" the units are "a ", " "
      // and "b", the second space being a unit of its own.
      if (c == ' ') close();
    }
  }
  close();
  return units;
}

// A unit measured once: the full width of each segment, whether each is
// all white space, and the trimmed width of its last segment that is not.
struct Measured {
  const Unit* unit = nullptr;
  std::vector<double> full;
  std::vector<bool> blank;
  int last = -1;        // last segment that is not all white space
  double trimmed = 0;   // that segment's width without trailing white space
  double alone = 0;     // the unit's own width, trailing white space removed
};

double trimmed_width(const Segment& seg, const SegmentMeasure& measure) {
  Unit t = trim_trailing(Unit{seg});
  return t.empty() ? 0 : measure(t[0]);
}

Measured measure_unit(const Unit& unit, const SegmentMeasure& measure) {
  Measured m;
  m.unit = &unit;
  for (size_t k = 0; k < unit.size(); ++k) {
    m.full.push_back(measure(unit[k]));
    m.blank.push_back(all_white(unit[k].text));
    if (!m.blank.back()) m.last = int(k);
  }
  // Segments of 10 and 14, the last one 12 without its trailing space, give an own width of 22. A
  // unit of white space alone keeps last at -1 and an own width of 0. The result points at the
  // unit, which must outlive it.
  if (m.last >= 0) {
    const Segment& seg = unit[size_t(m.last)];
    bool trailing = !seg.text.empty() && rt::is_white_space(seg.text.back());
    m.trimmed = trailing ? trimmed_width(seg, measure) : m.full[size_t(m.last)];
    for (int k = 0; k < m.last; ++k) m.alone += m.full[size_t(k)];
    m.alone += m.trimmed;
  }
  return m;
}

// The line being filled, with its width kept as a running sum: the full
// width of every segment, the trimmed width of each, and the position of
// the last segment that is not all white space. Every unit is measured
// once, so filling a line of n units costs O(n) shaping calls.
class LineFill {
 public:
  explicit LineFill(const SegmentMeasure& measure) : measure_(measure) {}

  bool empty() const { return segs_.empty(); }

  // The width the line would have with the unit added (trimmed).
  double width_with(const Measured& m) const {
    // White space at the end of a line takes no room, so a blank unit cannot cause a break.
    // Otherwise the full sum counts, spaces included, because they now stand inside the line: 14
    // so far plus a word of 10 makes 24, even if the line alone was 12 wide.
    if (m.last < 0) return width();
    return sum_ + m.alone;
  }

  double width() const {
    if (last_ < 0) return 0;
    return prefix_[size_t(last_)] + trimmed_[size_t(last_)];
  }

  void add(const Measured& m) {
    for (size_t k = 0; k < m.unit->size(); ++k) {
      double trimmed = m.blank[k] ? 0 : (int(k) == m.last ? m.trimmed : m.full[k]);
      // A segment before the last non-blank one may still end in white
      // space (a space closes a word, so only the last can): measure it.
      if (!m.blank[k] && int(k) != m.last && rt::is_white_space((*m.unit)[k].text.back()))
        trimmed = trimmed_width((*m.unit)[k], measure_);
      push((*m.unit)[k], m.full[k], trimmed, m.blank[k]);
    }
  }

  // Adds one user character (with its ELIDED tail) to the last segment
  // when the script and style match and `join` allows, else as a new one.
  void add_char(const Segment& piece, bool join) {
    if (join && !segs_.empty() && segs_.back().script == piece.script && segs_.back().style == piece.style) {
      // The last segment is taken out, extended and measured again, since the shaped width of
      // joined text can differ from the sum of its parts through kerning or ligatures.
      Segment grown = segs_.back();
      pop();
      grown.text += piece.text;
      grown.logical += piece.logical;
      push_measured(grown);
    } else {
      push_measured(piece);
    }
  }

  double width_with_char(const Segment& piece, bool join) const {
    // This condition must stay the same as in add_char, or the width tested would not be the width
    // the line gets.
    if (join && !segs_.empty() && segs_.back().script == piece.script && segs_.back().style == piece.style) {
      Segment grown = segs_.back();
      grown.text += piece.text;
      grown.logical += piece.logical;
      size_t n = segs_.size() - 1;
      if (!all_white(grown.text)) return prefix_[n] + trimmed_width(grown, measure_);
      // The grown segment is blank: the width ends before it.
      for (size_t k = n; k-- > 0;)
        if (!all_white(segs_[k].text)) return prefix_[k] + trimmed_[k];
      return 0;
    }
    Unit single{piece};
    return width_with(measure_unit(single, measure_));
  }

  // Hands over the line without its trailing white space and resets every running value, so the
  // same object can fill the next line. A line with nothing but white space comes back as an empty
  // unit.
  Unit take() {
    Unit out = trim_trailing(segs_);
    segs_.clear();
    prefix_.clear();
    trimmed_.clear();
    sum_ = 0;
    last_ = -1;
    return out;
  }

 private:
  void push_measured(const Segment& seg) {
    bool blank = all_white(seg.text);
    push(seg, measure_(seg), blank ? 0 : trimmed_width(seg, measure_), blank);
  }

  void push(const Segment& seg, double full, double trimmed, bool blank) {
    // prefix_[k] is the full width of everything before segment k, so the sum is stored before
    // this segment is added. last_ is likewise taken from the size before the push, which is the
    // new segment's index.
    prefix_.push_back(sum_);
    trimmed_.push_back(trimmed);
    sum_ += full;
    if (!blank) last_ = int(segs_.size());
    segs_.push_back(seg);
  }

  void pop() {
    segs_.pop_back();
    // Restoring the stored prefix gives back the exact earlier sum, where subtracting the width
    // could leave a rounding error. last_ is then searched for again, as the removed segment may
    // have been the last with visible text.
    sum_ = prefix_.back();
    prefix_.pop_back();
    trimmed_.pop_back();
    last_ = -1;
    for (size_t k = segs_.size(); k-- > 0;)
      if (!all_white(segs_[k].text)) {
        last_ = int(k);
        break;
      }
  }

  const SegmentMeasure& measure_;
  Unit segs_;
  std::vector<double> prefix_, trimmed_;
  double sum_ = 0;
  int last_ = -1;
};

}  // namespace

Unit trim_trailing(const Unit& unit) {
  Unit out = unit;
  while (!out.empty() && all_white(out.back().text)) out.pop_back();
  if (out.empty()) return out;
  Segment& last = out.back();
  size_t keep = last.text.size();
  while (keep > 0 && rt::is_white_space(last.text[keep - 1])) --keep;
  // The logical text loses as many positions as the drawn text, which keeps the two aligned for
  // shaping later.
  size_t cut = last.text.size() - keep;
  last.text.resize(keep);
  last.logical.resize(last.logical.size() >= cut ? last.logical.size() - cut : 0);
  return out;
}

SegmentMeasure horizontal_measure(const FaceSet& faces, double size, const MathSlots* slots) {
  // The faces are copied into the function but the slots are held by pointer, so they must outlive
  // it. The size passed on is the one run_metrics gives for the script, the same that layout_text
  // shapes with; measuring at another size would put breaks in the wrong place.
  return [faces, size, slots](const Segment& seg) -> double {
    if (seg.script == MATH) return slots ? slots->width(seg, size) : 0;
    double w = 0;
    for (const auto& p : shape_segment(seg.text, faces.styled(seg.style.italic, seg.style.bold),
                                       rt::run_metrics(seg.script, size).size))
      w += p.width();
    return w;
  };
}

// Fills lines greedily, starting afresh for each line of markup. With a box of 100 and 70 already
// used, a word of 40 moves to the next line, while one of 250 is broken between user characters,
// starting on a fresh line.
std::vector<Unit> break_lines(std::string_view text, const FaceSet& faces, double size, double box_width,
                              std::string_view interpretation, std::string_view text_format, MathSlots* slots,
                              SegmentMeasure measure) {
  if (!measure) measure = horizontal_measure(faces, size, slots);
  std::vector<Unit> lines;
  for (const auto& runs : markup_lines(text, text_format)) {
    std::vector<Segment> segments = interpreted_pieces(runs, faces, interpretation, slots);
    LineFill line(measure);
    std::vector<Unit> units = units_of(segments);
    for (const Unit& unit : units) {
      size_t user_count = 0;
      for (const auto& seg : unit)
        for (char32_t c : seg.logical)
          if (c != ELIDED) ++user_count;
      Measured m = measure_unit(unit, measure);
      // A single user character is not broken, even when it is wider than the box or was drawn as
      // several characters; it goes on a line of its own if the current one has content.
      if (user_count > 1 && m.alone > box_width) {
        if (!line.empty()) lines.push_back(line.take());
        for (const auto& seg : unit) {
          bool join = false;  // the first character of a segment starts one
          for (auto [start, len] : user_chars(seg.logical)) {
            Segment piece{seg.text.substr(start, len), seg.script, seg.logical.substr(start, len), seg.style};
            // An empty line accepts its first character whatever the width, so the loop moves
            // forward even in a box narrower than one character. After a break join is cleared,
            // and the character begins a new segment.
            if (!line.empty() && line.width_with_char(piece, join) > box_width) {
              lines.push_back(line.take());
              join = false;
            }
            line.add_char(piece, join);
            join = true;
          }
        }
        continue;
      }
      if (!line.empty() && line.width_with(m) > box_width) lines.push_back(line.take());
      line.add(m);
    }
    // Runs also for a markup line without text, which yields an empty unit. layout_text relies on
    // these entries, because it derives a baseline from the line's index.
    lines.push_back(line.take());
  }
  return lines;
}

// ----------------------------------------------------------------- layout

std::optional<ShapedPiece> math_text_piece(const FacePtr& face, const std::string& source, double formula_width,
                                           double size) {
  if (!face) return std::nullopt;
  std::string text = "$" + source + "$";
  std::vector<ir::Glyph> glyphs = face->shape(text);
  if (glyphs.empty()) return std::nullopt;
  int64_t natural = 0;
  for (const auto& g : glyphs) {
    // Glyph 0 means the face lacks a character of the source, so no text piece is made and the
    // caller advances by the formula's width alone.
    if (g.gid == 0) return std::nullopt;
    natural += g.x_advance;
  }
  if (natural <= 0) return std::nullopt;
  double upem = double(face->resource().units_per_em);
  // The glyph advances are stretched so that the source text covers the formula's width, counted
  // in font units. Advances of 500, 300 and 200 stretched to 1501 become 750, 450 and 301: the
  // last one takes the remainder, so rounding errors do not add up.
  int64_t total = std::max<int64_t>(0, int64_t(round_half_even(formula_width * upem / size)));
  int64_t used = 0;
  for (size_t k = 0; k < glyphs.size(); ++k) {
    int64_t adv = k + 1 < glyphs.size()
                      ? int64_t(round_half_even(double(glyphs[k].x_advance) * double(total) / double(natural)))
                      : total - used;
    glyphs[k].x_advance = adv;
    glyphs[k].x_offset = 0;
    glyphs[k].y_offset = 0;
    used += adv;
  }
  ShapedPiece p;
  p.face = face;
  p.layer = "primary";
  p.text = text;
  p.glyphs = std::move(glyphs);
  p.size = size;
  p.rise = 0;
  p.logical = text;
  p.invisible = true;
  return p;
}

ir::Rect object_box(const core::Json& object) {
  return {ir::mm2pt(num_or(object, "x_mm", 0)), ir::mm2pt(num_or(object, "y_mm", 0)),
          ir::mm2pt(num_or(object, "w_mm", 0)), ir::mm2pt(num_or(object, "h_mm", 0))};
}

void finish_block(TextBlock& block, const core::Json& object, const FaceSet& faces, const TextParams& params,
                  const std::u32string& probe) {
  std::string text = str_or(object, "text");
  auto base = coverage(faces);
  auto styled = [&faces](bool italic, bool bold) { return coverage(faces.styled(italic, bold)); };
  // Missing characters are determined from the object's original text, not from the laid-out
  // lines, and with the faces of each style as well as the base set.
  block.missing = glyphplan::text_diagnostics(text, base, params.interpretation, params.text_format, styled).first;
  std::set<char32_t> seen;
  for (char32_t c : probe) {
    // A CJK character is listed once, in the order of first appearance; seen is consulted just for
    // characters of that layer.
    if (std::string_view(glyphplan::layer_of(c, base)) != "cjk" || !seen.insert(c).second) continue;
    block.cjk_chars.push_back(to_utf8(std::u32string(1, c)));
  }
  block.size = params.size;
  block.box = object_box(object);
  block.color = str_or(object, "color", "#000000");
  if (block.color.empty()) block.color = "#000000";
  block.underline = object.is_object() && object.contains("underline") && core::truthy(object["underline"]);
  // The slots gather failures while lines are being broken, so this must run after break_lines
  // with the same params.
  if (params.slots) block.math_failures = params.slots->failed();
}

std::optional<TextBlock> layout_text(const core::Json& object, const FaceSet& faces, const core::Json* math) {
  if (str_or(object, "writing_mode") == WRITING_VERTICAL)
    throw std::invalid_argument("vertical text is laid out by the vertical layout");
  std::string text = str_or(object, "text");
  if (all_white(from_utf8(text))) return std::nullopt;
  TextParams params = text_params(object, math);
  ir::Rect box = object_box(object);
  double size = params.size;
  double x0 = box.x + params.padding, y0 = box.y + params.padding;
  double inner_w = box.w - 2 * params.padding;
  MathSlots* slots = params.slots.get();
  SegmentMeasure measure = horizontal_measure(faces, size, slots);
  std::vector<Unit> lines = break_lines(text, faces, size, inner_w, params.interpretation, params.text_format, slots,
                                        measure);
  double asc = faces.primary->ascender(), desc = faces.primary->descender();
  // Half of the spare line height goes above the text. At size 10 with line height 1.4, ascender
  // 0.8 and descender -0.2, the spare is 0.4, and the first baseline lies 10 below the padded top.
  double first = y0 + size * ((params.line_height - (asc - desc)) / 2 + asc);
  std::string align = str_or(object, "align");
  TextBlock block;
  std::u32string probe;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Unit& line = lines[i];
    // A blank line yields no output but still counts in i, so the lines after it keep their
    // distance.
    if (line.empty()) continue;
    double w = 0;
    for (const auto& seg : line) w += measure(seg);
    LaidOutLine out;
    out.baseline = first + double(i) * size * params.line_height;
    out.width = w;
    // With an inner width of 100 and a line of 40, centring starts at 30 and right alignment at
    // 60; any other value means left.
    out.x = align == "center" ? x0 + (inner_w - w) / 2 : align == "right" ? x0 + inner_w - w : x0;
    double cursor = 0;
    bool after_formula = false;
    std::u32string logical;
    for (const auto& seg : line) {
      if (seg.script == MATH) {
        for (char32_t c : seg.text) {
          // slots cannot be null here, as MATH segments are made just when a slot was given out.
          // The placement keeps the address of the slot's box, not a copy, so the math results
          // must outlive the block.
          const std::string& source = slots->source(c);
          out.math.push_back(MathPlacement{out.x + cursor, &slots->box(c), source});
          double fw = slots->width(Segment{std::u32string(1, c), MATH, {}, PLAIN}, size);
          if (auto piece = math_text_piece(faces.primary, source, fw, size)) {
            double pw = piece->width();
            out.pieces.push_back(std::move(*piece));
            out.piece_x.push_back(out.x + cursor);
            cursor += pw;
          } else {
            cursor += fw;
          }
        }
        after_formula = true;
        continue;
      }
      logical += seg.logical;
      probe += cjk_probe(Unit{seg});
      auto m = rt::run_metrics(seg.script, size);
      for (auto& piece : shape_segment(seg.text, faces.styled(seg.style.italic, seg.style.bold), m.size, m.shift,
                                       seg.logical)) {
        double pw = piece.width();
        // Neighbouring pieces of the same run are joined, and piece_x keeps the start of the
        // first. after_formula is needed for a formula that left no text piece: the last piece is
        // then the text before it, and joining would draw the following text over the formula's
        // space.
        if (!after_formula && !out.pieces.empty() && !out.pieces.back().invisible && same_run(out.pieces.back(), piece)) {
          ShapedPiece& prev = out.pieces.back();
          prev.text += piece.text;
          prev.glyphs.insert(prev.glyphs.end(), piece.glyphs.begin(), piece.glyphs.end());
          prev.logical += piece.logical;
        } else {
          out.piece_x.push_back(out.x + cursor);
          out.pieces.push_back(std::move(piece));
        }
        after_formula = false;
        cursor += pw;
      }
    }
    // Holds the user's characters without ELIDED marks. Formulas with a slot are not in it; they
    // are found in the line's math list.
    out.logical = to_utf8(user_text(logical));
    block.lines.push_back(std::move(out));
  }
  finish_block(block, object, faces, params, probe);
  return block;
}

}  // namespace quorvel::rendercore::typography
