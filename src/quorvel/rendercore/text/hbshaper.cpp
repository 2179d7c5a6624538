/*
 * Wraps HarfBuzz and FreeType around one font record, and keeps the resulting faces for reuse.
 * HbFace opens the same bytes in both libraries: HarfBuzz shapes, draws and subsets, while
 * FreeType supplies CIDs and descriptor tables. Its HarfBuzz objects are made immutable and used
 * without a lock, whereas FreeType calls go through a per-face mutex. HbFaceProvider turns a
 * family, a user font reference or a stored resource into a shared face, and builds faces outside
 * its own lock. Registered faces stay loaded, while user faces are checked against their file and
 * evicted by last use.
 */
#include "quorvel/rendercore/text/hbshaper.h"

#include <sys/stat.h>

#include "quorvel/rendercore/text/userfonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_CID_H
#include FT_TRUETYPE_TABLES_H
#include <hb-ot.h>
#include <hb-subset.h>
#include <hb.h>
#include <mupdf/fitz/version.h>
#include <qpdf/DLL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/strutil.h"
#include "quorvel/rendercore/text/glyphplan.h"

namespace quorvel::rendercore::hbshaper {

using core::Json;

// Gathers every unknown name before throwing, so one error lists them all. An empty request
// passes.
void require(const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const auto& n : names)
    if (std::find(COMPONENTS.begin(), COMPONENTS.end(), n) == COMPONENTS.end()) missing.push_back(n);
  if (missing.empty()) return;
  std::string msg = "渲染核心缺少原生组件: ";
  for (size_t i = 0; i < missing.size(); ++i) msg += (i ? ", " : "") + missing[i];
  throw CandidatePackagesMissing(msg);
}

Json versions() {
  // Asked of the linked libraries once: starting a FreeType library (with
  // all its modules) for every written PDF cost a millisecond or two.
  static const Json asked = [] {
    // FreeType reports its version only through a live library handle, so one is started and
    // closed again; if that fails the entry stays "unknown". The qpdf and mupdf strings are macros
    // from the headers this was compiled against.
    FT_Library lib = nullptr;
    std::string ft = "unknown";
    if (FT_Init_FreeType(&lib) == 0) {
      FT_Int a = 0, b = 0, c = 0;
      FT_Library_Version(lib, &a, &b, &c);
      ft = std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
      FT_Done_FreeType(lib);
    }
    return Json{{"harfbuzz", hb_version_string()}, {"freetype", ft}, {"qpdf", QPDF_VERSION}, {"mupdf", FZ_VERSION}};
  }();
  return asked;
}

// ------------------------------------------------------------------- face

struct HbFace::Native {
  hb_blob_t* blob = nullptr;
  hb_face_t* face = nullptr;
  hb_font_t* font = nullptr;
  FT_Library ft_lib = nullptr;
  FT_Face ft_face = nullptr;
  mutable std::mutex ft_mu;  // FreeType objects are not shared between threads

  // Runs also when the HbFace constructor throws halfway, since native_ is complete by then; the
  // null checks cover handles not yet made. The FreeType face has to go before its library,
  // because closing the library also destroys the faces it still owns.
  ~Native() {
    if (font) hb_font_destroy(font);
    if (face) hb_face_destroy(face);
    if (blob) hb_blob_destroy(blob);
    if (ft_face) FT_Done_Face(ft_face);
    if (ft_lib) FT_Done_FreeType(ft_lib);
  }
};

namespace {

[[noreturn]] void invalid(const fonts::FaceRecord& r, const std::string& what) {
  throw fonts::FontsUnavailable("font_file_invalid", r.path.string() + ": " + what,
                         Json{{"face_id", r.approved.face_id}, {"file", r.path.string()}});
}

// Rounds halves to the even neighbour under the default rounding mode: 2.5 gives 2 and 3.5 gives
// 4.
int64_t round_even(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

}  // namespace

// Opens the record in both libraries, or throws. Every later method relies on what is settled
// here: a supported kind that matches the registered one, a positive glyph count and units per em,
// and, for CFF, CID keying.
HbFace::HbFace(fonts::FaceRecord record) : record_(std::move(record)), native_(std::make_unique<Native>()) {
  resource_ = record_.resource();
  auto kind = fonts::font_kind(record_.info.tables);
  if (!kind) invalid(record_, "不支持的字体程序格式");
  kind_ = *kind;
  if (kind_ != resource_.kind) invalid(record_, "文件是 " + kind_ + "，登记的是 " + resource_.kind);

  Native& n = *native_;
  // HarfBuzz gets a read-only view without a destroy callback, and FreeType's memory face does not
  // copy either. The bytes held by record_ must therefore stay alive and unchanged as long as
  // native_.
  if (record_.data) {
    n.blob = hb_blob_create(record_.data->data(), static_cast<unsigned>(record_.data->size()),
                            HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  } else {
    n.blob = hb_blob_create_from_file_or_fail(record_.path.c_str());
    if (!n.blob) invalid(record_, "文件读不出");
  }
  n.face = hb_face_create(n.blob, static_cast<unsigned>(record_.face_index));
  hb_face_make_immutable(n.face);
  upem_ = static_cast<int>(hb_face_get_upem(n.face));
  glyph_count_ = static_cast<int>(hb_face_get_glyph_count(n.face));
  // hb_face_create reports no error, so unusable font data shows up only here, as a face without
  // glyphs.
  if (upem_ <= 0 || glyph_count_ <= 0) invalid(record_, "没有可用的字形");
  n.font = hb_font_create(n.face);
  // With the scale equal to the units per em, advances, offsets and outlines come out in font
  // units: half an em is 500 when upem is 1000.
  hb_font_set_scale(n.font, upem_, upem_);
  hb_font_make_immutable(n.font);

  if (FT_Init_FreeType(&n.ft_lib) != 0) throw CandidatePackagesMissing("FreeType 初始化失败");
  // Both libraries must open the same source and face index, because glyph ids from HarfBuzz are
  // later handed to FreeType.
  FT_Error err = record_.data ? FT_New_Memory_Face(n.ft_lib, reinterpret_cast<const FT_Byte*>(record_.data->data()),
                                                   static_cast<FT_Long>(record_.data->size()),
                                                   static_cast<FT_Long>(record_.face_index), &n.ft_face)
                              : FT_New_Face(n.ft_lib, record_.path.c_str(), static_cast<FT_Long>(record_.face_index),
                                            &n.ft_face);
  if (err != 0) invalid(record_, "FreeType 打不开这个脸（错误 " + std::to_string(err) + "）");
  // cid_of needs a real CID mapping, so a CFF font without one is refused now rather than at its
  // first glyph.
  if (kind_ == "cff-cid") {
    FT_Bool cid = 0;
    if (FT_Get_CID_Is_Internally_CID_Keyed(n.ft_face, &cid) != 0 || !cid)
      invalid(record_, "CFF 字体不是 CID-keyed（没有 ROS），不支持");
  }
}

// Defined here because destroying native_ needs the complete Native type.
HbFace::~HbFace() = default;

int64_t HbFace::advance(uint32_t gid) const { return hb_font_get_glyph_h_advance(native_->font, gid); }

template <typename G>
std::vector<G> HbFace::run_shaper(std::string_view text, bool vertical) const {
  std::u32string cps = glyphplan::decode_utf8(text);
  hb_buffer_t* buf = hb_buffer_create();
  struct Guard {
    hb_buffer_t* b;
    ~Guard() { hb_buffer_destroy(b); }
  } guard{buf};
  std::vector<uint32_t> u(cps.begin(), cps.end());
  // With an offset of 0, each code point's cluster value is its index in cps. span depends on that
  // to get back from glyphs to text.
  hb_buffer_add_codepoints(buf, u.data(), static_cast<int>(u.size()), 0, static_cast<int>(u.size()));
  // Must come before the guess, which fills in only properties that are still unset; afterwards
  // the direction would already be horizontal.
  if (vertical) hb_buffer_set_direction(buf, HB_DIRECTION_TTB);
  hb_buffer_guess_segment_properties(buf);
  static const hb_feature_t VERTICAL[2] = {{HB_TAG('v', 'e', 'r', 't'), 1, 0, static_cast<unsigned>(-1)},
                                           {HB_TAG('v', 'r', 't', '2'), 1, 0, static_cast<unsigned>(-1)}};
  hb_shape(native_->font, buf, vertical ? VERTICAL : nullptr, vertical ? 2 : 0);
  unsigned count = 0;
  const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &count);
  const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, &count);
  std::vector<uint32_t> clusters;
  // The distinct cluster starts are sorted because glyphs may come back in an order other than
  // that of the text, as in right-to-left runs.
  for (unsigned i = 0; i < count; ++i) clusters.push_back(info[i].cluster);
  std::sort(clusters.begin(), clusters.end());
  clusters.erase(std::unique(clusters.begin(), clusters.end()), clusters.end());
  // Text from one cluster start up to the next. If "office" is shaped with an ffi ligature, the
  // clusters are 0, 1, 4, 5, so cluster 1 yields code points 1 to 3, "ffi"; the last cluster runs
  // to the end of the text.
  auto span = [&](uint32_t cluster) {
    auto it = std::upper_bound(clusters.begin(), clusters.end(), cluster);
    size_t end = it == clusters.end() ? cps.size() : *it;
    std::string s;
    for (size_t k = cluster; k < end && k < cps.size(); ++k) core::append_utf8(s, cps[k]);
    return s;
  };
  std::set<uint32_t> started;
  std::vector<G> out;
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    G g;
    g.gid = info[i].codepoint;
    // Only the first glyph of a cluster carries its text; the others keep it empty, so no
    // character is attached twice.
    if (started.insert(info[i].cluster).second) g.text = span(info[i].cluster);
    if constexpr (std::is_same_v<G, ir::Glyph>) {
      g.x_advance = pos[i].x_advance;
    } else {
      // HarfBuzz's y axis points up, so moving down the page is negative there; the sign is turned
      // so that -1000 is stored as 1000.
      g.y_advance = -static_cast<int64_t>(pos[i].y_advance);
    }
    g.x_offset = pos[i].x_offset;
    g.y_offset = pos[i].y_offset;
    out.push_back(std::move(g));
  }
  return out;
}

namespace {

// Looks text up in the cache and computes it on a miss. Results are returned by value, so a later
// clear cannot invalidate what a caller holds.
template <typename Map, typename Compute>
auto cached(std::mutex& mu, Map& cache, std::string_view text, Compute compute) {
  std::string key(text);
  {
    std::lock_guard<std::mutex> g(mu);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  auto result = compute();  // outside the lock; a racing thread computes the same
  std::lock_guard<std::mutex> g(mu);
  // A full cache is emptied as a whole instead of tracking use. If another thread stored the same
  // key meanwhile, emplace leaves that entry in place.
  if (cache.size() >= SHAPE_CACHE_ENTRIES) cache.clear();
  cache.emplace(std::move(key), result);
  return result;
}

}  // namespace

std::vector<ir::Glyph> HbFace::shape(std::string_view text) const {
  return cached(cache_mu_, h_cache_, text, [&] { return run_shaper<ir::Glyph>(text, false); });
}

// Has a cache of its own, because the same text gives other glyphs and another glyph type than
// horizontal shaping; the two maps share one mutex.
std::vector<ir::VGlyph> HbFace::shape_vertical(std::string_view text) const {
  return cached(cache_mu_, v_cache_, text, [&] { return run_shaper<ir::VGlyph>(text, true); });
}

// Takes ft_mu, which is not recursive, so neither this nor glyph_name on a CID font may be called
// with that mutex held. Glyph 0 is answered without FreeType, and a glyph that has no CID throws.
uint32_t HbFace::cid_of(uint32_t gid) const {
  if (gid == 0) return 0;
  std::lock_guard<std::mutex> g(native_->ft_mu);
  FT_UInt cid = 0;
  if (FT_Get_CID_From_Glyph_Index(native_->ft_face, gid, &cid) != 0)
    invalid(record_, "字形 " + std::to_string(gid) + " 没有 CID");
  return cid;
}

namespace {

// Collects the segments of one glyph. x and y hold the current point, which HarfBuzz leaves out of
// its curve arguments but pen_quad needs.
struct OutlinePen {
  std::vector<ir::Segment> segments;
  float x = 0, y = 0;
};

void pen_move(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  auto* p = static_cast<OutlinePen*>(data);
  p->segments.push_back({"M", {x, y}});
  p->x = x;
  p->y = y;
}
void pen_line(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*) {
  auto* p = static_cast<OutlinePen*>(data);
  p->segments.push_back({"L", {x, y}});
  p->x = x;
  p->y = y;
}
// Raises a quadratic curve to the equivalent cubic by moving each end two thirds of the way to the
// control point. From (0,0) through (30,60) to (60,0), the cubic's control points are (20,40) and
// (40,40).
void pen_quad(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*) {
  auto* p = static_cast<OutlinePen*>(data);
  double x0 = p->x, y0 = p->y;
  p->segments.push_back({"C", {x0 + 2.0 / 3.0 * (cx - x0), y0 + 2.0 / 3.0 * (cy - y0), x + 2.0 / 3.0 * (cx - x),
                              y + 2.0 / 3.0 * (cy - y), x, y}});
  p->x = x;
  p->y = y;
}
void pen_cubic(hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
               float y, void*) {
  auto* p = static_cast<OutlinePen*>(data);
  p->segments.push_back({"C", {c1x, c1y, c2x, c2y, x, y}});
  p->x = x;
  p->y = y;
}
void pen_close(hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*) {
  static_cast<OutlinePen*>(data)->segments.push_back({"Z", {}});
}

// One immutable callback table serves all faces and threads. It is built on first use and kept for
// the life of the process.
hb_draw_funcs_t* outline_funcs() {
  static hb_draw_funcs_t* funcs = [] {
    hb_draw_funcs_t* f = hb_draw_funcs_create();
    hb_draw_funcs_set_move_to_func(f, pen_move, nullptr, nullptr);
    hb_draw_funcs_set_line_to_func(f, pen_line, nullptr, nullptr);
    hb_draw_funcs_set_quadratic_to_func(f, pen_quad, nullptr, nullptr);
    hb_draw_funcs_set_cubic_to_func(f, pen_cubic, nullptr, nullptr);
    hb_draw_funcs_set_close_path_func(f, pen_close, nullptr, nullptr);
    hb_draw_funcs_make_immutable(f);
    return f;
  }();
  return funcs;
}

}  // namespace

std::optional<std::vector<ir::Segment>> HbFace::outline(uint32_t gid) const {
  // No value means the glyph id does not exist; a glyph without contours, such as a space, gives
  // an empty list instead.
  if (gid >= static_cast<uint32_t>(glyph_count_)) return std::nullopt;
  OutlinePen pen;
  // The font's scale is its units per em, so the outline is in font units.
#if HB_VERSION_ATLEAST(7, 0, 0)
  hb_font_draw_glyph(native_->font, gid, outline_funcs(), &pen);
#else
  hb_font_get_glyph_shape(native_->font, gid, outline_funcs(), &pen);
#endif
  return std::move(pen.segments);
}

// CID fonts are named by CID, so CID 1234 becomes "cid01234". Other fonts use the name stored in
// the font and fall back to the glyph id, as in "glyph00042". Glyph 0 is .notdef in either
// fallback form.
std::string HbFace::glyph_name(uint32_t gid) const {
  if (kind_ == "cff-cid") {
    char buf[16];
    std::snprintf(buf, sizeof buf, "cid%05u", cid_of(gid));
    return gid == 0 ? ".notdef" : buf;
  }
  char name[128] = {0};
  if (hb_font_get_glyph_name(native_->font, gid, name, sizeof name) && name[0]) return name;
  char buf[24];
  std::snprintf(buf, sizeof buf, "glyph%05u", gid);
  return gid == 0 ? ".notdef" : buf;
}

std::map<uint32_t, uint32_t> HbFace::reverse_cmap() const {
  std::map<uint32_t, uint32_t> out;
  // emplace keeps the first entry for a glyph, so the lowest code point wins: a glyph shared by
  // U+0020 and U+00A0 maps back to U+0020.
  for (const auto& [cp, gid] : record_.info.cmap.entries()) out.emplace(gid, cp);  // entries are sorted by cp
  return out;
}

// Builds a smaller font program from glyph ids and reports how the ids moved. The guards release
// the HarfBuzz objects on every exit, including the throws from invalid().
SubsetResult HbFace::subset(const std::set<uint32_t>& gids) const {
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  if (!input) throw std::bad_alloc();
  struct InputGuard {
    hb_subset_input_t* i;
    ~InputGuard() { hb_subset_input_destroy(i); }
  } ig{input};
  hb_set_t* glyphs = hb_subset_input_glyph_set(input);
  // Glyph 0 must be in every font, so it is kept even if the caller did not ask for it.
  hb_set_add(glyphs, 0);
  for (uint32_t g : gids) hb_set_add(glyphs, g);
  // Selection goes by glyph id alone, hence no code points here, and below no layout features and
  // no layout tables.
  hb_set_clear(hb_subset_input_unicode_set(input));
  hb_set_t* drop = hb_subset_input_set(input, HB_SUBSET_SETS_DROP_TABLE_TAG);
  for (const char* t : {"GSUB", "GPOS", "GDEF", "BASE", "JSTF", "MATH", "DSIG", "kern", "vhea", "vmtx", "VORG", "hdmx",
                        "LTSH", "VDMX", "gasp", "STAT", "meta", "FFTM"})
    hb_set_add(drop, hb_tag_from_string(t, 4));
  hb_set_t* names = hb_subset_input_set(input, HB_SUBSET_SETS_NAME_ID);
  hb_set_clear(names);
  for (unsigned id = 0; id <= 6; ++id) hb_set_add(names, id);
  hb_set_clear(hb_subset_input_set(input, HB_SUBSET_SETS_LAYOUT_FEATURE_TAG));
  // Glyph ids are not retained, so the subset is renumbered without gaps and callers must
  // translate through remap.
  hb_subset_input_set_flags(input, HB_SUBSET_FLAGS_NOTDEF_OUTLINE | HB_SUBSET_FLAGS_NO_HINTING |
                                       HB_SUBSET_FLAGS_DESUBROUTINIZE);
  hb_subset_plan_t* plan = hb_subset_plan_create_or_fail(native_->face, input);
  if (!plan) invalid(record_, "子集计划失败");
  struct PlanGuard {
    hb_subset_plan_t* p;
    ~PlanGuard() { hb_subset_plan_destroy(p); }
  } pg{plan};
  hb_face_t* sub = hb_subset_plan_execute_or_fail(plan);
  if (!sub) invalid(record_, "子集失败");
  struct FaceGuard {
    hb_face_t* f;
    ~FaceGuard() { hb_face_destroy(f); }
  } fg{sub};
  SubsetResult out;
  out.glyph_count = static_cast<int>(hb_face_get_glyph_count(sub));
  const hb_map_t* new_to_old = hb_subset_plan_new_to_old_glyph_mapping(plan);
  // Inverts the plan's new-to-old map. For simple glyphs 5 and 9, remap becomes 0 to 0, 5 to 1 and
  // 9 to 2. Composite glyphs can pull in components, so there may be more entries than requested
  // ids.
  for (int n = 0; n < out.glyph_count; ++n) {
    hb_codepoint_t old = hb_map_get(new_to_old, static_cast<hb_codepoint_t>(n));
    if (old != HB_MAP_VALUE_INVALID) out.remap[old] = static_cast<uint32_t>(n);
  }
  // A CID font yields just its bare CFF table; other kinds yield the complete sfnt file.
  hb_blob_t* blob = kind_ == "cff-cid" ? hb_face_reference_table(sub, HB_TAG('C', 'F', 'F', ' '))
                                       : hb_face_reference_blob(sub);
  unsigned len = 0;
  const char* data = hb_blob_get_data(blob, &len);
  // The bytes are copied before the blob that owns them is released.
  out.program.assign(data ? data : "", len);
  hb_blob_destroy(blob);
  if (out.program.empty()) invalid(record_, "子集是空的");
  return out;
}

DescriptorMetrics HbFace::descriptor_metrics() const {
  DescriptorMetrics m;
  // Converts font units to thousandths of an em: an ascender of 1854 at 2048 units per em becomes
  // 905.
  double k = 1000.0 / upem_;
  std::lock_guard<std::mutex> g(native_->ft_mu);
  FT_Face f = native_->ft_face;
  double italic = 0;
  // The angle is stored as 16.16 fixed point, so -786432 means -12 degrees. FreeType returns null
  // for an absent table, and the angle then stays 0.
  if (auto* post = static_cast<TT_Postscript*>(FT_Get_Sfnt_Table(f, FT_SFNT_POST)))
    italic = static_cast<double>(post->italicAngle) / 65536.0;
  // The flags add up: a slanted face whose family name contains "Serif" gets 4 + 2 + 64 = 70.
  m.flags = 4;
  if (record_.info.family_name.find("Serif") != std::string::npos) m.flags += 2;
  if (italic != 0) m.flags += 64;
  if (auto* head = static_cast<TT_Header*>(FT_Get_Sfnt_Table(f, FT_SFNT_HEAD)))
    m.bbox = {round_even(head->xMin * k), round_even(head->yMin * k), round_even(head->xMax * k),
              round_even(head->yMax * k)};
  m.italic_angle = italic;
  m.ascent = round_even(record_.info.ascender * k);
  m.descent = round_even(record_.info.descender * k);
  int64_t cap = 0;
  // The cap height field exists only from OS/2 version 2 on. Without it, or when it rounds to 0,
  // the ascent stands in.
  if (auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2)); os2 && os2->version >= 2)
    cap = round_even(os2->sCapHeight * k);
  m.cap_height = cap != 0 ? cap : m.ascent;
  m.stem_v = 80;
  return m;
}

// --------------------------------------------------------------- provider

HbFaceProvider::HbFaceProvider(std::optional<fonts::FontRegistry> registry)
    : registry_(registry ? std::move(*registry) : fonts::FontRegistry::discover()) {}

// Two threads may build the same face at once. emplace keeps the first one stored, and returning
// it->second gives both callers that same object.
FacePtr HbFaceProvider::load(const fonts::FaceRecord& record) {
  auto id = record.identity();
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = loaded_.find(id);
    if (it != loaded_.end()) return it->second;
  }
  auto face = std::make_shared<const HbFace>(record);  // built outside the lock
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto [it, inserted] = loaded_.emplace(id, face);
  return it->second;
}

FacePtr HbFaceProvider::face_for(std::string_view family, bool bold, bool italic) {
  return load(registry_.record_for(family, bold, italic));
}

// A null result means the family has no CJK face, unlike face_for, where a failed lookup throws.
FacePtr HbFaceProvider::cjk_face(std::string_view family, bool bold) {
  const fonts::FaceRecord* r = registry_.cjk_record(family, bold);
  return r ? load(*r) : nullptr;
}

namespace {

// Fingerprint that tells whether a user font file has changed, with the time in nanoseconds. A
// failed stat gives {-1, -1}, which cannot equal the fingerprint of a file that could be read.
std::pair<int64_t, int64_t> size_and_mtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {-1, -1};
  return {int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1000000000LL + int64_t(st.st_mtim.tv_nsec)};
}

}  // namespace

// Returns the kept face while its file looks unchanged; otherwise the font is admitted again,
// built and stored. Failures to build it are reported as UserFontUnavailable, except for other
// quorvel errors, which pass through as they are.
FacePtr HbFaceProvider::user_face(const sourcefont::FaceRef& ref) {
  auto id = ref.identity();
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = users_.find(id);
    if (it != users_.end()) {
      auto [size, mtime] = size_and_mtime(it->second.path);
      if (size == it->second.size && mtime == it->second.mtime_ns) {
        it->second.used = ++use_clock_;
        return it->second.face;
      }
      users_.erase(it);
    }
  }
  fonts::FaceRecord record = userfonts::admit(ref);  // outside the lock
  FacePtr face;
  try {
    face = std::make_shared<const HbFace>(record);
  } catch (const fonts::FontsUnavailable& e) {
    throw sourcefont::UserFontUnavailable("unsupported_format", e.what());
  } catch (const quorvel::Error&) {
    throw;  // missing native packages pass through
  } catch (const std::exception& e) {
    throw sourcefont::UserFontUnavailable("unreadable", e.what());
  }
  auto [size, mtime] = size_and_mtime(record.path.string());
  std::lock_guard<std::recursive_mutex> g(mu_);
  // bytes counts only font data held in memory, so a face opened from its path adds 0 to the
  // total. use_clock_ is a counter, not a time; the smallest value marks the face unused for
  // longest.
  UserSlot slot{face, record.path.string(), size, mtime, record.data ? record.data->size() : 0, ++use_clock_};
  users_[id] = slot;
  auto total = [this] {
    size_t n = 0;
    for (const auto& [k, v] : users_) n += v.bytes;
    return n;
  };
  // Evicts until both limits are met. The face just stored is skipped, so a single font larger
  // than USER_FACE_BYTES is still kept. Callers that already hold an evicted face keep it alive
  // through their shared pointer.
  while (users_.size() > 1 && (users_.size() > USER_FACE_LIMIT || total() > USER_FACE_BYTES)) {
    auto oldest = users_.end();
    for (auto it = users_.begin(); it != users_.end(); ++it)
      if (it->first != id && (oldest == users_.end() || it->second.used < oldest->second.used)) oldest = it;
    if (oldest == users_.end()) break;
    users_.erase(oldest);
  }
  return face;
}

// Finds the face a stored resource was made with: first among the kept user faces, then by
// admitting a user font again, then in the registry. The full resource must match each time, so
// text is never drawn with a face that differs from the recorded one.
FacePtr HbFaceProvider::face_by_resource(const ir::FontResource& res) {
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (const auto& [id, slot] : users_)
      if (slot.face->resource() == res) return slot.face;
  }
  // A user face dropped from the kept set since it was laid out is admitted
  // again by its identity; its bytes must still be the same.
  if (res.family == "user" && sourcefont::is_hex64(res.sha256)) {
    try {
      FacePtr face = user_face(sourcefont::FaceRef{"user", res.sha256, res.face_index, std::nullopt});
      if (face->resource() == res) return face;
    } catch (const sourcefont::UserFontUnavailable&) {
      // reported below as a missing face
    }
  }
  for (const auto& [id, rec] : registry_.faces()) {
    // Digest and index pick the candidate; the comparison after loading then covers the rest of
    // the identity and throws on a mismatch instead of trying further faces.
    if (rec.approved.sha256 != res.sha256 || rec.face_index != res.face_index) continue;
    FacePtr face = load(rec);
    if (!(face->resource() == res))
      throw fonts::FontsUnavailable("face_missing",
                             "字体资源 " + res.face_id + " 的身份与登记的脸不一致（" + res.sha256.substr(0, 12) + "）",
                             Json{{"face_id", res.face_id}, {"sha256", res.sha256}});
    return face;
  }
  throw fonts::FontsUnavailable("face_missing",
                         "没有登记 sha256 " + res.sha256.substr(0, std::min<size_t>(12, res.sha256.size())) +
                             " 的脸（资源 " + res.face_id + "）",
                         Json{{"face_id", res.face_id}, {"sha256", res.sha256}});
}

}  // namespace quorvel::rendercore::hbshaper
